// Strict enforcement before enrollment: while the managed setting StrictEnforcement is on and the device is
// not enrolled, a gate listens on the public proxy address, points the system proxy at itself and refuses
// the built-in AI hosts with "sign_in_required" (each refusal becomes a setup activity event). When
// enrollment completes the run loop takes over the gate's listening socket, server and system proxy
// manager, so that the address never refuses a connection in between.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/protection.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "managed/managed.h"
#include "net/handler.h"
#include "net/io.h"
#include "net/server.h"
#include "proxy/gate.h"

namespace ambertide::agent {

// The public address the strict gate serves (and the one it points the system proxy at).
inline constexpr std::string_view kStrictListen = "127.0.0.1:3129";

// What a supervised child tells its supervisor (the announcement lines on its standard output).
struct Supervision {
  bool supervised = false;
  std::string bind;  // the -bind address; the child listens there instead of the public address
  // Writes one announcement line (without its line feed); empty: standard output.
  std::function<void(std::string_view line)> announce;

  void Announce(std::string_view line) const;
};

// Builds the system proxy manager (the registry's views "64" and "32" and the agent directory's
// "proxy-state.json").
using ManagerFactory = std::function<std::unique_ptr<ObservedManager>()>;

class StrictGate {
 public:
  struct Deps {
    net::Executor ex;
    std::string listen{kStrictListen};
    Supervision sup;
    ManagerFactory new_sys;  // empty: the system proxy is left alone
    std::function<void(const std::string& host)> on_refuse;
    managed::Settings settings;  // the keep-direct hosts
    Logger log;
  };
  // What the run loop takes over: the socket keeps listening under the same server.
  struct Handed {
    std::unique_ptr<net::Server> server;
    std::shared_future<Status> served;
    std::unique_ptr<ObservedManager> sys;  // none without a system proxy factory
    Ctx requests;                          // the base of the server's requests; cancel after serving
    std::string addr;                      // the actual local address
  };

  // Listens, serves the gate, points the system proxy at it; logs "strict_enforcement_on".
  static Result<std::unique_ptr<StrictGate>> Start(Deps deps);
  // Ends the gate without restoring the system proxy, unless it was ended or handed over before.
  ~StrictGate();
  StrictGate(const StrictGate&) = delete;
  StrictGate& operator=(const StrictGate&) = delete;

  // Only when listen is the gate's own listen address, and only once: stops the keeper and serves handler
  // on the same socket from now on (requests already running finish on the gate).
  std::optional<Handed> handOff(std::string_view listen, std::shared_ptr<net::Handler> handler);
  // Once, and not after a hand-over: stops the keeper, restores the system proxy when asked, shuts the
  // server down within 5 s and closes the listener; logs "strict_enforcement_off".
  void end(const Logger& log, bool restore);

  const std::string& listen() const { return d_.listen; }
  const std::string& addr() const { return addr_; }
  const proxy::Gate& gate() const { return *gate_; }

 private:
  explicit StrictGate(Deps deps) : d_(std::move(deps)) {}
  void StopKeeper();

  Deps d_;
  std::string pac_url_;
  std::string addr_;
  std::shared_ptr<proxy::Gate> gate_;
  std::shared_ptr<net::SwapHandler> swap_;
  std::unique_ptr<net::Server> srv_;
  std::shared_future<Status> served_;
  std::unique_ptr<ObservedManager> sys_;
  Ctx requests_ = Ctx::Background();
  Ctx keep_ = Ctx::Background();
  std::thread keeper_;
  std::once_flag done_;
};

// The strict enforcement state of setup mode: starts a gate when StrictEnforcement turns on, ends it (with
// the system proxy restored) when it turns off. apply and stop run on the setup-mode task only.
class StrictState {
 public:
  struct Deps {
    net::Executor ex;
    std::string listen{kStrictListen};
    Supervision sup;
    ManagerFactory new_sys;
    std::function<void(const std::string& host)> on_refuse;
    Logger log;
  };
  explicit StrictState(Deps deps) : d_(std::move(deps)) {}

  void apply(const managed::Settings& settings);
  // Setup mode ends without enrollment: ends a running gate, restoring only when not supervised.
  void stop();
  // Whether AI apps are being blocked (the local API reads it).
  bool blocked() const { return blocked_.load(); }
  // Setup mode ended with enrollment: the run loop keeps the running gate, if any, for its hand-over.
  std::unique_ptr<StrictGate> take();

 private:
  Deps d_;
  std::unique_ptr<StrictGate> gate_;
  std::atomic<bool> blocked_{false};
  bool failed_ = false;
};

}  // namespace ambertide::agent
