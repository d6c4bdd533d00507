#pragma once
// Screen capture: one "capture-engine" thread per capture grabs one monitor's desktop image at
// most once per frame interval (of the smaller of the monitor's refresh rate and the rate the
// pump asks for) and hands raw frames to the capture pump through a frame
// channel (capacity 3, never blocks the capture thread: the newest frame is dropped when full,
// and the next round grabs again so the latest image still arrives once there is room).
//
// The capture source (the platform-bound grab) sits behind `CaptureSource`; each platform file
// (capture_x11.cpp, later capture_win.cpp) provides `platform_capture_source_factory()`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "media/bounded_channel.hpp"
#include "platform/monitors.hpp"

namespace veltrun {

// Pixels a capture source lends with a frame instead of copying them (an image of its pool of
// shared-memory segments). Released, the memory goes back to the source for a later grab; it
// stays valid while the lease lives, even after the source is gone.
class PixelLease {
 public:
  virtual ~PixelLease() = default;
  [[nodiscard]] virtual const std::uint8_t* data() const = 0;
};

// One raw desktop image: `height` rows, top row first, each `stride` bytes; pixels are 4 bytes
// B, G, R, X (the fourth byte is not alpha and is ignored). Owned by whoever holds it; moved.
struct CapturedFrame {
  std::vector<std::uint8_t> data;  // stride × height bytes, unless `lease` holds the pixels
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // at least width × 4
  std::unique_ptr<PixelLease> lease;

  [[nodiscard]] const std::uint8_t* pixels() const { return lease ? lease->data() : data.data(); }
  [[nodiscard]] std::size_t byte_size() const { return lease ? std::size_t{stride} * height : data.size(); }
};

inline constexpr std::size_t kFrameChannelCapacity = 3;

// What one acquisition gave; the value says what the capture loop does next.
enum class GrabStatus {
  kFrame,       // `frame` holds a new image: offer it to the channel
  kNoNewFrame,  // nothing changed since the last grab: skip this round
  kFailed,      // `error` says why: warn, pause 100 ms, try again with the same source
};

struct GrabResult {
  GrabStatus status = GrabStatus::kNoNewFrame;
  CapturedFrame frame;
  std::string error;
};

// The platform's image source for one monitor. Created, used and destroyed on one capture
// thread. Factories return a finished source or an error, never a half-initialised one.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Answers at once. `refresh`: deliver the current image even when nothing changed.
  virtual GrabResult grab(bool refresh) = 0;
  // A descriptor that turns readable when the image may have changed, so that a still capture
  // sleeps until the next change instead of looking once per interval; -1 when there is none.
  [[nodiscard]] virtual int change_fd() const { return -1; }
  // Whether a change notice already sits in this process, where the descriptor does not show it.
  virtual bool change_buffered() { return false; }
};

using CaptureSourceFactory = std::function<Result<std::unique_ptr<CaptureSource>>(const Monitor&)>;

// The factory of this platform's capture source (X11: XShm + XDamage).
CaptureSourceFactory platform_capture_source_factory();

// The stop flag and wake-up of one capture thread, shared by the thread and its handle.
class CaptureControl {
 public:
  CaptureControl();
  ~CaptureControl();
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  [[nodiscard]] bool running() const { return running_.load(); }
  void stop();
  void request_refresh();
  [[nodiscard]] bool take_refresh() { return refresh_.exchange(false); }
  // The most frames a second the pump wants (at least 1); read by the capture thread each round.
  void set_max_fps(std::uint32_t fps) { max_fps_.store(fps == 0 ? 1 : fps); }
  [[nodiscard]] std::uint32_t max_fps() const { return max_fps_.load(); }
  // The captured monitor's refresh rate, published by the capture thread once it has found the
  // monitor; 0 before that or when the platform does not say.
  void set_refresh_hz(std::uint32_t hz) { refresh_hz_.store(hz); }
  [[nodiscard]] std::uint32_t refresh_hz() const { return refresh_hz_.load(); }
  // Waits until `deadline` or until stopped; returns whether still running.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits until `change_fd` is readable, a refresh is requested, the capture is stopped or
  // `deadline` passes. Capture thread only.
  void wait_for_change(int change_fd, std::chrono::steady_clock::time_point deadline);

 private:
  void ring();

  std::atomic<bool> running_{true};
  std::atomic<bool> refresh_{false};
  std::atomic<std::uint32_t> max_fps_{30};
  std::atomic<std::uint32_t> refresh_hz_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  int doorbell_ = -1;  // eventfd, written by stop() and request_refresh()
};

// The running capture, owned by the capture pump. Releasing it (destruction or move-assignment)
// stops the thread: the thread notices at once (its waits are interruptible), ends its round,
// releases its capture objects, and the handle joins it. Move-only.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<CaptureControl> control, ChannelReceiver<CapturedFrame> frames, std::thread thread);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // Pump side: waits for the next frame, the channel's closure (the capture thread ended),
  // `deadline` or `stop`.
  ReceiveOutcome<CapturedFrame> receive_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    return frames_.receive_until(std::move(stop), deadline);
  }
  ReceiveOutcome<CapturedFrame> receive(std::stop_token stop = {}) { return frames_.receive(std::move(stop)); }
  // The next queued frame without waiting.
  std::optional<CapturedFrame> try_receive() { return frames_.try_receive(); }

  // Asks the thread to deliver the current image at its next round even when unchanged (a
  // viewer needs a picture after a monitor switch or a key-frame request on a still screen).
  void request_refresh();
  // The capture's rounds follow `fps` from its next round on (at least 1).
  void set_max_fps(std::uint32_t fps);
  // The captured monitor's refresh rate; 0 until the thread has found the monitor, or unknown.
  [[nodiscard]] std::uint32_t refresh_hz() const;

 private:
  void release();

  std::shared_ptr<CaptureControl> control_;
  ChannelReceiver<CapturedFrame> frames_;
  std::thread thread_;
};

// What a capture needs from the platform; tests substitute fakes.
struct CaptureEnvironment {
  std::shared_ptr<MonitorBackend> monitors;  // enumerated once by the capture thread
  CaptureSourceFactory make_source;
};

// This platform's monitors and capture source.
CaptureEnvironment platform_capture_environment();

// Starts a capture of monitor `monitor_index` at no more than `fps` frames per second (fps at
// least 1; later changed with CaptureHandle::set_max_fps), nor more than the monitor refreshes. Start failures inside the thread ("Monitor not found", ...) are logged there and
// show as a closed channel. Fails only when the thread cannot be started.
Result<CaptureHandle> start_capture(std::uint32_t fps, std::size_t monitor_index);
Result<CaptureHandle> start_capture(std::uint32_t fps, std::size_t monitor_index, CaptureEnvironment env);

// Microseconds between capture rounds: 1,000,000 ÷ fps (integer division).
std::chrono::microseconds capture_frame_interval(std::uint32_t fps);

}  // namespace veltrun
