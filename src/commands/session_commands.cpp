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
  // The UI passes the signaling server's latest TURN token along with the session commands.
  auto token = std::make_shared<TurnTokenHolder>();
  env->fetch_ice = [token] {
    IceServiceConfig config = default_ice_service();
    config.token = token->get();
    return fetch_ice_servers(std::move(config));
  };
  const auto keep_token = [token](const Json& args) {
    if (const auto it = args.find("turnToken"); it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      token->set(it->get<std::string>());
  };

  dispatcher.add_async("start_host_session", {{"peerId", ArgType::text}, {"turnToken", ArgType::text, true}},
                       [env, keep_token](Json args) -> boost::asio::awaitable<CommandResult> {
                         keep_token(args);
                         auto started = co_await start_host_session(*env, args["peerId"].get<std::string>());
                         if (!started) co_return fail(started.error());
                         co_return Json();
                       });
  dispatcher.add_async("signaling_in", {{"msg", ArgType::any}, {"turnToken", ArgType::text, true}},
                       [env, keep_token](Json args) -> boost::asio::awaitable<CommandResult> {
    keep_token(args);
    auto handled = co_await signaling_in(*env, args["msg"]);
    if (!handled) co_return fail(handled.error());
    co_return Json();
  });
}

}  // namespace veltrun
