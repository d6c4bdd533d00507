// GNOME (Mutter) monitors: DisplayConfig.GetCurrentState, read again once Mutter says the
// monitors changed.
#include "platform/monitors_wayland.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/gio_wayland.hpp"
#include "platform/monitor_backends_linux.hpp"
#include "platform/remote_session_wayland.hpp"

namespace veltrun {
namespace {

constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kCurrentStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

struct CurrentMode {
  std::int32_t width = 0;
  std::int32_t height = 0;
  double refresh = 0;
};

// The current mode of the physical monitor `connector` in the state's monitor list.
std::optional<CurrentMode> current_mode(GVariant* monitors, const char* connector) {
  GVariantIter monitor_iter;
  g_variant_iter_init(&monitor_iter, monitors);
  while (GVariant* raw_monitor = g_variant_iter_next_value(&monitor_iter)) {
    gio::VariantPtr monitor(raw_monitor);
    const gchar* name = nullptr;
    gio::VariantPtr spec(g_variant_get_child_value(monitor.get(), 0));  // (connector, vendor, product, serial)
    g_variant_get_child(spec.get(), 0, "&s", &name);
    if (g_strcmp0(name, connector) != 0) continue;
    gio::VariantPtr modes(g_variant_get_child_value(monitor.get(), 1));
    GVariantIter mode_iter;
    g_variant_iter_init(&mode_iter, modes.get());
    while (GVariant* raw_mode = g_variant_iter_next_value(&mode_iter)) {
      gio::VariantPtr mode(raw_mode);
      CurrentMode m;
      g_variant_get_child(mode.get(), 1, "i", &m.width);
      g_variant_get_child(mode.get(), 2, "i", &m.height);
      g_variant_get_child(mode.get(), 3, "d", &m.refresh);
      gio::VariantPtr properties(g_variant_get_child_value(mode.get(), 6));
      gboolean is_current = FALSE;
      if (g_variant_lookup(properties.get(), "is-current", "b", &is_current) && is_current) return m;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Transforms 1, 3, 5 and 7 turn the monitor by 90 or 270 degrees.
bool turned(std::uint32_t transform) { return transform % 2 == 1; }

}  // namespace

Result<std::vector<MonitorOutput>> list_mutter_monitors(GDBusConnection* bus) {
  auto state = gio::call(bus, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", nullptr,
                         kCurrentStateType);
  if (!state) return fail(state.error());
  gio::VariantPtr monitors(g_variant_get_child_value(state->get(), 1));
  gio::VariantPtr logical(g_variant_get_child_value(state->get(), 2));

  std::vector<MonitorOutput> outputs;
  GVariantIter iter;
  g_variant_iter_init(&iter, logical.get());
  while (GVariant* raw = g_variant_iter_next_value(&iter)) {
    gio::VariantPtr entry(raw);
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(entry.get(), 0, "i", &x);
    g_variant_get_child(entry.get(), 1, "i", &y);
    g_variant_get_child(entry.get(), 2, "d", &scale);
    g_variant_get_child(entry.get(), 3, "u", &transform);
    g_variant_get_child(entry.get(), 4, "b", &primary);
    gio::VariantPtr members(g_variant_get_child_value(entry.get(), 5));
    if (g_variant_n_children(members.get()) == 0) continue;
    gio::VariantPtr first(g_variant_get_child_value(members.get(), 0));
    const gchar* connector = nullptr;
    g_variant_get_child(first.get(), 0, "&s", &connector);
    const auto mode = current_mode(monitors.get(), connector);
    if (!mode || mode->width <= 0 || mode->height <= 0) continue;
    const std::int32_t width = turned(transform) ? mode->height : mode->width;
    const std::int32_t height = turned(transform) ? mode->width : mode->height;
    MonitorOutput out;
    out.rect = {x, y, x + width, y + height};
    out.output_name = connector;
    out.refresh_hz = static_cast<std::uint32_t>(std::lround(mode->refresh));
    // The primary monitor leads, as the X11 listing has it.
    if (primary)
      outputs.insert(outputs.begin(), std::move(out));
    else
      outputs.push_back(std::move(out));
  }
  if (outputs.empty()) return fail("the compositor reports no monitor in use");
  return outputs;
}

namespace {

// Input lists the monitors on every pointer event, and a GetCurrentState round trip costs up to
// milliseconds on a busy machine: the listing is kept until Mutter reports MonitorsChanged or its
// name changes hands. The signals wait in a main context of our own and are delivered at the start
// of each listing, so a change is seen by the first listing after its signal arrived.
class MutterMonitorBackend final : public MonitorBackend {
 public:
  MutterMonitorBackend() = default;
  MutterMonitorBackend(const MutterMonitorBackend&) = delete;
  MutterMonitorBackend& operator=(const MutterMonitorBackend&) = delete;
  ~MutterMonitorBackend() override {
    std::lock_guard lock(mutex_);
    disconnect();
  }

  Result<std::vector<MonitorOutput>> list() override {
    std::lock_guard lock(mutex_);
    if (!bus_) {
      if (auto connected = connect(); !connected) return fail(connected.error());
    }
    while (g_main_context_iteration(context_.get(), FALSE)) {}
    if (listed_) return *listed_;
    auto outputs = list_mutter_monitors(bus_.get());
    if (outputs)
      listed_ = *outputs;
    else if (g_dbus_connection_is_closed(bus_.get()))
      disconnect();  // reconnect next time
    return outputs;
  }

 private:
  // Subscribes before the first GetCurrentState, so no change after it can be missed.
  Result<void> connect() {
    auto opened = gio::open_private_session_bus();
    if (!opened) return fail(opened.error());
    bus_ = std::move(opened).value();
    gio::with_thread_default(context_.get(), [&] {
      changed_ = g_dbus_connection_signal_subscribe(
          bus_.get(), kDisplayConfigName, kDisplayConfigName, "MonitorsChanged", kDisplayConfigPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
            forget(self);
          },
          this, nullptr);
      name_watch_ = g_bus_watch_name_on_connection(
          bus_.get(), kDisplayConfigName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, gpointer self) { forget(self); },
          [](GDBusConnection*, const gchar*, gpointer self) { forget(self); }, this, nullptr);
    });
    return {};
  }

  void disconnect() {
    listed_.reset();
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_.get(), changed_);
    g_bus_unwatch_name(name_watch_);
    // Deliveries already queued run now, while this object is still whole.
    while (g_main_context_iteration(context_.get(), FALSE)) {}
    bus_.reset();
  }

  // The next listing asks Mutter again.
  static void forget(gpointer self) { static_cast<MutterMonitorBackend*>(self)->listed_.reset(); }

  std::mutex mutex_;  // also makes this the only thread that iterates context_
  gio::MainContextPtr context_{g_main_context_new()};
  gio::ObjectPtr<GDBusConnection> bus_;
  guint changed_ = 0;
  guint name_watch_ = 0;
  std::optional<std::vector<MonitorOutput>> listed_;
};

// The portal names no connectors and has no display configuration to read: the monitors are the
// streams the user shared. The listing holds the session so that capture finds it running.
class PortalMonitorBackend final : public MonitorBackend {
 public:
  Result<std::vector<MonitorOutput>> list() override {
    std::lock_guard lock(mutex_);
    auto session = wayland::RemoteSession::shared();
    if (!session) return fail(session.error());
    session_ = std::move(session).value();
    std::vector<MonitorOutput> outputs;
    for (const auto& stream : session_->streams()) outputs.push_back({stream.rect, stream.connector, 0});
    return outputs;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<wayland::RemoteSession> session_;
};

}  // namespace

std::unique_ptr<MonitorBackend> make_mutter_monitor_backend() { return std::make_unique<MutterMonitorBackend>(); }

std::unique_ptr<MonitorBackend> make_portal_monitor_backend() { return std::make_unique<PortalMonitorBackend>(); }

}  // namespace veltrun
