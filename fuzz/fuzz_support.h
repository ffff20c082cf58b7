// Small helpers shared by the fuzz targets: the input as text, a check that stops the run loudly when a
// property of the code under test does not hold (a finding like a crash), and the steering configuration the
// proxy targets decide with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace ambertide::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// A validated configuration that steers a few exact and wildcard hosts on port 443.
inline const config::Config& SteeringConfig(bool developer_tools) {
  static const config::Config* configs[2] = {nullptr, nullptr};
  const config::Config*& c = configs[developer_tools ? 1 : 0];
  if (c == nullptr) {
    auto* cfg = new config::Config();
    cfg->ForwardProxy = "http://127.0.0.1:9";
    cfg->Key = "at_fuzz";
    cfg->Hosts = {"api.openai.com", "*.ai.example", "127.0.0.1"};
    cfg->DeveloperTools = developer_tools;
    FUZZ_CHECK(cfg->Validate());
    c = cfg;
  }
  return *c;
}

}  // namespace ambertide::fuzz
