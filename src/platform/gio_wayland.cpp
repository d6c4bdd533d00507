#include "platform/gio_wayland.hpp"

namespace veltrun::gio {

Result<ObjectPtr<GDBusConnection>> open_private_session_bus() {
  GError* raw = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw),
                                                    &g_free);
  ErrorPtr error(raw);
  if (!address) return fail(std::string("no session bus: ") + (error ? error->message : "unknown address"));
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  ObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw));
  error.reset(raw);
  if (!bus) return fail(std::string("cannot connect to the session bus: ") + (error ? error->message : "unknown"));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

Result<VariantPtr> call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                        const char* method, GVariant* args, const char* reply_type, int timeout_ms) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, destination, path, interface, method, args,
                                               G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                               &raw));
  ErrorPtr error(raw);
  if (!reply) {
    if (error) g_dbus_error_strip_remote_error(error.get());
    return fail(std::string(interface) + "." + method + " failed: " + (error ? error->message : "no reply"));
  }
  return reply;
}

Result<VariantPtr> get_property(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                                const char* property) {
  auto reply = call(bus, destination, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, property), "(v)");
  if (!reply) return fail(reply.error());
  GVariant* boxed = nullptr;
  g_variant_get(reply->get(), "(v)", &boxed);
  return VariantPtr(boxed);
}

}  // namespace veltrun::gio
