#include "diag/zip.h"

#include <gtest/gtest.h>

namespace ambertide::diag {
namespace {

TEST(ZipTest, RoundTripKeepsOrderNamesAndBytes) {
  std::string binary("\0\x01\xff text", 8);
  std::vector<ZipEntry> in = {{.name = "b.txt", .data = "second name sorts first"},
                              {.name = "a/nested.bin", .data = binary},
                              {.name = "empty", .data = ""}};
  auto zip = WriteZip(in, std::chrono::system_clock::from_time_t(1'700'000'000));
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_TRUE(zip->starts_with("PK\x03\x04"));
  auto out = ReadZip(*zip);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 3u);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ((*out)[i].name, in[i].name);
    EXPECT_EQ((*out)[i].data, in[i].data);
    EXPECT_TRUE((*out)[i].deflated);
  }
}

TEST(ZipTest, ReaderRefusesGarbageAndOversizedArchives) {
  EXPECT_FALSE(ReadZip("not a zip at all"));
  EXPECT_FALSE(ReadZip(""));
  auto zip = WriteZip({{.name = "big", .data = std::string(1 << 20, 'z')}}, std::chrono::system_clock::now());
  ASSERT_TRUE(zip);
  EXPECT_LT(zip->size(), 8192u) << "deflated";
  EXPECT_FALSE(ReadZip(*zip, 1000));
  EXPECT_TRUE(ReadZip(*zip, 1 << 20));
  std::string cut = zip->substr(0, zip->size() / 2);
  EXPECT_FALSE(ReadZip(cut));
}

}  // namespace
}  // namespace ambertide::diag
