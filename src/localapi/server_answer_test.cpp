// The operation table, its validation, rate limits and the mapping of backend outcomes, through the
// server's answering half without any I/O.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_read.h"
#include "localapi/protocol.h"
#include "localapi/records_json.h"
#include "localapi/server.h"
#include "localapi/testing/fake_backend.h"

namespace ambertide::localapi {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;

constexpr std::string_view kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ServerAnswer : public ::testing::Test {
 protected:
  ServerAnswer()
      : server_(backend_, Logger([this](std::string_view line) { log_.append(line); }, LogLevel::kDebug)) {
    backend_->status.version = "1.0.0";
    backend_->status.hostname = "pc-1";
    server_.SetClock([this] { return now_; });
  }

  Response Answer(const Request& req) { return server_.answer(Ctx::Background(), req); }
  Response Line(std::string_view line) {
    return server_.Respond(Ctx::Background(), line, Peer{.uid = 7, .pid = 99});
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::string log_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
  Server server_;
};

struct Row {
  const char* name;
  Request req;
  std::vector<std::string> calls;  // backend calls, in order; empty when refused before the backend
};

// Every operation with the members it requires: served, with the backend calls it makes.
TEST_F(ServerAnswer, EveryOperationOfTheTableIsServed) {
  std::string status = EncodeStatus(backend_->status);
  const Row rows[] = {
      {"status", {.op = "status"}, {"Status"}},
      {"activity", {.op = "activity", .since = "2026-03-01T10:00:00+01:00"}, {"Activity"}},
      {"events", {.op = "events", .after = 5}, {"Events"}},
      {"sync_policy", {.op = "sync_policy"}, {"SyncPolicy", "Status"}},
      {"check_update", {.op = "check_update"}, {"CheckUpdate", "Status"}},
      {"diagnostics", {.op = "diagnostics"}, {"Diagnostics"}},
      {"bundle", {.op = "bundle"}, {"Bundle"}},
      {"sign_in_user",
       {.op = "sign_in_user", .sign_in = SignInIn{.access_token = "t"}},
       {"SignInUser", "Status"}},
      {"sign_out_user", {.op = "sign_out_user"}, {"SignOutUser", "Status"}},
      {"enroll_sign_in",
       {.op = "enroll_sign_in", .sign_in = SignInIn{.access_token = "t"}},
       {"EnrollSignIn", "Status"}},
      {"trust_ca", {.op = "trust_ca"}, {"TrustCA", "Status"}},
      {"pause", {.op = "pause", .pause = PauseIn{.code = "1234"}}, {"Pause", "Status"}},
      {"resume", {.op = "resume"}, {"Resume", "Status"}},
      {"warn", {.op = "warn", .warn = WarnIn{.id = std::string(kUUID)}}, {"Warn"}},
      {"warn_answer",
       {.op = "warn_answer", .warn = WarnIn{.id = std::string(kUUID), .choice = "send"}},
       {"AnswerWarn"}},
      {"feedback", {.op = "feedback", .feedback = FeedbackIn{.event = 1, .rule = "email"}}, {"Feedback"}},
      {"hook_check",
       {.op = "hook_check", .hook = HookIn{.app = "claude_code", .event = "prompt", .inputs = {"hi"}}},
       {"HookCheck"}},
      {"report", {.op = "report", .report = ReportIn{.category = "bug", .description = "d"}}, {"Report"}},
  };
  for (const auto& row : rows) {
    backend_->ClearCalls();
    Response r = Answer(row.req);
    EXPECT_TRUE(r.ok) << row.name << ": " << r.error;
    EXPECT_EQ(backend_->Calls(), row.calls) << row.name;
    EXPECT_TRUE(json::Parse(r.data)) << row.name << ": " << r.data;
    if (row.calls.size() == 2) {
      EXPECT_EQ(r.data, status) << row.name;
    }
  }
  EXPECT_EQ(Answer({.op = "status"}).data, status);
  EXPECT_EQ(Answer({.op = "activity", .since = "2026-03-01T10:00:00Z"}).data, R"({"items":[1,2]})");
  EXPECT_EQ(Answer({.op = "diagnostics"}).data, R"({"os":"linux"})");
  EXPECT_EQ(Answer({.op = "bundle"}).data, "\"" + Base64Encode(backend_->bundle) + "\"");
  now_ += 3s;  // past feedback's rate-limit window
  EXPECT_EQ(Answer({.op = "feedback", .feedback = FeedbackIn{.event = 2, .rule = "x"}}).data, "{}");
  EXPECT_EQ(
      Answer({.op = "hook_check", .hook = HookIn{.app = "codex", .event = "file_read", .inputs = {"x"}}})
          .data,
      R"({"mode":"enforce","results":[{"output":null}]})");
  EXPECT_EQ(Answer({.op = "report", .report = ReportIn{.category = "c", .description = "d"}}).data,
            R"({"reference":"R-1","queued":false})");
}

// Requests without the members their operation requires, and unknown operations.
TEST_F(ServerAnswer, MissingOrInvalidMembersAreBadRequests) {
  std::vector<std::string> too_many(1001, "x");
  std::vector<std::string> with_empty = {"a", ""};
  const Row rows[] = {
      {"empty op", {.op = ""}, {}},
      {"unknown op", {.op = "format_disk"}, {}},
      {"upper-case op", {.op = "STATUS"}, {}},
      {"activity without since", {.op = "activity"}, {}},
      {"activity bad since", {.op = "activity", .since = "yesterday"}, {}},
      {"activity date only", {.op = "activity", .since = "2026-03-01"}, {}},
      {"sign_in_user without member", {.op = "sign_in_user"}, {}},
      {"sign_in_user empty token", {.op = "sign_in_user", .sign_in = SignInIn{.organization = "o"}}, {}},
      {"enroll_sign_in empty token", {.op = "enroll_sign_in", .sign_in = SignInIn{}}, {}},
      {"pause without member", {.op = "pause"}, {}},
      {"pause empty code", {.op = "pause", .pause = PauseIn{.reason = "r"}}, {}},
      {"warn without member", {.op = "warn"}, {}},
      {"warn id not uuid", {.op = "warn", .warn = WarnIn{.id = "123"}}, {}},
      {"warn_answer without choice", {.op = "warn_answer", .warn = WarnIn{.id = std::string(kUUID)}}, {}},
      {"warn_answer bad id", {.op = "warn_answer", .warn = WarnIn{.id = "x", .choice = "send"}}, {}},
      {"feedback event 0", {.op = "feedback", .feedback = FeedbackIn{.event = 0, .rule = "r"}}, {}},
      {"feedback event -1", {.op = "feedback", .feedback = FeedbackIn{.event = -1, .rule = "r"}}, {}},
      {"feedback empty rule", {.op = "feedback", .feedback = FeedbackIn{.event = 1}}, {}},
      {"hook without member", {.op = "hook_check"}, {}},
      {"hook app outside",
       {.op = "hook_check", .hook = HookIn{.app = "vim", .event = "prompt", .inputs = {"x"}}},
       {}},
      {"hook event outside",
       {.op = "hook_check", .hook = HookIn{.app = "codex", .event = "exit", .inputs = {"x"}}},
       {}},
      {"hook no inputs", {.op = "hook_check", .hook = HookIn{.app = "codex", .event = "prompt"}}, {}},
      {"hook 1001 inputs",
       {.op = "hook_check", .hook = HookIn{.app = "codex", .event = "prompt", .inputs = too_many}},
       {}},
      {"hook empty input",
       {.op = "hook_check", .hook = HookIn{.app = "codex", .event = "prompt", .inputs = with_empty}},
       {}},
      {"report without member", {.op = "report"}, {}},
      {"report empty description", {.op = "report", .report = ReportIn{.category = "c"}}, {}},
      {"report empty category", {.op = "report", .report = ReportIn{.description = "d"}}, {}},
  };
  for (const auto& row : rows) {
    backend_->ClearCalls();
    Response r = Answer(row.req);
    EXPECT_FALSE(r.ok) << row.name;
    EXPECT_EQ(r.error, "bad_request") << row.name;
    EXPECT_EQ(r.data, "") << row.name;
    EXPECT_TRUE(backend_->Calls().empty()) << row.name;
  }
  // The edges that are accepted.
  std::vector<std::string> thousand(1000, "x");
  EXPECT_TRUE(Answer({.op = "hook_check",
                      .hook = HookIn{.app = "copilot", .event = "tool_output", .inputs = thousand}})
                  .ok);
  EXPECT_TRUE(Answer({.op = "warn", .warn = WarnIn{.id = "0F8FAD5B-D9CB-469F-A165-70867728950E"}}).ok);
}

TEST_F(ServerAnswer, EventsWithoutAfterAskForMinusOne) {
  ASSERT_TRUE(Answer({.op = "events"}).ok);
  EXPECT_EQ(backend_->last_after(), -1);
  ASSERT_TRUE(Answer({.op = "events", .after = 0}).ok);
  EXPECT_EQ(backend_->last_after(), 0);
}

TEST_F(ServerAnswer, ActivityHandsTheParsedTimeToTheBackend) {
  ASSERT_TRUE(Answer({.op = "activity", .since = "2026-03-01T10:00:00.5+01:00"}).ok);
  EXPECT_EQ(backend_->last_since(), *ParseRFC3339("2026-03-01T09:00:00.5Z"));
}

TEST_F(ServerAnswer, RateLimitsArePerOperationWithTheirWindows) {
  EXPECT_TRUE(Answer({.op = "trust_ca"}).ok);
  now_ += 5s;
  EXPECT_EQ(Answer({.op = "trust_ca"}).error, "rate_limited");
  now_ += 6s;  // 11 s after the first call
  EXPECT_TRUE(Answer({.op = "trust_ca"}).ok);

  // The limit is per operation name, shared by all callers; other operations are not affected.
  Request pause{.op = "pause", .pause = PauseIn{.code = "1"}};
  EXPECT_TRUE(Answer(pause).ok);
  now_ += 1s;
  EXPECT_EQ(Answer(pause).error, "rate_limited");
  EXPECT_TRUE(Answer({.op = "sync_policy"}).ok);
  now_ += 1s;
  EXPECT_TRUE(Answer(pause).ok);

  // Operations without a window are never limited.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Answer({.op = "resume"}).ok);
}

TEST_F(ServerAnswer, ARefusedEntryLeavesTheWindowAsItWas) {
  EXPECT_TRUE(Answer({.op = "check_update"}).ok);
  now_ += 9s;
  EXPECT_EQ(Answer({.op = "check_update"}).error, "rate_limited");
  now_ += 1s;  // 10 s after the accepted call, 1 s after the refused one
  EXPECT_TRUE(Answer({.op = "check_update"}).ok);
}

TEST_F(ServerAnswer, AnInvalidRequestDoesNotTouchTheRateLimit) {
  EXPECT_EQ(Answer({.op = "pause"}).error, "bad_request");
  EXPECT_EQ(Answer({.op = "pause", .pause = PauseIn{}}).error, "bad_request");
  EXPECT_TRUE(Answer({.op = "pause", .pause = PauseIn{.code = "1"}}).ok);
}

TEST_F(ServerAnswer, AFailedCallStillStartsAWindow) {
  backend_->fail = Error("platform unreachable");
  EXPECT_EQ(Answer({.op = "sync_policy"}).error, "unavailable");
  backend_->fail.reset();
  now_ += 3s;
  EXPECT_EQ(Answer({.op = "sync_policy"}).error, "rate_limited");
}

TEST_F(ServerAnswer, BackendErrorsBecomeCodes) {
  struct Case {
    Error err;
    const char* code;
  };
  const Case cases[] = {
      {RefusedError("locked").Wrap("pause"), "locked"},
      {RefusedError("sign_in_rejected"), "sign_in_rejected"},
      {Error(kErrNotManaged), "not_managed"},
      {Error(kErrDisabled).Wrap("report"), "disabled"},
      {Error("dial tcp: connection refused"), "unavailable"},
  };
  for (const auto& c : cases) {
    backend_->fail = c.err;
    Response r = Answer({.op = "resume"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.code) << c.err.text();
    EXPECT_EQ(r.data, "");
    r = Answer({.op = "hook_check", .hook = HookIn{.app = "cursor", .event = "prompt", .inputs = {"x"}}});
    EXPECT_EQ(r.error, c.code) << c.err.text();
  }
  // A failed state change takes no status.
  backend_->fail = Error("x");
  backend_->ClearCalls();
  Answer({.op = "resume"});
  EXPECT_EQ(backend_->Calls(), std::vector<std::string>{"Resume"});
}

TEST_F(ServerAnswer, RawJSONThatDoesNotParseIsUnavailable) {
  backend_->activity = "{\"a\":";
  EXPECT_EQ(Answer({.op = "activity", .since = "2026-03-01T10:00:00Z"}).error, "unavailable");
  backend_->diagnostics = "{\n  \"os\": \"linux\"\n}\n";
  EXPECT_EQ(Answer({.op = "diagnostics"}).data, R"({"os":"linux"})");  // one line, member order kept
}

TEST_F(ServerAnswer, TheBackendSeesTheRequestsContext) {
  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), 29s);
  ASSERT_TRUE(server_.answer(ctx, {.op = "resume"}).ok);
  auto seen = backend_->last_ctx();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Deadline(), ctx.Deadline());
}

