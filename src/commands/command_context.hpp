#pragma once
// Everything the command handlers act on; built once at start-up, alive until exit.

#include <memory>

#include "commands/app_state.hpp"
#include "commands/shell_port.hpp"
#include "platform/monitors.hpp"

namespace veltrun {

struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<MonitorBackend> monitors;
  std::shared_ptr<ShellPort> shell;  // null only in tests that need no shell
};

class CommandDispatcher;

// Registers every command of the command surface.
void register_commands(CommandDispatcher& dispatcher, const CommandContext& context);

// One group each, in its own file.
void register_monitor_commands(CommandDispatcher& dispatcher, const CommandContext& context);
void register_desktop_commands(CommandDispatcher& dispatcher, const CommandContext& context);
void register_input_commands(CommandDispatcher& dispatcher, const CommandContext& context);
void register_overlay_commands(CommandDispatcher& dispatcher, const CommandContext& context);
void register_session_commands(CommandDispatcher& dispatcher, const CommandContext& context);
void register_platform_commands(CommandDispatcher& dispatcher, const CommandContext& context);

}  // namespace veltrun
