// The pages' platform operations (`platform.*`): clipboard text, addresses, start at log-in, the
// calling window and the keyring. Declared like every other command, so the dispatcher checks their arguments.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "commands/command_context.hpp"
#include "core/log.hpp"
#include "platform/secret_store.hpp"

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

// The keyring serves the main window's page alone (it keeps the identity's secrets); the calls
// block on the keyring, on the runtime's thread.
void register_secret_commands(CommandDispatcher& dispatcher) {
  const auto main_only = [](const Caller& caller) -> Result<void> {
    if (caller.window != kMainWindow) return fail("the keyring serves the main window only");
    return {};
  };
  dispatcher.add_async_for_caller("platform.secrets.status", {}, [main_only](const Json&, const Caller& caller) {
    return [](Result<void> allowed) -> asio::awaitable<CommandResult> {
      if (!allowed) co_return fail(allowed.error());
      Json status{{"backend", secret_store_backend()}, {"available", true}};
      if (auto ready = secret_store_ready(); !ready) {
        log::warn(log::kLib, "[secrets] no keyring ({}); secrets stay sealed in the web view's profile", ready.error());
        status["available"] = false;
        status["error"] = ready.error();
      }
      co_return status;
    }(main_only(caller));
  });
  dispatcher.add_async_for_caller("platform.secrets.store", {{"name", ArgType::text}, {"secret", ArgType::text}},
                                  [main_only](Json args, const Caller& caller) {
                                    return [](Result<void> allowed, Json a) -> asio::awaitable<CommandResult> {
                                      if (!allowed) co_return fail(allowed.error());
                                      co_return from_void(store_secret(a.at("name").get_ref<const std::string&>(),
                                                                       a.at("secret").get_ref<const std::string&>()));
                                    }(main_only(caller), std::move(args));
                                  });
  dispatcher.add_async_for_caller("platform.secrets.load", {{"name", ArgType::text}},
                                  [main_only](Json args, const Caller& caller) {
                                    return [](Result<void> allowed, Json a) -> asio::awaitable<CommandResult> {
                                      if (!allowed) co_return fail(allowed.error());
                                      auto found = load_secret(a.at("name").get_ref<const std::string&>());
                                      if (!found) co_return fail(found.error());
                                      co_return *found ? Json(std::move(**found)) : Json(nullptr);
                                    }(main_only(caller), std::move(args));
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
  register_secret_commands(dispatcher);
}

}  // namespace veltrun
