// The server and the client over real sockets, with a fake backend: whole exchanges, the size limits and
// large-request slots, clients that misbehave, and the errors a client sees.
#include "localapi/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "base/json_read.h"
#include "localapi/client.h"
#include "localapi/protocol.h"
#include "localapi/records_json.h"
#include "localapi/testing/fake_backend.h"
#include "net/io.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::localapi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBackend;

// A gate that holds backend calls until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test body ends, so that a failed assertion does not leave calls waiting on it.
struct OpenAtExit {
  ~OpenAtExit() { gate->Open(); }
  std::shared_ptr<Gate> gate;
};

class ServerTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->status.version = "1.0.0";
    backend_->status.hostname = "pc-1";
    backend_->status.checks = {Check{.id = "service", .state = "ok"}};
  }

  void TearDown() override {
    if (ln_) ln_->Close();
    // Connections finish on their own deadlines; the pool must outlive them.
    for (int i = 0; i < 1000 && server_ && server_->Active() > 0; ++i) std::this_thread::sleep_for(10ms);
    if (server_) {
      EXPECT_EQ(server_->Active(), 0u);
    }
    ln_.reset();
  }

  void Start(ServerOptions opts = {}) {
    Logger log(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.append(line);
        },
        LogLevel::kDebug);
    server_.emplace(backend_, log, opts);
    auto ln = platform::ListenIpc(pool_.executor(), name_, log);
    ASSERT_TRUE(ln) << ln.error().text();
    ln_ = std::move(*ln);
    net::Spawn(pool_.executor(), server_->Serve(ln_));
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::unique_ptr<platform::IpcClientConn> Connect() {
    auto c = platform::DialIpc(Ctx::Background(), name_);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    (*c)->SetDeadline(platform::IpcClock::now() + 20s);
    return std::move(*c);
  }

  // Everything the server sends until it closes.
  static std::string ReadAll(platform::IpcClientConn& c) {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = c.Read(buf);
      if (!n) return out;
      out.append(buf, *n);
    }
  }

  // The answer line (with its line feed), or what came before the server closed.
  static std::string ReadLine(platform::IpcClientConn& c) {
    std::string out;
    char buf[65536];
    while (out.find('\n') == std::string::npos) {
      auto n = c.Read(buf);
      if (!n) break;
      out.append(buf, *n);
    }
    return out;
  }

  // Sends raw bytes (optionally closing the sending side) and returns the answer line.
  std::string Exchange(std::string_view bytes, bool close_write = false) {
    auto c = Connect();
    if (!c) return "";
    EXPECT_TRUE(c->Write(bytes));
    if (close_write) c->CloseWrite();
    return ReadLine(*c);
  }

  bool WaitIdle() {
    for (int i = 0; i < 1000; ++i) {
      if (server_->Active() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  net::IoPool pool_{2};
  TestDir tmp_;
  std::string name_ = platform::testing::FreshIpcName(tmp_.path());
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::optional<Server> server_;
  std::shared_ptr<platform::IpcListener> ln_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ServerTransport, StatusRoundTrip) {
  Start();
  Status got;
  ASSERT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}, &got));
  EXPECT_EQ(EncodeStatus(got), EncodeStatus(backend_->status));
  // The raw answer is one line.
  EXPECT_EQ(Exchange("{\"op\":\"status\"}\n"),
            "{\"ok\":true,\"data\":" + EncodeStatus(backend_->status) + "}\n");
}

TEST_F(ServerTransport, TypedAnswersReachTheClient) {
  Start();
  backend_->events.seq = 9;
  EventsOut events;
  ASSERT_TRUE(Call(Ctx::Background(), name_, {.op = "events"}, &events));
  EXPECT_EQ(events.seq, 9);
  EXPECT_EQ(backend_->last_after(), -1);

  BundleOut bundle;
  ASSERT_TRUE(Call(Ctx::Background(), name_, {.op = "bundle"}, &bundle));
  EXPECT_EQ(bundle.bytes, backend_->bundle);

  boost::json::value feedback;
  ASSERT_TRUE(Call(Ctx::Background(), name_,
                   {.op = "feedback", .feedback = FeedbackIn{.event = 1, .rule = "r"}}, &feedback));
  EXPECT_TRUE(feedback.is_object() && feedback.as_object().empty());

  HookOut hook;
  ASSERT_TRUE(Call(Ctx::Background(), name_,
                   {.op = "hook_check", .hook = HookIn{.app = "codex", .event = "prompt", .inputs = {"a"}}},
                   &hook));
  EXPECT_EQ(hook.mode, "enforce");
  ASSERT_EQ(hook.results.size(), 1u);
  EXPECT_FALSE(hook.results[0].output);

  ReportOut report;
  ASSERT_TRUE(Call(Ctx::Background(), name_,
                   {.op = "report", .report = ReportIn{.category = "c", .description = "d"}}, &report));
  EXPECT_EQ(report.reference, "R-1");
}

