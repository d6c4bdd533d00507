#pragma once
// GNOME (Mutter) monitor listing through org.gnome.Mutter.DisplayConfig, for the monitor backend
// and the remote-desktop session (which records one stream per monitor). Wayland backends only.

#include <gio/gio.h>

#include <memory>
#include <vector>

#include "core/result.hpp"
#include "platform/monitors.hpp"

namespace veltrun {

// The monitors in use, primary first, then in the compositor's order. `output_name` is the
// monitor's connector ("Meta-0"); the rectangle has the logical monitor's position and the
// current mode's size in pixels (rotated when the monitor is). Mirrored monitors count once.
Result<std::vector<MonitorOutput>> list_mutter_monitors(GDBusConnection* bus);

}  // namespace veltrun
