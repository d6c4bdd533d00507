#pragma once
// Reading H.264 Annex B access units (start-code delimited NAL units) as far as the video path
// needs it: which NAL units an access unit holds, and whether it starts a decodable picture.

#include <cstdint>
#include <span>

namespace veltrun {

inline constexpr std::uint8_t kNalSliceNonIdr = 1;
inline constexpr std::uint8_t kNalSliceIdr = 5;

// Calls `visit(type)` for each NAL unit up to and including the first slice, in order; stops
// early when `visit` answers false. Truncated or empty input visits what is there.
template <class Visit>
void for_each_nal_type(std::span<const std::uint8_t> access_unit, Visit&& visit) {
  std::size_t i = 0;
  while (i + 3 < access_unit.size()) {
    if (access_unit[i] == 0 && access_unit[i + 1] == 0 && access_unit[i + 2] == 1) {
      const std::uint8_t type = access_unit[i + 3] & 0x1F;
      if (!visit(type) || type == kNalSliceNonIdr || type == kNalSliceIdr) return;
      i += 3;
    } else {
      ++i;
    }
  }
}

// True when the access unit's first slice is an IDR slice.
bool is_keyframe(std::span<const std::uint8_t> access_unit);

}  // namespace veltrun
