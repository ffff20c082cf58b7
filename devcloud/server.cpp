// Listeners, the forward proxy's connections and the program's start-up: everything of devcloud that
// touches sockets except the HTTP faces (http_face.cpp).
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/json_writer.h"
#include "config/host_set.h"
#include "devcloud/certs.h"
#include "devcloud/control_api.h"
#include "devcloud/devcloud.h"
#include "devcloud/events_face.h"
#include "devcloud/gateway.h"
#include "devcloud/identity.h"
#include "devcloud/io.h"
#include "devcloud/network_face.h"
#include "devcloud/platform_api.h"
#include "devcloud/platform_control.h"
#include "devcloud/proxy_rules.h"
#include "devcloud/releases_face.h"
#include "devcloud/signer.h"
#include "devcloud/warn_face.h"
#include "devcloud/support_face.h"
#include "platform/atomic_file.h"

namespace ambertide::devcloud {

namespace io {

using asio::use_awaitable;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// ---- ConnectionSet ----

ConnectionSet::Entry::~Entry() {
  std::lock_guard lock(set_->mu_);
  set_->slots_.erase(id_);
}

void ConnectionSet::Entry::CloseAll() {
  boost::system::error_code ec;
  for (Socket* s : sockets_) s->close(ec);
}

std::shared_ptr<ConnectionSet::Entry> ConnectionSet::Open(const asio::any_io_executor& strand) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  auto entry = std::make_shared<Entry>(shared_from_this(), id);
  slots_[id] = Slot{strand, entry};
  return entry;
}

void ConnectionSet::DropAll() {
  std::vector<Slot> slots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, slot] : slots_) slots.push_back(slot);
  }
  for (auto& slot : slots) {
    // The entry lives in the connection's frame, which only runs on that strand: checking it there is safe.
    asio::post(slot.strand, [weak = slot.entry] {
      if (auto e = weak.lock()) e->CloseAll();
    });
  }
}

// ---- Face ----

Face::Face(asio::io_context& io, std::string name, const Logger& log)
    : io_(io), log_(log), name_(std::move(name)), strand_(asio::make_strand(io)), acceptor_(strand_) {}

Status Face::Bind(std::string_view address) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, &host, &port, /*allow_port_zero=*/true)) {
    return Fail("listen " + name_ + ": bad address " + std::string(address));
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen " + name_ + ": " + host + " is not an IP address");
  endpoint_ = tcp::endpoint(ip, static_cast<uint16_t>(std::stoi(port)));
  if (auto st = OpenAcceptor(); !st) return Fail(st.error().Wrap("listen " + name_));
  endpoint_ = acceptor_.local_endpoint(ec);
  return Ok();
}

Status Face::OpenAcceptor() {
  boost::system::error_code ec;
  acceptor_.open(endpoint_.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint_, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Fail(ec.message());
  }
  return Ok();
}

void Face::Start() {
  asio::post(strand_, [this] {
    log_.Info("listening",
              {{"face", name_},
               {"address", endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port())}});
    asio::co_spawn(strand_, AcceptLoop(generation_), asio::detached);
  });
}

asio::awaitable<void> Face::AcceptLoop(uint64_t generation) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kTuple);
    if (generation != generation_ || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer t(strand_, 50ms);
      co_await t.async_wait(kTuple);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Serve(std::move(socket)), asio::detached);
  }
}

void Face::SetListening(bool on, std::function<void(Status)> done) {
  asio::post(strand_, [this, on, done = std::move(done)] {
    if (on == acceptor_.is_open()) return done(Ok());
    ++generation_;
    if (!on) {
      boost::system::error_code ec;
      acceptor_.close(ec);
      log_.Info("face_down", {{"face", name_}});
      return done(Ok());
    }
    if (auto st = OpenAcceptor(); !st) return done(Fail(st.error().Wrap("listen " + name_)));
    log_.Info("face_up", {{"face", name_}});
    asio::co_spawn(strand_, AcceptLoop(generation_), asio::detached);
    done(Ok());
  });
}

