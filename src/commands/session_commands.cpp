// Native host session commands; the session itself arrives with the native host path.
#include "commands/command_context.hpp"

namespace veltrun {

void register_session_commands(CommandDispatcher& dispatcher, const CommandContext&) {
  dispatcher.add_async("start_host_session", {{"peerId", ArgType::text}},
                       [](Json) -> boost::asio::awaitable<CommandResult> {
                         co_return fail("start_host_session: native host sessions are not available in this build");
                       });
  dispatcher.add_async("signaling_in", {{"msg", ArgType::object}}, [](Json) -> boost::asio::awaitable<CommandResult> {
    co_return fail("no active session");
  });
}

}  // namespace veltrun
