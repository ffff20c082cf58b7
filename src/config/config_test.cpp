#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_writer.h"
#include "platform/testing/test_env.h"
#include "securedir/test_dir.h"

namespace ambertide::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenErr =
    "listen: must be a loopback IP address - the agent is never reachable from the network";
constexpr std::string_view kProxyErr =
    "forward_proxy: must be http(s)://host[:port] without credentials or path";
constexpr std::string_view kServerErr = "server: must be an https:// URL (http:// only for localhost)";
constexpr std::string_view kUpdateErr = "update_url: must be an https:// URL (http:// only for localhost)";
constexpr std::string_view kMinutesErr = "update_check_minutes: 1 to 1440";
constexpr std::string_view kKeyErr =
    "key: a Ambertide key (at_...) is required, via key, key_file or AMBERTIDE_AGENT_KEY";

Config Valid() {
  Config c;
  c.ForwardProxy = "http://proxy.example:3128";
  c.Key = "at_devicekey";
  return c;
}

std::string ErrorOf(Config& c) {
  auto st = c.Validate();
  return st ? "" : st.error().text();
}

struct ValidateCase {
  std::string name;
  std::function<void(Config&)> edit;
  std::string want_err;  // empty: valid
};

TEST(ValidateTest, RulesAndErrorTexts) {
  const std::vector<ValidateCase> cases = {
      // listen
      {"listen default", [](Config&) {}, ""},
      {"listen other 127/8 address", [](Config& c) { c.Listen = "127.1.2.3:1"; }, ""},
      {"listen ipv6 loopback", [](Config& c) { c.Listen = "[::1]:3129"; }, ""},
      {"listen ipv4-mapped loopback", [](Config& c) { c.Listen = "[::ffff:127.0.0.1]:3129"; }, ""},
      {"listen localhost", [](Config& c) { c.Listen = "localhost:3129"; }, std::string(kListenErr)},
      {"listen lan address", [](Config& c) { c.Listen = "192.168.1.10:3129"; }, std::string(kListenErr)},
      {"listen any address", [](Config& c) { c.Listen = "0.0.0.0:3129"; }, std::string(kListenErr)},
      {"listen empty host", [](Config& c) { c.Listen = ":3129"; }, std::string(kListenErr)},
      {"listen ipv6 any", [](Config& c) { c.Listen = "[::]:3129"; }, std::string(kListenErr)},
      {"listen ipv6 with zone", [](Config& c) { c.Listen = "[::1%lo]:3129"; }, std::string(kListenErr)},
      {"listen no port", [](Config& c) { c.Listen = "127.0.0.1"; },
       "listen: address 127.0.0.1: missing port in address"},
      {"listen bare ipv6", [](Config& c) { c.Listen = "::1:3129"; },
       "listen: address ::1:3129: too many colons in address"},
      {"listen bracket without port", [](Config& c) { c.Listen = "[::1]"; },
       "listen: address [::1]: missing port in address"},
      {"listen unclosed bracket", [](Config& c) { c.Listen = "[::1:3129"; },
       "listen: address [::1:3129: missing ']' in address"},
      // forward_proxy
      {"proxy https without port", [](Config& c) { c.ForwardProxy = "https://proxy.example"; }, ""},
      {"proxy path slash", [](Config& c) { c.ForwardProxy = "http://proxy.example:8080/"; }, ""},
      {"proxy empty", [](Config& c) { c.ForwardProxy = ""; }, std::string(kProxyErr)},
      {"proxy credentials", [](Config& c) { c.ForwardProxy = "http://user:pw@proxy.example:3128"; },
       std::string(kProxyErr)},
      {"proxy user only", [](Config& c) { c.ForwardProxy = "http://user@proxy.example"; },
       std::string(kProxyErr)},
      {"proxy path", [](Config& c) { c.ForwardProxy = "http://proxy.example:3128/x"; },
       std::string(kProxyErr)},
      {"proxy other scheme", [](Config& c) { c.ForwardProxy = "socks5://proxy.example:1080"; },
       std::string(kProxyErr)},
      {"proxy without scheme", [](Config& c) { c.ForwardProxy = "proxy.example:3128"; },
       std::string(kProxyErr)},
      {"proxy no host", [](Config& c) { c.ForwardProxy = "http://:3128"; }, std::string(kProxyErr)},
      {"proxy bad port", [](Config& c) { c.ForwardProxy = "http://proxy.example:31a"; },
       std::string(kProxyErr)},
      // server
      {"server https", [](Config& c) { c.Server = "https://platform.example"; }, ""},
      {"server http loopback", [](Config& c) { c.Server = "http://127.0.0.1:8080/"; }, ""},
      {"server http localhost", [](Config& c) { c.Server = "http://localhost:8080"; }, ""},
      {"server http ipv6 loopback", [](Config& c) { c.Server = "http://[::1]:8080"; }, ""},
      {"server http remote", [](Config& c) { c.Server = "http://platform.example"; },
       std::string(kServerErr)},
      {"server http name starting with loopback", [](Config& c) { c.Server = "http://127.0.0.1.example"; },
       std::string(kServerErr)},
      {"server credentials", [](Config& c) { c.Server = "https://u:p@platform.example"; },
       std::string(kServerErr)},
      {"server no host", [](Config& c) { c.Server = "https:///agent"; }, std::string(kServerErr)},
      {"server not a url", [](Config& c) { c.Server = "platform.example"; }, std::string(kServerErr)},
      // update_url
      {"update https", [](Config& c) { c.UpdateURL = "https://updates.example/manifest.json"; }, ""},
      {"update http localhost", [](Config& c) { c.UpdateURL = "http://localhost:9/m.json"; }, ""},
      {"update http remote", [](Config& c) { c.UpdateURL = "http://updates.example/m.json"; },
       std::string(kUpdateErr)},
      {"update ftp", [](Config& c) { c.UpdateURL = "ftp://updates.example/m.json"; },
       std::string(kUpdateErr)},
      // update_check_minutes
      {"minutes lowest", [](Config& c) { c.UpdateCheckMinutes = 1; }, ""},
      {"minutes highest", [](Config& c) { c.UpdateCheckMinutes = 1440; }, ""},
      {"minutes too high", [](Config& c) { c.UpdateCheckMinutes = 1441; }, std::string(kMinutesErr)},
      {"minutes negative", [](Config& c) { c.UpdateCheckMinutes = -1; }, std::string(kMinutesErr)},
      // key
      {"key prefix only", [](Config& c) { c.Key = "at_"; }, ""},
      {"key empty", [](Config& c) { c.Key = ""; }, std::string(kKeyErr)},
      {"key too short", [](Config& c) { c.Key = "at"; }, std::string(kKeyErr)},
      {"key wrong prefix", [](Config& c) { c.Key = "sk_abc"; }, std::string(kKeyErr)},
      {"key upper-case prefix", [](Config& c) { c.Key = "AT_abc"; }, std::string(kKeyErr)},
      {"key with colon", [](Config& c) { c.Key = "at_a:b"; }, std::string(kKeyErr)},
      {"key with space", [](Config& c) { c.Key = "at_a b"; }, std::string(kKeyErr)},
      {"key with tab", [](Config& c) { c.Key = "at_a\tb"; }, std::string(kKeyErr)},
      {"key with line break", [](Config& c) { c.Key = "at_ab\n"; }, std::string(kKeyErr)},
      {"key with carriage return", [](Config& c) { c.Key = "at_ab\r"; }, std::string(kKeyErr)},
      // hosts
      {"hosts wildcard of two labels", [](Config& c) { c.Hosts = {"*.example.com"}; }, ""},
      {"hosts written loosely", [](Config& c) { c.Hosts = {" API.Example.COM. "}; }, ""},
      {"hosts wildcard of a tld", [](Config& c) { c.Hosts = {"*.com"}; },
       "hosts: \"*.com\" is not a *.suffix pattern of a domain"},
      {"hosts wildcard as written",
       [](Config& c) {
         c.Hosts = {"ok.example", "*.COM."};
       },
       "hosts: \"*.COM.\" is not a *.suffix pattern of a domain"},
      // Normalization drops the trailing dot first, leaving "*".
      {"hosts bare wildcard", [](Config& c) { c.Hosts = {"*."}; }, "hosts: \"*.\" is not a plain host name"},
      {"hosts double wildcard", [](Config& c) { c.Hosts = {"*.*.example.com"}; },
       "hosts: \"*.*.example.com\" is not a *.suffix pattern of a domain"},
      {"hosts wildcard with empty label", [](Config& c) { c.Hosts = {"*..example.com"}; },
       "hosts: \"*..example.com\" is not a *.suffix pattern of a domain"},
      {"hosts slash", [](Config& c) { c.Hosts = {"example.com/chat"}; },
       "hosts: \"example.com/chat\" is not a plain host name"},
      {"hosts star inside", [](Config& c) { c.Hosts = {"*example.com"}; },
       "hosts: \"*example.com\" is not a plain host name"},
      {"hosts port", [](Config& c) { c.Hosts = {"example.com:443"}; },
       "hosts: \"example.com:443\" is not a plain host name"},
      {"hosts empty entry", [](Config& c) { c.Hosts = {""}; }, "hosts: \"\" is not a plain host name"},
      {"hosts leading dot", [](Config& c) { c.Hosts = {".example.com"}; },
       "hosts: \".example.com\" is not a plain host name"},
      {"hosts empty label", [](Config& c) { c.Hosts = {"a..example.com"}; },
       "hosts: \"a..example.com\" is not a plain host name"},
      {"hosts inner space", [](Config& c) { c.Hosts = {"a b.example"}; },
       "hosts: \"a b.example\" is not a plain host name"},
      {"hosts quotes and backslash quoted", [](Config& c) { c.Hosts = {"a\"'\\b"}; },
       "hosts: \"a\\\"'\\\\b\" is not a plain host name"},
      // ports
      {"ports bounds",
       [](Config& c) {
         c.Ports = {1, 65535};
       },
       ""},
      {"ports zero",
       [](Config& c) {
         c.Ports = {443, 0};
       },
       "ports: 0 is out of range"},
      {"ports too high", [](Config& c) { c.Ports = {65536}; }, "ports: 65536 is out of range"},
      {"ports negative", [](Config& c) { c.Ports = {-5}; }, "ports: -5 is out of range"},
      // fail_mode
      {"fail mode open", [](Config& c) { c.FailMode = "open"; }, ""},
      {"fail mode closed", [](Config& c) { c.FailMode = "closed"; }, ""},
      {"fail mode case", [](Config& c) { c.FailMode = "Open"; },
       "fail_mode: \"Open\" is not \"closed\" or \"open\""},
      {"fail mode other", [](Config& c) { c.FailMode = "fail\n"; },
       "fail_mode: \"fail\\n\" is not \"closed\" or \"open\""},
  };
  for (const auto& tc : cases) {
    Config c = Valid();
    tc.edit(c);
    EXPECT_EQ(ErrorOf(c), tc.want_err) << tc.name;
  }
}

