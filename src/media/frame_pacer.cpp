#include "media/frame_pacer.hpp"

#include <algorithm>

namespace veltrun {

std::uint32_t paced_fps(std::uint32_t refresh_hz, std::uint32_t setting_fps, std::uint32_t viewer_fps) {
  std::uint32_t fps = refresh_hz != 0 ? refresh_hz : kAssumedRefreshHz;
  if (setting_fps != 0) fps = std::min(fps, setting_fps);
  if (viewer_fps != 0) fps = std::min(fps, viewer_fps);
  return std::max<std::uint32_t>(fps, 1);
}

void FramePacer::set_fps(std::uint32_t fps) {
  fps_ = std::max<std::uint32_t>(fps, 1);
  interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps_;
}

FramePacer::Clock::time_point FramePacer::next_start() const {
  if (last_start_ == Clock::time_point{}) return {};
  return last_start_ + interval_ - interval_ / 8;
}

FramePacer::Clock::duration FramePacer::started(Clock::time_point start) {
  const bool first = last_start_ == Clock::time_point{};
  const Clock::duration gap = first ? interval_ : start - last_start_;
  last_start_ = start;
  return std::clamp<Clock::duration>(gap, Clock::duration::zero(), std::chrono::seconds(1));
}

}  // namespace veltrun
