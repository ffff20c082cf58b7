// Tunnel load client: measures, side by side in one run on loopback, what a CONNECT tunnel costs through
// the devcloud forward proxy alone, through the agent chained to it, and on a direct connection to the
// bench's own echo/sink server. Throughput of one long tunnel, set-up latency under concurrent clients
// (pausing between set-ups, and back to back), 1-byte round trips through an open tunnel, half-close
// delivery, and the memory an idle tunnel holds in the proxy process.
//
// The agent ends a tunnel as soon as either direction ends (the end of stream is passed on first), so
// nothing here waits for an answer after the client's half-close: the throughput runs tell the server the
// byte count up front and the server answers when it has seen that many bytes. Only the half-close check
// half-closes, and it asks the server (through a record in this process, not through the tunnel) whether
// the end arrived.
//
// The server speaks a one-byte protocol chosen by the client after the tunnel is open:
//   'E' echo everything; after the client's end, end too.
//   'S' followed by "<n>\n": count n bytes, answer the count as a decimal line, then wait for the end.
//   'D' followed by "<n>\n": send n bytes, then wait for the client's end.
//   'H' followed by "<id>\n": read until the client's end and record under id what arrived; then close.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/strings.h"

namespace ambertide::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::optional<uint64_t> ParseCount(std::string_view s) {
  s = TrimSpace(s);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ---- half-close records: the server's side channel to the half-close check ----

struct EndSeen {
  uint64_t bytes = 0;
  bool clean = false;  // an end of stream rather than an error
  std::string error;
  Clock::time_point at;
};

class HalfCloseLog {
 public:
  void Record(std::string id, EndSeen seen) {
    {
      std::lock_guard lock(mu_);
      seen_[std::move(id)] = std::move(seen);
    }
    cv_.notify_all();
  }

  std::optional<EndSeen> WaitFor(const std::string& id, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return seen_.contains(id); });
    auto it = seen_.find(id);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, EndSeen> seen_;
};

// ---- echo / sink server, on a thread of its own ----

// What the server sends in mode 'D'.
const std::vector<char>& DownloadBlock() {
  static const std::vector<char> block(256 * 1024, 'd');
  return block;
}

class EchoServer {
 public:
  EchoServer() = default;
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() { Stop(); }

  Result<uint16_t> Start(const tcp::endpoint& ep) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(ec.message());
    uint16_t port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, AcceptLoop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return port;
  }

  // Closes the listener and every open connection on the server's thread, lets every connection task
  // finish and joins the thread, so that no task is destroyed half-way.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (tcp::socket* s : live_) s->close(ec);
    });
    thread_.join();
  }

  HalfCloseLog& half_closes() { return half_closes_; }

 private:
  // Keeps a connection in live_ for as long as its task runs (the set is only touched on the server's
  // thread).
  class Live {
   public:
    Live(EchoServer* server, tcp::socket* s) : server_(server), s_(s) { server_->live_.insert(s_); }
    ~Live() { server_->live_.erase(s_); }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

   private:
    EchoServer* server_;
    tcp::socket* s_;
  };

  static asio::awaitable<void> AcceptLoop(EchoServer* self) {
    asio::steady_timer retry(self->io_);
    for (;;) {
      auto [ec, s] = co_await self->acceptor_.async_accept(kTuple);
      if (!self->acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors, for instance: do not spin, the clients see the failure as a time-out.
        retry.expires_after(10ms);
        co_await retry.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(self->io_, ServeConn(self, std::move(s)), asio::detached);
    }
  }

  // The header line behind the mode byte, read byte by byte so that no tunnelled byte behind it is taken.
  static asio::awaitable<std::optional<std::string>> ReadLine(tcp::socket& s) {
    std::string line;
    char c = 0;
    while (line.size() < 128) {
      auto [e, n] = co_await asio::async_read(s, asio::buffer(&c, 1), kTuple);
      if (e) co_return std::nullopt;
      if (c == '\n') co_return line;
      line += c;
    }
    co_return std::nullopt;
  }

  static asio::awaitable<std::optional<uint64_t>> ReadCountLine(tcp::socket& s) {
    std::optional<std::string> line = co_await ReadLine(s);
    if (!line) co_return std::nullopt;
    co_return ParseCount(*line);
  }

  // Reads and drops everything until the client's end.
  static asio::awaitable<void> AwaitEnd(tcp::socket& s) {
    std::array<char, 512> sink;
    for (;;) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
      if (e) co_return;
    }
  }

  static asio::awaitable<void> ServeConn(EchoServer* self, tcp::socket s) {
    Live live(self, &s);
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    char mode = 0;
    auto [e1, n1] = co_await asio::async_read(s, asio::buffer(&mode, 1), kTuple);
    if (e1) co_return;
    if (mode == 'E') {
      std::vector<char> buf(16 * 1024);
      for (;;) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        bool ended = static_cast<bool>(e);
        if (n > 0) {
          auto [w, k] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
          if (w) co_return;
        }
        if (ended) break;
      }
      s.shutdown(tcp::socket::shutdown_send, ec);
    } else if (mode == 'S') {
      std::optional<uint64_t> want = co_await ReadCountLine(s);
      if (!want) co_return;
      std::vector<char> buf(256 * 1024);
      uint64_t total = 0;
      while (total < *want) {
        size_t room = static_cast<size_t>(std::min<uint64_t>(*want - total, buf.size()));
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf.data(), room), kTuple);
        total += n;
        if (e) break;
      }
      std::string line = std::to_string(total) + "\n";
      auto [w, k] = co_await asio::async_write(s, asio::buffer(line), kTuple);
      if (w) co_return;
      co_await AwaitEnd(s);
    } else if (mode == 'D') {
      std::optional<uint64_t> want = co_await ReadCountLine(s);
      if (!want) co_return;
      const std::vector<char>& block = DownloadBlock();
      for (uint64_t left = *want; left > 0;) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        auto [w, k] = co_await asio::async_write(s, asio::buffer(block.data(), chunk), kTuple);
        if (w) co_return;
        left -= chunk;
      }
      co_await AwaitEnd(s);
    } else if (mode == 'H') {
      std::optional<std::string> id = co_await ReadLine(s);
      if (!id || id->empty()) co_return;
      std::vector<char> buf(16 * 1024);
      EndSeen seen;
      for (;;) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        seen.bytes += n;
        if (e) {
          seen.at = Clock::now();
          seen.clean = e == asio::error::eof;
          if (!seen.clean) seen.error = e.message();
          break;
        }
      }
      self->half_closes_.Record(std::move(*id), std::move(seen));
      s.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::set<tcp::socket*> live_;
  HalfCloseLog half_closes_;
  std::thread thread_;
};

