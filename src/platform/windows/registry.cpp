// The system registry under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, each key opened in the asked view
// (KEY_WOW64_64KEY or KEY_WOW64_32KEY). Texts are converted between UTF-8 and UTF-16.
#include "platform/registry.h"

#include <cstring>

#include "platform/windows/win_util.h"

namespace ambertide::platform {

namespace {

HKEY RootHandle(RegRoot root) { return root == RegRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
REGSAM ViewFlag(RegView view) { return view == RegView::k32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

Error KeyError(const RegKey& key, std::string_view what, LSTATUS code) {
  return win::Win32Error(std::string(what) + " " + KeyName(key), static_cast<DWORD>(code));
}

class RegHandle {
 public:
  RegHandle() = default;
  RegHandle(const RegHandle&) = delete;
  RegHandle& operator=(const RegHandle&) = delete;
  ~RegHandle() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Opens the key for reading; false when it does not exist.
Result<bool> OpenForRead(const RegKey& key, RegHandle& h, REGSAM access = KEY_READ) {
  LSTATUS rc = RegOpenKeyExW(RootHandle(key.root), win::Wide(key.path).c_str(), 0, access | ViewFlag(key.view),
                             h.out());
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return std::unexpected(KeyError(key, "open", rc));
  return true;
}

std::wstring MultiSzBytes(const std::vector<std::string>& strs) {
  std::wstring out;
  for (const auto& s : strs) {
    out += win::Wide(s);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

std::wstring TextOf(const BYTE* data, DWORD size) {
  std::wstring w(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return w;
}

class WinRegistry : public Registry {
 public:
  Result<std::optional<RegistryValue>> Get(const RegKey& key, std::string_view name) const override {
    RegHandle h;
    auto opened = OpenForRead(key, h, KEY_QUERY_VALUE);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::nullopt;
    std::wstring wname = win::Wide(name);
    std::vector<BYTE> buf(256);
    DWORD type = 0;
    for (;;) {
      DWORD size = static_cast<DWORD>(buf.size());
      LSTATUS rc = RegQueryValueExW(h.get(), wname.c_str(), nullptr, &type, buf.data(), &size);
      if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (rc == ERROR_MORE_DATA) {
        buf.resize(size + 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return std::unexpected(KeyError(key, "read", rc));
      buf.resize(size);
      break;
    }
    const DWORD size = static_cast<DWORD>(buf.size());
    switch (type) {
      case REG_SZ:
        return RegistryValue::Sz(win::Narrow(TextOf(buf.data(), size)));
      case REG_EXPAND_SZ:
        return RegistryValue::ExpandSz(win::Narrow(TextOf(buf.data(), size)));
      case REG_MULTI_SZ: {
        std::vector<std::string> strs;
        std::wstring_view all(reinterpret_cast<const wchar_t*>(buf.data()), size / sizeof(wchar_t));
        size_t start = 0;
        while (start < all.size()) {
          size_t end = all.find(L'\0', start);
          if (end == std::wstring_view::npos) end = all.size();
          if (end == start) break;  // the empty string that ends the list
          strs.push_back(win::Narrow(all.substr(start, end - start)));
          start = end + 1;
        }
        return RegistryValue::MultiSz(std::move(strs));
      }
      case REG_DWORD: {
        uint32_t v = 0;
        std::memcpy(&v, buf.data(), std::min<size_t>(size, sizeof v));
        return RegistryValue::Dword(v);
      }
      case REG_QWORD: {
        uint64_t v = 0;
        std::memcpy(&v, buf.data(), std::min<size_t>(size, sizeof v));
        return RegistryValue::Qword(v);
      }
      default:  // REG_BINARY and kinds this system does not write read as their bytes
        return RegistryValue::Binary(std::string(reinterpret_cast<const char*>(buf.data()), size));
    }
  }

  Status Set(const RegKey& key, std::string_view name, const RegistryValue& value) override {
    RegHandle h;
    LSTATUS rc = RegCreateKeyExW(RootHandle(key.root), win::Wide(key.path).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | ViewFlag(key.view), nullptr, h.out(),
                                 nullptr);
    if (rc != ERROR_SUCCESS) return std::unexpected(KeyError(key, "create", rc));
    std::wstring wname = win::Wide(name);
    std::wstring text;
    const BYTE* data = nullptr;
    DWORD size = 0;
    uint32_t dword = 0;
    uint64_t qword = 0;
    switch (value.kind) {
      case RegKind::kSz:
      case RegKind::kExpandSz:
        text = win::Wide(value.str);
        data = reinterpret_cast<const BYTE*>(text.c_str());
        size = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        break;
      case RegKind::kMultiSz:
        text = MultiSzBytes(value.strs);
        data = reinterpret_cast<const BYTE*>(text.data());
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        break;
      case RegKind::kBinary:
        data = reinterpret_cast<const BYTE*>(value.bin.data());
        size = static_cast<DWORD>(value.bin.size());
        break;
      case RegKind::kDword:
        dword = static_cast<uint32_t>(value.num);
        data = reinterpret_cast<const BYTE*>(&dword);
        size = sizeof dword;
        break;
      case RegKind::kQword:
        qword = value.num;
        data = reinterpret_cast<const BYTE*>(&qword);
        size = sizeof qword;
        break;
    }
    rc = RegSetValueExW(h.get(), wname.c_str(), 0, static_cast<DWORD>(value.kind), data, size);
    if (rc != ERROR_SUCCESS) return std::unexpected(KeyError(key, "write", rc));
    return Ok();
  }

  Status DeleteValue(const RegKey& key, std::string_view name) override {
    RegHandle h;
    auto opened = OpenForRead(key, h, KEY_SET_VALUE);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return Ok();
    LSTATUS rc = RegDeleteValueW(h.get(), win::Wide(name).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(KeyError(key, "delete", rc));
    return Ok();
  }

  Status DeleteKey(const RegKey& key) override {
    if (key.path.empty()) return Fail("delete " + KeyName(key) + ": the root cannot be deleted");
    // The subtree goes first (RegDeleteTreeW opened in the view), then the key itself in the same view.
    RegHandle h;
    auto opened = OpenForRead(key, h, KEY_ALL_ACCESS);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return Ok();
    LSTATUS rc = RegDeleteTreeW(h.get(), nullptr);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(KeyError(key, "delete", rc));
    rc = RegDeleteKeyExW(RootHandle(key.root), win::Wide(key.path).c_str(), ViewFlag(key.view), 0);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(KeyError(key, "delete", rc));
    return Ok();
  }

  Result<std::vector<std::string>> ValueNames(const RegKey& key) const override {
    RegHandle h;
    auto opened = OpenForRead(key, h, KEY_QUERY_VALUE);
    if (!opened) return std::unexpected(opened.error());
    std::vector<std::string> names;
    if (!*opened) return names;
    for (DWORD i = 0;; ++i) {
      wchar_t buf[16384];
      DWORD n = static_cast<DWORD>(std::size(buf));
      LSTATUS rc = RegEnumValueW(h.get(), i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return std::unexpected(KeyError(key, "list", rc));
      names.push_back(win::Narrow(std::wstring_view(buf, n)));
    }
    return names;
  }

  Result<bool> KeyExists(const RegKey& key) const override {
    RegHandle h;
    return OpenForRead(key, h, KEY_QUERY_VALUE);
  }

  Result<std::vector<std::string>> SubKeyNames(const RegKey& key) const override {
    RegHandle h;
    auto opened = OpenForRead(key, h, KEY_ENUMERATE_SUB_KEYS);
    if (!opened) return std::unexpected(opened.error());
    std::vector<std::string> names;
    if (!*opened) return names;
    for (DWORD i = 0;; ++i) {
      wchar_t buf[256];
      DWORD n = static_cast<DWORD>(std::size(buf));
      LSTATUS rc = RegEnumKeyExW(h.get(), i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return std::unexpected(KeyError(key, "list", rc));
      names.push_back(win::Narrow(std::wstring_view(buf, n)));
    }
    return names;
  }
};

}  // namespace

std::unique_ptr<Registry> OpenRegistry() { return std::make_unique<WinRegistry>(); }

}  // namespace ambertide::platform
