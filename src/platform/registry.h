// Registry access under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER with explicit 64-bit and 32-bit views.
// Managed settings, the system proxy values, the machine environment, posture keys and coexistence checks
// read and write through this interface. On Windows it is the system registry; elsewhere a file-backed hive
// in the machine root stands in for it, so the same portable code really runs and tests can seed and inspect
// what Windows would hold.
//
// Stand-in hive: <machine root>/registry.json (see machine_root.h), plain JSON that an administrator, a demo
// or a test may write by hand:
//
//   {
//     "HKLM": {
//       "64": {
//         "SOFTWARE\\Policies\\Ambertide\\Agent": {
//           "StrictEnforcement": {"kind": "dword", "dword": 1},
//           "Server": {"kind": "sz", "str": "https://platform.example"}
//         }
//       },
//       "32": {}
//     },
//     "HKCU": {"64": {"SOFTWARE\\Classes\\ambertide-tray": {"": {"kind": "sz", "str": "URL:Ambertide"}}}}
//   }
//
// - The top level holds the roots "HKLM" and "HKCU"; each root holds the views "64" and "32"; any of them may
//   be left out. A view maps key paths below the root (backslash-separated as on Windows, no leading
//   backslash) to keys; a key maps value names ("" is the key's default value) to values; a key without
//   values is {}. A subkey is just a longer path: "A\\B" lies below "A".
// - A value is an object with "kind" and the data member of that kind; a missing data member means empty
//   text, zero or no bytes:
//       "sz", "expand_sz"  "str": text (an expandable string is stored and read unexpanded)
//       "multi_sz"         "strs": array of texts
//       "binary"           "bin": the bytes in standard base64 with padding
//       "dword"            "dword": integer 0 to 4294967295
//       "qword"            "qword": integer 0 to 18446744073709551615
//   Any other member is an error (it is most likely a misspelt data member).
// - Key paths and value names match without regard to ASCII case, as on Windows; a new key or value keeps
//   the spelling it was first written with. Two keys of one view, or two values of one key, that differ only
//   in case make the file invalid.
// - Every change rewrites the whole file: under an exclusive lock on "registry.json.lock" the file is read,
//   changed, written to a temporary file and renamed over "registry.json" (mode 0644), so concurrent
//   processes never lose each other's updates. Readers take no lock; they always see a whole file.
// - A missing file is an empty registry. A file that is not valid in this format is an error for every call
//   and is never reset or overwritten; fix it by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::platform {

enum class RegRoot { kLocalMachine, kCurrentUser };
// The registry view a key is opened in; on Windows the 32-bit view is what 32-bit programs see.
enum class RegView { k64, k32 };

// Value kinds, numbered as the Windows registry types so that messages can print the type number.
enum class RegKind : uint32_t {
  kSz = 1,
  kExpandSz = 2,
  kBinary = 3,
  kDword = 4,
  kMultiSz = 7,
  kQword = 11,
};

inline std::string_view RootName(RegRoot root) { return root == RegRoot::kCurrentUser ? "HKCU" : "HKLM"; }
inline std::string_view ViewName(RegView view) { return view == RegView::k32 ? "32" : "64"; }

// The kind names used in files and records: "sz", "expand_sz", "binary", "dword", "multi_sz", "qword".
inline std::string_view KindName(RegKind kind) {
  switch (kind) {
    case RegKind::kSz:
      return "sz";
    case RegKind::kExpandSz:
      return "expand_sz";
    case RegKind::kBinary:
      return "binary";
    case RegKind::kDword:
      return "dword";
    case RegKind::kMultiSz:
      return "multi_sz";
    case RegKind::kQword:
      return "qword";
  }
  return "unknown";
}

inline std::optional<RegKind> ParseKind(std::string_view name) {
  for (RegKind k : {RegKind::kSz, RegKind::kExpandSz, RegKind::kBinary, RegKind::kDword, RegKind::kMultiSz,
                    RegKind::kQword}) {
    if (KindName(k) == name) return k;
  }
  return std::nullopt;
}

