// Windows capture: GDI capture of a pattern drawn by a test window, the platform's source (which
// falls back to GDI where duplication is unavailable, as under Wine), and the fallback decision.
#include <windows.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "media/capture_win.hpp"
#include "platform/monitors.hpp"
#include "test_window.hpp"

namespace veltrun {
namespace {

// No two of these colours are equal, so a swapped or shifted quadrant fails the exact comparisons
// below. Exchanged red and blue bytes show up too: kRed would read as (20, 20, 220), which is
// neither kRed nor kBlue.
constexpr COLORREF kRed = RGB(220, 20, 20);
constexpr COLORREF kGreen = RGB(20, 200, 40);
constexpr COLORREF kBlue = RGB(30, 40, 210);
constexpr COLORREF kWhite = RGB(250, 250, 250);

// The first monitor listed stands for the primary one. A failed or empty listing gives a default
// Monitor instead of an error, so callers check its width before they use it.
Monitor primary_monitor() {
  auto backend = make_monitor_backend();
  auto monitors = enumerate_monitors(*backend);
  if (!monitors || monitors->empty()) return {};
  return monitors->front();
}

RECT rect_of(const Monitor& m) {
  return {m.desktop_rect.left, m.desktop_rect.top, m.desktop_rect.right, m.desktop_rect.bottom};
}

// The colour of the frame's pixel (x, y) as COLORREF (pixels are B, G, R, X).
COLORREF pixel(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  // Rows are stepped by stride, not by width * 4, because a source may pad them. With a stride of
  // 400, pixel (2, 3) starts at byte 3 * 400 + 2 * 4 = 1208. The widening to size_t comes before
  // the multiplication, so the offset is not computed in 32 bits.
  const std::uint8_t* p = frame.pixels() + std::size_t{y} * frame.stride + std::size_t{x} * 4;
  return RGB(p[2], p[1], p[0]);
}

// Samples the centre of each quadrant, far from the edges where colours meet. The order is top
// left, top right, bottom left, bottom right; a 1920x1080 frame is read at (480, 270), (1440,
// 270), (480, 810) and (1440, 810).
void expect_quadrants(const CapturedFrame& frame, std::array<COLORREF, 4> colours) {
  const std::uint32_t w = frame.width, h = frame.height;
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> centres = {
      {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pixel(frame, centres[i].first, centres[i].second), colours[i]) << "quadrant " << i;
  }
}

// Every test gets a new window that covers the whole monitor and shows the same starting pattern,
// so the quadrants of the monitor and of the window coincide.
class GdiCapture : public testing::Test {
 protected:
  void SetUp() override {
    monitor_ = primary_monitor();
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // monitor with a size and on a created window.
    ASSERT_GT(monitor_.width, 0u);
    window_ = std::make_unique<test::TestWindow>(rect_of(monitor_));
    ASSERT_TRUE(window_->created());
    window_->paint({kRed, kGreen, kBlue, kWhite});
  }

  // Grabs until a frame arrives (the window's pixels reach the screen asynchronously).
  GrabResult grab_frame(CaptureSource& source) {
    // The result is the last grab, whether or not it met the condition, so callers still check its
    // status. The status is tested before the pixel, as a result without a frame has no pixels to
    // read. The wait is for red in the top left, so this serves only the pattern painted in SetUp.
    GrabResult result;
    window_->pump_until([&] {
      result = source.grab(true);
      return result.status == GrabStatus::kFrame &&
             pixel(result.frame, monitor_.width / 4, monitor_.height / 4) == kRed;
    });
    return result;
  }

