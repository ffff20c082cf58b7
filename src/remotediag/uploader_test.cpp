#include "remotediag/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "net/testing/fake_http_client.h"
#include "report/outbox.h"

namespace ambertide::remotediag {
namespace {

net::HttpAnswer Answer(int status, std::string body = "") {
  return net::HttpAnswer{.status = status, .body = std::move(body)};
}

using net::HttpAnswer;
using net::HttpRequest;
using ::testing::HasSubstr;

constexpr std::string_view kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

class UploaderTest : public ::testing::Test {
 protected:
  Uploader::Params Params() {
    return Uploader::Params{.Server = "https://platform.example",
                            .Key = "at_uploader_key",
                            .Http = http_,
                            .Build = [this](const Ctx&) -> Result<std::string> {
                              ++builds_;
                              if (!bundle_ok_) return Fail("diag: bundle is 30000000 bytes");
                              return std::string("PK zip bytes");
                            },
                            .Log = Logger([this](std::string_view l) { log_ += l; })};
  }
  void AnswerAll(int status) {
    http_->Respond([status](const HttpRequest&) -> Result<HttpAnswer> { return Answer(status); });
  }

  std::shared_ptr<net::testing::FakeHttpClient> http_ = std::make_shared<net::testing::FakeHttpClient>();
  std::string log_;
  int builds_ = 0;
  bool bundle_ok_ = true;
};

TEST_F(UploaderTest, UploadsOnceWithTheBundleAndItsDigest) {
  AnswerAll(204);
  Uploader u(Params());
  u.Handle(Ctx::Background(), kId);
  u.Handle(Ctx::Background(), kId);
  auto reqs = http_->requests();
  ASSERT_EQ(reqs.size(), 1u) << "the same identifier twice is answered once";
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].url, "https://platform.example/agent/v1/diagnostics/" + std::string(kId) + "/bundle");
  EXPECT_EQ(net::testing::HeaderOf(reqs[0], "Authorization"), "Bearer at_uploader_key");
  EXPECT_EQ(net::testing::HeaderOf(reqs[0], "Content-Type"), "application/zip");
  EXPECT_EQ(net::testing::HeaderOf(reqs[0], "X-Ambertide-Bundle-SHA256"), report::Sha256Hex("PK zip bytes"));
  EXPECT_EQ(reqs[0].body, "PK zip bytes");
  EXPECT_EQ(reqs[0].limit, 65536u);
  EXPECT_TRUE(u.Done(kId));
  EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_answered","bytes":12})"));
}

TEST_F(UploaderTest, IdentifiersThatAreNotUuidShapedAreIgnored) {
  AnswerAll(204);
  Uploader u(Params());
  for (std::string_view bad :
       {"", "abc", "3f2504e0-4f89-41d3-9a0c-0305e82c330", "3f2504e0-4f89-41d3-9a0c-0305e82c33011",
        "../../../agent/v1/heartbeat/xxxxxxxxxxxxxx", "3f2504e0/4f89-41d3-9a0c-0305e82c3301",
        "3f2504e0-4f89-41d3-9a0c-0305e82c330g"}) {
    u.Handle(Ctx::Background(), bad);
  }
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_EQ(builds_, 0);
  EXPECT_TRUE(ValidRequestId("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
}

TEST_F(UploaderTest, PassingFailuresAreTriedAgainAtTheNextRequest) {
  Uploader u(Params());
  AnswerAll(503);
  u.Handle(Ctx::Background(), kId);
  EXPECT_FALSE(u.Done(kId));
  EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_upload","status":503})"));

  http_->Respond([](const HttpRequest&) -> Result<HttpAnswer> {
    return Fail("dial tcp 127.0.0.1:9: connect: connection refused");
  });  // no connection
  u.Handle(Ctx::Background(), kId);
  EXPECT_FALSE(u.Done(kId));
  EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_upload","error":"transport_error"})"));
  EXPECT_EQ(log_.find("127.0.0.1:9"), std::string::npos) << "the error's text is not logged";

  bundle_ok_ = false;
  AnswerAll(204);
  u.Handle(Ctx::Background(), kId);
  EXPECT_FALSE(u.Done(kId));
  EXPECT_THAT(log_,
              HasSubstr(R"("msg":"diagnostics_request_bundle","error":"diag: bundle is 30000000 bytes"})"));

  bundle_ok_ = true;
  u.Handle(Ctx::Background(), kId);
  EXPECT_TRUE(u.Done(kId));
  EXPECT_EQ(http_->requests().size(), 3u);
}

TEST_F(UploaderTest, RefusalsAreFinal) {
  for (int status : {404, 409, 410, 413, 422}) {
    AnswerAll(status);
    Uploader u(Params());
    u.Handle(Ctx::Background(), kId);
    EXPECT_TRUE(u.Done(kId)) << status;
    EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_refused","status":)" + std::to_string(status)));
  }
  for (int status : {200, 400, 401, 429, 500}) {
    AnswerAll(status);
    Uploader u(Params());
    u.Handle(Ctx::Background(), kId);
    EXPECT_FALSE(u.Done(kId)) << status;
  }
}

TEST_F(UploaderTest, RunsOnTheGivenTaskAndIgnoresTheIdentifierWhileInFlight) {
  AnswerAll(204);
  std::vector<std::function<void()>> tasks;
  Uploader::Params p = Params();
  p.Spawn = [&tasks](std::function<void()> t) { tasks.push_back(std::move(t)); };
  Uploader u(p);
  u.Handle(Ctx::Background(), kId);
  u.Handle(Ctx::Background(), kId);
  ASSERT_EQ(tasks.size(), 1u) << "in flight: not started twice";
  EXPECT_TRUE(http_->requests().empty());
  tasks[0]();
  EXPECT_TRUE(u.Done(kId));
  u.Handle(Ctx::Background(), kId);
  EXPECT_EQ(tasks.size(), 1u);
}

TEST_F(UploaderTest, WithoutAPlatformTheRequestIsFinal) {
  Uploader::Params p = Params();
  p.Server.clear();
  Uploader u(p);
  u.Handle(Ctx::Background(), kId);
  EXPECT_TRUE(u.Done(kId));
  EXPECT_THAT(log_, HasSubstr(R"("msg":"diagnostics_request_upload")"));
}

}  // namespace
}  // namespace ambertide::remotediag
