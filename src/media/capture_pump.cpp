#include "media/capture_pump.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <optional>

#include "core/cpu_cores.hpp"
#include "core/cpu_time.hpp"
#include "core/log.hpp"
#include "core/thread_name.hpp"
#include "media/frame_pacer.hpp"
#include "media/h264_encoder.hpp"

namespace veltrun {

struct CapturePump::Shared {
  PumpContext context;
  PumpEnvironment env;
  std::stop_source stop;
  std::atomic<bool> keyframe_requested{false};
  mutable std::mutex mutex;
  mutable std::condition_variable ended_changed;  // also announces `running`
  bool running = false;     // capture and encoder are up
  bool ended = false;
  std::string start_error;  // why the pump ended before it was running
};

namespace {

void end_before_running(CapturePump::Shared& s, std::string error) {
  log::error(log::kWebrtc, "[webrtc] {}", error);
  std::lock_guard lock(s.mutex);
  s.start_error = std::move(error);
}

void mark_running(CapturePump::Shared& s) {
  {
    std::lock_guard lock(s.mutex);
    s.running = true;
  }
  s.ended_changed.notify_all();
}

// How often a pump with no frame to encode looks at its cells (monitor, rate, bounds): a switch
// or a new rate must not wait for the old monitor to change.
constexpr auto kCellCheck = std::chrono::milliseconds(50);

// Waits until `deadline` or until the pump is stopped; false when stopped.
bool wait_until(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  return !never_notified.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

// Steps 1 to the end of the pump; returning releases the encoder, then the capture.
void run_pump(CapturePump::Shared& s) {
  const PumpContext& ctx = s.context;
  const std::stop_token stop = s.stop.get_token();
  std::size_t monitor = ctx.monitor_cell->load();
  FramePacer pacer(paced_fps(0, ctx.fps, ctx.quality ? ctx.quality->max_fps.load() : 0),
                   encoder_cpu_share(usable_cpu_cores()));

  std::uint32_t capture_fps = pacer.capture_fps();
  auto started = s.env.start_capture(capture_fps, monitor);
  if (!started) return end_before_running(s, "capture init failed: " + started.error());
  std::optional<CaptureHandle> capture(std::move(started).value());
  auto created = s.env.make_encoder(EncoderConfig{ctx.width, ctx.height, ctx.fps, ctx.bitrate});
  if (!created) return end_before_running(s, "encoder init failed: " + created.error());
  std::unique_ptr<VideoEncoder> encoder = std::move(created).value();
  mark_running(s);
  std::uint32_t applied_bitrate = ctx.bitrate;
  std::uint32_t network_bitrate = ctx.bitrate;  // the classifier's last target, before the viewer's bound
  const auto epoch = std::chrono::steady_clock::now();
  log::info(log::kWebrtc, "[webrtc] capture pump running on monitor {}", monitor);

  while (!stop.stop_requested()) {
    if (const std::uint32_t t = ctx.target_bitrate->load(); t != 0) network_bitrate = t;
    const std::uint32_t cap = ctx.quality ? ctx.quality->max_bitrate.load() : 0;
    const std::uint32_t target = cap != 0 ? std::min(network_bitrate, cap) : network_bitrate;
    if (target != applied_bitrate) {
      if (auto set = encoder->set_bitrate(target); !set) {
        log::warn(log::kWebrtc, "[webrtc] bitrate update failed: {}", set.error());  // retried next round
      } else {
        applied_bitrate = target;
      }
    }

    const std::size_t wanted = ctx.monitor_cell->load();
    if (wanted != monitor) {
      log::info(log::kWebrtc, "[webrtc] switching capture monitor {} → {}", monitor, wanted);
      capture.reset();
      capture_fps = pacer.capture_fps();
      auto next = s.env.start_capture(capture_fps, wanted);
      if (!next) {
        log::error(log::kWebrtc, "[webrtc] monitor {} re-init failed: {} — bailing out", wanted, next.error());
        return;
      }
      capture.emplace(std::move(next).value());
      monitor = wanted;
      encoder->force_keyframe();
      capture->request_refresh();  // the new monitor's picture even when it is still
    }
    const std::uint32_t fps =
        paced_fps(capture->refresh_hz(), ctx.fps, ctx.quality ? ctx.quality->max_fps.load() : 0);
    if (fps != pacer.fps()) {
      log::info(log::kWebrtc, "[webrtc] frame rate up to {} fps", fps);
      pacer.set_fps(fps);
    }
    // The capture follows the encoder's pace, so the picture encoded is a fresh one.
    if (const std::uint32_t wanted_fps = pacer.capture_fps(); wanted_fps != capture_fps) {
      capture_fps = wanted_fps;
      capture->set_max_fps(capture_fps);
    }
    if (s.keyframe_requested.exchange(false)) {
      encoder->force_keyframe();
      capture->request_refresh();
    }

    auto received = capture->receive_until(stop, std::chrono::steady_clock::now() + kCellCheck);
    if (received.status == ReceiveStatus::kTimedOut) continue;
    if (received.status == ReceiveStatus::kStopped) break;
    if (received.status == ReceiveStatus::kClosed) {
      log::info(log::kWebrtc, "[webrtc] capture pump exit (channel closed)");
      return;
    }
    CapturedFrame frame = std::move(*received.item);
    // Not sooner than the frame rate allows; when the last encode ran past that time, at once.
    if (!wait_until(stop, pacer.next_start())) break;
    // Frames that queued up meanwhile are already stale: encode only the newest, so a slow
    // encoder costs frame rate but never adds delay.
    // What the skipped ones changed is still to be converted.
    while (auto newer = capture->try_receive()) {
      newer->changed = united(frame.changed, newer->changed);
      frame = std::move(*newer);
    }
    const auto start = std::chrono::steady_clock::now();
    (void)pacer.started(start);
    FrameView view{frame.pixels(), frame.byte_size(), frame.width, frame.height, frame.stride};
    view.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(start - epoch);
    view.changed = frame.changed;
    const auto cpu_before = process_cpu_time();
    auto picture = encoder->encode(view);
    pacer.encoded(process_cpu_time() - cpu_before);
    const auto encoded_at = std::chrono::steady_clock::now();
    if (ctx.timings) {
      if (frame.captured_at != std::chrono::steady_clock::time_point{})
        ctx.timings->add(VideoTimings::Stage::kWaited, start - frame.captured_at);
      ctx.timings->add(VideoTimings::Stage::kEncode, encoded_at - start);
    }
    if (!picture) {
      log::warn(log::kWebrtc, "[webrtc] encode failed: {}", picture.error());
      continue;
    }
    if (picture->data.empty()) continue;  // skipped by rate control
    EncodedSample sample{std::move(picture->data),
                         std::chrono::system_clock::now(),
                         std::chrono::duration_cast<std::chrono::microseconds>(pacer.pace()),
                         picture->keyframe,
                         frame.captured_at,
                         encoded_at};
    if (!ctx.samples->try_push(std::move(sample))) {
      log::trace(log::kWebrtc, "[webrtc] write queue full — dropped frame");
      // The following pictures would refer to the dropped one: restart the chain with an IDR.
      encoder->force_keyframe();
    }
  }
  log::info(log::kWebrtc, "[webrtc] capture pump stopped");
}

}  // namespace

PumpEnvironment platform_pump_environment() {
  PumpEnvironment env;
  env.start_capture = [](std::uint32_t fps, std::size_t monitor) { return start_capture(fps, monitor); };
  env.make_encoder = [](const EncoderConfig& config) -> Result<std::unique_ptr<VideoEncoder>> {
    auto encoder = H264Encoder::create(config);
    if (!encoder) return fail(encoder.error());
    return std::unique_ptr<VideoEncoder>(std::move(encoder).value());
  };
  return env;
}

CapturePump::CapturePump(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

CapturePump::~CapturePump() { stop(); }

std::unique_ptr<CapturePump> CapturePump::start(const boost::asio::any_io_executor& blocking_executor,
                                                PumpContext context, PumpEnvironment env) {
  auto shared = std::make_shared<Shared>();
  shared->context = std::move(context);
  shared->env = std::move(env);
  boost::asio::post(blocking_executor, [shared] {
    // A pool thread: named while it pumps, so a profile shows where the session's time goes.
    name_this_thread("capture-pump");
    try {
      run_pump(*shared);
    } catch (const std::exception& e) {
      log::error(log::kWebrtc, "[webrtc] capture pump failed: {}", e.what());
      std::lock_guard lock(shared->mutex);
      if (!shared->running) shared->start_error = std::string("capture pump failed: ") + e.what();
    }
    shared->context.samples->close();  // lets the drain task finish what is queued, then end
    name_this_thread("veltrun");       // back to the pool's name
    {
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
    }
    shared->ended_changed.notify_all();
  });
  return std::unique_ptr<CapturePump>(new CapturePump(std::move(shared)));
}

void CapturePump::request_keyframe() { shared_->keyframe_requested.store(true); }

void CapturePump::stop() {
  shared_->stop.request_stop();
  wait_ended();
}

bool CapturePump::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

Result<void> CapturePump::wait_running(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->ended_changed.wait_for(lock, limit, [&] { return shared_->running || shared_->ended; }))
    return fail("capture did not start within " + std::to_string(limit.count()) + " ms");
  if (shared_->running) return {};
  return fail(shared_->start_error.empty() ? std::string("capture pump ended before it ran") : shared_->start_error);
}

void CapturePump::wait_ended() const {
  std::unique_lock lock(shared_->mutex);
  shared_->ended_changed.wait(lock, [&] { return shared_->ended; });
}

}  // namespace veltrun