  Monitor monitor_;
  std::unique_ptr<test::TestWindow> window_;
};

TEST_F(GdiCapture, CapturesTheColourPatternOfAWindow) {
  auto source = make_gdi_source(monitor_);
  ASSERT_TRUE(source) << source.error();
  const auto result = grab_frame(**source);
  ASSERT_EQ(result.status, GrabStatus::kFrame) << result.error;
  EXPECT_EQ(result.frame.width, monitor_.width);
  EXPECT_EQ(result.frame.height, monitor_.height);
  // GDI rows are expected without padding: a width of 1920 gives a stride of 7680.
  EXPECT_EQ(result.frame.stride, monitor_.width * 4);
  EXPECT_EQ(result.frame.byte_size(), std::size_t{monitor_.width} * 4 * monitor_.height);
  expect_quadrants(result.frame, {kRed, kGreen, kBlue, kWhite});
}

TEST_F(GdiCapture, AStillScreenGivesNoFrameUntilItChangesOrARefreshIsAsked) {
  auto source = make_gdi_source(monitor_);
  ASSERT_TRUE(source) << source.error();
  // This frame is what the next grab is measured against: with nothing repainted since, a plain
  // grab has no news, while a requested refresh still delivers the picture.
  ASSERT_EQ(grab_frame(**source).status, GrabStatus::kFrame);
  EXPECT_EQ((*source)->grab(false).status, GrabStatus::kNoNewFrame);
  EXPECT_EQ((*source)->grab(true).status, GrabStatus::kFrame);

  // The reversed order changes the colour of every quadrant.
  window_->paint({kWhite, kBlue, kGreen, kRed});
  GrabResult changed;
  window_->pump_until([&] {
    // No refresh is asked for here, so a frame can only come from the source noticing the change.
    changed = (*source)->grab(false);
    return changed.status == GrabStatus::kFrame;
  });
  ASSERT_EQ(changed.status, GrabStatus::kFrame);
  window_->pump_until([&] {  // the repaint may reach the screen in more than one step
    auto next = (*source)->grab(false);
    // Only real frames replace the kept one. A grab without news would otherwise leave the pixel
    // check below with nothing to read.
    if (next.status == GrabStatus::kFrame) changed = std::move(next);
    return pixel(changed.frame, monitor_.width / 4, monitor_.height / 4) == kWhite;
  });
  expect_quadrants(changed.frame, {kWhite, kBlue, kGreen, kRed});
}

TEST_F(GdiCapture, TheMonitorsOwnPartOfTheDesktopIsCaptured) {
  // A monitor rectangle narrower than the screen: only its columns are in the frame.
  Monitor right_half = monitor_;
  // The left edge moves by the rounded-down half and the width takes the remainder, so an odd
  // width loses no column: 1921 splits into an offset of 960 and a width of 961.
  right_half.desktop_rect.left = monitor_.desktop_rect.left + static_cast<std::int32_t>(monitor_.width / 2);
  right_half.width = monitor_.width - monitor_.width / 2;
  auto source = make_gdi_source(right_half);
  ASSERT_TRUE(source) << source.error();
  GrabResult result;
  // The middle column of the half lies at three quarters of the monitor: for 1920 that is 960 +
  // 480 = 1440, the centre of the green and white quadrants. A capture that ignored the offset
  // would read column 960 instead.
  window_->pump_until([&] {
    result = (*source)->grab(true);
    return result.status == GrabStatus::kFrame &&
           pixel(result.frame, right_half.width / 2, monitor_.height / 4) == kGreen;
  });
  ASSERT_EQ(result.status, GrabStatus::kFrame);
  EXPECT_EQ(result.frame.width, right_half.width);
  EXPECT_EQ(pixel(result.frame, right_half.width / 2, 3 * monitor_.height / 4), kWhite);
}

TEST_F(GdiCapture, ThePlatformSourceCapturesWhetherOrNotDuplicationIsAvailable) {
  // Under Wine duplication answers E_NOTIMPL and GDI serves; on Windows duplication does.
  auto source = platform_capture_source_factory()(monitor_);
  ASSERT_TRUE(source) << source.error();
  const auto result = grab_frame(**source);
  ASSERT_EQ(result.status, GrabStatus::kFrame) << result.error;
  // Unlike the GDI test, this allows padded rows, since the source may be either kind.
  EXPECT_GE(result.frame.stride, monitor_.width * 4);
  expect_quadrants(result.frame, {kRed, kGreen, kBlue, kWhite});
}

TEST(DesktopDuplication, CreationEitherWorksOrSaysWhyWithTheSystemsCode) {
  const Monitor monitor = primary_monitor();
  ASSERT_GT(monitor.width, 0u);
  auto attempt = make_duplication_source(monitor);
  if (attempt.source) {
    EXPECT_EQ(attempt.code, 0);
  } else {
    EXPECT_NE(attempt.code, 0);
    EXPECT_NE(attempt.error.find("0x"), std::string::npos) << attempt.error;
    // Puts the reason into the test report, so a passing run still shows why duplication was
    // unavailable.
    RecordProperty("duplication_failure", attempt.error);
  }
}

TEST(DesktopDuplication, AMonitorWithoutOutputFailsCleanly) {
  Monitor ghost;
  ghost.output_name = "\\\\.\\DISPLAY99";
  ghost.width = ghost.height = 100;
  const auto attempt = make_duplication_source(ghost);
  EXPECT_FALSE(attempt.source);
  EXPECT_NE(attempt.code, 0);
}

// Fallback decision, with scripted sources.
struct Script {
  std::deque<GrabResult> grabs;  // answers in order; then "no new frame"
  bool lost_after_failure = false;
};

class ScriptedDuplication final : public DuplicationSource {
 public:
  explicit ScriptedDuplication(Script script) : script_(std::move(script)) {}
  GrabResult grab(bool) override {
    // The default result has to mean "no new frame"; WorkingDuplicationIsUsedAndGdiNeverBuilt
    // checks for that status once the script has run out.
    if (script_.grabs.empty()) return {};
    auto next = std::move(script_.grabs.front());
    script_.grabs.pop_front();
    // Set anew with each scripted answer, so lost() speaks of the latest one: a failure counts as
    // a loss only if the script says so, and a later frame clears it.
    lost_ = next.status == GrabStatus::kFailed && script_.lost_after_failure;
    return next;
  }
  [[nodiscard]] bool lost() const override { return lost_; }

