#pragma once
// The part of a frame that changed since the previous one, so that work per frame (the colour
// conversion) can skip what is unchanged. Plain values; no platform types.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace veltrun {

// A rectangle of a frame, in pixels from its top-left corner.
struct FrameRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameRect&) const = default;
};

// What changed across two frames in a row, the first's change then the second's: the smallest
// rectangle holding both. No rectangle (the whole frame may have changed) wins.
inline std::optional<FrameRect> united(const std::optional<FrameRect>& a, const std::optional<FrameRect>& b) {
  if (!a || !b) return std::nullopt;
  if (a->width == 0 || a->height == 0) return b;
  if (b->width == 0 || b->height == 0) return a;
  // Edges in 64 bits: a rectangle reaching past 2^32 is cut there rather than wrapped round.
  const std::uint64_t left = std::min(a->left, b->left);
  const std::uint64_t top = std::min(a->top, b->top);
  const std::uint64_t right = std::max(std::uint64_t{a->left} + a->width, std::uint64_t{b->left} + b->width);
  const std::uint64_t bottom = std::max(std::uint64_t{a->top} + a->height, std::uint64_t{b->top} + b->height);
  const std::uint64_t most = UINT32_MAX;
  return FrameRect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                   static_cast<std::uint32_t>(std::min(right - left, most)),
                   static_cast<std::uint32_t>(std::min(bottom - top, most))};
}

}  // namespace veltrun
