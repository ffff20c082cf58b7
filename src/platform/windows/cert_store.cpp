// The machine's trusted roots on Windows: changed only through certutil.exe (the tool an administrator would
// use, so that what the agent does is what the logs of the machine show), read from the local machine's
// "ROOT" store and checked with the system chain engine. The trusted roots as PEM come from the same store.
#include <windows.h>
// (after windows.h)
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>

#include "base/base64.h"
#include "base/hex.h"
#include "catrust/certutil.h"
#include "platform/child_process.h"
#include "platform/system_roots.h"
#include "platform/windows/cert_store_win.h"
#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

constexpr auto kCertutilTimeout = std::chrono::seconds(60);

struct StoreClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

Result<StorePtr> OpenRootStore() {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                   CERT_STORE_OPEN_EXISTING_FLAG,
                               L"ROOT");
  if (s == nullptr) return std::unexpected(win::LastError("trusted roots: open the ROOT store"));
  return StorePtr(s);
}

std::string Der(PCCERT_CONTEXT c) {
  return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
}

std::string Sha1Hex(PCCERT_CONTEXT c) {
  BYTE hash[20];
  DWORD n = sizeof hash;
  if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n)) return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(hash), n), HexCase::kUpper);
}

// Most specific first ("CN=Example Root, O=Example, C=US"), as the certificate dialogs show it.
std::string Subject(PCCERT_CONTEXT c) {
  DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, type, nullptr, 0);
  if (n <= 1) return {};
  std::wstring buf(n, L'\0');
  n = CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, type, buf.data(), n);
  buf.resize(n > 0 ? n - 1 : 0);
  return win::Narrow(buf);
}

// Every certificate of the ROOT store, in store order.
template <class Fn>
Status ForEachRoot(Fn fn) {
  auto store = OpenRootStore();
  if (!store) return std::unexpected(store.error());
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store->get(), c)) != nullptr) fn(c);
  return Ok();
}

class SystemCertStore : public CertStore {
 public:
  explicit SystemCertStore(std::filesystem::path certutil) : certutil_(std::move(certutil)) {}

  Status AddFile(const std::filesystem::path& file) override { return Certutil(catrust::AddStoreArgs(file)); }

  Status Delete(std::string_view sha1) override { return Certutil(catrust::DelStoreArgs(sha1)); }

  Result<std::vector<RootCert>> List() const override {
    std::vector<RootCert> out;
    auto st = ForEachRoot([&](PCCERT_CONTEXT c) {
      RootCert r{.fingerprint = Sha1Hex(c), .subject = Subject(c), .der = Der(c)};
      bool seen = std::any_of(out.begin(), out.end(), [&](const RootCert& o) { return o.fingerprint == r.fingerprint; });
      if (!seen) out.push_back(std::move(r));
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  Result<bool> VerifyServerAuth(std::string_view der) const override {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (cert == nullptr) return Fail("trusted roots: verify: not a DER certificate");
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    // A chain engine of the local machine's roots made for this check: the default engine of a process keeps
    // the roots it first read (Wine's never looks again), and a root added or deleted since must count.
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size without the exclusive-root members, which this check does not use: every Windows accepts it,
    // and Wine knows no later one.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
    config.dwFlags = CERT_CHAIN_USE_LOCAL_MACHINE_STORE;
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine)) {
      DWORD err = GetLastError();
      CertFreeCertificateContext(cert);
      return std::unexpected(win::Win32Error("trusted roots: verify: chain engine", err));
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The current time, no extra certificates.
    BOOL ok = CertGetCertificateChain(engine, cert, nullptr, nullptr, &para, 0, nullptr, &chain);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    CertFreeCertificateContext(cert);
    CertFreeCertificateChainEngine(engine);
    if (!ok) return std::unexpected(win::Win32Error("trusted roots: verify", err));
    bool trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
    CertFreeCertificateChain(chain);
    return trusted;
  }

 private:
  Status Certutil(const std::vector<std::string>& args) {
    catrust::CertutilRun run;
    auto out = RunProgram(Ctx::Background(), ChildCommand{certutil_, args},
                          std::chrono::duration_cast<std::chrono::milliseconds>(kCertutilTimeout));
    if (!out) {
      run.start_error = out.error().text();
    } else {
      run.exit_code = out->exit_code;
      run.output = out->out + out->err;
    }
    return catrust::RunStatus(args, run);
  }

  std::filesystem::path certutil_;
};

std::filesystem::path SystemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
  return std::filesystem::path(std::wstring(buf, n));
}

}  // namespace

namespace win {

std::unique_ptr<CertStore> OpenSystemCertStore(std::filesystem::path certutil) {
  return std::make_unique<SystemCertStore>(std::move(certutil));
}

}  // namespace win

std::unique_ptr<CertStore> OpenCertStore() {
  return win::OpenSystemCertStore(catrust::CertutilPath(SystemDirectory()));
}

Result<std::string> SystemRootsPem() {
  std::string out;
  auto st = ForEachRoot([&](PCCERT_CONTEXT c) {
    std::string b64 = Base64Encode(Der(c));
    out += "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).append("\n");
    out += "-----END CERTIFICATE-----\n";
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace ambertide::platform
