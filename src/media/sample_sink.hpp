#pragma once
// Encoded samples and the sink the drain task writes them to (the session's video track).

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace veltrun {

// One H.264 access unit in Annex B form.
struct EncodedSample {
  std::vector<std::uint8_t> data;
  std::chrono::system_clock::time_point timestamp;  // wall-clock time the sample was built
  std::chrono::microseconds duration{0};            // the nominal frame interval
  bool keyframe = false;                            // holds an IDR picture (with SPS/PPS)
  // The picture's capture and the end of its encode, for VideoTimings; epoch: unknown.
  std::chrono::steady_clock::time_point captured_at{}, encoded_at{};
};

// The video track. write_sample is called by the drain task only, one sample at a time, in
// order, on the asynchronous runtime; it must not block for long (queue the buffer and return).
// An error is logged ("[webrtc] write_sample failed: …") and the next sample follows.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual Result<void> write_sample(EncodedSample sample) = 0;
};

}  // namespace veltrun
