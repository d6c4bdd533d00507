// The platform-neutral capture loop: monitor lookup, pacing, the frame channel and failures.
#include "media/capture.hpp"

#include <algorithm>
#include <system_error>

#include "core/log.hpp"
#include "core/thread_name.hpp"
#include "media/frame_pacer.hpp"

namespace veltrun {
namespace {

constexpr auto kErrorPause = std::chrono::milliseconds(100);
// A still capture looks again at least this often, in case a change notice went missing.
constexpr auto kStillCheck = std::chrono::seconds(1);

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

// Rounds stay about one per interval. On a still screen the next one starts with the next change
// rather than at the next tick, which takes up to an interval off its delay. A source that tells
// when its image changes is grabbed as a change lands from an eighth of an interval before the
// tick on: a screen repainting at the capture's rate is taken right after each repaint.
//
// A change that already waits then is grabbed at the tick, unless the screen's next repaint
// (`repaint`: one refresh period after it landed) is due sooner after the tick than the waiting
// change would be old there. That repaint is grabbed as it lands instead: the wait costs the
// picture less than the age it saves. When the encoder's pace lies between one and two repaint
// periods, this keeps most pictures just after their repaint, at a slightly lower rate, instead of
// drifting through every phase of the repaints.
void wait_for_next_round(CaptureControl& control, CaptureSource& source, std::chrono::steady_clock::time_point t0,
                         std::chrono::microseconds interval, std::chrono::microseconds repaint, bool still) {
  if (!source.tells_changes()) {
    control.wait_until(t0 + interval);
    if (still && control.running()) source.wait_for_change(std::chrono::steady_clock::now() + kStillCheck, control);
    return;
  }
  const auto tick = t0 + interval;
  source.watch_changes(tick - interval / 8, control, false);
  if (!control.running()) return;
  const auto landed = still ? std::nullopt : source.change_landed_at();
  if (!landed) {
    source.wait_for_change(std::chrono::steady_clock::now() + kStillCheck, control);
    return;
  }
  const auto next_repaint = *landed + repaint;
  if (next_repaint > tick && next_repaint - tick < tick - *landed) {
    // Bounded: content repainting slower than the monitor does not come then.
    source.watch_changes(next_repaint + repaint / 8, control, true);
    return;
  }
  source.watch_changes(tick, control, false);
}

void capture_loop(const std::shared_ptr<CaptureControl>& control, ChannelSender<CapturedFrame> frames,
                  std::size_t monitor_index, CaptureEnvironment env) {
  name_this_thread("capture-engine");
  Monitor monitor;
  auto prepared = prepare_source(monitor_index, env, monitor);
  if (!prepared) {
    log::error(log::kCapture, "Capture loop error: {}", prepared.error());
    control->stop();
    return;
  }
  auto source = std::move(prepared).value();
  control->set_refresh_hz(monitor.refresh_hz);
  (void)source->grab(false);  // the image present at the start is never delivered
  log::info(log::kCapture, "DXGI capture initialized: {}x{}", monitor.width, monitor.height);
  log::debug(log::kCapture, "monitor refresh rate {} Hz (0: unknown)", monitor.refresh_hz);

  // The next delivered frame may differ anywhere from the last one the pump got: at the start
  // (the image grabbed above was never delivered) and after a frame was lost on the way.
  bool lost_one = true;
  while (control->running()) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t refresh = monitor.refresh_hz;
    const auto interval = capture_frame_interval(refresh != 0 ? std::min(refresh, control->max_fps()) : control->max_fps());
    const auto repaint = capture_frame_interval(refresh != 0 ? refresh : kAssumedRefreshHz);
    auto grabbed = source->grab(control->take_refresh());
    const bool still = grabbed.status == GrabStatus::kNoNewFrame;
    switch (grabbed.status) {
      case GrabStatus::kFrame:
        grabbed.frame.captured_at = std::chrono::steady_clock::now();
        if (lost_one) grabbed.frame.changed.reset();
        // Full: dropped silently. The dropped image may be the last before the screen goes
        // still, so the next round grabs again even without a change.
        lost_one = frames.try_send(std::move(grabbed.frame)) == SendResult::kFull;
        if (lost_one) control->request_refresh();
        break;
      case GrabStatus::kNoNewFrame:
        break;
      case GrabStatus::kFailed:
        lost_one = true;  // the source may have taken its change notices already
        log::warn(log::kCapture, "DXGI capture error: {}", grabbed.error);
        control->wait_until(std::chrono::steady_clock::now() + kErrorPause);
        break;
    }
    wait_for_next_round(*control, *source, t0, interval, repaint, still);
  }
  // The source is released here, on its own thread; then the sending end closes the channel.
}

}  // namespace

CaptureWake::Armed CaptureWake::arm(Bell& bell) {
  std::lock_guard lock(bell_mutex_);
  bell_ = &bell;
  return Armed(this);
}

CaptureWake::Armed::~Armed() {
  if (!wake_) return;
  std::lock_guard lock(wake_->bell_mutex_);
  wake_->bell_ = nullptr;
}

void CaptureWake::notify() {
  std::lock_guard lock(bell_mutex_);
  if (bell_) bell_->ring();
}

void CaptureControl::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  stopped_.notify_all();
  notify();
}

void CaptureControl::request_refresh() {
  refresh_.store(true);
  notify();
}

bool CaptureControl::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  stopped_.wait_until(lock, deadline, [&] { return stopping_.load(); });
  return !stopping_.load();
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

void CaptureHandle::set_max_fps(std::uint32_t fps) {
  if (control_) control_->set_max_fps(fps);
}

std::uint32_t CaptureHandle::refresh_hz() const { return control_ ? control_->refresh_hz() : 0; }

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
  control->set_max_fps(fps);  // before the thread, so that a later change by the pump is not undone
  std::thread thread;
  try {
    thread = std::thread(capture_loop, control, std::move(sender), monitor_index, std::move(env));
  } catch (const std::system_error& e) {
    return fail(std::string("Failed to spawn capture thread: ") + e.what());
  }
  log::info(log::kCapture, "Capture engine started ({}fps, monitor {})", fps, monitor_index);
  return CaptureHandle(std::move(control), std::move(receiver), std::move(thread));
}

}  // namespace veltrun
