#include "tray/desktop_shell.h"

#include <fstream>
#include <thread>

#include "tray/icon/icon.h"
#include "tray/shell/linux/bus_loop.h"

namespace ambertide::harness {

using tray::shell::BusError;
using tray::shell::BusLoop;

// ---- PrivateBus ----

bool PrivateBus::Installed() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/dbus-daemon", ec);
}

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::path conf = dir / "session.conf";
  {
    std::ofstream out(conf);
    out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
        << dir.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  }
  auto p = ChildProcess::Start({.program = "/usr/bin/dbus-daemon",
                                .args = {"--config-file=" + conf.string(), "--print-address", "--nofork"},
                                .log_dir = dir,
                                .name = "dbus-daemon"});
  if (!p) return std::unexpected(p.error());
  auto line = (*p)->WaitForStdoutPrefix("unix:", 10s);
  if (!line) return Fail("dbus-daemon printed no address: " + (*p)->Transcript());
  auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
  bus->process_ = std::move(*p);
  bus->address_ = *line;
  while (!bus->address_.empty() && (bus->address_.back() == '\n' || bus->address_.back() == '\r')) {
    bus->address_.pop_back();
  }
  return bus;
}

// ---- DesktopShell ----

struct DesktopShell::Impl {
  std::shared_ptr<BusLoop> services;  // the watcher and the notification service
  std::shared_ptr<BusLoop> panel;     // calls into the item
  sd_bus_slot* watcher_slot = nullptr;
  sd_bus_slot* notify_slot = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;
  std::vector<Shown> shown;
  uint32_t next_id = 1;

  static int Register(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    {
      std::lock_guard lock(self->mu);
      self->items.emplace_back(service);
    }
    self->cv.notify_all();
    return sd_bus_reply_method_return(m, "");
  }
  static int RegisterHost(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }
  static int WatcherProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    std::string_view p(property);
    if (p == "RegisteredStatusNotifierItems") {
      std::vector<std::string> items;
      {
        std::lock_guard lock(self->mu);
        items = self->items;
      }
      int r = sd_bus_message_open_container(reply, 'a', "s");
      for (const auto& i : items) {
        if (r >= 0) r = sd_bus_message_append(reply, "s", i.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    if (p == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
    if (p == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
    return -ENOENT;
  }

  static int Notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    Shown s;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    char** actions = nullptr;
    r = sd_bus_message_read_strv(m, &actions);
    if (r < 0) return r;
    for (char** a = actions; a != nullptr && *a != nullptr; ++a) {
      s.actions.emplace_back(*a);
      free(*a);
    }
    free(actions);
    r = sd_bus_message_skip(m, "a{sv}");
    if (r >= 0) r = sd_bus_message_read(m, "i", &s.expire_ms);
    if (r < 0) return r;
    s.app_name = app;
    s.icon = icon;
    s.summary = summary;
    s.body = body;
    {
      std::lock_guard lock(self->mu);
      s.id = self->next_id++;
      self->shown.push_back(s);
    }
    self->cv.notify_all();
    return sd_bus_reply_method_return(m, "u", s.id);
  }
  static int Capabilities(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "as", 3, "body", "body-markup", "actions");
  }
  static int ServerInformation(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "test-shell", "test", "1", "1.2");
  }
  static int CloseNotification(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  static const sd_bus_vtable* WatcherVtable() {
    static const sd_bus_vtable v[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Register, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", RegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", WatcherProperty, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", WatcherProperty, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", WatcherProperty, 0, 0),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_VTABLE_END};
    return v;
  }
  static const sd_bus_vtable* NotifyVtable() {
    static const sd_bus_vtable v[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", Capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetServerInformation", "", "ssss", ServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CloseNotification", "u", "", CloseNotification, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ActionInvoked", "us", 0),
        SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
        SD_BUS_VTABLE_END};
    return v;
  }
};

