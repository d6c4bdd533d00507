// The native host session commands of a build without the native host (no GStreamer where it was
// built): the same names and arguments, answering that the session is not available, so the UI
// hosts through the web view instead.
#include "commands/command_context.hpp"
#include "commands/command_dispatcher.hpp"

namespace veltrun {
namespace {

constexpr std::string_view kUnavailable =
    "the native host is not part of this build (it was built without GStreamer); the web view hosts instead";

std::string refusal(std::string_view command) { return std::string(command) + ": " + std::string(kUnavailable); }

}  // namespace

void register_session_commands(CommandDispatcher& dispatcher, const CommandContext&) {
  dispatcher.add_async(
      "start_host_session", {{"peerId", ArgType::text}, {"turnToken", ArgType::text, true}},
      [](Json) -> boost::asio::awaitable<CommandResult> { co_return fail(refusal("start_host_session")); });
  // Nothing runs, so there is nothing to stop.
  dispatcher.add_async("stop_host_session", {{"peerId", ArgType::text, true}},
                       [](Json) -> boost::asio::awaitable<CommandResult> { co_return Json(false); });
  dispatcher.add_async(
      "host_session_send", {{"peerId", ArgType::text}, {"message", ArgType::object}},
      [](Json) -> boost::asio::awaitable<CommandResult> { co_return fail(refusal("host_session_send")); });
  dispatcher.add_async(
      "host_session_file_decision",
      {{"peerId", ArgType::text}, {"transferId", ArgType::text}, {"accept", ArgType::boolean}},
      [](Json) -> boost::asio::awaitable<CommandResult> { co_return fail(refusal("host_session_file_decision")); });
  dispatcher.add_async(
      "set_host_session_rights", {{"peerId", ArgType::text}, {"rights", ArgType::object}},
      [](Json) -> boost::asio::awaitable<CommandResult> { co_return fail(refusal("set_host_session_rights")); });
  dispatcher.add_async("signaling_in", {{"msg", ArgType::any}, {"turnToken", ArgType::text, true}},
                       [](Json) -> boost::asio::awaitable<CommandResult> { co_return fail("no active session"); });
}

}  // namespace veltrun