TEST(ValidateTest, StopsAtFirstErrorInFieldOrder) {
  // Every field broken; repairing them one at a time walks through the errors in the documented order.
  Config c;
  c.Listen = "localhost:1";
  c.ForwardProxy = "ftp://x";
  c.Server = "http://remote.example";
  c.UpdateURL = "http://remote.example";
  c.UpdateCheckMinutes = 5000;
  c.Key = "bad";
  c.Hosts = {"*.com"};
  c.Ports = {0};
  c.FailMode = "maybe";
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> steps = {
      {std::string(kListenErr), [](Config& c) { c.Listen = ""; }},
      {std::string(kProxyErr), [](Config& c) { c.ForwardProxy = "http://p.example"; }},
      {std::string(kServerErr), [](Config& c) { c.Server = ""; }},
      {std::string(kUpdateErr), [](Config& c) { c.UpdateURL = ""; }},
      {std::string(kMinutesErr), [](Config& c) { c.UpdateCheckMinutes = 0; }},
      {std::string(kKeyErr), [](Config& c) { c.Key = "at_x"; }},
      {"hosts: \"*.com\" is not a *.suffix pattern of a domain", [](Config& c) { c.Hosts.clear(); }},
      {"ports: 0 is out of range", [](Config& c) { c.Ports.clear(); }},
      {"fail_mode: \"maybe\" is not \"closed\" or \"open\"", [](Config& c) { c.FailMode = ""; }},
  };
  for (const auto& [want, fix] : steps) {
    EXPECT_EQ(ErrorOf(c), want);
    fix(c);
  }
  EXPECT_EQ(ErrorOf(c), "");
}

