#include "report/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/testing/fake_http_client.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::report {
namespace {

net::HttpAnswer Answer(int status, std::string body = "") {
  return net::HttpAnswer{.status = status, .body = std::move(body)};
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::HttpAnswer;
using net::HttpRequest;
using ::testing::HasSubstr;

constexpr std::string_view kServer = "https://platform.example";
constexpr std::string_view kKey = "at_outbox_test_key";
constexpr std::string_view kBundle = "PK\x03\x04 pretend zip";

class OutboxTest : public ::testing::Test {
 protected:
  Outbox::Params Params() {
    return Outbox::Params{.Dir = dir_.path(),
                          .Server = std::string(kServer),
                          .Key = std::string(kKey),
                          .Http = http_,
                          .Log = Logger([this](std::string_view l) { log_ += l; }),
                          .Now = [this] { return now_; }};
  }
  std::unique_ptr<Outbox> Open() { return std::make_unique<Outbox>(Params()); }
  fs::path Reports() const { return dir_.path() / "reports"; }
  static Report New(std::string description = "it broke") {
    return Report{.category = "site_broken", .app = "ChatGPT", .description = std::move(description)};
  }
  // The platform creates every report and wants bundles; uploads answer 204.
  void PlatformAccepts(bool upload_bundle = true) {
    http_->Respond([this, upload_bundle](const HttpRequest& req) -> Result<HttpAnswer> {
      if (req.method == "POST") {
        ++created_;
        return Answer(201, R"({"id":"rep-)" + std::to_string(created_) + R"(","reference":"AT-)" +
                               std::to_string(1000 + created_) + R"(","upload_bundle":)" +
                               (upload_bundle ? "true" : "false") +
                               R"(,"support_contact":"it@example.com"})");
      }
      return Answer(204);
    });
  }
  void PlatformDown() {
    http_->Respond([](const HttpRequest&) -> Result<HttpAnswer> {
      return Fail("dial tcp 127.0.0.1:9: connect: connection refused");
    });
  }
  void PlatformAnswers(int status, std::string body = "") {
    http_->Respond([=](const HttpRequest&) -> Result<HttpAnswer> { return Answer(status, body); });
  }

  TestDir dir_;
  std::shared_ptr<net::testing::FakeHttpClient> http_ = std::make_shared<net::testing::FakeHttpClient>();
  std::string log_;
  SystemTime now_ = *ParseRFC3339("2026-03-05T12:00:00Z");
  int created_ = 0;
};

TEST_F(OutboxTest, SentAtOnceWithItsBundle) {
  PlatformAccepts();
  auto out = Open();
  auto r = out->Submit(Ctx::Background(), kBundle, New());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->report_id, "rep-1");
  EXPECT_EQ(r->reference, "AT-1001");
  EXPECT_EQ(r->support_contact, "it@example.com");
  EXPECT_TRUE(r->has_bundle);
  EXPECT_TRUE(ValidClientId(r->client_id));

  auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://platform.example/agent/v1/support-reports");
  EXPECT_EQ(net::testing::HeaderOf(reqs[0], "Authorization"), "Bearer at_outbox_test_key");
  EXPECT_EQ(net::testing::HeaderOf(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"app":"ChatGPT","category":"site_broken","client_id":")" + r->client_id +
                              R"(","description":"it broke","has_bundle":true})");
  EXPECT_EQ(reqs[0].limit, 65536u);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].url, "https://platform.example/agent/v1/support-reports/rep-1/bundle");
  EXPECT_EQ(net::testing::HeaderOf(reqs[1], "Content-Type"), "application/zip");
  EXPECT_EQ(net::testing::HeaderOf(reqs[1], "X-Ambertide-Bundle-SHA256"), Sha256Hex(kBundle));
  EXPECT_EQ(net::testing::HeaderOf(reqs[1], "Authorization"), "Bearer at_outbox_test_key");
  EXPECT_EQ(reqs[1].body, kBundle);

  EXPECT_EQ(Entries(Reports()), (std::set<std::string>{r->client_id + ".json"}))
      << "bundle deleted once sent";
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(Reports()), 0700u);
  }
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(Mode(Reports() / (r->client_id + ".json")), 0600u);
  }
  EXPECT_EQ(ReadAll(Reports() / (r->client_id + ".json")), EncodeReport(*r));
  EXPECT_THAT(log_, HasSubstr(R"("msg":"report_sent","reference":"AT-1001","bundle":true})"));
}

