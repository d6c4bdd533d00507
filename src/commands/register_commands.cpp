#include "commands/command_context.hpp"
#include "commands/command_dispatcher.hpp"

namespace veltrun {

void register_commands(CommandDispatcher& dispatcher, const CommandContext& context) {
  register_desktop_commands(dispatcher, context);
  register_input_commands(dispatcher, context);
  register_monitor_commands(dispatcher, context);
  register_session_commands(dispatcher, context);
  register_overlay_commands(dispatcher, context);
  register_platform_commands(dispatcher, context);
}

}  // namespace veltrun
