// The notice catalogue embedded in both programs ("catalogue.json"): a label for each data category and
// the default texts that explain a block, a mask or a warning, in the five notice languages; and the
// rendering that fills a text's {app}, {categories} and {org} placeholders.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::notice {

inline constexpr std::array<std::string_view, 5> kLanguages{"en", "de", "fr", "it", "sq"};
inline constexpr std::string_view kCustomCategory = "custom";

// Whether language is one of kLanguages.
bool IsLanguage(std::string_view language);

struct CategoryLabel {
  std::string label;         // singular
  std::string label_plural;  // plural
};

struct Catalogue {
  // Category key -> language -> labels.
  std::map<std::string, std::map<std::string, CategoryLabel, std::less<>>, std::less<>> categories;
  // Language -> text.
  std::map<std::string, std::string, std::less<>> default_block_messages;
  std::map<std::string, std::string, std::less<>> default_mask_messages;
  std::map<std::string, std::string, std::less<>> default_warn_messages;
};

// Decodes a catalogue; every member must have its type (unknown members are refused too, so a misspelt
// key cannot pass unnoticed).
Result<Catalogue> DecodeCatalogue(std::string_view json);

// The embedded "catalogue.json" as built into the program.
std::string_view EmbeddedCatalogueJson();

// Decodes the embedded catalogue; each program calls it at start and stops on the error
// "notice: catalogue.json: " + the decoder's message. The functions below use the embedded catalogue and
// see an empty one when it does not decode.
Status Init();
const Catalogue& EmbeddedCatalogue();

// The category's singular label for the language (the entry of "custom" for an unknown key; the English
// label when the language has none).
std::string Label(std::string_view category, std::string_view language);
std::vector<std::string> Labels(const std::vector<std::string>& categories, std::string_view language);

// The built-in phrase for "no category known" and the organization name used when there is none; empty
// for a language that is not a notice language.
std::string_view NoCategoriesPhrase(std::string_view language);
std::string_view NoOrganizationName(std::string_view language);

// The catalogue's default texts for the language; empty for an unknown language.
std::string DefaultBlockMessage(std::string_view language);
std::string DefaultMaskMessage(std::string_view language);
std::string DefaultWarnMessage(std::string_view language);

// Fills "{app}", "{categories}" (the labels joined with ", ", or the built-in phrase) and "{org}" (orgName,
// or the built-in name) in one pass from left to right; replaced text is not searched again.
std::string Render(std::string_view tmpl, std::string_view app, const std::vector<std::string>& categories,
                   std::string_view orgName, std::string_view language);

}  // namespace ambertide::notice