Result<std::unique_ptr<DesktopShell>> DesktopShell::Start(const std::string& address) {
  auto shell = std::unique_ptr<DesktopShell>(new DesktopShell());
  shell->impl_ = std::make_unique<Impl>();
  Impl* impl = shell->impl_.get();
  auto services = BusLoop::OpenAddress(address);
  if (!services) return std::unexpected(services.error());
  auto panel = BusLoop::OpenAddress(address);
  if (!panel) return std::unexpected(panel.error());
  impl->services = *services;
  impl->panel = *panel;
  auto started = impl->services->Run([impl](sd_bus* bus) -> Status {
    int r = sd_bus_add_object_vtable(bus, &impl->watcher_slot, "/StatusNotifierWatcher",
                                     "org.kde.StatusNotifierWatcher", Impl::WatcherVtable(), impl);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus, &impl->notify_slot, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", Impl::NotifyVtable(), impl);
    }
    if (r >= 0) r = sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
    if (r < 0) return Fail(BusError("desktop shell", r));
    return Ok();
  });
  if (!started) return std::unexpected(started.error());
  return shell;
}

DesktopShell::~DesktopShell() {
  impl_->services->Run([this](sd_bus*) {
    sd_bus_slot_unref(impl_->watcher_slot);
    sd_bus_slot_unref(impl_->notify_slot);
    return Ok();
  });
  impl_->services->Stop();
  impl_->panel->Stop();
}

std::vector<std::string> DesktopShell::Items() const {
  std::lock_guard lock(impl_->mu);
  return impl_->items;
}

std::optional<std::string> DesktopShell::WaitForItem(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [this] { return !impl_->items.empty(); })) return std::nullopt;
  return impl_->items.back();
}

std::vector<Shown> DesktopShell::Notifications() const {
  std::lock_guard lock(impl_->mu);
  return impl_->shown;
}

bool DesktopShell::WaitForNotifications(const std::function<bool(const std::vector<Shown>&)>& pred,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->shown); });
}

Status DesktopShell::InvokeAction(uint32_t id, const std::string& action) {
  return impl_->services->Run([id, action](sd_bus* bus) -> Status {
    int r = sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               "ActionInvoked", "us", id, action.c_str());
    if (r < 0) return Fail(BusError("ActionInvoked", r));
    return Ok();
  });
}

namespace {

// Runs a method call on the panel's connection and hands the reply to read.
Status PanelCall(BusLoop& panel, const std::string& dest, const char* path, const char* iface,
                 const char* method, const std::function<int(sd_bus_message*)>& append,
                 const std::function<Status(sd_bus_message*)>& read) {
  return panel.Run([&](sd_bus* bus) -> Status {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, dest.c_str(), path, iface, method);
    if (r >= 0 && append) r = append(m);
    if (r < 0) {
      sd_bus_message_unref(m);
      return Fail(BusError(method, r));
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, m, 5'000'000, &err, &reply);
    sd_bus_message_unref(m);
    if (r < 0) {
      Error e = BusError(method, r, &err);
      sd_bus_error_free(&err);
      return Fail(e);
    }
    Status s = read ? read(reply) : Ok();
    sd_bus_message_unref(reply);
    return s;
  });
}

Status GetItemProperty(BusLoop& panel, const std::string& item, const char* property,
                       const std::function<Status(sd_bus_message*)>& read) {
  return PanelCall(
      panel, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      [property](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", property);
      },
      [&](sd_bus_message* reply) -> Status {
        char type = 0;
        const char* contents = nullptr;
        int r = sd_bus_message_peek_type(reply, &type, &contents);
        if (r >= 0) r = sd_bus_message_enter_container(reply, 'v', contents);
        if (r < 0) return Fail(BusError(property, r));
        Status s = read(reply);
        sd_bus_message_exit_container(reply);
        return s;
      });
}