TEST_F(ServerAnswer, LinesOver32768BytesAreOnlyForHookChecks) {
  // {"op":"status"} padded with spaces to exactly 32768 bytes.
  std::string exact = "{\"op\":\"status\"" + std::string(kMaxRequest - 15, ' ') + "}";
  ASSERT_EQ(exact.size(), kMaxRequest);
  EXPECT_TRUE(Line(exact + "\n").ok);
  EXPECT_TRUE(Line(exact).ok);
  std::string over = "{\"op\":\"status\"" + std::string(kMaxRequest - 14, ' ') + "}";
  EXPECT_EQ(Line(over + "\n").error, "bad_request");

  std::string hook = EncodeRequest(
      {.op = "hook_check",
       .hook = HookIn{.app = "codex", .event = "tool_output", .inputs = {std::string(5 << 20, 'x')}}});
  backend_->ClearCalls();
  EXPECT_TRUE(Line(hook + "\n").ok);
  ASSERT_TRUE(backend_->last_hook());
  EXPECT_EQ(backend_->last_hook()->inputs[0].size(), 5u << 20);
}

TEST_F(ServerAnswer, UnreadableLinesAreBadRequests) {
  for (std::string_view line : {"\n", "", "{", "[]", "null", R"({"op":"nope"})", "{\"op\":\"status\"}x\n"}) {
    EXPECT_EQ(Line(line).error, "bad_request") << line;
  }
  EXPECT_TRUE(backend_->Calls().empty());
}

TEST_F(ServerAnswer, RefusalsAreLoggedWithThePeerAndEscaped) {
  Line("{\"op\":\"evil\\n\\\"op\\\":\\\"x\"}\n");
  ASSERT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1) << log_;
  auto v = json::Parse(log_);
  ASSERT_TRUE(v) << log_;
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("level").as_string(), "DEBUG");
  EXPECT_EQ(o.at("msg").as_string(), "local_api_refused");
  EXPECT_EQ(o.at("op").as_string(), "evil\n\"op\":\"x");
  EXPECT_EQ(o.at("error").as_string(), "bad_request");
  EXPECT_EQ(o.at("uid").as_int64(), 7);
  EXPECT_EQ(o.at("pid").as_int64(), 99);

  // A long operation name is cut in the log.
  log_.clear();
  Line("{\"op\":\"" + std::string(1000, 'a') + "\"}");
  auto w = json::Parse(log_);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->as_object().at("op").as_string().size(), 64u);

  // Served requests are not logged.
  log_.clear();
  EXPECT_TRUE(Line(R"({"op":"status"})").ok);
  EXPECT_EQ(log_, "");
}

}  // namespace
}  // namespace ambertide::localapi
