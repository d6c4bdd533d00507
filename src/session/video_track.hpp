#pragma once
// The sending end of the H.264 video track. Writes are dropped until the connection is up and
// then until the first key frame, so the viewer's decoder starts cleanly; on connect and on the
// viewer's PLI/FIR a key frame is requested (rate-limited). Thread: any.
//
// The WebRTC stack's side (packetization, the viewer's key-frame requests) is a
// `VideoSampleOutput` that the peer connection provides.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/result.hpp"
#include "session/connection_state.hpp"

namespace veltrun {

// Where the track's access units go (the WebRTC stack's source element). Thread: any.
class VideoSampleOutput {
 public:
  virtual ~VideoSampleOutput() = default;
  // One Annex B access unit; fails once the stack has stopped taking samples.
  virtual Result<void> push(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration,
                            bool keyframe) = 0;
};

class VideoTrack : public std::enable_shared_from_this<VideoTrack> {
 public:
  using KeyframeRequester = std::function<void()>;

  VideoTrack(std::unique_ptr<VideoSampleOutput> output, std::chrono::milliseconds keyframe_interval);
  ~VideoTrack();
  VideoTrack(const VideoTrack&) = delete;
  VideoTrack& operator=(const VideoTrack&) = delete;

  // One Annex B access unit. Errors say that the track has stopped.
  Result<void> write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration);

  // Whether samples may go out: a closed track drops every sample (counted) and, opened again,
  // starts with a key frame. Open when made.
  void set_open(bool open);

  // Called (outside any lock, on any thread) when the encoder should make a key frame.
  void set_keyframe_requester(KeyframeRequester requester);

  // From the peer connection.
  void on_connection_state(ConnectionState state);
  void on_keyframe_request();  // the viewer asked (PLI/FIR)

  // Counters for diagnostics and tests.
  [[nodiscard]] std::uint64_t samples_sent() const { return sent_.load(); }
  [[nodiscard]] std::uint64_t keyframe_requests() const { return requests_.load(); }
  [[nodiscard]] std::uint64_t samples_withheld() const { return withheld_.load(); }

 private:
  void request_keyframe(bool force);

  const std::unique_ptr<VideoSampleOutput> output_;
  const std::chrono::milliseconds keyframe_interval_;
  std::mutex requester_mutex_;
  std::shared_ptr<const KeyframeRequester> requester_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> open_{true};
  std::atomic<bool> waiting_for_keyframe_{true};
  std::atomic<std::int64_t> last_request_ns_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> withheld_{0};
};

}  // namespace veltrun