void Face::Stop() {
  asio::post(strand_, [this] {
    ++generation_;
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  connections_->DropAll();
}

// ---- forward proxy ----

namespace {

template <class S>
constexpr bool kIsTls = !std::is_same_v<S, tcp::socket>;

// Closes the socket if it is still in use when the timer fires; cancelled by destruction.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, Socket& s, std::chrono::steady_clock::duration d)
      : timer_(ex, d) {
    timer_.async_wait([&s, fired = fired_](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      s.close(ec);
    });
  }
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

bool IsEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Both directions of a tunnel between a client stream and the target socket.
template <class Client>
class Splice {
 public:
  Splice(Client& client, tcp::socket& target) : client_(client), target_(target) {}

  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    if constexpr (kIsTls<Client>) {
      co_await (Buffered(client_, target_, up_) && Buffered(target_, client_, down_));
      if (!aborted_) {
        // Say goodbye in TLS, but do not wait long for the client's answer.
        Deadline d(co_await asio::this_coro::executor, client_.lowest_layer(), 2s);
        co_await client_.async_shutdown(kTuple);
      }
    } else {
      co_await (Direct(client_, target_, up_) && Direct(target_, client_, down_));
    }
    Abort();
  }

  int64_t up() const { return up_; }
  int64_t down() const { return down_; }

 private:
  void Abort() {
    aborted_ = true;
    boost::system::error_code ec;
    client_.lowest_layer().close(ec);
    target_.close(ec);
  }

  // The other side stopped sending: pass the end on.
  template <class To>
  void EndOf(To& to) {
    boost::system::error_code ec;
    if constexpr (kIsTls<To>) {
      // A TLS half-close cannot be sent while the client's reads are pending, so the target's end also
      // ends the client's direction; the close_notify follows in Run.
      tls_closing_ = true;
      to.lowest_layer().cancel(ec);
    } else {
      to.shutdown(asio::socket_base::shutdown_send, ec);
    }
  }

  // Plain TCP both ways: wait until readable, read into a per-thread scratch buffer and write at once;
  // only what the kernel does not take is copied and written asynchronously. An idle tunnel holds no
  // buffer.
  asio::awaitable<void> Direct(tcp::socket& from, tcp::socket& to, int64_t& bytes) {
    static thread_local std::array<char, 64 * 1024> scratch;
    boost::system::error_code ec;
    from.non_blocking(true, ec);
    to.non_blocking(true, ec);
    for (;;) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, kTuple);
      if (wec) co_return Abort();
      size_t n = from.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (IsEnd(ec)) co_return EndOf(to);
      if (ec) co_return Abort();
      bytes += static_cast<int64_t>(n);
      size_t m = to.write_some(asio::buffer(scratch.data(), n), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return Abort();
      if (ec) m = 0;
      if (m < n) {
        std::string rest(scratch.data() + m, n - m);
        auto [w, k] = co_await asio::async_write(to, asio::buffer(rest), kTuple);
        if (w) co_return Abort();
      }
    }
  }

  template <class From, class To>
  asio::awaitable<void> Buffered(From& from, To& to, int64_t& bytes) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        bytes += static_cast<int64_t>(n);
        auto [w, k] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (w) co_return Abort();
      }
      if (!ec) continue;
      if (IsEnd(ec)) co_return EndOf(to);
      if (ec == asio::error::operation_aborted && tls_closing_ && !aborted_) {
        co_return EndOf(to);
      }
      co_return Abort();
    }
  }

  Client& client_;
  tcp::socket& target_;
  int64_t up_ = 0;
  int64_t down_ = 0;
  bool aborted_ = false;
  bool tls_closing_ = false;
};

class ProxyFace : public Face {
 public:
  ProxyFace(asio::io_context& io, std::string name, State& state, const Logger& log,
            std::shared_ptr<ssl::context> tls)
      : Face(io, std::move(name), log), state_(state), tls_(std::move(tls)) {}