// ---- client side ----

struct Path {
  std::string name;
  std::string host;  // where the client connects
  uint16_t port = 0;
  bool connect = false;  // send a CONNECT first
  std::string connect_headers;
  std::optional<int> pid;  // the process whose memory an idle tunnel costs
  std::vector<int> via;    // every proxy process a tunnel of this path goes through
};

struct Endpoint {
  std::string host;
  uint16_t port;
};

Result<Endpoint> ParseAddress(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail("address " + Quote(s) + " is not host:port");
  Endpoint e{std::string(s.substr(0, colon)), 0};
  if (e.host.starts_with('[') && e.host.ends_with(']')) e.host = e.host.substr(1, e.host.size() - 2);
  auto port = ParseCount(s.substr(colon + 1));
  if (!port || *port > 65535) return Fail("address " + Quote(s) + ": bad port");
  e.port = static_cast<uint16_t>(*port);
  return e;
}

class Client {
 public:
  Client(Path path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}

  // A connected socket to the echo server, through the path's proxy if it has one, with the mode byte and
  // the mode's header line (if any) sent. opened, when given, is when the tunnel was open: the proxy's
  // 200 answer read, or the connection made on the direct path.
  Result<tcp::socket> Open(asio::io_context& io, char mode, std::string_view header = {},
                           Clock::time_point* opened = nullptr) const {
    tcp::socket s(io);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(path_.host, ec);
    if (ec) return Fail(path_.name + ": " + path_.host + " is not an IP address");
    s.connect(tcp::endpoint(addr, path_.port), ec);
    if (ec) {
      return Fail(path_.name + ": connect " + path_.host + ":" + std::to_string(path_.port) + ": " +
                  ec.message());
    }
    s.set_option(tcp::no_delay(true), ec);
    if (path_.connect) {
      std::string first =
          "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n" + path_.connect_headers + "\r\n";
      asio::write(s, asio::buffer(first), ec);
      if (ec) return Fail(path_.name + ": write CONNECT: " + ec.message());
      // The answer head. Nothing follows a 200 until the client speaks (the server talks only when asked),
      // so reading in chunks takes nothing that belongs to the tunnel; a refusal's body may follow its head.
      std::string head;
      std::array<char, 4096> chunk;
      size_t end = std::string::npos;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return Fail(path_.name + ": read CONNECT answer: " + ec.message() + " after " + Quote(head));
        head.append(chunk.data(), n);
        if (head.size() > 65536) return Fail(path_.name + ": CONNECT answer too long");
      }
      bool behind = head.size() > end + 4;
      if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) {
        return Fail(path_.name + ": CONNECT refused: " + Quote(head.substr(0, head.find("\r\n"))));
      }
      if (behind)
        return Fail(path_.name + ": bytes behind the CONNECT answer: " + Quote(head.substr(end + 4)));
    }
    if (opened != nullptr) *opened = Clock::now();
    std::string first(1, mode);
    first.append(header);
    asio::write(s, asio::buffer(first), ec);
    if (ec) return Fail(path_.name + ": write mode: " + ec.message());
    return s;
  }

  const Path& path() const { return path_; }

 private:
  Path path_;
  std::string target_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Sends bytes to the sink, which was told the count up front, and waits for its count: the clock stops
