// The frame rate a session's pump encodes at, and when it may start the next encode.
#include <gtest/gtest.h>

#include <vector>

#include "media/frame_pacer.hpp"

namespace veltrun {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

struct RateCase {
  const char* name;
  std::uint32_t refresh_hz, setting_fps, viewer_fps;
  std::uint32_t want;
};

class PacedFps : public testing::TestWithParam<RateCase> {};

TEST_P(PacedFps, IsTheSmallestBound) {
  const RateCase& c = GetParam();
  EXPECT_EQ(paced_fps(c.refresh_hz, c.setting_fps, c.viewer_fps), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacedFps,
    testing::Values(RateCase{"unknown_refresh_is_assumed_60", 0, 0, 0, 60},
                    RateCase{"setting_bounds_a_fast_monitor", 144, 60, 0, 60},
                    RateCase{"slow_monitor_bounds_the_setting", 30, 60, 0, 30},
                    RateCase{"no_setting_follows_the_monitor", 75, 0, 0, 75},
                    RateCase{"viewer_bound_wins_when_lower", 60, 60, 15, 15},
                    RateCase{"viewer_bound_above_monitor_ignored", 60, 0, 200, 60},
                    RateCase{"setting_below_unknown_refresh", 0, 24, 0, 24},
                    RateCase{"never_below_one", 1, 1, 1, 1}),
    [](const testing::TestParamInfo<RateCase>& param) { return param.param.name; });

// One step of a pacer's life: an encode starts `at` (from a fixed origin); the pacer then names
// the next earliest start and the gap it reports for this one.
struct Step {
  Clock::duration at;
  Clock::duration gap;         // what started() returns
  Clock::duration next_after;  // next_start() - origin afterwards
};

struct PacerCase {
  const char* name;
  std::uint32_t fps;
  std::vector<Step> steps;
};

class Pacer : public testing::TestWithParam<PacerCase> {};

TEST_P(Pacer, NextStartAndGaps) {
  const PacerCase& c = GetParam();
  FramePacer pacer(c.fps);
  EXPECT_EQ(pacer.next_start(), Clock::time_point{}) << "the first frame goes at once";
  const Clock::time_point origin = Clock::now();
  for (const Step& step : c.steps) {
    EXPECT_EQ(pacer.started(origin + step.at), step.gap);
    EXPECT_EQ(pacer.next_start() - origin, step.next_after);
  }
}

constexpr Clock::duration kSixtieth = std::chrono::duration_cast<Clock::duration>(1s) / 60;

INSTANTIATE_TEST_SUITE_P(
    Cases, Pacer,
    testing::Values(
        // A busy screen at 60: starts one interval apart, a frame may come an eighth early.
        PacerCase{"steady_60", 60,
                  {{0ms, kSixtieth, kSixtieth - kSixtieth / 8},
                   {kSixtieth, kSixtieth, 2 * kSixtieth - kSixtieth / 8}}},
        // An encoder slower than the interval: the next start is already due when it ends, so
        // frames go back to back at the encoder's pace.
        PacerCase{"slow_encoder", 60,
                  {{0ms, kSixtieth, kSixtieth - kSixtieth / 8}, {40ms, 40ms, 40ms + kSixtieth - kSixtieth / 8}}},
        // A change after a still spell: the gap is capped at one second.
        PacerCase{"after_still_screen", 10, {{0ms, 100ms, 87500us}, {5s, 1s, 5s + 87500us}}},
        PacerCase{"one_a_second", 1, {{0ms, 1s, 875ms}, {875ms, 875ms, 1750ms}}}),
    [](const testing::TestParamInfo<PacerCase>& param) { return param.param.name; });

// A new rate applies from the previous start on.
TEST(PacerRate, ChangeAppliesToTheNextStart) {
  FramePacer pacer(60);
  const Clock::time_point t = Clock::now();
  (void)pacer.started(t);
  pacer.set_fps(10);
  EXPECT_EQ(pacer.fps(), 10u);
  EXPECT_EQ(pacer.interval(), 100ms);
  EXPECT_EQ(pacer.next_start(), t + 87500us);
  pacer.set_fps(0);
  EXPECT_EQ(pacer.fps(), 1u);
}

// The encoder's CPU cost spaces the pictures out once it would exceed its share of a core.
struct CostCase {
  const char* name;
  std::uint32_t fps;
  double share;
  std::vector<Clock::duration> costs;
  Clock::duration pace;
  std::uint32_t capture_fps;  // the captures worth taking at that pace
};

class PacerCost : public testing::TestWithParam<CostCase> {};

TEST_P(PacerCost, BoundsThePace) {
  const CostCase& c = GetParam();
  FramePacer pacer(c.fps, c.share);
  for (const Clock::duration cost : c.costs) pacer.encoded(cost);
  EXPECT_EQ(pacer.pace(), c.pace);
  EXPECT_EQ(pacer.capture_fps(), c.capture_fps);
  const Clock::time_point t = Clock::now();
  (void)pacer.started(t);
  EXPECT_EQ(pacer.next_start(), t + c.pace - pacer.interval() / 8);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacerCost,
                         testing::Values(CostCase{"not_measured_yet", 60, 0.5, {}, kSixtieth, 60},
                                         CostCase{"cheap_encode_keeps_the_rate", 60, 0.5, {5ms}, kSixtieth, 60},
                                         CostCase{"costly_encode_within_half_a_core", 60, 0.5, {15ms}, 30ms, 33},
                                         CostCase{"a_whole_core_allowed", 60, 1.0, {25ms}, 25ms, 40},
                                         CostCase{"no_share_no_bound", 60, 0, {100ms}, kSixtieth, 60},
                                         // A key frame among cheap ones moves the average a quarter of the way.
                                         CostCase{"one_slow_picture_is_averaged", 60, 0.5, {16ms, 40ms}, 44ms, 22},
                                         // A clock in coarse ticks reads 0 for some pictures: a reading like any other.
                                         CostCase{"a_zero_reading_counts", 60, 0.5, {0ms, 40ms}, 20ms, 50},
                                         CostCase{"never_slower_than_one_a_second", 60, 0.5, {2s}, 1s, 1},
                                         CostCase{"slow_setting_is_not_sped_up", 1, 0.5, {2s}, 1s, 1}),
                         [](const testing::TestParamInfo<CostCase>& param) { return param.param.name; });

TEST(EncoderShare, AnEighthOfTheCoresAtLeastFourTenthsOfACore) {
  EXPECT_EQ(encoder_cpu_share(1), 0.4);
  EXPECT_EQ(encoder_cpu_share(2), 0.4);
  EXPECT_EQ(encoder_cpu_share(4), 0.5);
  EXPECT_EQ(encoder_cpu_share(16), 2.0);
}

}  // namespace
}  // namespace veltrun