TEST_F(OutboxTest, WithoutUploadWishTheReportIsSentAndItsBundleDeleted) {
  PlatformAccepts(false);
  auto r = Open()->Submit(Ctx::Background(), kBundle, New());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(Entries(Reports()).size(), 1u);
  EXPECT_THAT(log_, HasSubstr(R"("msg":"report_sent","reference":"AT-1001","bundle":false})"));
}

TEST_F(OutboxTest, QueuedWhileThePlatformIsDownAndSentAfterReopening) {
  PlatformDown();
  auto r = Open()->Submit(Ctx::Background(), kBundle, New());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->sent);
  EXPECT_TRUE(r->Pending());
  EXPECT_TRUE(r->reference.empty());
  EXPECT_THAT(log_, HasSubstr(R"("msg":"report_queued","error":"report: dial tcp)"));
  EXPECT_EQ(Entries(Reports()), (std::set<std::string>{r->client_id + ".json", r->client_id + ".zip"}));

  // A new process: the report is still there and goes out with its bundle.
  PlatformAccepts();
  auto out = Open();
  ASSERT_TRUE(out->Flush(Ctx::Background()));
  auto all = out->List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].sent);
  EXPECT_EQ(all[0].client_id, r->client_id);
  EXPECT_EQ(all[0].reference, "AT-1001");
  EXPECT_EQ(http_->requests().back().body, kBundle);
}

struct RefusalCase {
  int status;
  std::string body;
  bool pending;
  std::string code;  // refused code when not pending
};

class OutboxRefusalTest : public OutboxTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OutboxRefusalTest, StatusDecides) {
  const auto& c = GetParam();
  PlatformAnswers(c.status, c.body);
  auto r = Open()->Submit(Ctx::Background(), kBundle, New());
  auto all = Open()->List();
  ASSERT_EQ(all.size(), 1u);
  if (c.pending) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(all[0].Pending());
    EXPECT_THAT(log_, HasSubstr("report: platform answered " + std::to_string(c.status)));
    EXPECT_TRUE(fs::exists(Reports() / (all[0].client_id + ".zip")));
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrRefused));
    EXPECT_EQ(r.error().text(), "report: refused: " + c.code);
    EXPECT_EQ(all[0].refused, c.code);
    EXPECT_FALSE(all[0].sent);
    EXPECT_FALSE(fs::exists(Reports() / (all[0].client_id + ".zip"))) << "a refusal frees the bundle's space";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, OutboxRefusalTest,
    ::testing::Values(RefusalCase{429, "", true, ""}, RefusalCase{401, R"({"code":"x"})", true, ""},
                      RefusalCase{503, "", true, ""}, RefusalCase{302, "", true, ""},
                      RefusalCase{403, R"({"code":"reports_disabled"})", false, "reports_disabled"},
                      RefusalCase{400, "", false, "http_400"},
                      RefusalCase{413, "<html>too big</html>", false, "http_413"}));

TEST_F(OutboxTest, TwentyPendingReportsRefuseTheNext) {
  PlatformDown();
  auto out = Open();
  for (int i = 0; i < 20; ++i) {
    now_ += 1s;
    ASSERT_TRUE(out->Submit(Ctx::Background(), "", New("r" + std::to_string(i))));
  }
  auto before = Entries(Reports());
  auto r = out->Submit(Ctx::Background(), kBundle, New("one more"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrTooManyPending));
  EXPECT_EQ(r.error().text(), "report: 20 reports are already waiting to be sent");
  EXPECT_EQ(Entries(Reports()), before) << "nothing written";
}

