#include "platform/user_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/user_switch.h"

namespace ambertide::platform {

namespace {

constexpr size_t kErrorLimit = 4096;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::unexpected<Error> Errno(std::string_view what) {
  return Fail("run as user: " + std::string(what) + ": " + std::strerror(errno));
}

// The environment a child started for the user sees: the basics of a login plus the user's own
// variables; nothing of the service's own environment leaks into it.
std::vector<std::string> ChildEnv(const UserToken& user) {
  std::map<std::string, std::string> env = {
      {"HOME", user.home.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
  };
  if (!user.name.empty()) {
    env["USER"] = user.name;
    env["LOGNAME"] = user.name;
  }
  for (const auto& [k, v] : user.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) continue;
    out.push_back(k + "=" + v);
  }
  return out;
}

// Writes errno to the error pipe and ends the forked child; only async-signal-safe calls.
[[noreturn]] void ChildFail(int err_fd) {
  int e = errno;
  ssize_t n = ::write(err_fd, &e, sizeof e);
  (void)n;
  ::_exit(127);
}

}  // namespace

Result<UserProcessResult> RunAsUser(const Ctx& ctx, const UserToken& user, const UserProcess& proc) {
  UserSwitch sw = DecideUserSwitch(::geteuid(), user.uid);
  if (sw == UserSwitch::kRefuse) {
    return Fail("run as user: not permitted to run as uid " + std::to_string(user.uid));
  }
  if (ctx.Done()) return std::unexpected(*ctx.Err());

  // Everything the child needs is built before fork: after it only async-signal-safe calls run.
  std::string program = proc.program.string();
  std::string cwd = proc.cwd.string();
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), proc.args.begin(), proc.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnv(user);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  if (groups.empty()) groups.push_back(user.gid);

  int in_pair[2];
  // A socket for standard input, so that writing to a child that has gone never raises SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return Errno("socketpair");
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  int out_pipe[2], err_pipe[2], exec_pipe[2], wake_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Errno("pipe");
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Errno("pipe");
  Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return Errno("pipe");
  Fd exec_parent(exec_pipe[0]), exec_child(exec_pipe[1]);
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Errno("pipe");
  Fd wake_read(wake_pipe[0]), wake_write(wake_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return Errno("fork");
  if (pid == 0) {
    int ef = exec_child.fd;
    auto move_fd = [](int from, int to) { return from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to); };
    if (move_fd(in_child.fd, 0) < 0 || move_fd(out_child.fd, 1) < 0 || move_fd(err_child.fd, 2) < 0) {
      ChildFail(ef);
    }
    if (sw == UserSwitch::kSwitch) {
      // Groups first, then the group, then the user: after setuid nothing else may be changed.
      if (::setgroups(groups.size(), groups.data()) != 0) ChildFail(ef);
      if (::setgid(user.gid) != 0) ChildFail(ef);
      if (::setuid(user.uid) != 0) ChildFail(ef);
      if (::getuid() != user.uid || ::geteuid() != user.uid) ChildFail(ef);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ChildFail(ef);
    // Descriptors the agent opened without close-on-exec must not reach the user's process.
    // (The start-error pipe stays open; it closes itself when execve succeeds.)
    if (ef > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(ef - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(ef + 1), ~0U, 0U);
    ::execve(program.c_str(), argv.data(), envp.data());
    ChildFail(ef);
  }
  in_child.Close();
  out_child.Close();
  err_child.Close();
  exec_child.Close();

  int wake_fd = wake_write.fd;
  CancelRegistration reg = ctx.OnCancel([wake_fd] {
    char c = 1;
    ssize_t n = ::write(wake_fd, &c, 1);
    (void)n;
  });

  UserProcessResult result;
  std::string_view input = proc.input;
  size_t written = 0;
  if (input.empty()) in_parent.Close();
  bool canceled = false;
  while (out_parent.fd >= 0 || err_parent.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_parent.fd >= 0) {
      idx_in = n;
      fds[n++] = {in_parent.fd, POLLOUT, 0};
    }
    if (out_parent.fd >= 0) {
      idx_out = n;
      fds[n++] = {out_parent.fd, POLLIN, 0};
    }
    if (err_parent.fd >= 0) {
      idx_err = n;
      fds[n++] = {err_parent.fd, POLLIN, 0};
    }
    int idx_wake = n;
    fds[n++] = {wake_read.fd, POLLIN, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[idx_wake].revents != 0) {
      canceled = true;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t w = ::send(in_parent.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();  // the child stopped reading
      if (written >= input.size()) in_parent.Close();
    }
    auto drain = [](Fd& fd, std::string& into, size_t limit, short revents) {
      if (revents == 0) return;
      char buf[8192];
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) {
        fd.Close();
        return;
      }
      size_t keep = into.size() < limit ? std::min(limit - into.size(), static_cast<size_t>(got)) : 0;
      into.append(buf, keep);
    };
    if (idx_out >= 0) drain(out_parent, result.output, proc.output_limit, fds[idx_out].revents);
    if (idx_err >= 0) drain(err_parent, result.errors, kErrorLimit, fds[idx_err].revents);
  }
  // The child may outlive its output streams; waiting for it still ends with the context.
  int status = 0;
  for (;;) {
    if (canceled) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    pollfd wake{wake_read.fd, POLLIN, 0};
    if (::poll(&wake, 1, 50) > 0) canceled = true;
  }
  reg.Reset();
  if (canceled || ctx.Done()) return std::unexpected(ctx.Err().value_or(Error(kErrCanceled)));
  int child_errno = 0;
  if (::read(exec_parent.fd, &child_errno, sizeof child_errno) == static_cast<ssize_t>(sizeof child_errno)) {
    errno = child_errno;
    return Errno("start " + program);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace ambertide::platform
