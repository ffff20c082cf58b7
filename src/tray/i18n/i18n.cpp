#include "tray/i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "tray/i18n/catalog_data.h"

namespace ambertide::tray::i18n {

namespace {

using Catalog = std::map<std::string, std::string, std::less<>>;

struct Loaded {
  std::map<std::string, Catalog, std::less<>> catalogs;
  std::string json;  // every catalogue as one object, escaped to stand inside a script
};

// A catalogue that cannot be read is a fault of the build, not of the machine: stop with its name.
[[noreturn]] void Fatal(std::string_view lang, std::string_view error) {
  std::fprintf(stderr, "i18n: catalog/%.*s.json: %.*s\n", static_cast<int>(lang.size()), lang.data(),
               static_cast<int>(error.size()), error.data());
  std::abort();
}

Loaded Load() {
  Loaded out;
  json::Writer w({.escape_html = true, .escape_line_separators = true});
  w.BeginObject();
  for (const auto& embedded : EmbeddedCatalogs()) {
    auto doc = json::Parse(embedded.json);
    if (!doc) Fatal(embedded.lang, doc.error().text());
    if (!doc->is_object()) Fatal(embedded.lang, "not a JSON object");
    Catalog& catalog = out.catalogs[std::string(embedded.lang)];
    w.Key(embedded.lang).BeginObject();
    for (const auto& member : doc->as_object()) {
      if (!member.value().is_string()) {
        Fatal(embedded.lang, "the value of \"" + std::string(member.key()) + "\" is not a string");
      }
      std::string key(member.key());
      std::string value(member.value().as_string());
      w.Key(key).String(value);
      catalog.emplace(std::move(key), std::move(value));
    }
    w.EndObject();
  }
  w.EndObject();
  out.json = w.Take();
  return out;
}

const Loaded& Catalogs() {
  static const Loaded loaded = Load();  // initialised once, safely under concurrent first use
  return loaded;
}

const Catalog* CatalogOf(std::string_view lang) {
  if (lang == kTrayLanguages[0]) return nullptr;
  const auto& catalogs = Catalogs().catalogs;
  auto it = catalogs.find(lang);
  return it == catalogs.end() ? nullptr : &it->second;
}

std::atomic<MissHook>& MissHookSlot() {
  static std::atomic<MissHook> hook{nullptr};
  return hook;
}

std::function<std::vector<std::string>()>& UILanguagesSource() {
  static std::function<std::vector<std::string>()> source;
  return source;
}

}  // namespace

bool IsTrayLanguage(std::string_view lang) {
  return std::find(kTrayLanguages.begin(), kTrayLanguages.end(), lang) != kTrayLanguages.end();
}

void SetMissHook(MissHook hook) { MissHookSlot().store(hook); }

std::string_view Translate(std::string_view lang, std::string_view text) {
  const Catalog* catalog = CatalogOf(lang);
  if (catalog == nullptr) return text;
  auto it = catalog->find(text);
  if (it == catalog->end() || it->second.empty()) {
    if (MissHook hook = MissHookSlot().load()) hook(lang, text);
    return text;
  }
  return it->second;
}

bool HasTranslation(std::string_view lang, std::string_view text) {
  const Catalog* catalog = CatalogOf(lang);
  if (catalog == nullptr) return false;
  auto it = catalog->find(text);
  return it != catalog->end() && !it->second.empty();
}

std::vector<std::string> Keys(std::string_view lang) {
  std::vector<std::string> keys;
  if (const Catalog* catalog = CatalogOf(lang)) {
    for (const auto& [key, value] : *catalog) keys.push_back(key);
  }
  return keys;
}

std::string Fill(std::string_view text, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t j = i + 1;
      size_t index = 0;
      bool digits = false;
      // At most 9 digits: no argument list is that long, and the index cannot overflow.
      while (j < text.size() && j - i <= 9 && text[j] >= '0' && text[j] <= '9') {
        index = index * 10 + static_cast<size_t>(text[j] - '0');
        digits = true;
        ++j;
      }
      // "{01}" is not "{1}": a placeholder is the decimal form of its position, without leading zeros.
      bool canonical = digits && (j - i == 2 || text[i + 1] != '0');
      if (canonical && j < text.size() && text[j] == '}' && index < args.size()) {
        out += args[index];
        i = j + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string Match(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    std::string c = ToLowerAscii(TrimSpace(candidate));
    if (c.empty() || c == "c" || c == "posix") continue;
    c = c.substr(0, c.find('.'));
    c = c.substr(0, c.find('@'));
    std::replace(c.begin(), c.end(), '_', '-');
    c = c.substr(0, c.find('-'));
    return IsTrayLanguage(c) ? c : std::string(kTrayLanguages[0]);
  }
  return std::string(kTrayLanguages[0]);
}

std::vector<std::string> Detect(const std::vector<std::string>& preferred_ui_languages,
                                const GetenvFunc& getenv) {
  if (!preferred_ui_languages.empty()) return preferred_ui_languages;
  std::vector<std::string> out;
  if (!getenv) return out;
  if (auto language = getenv("LANGUAGE"); language && !language->empty()) {
    out.push_back(language->substr(0, language->find(':')));
  }
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = getenv(name); value && !value->empty()) out.push_back(*value);
  }
  return out;
}

void SetPreferredUILanguages(std::function<std::vector<std::string>()> source) {
  UILanguagesSource() = std::move(source);
}

std::string OS() {
  static const std::string lang = [] {
    std::vector<std::string> preferred;
    if (const auto& source = UILanguagesSource()) preferred = source();
    return Match(Detect(preferred, [](std::string_view name) -> std::optional<std::string> {
      const char* value = std::getenv(std::string(name).c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    }));
  }();
  return lang;
}

const std::string& CatalogsJSON() { return Catalogs().json; }

}  // namespace ambertide::tray::i18n
