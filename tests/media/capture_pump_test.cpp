// The capture pump and drain with a fake capture, a fake encoder and a fake sink.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu_time.hpp"
#include "core/log.hpp"
#include "media/bounded_channel.hpp"
#include "media/capture_pump.hpp"
#include "support/fake_monitors.hpp"

namespace veltrun {
namespace {

using namespace std::chrono_literals;

// Waits (on a condition, with a generous limit) until `ready` holds.
class Signal {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    ++version_;
    cv_.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred ready, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ready(); });
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int version_ = 0;
};

class LogLines {
 public:
  explicit LogLines(Signal& signal) : signal_(signal) {
    log::configure_for_tests("trace", [this](log::Level, std::string_view, std::string_view m) {
      {
        std::lock_guard lock(signal_.mutex());
        lines_.emplace_back(m);
      }
      signal_.notify();
    });
  }
  ~LogLines() { log::configure_for_tests("", nullptr); }
  // Callers hold signal.mutex() or call it after the pump ended.
  [[nodiscard]] std::size_t count_unlocked(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(signal_.mutex());
    return count_unlocked(line);
  }

 private:
  Signal& signal_;
  std::vector<std::string> lines_;
};

// The fake encoder's observable state; guarded by the signal's mutex.
struct EncoderLog {
  std::vector<std::uint32_t> bitrates_tried;
  int failures_left = 0;  // set_bitrate refusals still to come
  int keyframes_forced = 0;
  int frames_encoded = 0;
  bool skip_next = false;
  std::vector<std::optional<FrameRect>> changed;  // what each encoded frame said had changed
  std::chrono::milliseconds cpu_cost{0};  // CPU time each encode burns, as a costly encoder would
};

class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(EncoderLog& log, Signal& signal) : log_(log), signal_(signal) {}
  Result<EncodedPicture> encode(const FrameView& frame) override {
    const auto burn_until = process_cpu_time() + log_.cpu_cost;
    while (process_cpu_time() < burn_until) {}
    EncodedPicture pic;
    {
      std::lock_guard lock(signal_.mutex());
      ++log_.frames_encoded;
      log_.changed.push_back(frame.changed);
      if (!log_.skip_next) pic.data.assign(frame.data, frame.data + 1);  // the frame's tag byte
      log_.skip_next = false;
      pic.keyframe = keyframe_pending_;
      keyframe_pending_ = false;
    }
    signal_.notify();
    return pic;
  }
  Result<void> set_bitrate(std::uint32_t bitrate) override {
    bool refused = false;
    {
      std::lock_guard lock(signal_.mutex());
      log_.bitrates_tried.push_back(bitrate);
      refused = log_.failures_left > 0;
      if (refused) --log_.failures_left;
    }
    signal_.notify();
    if (refused) return fail("openh264 set bitrate rc=-1");
    return {};
  }
  void force_keyframe() override {
    {
      std::lock_guard lock(signal_.mutex());
      ++log_.keyframes_forced;
      keyframe_pending_ = true;
    }
    signal_.notify();
  }

 private:
  EncoderLog& log_;
  Signal& signal_;
  bool keyframe_pending_ = false;
};

// Captures without threads: the test holds each capture's sending end and control.
struct FakeCapture {
  std::shared_ptr<CaptureControl> control;
  std::optional<ChannelSender<CapturedFrame>> frames;
};

class CapturePumpTest : public testing::Test {
 protected:
  CapturePumpTest() : logs_(signal_) { context_.fps = 200; }  // 5 ms a frame

