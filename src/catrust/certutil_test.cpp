#include "catrust/certutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cert_store.h"

namespace ambertide::catrust {
namespace {

using ::testing::ElementsAre;

// What certutil prints (with CR LF line ends) for the runs the store makes.
constexpr std::string_view kAddOk =
    "Root \"Trusted Root Certification Authorities\"\r\n"
    "Signature matches Public Key\r\n"
    "Certificate \"Example Org Proxy CA\" added to store.\r\n"
    "CertUtil: -addstore command completed successfully.\r\n";
constexpr std::string_view kAddDenied =
    "Root \"Trusted Root Certification Authorities\"\r\n"
    "CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\r\n"
    "CertUtil: Access is denied.\r\n";
constexpr std::string_view kDelNotFound =
    "Root \"Trusted Root Certification Authorities\"\r\n"
    "CertUtil: -delstore command FAILED: 0x80092004 (-2146885628 CRYPT_E_NOT_FOUND)\r\n"
    "CertUtil: Cannot find object or property.\r\n";
constexpr std::string_view kDelOk =
    "Root \"Trusted Root Certification Authorities\"\r\n"
    "================ Certificate 7 ================\r\n"
    "Serial Number: 3a1f0c9e55d2b7a4\r\n"
    "Issuer: CN=Example Org Proxy CA, O=Example Org\r\n"
    " NotBefore: 1/15/2024 9:00 AM\r\n"
    " NotAfter: 1/15/2034 9:00 AM\r\n"
    "Subject: CN=Example Org Proxy CA, O=Example Org\r\n"
    "Signature matches Public Key\r\n"
    "Root Certificate: Subject matches Issuer\r\n"
    "Cert Hash(sha1): 5f3a2c7d9e0b1a4c6d8e2f0a3b5c7d9e1f2a4b6c\r\n"
    "Deleting Certificate 7\r\n"
    "CertUtil: -delstore command completed successfully.\r\n";
// A German system: labels and status lines translated, the console code page's "ü" (0x81) in the text.
constexpr std::string_view kGermanAddFailed =
    "CertUtil: -addstore-Befehl ist FEHLGESCHLAGEN: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)\r\n"
    "CertUtil: Die angegebene Datei wurde nicht gefunden. Pr\x81"
    "fen Sie den Pfad.\r\n";

constexpr std::string_view kStoreListing =
    "Root \"Trusted Root Certification Authorities\"\r\n"
    "================ Certificate 0 ================\r\n"
    "Serial Number: 79ad16a14aa0a5ad4c7358f407132e65\r\n"
    "Issuer: CN=Microsoft Root Certificate Authority, DC=microsoft, DC=com\r\n"
    " NotBefore: 5/9/2001 4:19 PM\r\n"
    " NotAfter: 5/9/2021 4:28 PM\r\n"
    "Subject: CN=Microsoft Root Certificate Authority, DC=microsoft, DC=com\r\n"
    "CA Version: V0.0\r\n"
    "Signature matches Public Key\r\n"
    "Root Certificate: Subject matches Issuer\r\n"
    "Cert Hash(sha1): cdd4eeae6000ac7f40c3802c171e30148030c072\r\n"
    "No key provider information\r\n"
    "Cannot find the certificate and private key for decryption.\r\n"
    "\r\n"
    "================ Certificate 1 ================\r\n"
    "Serial Number: 00\r\n"
    "Issuer: OU=Copyright (c) 1997 Microsoft Corp., OU=Microsoft Corporation, CN=Microsoft Root Authority\r\n"
    " NotBefore: 1/10/1997 12:00 AM\r\n"
    " NotAfter: 12/31/2020 12:00 AM\r\n"
    "Subject: OU=Copyright (c) 1997 Microsoft Corp., OU=Microsoft Corporation, CN=Microsoft Root "
    "Authority\r\n"
    "Signature matches Public Key\r\n"
    "Root Certificate: Subject matches Issuer\r\n"
    "Cert Hash(sha1): a4 3a 6c 34 a1 6a 59 d5 a0 b0 d8 30 a7 de 34 b7 8f 6b 2f 61\r\n"
    "No key provider information\r\n"
    "\r\n"
    "================ Certificate 2 ================\r\n"
    "Serial Number: 01\r\n"
    "Subject: CN=Broken Entry\r\n"
    "Cert Hash(sha1): not-a-hash\r\n"
    "\r\n"
    "================ Certificate 3 ================\r\n"
    "Serial Number: 3a1f0c9e55d2b7a4\r\n"
    "Issuer: CN=Example Org Proxy CA, O=Example Org\r\n"
    " NotBefore: 1/15/2024 9:00 AM\r\n"
    " NotAfter: 1/15/2034 9:00 AM\r\n"
    "Subject: CN=Example Org Proxy CA, O=Example Org\r\n"
    "Cert Hash(sha1): 5f3a2c7d9e0b1a4c6d8e2f0a3b5c7d9e1f2a4b6c\r\n"
    "CertUtil: -store command completed successfully.\r\n";

TEST(CertutilTest, CommandLines) {
  EXPECT_EQ(CertutilPath("C:\\Windows\\System32").filename(), "certutil.exe");
  EXPECT_EQ(CertutilPath("/sys32"), std::filesystem::path("/sys32/certutil.exe"));
  EXPECT_THAT(AddStoreArgs("C:\\ProgramData\\Ambertide\\org-ca.pem"),
              ElementsAre("-addstore", "-f", "Root", "C:\\ProgramData\\Ambertide\\org-ca.pem"));
  EXPECT_THAT(DelStoreArgs("5F3A2C7D9E0B1A4C6D8E2F0A3B5C7D9E1F2A4B6C"),
              ElementsAre("-delstore", "Root", "5F3A2C7D9E0B1A4C6D8E2F0A3B5C7D9E1F2A4B6C"));
  EXPECT_THAT(ListStoreArgs(), ElementsAre("-store", "Root"));
}

TEST(CertutilTest, DecodeOutputGivesTrimmedUtf8WithLineFeeds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  a\r\nb\rc\n\r\n", "a\nb\nc"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x92",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x92"},
      {"Pr\x81"
       "fen",
       "Pr\xEF\xBF\xBD"
       "fen"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeOutput(c.in), c.want) << c.in;
}

TEST(CertutilTest, RunStatusGivesTheErrorTexts) {
  auto add = AddStoreArgs("C:\\ProgramData\\Ambertide\\org-ca.pem");
  auto del = DelStoreArgs("5F3A2C7D9E0B1A4C6D8E2F0A3B5C7D9E1F2A4B6C");
  EXPECT_TRUE(RunStatus(add, {.exit_code = 0, .output = std::string(kAddOk)}));
  EXPECT_TRUE(RunStatus(del, {.exit_code = 0, .output = std::string(kDelOk)}));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    CertutilRun run;
    std::string text;
    bool not_found;
  } cases[] = {
      {"denied",
       add,
       {.exit_code = static_cast<int>(0x80070005), .output = std::string(kAddDenied)},
       "certutil -addstore: Root \"Trusted Root Certification Authorities\"\n"
       "CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\n"
       "CertUtil: Access is denied.",
       false},
      {"not started",
       add,
       {.start_error = "CreateProcess: The system cannot find the file specified."},
       "certutil -addstore: CreateProcess: The system cannot find the file specified.",
       false},
      {"not found",
       del,
       {.exit_code = static_cast<int>(0x80092004), .output = std::string(kDelNotFound)},
       "certutil -delstore: Root \"Trusted Root Certification Authorities\"\n"
       "CertUtil: -delstore command FAILED: 0x80092004 (-2146885628 CRYPT_E_NOT_FOUND)\n"
       "CertUtil: Cannot find object or property.",
       true},
      {"delete denied",
       del,
       {.exit_code = 5, .output = "CertUtil: -delstore command FAILED: 0x80070005 (x)"},
       "certutil -delstore: CertUtil: -delstore command FAILED: 0x80070005 (x)",
       false},
      {"add not found is no delete",
       add,
       {.exit_code = static_cast<int>(0x80092004),
        .output = "CertUtil: -addstore command FAILED: 0x80092004"},
       "certutil -addstore: CertUtil: -addstore command FAILED: 0x80092004",
       false},
  };
  for (const Case& c : cases) {
    auto st = RunStatus(c.args, c.run);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.text) << c.name;
    EXPECT_EQ(Is(st.error(), platform::kErrCertNotFound), c.not_found) << c.name;
  }
}

