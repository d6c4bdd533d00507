// Screen capture (and the pump end to end) against the binary's private Xvfb (1920 × 1080).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "h264_test_util.hpp"
#include "media/capture.hpp"
#include "media/capture_pump.hpp"
#include "media/openh264_path.hpp"
#include "platform/monitors.hpp"
#include "platform/x11_display.hpp"

#include <X11/Xlib.h>  // after gtest: Xlib defines None and Status as macros

namespace veltrun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LogLines {
 public:
  LogLines() {
    log::configure_for_tests("trace", [this](log::Level level, std::string_view, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(m)});
    });
  }
  ~LogLines() { log::configure_for_tests("", nullptr); }
  bool contains(log::Level level, const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == level && l.second == text; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Draws filled rectangles on the root window from its own connection.
class Painter {
 public:
  Painter() : display_(std::move(x11::open_display()).value()) {}
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    Display* d = display_.get();
    GC gc = DefaultGC(d, DefaultScreen(d));
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, w, h);
    XSync(d, False);
  }

 private:
  x11::DisplayPtr display_;
};

const std::uint8_t* pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  return f.pixels() + std::size_t{y} * f.stride + std::size_t{x} * 4;
}

// Waits until the capture has been quiet for `quiet` (frames still in flight are taken).
void settle(CaptureHandle& capture, std::chrono::milliseconds quiet = 300ms) {
  for (int i = 0; i < 10; ++i) {
    if (capture.receive_until({}, Clock::now() + quiet).status == ReceiveStatus::kTimedOut) return;
  }
  FAIL() << "the capture never went quiet";
}

TEST(X11Capture, StillScreenGivesNothingDrawingGivesAtMostFps) {
  Painter painter;
  painter.fill(0, 0, 1920, 1080, 0x202020);
  auto capture = start_capture(30, 0);
  ASSERT_TRUE(capture) << capture.error();
  // The image present at the start is not delivered, and a still screen delivers nothing.
  EXPECT_EQ(capture->receive_until({}, Clock::now() + 400ms).status, ReceiveStatus::kTimedOut);

  int frames = 0;
  const auto end = Clock::now() + 1s;
  unsigned long colour = 0;
  while (Clock::now() < end) {
    painter.fill(100, 200, 64, 32, 0xff0000 + (colour++ % 200));
    auto got = capture->receive_until({}, std::min(end, Clock::now() + 5ms));
    if (got.status != ReceiveStatus::kItem) continue;
    ++frames;
    const CapturedFrame& f = *got.item;
    ASSERT_EQ(f.width, 1920u);
    ASSERT_EQ(f.height, 1080u);
    ASSERT_GE(f.stride, 7680u);
    ASSERT_EQ(f.byte_size(), std::size_t{f.stride} * f.height);
    EXPECT_EQ(pixel(f, 110, 210)[2], 0xff);  // red, in B, G, R order
    EXPECT_EQ(pixel(f, 10, 10)[0], 0x20);
  }
  EXPECT_GE(frames, 5);
  EXPECT_LE(frames, 31);  // one round per 33.3 ms
  settle(*capture);
  EXPECT_EQ(capture->receive_until({}, Clock::now() + 300ms).status, ReceiveStatus::kTimedOut);

  // A refresh request delivers the current image of a still screen once.
  capture->request_refresh();
  auto refreshed = capture->receive_until({}, Clock::now() + 1s);
  ASSERT_EQ(refreshed.status, ReceiveStatus::kItem);
  EXPECT_EQ(capture->receive_until({}, Clock::now() + 300ms).status, ReceiveStatus::kTimedOut);
}

TEST(X11Capture, OutOfRangeMonitorEndsTheThread) {
  LogLines logs;
  auto capture = start_capture(30, 2);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->receive_until({}, Clock::now() + 5s).status, ReceiveStatus::kClosed);
  EXPECT_TRUE(logs.contains(log::Level::error, "Capture loop error: Monitor not found"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Capture engine started (30fps, monitor 2)"));
}

// Two monitors side by side (Xvfb has one; a fake listing splits it): a capture of the right one
// grabs its rectangle and ignores drawing on the left one.
TEST(X11Capture, GrabsOnlyItsMonitor) {
  class SplitScreen final : public MonitorBackend {
   public:
    Result<std::vector<MonitorOutput>> list() override {
      return std::vector<MonitorOutput>{{{0, 0, 960, 1080}, "left"}, {{960, 0, 1920, 1080}, "right"}};
    }
  };
  Painter painter;
  auto capture = start_capture(30, 1, {std::make_shared<SplitScreen>(), platform_capture_source_factory()});
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->receive_until({}, Clock::now() + 300ms).status, ReceiveStatus::kTimedOut);
  painter.fill(100, 100, 200, 200, 0x0000ff);
  EXPECT_EQ(capture->receive_until({}, Clock::now() + 300ms).status, ReceiveStatus::kTimedOut);
  painter.fill(1000, 100, 50, 50, 0x00ff00);
  auto got = capture->receive_until({}, Clock::now() + 2s);
  ASSERT_EQ(got.status, ReceiveStatus::kItem);
  EXPECT_EQ(got.item->width, 960u);
  const std::uint8_t* p = pixel(*got.item, 1000 - 960 + 10, 110);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0xff);
  EXPECT_EQ(p[2], 0);
}

