#include "report/record.h"

#include <gtest/gtest.h>

#include <set>

namespace ambertide::report {
namespace {

TEST(RecordTest, FileMembersInOrderWithEmptyOptionalsLeftOut) {
  Report r{.client_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
           .category = "site_broken",
           .description = "chat \"x\" fails",
           .has_bundle = true,
           .created_at = *ParseRFC3339("2026-03-05T12:00:00.5Z")};
  EXPECT_EQ(EncodeReport(r),
            R"({"client_id":"0f8fad5b-d9cb-469f-a165-70867728950e","category":"site_broken",)"
            R"("description":"chat \"x\" fails","has_bundle":true,"created_at":"2026-03-05T12:00:00.5Z",)"
            R"("sent":false})");
  r.app = "ChatGPT";
  r.report_id = "rep-1";
  r.reference = "AT-1001";
  r.sent = true;
  r.refused = "x";
  r.support_contact = "it@example.com";
  EXPECT_EQ(EncodeReport(r),
            R"({"client_id":"0f8fad5b-d9cb-469f-a165-70867728950e","category":"site_broken","app":"ChatGPT",)"
            R"("description":"chat \"x\" fails","has_bundle":true,"created_at":"2026-03-05T12:00:00.5Z",)"
            R"("report_id":"rep-1","reference":"AT-1001","sent":true,"refused":"x",)"
            R"("support_contact":"it@example.com"})");
  auto back = DecodeReport(EncodeReport(r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(EncodeReport(*back), EncodeReport(r));
}

TEST(RecordTest, CreationRequestKeysSortedAppNullWhenEmpty) {
  Report r{.client_id = "0f8fad5b-d9cb-469f-a165-70867728950e", .category = "other", .description = "d"};
  EXPECT_EQ(CreationRequest(r),
            R"({"app":null,"category":"other","client_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("description":"d","has_bundle":false})");
  r.app = "Claude";
  r.has_bundle = true;
  EXPECT_EQ(CreationRequest(r),
            R"({"app":"Claude","category":"other","client_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("description":"d","has_bundle":true})");
}

TEST(RecordTest, ReaderRefusesWhatIsNotAReport) {
  for (
      std::string_view bad : {
          "",
          "null",
          "[]",
          "{",
          R"({"client_id":"x","created_at":"2026-01-01T00:00:00Z"})",
          R"({"client_id":"../../etc/passwd","created_at":"2026-01-01T00:00:00Z"})",
          R"({"client_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","created_at":"2026-01-01T00:00:00Z"})",
          R"({"client_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
          R"({"client_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at":"soon"})",
          R"({"client_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at":"2026-01-01T00:00:00Z","sent":"yes"})",
      }) {
    EXPECT_FALSE(DecodeReport(bad)) << bad;
  }
  auto ok = DecodeReport(
      R"({"client_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at":"2026-01-01T00:00:00Z","later":1})");
  EXPECT_TRUE(ok) << "members of later versions are skipped";
}

TEST(RecordTest, ClientIdsAreRandomVersion4InLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewClientId();
    EXPECT_TRUE(ValidClientId(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RecordTest, AnswerAndRefusalBodies) {
  auto c =
      DecodeCreated(R"({"id":"r1","reference":"AT-1","upload_bundle":true,"support_contact":"it","x":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "r1");
  EXPECT_EQ(c->reference, "AT-1");
  EXPECT_TRUE(c->upload_bundle);
  EXPECT_EQ(c->support_contact, "it");
  EXPECT_FALSE(DecodeCreated("<html>"));
  EXPECT_FALSE(DecodeCreated(R"({"upload_bundle":"yes"})"));
  EXPECT_EQ(RefusalCode(R"({"code":"reports_disabled"})"), "reports_disabled");
  EXPECT_EQ(RefusalCode(R"({"code":7})"), "");
  EXPECT_EQ(RefusalCode(""), "");
}

}  // namespace
}  // namespace ambertide::report
