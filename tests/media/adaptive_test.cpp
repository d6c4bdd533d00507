// The adaptive classifier: tick sequences with a fake statistics source.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "media/adaptive.hpp"

namespace veltrun {
namespace {

using Report = std::vector<RemoteInboundRtpStats>;

RemoteInboundRtpStats entry(double rtt_ms, double loss = 0) { return {rtt_ms / 1000.0, 0, 0, loss}; }

class Logs {
 public:
  Logs() {
    log::configure_for_tests("trace", [this](log::Level, std::string_view, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines.emplace_back(m);
    });
  }
  ~Logs() { log::configure_for_tests("", nullptr); }
  std::mutex mutex_;
  std::vector<std::string> lines;
};

struct Step {
  Report report;
  NetworkClass want;
  std::uint32_t want_cell;
};

void run_steps(const std::vector<Step>& steps, const char* name, BitrateClassifier& c, TargetBitrateCell& cell) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    c.on_report(steps[i].report);
    EXPECT_EQ(c.current(), steps[i].want) << name << ", tick " << i + 1;
    EXPECT_EQ(cell.load(), steps[i].want_cell) << name << ", tick " << i + 1;
  }
}

std::vector<Step> repeat(Report report, std::size_t n, NetworkClass want, std::uint32_t cell) {
  return std::vector<Step>(n, Step{std::move(report), want, cell});
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

constexpr auto kLan = NetworkClass::kLan;
constexpr auto kGood = NetworkClass::kWifiGood;
constexpr auto kBad = NetworkClass::kWifiBad;
constexpr auto kCrit = NetworkClass::kCritical;
constexpr std::uint32_t kCeiling = 5'000'000;

TEST(AdaptiveClassifier, EdgeCaseTable) {
  const Report lan{entry(2)};
  const Report bad{entry(10, 0.05)};  // loss decides: class 2
  const Report critical{entry(150)};
  const Report no_rtt{{std::nullopt, 0.0, 0, 0.0}};
  const Report averaged{{std::nullopt, 0.45, 3, 0.0}};  // 150 ms
  const Report lan_negative_loss{entry(2, -0.5)};
  const std::vector<Step> to_lan{{lan, kGood, kCeiling}, {lan, kGood, kCeiling}, {lan, kLan, kCeiling}};
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three LAN ticks", {{lan, kGood, kCeiling}, {lan, kGood, kCeiling}, {lan, kLan, kCeiling}}},
      {"LAN then critical at once", concat({to_lan, {{critical, kCrit, 1'200'000}}})},
      {"loss gives WiFi-bad", concat({repeat(bad, 2, kGood, kCeiling), {{bad, kBad, 2'500'000}}})},
      {"0 0 2 0 0 0",
       {{lan, kGood, kCeiling}, {lan, kGood, kCeiling}, {bad, kGood, kCeiling}, {lan, kGood, kCeiling},
        {lan, kGood, kCeiling}, {lan, kLan, kCeiling}}},
      {"300 LAN, critical, LAN", concat({to_lan, repeat(lan, 297, kLan, kCeiling), {{critical, kCrit, 1'200'000}},
                                         {{lan, kLan, kCeiling}}})},
      {"averaged round-trip time", {{averaged, kCrit, 1'200'000}}},
      {"no usable entry", {{{}, kGood, kCeiling}, {no_rtt, kGood, kCeiling}}},
      {"last qualifying entry decides", {{{entry(150), entry(2), {std::nullopt, 0.0, 0, 0.9}}, kGood, kCeiling}}},
      {"negative loss counts as none",
       {{lan_negative_loss, kGood, kCeiling}, {lan_negative_loss, kGood, kCeiling}, {lan_negative_loss, kLan, kCeiling}}},
  };
  for (const auto& c : cases) {
    auto cell = make_target_bitrate_cell(kCeiling);
    BitrateClassifier classifier(kCeiling, cell);
    run_steps(c.steps, c.name, classifier, *cell);
  }
}

TEST(AdaptiveClassifier, EmptyReportChangesNothingAndLogsSwitches) {
  Logs logs;
  auto cell = make_target_bitrate_cell(kCeiling);
  BitrateClassifier c(kCeiling, cell);
  c.on_report({entry(2)});
  c.on_report({});
  EXPECT_EQ(c.candidate(), kLan);
  EXPECT_EQ(c.streak(), 1);
  c.on_report({entry(2)});
  c.on_report({entry(2)});
  c.on_report({entry(150)});
  EXPECT_EQ(logs.lines, (std::vector<std::string>{"[adaptive] WiFi-good → LAN (5000 kbps)",
                                                  "[adaptive] LAN → critical (1200 kbps)"}));
}

// The task: its first tick comes at once; stop() cancels it and the runtime runs dry.
TEST(AdaptiveClassifier, TaskTicksAtOnceAndStops) {
  struct Source final : StatsSource {
    int calls = 0;
    boost::asio::awaitable<Report> remote_inbound_rtp() override {
      ++calls;
      co_return Report{entry(150)};
    }
  };
  Logs logs;
  boost::asio::io_context io;
  auto source = std::make_shared<Source>();
  auto cell = make_target_bitrate_cell(kCeiling);
  auto task = AdaptiveClassifierTask::start(io.get_executor(), source, cell, kCeiling);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(cell->load(), 1'200'000u);
  task->stop();
  io.restart();
  io.run();  // returns only when the task has ended
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(logs.lines.front(), "[adaptive] classifier started (ceiling 5000 kbps)");
}

}  // namespace
}  // namespace veltrun
