#include "tray/ui/ui.h"

#include <cstddef>

#include "base/json_writer.h"
#include "tray/i18n/i18n.h"

namespace ambertide::tray::ui {

extern const unsigned char kPage_htmlBytes[];
extern const size_t kPage_htmlSize;
extern const unsigned char kPage_cssBytes[];
extern const size_t kPage_cssSize;
extern const unsigned char kPage_jsBytes[];
extern const size_t kPage_jsSize;

namespace {

std::string_view Embedded(const unsigned char* bytes, size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Replaces the first occurrence of from in s by to; a missing placeholder leaves s as it is.
void ReplaceOnce(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string Assemble(std::string_view html, std::string_view css, std::string_view js,
                     std::string_view catalogs_json) {
  std::string script(js);
  // The catalogues are JSON inside a script element: "</script>" in a translation must not end it.
  ReplaceOnce(script, "/*I18N*/{}", ScriptSafe(catalogs_json));
  std::string doc(html);
  // The style sheet goes in first, so that a "/*JS*/" inside it would not be taken for the script's place.
  ReplaceOnce(doc, "/*CSS*/", css);
  ReplaceOnce(doc, "/*JS*/", script);
  return doc;
}

const std::string& Page() {
  static const std::string page =
      Assemble(Embedded(kPage_htmlBytes, kPage_htmlSize), Embedded(kPage_cssBytes, kPage_cssSize),
               Embedded(kPage_jsBytes, kPage_jsSize), i18n::CatalogsJSON());
  return page;
}

std::string Quote(std::string_view s) {
  json::Writer w({.escape_html = true, .escape_line_separators = true});
  w.String(s);
  return w.Take();
}

std::string Init(std::string_view view, std::string_view lang, int64_t event, bool hidden) {
  std::string out = "window.AT_VIEW = " + Quote(view) + "; window.AT_LANG = " + Quote(lang) +
                    "; window.AT_EVENT = " + std::to_string(event) + "; window.AT_HIDDEN = ";
  out += hidden ? "true" : "false";
  out += ";";
  return out;
}

std::string ScriptSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ambertide::tray::ui
