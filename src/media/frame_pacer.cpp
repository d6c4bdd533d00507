#include "media/frame_pacer.hpp"

#include <algorithm>

namespace veltrun {

std::uint32_t paced_fps(std::uint32_t refresh_hz, std::uint32_t setting_fps, std::uint32_t viewer_fps) {
  std::uint32_t fps = refresh_hz != 0 ? refresh_hz : kAssumedRefreshHz;
  if (setting_fps != 0) fps = std::min(fps, setting_fps);
  if (viewer_fps != 0) fps = std::min(fps, viewer_fps);
  return std::max<std::uint32_t>(fps, 1);
}

double encoder_cpu_share(unsigned cores) { return std::max(0.4, static_cast<double>(cores) / 8); }

void FramePacer::set_fps(std::uint32_t fps) {
  fps_ = std::max<std::uint32_t>(fps, 1);
  interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps_;
}

FramePacer::Clock::duration FramePacer::pace() const {
  if (cpu_share_ <= 0) return interval_;
  const auto budgeted = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, Clock::period>(static_cast<double>(average_cost_.count()) / cpu_share_));
  // Never slower than one picture a second: a change still shows.
  return std::clamp<Clock::duration>(budgeted, interval_,
                                     std::max<Clock::duration>(interval_, std::chrono::seconds(1)));
}

std::uint32_t FramePacer::capture_fps() const {
  const auto per_second = std::chrono::seconds(1) / pace();
  return static_cast<std::uint32_t>(std::clamp<decltype(per_second)>(per_second, 1, fps_));
}

FramePacer::Clock::time_point FramePacer::next_start() const {
  if (last_start_ == Clock::time_point{}) return {};
  return last_start_ + pace() - interval_ / 8;
}

void FramePacer::encoded(Clock::duration cpu) {
  cpu = std::max<Clock::duration>(cpu, Clock::duration::zero());
  // An exponential average over about four pictures.
  average_cost_ = costed_ ? average_cost_ + (cpu - average_cost_) / 4 : cpu;
  costed_ = true;
}

FramePacer::Clock::duration FramePacer::started(Clock::time_point start) {
  const bool first = last_start_ == Clock::time_point{};
  const Clock::duration gap = first ? interval_ : start - last_start_;
  last_start_ = start;
  return std::clamp<Clock::duration>(gap, Clock::duration::zero(), std::chrono::seconds(1));
}

}  // namespace veltrun
