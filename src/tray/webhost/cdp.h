// The DevTools protocol as the Linux host speaks it with Chromium over a pipe: messages are JSON objects
// separated by NUL bytes; commands carry an id (and a session for a page), answers carry the same id with a
// result or an error, events carry a method and params. Everything read from the engine is outside input:
// parsing never throws and refuses what does not fit.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambertide::tray::webhost::cdp {

// The largest message kept; a longer one is skipped up to its terminating NUL.
inline constexpr size_t kMaxMessage = 16 << 20;

// Splits the byte stream into messages.
class Framer {
 public:
  void Feed(std::string_view bytes);
  // The next complete message, if any.
  std::optional<std::string> Next();
  // Messages dropped for their size so far.
  size_t dropped() const { return dropped_; }

 private:
  std::string buf_;
  size_t scan_ = 0;
  bool skipping_ = false;
  size_t dropped_ = 0;
};

struct Message {
  std::optional<int64_t> id;  // answers
  std::string method;         // events
  std::string session_id;
  boost::json::value result;         // answers: the result object (null when absent)
  boost::json::value params;         // events: the params object (null when absent)
  std::optional<std::string> error;  // answers: the error's message
};

Result<Message> Parse(std::string_view text);

// A Runtime.bindingCalled event's binding name and payload.
struct BindingCall {
  std::string name;
  std::string payload;
};
Result<BindingCall> ParseBindingCalled(const Message& m);

// One command as sent, without the NUL; session may be empty (a browser command).
std::string Command(int64_t id, std::string_view method, const boost::json::object& params,
                    std::string_view session);

// A member of an object by a path of keys; null when any step is missing or not an object.
const boost::json::value* Find(const boost::json::value& v, std::initializer_list<std::string_view> path);

}  // namespace ambertide::tray::webhost::cdp
