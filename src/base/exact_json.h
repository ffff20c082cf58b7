// A JSON document held exactly as it was written: object members in their order (duplicates kept),
// numbers as their source text of any length, strings decoded. Invalid UTF-8 in strings and unpaired
// UTF-16 escapes read as U+FFFD, one per bad byte or escape, so that text from any tool is readable.
// Parsing and every walk over the document are iterative: deep nesting costs heap, never stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::json {

enum class ExactKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

class ExactDoc;

// One value of an ExactDoc: a small handle, valid while the document lives.
class ExactValue {
 public:
  ExactKind kind() const;
  bool is_null() const { return kind() == ExactKind::kNull; }
  bool is_string() const { return kind() == ExactKind::kString; }
  bool is_number() const { return kind() == ExactKind::kNumber; }
  bool is_array() const { return kind() == ExactKind::kArray; }
  bool is_object() const { return kind() == ExactKind::kObject; }

  bool boolean() const;
  // A string's decoded text, or a number's source text; empty for other kinds.
  std::string_view text() const;
  // Elements of an array or members of an object; 0 for other kinds.
  size_t size() const;
  // The i-th element of an array.
  ExactValue at(size_t i) const;
  // The key and value of an object's i-th member, in document order.
  std::string_view key(size_t i) const;
  ExactValue value(size_t i) const;
  // The value of the last member with that key (the one most readers keep).
  std::optional<ExactValue> find(std::string_view key) const;

  const ExactDoc& doc() const { return *doc_; }
  uint32_t id() const { return id_; }

 private:
  friend class ExactDoc;
  ExactValue(const ExactDoc* doc, uint32_t id) : doc_(doc), id_(id) {}
  const ExactDoc* doc_;
  uint32_t id_;
};

class ExactDoc {
 public:
  // The depth at which nesting is refused, as other common JSON readers do.
  static constexpr size_t kMaxDepth = 10000;

  // Parses the first JSON value of text (leading white space skipped); whatever follows is not read.
  // *used receives the offset just after the value. Errors: "unexpected end of JSON input" or
  // "invalid JSON at offset N: <what>".
  static Result<ExactDoc> ParseFirst(std::string_view text, size_t* used = nullptr,
                                     size_t max_depth = kMaxDepth);

  ExactDoc() = default;
  ExactDoc(ExactDoc&&) noexcept = default;
  ExactDoc& operator=(ExactDoc&&) noexcept = default;
  ExactDoc(const ExactDoc&) = delete;
  ExactDoc& operator=(const ExactDoc&) = delete;

  ExactValue root() const { return ExactValue(this, root_); }

 private:
  friend class ExactValue;
  friend class ExactParser;
  struct Node {
    uint32_t a = 0;  // bool value, offset in pool_, or first index in kids_ / members_
    uint32_t b = 0;  // length in pool_, or element / member count
    ExactKind kind = ExactKind::kNull;
  };
  struct Member {
    uint32_t key_off = 0;
    uint32_t key_len = 0;
    uint32_t value = 0;
  };
  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  std::vector<Member> members_;
  std::string pool_;
  uint32_t root_ = 0;
};

}  // namespace ambertide::json
