// TLS client settings: the server name (sent as SNI and checked against the certificate), the minimum
// version, a custom pool of trusted roots or the machine's roots, and a session cache shared by every
// connection so that repeated connections to the same server resume instead of doing a full handshake.
// OpenSSL types appear only as incomplete declarations.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/lru_cache.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct x509_st;

namespace ambertide::net {

// A fixed set of trusted root certificates.
class CertPool {
 public:
  // Every certificate of a PEM text; fails when there is none or one does not parse.
  static Result<std::shared_ptr<CertPool>> FromPEM(std::string_view pem);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  size_t size() const { return certs_.size(); }
  // The client context that trusts exactly these roots, built on first use (null if that fails).
  ssl_ctx_st* ClientContext() const;

 private:
  CertPool() = default;
  std::vector<std::shared_ptr<x509_st>> certs_;
  mutable std::once_flag once_;
  mutable ssl_ctx_st* ctx_ = nullptr;
};

// Client sessions by server name, least recently used first out; safe for concurrent use.
class SessionCache {
 public:
  explicit SessionCache(size_t capacity = 64) : lru_(capacity) {}
  std::shared_ptr<ssl_session_st> Get(const std::string& server_name);
  void Put(const std::string& server_name, std::shared_ptr<ssl_session_st> session);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  LruCache<std::string, std::shared_ptr<ssl_session_st>> lru_;
};

// Sets the roots the machine trusts beyond the system's defaults (DER certificates; ones that do not parse
// are skipped): on Windows the local machine's root store, elsewhere its stand-in in the machine root.
// Connections made afterwards with the machine's roots trust them; true when the set changed. Safe from any
// thread.
bool SetMachineRoots(std::vector<std::string> der);

enum class TlsVersion { k12, k13 };

struct TlsConfig {
  std::string server_name;  // a host name, or an IP literal checked against the certificate's IP entries
  TlsVersion min_version = TlsVersion::k12;
  std::shared_ptr<const CertPool> roots;   // none: the machine's trusted roots (see SetMachineRoots)
  std::shared_ptr<SessionCache> sessions;  // none: every handshake is a full one
};

namespace detail {
// A client SSL object configured for cfg, owned by the caller.
Result<ssl_st*> NewClientSsl(const TlsConfig& cfg);
// The newest OpenSSL error of this thread as text (the queue is cleared).
std::string OpenSslErrorText();
}  // namespace detail

}  // namespace ambertide::net
