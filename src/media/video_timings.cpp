#include "media/video_timings.hpp"

#include <algorithm>

namespace veltrun {
namespace {

double percentile_ms(std::vector<std::int64_t> micros, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1));
  std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(at), micros.end());
  return static_cast<double>(micros[at]) / 1000.0;
}

}  // namespace

void VideoTimings::add(Stage stage, std::chrono::steady_clock::duration took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  std::lock_guard lock(mutex_);
  auto& kept = micros_[static_cast<std::size_t>(stage)];
  if (kept.size() < kMaxSamples) kept.push_back(micros);
}

VideoTimings::Summary VideoTimings::summary(Stage stage) const {
  std::vector<std::int64_t> micros;
  {
    std::lock_guard lock(mutex_);
    micros = micros_[static_cast<std::size_t>(stage)];
  }
  if (micros.empty()) return {};
  return {micros.size(), percentile_ms(micros, 0.5), percentile_ms(micros, 0.95)};
}

void VideoTimings::clear() {
  std::lock_guard lock(mutex_);
  for (auto& kept : micros_) kept.clear();
}

}  // namespace veltrun
