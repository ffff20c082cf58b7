// A stand-in for certutil.exe in tests under Wine, which has no certutil: it does what the certificate store
// asks of certutil ("-addstore -f Root <file>", "-delstore Root <sha1>") on the local machine's "Root" store
// through CryptoAPI, prints certutil's status lines and exits with its codes (0, or the failure's HRESULT).
// When CERTUTIL_STANDIN_LOG names a file, each run appends its arguments to it, one per line, then "--".
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int Failed(const std::string& command, HRESULT hr, const char* symbol, const char* message) {
  std::printf("CertUtil: %s command FAILED: 0x%08lx (%ld %s)\nCertUtil: %s\n", command.c_str(),
              static_cast<unsigned long>(hr), static_cast<long>(hr), symbol, message);
  return static_cast<int>(hr);
}

int Succeeded(const std::string& command) {
  std::printf("CertUtil: %s command completed successfully.\n", command.c_str());
  return 0;
}

// The registry store under the system store "Root", where certutil adds and deletes. (Under Wine the system
// store is that plus the host's roots held in memory, where a deletion would not last.)
HCERTSTORE OpenRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

// The DER certificates of a file: each PEM "CERTIFICATE" block, or the whole file as DER.
std::vector<std::string> Certificates(const std::string& data) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  if (data.find(begin) == std::string::npos) {
    out.push_back(data);
    return out;
  }
  for (size_t at = data.find(begin); at != std::string::npos; at = data.find(begin, at)) {
    size_t body = at + begin.size();
    size_t stop = data.find(end, body);
    if (stop == std::string::npos) break;
    DWORD n = 0;
    std::string b64 = data.substr(body, stop - body);
    if (CryptStringToBinaryA(b64.c_str(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                             nullptr)) {
      std::string der(n, '\0');
      CryptStringToBinaryA(b64.c_str(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64,
                           reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr);
      out.push_back(der);
    }
    at = stop + end.size();
  }
  return out;
}

int AddStore(const std::wstring& file) {
  const std::string cmd = "-addstore";
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  if (!in) return Failed(cmd, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "WIN32: 2 ERROR_FILE_NOT_FOUND",
                         "The system cannot find the file specified.");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HCERTSTORE store = OpenRoot();
  if (store == nullptr) return Failed(cmd, HRESULT_FROM_WIN32(GetLastError()), "", "Cannot open the store.");
  int added = 0;
  for (const std::string& der : Certificates(data)) {
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                         nullptr)) {
      ++added;
    }
  }
  CertCloseStore(store, 0);
  if (added == 0) return Failed(cmd, CRYPT_E_NO_MATCH, "CRYPT_E_NO_MATCH", "Cannot find the requested object.");
  std::printf("Root \"Trusted Root Certification Authorities\"\n");
  return Succeeded(cmd);
}

int DelStore(const std::wstring& sha1) {
  const std::string cmd = "-delstore";
  std::string hex;
  for (wchar_t c : sha1) {
    if (c != L' ') hex += static_cast<char>(c);
  }
  BYTE hash[20];
  DWORD n = sizeof hash;
  if (hex.size() != 40 || !CryptStringToBinaryA(hex.c_str(), 40, CRYPT_STRING_HEX, hash, &n, nullptr, nullptr) ||
      n != 20) {
    return Failed(cmd, E_INVALIDARG, "E_INVALIDARG", "The parameter is incorrect.");
  }
  HCERTSTORE store = OpenRoot();
  if (store == nullptr) return Failed(cmd, HRESULT_FROM_WIN32(GetLastError()), "", "Cannot open the store.");
  CRYPT_HASH_BLOB blob{n, hash};
  int deleted = 0;
  while (PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                                       nullptr)) {
    if (CertDeleteCertificateFromStore(c)) ++deleted;  // frees c
    else break;
  }
  CertCloseStore(store, 0);
  if (deleted == 0) {
    return Failed(cmd, CRYPT_E_NOT_FOUND, "CRYPT_E_NOT_FOUND", "Cannot find object or property.");
  }
  return Succeeded(cmd);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  wchar_t log[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"CERTUTIL_STANDIN_LOG", log, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::ofstream out(std::filesystem::path(log), std::ios::app | std::ios::binary);
    for (const auto& a : args) out << Narrow(a) << "\n";
    out << "--\n";
  }
  if (args.size() == 4 && args[0] == L"-addstore" && args[1] == L"-f" && _wcsicmp(args[2].c_str(), L"Root") == 0) {
    return AddStore(args[3]);
  }
  if (args.size() == 3 && args[0] == L"-delstore" && _wcsicmp(args[1].c_str(), L"Root") == 0) {
    return DelStore(args[2]);
  }
  std::printf("CertUtil: Unknown arguments.\n");
  return static_cast<int>(E_INVALIDARG);
}
