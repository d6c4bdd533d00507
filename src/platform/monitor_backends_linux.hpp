#pragma once
// The monitor backends of the Linux desktops; `make_monitor_backend()` picks one by the display
// backend (platform/display_backend.hpp).

#include <memory>

#include "platform/monitors.hpp"

namespace veltrun {

// X11: RandR monitors. Connects on first use.
std::unique_ptr<MonitorBackend> make_x11_monitor_backend();
// GNOME on Wayland: DisplayConfig, over its own session-bus connection opened on first use and
// again after a failure.
std::unique_ptr<MonitorBackend> make_mutter_monitor_backend();
// Other Wayland desktops: the monitors the user shared through the desktop portal.
std::unique_ptr<MonitorBackend> make_portal_monitor_backend();

}  // namespace veltrun
