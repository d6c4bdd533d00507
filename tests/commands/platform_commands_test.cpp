// The pages' platform operations go through the dispatcher like every other command: declared
// arguments are checked before the shell is asked, and window operations act on the calling window.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace veltrun {
namespace {

using test::CommandFixture;

class PlatformCommands : public CommandFixture {
 protected:
  CommandResult call_from(const std::string& window, std::string_view name, const Json& args = Json::object()) {
    std::optional<CommandResult> out;
    dispatcher_.invoke(
        name, args, io_.get_executor(), [&](CommandResult r) { out.emplace(std::move(r)); }, Caller{window});
    io_.restart();
    io_.run();
    if (!out) return fail("no reply");
    return std::move(*out);
  }
};

TEST_F(PlatformCommands, ArgumentsAreCheckedBeforeTheShellIsAsked) {
  struct Case {
    const char* command;
    Json args;
    const char* argument;
  };
  const std::vector<Case> cases = {
      {"platform.clipboard.write_text", Json::object(), "text"},
      {"platform.clipboard.write_text", {{"text", 5}}, "text"},
      {"platform.opener.open_url", {{"url", nullptr}}, "url"},
      {"platform.window.set_fullscreen", {{"value", "yes"}}, "value"},
      {"platform.window.set_fullscreen", Json::object(), "value"},
  };
  for (const auto& c : cases) {
    auto r = call_from("main", c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_NE(r.error().find(std::string("`") + c.command + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(std::string("`") + c.argument + "`"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(shell_->clipboard_text_value.empty());
  EXPECT_TRUE(shell_->opened_urls.empty());
  EXPECT_TRUE(shell_->window_actions.empty());
  EXPECT_EQ(call("platform.window.shrink").error(), not_found_error("platform.window.shrink"));
}

TEST_F(PlatformCommands, ClipboardTextAndAddressesReachTheShell) {
  EXPECT_TRUE(call("platform.clipboard.write_text", {{"text", "héllo ✓"}})->is_null());
  EXPECT_EQ(*call("platform.clipboard.read_text"), Json("héllo ✓"));
  EXPECT_TRUE(call("platform.opener.open_url", {{"url", "https://example.org"}})->is_null());
  EXPECT_EQ(shell_->opened_urls, std::vector<std::string>{"https://example.org"});
}

TEST_F(PlatformCommands, WindowOperationsActOnTheCallingWindow) {
  ASSERT_TRUE(call_from("main", "platform.window.minimize"));
  ASSERT_TRUE(call_from("session-overlay", "platform.window.toggle_maximize"));
  ASSERT_TRUE(call_from("main", "platform.window.set_fullscreen", {{"value", true}}));
  ASSERT_TRUE(call_from("main", "platform.window.set_fullscreen", {{"value", false}}));
  ASSERT_TRUE(call_from("main", "platform.window.close"));
  const std::vector<std::pair<std::string, WindowAction>> expected = {
      {"main", WindowAction::minimize},
      {"session-overlay", WindowAction::toggle_maximize},
      {"main", WindowAction::enter_fullscreen},
      {"main", WindowAction::leave_fullscreen},
      {"main", WindowAction::close},
  };
  EXPECT_EQ(shell_->window_actions, expected);
}

}  // namespace
}  // namespace veltrun
