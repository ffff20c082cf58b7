// Notifications on Linux: org.freedesktop.Notifications on the session bus. A notification that names an
// event carries the action "default"; the service's ActionInvoked for it opens the notice window. Texts are
// escaped for the body markup that services may interpret, so an event's texts always show as text.
#include <fstream>
#include <map>
#include <mutex>

#include "tray/i18n/i18n.h"
#include "tray/icon/icon.h"
#include "tray/shell/desktop.h"
#include "tray/shell/factories.h"
#include "tray/shell/linux/bus_loop.h"

namespace ambertide::tray::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int32_t kLongTimeoutMs = 25000;
// Notifications whose click is still awaited; the oldest are forgotten beyond this many.
constexpr size_t kMaxPending = 256;

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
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
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class DesktopNotifier : public Notifier {
 public:
  DesktopNotifier(std::shared_ptr<BusLoop> loop, OnActivate on_activate, std::string icon_path)
      : loop_(std::move(loop)), on_activate_(std::move(on_activate)), icon_path_(std::move(icon_path)) {}

  ~DesktopNotifier() override {
    loop_->Run([this](sd_bus*) {
      sd_bus_slot_unref(action_slot_);
      sd_bus_slot_unref(closed_slot_);
      action_slot_ = closed_slot_ = nullptr;
      return Ok();
    });
    loop_->Stop();
  }

  Status Init() {
    return loop_->Run([this](sd_bus* bus) -> Status {
      int r = sd_bus_match_signal(bus, &action_slot_, nullptr, kPath, kService, "ActionInvoked",
                                  &DesktopNotifier::OnAction, this);
      if (r < 0) return Fail(BusError("watch notification clicks", r));
      r = sd_bus_match_signal(bus, &closed_slot_, nullptr, kPath, kService, "NotificationClosed",
                              &DesktopNotifier::OnClosed, this);
      if (r < 0) return Fail(BusError("watch notification clicks", r));
      return Ok();
    });
  }

  Status Send(const notify::Notification& n) override {
    std::string title = n.Title, body = EscapeMarkup(n.Body);
    // Title and body are copied into the message on the bus thread; the answer's id is remembered there.
    return loop_->Run(
        [this, title, body, n](sd_bus* bus) -> Status {
          sd_bus_message* m = nullptr;
          int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kService, "Notify");
          if (r >= 0)
            r = sd_bus_message_append(m, "susss", "Ambertide", 0u, icon_path_.c_str(), title.c_str(),
                                      body.c_str());
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
          if (r >= 0 && n.Event > 0) {
            std::string label = i18n::T(i18n::OS(), "What happened");
            r = sd_bus_message_append(m, "ss", "default", label.c_str());
          }
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
          if (r >= 0) r = sd_bus_message_append(m, "{sv}", "urgency", "y", static_cast<uint8_t>(1));
          if (r >= 0) r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", "ambertide-tray");
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_append(m, "i", n.Important ? kLongTimeoutMs : -1);
          if (r < 0) {
            sd_bus_message_unref(m);
            return Fail(BusError("notification", r));
          }
          sd_bus_error err = SD_BUS_ERROR_NULL;
          sd_bus_message* reply = nullptr;
          // A blocking call on the bus thread: it only waits for this one answer (5 s at most).
          r = sd_bus_call(bus, m, 5'000'000, &err, &reply);
          sd_bus_message_unref(m);
          if (r < 0) {
            Error e = BusError("notification", r, &err);
            sd_bus_error_free(&err);
            return Fail(e);
          }
          uint32_t id = 0;
          r = sd_bus_message_read(reply, "u", &id);
          sd_bus_message_unref(reply);
          if (r < 0) return Fail(BusError("notification answer", r));
          if (n.Event > 0) {
            std::lock_guard lock(mu_);
            pending_[id] = n.Event;
            while (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
          }
          return Ok();
        },
        std::chrono::seconds(10));
  }

 private:
  static int OnAction(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DesktopNotifier*>(userdata);
    uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(m, "us", &id, &action) < 0 || action == nullptr) return 0;
    int64_t event = 0;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->pending_.find(id);
      if (it == self->pending_.end()) return 0;
      event = it->second;
      self->pending_.erase(it);
    }
    if (std::string_view(action) != "default" || !self->on_activate_) return 0;
    // Starting the window is not done on the bus thread.
    std::thread([fn = self->on_activate_, event] { fn(event); }).detach();
    return 0;
  }

  static int OnClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DesktopNotifier*>(userdata);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    // Some services send ActionInvoked after NotificationClosed; keep the entry for a clicked close (2).
    if (reason != 2) {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(id);
    }
    return 0;
  }

  std::shared_ptr<BusLoop> loop_;
  OnActivate on_activate_;
  std::string icon_path_;
  sd_bus_slot* action_slot_ = nullptr;
  sd_bus_slot* closed_slot_ = nullptr;
  std::mutex mu_;
  std::map<uint32_t, int64_t> pending_;
};

// Writes the brand image the notifications show, owner-only.
Result<std::string> WriteNotificationImage() {
  namespace fs = std::filesystem;
  fs::path dir = LocalAppDataDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("notification image: " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto png = icon::BrandPNG(256, 0);
  if (!png) return std::unexpected(png.error());
  fs::path file = dir / "notification.png";
  fs::path tmp = dir / ".notification.png.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail("notification image: cannot write " + tmp.string());
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    if (!out.flush()) return Fail("notification image: cannot write " + tmp.string());
  }
  fs::rename(tmp, file, ec);
  if (ec) return Fail("notification image: " + ec.message());
  return file.string();
}

}  // namespace

Result<std::unique_ptr<Notifier>> NewNotifier(OnActivate on_activate) {
  auto image = WriteNotificationImage();
  if (!image) return std::unexpected(image.error());
  auto loop = BusLoop::Open();
  if (!loop) return std::unexpected(loop.error());
  auto n = std::make_unique<DesktopNotifier>(*loop, std::move(on_activate), *image);
  if (auto s = n->Init(); !s) return std::unexpected(s.error());
  return n;
}

}  // namespace ambertide::tray::shell