 private:
  Script script_;
  bool lost_ = false;
};

// Its frames carry only a width and no pixels, so the tests may look at nothing else in them.
class TaggedSource final : public CaptureSource {
 public:
  explicit TaggedSource(std::uint32_t tag) : tag_(tag) {}
  GrabResult grab(bool) override { return frame(tag_); }
  static GrabResult frame(std::uint32_t tag) {
    GrabResult r{GrabStatus::kFrame, {}, {}};
    r.frame.width = tag;  // tells the sources apart
    return r;
  }

 private:
  std::uint32_t tag_;
};

constexpr std::uint32_t kFromDuplication = 1;
constexpr std::uint32_t kFromGdi = 2;
// The value does not fit a positive 32-bit integer; the cast gives the negative number, as an
// HRESULT is signed.
constexpr std::int32_t kNotImplemented = static_cast<std::int32_t>(0x80004001);
constexpr std::int32_t kAccessLost = static_cast<std::int32_t>(0x887A0026);

// Both factories capture this object's address, so it must stay in place and outlive the capture
// source. The tests declare it first, which destroys it last.
struct Factories {
  std::deque<DuplicationAttempt> duplications;  // answers of successive creations
  bool gdi_works = true;
  int duplication_calls = 0;
  int gdi_calls = 0;

