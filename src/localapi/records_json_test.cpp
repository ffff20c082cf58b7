#include "localapi/records_json.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "base/json_read.h"

namespace ambertide::localapi {
namespace {

SystemTime T(std::string_view s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t.value_or(SystemTime{});
}

Status FullStatus() {
  Status s;
  s.version = "1.0.0";
  s.started_at = T("2026-03-01T10:00:00.5Z");
  s.hostname = "pc-1";
  s.managed = true;
  s.server = "platform.example";
  s.fail_mode = "closed";
  s.steered_hosts = 2;
  s.hosts = {"*.openai.com", "claude.ai"};
  s.paused = true;
  s.setup_required = true;
  s.sign_in = SignIn{.issuer = "https://id.example", .organization = "acme", .user_domain = "acme.example"};
  s.blocked_until_setup = true;
  s.update_ready = "1.2.0";
  s.updates = true;
  s.update_checked = T("2026-03-01T09:00:00Z");
  s.update_error = true;
  s.checks = {
      Check{.id = "service", .state = "ok", .since = T("2026-03-01T10:00:00.5Z")},
      Check{.id = "certificate", .state = "fail", .detail = "untrusted", .fix = "trust_ca"},
      Check{.id = "network",
            .state = "info",
            .detail = "trusted",
            .since = T("2026-03-01T09:59:00Z"),
            .network = "Office \"A\""},
  };
  s.report_issue = true;
  s.support_contact = "help@acme.example";
  s.policy_version = "7";
  s.user = "ann@acme.example";
  s.sign_in_required = true;
  s.ca_path = "/x/org-ca.pem";
  s.portal = "http://portal.example/";
  s.portal_paused_until = T("2026-03-01T10:05:00Z");
  s.paused_until = T("2026-03-01T11:00:00.25Z");
  s.pause_reason = "meeting";
  s.can_pause = true;
  s.language = "de";
  s.org_name = "Acme";
  s.help_url = "https://help.acme.example";
  s.end_user_messages = policy::Messages{.OrgName = "Acme"};
  s.clipboard_alerts = true;
  return s;
}

constexpr std::string_view kFullStatus =
    R"({"version":"1.0.0","started_at":"2026-03-01T10:00:00.5Z","hostname":"pc-1","managed":true,)"
    R"("server":"platform.example","fail_mode":"closed","steered_hosts":2,"hosts":["*.openai.com","claude.ai"],)"
    R"("paused":true,"setup_required":true,"sign_in":{"issuer":"https://id.example","client_id":"ambertide-agent",)"
    R"("organization":"acme","user_domain":"acme.example"},"blocked_until_setup":true,"update_ready":"1.2.0",)"
    R"("updates":true,"update_checked":"2026-03-01T09:00:00Z","update_error":true,"checks":[)"
    R"({"id":"service","state":"ok","since":"2026-03-01T10:00:00.5Z"},)"
    R"({"id":"certificate","state":"fail","detail":"untrusted","fix":"trust_ca"},)"
    R"({"id":"network","state":"info","detail":"trusted","since":"2026-03-01T09:59:00Z","network":"Office \"A\""}],)"
    R"("report_issue":true,"support_contact":"help@acme.example","policy_version":"7","user":"ann@acme.example",)"
    R"("sign_in_required":true,"ca_path":"/x/org-ca.pem","portal":"http://portal.example/",)"
    R"("portal_paused_until":"2026-03-01T10:05:00Z","paused_until":"2026-03-01T11:00:00.25Z",)"
    R"("pause_reason":"meeting","can_pause":true,"language":"de","org_name":"Acme",)"
    R"("help_url":"https://help.acme.example","end_user_messages":{"org_name":"Acme"},"clipboard_alerts":true})";

TEST(StatusJson, FullStatusHasEveryKeyInOrder) { EXPECT_EQ(EncodeStatus(FullStatus()), kFullStatus); }

TEST(StatusJson, MinimalStatusLeavesOutEveryOmittedMember) {
  Status s;
  s.version = "1.0.0";
  s.started_at = T("2026-03-01T10:00:00Z");
  s.hostname = "pc-1";
  s.fail_mode = "open";
  s.checks = {Check{.id = "service", .state = "ok"}};
  EXPECT_EQ(EncodeStatus(s),
            R"({"version":"1.0.0","started_at":"2026-03-01T10:00:00Z","hostname":"pc-1","managed":false,)"
            R"("fail_mode":"open","steered_hosts":0,"paused":false,"setup_required":false,"updates":false,)"
            R"("checks":[{"id":"service","state":"ok"}],"report_issue":false})");
  // Empty end-user messages from the agent backend are still present, as an empty object.
  s.end_user_messages = policy::Messages{};
  EXPECT_NE(EncodeStatus(s).find(R"("end_user_messages":{})"), std::string::npos);
}

