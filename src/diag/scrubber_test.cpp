#include "diag/scrubber.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace ambertide::diag {
namespace {

constexpr std::string_view kKey = "at_live_device_key_1234";

struct Case {
  std::string_view name;
  std::string in;
  std::string want;
};

class ScrubberTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScrubberTest, Scrubs) {
  Scrubber s({std::string(kKey), "uninstall-secret-42", "short7x"});
  EXPECT_EQ(s.Scrub(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ScrubberTest,
    ::testing::Values(
        Case{"listed_secret", "key at_live_device_key_1234 and uninstall-secret-42.",
             "key [redacted] and [redacted]."},
        Case{"short_secret_kept", "code short7x stays", "code short7x stays"},
        Case{"url_path_query_fragment", "GET https://api.example.com/v1/chat?user=ann#frag done",
             "GET https://api.example.com done"},
        Case{"url_any_case_port", "HTTP://Host.Example:8443/a/b", "HTTP://Host.Example:8443"},
        Case{"ws_schemes", "ws://a.example/x wss://b.example/y?z", "ws://a.example wss://b.example"},
        Case{"url_user_info", "proxy http://bob:hunter2@proxy.corp:3128/ up",
             "proxy http://proxy.corp:3128 up"},
        Case{"url_in_quotes", R"(url="https://h.example/p?q=1" next)", R"(url="https://h.example" next)"},
        Case{"url_in_json_string", R"({"error":"get \"https://h.example/p?q=s\": EOF"})",
             R"({"error":"get \"https://h.example\": EOF"})"},
        Case{"url_with_escaped_backslash_path", R"({"u":"http://h.example/a\\b?q=secret"})",
             R"({"u":"http://h.example"})"},
        Case{"url_needs_word_boundary", "xhttps://h.example/p", "xhttps://h.example/p"},
        Case{"other_scheme_untouched", "ftp://h.example/p", "ftp://h.example/p"},
        Case{"key_like_token", "sent at_abcdefgh and at_abcdefg", "sent at_[redacted] and at_abcdefg"},
        Case{"key_like_needs_boundary", "flat_abcdefghij", "flat_abcdefghij"},
        Case{"bearer", "Authorization: Bearer eyJhbGciOi.payload.sig-or-other",
             "Authorization: Bearer [redacted]"},
        Case{"bearer_plain", "authorization: bearer s3cr3t-t0ken-value", "authorization: bearer [redacted]"},
        Case{"basic", "Proxy-Authorization: Basic YXRfeDp4eHh4eHg=", "Proxy-Authorization: Basic [redacted]"},
        Case{"jwt", "id_tok eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "id_tok [redacted] end"},
        Case{"private_key", "k=-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY----- after",
             "k=[redacted] after"},
        Case{"private_key_cut", "-----BEGIN EC PRIVATE KEY-----\\nMHcCAQEE\nnext line",
             "[redacted]\nnext line"},
        Case{"json_secret_member",
             R"({"msg":"x","access_token":"abc.def","pause_secret":"JBSWY3DPEHPK3PXP"})",
             R"({"msg":"x","access_token":"[redacted]","pause_secret":"[redacted]"})"},
        Case{"escaped_json_member", R"({"error":"body {\"client_secret\":\"s3\",\"ok\":1}"})",
             R"({"error":"body {\"client_secret\":\"[redacted]\",\"ok\":1}"})"},
        Case{"non_string_member_kept", R"({"has_uninstall_secret":true,"token_count":3})",
             R"({"has_uninstall_secret":true,"token_count":3})"},
        Case{"name_value", "retry password=hunter2&x=1 api_key=XYZ;",
             "retry password=[redacted]&x=1 api_key=[redacted];"},
        Case{
            "ordinary_text",
            R"({"time":"2026-01-01T00:00:00Z","level":"INFO","msg":"tunnel_closed","host":"api.example.com"})",
            R"({"time":"2026-01-01T00:00:00Z","level":"INFO","msg":"tunnel_closed","host":"api.example.com"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScrubberTest, EmptyListStillCutsUrlsAndKeys) {
  Scrubber s;
  EXPECT_EQ(s.Scrub("https://h.example/x at_0123456789"), "https://h.example at_[redacted]");
}

TEST(ScrubberTest, NothingJoinedByARemovalSurvives) {
  Scrubber s;
  EXPECT_EQ(s.Scrub("https://a-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----/path?q=1"),
            "https://a[redacted]");
}

TEST(ScrubberTest, ScrubbedJsonLinesStayJson) {
  Scrubber s({std::string(kKey)});
  std::string line =
      R"({"time":"2026-01-01T00:00:00Z","level":"WARN","msg":"policy_sync","error":"get \"https://p.example/agent/v1/policy?k=at_live_device_key_1234\": Bearer at_live_device_key_1234","token":"t0k3n\"quoted"})";
  std::string out = s.Scrub(line);
  EXPECT_TRUE(json::Parse(out)) << out;
  EXPECT_EQ(out.find("at_live"), std::string::npos) << out;
  EXPECT_EQ(out.find("/agent/v1"), std::string::npos) << out;
  EXPECT_EQ(out.find("t0k3n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ambertide::diag