TEST(ValidateTest, FillsDefaults) {
  Config c = Valid();
  ASSERT_EQ(ErrorOf(c), "");
  EXPECT_EQ(c.Listen, "127.0.0.1:3129");
  EXPECT_EQ(c.Server, "");
  EXPECT_EQ(c.UpdateURL, "");
  EXPECT_EQ(c.UpdateCheckMinutes, 360);
  EXPECT_EQ(c.Hosts, BuiltinHosts());
  EXPECT_EQ(c.Ports, (std::vector<int64_t>{443}));
  EXPECT_EQ(c.portSet(), (std::set<int64_t>{443}));
  EXPECT_TRUE(c.PortSteered(443));
  EXPECT_FALSE(c.PortSteered(80));
  EXPECT_EQ(c.FailMode, "closed");
  EXPECT_EQ(c.FirstExactHost(), "api.openai.com");
  EXPECT_TRUE(c.hostSet().Match("claude.ai"));
  EXPECT_FALSE(c.hostSet().Match("example.com"));
  EXPECT_EQ(c.hostSet().size(), 18u);
}

TEST(ValidateTest, DerivedFields) {
  struct Case {
    std::string forward_proxy;
    std::string want_url;
    std::string want_host_port;
  };
  const std::vector<Case> cases = {
      {"https://proxy.example", "https://proxy.example:443", "proxy.example:443"},
      {"http://proxy.example", "http://proxy.example:80", "proxy.example:80"},
      {"HTTP://Proxy.Example:3128/", "http://Proxy.Example:3128/", "Proxy.Example:3128"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]:80", "[2001:db8::1]:80"},
      {"https://10.0.0.5:8443", "https://10.0.0.5:8443", "10.0.0.5:8443"},
  };
  for (const auto& tc : cases) {
    Config c = Valid();
    c.ForwardProxy = tc.forward_proxy;
    ASSERT_EQ(ErrorOf(c), "") << tc.forward_proxy;
    EXPECT_EQ(c.ProxyURL().String(), tc.want_url);
    EXPECT_EQ(c.ProxyURL().HostPort(), tc.want_host_port);
    EXPECT_EQ(c.ForwardProxy, tc.forward_proxy) << "the field keeps what the file says";
  }

  const std::vector<std::pair<std::string, std::string>> servers = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://platform.example//", "https://platform.example"},
      {"https://platform.example/base/", "https://platform.example/base"},
      {"HTTPS://platform.example", "https://platform.example"},
  };
  for (const auto& [in, want] : servers) {
    Config c = Valid();
    c.Server = in;
    ASSERT_EQ(ErrorOf(c), "") << in;
    EXPECT_EQ(c.Server, want);
  }

  Config c = Valid();
  c.Ports = {8443, 443, 8443};
  c.UpdateURL = "https://updates.example/m.json/";
  ASSERT_EQ(ErrorOf(c), "");
  EXPECT_EQ(c.portSet(), (std::set<int64_t>{443, 8443}));
  EXPECT_EQ(c.UpdateURL, "https://updates.example/m.json/") << "update_url is checked, not rewritten";
}

