// The tray's notifications as data: what the user is told (title, body, whether it stays long, which
// activity event a click opens) about an activity event, a change of the protection state, or a paste
// into a desktop AI app. Titles and the tray's own sentences are translated into the tray language; texts
// built from the shared notice catalogue come from a NoticeRenderer in the notice language. Texts that come
// from the platform (app names, labels, categories) are cleaned and cut before they are shown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"
#include "policy/messages.h"
#include "tray/view/view.h"

namespace ambertide::tray::notify {

struct Notification {
  std::string Title;
  std::string Body;
  bool Important = false;  // shown as a long-duration toast
  int64_t Event = 0;       // the activity event's sequence number; 0 when the toast opens nothing

  bool operator==(const Notification&) const = default;
};

// The shared notice catalogue's rendering, as the notifications need it. The program connects these to the
// notice package; each may be left empty (then LanguageFor gives the tray language and the others nothing,
// so the tray's own sentences stand in).
struct NoticeRenderer {
  // The notice language of the messages for a tray language.
  std::function<std::string(const policy::Messages&, std::string_view tray_lang)> LanguageFor;
  // The catalogue's default warn message for lang, rendered with the app, the categories and the
  // organization's name.
  std::function<std::string(std::string_view lang, std::string_view app,
                            const std::vector<std::string>& categories, std::string_view org_name)>
      Warn;
  // The organization's block (or mask) message, or the catalogue's default, rendered with the app and the
  // categories in lang; the block message is followed by the approved alternative text when there is one.
  std::function<std::string(const policy::Messages&, std::string_view app,
                            const std::vector<std::string>& categories, std::string_view lang)>
      Block;
  std::function<std::string(const policy::Messages&, std::string_view app,
                            const std::vector<std::string>& categories, std::string_view lang)>
      Mask;
};

// Length limits, in code points, of the platform's texts as notifications show them.
inline constexpr size_t kMaxAppChars = 64;
inline constexpr size_t kMaxLabelChars = 64;
inline constexpr size_t kMaxNameChars = 100;
// At most this many masked kinds and categories of one event are read; absurd counts are capped.
inline constexpr size_t kMaxKinds = 20;
inline constexpr size_t kMaxCategories = 20;
inline constexpr int64_t kMaxCount = 1'000'000'000;

// Plain one-line text: every white-space or invisible character (controls, format characters, separators)
// ends a word, words are joined by one space, invalid UTF-8 becomes U+FFFD, and text longer than max code
// points is cut to max - 1 of them followed by "…".
std::string DisplayText(std::string_view text, size_t max);

// A count as notifications use it: 0 to kMaxCount. Sums saturate at kMaxCount.
int64_t SaneCount(int64_t count);
int64_t AddCounts(int64_t a, int64_t b);

// One masked kind as the kinds list shows it.
struct Kind {
  std::string label;
  int64_t count = 0;
};
// "label" when count is 1 or less, else "label ×count"; the items joined by ", " with the last one
// attached by "{0} and {1}" in lang.
std::string Kinds(const std::vector<Kind>& kinds, std::string_view lang);

// The notification of an activity event.
Notification ForEvent(std::string_view lang, const events::Event& event, const policy::Messages& messages,
                      const NoticeRenderer& render);

// The notification of a change from previous to next, or none (either absent, or no change worth telling).
std::optional<Notification> ForStateChange(const view::View* previous, const view::View* next);

// The notification of a paste into a desktop AI app that cannot be checked.
Notification ForPaste(std::string_view lang, std::string_view app_name, std::string_view web_address);

// The block sentence of a reason (up to its first ":"), untranslated; the general sentence for any reason
// without one of its own.
std::string_view ReasonText(std::string_view reason);

}  // namespace ambertide::tray::notify
