// Socket-level tests of the I/O layer: dialing, deadlines, the splice, the TLS client and the HTTP server,
// all on 127.0.0.1 with ephemeral ports.
#include "net/io.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/server.h"
#include "net/testing/test_peers.h"

namespace ambertide::net {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;

// Waits for a task's result; a task that hangs is a failure that must not leave it running behind the test.
Status Await(std::future<Status> f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();
  }
  return f.get();
}

template <class T>
T AwaitValue(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "value did not arrive in time";
    std::abort();
  }
  return f.get();
}

class NetIo : public ::testing::Test {
 protected:
  IoPool pool_{2};
  Executor ex() { return pool_.executor(); }
};

// Accepts one connection and writes text to it, then closes.
asio::awaitable<Status> AcceptAndWrite(Listener ln, std::string text) {
  auto c = co_await ln.Accept();
  if (!c) co_return Fail(c.error());
  auto w = co_await (*c)->Write(text);
  (*c)->Close();
  co_return w;
}

TEST_F(NetIo, DialConnectsAndReportsFailuresInDialerTerms) {
  auto ln = Listener::Listen(ex(), "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().text();
  std::string addr = ln->Addr();
  auto served = SpawnFuture(ex(), AcceptAndWrite(*ln, "hi"));

  auto client = [](std::string a) -> asio::awaitable<Status> {
    auto c = co_await Dial(Ctx::Background(), a, 2s);
    if (!c) co_return Fail(c.error());
    std::string got;
    char buf[16];
    for (;;) {
      auto n = co_await (*c)->ReadSome(buf);
      if (!n) {
        if (!Is(n.error(), kErrEOF)) co_return Fail(n.error());
        break;
      }
      got.append(buf, *n);
    }
    if (got != "hi") co_return Fail("got " + got);
    co_return Ok();
  };
  EXPECT_TRUE(Await(SpawnFuture(ex(), client(addr))));
  EXPECT_TRUE(Await(std::move(served)));

  // Once the listener is closed (asynchronously, on its strand) the port refuses connections.
  ln->Close();
  for (int i = 0; i < 200 && TryDialBlocking(Ctx::Background(), addr, 1s); ++i)
    std::this_thread::sleep_for(5ms);
  auto refused = [](std::string a) -> asio::awaitable<Status> {
    auto c = co_await Dial(Ctx::Background(), a, 2s);
    if (c) co_return Fail("dial succeeded");
    co_return Fail(c.error());
  };
  Status r = Await(SpawnFuture(ex(), refused(addr)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_FALSE(TryDialBlocking(Ctx::Background(), addr, 2s));

  Ctx canceled = Ctx::WithCancel(Ctx::Background());
  canceled.Cancel();
  auto cancel_dial = [](Ctx c, std::string a) -> asio::awaitable<Status> {
    auto conn = co_await Dial(c, a, 2s);
    if (conn) co_return Ok();
    co_return Fail(conn.error());
  };
  Status cr = Await(SpawnFuture(ex(), cancel_dial(canceled, addr)));
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().text(), "dial tcp " + addr + ": operation was canceled");
  Status bad = Await(SpawnFuture(ex(), cancel_dial(Ctx::Background(), "nohost")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial tcp: address nohost: missing port in address");
}

// Accepts one connection and keeps it silent until the peer closes it.
asio::awaitable<Status> AcceptAndHold(Listener ln) {
  auto c = co_await ln.Accept();
  if (!c) co_return Fail(c.error());
  char buf[64];
  for (;;) {
    auto n = co_await (*c)->ReadSome(buf);
    if (!n) co_return Ok();
  }
}

TEST_F(NetIo, UnreadBytesComeFirstAndDeadlinesAndAbortEndReads) {
  auto ln = Listener::Listen(ex(), "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto held = SpawnFuture(ex(), AcceptAndHold(*ln));
  auto client = [](std::string a) -> asio::awaitable<Status> {
    auto dialed = co_await Dial(Ctx::Background(), a, 2s);
    if (!dialed) co_return Fail(dialed.error());
    auto& c = *dialed;
    c->Unread("tail");
    c->Unread("head-");
    char buf[64];
    auto n = co_await c->ReadSome(buf);
    if (!n || std::string(buf, *n) != "head-tail") co_return Fail("unread bytes not served first");

    c->SetDeadline(Clock::now() + 100ms);
    auto timed = co_await c->ReadSome(buf);
    if (timed || !Is(timed.error(), kErrTimeout)) co_return Fail("read did not time out");
    auto again = co_await c->ReadSome(buf);
    if (again || !Is(again.error(), kErrTimeout)) co_return Fail("a passed deadline must keep failing");

    c->SetDeadline(std::nullopt);
    Ctx soon = Ctx::WithTimeout(Ctx::Background(), 100ms);
    auto reg = CloseOnCancel(soon, *c);
    auto aborted = co_await c->ReadSome(buf);
    if (aborted || !Is(aborted.error(), kErrClosed)) co_return Fail("abort did not end the read");
    co_return Ok();
  };
  Status s = Await(SpawnFuture(ex(), client(ln->Addr())));
  EXPECT_TRUE(s) << s.error().text();
  EXPECT_TRUE(Await(std::move(held)));
}

// Accepts a (from the first client) and b (from the second), puts read-ahead bytes in both, splices them.
asio::awaitable<Status> AcceptAndSplice(Listener la, Listener lb, Ctx ctx, SpliceMode mode,
                                        std::shared_ptr<std::promise<SpliceResult>> out) {
  auto a = co_await la.Accept();
  if (!a) co_return Fail(a.error());
  auto b = co_await lb.Accept();
  if (!b) co_return Fail(b.error());
  (*a)->Unread("early-a ");
  (*b)->Unread("early-b ");
  SpliceResult r = co_await Splice(ctx, **a, **b, mode);
  out->set_value(r);
  co_return Ok();
}

// A splice between the server ends of two test clients' connections, with read-ahead bytes on both.
struct RunningSplice {
  std::future<SpliceResult> result;
  std::future<Status> task;
  std::unique_ptr<TestClient> a;
  std::unique_ptr<TestClient> b;
};

RunningSplice StartSplice(Executor ex, Ctx ctx, SpliceMode mode) {
  auto la = Listener::Listen(ex, "127.0.0.1:0");
  auto lb = Listener::Listen(ex, "127.0.0.1:0");
  EXPECT_TRUE(la && lb);
  if (!la || !lb) std::abort();
  auto out = std::make_shared<std::promise<SpliceResult>>();
  RunningSplice run;
  run.result = out->get_future();
  run.task = SpawnFuture(ex, AcceptAndSplice(*la, *lb, std::move(ctx), mode, out));
  run.a = std::make_unique<TestClient>(la->Addr());
  run.b = std::make_unique<TestClient>(lb->Addr());
  EXPECT_TRUE(run.a->connected() && run.b->connected());
  return run;
}

TEST_F(NetIo, SpliceCarriesReadAheadBytesBothWaysAndEndsBothSides) {
  RunningSplice run = StartSplice(ex(), Ctx::Background(), SpliceMode::kCloseBoth);
  TestClient& a = *run.a;
  TestClient& b = *run.b;

  ASSERT_TRUE(a.Write("hello"));
  EXPECT_EQ(b.ReadN(13), "early-a hello");
  ASSERT_TRUE(b.Write("world"));
  EXPECT_EQ(a.ReadN(13), "early-b world");

  // The client's end of stream reaches the far side as a clean end, and the tunnel is over for both.
  a.ShutdownWrite();
  bool b_eof = false;
  EXPECT_EQ(b.ReadToEnd(&b_eof), "");
  EXPECT_TRUE(b_eof);
  bool a_eof = false;
  a.ReadToEnd(&a_eof);
  EXPECT_TRUE(a_eof);
  SpliceResult r = AwaitValue(run.result);
  EXPECT_EQ(r.a_to_b, 13);
  EXPECT_EQ(r.b_to_a, 13);
  EXPECT_TRUE(Await(std::move(run.task)));
}

TEST_F(NetIo, HalfCloseSpliceKeepsTheOtherDirectionOpen) {
  RunningSplice run = StartSplice(ex(), Ctx::Background(), SpliceMode::kHalfClose);
  TestClient& a = *run.a;
  TestClient& b = *run.b;
  ASSERT_TRUE(a.Write("question"));
  a.ShutdownWrite();
  bool b_eof = false;
  EXPECT_EQ(b.ReadToEnd(&b_eof), "early-a question");
  EXPECT_TRUE(b_eof);
  ASSERT_TRUE(b.Write("answer"));
  b.ShutdownWrite();
  bool a_eof = false;
  EXPECT_EQ(a.ReadToEnd(&a_eof), "early-b answer");
  EXPECT_TRUE(a_eof);
  SpliceResult r = AwaitValue(run.result);
  EXPECT_EQ(r.a_to_b, 16);
  EXPECT_EQ(r.b_to_a, 14);
  EXPECT_TRUE(Await(std::move(run.task)));
}

// Patterned bytes, so that a lost, repeated or reordered chunk shows.
std::string Pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xff);
  return out;
}

TEST_F(NetIo, SpliceCarriesBulkBytesBothWaysIntactToSlowReaders) {
  RunningSplice run = StartSplice(ex(), Ctx::Background(), SpliceMode::kHalfClose);
  TestClient& a = *run.a;
  TestClient& b = *run.b;
  // More than the sockets buffer, read slowly: the splice meets full destinations and must keep what
  // the destination did not take.
  const std::string up = Pattern(12 << 20, 1);
  const std::string down = Pattern(12 << 20, 2);
  std::thread a_writer([&] {
    EXPECT_TRUE(a.Write(up));
    a.ShutdownWrite();
  });
  std::thread b_writer([&] {
    EXPECT_TRUE(b.Write(down));
    b.ShutdownWrite();
  });
  auto slow_read = [](TestClient& c, size_t total) {
    std::string got;
    while (got.size() < total) {
      std::string part = c.ReadN(std::min<size_t>(512 << 10, total - got.size()), 10s);
      if (part.empty()) break;
      got += part;
      std::this_thread::sleep_for(2ms);
    }
    return got;
  };
  std::string got_down;
  std::thread a_reader([&] { got_down = slow_read(a, 8 + down.size()); });
  std::string got_up = slow_read(b, 8 + up.size());
  a_reader.join();
  a_writer.join();
  b_writer.join();
  EXPECT_TRUE(got_up == "early-a " + up) << "a to b: " << got_up.size() << " bytes";
  EXPECT_TRUE(got_down == "early-b " + down) << "b to a: " << got_down.size() << " bytes";
  SpliceResult r = AwaitValue(run.result);
  EXPECT_EQ(r.a_to_b, static_cast<int64_t>(8 + up.size()));
  EXPECT_EQ(r.b_to_a, static_cast<int64_t>(8 + down.size()));
  EXPECT_TRUE(Await(std::move(run.task)));
}

TEST_F(NetIo, CancellingTheContextEndsASplice) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  RunningSplice run = StartSplice(ex(), ctx, SpliceMode::kCloseBoth);
  TestClient& a = *run.a;
  TestClient& b = *run.b;
  ASSERT_TRUE(a.Write("x"));
  EXPECT_EQ(b.ReadN(9), "early-a x");
  ctx.Cancel();
  bool a_eof = false;
  bool b_eof = false;
  a.ReadToEnd(&a_eof);
  b.ReadToEnd(&b_eof);
  EXPECT_TRUE(a_eof && b_eof);
  EXPECT_EQ(AwaitValue(run.result).a_to_b, 9);
  EXPECT_TRUE(Await(std::move(run.task)));
}

// Dials addr, runs TLS with cfg, sends ping and expects it back; reports whether the session was resumed.
asio::awaitable<Status> TlsPing(std::string addr, TlsConfig cfg, std::string prefix,
                                std::shared_ptr<std::atomic<bool>> resumed) {
  auto raw = co_await Dial(Ctx::Background(), addr, 2s);
  if (!raw) co_return Fail(raw.error());
  (*raw)->Unread(prefix);
  auto tls = co_await TlsClient(Ctx::WithTimeout(Ctx::Background(), 5s), std::move(*raw), cfg);
  if (!tls) co_return Fail(tls.error());
  if (auto w = co_await (*tls)->Write("ping"); !w) co_return w;
  std::string got;
  char buf[16];
  while (got.size() < 4) {
    auto n = co_await (*tls)->ReadSome(buf);
    if (!n) co_return Fail(n.error());
    got.append(buf, *n);
  }
  if (got != "ping") co_return Fail("echo was " + got);
  resumed->store(TlsSessionReused(**tls));
  co_return Ok();
}

TEST_F(NetIo, TlsClientVerifiesTheServerAndResumesSessions) {
  testing::TlsTestServer server(ex(), {"proxy.test", "127.0.0.1"}, testing::TlsEcho);
  auto pool = CertPool::FromPEM(server.cert_pem());
  ASSERT_TRUE(pool) << pool.error().text();
  auto cache = std::make_shared<SessionCache>();
  TlsConfig cfg{.server_name = "proxy.test", .roots = *pool, .sessions = cache};
  auto resumed = std::make_shared<std::atomic<bool>>(false);

  Status first = Await(SpawnFuture(ex(), TlsPing(server.addr(), cfg, "", resumed)));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(resumed->load());
  EXPECT_EQ(cache->size(), 1u);
  Status second = Await(SpawnFuture(ex(), TlsPing(server.addr(), cfg, "", resumed)));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(resumed->load());

  TlsConfig by_ip{.server_name = "127.0.0.1", .roots = *pool};
  Status ip = Await(SpawnFuture(ex(), TlsPing(server.addr(), by_ip, "", resumed)));
  EXPECT_TRUE(ip) << ip.error().text();

  TlsConfig wrong_name{.server_name = "other.test", .roots = *pool};
  Status mismatch = Await(SpawnFuture(ex(), TlsPing(server.addr(), wrong_name, "", resumed)));
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text().find("hostname mismatch"), std::string::npos) << mismatch.error().text();

  TlsConfig system_roots{.server_name = "proxy.test"};
  Status untrusted = Await(SpawnFuture(ex(), TlsPing(server.addr(), system_roots, "", resumed)));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate verify failed"), std::string::npos)
      << untrusted.error().text();

  // Bytes read ahead on the transport are the first bytes TLS sees.
  Status garbled = Await(SpawnFuture(ex(), TlsPing(server.addr(), cfg, "not tls at all", resumed)));
  EXPECT_FALSE(garbled);
}

// The DER bytes of the first certificate of a PEM text.
std::string PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

TEST_F(NetIo, MachineRootsTrustWhatTheStoreAddsFromTheNextConnectionOn) {
  testing::TlsTestServer server(ex(), {"proxy.test"}, testing::TlsEcho);
  const std::string der = PemToDer(server.cert_pem());
  ASSERT_FALSE(der.empty());
  TlsConfig machine{.server_name = "proxy.test"};
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto ping = [&] { return Await(SpawnFuture(ex(), TlsPing(server.addr(), machine, "", resumed))); };

  EXPECT_FALSE(ping()) << "the server's certificate is in no store yet";
  EXPECT_TRUE(SetMachineRoots({der, "not a certificate"}));
  EXPECT_FALSE(SetMachineRoots({"not a certificate", der, der})) << "the same set";
  Status trusted = ping();
  EXPECT_TRUE(trusted) << trusted.error().text();

  EXPECT_TRUE(SetMachineRoots({}));
  Status untrusted = ping();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate verify failed"), std::string::npos)
      << untrusted.error().text();
}

// --- HTTP server ---------------------------------------------------------------------------------------

struct ServerUnderTest {
  ServerUnderTest(Executor ex, std::shared_ptr<Handler> h, ServerOptions opts = {})
      : server(std::make_unique<Server>(ex, std::move(h), std::move(opts))) {
    auto a = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(a);
    addr = *a;
    served = SpawnFuture(ex, server->Serve());
  }
  std::unique_ptr<Server> server;
  std::string addr;
  std::future<Status> served;
};

std::shared_ptr<Handler> EchoTarget(std::shared_ptr<std::string> last_peer = nullptr) {
  return std::make_shared<SyncFuncHandler>([last_peer](ResponseWriter& w, Request& r) {
    if (last_peer) *last_peer = r.remote_addr;
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(r.method == "POST" ? 201 : 200);
    w.Write(r.method + " " + r.target + " " + r.body);
  });
}

Status ShutdownNow(Executor ex, Server& s, Duration limit) {
  return Await(SpawnFuture(ex, s.Shutdown(limit)));
}

TEST_F(NetIo, ServerAnswersPipelinedRequestsHeadAndBodies) {
  auto peer = std::make_shared<std::string>();
  ServerUnderTest sut(ex(), EchoTarget(peer));
  TestClient c(sut.addr);
  ASSERT_TRUE(
      c.Write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
              "HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"
              "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n");
  EXPECT_EQ(c.ReadN(7), "GET /a ");
  // HEAD: the length of the body it would have had, and no body.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(c.ReadN(12), "POST /c body");
  EXPECT_EQ(peer->rfind("127.0.0.1:", 0), 0u) << *peer;
}

TEST_F(NetIo, ServerRefusesMalformedRequestsAndDropsSilentClients) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  ServerUnderTest sut(ex(), EchoTarget(), opts);
  TestClient bad(sut.addr);
  ASSERT_TRUE(bad.Write("NOT HTTP\r\n\r\n"));
  bool eof = false;
  std::string answer = bad.ReadToEnd(&eof);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_TRUE(eof);

  TestClient silent(sut.addr);
  bool closed = false;
  EXPECT_EQ(silent.ReadToEnd(&closed, 5s), "");
  EXPECT_TRUE(closed);
}

