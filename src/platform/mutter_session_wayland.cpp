// The shared GNOME remote-desktop session: RemoteDesktop.CreateSession, a ScreenCast session
// tied to it, RecordMonitor for every monitor, Start, and the PipeWire node of each stream from
// its PipeWireStreamAdded signal. Signals arrive on a main context of the session's own that is
// iterated only inside its calls, so the session needs no thread of its own.
#include "platform/remote_session_wayland.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "platform/gio_wayland.hpp"
#include "platform/monitors_wayland.hpp"

namespace veltrun::wayland {
namespace {

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
// The pointer is drawn into the picture: a viewer sees where it is without a cursor channel.
constexpr std::uint32_t kCursorEmbedded = 1;
constexpr auto kStartTimeout = std::chrono::seconds(5);

struct MutterImpl {
  gio::MainContextPtr context{g_main_context_new()};
  gio::ObjectPtr<GDBusConnection> bus;
  std::string session_path;  // the remote-desktop session
  std::vector<StreamInfo> streams;
  std::vector<guint> subscriptions;
  guint name_watch = 0;
  std::atomic<bool> closed{false};
  bool started = false;
  bool collecting_nodes = false;  // nodes are taken only while the session starts
  std::mutex context_mutex;       // one thread iterates the context at a time

  MutterImpl() = default;
  MutterImpl(const MutterImpl&) = delete;
  MutterImpl& operator=(const MutterImpl&) = delete;

  ~MutterImpl() {
    if (!bus) return;
    if (started && !closed.load()) {
      (void)gio::call(bus.get(), kRemoteDesktopName, session_path.c_str(), kRemoteDesktopSession, "Stop", nullptr, "()",
                      1000);
    }
    for (const guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
    if (name_watch != 0) g_bus_unwatch_name(name_watch);
    // Closing the connection ends anything of ours the compositor still holds.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    std::lock_guard lock(context_mutex);
    while (g_main_context_iteration(context.get(), FALSE)) {}
  }

  // Delivers the signals that have arrived. Any thread.
  void dispatch_pending() {
    std::lock_guard lock(context_mutex);
    while (g_main_context_iteration(context.get(), FALSE)) {}
  }

  static void on_stream_added(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* path,
                              const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                              gpointer self) {
    auto* impl = static_cast<MutterImpl*>(self);
    if (!impl->collecting_nodes) return;  // others read the streams once the session is running
    guint32 node = 0;
    g_variant_get(parameters, "(u)", &node);
    for (auto& stream : impl->streams) {
      if (stream.path == path) stream.node_id = node;
    }
  }

  static void on_closed(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* /*signal*/, GVariant* /*parameters*/, gpointer self) {
    static_cast<MutterImpl*>(self)->closed.store(true);
  }

  static void on_name_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer self) {
    static_cast<MutterImpl*>(self)->closed.store(true);
  }

  [[nodiscard]] bool all_nodes_known() const {
    return std::all_of(streams.begin(), streams.end(), [](const StreamInfo& s) { return s.node_id != 0; });
  }

