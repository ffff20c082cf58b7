#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "net/tls.h"

namespace ambertide::net {

namespace {

// Where an SSL object keeps the cache its new sessions go to.
struct SessionHook {
  std::shared_ptr<SessionCache> cache;
  std::string key;
};

void FreeHook(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  delete static_cast<SessionHook*>(ptr);
}

int HookIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHook);
  return index;
}

// OpenSSL hands over new sessions here (after the handshake in TLS 1.2, with each ticket in TLS 1.3).
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* hook = static_cast<SessionHook*>(SSL_get_ex_data(ssl, HookIndex()));
  if (hook == nullptr || !hook->cache || !SSL_SESSION_is_resumable(session)) return 0;
  // A copy: OpenSSL marks the connection's own session not resumable when the connection ends without a
  // close_notify, which is how tunnels end.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  hook->cache->Put(hook->key, std::shared_ptr<SSL_SESSION>(copy, SSL_SESSION_free));
  return 0;
}

SSL_CTX* NewClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  return ctx;
}

// The machine's trusted roots: the system's default ones and those the platform's certificate store adds.
// The context is built when first used, and again at the first use after the added roots changed;
// connections keep the context they were made with.
struct MachineRoots {
  std::mutex mu;
  bool built = false;
  std::shared_ptr<SSL_CTX> ctx;    // null when the roots could not be loaded
  std::vector<std::string> added;  // DER, sorted, each once
};

MachineRoots& Machine() {
  // Leaked on purpose: connections may be made during static destruction.
  static MachineRoots* const roots = new MachineRoots();
  return *roots;
}

std::shared_ptr<SSL_CTX> BuildMachineContext(const std::vector<std::string>& added) {
  SSL_CTX* c = NewClientContext();
  if (c == nullptr) return nullptr;
  if (SSL_CTX_set_default_verify_paths(c) != 1) {
    SSL_CTX_free(c);
    return nullptr;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  for (const std::string& der : added) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A certificate that does not parse is no root; one the defaults already hold is no error.
    if (cert != nullptr) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();
  }
  return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
}

std::shared_ptr<SSL_CTX> MachineContext() {
  MachineRoots& m = Machine();
  std::lock_guard lock(m.mu);
  if (!m.built) {
    m.ctx = BuildMachineContext(m.added);
    m.built = true;
  }
  return m.ctx;
}

bool IsIpLiteral(const std::string& s) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s.c_str());
  if (ip == nullptr) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

bool SetMachineRoots(std::vector<std::string> der) {
  std::sort(der.begin(), der.end());
  der.erase(std::unique(der.begin(), der.end()), der.end());
  MachineRoots& m = Machine();
  std::lock_guard lock(m.mu);
  if (der == m.added) return false;
  // Built at the next connection: loading the system's roots costs megabytes a process that never uses
  // TLS need not pay.
  m.added = std::move(der);
  m.ctx.reset();
  m.built = false;
  return true;
}

Result<std::shared_ptr<CertPool>> CertPool::FromPEM(std::string_view pem) {
  std::shared_ptr<CertPool> pool(new CertPool());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("x509: " + detail::OpenSslErrorText());
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    pool->certs_.emplace_back(cert, X509_free);
  }
  unsigned long err = ERR_peek_last_error();
  bool clean_end = err == 0 || ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  std::string text = clean_end ? std::string() : detail::OpenSslErrorText();
  ERR_clear_error();
  BIO_free(bio);
  if (!clean_end) return Fail("x509: " + text);
  if (pool->certs_.empty()) return Fail("x509: no certificate found in PEM data");
  return pool;
}

CertPool::~CertPool() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

ssl_ctx_st* CertPool::ClientContext() const {
  std::call_once(once_, [this] {
    SSL_CTX* ctx = NewClientContext();
    if (ctx == nullptr) return;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& cert : certs_) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // duplicates are reported as errors and are harmless
    ctx_ = ctx;
  });
  return ctx_;
}

std::shared_ptr<ssl_session_st> SessionCache::Get(const std::string& server_name) {
  std::lock_guard lock(mu_);
  return lru_.Get(server_name).value_or(nullptr);
}

void SessionCache::Put(const std::string& server_name, std::shared_ptr<ssl_session_st> session) {
  std::lock_guard lock(mu_);
  lru_.Put(server_name, std::move(session));
}

size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

namespace detail {

std::string OpenSslErrorText() {
  unsigned long err = ERR_get_error();
  unsigned long next = 0;
  while ((next = ERR_get_error()) != 0) err = next;
  if (err == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(err, buf, sizeof(buf));
  return buf;
}

Result<ssl_st*> NewClientSsl(const TlsConfig& cfg) {
  if (cfg.server_name.empty()) return Fail("tls: a server name is required");
  std::shared_ptr<SSL_CTX> machine;  // SSL_new holds its own reference to the context
  SSL_CTX* ctx = cfg.roots ? cfg.roots->ClientContext() : (machine = MachineContext()).get();
  if (ctx == nullptr) return Fail("tls: cannot load the trusted roots: " + OpenSslErrorText());
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Fail("tls: " + OpenSslErrorText());
  SSL_set_min_proto_version(ssl, cfg.min_version == TlsVersion::k13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  bool ok = true;
  if (IsIpLiteral(cfg.server_name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.server_name.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str()) == 1 &&
         SSL_set1_host(ssl, cfg.server_name.c_str()) == 1;
  }
  if (!ok) {
    std::string text = OpenSslErrorText();
    SSL_free(ssl);
    return Fail("tls: server name " + cfg.server_name + ": " + text);
  }
  if (cfg.sessions) {
    if (auto session = cfg.sessions->Get(cfg.server_name);
        session && SSL_SESSION_is_resumable(session.get())) {
      SSL_set_session(ssl, session.get());
    }
    SSL_set_ex_data(ssl, HookIndex(), new SessionHook{cfg.sessions, cfg.server_name});
  }
  return ssl;
}

}  // namespace detail

}  // namespace ambertide::net
