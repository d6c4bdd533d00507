#pragma once
// The capture sources of the Linux desktops; `platform_capture_source_factory()` picks one by
// the display backend (platform/display_backend.hpp).

#include "media/capture.hpp"

namespace veltrun {

// X11: XShm grabs of the root window, gated by XDamage.
CaptureSourceFactory x11_capture_source_factory();
// GNOME on Wayland: the monitor's stream of the shared remote-desktop session, over PipeWire.
CaptureSourceFactory wayland_capture_source_factory();

}  // namespace veltrun