 protected:
  asio::awaitable<void> Serve(tcp::socket socket) override {
    auto ex = socket.get_executor();
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (!tls_) {
      co_await Handle(socket);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto entry = Track(ex);
    entry->Add(&stream.lowest_layer());
    {
      Deadline d(ex, stream.lowest_layer(), 10s);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (hec) co_return;
    }
    entry.reset();
    co_await Handle(stream);
  }

 private:
  template <class Client>
  asio::awaitable<void> Handle(Client& client) {
    auto ex = co_await asio::this_coro::executor;
    auto entry = Track(ex);
    entry->Add(&client.lowest_layer());

    // The request head; bytes behind it (a client that does not wait for the answer) are kept.
    std::string buf;
    size_t head_end = std::string::npos;
    {
      Deadline d(ex, client.lowest_layer(), 30s);
      while (head_end == std::string::npos) {
        if (buf.size() > kMaxHeadBytes) {
          co_await Finish(client,
                          RenderAnswer(431, {}, "application/json",
                                       R"({"code":"bad_request","detail":"request head too large"})"));
          co_return;
        }
        // Read straight into the string: a buffer in the coroutine frame would stay for the tunnel's life.
        size_t old = buf.size();
        buf.resize(old + 4096);
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.data() + old, 4096), kTuple);
        buf.resize(old + n);
        if (ec) co_return;
        head_end = FindHeadEnd(buf);
      }
    }
    ConnectPlan plan = PlanConnect(state_, name(), std::string_view(buf).substr(0, head_end));
    std::string rest = buf.substr(head_end);
    buf = std::string();

    if (plan.action == ConnectPlan::Action::kAnswer) {
      co_await Delay(ex, plan.delay);
      co_await Finish(client, plan.answer);
      co_return;
    }

    tcp::socket target(ex);
    entry->Add(&target);
    std::string dial_error;
    {
      auto [eps, err] = co_await Resolve(plan.dial);
      dial_error = err;
      if (err.empty()) {
        Deadline d(ex, target, 10s);
        auto [cec, ep] = co_await asio::async_connect(target, eps, kTuple);
        if (cec) dial_error = d.fired() ? "dial timed out" : cec.message();
      }
    }
    co_await Delay(ex, plan.delay);
    if (!dial_error.empty()) {
      state_.With([](StateData& d) { ++d.proxy.dial_failures; });
      co_await Finish(client, TargetUnreachableAnswer("dial " + plan.dial + ": " + dial_error));
      co_return;
    }
    boost::system::error_code ec;
    target.set_option(tcp::no_delay(true), ec);
    {
      auto [w1, n1] = co_await asio::async_write(client, asio::buffer(plan.answer), kTuple);
      if (w1) co_return;
      if (!rest.empty()) {
        auto [w2, n2] = co_await asio::async_write(target, asio::buffer(rest), kTuple);
        if (w2) co_return;
      }
    }
    state_.With([](StateData& d) {
      ++d.proxy.tunnels_opened;
      ++d.proxy.tunnels_active;
    });
    Splice<Client> splice(client, target);
    co_await splice.Run();
    state_.With([&](StateData& d) {
      --d.proxy.tunnels_active;
      d.proxy.bytes_up += splice.up() + static_cast<int64_t>(rest.size());
      d.proxy.bytes_down += splice.down();
    });
  }

  asio::awaitable<std::pair<tcp::resolver::results_type, std::string>> Resolve(const std::string& address) {
    std::string host;
    std::string port;
    if (!SplitHostPort(address, &host, &port)) {
      co_return std::pair{tcp::resolver::results_type(), std::string("bad address")};
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      co_return std::pair{tcp::resolver::results_type::create(
                              tcp::endpoint(ip, static_cast<uint16_t>(std::stoi(port))), host, port),
                          std::string()};
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
    if (rec) co_return std::pair{tcp::resolver::results_type(), "resolve " + host + ": " + rec.message()};
    co_return std::pair{std::move(results), std::string()};
  }

  static asio::awaitable<void> Delay(const asio::any_io_executor& ex, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(ex, d);
    co_await t.async_wait(kTuple);
  }

  // Writes a final answer, ends the sending side and waits briefly for the client to close, so that
  // unread request bytes do not turn the close into a reset that destroys the answer.
  template <class Client>
  static asio::awaitable<void> Finish(Client& client, std::string answer) {
    auto ex = co_await asio::this_coro::executor;
    auto [w, n] = co_await asio::async_write(client, asio::buffer(answer), kTuple);
    if (w) co_return;
    Deadline d(ex, client.lowest_layer(), 2s);
    boost::system::error_code ec;
    if constexpr (kIsTls<Client>) {
      co_await client.async_shutdown(kTuple);
    } else {
      client.shutdown(asio::socket_base::shutdown_send, ec);
      std::array<char, 1024> sink;
      for (;;) {
        auto [rec, k] = co_await client.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
      }
    }
    client.lowest_layer().close(ec);
  }

  State& state_;
  std::shared_ptr<ssl::context> tls_;
};

}  // namespace

