// The order-keeping JSON document of a coding assistant's settings file. The reader keeps member order and
// number texts and remembers where every value lies in the text; the renderer writes a changed document by
// reusing the original text of everything that was not changed, so the user's own entries, other settings,
// their layout, line ends (CR LF) and a byte-order mark survive byte for byte. Only what the installer
// adds is formatted, in the file's own indentation and line ends. New files get the plain form: two spaces
// per level, a blank after each colon, [] and {} for empty containers, one line feed at the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::codinghooks {

inline constexpr size_t kNoPos = std::string::npos;
inline constexpr int kMaxDepth = 256;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Node {
  Kind kind = Kind::kNull;
  std::string scalar;             // number text, decoded string, "true" or "false"
  std::vector<std::string> keys;  // object: member names, each once, in kept order
  std::vector<Node> items;        // array elements, or the object's member values (parallel to keys)

  // Where the value came from; kNoPos for a value built in memory.
  size_t begin = kNoPos;        // the value's first byte
  size_t end = kNoPos;          // one past its last byte
  size_t elem_begin = kNoPos;   // where its element starts in the parent (the key of a member)
  size_t value_at = kNoPos;     // where the element's original value started (kept when it is replaced)
  size_t sep_begin = kNoPos;    // where the text before the element starts (after the previous element)
  size_t lead_end = kNoPos;     // container: where its first element started (kNoPos: it had none)
  size_t trail_begin = kNoPos;  // container: where its last element ended
  // Earlier occurrences of repeated keys (the member keeps the first's place and the last's value).
  struct Dup {
    std::string key;
    size_t elem_begin, end, sep_begin;
  };
  std::vector<Dup> dups;
  bool changed = false;  // the element list changed (set by the editing helpers below)

  static Node Null() { return {}; }
  static Node Bool(bool b);
  static Node Number(std::string text);
  static Node String(std::string s);
  static Node Array();
  static Node Object();

  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_string() const { return kind == Kind::kString; }

  // Object members.
  Node* Find(std::string_view key);
  const Node* Find(std::string_view key) const;
  // Appends a member at the end (replacing the value in place when the key exists).
  Node& Set(std::string key, Node value);
  void Erase(std::string_view key);
  // Array elements.
  Node& Append(Node value);
  void EraseAt(size_t i);
  // Builders for new values.
  Node& With(std::string key, Node value) {
    Set(std::move(key), std::move(value));
    return *this;
  }
};

// Equality of the canonical JSON of two values: objects as unordered member sets, numbers by their text.
bool CanonicalEqual(const Node& a, const Node& b);

struct Document {
  std::string text;  // the source without a byte-order mark
  bool bom = false;
  Node root;
};

// Reads one JSON value (white space around it allowed, anything else after it fails). A repeated key keeps
// the position of its first occurrence and the value of its last; nesting deeper than 256 levels fails.
Result<Document> Read(std::string_view text);

// The document's bytes: the original text where nothing changed, edits in the file's own style.
std::string Render(const Document& doc);

// The plain encoding of a value (what a new file holds), ending with one line feed.
std::string Encode(const Node& value);

}  // namespace ambertide::codinghooks
