#pragma once
// A dispatcher with every command registered against fakes, and a synchronous way to call it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "commands/command_context.hpp"
#include "commands/command_dispatcher.hpp"
#include "fake_shell.hpp"
#include "support/fake_monitors.hpp"

namespace veltrun::test {

class CommandFixture : public testing::Test {
 protected:
  explicit CommandFixture(std::vector<MonitorOutput> monitors = FakeMonitorBackend::two_monitors())
      : monitors_(std::make_shared<FakeMonitorBackend>(std::move(monitors))) {
    context_.state = std::make_shared<AppState>();
    context_.monitors = monitors_;
    context_.shell = shell_;
    register_commands(dispatcher_, context_);
    active_monitor_index().store(0);
  }

  // Invokes a command and runs async work to completion.
  CommandResult call(std::string_view name, const Json& args = Json::object()) {
    std::optional<CommandResult> out;
    dispatcher_.invoke(name, args, io_.get_executor(), [&](CommandResult r) { out.emplace(std::move(r)); });
    io_.restart();
    io_.run();
    if (!out) return fail("no reply");
    return std::move(*out);
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakeMonitorBackend> monitors_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  CommandContext context_;
  CommandDispatcher dispatcher_;
};

}  // namespace veltrun::test
