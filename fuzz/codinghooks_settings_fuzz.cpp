// Fuzz target: the coding-assistant settings reader, the merges of every tool and the renderer. Checks
// that an unchanged document renders its own bytes, that every merge result renders to JSON that reads
// back, and that a second install changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codinghooks/installer.h"
#include "codinghooks/json_doc.h"
#include "codinghooks/merge.h"

namespace ch = ambertide::codinghooks;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

ch::Shape ShapeOf(const std::string& tool) {
  if (tool == "copilot") return ch::Shape::kCopilot;
  if (tool == "cursor") return ch::Shape::kCursor;
  return ch::Shape::kNested;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = ch::Read(text);
  if (!doc) return 0;
  Check(ch::Render(*doc) == text);
  if (!doc->root.is_object()) return 0;

  ch::Spec spec{.Mode = "enforce",
                .Tools = ch::Tools(),
                .Agent = "C:\\Program Files\\A\\agent.exe",
                .FailClosed = true};
  for (const auto& tool : ch::Tools()) {
    std::vector<std::string> events;
    for (const auto& ev : ch::Events(tool)) events.push_back(ev.name);
    std::vector<ch::Node> wanted = ch::WantedEntries(spec, tool);
    for (bool installing : {true, false}) {
      ch::Document copy = *doc;
      if (!ch::Merge(copy.root, ShapeOf(tool), events, installing ? wanted : std::vector<ch::Node>{},
                     installing)) {
        continue;
      }
      std::string out = ch::Render(copy);
      auto again = ch::Read(out);
      Check(again.has_value() && again->root.is_object());
      if (!installing) continue;
      ch::Document second = *again;
      Check(ch::Merge(second.root, ShapeOf(tool), events, wanted, true).has_value());
      Check(ch::Render(second) == out);
    }
  }
  return 0;
}
