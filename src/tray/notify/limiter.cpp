#include "tray/notify/limiter.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tray/i18n/i18n.h"

namespace ambertide::tray::notify {

namespace {

// Masking events held back for one app until its window ends.
struct Pending {
  int64_t items = 0;
  std::map<std::string, Kind> counts;  // key -> label (the newest) and summed count
  std::vector<std::string> order;      // keys in the order first seen
  std::vector<std::string> categories;
};

// Above this many apps in a table, entries whose window has ended are dropped.
constexpr size_t kMaxApps = 1000;

void Prune(std::map<std::string, SystemTime>& table, SystemTime now, std::chrono::seconds window) {
  if (table.size() < kMaxApps) return;
  std::erase_if(table, [&](const auto& entry) { return now - entry.second >= window; });
}

}  // namespace

// The limiter's tables and its configuration as taken on first use; shared with scheduled flushes, so
// that a flush that runs late never reaches a destroyed limiter.
struct Limiter::State {
  std::mutex mu;
  bool configured = false;
  std::function<void(const Notification&)> send;
  std::function<std::string()> lang;
  std::function<policy::Messages()> messages;
  std::function<SystemTime()> now;
  Timer after;
  NoticeRenderer render;

  std::map<std::string, SystemTime> last_mask;
  std::map<std::string, SystemTime> last_block;
  std::map<std::string, Pending> held;

  std::string Language() const { return lang ? lang() : i18n::OS(); }
  policy::Messages Msgs() const { return messages ? messages() : policy::Messages{}; }
  void Deliver(const Notification& n) const {
    if (send) send(n);
  }

  static void Flush(const std::shared_ptr<State>& self, const std::string& app);
};

Limiter::Limiter() : state_(std::make_shared<State>()) {}
Limiter::~Limiter() = default;

void Limiter::State::Flush(const std::shared_ptr<State>& self, const std::string& app) {
  Pending pending;
  {
    std::lock_guard lock(self->mu);
    auto it = self->held.find(app);
    if (it == self->held.end()) return;
    pending = std::move(it->second);
    self->held.erase(it);
    if (pending.items == 0) return;  // nothing to tell; the app's window keeps its time
    self->last_mask[app] = self->now();
  }
  std::vector<Kind> kinds;
  for (const auto& key : pending.order) kinds.push_back(pending.counts[key]);

  const std::string lang = self->Language();
  const policy::Messages messages = self->Msgs();
  Notification n;
  n.Title = pending.items == 1 ? i18n::T(lang, "1 more item masked in {0}", app)
                               : i18n::T(lang, "{0} more items masked in {1}", pending.items, app);
  if (!messages.MaskMessage.empty() && self->render.Mask) {
    std::string notice_lang = self->render.LanguageFor ? self->render.LanguageFor(messages, lang) : lang;
    n.Body = self->render.Mask(messages, app, pending.categories, notice_lang);
  } else {
    n.Body = i18n::T(lang, "{0} replaced before sending in the last minute.", Kinds(kinds, lang));
  }
  self->Deliver(n);
}

void Limiter::Event(const events::Event& event) {
  const std::shared_ptr<State>& s = state_;
  const std::string app = DisplayText(event.app, kMaxAppChars);
  bool deliver = false;
  std::optional<std::chrono::nanoseconds> flush_after;
  {
    std::lock_guard lock(s->mu);
    if (!s->configured) {
      s->configured = true;
      s->send = Send;
      s->lang = Lang;
      s->messages = Messages;
      s->now = Now ? Now : [] { return std::chrono::system_clock::now(); };
      s->after = After ? After : [](std::chrono::nanoseconds delay, std::function<void()> action) {
        std::thread([delay, action = std::move(action)] {
          std::this_thread::sleep_for(delay);
          action();
        }).detach();
      };
      s->render = Render;
    }
    const SystemTime now = s->now();
    if (event.kind == "notice" || event.kind == "warn") {
      deliver = true;
    } else if (event.kind == "blocked") {
      auto it = s->last_block.find(app);
      if (it == s->last_block.end() || now - it->second >= kBlockWindow) {
        Prune(s->last_block, now, kBlockWindow);
        s->last_block[app] = now;
        deliver = true;
      }
    } else {
      auto it = s->last_mask.find(app);
      if (it == s->last_mask.end() || now - it->second >= kMaskWindow) {
        Prune(s->last_mask, now, kMaskWindow);
        s->last_mask[app] = now;
        deliver = true;
      } else {
        auto [entry, created] = s->held.try_emplace(app);
        Pending& p = entry->second;
        // The summary goes out when the app's last notification turns 60 seconds old.
        if (created)
          flush_after = std::chrono::duration_cast<std::chrono::nanoseconds>(it->second + kMaskWindow - now);
        if (event.masked) {
          for (const auto& c : *event.masked) p.items = AddCounts(p.items, SaneCount(c.count));
        }
        for (const auto& category : event.categories) {
          if (p.categories.size() == kMaxCategories) break;
          std::string clean = DisplayText(category, kMaxLabelChars);
          if (clean.empty()) continue;
          if (std::find(p.categories.begin(), p.categories.end(), clean) == p.categories.end()) {
            p.categories.push_back(std::move(clean));
          }
        }
        if (event.masked) {
          size_t seen = 0;
          for (const auto& c : *event.masked) {
            if (++seen > kMaxKinds) break;
            std::string label = DisplayText(c.label, kMaxLabelChars);
            if (label.empty()) label = DisplayText(c.key, kMaxLabelChars);
            auto [kind, fresh] = p.counts.try_emplace(c.key);
            if (fresh) {
              if (p.order.size() == kMaxKinds) {
                p.counts.erase(kind);
                continue;
              }
              p.order.push_back(c.key);
            }
            kind->second.label = std::move(label);
            kind->second.count = AddCounts(kind->second.count, SaneCount(c.count));
          }
        }
      }
    }
  }
  if (flush_after) {
    std::weak_ptr<State> weak = s;
    s->after(*flush_after, [weak, app] {
      if (auto self = weak.lock()) State::Flush(self, app);
    });
  }
  if (!deliver) return;
  s->Deliver(ForEvent(s->Language(), event, s->Msgs(), s->render));
}

}  // namespace ambertide::tray::notify
