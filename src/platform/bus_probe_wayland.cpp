// Which Wayland backend a desktop offers: asked of the session bus once per factory call.
#include "platform/display_backend.hpp"
#include "platform/gio_wayland.hpp"

namespace veltrun {

bool mutter_remote_desktop_on_bus() {
  // The process's shared connection: a probe creates nothing that must end with it.
  GError* raw = nullptr;
  gio::ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  gio::ErrorPtr error(raw);
  if (!bus) return false;
  auto reply = gio::call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", "org.gnome.Mutter.RemoteDesktop"), "(b)", 2000);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace veltrun