  DuplicationFactory duplicate() {
    return [this](const Monitor&) {
      ++duplication_calls;
      // A creation beyond the scripted ones fails but is still counted, so the call counts reveal
      // an unexpected retry.
      if (duplications.empty()) return DuplicationAttempt{nullptr, kNotImplemented, "no more"};
      auto next = std::move(duplications.front());
      duplications.pop_front();
      return next;
    };
  }
  GdiFactory gdi() {
    return [this](const Monitor&) -> Result<std::unique_ptr<CaptureSource>> {
      ++gdi_calls;
      if (!gdi_works) return fail("no screen DC");
      return std::unique_ptr<CaptureSource>(std::make_unique<TaggedSource>(kFromGdi));
    };
  }
};

// A duplication that answers `results` in order, then "no new frame"; a failure among them is a
// loss when `lost_after_failure`.
template <class... R>
DuplicationAttempt working(bool lost_after_failure, R... results) {
  // The results are queued in argument order. For example, working(true, failure("access lost"))
  // fails its first grab, reports itself lost, and has nothing new after that.
  Script script;
  script.lost_after_failure = lost_after_failure;
  (script.grabs.push_back(std::move(results)), ...);
  return {std::make_unique<ScriptedDuplication>(std::move(script)), 0, {}};
}
GrabResult failure(const char* why) { return {GrabStatus::kFailed, {}, why}; }

TEST(CaptureFallback, DuplicationThatCannotBeCreatedLeavesTheCaptureToGdi) {
  Factories f;
  f.duplications.push_back({nullptr, kNotImplemented, "DuplicateOutput: Not implemented (0x80004001)"});
  auto source = make_fallback_source({}, f.duplicate(), f.gdi());
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ((*source)->grab(false).frame.width, kFromGdi);
  EXPECT_EQ((*source)->grab(false).frame.width, kFromGdi);
  // The one attempt was used up when the source was made; the two grabs added none.
  EXPECT_EQ(f.duplication_calls, 1);  // not tried again within this capture
  EXPECT_EQ(f.gdi_calls, 1);
}

TEST(CaptureFallback, WorkingDuplicationIsUsedAndGdiNeverBuilt) {
  Factories f;
  f.duplications.push_back(working(false, TaggedSource::frame(kFromDuplication)));
  auto source = make_fallback_source({}, f.duplicate(), f.gdi());
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->grab(false).frame.width, kFromDuplication);
  // A still screen is no reason to switch: the empty answer is passed on and GDI stays unbuilt.
  EXPECT_EQ((*source)->grab(false).status, GrabStatus::kNoNewFrame);
  EXPECT_EQ(f.gdi_calls, 0);
}

TEST(CaptureFallback, AFailureThatIsNotALossIsPassedOnAndTheDuplicationKept) {
  Factories f;
  f.duplications.push_back(working(false, failure("invalid call"), TaggedSource::frame(kFromDuplication)));
  auto source = make_fallback_source({}, f.duplicate(), f.gdi());
  ASSERT_TRUE(source);
  const auto failed = (*source)->grab(false);
  EXPECT_EQ(failed.status, GrabStatus::kFailed);
  EXPECT_EQ(failed.error, "invalid call");
  // The frame is second in the same script, so getting it proves that the first duplication object
  // is still in use.
  EXPECT_EQ((*source)->grab(false).frame.width, kFromDuplication);
  EXPECT_EQ(f.duplication_calls, 1);
}

TEST(CaptureFallback, ALostDuplicationIsRecreatedInTheSameRound) {
  Factories f;
  f.duplications.push_back(working(true, failure("access lost")));
  f.duplications.push_back(working(false, TaggedSource::frame(kFromDuplication)));
  auto source = make_fallback_source({}, f.duplicate(), f.gdi());
  ASSERT_TRUE(source);
  // One grab covers it all: the first duplication fails as lost, a second is created, and its
  // frame is returned. The caller never sees the failure.
  EXPECT_EQ((*source)->grab(false).frame.width, kFromDuplication);
  EXPECT_EQ(f.duplication_calls, 2);
  EXPECT_EQ(f.gdi_calls, 0);
}

TEST(CaptureFallback, ALostDuplicationThatCannotBeRecreatedHandsOverToGdi) {
  Factories f;
  f.duplications.push_back(working(true, failure("access lost")));
  f.duplications.push_back({nullptr, kAccessLost, "DuplicateOutput: access lost"});
  auto source = make_fallback_source({}, f.duplicate(), f.gdi());
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->grab(false).frame.width, kFromGdi);
  // The second grab shows that the handover lasts; the count of 2 is the first creation plus the
  // one failed recovery.
  EXPECT_EQ((*source)->grab(false).frame.width, kFromGdi);
  EXPECT_EQ(f.duplication_calls, 2);
}

TEST(CaptureFallback, NeitherSourceMeansNoCaptureAndBothReasonsAreGiven) {
  Factories f;
  f.gdi_works = false;
  f.duplications.push_back({nullptr, kNotImplemented, "DuplicateOutput: not implemented"});
  auto source = make_fallback_source({}, f.duplicate(), f.gdi());
  ASSERT_FALSE(source);
  // The error must contain the text of both failures, not just the last one.
  EXPECT_NE(source.error().find("not implemented"), std::string::npos) << source.error();
  EXPECT_NE(source.error().find("no screen DC"), std::string::npos) << source.error();
}

TEST(CaptureFallback, WhenRecoveryFailsCompletelyTheRoundFailsAndTheNextTriesAgain) {
  Factories f;
  f.gdi_works = false;
  f.duplications.push_back(working(true, failure("access lost")));
  f.duplications.push_back({nullptr, kAccessLost, "still lost"});
  f.duplications.push_back(working(false, TaggedSource::frame(kFromDuplication)));
  auto source = make_fallback_source({}, f.duplicate(), f.gdi());
  ASSERT_TRUE(source);
  // The loss, the failed second creation and the failed GDI creation all fall into this round. The
  // source must survive it, because the next grab makes the third creation and returns its frame.
  EXPECT_EQ((*source)->grab(false).status, GrabStatus::kFailed);
  EXPECT_EQ((*source)->grab(false).frame.width, kFromDuplication);
  EXPECT_EQ(f.duplication_calls, 3);
}

}  // namespace
}  // namespace veltrun
