// The hook command's answer as a small value tree: texts, booleans, objects whose members are written in
// the byte order of their keys, and values of the assistant's event, optionally rebuilt with their texts
// swapped. Written compactly with <, > and & literal and every number exactly as the event had it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exact_json.h"
#include "base/json_writer.h"

namespace ambertide::hook {

// Keys whose values are never checked or rewritten (with everything under them).
using KeySet = std::span<const std::string_view>;
// The replacement of a text; an empty Swap keeps every text.
using Swap = std::function<std::string(std::string_view)>;

class Out {
 public:
  static Out Text(std::string s);
  static Out Bool(bool b);
  static Out Object();
  // v rebuilt: every string that is not blank and not under a key of skip becomes swap(string); objects
  // keep the last of duplicate keys.
  static Out Rewrite(json::ExactValue v, Swap swap = {}, KeySet skip = {});

  // Keeps the document of a rewritten value alive as long as this value (for documents parsed on the way).
  Out& Hold(std::shared_ptr<const void> owner);

  // Sets an object member (replacing one of the same key).
  Out& Set(std::string key, Out value);

  // Compact JSON without the final line feed.
  std::string Json() const;
  void Write(json::Writer& w) const;
  // The value's text when it is a string.
  std::optional<std::string> AsString() const;

 private:
  enum class Kind { kText, kBool, kObject, kRewrite };
  Out(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  Kind kind_;
  std::string text_;
  bool bool_ = false;
  std::vector<std::pair<std::string, Out>> members_;
  std::optional<json::ExactValue> value_;
  Swap swap_;
  KeySet skip_;
  std::shared_ptr<const void> owner_;
};

// The writer options of every answer: compact, < > & literal, U+2028 and U+2029 escaped.
json::WriteOptions AnswerWriteOptions();

// Whether s is empty or white space only (Unicode white space).
bool blank(std::string_view s);
bool contains(KeySet set, std::string_view key);
// An object's member indices in byte order of their keys, keeping only the last of duplicate keys.
std::vector<uint32_t> sortedMembers(json::ExactValue object);

}  // namespace ambertide::hook
