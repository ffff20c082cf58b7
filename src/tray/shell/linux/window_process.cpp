#include "tray/shell/window_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace ambertide::tray::shell {
namespace {

class PosixProcess : public WindowProcess {
 public:
  PosixProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ~PosixProcess() override {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    std::lock_guard lock(mu_);
    // Nobody waits for it any more: reap it in the background so that it leaves no zombie.
    if (!reaped_) {
      pid_t pid = pid_;
      std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }

  int64_t Pid() const override { return pid_; }

  Status Write(std::string_view data) override {
    if (stdin_fd_ < 0) return Fail("write: no pipe to the window's input");
    while (!data.empty()) {
      ssize_t n = ::write(stdin_fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string("write: ") + std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  void Wait() override {
    std::lock_guard wait_lock(wait_mu_);
    {
      std::lock_guard lock(mu_);
      if (reaped_) return;
    }
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(mu_);
    reaped_ = true;
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_;
  int stdin_fd_;
  std::mutex wait_mu_;
  std::mutex mu_;
  bool reaped_ = false;
};

}  // namespace

Result<std::unique_ptr<WindowProcess>> StartProcess(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, bool stdin_pipe) {
  int fds[2] = {-1, -1};
  if (stdin_pipe && ::pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = program.has_parent_path()
               ? ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
               : ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (stdin_pipe) ::close(fds[0]);
  if (rc != 0) {
    if (stdin_pipe) ::close(fds[1]);
    return Fail("start " + program.string() + ": " + std::strerror(rc));
  }
  return std::make_unique<PosixProcess>(pid, stdin_pipe ? fds[1] : -1);
}

Status StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto p = StartProcess(program, args, false);
  if (!p) return std::unexpected(p.error());
  return Ok();  // the destructor reaps it in the background
}

}  // namespace ambertide::tray::shell
