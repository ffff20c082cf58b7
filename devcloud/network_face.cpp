#include "devcloud/network_face.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "base/json_writer.h"
#include "devcloud/control_body.h"

namespace ambertide::devcloud {

namespace ssl = boost::asio::ssl;

HttpAnswer NetworkDesk::Serve(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  HttpAnswer a;
  a.content_type = "text/html; charset=utf-8";
  if (!req.server_name.empty() || (req.path != kDetectPath && req.path != kPortalPath)) {
    ++tls_requests_;
    a.content_type = "text/plain; charset=utf-8";
    a.body = "orgnet " + req.Header("Host") + " " + req.method + " " + req.target + "\n";
    return a;
  }
  if (req.path == kPortalPath) {
    a.body = "<html><head><title>Hotel Wi-Fi</title></head><body>Sign in to the Wi-Fi</body></html>\n";
    return a;
  }
  ++detect_requests_;
  if (captive_ == "redirect") {
    a.status = 302;
    a.headers.emplace_back("Location", "http://" + req.Header("Host") + std::string(kPortalPath));
    a.body = "";
  } else if (captive_ == "page") {
    a.body = "<html><head><title>Hotel Wi-Fi</title></head><body>Sign in to the Wi-Fi</body></html>\n";
  } else {
    a.body = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>\n";
  }
  return a;
}

bool NetworkDesk::Foreign() const {
  std::lock_guard lock(mu_);
  return inspect_ == "foreign";
}

void NetworkDesk::Hello(std::string server_name) {
  std::lock_guard lock(mu_);
  ++tls_handshakes_;
  last_server_name_ = std::move(server_name);
}

std::string NetworkDesk::ControlJson() const {
  std::lock_guard lock(mu_);
  json::Writer w;
  w.BeginObject();
  w.Key("captive").String(captive_);
  w.Key("detect_requests").Int(detect_requests_);
  w.Key("inspect").String(inspect_);
  w.Key("last_server_name").String(last_server_name_);
  w.Key("tls_handshakes").Int(tls_handshakes_);
  w.Key("tls_requests").Int(tls_requests_);
  w.EndObject();
  return w.Take();
}

HttpAnswer NetworkDesk::ControlPost(const HttpRequest& req) {
  auto body = BodyObject(req, {"inspect", "captive"});
  if (!body) return BadRequest(body.error());
  std::optional<std::string> inspect;
  std::optional<std::string> captive;
  if (auto st = OptionalString(*body, "inspect", &inspect); !st) return BadRequest(st.error());
  if (auto st = OptionalString(*body, "captive", &captive); !st) return BadRequest(st.error());
  if (inspect && *inspect != "org" && *inspect != "foreign") {
    return BadRequest(Error("inspect: \"org\" or \"foreign\""));
  }
  if (captive && *captive != "none" && *captive != "redirect" && *captive != "page") {
    return BadRequest(Error("captive: \"none\", \"redirect\" or \"page\""));
  }
  {
    std::lock_guard lock(mu_);
    if (inspect) inspect_ = *inspect;
    if (captive) captive_ = *captive;
  }
  return JsonAnswer(ControlJson());
}

void AddNetworkRoutes(Router& network, Router& control, NetworkDesk& desk) {
  network.SetFallback([&desk](const HttpRequest& r, Reply reply) { reply(desk.Serve(r)); });
  control.Add("GET", "/control/network",
              SyncHandler([&desk](const HttpRequest&) { return JsonAnswer(desk.ControlJson()); }));
  control.Add("POST", "/control/network",
              SyncHandler([&desk](const HttpRequest& r) { return desk.ControlPost(r); }));
}

namespace {

struct NetworkContexts {
  std::shared_ptr<ssl::context> org;
  std::shared_ptr<ssl::context> foreign;
  NetworkDesk* desk = nullptr;
};

Result<std::shared_ptr<ssl::context>> ContextFor(const CertAndKey& ck) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain(boost::asio::buffer(ck.cert_pem));
    ctx->use_private_key(boost::asio::buffer(ck.key_pem), ssl::context::pem);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return Fail(std::string("tls: ") + e.what());
  }
}

// Called for every ClientHello, with or without a server name.
int OnHello(SSL* ssl, int* /*alert*/, void* arg) {
  auto* c = static_cast<NetworkContexts*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  c->desk->Hello(name == nullptr ? std::string() : std::string(name));
  if (c->desk->Foreign()) SSL_set_SSL_CTX(ssl, c->foreign->native_handle());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NetworkTls(const CertAuthority& org_ca, NetworkDesk& desk) {
  const std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  auto org_cert = org_ca.Issue(names);
  if (!org_cert) return Fail(org_cert.error());
  auto foreign_ca = CertAuthority::Generate("Ambertide devcloud foreign inspection CA");
  if (!foreign_ca) return Fail(foreign_ca.error());
  auto foreign_cert = foreign_ca->Issue(names);
  if (!foreign_cert) return Fail(foreign_cert.error());
  auto org = ContextFor(*org_cert);
  if (!org) return org;
  auto foreign = ContextFor(*foreign_cert);
  if (!foreign) return foreign;
  // The contexts live as long as the org context: the foreign one and the callback's argument are kept in
  // a holder that the org context's own lifetime keeps alive.
  auto holder =
      std::make_shared<NetworkContexts>(NetworkContexts{.org = nullptr, .foreign = *foreign, .desk = &desk});
  std::shared_ptr<ssl::context> org_ctx = *org;
  auto keep = std::shared_ptr<ssl::context>(org_ctx.get(), [org_ctx, holder](ssl::context*) {});
  SSL_CTX_set_tlsext_servername_callback(org_ctx->native_handle(), &OnHello);
  SSL_CTX_set_tlsext_servername_arg(org_ctx->native_handle(), holder.get());
  return keep;
}

}  // namespace ambertide::devcloud
