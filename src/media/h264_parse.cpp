#include "media/h264_parse.hpp"

namespace veltrun {

bool is_keyframe(std::span<const std::uint8_t> access_unit) {
  bool key = false;
  for_each_nal_type(access_unit, [&](std::uint8_t type) {
    key = type == kNalSliceIdr;
    return true;
  });
  return key;
}

}  // namespace veltrun