TEST(CertutilTest, ParseOutcomeReadsTheLastStatus) {
  struct Case {
    std::string name;
    std::string_view output;
    std::optional<CertutilOutcome> want;
  } cases[] = {
      {"added", kAddOk, CertutilOutcome{.command = "-addstore", .succeeded = true}},
      {"deleted", kDelOk, CertutilOutcome{.command = "-delstore", .succeeded = true}},
      {"denied", kAddDenied,
       CertutilOutcome{.command = "-addstore",
                       .hresult = 0x80070005,
                       .symbol = "ERROR_ACCESS_DENIED",
                       .message = "Access is denied."}},
      {"not found", kDelNotFound,
       CertutilOutcome{.command = "-delstore",
                       .hresult = kCryptENotFound,
                       .symbol = "CRYPT_E_NOT_FOUND",
                       .message = "Cannot find object or property."}},
      {"german", kGermanAddFailed,
       CertutilOutcome{.command = "-addstore",
                       .hresult = 0x80070002,
                       .symbol = "ERROR_FILE_NOT_FOUND",
                       .message = "Die angegebene Datei wurde nicht gefunden. Pr\x81"
                                  "fen Sie den Pfad."}},
      {"no status", "Root \"Trusted Root Certification Authorities\"\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseOutcome(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->command, c.want->command) << c.name;
    EXPECT_EQ(got->succeeded, c.want->succeeded) << c.name;
    EXPECT_EQ(got->hresult, c.want->hresult) << c.name;
    EXPECT_EQ(got->symbol, c.want->symbol) << c.name;
    EXPECT_EQ(got->message, c.want->message) << c.name;
  }
}

TEST(CertutilTest, ParseStoreListingReadsEveryEntryWithAHash) {
  auto entries = ParseStoreListing(kStoreListing);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].index, 0);
  EXPECT_EQ(entries[0].fingerprint, "CDD4EEAE6000AC7F40C3802C171E30148030C072");
  EXPECT_EQ(entries[0].subject, "CN=Microsoft Root Certificate Authority, DC=microsoft, DC=com");
  EXPECT_EQ(entries[0].issuer, entries[0].subject);
  EXPECT_EQ(entries[0].serial, "79ad16a14aa0a5ad4c7358f407132e65");
  EXPECT_EQ(entries[0].not_before, "5/9/2001 4:19 PM");
  EXPECT_EQ(entries[0].not_after, "5/9/2021 4:28 PM");
  EXPECT_EQ(entries[1].index, 1);
  EXPECT_EQ(entries[1].fingerprint, "A43A6C34A16A59D5A0B0D830A7DE34B78F6B2F61");  // older spaced form
  EXPECT_EQ(entries[1].subject,
            "OU=Copyright (c) 1997 Microsoft Corp., OU=Microsoft Corporation, CN=Microsoft Root Authority");
  EXPECT_EQ(entries[2].index, 3);  // entry 2 has no readable hash
  EXPECT_EQ(entries[2].fingerprint, "5F3A2C7D9E0B1A4C6D8E2F0A3B5C7D9E1F2A4B6C");
  EXPECT_EQ(entries[2].subject, "CN=Example Org Proxy CA, O=Example Org");

  // Localized labels: the hash is still found.
  auto german = ParseStoreListing(
      "================ Zertifikat 0 ================\r\n"
      "Seriennummer: 01\r\n"
      "Antragsteller: CN=Example Org Proxy CA\r\n"
      "Zertifikathash(sha1): 5f3a2c7d9e0b1a4c6d8e2f0a3b5c7d9e1f2a4b6c\r\n");
  ASSERT_EQ(german.size(), 1u);
  EXPECT_EQ(german[0].index, 0);
  EXPECT_EQ(german[0].fingerprint, "5F3A2C7D9E0B1A4C6D8E2F0A3B5C7D9E1F2A4B6C");
  EXPECT_TRUE(ParseStoreListing(kAddOk).empty());

  // An index too large for a number is unknown, not a failure of the whole listing.
  auto huge = ParseStoreListing("================ Certificate 99999999999999999999 ================\r\n"
                                "Cert Hash(sha1): 5f3a2c7d9e0b1a4c6d8e2f0a3b5c7d9e1f2a4b6c\r\n");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].index, -1);
  EXPECT_EQ(huge[0].fingerprint, "5F3A2C7D9E0B1A4C6D8E2F0A3B5C7D9E1F2A4B6C");
}

}  // namespace
}  // namespace ambertide::catrust
