// Desktop facilities behind commands: notifications, start at log-in, clipboard files.
#include "commands/command_context.hpp"
#include "core/log.hpp"

namespace veltrun {
namespace {

CommandResult from_void(Result<void> r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace

void register_desktop_commands(CommandDispatcher& dispatcher, const CommandContext& context) {
  auto shell = context.shell;

  dispatcher.add_ui("notify", {{"title", ArgType::text}, {"message", ArgType::text}},
                    [shell](const Json& args) -> CommandResult {
                      if (!shell) return fail("notifications are not available");
                      return from_void(shell->notify(args.at("title").get_ref<const std::string&>(),
                                                     args.at("message").get_ref<const std::string&>()));
                    });

  dispatcher.add_ui("set_auto_launch", {{"enabled", ArgType::boolean}}, [shell](const Json& args) -> CommandResult {
    if (!shell) return fail("start at log-in is not available");
    const bool enabled = args.at("enabled").get<bool>();
    if (auto r = shell->set_auto_launch(enabled); !r) return fail(r.error());
    return Json(enabled);
  });

  // No file list is read from the system clipboard in this version.
  dispatcher.add_ui("clipboard_get_files", {}, [](const Json&) -> CommandResult { return Json(nullptr); });

  dispatcher.add_ui("clipboard_receive_file", {{"fileName", ArgType::text}, {"data", ArgType::text}},
                    [](const Json&) -> CommandResult {
                      log::warn(log::kLib, "[clipboard] receiving a file is not implemented in this build");
                      return Json(nullptr);
                    });

  dispatcher.add_ui("clipboard_save_file",
                    {{"fileName", ArgType::text}, {"data", ArgType::text}, {"folder", ArgType::text, true}},
                    [](const Json&) -> CommandResult { return fail("not yet implemented"); });

  dispatcher.add_ui("open_devtools", {}, [shell](const Json&) -> CommandResult {
    if (!shell || !shell->open_devtools(kMainWindow)) return fail("main window not found");
    return Json(nullptr);
  });
}

}  // namespace veltrun
