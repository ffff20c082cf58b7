// Release manifests as the updater reads them: any bytes either decode into a manifest or fail with an
// error, and never verify under a key without a real signature. The version order stays a strict order
// on whatever versions the manifest names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/version.h"

#define UPDATE_FUZZ_CHECK(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A key of 32 zero bytes and a signature made of the input: never a valid signature.
  UPDATE_FUZZ_CHECK(!Verify(std::string(32, '\0'), text, text));
  UPDATE_FUZZ_CHECK(!ParsePublicKey(text) || size == 44);

  auto m = DecodeManifest(text);
  if (!m) return 0;
  for (const auto& [name, artifact] : m->Artifacts) {
    auto found = ArtifactFor(*m, name);
    UPDATE_FUZZ_CHECK(found && *found == artifact);
  }
  const std::string& v = m->Version;
  UPDATE_FUZZ_CHECK(!Newer(v, v));
  for (std::string_view other : {"1.0.0", "v1.0.0-rc.1", "0.0.0", "99999999999999999999.0.0"}) {
    UPDATE_FUZZ_CHECK(!(Newer(v, other) && Newer(other, v)));
    if (!ParseVersion(v)) UPDATE_FUZZ_CHECK(!Newer(v, other) && !Newer(other, v));
  }
  return 0;
}