  PumpEnvironment environment(bool encoder_ok = true) {
    PumpEnvironment env;
    env.start_capture = [this](std::uint32_t fps, std::size_t monitor) -> Result<CaptureHandle> {
      auto [sender, receiver] = make_bounded_channel<CapturedFrame>(kFrameChannelCapacity);
      auto control = std::make_shared<CaptureControl>();
      control->set_refresh_hz(refresh_hz_);
      control->set_max_fps(fps);
      {
        std::lock_guard lock(signal_.mutex());
        started_.push_back(monitor);
        if (monitor >= monitors_) return fail("Monitor not found");
        captures_[started_.size() - 1] = FakeCapture{control, std::move(sender)};
      }
      signal_.notify();
      return CaptureHandle(control, std::move(receiver), std::thread());
    };
    env.make_encoder = [this, encoder_ok](const EncoderConfig&) -> Result<std::unique_ptr<VideoEncoder>> {
      if (!encoder_ok) return fail("openh264 DLL path not registered — call set_openh264_dll_path() first");
      return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(encoder_log_, signal_));
    };
    return env;
  }

  void start(PumpEnvironment env) {
    context_.monitor_cell = monitor_cell_;
    context_.target_bitrate = bitrate_cell_;
    context_.samples = queue_;
    pump_ = CapturePump::start(pool_.get_executor(), context_, std::move(env));
  }

  // Sends a frame tagged `tag` (captured at `captured_at`, unknown by default) to capture number
  // `n` and waits until the encoder has seen it.
  void send_frame(std::size_t n, std::uint8_t tag, std::chrono::steady_clock::time_point captured_at = {}) {
    int before = 0;
    {
      std::lock_guard lock(signal_.mutex());
      before = encoder_log_.frames_encoded;
      CapturedFrame frame{std::vector<std::uint8_t>(16, tag), 2, 2, 8, {}};
      frame.captured_at = captured_at;
      ASSERT_EQ(captures_.at(n).frames->try_send(std::move(frame)), SendResult::kSent);
    }
    ASSERT_TRUE(signal_.wait_for([&] { return encoder_log_.frames_encoded == before + 1; }));
  }

  // Runs the drain task until the queue is closed and empty.
  std::vector<EncodedSample> drain() {
    struct Sink final : SampleSink {
      std::vector<EncodedSample> got;
      Result<void> write_sample(EncodedSample s) override {
        got.push_back(std::move(s));
        return {};
      }
    };
    auto sink = std::make_shared<Sink>();
    boost::asio::co_spawn(io_, drain_samples(queue_, sink), boost::asio::detached);
    io_.run();
    return sink->got;
  }

  Signal signal_;
  LogLines logs_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<std::atomic<std::size_t>> monitor_cell_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<TargetBitrateCell> bitrate_cell_ = make_target_bitrate_cell(5'000'000);
  std::shared_ptr<SampleQueue> queue_ = std::make_shared<SampleQueue>(io_.get_executor());
  std::size_t monitors_ = 2;
  std::uint32_t refresh_hz_ = 240;
  std::vector<std::size_t> started_;
  std::map<std::size_t, FakeCapture> captures_;
  EncoderLog encoder_log_;
  PumpContext context_;
  std::unique_ptr<CapturePump> pump_;
};

// A slow drain: the fifth pending sample is dropped with the trace line, the four queued ones
// are written in order; a skipped picture gives no sample and no line.
TEST_F(CapturePumpTest, FullQueueDropsTheNewestSample) {
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  EXPECT_EQ(started_, (std::vector<std::size_t>{0}));
  for (std::uint8_t tag = 1; tag <= 4; ++tag) send_frame(0, tag);
  {
    std::lock_guard lock(signal_.mutex());
    encoder_log_.skip_next = true;
  }
  send_frame(0, 50);  // skipped by the encoder
  send_frame(0, 5);
  send_frame(0, 6);
  EXPECT_TRUE(signal_.wait_for([&] { return logs_.count_unlocked("[webrtc] write queue full — dropped frame") == 2; }));
  EXPECT_EQ(queue_->size(), 4u);
  // Later pictures would refer to a dropped one: each drop asks for a key frame.
  EXPECT_TRUE(signal_.wait_for([&] { return encoder_log_.keyframes_forced == 2; }));
  pump_->stop();
  const auto samples = drain();
  ASSERT_EQ(samples.size(), 4u);
  for (std::uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(samples[i].data, std::vector<std::uint8_t>{std::uint8_t(i + 1)});
    EXPECT_EQ(samples[i].duration, 5ms);
  }
  EXPECT_EQ(logs_.count("[webrtc] write_sample drain exit"), 1u);
}

