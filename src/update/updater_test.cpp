#include "update/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "net/testing/fake_http_client.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"
#include "update/run_version.h"
#include "update/setup.h"
#include "update/test_release.h"

namespace ambertide::update {
namespace {

namespace fs = std::filesystem;
using testing::ArtifactOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManifestJson;
using testing::ReleaseSigner;

constexpr std::string_view kManifestURL = "https://dl.example/latest/manifest.json";
constexpr std::string_view kArtifactURL = "https://dl.example/2.0.0/agent";
constexpr std::string_view kPlatform = "linux_amd64";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers by URL; a URL without an answer fails like an unreachable host. Like the real client it reads
// at most the request's limit of a body.
class UrlHttp : public net::HttpClient {
 public:
  void Set(std::string_view url, int status, std::string body = {}) {
    std::lock_guard lock(mu_);
    answers_[std::string(url)] = net::HttpAnswer{.status = status, .headers = {}, .body = std::move(body)};
  }
  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    auto it = answers_.find(req.url);
    if (it == answers_.end()) return Fail("dial tcp: no such host");
    net::HttpAnswer a = it->second;
    if (a.body.size() > req.limit) a.body.resize(req.limit);
    return a;
  }
  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.url);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, net::HttpAnswer> answers_;
  std::vector<net::HttpRequest> requests_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : log_([this](std::string_view line) { AddLine(line); }) {
    dir_.Write("ambertide-agent", "1.0.0");
    binary_ = dir_.path() / "ambertide-agent";
  }

