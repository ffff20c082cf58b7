// The notification-area icon on Linux: a StatusNotifierItem (org.kde.StatusNotifierItem at
// /StatusNotifierItem) whose menu is a com.canonical.dbusmenu object at /MenuBar, registered with the
// desktop's org.kde.StatusNotifierWatcher whenever one is (or comes) on the bus. The icon is sent as
// ARGB32 pixmaps drawn by the icon package; menu tooltips travel as the items' "accessible-desc".
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "tray/icon/icon.h"
#include "tray/shell/factories.h"
#include "tray/shell/linux/bus_loop.h"

namespace ambertide::tray::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48};

struct Pixmap {
  int size;
  std::vector<uint8_t> argb;
};

class StatusNotifier : public TrayIcon {
 public:
  explicit StatusNotifier(std::shared_ptr<BusLoop> loop) : loop_(std::move(loop)) {}
  ~StatusNotifier() override {
    loop_->Run([this](sd_bus*) {
      sd_bus_slot_unref(item_slot_);
      sd_bus_slot_unref(menu_slot_);
      sd_bus_slot_unref(match_slot_);
      item_slot_ = menu_slot_ = match_slot_ = nullptr;
      return Ok();
    });
    loop_->Stop();
  }

  Status Init() {
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    return loop_->Run([this](sd_bus* bus) -> Status {
      int r = sd_bus_add_object_vtable(bus, &item_slot_, kItemPath, kItemIface, ItemVtable(), this);
      if (r < 0) return Fail(BusError("status notifier item", r));
      r = sd_bus_add_object_vtable(bus, &menu_slot_, kMenuPath, kMenuIface, MenuVtable(), this);
      if (r < 0) return Fail(BusError("dbusmenu", r));
      r = sd_bus_request_name(bus, name_.c_str(), 0);
      if (r < 0) return Fail(BusError("request name " + name_, r));
      r = sd_bus_match_signal(bus, &match_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameOwnerChanged", &StatusNotifier::OnNameOwner, this);
      if (r < 0) return Fail(BusError("watch for the status notifier watcher", r));
      Register(bus);
      return Ok();
    });
  }

  void OnLeftClick(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    left_click_ = std::move(fn);
  }
  void OnMenuClick(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    menu_click_ = std::move(fn);
  }

  void Update(const menu::Model& model) override {
    // Draw outside the bus thread; only a changed icon is drawn.
    std::vector<Pixmap> pixmaps;
    bool icon_changed = false;
    {
      std::lock_guard lock(mu_);
      icon_changed = model.icon != model_.icon || pixmaps_.empty();
    }
    if (icon_changed) {
      for (int size : kPixmapSizes)
        pixmaps.push_back({size, icon::ARGB32(icon::Render(size, model.icon, 0))});
    }
    loop_->Post([this, model, pixmaps = std::move(pixmaps), icon_changed](sd_bus* bus) mutable {
      bool tooltip_changed, items_changed;
      {
        std::lock_guard lock(mu_);
        tooltip_changed = model.tooltip != model_.tooltip;
        items_changed = model.items != model_.items;
        if (icon_changed) pixmaps_ = std::move(pixmaps);
        model_ = std::move(model);
        if (items_changed) ++revision_;
      }
      if (icon_changed) sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewIcon", "");
      if (tooltip_changed) sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewToolTip", "");
      if (items_changed) {
        sd_bus_emit_signal(bus, kMenuPath, kMenuIface, "LayoutUpdated", "ui", revision(), 0);
      }
    });
  }

  Status Run(std::function<void()> start, std::function<void()> exit) override {
    if (start) start();
    {
      std::unique_lock lock(mu_);
      quit_cv_.wait(lock, [this] { return quit_; });
    }
    // Answers already queued (the click on the quit item among them) still go out.
    loop_->Run(
        [](sd_bus* bus) {
          sd_bus_flush(bus);
          return Ok();
        },
        std::chrono::seconds(2));
    if (exit) exit();
    return Ok();
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    quit_cv_.notify_all();
  }

 private:
  uint32_t revision() {
    std::lock_guard lock(mu_);
    return revision_;
  }

  void Register(sd_bus* bus) {
    sd_bus_call_method_async(bus, nullptr, kWatcher, "/StatusNotifierWatcher", kWatcher,
                             "RegisterStatusNotifierItem", nullptr, nullptr, "s", name_.c_str());
  }

  static int OnNameOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (name != nullptr && std::string_view(name) == kWatcher && new_owner != nullptr && *new_owner != '\0') {
      static_cast<StatusNotifier*>(userdata)->Register(sd_bus_message_get_bus(m));
    }
    return 0;
  }

