#pragma once
// Where a picture's time goes on the host, kept for benchmarks and diagnostics: from its capture
// to the start of its encode (waiting in the channel and for the pacer), the encode itself, and
// from the encode's end until the video track has taken it. Off unless a session is given one.
// Any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace veltrun {

class VideoTimings {
 public:
  enum class Stage : std::uint8_t { kWaited, kEncode, kHanded };

  struct Summary {
    std::size_t count = 0;
    double p50_ms = 0, p95_ms = 0;
  };

  void add(Stage stage, std::chrono::steady_clock::duration took);
  [[nodiscard]] Summary summary(Stage stage) const;
  // Forgets what was added so far (a measurement starts after its warm-up).
  void clear();

 private:
  // A bound on what is kept per stage: a forgotten `clear` costs memory, not the session.
  static constexpr std::size_t kMaxSamples = 1 << 16;
  mutable std::mutex mutex_;
  std::array<std::vector<std::int64_t>, 3> micros_;
};

}  // namespace veltrun
