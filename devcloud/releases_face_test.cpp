// Releases as the agent's updater sees them: each kind of stand-in release goes through the updater's own
// check and staging (the staged script really runs), and the control calls choose what is published and
// offered.
#include "devcloud/releases_face.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "base/json_read.h"
#include "devcloud/events_face.h"
#include "devcloud/platform_api.h"
#include "devcloud/release_test_key.h"
#include "devcloud/testing_call.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "securedir/test_dir.h"
#include "update/run_version.h"
#include "update/updater.h"

namespace ambertide::devcloud {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kHost = "127.0.0.1:3133";
constexpr std::string_view kServer = "http://127.0.0.1:3133";

// The agent's HTTP client, answered by the router, with the Host header a real client sends.
class RouterClient : public net::HttpClient {
 public:
  explicit RouterClient(const Router& r) : router_(r) {}
  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    if (!req.url.starts_with(kServer)) return Fail("dial tcp: no such host");
    HttpRequest r;
    r.method = req.method;
    r.target = req.url.substr(kServer.size());
    r.path = r.target;
    r.headers.emplace_back("Host", std::string(kHost));
    for (const auto& h : req.headers) r.headers.emplace_back(h.name, h.value);
    std::optional<HttpAnswer> out;
    router_.Dispatch(r, [&](HttpAnswer a) { out = std::move(a); });
    if (!out) return Fail("no answer");
    if (out->body.size() > req.limit) out->body.resize(req.limit);
    return net::HttpAnswer{.status = out->status, .body = std::move(out->body)};
  }

 private:
  const Router& router_;
};

class ReleasesFaceTest : public ::testing::Test {
 protected:
  ReleasesFaceTest() : desk_(state_, *ReleaseTestSigner()) {
    state_.With([](StateData& d) { ASSERT_TRUE(AddDevice(d, Device{.id = "dev-a", .key = "at_a"})); });
    AddReleaseRoutes(api_, control_, desk_);
    dir_.Write("ambertide-agent", "1.0.0");
  }

  HttpAnswer Control(std::string body) {
    return CallRoute(control_, "POST", "/control/releases", std::move(body));
  }

  update::Updater NewUpdater(bool offers) {
    update::Options o;
    o.ManifestURL = std::string(kServer) + std::string(kManifestPath);
    o.Key = *update::ParsePublicKey(kReleaseTestPublicKey);
    o.Current = "1.0.0";
    o.Binary = dir_.path() / "ambertide-agent";
    o.Platform = "linux_amd64";
    o.HTTP = http_;
    o.RunVersion = &update::RunVersion;
    if (offers) o.Offer = update::PlatformOffer(http_, std::string(kServer), "at_a");
    return update::Updater(std::move(o));
  }

  State state_;
  Router api_, control_;
  ReleasesDesk desk_;
  TestDir dir_;
  std::shared_ptr<RouterClient> http_ = std::make_shared<RouterClient>(api_);
};

TEST_F(ReleasesFaceTest, TheTestKeyIsTheAgentsDefault) {
  auto signer = ReleaseTestSigner();
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->PublicKeyBase64(), kReleaseTestPublicKey);
}

TEST_F(ReleasesFaceTest, GoodReleaseStagesAndReportsItsVersion) {
  ASSERT_EQ(Control(R"({"manifest":{"version":"2.0.0"}})").status, 200);
  auto u = NewUpdater(false);
  auto checked = u.Check(Ctx::Background());
  ASSERT_TRUE(checked) << checked.error().text();
  ASSERT_TRUE(checked->artifact);
  EXPECT_EQ(checked->artifact->URL, "http://127.0.0.1:3133/releases/files/good/2.0.0/ambertide-agent");
  auto staged = u.Stage(Ctx::Background(), *checked->manifest, *checked->artifact);
  ASSERT_TRUE(staged) << staged.error().text();
  auto out = update::RunVersion(Ctx::Background(), *staged);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "2.0.0\n");
  ASSERT_TRUE(u.Swap("2.0.0"));
  EXPECT_EQ(*update::RunVersion(Ctx::Background(), dir_.path() / "ambertide-agent"), "2.0.0\n");
}

