// The capture seam without a display: a source whose frames arrive on a thread of its own and
// are signalled through a condition variable sleeps while the screen is still, and a stop or a
// refresh request reaches it through the bell it arms; frame buffers come from a small pool.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/capture.hpp"
#include "media/frame_buffer_pool.hpp"
#include "support/fake_monitors.hpp"

namespace veltrun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the feeding thread and the capture thread share.
struct Feed {
  std::mutex mutex;
  std::condition_variable changed;
  int queued = 0;   // frames delivered by the feeding thread and not yet grabbed
  int waiting = 0;  // capture-thread waits in progress
  int rings = 0;
  int empty_grabs = 0;    // grabs that found nothing new
  int waits_entered = 0;  // waits for a change begun
  int deliveries = 0;
  int watching_for_next = 0;      // watches that end when a change lands, in progress
  int watches_for_next = 0;       // such watches begun
  Clock::duration age_at_look{};  // how long ago the waiting change landed, whenever the capture asks
  FrameBufferPool pool{kFrameBufferPoolSize};

  void deliver(int frames = 1) {
    {
      std::lock_guard lock(mutex);
      queued += frames;
      deliveries += frames;
    }
    changed.notify_all();
  }
  bool wait_for(auto ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, ready);
  }
};

// Waits for its next frame without a deadline of its own, so that nothing but a delivered frame
// or the wake's bell can end a wait: a capture that stops or refreshes proves the bell rang.
class ThreadFedSource final : public CaptureSource, public CaptureWake::Bell {
 public:
  // `tells`: the source says when its image changes, as the X11 one does.
  explicit ThreadFedSource(std::shared_ptr<Feed> feed, bool tells = false) : feed_(std::move(feed)), tells_(tells) {}

  [[nodiscard]] bool tells_changes() const override { return tells_; }
  [[nodiscard]] std::optional<Clock::time_point> change_landed_at() override {
    std::lock_guard lock(feed_->mutex);
    if (feed_->queued == 0) return std::nullopt;
    return Clock::now() - feed_->age_at_look;
  }

  void watch_changes(Clock::time_point deadline, CaptureWake& wake, bool until_change) override {
    const auto armed = wake.arm(*this);
    std::unique_lock lock(feed_->mutex);
    const int seen = feed_->deliveries;
    if (until_change) {
      ++feed_->watching_for_next;
      ++feed_->watches_for_next;
      feed_->changed.notify_all();
    }
    feed_->changed.wait_until(lock, deadline,
                              [&] { return wake.pending() || (until_change && feed_->deliveries != seen); });
    if (until_change) --feed_->watching_for_next;
  }

  GrabResult grab(bool refresh) override {
    std::lock_guard lock(feed_->mutex);
    if (feed_->queued == 0 && !refresh) {
      ++feed_->empty_grabs;
      return {};
    }
    if (feed_->queued > 0) --feed_->queued;
    auto pixels = feed_->pool.acquire(16);
    if (!pixels) return {GrabStatus::kFailed, {}, "every frame buffer is still in use"};
    pixels->writable()[0] = ++tag_;
    GrabResult out{GrabStatus::kFrame, {}, {}};
    out.frame.width = 2;
    out.frame.height = 2;
    out.frame.stride = 8;
    out.frame.lease = std::move(pixels);
    return out;
  }

  void wait_for_change(Clock::time_point, CaptureWake& wake) override {
    const auto armed = wake.arm(*this);
    std::unique_lock lock(feed_->mutex);
    ++feed_->waiting;
    ++feed_->waits_entered;
    feed_->changed.notify_all();
    feed_->changed.wait(lock, [&] { return feed_->queued > 0 || wake.pending(); });
    --feed_->waiting;
  }

  void ring() override {
    {
      std::lock_guard lock(feed_->mutex);
      ++feed_->rings;
    }
    feed_->changed.notify_all();
  }

 private:
  std::shared_ptr<Feed> feed_;
  bool tells_;
  std::uint8_t tag_ = 0;
};

CaptureHandle start_fed_capture(const std::shared_ptr<Feed>& feed, bool tells = false, std::uint32_t fps = 1000,
                                std::uint32_t refresh_hz = 0) {
  CaptureEnvironment env;
  auto monitors = test::FakeMonitorBackend::two_monitors();
  monitors[0].refresh_hz = refresh_hz;
  env.monitors = std::make_shared<test::FakeMonitorBackend>(std::move(monitors));
  env.make_source = [feed, tells](const Monitor&) -> Result<std::unique_ptr<CaptureSource>> {
    return std::unique_ptr<CaptureSource>(std::make_unique<ThreadFedSource>(feed, tells));
  };
  auto started = start_capture(fps, 0, std::move(env));
  EXPECT_TRUE(started);
  return std::move(started).value();
}

TEST(CaptureWake, StillSourceWakesForFramesRefreshesAndStop) {
  auto feed = std::make_shared<Feed>();
  {
    CaptureHandle capture = start_fed_capture(feed);
    ASSERT_TRUE(feed->wait_for([&] { return feed->waiting == 1; }));

    feed->deliver();  // from "the stream's thread"
    auto first = capture.receive_until({}, Clock::now() + 5s);
    ASSERT_EQ(first.status, ReceiveStatus::kItem);
    EXPECT_EQ(first.item->pixels()[0], 1);

    ASSERT_TRUE(feed->wait_for([&] { return feed->waiting == 1; }));
    capture.request_refresh();  // a still screen: only the bell ends the wait
    auto refreshed = capture.receive_until({}, Clock::now() + 5s);
    ASSERT_EQ(refreshed.status, ReceiveStatus::kItem);
    EXPECT_EQ(refreshed.item->pixels()[0], 2);

    ASSERT_TRUE(feed->wait_for([&] { return feed->waiting == 1; }));
  }  // released while the source waits: the stop rings the bell and the thread is joined
  EXPECT_EQ(feed->waiting, 0);
  EXPECT_GE(feed->rings, 2);
}

