#pragma once
// Where the session overlay goes: 16 logical pixels from the right and 64 from the bottom of the
// primary monitor, in physical pixels. Pure.

#include <cstdint>

#include "commands/shell_port.hpp"

namespace veltrun {

inline constexpr int kOverlayWidth = 320;   // logical pixels
inline constexpr int kOverlayHeight = 56;   // logical pixels

// The overlay's stop button, in logical pixels of the overlay window: the only part of it that
// takes clicks (overlay.html draws the button exactly there).
struct OverlayRect {
  int x, y, width, height;
};
inline constexpr OverlayRect kOverlayStopButton{284, 14, 28, 28};

// x = max(0, W/s - 320 - 16) * s, y = max(0, H/s - 56 - 64) * s, truncated to 32-bit integers
// (saturating; not-a-number becomes 0), then offset by the monitor's own desktop origin.
WindowPoint overlay_position(const ScreenInfo& screen);

}  // namespace veltrun
