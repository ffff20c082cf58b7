// The registry stand-in: a JSON hive file in a machine root (format in platform/registry.h). It is the
// registry of the Linux build, and the tests of portable code use it on every platform.
#include <algorithm>
#include <boost/json/value.hpp>
#include <utility>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/registry.h"

namespace ambertide::platform {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kHiveFile = "registry.json";
constexpr std::string_view kLockFile = "registry.json.lock";

struct Value {
  std::string name;
  RegistryValue data;
};

struct Key {
  std::string path;
  std::vector<Value> values;
};

// The whole hive, indexed by root and view; keys and values keep their file order.
struct Hive {
  std::vector<Key> keys[2][2];

  std::vector<Key>& View(const RegKey& k) { return keys[Index(k.root)][Index(k.view)]; }
  const std::vector<Key>& View(const RegKey& k) const { return keys[Index(k.root)][Index(k.view)]; }
  static int Index(RegRoot r) { return r == RegRoot::kCurrentUser ? 1 : 0; }
  static int Index(RegView v) { return v == RegView::k32 ? 1 : 0; }
};

constexpr RegRoot kRoots[] = {RegRoot::kLocalMachine, RegRoot::kCurrentUser};
constexpr RegView kViews[] = {RegView::k64, RegView::k32};

template <class T>
auto FindByName(std::vector<T>& items, std::string_view name, std::string T::*member) {
  return std::find_if(items.begin(), items.end(),
                      [&](const T& item) { return EqualFoldAscii(item.*member, name); });
}

// The name of the subkey of parent that path lies in ("B" for A\B\C under A); nullopt when path is not
// below parent. An empty parent is the root.
std::optional<std::string_view> ChildName(std::string_view path, std::string_view parent) {
  if (!parent.empty()) {
    if (path.size() <= parent.size() + 1 || path[parent.size()] != '\\' ||
        !EqualFoldAscii(path.substr(0, parent.size()), parent)) {
      return std::nullopt;
    }
    path.remove_prefix(parent.size() + 1);
  }
  std::string_view child = path.substr(0, path.find('\\'));
  if (child.empty()) return std::nullopt;
  return child;
}

Key* FindKey(std::vector<Key>& keys, std::string_view path) {
  auto it = FindByName(keys, path, &Key::path);
  return it == keys.end() ? nullptr : &*it;
}

// "HKLM\SOFTWARE\X (64-bit)", the place a decode error points at.
std::string Where(RegRoot root, RegView view, std::string_view path) {
  return KeyName(RegKey{root, view, std::string(path)}) + " (" + std::string(ViewName(view)) + "-bit)";
}

Result<uint64_t> DecodeUnsigned(const bj::value& v, uint64_t max) {
  uint64_t n = 0;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    n = static_cast<uint64_t>(v.get_int64());
  } else {
    return Fail("not an unsigned integer");
  }
  if (n > max) return Fail("out of range");
  return n;
}

Result<RegistryValue> DecodeValue(const bj::value& v) {
  if (!v.is_object()) return Fail("not an object");
  const bj::object& obj = v.get_object();
  const bj::value* kind_v = obj.if_contains("kind");
  if (kind_v == nullptr || !kind_v->is_string()) return Fail("\"kind\" missing or not a string");
  auto kind = ParseKind(kind_v->get_string());
  if (!kind) return Fail("unknown kind " + Quote(kind_v->get_string()));
  RegistryValue out{.kind = *kind};
  std::string_view data_member;
  switch (*kind) {
    case RegKind::kSz:
    case RegKind::kExpandSz:
      data_member = "str";
      break;
    case RegKind::kMultiSz:
      data_member = "strs";
      break;
    case RegKind::kBinary:
      data_member = "bin";
      break;
    case RegKind::kDword:
      data_member = "dword";
      break;
    case RegKind::kQword:
      data_member = "qword";
      break;
  }
  for (const auto& member : obj) {
    if (member.key() == "kind") continue;
    if (member.key() != data_member) {
      return Fail("unexpected member " + Quote(member.key()) + " for kind " + Quote(KindName(*kind)));
    }
    const bj::value& d = member.value();
    auto bad = [&](std::string_view why) { return Fail(Quote(data_member) + " " + std::string(why)); };
    switch (*kind) {
      case RegKind::kSz:
      case RegKind::kExpandSz:
        if (!d.is_string()) return bad("is not a string");
        out.str = std::string(d.get_string());
        break;
      case RegKind::kMultiSz:
        if (!d.is_array()) return bad("is not an array of strings");
        for (const auto& e : d.get_array()) {
          if (!e.is_string()) return bad("is not an array of strings");
          out.strs.emplace_back(e.get_string());
        }
        break;
      case RegKind::kBinary: {
        if (!d.is_string()) return bad("is not a base64 string");
        auto bytes = Base64Decode(d.get_string());
        if (!bytes) return Fail(bytes.error().Wrap(Quote(data_member)));
        out.bin = std::move(*bytes);
        break;
      }
      case RegKind::kDword:
      case RegKind::kQword: {
        auto n = DecodeUnsigned(d, *kind == RegKind::kDword ? 0xffffffffULL : UINT64_MAX);
        if (!n) return Fail(n.error().Wrap(Quote(data_member)));
        out.num = *n;
        break;
      }
    }
  }
  return out;
}