TEST_F(ServerTransport, RefusalsBecomeCallErrors) {
  Start();
  backend_->fail = RefusedError("locked").Wrap("pause");
  auto st = Call(Ctx::Background(), name_, {.op = "resume"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "agent refused: locked");
  EXPECT_EQ(CallErrorCode(st.error()), "locked");

  backend_->fail = Error("platform unreachable");
  Status out;
  out.version = "untouched";
  st = Call(Ctx::Background(), name_, {.op = "sync_policy"}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(CallErrorCode(st.error()), "unavailable");
  EXPECT_EQ(out.version, "untouched");

  st = Call(Ctx::Background(), name_, {.op = "format_disk"});
  EXPECT_EQ(CallErrorCode(st.error()), "bad_request");
}

TEST_F(ServerTransport, RequestSizeLimits) {
  Start();
  std::string exact = "{\"op\":\"status\"" + std::string(kMaxRequest - 15, ' ') + "}";
  ASSERT_EQ(exact.size(), kMaxRequest);
  EXPECT_EQ(Exchange(exact + "\n").substr(0, 17), "{\"ok\":true,\"data\"");
  std::string over = "{\"op\":\"status\"" + std::string(kMaxRequest - 14, ' ') + "}";
  EXPECT_EQ(Exchange(over + "\n"), "{\"ok\":false,\"error\":\"bad_request\"}\n");

  HookOut out;
  Request big{
      .op = "hook_check",
      .hook = HookIn{.app = "claude_code", .event = "tool_output", .inputs = {std::string(5 << 20, 'x')}}};
  ASSERT_TRUE(Call(Ctx::Background(), name_, big, &out));
  EXPECT_EQ(backend_->last_hook()->inputs[0].size(), 5u << 20);
}

TEST_F(ServerTransport, EightMiBWithoutLineFeedIsTooLarge) {
  Start();
  EXPECT_EQ(Exchange(std::string(kMaxLine, 'a')), "{\"ok\":false,\"error\":\"too_large\"}\n");
}

TEST_F(ServerTransport, TheFifthSimultaneousLargeRequestIsBusy) {
  auto gate = std::make_shared<Gate>();
  OpenAtExit open_at_exit{gate};
  backend_->on_hook = [gate] { gate->Wait(); };
  Start();
  Request large{.op = "hook_check",
                .hook = HookIn{.app = "cursor", .event = "file_read", .inputs = {std::string(40000, 'y')}}};
  std::vector<std::future<ambertide::Status>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      HookOut out;
      return Call(Ctx::Background(), name_, large, &out);
    }));
  }
  ASSERT_TRUE(backend_->WaitHooksRunning(4));

  // The whole line is read before the answer.
  std::string line = EncodeRequest(large) + "\n";
  EXPECT_EQ(Exchange(line), "{\"ok\":false,\"error\":\"busy\"}\n");
  // Small requests are still served.
  EXPECT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}));

  gate->Open();
  for (auto& f : held) EXPECT_TRUE(f.get());
  // The slots are free again.
  HookOut out;
  EXPECT_TRUE(Call(Ctx::Background(), name_, large, &out));
}

TEST_F(ServerTransport, ARequestWithoutFinalLineFeedIsAnsweredAfterHalfClose) {
  if (!platform::testing::kIpcHalfCloses) GTEST_SKIP() << "this transport has no half-close";
  Start();
  EXPECT_EQ(Exchange("{\"op\":\"resume\"}", true).substr(0, 17), "{\"ok\":true,\"data\"");
}

TEST_F(ServerTransport, EmptyLinesAndUnknownOperationsAreBadRequests) {
  Start();
  EXPECT_EQ(Exchange("\n"), "{\"ok\":false,\"error\":\"bad_request\"}\n");
  EXPECT_EQ(Exchange("{\"op\":\"nope\"}\n"), "{\"ok\":false,\"error\":\"bad_request\"}\n");
  // A client that sends nothing and closes gets no answer.
  EXPECT_EQ(Exchange("", true), "");
}

TEST_F(ServerTransport, ASecondListenerFailsAndTheFirstKeepsServing) {
  Start();
  auto second = platform::ListenIpc(pool_.executor(), name_, Logger([](std::string_view) {}));
  ASSERT_FALSE(second);
  // (The platform's own tests check its words for a taken name.)
  EXPECT_TRUE(second.error().text().starts_with("listen " + name_ + ": ")) << second.error().text();
  EXPECT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}));
}

TEST_F(ServerTransport, StalledAndNonReadingClientsDoNotHoldUpOthers) {
  Start();
  auto silent = Connect();
  auto partial = Connect();
  ASSERT_TRUE(partial->Write("{\"op\":\"sta"));
  auto deaf = Connect();
  ASSERT_TRUE(deaf->Write("{\"op\":\"status\"}\n"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}));
  // The client that never read still finds its answer.
  EXPECT_EQ(ReadLine(*deaf).substr(0, 17), "{\"ok\":true,\"data\"");
}

