// The steering proxy as a client meets it: the real HTTP server with the proxy as its handler, on a loopback
// port. Each input is written on a new connection, whose write side is then closed; the server must answer
// with an HTTP response or close, and must still answer a health request afterwards. Direct dials fail at
// once and the forward proxy's port is closed, so nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/logger.h"
#include "fuzz_support.h"
#include "net/io.h"
#include "net/server.h"
#include "proxy/server.h"

namespace {

using namespace ambertide;
namespace asio = boost::asio;

asio::awaitable<void> ServeForever(net::Server* s) { (void)co_await s->Serve(); }

struct Served {
  Served() {
    auto cfg = fuzz::SteeringConfig(false);
    proxy = proxy::Server::New(cfg, Logger([](std::string_view) {}), "fuzz");
    proxy->DialDirect = [](Ctx, std::string) -> asio::awaitable<Result<std::unique_ptr<net::Conn>>> {
      co_return Fail("direct dials are off while fuzzing");
    };
    proxy->ForwardProxyTimeout = std::chrono::milliseconds(200);
    server = std::make_unique<net::Server>(
        pool.executor(), proxy, net::ServerOptions{.read_header_timeout = std::chrono::milliseconds(500)});
    auto addr = server->Listen("127.0.0.1:0");
    FUZZ_CHECK(addr.has_value());
    port = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    net::Spawn(pool.executor(), ServeForever(server.get()));
  }

  net::IoPool pool{1};
  std::shared_ptr<proxy::Server> proxy;
  std::unique_ptr<net::Server> server;
  uint16_t port = 0;
};

// Writes request on a new connection, closes the write side and returns everything read until the server
// closes (at most 1 s).
std::string Exchange(uint16_t port, std::string_view request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and stop reading first
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served* served = new Served();  // lives as long as the process: the server keeps running
  std::string answer = Exchange(served->port, fuzz::Text(data, size));
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  std::string health = Exchange(served->port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  FUZZ_CHECK(health.starts_with("HTTP/1.1 200 OK\r\n"));
  return 0;
}
