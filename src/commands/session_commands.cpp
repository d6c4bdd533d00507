// The native host session commands: `start_host_session` and `signaling_in`.
#include "commands/command_context.hpp"
#include "commands/signaling_emitter.hpp"
#include "session/session_service.hpp"

namespace veltrun {

void register_session_commands(CommandDispatcher& dispatcher, const CommandContext& context) {
  if (!context.state->session) context.state->session = std::make_shared<SessionSlot>();

  auto env = std::make_shared<SessionEnvironment>();
  env->slot = context.state->session;
  env->monitor_index = context.state->monitor_index;
  env->make_emitter = [shell = context.shell] { return SignalEmit(SignalingEmitter(shell)); };
  env->fetch_ice = [] { return fetch_ice_servers(); };

  dispatcher.add_async("start_host_session", {{"peerId", ArgType::text}},
                       [env](Json args) -> boost::asio::awaitable<CommandResult> {
                         auto started = co_await start_host_session(*env, args["peerId"].get<std::string>());
                         if (!started) co_return fail(started.error());
                         co_return Json();
                       });
  dispatcher.add_async("signaling_in", {{"msg", ArgType::any}}, [env](Json args) -> boost::asio::awaitable<CommandResult> {
    auto handled = co_await signaling_in(*env, args["msg"]);
    if (!handled) co_return fail(handled.error());
    co_return Json();
  });
}

}  // namespace veltrun