  // ---- org.kde.StatusNotifierItem ----

  static int GetItemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    std::string_view p(property);
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "ambertide-tray");
    if (p == "Title") return sd_bus_message_append(reply, "s", "Ambertide");
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "IconThemePath") {
      return sd_bus_message_append(reply, "s", "");
    }
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (p == "IconPixmap") {
      std::lock_guard lock(self->mu_);
      return AppendPixmaps(reply, self->pixmaps_);
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return AppendPixmaps(reply, {});
    if (p == "ToolTip") {
      std::string tip;
      {
        std::lock_guard lock(self->mu_);
        tip = self->model_.tooltip;
      }
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = AppendPixmaps(reply, {});
      if (r >= 0) r = sd_bus_message_append(reply, "ss", tip.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    return -ENOENT;
  }

  static int AppendPixmaps(sd_bus_message* reply, const std::vector<Pixmap>& pixmaps) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& px : pixmaps) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", px.size, px.size);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', px.argb.data(), px.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int Activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    std::function<void()> fn;
    {
      std::lock_guard lock(self->mu_);
      fn = self->left_click_;
    }
    if (fn) fn();
    return sd_bus_reply_method_return(m, "");
  }

  static int Ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static const sd_bus_vtable* ItemVtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("WindowId", "i", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_EXPLICIT),
        SD_BUS_PROPERTY("OverlayIconName", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconName", "s", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_EXPLICIT),
        SD_BUS_PROPERTY("ItemIsMenu", "b", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", GetItemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("Activate", "ii", "", Activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ContextMenu", "ii", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END};
    return vtable;
  }

  // ---- com.canonical.dbusmenu ----
  // Item ids: the root is 0, the model's items are 1, 2, ... in order (separators included).

  static int AppendProps(sd_bus_message* m, const menu::Item* item) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    auto str = [&](const char* key, const std::string& value) {
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
    };
    auto flag = [&](const char* key, bool value) {
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", key, "b", value ? 1 : 0);
    };
    if (item == nullptr) {
      str("children-display", "submenu");
    } else if (item->separator()) {
      str("type", "separator");
      flag("visible", item->visible);
    } else {
      str("label", item->title);
      flag("enabled", item->enabled);
      flag("visible", item->visible);
      if (!item->tooltip.empty()) str("accessible-desc", item->tooltip);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static int AppendNode(sd_bus_message* m, int id, const menu::Item* item,
                        const std::vector<menu::Item>* children) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = AppendProps(m, item);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (children != nullptr) {
      for (size_t i = 0; i < children->size() && r >= 0; ++i) {
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = AppendNode(m, static_cast<int>(i + 1), &(*children)[i], nullptr);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static int GetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    std::vector<menu::Item> items;
    uint32_t revision;
    {
      std::lock_guard lock(self->mu_);
      items = self->model_.items;
      revision = self->revision_;
    }
    if (parent < 0 || parent > static_cast<int32_t>(items.size())) {
      return sd_bus_error_set(err, "com.canonical.dbusmenu.Error.NoSuchItem", "no such menu item");
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", revision);
    if (r >= 0) {
      r = parent == 0 ? AppendNode(reply, 0, nullptr, depth == 0 ? nullptr : &items)
                      : AppendNode(reply, parent, &items[static_cast<size_t>(parent - 1)], nullptr);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int GetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    const int32_t* ids = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0) return r;
    std::vector<menu::Item> items;
    {
      std::lock_guard lock(self->mu_);
      items = self->model_.items;
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (size_t i = 0; i < size / sizeof(int32_t) && r >= 0; ++i) {
      int32_t id = ids[i];
      if (id < 0 || id > static_cast<int32_t>(items.size())) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = AppendProps(reply, id == 0 ? nullptr : &items[static_cast<size_t>(id - 1)]);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int GetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    menu::Item item;
    {
      std::lock_guard lock(self->mu_);
      if (id < 1 || id > static_cast<int32_t>(self->model_.items.size())) {
        return sd_bus_error_set(err, "com.canonical.dbusmenu.Error.NoSuchItem", "no such menu item");
      }
      item = self->model_.items[static_cast<size_t>(id - 1)];
    }
    std::string_view p(name);
    if (p == "label") return sd_bus_reply_method_return(m, "v", "s", item.title.c_str());
    if (p == "accessible-desc") return sd_bus_reply_method_return(m, "v", "s", item.tooltip.c_str());
    if (p == "enabled") return sd_bus_reply_method_return(m, "v", "b", item.enabled ? 1 : 0);
    if (p == "visible") return sd_bus_reply_method_return(m, "v", "b", item.visible ? 1 : 0);
    if (p == "type")
      return sd_bus_reply_method_return(m, "v", "s", item.separator() ? "separator" : "standard");
    return sd_bus_error_set(err, "com.canonical.dbusmenu.Error.NoSuchProperty", "no such property");
  }

  void Clicked(int32_t id) {
    std::function<void(std::string_view)> fn;
    std::string item_id;
    {
      std::lock_guard lock(mu_);
      if (id < 1 || id > static_cast<int32_t>(model_.items.size())) return;
      const menu::Item& item = model_.items[static_cast<size_t>(id - 1)];
      if (item.separator() || !item.enabled || !item.visible) return;
      item_id = item.id;
      fn = menu_click_;
    }
    if (fn) fn(item_id);
  }

  static int Event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    if (std::string_view(event) == "clicked") static_cast<StatusNotifier*>(userdata)->Clicked(id);
    return sd_bus_reply_method_return(m, "");
  }

  static int EventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* event = nullptr;
      if (sd_bus_message_read(m, "is", &id, &event) < 0) return -EINVAL;
      if (sd_bus_message_skip(m, "vu") < 0) return -EINVAL;
      sd_bus_message_exit_container(m);
      if (std::string_view(event) == "clicked") static_cast<StatusNotifier*>(userdata)->Clicked(id);
    }
    if (r < 0) return r;
    sd_bus_message_exit_container(m);
    return sd_bus_reply_method_return(m, "ai", 0);
  }

  static int AboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int GetMenuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void*, sd_bus_error*) {
    std::string_view p(property);
    if (p == "Version") return sd_bus_message_append(reply, "u", 3);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
    return -ENOENT;
  }

  static const sd_bus_vtable* MenuVtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", GetMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", GetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", Event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END};
    return vtable;
  }

  std::shared_ptr<BusLoop> loop_;
  std::string name_;
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* menu_slot_ = nullptr;
  sd_bus_slot* match_slot_ = nullptr;

  std::mutex mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
  menu::Model model_;
  std::vector<Pixmap> pixmaps_;
  uint32_t revision_ = 1;
  std::function<void()> left_click_;
  std::function<void(std::string_view)> menu_click_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> NewTrayIcon() {
  auto loop = BusLoop::Open();
  if (!loop) return std::unexpected(loop.error());
  auto icon = std::make_unique<StatusNotifier>(*loop);
  if (auto s = icon->Init(); !s) return std::unexpected(s.error());
  return icon;
}

}  // namespace ambertide::tray::shell
