// The native host session commands: `start_host_session`, `stop_host_session`, `signaling_in`,
// `host_session_send`, `host_session_file_decision` and `set_host_session_rights`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "commands/command_context.hpp"
#include "commands/signaling_emitter.hpp"
#include "core/log.hpp"
#include "input/injector.hpp"
#include "platform/user_folders.hpp"
#include "session/session_service.hpp"

namespace veltrun {

namespace {

// What the input probe set up for the running host session; released when it stops.
class InputProbeHold {
 public:
  void keep(std::shared_ptr<const void> hold) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
  }
  void release() { keep(nullptr); }

 private:
  std::mutex mutex_;
  std::shared_ptr<const void> hold_;
};

}  // namespace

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
  // The page still shows a session that ended by itself; it ends it on hearing this.
  env->on_closed = [shell = context.shell](const std::string& peer_id, std::string_view reason) {
    if (!shell) return;
    Json payload = Json::object();
    payload["peerId"] = peer_id;
    payload["reason"] = std::string(reason);
    if (auto sent = shell->emit_to(kMainWindow, "host-session-ended", payload); !sent)
      log::warn(log::kLib, "[webrtc] host-session-ended not delivered: {}", sent.error());
  };
  // The viewer's clipboard and file messages: the page checks and keeps them, and answers with
  // `host_session_send`.
  env->on_transfer_message = [shell = context.shell](const std::string& peer_id, const Json& message) {
    if (!shell) return;
    if (auto sent = shell->emit_to(kMainWindow, "host-session-message", Json{{"peerId", peer_id}, {"message", message}});
        !sent)
      log::warn(log::kLib, "[webrtc] host-session-message not delivered: {}", sent.error());
  };
  env->on_transfer_open = [shell = context.shell](const std::string& peer_id) {
    if (!shell) return;
    if (auto sent = shell->emit_to(kMainWindow, "host-session-channel", Json{{"peerId", peer_id}, {"open", true}}); !sent)
      log::warn(log::kLib, "[webrtc] host-session-channel not delivered: {}", sent.error());
  };
  // Files from the viewer are received by the app into the download folder; the page hears the
  // offer (and answers it with `host_session_file_decision`), progress and the outcome. A kept
  // file is put on the clipboard, as a file the page keeps is.
  if (context.shell) {
    env->download_folder = [] { return download_folder(); };
    env->on_file_event = [shell = context.shell, pool = env->slot->blocking_executor()](const std::string& peer_id,
                                                                                          Json event) {
      const bool done = event.value("kind", Json()) == "done";
      std::vector<std::string> paths;
      if (done && event.value("path", Json()).is_string()) paths.push_back(event["path"].get<std::string>());
      event["peerId"] = peer_id;
      if (auto sent = shell->emit_to(kMainWindow, "host-session-file", event); !sent)
        log::warn(log::kLib, "[webrtc] host-session-file not delivered: {}", sent.error());
      if (paths.empty()) return;
      boost::asio::co_spawn(
          pool,
          [shell, paths = std::move(paths)]() -> boost::asio::awaitable<void> {
            if (auto offered = co_await shell->offer_clipboard_files(paths); !offered)
              log::warn(log::kLib, "[clipboard] the received file is not on the clipboard: {}", offered.error());
          },
          boost::asio::detached);
    };
  }
  const auto keep_token = [token](const Json& args) {
    if (const auto it = args.find("turnToken"); it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      token->set(it->get<std::string>());
  };

  auto probe_hold = std::make_shared<InputProbeHold>();
  dispatcher.add_async("start_host_session", {{"peerId", ArgType::text}, {"turnToken", ArgType::text, true}},
                       [env, keep_token, probe_hold](Json args) -> boost::asio::awaitable<CommandResult> {
                         keep_token(args);
                         auto started = co_await start_host_session(*env, args["peerId"].get<std::string>());
                         if (!started) co_return fail(started.error());
                         // The page says so when the viewer can only watch.
                         auto input = co_await boost::asio::co_spawn(
                             env->slot->blocking_executor(),
                             []() -> boost::asio::awaitable<DesktopInput> { co_return probe_desktop_input(); },
                             boost::asio::use_awaitable);
                         probe_hold->keep(std::move(input.hold));
                         co_return Json{{"inputAvailable", input.available}};
                       });
  dispatcher.add_async("stop_host_session", {{"peerId", ArgType::text, true}},
                       [env, probe_hold](Json args) -> boost::asio::awaitable<CommandResult> {
                         probe_hold->release();
                         const auto peer = args.find("peerId");
                         std::string peer_id = peer != args.end() && peer->is_string() ? peer->get<std::string>() : "";
                         co_return Json(co_await stop_host_session(*env, std::move(peer_id)));
                       });
  dispatcher.add_async("host_session_send", {{"peerId", ArgType::text}, {"message", ArgType::object}},
                       [env](Json args) -> boost::asio::awaitable<CommandResult> {
                         auto sent = co_await send_to_viewer(*env, args["peerId"].get<std::string>(),
                                                             std::move(args["message"]));
                         if (!sent) co_return fail("host_session_send: " + sent.error());
                         co_return Json();
                       });
  dispatcher.add_async("host_session_file_decision",
                       {{"peerId", ArgType::text}, {"transferId", ArgType::text}, {"accept", ArgType::boolean}},
                       [env](Json args) -> boost::asio::awaitable<CommandResult> {
                         auto decided = co_await decide_file(*env, args["peerId"].get<std::string>(),
                                                             args["transferId"].get<std::string>(),
                                                             args["accept"].get<bool>());
                         if (!decided) co_return fail("host_session_file_decision: " + decided.error());
                         co_return Json();
                       });
  // A session starts with no rights: the page grants them once its user consented (and, for an
  // unattended session, the viewer proved the password).
  dispatcher.add_async("set_host_session_rights", {{"peerId", ArgType::text}, {"rights", ArgType::object}},
                       [env](Json args) -> boost::asio::awaitable<CommandResult> {
                         auto rights = read_session_rights(args["rights"]);
                         if (!rights) co_return fail("set_host_session_rights: " + rights.error());
                         auto set = co_await set_session_rights(*env, args["peerId"].get<std::string>(), *rights);
                         if (!set) co_return fail("set_host_session_rights: " + set.error());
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