// when the last byte has arrived at the far end.
Result<double> Upload(const Client& c, uint64_t bytes) {
  asio::io_context io;
  auto s = c.Open(io, 'S', std::to_string(bytes) + "\n");
  if (!s) return Fail(s.error());
  std::vector<char> block(256 * 1024, 'u');
  boost::system::error_code ec;
  auto start = Clock::now();
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    asio::write(*s, asio::buffer(block.data(), n), ec);
    if (ec) return Fail("upload: " + ec.message());
    left -= n;
  }
  asio::streambuf answer(64);
  asio::read_until(*s, answer, '\n', ec);
  if (ec) return Fail("upload: read count: " + ec.message());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  auto counted = ParseCount(line);
  if (!counted || *counted != bytes) return Fail("upload: the sink counted " + Quote(TrimSpace(line)));
  return static_cast<double>(bytes) / 1e6 / secs;
}

// Asks for bytes and reads exactly that many; the clock stops at the last byte.
Result<double> Download(const Client& c, uint64_t bytes) {
  asio::io_context io;
  auto s = c.Open(io, 'D');
  if (!s) return Fail(s.error());
  boost::system::error_code ec;
  std::vector<char> buf(256 * 1024);
  std::string count = std::to_string(bytes) + "\n";
  auto start = Clock::now();
  asio::write(*s, asio::buffer(count), ec);
  if (ec) return Fail("download: " + ec.message());
  uint64_t got = 0;
  while (got < bytes) {
    size_t room = static_cast<size_t>(std::min<uint64_t>(bytes - got, buf.size()));
    got += s->read_some(asio::buffer(buf.data(), room), ec);
    if (ec) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != bytes) {
    return Fail("download: got " + std::to_string(got) + " of " + std::to_string(bytes) + ": " +
                (ec ? ec.message() : "short"));
  }
  return static_cast<double>(bytes) / 1e6 / secs;
}

// Microseconds from the start of the connect until a tunnel is open (the 200 answer has arrived), and
// until the first byte sent through it has come back.
struct SetupTimes {
  std::vector<double> open;
  std::vector<double> echo;
};

Status SetupOnce(const Client& c, asio::io_context& io, SetupTimes& out) {
  auto start = Clock::now();
  Clock::time_point opened;
  auto s = c.Open(io, 'E', {}, &opened);
  if (!s) return Fail(s.error());
  boost::system::error_code ec;
  char ch = 'x';
  asio::write(*s, asio::buffer(&ch, 1), ec);
  if (!ec) asio::read(*s, asio::buffer(&ch, 1), ec);
  if (ec) return Fail(c.path().name + ": setup: " + ec.message());
  out.open.push_back(Micros(opened - start));
  out.echo.push_back(Micros(Clock::now() - start));
  return Ok();
}

// Set-up latencies of every path, from `clients` concurrent client threads that each open per_client
// tunnels on every path, taking the paths in turn (in a different order each round) so that whatever else
// the machine does falls on all paths alike. With a gap, a client waits a random time between its tunnels
// (uniform, mean gap); without one, the clients open tunnels back to back and keep the CPUs busy.
Result<std::vector<SetupTimes>> SetupLatencies(const std::vector<Client>& paths, int clients, int per_client,
                                               std::chrono::microseconds gap) {
  std::vector<SetupTimes> all(paths.size());
  std::mutex mu;
  std::optional<Error> failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      std::minstd_rand rng(static_cast<unsigned>(t) + 1);
      std::uniform_int_distribution<int64_t> pause(0, 2 * gap.count());
      std::vector<SetupTimes> mine(paths.size());
      for (int i = 0; i < per_client; ++i) {
        for (size_t k = 0; k < paths.size(); ++k) {
          size_t p = (k + static_cast<size_t>(i + t)) % paths.size();
          if (gap.count() > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
          if (auto st = SetupOnce(paths[p], io, mine[p]); !st) {
            std::lock_guard lock(mu);
            if (!failure) failure = st.error();
            return;
          }
        }
      }
      std::lock_guard lock(mu);
      for (size_t p = 0; p < paths.size(); ++p) {
        all[p].open.insert(all[p].open.end(), mine[p].open.begin(), mine[p].open.end());
        all[p].echo.insert(all[p].echo.end(), mine[p].echo.begin(), mine[p].echo.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failure) return Fail(*failure);
  return all;
}

Result<std::vector<double>> RoundTrips(const Client& c, int count) {
  asio::io_context io;
  auto s = c.Open(io, 'E');
  if (!s) return Fail(s.error());
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  boost::system::error_code ec;
  char ch = 'r';
  for (int i = 0; i < count + 100; ++i) {
    auto start = Clock::now();
    asio::write(*s, asio::buffer(&ch, 1), ec);
    if (!ec) asio::read(*s, asio::buffer(&ch, 1), ec);
    if (ec) return Fail("round trip: " + ec.message());
    if (i >= 100) out.push_back(Micros(Clock::now() - start));  // the first ones warm up
  }
  return out;
}

struct StreamEnd {
  bool done = false;
  uint64_t bytes = 0;  // bytes that arrived before the end
  boost::system::error_code ec;
  Clock::time_point at;
};

asio::awaitable<void> ReadToEnd(tcp::socket* s, StreamEnd* out) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [e, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
    out->bytes += n;
    if (e) {
      out->done = true;
      out->ec = e;
      out->at = Clock::now();
      co_return;
    }
  }
}

// Sends a block and ends the sending side. The far side must see every byte followed by a clean end of
// stream, and the client's connection must end too, both within 5 s. What comes back after the
// half-close is not checked: the agent ends the whole tunnel once one direction has ended.
std::string HalfClose(const Client& c, HalfCloseLog& log, const std::string& id) {
  asio::io_context io;
  auto s = c.Open(io, 'H', id + "\n");
  if (!s) return "FAIL (" + s.error().text() + ")";
  std::string block(64 * 1024, 'h');
  boost::system::error_code ec;
  asio::write(*s, asio::buffer(block), ec);
  if (ec) return "FAIL (write: " + ec.message() + ")";
  auto start = Clock::now();
  s->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return "FAIL (shutdown: " + ec.message() + ")";
  StreamEnd end;
  asio::co_spawn(io, ReadToEnd(&*s, &end), asio::detached);
  io.run_for(5s);
  // Stop the reader before its state goes out of scope.
  s->close(ec);
  io.restart();
  io.run();

  auto seen = log.WaitFor(id, start + 5s);
  char took[32];
  if (!seen) return "FAIL (the far side saw no end within 5s)";
  std::snprintf(took, sizeof took, "%.0fus", Micros(seen->at - start));
  if (!seen->clean) {
    return "FAIL (the far side saw " + seen->error + " after " + std::to_string(seen->bytes) + " bytes)";
  }
  if (seen->bytes != block.size()) {
    return "FAIL (the far side saw the end after " + std::to_string(seen->bytes) + " of " +
           std::to_string(block.size()) + " bytes)";
  }
  if (!end.done) {
    return "FAIL (the far side saw the end after " + std::string(took) + ", but the tunnel stayed open)";
  }
  return std::string("ok ") + took;
}

std::optional<int64_t> RssKib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      auto v = ParseCount(std::string_view(line).substr(6, line.rfind("kB") - 6));
      if (v) return static_cast<int64_t>(*v);
    }
  }
  return std::nullopt;
}

// CPU time and context switches of every thread of a process, from /proc/<pid>/task/*/{schedstat,status}:
// what the proxy spends per tunnel or per megabyte.
struct ProcUsage {
  double cpu_us = 0;
  uint64_t switches = 0;
};

std::optional<ProcUsage> Usage(int pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  ProcUsage u;
  bool any = false;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream sched(it->path() / "schedstat");
    uint64_t ns = 0;
    if (!(sched >> ns)) continue;
    any = true;
    u.cpu_us += static_cast<double>(ns) / 1000;
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        if (auto v = ParseCount(line.substr(line.find(':') + 1))) u.switches += *v;
      }
    }
  }
  if (!any) return std::nullopt;
  return u;
}

// The soft limit on open descriptors of this process, from /proc/self/limits.
std::optional<uint64_t> DescriptorLimit() {
  std::ifstream in("/proc/self/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::string_view rest = TrimSpace(std::string_view(line).substr(14));
    if (rest.starts_with("unlimited")) return UINT64_MAX;
    return ParseCount(rest.substr(0, rest.find(' ')));
  }
  return std::nullopt;
}

// Descriptors the bench holds per idle tunnel: the client's end and the echo server's end.
constexpr uint64_t kDescriptorsPerIdleTunnel = 2;
constexpr uint64_t kDescriptorSpare = 64;

Result<double> IdleMemory(const Client& c, int count) {
  if (!c.path().pid) return Fail("no pid");
  uint64_t need = kDescriptorsPerIdleTunnel * static_cast<uint64_t>(count) + kDescriptorSpare;
  if (auto limit = DescriptorLimit(); limit && *limit < need) {
    return Fail(std::to_string(count) + " idle tunnels need about " + std::to_string(need) +
                " descriptors here and the limit is " + std::to_string(*limit) +
                " (raise it with ulimit -n)");
  }
  auto before = RssKib(*c.path().pid);
  if (!before) return Fail("cannot read the memory of pid " + std::to_string(*c.path().pid));
  asio::io_context io;
  std::vector<tcp::socket> open;
  open.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto s = c.Open(io, 'E');
    if (!s) return Fail(s.error().Wrap("idle tunnel " + std::to_string(i)));
    boost::system::error_code ec;
    char ch = 'i';
    asio::write(*s, asio::buffer(&ch, 1), ec);
    if (!ec) asio::read(*s, asio::buffer(&ch, 1), ec);
    if (ec) return Fail("idle tunnel " + std::to_string(i) + ": " + ec.message());
    open.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(500ms);
  auto after = RssKib(*c.path().pid);
  if (!after) return Fail("cannot read the memory of pid " + std::to_string(*c.path().pid));
  return static_cast<double>(*after - *before) / count;
}

