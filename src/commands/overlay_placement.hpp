#pragma once
// Where the session overlay goes: 16 logical pixels from the right and 64 from the bottom of the
// primary monitor, in physical pixels. Pure.

#include <cstdint>

#include "commands/shell_port.hpp"

namespace veltrun {

inline constexpr int kOverlayWidth = 320;   // logical pixels
inline constexpr int kOverlayHeight = 56;   // logical pixels

// x = max(0, W/s - 320 - 16) * s, y = max(0, H/s - 56 - 64) * s, truncated to 32-bit integers
// (saturating; not-a-number becomes 0), then offset by the monitor's own desktop origin.
WindowPoint overlay_position(const ScreenInfo& screen);

}  // namespace veltrun
