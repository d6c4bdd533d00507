#pragma once
// Screen capture: one "capture-engine" thread per capture grabs one monitor's desktop image at
// most once per frame interval (of the smaller of the monitor's refresh rate and the rate the
// pump asks for) and hands raw frames to the capture pump through a frame
// channel (capacity 3, never blocks the capture thread: the newest frame is dropped when full,
// and the next round grabs again so the latest image still arrives once there is room).
//
// The capture source (the platform-bound grab) sits behind `CaptureSource`; each platform file
// (capture_x11.cpp, later capture_win.cpp, capture_wayland.cpp) provides
// `platform_capture_source_factory()`. Nothing here holds a platform handle or descriptor.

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
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "media/bounded_channel.hpp"
#include "media/frame_rect.hpp"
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
  std::chrono::steady_clock::time_point captured_at{};  // when the grab returned it; epoch: unknown
  // What differs from the frame delivered before it on the same capture; none: anything may.
  // A source that cannot tell leaves it empty; the capture loop empties it wherever a frame in
  // between was lost (the first frame, a failed grab, a full channel).
  std::optional<FrameRect> changed{};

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

// How a capture thread is told to stop waiting: the capture is stopping or a refresh is wanted.
// A source that sleeps on its own event (the X connection, a DXGI frame, a PipeWire buffer)
// arms a `Bell` for the length of its wait; every later stop or refresh request rings it.
class CaptureWake {
 public:
  // The waiting source's own event (an eventfd, a Windows event, a condition variable). `ring`
  // is called from any thread while the wake's lock is held: it only signals, and never calls
  // back into the wake.
  class Bell {
   public:
    virtual ~Bell() = default;
    virtual void ring() = 0;
  };

  // Keeps a bell armed; disarming waits for a ring in progress, so a bell is never rung once its
  // guard has ended. Move-only.
  class Armed {
   public:
    explicit Armed(CaptureWake* wake) : wake_(wake) {}
    Armed(Armed&& other) noexcept : wake_(std::exchange(other.wake_, nullptr)) {}
    Armed& operator=(Armed&&) = delete;
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed();

   private:
    CaptureWake* wake_;
  };

  CaptureWake() = default;
  CaptureWake(const CaptureWake&) = delete;
  CaptureWake& operator=(const CaptureWake&) = delete;

  // Arm first, then look at `pending()`, then wait: a request in between still rings the bell.
  [[nodiscard]] Armed arm(Bell& bell);
  // The capture is stopping or a refresh is wanted: a waiting source returns at once.
  [[nodiscard]] bool pending() const { return stopping_.load() || refresh_.load(); }

 protected:
  ~CaptureWake() = default;
  // Rings the armed bell, if any; called after `stopping_` or `refresh_` was set.
  void notify();

  std::atomic<bool> stopping_{false};
  std::atomic<bool> refresh_{false};

 private:
  std::mutex bell_mutex_;
  Bell* bell_ = nullptr;
};

// The platform's image source for one monitor. Created, used and destroyed on one capture
// thread. Factories return a finished source or an error, never a half-initialised one.
// Sources that copy pixels (rather than lending their own memory) take their buffers from a
// FrameBufferPool (media/frame_buffer_pool.hpp), so a grab reuses memory instead of allocating.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Answers at once. `refresh`: deliver the current image even when nothing changed.
  virtual GrabResult grab(bool refresh) = 0;
  // Called after a grab found nothing new: waits until the image may have changed,
  // `wake.pending()`, or `deadline`, so that a still capture sleeps until the next change
  // instead of looking once per interval. Each backend waits on its own event (X11: the X
  // connection; DXGI: the next acquired frame, in slices; PipeWire: the stream's condition
  // variable) and arms a bell on `wake`. Sources that cannot tell when their image changes
  // return at once; the capture loop then looks once per interval.
  virtual void wait_for_change(std::chrono::steady_clock::time_point /*deadline*/, CaptureWake& /*wake*/) {}
  // Whether wait_for_change returns when the image changes (rather than at once). A source that
  // tells is grabbed as a change lands: each picture is taken right after a repaint instead of up
  // to a repaint period later. Such a source also offers the two calls below.
  [[nodiscard]] virtual bool tells_changes() const { return false; }
  // When the newest change waiting to be grabbed landed (a change seen only now counts as landing
  // now); nothing when none waits.
  [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> change_landed_at() { return std::nullopt; }
  // Waits until `deadline` or `wake.pending()`, noting when each change lands; with
  // `until_change`, returns as soon as one lands during the call.
  virtual void watch_changes(std::chrono::steady_clock::time_point /*deadline*/, CaptureWake& /*wake*/,
                             bool /*until_change*/) {}
};

using CaptureSourceFactory = std::function<Result<std::unique_ptr<CaptureSource>>(const Monitor&)>;

// The factory of this platform's capture source (X11: XShm + XDamage).
CaptureSourceFactory platform_capture_source_factory();

// The stop flag and wake-up of one capture thread, shared by the thread and its handle.
class CaptureControl final : public CaptureWake {
 public:
  CaptureControl() = default;

  [[nodiscard]] bool running() const { return !stopping_.load(); }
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

 private:
  std::atomic<std::uint32_t> max_fps_{30};
  std::atomic<std::uint32_t> refresh_hz_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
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