struct Settings {
  uint64_t throughput_bytes;
  int repeat;
  int clients;
  int setups;
  std::chrono::microseconds setup_gap;
  int round_trips;
  int idle;
};

struct Row {
  std::vector<double> uploads, downloads;  // MB/s of each throughput run
  double copy_cpu_us = 0, copy_mb = 0;     // the proxy's CPU during the throughput runs, and the bytes
  std::optional<double> copy_cpu_us_per_mb, setup_cpu_us, setup_switches;
  std::optional<double> upload_mbs, download_mbs, rtt_p50, rtt_p99, idle_kib;
  // Until the tunnel is open, for clients pausing between set-ups and for clients opening tunnels back to
  // back; and until the first byte has come back through it, paced.
  std::optional<double> setup_p50, setup_p99, setup_b2b_p50, setup_b2b_p99, first_byte_p50;
  std::optional<double> rss_start_mib, rss_end_mib;
  std::string half_close = "-";
  std::vector<std::string> errors;
};

std::optional<double> Median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  return Percentile(std::move(v), 0.5);
}

std::optional<double> RssMib(const Client& c) {
  if (!c.path().pid) return std::nullopt;
  auto kib = RssKib(*c.path().pid);
  if (!kib) return std::nullopt;
  return static_cast<double>(*kib) / 1024;
}

// Throughput runs alternate between the paths so that a burst of other work on the machine does not
// fall on one path only; each path's figure is the median of its runs.
void MeasureThroughput(const std::vector<Client>& clients, const Settings& s, std::vector<Row>& rows) {
  for (int rep = 0; rep < s.repeat; ++rep) {
    for (size_t i = 0; i < clients.size(); ++i) {
      Row& row = rows[i];
      std::optional<int> pid = clients[i].path().pid;
      auto before = pid ? Usage(*pid) : std::nullopt;
      if (auto r = Upload(clients[i], s.throughput_bytes)) {
        row.uploads.push_back(*r);
      } else if (rep == 0) {
        row.errors.push_back("upload: " + r.error().text());
      }
      if (auto r = Download(clients[i], s.throughput_bytes)) {
        row.downloads.push_back(*r);
      } else if (rep == 0) {
        row.errors.push_back("download: " + r.error().text());
      }
      auto after = pid ? Usage(*pid) : std::nullopt;
      if (before && after) {
        row.copy_cpu_us += after->cpu_us - before->cpu_us;
        row.copy_mb += 2 * static_cast<double>(s.throughput_bytes) / 1e6;
      }
    }
  }
  for (Row& row : rows) {
    row.upload_mbs = Median(row.uploads);
    row.download_mbs = Median(row.downloads);
    if (row.copy_mb > 0) row.copy_cpu_us_per_mb = row.copy_cpu_us / row.copy_mb;
  }
}

// Set-up latency, back to back and then paced; CPU and context switches per set-up are those of the back
// to back phase, over the set-ups that went through each process.
std::map<int, ProcUsage> UsageOf(const std::set<int>& pids) {
  std::map<int, ProcUsage> out;
  for (int pid : pids) {
    if (auto u = Usage(pid)) out[pid] = *u;
  }
  return out;
}

void MeasureSetups(const std::vector<Client>& clients, const Settings& s, std::vector<Row>& rows) {
  std::set<int> pids;
  for (const auto& c : clients) pids.insert(c.path().via.begin(), c.path().via.end());
  auto before = UsageOf(pids);
  auto b2b = SetupLatencies(clients, s.clients, s.setups, std::chrono::microseconds(0));
  auto after = UsageOf(pids);
  using Field = std::optional<double> Row::*;
  // Percentiles of each path's set-up times into the rows; false (and the error in every row) on failure.
  auto record = [&](const Result<std::vector<SetupTimes>>& lat, std::string_view what, Field p50, Field p99,
                    Field echo_p50) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!lat) {
        rows[i].errors.push_back(std::string(what) + ": " + lat.error().text());
        continue;
      }
      rows[i].*p50 = Percentile((*lat)[i].open, 0.50);
      rows[i].*p99 = Percentile((*lat)[i].open, 0.99);
      if (echo_p50 != nullptr) rows[i].*echo_p50 = Percentile((*lat)[i].echo, 0.50);
    }
    return lat.has_value();
  };
  if (!record(b2b, "setup", &Row::setup_b2b_p50, &Row::setup_b2b_p99, nullptr)) return;
  for (size_t i = 0; i < clients.size(); ++i) {
    std::optional<int> pid = clients[i].path().pid;
    if (!pid || !before.contains(*pid) || !after.contains(*pid)) continue;
    double n = 0;
    for (size_t j = 0; j < clients.size(); ++j) {
      const auto& via = clients[j].path().via;
      if (std::find(via.begin(), via.end(), *pid) != via.end())
        n += static_cast<double>((*b2b)[j].open.size());
    }
    if (n == 0) continue;
    rows[i].setup_cpu_us = (after[*pid].cpu_us - before[*pid].cpu_us) / n;
    rows[i].setup_switches = static_cast<double>(after[*pid].switches - before[*pid].switches) / n;
  }
  record(SetupLatencies(clients, s.clients, s.setups, s.setup_gap), "paced setup", &Row::setup_p50,
         &Row::setup_p99, &Row::first_byte_p50);
}