int ReadNode(sd_bus_message* m, std::vector<MenuEntry>* out) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  MenuEntry e;
  r = sd_bus_message_read(m, "i", &e.id);
  if (r < 0) return r;
  r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    char type = 0;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
    std::string_view k(key), c(contents);
    if (c == "s") {
      const char* s = nullptr;
      if ((r = sd_bus_message_read(m, "s", &s)) < 0) return r;
      if (k == "label") e.label = s;
      if (k == "type") e.type = s;
      if (k == "accessible-desc") e.tooltip = s;
    } else if (c == "b") {
      int b = 0;
      if ((r = sd_bus_message_read(m, "b", &b)) < 0) return r;
      if (k == "enabled") e.enabled = b != 0;
      if (k == "visible") e.visible = b != 0;
    } else if ((r = sd_bus_message_skip(m, contents)) < 0) {
      return r;
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  sd_bus_message_exit_container(m);
  if (e.id != 0) out->push_back(e);
  r = sd_bus_message_enter_container(m, 'a', "v");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    if ((r = ReadNode(m, out)) < 0) return r;
    sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  sd_bus_message_exit_container(m);
  return sd_bus_message_exit_container(m);
}

}  // namespace

Result<std::string> DesktopShell::Tooltip(const std::string& item) {
  std::string title;
  auto s = GetItemProperty(*impl_->panel, item, "ToolTip", [&](sd_bus_message* m) -> Status {
    const char *icon = nullptr, *t = nullptr, *d = nullptr;
    int r = sd_bus_message_enter_container(m, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_read(m, "s", &icon);
    if (r >= 0) r = sd_bus_message_skip(m, "a(iiay)");
    if (r >= 0) r = sd_bus_message_read(m, "ss", &t, &d);
    if (r < 0) return Fail(BusError("ToolTip", r));
    title = t;
    return Ok();
  });
  if (!s) return std::unexpected(s.error());
  return title;
}

Result<std::map<int, std::vector<uint8_t>>> DesktopShell::Pixmaps(const std::string& item) {
  std::map<int, std::vector<uint8_t>> out;
  auto s = GetItemProperty(*impl_->panel, item, "IconPixmap", [&](sd_bus_message* m) -> Status {
    int r = sd_bus_message_enter_container(m, 'a', "(iiay)");
    if (r < 0) return Fail(BusError("IconPixmap", r));
    while ((r = sd_bus_message_enter_container(m, 'r', "iiay")) > 0) {
      int32_t w = 0, h = 0;
      const void* data = nullptr;
      size_t size = 0;
      if ((r = sd_bus_message_read(m, "ii", &w, &h)) < 0) break;
      if ((r = sd_bus_message_read_array(m, 'y', &data, &size)) < 0) break;
      out[w] =
          std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      sd_bus_message_exit_container(m);
    }
    if (r < 0) return Fail(BusError("IconPixmap", r));
    return Ok();
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<std::string> DesktopShell::IconState(const std::string& item) {
  auto px = Pixmaps(item);
  if (!px) return std::unexpected(px.error());
  auto it = px->find(16);
  if (it == px->end()) return std::string();
  for (auto state : tray::icon::kStates) {
    if (tray::icon::ARGB32(tray::icon::Render(16, state, 0)) == it->second) return std::string(state);
  }
  return std::string();
}

Result<std::vector<MenuEntry>> DesktopShell::Menu(const std::string& item) {
  std::vector<MenuEntry> out;
  auto s = PanelCall(
      *impl_->panel, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      [](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "ii", 0, -1);
        if (r >= 0) r = sd_bus_message_append(m, "as", 0);
        return r;
      },
      [&](sd_bus_message* reply) -> Status {
        uint32_t revision = 0;
        int r = sd_bus_message_read(reply, "u", &revision);
        if (r >= 0) r = ReadNode(reply, &out);
        if (r < 0) return Fail(BusError("GetLayout", r));
        return Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

Status DesktopShell::Click(const std::string& item, int32_t menu_id) {
  return PanelCall(
      *impl_->panel, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
      [menu_id](sd_bus_message* m) {
        return sd_bus_message_append(m, "isvu", menu_id, "clicked", "s", "", 0u);
      },
      nullptr);
}

Status DesktopShell::Activate(const std::string& item) {
  return PanelCall(
      *impl_->panel, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 0, 0); }, nullptr);
}

}  // namespace ambertide::harness