TEST(ValidateTest, KeyFile) {
  TestDir dir;
  fs::path good = dir.Write("device.key", "  at_fromfile\r\n");
  fs::path spaced = dir.Write("spaced.key", "at_a b\n");
  fs::path missing = dir.path() / "missing.key";

  Config c = Valid();
  c.Key = "";
  c.KeyFile = good.string();
  ASSERT_EQ(ErrorOf(c), "");
  EXPECT_EQ(c.Key, "at_fromfile");

  c = Valid();
  c.Key = "";
  c.KeyFile = spaced.string();
  EXPECT_EQ(ErrorOf(c), kKeyErr);

  c = Valid();
  c.Key = "";
  c.KeyFile = missing.string();
  EXPECT_EQ(ErrorOf(c), "key_file: open " + missing.string() + ": " + platform::testing::MissingFileText());

  // A key already present means the file is never read.
  c = Valid();
  c.KeyFile = missing.string();
  ASSERT_EQ(ErrorOf(c), "");
  EXPECT_EQ(c.Key, "at_devicekey");
}

TEST(ValidateTest, FirstExactHost) {
  struct Case {
    std::vector<std::string> hosts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"*.corp.example", " Chat.Example. ", "api.example"}, "chat.example"},
      {{"*.corp.example", "*.other.example"}, ""},
      {{"*.CORP.example", "b.example"}, "b.example"},
      {{}, ""},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Hosts = tc.hosts;
    EXPECT_EQ(c.FirstExactHost(), tc.want);
  }
}

