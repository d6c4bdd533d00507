#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/signaling_emitter.hpp"
#include "core/log.hpp"

namespace veltrun {
namespace {

using test::CommandFixture;

class DesktopCommands : public CommandFixture {
 protected:
  void capture_log(const char* filter) {
    log::configure_for_tests(filter, [this](log::Level, std::string_view, std::string_view m) {
      lines_.emplace_back(m);
    });
  }
  void TearDown() override { log::configure_for_tests("", nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(DesktopCommands, ClipboardFileCommandsGiveTheirFixedAnswers) {
  EXPECT_TRUE(call("clipboard_get_files")->is_null());

  capture_log("warn");
  EXPECT_TRUE(call("clipboard_receive_file", {{"fileName", "a.txt"}, {"data", "aGk="}})->is_null());
  EXPECT_EQ(lines_.size(), 1u);

  for (const Json& args : {Json{{"fileName", "a"}, {"data", "b"}}, Json{{"fileName", "a"}, {"data", "b"}, {"folder", nullptr}},
                           Json{{"fileName", "a"}, {"data", "b"}, {"folder", "/tmp"}}}) {
    auto r = call("clipboard_save_file", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not yet implemented");
  }
}

TEST_F(DesktopCommands, OpenDevtoolsNeedsTheMainWindow) {
  EXPECT_TRUE(call("open_devtools")->is_null());
  EXPECT_EQ(shell_->devtools_opened, std::vector<std::string>{"main"});
  shell_->has_main = false;
  auto r = call("open_devtools");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "main window not found");
  EXPECT_EQ(shell_->devtools_opened.size(), 1u);
}

TEST_F(DesktopCommands, SetAutoLaunchAnswersTheRequestedState) {
  EXPECT_EQ(*call("set_auto_launch", {{"enabled", true}}), Json(true));
  EXPECT_EQ(*call("set_auto_launch", {{"enabled", false}}), Json(false));
}

TEST_F(DesktopCommands, SignalingEmitterEmitsUnchangedAndLogsOutcome) {
  capture_log("debug");
  SignalingEmitter emit(shell_);
  const Json offer = {{"type", "offer"}, {"sdp", "v=0"}};
  emit(offer);
  emit(Json{{"type", 5}});
  ASSERT_EQ(shell_->emitted.size(), 2u);
  EXPECT_EQ(shell_->emitted[0], (std::pair<std::string, Json>{"signaling-out", offer}));
  EXPECT_EQ(lines_[0], "[signaling-out] emitted type=offer");
  EXPECT_EQ(lines_[1], "[signaling-out] emitted type=?");

  shell_->emit_error = "window gone";
  emit(offer);
  EXPECT_EQ(lines_.back(), "[signaling-out] emit failed for type=offer: window gone");
}

}  // namespace
}  // namespace veltrun
