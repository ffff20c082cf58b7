#include "tray/notify/notify.h"

#include <utf8proc.h>

#include <array>

#include "base/strings.h"
#include "base/unicode.h"
#include "tray/i18n/i18n.h"

namespace ambertide::tray::notify {

namespace {

using i18n::T;

struct ReasonEntry {
  std::string_view reason;
  std::string_view text;
};

constexpr std::array<ReasonEntry, 15> kReasonTexts{{
    {"sensitive_data_blocked", "It contained data your company doesn't allow in AI apps."},
    {"sensitive_data_volume", "It contained more sensitive data than your company allows in one message."},
    {"file_blocked", "The file contains data your company doesn't allow in AI apps."},
    {"file_too_large", "The file is too large for Ambertide to check, so it wasn't sent."},
    {"file_unreadable", "Ambertide couldn't read the file to check it, so it wasn't sent."},
    {"file_analysis_pending", "The file is still being checked. Try again in a moment."},
    {"masking_unavailable", "Ambertide couldn't check it just now, so it wasn't sent. Try again."},
    {"model_not_allowed", "Your company doesn't allow this AI model."},
    {"image_blocked", "Your company doesn't allow images in AI apps."},
    {"document_pii_blocked", "The document contains data your company doesn't allow in AI apps."},
    {"document_unreadable", "Ambertide couldn't read the document to check it, so it wasn't sent."},
    {"document_contains_sensitive_data", "The document contains data your company doesn't allow in AI apps."},
    {"uninspectable_upload", "Ambertide couldn't read the document to check it, so it wasn't sent."},
    {"browser_dlp_uninspectable_upload",
     "Ambertide can't check this kind of file in this app, so your company doesn't allow uploading it."},
    {"browser_dlp_unsupported_upload", "Ambertide can't check this kind of file, so it wasn't uploaded."},
}};
constexpr std::string_view kOtherReasonText = "Your company's policy blocked it.";

// Reasons for which the kinds of data found are named.
constexpr std::array<std::string_view, 4> kDataReasons{"sensitive_data_blocked", "sensitive_data_volume",
                                                       "document_pii_blocked",
                                                       "document_contains_sensitive_data"};
// Reasons that concern an upload.
constexpr std::array<std::string_view, 7> kUploadReasons{"image_blocked",
                                                         "document_pii_blocked",
                                                         "document_unreadable",
                                                         "document_contains_sensitive_data",
                                                         "uninspectable_upload",
                                                         "browser_dlp_uninspectable_upload",
                                                         "browser_dlp_unsupported_upload"};

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto e : set) {
    if (e == s) return true;
  }
  return false;
}

std::string_view BaseReason(std::string_view reason) { return reason.substr(0, reason.find(':')); }

std::vector<std::string> CleanCategories(const std::vector<std::string>& categories) {
  std::vector<std::string> out;
  for (const auto& c : categories) {
    if (out.size() == kMaxCategories) break;
    std::string clean = DisplayText(c, kMaxLabelChars);
    if (!clean.empty()) out.push_back(std::move(clean));
  }
  return out;
}

std::vector<Kind> KindsOf(const events::Event& e) {
  std::vector<Kind> out;
  if (!e.masked) return out;
  for (const auto& c : *e.masked) {
    if (out.size() == kMaxKinds) break;
    std::string label = DisplayText(c.label, kMaxLabelChars);
    if (label.empty()) label = DisplayText(c.key, kMaxLabelChars);
    out.push_back(Kind{std::move(label), SaneCount(c.count)});
  }
  return out;
}

// Every masked count of the event, also those beyond the kinds shown.
int64_t TotalMasked(const events::Event& e) {
  int64_t total = 0;
  if (e.masked) {
    for (const auto& c : *e.masked) total = AddCounts(total, SaneCount(c.count));
  }
  return total;
}

std::string BlockedAppSentence(std::string_view lang, std::string_view app, std::string_view org,
                               std::string_view alternative) {
  if (!org.empty() && !alternative.empty()) {
    return T(lang, "{0} is not approved by {1}. Use {2} instead.", app, org, alternative);
  }
  if (!org.empty()) return T(lang, "{0} is not approved by {1}.", app, org);
  if (!alternative.empty())
    return T(lang, "{0} is not approved by your organization. Use {1} instead.", app, alternative);
  return T(lang, "{0} is not approved by your organization.", app);
}

bool IsOneOf(std::string_view state, std::initializer_list<std::string_view> states) {
  for (auto s : states) {
    if (s == state) return true;
  }
  return false;
}

}  // namespace

std::string DisplayText(std::string_view text, size_t max) {
  if (max == 0) return "";
  std::vector<utf8proc_int32_t> cps;
  bool pending_space = false;
  bool cut = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte: read it as U+FFFD and go on with the next
      cp = 0xfffd;
      n = 1;
    }
    p += n;
    left -= n;
    if (!IsGraphic(cp)) {
      pending_space = !cps.empty();
      continue;
    }
    if (cps.size() + (pending_space ? 1 : 0) >= max) {
      cut = true;
      break;
    }
    if (pending_space) cps.push_back(' ');
    pending_space = false;
    cps.push_back(cp);
  }
  if (cut) {
    // max - 1 code points and the ellipsis, without a space before it.
    while (cps.size() > max - 1) cps.pop_back();
    while (!cps.empty() && cps.back() == ' ') cps.pop_back();
    cps.push_back(0x2026);
  }
  std::string out;
  for (auto cp : cps) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

int64_t SaneCount(int64_t count) { return count < 0 ? 0 : (count > kMaxCount ? kMaxCount : count); }