std::unique_ptr<Face> NewProxyFace(asio::io_context& io, std::string name, State& state, const Logger& log,
                                   std::shared_ptr<ssl::context> tls) {
  return std::make_unique<ProxyFace>(io, std::move(name), state, log, std::move(tls));
}

}  // namespace io

// ---- program ----

namespace {

namespace fs = std::filesystem;
using io::asio::ssl::context;
using namespace std::chrono_literals;

Result<std::shared_ptr<context>> ServerContext(const CertAndKey& ck) {
  try {
    auto ctx = std::make_shared<context>(context::tls_server);
    ctx->set_options(context::default_workarounds | context::no_sslv2 | context::no_sslv3 |
                     context::no_tlsv1 | context::no_tlsv1_1);
    ctx->use_certificate_chain(io::asio::buffer(ck.cert_pem));
    ctx->use_private_key(io::asio::buffer(ck.key_pem), context::pem);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return Fail(std::string("tls: ") + e.what());
  }
}

// Certificates for whatever name a client asks for (SNI), issued on first use and kept.
class SniCertificates {
 public:
  explicit SniCertificates(CertAuthority ca) : ca_(std::move(ca)) {}

  Result<std::shared_ptr<context>> Base() {
    auto ck = ca_.Issue({"localhost", "127.0.0.1", "::1"});
    if (!ck) return Fail(ck.error());
    auto ctx = ServerContext(*ck);
    if (!ctx) return ctx;
    SSL_CTX_set_tlsext_servername_callback((*ctx)->native_handle(), &SniCertificates::OnName);
    SSL_CTX_set_tlsext_servername_arg((*ctx)->native_handle(), this);
    return ctx;
  }

 private:
  static int OnName(SSL* ssl, int* /*alert*/, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) return SSL_TLSEXT_ERR_NOACK;
    auto ctx = static_cast<SniCertificates*>(arg)->For(NormalizeHost(name));
    if (!ctx) return SSL_TLSEXT_ERR_ALERT_FATAL;
    SSL_set_SSL_CTX(ssl, ctx->native_handle());
    return SSL_TLSEXT_ERR_OK;
  }

  std::shared_ptr<context> For(const std::string& name) {
    std::lock_guard lock(mu_);
    if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
    if (by_name_.size() >= 4096 || name.empty()) return nullptr;
    auto ck = ca_.Issue({name});
    if (!ck) return nullptr;
    auto ctx = ServerContext(*ck);
    if (!ctx) return nullptr;
    by_name_[name] = *ctx;
    return *ctx;
  }

  CertAuthority ca_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<context>> by_name_;
};

Result<CertAuthority> LoadOrMakeCa(const std::string& state_dir) {
  if (!state_dir.empty()) {
    fs::path dir(state_dir);
    std::error_code ec;
    if (fs::exists(dir / kCaFile, ec) && fs::exists(dir / kCaKeyFile, ec)) {
      auto cert = platform::ReadFile(dir / kCaFile);
      if (!cert) return Fail(cert.error());
      auto key = platform::ReadFile(dir / kCaKeyFile);
      if (!key) return Fail(key.error());
      return CertAuthority::Load(*cert, *key);
    }
  }
  auto ca = CertAuthority::Generate("Ambertide devcloud CA");
  if (!ca) return ca;
  if (!state_dir.empty()) {
    fs::path dir(state_dir);
    if (auto st = platform::WriteFileAtomic(dir / kCaKeyFile, ca->pem().key_pem, platform::TempName::kDotTmp);
        !st) {
      return Fail(st.error());
    }
    if (auto st = platform::WriteFileAtomic(dir / kCaFile, ca->pem().cert_pem, platform::TempName::kDotTmp,
                                            platform::kWorldReadable);
        !st) {
      return Fail(st.error());
    }
  }
  return ca;
}

