#pragma once
// An H.264 source for session tests: videotestsrc → openh264enc → appsink, every access unit
// written to the session's video track. It makes key frames only when the track asks for them,
// like the real encoder, so a viewer that shows a picture proves the key-frame requests work.

#include <atomic>
#include <memory>
#include <string>

#include "session/host_media.hpp"

namespace veltrun::test {

struct SyntheticCounters {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> keyframe_requests{0};
  std::atomic<int> samples{0};
};

// `pattern` is a videotestsrc pattern name ("green", "smpte", ...).
HostMediaStarter synthetic_media(std::shared_ptr<SyntheticCounters> counters, std::string pattern = "green",
                                 int width = 320, int height = 240);

}  // namespace veltrun::test
