#pragma once
// The seam between an offering host session and the media pipeline that feeds its video track:
// the session hands over the track, the statistics source and the shared cells, and gets back
// an object that stops everything it started.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "session/peer_connection.hpp"

namespace veltrun {

class VideoTimings;

// The settings of an offering session; `start_host_session` always uses these values.
struct HostSessionConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;  // at least 1: the most frames a second (the monitor's rate bounds it too)
  std::uint32_t bitrate = 5'000'000;  // bit/s; also the adaptive ceiling
};

struct HostMediaContext {
  HostSessionConfig config;
  std::shared_ptr<std::atomic<std::size_t>> monitor_index;  // AppState's cell, read live
  std::shared_ptr<VideoTrack> track;                         // where encoded samples go
  std::shared_ptr<PeerConnection> peer;                      // statistics for the classifier
  boost::asio::any_io_executor executor;                     // the runtime the session runs on
  boost::asio::any_io_executor blocking_executor;            // the runtime's pool for blocking work
  std::shared_ptr<VideoTimings> timings;                     // where the pictures' time went; may be null
};

// Everything the media side started for one session. `stop` ends it all (capture, pump, drain,
// classifier) and waits until its threads have ended; idempotent. Called from a runtime thread.
class HostMedia {
 public:
  virtual ~HostMedia() = default;
  virtual void stop() = 0;
  // The viewer's quality: bounds on the bitrate (bit/s) and the frame rate, 0 for none. Any thread.
  virtual void set_quality(std::uint32_t /*max_bitrate*/, std::uint32_t /*max_fps*/) {}
};

using HostMediaStarter = std::function<Result<std::unique_ptr<HostMedia>>(HostMediaContext context)>;

// The production pipeline: screen capture, OpenH264, capture pump, drain and adaptive classifier.
HostMediaStarter default_host_media();

}  // namespace veltrun