TEST_F(NetIo, ServerAnswersOversizedHeadsWithAProblemDocumentAndKeepsServing) {
  ServerUnderTest sut(ex(), EchoTarget());
  const std::string shapes[] = {
      "GET / HTTP/1.1\r\nX-Big: " + std::string(65535, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\n" + std::string(65536, 'n') + ": v\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(200000, 'x'),  // a line that never ends
  };
  for (const auto& shape : shapes) {
    TestClient c(sut.addr);
    c.Write(shape);  // the server may answer and close before it has read everything
    bool eof = false;
    std::string answer = c.ReadToEnd(&eof);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                           "Content-Type: application/problem+json\r\n",
                           0),
              0u)
        << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"code\":\"request_header_too_large\""), std::string::npos);
    EXPECT_TRUE(eof);
  }
  TestClient ok(sut.addr);
  ASSERT_TRUE(ok.Write("GET /still HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ok.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n");
}

TEST_F(NetIo, HijackHandsOverTheBytesBehindTheRequestHead) {
  auto tunnel = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.method != "CONNECT") co_return;
    auto conn = co_await w.Hijack();
    if (!conn) co_return;
    auto again = co_await w.Hijack();
    std::string reply = again ? "second hijack worked\n" : "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (!co_await (*conn)->Write(reply)) co_return;
    char buf[256];
    for (;;) {
      auto n = co_await (*conn)->ReadSome(buf);
      if (!n) co_return;
      if (!co_await (*conn)->Write(std::string_view(buf, *n))) co_return;
    }
  };
  ServerUnderTest sut(ex(), std::make_shared<FuncHandler>(tunnel));
  TestClient c(sut.addr);
  ASSERT_TRUE(c.Write("CONNECT api.test:443 HTTP/1.1\r\nHost: api.test:443\r\n\r\nEARLY"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(c.ReadN(5), "EARLY");
  ASSERT_TRUE(c.Write("more"));
  EXPECT_EQ(c.ReadN(4), "more");
  EXPECT_EQ(sut.server->ConnectionCount(), 0u);
  c.Close();
  EXPECT_TRUE(ShutdownNow(ex(), *sut.server, 2s));
}

TEST_F(NetIo, AClientThatGoesAwayCancelsItsRequest) {
  auto observed = std::make_shared<std::promise<std::string>>();
  auto waiting = [observed](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    Status s = co_await Sleep(r.ctx, 30s);
    observed->set_value(s ? "slept" : s.error().text());
  };
  ServerUnderTest sut(ex(), std::make_shared<FuncHandler>(waiting));
  auto result = observed->get_future();
  {
    TestClient c(sut.addr);
    ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.Close();
  }
  EXPECT_EQ(AwaitValue(result), "context canceled");
}

TEST_F(NetIo, ShutdownFinishesRunningRequestsAndClosesIdleConnections) {
  auto started = std::make_shared<std::promise<void>>();
  auto slow = [started](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    started->set_value();
    co_await Sleep(Ctx::Background(), 300ms);
    w.Write("done");
  };
  ServerUnderTest sut(ex(), std::make_shared<FuncHandler>(slow));
  TestClient idle(sut.addr);
  TestClient busy(sut.addr);
  auto running = started->get_future();
  ASSERT_TRUE(busy.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  AwaitValue(running);

  auto stopped = SpawnFuture(ex(), sut.server->Shutdown(5s));
  bool idle_eof = false;
  EXPECT_EQ(idle.ReadToEnd(&idle_eof), "");
  EXPECT_TRUE(idle_eof);
  bool busy_eof = false;
  std::string answer = busy.ReadToEnd(&busy_eof);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\ndone");
  EXPECT_TRUE(Await(std::move(stopped)));
  Status served = Await(std::move(sut.served));
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), kErrServerClosed));
  EXPECT_EQ(served.error().text(), "server closed");
  EXPECT_FALSE(TryDialBlocking(Ctx::Background(), sut.addr, 1s));
}

