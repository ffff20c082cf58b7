// For the hook command's tests: an agent that checks texts with a few fixed rules (known sample values
// masked or blocked), records every request, and can answer in another mode, with a notice, with a wrong
// number of results, or fail.
#pragma once

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hook/handler.h"
#include "hook/hook.h"

namespace ambertide::hook::testing {

struct Rule {
  std::string find;
  std::string label;
  std::string mask;  // empty: the label blocks the text
};

inline std::vector<Rule> DefaultRules() {
  return {
      {"ana.maria.popescu@example.com", "email", "at_mask_email_1"},
      {"4111 1111 1111 1111", "card_number", "at_mask_card_1"},
      {"RO49AAAA1B31007593840000", "iban", "at_mask_iban_1"},
      {"S3cret!Pass", "password", "at_mask_password_1"},
      {"Tr0ub4dor&3", "password", "at_mask_password_2"},
      {"AKIAIOSFODNN7EXAMPLE", "aws_access_key", ""},
  };
}

class FakeAgent {
 public:
  std::vector<Rule> rules = DefaultRules();
  std::string mode = "enforce";
  std::string message;
  std::string policy_url;
  std::optional<Error> fail;  // answered instead of a HookOut
  int drop_results = 0;       // answer this many results fewer than inputs
  std::vector<localapi::HookIn> calls;
  // Replaces the rules when set.
  std::function<localapi::HookResult(const std::string&)> custom;

  localapi::HookResult Check(const std::string& text) const {
    if (custom) return custom(text);
    localapi::HookResult r;
    std::string out = text;
    for (const auto& rule : rules) {
      if (out.find(rule.find) == std::string::npos) continue;
      if (rule.mask.empty()) {
        r.blocked.push_back(rule.label);
        continue;
      }
      r.masked.push_back(rule.label);
      for (size_t at = out.find(rule.find); at != std::string::npos; at = out.find(rule.find, at)) {
        out.replace(at, rule.find.size(), rule.mask);
        at += rule.mask.size();
      }
    }
    if (r.blocked.empty()) r.output = out;
    return r;
  }

  CallFn Fn() {
    return [this](const Ctx&, const localapi::HookIn& in) -> Result<localapi::HookOut> {
      calls.push_back(in);
      if (fail) return std::unexpected(*fail);
      localapi::HookOut out;
      out.mode = mode;
      out.message = message;
      out.policy_url = policy_url;
      if (mode == "enforce") {
        for (const auto& t : in.inputs) out.results.push_back(Check(t));
        for (int i = 0; i < drop_results && !out.results.empty(); ++i) out.results.pop_back();
      }
      return out;
    };
  }
};

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

inline Run RunHook(std::vector<std::string> args, const std::string& input, CallFn call) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  Run r;
  r.code = Main(args, in, out, err, std::move(call));
  r.out = out.str();
  r.err = err.str();
  return r;
}

inline std::string Sample(const std::string& name) {
  std::ifstream f(std::string(HOOK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace ambertide::hook::testing
