// A hidden popover's standard input as the tray window reads it into commands: the bytes arrive in reads of
// any size (the first input byte picks the size here); every command is one line, trimmed, within the bound,
// and the same bytes give the same commands however they were split.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tray/entry/command_lines.h"

namespace {

using ambertide::tray::entry::CommandLines;

std::vector<std::string> Split(std::string_view input, size_t step) {
  CommandLines lines;
  std::vector<std::string> out;
  auto emit = [&](std::string l) { out.push_back(std::move(l)); };
  while (!input.empty()) {
    size_t n = std::min(step, input.size());
    lines.Feed(input.substr(0, n), emit);
    input.remove_prefix(n);
  }
  lines.Finish(emit);
  return out;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambertide::fuzz::Text(data, size);
  size_t step = text.empty() ? 1 : static_cast<unsigned char>(text[0]) % 17 + 1;
  // Inputs of more than 64 bytes are repeated past the line bound, so that it is reached without huge corpus
  // files.
  std::string input(text);
  if (text.size() > 64) {
    while (input.size() <= CommandLines::kMaxCommandLine + 1) input += text;
  }
  auto whole = Split(input, input.size() + 1);
  FUZZ_CHECK(Split(input, step) == whole);
  for (const auto& line : whole) {
    FUZZ_CHECK(line.size() <= CommandLines::kMaxCommandLine);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(line.empty() || (!Space(line.front()) && !Space(line.back())));
  }
  return 0;
}
