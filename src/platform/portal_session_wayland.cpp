// The desktop portal's remote-desktop session, for Wayland desktops other than GNOME:
// RemoteDesktop.CreateSession, SelectDevices (pointer and keyboard, kept "until revoked", with
// the stored restore token), ScreenCast.SelectSources (every monitor), Start, and the streams
// from Start's answer. Each step answers through a Request object's Response signal; those
// arrive on a main context of the session's own, iterated only inside its calls.
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "platform/gio_wayland.hpp"
#include "platform/remote_session_wayland.hpp"
#include "platform/restore_token.hpp"

namespace veltrun::wayland {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

constexpr std::uint32_t kDeviceKeyboard = 1;
constexpr std::uint32_t kDevicePointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Steps without a dialog answer at once; Start may wait for the user.
constexpr auto kStepTimeout = std::chrono::seconds(10);
constexpr auto kStartTimeout = std::chrono::minutes(3);

struct Answer {
  std::uint32_t response = 2;
  gio::VariantPtr results;
};

// What a request's Response signal delivers, written by the handler on the session's context.
struct PendingAnswer {
  bool arrived = false;
  Answer answer;
};

std::string response_error(const char* step, std::uint32_t response) {
  if (response == 1) return std::string("the screen-sharing request was cancelled (") + step + ")";
  return std::string("the desktop portal refused the screen-sharing request (") + step + ", response " +
         std::to_string(response) + ")";
}

std::uint32_t read_uint_property(GDBusConnection* bus, const char* interface, const char* name) {
  auto value = gio::get_property(bus, kPortalName, kPortalPath, interface, name);
  if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32)) return 0;
  return g_variant_get_uint32(value->get());
}

class PortalSession final : public RemoteSession {
 public:
  PortalSession() = default;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  ~PortalSession() override {
    if (!bus_) return;
    if (!session_path_.empty() && !closed_.load()) {
      (void)gio::call(bus_.get(), kPortalName, session_path_.c_str(), kSession, "Close", nullptr, "()", 1000);
    }
    for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    std::lock_guard lock(context_mutex_);
    while (g_main_context_iteration(context_.get(), FALSE)) {}
  }

  Result<void> start() {
    auto bus = gio::open_private_session_bus();
    if (!bus) return fail(bus.error());
    bus_ = std::move(bus).value();
    sender_ = g_dbus_connection_get_unique_name(bus_.get());
    if (sender_.size() > 1 && sender_.front() == ':') sender_.erase(0, 1);
    for (char& c : sender_) {
      if (c == '.') c = '_';
    }
    const std::uint32_t rd_version = read_uint_property(bus_.get(), kRemoteDesktop, "version");
    if (rd_version == 0) return fail("no desktop portal with remote desktop on the session bus");
    const std::uint32_t devices = read_uint_property(bus_.get(), kRemoteDesktop, "AvailableDeviceTypes");
    const std::uint32_t cursors = read_uint_property(bus_.get(), kScreenCast, "AvailableCursorModes");

    if (auto ok = create_session(); !ok) return ok;
    if (auto ok = select_devices(devices & (kDeviceKeyboard | kDevicePointer), rd_version >= 2); !ok) return ok;
    if (auto ok = select_sources((cursors & kCursorEmbedded) != 0); !ok) return ok;
    return start_session();
  }

  bool closed() override {
    dispatch_pending();
    return closed_.load();
  }

  bool input_available() const override {
    return (granted_devices_ & kDevicePointer) != 0 && (granted_devices_ & kDeviceKeyboard) != 0;
  }

