// The tray's languages and the translation of its texts. Every text the tray shows is written in English in
// the code; the English text is the key into a catalogue per language, and a text without a translation
// stays English. Values are filled into "{0}", "{1}", ... after translating, so a translation may move them.
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ambertide::tray::i18n {

// The tray languages; the first is the language of the keys and has no catalogue.
inline constexpr std::array<std::string_view, 4> kTrayLanguages{"en", "de", "fr", "sq"};

bool IsTrayLanguage(std::string_view lang);

// The catalogue entry of text in lang, or text itself when there is none (English, an unknown language, a
// missing or empty entry).
std::string_view Translate(std::string_view lang, std::string_view text);

// Called by Translate whenever a catalogue language has no entry for a text, so that tests can prove every
// text a package shows is in every catalogue. None by default.
using MissHook = void (*)(std::string_view lang, std::string_view text);
void SetMissHook(MissHook hook);

// Whether lang's catalogue holds a non-empty entry for text.
bool HasTranslation(std::string_view lang, std::string_view text);

// The keys of lang's catalogue, sorted; empty for English and unknown languages.
std::vector<std::string> Keys(std::string_view lang);

// Replaces "{i}" by args[i] for every i, in one pass from left to right: a filled-in value is never
// searched again, so a value that itself reads "{1}" stays as it is. Placeholders without an argument stay.
std::string Fill(std::string_view text, const std::vector<std::string>& args);

// The default text form of a value: strings as they are, numbers in decimal.
inline std::string ArgText(std::string_view s) { return std::string(s); }
inline std::string ArgText(const char* s) { return s == nullptr ? std::string() : std::string(s); }
inline std::string ArgText(const std::string& s) { return s; }
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) std::string ArgText(I v) {
  return std::to_string(v);
}

// T(lang, text, args...): text translated into lang, then its placeholders filled with args.
template <class... Args>
std::string T(std::string_view lang, std::string_view text, const Args&... args) {
  return Fill(Translate(lang, text), std::vector<std::string>{ArgText(args)...});
}

// The first candidate's tray language, else "en". Candidates are locale names such as "de-DE",
// "fr_CA.UTF-8" or "sq_AL@euro"; blank ones and "C"/"POSIX" are skipped, and only the first other one
// counts.
std::string Match(const std::vector<std::string>& candidates);

// The candidates for Match: the user's preferred UI languages when there are any, else the first entry of
// LANGUAGE (up to its first ":"), then LC_ALL, LC_MESSAGES and LANG, each when set and non-empty.
using GetenvFunc = std::function<std::optional<std::string>(std::string_view)>;
std::vector<std::string> Detect(const std::vector<std::string>& preferred_ui_languages,
                                const GetenvFunc& getenv);

// Where OS() gets the user's preferred UI languages (the Windows list); none unless set. Set it before the
// first call of OS().
void SetPreferredUILanguages(std::function<std::vector<std::string>()> source);

// The operating system's language, one of the tray languages; decided once per process.
std::string OS();

// Every catalogue as one JSON object (language -> English text -> translation), for the page.
const std::string& CatalogsJSON();

}  // namespace ambertide::tray::i18n
