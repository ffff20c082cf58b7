// The registry stand-in's file, "registry.json" under the machine root, as an administrator or a damaged disk
// may leave it: the agent opens it, reads the keys and values it uses, and writes one value. A file that does
// not parse must be an error (never a crash and never reset); one that does must keep parsing after a write.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Root() {
  static const fs::path root = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path r = base / ("ambertide-registry-fuzz-" + std::to_string(getpid()));
    fs::create_directories(r);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Root(), ec);
    });
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  using platform::RegKey;
  {
    std::ofstream out(Root() / "registry.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto reg = platform::OpenFileRegistry(Root());
  const RegKey keys[] = {
      {platform::RegRoot::kLocalMachine, platform::RegView::k64, "SOFTWARE\\Policies\\Ambertide\\Agent"},
      {platform::RegRoot::kLocalMachine, platform::RegView::k32,
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections"},
      {platform::RegRoot::kCurrentUser, platform::RegView::k64, "Software\\Ambertide"},
      {platform::RegRoot::kLocalMachine, platform::RegView::k64, "SOFTWARE\\Microsoft\\Enrollments"},
  };
  bool readable = true;
  for (const RegKey& key : keys) {
    auto names = reg->ValueNames(key);
    readable = readable && names.has_value();
    if (names) {
      for (const auto& n : *names) (void)reg->Get(key, n);
    }
    (void)reg->Get(key, "Server");
    (void)reg->KeyExists(key);
    if (auto subs = reg->SubKeyNames(key)) {
      for (const auto& s : *subs) (void)reg->KeyExists(RegKey{key.root, key.view, key.path + "\\" + s});
    }
  }
  auto set = reg->Set(keys[0], "FailMode", platform::RegistryValue::Sz("open"));
  if (readable) {
    FUZZ_CHECK(set.has_value());
    auto got = reg->Get(keys[0], "failmode");
    FUZZ_CHECK(got.has_value() && got->has_value() && (*got)->str == "open");
  }
  return 0;
}