// This platform's capture source for the monitor at `rect`, without a capture thread.
Result<std::unique_ptr<CaptureSource>> source_of(const DesktopRect& rect) {
  Monitor monitor;
  monitor.desktop_rect = rect;
  monitor.width = static_cast<std::uint32_t>(rect.right - rect.left);
  monitor.height = static_cast<std::uint32_t>(rect.bottom - rect.top);
  return platform_capture_source_factory()(monitor);
}

// Frames lend the source's shared-memory images instead of copies: frames held at once are
// different images that keep their own picture; a released image is grabbed into again; a frame
// stays readable after its source is gone; and a grab never fails for want of an image while
// the pipeline holds no more than it can.
TEST(X11Capture, FramesLendPooledImagesThatOutliveTheSource) {
  auto source = source_of({0, 0, 1920, 1080});
  ASSERT_TRUE(source) << source.error();
  Painter painter;
  std::vector<CapturedFrame> held;
  for (unsigned long i = 0; i < kFrameChannelCapacity + 1; ++i) {
    painter.fill(0, 0, 16, 16, 0x010000 * (i + 1));
    auto grabbed = (*source)->grab(true);
    ASSERT_EQ(grabbed.status, GrabStatus::kFrame) << grabbed.error;
    ASSERT_TRUE(grabbed.frame.lease);
    held.push_back(std::move(grabbed.frame));
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(pixel(held[i], 4, 4)[2], i + 1) << "frame " << i << " kept its own picture";
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[i].pixels(), held[j].pixels());
  }
  const std::uint8_t* released = held.front().pixels();
  held.erase(held.begin());
  auto again = (*source)->grab(true);
  ASSERT_EQ(again.status, GrabStatus::kFrame) << again.error;
  EXPECT_EQ(again.frame.pixels(), released);

  painter.fill(0, 0, 16, 16, 0x00ff00);
  auto last = (*source)->grab(true);
  ASSERT_EQ(last.status, GrabStatus::kFrame) << last.error;
  source->reset();
  EXPECT_EQ(pixel(last.frame, 4, 4)[1], 0xff);
}

bool holds(const std::optional<FrameRect>& outer, const FrameRect& inner) {
  return outer && outer->left <= inner.left && outer->top <= inner.top &&
         outer->left + outer->width >= inner.left + inner.width &&
         outer->top + outer->height >= inner.top + inner.height;
}