TEST_F(ReleasesFaceTest, BrokenReleasesAreRefusedByTheUpdater) {
  struct Case {
    std::string kind;
    std::string want;
  };
  const Case cases[] = {
      {"bad_signature", "update: manifest signature does not verify"},
      {"bad_checksum", "update: download does not match the manifest checksum"},
      {"bad_size", "update: download does not match the manifest checksum"},
      {"wrong_version", R"(update: staged binary reports "0.0.0-wrong", want "2.0.0")"},
      {"crash_version", R"(update: staged binary reports "", want "2.0.0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(Control(R"({"manifest":{"version":"2.0.0","kind":")" + c.kind + R"("}})").status, 200);
    auto u = NewUpdater(false);
    auto checked = u.Check(Ctx::Background());
    std::string error;
    if (!checked) {
      error = checked.error().text();
    } else {
      ASSERT_TRUE(checked->artifact);
      auto staged = u.Stage(Ctx::Background(), *checked->manifest, *checked->artifact);
      ASSERT_FALSE(staged);
      error = staged.error().text();
    }
    EXPECT_EQ(error, c.want);
    EXPECT_FALSE(fs::exists(dir_.path() / "ambertide-agent.new"));
  }
}

TEST_F(ReleasesFaceTest, CrashingReleaseStagesButDoesNotRun) {
  ASSERT_EQ(Control(R"({"manifest":{"version":"2.0.0","kind":"crash"}})").status, 200);
  auto u = NewUpdater(false);
  auto checked = u.Check(Ctx::Background());
  ASSERT_TRUE(checked && checked->artifact);
  auto staged = u.Stage(Ctx::Background(), *checked->manifest, *checked->artifact);
  ASSERT_TRUE(staged) << staged.error().text();
  auto run = platform::RunProgram(Ctx::Background(), platform::ChildCommand{*staged, {"-system-proxy"}},
                                  std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->exit_code, 0);
}

TEST_F(ReleasesFaceTest, PlatformOfferChoosesTheRelease) {
  ASSERT_EQ(Control(R"({"manifest":{"version":"3.0.0"}})").status, 200);
  auto u = NewUpdater(true);
  auto fallback = u.Check(Ctx::Background());
  ASSERT_TRUE(fallback) << fallback.error().text();
  ASSERT_TRUE(fallback->manifest);
  EXPECT_EQ(fallback->manifest->Version, "3.0.0") << "no offers: the manifest URL";

  ASSERT_EQ(Control(R"({"offer":{"version":"2.5.0"}})").status, 200);
  auto offered = u.Check(Ctx::Background());
  ASSERT_TRUE(offered) << offered.error().text();
  ASSERT_TRUE(offered->artifact);
  EXPECT_EQ(offered->manifest->Version, "2.5.0");

  ASSERT_EQ(Control(R"({"offer":"none"})").status, 200);
  auto none = u.Check(Ctx::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->manifest) << "nothing offered: the manifest URL is not asked";

  ASSERT_EQ(Control(R"({"offer":{"version":"2.5.0","kind":"bad_signature"}})").status, 200);
  auto bad = u.Check(Ctx::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "update: manifest signature does not verify");

  auto control = json::Parse(desk_.ControlJson());
  ASSERT_TRUE(control);
  const auto& requests = control->at("requests").as_array();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().at("path"), "/agent/v1/update");
  EXPECT_EQ(requests.front().at("device_id"), "dev-a");
  EXPECT_EQ(requests.front().at("status"), 404);
}

