#include "deviceuser/deviceuser.h"

#include <gtest/gtest.h>

#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::deviceuser {
namespace {

class FakeHttp : public net::HttpClient {
 public:
  Result<net::HttpAnswer> Do(const Ctx&, const net::HttpRequest& req) override {
    last = req;
    return answer;
  }
  net::HttpRequest last;
  net::HttpAnswer answer{.status = 200, .body = R"({"user_email":"ana@example.com"})"};
};

TEST(Store, TrimsWritesOwnerOnlyAndDeletesOnEmpty) {
  TestDir dir;
  auto store = Store::Open(dir.path());
  EXPECT_EQ(store->Email(), "");
  ASSERT_TRUE(store->Set("  ana@example.com \n"));
  EXPECT_EQ(store->Email(), "ana@example.com");
  EXPECT_EQ(ReadAll(dir.path() / "user.json"), R"({"email":"ana@example.com"})");
  if (platform::testing::kHasModeBits) {
    EXPECT_EQ(std::filesystem::status(dir.path() / "user.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(Store::Open(dir.path())->Email(), "ana@example.com");
  ASSERT_TRUE(store->Set(""));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "user.json"));
  ASSERT_TRUE(store->Set(""));  // already gone
}

TEST(Store, SameAddressWritesNothing) {
  TestDir dir;
  auto store = Store::Open(dir.path());
  ASSERT_TRUE(store->Set("ana@example.com"));
  std::filesystem::remove(dir.path() / "user.json");
  ASSERT_TRUE(store->Set("ana@example.com "));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "user.json"));
}

TEST(Store, HostileFileMeansNoUser) {
  std::string long_address = std::string(400, 'a') + "@example.com";
  for (std::string text : {std::string(R"({"email":"a\nb@example.com"})"), R"({"email":")" + long_address + "\"}",
                           std::string(R"({"email":"ok@example.com")") + std::string(5000, ' ') + "}"}) {
    TestDir dir;
    dir.Write("user.json", text);
    EXPECT_EQ(Store::Open(dir.path())->Email(), "") << text.substr(0, 40);
  }
  // A link is not followed, even to a good file; a directory is no file.
  TestDir dir;
  dir.Write("real.json", R"({"email":"ana@example.com"})");
  if (platform::testing::MakeSymlink(dir.path() / "real.json", dir.path() / "user.json")) {
    EXPECT_EQ(Store::Open(dir.path())->Email(), "");
  }
  TestDir other;
  std::filesystem::create_directory(other.path() / "user.json");
  EXPECT_EQ(Store::Open(other.path())->Email(), "");
  EXPECT_EQ(DecodeUserFile(R"({"email":" ana@example.com "})"), "ana@example.com");
}

TEST(Store, UnreadableFileMeansNoUser) {
  for (const char* text : {"not json", R"({"email":5})", "[]", ""}) {
    TestDir dir;
    dir.Write("user.json", text);
    EXPECT_EQ(Store::Open(dir.path())->Email(), "") << text;
  }
}

TEST(Platform, SignInSendsTheTokenAndReadsTheAddress) {
  FakeHttp http;
  auto email = SignIn(Ctx::Background(), http, "https://p.example/", "at_key", "tok");
  ASSERT_TRUE(email) << email.error().text();
  EXPECT_EQ(*email, "ana@example.com");
  EXPECT_EQ(http.last.method, "PUT");
  EXPECT_EQ(http.last.url, "https://p.example/agent/v1/user");
  EXPECT_EQ(http.last.body, R"({"access_token":"tok"})");
  EXPECT_EQ(http.last.headers.at(0).value, "Bearer at_key");
  http.answer.body = R"({"user_email":null})";
  EXPECT_EQ(*SignIn(Ctx::Background(), http, "https://p.example", "at_key", "tok"), "");
}

TEST(Platform, RefusalsAndFailures) {
  struct Case {
    net::HttpAnswer answer;
    std::string text;
  } cases[] = {
      {{.status = 401, .body = R"({"code":"sign_in_rejected"})"}, "deviceuser: sign-in rejected"},
      {{.status = 401, .body = R"({"code":"other"})"}, "deviceuser: platform answered 401 other"},
      {{.status = 403, .body = R"({"code":"device_limit_reached"})"},
       "deviceuser: platform answered 403 device_limit_reached"},
      {{.status = 500, .body = "<html>"}, "deviceuser: platform answered 500 "},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    http.answer = c.answer;
    auto email = SignIn(Ctx::Background(), http, "https://p.example", "k", "t");
    ASSERT_FALSE(email);
    EXPECT_EQ(email.error().text(), c.text);
  }
  FakeHttp http;
  http.answer = {.status = 403, .body = R"({"code":"org_forbidden"})"};
  auto refused = AsPlatformError(SignIn(Ctx::Background(), http, "s", "k", "t").error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->code, "org_forbidden");
}

TEST(Platform, SignOutNeedsA200WithAnObject) {
  FakeHttp http;
  http.answer = {.status = 200, .body = "{}"};
  EXPECT_TRUE(SignOut(Ctx::Background(), http, "s", "k"));
  EXPECT_EQ(http.last.method, "DELETE");
  EXPECT_TRUE(http.last.body.empty());
  http.answer = {.status = 204, .body = ""};
  EXPECT_FALSE(SignOut(Ctx::Background(), http, "s", "k"));
  http.answer = {.status = 200, .body = ""};
  EXPECT_FALSE(SignOut(Ctx::Background(), http, "s", "k"));
}

}  // namespace
}  // namespace ambertide::deviceuser
