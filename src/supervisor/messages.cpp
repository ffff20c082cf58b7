#include "supervisor/messages.h"

#include <vector>

#include "proxy/decide.h"

namespace ambertide::supervisor {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Message ParseLine(std::string_view line) {
  Message m;
  if (!line.starts_with(kMessagePrefix)) {
    m.text = std::string(line);
    return m;
  }
  std::string_view rest = line.substr(kMessagePrefix.size());
  std::vector<std::string_view> f = Fields(rest);
  if (f.size() == 3 && f[0] == "listen") {
    m.kind = Message::kListen;
    m.public_addr = std::string(f[1]);
    m.child_addr = std::string(f[2]);
  } else if (f.size() == 1 && f[0] == "idle") {
    m.kind = Message::kIdle;
  } else {
    m.kind = Message::kUnknown;
    m.text = std::string(rest);
  }
  return m;
}

bool IsLoopbackAddress(std::string_view addr) { return !addr.empty() && proxy::HostIsLoopback(addr); }

void LineSplitter::Feed(std::string_view data, const OnLine& on_line) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    // One byte more than a line may hold, so that a "\r" before the line break can still be dropped.
    size_t room = kMaxLine + 1 - line_.size();
    if (part.size() > room) {
      overflow_ = true;
      part = part.substr(0, room);
    }
    line_.append(part);
    if (nl == std::string_view::npos) return;
    Deliver(on_line);
    data.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish(const OnLine& on_line) {
  if (!line_.empty()) Deliver(on_line);
}

void LineSplitter::Deliver(const OnLine& on_line) {
  bool truncated = overflow_;
  if (!truncated && !line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.size() > kMaxLine) {
    truncated = true;
    line_.resize(kMaxLine);
  }
  on_line(line_, truncated);
  line_.clear();
  overflow_ = false;
}

}  // namespace ambertide::supervisor