TEST_F(OutboxTest, FlushSendsOldestFirstStopsAtAPassingFailureAndMovesOnAfterARefusal) {
  PlatformDown();
  auto out = Open();
  std::vector<std::string> ids;
  for (std::string d : {"first", "second", "third"}) {
    now_ += 1min;
    ids.push_back(out->Submit(Ctx::Background(), "", New(d))->client_id);
  }
  // The second is refused, the others go through.
  http_->ClearRequests();
  http_->Respond([](const HttpRequest& req) -> Result<HttpAnswer> {
    if (req.body.find("second") != std::string::npos) return Answer(403, R"({"code":"spam"})");
    return Answer(201, R"({"id":"x","reference":"R","upload_bundle":false})");
  });
  ASSERT_TRUE(out->Flush(Ctx::Background()));
  auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].body, HasSubstr("first"));
  EXPECT_THAT(reqs[1].body, HasSubstr("second"));
  EXPECT_THAT(reqs[2].body, HasSubstr("third"));
  auto all = out->List();
  EXPECT_TRUE(all[0].sent);
  EXPECT_EQ(all[1].refused, "spam");
  EXPECT_TRUE(all[2].sent);

  // A 503 ends the flush at the first pending report.
  now_ += 1min;
  PlatformDown();
  out->Submit(Ctx::Background(), "", New("fourth"));
  now_ += 1min;
  out->Submit(Ctx::Background(), "", New("fifth"));
  http_->ClearRequests();
  PlatformAnswers(503);
  auto st = out->Flush(Ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "report: platform answered 503");
  EXPECT_EQ(http_->requests().size(), 1u);
  EXPECT_THAT(http_->requests()[0].body, HasSubstr("fourth"));
}

TEST_F(OutboxTest, FinishedReportsArePrunedAfterAWeekOnlyByACompleteFlush) {
  PlatformAccepts();
  auto out = Open();
  auto old_sent = out->Submit(Ctx::Background(), kBundle, New("old"));
  PlatformAnswers(403, R"({"code":"nope"})");
  now_ += 1h;
  auto old_refused = out->Submit(Ctx::Background(), kBundle, New("refused"));
  ASSERT_FALSE(old_refused);
  PlatformDown();
  now_ += 1h;
  auto pending = out->Submit(Ctx::Background(), kBundle, New("pending"));
  ASSERT_TRUE(pending);

  now_ += 7 * 24h;  // the first two are now older than a week
  PlatformAnswers(503);
  EXPECT_FALSE(out->Flush(Ctx::Background()));
  EXPECT_EQ(out->List().size(), 3u) << "an incomplete flush prunes nothing";

  PlatformAccepts();
  ASSERT_TRUE(out->Flush(Ctx::Background()));
  auto all = out->List();
  ASSERT_EQ(all.size(), 1u) << "the sent and the refused reports of more than a week ago are gone";
  EXPECT_EQ(all[0].client_id, pending->client_id);
  EXPECT_TRUE(all[0].sent);
  EXPECT_EQ(Entries(Reports()), (std::set<std::string>{pending->client_id + ".json"}));
}

TEST_F(OutboxTest, ABundleThatDidNotArriveIsUploadedWithoutCreatingTheReportAgain) {
  http_->Respond([](const HttpRequest& req) -> Result<HttpAnswer> {
    if (req.method == "POST")
      return Answer(201, R"({"id":"rep/../9","reference":"AT-9","upload_bundle":true})");
    return Fail("connection reset by peer");
  });
  auto out = Open();
  auto r = out->Submit(Ctx::Background(), kBundle, New());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->sent);
  EXPECT_EQ(r->report_id, "rep/../9");
  EXPECT_EQ(out->List()[0].report_id, "rep/../9") << "the platform's identifier is kept";

  http_->ClearRequests();
  PlatformAccepts();
  ASSERT_TRUE(out->Flush(Ctx::Background()));
  auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].url, "https://platform.example/agent/v1/support-reports/rep%2F..%2F9/bundle");
  EXPECT_TRUE(out->List()[0].sent);
}