TEST(CheckUpdateURLTest, SameRuleAsServer) {
  EXPECT_TRUE(CheckUpdateURL("https://updates.example/stable.json"));
  EXPECT_TRUE(CheckUpdateURL("http://127.0.0.1:9000/stable.json"));
  for (std::string_view bad :
       {"http://updates.example/x", "https://user@updates.example/x", "", "https://", "x"}) {
    auto st = CheckUpdateURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), kUpdateErr);
  }
}

TEST(BuiltinHostsTest, EighteenExactNamesInDocumentedOrder) {
  const auto& hosts = BuiltinHosts();
  ASSERT_EQ(hosts.size(), 18u);
  EXPECT_EQ(hosts[0], "api.openai.com");
  EXPECT_EQ(hosts[1], "api.anthropic.com");
  EXPECT_EQ(hosts[2], "generativelanguage.googleapis.com");
  EXPECT_EQ(hosts[8], "chatgpt.com");
  EXPECT_EQ(hosts[9], "chat.openai.com");
  EXPECT_EQ(hosts[10], "claude.ai");
  EXPECT_EQ(hosts[11], "gemini.google.com");
  EXPECT_EQ(hosts[17], "substrate.office.com");
  auto set = NewHostSet(hosts);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Entries().size(), 18u) << "no duplicates";
  for (const auto& h : hosts) {
    EXPECT_EQ(NormalizeHost(h), h);
    EXPECT_FALSE(h.starts_with("*.")) << h;
  }
}

// --- Load ---

class LoadTest : public ::testing::Test {
 protected:
  Result<Config> LoadText(std::string_view text, std::string_view env_key = "") {
    path_ = dir_.Write("agent.json", text);
    return Load(path_, env_key);
  }
  std::string LoadError(std::string_view text) {
    auto c = LoadText(text);
    return c ? "" : c.error().text();
  }
  TestDir dir_;
  fs::path path_;
};

