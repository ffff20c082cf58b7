#include "tray/notify/toast.h"

#include <utf8proc.h>

#include "tray/notify/notice_uri.h"

namespace ambertide::tray::notify {

namespace {

bool AllowedInXML(utf8proc_int32_t cp) {
  return cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
         (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
}

}  // namespace

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xfffd;
      n = 1;
    }
    p += n;
    left -= n;
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default: {
        if (!AllowedInXML(cp)) cp = 0xfffd;
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t len = utf8proc_encode_char(cp, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
      }
    }
  }
  return out;
}

std::string ToastXML(const Notification& n) {
  std::string xml = "<toast duration=\"";
  xml += n.Important ? "long" : "short";
  xml += "\"";
  if (n.Event > 0) xml += " activationType=\"protocol\" launch=\"" + EscapeXML(NoticeURI(n.Event)) + "\"";
  xml += "><visual><binding template=\"ToastGeneric\"><text>" + EscapeXML(n.Title) + "</text><text>" +
         EscapeXML(n.Body) + "</text></binding></visual></toast>";
  return xml;
}

std::vector<RegistryValue> AppIdentityValues(std::string_view icon_path) {
  const std::string key = "Software\\Classes\\AppUserModelId\\" + std::string(kAppUserModelId);
  return {{key, "DisplayName", "Ambertide"}, {key, "IconUri", std::string(icon_path)}};
}

std::vector<RegistryValue> URISchemeValues(std::string_view executable) {
  const std::string key = "Software\\Classes\\" + std::string(kScheme);
  return {{key, "", "URL:Ambertide notification"},
          {key, "URL Protocol", ""},
          {key + "\\shell\\open\\command", "",
           "\"" + std::string(executable) + "\" -window notice -event \"%1\""}};
}

}  // namespace ambertide::tray::notify
