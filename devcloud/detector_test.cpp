#include "devcloud/detector.h"

#include <gtest/gtest.h>

namespace ambertide::devcloud {
namespace {

struct Found {
  std::string category;
  std::string text;
  bool operator==(const Found&) const = default;
};

std::vector<Found> FindAll(std::string_view text) {
  std::vector<Found> out;
  for (const auto& f : Detect(text)) {
    out.push_back(Found{std::string(f.category), std::string(text.substr(f.start, f.end - f.start))});
  }
  return out;
}

void PrintTo(const Found& f, std::ostream* os) { *os << f.category << ":" << f.text; }

TEST(LuhnTest, Checksums) {
  for (std::string_view good : {"4111111111111111", "5555555555554444", "378282246310005", "6011111111111117",
                                "4012888888881881", "0"}) {
    EXPECT_TRUE(LuhnValid(good)) << good;
  }
  for (std::string_view bad : {"4111111111111112", "1234567812345678", "", "41111111111111a1"}) {
    EXPECT_FALSE(LuhnValid(bad)) << bad;
  }
}

TEST(IbanTest, Checksums) {
  for (std::string_view good : {"RO49AAAA1B31007593840000", "ES9121000418450200051332", "DE89370400440532013000",
                                "GB29NWBK60161331926819", "NL91ABNA0417164300", "NO9386011117947",
                                "FR1420041010050500013M02606"}) {
    EXPECT_TRUE(IbanValid(good)) << good;
  }
  for (std::string_view bad : {"RO49AAAA1B31007593840001", "DE89370400440532013001", "GB29NWBK6016133192681",
                               "DE8937040044053201300",  // one short for Germany
                               "XX00", "ro49aaaa1b31007593840000", "RO4XAAAA1B31007593840000"}) {
    EXPECT_FALSE(IbanValid(bad)) << bad;
  }
}

TEST(DetectTest, FindsEachCategory) {
  std::string key_block =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----";
  std::string text = "Mail ana.maria.popescu@example.com, card 4111 1111 1111 1111 (exp 12/29), IBAN "
                     "RO49AAAA1B31007593840000 and DE89 3704 0044 0532 0130 00; key AKIAIOSFODNN7EXAMPLE; google "
                     "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI; " +
                     key_block + " done";
  EXPECT_EQ(FindAll(text), (std::vector<Found>{
                           {"email", "ana.maria.popescu@example.com"},
                           {"card_number", "4111 1111 1111 1111"},
                           {"iban", "RO49AAAA1B31007593840000"},
                           {"iban", "DE89 3704 0044 0532 0130 00"},
                           {"aws_access_key", "AKIAIOSFODNN7EXAMPLE"},
                           {"google_api_key", "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI"},
                           {"private_key", key_block},
                       }));
}

TEST(DetectTest, Negatives) {
  for (std::string_view text : {
           "order 4111 1111 1111 1112 shipped",           // fails the Luhn check
           "phone 0040 721 234 567",                      // too short for a card
           "IBAN RO49AAAA1B31007593840001",               // bad checksum
           "user@localhost and @handle and a@b",          // no domain with a top-level name
           "postgres://app:Tr0ub4dor&3@db.internal.example.com:5432/prod",  // URL user information
           "AKIAIOSFODNN7EXAMPL and XAKIAIOSFODNN7EXAMPLE",                 // short, or inside a word
           "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
           "RATE=1.50 × 1e3 -0 0.000100 12345678901234567890",
       }) {
    EXPECT_EQ(FindAll(text), std::vector<Found>{}) << text;
  }
}

TEST(DetectTest, CardFollowedByMoreDigitsAndUnterminatedKeys) {
  EXPECT_EQ(FindAll("4111 1111 1111 1111 12 29"), (std::vector<Found>{{"card_number", "4111 1111 1111 1111"}}));
  EXPECT_EQ(FindAll("x -----BEGIN RSA PRIVATE KEY-----\nMIIE"),
            (std::vector<Found>{{"private_key", "-----BEGIN RSA PRIVATE KEY-----\nMIIE"}}));
  // An e-mail address inside a key block is part of the block.
  std::string block = "-----BEGIN PRIVATE KEY-----\nana@example.com\n-----END PRIVATE KEY-----";
  EXPECT_EQ(FindAll(block), (std::vector<Found>{{"private_key", block}}));
}

TEST(DetectTest, LargeInputIsLinear) {
  std::string text(4 << 20, 'a');
  text += " ana@example.com";
  EXPECT_EQ(FindAll(text), (std::vector<Found>{{"email", "ana@example.com"}}));
  std::string digits(1 << 20, '1');
  EXPECT_EQ(FindAll(digits), std::vector<Found>{});
}

}  // namespace
}  // namespace ambertide::devcloud
