// Test helpers: events, and a notice renderer whose output shows what it was given.
#pragma once

#include <string>
#include <vector>

#include "base/strings.h"
#include "events/event.h"
#include "tray/notify/notify.h"

namespace ambertide::tray::notify::testing {

inline events::Event Ev(int64_t seq, std::string app, std::string kind, std::string reason = "") {
  events::Event e;
  e.seq = seq;
  e.app = std::move(app);
  e.kind = std::move(kind);
  e.reason = std::move(reason);
  return e;
}

inline events::Event Masked(int64_t seq, std::string app, std::vector<events::Count> counts,
                            std::vector<std::string> categories = {}) {
  events::Event e = Ev(seq, std::move(app), "masked");
  e.masked = std::move(counts);
  e.categories = std::move(categories);
  return e;
}

// LanguageFor: the messages' language when set, else the tray language. The texts name their inputs.
inline NoticeRenderer FakeRenderer() {
  NoticeRenderer r;
  r.LanguageFor = [](const policy::Messages& m, std::string_view tray) {
    return m.Language.empty() ? std::string(tray) : m.Language;
  };
  r.Warn = [](std::string_view lang, std::string_view app, const std::vector<std::string>& cats,
              std::string_view org) {
    return "warn[" + std::string(lang) + "|" + std::string(app) + "|" + Join(cats, ",") + "|" +
           std::string(org) + "]";
  };
  r.Block = [](const policy::Messages& m, std::string_view app, const std::vector<std::string>& cats,
               std::string_view lang) {
    return "block[" + std::string(lang) + "|" + std::string(app) + "|" + Join(cats, ",") + "|" +
           m.BlockMessage + "]";
  };
  r.Mask = [](const policy::Messages& m, std::string_view app, const std::vector<std::string>& cats,
              std::string_view lang) {
    return "mask[" + std::string(lang) + "|" + std::string(app) + "|" + Join(cats, ",") + "|" +
           m.MaskMessage + "]";
  };
  return r;
}

}  // namespace ambertide::tray::notify::testing