// Frames that queued up while the pump was busy are stale: only the newest is encoded.
TEST_F(CapturePumpTest, EncodesOnlyTheNewestOfQueuedFrames) {
  // Each queued frame changed one pixel of its 2 × 2: the one encoded carries all three changes.
  const FrameRect pixels[] = {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}};
  auto env = environment();
  env.start_capture = [this, start = env.start_capture, &pixels](std::uint32_t fps, std::size_t monitor) {
    auto handle = start(fps, monitor);
    std::lock_guard lock(signal_.mutex());
    for (std::uint8_t tag = 1; tag <= 3; ++tag) {
      CapturedFrame frame{std::vector<std::uint8_t>(16, tag), 2, 2, 8, {}};
      frame.changed = pixels[tag - 1];
      EXPECT_EQ(captures_.at(0).frames->try_send(std::move(frame)), SendResult::kSent);
    }
    return handle;
  };
  start(std::move(env));
  ASSERT_TRUE(signal_.wait_for([&] { return encoder_log_.frames_encoded == 1; }));
  send_frame(0, 4);
  pump_->stop();
  const auto samples = drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].data, std::vector<std::uint8_t>{3});
  EXPECT_EQ(samples[1].data, std::vector<std::uint8_t>{4});
  EXPECT_EQ(encoder_log_.changed.at(0), (FrameRect{0, 0, 2, 2}));
  EXPECT_EQ(encoder_log_.changed.at(1), std::nullopt);  // sent without a rectangle: anything may have changed
  // A frame that may have changed anywhere makes its successors' union whole.
  EXPECT_EQ(united(pixels[0], std::nullopt), std::nullopt);
  EXPECT_EQ(united(std::nullopt, pixels[0]), std::nullopt);
  // Edges past 2^32 are cut there, not wrapped round to a small rectangle.
  EXPECT_EQ(united(FrameRect{16, 0, 0xFFFFFFF8u, 1}, pixels[0]), (FrameRect{0, 0, 0xFFFFFFFFu, 1}));
}

// A switch is applied without waiting for the old monitor to change; the old capture is stopped,
// the new one asked for a picture, and the next picture is IDR.
TEST_F(CapturePumpTest, MonitorSwitchForcesKeyFrameFromNewCapture) {
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  send_frame(0, 1);
  monitor_cell_->store(0);  // the same value: nothing happens
  monitor_cell_->store(1);
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 2; }));
  send_frame(1, 2);  // handled after the switch has finished
  EXPECT_EQ(monitor_cell_->load(), 1u);
  EXPECT_FALSE(captures_.at(0).control->running());
  EXPECT_TRUE(captures_.at(1).control->take_refresh());
  EXPECT_EQ(logs_.count("[webrtc] switching capture monitor 0 → 1"), 1u);
  pump_->stop();
  const auto samples = drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_FALSE(samples[0].keyframe);
  EXPECT_TRUE(samples[1].keyframe);
  EXPECT_EQ(samples[1].data, std::vector<std::uint8_t>{2});
  EXPECT_EQ(started_, (std::vector<std::size_t>{0, 1}));
}

