// The command line of ambertide-devcloud.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ambertide::devcloud {

struct Options {
  std::string listen_proxy = "127.0.0.1:3130";
  std::string listen_control = "127.0.0.1:3131";
  std::string listen_origin = "127.0.0.1:3132";  // empty: no TLS origin
  std::string listen_api = "127.0.0.1:3133";     // platform API; empty: none
  std::string listen_network;  // the device's network (network_face.h); empty: none
  bool tls_proxy = false;                        // the forward proxy speaks TLS
  std::string tls_cert;  // PEM files of the proxy's certificate and key; issued by the CA when empty
  std::string tls_key;
  std::string state_dir;  // CA files and ports.json; nothing is written when empty
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> maps;     // route "host[:port]" -> "address[:port]"
  std::vector<std::string> enroll_tokens;                    // accepted by the platform API's enrollment
  std::vector<std::pair<std::string, std::string>> devices;  // device id -> device key, known from the start
  int64_t threads = 2;
  // An agent executable served as the release kind "agent" (a real build with a higher version); empty: none.
  std::string release_agent;
};

// Parses the arguments after the program name. "-key", "-map", "-enroll-token" and "-device" may be
// repeated and take comma-separated lists. Errors (and -h) print the usage to err.
Result<Options> ParseOptions(std::span<const std::string> args, std::ostream* err);

}  // namespace ambertide::devcloud
