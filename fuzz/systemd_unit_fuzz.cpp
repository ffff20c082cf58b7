// An existing unit file, as "install-service" reads and rewrites it, and the answers of "systemctl show".
// The input's first byte picks where to split it into a unit and a value. Whatever the file holds, an update
// leaves exactly the values installation owns readable back, and lines it does not own are kept.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/systemd_unit.h"

#define SYSTEMD_FUZZ_CHECK(cond)                                                         \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace {

using namespace ambertide::platform::systemd;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

int FuzzSystemdUnit(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  std::string_view unit = in.substr(0, cut);
  std::string_view word = in.substr(cut);

  (void)ParseShow(in);
  (void)GetKey(unit, "Service", "ExecStart");

  UnitSettings s;
  s.display_name = "Ambertide Agent";
  s.description = "Steers this device's AI traffic to Ambertide, where prompts are masked.";
  s.exec_start = CommandLine("/opt/ambertide/ambertide-agent", {"-system-proxy"});
  std::string updated = SetRecovery(UpdateUnit(unit, s), 1000);
  SYSTEMD_FUZZ_CHECK(GetKey(updated, "Unit", "Description") == s.display_name);
  SYSTEMD_FUZZ_CHECK(GetKey(updated, "Service", "ExecStart") == s.exec_start);
  SYSTEMD_FUZZ_CHECK(GetKey(updated, "Service", "Restart") == "on-failure");
  SYSTEMD_FUZZ_CHECK(GetKey(updated, "Install", "WantedBy") == "multi-user.target");
  // Updating twice changes nothing more.
  SYSTEMD_FUZZ_CHECK(SetRecovery(UpdateUnit(updated, s), 1000) == updated);

  // Any word stays one word on one line once quoted.
  std::string quoted = QuoteWord(word);
  SYSTEMD_FUZZ_CHECK(!HasLineBreak(quoted));
  SYSTEMD_FUZZ_CHECK(!HasLineBreak(QuoteWord(word, false)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSystemdUnit(data, size);
}