void MeasureRest(const Client& c, const Settings& s, HalfCloseLog& log, Row& row) {
  auto note = [&](std::string what, const Error& e) { row.errors.push_back(what + ": " + e.text()); };
  if (auto r = RoundTrips(c, s.round_trips)) {
    row.rtt_p50 = Percentile(*r, 0.50);
    row.rtt_p99 = Percentile(*r, 0.99);
  } else {
    note("round trips", r.error());
  }
  row.half_close = HalfClose(c, log, c.path().name);
  if (c.path().pid) {
    if (auto r = IdleMemory(c, s.idle)) {
      row.idle_kib = *r;
    } else {
      note("idle memory", r.error());
    }
    std::this_thread::sleep_for(500ms);  // the closed idle tunnels wind down
    row.rss_end_mib = RssMib(c);
  }
}

std::string Cell(const std::optional<double>& v, int precision = 1) {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", precision, *v);
  return buf;
}

std::string Ratio(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *b == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", *a / *b);
  return buf;
}

void PrintTable(const std::vector<std::string>& names, const std::vector<Row>& rows) {
  struct Metric {
    std::string label;
    std::optional<double> Row::*field;
  };
  const std::vector<Metric> metrics = {
      {"upload MB/s", &Row::upload_mbs},
      {"download MB/s", &Row::download_mbs},
      {"copy CPU us/MB", &Row::copy_cpu_us_per_mb},
      {"setup p50 us", &Row::setup_p50},
      {"setup p99 us", &Row::setup_p99},
      {"b2b setup p50 us", &Row::setup_b2b_p50},
      {"b2b setup p99 us", &Row::setup_b2b_p99},
      {"first byte p50 us", &Row::first_byte_p50},
      {"setup CPU us", &Row::setup_cpu_us},
      {"setup switches", &Row::setup_switches},
      {"1-byte rtt p50 us", &Row::rtt_p50},
      {"1-byte rtt p99 us", &Row::rtt_p99},
      {"idle KiB/tunnel", &Row::idle_kib},
      {"RSS at start MiB", &Row::rss_start_mib},
      {"RSS at end MiB", &Row::rss_end_mib},
  };
  std::vector<std::pair<size_t, size_t>> ratios;  // (numerator, denominator) column pairs
  for (size_t i = 1; i < rows.size(); ++i) ratios.emplace_back(i, 0);
  if (rows.size() > 2) ratios.emplace_back(2, 1);

  std::printf("%-20s", "metric");
  for (const auto& n : names) std::printf(" %16s", n.c_str());
  for (auto [a, b] : ratios) std::printf(" %24s", (names[a] + "/" + names[b]).c_str());
  std::printf("\n");
  for (const auto& m : metrics) {
    std::printf("%-20s", m.label.c_str());
    for (const auto& r : rows) std::printf(" %16s", Cell(r.*m.field).c_str());
    for (auto [a, b] : ratios) std::printf(" %24s", Ratio(rows[a].*m.field, rows[b].*m.field).c_str());
    std::printf("\n");
  }
  std::printf("%-20s", "half-close");
  for (const auto& r : rows) std::printf(" %16s", r.half_close.substr(0, 16).c_str());
  std::printf("\n");
  std::printf("\nratios are column over column: above 1x is more throughput, more latency or more memory.\n");
  std::printf(
      "CPU and context switches are those of the proxy process (devcloud, or the agent) per tunnel\n"
      "set-up or per megabyte carried; idle KiB/tunnel is that process's resident memory.\n"
      "setup: from connect until the tunnel is open (the 200 answer read), concurrent clients pausing\n"
      "between set-ups (random, mean -setup-gap-ms); b2b: the same clients opening tunnels back to back,\n"
      "where latency is bounded by CPU: on N cores each client waits for about clients/N set-ups' worth\n"
      "of CPU, so the b2b figure grows with every process's CPU. first byte: paced, until the first byte\n"
      "sent through the new tunnel has come back.\n");
  std::printf("throughput runs (MB/s, the table shows the median):\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string up, down;
    for (double v : rows[i].uploads) up.append(" ").append(Cell(v, 0));
    for (double v : rows[i].downloads) down.append(" ").append(Cell(v, 0));
    std::printf("  %-16s upload%s; download%s\n", names[i].c_str(), up.c_str(), down.c_str());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].half_close.size() > 16) {
      std::printf("%s half-close: %s\n", names[i].c_str(), rows[i].half_close.c_str());
    }
    for (const auto& e : rows[i].errors) std::printf("%s: %s\n", names[i].c_str(), e.c_str());
  }
}

