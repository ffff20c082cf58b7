#include "notice/messages.h"

#include <utf8proc.h>

#include <array>
#include <boost/json/value.hpp>
#include <optional>
#include <span>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "config/config.h"
#include "notice/catalogue.h"

namespace ambertide::notice {

namespace {

constexpr size_t kMaxLinkBytes = 500;

// Decodes the code point at text[i]; an invalid byte reads as U+FFFD of length one.
utf8proc_int32_t Next(std::string_view text, size_t& i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) {
    i += 1;
    return 0xfffd;
  }
  i += static_cast<size_t>(n);
  return cp;
}

void AppendUtf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string OneOf(std::string_view value, std::span<const std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return std::string(value);
  }
  return "";
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!IsUnicodeSpace(Next(s, i))) break;
    start = i;
  }
  s.remove_prefix(start);
  // Trailing spaces: find the end of the last non-space code point.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = Next(s, i);
    if (!IsUnicodeSpace(cp)) end = i;
  }
  return s.substr(0, end);
}

std::optional<size_t> CodePoints(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (len <= 0) return std::nullopt;
    i += static_cast<size_t>(len);
  }
  return n;
}

std::string plain(std::string_view text, size_t max) {
  std::string out;
  size_t count = 0;
  bool pending_space = false;
  for (size_t i = 0; i < text.size() && count < max;) {
    utf8proc_int32_t cp = Next(text, i);
    if (!IsGraphic(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      if (++count == max) break;
    }
    AppendUtf8(out, cp);
    ++count;
  }
  return out;
}

std::string HTTPSLink(std::string_view text) {
  if (text.size() > kMaxLinkBytes) return "";
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    utf8proc_int32_t cp = Next(text, i);
    // Invalid UTF-8 is refused as well: a link must read back exactly as written.
    if (!IsGraphic(cp) || (cp == 0xfffd && text.substr(at, 3) != "\xef\xbf\xbd")) return "";
  }
  auto url = config::ParseUrl(text);
  if (!url || url->scheme != "https" || url->host.empty() || !url->userinfo.empty()) return "";
  return std::string(text);
}

Messages Messages::Clean() const {
  Messages m;
  m.AIPolicyURL = HTTPSLink(AIPolicyURL);
  std::string_view contact = TrimUnicodeSpace(SupportContact);
  m.SupportContact = contact.find("://") != std::string_view::npos ? HTTPSLink(contact) : plain(contact, 254);
  m.BlockMessage = plain(BlockMessage, 280);
  m.MaskMessage = plain(MaskMessage, 280);
  m.ApprovedAlternativeText = plain(ApprovedAlternativeText, 500);
  m.Language = OneOf(Language, kLanguages);
  m.OrgName = plain(OrgName, 200);
  return m;
}

std::string Messages::Json() const {
  json::Writer w;
  w.BeginObject();
  auto member = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  member("ai_policy_url", AIPolicyURL);
  member("support_contact", SupportContact);
  member("block_message", BlockMessage);
  member("mask_message", MaskMessage);
  member("approved_alternative_text", ApprovedAlternativeText);
  member("language", Language);
  member("org_name", OrgName);
  w.EndObject();
  return w.Take();
}

std::string Messages::Block(std::string_view app, const std::vector<std::string>& categories,
                            std::string_view language) const {
  std::string tmpl = BlockMessage.empty() ? DefaultBlockMessage(language) : BlockMessage;
  std::string text = Render(tmpl, app, categories, OrgName, language);
  if (!ApprovedAlternativeText.empty()) text.append(" ").append(ApprovedAlternativeText);
  return text;
}

std::string Messages::Mask(std::string_view app, const std::vector<std::string>& categories,
                           std::string_view language) const {
  std::string tmpl = MaskMessage.empty() ? DefaultMaskMessage(language) : MaskMessage;
  return Render(tmpl, app, categories, OrgName, language);
}

std::string Messages::Warn(std::string_view app, const std::vector<std::string>& categories,
                           std::string_view language) const {
  return Render(DefaultWarnMessage(language), app, categories, OrgName, language);
}

std::string Messages::LanguageFor(std::string_view language) const {
  if (IsLanguage(Language)) return Language;
  if (IsLanguage(language)) return std::string(language);
  return "en";
}

Status DecodeMessages(const boost::json::value& v, Messages* out) {
  json::ObjectDecoder d;
  d.String("ai_policy_url", &out->AIPolicyURL)
      .String("support_contact", &out->SupportContact)
      .String("block_message", &out->BlockMessage)
      .String("mask_message", &out->MaskMessage)
      .String("approved_alternative_text", &out->ApprovedAlternativeText)
      .String("language", &out->Language)
      .String("org_name", &out->OrgName);
  return d.Decode(v, {.fold_case = true, .allow_unknown = true});
}

}  // namespace ambertide::notice
