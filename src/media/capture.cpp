// The platform-neutral capture loop: monitor lookup, pacing, the frame channel and failures.
#include "media/capture.hpp"

#include <pthread.h>

#include <system_error>

#include "core/log.hpp"

namespace veltrun {
namespace {

constexpr auto kErrorPause = std::chrono::milliseconds(100);

// Steps before capturing: find the monitor and build its source. Returns the source or the
// message of the failed start.
Result<std::unique_ptr<CaptureSource>> prepare_source(std::size_t monitor_index, CaptureEnvironment& env,
                                                      Monitor& chosen) {
  auto monitors = enumerate_monitors(*env.monitors);
  if (!monitors) {
    log::warn(log::kCapture, "monitor enumeration failed: {}", monitors.error());
    return fail("Failed to enumerate displays");
  }
  if (monitor_index >= monitors->size()) return fail("Monitor not found");
  chosen = std::move((*monitors)[monitor_index]);
  auto source = env.make_source(chosen);
  if (!source) {
    log::warn(log::kCapture, "capture source for {} failed: {}", chosen.output_name, source.error());
    return fail("Failed to create DXGI capturer");
  }
  return std::move(source).value();
}

void capture_loop(const std::shared_ptr<CaptureControl>& control, ChannelSender<CapturedFrame> frames,
                  std::size_t monitor_index, std::uint32_t fps, CaptureEnvironment env) {
  pthread_setname_np(pthread_self(), "capture-engine");
  const auto interval = capture_frame_interval(fps);
  Monitor monitor;
  auto prepared = prepare_source(monitor_index, env, monitor);
  if (!prepared) {
    log::error(log::kCapture, "Capture loop error: {}", prepared.error());
    control->stop();
    return;
  }
  auto source = std::move(prepared).value();
  (void)source->grab(false);  // the image present at the start is never delivered
  log::info(log::kCapture, "DXGI capture initialized: {}x{}", monitor.width, monitor.height);

  while (control->running()) {
    const auto t0 = std::chrono::steady_clock::now();
    auto grabbed = source->grab(control->take_refresh());
    switch (grabbed.status) {
      case GrabStatus::kFrame:
        (void)frames.try_send(std::move(grabbed.frame));  // full or receiver gone: dropped silently
        break;
      case GrabStatus::kNoNewFrame:
        break;
      case GrabStatus::kFailed:
        log::warn(log::kCapture, "DXGI capture error: {}", grabbed.error);
        control->wait_until(std::chrono::steady_clock::now() + kErrorPause);
        break;
    }
    control->wait_until(t0 + interval);
  }
  // The source is released here, on its own thread; then the sending end closes the channel.
}

}  // namespace

void CaptureControl::stop() {
  {
    std::lock_guard lock(mutex_);
    running_.store(false);
  }
  wake_.notify_all();
}

bool CaptureControl::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [&] { return !running_.load(); });
  return running_.load();
}

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureControl> control, ChannelReceiver<CapturedFrame> frames,
                             std::thread thread)
    : control_(std::move(control)), frames_(std::move(frames)), thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    release();
    control_ = std::move(other.control_);
    frames_ = std::move(other.frames_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { release(); }

void CaptureHandle::request_refresh() {
  if (control_) control_->request_refresh();
}

void CaptureHandle::release() {
  if (control_) control_->stop();
  frames_ = ChannelReceiver<CapturedFrame>(nullptr);  // drops queued frames; later sends see the receiver gone
  if (thread_.joinable()) thread_.join();
  control_.reset();
}

std::chrono::microseconds capture_frame_interval(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / (fps == 0 ? 1 : fps));
}

CaptureEnvironment platform_capture_environment() {
  return {std::shared_ptr<MonitorBackend>(make_monitor_backend()), platform_capture_source_factory()};
}

Result<CaptureHandle> start_capture(std::uint32_t fps, std::size_t monitor_index) {
  return start_capture(fps, monitor_index, platform_capture_environment());
}

Result<CaptureHandle> start_capture(std::uint32_t fps, std::size_t monitor_index, CaptureEnvironment env) {
  if (fps == 0) return fail("Failed to spawn capture thread: fps must be at least 1");
  auto [sender, receiver] = make_bounded_channel<CapturedFrame>(kFrameChannelCapacity);
  auto control = std::make_shared<CaptureControl>();
  std::thread thread;
  try {
    thread = std::thread(capture_loop, control, std::move(sender), monitor_index, fps, std::move(env));
  } catch (const std::system_error& e) {
    return fail(std::string("Failed to spawn capture thread: ") + e.what());
  }
  log::info(log::kCapture, "Capture engine started ({}fps, monitor {})", fps, monitor_index);
  return CaptureHandle(std::move(control), std::move(receiver), std::move(thread));
}

}  // namespace veltrun