int64_t AddCounts(int64_t a, int64_t b) {
  a = SaneCount(a);
  b = SaneCount(b);
  return a > kMaxCount - b ? kMaxCount : a + b;
}

std::string Kinds(const std::vector<Kind>& kinds, std::string_view lang) {
  std::vector<std::string> items;
  for (const auto& k : kinds) {
    int64_t count = SaneCount(k.count);
    items.push_back(count <= 1 ? k.label : k.label + " ×" + std::to_string(count));
  }
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string last = std::move(items.back());
  items.pop_back();
  return T(lang, "{0} and {1}", Join(items, ", "), last);
}

std::string_view ReasonText(std::string_view reason) {
  std::string_view base = BaseReason(reason);
  for (const auto& e : kReasonTexts) {
    if (e.reason == base) return e.text;
  }
  return kOtherReasonText;
}

Notification ForEvent(std::string_view lang, const events::Event& event, const policy::Messages& messages,
                      const NoticeRenderer& render) {
  const std::string app = DisplayText(event.app, kMaxAppChars);
  const std::string org = DisplayText(messages.OrgName, kMaxNameChars);
  const std::string alternative = DisplayText(event.alternative, kMaxNameChars);
  const std::vector<std::string> categories = CleanCategories(event.categories);
  const std::string notice_lang = render.LanguageFor ? render.LanguageFor(messages, lang) : std::string(lang);
  const std::string_view kind = event.kind;
  const std::string_view reason = event.reason;

  Notification n;
  n.Event = event.seq;
  if (kind == "blocked" && reason == "ai_app_blocked") {
    n.Title = T(lang, "{0} is blocked", app);
    n.Body = BlockedAppSentence(lang, app, org, alternative);
    n.Important = true;
  } else if (kind == "warn") {
    n.Title = T(lang, "Confirm before sending to {0}", app);
    n.Body = render.Warn ? render.Warn(notice_lang, app, categories, org) : std::string();
    n.Important = true;
  } else if (kind == "blocked" && reason == "personal_account_blocked") {
    n.Title = T(lang, "Personal account blocked in {0}", app);
    n.Body = !org.empty()
                 ? T(lang, "Use your {0} workspace in {1}. Personal accounts aren't allowed there.", org, app)
                 : T(lang, "Use your work account in {0}. Personal accounts aren't allowed there.", app);
    n.Important = true;
  } else if (kind == "notice" && reason == "ai_app_tolerated") {
    n.Title = T(lang, "{0} is not approved", app);
    n.Body = T(lang, "{0} is allowed but not approved. Don't paste company data.", app);
  } else if (kind == "blocked" && reason == "sign_in_required") {
    n.Title = T(lang, "Sign in to use {0}", app);
    n.Body =
        T(lang, "AI apps are blocked on this device until you sign in to Ambertide with your work account.");
    n.Important = true;
    n.Event = 0;  // the sign-in is the answer, not the notice window
  } else if (kind == "blocked") {
    std::string_view base = BaseReason(reason);
    n.Title = event.files_blocked >= 1 || OneOf(base, kUploadReasons)
                  ? T(lang, "Upload blocked in {0}", app)
                  : T(lang, "Message blocked in {0}", app);
    bool names_data = !categories.empty() && OneOf(base, kDataReasons);
    if ((messages.BlockMessage.empty() && !names_data) || !render.Block) {
      n.Body = T(lang, ReasonText(base));
    } else {
      n.Body = render.Block(messages, app, categories, notice_lang);
    }
    n.Important = true;
  } else {
    int64_t total = TotalMasked(event);
    n.Title =
        total == 1 ? T(lang, "1 item masked in {0}", app) : T(lang, "{0} items masked in {1}", total, app);
    if (!messages.MaskMessage.empty() && render.Mask) {
      n.Body = render.Mask(messages, app, categories, notice_lang);
    } else {
      n.Body = T(lang, "{0} replaced before sending. {1} still gets your question.",
                 Kinds(KindsOf(event), lang), app);
    }
  }
  return n;
}

std::optional<Notification> ForStateChange(const view::View* previous, const view::View* next) {
  if (previous == nullptr || next == nullptr || previous->State == next->State) return std::nullopt;
  const std::string& lang = next->Lang;
  const std::string& to = next->State;
  if (to == "attention") return Notification{T(lang, "Protection needs attention"), next->Message, true, 0};
  if (to == "ai_paused") return Notification{T(lang, "AI apps paused"), next->Message, true, 0};
  if (to == "off") return Notification{T(lang, "Protection is off"), next->Message, true, 0};
  if (to == "protected" && IsOneOf(previous->State, {"attention", "ai_paused", "off"})) {
    return Notification{T(lang, "You're protected again"), next->Message, false, 0};
  }
  if (to == "protected" && previous->State == "setup") {
    return Notification{T(lang, "You're protected"),
                        T(lang, "Ambertide is set up on this device. {0}", next->Message) + " " +
                            T(lang,
                              "Find Ambertide in the notification area at the bottom right (behind ^ if it's "
                              "hidden)."),
                        false, 0};
  }
  return std::nullopt;
}

Notification ForPaste(std::string_view lang, std::string_view app_name, std::string_view web_address) {
  std::string app = DisplayText(app_name, kMaxAppChars);
  return Notification{
      T(lang, "Pasting into {0}?", app),
      T(lang,
        "Ambertide can't check what you paste into the {0} app. Use {1} in your browser for company data.",
        app, DisplayText(web_address, kMaxNameChars)),
      false, 0};
}

}  // namespace ambertide::tray::notify