TEST_F(ServerTransport, DeadlinesEndStalledConnectionsWithoutAnswer) {
  Start({.deadline = 200ms, .linger = 200ms});
  auto silent = Connect();
  auto partial = Connect();
  ASSERT_TRUE(partial->Write("{\"op\":\"status\"}"));  // complete JSON, but no line feed and no close
  auto deaf = Connect();
  ASSERT_TRUE(deaf->Write("{\"op\":\"status\"}\n"));
  // The server lets go of all three by itself.
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(ReadAll(*silent), "");
  EXPECT_EQ(ReadAll(*partial), "");
  EXPECT_EQ(ReadAll(*deaf).substr(0, 17), "{\"ok\":true,\"data\"");
}

TEST_F(ServerTransport, AnAnswerThatComesAfterTheDeadlineIsStillWritten) {
  backend_->on_status = [] { std::this_thread::sleep_for(300ms); };
  Start({.deadline = 100ms});
  Status got;
  EXPECT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}, &got));
  EXPECT_EQ(got.hostname, "pc-1");
}

TEST_F(ServerTransport, RefusalsAreLoggedWithThePeersIdentity) {
  Start();
  EXPECT_FALSE(Call(Ctx::Background(), name_, {.op = "nope"}));
  ASSERT_TRUE(WaitIdle());
  std::string log = Log();
  auto v = json::Parse(log);
  ASSERT_TRUE(v) << log;
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("msg").as_string(), "local_api_refused");
  EXPECT_EQ(o.at("op").as_string(), "nope");
  EXPECT_EQ(o.at("uid").as_int64(), platform::testing::OwnPeerUid());
  EXPECT_EQ(o.at("pid").as_int64(), static_cast<int64_t>(::getpid()));
}

TEST_F(ServerTransport, ClientErrors) {
  // No agent: the connect error, at once, and not a refusal.
  auto st = Call(Ctx::Background(), platform::testing::FreshIpcName(tmp_.path() / "none"), {.op = "status"});
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsCallError(st.error()));
  EXPECT_NE(st.error().text().find(platform::testing::IpcNameMissingText()), std::string::npos)
      << st.error().text();

  // Cancelling the context ends a call that waits for its answer.
  auto gate = std::make_shared<Gate>();
  OpenAtExit open_at_exit{gate};
  backend_->on_status = [gate] { gate->Wait(); };
  Start();
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  auto call = std::async(std::launch::async, [&] { return Call(ctx, name_, {.op = "status"}); });
  while (backend_->Calls().empty()) std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  st = call.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled)) << st.error().text();

  // A deadline gives the time-out.
  Ctx short_ctx = Ctx::WithTimeout(Ctx::Background(), 100ms);
  st = Call(short_ctx, name_, {.op = "status"});
  ASSERT_FALSE(st);
  // (The time-out of the exchange, or the context's own when it ended before the connection was made.)
  EXPECT_TRUE(Is(st.error(), platform::kErrIpcTimeout) || Is(st.error(), kErrDeadlineExceeded))
      << st.error().text();
  gate->Open();
}

TEST_F(ServerTransport, AnswersThatAreNotResponsesAreErrors) {
  // A stand-in server that answers whatever the test says.
  auto ln = platform::ListenIpc(pool_.executor(), name_, Logger([](std::string_view) {}));
  ASSERT_TRUE(ln);
  std::shared_ptr<platform::IpcListener> shared = std::move(*ln);
  auto serve_one = [](std::shared_ptr<platform::IpcListener> l, std::string answer) -> asio::awaitable<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    char buf[256];
    (void)co_await (*c)->ReadSome(buf);
    (void)co_await (*c)->Write(answer);
    (*c)->Close();
  };
  struct Case {
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"not json\n", "decode answer: invalid JSON"},
      {"[1]\n", "decode answer: not an object"},
      {"{\"ok\":true}\n", "decode answer: no data"},
      {"{\"ok\":true,\"data\":{\"version\":5}}\n", "decode answer: json: cannot unmarshal number"},
      {"{\"ok\":false}\n", "agent refused: "},
      {"", "read answer: EOF"},
  };
  for (const auto& c : cases) {
    net::Spawn(pool_.executor(), serve_one(shared, c.answer));
    Status out;
    auto st = Call(Ctx::Background(), name_, {.op = "status"}, &out);
    ASSERT_FALSE(st) << c.answer;
    EXPECT_EQ(st.error().text().substr(0, c.error.size()), c.error) << st.error().text();
  }
  // An answer without line feed, ended by the close, is read.
  net::Spawn(pool_.executor(), serve_one(shared, "{\"ok\":true,\"data\":{\"hostname\":\"h\"}}"));
  Status out;
  ASSERT_TRUE(Call(Ctx::Background(), name_, {.op = "status"}, &out));
  EXPECT_EQ(out.hostname, "h");
  shared->Close();
}

}  // namespace
}  // namespace ambertide::localapi