struct RegKey {
  RegRoot root = RegRoot::kLocalMachine;
  RegView view = RegView::k64;
  std::string path;  // below the root, e.g. SOFTWARE\Ambertide\Agent
};

// "HKLM\<path>", the form error messages use.
inline std::string KeyName(const RegKey& key) {
  std::string out(RootName(key.root));
  if (!key.path.empty()) out.append("\\").append(key.path);
  return out;
}

// The data of one value. Only the member of its kind is meaningful. Texts are UTF-8 (the Windows
// implementation converts to and from UTF-16).
struct RegistryValue {
  RegKind kind = RegKind::kSz;
  std::string str;                // sz, expand_sz
  std::vector<std::string> strs;  // multi_sz
  std::string bin;                // binary: raw bytes
  uint64_t num = 0;               // dword (fits 32 bits), qword

  static RegistryValue Sz(std::string s) { return {.kind = RegKind::kSz, .str = std::move(s)}; }
  static RegistryValue ExpandSz(std::string s) { return {.kind = RegKind::kExpandSz, .str = std::move(s)}; }
  static RegistryValue MultiSz(std::vector<std::string> v) {
    return {.kind = RegKind::kMultiSz, .strs = std::move(v)};
  }
  static RegistryValue Binary(std::string bytes) {
    return {.kind = RegKind::kBinary, .bin = std::move(bytes)};
  }
  static RegistryValue Dword(uint32_t v) { return {.kind = RegKind::kDword, .num = v}; }
  static RegistryValue Qword(uint64_t v) { return {.kind = RegKind::kQword, .num = v}; }

  // The text of a string value (sz or expand_sz, unexpanded); nullopt for other kinds.
  std::optional<std::string> AsString() const {
    if (kind == RegKind::kSz || kind == RegKind::kExpandSz) return str;
    return std::nullopt;
  }
  // The number of a dword or qword value; nullopt for other kinds.
  std::optional<uint64_t> AsInteger() const {
    if (kind == RegKind::kDword || kind == RegKind::kQword) return num;
    return std::nullopt;
  }

  bool operator==(const RegistryValue&) const = default;
};

// Safe for concurrent use from several threads and processes. Errors carry the key and the cause.
class Registry {
 public:
  virtual ~Registry() = default;

  // The value, or nullopt when the key or the value does not exist.
  virtual Result<std::optional<RegistryValue>> Get(const RegKey& key, std::string_view name) const = 0;
  // Creates the key when missing, then writes the value (replacing one of another kind).
  virtual Status Set(const RegKey& key, std::string_view name, const RegistryValue& value) = 0;
  // Deletes one value; a missing key or value is success.
  virtual Status DeleteValue(const RegKey& key, std::string_view name) = 0;
  // Deletes a key with its values and subkeys; a missing key is success. The root itself cannot be deleted.
  virtual Status DeleteKey(const RegKey& key) = 0;
  // The names of the key's values in stored order; a missing key has none.
  virtual Result<std::vector<std::string>> ValueNames(const RegKey& key) const = 0;
  // Whether the key exists.
  virtual Result<bool> KeyExists(const RegKey& key) const = 0;
  // The names of the key's direct subkeys, each once; a missing key has none.
  virtual Result<std::vector<std::string>> SubKeyNames(const RegKey& key) const = 0;
};

// The machine's registry: the system registry on Windows, the stand-in hive under MachineRoot() elsewhere.
std::unique_ptr<Registry> OpenRegistry();
// The stand-in hive "registry.json" under the given machine root: what OpenRegistry uses off Windows, and
// on every platform what tests use (each gives it a temporary root).
std::unique_ptr<Registry> OpenFileRegistry(const std::filesystem::path& machine_root);

}  // namespace ambertide::platform
