// Which access units start a decodable picture: the video track drops everything before one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/h264_parse.hpp"

namespace veltrun {
namespace {

// Each case feeds one byte sequence to is_keyframe, and the name streamed at the end tells which
// row failed.
TEST(H264Parse, KeyframeIsTheFirstSliceBeingIdr) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> access_unit;
    bool keyframe;
  };
  // The low five bits of the byte after a start code give the NAL type: 0x67 is 7, 0x68 is 8, 0x65
  // is 5 and 0x41 is 1. The first slice decides, so 0x41 followed by 0x65 is no key frame although
  // an IDR slice is present.
  const std::vector<Case> cases = {
      {"SPS, PPS, IDR (4-byte start codes)",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88},
       true},
      {"IDR alone (3-byte start code)", {0, 0, 1, 0x65, 0x88}, true},
      {"non-IDR slice", {0, 0, 0, 1, 0x41, 0x9a}, false},
      {"non-IDR slice before an IDR slice", {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65, 0x88}, false},
      {"parameter sets only", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}, false},
      {"start code without a NAL header", {0, 0, 0, 1}, false},
      {"no start code", {0x65, 0x88, 0x84, 0x00}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_keyframe(c.access_unit), c.keyframe) << c.name;
}

// The callback's result steers the walk: true goes on, false stops. The second 0x65 stays
// unvisited even when the callback keeps returning true, because the walk ends after the first
// slice.
TEST(H264Parse, VisitsNalTypesUpToTheFirstSlice) {
  const std::vector<std::uint8_t> au = {0,    0,    1, 0x09, 0xf0, 0,    0,    1, 0x67, 0x42, 0,    0,   1,
                                        0x68, 0xce, 0, 0,    1,    0x65, 0x88, 0, 0,    1,    0x65, 0x99};
  std::vector<int> seen;
  for_each_nal_type(au, [&](std::uint8_t type) {
    seen.push_back(type);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{9, 7, 8, 5}));
  seen.clear();
  for_each_nal_type(au, [&](std::uint8_t type) {
    seen.push_back(type);
    return type != 7;
  });
  EXPECT_EQ(seen, (std::vector<int>{9, 7}));
}

}  // namespace
}  // namespace veltrun