// A refused rate is retried every round; 0 is never applied; a key-frame request reaches the
// encoder and the capture.
TEST_F(CapturePumpTest, BitrateRetriedUntilAcceptedAndZeroIgnored) {
  encoder_log_.failures_left = 2;
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  bitrate_cell_->store(0);
  bitrate_cell_->store(2'500'000);
  ASSERT_TRUE(signal_.wait_for([&] { return encoder_log_.bitrates_tried.size() == 3; }));
  EXPECT_EQ(encoder_log_.bitrates_tried, (std::vector<std::uint32_t>(3, 2'500'000)));
  bitrate_cell_->store(0);
  pump_->request_keyframe();
  ASSERT_TRUE(signal_.wait_for([&] { return encoder_log_.keyframes_forced == 1; }));
  send_frame(0, 1);  // handled after the key-frame request has reached the capture
  EXPECT_TRUE(captures_.at(0).control->take_refresh());
  pump_->stop();
  EXPECT_EQ(encoder_log_.bitrates_tried.size(), 3u);
  EXPECT_EQ(logs_.count("[webrtc] bitrate update failed: openh264 set bitrate rc=-1"), 2u);
  EXPECT_EQ(drain().size(), 1u);
}

// The viewer's quality bounds the bitrate the network allows; without a bound it is the network's.
TEST_F(CapturePumpTest, ViewerQualityBoundsTheBitrate) {
  auto quality = std::make_shared<QualityCap>();
  context_.quality = quality;
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  const auto tried = [&](std::vector<std::uint32_t> want) {
    return signal_.wait_for([&] { return encoder_log_.bitrates_tried == want; });
  };
  quality->max_bitrate.store(500'000);
  ASSERT_TRUE(tried({500'000}));
  bitrate_cell_->store(300'000);  // the network allows less: that wins
  ASSERT_TRUE(tried({500'000, 300'000}));
  bitrate_cell_->store(4'000'000);
  ASSERT_TRUE(tried({500'000, 300'000, 500'000}));
  quality->max_bitrate.store(0);
  ASSERT_TRUE(tried({500'000, 300'000, 500'000, 4'000'000}));
  pump_->stop();
  drain();
}

// The rate the pump paces at (the capture is told it, samples last one interval of it) is the
// smallest of the monitor's refresh rate, the session's setting and the viewer's bound.
struct PacingCase {
  const char* name;
  std::uint32_t refresh_hz, setting_fps, viewer_fps;
  std::uint32_t want_fps;
};

class PumpPacingTest : public CapturePumpTest, public testing::WithParamInterface<PacingCase> {};

TEST_P(PumpPacingTest, CaptureAndSamplesFollowTheRate) {
  const PacingCase& c = GetParam();
  refresh_hz_ = c.refresh_hz;
  auto quality = std::make_shared<QualityCap>();
  quality->max_fps.store(c.viewer_fps);
  context_.quality = quality;
  context_.fps = c.setting_fps;
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  send_frame(0, 7);
  EXPECT_EQ(captures_.at(0).control->max_fps(), c.want_fps);
  pump_->stop();
  const auto samples = drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].duration, std::chrono::duration_cast<std::chrono::microseconds>(1s) / c.want_fps);
}

INSTANTIATE_TEST_SUITE_P(Cases, PumpPacingTest,
                         testing::Values(PacingCase{"monitor_60_setting_60", 60, 60, 0, 60},
                                         PacingCase{"slow_monitor", 30, 60, 0, 30},
                                         PacingCase{"viewer_bound", 60, 60, 15, 15},
                                         PacingCase{"unknown_refresh", 0, 200, 0, 60}),
                         [](const testing::TestParamInfo<PacingCase>& param) { return param.param.name; });

// Under a bound of one frame a second, frames that arrive meanwhile wait for the interval and
// only the newest of them is encoded.
TEST_F(CapturePumpTest, BoundedRateEncodesTheNewestAfterTheInterval) {
  auto quality = std::make_shared<QualityCap>();
  quality->max_fps.store(1);
  context_.quality = quality;
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  send_frame(0, 1);
  EXPECT_EQ(captures_.at(0).control->max_fps(), 1u);
  {
    std::lock_guard lock(signal_.mutex());
    for (std::uint8_t tag = 2; tag <= 3; ++tag)
      ASSERT_EQ(captures_.at(0).frames->try_send(CapturedFrame{std::vector<std::uint8_t>(16, tag), 2, 2, 8, {}}),
                SendResult::kSent);
  }
  ASSERT_TRUE(signal_.wait_for([&] { return encoder_log_.frames_encoded == 2; }));
  pump_->stop();
  const auto samples = drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(samples[1].data, std::vector<std::uint8_t>{3});
}

// An encoder that costs more than its share of a core spaces the pictures out, and the capture is
// asked for no more pictures than that: faster, each picture encoded would have waited in the
// channel for the encoder and reached the viewer older.
TEST_F(CapturePumpTest, ACostlyEncoderSlowsTheCaptureToItsPace) {
  // 30 ms a picture: even the share of a 48-core machine (6 cores) allows fewer than 200 a second.
  encoder_log_.cpu_cost = 30ms;
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  send_frame(0, 1);
  send_frame(0, 2);  // taken after the pump has weighed the first encode
  const std::uint32_t paced = captures_.at(0).control->max_fps();
  EXPECT_LT(paced, 200u);  // the rate a cheap encoder gets here (PumpPacingTest)
  EXPECT_GE(paced, 1u);
  pump_->stop();
  drain();
}

// With timings given, each picture's wait since its capture and its encode are recorded.
TEST_F(CapturePumpTest, TimingsRecordEachPicturesWaitAndEncode) {
  context_.timings = std::make_shared<VideoTimings>();
  encoder_log_.cpu_cost = 3ms;
  start(environment());
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  for (std::uint8_t tag = 1; tag <= 2; ++tag) send_frame(0, tag, std::chrono::steady_clock::now() - 40ms);
  pump_->stop();
  const auto waited = context_.timings->summary(VideoTimings::Stage::kWaited);
  const auto encode = context_.timings->summary(VideoTimings::Stage::kEncode);
  EXPECT_EQ(waited.count, 2u);
  EXPECT_GE(waited.p50_ms, 40.0);
  EXPECT_EQ(encode.count, 2u);
  EXPECT_GT(encode.p50_ms, 0.0);  // the spin counts the whole process's CPU: no exact lower bound
  EXPECT_GE(encode.p95_ms, encode.p50_ms);
  drain();
}

struct EndingCase {
  const char* name;
  bool encoder_ok;
  std::size_t switch_to;  // monitor cell value after start (0: none)
  bool close_capture;
  const char* line;
};

class PumpEndingTest : public CapturePumpTest, public testing::WithParamInterface<EndingCase> {};

// Every ending condition logs its line, releases the capture and lets the drain task end.
TEST_P(PumpEndingTest, EndsAndReleasesEverything) {
  const auto& c = GetParam();
  start(environment(c.encoder_ok));
  ASSERT_TRUE(signal_.wait_for([&] { return captures_.size() == 1; }));
  if (c.switch_to) monitor_cell_->store(c.switch_to);
  if (c.close_capture) {
    std::lock_guard lock(signal_.mutex());
    captures_.at(0).frames.reset();
  }
  pump_->wait_ended();
  EXPECT_EQ(logs_.count(c.line), 1u);
  // Only an encoder that never started is a failure to start; later endings are not.
  auto running = pump_->wait_running(0ms);
  EXPECT_EQ(running.has_value(), c.encoder_ok) << (running ? "" : running.error());
  EXPECT_FALSE(captures_.at(0).control->running());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(logs_.count("[webrtc] write_sample drain exit"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PumpEndingTest,
    testing::Values(
        EndingCase{"encoder", false, 0, false,
                   "[webrtc] encoder init failed: openh264 DLL path not registered — call set_openh264_dll_path() first"},
        EndingCase{"switch", true, 5, false, "[webrtc] monitor 5 re-init failed: Monitor not found — bailing out"},
        EndingCase{"closed", true, 0, true, "[webrtc] capture pump exit (channel closed)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CapturePumpTest, CaptureStartFailureEndsThePump) {
  monitors_ = 0;
  start(environment());
  pump_->wait_ended();
  EXPECT_EQ(logs_.count("[webrtc] capture init failed: Monitor not found"), 1u);
  auto running = pump_->wait_running(1s);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "capture init failed: Monitor not found");
  EXPECT_TRUE(drain().empty());
}

// With the real encoder factory and no library path registered (this process registers none),
// the pump ends and the capture is stopped.
TEST_F(CapturePumpTest, RealEncoderWithoutLibraryPathEndsThePump) {
  auto env = environment();
  env.make_encoder = platform_pump_environment().make_encoder;
  start(std::move(env));
  auto running = pump_->wait_running(10s);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(),
            "encoder init failed: openh264 DLL path not registered — call set_openh264_dll_path() first");
  pump_->wait_ended();
  EXPECT_EQ(
      logs_.count("[webrtc] encoder init failed: openh264 DLL path not registered — call set_openh264_dll_path() first"),
      1u);
  EXPECT_FALSE(captures_.at(0).control->running());
}

TEST(BoundedChannel, FourthFrameIsDroppedAndOrderKept) {
  auto [sender, receiver] = make_bounded_channel<int>(3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(sender.try_send(i), SendResult::kSent);
  EXPECT_EQ(sender.try_send(4), SendResult::kFull);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(receiver.receive().item, i);
  EXPECT_EQ(receiver.receive_until({}, std::chrono::steady_clock::now()).status, ReceiveStatus::kTimedOut);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive().status, ReceiveStatus::kClosed);
}

// A source that changes five times and then stays still, offering its latest image on request.
class StillingSource final : public CaptureSource {
 public:
  explicit StillingSource(std::shared_ptr<std::atomic<int>> grabs) : grabs_(std::move(grabs)) {}
  GrabResult grab(bool refresh) override {
    ++*grabs_;
    if (changes_ < 5) ++changes_;
    else if (!refresh) return {};
    return {GrabStatus::kFrame, CapturedFrame{std::vector<std::uint8_t>(16, changes_), 2, 2, 8, {}}, {}};
  }

 private:
  std::shared_ptr<std::atomic<int>> grabs_;
  std::uint8_t changes_ = 0;  // 1 is grabbed at the start and never delivered
};

// The image dropped on a full channel is the screen's final state: it still arrives once the
// pump makes room, so the viewer does not keep an old picture of a still screen.
TEST(CaptureLoop, FinalImageArrivesAfterAFullChannel) {
  CaptureEnvironment env;
  env.monitors = std::make_shared<test::FakeMonitorBackend>(test::FakeMonitorBackend::two_monitors());
  auto grabs = std::make_shared<std::atomic<int>>(0);
  env.make_source = [grabs](const Monitor&) -> Result<std::unique_ptr<CaptureSource>> {
    return std::unique_ptr<CaptureSource>(std::make_unique<StillingSource>(grabs));
  };
  auto started = start_capture(1000, 0, std::move(env));
  ASSERT_TRUE(started);
  CaptureHandle capture = std::move(started).value();
  // The channel fills with 2, 3, 4 and 5 is dropped while nobody receives.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (grabs->load() < 8 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  std::vector<std::uint8_t> seen;
  while (seen.empty() || seen.back() != 5) {
    auto got = capture.receive_until({}, std::chrono::steady_clock::now() + 2s);
    ASSERT_EQ(got.status, ReceiveStatus::kItem);
    seen.push_back(got.item->data[0]);
  }
  EXPECT_EQ(seen.front(), 2);
}

TEST(CaptureFrameInterval, IsAMillionMicrosecondsOverFps) {
  EXPECT_EQ(capture_frame_interval(30), 33333us);
  EXPECT_EQ(capture_frame_interval(1), 1s);
}

}  // namespace
}  // namespace veltrun
