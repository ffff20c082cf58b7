#include "hook/handler.h"

#include <memory>
#include <unordered_map>

#include "base/unicode.h"
#include "hook/texts.h"

namespace ambertide::hook {

namespace {

constexpr ErrorId kErrAgentRefused{"agent refused"};
constexpr ErrorId kErrUnavailable{"hook: unavailable"};

constexpr size_t kMaxTexts = 1000;
// Sum over the texts of their bytes + 8: keeps a hook_check request under the local API's line limit.
constexpr size_t kMaxTextBytes = 8323072;

// The suffix of the error in err's chain that carries id, after "<id text>: ".
std::string CodeOf(const Error& err, const ErrorId& id) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* c = e->cause();
    if (c == nullptr || c->id() != &id) continue;
    std::string_view prefix = id.text;
    const std::string& t = e->text();
    if (t.size() > prefix.size() + 2 && t.starts_with(prefix) && t.compare(prefix.size(), 2, ": ") == 0) {
      return t.substr(prefix.size() + 2);
    }
  }
  return "";
}

std::string TrimUnicode(std::string_view s) {
  // Leading and trailing white space, read per code point.
  size_t start = 0;
  size_t end = s.size();
  while (start < end) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if (c >= 0x80) n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (start + n > end || !blank(s.substr(start, n))) break;
    start += n;
  }
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xc0) == 0x80) --b;
    if (!blank(s.substr(b, end - b))) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace

Error AgentRefused(std::string code) { return Error(kErrAgentRefused).Rewrite("agent refused: " + code); }
std::string AgentRefusedCode(const Error& err) { return CodeOf(err, kErrAgentRefused); }

Error unavailable(std::string why) { return Error(kErrUnavailable).Rewrite("hook: unavailable: " + why); }
std::string unavailableWhy(const Error& err) { return CodeOf(err, kErrUnavailable); }

std::string withheldMarker(const std::vector<std::string>& blocked) {
  return "[withheld by Ambertide: it contains " + keys(blocked) + "]";
}

std::string uncheckedMarker(std::string_view why) {
  return "[withheld by Ambertide: it could not be checked (" + std::string(why) + ")]";
}

std::string couldNotCheck(std::string_view why) {
  return "Ambertide could not check this (" + std::string(why) +
         "), so it was stopped. Try again, and ask your IT team if it keeps happening.";
}

std::string withMessage(std::string text, const std::string& message) {
  if (!message.empty()) text += "\n\n" + message;
  return text;
}

std::optional<json::ExactValue> field(json::ExactValue ev, std::string_view key) { return ev.find(key); }

std::string stringField(json::ExactValue ev, std::string_view key) {
  auto v = ev.find(key);
  return v && v->is_string() ? std::string(v->text()) : std::string();
}

Verdict verdictOf(const std::vector<std::string>& texts, const checked& c) {
  Verdict v;
  auto inputs = std::make_shared<std::unordered_map<std::string, std::string>>();
  auto outputs = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& r : c.results) {
    v.blocked.insert(v.blocked.end(), r.blocked.begin(), r.blocked.end());
    v.masked.insert(v.masked.end(), r.masked.begin(), r.masked.end());
  }
  v.all = v.blocked;
  v.all.insert(v.all.end(), v.masked.begin(), v.masked.end());
  std::string marker = withheldMarker(v.blocked);
  for (size_t i = 0; i < texts.size() && i < c.results.size(); ++i) {
    const auto& r = c.results[i];
    if (r.changed(texts[i])) v.changed = true;
    (*inputs)[texts[i]] = r.output ? *r.output : texts[i];
    (*outputs)[texts[i]] = r.output ? *r.output : marker;
  }
  auto lookup = [](std::shared_ptr<std::unordered_map<std::string, std::string>> table) {
    return [table = std::move(table)](std::string_view s) -> std::string {
      auto it = table->find(std::string(s));
      return it == table->end() ? std::string(s) : it->second;
    };
  };
  v.inputs = lookup(inputs);
  v.outputs = lookup(outputs);
  return v;
}

Result<checked> handler::checkAll(std::string_view kind, const std::vector<std::string>& texts) const {
  if (texts.empty()) return checked{};
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size() + 8;
  if (texts.size() > kMaxTexts || bytes > kMaxTextBytes) return std::unexpected(unavailable("too_large"));

  Ctx ctx = Ctx::WithTimeout(Ctx::Background(), timeout);
  localapi::HookIn in{app, std::string(kind), texts};
  Result<localapi::HookOut> out = call ? call(ctx, in) : Fail("hook: no agent call");
  if (!out) {
    if (std::string code = AgentRefusedCode(out.error()); !code.empty()) {
      return std::unexpected(unavailable(code));
    }
    auto cause = ctx.Err();
    if (cause && Is(*cause, kErrDeadlineExceeded)) return std::unexpected(unavailable("timeout"));
    return std::unexpected(unavailable("agent_unreachable"));
  }
  if (out->mode != "enforce") return checked{};
  if (out->results.size() != texts.size()) return std::unexpected(unavailable("bad_answer"));
  checked c;
  for (auto& r : out->results) {
    c.results.push_back(result{std::move(r.output), std::move(r.masked), std::move(r.blocked)});
  }
  std::string message = out->message;
  if (!out->policy_url.empty()) message += " " + out->policy_url;
  c.message = TrimUnicode(message);
  return c;
}

std::optional<Out> handler::handle(json::ExactValue ev) const {
  std::string name = app == "copilot" ? event : stringField(ev, "hook_event_name");
  Result<std::optional<Out>> out = std::optional<Out>();
  if (app == "copilot") {
    out = copilot(name, ev);
  } else if (app == "claude_code") {
    out = claude(name, ev);
  } else if (app == "codex") {
    out = codex(name, ev);
  } else {
    out = cursor(name, ev);
  }
  if (out) return std::move(*out);
  std::string why = unavailableWhy(out.error());
  if (why.empty()) why = "hook_error";
  if (app == "copilot") return copilotUnchecked(name, ev, why);
  if (app == "claude_code") return claudeUnchecked(name, ev, why);
  if (app == "codex") return codexUnchecked(name, ev, why);
  return cursorUnchecked(name, ev, why);
}

}  // namespace ambertide::hook