// The agent's goals, measured against devcloud alone (b over a).
void PrintGoals(const Row& a, const Row& b) {
  std::printf("\nagent+devcloud against devcloud alone:\n");
  auto line = [](const char* what, const std::string& value, const char* goal, std::optional<bool> met) {
    std::printf("  %-34s %14s   goal %-12s %s\n", what, value.c_str(), goal,
                !met ? "-" : (*met ? "met" : "MISSED"));
  };
  auto ratio = [](const std::optional<double>& x, const std::optional<double>& y) -> std::optional<double> {
    if (!x || !y || *y == 0) return std::nullopt;
    return *x / *y;
  };
  auto at_least = [](std::optional<double> v, double goal) -> std::optional<bool> {
    if (!v) return std::nullopt;
    return *v >= goal;
  };
  auto at_most = [](std::optional<double> v, double goal) -> std::optional<bool> {
    if (!v) return std::nullopt;
    return *v <= goal;
  };
  auto up = ratio(b.upload_mbs, a.upload_mbs);
  auto down = ratio(b.download_mbs, a.download_mbs);
  line("upload throughput ratio", up ? Cell(up, 2) + "x" : "-", ">= 0.8x", at_least(up, 0.8));
  line("download throughput ratio", down ? Cell(down, 2) + "x" : "-", ">= 0.8x", at_least(down, 0.8));
  std::optional<double> added;
  if (a.setup_p50 && b.setup_p50) added = *b.setup_p50 - *a.setup_p50;
  line("set-up added, p50 (us)", Cell(added), "<= 150", at_most(added, 150));
  std::optional<double> added_b2b;
  if (a.setup_b2b_p50 && b.setup_b2b_p50) added_b2b = *b.setup_b2b_p50 - *a.setup_b2b_p50;
  line("set-up added, p50, b2b (us)", Cell(added_b2b), "-", std::nullopt);
  std::optional<double> added_first;
  if (a.first_byte_p50 && b.first_byte_p50) added_first = *b.first_byte_p50 - *a.first_byte_p50;
  line("first byte added, p50 (us)", Cell(added_first), "-", std::nullopt);
  line("idle tunnel (KiB/tunnel)", Cell(b.idle_kib), "<= 16", at_most(b.idle_kib, 16));
  line("idle agent RSS (MiB)", Cell(b.rss_start_mib), "< 20",
       b.rss_start_mib ? std::optional<bool>(*b.rss_start_mib < 20) : std::nullopt);
  line("1-byte rtt p99 (us)", Cell(b.rtt_p99), "< 1000",
       b.rtt_p99 ? std::optional<bool>(*b.rtt_p99 < 1000) : std::nullopt);
  line("half-close reaches the far side", b.half_close.starts_with("ok") ? "yes" : "no", "yes",
       b.half_close == "-" ? std::nullopt : std::optional<bool>(b.half_close.starts_with("ok")));
}

