#include "devcloud/options.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/flags.h"
#include "base/strings.h"
#include "devcloud/state.h"

namespace ambertide::devcloud {

namespace {

// Every value of a repeatable string flag, in order. The flag parser keeps only the last one, so the
// flags it accepted are walked again here.
std::map<std::string, std::vector<std::string>> RepeatedValues(std::span<const std::string> flags,
                                                               const std::vector<std::string>& repeatable,
                                                               const std::vector<std::string>& bools) {
  std::map<std::string, std::vector<std::string>> out;
  auto contains = [](const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (size_t i = 0; i < flags.size(); ++i) {
    std::string_view arg = flags[i];
    if (arg == "--") break;
    size_t dashes = arg.starts_with("--") ? 2 : 1;
    std::string_view body = arg.substr(dashes);
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    bool takes_next = !value && !contains(bools, name);
    if (takes_next && i + 1 < flags.size()) value = flags[i + 1];
    if (contains(repeatable, name) && value) out[std::string(name)].emplace_back(*value);
    if (takes_next) ++i;
  }
  return out;
}

std::vector<std::string> SplitList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (const auto& part : Split(v, ',')) {
      std::string_view p = TrimSpace(part);
      if (!p.empty()) out.emplace_back(p);
    }
  }
  return out;
}

}  // namespace

Result<Options> ParseOptions(std::span<const std::string> args, std::ostream* err) {
  Options o;
  FlagSet fs("ambertide-devcloud");
  if (err != nullptr) fs.SetOutput(err);
  std::string key_flag;
  std::string map_flag;
  std::string token_flag;
  std::string device_flag;
  fs.String("listen-proxy", &o.listen_proxy, o.listen_proxy, "forward proxy listen address (port 0: any)");
  fs.String("listen-control", &o.listen_control, o.listen_control, "control API listen address (loopback)");
  fs.String("listen-origin", &o.listen_origin, o.listen_origin,
            "TLS test origin listen address; empty: none");
  fs.String("listen-api", &o.listen_api, o.listen_api, "platform API listen address (loopback); empty: none");
  fs.String("listen-network", &o.listen_network, o.listen_network,
            "the device's network (organization inspection, captive portal) listen address; empty: none");
  fs.Bool("tls-proxy", &o.tls_proxy, false, "serve the forward proxy over TLS");
  fs.String("tls-cert", &o.tls_cert, "",
            "PEM certificate of the TLS forward proxy (default: issued by the CA)");
  fs.String("tls-key", &o.tls_key, "", "PEM private key for -tls-cert");
  fs.String("state-dir", &o.state_dir, "", "directory for ca.pem, ca-key.pem, proxy-cert.pem and ports.json");
  fs.String("key", &key_flag, "", "known device key; repeatable or comma-separated");
  fs.String("map", &map_flag, "", "route host[:port]=address[:port]; repeatable or comma-separated");
  fs.String("enroll-token", &token_flag, "", "accepted enrollment token; repeatable or comma-separated");
  fs.String("device", &device_flag, "",
            "known device id=key (the key is also a proxy key); repeatable or comma-separated");
  fs.Int("threads", &o.threads, o.threads, "I/O threads");
  fs.String("release-agent", &o.release_agent, "",
            "agent executable served as the release kind \"agent\"; empty: none");
  if (auto st = fs.Parse(args); !st) return Fail(st.error());
  if (!fs.Args().empty()) return Fail("unexpected argument " + Quote(fs.Args().front()));
  if (o.threads < 1 || o.threads > 64) return Fail("-threads: 1 to 64");
  if (o.tls_cert.empty() != o.tls_key.empty()) return Fail("-tls-cert and -tls-key go together");

  auto repeated = RepeatedValues(args.first(args.size() - fs.Args().size()),
                                 {"key", "map", "enroll-token", "device"}, {"tls-proxy"});
  o.keys = SplitList(repeated["key"]);
  o.enroll_tokens = SplitList(repeated["enroll-token"]);
  for (const auto& dev : SplitList(repeated["device"])) {
    size_t eq = dev.find('=');
    std::string key = eq == std::string::npos ? "" : dev.substr(eq + 1);
    if (eq == 0 || !IsDeviceKey(key)) {
      return Fail("-device: " + Quote(dev) + " is not id=at_key");
    }
    o.devices.emplace_back(dev.substr(0, eq), key);
  }
  for (const auto& m : SplitList(repeated["map"])) {
    size_t eq = m.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == m.size()) {
      return Fail("-map: " + Quote(m) + " is not host[:port]=address[:port]");
    }
    o.maps.emplace_back(m.substr(0, eq), m.substr(eq + 1));
  }
  return o;
}

}  // namespace ambertide::devcloud
