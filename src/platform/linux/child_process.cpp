#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/spawn_attr.h"

extern char** environ;

namespace ambertide::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Error Errno(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1;
  int w = -1;
  Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe"));
    r = fds[0];
    w = fds[1];
    return Ok();
  }
  void Close() {
    CloseFd(r);
    CloseFd(w);
  }
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

Result<pid_t> Spawn(const ChildCommand& cmd, FileActions& fa) {
  // Sockets of the I/O library are not close-on-exec: a connection open at this moment must not live on in
  // the child (its peer would not see it end when we close it), nor may the child hold our listener.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  std::string program = cmd.program.string();
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnAttr attr;
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Fail("start " + program + ": " + std::strerror(rc));
  return pid;
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class LinuxChild : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int in_w, int out_r, Pipe wake)
      : pid_(pid), in_w_(in_w), out_r_(out_r), wake_(wake) {}
  ~LinuxChild() override {
    CloseFd(in_w_);
    CloseFd(out_r_);
    wake_.Close();
  }

  Result<size_t> ReadOutput(std::span<char> buf) override {
    for (;;) {
      pollfd fds[2] = {{out_r_, POLLIN, 0}, {wake_.r, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Errno("read child output"));
      }
      if (fds[1].revents != 0) return 0;
      ssize_t got = ::read(out_r_, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(Errno("read child output"));
      }
      return static_cast<size_t>(got);
    }
  }

  void InterruptRead() override {
    char c = 1;
    (void)!::write(wake_.w, &c, 1);
  }

  void CloseInput() override {
    std::lock_guard lock(mu_);
    CloseFd(in_w_);
  }

  Result<int> Wait() override {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so Kill can never hit another process that got its pid.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (reaped_) return code_;
      return std::unexpected(Errno("wait"));
    }
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      code_ = ExitCodeOf(status);
    }
    return code_;
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  int64_t Pid() const override { return pid_; }

 private:
  const pid_t pid_;
  std::mutex mu_;
  int in_w_;
  int out_r_;
  Pipe wake_;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> StartChild(const ChildCommand& cmd) {
  Pipe in, out, wake;
  auto fail = [&](Error err) {
    in.Close();
    out.Close();
    wake.Close();
    return std::unexpected(std::move(err));
  };
  for (Pipe* p : {&in, &out, &wake}) {
    if (auto st = p->Open(); !st) return fail(st.error());
  }
  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), in.r, 0);
  posix_spawn_file_actions_adddup2(fa.get(), out.w, 1);
  auto pid = Spawn(cmd, fa);
  if (!pid) return fail(pid.error());
  CloseFd(in.r);
  CloseFd(out.w);
  return std::make_unique<LinuxChild>(*pid, in.w, out.r, wake);
}

Result<ProgramOutput> RunProgram(const Ctx& ctx, const ChildCommand& cmd, milliseconds timeout) {
  constexpr size_t kLimit = 1 << 20;
  Pipe out, err;
  for (Pipe* p : {&out, &err}) {
    if (auto st = p->Open(); !st) {
      out.Close();
      err.Close();
      return std::unexpected(st.error());
    }
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), out.w, 1);
  posix_spawn_file_actions_adddup2(fa.get(), err.w, 2);
  auto pid = Spawn(cmd, fa);
  CloseFd(out.w);
  CloseFd(err.w);
  if (!pid) {
    out.Close();
    err.Close();
    return std::unexpected(pid.error());
  }
  ProgramOutput result;
  const auto deadline = Clock::now() + timeout;
  bool expired = false;
  int* fds[2] = {&out.r, &err.r};
  std::string* sinks[2] = {&result.out, &result.err};
  while (out.r >= 0 || err.r >= 0) {
    if (ctx.Done() || Clock::now() >= deadline) {
      expired = true;
      break;
    }
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {*fds[i], POLLIN, 0};
    // Short slices so that a cancelled ctx is noticed soon.
    int n = ::poll(p, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(*fds[i], buf, sizeof buf);
      if (got > 0) {
        size_t room = kLimit - std::min(kLimit, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(*fds[i]);
      }
    }
  }
  out.Close();
  err.Close();
  if (expired) ::kill(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (expired) {
    std::string program = cmd.program.string();
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(kErrCanceled)).Wrap(program));
    return Fail(program + ": timed out after " + std::to_string(timeout.count()) + " ms");
  }
  result.exit_code = ExitCodeOf(status);
  return result;
}

namespace {

class PidfdWaiter : public ProcessWaiter {
 public:
  explicit PidfdWaiter(int fd) : fd_(fd) {}
  ~PidfdWaiter() override { CloseFd(fd_); }
  bool WaitFor(milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }

 private:
  int fd_;
};

// Kernels without pidfds: the process is looked for every 100 ms.
class PollingWaiter : public ProcessWaiter {
 public:
  explicit PollingWaiter(pid_t pid) : pid_(pid) {}
  bool WaitFor(milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (::kill(pid_, 0) == 0 || errno == EPERM) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
  }

 private:
  pid_t pid_;
};

}  // namespace

Result<std::unique_ptr<ProcessWaiter>> OpenProcessForWait(int64_t pid) {
  if (pid <= 0) return Fail("open process " + std::to_string(pid) + ": no such process");
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) return std::make_unique<PidfdWaiter>(fd);
  if (errno == ENOSYS) return std::make_unique<PollingWaiter>(static_cast<pid_t>(pid));
  return std::unexpected(Errno("open process " + std::to_string(pid)));
}

}  // namespace ambertide::platform
