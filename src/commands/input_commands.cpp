#include "commands/command_context.hpp"
#include "input/input_events.hpp"

namespace veltrun {

void register_input_commands(CommandDispatcher& dispatcher, const CommandContext&) {
  // Runs on the UI thread; the answer is null whatever the event held.
  dispatcher.add_ui("inject_input", {{"data", ArgType::any}}, [](const Json& args) -> CommandResult {
    handle_input_event(args.at("data"));
    return Json(nullptr);
  });
  // Lets go of what a viewer of the page's own session left pressed when that session ended.
  dispatcher.add_ui("release_input", {}, [](const Json&) -> CommandResult {
    release_held_input();
    return Json(nullptr);
  });
}

}  // namespace veltrun
