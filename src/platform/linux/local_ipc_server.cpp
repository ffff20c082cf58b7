// The listening half of the local pipe's Linux stand-in: a Unix stream socket that every local user may
// connect to (mode 0666) in a directory that only its owner may change (the machine root's "pipes", kept at
// 0755), owned by one live server at a time, with the peer identified by SO_PEERCRED.
#include "platform/local_ipc_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "platform/ipc_stream_conn.h"
#include "platform/linux/local_ipc_path.h"
#include "platform/machine_root.h"

namespace ambertide::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;
using ErrorCode = boost::system::error_code;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kSocketMode = 0666;

std::string ErrnoText(int err) { return ToLowerAscii(std::strerror(err)); }

Error CodeError(std::string_view op, const ErrorCode& ec) {
  return Error(std::string(op) + ": " + ToLowerAscii(ec.message()));
}

// A peer gone with bytes unread resets the socket; like a broken pipe, that is the end of the stream.
struct SocketTraits {
  static Error CodeError(std::string_view op, const ErrorCode& ec) { return platform::CodeError(op, ec); }
  static bool IsEndOfStream(const ErrorCode& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
  }
};
using UnixIpcConn = StreamIpcConn<stream::socket, SocketTraits>;

class UnixIpcListener final : public IpcListener {
 public:
  UnixIpcListener(asio::any_io_executor ex, std::string name, fs::path path, int lock_fd, Logger log)
      : ex_(std::move(ex)),
        acceptor_(ex_),
        name_(std::move(name)),
        path_(std::move(path)),
        lock_fd_(lock_fd),
        log_(std::move(log)) {}
  ~UnixIpcListener() override { Close(); }

