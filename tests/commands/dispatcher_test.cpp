#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace veltrun {
namespace {

using test::CommandFixture;

class Dispatcher : public CommandFixture {};

TEST_F(Dispatcher, RegistersExactlyTheTwentyOneCommandsWithTheirThreads) {
  const std::map<std::string, CommandThread> expected = {
      {"notify", CommandThread::ui},
      {"set_auto_launch", CommandThread::ui},
      {"clipboard_get_files", CommandThread::async},
      {"clipboard_receive_file", CommandThread::async},
      {"clipboard_save_file", CommandThread::ui},
      {"inject_input", CommandThread::ui},
      {"release_input", CommandThread::ui},
      {"get_monitors", CommandThread::ui},
      {"get_screen_sources", CommandThread::ui},
      {"switch_monitor", CommandThread::ui},
      {"start_host_session", CommandThread::async},
      {"stop_host_session", CommandThread::async},
      {"signaling_in", CommandThread::async},
      {"host_session_send", CommandThread::async},
      {"host_session_file_decision", CommandThread::async},
      {"set_host_session_rights", CommandThread::async},
      {"overlay_show", CommandThread::async},
      {"overlay_update", CommandThread::ui},
      {"overlay_hide", CommandThread::ui},
      {"overlay_stop_session", CommandThread::ui},
      {"open_devtools", CommandThread::ui},
  };
  std::map<std::string, CommandThread> actual;
  for (const auto& name : dispatcher_.names()) {
    if (name.rfind("platform.", 0) == 0) continue;  // the shell's own platform operations
    actual[name] = dispatcher_.find(name)->thread;
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(Dispatcher, UnknownAndWrongCaseNamesAreNotFound) {
  for (const char* name : {"Notify", "notify ", "", "get-monitors"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), not_found_error(name));
  }
}

TEST_F(Dispatcher, ArgumentErrorsNameCommandAndArgument) {
  struct Case {
    const char* command;
    Json args;
    const char* argument;
  };
  const std::vector<Case> cases = {
      {"notify", {{"title", "t"}}, "message"},
      {"notify", {{"title", 1}, {"message", "m"}}, "title"},
      {"set_auto_launch", {{"enabled", "yes"}}, "enabled"},
      {"overlay_update", {{"latencyMs", 5}, {"durationSecs", 1}}, "lowLatency"},
      {"overlay_update", {{"latencyMs", -1}, {"durationSecs", 1}, {"lowLatency", true}}, "latencyMs"},
      {"overlay_update", {{"latencyMs", 4294967296LL}, {"durationSecs", 1}, {"lowLatency", true}}, "latencyMs"},
      {"overlay_update", {{"latencyMs", 1.5}, {"durationSecs", 1}, {"lowLatency", true}}, "latencyMs"},
      {"clipboard_save_file", {{"fileName", "a"}}, "data"},
      {"inject_input", Json::object(), "data"},
      {"switch_monitor", Json::object(), "target"},
      {"start_host_session", {{"peerId", 123}}, "peerId"},
      {"signaling_in", Json::object(), "msg"},
      {"host_session_send", {{"peerId", "123456789"}}, "message"},
      {"host_session_send", {{"peerId", "123456789"}, {"message", "clipboard-text"}}, "message"},
      {"host_session_file_decision", {{"peerId", "123456789"}, {"transferId", "t"}}, "accept"},
      {"overlay_show", {{"role", "host"}}, "peerName"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.argument), std::string::npos) << r.error();
  }
}

TEST_F(Dispatcher, ExtraMembersAreIgnoredAndTypesAccepted) {
  EXPECT_TRUE(call("overlay_update", {{"latencyMs", 4294967295LL},
                                      {"durationSecs", 18446744073709551615ULL},
                                      {"lowLatency", false},
                                      {"extra", {1, 2}}}));
  EXPECT_TRUE(call("clipboard_get_files", {{"unexpected", true}}));
  EXPECT_TRUE(call("get_monitors", Json()));  // no arguments object at all
}

TEST_F(Dispatcher, ArgumentErrorsStopTheWork) {
  auto r = call("open_devtools");
  ASSERT_TRUE(r);
  shell_->devtools_opened.clear();
  EXPECT_FALSE(call("switch_monitor", Json::object()));
  EXPECT_EQ(monitors_->calls.load(), 0);  // the command's work never started
}

TEST_F(Dispatcher, AsyncCommandsAnswerThroughTheRuntime) {
  auto r = call("signaling_in", {{"msg", {{"type", "answer"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no active session");
}

TEST_F(Dispatcher, HostSessionSendNeedsTheNativeSessionOfThatPeer) {
  auto r = call("host_session_send", {{"peerId", "123456789"}, {"message", {{"type", "clipboard-text"}, {"text", "x"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host_session_send: no native session with peer 123456789");
}

}  // namespace
}  // namespace veltrun