TEST_F(LoadTest, DecodesEveryKey) {
  auto c = LoadText(R"({
    "listen": "127.0.0.2:4000",
    "forward_proxy": "https://fp.example",
    "server": "https://platform.example/",
    "update_url": "https://updates.example/m.json",
    "update_check_minutes": 60,
    "key": "at_abc",
    "key_file": "/nonexistent/key",
    "hosts": ["*.example.org", "chat.example"],
    "ports": [443, 8443],
    "fail_mode": "open",
    "device_id": "dev-1",
    "policy_public_key": "cHVi",
    "developer_tools": true,
    "upstream_proxy": "http://corp-proxy:8080"
  })");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Listen, "127.0.0.2:4000");
  EXPECT_EQ(c->ForwardProxy, "https://fp.example");
  EXPECT_EQ(c->ProxyURL().HostPort(), "fp.example:443");
  EXPECT_EQ(c->Server, "https://platform.example");
  EXPECT_EQ(c->UpdateURL, "https://updates.example/m.json");
  EXPECT_EQ(c->UpdateCheckMinutes, 60);
  EXPECT_EQ(c->Key, "at_abc");
  EXPECT_EQ(c->KeyFile, "/nonexistent/key");
  EXPECT_EQ(c->Hosts, (std::vector<std::string>{"*.example.org", "chat.example"}));
  EXPECT_EQ(c->Ports, (std::vector<int64_t>{443, 8443}));
  EXPECT_EQ(c->FailMode, "open");
  EXPECT_EQ(c->DeviceID, "dev-1");
  EXPECT_EQ(c->PolicyPublicKey, "cHVi");
  EXPECT_TRUE(c->DeveloperTools);
  EXPECT_EQ(c->UpstreamProxy, "http://corp-proxy:8080");
  EXPECT_EQ(c->hostSet().Entries(), (std::vector<std::string>{"*.example.org", "chat.example"}));
}

TEST_F(LoadTest, KeysIgnoreCaseAndNullKeepsDefault) {
  auto c = LoadText(R"({"LISTEN": null, "Forward_Proxy": "http://fp.example", "KEY": "at_x",
                        "Fail_Mode": "open", "PORTS": null})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Listen, "127.0.0.1:3129");
  EXPECT_EQ(c->ForwardProxy, "http://fp.example");
  EXPECT_EQ(c->FailMode, "open");
  EXPECT_EQ(c->Ports, (std::vector<int64_t>{443}));
}

TEST_F(LoadTest, ReadsOnlyTheFirstJsonValue) {
  auto c = LoadText(R"({"forward_proxy": "http://fp.example", "key": "at_x"} {"key": "at_y"} trailing [)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Key, "at_x");
}

TEST_F(LoadTest, DecodeErrorsNameTheFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"listn": "127.0.0.1:1"})", "json: unknown field \"listn\""},
      {R"({"ports": "443"})", "json: cannot unmarshal string into field \"ports\" of type array of integers"},
      {R"({"ports": [443, "80"]})", "json: cannot unmarshal string into field \"ports\" of type integer"},
      {R"({"hosts": "a.example"})",
       "json: cannot unmarshal string into field \"hosts\" of type array of strings"},
      {R"({"hosts": [1]})", "json: cannot unmarshal number into field \"hosts\" of type string"},
      {R"({"update_check_minutes": 1.5})",
       "json: cannot unmarshal number 1.5 into field \"update_check_minutes\" of type integer"},
      {R"({"developer_tools": "true"})",
       "json: cannot unmarshal string into field \"developer_tools\" of type bool"},
      {R"({"listen": 3129})", "json: cannot unmarshal number into field \"listen\" of type string"},
      {R"(["listen"])", "json: cannot unmarshal array into an object"},
      {"", "unexpected end of JSON input"},
      {R"({"listen": )", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    std::string got = LoadError(text);
    EXPECT_EQ(got, path_.string() + ": " + want) << text;
  }
}