TEST_F(NetIo, ShutdownClosesRequestsThatOutliveTheLimit) {
  auto started = std::make_shared<std::promise<void>>();
  auto observed = std::make_shared<std::promise<bool>>();
  auto stuck = [started, observed](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    started->set_value();
    Status s = co_await Sleep(r.ctx, 30s);
    observed->set_value(!s);
  };
  ServerUnderTest sut(ex(), std::make_shared<FuncHandler>(stuck));
  TestClient c(sut.addr);
  auto running = started->get_future();
  ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  AwaitValue(running);
  Status s = ShutdownNow(ex(), *sut.server, 200ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrDeadlineExceeded));
  auto cancelled = observed->get_future();
  EXPECT_TRUE(AwaitValue(cancelled));
  bool eof = false;
  c.ReadToEnd(&eof);
  EXPECT_TRUE(eof);
}

// The run loop's shutdown task: wait for the stop, then shut the server down gracefully.
asio::awaitable<void> ShutdownWhenDone(Ctx stop, Server* server) {
  co_await WaitDone(stop);
  co_await server->Shutdown(5s);
}

TEST_F(NetIo, AShutdownTaskEndsServingWhenTheContextIsCancelled) {
  ServerUnderTest sut(ex(), EchoTarget());
  Ctx stop = Ctx::WithCancel(Ctx::Background());
  Spawn(ex(), ShutdownWhenDone(stop, sut.server.get()));
  EXPECT_EQ(sut.served.wait_for(100ms), std::future_status::timeout);
  stop.Cancel();
  Status served = Await(std::move(sut.served));
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), kErrServerClosed));
}

TEST_F(NetIo, SwapHandlerSwitchesHandlersOnTheSameListener) {
  auto first = std::make_shared<SyncFuncHandler>([](ResponseWriter& w, Request&) { w.Write("first"); });
  auto second = std::make_shared<SyncFuncHandler>([](ResponseWriter& w, Request&) { w.Write("second"); });
  auto swap = std::make_shared<SwapHandler>(first);
  ServerUnderTest sut(ex(), swap);
  TestClient c(sut.addr);
  ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(c.ReadN(5), "first");
  swap->Store(second);
  ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(c.ReadN(6), "second");
}

TEST(ResponseRecorder, RunsAHandlerWithoutSockets) {
  auto h = EchoTarget();
  ResponseRecorder w;
  Request r;
  r.method = "POST";
  r.target = "/x";
  r.body = "b";
  ServeSync(*h, w, r);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "POST /x b");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain");
}

}  // namespace
}  // namespace ambertide::net
