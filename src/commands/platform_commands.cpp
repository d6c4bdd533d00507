// The pages' platform operations (`platform.*`): clipboard text, addresses, start at log-in and
// the calling window. Declared like every other command, so the dispatcher checks their arguments.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "commands/command_context.hpp"

namespace veltrun {
namespace {

namespace asio = boost::asio;

CommandResult from_void(const Result<void>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

asio::awaitable<CommandResult> read_clipboard_text(std::shared_ptr<ShellPort> shell) {
  if (!shell) co_return fail("the clipboard is not available");
  auto text = co_await shell->clipboard_text();
  if (!text) co_return fail(text.error());
  co_return Json(std::move(*text));
}

asio::awaitable<CommandResult> act_on_window(std::shared_ptr<ShellPort> shell, Caller caller, WindowAction action) {
  if (!shell) co_return fail("this shell has no windows");
  co_return from_void(co_await shell->window_action(caller.window, action));
}

void register_window_operations(CommandDispatcher& dispatcher, const std::shared_ptr<ShellPort>& shell) {
  const auto on_window = [&dispatcher, &shell](std::string name, WindowAction action) {
    dispatcher.add_async_for_caller(std::move(name), {}, [shell, action](const Json&, Caller caller) {
      return act_on_window(shell, std::move(caller), action);
    });
  };
  on_window("platform.window.minimize", WindowAction::minimize);
  on_window("platform.window.toggle_maximize", WindowAction::toggle_maximize);
  on_window("platform.window.close", WindowAction::close);
  dispatcher.add_async_for_caller(
      "platform.window.set_fullscreen", {{"value", ArgType::boolean}}, [shell](const Json& args, Caller caller) {
        const auto action =
            args.at("value").get<bool>() ? WindowAction::enter_fullscreen : WindowAction::leave_fullscreen;
        return act_on_window(shell, std::move(caller), action);
      });
}

}  // namespace

void register_platform_commands(CommandDispatcher& dispatcher, const CommandContext& context) {
  auto shell = context.shell;

  dispatcher.add_async("platform.clipboard.read_text", {}, [shell](const Json&) { return read_clipboard_text(shell); });
  dispatcher.add_ui("platform.clipboard.write_text", {{"text", ArgType::text}},
                    [shell](const Json& args) -> CommandResult {
                      if (!shell) return fail("the clipboard is not available");
                      return from_void(shell->set_clipboard_text(args.at("text").get<std::string>()));
                    });
  dispatcher.add_ui("platform.opener.open_url", {{"url", ArgType::text}}, [shell](const Json& args) -> CommandResult {
    if (!shell) return fail("opening addresses is not available");
    return from_void(shell->open_url(args.at("url").get_ref<const std::string&>()));
  });

  dispatcher.add_ui("platform.autostart.is_enabled", {}, [shell](const Json&) -> CommandResult {
    if (!shell) return fail("start at log-in is not available");
    auto enabled = shell->auto_launch_enabled();
    if (!enabled) return fail(enabled.error());
    return Json(*enabled);
  });
  for (const bool enable : {true, false}) {
    dispatcher.add_ui(enable ? "platform.autostart.enable" : "platform.autostart.disable", {},
                      [shell, enable](const Json&) -> CommandResult {
                        if (!shell) return fail("start at log-in is not available");
                        return from_void(shell->set_auto_launch(enable));
                      });
  }

  register_window_operations(dispatcher, shell);
}

}  // namespace veltrun
