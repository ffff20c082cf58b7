#include "warn/warning_json.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace ambertide::warn {
namespace {

TEST(WarningJson, RoundTripsAWarning) {
  auto v = json::Parse(R"({"warn_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","app":"ChatGPT","categories":["email"],)"
                       R"("status":"pending","expires_at":"2026-12-15T10:05:00Z","allow_mask":true,)"
                       R"("justification_required":false,"extra":1})");
  ASSERT_TRUE(v);
  Warning w;
  ASSERT_TRUE(DecodeWarning(*v, &w));
  EXPECT_EQ(w.app, "ChatGPT");
  EXPECT_TRUE(w.allow_mask);
  json::Writer out;
  WriteWarning(out, w);
  EXPECT_EQ(out.str(), R"({"warn_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","app":"ChatGPT","categories":["email"],)"
                       R"("status":"pending","expires_at":"2026-12-15T10:05:00Z","allow_mask":true,)"
                       R"("justification_required":false})");
}

TEST(WarningJson, RefusesBadMembers) {
  for (const char* text : {R"({"expires_at":"soon"})", R"({"allow_mask":"yes"})", R"({"categories":"email"})", "3"}) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << text;
    Warning w;
    EXPECT_FALSE(DecodeWarning(*v, &w)) << text;
    Answered a;
    if (std::string_view(text).find("expires_at") != std::string_view::npos) {
      EXPECT_FALSE(DecodeAnswered(*v, &a));
    }
  }
}

}  // namespace
}  // namespace ambertide::warn