TEST_F(LoadTest, ValidationErrorIsReturnedAsItIs) {
  EXPECT_EQ(LoadError(R"({"forward_proxy": "http://fp.example", "key": "at_x", "fail_mode": "x"})"),
            "fail_mode: \"x\" is not \"closed\" or \"open\"");
  EXPECT_EQ(LoadError(R"({"forward_proxy": "http://fp.example"})"), kKeyErr);
}

TEST_F(LoadTest, MissingFileIsTheReadError) {
  fs::path missing = dir_.path() / "absent.json";
  auto c = Load(missing, "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "open " + missing.string() + ": " + platform::testing::MissingFileText());
}

TEST_F(LoadTest, EnvironmentKeyWins) {
  fs::path key_file = dir_.Write("device.key", "at_fromfile");
  const std::string file_with_key =
      R"({"forward_proxy": "http://fp.example", "key": "at_file", "key_file": )" +
      json::QuoteString(key_file.string()) + "}";
  const std::string file_with_key_file =
      R"({"forward_proxy": "http://fp.example", "key_file": )" + json::QuoteString(key_file.string()) + "}";
  const std::string file_with_bad_key = R"({"forward_proxy": "http://fp.example", "key": "bad key"})";
  struct Case {
    std::string text;
    std::string env;
    std::string want_key;
  };
  const std::vector<Case> cases = {
      {file_with_key, "at_env", "at_env"},      {file_with_key, "", "at_file"},
      {file_with_key_file, "at_env", "at_env"}, {file_with_key_file, "", "at_fromfile"},
      {file_with_bad_key, "at_env", "at_env"},
  };
  for (const auto& tc : cases) {
    auto c = LoadText(tc.text, tc.env);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->Key, tc.want_key) << tc.text << " env=" << tc.env;
  }
  // An invalid key from the environment is refused even when the file's key is good.
  auto c = LoadText(file_with_key, "at_bad:key");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), kKeyErr);
}

// --- URL and address helpers ---

TEST(ParseUrlTest, Parts) {
  auto u = ParseUrl("HTTPS://user:pw@[2001:db8::1]:8443/a/b?x=1&y=/z#frag");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1&y=/z");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->HostPort(), "[2001:db8::1]:8443");
  EXPECT_EQ(u->String(), "https://user:pw@[2001:db8::1]:8443/a/b?x=1&y=/z#frag");

  auto plain = ParseUrl("http://host.example?q=a@b");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "host.example");
  EXPECT_EQ(plain->userinfo, "");
  EXPECT_EQ(plain->path, "");
  EXPECT_EQ(plain->query, "q=a@b");
}

TEST(ParseUrlTest, Refuses) {
  for (std::string_view bad :
       {"", "host.example", "://host", "1http://host", "http:host", "http:/host", "http://ho st",
        "http://host:80:81", "http://host:8o", "http://[::1", "http://[::1]x", "http://[zz::1]:80",
        "http://@host", "http://host/\x01", "http://a\"b", "http://[fe80::1%25eth0]"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
  auto err = ParseUrl("http://host:8o");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "parse \"http://host:8o\": invalid port \":8o\" after host");
}

TEST(SplitHostPortTest, GoSemantics) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:3129", "127.0.0.1", "3129", ""},
      {"[::1]:80", "::1", "80", ""},
      {"host:", "host", "", ""},
      {":80", "", "80", ""},
      {"[::1%lo]:80", "::1%lo", "80", ""},
      {"", "", "", "missing port in address"},
      {"host", "", "", "address host: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:81", "", "", "address [::1]:80:81: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]]:80", "", "", "address [a]]:80: missing port in address"},
  };
  for (const auto& tc : cases) {
    auto got = SplitHostPort(tc.in);
    if (tc.err.empty()) {
      ASSERT_TRUE(got) << tc.in << ": " << got.error().text();
      EXPECT_EQ(got->first, tc.host) << tc.in;
      EXPECT_EQ(got->second, tc.port) << tc.in;
    } else {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_EQ(got.error().text(), tc.err) << tc.in;
    }
  }
}

TEST(IsLoopbackIPTest, Literals) {
  for (std::string_view yes :
       {"127.0.0.1", "127.255.255.255", "127.0.0.0", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackIP(yes)) << yes;
  }
  for (std::string_view no : {"", "localhost", "128.0.0.1", "10.0.0.1", "0.0.0.0", "::", "::2", "[::1]",
                              "::1%lo", "127.1", "127.0.0.1.", " 127.0.0.1", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackIP(no)) << no;
  }
}

}  // namespace
}  // namespace ambertide::config
