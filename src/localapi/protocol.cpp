#include "localapi/protocol.h"

#include <algorithm>

#include "localapi/backend.h"
#include "platform/env.h"

namespace ambertide::localapi {

namespace {

struct OpRule {
  std::string_view name;
  int window_seconds;
};

constexpr OpRule kOps[] = {
    {"status", 0},      {"activity", 0},   {"events", 0},       {"sync_policy", 10},  {"check_update", 10},
    {"diagnostics", 0}, {"bundle", 0},     {"sign_in_user", 2}, {"sign_out_user", 2}, {"enroll_sign_in", 2},
    {"trust_ca", 10},   {"pause", 2},      {"resume", 0},       {"warn", 0},          {"warn_answer", 2},
    {"feedback", 2},    {"hook_check", 0}, {"report", 0},
};

constexpr std::string_view kHookApps[] = {"claude_code", "codex", "cursor", "copilot"};
constexpr std::string_view kHookEvents[] = {"prompt", "tool_input", "tool_output", "file_read"};
constexpr size_t kMaxHookInputs = 1000;

const OpRule* Find(std::string_view op) {
  for (const auto& r : kOps) {
    if (r.name == op) return &r;
  }
  return nullptr;
}

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidHook(const HookIn& h) {
  if (!OneOf(h.app, kHookApps) || !OneOf(h.event, kHookEvents)) return false;
  if (h.inputs.empty() || h.inputs.size() > kMaxHookInputs) return false;
  return std::none_of(h.inputs.begin(), h.inputs.end(), [](const std::string& s) { return s.empty(); });
}

}  // namespace

std::string PipeName() {
  std::string name = platform::GetenvOr(kPipeEnv);
  return name.empty() ? std::string(kDefaultPipeName) : name;
}

bool KnownOp(std::string_view op) { return Find(op) != nullptr; }

std::chrono::seconds RateWindow(std::string_view op) {
  const OpRule* r = Find(op);
  return std::chrono::seconds(r ? r->window_seconds : 0);
}

bool ValidUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool ValidRequest(const Request& req) {
  const std::string_view op = req.op;
  if (!KnownOp(op)) return false;
  if (op == "activity") return !req.since.empty() && ParseRFC3339(req.since).has_value();
  if (op == "sign_in_user" || op == "enroll_sign_in")
    return req.sign_in && !req.sign_in->access_token.empty();
  if (op == "pause") return req.pause && !req.pause->code.empty();
  if (op == "warn") return req.warn && ValidUUID(req.warn->id);
  if (op == "warn_answer") return req.warn && ValidUUID(req.warn->id) && !req.warn->choice.empty();
  if (op == "feedback") return req.feedback && req.feedback->event > 0 && !req.feedback->rule.empty();
  if (op == "hook_check") return req.hook && ValidHook(*req.hook);
  if (op == "report") return req.report && !req.report->description.empty() && !req.report->category.empty();
  return true;
}

std::string CodeFor(const Error& err) {
  if (std::string code = RefusedCode(err); !code.empty()) return code;
  if (Is(err, kErrNotManaged)) return std::string(kNotManaged);
  if (Is(err, kErrDisabled)) return std::string(kDisabled);
  return std::string(kUnavailable);
}

size_t RequestReader::NextReadSize() const { return std::min(kReadChunk, kMaxLine - total_); }

size_t RequestReader::request_size() const {
  return !line_.empty() && line_.back() == '\n' ? line_.size() - 1 : line_.size();
}

RequestReader::State RequestReader::Feed(std::string_view bytes) {
  total_ += bytes.size();
  size_t lf = bytes.find('\n');
  if (discarding_) {
    if (lf != std::string_view::npos || total_ >= kMaxLine) return State::kBusy;
    return State::kMore;
  }
  line_.append(bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf + 1));
  if (!asked_ && request_size() > kMaxRequest) {
    asked_ = true;
    slot_taken_ = take_slot_();
    if (!slot_taken_) {
      discarding_ = true;
      line_.clear();
      line_.shrink_to_fit();
      if (lf != std::string_view::npos || total_ >= kMaxLine) return State::kBusy;
      return State::kMore;
    }
  }
  if (lf != std::string_view::npos) return State::kLine;
  if (total_ >= kMaxLine) return State::kTooLarge;
  return State::kMore;
}

RequestReader::State RequestReader::End() {
  if (discarding_) return State::kBusy;
  if (total_ >= kMaxLine) return State::kTooLarge;
  return line_.empty() ? State::kNothing : State::kLine;
}

}  // namespace ambertide::localapi
