#pragma once
// Frame pacing of a native host session: the frame rate follows the content. While the screen
// changes, pictures are encoded at the rate the monitor refreshes at, bounded by the session's
// setting and the viewer's chosen quality; when an encode takes longer than one interval the
// next one starts as soon as the encoder is free, with the newest frame (fewer pictures, never
// older ones); a still screen delivers no frames, so none are encoded. The encoder's CPU cost
// bounds the rate too: on a small machine a 1080p picture costs most of a core at 60 frames a
// second, which the host's user and, in the end, the latency pay for (a busy machine delays every
// stage). So the pictures are spaced so that the encoder's average cost stays within its share.
//
// Plain values, no clock of its own: the pump passes the times in. One owner (the pump thread).

#include <chrono>
#include <cstdint>

namespace veltrun {

// The rate assumed for a monitor whose refresh rate the platform does not report.
inline constexpr std::uint32_t kAssumedRefreshHz = 60;

// The frame rate while the screen changes: the smallest of the monitor's refresh rate
// (kAssumedRefreshHz when 0), the session's setting and the viewer's bound (0: none); at least 1.
std::uint32_t paced_fps(std::uint32_t refresh_hz, std::uint32_t setting_fps, std::uint32_t viewer_fps);

// The share of one core the encoder may use on a machine with `cores` cores: an eighth of them,
// at least 0.4 of a core. Measured at 1080p on two cores shared with the viewer: 0.4 gives about
// 50 pictures a second at the same delay as 0.25 gives 31 (p50 19-20 ms, p99 28 ms), and the
// whole app stays under half a core (44 %).
double encoder_cpu_share(unsigned cores);

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `cpu_share`: see encoder_cpu_share(); 0 leaves the rate to the frame rate alone.
  explicit FramePacer(std::uint32_t fps, double cpu_share = 0) : cpu_share_(cpu_share) { set_fps(fps); }

  // A new rate (at least 1); the next start is measured from the previous one with it.
  void set_fps(std::uint32_t fps);
  [[nodiscard]] std::uint32_t fps() const { return fps_; }
  [[nodiscard]] Clock::duration interval() const { return interval_; }

  // The spacing of encodes now: the interval, or longer while the encoder's average cost would
  // exceed its CPU share at that rate.
  [[nodiscard]] Clock::duration pace() const;

  // The most captures a second worth taking: the rate the encodes are spaced at now (pace()),
  // at most fps(), at least 1. A capture faster than the encoder only fills the channel with
  // pictures that wait there, so the one encoded would be older by up to a capture interval.
  [[nodiscard]] std::uint32_t capture_fps() const;

  // The earliest time the next encode may start: one pace after the previous start, less an
  // eighth of an interval, so that frames a capture paced at the same rate delivers a little
  // early are not held back a whole round. The epoch (no encode yet) means "at once".
  [[nodiscard]] Clock::time_point next_start() const;

  // An encode cost `cpu` (process CPU time, all of the encoder's threads); averaged over the
  // last few, so a single slow picture (a key frame) does not halve the rate, and a clock that
  // counts in coarse ticks (15.6 ms on some systems) still averages out right.
  void encoded(Clock::duration cpu);

  // An encode started at `start`; `gap` of the sample it produced is the time since the previous
  // start (one interval for the first), at most a second: the picture's duration on the wire.
  Clock::duration started(Clock::time_point start);

 private:
  double cpu_share_ = 0;
  std::uint32_t fps_ = 1;
  Clock::duration interval_{};
  Clock::duration average_cost_{};
  bool costed_ = false;  // average_cost_ holds a measurement
  Clock::time_point last_start_{};
};

}  // namespace veltrun
