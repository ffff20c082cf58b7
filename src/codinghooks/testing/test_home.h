// A temporary profile directory for tests of the installer, removed when the test ends, and the samples
// of the assistants' settings files.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace ambertide::codinghooks::testing {

class TestHome {
 public:
  TestHome() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("ambertide-hooks-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TestHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string Sample(const std::string& name) {
  return ReadAll(std::filesystem::path(AMBERTIDE_CODINGHOOKS_TESTDATA) / name);
}

}  // namespace ambertide::codinghooks::testing
