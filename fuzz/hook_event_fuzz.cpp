// The hook command's standard input: any bytes, read as the event of one of the four assistants (chosen
// by the first byte, with the fail mode and the agent's way of answering). Whatever comes, the command
// exits 0 or 2 and prints nothing or exactly one JSON object on one line.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/exact_json.h"
#include "hook/hook.h"

namespace {

#define HOOK_FUZZ_CHECK(cond) \
  do {                        \
    if (!(cond)) std::abort(); \
  } while (0)

ambertide::Result<ambertide::localapi::HookOut> Answer(int how, const ambertide::localapi::HookIn& in) {
  using namespace ambertide;
  localapi::HookOut out;
  switch (how) {
    case 0:  // enforce: texts starting with 'B' are blocked, odd-length ones masked
      out.mode = "enforce";
      for (const auto& t : in.inputs) {
        localapi::HookResult r;
        if (!t.empty() && t[0] == 'B') {
          r.blocked = {"secret"};
        } else if (t.size() % 2 == 1) {
          r.output = "at_mask_1<&>" + t.substr(t.size() / 2);
          r.masked = {"email", "card_number"};
        } else {
          r.output = t;
        }
        out.results.push_back(std::move(r));
      }
      out.message = "Ask IT.";
      out.policy_url = "https://example.com/ai";
      return out;
    case 1:
      out.mode = "monitor";
      return out;
    case 2:
      return std::unexpected(hook::AgentRefused("rate_limited"));
    default:
      out.mode = "enforce";  // one result short
      for (size_t i = 1; i < in.inputs.size(); ++i) out.results.push_back({in.inputs[i], {}, {}, {}});
      return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambertide;
  if (size == 0) return 0;
  static const char* kAgents[] = {"claude-code", "codex", "cursor", "copilot"};
  static const char* kCopilotEvents[] = {"preToolUse", "postToolUse", "userPromptTransformed", "sessionStart"};
  uint8_t sel = data[0];
  std::vector<std::string> args = {"--agent", kAgents[sel & 3], "--fail", (sel & 4) ? "open" : "closed"};
  if ((sel & 3) == 3) args.insert(args.end(), {"--event", kCopilotEvents[(sel >> 3) & 3]});
  int how = (sel >> 5) & 3;
  hook::CallFn call = [how](const Ctx&, const localapi::HookIn& in) { return Answer(how, in); };

  std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  std::ostringstream out;
  std::ostringstream err;
  int code = hook::Main(args, in, out, err, call);
  HOOK_FUZZ_CHECK(code == 0 || code == 2);
  std::string printed = out.str();
  if (printed.empty()) return 0;
  HOOK_FUZZ_CHECK(printed.back() == '\n');
  HOOK_FUZZ_CHECK(printed.find('\n') == printed.size() - 1);
  size_t used = 0;
  auto doc = json::ExactDoc::ParseFirst(printed, &used);
  HOOK_FUZZ_CHECK(doc && doc->root().is_object());
  HOOK_FUZZ_CHECK(used == printed.size() - 1);
  return 0;
}
