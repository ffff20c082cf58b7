// The forward proxy's decisions, apart from its sockets: reading a request head, checking the device key
// in Proxy-Authorization, refusing blocked apps, choosing where to dial, and the exact answer bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

// The most bytes a request head may take before the proxy gives up on it.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  HeaderList headers;
  // The first header of that name (ASCII case ignored); empty when absent.
  std::string Header(std::string_view name) const;
};

// Parses a request line and headers; head ends at (and may include) the blank line.
Result<RequestHead> ParseRequestHead(std::string_view head);

// Where the blank line that ends a head finishes in buf (index after "\r\n\r\n"), or npos.
size_t FindHeadEnd(std::string_view buf);

struct BasicCredentials {
  std::string user;
  std::string password;
};
// Decodes a "Basic <base64 user:password>" header value.
std::optional<BasicCredentials> ParseBasic(std::string_view header_value);

// A complete HTTP/1.1 answer with a JSON body that closes the connection.
std::string RenderAnswer(int status, const HeaderList& headers, std::string_view content_type,
                         std::string_view body);

inline constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Bytes sent when a face is told to answer with garbage.
inline constexpr char kGarbageBytes[] = "\x00\x01\x02\xfe\xff not an http answer\r\n\r\n";
inline constexpr std::string_view kGarbageAnswer{kGarbageBytes, sizeof(kGarbageBytes) - 1};

struct ConnectPlan {
  enum class Action {
    kTunnel,  // dial `dial`, then write `answer` (the 200 line plus any early data) and splice
    kAnswer,  // write `answer` and close
  };
  Action action = Action::kAnswer;
  std::string answer;
  std::string dial;
  std::chrono::milliseconds delay{0};
};

// Decides what the forward proxy face named `face` does with a request head, and counts it.
ConnectPlan PlanConnect(State& state, std::string_view face, std::string_view head);

// The 502 answer when the dial to the target failed.
std::string TargetUnreachableAnswer(std::string_view detail);

}  // namespace ambertide::devcloud
