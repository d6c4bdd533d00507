// Session overlay window commands. The overlay window itself arrives with the desktop shell.
#include "commands/command_context.hpp"

namespace veltrun {

void register_overlay_commands(CommandDispatcher& dispatcher, const CommandContext&) {
  dispatcher.add_async("overlay_show", {{"role", ArgType::text}, {"peerName", ArgType::text}},
                       [](Json) -> boost::asio::awaitable<CommandResult> {
                         co_return fail("overlay build failed: the overlay window is not available in this build");
                       });
  dispatcher.add_ui("overlay_update",
                    {{"latencyMs", ArgType::u32}, {"durationSecs", ArgType::u64}, {"lowLatency", ArgType::boolean}},
                    [](const Json&) -> CommandResult { return Json(nullptr); });
  dispatcher.add_ui("overlay_hide", {}, [](const Json&) -> CommandResult { return Json(nullptr); });
}

}  // namespace veltrun