// A source that tells when its image changes is grabbed as a change lands: after a frame the
// capture waits for the next change rather than grabbing at the tick and finding nothing; a change
// already waiting at the tick is grabbed then, without a wait.
TEST(CaptureWake, ASourceThatTellsIsGrabbedAsTheChangeLands) {
  auto feed = std::make_shared<Feed>();
  CaptureHandle capture = start_fed_capture(feed, true, 100);
  ASSERT_TRUE(feed->wait_for([&] { return feed->waiting == 1; }));
  int empty_before = 0, waits_before = 0;
  {
    std::lock_guard lock(feed->mutex);
    empty_before = feed->empty_grabs;
    waits_before = feed->waits_entered;
  }
  feed->deliver();
  ASSERT_EQ(capture.receive_until({}, Clock::now() + 5s).status, ReceiveStatus::kItem);
  ASSERT_TRUE(feed->wait_for([&] { return feed->waits_entered == waits_before + 1 && feed->waiting == 1; }));
  {
    std::lock_guard lock(feed->mutex);
    EXPECT_EQ(feed->empty_grabs, empty_before);
  }

  feed->deliver(2);  // the second is waiting when the first's round ends
  for (int i = 0; i < 2; ++i) ASSERT_EQ(capture.receive_until({}, Clock::now() + 5s).status, ReceiveStatus::kItem);
  ASSERT_TRUE(feed->wait_for([&] { return feed->waits_entered >= waits_before + 2 && feed->waiting == 1; }));
  EXPECT_EQ(capture.receive_until({}, Clock::now() + 50ms).status, ReceiveStatus::kTimedOut);
  std::lock_guard lock(feed->mutex);
  EXPECT_EQ(feed->waits_entered, waits_before + 2);
  EXPECT_EQ(feed->empty_grabs, empty_before);
}

// A change that waits at the end of a round is grabbed at the tick while it is fresh. When it
// would be older there than the wait for the screen's next repaint (one refresh period after it
// landed), that repaint is waited for and grabbed instead. A 1 Hz monitor stretches the round to a
// second, so that only the ages decide, not the scheduler.
TEST(CaptureWake, AChangeGrownOldByTheTickWaitsForTheNextRepaint) {
  auto feed = std::make_shared<Feed>();
  CaptureHandle capture = start_fed_capture(feed, true, 60, 1);
  ASSERT_TRUE(feed->wait_for([&] { return feed->waiting == 1; }));
  feed->deliver();
  ASSERT_EQ(capture.receive_until({}, Clock::now() + 5s).status, ReceiveStatus::kItem);

  {
    std::lock_guard lock(feed->mutex);
    feed->age_at_look = 850ms;  // at the tick 1 s after the grab, the repaint due 150 ms later saves more
  }
  feed->deliver();
  ASSERT_TRUE(feed->wait_for([&] { return feed->watching_for_next == 1; }));
  EXPECT_EQ(capture.receive_until({}, Clock::now() + 10ms).status, ReceiveStatus::kTimedOut);
  {
    std::lock_guard lock(feed->mutex);
    feed->age_at_look = 0ms;  // the next round finds a change that has just landed
  }
  feed->deliver();  // the repaint: grabbed as it lands
  ASSERT_EQ(capture.receive_until({}, Clock::now() + 5s).status, ReceiveStatus::kItem);

  ASSERT_EQ(capture.receive_until({}, Clock::now() + 5s).status, ReceiveStatus::kItem);  // at the tick
  std::lock_guard lock(feed->mutex);
  EXPECT_EQ(feed->watches_for_next, 1);
}

TEST(CaptureWake, BellRingsOnlyWhileArmed) {
  struct CountingBell final : CaptureWake::Bell {
    int rings = 0;
    void ring() override { ++rings; }
  };
  CountingBell bell;
  CaptureControl control;
  EXPECT_FALSE(control.pending());
  {
    const auto armed = control.arm(bell);
    control.request_refresh();
    EXPECT_EQ(bell.rings, 1);
  }
  EXPECT_TRUE(control.pending());
  EXPECT_TRUE(control.take_refresh());
  EXPECT_FALSE(control.pending());
  control.stop();  // the guard has ended: the bell (which may be gone by now) is not rung
  EXPECT_EQ(bell.rings, 1);
  EXPECT_TRUE(control.pending());
  EXPECT_FALSE(control.running());
}

TEST(FrameBufferPool, ReusesAFewBuffersAndOutlivesThePool) {
  auto pool = std::make_unique<FrameBufferPool>(2);
  auto a = pool->acquire(8'294'400);  // one 1920 × 1080 BGRA image
  auto b = pool->acquire(8'294'400);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->data(), b->data());
  EXPECT_FALSE(pool->acquire(8'294'400)) << "every buffer is lent";

  const std::uint8_t* released = a->data();
  a.reset();
  auto again = pool->acquire(8'294'400);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), released) << "a released buffer is grabbed into again";
  EXPECT_EQ(pool->allocated(), 2u);

  auto smaller = std::move(again);
  smaller.reset();
  auto resized = pool->acquire(16);  // a mode change: the free buffer is resized, not added
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->size(), 16u);
  EXPECT_EQ(pool->allocated(), 2u);

  b->writable()[0] = 42;
  pool.reset();
  EXPECT_EQ(b->data()[0], 42) << "a lent buffer stays valid after its pool is gone";
}

}  // namespace
}  // namespace veltrun
