// A swap killed by SIGKILL part-way, in a forked process, with shell scripts standing in for the releases.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/strings.h"
#include "securedir/test_dir.h"
#include "update/run_version.h"
#include "update/swap.h"

namespace ambertide::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOld = "1.0.0";
constexpr std::string_view kNew = "2.0.0";

// The real file system, and a SIGKILL of the whole process once a number of changes were made.
class KillingFiles : public FileOps {
 public:
  explicit KillingFiles(int budget) : budget_(budget) {}
  bool Exists(const fs::path& p) override { return RealFiles().Exists(p); }
  Result<std::optional<std::string>> Read(const fs::path& p) override { return RealFiles().Read(p); }
  std::vector<std::string> List(const fs::path& dir) override { return RealFiles().List(dir); }
  Status Write(const fs::path& p, std::string_view data, unsigned mode) override {
    Spend();
    return RealFiles().Write(p, data, mode);
  }
  Status Rename(const fs::path& from, const fs::path& to) override {
    Spend();
    return RealFiles().Rename(from, to);
  }
  Status Link(const fs::path& from, const fs::path& to) override {
    Spend();
    return RealFiles().Link(from, to);
  }
  Status Remove(const fs::path& p) override {
    Spend();
    return RealFiles().Remove(p);
  }

 private:
  void Spend() {
    if (budget_-- <= 0) ::kill(::getpid(), SIGKILL);
  }
  int budget_;
};

std::string Script(std::string_view version) {
  return "#!/bin/sh\nif [ \"$1\" = \"-version\" ]; then echo " + std::string(version) + "; fi\n";
}

// kill -9 of a process in the middle of a swap, at every step: the executable's name still holds a file
// that runs and reports the old or the new version, and the next start settles the record.
TEST(SwapKillTest, KillAtAnyStepLeavesARunnableExecutable) {
  for (int budget = 0; budget <= 5; ++budget) {
    SCOPED_TRACE("killed after " + std::to_string(budget) + " changes");
    TestDir dir;
    Paths p(dir.path() / "ambertide-agent");
    for (auto [name, version] : {std::pair{"ambertide-agent", kOld}, std::pair{"ambertide-agent.new", kNew},
                                 std::pair{"ambertide-agent.prev", std::string_view("0.9.0")}}) {
      fs::path f = dir.Write(name, Script(version));
      fs::permissions(f, fs::perms::owner_all);
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillingFiles ops(budget);
      auto st = Swap(ops, p.binary, kOld, kNew, 77);
      ::_exit(st ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

    auto out = RunVersion(Ctx::Background(), p.binary);
    ASSERT_TRUE(out) << out.error().text();
    std::string running(TrimSpace(*out));
    ASSERT_TRUE(running == kOld || running == kNew) << running;
    auto start = OnStart(p.binary, running);
    EXPECT_FALSE(start.error) << start.error->text();
    EXPECT_FALSE(start.rolled_back);
    EXPECT_EQ(fs::exists(p.pending), running == kNew);
    if (running == kNew) {
      auto prev = RunVersion(Ctx::Background(), p.prev);
      ASSERT_TRUE(prev);
      EXPECT_EQ(TrimSpace(*prev), kOld);
    }
  }
}

}  // namespace
}  // namespace ambertide::update
