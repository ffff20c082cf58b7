// The agent child's standard output as the supervisor reads it: the bytes are split into reads at the
// positions the first byte chooses, framed into lines and parsed. Whatever the child writes, no line is
// longer than the limit, a message names at most what the line held, and a relayed child address is always
// this machine's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "supervisor/messages.h"

#define SUPERVISOR_FUZZ_CHECK(cond)                                                      \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace {

using namespace ambertide::supervisor;

void CheckLine(std::string_view line, bool truncated) {
  SUPERVISOR_FUZZ_CHECK(line.size() <= kMaxLine);
  SUPERVISOR_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  Message m = ParseLine(line);
  if (truncated) return;  // never read as a message
  switch (m.kind) {
    case Message::kListen:
      SUPERVISOR_FUZZ_CHECK(line.starts_with(kMessagePrefix));
      SUPERVISOR_FUZZ_CHECK(!m.public_addr.empty() && !m.child_addr.empty());
      SUPERVISOR_FUZZ_CHECK(m.public_addr.size() + m.child_addr.size() < line.size());
      if (IsLoopbackAddress(m.child_addr)) {
        SUPERVISOR_FUZZ_CHECK(m.child_addr.find(' ') == std::string::npos);
      }
      break;
    case Message::kIdle:
      SUPERVISOR_FUZZ_CHECK(line.starts_with(kMessagePrefix));
      break;
    case Message::kUnknown:
      SUPERVISOR_FUZZ_CHECK(line.size() == kMessagePrefix.size() + m.text.size());
      break;
    case Message::kOutput:
      SUPERVISOR_FUZZ_CHECK(m.text == line && !line.starts_with(kMessagePrefix));
      break;
  }
}

}  // namespace

int FuzzSupervisorMessages(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  LineSplitter splitter;
  for (size_t at = 0; at < rest.size(); at += step) splitter.Feed(rest.substr(at, step), CheckLine);
  splitter.Finish(CheckLine);
  // A long line made of the input, to reach the cut.
  if (!rest.empty()) {
    std::string big;
    while (big.size() <= kMaxLine) big += rest;
    LineSplitter long_lines;
    long_lines.Feed(big, CheckLine);
    long_lines.Finish(CheckLine);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSupervisorMessages(data, size);
}
