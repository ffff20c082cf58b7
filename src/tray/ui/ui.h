// The tray page as the window loads it: one HTML document assembled from the embedded skeleton, style sheet
// and script with every translation catalogue, the start-up script that tells the page which window it is,
// and the escaping that lets a JSON answer stand inside a script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ambertide::tray::ui {

// The page's content security policy: nothing is loaded from outside, only its own inline style and script
// run, and images come only from data: URLs.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:";

// The whole document: "/*I18N*/{}" in the script becomes the catalogues' JSON object, then "/*CSS*/" in the
// skeleton the style sheet, then "/*JS*/" the script; each replaced once, in this order.
const std::string& Page();

// The same assembly on given texts (Page uses the embedded ones).
std::string Assemble(std::string_view html, std::string_view css, std::string_view js,
                     std::string_view catalogs_json);

// The start-up script run at the start of every document of the window.
std::string Init(std::string_view view, std::string_view lang, int64_t event, bool hidden);

// A JSON text made safe to stand inside a script: "<", ">", "&", U+2028 and U+2029 become \u sequences.
// Outside strings JSON holds none of them, so the value read back is unchanged.
std::string ScriptSafe(std::string_view json);

// A string as a JSON string literal, script-safe.
std::string Quote(std::string_view s);

}  // namespace ambertide::tray::ui
