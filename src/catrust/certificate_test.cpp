#include "catrust/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catrust/testing/test_certs.h"

namespace ambertide::catrust {
namespace {

using ::testing::ElementsAre;
using testing::MakeCA;
using testing::MakeCert;
using testing::MakeLeaf;
using testing::TestCert;

TEST(DecodePemTest, FindsTheFirstWellFormedBlock) {
  const std::string kBody = "-----BEGIN THING-----\naGVs\nbG8=\n-----END THING-----\n";
  struct Case {
    std::string name;
    std::string data;
    std::optional<std::string> type, bytes, rest;
  } cases[] = {
      {"plain", kBody + "after", "THING", "hello", "after"},
      {"text before and CRLF lines",
       "junk\r\n-----BEGIN THING-----\r\naGVs\r\nbG8=\r\n-----END THING-----\r\nx", "THING", "hello", "x"},
      {"headers dropped", "-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\n\naGVsbG8=\n-----END THING-----\n",
       "THING", "hello", ""},
      {"empty body", "-----BEGIN E-----\n-----END E-----\n", "E", "", ""},
      {"bad base64 skipped", "-----BEGIN BAD-----\n@@@@\n-----END BAD-----\n" + kBody, "THING", "hello", ""},
      {"mismatched end skipped", "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n" + kBody, "THING", "hello",
       ""},
      {"begin not at line start", "x -----BEGIN THING-----\naGVsbG8=\n-----END THING-----\n", {}, {}, {}},
      {"no end", "-----BEGIN THING-----\naGVsbG8=\n", {}, {}, {}},
      {"nothing", "hello", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto got = DecodePem(c.data);
    ASSERT_EQ(got.has_value(), c.type.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->block.type, *c.type) << c.name;
    EXPECT_EQ(got->block.bytes, *c.bytes) << c.name;
    EXPECT_EQ(got->rest, *c.rest) << c.name;
  }
}

TEST(EncodePemTest, WritesTheStandardFormThatOpenSslWrites) {
  TestCert ca = MakeCA("Encode CA");
  EXPECT_EQ(EncodePem("CERTIFICATE", ca.der), ca.pem);
  auto back = DecodePem(ca.pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->block.bytes, ca.der);
  std::string line;
  for (int i = 0; i < 16; ++i) line += "YWFh";
  EXPECT_EQ(EncodePem("X", std::string(49, 'a')), "-----BEGIN X-----\n" + line + "\nYQ==\n-----END X-----\n");
  EXPECT_EQ(EncodePem("X", ""), "-----BEGIN X-----\n-----END X-----\n");
}

TEST(ParseCertificateTest, ReadsTheFieldsAndRefusesOtherBytes) {
  TestCert ca = MakeCA("Parse CA");
  auto cert = ParseCertificate(ca.der);
  ASSERT_TRUE(cert) << cert.error().text();
  EXPECT_EQ(cert->subject, "CN=Parse CA, O=Ambertide Test");
  EXPECT_TRUE(cert->is_ca);
  auto now = std::chrono::system_clock::now();
  EXPECT_LT(cert->not_before, now);
  EXPECT_GT(cert->not_after, now + std::chrono::days(364));
  EXPECT_LT(cert->not_after, now + std::chrono::days(366));

  // Roots that never expire say 9999 (here about 9000): past what the clock holds, the date becomes its end.
  auto forever = ParseCertificate(MakeCert({.cn = "forever", .not_after_days = 365L * 7000}).der);
  ASSERT_TRUE(forever) << forever.error().text();
  EXPECT_EQ(forever->not_after, std::chrono::system_clock::time_point::max());

  EXPECT_FALSE(ParseCertificate(MakeLeaf(ca).der)->is_ca);
  EXPECT_FALSE(ParseCertificate(MakeCert({.cn = "no bc", .basic_constraints = ""}).der)->is_ca);

  struct Case {
    std::string name, der, error;
  } cases[] = {
      {"garbage", "garbage", "x509: malformed certificate"},
      {"truncated", ca.der.substr(0, 100), "x509: malformed certificate"},
      {"trailing", ca.der + std::string(1, '\0'), "x509: trailing data after the certificate"},
  };
  for (const Case& c : cases) {
    auto r = ParseCertificate(c.der);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(ParsePemCertificatesTest, KeepsEveryCertificateThatParses) {
  TestCert a = MakeCA("A");
  TestCert b = MakeLeaf(a);
  std::string data =
      "bundle\n" + a.pem + EncodePem("PRIVATE KEY", "k") + EncodePem("CERTIFICATE", "bad") + b.pem;
  std::vector<std::string> ders;
  for (const Certificate& c : ParsePemCertificates(data)) ders.push_back(c.der);
  EXPECT_THAT(ders, ElementsAre(a.der, b.der));
  EXPECT_TRUE(ParsePemCertificates("no pem").empty());
}

TEST(DigestTest, HexFormsOfTheFingerprints) {
  EXPECT_EQ(Sha1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ambertide::catrust