Result<std::vector<Key>> DecodeView(const bj::value& v, RegRoot root, RegView view) {
  if (!v.is_object()) return Fail(Where(root, view, "") + ": not an object");
  std::vector<Key> keys;
  for (const auto& kmember : v.get_object()) {
    std::string where = Where(root, view, kmember.key());
    if (FindKey(keys, kmember.key()) != nullptr) {
      return Fail(where + ": the key appears twice (key paths ignore case)");
    }
    if (!kmember.value().is_object()) return Fail(where + ": not an object");
    Key key{.path = std::string(kmember.key())};
    for (const auto& vmember : kmember.value().get_object()) {
      std::string value_where = where + " value " + Quote(vmember.key());
      if (FindByName(key.values, vmember.key(), &Value::name) != key.values.end()) {
        return Fail(value_where + ": the value appears twice (value names ignore case)");
      }
      auto data = DecodeValue(vmember.value());
      if (!data) return Fail(data.error().Wrap(value_where));
      key.values.push_back(Value{std::string(vmember.key()), std::move(*data)});
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

Result<Hive> DecodeHive(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("the top level is not an object");
  Hive hive;
  for (const auto& rmember : doc->get_object()) {
    const RegRoot* root = nullptr;
    for (const RegRoot& r : kRoots) {
      if (RootName(r) == rmember.key()) root = &r;
    }
    if (root == nullptr) return Fail("unknown root " + Quote(rmember.key()) + " (want \"HKLM\" or \"HKCU\")");
    if (!rmember.value().is_object()) return Fail(std::string(rmember.key()) + ": not an object");
    for (const auto& vmember : rmember.value().get_object()) {
      const RegView* view = nullptr;
      for (const RegView& v : kViews) {
        if (ViewName(v) == vmember.key()) view = &v;
      }
      if (view == nullptr) {
        return Fail(std::string(rmember.key()) + ": unknown view " + Quote(vmember.key()) +
                    " (want \"64\" or \"32\")");
      }
      auto keys = DecodeView(vmember.value(), *root, *view);
      if (!keys) return std::unexpected(keys.error());
      hive.keys[Hive::Index(*root)][Hive::Index(*view)] = std::move(*keys);
    }
  }
  return hive;
}

void EncodeValue(json::Writer& w, const RegistryValue& v) {
  w.BeginObject().Key("kind").String(KindName(v.kind));
  switch (v.kind) {
    case RegKind::kSz:
    case RegKind::kExpandSz:
      w.Key("str").String(v.str);
      break;
    case RegKind::kMultiSz:
      w.Key("strs").BeginArray();
      for (const auto& s : v.strs) w.String(s);
      w.EndArray();
      break;
    case RegKind::kBinary:
      w.Key("bin").String(Base64Encode(v.bin));
      break;
    case RegKind::kDword:
      w.Key("dword").Uint(v.num & 0xffffffffULL);
      break;
    case RegKind::kQword:
      w.Key("qword").Uint(v.num);
      break;
  }
  w.EndObject();
}

std::string EncodeHive(const Hive& hive) {
  json::Writer w(json::WriteOptions{.indent = 2});
  w.BeginObject();
  for (RegRoot root : kRoots) {
    bool any = false;
    for (RegView view : kViews) any = any || !hive.keys[Hive::Index(root)][Hive::Index(view)].empty();
    if (!any) continue;
    w.Key(RootName(root)).BeginObject();
    for (RegView view : kViews) {
      const auto& keys = hive.keys[Hive::Index(root)][Hive::Index(view)];
      if (keys.empty()) continue;
      w.Key(ViewName(view)).BeginObject();
      for (const Key& key : keys) {
        w.Key(key.path).BeginObject();
        for (const Value& value : key.values) {
          w.Key(value.name);
          EncodeValue(w, value.data);
        }
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

class FileRegistry : public Registry {
 public:
  explicit FileRegistry(fs::path root) : root_(std::move(root)), file_(root_ / kHiveFile) {}

  Result<std::optional<RegistryValue>> Get(const RegKey& key, std::string_view name) const override {
    auto hive = Load();
    if (!hive) return std::unexpected(hive.error());
    const Key* k = FindKey(hive->View(key), key.path);
    if (k == nullptr) return std::nullopt;
    for (const Value& v : k->values) {
      if (EqualFoldAscii(v.name, name)) return v.data;
    }
    return std::nullopt;
  }

  Status Set(const RegKey& key, std::string_view name, const RegistryValue& value) override {
    if (value.kind == RegKind::kDword && value.num > 0xffffffffULL) {
      return Fail("set " + KeyName(key) + "\\" + std::string(name) + ": dword out of range");
    }
    return Change(true, [&](Hive& hive) {
      auto& keys = hive.View(key);
      Key* k = FindKey(keys, key.path);
      if (k == nullptr) k = &keys.emplace_back(Key{.path = key.path});
      auto it = FindByName(k->values, name, &Value::name);
      if (it == k->values.end()) {
        k->values.push_back(Value{std::string(name), value});
      } else {
        it->data = value;
      }
      return true;
    });
  }

  Status DeleteValue(const RegKey& key, std::string_view name) override {
    return Change(false, [&](Hive& hive) {
      Key* k = FindKey(hive.View(key), key.path);
      if (k == nullptr) return false;
      auto it = FindByName(k->values, name, &Value::name);
      if (it == k->values.end()) return false;
      k->values.erase(it);
      return true;
    });
  }

  Status DeleteKey(const RegKey& key) override {
    if (key.path.empty()) return Fail("delete " + KeyName(key) + ": the root key cannot be deleted");
    return Change(false, [&](Hive& hive) {
      auto& keys = hive.View(key);
      std::string prefix = key.path + "\\";
      size_t before = keys.size();
      std::erase_if(keys, [&](const Key& k) {
        return EqualFoldAscii(k.path, key.path) ||
               (k.path.size() > prefix.size() && EqualFoldAscii(k.path.substr(0, prefix.size()), prefix));
      });
      return keys.size() != before;
    });
  }

  Result<std::vector<std::string>> ValueNames(const RegKey& key) const override {
    auto hive = Load();
    if (!hive) return std::unexpected(hive.error());
    std::vector<std::string> names;
    if (const Key* k = FindKey(hive->View(key), key.path)) {
      for (const Value& v : k->values) names.push_back(v.name);
    }
    return names;
  }

  // The hive stores keys by their full paths: a key exists when it is stored or a key below it is.
  Result<bool> KeyExists(const RegKey& key) const override {
    auto hive = Load();
    if (!hive) return std::unexpected(hive.error());
    for (const Key& k : hive->View(key)) {
      if (EqualFoldAscii(k.path, key.path) || ChildName(k.path, key.path)) return true;
    }
    return false;
  }

  Result<std::vector<std::string>> SubKeyNames(const RegKey& key) const override {
    auto hive = Load();
    if (!hive) return std::unexpected(hive.error());
    std::vector<std::string> names;
    for (const Key& k : hive->View(key)) {
      auto child = ChildName(k.path, key.path);
      if (!child) continue;
      bool seen = std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return EqualFoldAscii(n, *child); });
      if (!seen) names.emplace_back(*child);
    }
    return names;
  }

 private:
  // Reads the hive; a missing file (or machine root) is an empty hive.
  Result<Hive> Load() const {
    std::error_code ec;
    if (!fs::exists(file_, ec) && !ec) return Hive{};
    auto text = ReadFile(file_);
    if (!text) return std::unexpected(text.error());
    auto hive = DecodeHive(*text);
    if (!hive) return std::unexpected(hive.error().Wrap("registry " + file_.string()));
    return hive;
  }

  // Applies change to the hive under the lock and writes it back when change reports a difference.
  // A delete (creates == false) of something in a hive that does not exist has nothing to do, and needs
  // neither the machine root nor the lock file to be created.
  template <class Fn>
  Status Change(bool creates, Fn change) {
    std::error_code ec;
    if (!creates && !fs::exists(file_, ec) && !ec) return Ok();
    fs::create_directories(root_, ec);
    if (ec) return Fail("create " + root_.string() + ": " + ec.message());
    auto lock = LockFileExclusive(root_ / kLockFile);
    if (!lock) return std::unexpected(lock.error());
    auto hive = Load();
    if (!hive) return std::unexpected(hive.error());
    if (!change(*hive)) return Ok();
    return WriteFileAtomic(file_, EncodeHive(*hive), TempName::kHiddenRandom, kWorldReadable);
  }

  fs::path root_;
  fs::path file_;
};

}  // namespace

std::unique_ptr<Registry> OpenFileRegistry(const fs::path& machine_root) {
  return std::make_unique<FileRegistry>(machine_root);
}

}  // namespace ambertide::platform
