// Notifications through the freedesktop notification service on the session bus.
#include <memory>
#include <string>

#include "shell/gobject_ptr.hpp"
#include "shell/notifier.hpp"

namespace veltrun::shell {
namespace {

constexpr int kTimeoutMs = 5000;

// The service may take the body as markup: what the page sent is shown as the text it is.
std::string escaped(std::string_view text) {
  std::unique_ptr<gchar, decltype(&g_free)> out(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())),
                                                &g_free);
  return out ? std::string(out.get()) : std::string();
}

class DBusNotifier final : public Notifier {
 public:
  Result<void> notify(std::string_view title, std::string_view body) override;

 private:
  GObjectPtr<GDBusConnection> bus_;  // kept once made
};

Result<void> DBusNotifier::notify(std::string_view title, std::string_view body) {
  if (!bus_) {
    GError* raw = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!bus_) return fail("cannot reach the session bus: " + error_text(error));
  }
  const std::string t(title), b = escaped(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("veltrun"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Veltrun", 0U, "", t.c_str(), b.c_str(), &actions, &hints, -1);

  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &raw));
  GErrorPtr error(raw);
  if (!reply) {
    if (error && g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
    return fail("notification failed: " + error_text(error));
  }
  return {};
}

}  // namespace

std::unique_ptr<Notifier> make_notifier() { return std::make_unique<DBusNotifier>(); }

}  // namespace veltrun::shell
