#include "session/video_track.hpp"

#include "core/log.hpp"
#include "media/h264_parse.hpp"

namespace veltrun {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

VideoTrack::VideoTrack(std::unique_ptr<VideoSampleOutput> output, std::chrono::milliseconds keyframe_interval)
    : output_(std::move(output)), keyframe_interval_(keyframe_interval) {}

VideoTrack::~VideoTrack() = default;

Result<void> VideoTrack::write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration) {
  if (!open_.load()) {
    withheld_.fetch_add(1);
    return {};
  }
  if (!connected_.load()) {
    log::trace(log::kWebrtc, "[webrtc] sample held back: not connected yet");
    return {};
  }
  const bool key = is_keyframe(access_unit);
  if (waiting_for_keyframe_.load()) {
    if (!key) {
      request_keyframe(false);
      return {};
    }
    waiting_for_keyframe_.store(false);
  }
  if (auto pushed = output_->push(access_unit, duration, key); !pushed) return pushed;
  sent_.fetch_add(1);
  return {};
}

void VideoTrack::set_open(bool open) {
  if (open_.exchange(open) || !open) return;
  // The viewer's decoder saw nothing yet (or nothing for a while): it needs a key frame first.
  waiting_for_keyframe_.store(true);
  if (connected_.load()) request_keyframe(true);
}

void VideoTrack::set_keyframe_requester(KeyframeRequester requester) {
  auto shared = std::make_shared<const KeyframeRequester>(std::move(requester));
  std::lock_guard lock(requester_mutex_);
  requester_ = std::move(shared);
}

void VideoTrack::on_connection_state(ConnectionState state) {
  const bool up = state == ConnectionState::connected;
  const bool was_up = connected_.exchange(up);
  if (up && !was_up) {
    // The viewer's decoder needs a key frame first; the encoder makes none on its own.
    waiting_for_keyframe_.store(true);
    request_keyframe(true);
  }
}

void VideoTrack::on_keyframe_request() {
  log::debug(log::kWebrtc, "[webrtc] viewer requested a key frame");
  request_keyframe(false);
}

void VideoTrack::request_keyframe(bool force) {
  const std::int64_t now = now_ns();
  std::int64_t last = last_request_ns_.load();
  const std::int64_t interval = std::chrono::nanoseconds(keyframe_interval_).count();
  do {
    if (!force && last != 0 && now - last < interval) return;
  } while (!last_request_ns_.compare_exchange_weak(last, now));
  requests_.fetch_add(1);
  std::shared_ptr<const KeyframeRequester> requester;
  {
    std::lock_guard lock(requester_mutex_);
    requester = requester_;
  }
  if (requester && *requester) (*requester)();
}

}  // namespace veltrun