// A frame says which part of its monitor changed since the previous grab, in the monitor's own
// pixels; a refresh, and the first frame a capture delivers, say nothing (anything may differ).
TEST(X11Capture, FramesSayWhatChanged) {
  auto source = source_of({960, 0, 1920, 1080});  // the right half of the screen
  ASSERT_TRUE(source) << source.error();
  Painter painter;
  (void)(*source)->grab(true);
  painter.fill(1000, 100, 50, 20, 0x00ff00);
  painter.fill(10, 10, 20, 20, 0xff0000);  // on the other monitor
  auto grabbed = (*source)->grab(false);
  ASSERT_EQ(grabbed.status, GrabStatus::kFrame) << grabbed.error;
  EXPECT_EQ(grabbed.frame.changed, (FrameRect{40, 100, 50, 20}));
  painter.fill(900, 500, 100, 10, 0x0000ff);  // across the monitors' edge
  grabbed = (*source)->grab(false);
  ASSERT_EQ(grabbed.status, GrabStatus::kFrame) << grabbed.error;
  EXPECT_EQ(grabbed.frame.changed, (FrameRect{0, 500, 40, 10}));
  // Each repaint is seen landing while an earlier one waits to be grabbed, and the grab after
  // them still tells all that changed.
  CaptureControl wake;
  painter.fill(1000, 100, 10, 10, 0xff00ff);
  (*source)->watch_changes(Clock::now() + 5s, wake, true);
  const auto first = (*source)->change_landed_at();
  ASSERT_TRUE(first);
  painter.fill(1800, 900, 10, 10, 0xffff00);
  (*source)->watch_changes(Clock::now() + 5s, wake, true);
  const auto second = (*source)->change_landed_at();
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first) << "the second repaint was noticed on its own";
  grabbed = (*source)->grab(false);
  ASSERT_EQ(grabbed.status, GrabStatus::kFrame) << grabbed.error;
  EXPECT_EQ(grabbed.frame.changed, (FrameRect{40, 100, 810, 810}));
  EXPECT_EQ((*source)->change_landed_at(), std::nullopt);
  painter.fill(1500, 700, 10, 10, 0x00ffff);
  grabbed = (*source)->grab(true);
  ASSERT_EQ(grabbed.status, GrabStatus::kFrame) << grabbed.error;
  EXPECT_EQ(grabbed.frame.changed, std::nullopt);
  source->reset();

  auto capture = start_capture(30, 0);
  ASSERT_TRUE(capture) << capture.error();
  auto next_frame = [&](int x) {
    for (int i = 0; i < 50; ++i) {
      painter.fill(x, 300, 8, 8, 0x010101 * static_cast<unsigned long>(i));
      auto got = capture->receive_until({}, Clock::now() + 100ms);
      if (got.status == ReceiveStatus::kItem) return std::move(*got.item);
    }
    ADD_FAILURE() << "no frame";
    return CapturedFrame{};
  };
  EXPECT_EQ(next_frame(100).changed, std::nullopt);
  settle(*capture);
  EXPECT_TRUE(holds(next_frame(600).changed, FrameRect{600, 300, 8, 8}));
}

TEST(X11Capture, ReleaseStopsTheThreadWithinOneInterval) {
  auto capture = start_capture(1, 0);
  ASSERT_TRUE(capture);
  (void)capture->receive_until({}, Clock::now() + 200ms);  // the thread is now between rounds
  const auto t0 = Clock::now();
  { auto released = std::move(capture).value(); }
  EXPECT_LT(Clock::now() - t0, 1s);
}

// The whole native path: capture → pump → OpenH264 → frame queue → drain → sink. The first sample
// is an IDR picture of the monitor's size; switching to a missing monitor ends pump and drain.
TEST(X11Capture, PumpDeliversDecodableSamplesAndEndsOnMissingMonitor) {
  struct Sink final : SampleSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedSample> samples;
    Result<void> write_sample(EncodedSample s) override {
      {
        std::lock_guard lock(mutex);
        samples.push_back(std::move(s));
      }
      changed.notify_all();
      return {};
    }
  };
  LogLines logs;
  set_openh264_dll_path(kOpenH264LibraryName);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  boost::asio::thread_pool blocking(1);
  auto sink = std::make_shared<Sink>();
  auto queue = std::make_shared<SampleQueue>(io.get_executor());
  boost::asio::co_spawn(io, drain_samples(queue, sink), boost::asio::detached);

  PumpContext context;
  context.monitor_cell = selected_monitor_cell();
  context.target_bitrate = make_target_bitrate_cell(5'000'000);
  context.samples = queue;
  auto pump = CapturePump::start(blocking.get_executor(), context);

  Painter painter;
  {
    std::unique_lock lock(sink->mutex);
    for (unsigned i = 0; sink->samples.size() < 3 && i < 200; ++i) {
      lock.unlock();
      painter.fill(static_cast<int>(50 + i * 8), 300, 40, 40, 0x3366cc);
      lock.lock();
      sink->changed.wait_for(lock, 20ms);
    }
    ASSERT_GE(sink->samples.size(), 3u);
    EXPECT_TRUE(sink->samples[0].keyframe);
    const auto types = test::nal_types(sink->samples[0].data);
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
    test::H264TestDecoder decoder;
    auto decoded = decoder.decode(sink->samples[0].data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 1920);
    EXPECT_EQ(decoded->height, 1080);
  }

  context.monitor_cell->store(7);
  pump->wait_ended();
  EXPECT_TRUE(logs.contains(log::Level::info, "[webrtc] switching capture monitor 0 → 7"));
  EXPECT_TRUE(logs.contains(log::Level::error, "Capture loop error: Monitor not found"));
  EXPECT_TRUE(logs.contains(log::Level::info, "[webrtc] capture pump exit (channel closed)"));
  guard.reset();
  runtime.join();  // the drain task ended, so the runtime ran dry
  EXPECT_TRUE(logs.contains(log::Level::info, "[webrtc] write_sample drain exit"));
  EXPECT_EQ(active_monitor_index().load(), 7u);
  active_monitor_index().store(0);
}

}  // namespace
}  // namespace veltrun
