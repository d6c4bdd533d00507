#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/monitor_commands.hpp"
#include "core/log.hpp"

namespace veltrun {
namespace {

using test::CommandFixture;
using test::FakeMonitorBackend;

class MonitorCommands : public CommandFixture {};

TEST_F(MonitorCommands, SwitchTargetTable) {
  struct Case {
    Json target;
    std::optional<std::size_t> selected;  // nullopt: answers null
  };
  const std::vector<Case> cases = {
      {"screen:1:0", 1},   {"screen:0:0", 0},  {"screen:7:0", std::nullopt},
      {"1", 0},            {"screen:1", 1},    {"screen:+1:0", 1},
      {"screen::0", 0},    {"screen:x:0", 0},  {"screen: 1:0", 0},
      {"screen:-1:0", 0},  {"screen:++1:0", 0}, {"screen:99999999999999999999999:0", 0},
      {":1", 1},           {"", 0},
      {1, 1},              {0, 0},             {2, std::nullopt},
      {-1, 0},             {1.5, 0},           {1.0, 0},
      {true, 0},           {nullptr, 0},       {Json::array({1}), 0},
      {Json{{"index", 1}}, 0},
  };
  for (const auto& c : cases) {
    context_.state->monitor_index->store(1);
    active_monitor_index().store(1);
    auto r = call("switch_monitor", {{"target", c.target}});
    ASSERT_TRUE(r) << c.target.dump();
    if (!c.selected) {
      EXPECT_TRUE(r->is_null()) << c.target.dump();
      EXPECT_EQ(context_.state->monitor_index->load(), 1u) << "selection kept for " << c.target.dump();
      EXPECT_EQ(active_monitor_index().load(), 1u);
      continue;
    }
    const std::size_t i = *c.selected;
    const Json expected = {{"sourceId", "screen:" + std::to_string(i) + ":0"},
                           {"name", i == 0 ? "주 모니터" : "모니터 2"},
                           {"index", i}};
    EXPECT_EQ(*r, expected) << c.target.dump();
    EXPECT_EQ(context_.state->monitor_index->load(), i) << c.target.dump();
    EXPECT_EQ(active_monitor_index().load(), i) << c.target.dump();
  }
}

TEST_F(MonitorCommands, RecordsInEnumerationOrderWithMembersInOrder) {
  auto r = call("get_monitors");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"([{"id":0,"index":0,"sourceId":"screen:0:0","name":"주 모니터","width":1920,"height":1080,"isPrimary":true},)"
            R"({"id":1,"index":1,"sourceId":"screen:1:0","name":"모니터 2","width":1920,"height":1080,"isPrimary":false}])");

  auto s = call("get_screen_sources");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(), R"([{"id":"screen:0:0","name":"주 모니터","thumbnail":""},)"
                       R"({"id":"screen:1:0","name":"모니터 2","thumbnail":""}])");
}

class NoMonitors : public CommandFixture {
 protected:
  NoMonitors() : CommandFixture({}) {}
};

TEST_F(NoMonitors, SwitchAnswersNullAndListsAreEmpty) {
  auto r = call("switch_monitor", {{"target", "screen:0:0"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(*call("get_monitors"), Json::array());
}

TEST(MonitorEnumeration, DerivesNumberingNamesAndSizes) {
  FakeMonitorBackend backend(
      {{{-1920, 0, 0, 1080}, "left"}, {{0, 0, 2560, 1440}, "main", 144}, {{2560, 0, 3840, 1024}, "c"}});
  auto list = enumerate_monitors(backend);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "주 모니터");
  EXPECT_EQ((*list)[0].width, 1920u);  // negative desktop position
  EXPECT_EQ((*list)[0].height, 1080u);
  EXPECT_TRUE((*list)[0].primary);
  EXPECT_EQ((*list)[1].source_id, "screen:1:0");
  EXPECT_EQ((*list)[1].name, "모니터 2");
  EXPECT_FALSE((*list)[1].primary);
  EXPECT_EQ((*list)[2].name, "모니터 3");
  EXPECT_EQ((*list)[2].output_name, "c");
  EXPECT_EQ((*list)[0].refresh_hz, 0u);  // unknown
  EXPECT_EQ((*list)[1].refresh_hz, 144u);
}

TEST(MonitorEnumeration, FailureBecomesEmptyListWithWarning) {
  FakeMonitorBackend backend({}, "no display");
  std::vector<std::string> lines;
  log::configure_for_tests("warn", [&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  EXPECT_TRUE(list_monitors_or_empty(backend).empty());
  log::configure_for_tests("", nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[capture] Display::all failed: no display"});
}

}  // namespace
}  // namespace veltrun