// The forward proxy's URL as the platform hands it out: the proxy face's own address, a wildcard listen
// address replaced by loopback.
std::string ProxyUrl(const Options& opts, uint16_t port) {
  std::string host;
  std::string ignored;
  if (!SplitHostPort(opts.listen_proxy, &host, &ignored, /*allow_port_zero=*/true) || host == "0.0.0.0") {
    host = "127.0.0.1";
  }
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(opts.tls_proxy ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

class Program : public FaceControl {
 public:
  bool HasFace(std::string_view face) const override { return Find(face) != nullptr && face != "control"; }
  void SetListening(std::string_view face, bool listening, std::function<void(Status)> done) override {
    Find(face)->SetListening(listening, std::move(done));
  }
  void DropConnections(std::string_view face) override { Find(face)->DropConnections(); }

  io::Face* Find(std::string_view face) const {
    for (const auto& f : faces) {
      if (f->name() == face) return f.get();
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<io::Face>> faces;
};

}  // namespace

Status Run(const Options& opts, const Ctx& ctx, const Logger& log,
           const std::function<void(std::string_view)>& on_ready) {
  State state;
  state.With([&](StateData& d) {
    d.keys.insert(opts.keys.begin(), opts.keys.end());
    d.enroll.tokens.insert(opts.enroll_tokens.begin(), opts.enroll_tokens.end());
  });
  for (const auto& [id, key] : opts.devices) {
    Device dev;
    dev.id = id;
    dev.key = key;
    dev.via = "control";
    if (auto st = state.With([&](StateData& d) { return AddDevice(d, std::move(dev)); }); !st) {
      return Fail(st.error().Wrap("-device"));
    }
  }
  for (const auto& [from, to] : opts.maps) {
    state.With([&](StateData& d) { d.routes[RouteKey(from)] = to; });
  }

  if (!opts.state_dir.empty()) {
    if (auto st = platform::CreateOwnerOnlyDir(opts.state_dir); !st) {
      return Fail(st.error().Wrap("state dir"));
    }
  }
  auto ca = LoadOrMakeCa(opts.state_dir);
  if (!ca) return Fail(ca.error().Wrap("ca"));
  auto signer = PolicySigner::LoadOrCreate(
      opts.state_dir.empty() ? fs::path() : fs::path(opts.state_dir) / kPolicyKeyFile);
  if (!signer) return Fail(signer.error());

  std::shared_ptr<context> proxy_tls;
  if (opts.tls_proxy) {
    CertAndKey ck;
    if (!opts.tls_cert.empty()) {
      auto cert = platform::ReadFile(opts.tls_cert);
      if (!cert) return Fail(cert.error().Wrap("-tls-cert"));
      auto key = platform::ReadFile(opts.tls_key);
      if (!key) return Fail(key.error().Wrap("-tls-key"));
      ck = {*cert, *key};
    } else {
      auto issued = ca->Issue({"localhost", "127.0.0.1", "::1"});
      if (!issued) return Fail(issued.error());
      ck = *issued;
      if (!opts.state_dir.empty()) {
        if (auto st = platform::WriteFileAtomic(fs::path(opts.state_dir) / kProxyCertFile, ck.cert_pem,
                                                platform::TempName::kDotTmp, platform::kWorldReadable);
            !st) {
          return Fail(st.error());
        }
      }
    }
    auto c = ServerContext(ck);
    if (!c) return Fail(c.error());
    proxy_tls = *c;
  }
  SniCertificates sni(*ca);
  std::shared_ptr<context> origin_tls;
  if (!opts.listen_origin.empty()) {
    auto c = sni.Base();
    if (!c) return Fail(c.error());
    origin_tls = *c;
  }

  std::shared_ptr<context> api_tls;
  if (!opts.listen_api.empty()) {
    auto c = sni.Base();
    if (!c) return Fail(c.error());
    api_tls = *c;
  }

  Router control_router;
  Router api_router;
  AddPlatformRoutes(api_router, state, *signer);
  AddPlatformControlRoutes(control_router, state);
  // Held event polls wait in the hub; it answers them all when the program stops (Close below).
  EventHub events(state);
  WarnDesk warns(state, events);
  FeedbackDesk feedback(state, events);
  AddEventRoutes(api_router, control_router, events);
  AddWarnRoutes(api_router, control_router, warns);
  AddFeedbackRoutes(api_router, control_router, feedback);
  auto release_signer = ReleaseTestSigner();
  if (!release_signer) return Fail(release_signer.error().Wrap("release key"));
  ReleasesDesk releases(state, std::move(*release_signer), opts.release_agent);
  AddReleaseRoutes(api_router, control_router, releases);
  AddSupportRoutes(api_router, control_router, state,
                   opts.state_dir.empty() ? fs::path() : fs::path(opts.state_dir) / "uploads");
  Router origin_router;
  origin_router.SetFallback([&state](const HttpRequest& req, Reply reply) {
    std::string host = req.Header("Host");
    if (size_t colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos && host.find(':') == colon) {
      host.resize(colon);
    }
    if (host.empty()) host = req.server_name;
    state.With([&](StateData& d) {
      ++d.origin.requests;
      d.origin.last_host = host;
      d.origin.last_server_name = req.server_name;
      d.origin.last_target = req.target;
    });
    HttpAnswer a;
    a.content_type = "text/plain; charset=utf-8";
    a.body = "origin " + host + " " + req.method + " " + req.target + "\n";
    reply(std::move(a));
  });

  NetworkDesk network;
  Router network_router;
  AddNetworkRoutes(network_router, control_router, network);
  std::shared_ptr<context> network_tls;
  if (!opts.listen_network.empty()) {
    auto c = NetworkTls(*ca, network);
    if (!c) return Fail(c.error());
    network_tls = *c;
  }

  io::asio::io_context ioc(static_cast<int>(opts.threads));
  Program program;
  AddControlRoutes(control_router, state, program);
  // After the I/O context: replies the gateway still holds back are sent before the context goes.
  Gateway gateway(state);
  AddGatewayRoutes(api_router, gateway);
  AddGatewayControlRoutes(control_router, gateway);
  // The organization's identity provider and the device-user calls that take its access tokens.
  IdentityProvider identity(state);
  AddIdentityRoutes(api_router, control_router, identity);
  // Each face and where it listens; a new face of the platform is one more entry here.
  std::vector<std::pair<std::unique_ptr<io::Face>, std::string>> planned;
  planned.emplace_back(io::NewProxyFace(ioc, "proxy", state, log, proxy_tls), opts.listen_proxy);
  planned.emplace_back(
      io::NewHttpFace(ioc, "control", state, log, control_router, io::TlsMode::kNone, nullptr),
      opts.listen_control);
  if (!opts.listen_origin.empty()) {
    planned.emplace_back(
        io::NewHttpFace(ioc, "origin", state, log, origin_router, io::TlsMode::kAuto, origin_tls),
        opts.listen_origin);
  }
  if (!opts.listen_api.empty()) {
    // Plain HTTP or HTTPS on the same port, with a certificate of the CA for loopback names.
    planned.emplace_back(io::NewHttpFace(ioc, "api", state, log, api_router, io::TlsMode::kAuto, api_tls),
                         opts.listen_api);
  }
  if (!opts.listen_network.empty()) {
    planned.emplace_back(
        io::NewHttpFace(ioc, "network", state, log, network_router, io::TlsMode::kAuto, network_tls),
        opts.listen_network);
  }
  for (auto& [face, address] : planned) {
    if (auto st = face->Bind(address); !st) return st;
    program.faces.push_back(std::move(face));
  }
  state.With([&](StateData& d) {
    InitPlatform(d, PlatformSetup{.forward_proxy = ProxyUrl(opts, program.Find("proxy")->port()),
                                  .ca_pem = ca->pem().cert_pem,
                                  .policy_public_key = signer->PublicKeyBase64(),
                                  .hosts = config::BuiltinHosts()});
  });

  json::Writer w;
  w.BeginObject();
  std::vector<io::Face*> sorted;
  for (auto& f : program.faces) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  for (auto* f : sorted) w.Key(f->name()).Int(f->port());
  w.EndObject();
  std::string ports = w.Take();
  if (!opts.state_dir.empty()) {
    if (auto st = platform::WriteFileAtomic(fs::path(opts.state_dir) / kPortsFile, ports + "\n",
                                            platform::TempName::kDotTmp, platform::kWorldReadable);
        !st) {
      return Fail(st.error());
    }
  }

  auto work = io::asio::make_work_guard(ioc);
  for (auto& f : program.faces) f->Start();
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < opts.threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  on_ready(ports);
  ctx.Wait();
  log.Info("stopping", {});
  events.Close();
  for (auto& f : program.faces) f->Stop();
  work.reset();
  // Closed listeners and connections let the coroutines finish; whatever still waits after a moment
  // (a slow answer, a client that does not read) is cut off.
  for (int i = 0; i < 200 && !ioc.stopped(); ++i) std::this_thread::sleep_for(10ms);
  ioc.stop();
  for (auto& t : threads) t.join();
  return Ok();
}

}  // namespace ambertide::devcloud