TEST(StatusJson, DecodesWhatItWritesAndSkipsUnknownMembers) {
  std::string text(kFullStatus);
  text.insert(1, R"("future":{"x":[1,2]},)");
  auto v = json::Parse(text);
  ASSERT_TRUE(v);
  Status s;
  ASSERT_TRUE(DecodeStatus(*v, &s));
  EXPECT_EQ(EncodeStatus(s), kFullStatus);
  ASSERT_TRUE(s.sign_in);
  EXPECT_EQ(s.sign_in->client_id, "ambertide-agent");
  ASSERT_EQ(s.checks.size(), 3u);
  EXPECT_EQ(s.checks[2].network, "Office \"A\"");
}

TEST(StatusJson, RefusesMembersOfTheWrongKind) {
  for (const char* text : {R"({"managed":"yes"})", R"({"started_at":"yesterday"})", R"({"checks":{}})",
                           R"({"checks":[{"since":5}]})", R"({"sign_in":[]})", R"({"steered_hosts":1.5})",
                           R"({"end_user_messages":"x"})", "[]"}) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << text;
    Status s;
    auto st = DecodeStatus(*v, &s);
    EXPECT_FALSE(st) << text;
  }
}

TEST(RequestJson, LeavesOutEveryAbsentMember) {
  EXPECT_EQ(EncodeRequest(Request{.op = "events"}), R"({"op":"events"})");
  // after is a number when present, also 0.
  EXPECT_EQ(EncodeRequest(Request{.op = "events", .after = 0}), R"({"op":"events","after":0})");
  Request full{
      .op = "x",
      .since = "2026-03-01T10:00:00Z",
      .after = 4,
      .report = ReportIn{.category = "bug", .description = "d"},
      .pause = PauseIn{.code = "123"},
      .sign_in = SignInIn{.access_token = "tok"},
      .warn = WarnIn{.id = "i"},
      .feedback = FeedbackIn{.event = 3, .rule = "r"},
      .hook = HookIn{.app = "codex", .event = "prompt", .inputs = {"a", "b"}},
  };
  constexpr std::string_view kFull =
      R"({"op":"x","since":"2026-03-01T10:00:00Z","after":4,)"
      R"("report":{"category":"bug","description":"d","include_diagnostics":false},)"
      R"("pause":{"code":"123","reason":""},"sign_in":{"access_token":"tok"},"warn":{"id":"i"},)"
      R"("feedback":{"event":3,"rule":"r"},"hook":{"app":"codex","event":"prompt","inputs":["a","b"]}})";
  EXPECT_EQ(EncodeRequest(full), kFull);

  full.report->app = "chat";
  full.sign_in->organization = "acme";
  full.warn->choice = "send";
  full.warn->reason = "ok";
  full.feedback->comment = "wrong";
  std::string text = EncodeRequest(full);
  EXPECT_NE(text.find(R"("report":{"category":"bug","app":"chat","description":"d")"), std::string::npos);
  EXPECT_NE(text.find(R"("sign_in":{"access_token":"tok","organization":"acme"})"), std::string::npos);
  EXPECT_NE(text.find(R"("warn":{"id":"i","choice":"send","reason":"ok"})"), std::string::npos);
  EXPECT_NE(text.find(R"("feedback":{"event":3,"rule":"r","comment":"wrong"})"), std::string::npos);

  auto back = ParseRequest(text + "\n");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(EncodeRequest(*back), text);
}

