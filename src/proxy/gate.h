// The gate that blocks AI apps instead of steering them: before enrollment under strict enforcement, and
// while the policy requires a signed-in user and nobody has signed in. It keeps the blocked hosts pointed
// at the agent through its PAC, refuses them with "sign_in_required", keeps the platform and the identity
// issuer reachable, and records each refusal (at most once a minute per host) so the tray can tell the user
// what to do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/time.h"
#include "config/config.h"
#include "config/host_set.h"
#include "managed/managed.h"
#include "net/handler.h"

namespace ambertide::proxy {

namespace asio = boost::asio;

class Server;

inline constexpr std::chrono::seconds kRefusalInterval{60};

class Gate : public net::Handler {
 public:
  // hosts: blocked host patterns; direct: keep-direct host names, never blocked.
  Gate(std::string listen, const std::vector<std::string>& hosts, const std::vector<std::string>& direct,
       Logger log);

  std::string PAC() const;
  bool Blocked(std::string_view host) const;
  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::vector<std::string>& direct() const { return direct_; }

  asio::awaitable<void> ServeHTTP(net::ResponseWriter& w, net::Request& r) override;

  std::function<void(const std::string& host)> OnRefuse;
  std::function<SystemTime()> Now;  // empty: the system clock

 private:
  void refused(const std::string& host);

  std::string listen_;
  std::vector<std::string> hosts_;
  config::HostSet set_;
  std::vector<std::string> direct_;
  Logger log_;
  std::mutex mu_;
  std::map<std::string, SystemTime> notified_;
};

// The host names of the managed platform server and identity issuer, which a gate keeps reachable.
std::vector<std::string> gateKeepDirect(const managed::Settings& settings);

// In front of the steering proxy: while sign-in is required, proxy requests and the PAC are answered by a
// gate built from the proxy's configuration in force (rebuilt when a policy replaces it); everything else,
// and everything while sign-in is not required, goes to the proxy.
class SignInGate : public net::Handler {
 public:
  SignInGate(std::shared_ptr<Server> next, std::function<bool()> required, std::string listen,
             std::vector<std::string> keep_direct, std::function<void(const std::string&)> on_refuse, Logger log);

  asio::awaitable<void> ServeHTTP(net::ResponseWriter& w, net::Request& r) override;

  // The gate for the configuration in force (built or rebuilt as needed).
  std::shared_ptr<Gate> current();

 private:
  std::shared_ptr<Server> next_;
  std::function<bool()> required_;
  std::string listen_;
  std::vector<std::string> keep_direct_;
  std::function<void(const std::string&)> on_refuse_;
  Logger log_;
  std::mutex mu_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace ambertide::proxy
