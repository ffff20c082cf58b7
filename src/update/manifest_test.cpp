#include "update/manifest.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "update/test_release.h"

namespace ambertide::update {
namespace {

using testing::ReleaseSigner;

TEST(ParsePublicKeyTest, NeedsStandardBase64OfThirtyTwoBytes) {
  ReleaseSigner signer;
  auto key = ParsePublicKey(signer.KeyBase64());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, signer.Key());
  for (std::string bad :
       {std::string(""), std::string("not base64"), Base64Encode(std::string(31, 'k')),
        Base64Encode(std::string(33, 'k')), Base64Encode(std::string(32, 'k'), kRawUrlBase64)}) {
    auto r = ParsePublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "update: bad public key");
    EXPECT_TRUE(Is(r.error(), kErrBadPublicKey));
  }
}

TEST(VerifyTest, AcceptsOnlyTheReleaseKeysSignatureOverTheExactBytes) {
  ReleaseSigner signer, other;
  const std::string manifest = R"({"version":"1.2.3","artifacts":{}})";
  const std::string sig = signer.Signature(manifest);
  EXPECT_TRUE(Verify(signer.Key(), manifest, sig));
  EXPECT_TRUE(Verify(signer.Key(), manifest, sig + "\n")) << "trailing line break";
  EXPECT_TRUE(Verify(signer.Key(), manifest, "  " + sig + "\r\n")) << "surrounding white space";

  auto raw = Base64Decode(sig);
  ASSERT_TRUE(raw);
  struct Case {
    std::string name;
    PublicKey key;
    std::string manifest;
    std::string signature;
  };
  const Case cases[] = {
      {"another key", other.Key(), manifest, sig},
      {"changed manifest", signer.Key(), manifest + " ", sig},
      {"signature of other bytes", signer.Key(), manifest, signer.Signature(manifest + "x")},
      {"empty signature", signer.Key(), manifest, ""},
      {"not base64", signer.Key(), manifest, "!!" + sig},
      {"url-safe base64", signer.Key(), manifest, Base64Encode(*raw, kRawUrlBase64) + "x"},
      {"63 bytes", signer.Key(), manifest, Base64Encode(raw->substr(0, 63))},
      {"65 bytes", signer.Key(), manifest, Base64Encode(*raw + "x")},
      {"no key", PublicKey(), manifest, sig},
      {"short key", signer.Key().substr(0, 31), manifest, sig},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.key, c.manifest, c.signature);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), "update: manifest signature does not verify") << c.name;
  }
}

TEST(DecodeManifestTest, ReadsVersionAndArtifacts) {
  auto m = DecodeManifest(R"({"version":"1.2.3","notes":"x","artifacts":{
      "windows_amd64":{"url":"https://dl.example/a.exe","sha256":"AB12","size":42,"extra":true},
      "linux_amd64":{"url":"https://dl.example/a","sha256":"cd","size":7}}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.2.3");
  ASSERT_EQ(m->Artifacts.size(), 2u);
  EXPECT_EQ(ArtifactFor(*m, "windows_amd64"), (Artifact{"https://dl.example/a.exe", "AB12", 42}));
  EXPECT_EQ(ArtifactFor(*m, "linux_amd64"), (Artifact{"https://dl.example/a", "cd", 7}));
  EXPECT_FALSE(ArtifactFor(*m, "darwin_arm64"));
}

TEST(DecodeManifestTest, RefusesWrongTypes) {
  for (std::string_view bad : {
           R"([])",
           R"("1.2.3")",
           R"({"version":1})",
           R"({"version":"1.2.3","artifacts":[]})",
           R"({"version":"1.2.3","artifacts":{"linux_amd64":"https://x"}})",
           R"({"version":"1.2.3","artifacts":{"linux_amd64":{"size":"12"}}})",
           R"({"version":"1.2.3","artifacts":{"linux_amd64":{"size":1.5}}})",
           R"({"version":"1.2.3"} trailing)",
           R"({"version":)",
       }) {
    EXPECT_FALSE(DecodeManifest(bad)) << bad;
  }
}

TEST(DecodeOfferTest, DecodesTheManifestBytes) {
  const std::string manifest = R"({"version":"2.0.0"})";
  auto o = DecodeOffer(R"({"manifest":")" + Base64Encode(manifest) + R"(","signature":"c2ln"})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Manifest, manifest);
  EXPECT_EQ(o->Signature, "c2ln");
}

TEST(DecodeOfferTest, NamesWhatFailed) {
  auto bad_json = DecodeOffer("{");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().text().starts_with("update offer: ")) << bad_json.error().text();
  auto wrong_type = DecodeOffer(R"({"manifest":5})");
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().text().starts_with("update offer: ")) << wrong_type.error().text();
  auto bad_base64 = DecodeOffer(R"({"manifest":"%%%","signature":""})");
  ASSERT_FALSE(bad_base64);
  EXPECT_EQ(bad_base64.error().text(), "update offer: manifest: illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace ambertide::update