  void AddLine(std::string_view line) {
    std::lock_guard lock(log_mu_);
    lines_.emplace_back(line);
  }
  std::string Logged() {
    std::lock_guard lock(log_mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

  Options Opts() {
    Options o;
    o.ManifestURL = std::string(kManifestURL);
    o.Key = signer_.Key();
    o.Current = "1.0.0";
    o.Binary = binary_;
    o.Platform = std::string(kPlatform);
    o.HTTP = http_;
    o.Log = &log_;
    // The staged file's answer to "-version" is its content.
    o.RunVersion = [this](const Ctx&, const fs::path& p) -> Result<std::string> {
      ran_.push_back(p);
      if (!version_error_.empty()) return Fail(version_error_);
      return ReadText(p) + "\n";
    };
    return o;
  }

  // Publishes a signed manifest at the manifest URL (and its artifact, whose content is the version).
  Manifest Publish(std::string_view version, std::string_view content = {}) {
    std::string body = content.empty() ? std::string(version) : std::string(content);
    auto manifest = Sign(version, {{std::string(kPlatform), ArtifactOf(std::string(kArtifactURL), body)}});
    http_->Set(kArtifactURL, 200, body);
    return manifest;
  }
  Manifest Sign(std::string_view version, const std::map<std::string, Artifact>& artifacts) {
    std::string json = ManifestJson(version, artifacts);
    http_->Set(kManifestURL, 200, json);
    http_->Set(std::string(kManifestURL) + ".sig", 200, signer_.Signature(json) + "\n");
    auto m = DecodeManifest(json);
    EXPECT_TRUE(m);
    return *m;
  }

  TestDir dir_;
  fs::path binary_;
  ReleaseSigner signer_;
  std::shared_ptr<UrlHttp> http_ = std::make_shared<UrlHttp>();
  std::mutex log_mu_;
  std::vector<std::string> lines_;
  Logger log_;
  std::vector<fs::path> ran_;
  std::string version_error_;
};

TEST_F(UpdaterTest, NewerSignedReleaseIsOffered) {
  Publish("2.0.0");
  Updater u(Opts());
  auto r = u.Check(Ctx::Background());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->manifest);
  EXPECT_EQ(r->manifest->Version, "2.0.0");
  ASSERT_TRUE(r->artifact);
  EXPECT_EQ(r->artifact->URL, kArtifactURL);
  EXPECT_THAT(http_->urls(), ElementsAre(std::string(kManifestURL), std::string(kManifestURL) + ".sig"));
  for (const auto& req : http_->requests()) EXPECT_EQ(req.timeout, kDownloadTimeout);
}

TEST_F(UpdaterTest, NoArtifactForSameOlderFailedOrOtherPlatformReleases) {
  struct Case {
    std::string name;
    std::string version;
    std::string platform;
    std::string failed;  // content of update-failed.json, or empty
  };
  const Case cases[] = {
      {"same version", "1.0.0", std::string(kPlatform), ""},
      {"older version", "0.9.9", std::string(kPlatform), ""},
      {"pre-release of the same version", "1.0.0-rc.1", std::string(kPlatform), ""},
      {"not a version", "latest", std::string(kPlatform), ""},
      {"rolled back here before", "2.0.0", std::string(kPlatform), R"(["1.5.0","2.0.0"])"},
      {"other platform only", "2.0.0", "windows_amd64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / kFailedFile);
    if (!c.failed.empty()) dir_.Write(std::string(kFailedFile), c.failed);
    Sign(c.version, {{c.platform, ArtifactOf(std::string(kArtifactURL), "x")}});
    Updater u(Opts());
    auto r = u.Check(Ctx::Background());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->manifest);
    EXPECT_FALSE(r->artifact);
  }
}

TEST_F(UpdaterTest, UnreadableFailedListStopsUpdates) {
  dir_.Write(std::string(kFailedFile), "{");
  Publish("2.0.0");
  Updater u(Opts());
  auto r = u.Check(Ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("update-failed.json"));
}

TEST_F(UpdaterTest, ManifestMustVerifyWithTheReleaseKey) {
  Publish("2.0.0");
  ReleaseSigner other;
  auto opts = Opts();
  opts.Key = other.Key();
  Updater u(opts);
  auto r = u.Check(Ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: manifest signature does not verify");

  // A manifest changed after signing.
  Publish("2.0.0");
  http_->Set(kManifestURL, 200, ManifestJson("3.0.0", {}));
  Updater u2(Opts());
  auto r2 = u2.Check(Ctx::Background());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "update: manifest signature does not verify");
}

TEST_F(UpdaterTest, SignedButUndecodableManifestIsAnError) {
  std::string json = R"({"version":2})";
  http_->Set(kManifestURL, 200, json);
  http_->Set(std::string(kManifestURL) + ".sig", 200, signer_.Signature(json));
  Updater u(Opts());
  auto r = u.Check(Ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("update: manifest: "));
}

TEST_F(UpdaterTest, DownloadLimitsAndStatuses) {
  Publish("2.0.0");
  struct Case {
    std::string name;
    std::string url;
    int status;
    std::string body;
    std::string want;
  };
  const std::string sig_url = std::string(kManifestURL) + ".sig";
  const Case cases[] = {
      {"manifest over 64 KiB", std::string(kManifestURL), 200, std::string(65537, ' '),
       "update: response too large"},
      {"signature over 1 KiB", sig_url, 200, std::string(1025, 'A'), "update: response too large"},
      {"manifest answered 404", std::string(kManifestURL), 404, "",
       "update: " + std::string(kManifestURL) + " answered 404"},
      {"signature answered 500", sig_url, 500, "", "update: " + sig_url + " answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("2.0.0");
    http_->Set(c.url, c.status, c.body);
    Updater u(Opts());
    auto r = u.Check(Ctx::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto opts = Opts();
  opts.ManifestURL = "https://user:secret@nowhere.example/m.json";
  http_->Set(opts.ManifestURL, 403);
  Updater u(opts);
  auto r = u.Check(Ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: https://xxxxx@nowhere.example/m.json answered 403");
  opts.ManifestURL = "https://unreachable.example/m.json";
  Updater u2(opts);
  auto r2 = u2.Check(Ctx::Background());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "update: dial tcp: no such host");
}

TEST_F(UpdaterTest, ManifestExactlyAtTheLimitIsRead) {
  std::string json =
      ManifestJson("2.0.0", {{std::string(kPlatform), ArtifactOf(std::string(kArtifactURL), "x")}});
  json.resize(kMaxManifestBytes, ' ');
  http_->Set(kManifestURL, 200, json);
  http_->Set(std::string(kManifestURL) + ".sig", 200, signer_.Signature(json));
  Updater u(Opts());
  auto r = u.Check(Ctx::Background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->artifact);
}

TEST_F(UpdaterTest, PlatformOfferDecides) {
  const std::string server = "https://platform.example/";
  const std::string offer_url = "https://platform.example/agent/v1/update";
  Publish("3.0.0");  // the manifest URL's release
  std::string offered =
      ManifestJson("2.0.0", {{std::string(kPlatform), ArtifactOf(std::string(kArtifactURL), "x")}});
  auto offer_body = [&](std::string_view manifest, std::string_view sig) {
    return R"({"manifest":")" + Base64Encode(manifest) + R"(","signature":")" + std::string(sig) + R"("})";
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_version;  // of the manifest, empty: none
    std::string want_error;
  };
  const Case cases[] = {
      {"offer", 200, offer_body(offered, signer_.Signature(offered)), "2.0.0", ""},
      {"nothing offered", 204, "", "", ""},
      {"no offers: the manifest URL", 404, "", "3.0.0", ""},
      {"no offers (405): the manifest URL", 405, "", "3.0.0", ""},
      {"other status", 503, "", "", "update offer: platform answered 503"},
      {"undecodable", 200, "{", "", ""},
      {"bad base64", 200, R"({"manifest":"***","signature":""})", "",
       "update offer: manifest: illegal base64 data at input byte 0"},
      {"offer over 64 KiB", 200, offer_body(std::string(65537, ' '), "x"), "",
       "update: offered manifest too large"},
      {"badly signed offer", 200, offer_body(offered, signer_.Signature(offered + " ")), "",
       "update: manifest signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->Set(offer_url, c.status, c.body);
    auto opts = Opts();
    opts.Offer = PlatformOffer(http_, server, "at_device");
    Updater u(opts);
    auto r = u.Check(Ctx::Background());
    if (c.want_version.empty()) {
      if (r) {
        EXPECT_FALSE(r->manifest);
        EXPECT_TRUE(c.want_error.empty());
      } else if (!c.want_error.empty()) {
        EXPECT_EQ(r.error().text(), c.want_error);
      } else {
        EXPECT_THAT(r.error().text(), ::testing::StartsWith("update offer: "));
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->manifest);
    EXPECT_EQ(r->manifest->Version, c.want_version);
  }
  auto reqs = http_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().url, offer_url);
  EXPECT_EQ(reqs.front().timeout, kOfferTimeout);
  EXPECT_THAT(net::testing::HeaderPairs(reqs.front()),
              ElementsAre(std::pair<std::string, std::string>("Authorization", "Bearer at_device")));
}

TEST_F(UpdaterTest, StageWritesAnExecutableThatReportsTheVersion) {
  auto m = Publish("2.0.0");
  Updater u(Opts());
  auto path = u.Stage(Ctx::Background(), m, *ArtifactFor(m, kPlatform));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, fs::path(binary_.string() + ".new"));
  EXPECT_EQ(ReadText(*path), "2.0.0");
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
  EXPECT_THAT(ran_, ElementsAre(*path));
}

TEST_F(UpdaterTest, StageRefusesWhatDoesNotMatch) {
  const std::string body = "2.0.0";
  const Artifact good = ArtifactOf(std::string(kArtifactURL), body);
  struct Case {
    std::string name;
    Artifact artifact;
    std::string served;  // the download's body
    std::string want;
    bool fetched;  // whether the download was asked for
  };
  auto with = [&](auto change) {
    Artifact a = good;
    change(a);
    return a;
  };
  const Case cases[] = {
      {"plain http", with([](Artifact& a) { a.URL = "http://dl.example/a"; }), body,
       "update: artifact URL must be https", false},
      {"http to another host", with([](Artifact& a) { a.URL = "http://127.0.0.2:8080/a"; }), body,
       "update: artifact URL must be https", false},
      {"http localhost without port", with([](Artifact& a) { a.URL = "http://localhost/a"; }), body,
       "update: artifact URL must be https", false},
      {"size 0", with([](Artifact& a) { a.Size = 0; }), body, "update: artifact size out of range", false},
      {"size over 128 MiB", with([](Artifact& a) { a.Size = kMaxArtifactBytes + 1; }), body,
       "update: artifact size out of range", false},
      {"one byte longer", good, body + "x", "update: download does not match the manifest checksum", true},
      {"two bytes longer", good, body + "xy", "update: response too large", true},
      {"shorter", good, body.substr(1), "update: download does not match the manifest checksum", true},
      {"other bytes", good, "2.0.1", "update: download does not match the manifest checksum", true},
      {"other checksum", with([](Artifact& a) { a.SHA256[0] = a.SHA256[0] == '0' ? '1' : '0'; }), body,
       "update: download does not match the manifest checksum", true},
  };
  Manifest m;
  m.Version = "2.0.0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->Set(c.artifact.URL, 200, c.served);
    size_t before = http_->requests().size();
    Updater u(Opts());
    auto r = u.Stage(Ctx::Background(), m, c.artifact);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(http_->requests().size() > before, c.fetched);
    EXPECT_FALSE(fs::exists(binary_.string() + ".new"));
    EXPECT_TRUE(ran_.empty());
  }
}

TEST_F(UpdaterTest, StageAcceptsUpperCaseChecksumAndLocalHttp) {
  Artifact a = ArtifactOf("http://127.0.0.1:8080/a", "2.0.0");
  for (auto& ch : a.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  http_->Set(a.URL, 200, "2.0.0");
  Manifest m;
  m.Version = "2.0.0";
  Updater u(Opts());
  EXPECT_TRUE(u.Stage(Ctx::Background(), m, a));
  a.URL = "http://localhost:9/a";
  http_->Set(a.URL, 200, "2.0.0");
  EXPECT_TRUE(u.Stage(Ctx::Background(), m, a));
}

TEST_F(UpdaterTest, StagedFileReportingAnotherVersionIsDeleted) {
  auto m = Publish("2.0.0", "2.0.0-rc.1");
  Updater u(Opts());
  auto r = u.Stage(Ctx::Background(), m, *ArtifactFor(m, kPlatform));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(update: staged binary reports "2.0.0-rc.1", want "2.0.0")");
  EXPECT_FALSE(fs::exists(binary_.string() + ".new"));

  version_error_ = "ambertide-agent.new -version: exit status 139";
  auto m2 = Publish("2.0.0");
  auto r2 = u.Stage(Ctx::Background(), m2, *ArtifactFor(m2, kPlatform));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), R"(update: staged binary reports "", want "2.0.0")");
  ASSERT_TRUE(r2.error().cause());
  EXPECT_EQ(r2.error().cause()->text(), version_error_);
  EXPECT_FALSE(fs::exists(binary_.string() + ".new"));
}

TEST_F(UpdaterTest, RunInstallsOnRequestAndStops) {
  Publish("2.0.0");
  Updater u(Opts());
  EXPECT_EQ(u.LastCheck().at, SystemTime{});
  u.CheckNow();
  u.CheckNow();  // one entry is enough
  std::vector<std::string> installed;
  u.Run(Ctx::Background(), std::chrono::minutes(360), [&](const std::string& v) { installed.push_back(v); });
  EXPECT_THAT(installed, ElementsAre("2.0.0"));
  EXPECT_EQ(ReadText(binary_), "2.0.0");
  EXPECT_EQ(ReadText(binary_.string() + ".prev"), "1.0.0");
  EXPECT_EQ(ReadText(dir_.path() / kPendingFile), R"({"from":"1.0.0","to":"2.0.0","attempts":0})");
  auto checked = u.Checked();
  EXPECT_NE(checked.at, SystemTime{});
  EXPECT_FALSE(checked.failed);
  std::string log = Logged();
  EXPECT_THAT(log, HasSubstr(R"("level":"INFO","msg":"update_available","from":"1.0.0","to":"2.0.0"})"));
  EXPECT_THAT(log, HasSubstr(R"("level":"INFO","msg":"update_installed","from":"1.0.0","to":"2.0.0"})"));
}

TEST_F(UpdaterTest, RunLogsFailuresAndKeepsGoing) {
  Publish("2.0.0", "2.0.0-other");
  Updater u(Opts());
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  std::thread loop([&] { u.Run(ctx, std::chrono::minutes(360), [](const std::string&) { FAIL(); }); });
  auto wait_for = [&](std::string_view text) {
    for (int i = 0; i < 500 && Logged().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Logged().find(text) != std::string::npos;
  };
  u.CheckNow();
  EXPECT_TRUE(wait_for("update_stage_failed"));
  EXPECT_THAT(Logged(), HasSubstr(R"("level":"WARN","msg":"update_stage_failed","version":"2.0.0","error":)"
                                  R"("update: staged binary reports \"2.0.0-other\", want \"2.0.0\""})"));
  EXPECT_FALSE(u.Checked().failed);

  http_->Set(kManifestURL, 500);
  u.CheckNow();
  EXPECT_TRUE(wait_for("update_check_failed"));
  for (int i = 0; i < 500 && !u.Checked().failed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(u.Checked().failed);
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(ReadText(binary_), "1.0.0");
  EXPECT_FALSE(fs::exists(dir_.path() / kPendingFile));
}

TEST_F(UpdaterTest, RunEndsOnCancellation) {
  Updater u(Opts());
  Ctx ctx = Ctx::WithCancel(Ctx::Background());
  ctx.Cancel();
  u.Run(ctx, std::chrono::minutes(1), [](const std::string&) { FAIL(); });
  EXPECT_TRUE(http_->requests().empty());
}

TEST(FirstWaitTest, AtMostAMinute) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  EXPECT_EQ(FirstWait(minutes(360)), seconds(60));
  EXPECT_EQ(FirstWait(minutes(1)), seconds(60));
  EXPECT_EQ(FirstWait(minutes(0)), seconds(60));
}

TEST(NewUpdaterTest, NoneWithoutKeyUrlOrRealVersion) {
  Logger log([](std::string_view) {});
  UpdaterSettings s;
  s.Version = "1.0.0";
  s.ReleaseKey = ReleaseSigner().KeyBase64();
  s.DefaultURL = "https://dl.example/latest/manifest.json";
  s.Executable = []() -> Result<fs::path> { return fs::path("/opt/ambertide/ambertide-agent"); };
  s.Log = &log;
  auto u = NewUpdater(s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->options().ManifestURL, s.DefaultURL);
  EXPECT_FALSE(u->options().Offer);
  EXPECT_EQ(u->options().Platform, BuiltinPlatform());

  UpdaterSettings configured = s;
  configured.UpdateURL = "https://mirror.example/m.json";
  configured.Server = "https://platform.example";
  configured.DeviceKey = "at_x";
  auto c = NewUpdater(configured);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->options().ManifestURL, "https://mirror.example/m.json");
  EXPECT_TRUE(c->options().Offer);

  UpdaterSettings no_key = s;
  no_key.ReleaseKey.clear();
  EXPECT_FALSE(NewUpdater(no_key));
  UpdaterSettings dev = s;
  dev.Version = "dev";
  EXPECT_FALSE(NewUpdater(dev));
  UpdaterSettings no_url = s;
  no_url.DefaultURL.clear();
  EXPECT_FALSE(NewUpdater(no_url));
  no_url.Server = "https://platform.example";
  EXPECT_TRUE(NewUpdater(no_url));
}

TEST(NewUpdaterTest, LogsABadKeyAndAMissingExecutable) {
  std::string lines;
  Logger log([&](std::string_view line) { lines += line; });
  UpdaterSettings s;
  s.Version = "1.0.0";
  s.DefaultURL = "https://dl.example/latest/manifest.json";
  s.Log = &log;
  s.ReleaseKey = "short";
  EXPECT_FALSE(NewUpdater(s));
  EXPECT_THAT(lines, HasSubstr(R"("level":"ERROR","msg":"update_key","error":"update: bad public key"})"));
  s.ReleaseKey = ReleaseSigner().KeyBase64();
  s.Executable = []() -> Result<fs::path> { return Fail("readlink: gone"); };
  EXPECT_FALSE(NewUpdater(s));
  EXPECT_THAT(lines, HasSubstr(R"("level":"ERROR","msg":"update_executable","error":"readlink: gone"})"));
}

TEST(BuiltinTest, ReleaseKeyIsAValidKey) {
  EXPECT_EQ(BuiltinReleaseKey().size(), 44u);
  EXPECT_TRUE(ParsePublicKey(BuiltinReleaseKey()));
  EXPECT_TRUE(BuiltinManifestURL().starts_with("https://"));
  EXPECT_TRUE(BuiltinManifestURL().ends_with("/latest/manifest.json"));
  EXPECT_TRUE(BuiltinPlatform() == "linux_amd64" || BuiltinPlatform() == "linux_arm64" ||
              BuiltinPlatform() == "windows_amd64");
}

}  // namespace
}  // namespace ambertide::update