TEST(RequestJson, ParsesOneRequestLine) {
  auto r = ParseRequest(R"({"op":"events","after":null,"hook":null,"extra":[1,{"a":2}]})"
                        "\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->op, "events");
  EXPECT_FALSE(r->after);  // null is absent
  EXPECT_FALSE(r->hook);

  r = ParseRequest(R"({"op":"events","after":-1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->after, -1);
}

TEST(RequestJson, RefusesHostileLinesWithAnError) {
  std::string deep(100000, '[');
  std::string big_string = R"({"op":")" + std::string(1 << 20, 'a') + R"("})";
  const std::string lines[] = {
      "",
      "\n",
      " ",
      "[]",
      "null",
      "\"status\"",
      R"({"op":5})",
      R"({"op":"status"} {"op":"status"})",
      R"({"op":"status"} x)",
      R"({"op":"status")",
      R"({"op":"events","after":1.5})",
      R"({"op":"events","after":"1"})",
      R"({"op":"events","after":18446744073709551615})",
      R"({"op":"hook_check","hook":{"inputs":[1]}})",
      R"({"op":"hook_check","hook":[]})",
      R"({"op":"pause","pause":{"code":7}})",
      R"({"op":"report","report":{"include_diagnostics":"yes"}})",
      R"({"op":"feedback","feedback":{"event":"1"}})",
      "{\"op\":\"st\xff\xfe\"}",
      std::string("{\"op\":\"st\0atus\"}", 16),
      deep,
      "{\"op\":\"status\",\"x\":" + deep + "}",
  };
  for (const auto& line : lines) {
    auto r = ParseRequest(line);
    EXPECT_FALSE(r) << line.substr(0, 60);
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
  // A large but well-formed request is read; its size is judged by the server, not the decoder.
  EXPECT_TRUE(ParseRequest(big_string));
}

TEST(RequestJson, DecodeErrorsNameTheMember) {
  auto r = ParseRequest(R"({"op":"hook_check","hook":{"app":1}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(hook: json: cannot unmarshal number into field "app" of type string)");
}

TEST(ResponseJson, OmitsEmptyErrorAndData) {
  EXPECT_EQ(EncodeResponse(Response{.ok = true}), R"({"ok":true})");
  EXPECT_EQ(EncodeResponse(Response{.ok = false, .error = "bad_request"}),
            R"({"ok":false,"error":"bad_request"})");
  EXPECT_EQ(EncodeResponse(Response{.ok = true, .data = "{}"}), R"({"ok":true,"data":{}})");

  auto v = json::Parse(R"({"ok":true,"data":{"b": [1, 2.5, "x"]}})");
  ASSERT_TRUE(v);
  Response r;
  ASSERT_TRUE(DecodeResponse(*v, &r));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.data, R"({"b":[1,2.5,"x"]})");
}

TEST(HookJson, OutputIsAlwaysPresentAndNullWhenAbsent) {
  HookOut out{
      .mode = "enforce",
      .results = {HookResult{.output = std::nullopt},
                  HookResult{
                      .output = "a [EMAIL]", .masked = {"email"}, .blocked = {"key"}, .alerted = {"name"}},
                  HookResult{.output = ""}},
      .message = "Careful.",
      .policy_url = "https://acme.example/ai"};
  constexpr std::string_view kText =
      R"({"mode":"enforce","results":[{"output":null},)"
      R"({"output":"a [EMAIL]","masked":["email"],"blocked":["key"],"alerted":["name"]},{"output":""}],)"
      R"("message":"Careful.","policy_url":"https://acme.example/ai"})";
  EXPECT_EQ(EncodeHookOut(out), kText);
  EXPECT_EQ(EncodeHookOut(HookOut{.mode = "off"}), R"({"mode":"off"})");

  auto v = json::Parse(kText);
  ASSERT_TRUE(v);
  HookOut back;
  ASSERT_TRUE(DecodeHookOut(*v, &back));
  ASSERT_EQ(back.results.size(), 3u);
  EXPECT_FALSE(back.results[0].output);
  EXPECT_EQ(back.results[2].output, "");
  EXPECT_EQ(EncodeHookOut(back), kText);

  HookResult r;
  auto bad = json::Parse(R"({"output":5})");
  EXPECT_FALSE(DecodeHookResult(*bad, &r));
}

TEST(AnswerJson, ReportOutEventsOutAndPeer) {
  EXPECT_EQ(EncodeReportOut(ReportOut{.queued = true}), R"({"queued":true})");
  EXPECT_EQ(EncodeReportOut(ReportOut{.reference = "R-9", .queued = false, .support_contact = "it@acme"}),
            R"({"reference":"R-9","queued":false,"support_contact":"it@acme"})");

  EXPECT_EQ(EncodeEventsOut(EventsOut{.seq = 12}), R"({"events":[],"seq":12})");
  events::Event e;
  e.seq = 3;
  e.id = "e1";
  e.occurred_at = T("2026-03-01T10:00:00Z");
  e.app = "ChatGPT";
  e.kind = "masked";
  std::string text = EncodeEventsOut(EventsOut{.events = {e}, .seq = 3});
  EXPECT_EQ(text, R"({"events":[{"seq":3,"id":"e1","occurred_at":"2026-03-01T10:00:00Z","app":"ChatGPT",)"
                  R"("kind":"masked","masked":null,"files_blocked":0}],"seq":3})");
  auto v = json::Parse(text);
  EventsOut back;
  ASSERT_TRUE(DecodeEventsOut(*v, &back));
  EXPECT_EQ(EncodeEventsOut(back), text);
  auto null_list = json::Parse(R"({"events":null,"seq":5})");
  ASSERT_TRUE(DecodeEventsOut(*null_list, &back));
  EXPECT_TRUE(back.events.empty());
  EXPECT_EQ(back.seq, 5);

  json::Writer w;
  WritePeer(w, Peer{.uid = -1, .pid = 42, .session = 2});
  EXPECT_EQ(w.str(), R"({"uid":-1,"pid":42,"session":2})");
  Peer p;
  ASSERT_TRUE(DecodePeer(*json::Parse(w.str()), &p));
  EXPECT_EQ(p.pid, 42);
}

TEST(CompactJSON, RemovesSpaceBetweenTokensOnly) {
  auto c = CompactJSON("{\n  \"a b\": [1.50, 2e3 ],\r\n\t\"c\\\" \": \"x \\\\\" }\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, R"({"a b":[1.50,2e3],"c\" ":"x \\"})");
  EXPECT_FALSE(CompactJSON("{\"a\":"));
  EXPECT_FALSE(CompactJSON(""));
  EXPECT_FALSE(CompactJSON("{} {}"));
}

}  // namespace
}  // namespace ambertide::localapi
