#include "shell/notifications.hpp"

#include <string>

namespace veltrun::shell {
namespace {
constexpr int kTimeoutMs = 5000;
}

Result<void> Notifier::notify(std::string_view title, std::string_view body) {
  if (!bus_) {
    GError* raw = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!bus_) return fail("cannot reach the session bus: " + error_text(error));
  }
  const std::string t(title), b(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("veltrun"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Veltrun", 0U, "", t.c_str(), b.c_str(), &actions, &hints, -1);

  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                kTimeoutMs, nullptr, &raw));
  GErrorPtr error(raw);
  if (!reply) {
    if (error && g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
    return fail("notification failed: " + error_text(error));
  }
  return {};
}

}  // namespace veltrun::shell