TEST_F(OutboxTest, UnreadableAndHostileEntriesAreSetAsideWithoutLosingTheOthers) {
  PlatformDown();
  auto out = Open();
  auto good = out->Submit(Ctx::Background(), kBundle, New("good"));
  ASSERT_TRUE(good);
  WriteAll(Reports() / "garbage.json", "{not json");
  // A record that names another file than its own: its identifier would reach outside the folder.
  WriteAll(Reports() / "0f8fad5b-d9cb-469f-a165-70867728950e.json",
           R"({"client_id":"11111111-2222-4333-8444-555555555555","category":"c","description":"d",)"
           R"("has_bundle":true,"created_at":"2026-03-01T00:00:00Z","sent":false})");
  WriteAll(dir_.path() / "precious.zip", "must stay");
  WriteAll(Reports() / "huge.json", std::string(kMaxRecordBytes + 1, ' '));

  PlatformAccepts();
  ASSERT_TRUE(out->Flush(Ctx::Background()));
  auto all = out->List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].client_id, good->client_id);
  EXPECT_TRUE(all[0].sent);
  EXPECT_EQ(ReadAll(dir_.path() / "precious.zip"), "must stay");
  auto names = Entries(Reports());
  EXPECT_TRUE(names.contains("garbage.json.corrupt"));
  EXPECT_TRUE(names.contains("0f8fad5b-d9cb-469f-a165-70867728950e.json.corrupt"));
  EXPECT_TRUE(names.contains("huge.json.corrupt"));
  EXPECT_THAT(log_, HasSubstr(R"("msg":"report_unreadable","file":"garbage.json")"));
  EXPECT_THAT(log_, HasSubstr("client_id does not match the file name"));
  // Set aside once: the next flush says nothing more.
  log_.clear();
  ASSERT_TRUE(out->Flush(Ctx::Background()));
  EXPECT_EQ(log_, "");
}

TEST_F(OutboxTest, AReportThatCannotBeStoredIsRefusedNotQueued) {
  PlatformAccepts();
  Outbox::Params p = Params();
  int writes = 0;
  p.WriteFile = [&writes](const fs::path& path, std::string_view) -> Status {
    ++writes;
    return Fail("write " + path.filename().string() + ": No space left on device");
  };
  Outbox out(p);
  auto r = out.Submit(Ctx::Background(), kBundle, New());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNotStored));
  EXPECT_THAT(r.error().text(), HasSubstr("report: cannot store the report: write "));
  EXPECT_THAT(r.error().text(), HasSubstr("No space left on device"));
  EXPECT_TRUE(http_->requests().empty()) << "nothing is sent that is not stored";
  EXPECT_TRUE(Entries(Reports()).empty());

  // The JSON write failing removes the bundle written before it.
  p.WriteFile = [](const fs::path& path, std::string_view data) -> Status {
    if (path.extension() == ".json") return Fail("disk full");
    WriteAll(path, data);
    return Ok();
  };
  Outbox out2(p);
  r = out2.Submit(Ctx::Background(), kBundle, New());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNotStored));
  EXPECT_TRUE(Entries(Reports()).empty());

  // A "reports" that is not a folder.
  fs::remove_all(Reports());
  WriteAll(Reports(), "a file");
  r = Open()->Submit(Ctx::Background(), kBundle, New());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNotStored)) << r.error().text();
}

TEST_F(OutboxTest, RunFlushesUntilCancelled) {
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  ctx.Cancel();
  Open()->Run(ctx);  // returns at once
  SUCCEED();
}

TEST(EscapeTest, PathSegments) {
  EXPECT_EQ(EscapePathSegment("rep-1_a.b~"), "rep-1_a.b~");
  EXPECT_EQ(EscapePathSegment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ambertide::report
