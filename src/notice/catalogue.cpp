#include "notice/catalogue.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/strings.h"

namespace ambertide::notice {

namespace bj = boost::json;

// Defined in the file generated from catalogue.json at build time.
extern const unsigned char kCatalogueJsonBytes[];
extern const size_t kCatalogueJsonSize;

namespace {

struct Fallback {
  std::string_view language;
  std::string_view no_categories;
  std::string_view no_organization;
};

constexpr std::array<Fallback, 5> kFallbacks{{
    {"en", "this data", "Your organization"},
    {"de", "diese Daten", "Ihre Organisation"},
    {"fr", "ces données", "Votre organisation"},
    {"it", "questi dati", "La tua organizzazione"},
    {"sq", "këto të dhëna", "Organizata juaj"},
}};

const Fallback* FallbackFor(std::string_view language) {
  for (const auto& f : kFallbacks) {
    if (f.language == language) return &f;
  }
  return nullptr;
}

Result<std::string> Str(const bj::value& v, std::string_view key) {
  if (!v.is_string()) return Fail(json::TypeError(v, key, "string"));
  return std::string(v.get_string());
}

Status TextsByLanguage(const bj::value& v, std::string_view key,
                       std::map<std::string, std::string, std::less<>>* out) {
  if (!v.is_object()) return Fail(json::TypeError(v, key, "object"));
  for (const auto& [lang, text] : v.get_object()) {
    auto s = Str(text, lang);
    if (!s) return Fail(s.error().Wrap(key));
    (*out)[std::string(lang)] = std::move(*s);
  }
  return Ok();
}

Status CategoryEntry(const bj::value& v, std::string_view key,
                     std::map<std::string, CategoryLabel, std::less<>>* out) {
  if (!v.is_object()) return Fail(json::TypeError(v, key, "object"));
  for (const auto& [lang, entry] : v.get_object()) {
    CategoryLabel label;
    json::ObjectDecoder d;
    d.String("label", &label.label).String("label_plural", &label.label_plural);
    if (auto st = d.Decode(entry); !st)
      return Fail(st.error().Wrap(std::string(key) + "." + std::string(lang)));
    (*out)[std::string(lang)] = std::move(label);
  }
  return Ok();
}

Catalogue LoadEmbedded(Status* status) {
  auto c = DecodeCatalogue(EmbeddedCatalogueJson());
  if (!c) {
    *status = Fail(c.error().Wrap("notice: catalogue.json"));
    return {};
  }
  *status = Ok();
  return std::move(*c);
}

struct Loaded {
  Status status;
  Catalogue catalogue;
};

const Loaded& Embedded() {
  static const Loaded loaded = [] {
    Loaded l;
    l.catalogue = LoadEmbedded(&l.status);
    return l;
  }();
  return loaded;
}

std::string Lookup(const std::map<std::string, std::string, std::less<>>& texts, std::string_view language) {
  auto it = texts.find(language);
  return it == texts.end() ? std::string() : it->second;
}

}  // namespace

bool IsLanguage(std::string_view language) {
  return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

Result<Catalogue> DecodeCatalogue(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  Catalogue c;
  json::ObjectDecoder d;
  d.Custom("categories",
           [&c](const bj::value& cats) -> Status {
             if (!cats.is_object()) return Fail(json::TypeError(cats, "categories", "object"));
             for (const auto& [key, entry] : cats.get_object()) {
               if (auto st = CategoryEntry(entry, key, &c.categories[std::string(key)]); !st) {
                 return Fail(st.error().Wrap("categories"));
               }
             }
             return Ok();
           })
      .Custom("default_block_messages",
              [&c](const bj::value& m) {
                return TextsByLanguage(m, "default_block_messages", &c.default_block_messages);
              })
      .Custom("default_mask_messages",
              [&c](const bj::value& m) {
                return TextsByLanguage(m, "default_mask_messages", &c.default_mask_messages);
              })
      .Custom("default_warn_messages", [&c](const bj::value& m) {
        return TextsByLanguage(m, "default_warn_messages", &c.default_warn_messages);
      });
  if (auto st = d.Decode(*v); !st) return Fail(st.error());
  return c;
}

std::string_view EmbeddedCatalogueJson() {
  return std::string_view(reinterpret_cast<const char*>(kCatalogueJsonBytes), kCatalogueJsonSize);
}

Status Init() { return Embedded().status; }

const Catalogue& EmbeddedCatalogue() { return Embedded().catalogue; }

std::string Label(std::string_view category, std::string_view language) {
  const auto& cats = EmbeddedCatalogue().categories;
  auto it = cats.find(category);
  if (it == cats.end()) it = cats.find(kCustomCategory);
  if (it == cats.end()) return "";
  if (auto l = it->second.find(language); l != it->second.end()) return l->second.label;
  if (auto l = it->second.find("en"); l != it->second.end()) return l->second.label;
  return "";
}

std::vector<std::string> Labels(const std::vector<std::string>& categories, std::string_view language) {
  std::vector<std::string> out;
  out.reserve(categories.size());
  for (const auto& c : categories) out.push_back(Label(c, language));
  return out;
}

std::string_view NoCategoriesPhrase(std::string_view language) {
  const Fallback* f = FallbackFor(language);
  return f == nullptr ? std::string_view() : f->no_categories;
}

std::string_view NoOrganizationName(std::string_view language) {
  const Fallback* f = FallbackFor(language);
  return f == nullptr ? std::string_view() : f->no_organization;
}

std::string DefaultBlockMessage(std::string_view language) {
  return Lookup(EmbeddedCatalogue().default_block_messages, language);
}

std::string DefaultMaskMessage(std::string_view language) {
  return Lookup(EmbeddedCatalogue().default_mask_messages, language);
}

std::string DefaultWarnMessage(std::string_view language) {
  return Lookup(EmbeddedCatalogue().default_warn_messages, language);
}

std::string Render(std::string_view tmpl, std::string_view app, const std::vector<std::string>& categories,
                   std::string_view orgName, std::string_view language) {
  std::string labels = Join(Labels(categories, language), ", ");
  if (labels.empty()) labels = NoCategoriesPhrase(language);
  std::string_view org = orgName.empty() ? NoOrganizationName(language) : orgName;
  const std::array<std::pair<std::string_view, std::string_view>, 3> fills{{
      {"{app}", app},
      {"{categories}", labels},
      {"{org}", org},
  }};
  std::string out;
  out.reserve(tmpl.size() + labels.size() + app.size() + org.size());
  for (size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [placeholder, value] : fills) {
        if (tmpl.substr(i).starts_with(placeholder)) {
          out.append(value);
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

}  // namespace ambertide::notice
