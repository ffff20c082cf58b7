#include "hook/hook.h"

#include <iostream>
#include <ostream>

#include "base/exact_json.h"
#include "base/flags.h"
#include "hook/agent_client.h"
#include "platform/env.h"

namespace ambertide::hook {

namespace {

constexpr std::string_view kDefaultPipe = R"(\\.\pipe\ambertide-agent)";

// Reads in to its end, but never more than one byte past the limit. False when reading failed or the
// input is over the limit.
bool ReadEvent(std::istream& in, std::string* out) {
  constexpr size_t kChunk = 64 * 1024;
  const size_t limit = kMaxEventBytes + 1;
  out->clear();
  std::string buf(kChunk, '\0');
  while (out->size() < limit) {
    size_t want = std::min(kChunk, limit - out->size());
    in.read(buf.data(), static_cast<std::streamsize>(want));
    out->append(buf.data(), static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return false;
  return out->size() <= kMaxEventBytes;
}

}  // namespace

std::string_view agentName(std::string_view v) {
  if (v == "claude-code") return "claude_code";
  if (v == "codex") return "codex";
  if (v == "cursor") return "cursor";
  if (v == "copilot") return "copilot";
  return "";
}

int Main(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err, CallFn call) {
  std::string agent;
  std::string event;
  std::string fail;
  bool managed = false;
  FlagSet fs("hook");
  std::ostream discard(nullptr);
  fs.SetOutput(&discard);
  fs.String("agent", &agent, "claude-code", "claude-code, codex, cursor or copilot");
  fs.String("event", &event, "", "the event, for Copilot");
  fs.String("fail", &fail, "closed", "closed: stop what can't be checked; open: let it through");
  fs.Bool("ambertide-managed", &managed, false, "marks an entry the agent wrote");
  auto parsed = fs.Parse(args);
  std::string_view app = agentName(agent);
  if (!parsed || !fs.Args().empty() || (fail != "closed" && fail != "open") || app.empty()) {
    err << kUsage << "\n" << std::flush;
    return 2;
  }
  bool fail_closed = fail == "closed";

  std::string data;
  bool readable = ReadEvent(in, &data);
  std::optional<json::ExactDoc> doc;
  if (readable) {
    if (auto d = json::ExactDoc::ParseFirst(data); d && d->root().is_object()) doc = std::move(*d);
  }
  if (!doc) {
    err << "ambertide: unreadable_event\n" << std::flush;
    return fail_closed ? 2 : 0;
  }
  data = std::string();  // the document holds its own copy of every text

  handler h;
  h.app = std::string(app);
  h.event = event;
  h.call = std::move(call);
  h.failClosed = fail_closed;
  if (auto answer = h.handle(doc->root())) {
    // Encoded whole before anything is written, so the assistant never sees part of an answer.
    std::string line = answer->Json();
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  }
  return 0;
}

int runHook(std::span<const std::string> args) {
  std::string pipe = platform::GetenvOr("AMBERTIDE_AGENT_PIPE");
  if (pipe.empty()) pipe = std::string(kDefaultPipe);
  CallFn call = [pipe](const Ctx& ctx, const localapi::HookIn& in) { return callAgent(ctx, pipe, in); };
  return Main(args, std::cin, std::cout, std::cerr, std::move(call));
}

}  // namespace ambertide::hook
