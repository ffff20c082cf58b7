// The client half of the local pipe's Linux stand-in: blocking Unix stream sockets with deadlines kept by
// poll, and the rule that maps pipe names to socket paths.
#include "platform/local_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "platform/linux/local_ipc_path.h"
#include "platform/machine_root.h"

namespace ambertide::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
constexpr auto kBusyRetry = std::chrono::milliseconds(20);

std::string ErrnoText(int err) { return ToLowerAscii(std::strerror(err)); }

// Milliseconds for poll until t (rounded up so that the deadline has passed when poll returns), or -1.
int PollTimeout(std::optional<IpcClock::time_point> t) {
  if (!t) return -1;
  auto left = *t - IpcClock::now();
  if (left <= IpcClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

class UnixClientConn final : public IpcClientConn {
 public:
  explicit UnixClientConn(int fd) : fd_(fd) {}
  ~UnixClientConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (aborted_) return Fail(kErrIpcEOF);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(kErrIpcEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("read: " + ErrnoText(errno));
      if (auto st = Wait(POLLIN); !st) return std::unexpected(st.error());
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (aborted_) return Fail("write: " + ErrnoText(EPIPE));
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write: " + ErrnoText(errno));
      if (auto st = Wait(POLLOUT); !st) return st;
    }
    return Ok();
  }

  void SetDeadline(std::optional<IpcClock::time_point> t) override { deadline_ = t; }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  // shutdown wakes a poll in progress on another thread; the descriptor stays open until destruction.
  void Abort() override {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  Status Wait(short events) {
    for (;;) {
      int timeout = PollTimeout(deadline_);
      if (timeout == 0 && deadline_) return Fail(kErrIpcTimeout);
      pollfd p{.fd = fd_, .events = events, .revents = 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return Ok();
      if (r == 0) continue;  // the deadline is checked again above
      if (errno != EINTR) return Fail("poll: " + ErrnoText(errno));
    }
  }

  int fd_;
  std::optional<IpcClock::time_point> deadline_;
  std::atomic<bool> aborted_{false};
};

}  // namespace

Result<IpcSocketPlace> IpcSocketPath(std::string_view name) {
  auto invalid = [&] { return Fail("invalid pipe name " + Quote(name)); };
  if (name.find('\0') != std::string_view::npos) return invalid();
  if (name.size() > kPipePrefix.size() && EqualFoldAscii(name.substr(0, kPipePrefix.size()), kPipePrefix)) {
    std::string_view base = name.substr(kPipePrefix.size());
    if (base == "." || base == ".." || base.find('/') != std::string_view::npos) return invalid();
    return IpcSocketPlace{.path = MachineRoot() / "pipes" / std::string(base), .pipes_dir = true};
  }
  fs::path p{std::string(name)};
  if (!p.is_absolute() || !p.has_filename()) return invalid();
  return IpcSocketPlace{.path = p, .pipes_dir = false};
}

Result<std::unique_ptr<IpcClientConn>> DialIpc(const Ctx& ctx, std::string_view name) {
  std::string what = "dial " + std::string(name);
  auto place = IpcSocketPath(name);
  if (!place) return std::unexpected(place.error().Wrap(what));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = place->path.native();
  if (path.size() >= sizeof(addr.sun_path)) return Fail(what + ": socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  auto deadline = ctx.Deadline().value_or(IpcClock::now() + kDefaultDialTimeout);
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(what + ": socket: " + ErrnoText(errno));
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return std::make_unique<UnixClientConn>(fd);
    int err = errno;
    ::close(fd);
    // A full queue of waiting connections is the stand-in's "all pipe instances are busy".
    if (err != EAGAIN) return Fail(what + ": connect: " + ErrnoText(err));
    if (IpcClock::now() >= deadline) return Fail(what + ": connect: all instances are busy");
    auto wait = std::min<IpcClock::duration>(kBusyRetry, deadline - IpcClock::now());
    if (ctx.WaitFor(wait)) {
      if (auto e = ctx.Err()) return std::unexpected(*e);
    }
  }
}

bool IpcMayConnect(std::string_view /*user*/) { return true; }

}  // namespace ambertide::platform