  Status Adopt(int fd) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return Fail("stat: " + ErrnoText(errno));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    ErrorCode ec;
    acceptor_.assign(stream(), fd, ec);
    if (ec) return std::unexpected(CodeError("assign", ec));
    return Ok();
  }

  // async_accept started under the mutex, so that Close never races with it.
  template <class Token>
  auto AsyncAccept(stream::socket& s, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [this, &s](auto handler) {
          std::lock_guard lock(mu_);
          if (closed_) {
            auto ex = asio::get_associated_executor(handler, ex_);
            asio::post(ex, asio::append(std::move(handler), ErrorCode(asio::error::operation_aborted)));
            return;
          }
          acceptor_.async_accept(s, std::move(handler));
        },
        token);
  }

  asio::awaitable<Result<std::unique_ptr<IpcConn>>> Accept() override {
    for (;;) {
      stream::socket s(asio::make_strand(ex_));
      ErrorCode ec;
      co_await AsyncAccept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (IsClosed()) co_return Fail(kErrIpcListenerClosed);
      if (ec) co_return Fail(CodeError("accept", ec));
      auto peer = Identify(s.native_handle());
      if (!peer) {
        log_.Warn("local_api_peer_refused", {{"error", peer.error()}});
        ErrorCode ignored;
        s.close(ignored);
        continue;
      }
      co_return std::make_unique<UnixIpcConn>(std::move(s), *peer);
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ErrorCode ignored;
    acceptor_.close(ignored);
    // Remove the socket only while it is still ours: a later server may have replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }

  const std::string& Name() const override { return name_; }

 private:
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  static Result<IpcPeer> Identify(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return Fail("peer credentials: " + ErrnoText(errno));
    }
    // pid 0: the client lives in a process namespace this one cannot see.
    if (cred.pid <= 0) return Fail("peer credentials: no process id");
    pid_t sid = ::getsid(cred.pid);
    if (sid < 0) return Fail("session of process " + std::to_string(cred.pid) + ": " + ErrnoText(errno));
    return IpcPeer{.uid = static_cast<int64_t>(cred.uid), .pid = cred.pid, .session = sid};
  }

  asio::any_io_executor ex_;
  stream::acceptor acceptor_;
  std::string name_;
  fs::path path_;
  int lock_fd_;
  Logger log_;
  std::mutex mu_;
  bool closed_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether the directory can only be changed by its owner (this process's user or root); a shared directory
// with the sticky bit (such as /tmp) protects each user's files from the others.
Status CheckDirectory(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(dir.string() + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir.string() + ": not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Fail(dir.string() + ": owned by another user");
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Fail(dir.string() + ": writable by other users");
  }
  return Ok();
}

// Creates the machine root's "pipes" directory (and the root itself) and keeps it at 0755.
Status PreparePipesDir(const fs::path& dir) {
  std::error_code ec;
  fs::path root = dir.parent_path();
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) return Fail(root.string() + ": " + ToLowerAscii(ec.message()));
    ::chmod(root.c_str(), kDirMode);
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return Fail(dir.string() + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(dir.string() + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir.string() + ": not a directory");
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != kDirMode) {
    if (::chmod(dir.c_str(), kDirMode) != 0) return Fail(dir.string() + ": " + ErrnoText(errno));
  }
  return Ok();
}

enum class Probe { kLive, kStale, kAbsent };

// Whether a server answers on the socket file: a refused connection means its owner is gone.
Result<Probe> ProbeSocket(const fs::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Probe::kAbsent;
    return Fail(path.string() + ": " + ErrnoText(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail(path.string() + ": exists and is not a socket");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + ErrnoText(errno));
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (r == 0 || err == EAGAIN) return Probe::kLive;
  if (err == ECONNREFUSED) return Probe::kStale;
  if (err == ENOENT) return Probe::kAbsent;
  return Fail(path.string() + ": connect: " + ErrnoText(err));
}

}  // namespace

Result<std::unique_ptr<IpcListener>> ListenIpc(asio::any_io_executor ex, std::string_view name, Logger log) {
  std::string what = "listen " + std::string(name);
  auto fail = [&](const std::string& text) { return Fail(what + ": " + text); };
  auto place = IpcSocketPath(name);
  if (!place) return std::unexpected(place.error().Wrap(what));
  const fs::path& path = place->path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return fail("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);

  if (place->pipes_dir) {
    if (auto st = PreparePipesDir(path.parent_path()); !st) return fail(st.error().text());
  }
  if (auto st = CheckDirectory(path.parent_path()); !st) return fail(st.error().text());

  // One owner at a time: the lock closes the gap between finding a stale socket and binding a new one.
  std::string lock_path = path.string() + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(lock_path + ": " + ErrnoText(errno));
  auto fail_locked = [&](const std::string& text) {
    ::close(lock_fd);
    return fail(text);
  };
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail_locked("address already in use");
    return fail_locked(lock_path + ": " + ErrnoText(errno));
  }
  auto probe = ProbeSocket(path, addr);
  if (!probe) return fail_locked(probe.error().text());
  if (*probe == Probe::kLive) return fail_locked("address already in use");
  if (*probe == Probe::kStale && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail_locked(path.string() + ": " + ErrnoText(errno));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_locked("socket: " + ErrnoText(errno));
  auto fail_socket = [&](const std::string& op) {
    int err = errno;
    ::close(fd);
    return fail_locked(op + ": " + ErrnoText(err));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fail_socket("bind");
  // Connecting needs write permission on the socket file: every local user may connect.
  if (::chmod(path.c_str(), kSocketMode) != 0) {
    auto r = fail_socket("chmod");
    ::unlink(path.c_str());
    return r;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto r = fail_socket("listen");
    ::unlink(path.c_str());
    return r;
  }
  auto ln =
      std::make_unique<UnixIpcListener>(std::move(ex), std::string(name), path, lock_fd, std::move(log));
  if (auto st = ln->Adopt(fd); !st) {
    ::close(fd);
    ln->Close();
    ::unlink(path.c_str());
    return fail(st.error().text());
  }
  return ln;
}

}  // namespace ambertide::platform