// The given pids that are set (positive).
std::vector<int> ProcessList(std::initializer_list<int64_t> pids) {
  std::vector<int> out;
  for (int64_t p : pids) {
    if (p > 0) out.push_back(static_cast<int>(p));
  }
  return out;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagSet fs("ambertide-tunnel-bench");
  std::string devcloud, agent, key, target, echo_listen;
  int64_t devcloud_pid = 0, agent_pid = 0, mb = 0, repeat = 0, clients = 0, setups = 0, rtts = 0, idle = 0;
  int64_t setup_gap_ms = 0;
  bool free_port = false;
  fs.String("devcloud", &devcloud, "", "devcloud forward proxy host:port (empty: skip that path)");
  fs.String("agent", &agent, "",
            "agent steering proxy host:port chained to devcloud (empty: skip that path)");
  fs.String("key", &key, "", "device key known to devcloud");
  fs.String("target", &target, "bench.example:443", "CONNECT target that devcloud routes to the echo server");
  fs.String("echo-listen", &echo_listen, "127.0.0.1:0", "address of the bench's echo/sink server");
  fs.Int("devcloud-pid", &devcloud_pid, 0, "pid of devcloud, for idle-tunnel memory");
  fs.Int("agent-pid", &agent_pid, 0, "pid of the agent, for idle-tunnel memory");
  fs.Int("mb", &mb, 256, "megabytes moved by each throughput run");
  fs.Int("repeat", &repeat, 5, "throughput runs per path and direction (the median is shown)");
  fs.Int("clients", &clients, 8, "concurrent clients for set-up latency");
  fs.Int("setups", &setups, 200, "tunnels each client opens on each path for set-up latency, in each phase");
  fs.Int("setup-gap-ms", &setup_gap_ms, 5, "mean pause of a paced client between set-ups");
  fs.Int("round-trips", &rtts, 10000, "1-byte round trips through one tunnel");
  fs.Int("idle", &idle, 1000, "idle tunnels held open for the memory measurement");
  fs.Bool("free-port", &free_port, false, "print a free loopback port and exit");
  if (auto st = fs.Parse(args); !st) return 2;
  if (setup_gap_ms < 1) {
    std::fprintf(stderr, "-setup-gap-ms must be at least 1\n");
    return 2;
  }
  if (mb < 1 || repeat < 1 || clients < 1 || setups < 1 || rtts < 1 || idle < 1) {
    std::fprintf(stderr, "-mb, -repeat, -clients, -setups, -round-trips and -idle must be at least 1\n");
    return 2;
  }

  if (free_port) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::printf("%u\n", a.local_endpoint().port());
    return 0;
  }
  auto echo_ep = ParseAddress(echo_listen);
  boost::system::error_code ec;
  asio::ip::address echo_addr;
  if (echo_ep) echo_addr = asio::ip::make_address(echo_ep->host, ec);
  if (!echo_ep || ec) {
    std::fprintf(stderr, "-echo-listen: %s\n",
                 echo_ep ? "not an IP address" : echo_ep.error().text().c_str());
    return 2;
  }

  std::vector<std::string> names;
  std::vector<Client> clients_list;
  if (!devcloud.empty()) {
    auto ep = ParseAddress(devcloud);
    if (!ep) {
      std::fprintf(stderr, "-devcloud: %s\n", ep.error().text().c_str());
      return 2;
    }
    std::string headers =
        "Proxy-Authorization: Basic " + Base64Encode(key + ":") + "\r\nUser-Agent: ambertide-bench\r\n";
    names.push_back("devcloud");
    clients_list.emplace_back(
        Path{"devcloud", ep->host, ep->port, true, headers,
             devcloud_pid > 0 ? std::optional<int>(devcloud_pid) : std::nullopt, ProcessList({devcloud_pid})},
        target);
  }
  if (!agent.empty()) {
    auto ep = ParseAddress(agent);
    if (!ep) {
      std::fprintf(stderr, "-agent: %s\n", ep.error().text().c_str());
      return 2;
    }
    names.push_back("agent+devcloud");
    clients_list.emplace_back(Path{"agent+devcloud", ep->host, ep->port, true, "",
                                   agent_pid > 0 ? std::optional<int>(agent_pid) : std::nullopt,
                                   ProcessList({agent_pid, devcloud_pid})},
                              target);
  }

  EchoServer server;
  auto echo_port = server.Start(tcp::endpoint(echo_addr, echo_ep->port));
  if (!echo_port) {
    std::fprintf(stderr, "echo server %s: %s\n", echo_listen.c_str(), echo_port.error().text().c_str());
    return 1;
  }
  names.insert(names.begin(), "direct");
  clients_list.insert(clients_list.begin(),
                      Client(Path{"direct", echo_ep->host, *echo_port, false, "", std::nullopt, {}}, target));

  Settings s{static_cast<uint64_t>(mb) * 1000 * 1000,
             static_cast<int>(repeat),
             static_cast<int>(clients),
             static_cast<int>(setups),
             std::chrono::milliseconds(setup_gap_ms),
             static_cast<int>(rtts),
             static_cast<int>(idle)};
  std::printf(
      "tunnel bench: target %s, echo 127.0.0.1:%u, %lld MB x %lld per throughput figure, %lld clients x %lld "
      "set-ups per path (paced: mean gap %lld ms), %lld round trips, %lld idle tunnels\n\n",
      target.c_str(), *echo_port, static_cast<long long>(mb), static_cast<long long>(repeat),
      static_cast<long long>(clients), static_cast<long long>(setups), static_cast<long long>(setup_gap_ms),
      static_cast<long long>(rtts), static_cast<long long>(idle));
  std::fflush(stdout);

  std::vector<Row> rows(clients_list.size());
  for (size_t i = 0; i < clients_list.size(); ++i) rows[i].rss_start_mib = RssMib(clients_list[i]);
  std::fprintf(stderr, "measuring throughput...\n");
  MeasureThroughput(clients_list, s, rows);
  std::fprintf(stderr, "measuring set-up latency...\n");
  MeasureSetups(clients_list, s, rows);
  for (size_t i = 0; i < clients_list.size(); ++i) {
    std::fprintf(stderr, "measuring %s...\n", clients_list[i].path().name.c_str());
    MeasureRest(clients_list[i], s, server.half_closes(), rows[i]);
  }
  server.Stop();

  PrintTable(names, rows);
  if (rows.size() == 3) PrintGoals(rows[1], rows[2]);
  std::fflush(stdout);
  bool failed = false;
  for (const auto& r : rows) failed = failed || !r.errors.empty() || r.half_close.starts_with("FAIL");
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace ambertide::bench

int main(int argc, char** argv) { return ambertide::bench::Main(argc, argv); }
