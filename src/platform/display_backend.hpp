#pragma once
// Which desktop backends (monitors, capture, input) this process uses: X11, or on a Wayland
// session GNOME's compositor interfaces. Chosen at run time from the session, overridable with
// VELTRUN_DISPLAY_BACKEND; every factory of a platform concern asks here.

#include <optional>
#include <string_view>

namespace veltrun {

enum class DisplayBackend {
  x11,     // XRandR monitors, XShm + XDamage capture, XTest input
  mutter,  // GNOME on Wayland: DisplayConfig monitors, ScreenCast + PipeWire capture, RemoteDesktop input
};

inline constexpr const char* kDisplayBackendVariable = "VELTRUN_DISPLAY_BACKEND";

// The backend named by an override value ("x11", "mutter", or "wayland" for the Wayland
// backend of this desktop); nothing for "auto", the empty value and unknown names.
[[nodiscard]] std::optional<DisplayBackend> parse_display_backend(std::string_view value);

// The choice for a session: the override when it names a backend, else a Wayland backend when
// the session is Wayland (XDG_SESSION_TYPE "wayland", or no session type and a WAYLAND_DISPLAY),
// else X11. Pure; `display_backend()` feeds it the environment.
[[nodiscard]] DisplayBackend choose_display_backend(std::string_view override_value, std::string_view session_type,
                                                    std::string_view wayland_display);

// This process's backend, from its environment. Any thread.
[[nodiscard]] DisplayBackend display_backend();

[[nodiscard]] std::string_view display_backend_name(DisplayBackend backend);

}  // namespace veltrun