  void subscribe() {
    gio::with_thread_default(context.get(), [&] {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          bus.get(), kScreenCastName, kScreenCastStream, "PipeWireStreamAdded", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &MutterImpl::on_stream_added, this, nullptr));
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          bus.get(), kRemoteDesktopName, kRemoteDesktopSession, "Closed", session_path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &MutterImpl::on_closed, this, nullptr));
      name_watch = g_bus_watch_name_on_connection(bus.get(), kRemoteDesktopName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                  &MutterImpl::on_name_vanished, this, nullptr);
    });
  }

  // Iterates the context until every stream has its node, the session closes or time runs out.
  Result<void> wait_for_nodes() {
    std::lock_guard lock(context_mutex);
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kStartTimeout).count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context.get());
    collecting_nodes = true;
    while (!all_nodes_known() && !timed_out && !closed.load()) g_main_context_iteration(context.get(), TRUE);
    collecting_nodes = false;
    g_source_destroy(timer);
    g_source_unref(timer);
    if (closed.load()) return fail("the compositor closed the remote-desktop session while it started");
    if (!all_nodes_known()) return fail("the compositor announced no PipeWire stream within 5 s");
    return {};
  }

  Result<void> start(const std::vector<MonitorOutput>& monitors) {
    auto created = gio::call(bus.get(), kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName, "CreateSession",
                             nullptr, "(o)");
    if (!created) return fail(created.error());
    const gchar* path = nullptr;
    g_variant_get(created->get(), "(&o)", &path);
    session_path = path;
    subscribe();

    auto id =
        gio::get_property(bus.get(), kRemoteDesktopName, session_path.c_str(), kRemoteDesktopSession, "SessionId");
    if (!id) return fail(id.error());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", id->get());
    auto cast = gio::call(bus.get(), kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
                          g_variant_new("(a{sv})", &options), "(o)");
    if (!cast) return fail(cast.error());
    const gchar* cast_path = nullptr;
    g_variant_get(cast->get(), "(&o)", &cast_path);

    for (const auto& monitor : monitors) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorEmbedded));
      auto recorded = gio::call(bus.get(), kScreenCastName, cast_path, kScreenCastSession, "RecordMonitor",
                                g_variant_new("(sa{sv})", monitor.output_name.c_str(), &properties), "(o)");
      if (!recorded) return fail(recorded.error());
      const gchar* stream_path = nullptr;
      g_variant_get(recorded->get(), "(&o)", &stream_path);
      streams.push_back({monitor.output_name, stream_path, 0, monitor.rect});
    }

    auto started_call =
        gio::call(bus.get(), kRemoteDesktopName, session_path.c_str(), kRemoteDesktopSession, "Start", nullptr, "()");
    if (!started_call) return fail(started_call.error());
    started = true;
    if (auto ok = wait_for_nodes(); !ok) return ok;
    // The compositor drops the first event of each of the session's virtual devices (seen with
    // Mutter 43): spend it on events that change nothing, a key without a symbol and no motion.
    notify("NotifyKeyboardKeycode", g_variant_new("(ub)", 0u, TRUE));
    notify("NotifyKeyboardKeycode", g_variant_new("(ub)", 0u, FALSE));
    notify("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
    return {};
  }

  void notify(const char* method, GVariant* args) {
    // No reply is awaited: calls on one connection reach the compositor in order, and a pointer
    // move must not wait for a round trip.
    g_dbus_connection_call(bus.get(), kRemoteDesktopName, session_path.c_str(), kRemoteDesktopSession, method, args,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
};

class MutterSession final : public RemoteSession {
 public:
  explicit MutterSession(std::unique_ptr<MutterImpl> impl) : impl_(std::move(impl)) { set_streams(impl_->streams); }

  bool closed() override {
    impl_->dispatch_pending();
    return impl_->closed.load();
  }

  void pointer_motion_absolute(const StreamInfo& stream, double x, double y) override {
    impl_->notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream.path.c_str(), x, y));
  }

  void pointer_button(std::int32_t evdev_button, bool pressed) override {
    impl_->notify("NotifyPointerButton", g_variant_new("(ib)", evdev_button, pressed ? TRUE : FALSE));
  }

  void pointer_axis_discrete(Axis axis, std::int32_t steps) override {
    impl_->notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", static_cast<std::uint32_t>(axis), steps));
  }

  void keyboard_keysym(std::uint32_t keysym, bool pressed) override {
    impl_->notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed ? TRUE : FALSE));
  }

 private:
  std::unique_ptr<MutterImpl> impl_;
};

}  // namespace

Result<std::shared_ptr<RemoteSession>> make_mutter_session() {
  auto impl = std::make_unique<MutterImpl>();
  auto bus = gio::open_private_session_bus();
  if (!bus) return fail(bus.error());
  impl->bus = std::move(bus).value();
  auto monitors = list_mutter_monitors(impl->bus.get());
  if (!monitors) return fail(monitors.error());
  if (auto ok = impl->start(*monitors); !ok) return fail(ok.error());
  log::info(log::kCapture, "[capture] remote-desktop session started with {} monitor stream(s)", impl->streams.size());
  return std::shared_ptr<RemoteSession>(std::make_shared<MutterSession>(std::move(impl)));
}

}  // namespace veltrun::wayland
