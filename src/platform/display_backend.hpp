#pragma once
// Which desktop backends (monitors, capture, input) this process uses: X11, or on a Wayland
// session GNOME's compositor interfaces or the desktop portal. Chosen at run time from the
// session, overridable with VELTRUN_DISPLAY_BACKEND; every factory of a platform concern asks here.

#include <functional>
#include <optional>
#include <string_view>

namespace veltrun {

enum class DisplayBackend {
  x11,     // XRandR monitors, XShm + XDamage capture, XTest input
  mutter,  // GNOME on Wayland: DisplayConfig monitors, ScreenCast + PipeWire capture, RemoteDesktop input
  portal,  // other Wayland desktops: the desktop portal's RemoteDesktop + ScreenCast (asks once)
};

inline constexpr const char* kDisplayBackendVariable = "VELTRUN_DISPLAY_BACKEND";

// The backend named by an override value ("x11", "mutter", "portal"); nothing for "wayland"
// (the Wayland backend of this desktop), "auto", the empty value and unknown names.
[[nodiscard]] std::optional<DisplayBackend> parse_display_backend(std::string_view value);

// The choice for a session: the override when it names a backend; else, when the override is
// "wayland" or the session is Wayland (XDG_SESSION_TYPE "wayland", or no session type and a
// WAYLAND_DISPLAY), Mutter when its remote desktop is on the session bus and the portal
// otherwise; else X11. Pure; `display_backend()` feeds it the environment and asks the bus
// (`mutter_on_bus` is called only when a Wayland backend is to be chosen).
[[nodiscard]] DisplayBackend choose_display_backend(std::string_view override_value, std::string_view session_type,
                                                    std::string_view wayland_display,
                                                    const std::function<bool()>& mutter_on_bus);

// Whether org.gnome.Mutter.RemoteDesktop has an owner on the session bus.
[[nodiscard]] bool mutter_remote_desktop_on_bus();

// This process's backend, from its environment. Any thread.
[[nodiscard]] DisplayBackend display_backend();

[[nodiscard]] std::string_view display_backend_name(DisplayBackend backend);

}  // namespace veltrun
