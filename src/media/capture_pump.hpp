#pragma once
// The capture pump of one native host session: owns one capture and one encoder, encodes the
// newest frame the capture delivers, paced by a FramePacer (up to the monitor's refresh rate
// while the screen changes, as fast as the encoder manages when it cannot keep up, nothing on a
// still screen), and puts the access units into the session's frame queue; between frames it
// applies the target bit rate and the viewer's bounds and follows monitor switches.
//
// Thread: the pump runs on one thread of the asynchronous runtime's pool for blocking work and
// occupies it until it ends. The `CapturePump` object is its owner: stop() (or destruction)
// ends the pump and waits until it has released the capture and the encoder and closed the
// frame queue, which in turn lets the drain task finish. The pool must outlive the object.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "media/bitrate_cell.hpp"
#include "media/capture.hpp"
#include "media/sample_queue.hpp"
#include "media/video_encoder.hpp"
#include "media/video_timings.hpp"

namespace veltrun {

// Everything the pump receives at its start; fixed afterwards.
struct PumpContext {
  std::shared_ptr<std::atomic<std::size_t>> monitor_cell;  // the selected-monitor cell, read live
  std::shared_ptr<TargetBitrateCell> target_bitrate;       // written by the adaptive classifier
  std::shared_ptr<QualityCap> quality;                     // the viewer's bounds; may be null
  std::shared_ptr<SampleQueue> samples;                    // the pump is the only producer
  std::uint32_t width = 1920;  // initial encoder size; the encoder follows the captured size
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;  // the setting's bound on the frame rate (the monitor's rate bounds it too)
  std::uint32_t bitrate = 5'000'000;
  std::shared_ptr<VideoTimings> timings;  // where each picture's time went; may be null
};

// The platform pieces the pump calls; tests substitute fakes.
struct PumpEnvironment {
  std::function<Result<CaptureHandle>(std::uint32_t fps, std::size_t monitor)> start_capture;
  std::function<Result<std::unique_ptr<VideoEncoder>>(const EncoderConfig&)> make_encoder;
};

// The real capture and the OpenH264 encoder.
PumpEnvironment platform_pump_environment();

class CapturePump {
 public:
  // Starts the pump on `blocking_executor` (the runtime's pool for blocking work).
  static std::unique_ptr<CapturePump> start(const boost::asio::any_io_executor& blocking_executor,
                                            PumpContext context, PumpEnvironment env = platform_pump_environment());
  ~CapturePump();
  CapturePump(const CapturePump&) = delete;
  CapturePump& operator=(const CapturePump&) = delete;

  // Any thread: the next encoded picture is an IDR picture, taken from a fresh grab even when
  // the screen is still (for a viewer that just connected or lost a picture).
  void request_keyframe();
  // Any thread but the pump's: ends the pump and waits until it has ended. Idempotent.
  void stop();
  // Whether the pump has ended (by stop() or by one of its own ending conditions).
  [[nodiscard]] bool ended() const;
  // Waits until the pump has ended by itself or by stop().
  void wait_ended() const;
  // Waits until capture and encoder are up. The error says why the pump ended first ("capture
  // init failed: ...", "encoder init failed: ..."), or that `limit` passed.
  [[nodiscard]] Result<void> wait_running(std::chrono::milliseconds limit) const;

  struct Shared;

 private:
  explicit CapturePump(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltrun
