// The bound-function protocol between the page and its window: the page posts a call message (JSON text
// with the call number, the function's name and its arguments), the window decodes it, runs the bound
// function and settles the page's promise with a script. Pure: the host delivers the texts and evaluates
// the scripts.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambertide::tray::webhost {

// A bound function's result: an encoded JSON value, none (a call with no value), or an error.
using FunctionResult = Result<std::optional<std::string>>;

// A function the page can call: params parameters (at least params - 1 when variadic), each a JSON value.
struct Function {
  size_t params = 0;
  bool variadic = false;
  std::function<FunctionResult(const boost::json::array& args)> call;
};

struct CallMessage {
  int64_t id = 0;
  std::string method;
  boost::json::array params;
};

// Decodes a call message: an object whose "id" is an integer, "method" a string and "params" a list; a
// missing member reads as zero, empty or no arguments.
Result<CallMessage> DecodeCallMessage(std::string_view text);

// The scripts that settle call id with a JSON value, or with an error text.
std::string ResolveScript(int64_t id, std::string_view json);
std::string RejectScript(int64_t id, std::string_view error);

// The start-up script that defines window[name]: it numbers the call from the shared counter window._rpc,
// keeps its promise's resolve and reject there, and posts the call message with post (a script expression
// naming the host's message function).
std::string BindScript(std::string_view name, std::string_view post);

// The table of bound functions (guarded: bound from the window's thread, read where messages arrive).
class Bindings {
 public:
  // "only functions can be bound" for an empty function.
  Status Add(std::string_view name, Function fn);
  // Handles one call message: the script to evaluate, or none when the message does not decode (then log
  // gets "invalid RPC message: " and the error, and the call stays unsettled).
  std::optional<std::string> Receive(std::string_view text, const std::function<void(std::string_view)>& log);

 private:
  std::mutex mu_;
  std::map<std::string, Function, std::less<>> table_;
};

}  // namespace ambertide::tray::webhost