TEST_F(ReleasesFaceTest, OfferNeedsAKnownDevice) {
  ASSERT_EQ(Control(R"({"offer":{"version":"2.5.0"}})").status, 200);
  auto offer = update::PlatformOffer(http_, std::string(kServer), "at_unknown");
  auto r = offer(Ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update offer: platform answered 401");
}

TEST_F(ReleasesFaceTest, NothingPublishedAnswers404) {
  auto u = NewUpdater(false);
  auto r = u.Check(Ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: http://127.0.0.1:3133/releases/latest/manifest.json answered 404");
  EXPECT_EQ(CallRoute(api_, "GET", "/releases/files/good/2.0.0/other").status, 404);
  EXPECT_EQ(CallRoute(api_, "GET", "/releases/files/evil/2.0.0/ambertide-agent").status, 404);
  EXPECT_EQ(CallRoute(api_, "GET", "/releases/files/good/2.0.0;rm/ambertide-agent").status, 404);
}

TEST_F(ReleasesFaceTest, ControlStateAndRefusals) {
  auto a = Control(R"({"manifest":{"version":"2.0.0","kind":"crash"},"offer":"none"})");
  ASSERT_EQ(a.status, 200);
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("manifest").at("kind"), "crash");
  EXPECT_EQ(v->at("offer"), "none");
  EXPECT_EQ(v->at("public_key").as_string(), kReleaseTestPublicKey);

  for (std::string bad :
       {R"({"manifest":{"version":"2.0.0","kind":"nope"}})", R"({"manifest":{"version":""}})",
        R"({"manifest":{"version":"2.0.0'; rm -rf /"}})", R"({"offer":"sometimes"})",
        R"({"manifest":{"version":"2.0.0","extra":1}})", R"({"other":1})"}) {
    EXPECT_EQ(Control(bad).status, 400) << bad;
  }
  auto reset = json::Parse(Control(R"({"reset":true})").body);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->at("manifest").is_null());
  EXPECT_TRUE(reset->at("offer").is_null());
  EXPECT_TRUE(reset->at("requests").as_array().empty());
}

TEST(ReleaseScriptTest, KindsDifferOnlyWhereTheyShould) {
  EXPECT_THAT(ReleaseScript("good", "2.0.0"), HasSubstr("echo '2.0.0'"));
  EXPECT_THAT(ReleaseScript("wrong_version", "2.0.0"), HasSubstr("echo '0.0.0-wrong'"));
  EXPECT_THAT(ReleaseScript("crash", "2.0.0"), HasSubstr("kill -SEGV"));
  EXPECT_TRUE(ReleaseScript("good", "2.0.0").starts_with("#!/bin/sh\n"));
}

}  // namespace
}  // namespace ambertide::devcloud

namespace ambertide::devcloud {
namespace {

// The "agent" kind serves the file given to devcloud byte for byte, with its checksum and size in the
// manifest; without such a file its manifest and file are refused.
TEST(ReleaseAgentKindTest, ServesTheGivenExecutable) {
  TestDir dir;
  std::string script = "#!/bin/sh\necho 3.0.0\n";
  fs::path exe = dir.Write("agent-next", script);
  State state;
  Router api, control;
  ReleasesDesk desk(state, *ReleaseTestSigner(), exe.string());
  AddReleaseRoutes(api, control, desk);
  ASSERT_EQ(
      CallRoute(control, "POST", "/control/releases", R"({"manifest":{"version":"3.0.0","kind":"agent"}})")
          .status,
      200);
  HttpAnswer manifest = CallRoute(api, "GET", std::string(kManifestPath));
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  auto m = json::Parse(manifest.body);
  ASSERT_TRUE(m);
  const auto& art = m->at("artifacts").at("linux_amd64").as_object();
  EXPECT_EQ(art.at("size").to_number<int64_t>(), static_cast<int64_t>(script.size()));
  HttpAnswer file = CallRoute(api, "GET", std::string(kReleaseFilesPrefix) + "agent/3.0.0/ambertide-agent");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, script);

  State state2;
  Router api2, control2;
  ReleasesDesk none(state2, *ReleaseTestSigner());
  AddReleaseRoutes(api2, control2, none);
  ASSERT_EQ(
      CallRoute(control2, "POST", "/control/releases", R"({"manifest":{"version":"3.0.0","kind":"agent"}})")
          .status,
      200);
  EXPECT_EQ(CallRoute(api2, "GET", std::string(kManifestPath)).status, 500);
  EXPECT_EQ(CallRoute(api2, "GET", std::string(kReleaseFilesPrefix) + "agent/3.0.0/ambertide-agent").status,
            404);
}

}  // namespace
}  // namespace ambertide::devcloud
