#include "hook/texts.h"

#include <algorithm>
#include <unordered_set>

#include "base/json_writer.h"

namespace ambertide::hook {

std::vector<std::string> stringsOf(json::ExactValue value, KeySet skip) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  auto take = [&](json::ExactValue v) {
    if (!v.is_string() || blank(v.text())) return;
    if (seen.insert(v.text()).second) out.emplace_back(v.text());
  };
  struct Frame {
    json::ExactValue v;
    std::vector<uint32_t> order;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](json::ExactValue v) {
    if (v.is_array()) {
      stack.push_back(Frame{v, {}, 0});
    } else if (v.is_object()) {
      stack.push_back(Frame{v, sortedMembers(v), 0});
    } else {
      take(v);
    }
  };
  if (contains(skip, "")) return out;
  enter(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v.is_array()) {
      if (f.next == f.v.size()) {
        stack.pop_back();
        continue;
      }
      enter(f.v.at(f.next++));
      continue;
    }
    if (f.next == f.order.size()) {
      stack.pop_back();
      continue;
    }
    uint32_t m = f.order[f.next++];
    if (contains(skip, f.v.key(m))) continue;
    enter(f.v.value(m));  // may grow the stack: f is not used after this
  }
  return out;
}

Out replace(json::ExactValue value, Swap swap, KeySet skip) { return Out::Rewrite(value, std::move(swap), skip); }

std::vector<std::string> patchAddedLines(std::string_view patch) {
  std::string text;
  text.reserve(patch.size());
  for (size_t i = 0; i < patch.size(); ++i) {
    if (patch[i] == '\r' && i + 1 < patch.size() && patch[i + 1] == '\n') continue;
    text += patch[i];
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.starts_with('+')) {
      std::string rest(line.substr(1));
      if (!blank(rest) && seen.insert(rest).second) out.push_back(std::move(rest));
    }
    start = end + 1;
  }
  return out;
}

std::string maskPatch(std::string_view patch, const Swap& swap) {
  std::string out;
  out.reserve(patch.size());
  size_t start = 0;
  while (start < patch.size()) {
    size_t nl = patch.find('\n', start);
    size_t end = nl == std::string_view::npos ? patch.size() : nl + 1;
    std::string_view piece = patch.substr(start, end - start);
    start = end;
    if (!piece.starts_with('+')) {
      out.append(piece);
      continue;
    }
    std::string_view rest = piece.substr(1);
    size_t cut = rest.size();
    while (cut > 0 && (rest[cut - 1] == '\r' || rest[cut - 1] == '\n')) --cut;
    std::string_view body = rest.substr(0, cut);
    out += '+';
    if (swap && !blank(body)) {
      out += swap(body);
    } else {
      out.append(body);
    }
    out.append(rest.substr(cut));
  }
  return out;
}

std::optional<ParsedObject> parseObject(std::string_view s) {
  size_t used = 0;
  auto doc = json::ExactDoc::ParseFirst(s, &used);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  // Nothing but the end, or the end of an enclosing array or object, may follow the object.
  size_t i = s.find_first_not_of(" \t\r\n", used);
  if (i != std::string_view::npos && s[i] != ']' && s[i] != '}') return std::nullopt;
  return ParsedObject{std::make_shared<const json::ExactDoc>(std::move(*doc))};
}

CopilotArgs copilotArgs(std::optional<json::ExactValue> toolArgs) {
  CopilotArgs out;
  if (!toolArgs) return out;
  if (toolArgs->is_object()) {
    out.object = *toolArgs;
  } else if (toolArgs->is_string()) {
    if (auto parsed = parseObject(toolArgs->text())) {
      out.parsed = std::move(parsed);
      out.object = out.parsed->value();
    } else {
      out.raw = std::string(toolArgs->text());
    }
  }
  return out;
}

namespace {

// An object of our own making; its text always parses, and {} stands in should it ever not.
ParsedObject OwnObject(const std::string& json) {
  auto doc = json::ExactDoc::ParseFirst(json);
  if (!doc || !doc->root().is_object()) doc = json::ExactDoc::ParseFirst("{}");
  return ParsedObject{std::make_shared<const json::ExactDoc>(std::move(*doc))};
}

}  // namespace

McpOutput mcpOutput(std::optional<json::ExactValue> toolOutput) {
  McpOutput out;
  if (toolOutput && toolOutput->is_object()) {
    out.object = *toolOutput;
    return out;
  }
  if (toolOutput && toolOutput->is_string()) {
    if (auto parsed = parseObject(toolOutput->text())) {
      out.parsed = std::move(parsed);
      return out;
    }
    return mcpTextOutput(toolOutput->text());
  }
  out.parsed = OwnObject("{}");
  return out;
}

McpOutput mcpTextOutput(std::string_view text) {
  McpOutput out;
  out.parsed = OwnObject(R"({"content":[{"type":"text","text":)" + json::QuoteString(text) + "}]}");
  out.wrapped = true;
  return out;
}

std::string asText(const Out& value) {
  if (auto s = value.AsString()) return *s;
  return value.Json();
}

std::string keys(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  if (labels.empty()) return "sensitive data";
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

std::string promptBlocked(const std::vector<std::string>& labels) {
  return "Ambertide blocked this prompt: it contains " + keys(labels) +
         ". Remove that data (or reference it indirectly) and send it again.";
}

}  // namespace ambertide::hook