  Result<int> open_pipewire_remote() override {
    GError* raw = nullptr;
    GUnixFDList* fds_raw = nullptr;
    gio::VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus_.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_path_.c_str(), nullptr), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &fds_raw, nullptr, &raw));
    gio::ErrorPtr error(raw);
    gio::ObjectPtr<GUnixFDList> fds(fds_raw);
    if (!reply) {
      if (error) g_dbus_error_strip_remote_error(error.get());
      return fail(std::string("ScreenCast.OpenPipeWireRemote failed: ") + (error ? error->message : "no reply"));
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) {
      return fail("ScreenCast.OpenPipeWireRemote returned no descriptor");
    }
    const int fd = g_unix_fd_list_get(fds.get(), index, &raw);  // a duplicate the caller owns
    error.reset(raw);
    if (fd < 0) return fail(std::string("cannot take the PipeWire descriptor: ") + (error ? error->message : ""));
    return fd;
  }

  void pointer_motion_absolute(const StreamInfo& stream, double x, double y) override {
    if (!(granted_devices_ & kDevicePointer)) return;
    notify("NotifyPointerMotionAbsolute",
           g_variant_new("(oa{sv}udd)", session_path_.c_str(), nullptr, stream.node_id, x, y));
  }

  void pointer_button(std::int32_t evdev_button, bool pressed) override {
    if (!(granted_devices_ & kDevicePointer)) return;
    notify("NotifyPointerButton",
           g_variant_new("(oa{sv}iu)", session_path_.c_str(), nullptr, evdev_button, pressed ? 1u : 0u));
  }

  void pointer_axis_discrete(Axis axis, std::int32_t steps) override {
    if (!(granted_devices_ & kDevicePointer)) return;
    notify("NotifyPointerAxisDiscrete",
           g_variant_new("(oa{sv}ui)", session_path_.c_str(), nullptr, static_cast<std::uint32_t>(axis), steps));
  }

  void keyboard_keysym(std::uint32_t keysym, bool pressed) override {
    if (!(granted_devices_ & kDeviceKeyboard)) return;
    notify("NotifyKeyboardKeysym", g_variant_new("(oa{sv}iu)", session_path_.c_str(), nullptr,
                                                 static_cast<std::int32_t>(keysym), pressed ? 1u : 0u));
  }

 private:
  std::string next_token() { return "veltrun" + std::to_string(++token_counter_); }

  void dispatch_pending() {
    std::lock_guard lock(context_mutex_);
    while (g_main_context_iteration(context_.get(), FALSE)) {}
  }

  void notify(const char* method, GVariant* args) {
    // No reply is awaited: calls on one connection reach the portal in order.
    g_dbus_connection_call(bus_.get(), kPortalName, kPortalPath, kRemoteDesktop, method, args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_response(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                          const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters, gpointer data) {
    auto* pending = static_cast<PendingAnswer*>(data);
    if (pending->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &pending->answer.response, &results);
    pending->answer.results.reset(results);
    pending->arrived = true;
  }

  static void on_closed(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* /*signal*/, GVariant* /*parameters*/, gpointer self) {
    static_cast<PortalSession*>(self)->closed_.store(true);
  }

  static void on_name_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer self) {
    static_cast<PortalSession*>(self)->closed_.store(true);
  }

  // Calls a portal method that answers through a Request object: subscribes to the request's
  // Response before the call (the path is known from the token), then waits for it.
  Result<Answer> request(const char* interface, const char* method, const std::string& token, GVariant* args,
                         std::chrono::milliseconds timeout) {
    const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    PendingAnswer pending;
    std::lock_guard lock(context_mutex_);
    guint subscription = 0;
    gio::with_thread_default(context_.get(), [&] {
      subscription =
          g_dbus_connection_signal_subscribe(bus_.get(), kPortalName, kRequest, "Response", path.c_str(), nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &PortalSession::on_response, &pending, nullptr);
    });
    auto called = gio::call(bus_.get(), kPortalName, kPortalPath, interface, method, args, "(o)");
    bool timed_out = false;
    if (called) {
      GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &timed_out, nullptr);
      g_source_attach(timer, context_.get());
      while (!pending.arrived && !timed_out && !closed_.load()) g_main_context_iteration(context_.get(), TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
    if (!called) return fail(called.error());
    if (!pending.arrived) {
      return fail(std::string(interface) + "." + method + ": the desktop portal did not answer" +
                  (timed_out ? " in time" : ""));
    }
    return std::move(pending.answer);
  }

  Result<void> create_session() {
    const std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    auto answer = request(kRemoteDesktop, "CreateSession", token, g_variant_new("(a{sv})", &options), kStepTimeout);
    if (!answer) return fail(answer.error());
    if (answer->response != 0) return fail(response_error("CreateSession", answer->response));
    const gchar* handle = nullptr;
    if (!answer->results || !g_variant_lookup(answer->results.get(), "session_handle", "&s", &handle) ||
        !g_variant_is_object_path(handle)) {
      return fail("the desktop portal made no session");
    }
    session_path_ = handle;
    std::lock_guard lock(context_mutex_);
    gio::with_thread_default(context_.get(), [&] {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_.get(), kPortalName, kSession, "Closed", session_path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &PortalSession::on_closed, this, nullptr));
      name_watch_ = g_bus_watch_name_on_connection(bus_.get(), kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                   &PortalSession::on_name_vanished, this, nullptr);
    });
    return {};
  }

  Result<void> select_devices(std::uint32_t types, bool persistable) {
    const std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types));
    if (persistable) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (auto stored = read_restore_token(token_file_)) {
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(stored->c_str()));
      }
    }
    auto answer = request(kRemoteDesktop, "SelectDevices", token,
                          g_variant_new("(oa{sv})", session_path_.c_str(), &options), kStepTimeout);
    if (!answer) return fail(answer.error());
    if (answer->response != 0) return fail(response_error("SelectDevices", answer->response));
    return {};
  }

  Result<void> select_sources(bool embedded_cursor) {
    const std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    // The pointer drawn into the picture, as on GNOME; else the portal's default.
    if (embedded_cursor) g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
    auto answer = request(kScreenCast, "SelectSources", token,
                          g_variant_new("(oa{sv})", session_path_.c_str(), &options), kStepTimeout);
    if (!answer) return fail(answer.error());
    if (answer->response != 0) return fail(response_error("SelectSources", answer->response));
    return {};
  }

  Result<void> start_session() {
    const std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto answer = request(kRemoteDesktop, "Start", token,
                          g_variant_new("(osa{sv})", session_path_.c_str(), "", &options), kStartTimeout);
    if (!answer) return fail(answer.error());
    if (answer->response != 0) return fail(response_error("Start", answer->response));
    GVariant* results = answer->results.get();
    keep_restore_token(results);
    if (!g_variant_lookup(results, "devices", "u", &granted_devices_)) granted_devices_ = 0;
    return read_streams(results);
  }

  // A new token replaces the stored one; an answer without one means the stored token is of no
  // more use (refused, or persistence not granted).
  void keep_restore_token(GVariant* results) {
    const gchar* token = nullptr;
    if (g_variant_lookup(results, "restore_token", "&s", &token) && token[0] != '\0') {
      if (auto ok = write_restore_token(token_file_, token); !ok) log::warn(log::kCapture, "[capture] {}", ok.error());
      return;
    }
    clear_restore_token(token_file_);
  }

  Result<void> read_streams(GVariant* results) {
    GVariant* raw = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!raw) return fail("the desktop portal shared no monitor");
    gio::VariantPtr list(raw);
    std::vector<StreamInfo> streams;
    std::int32_t next_left = 0;  // streams without a position are laid side by side
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    guint32 node = 0;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
      gio::VariantPtr owned(props);
      std::int32_t x = next_left, y = 0, width = 0, height = 0;
      (void)g_variant_lookup(props, "position", "(ii)", &x, &y);
      if (!g_variant_lookup(props, "size", "(ii)", &width, &height) || width <= 0 || height <= 0) continue;
      StreamInfo stream;
      stream.connector = "portal-" + std::to_string(streams.size());
      stream.node_id = node;
      stream.rect = DesktopRect{x, y, x + width, y + height};
      next_left = std::max(next_left, x + width);
      streams.push_back(std::move(stream));
    }
    if (streams.empty()) return fail("the desktop portal shared no monitor with a size");
    set_streams(std::move(streams));
    return {};
  }

  gio::MainContextPtr context_{g_main_context_new()};
  gio::ObjectPtr<GDBusConnection> bus_;
  std::string sender_;        // the bus's unique name as request paths spell it
  std::string session_path_;  // the portal's session handle
  std::vector<guint> subscriptions_;
  guint name_watch_ = 0;
  unsigned token_counter_ = 0;
  std::uint32_t granted_devices_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex context_mutex_;  // one thread iterates the context at a time
  std::filesystem::path token_file_ = restore_token_path();
};

}  // namespace

Result<std::shared_ptr<RemoteSession>> make_portal_session() {
  auto session = std::make_shared<PortalSession>();
  if (auto ok = session->start(); !ok) return fail(ok.error());
  log::info(log::kCapture, "[capture] portal session started with {} monitor stream(s), input {}",
            session->streams().size(), session->input_available() ? "granted" : "not available");
  return std::shared_ptr<RemoteSession>(std::move(session));
}

}  // namespace veltrun::wayland
