// Desktop facilities behind commands: notifications, start at log-in, clipboard files.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "commands/command_context.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/path_text.hpp"
#include "platform/received_file.hpp"
#include "platform/user_folders.hpp"

namespace veltrun {
namespace {

CommandResult from_void(const Result<void>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

namespace fs = std::filesystem;

std::string too_large_text() { return "파일이 너무 큽니다 (최대 " + std::to_string(kMaxTransferBytes >> 20U) + "MB)"; }

// The first regular file on the clipboard with its content as Base64, or null. `skip` names a
// file the caller already has, so a poll does not read it again.
boost::asio::awaitable<CommandResult> clipboard_get_files(std::shared_ptr<ShellPort> shell, Json args) {
  if (!shell) co_return fail("the clipboard is not available");
  auto paths = co_await shell->clipboard_files();
  if (!paths) co_return fail(paths.error());
  const std::string skip = args.value("skip", Json()).is_string() ? args["skip"].get<std::string>() : std::string();
  for (const auto& text : *paths) {
    const fs::path path = text_path(text);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const std::string name = path_text(path.filename());
    if (name == skip) co_return Json(nullptr);
    const auto size = fs::file_size(path, ec);
    if (ec) co_return fail("클립보드의 파일을 읽지 못했습니다: " + name);
    if (size > kMaxTransferBytes) co_return fail(too_large_text() + ": " + name);
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) co_return fail("클립보드의 파일을 읽지 못했습니다: " + name);
    co_return Json{{"name", name}, {"data", base64_encode(bytes)}, {"size", size}};
  }
  co_return Json(nullptr);
}

// Keeps a received file in the download folder and offers it on the clipboard. Answers the
// path it was kept under; any failure rejects, so the sender is never told it arrived.
boost::asio::awaitable<CommandResult> clipboard_receive_file(std::shared_ptr<ShellPort> shell, Json args) {
  ReceivedFile file;
  file.name = args.at("fileName").get<std::string>();
  file.base64 = std::move(args.at("data").get_ref<std::string&>());
  const Json& size = args.value("size", Json());
  if (!size.is_null()) file.size = size.get<std::uint64_t>();  // checked as u64 by the dispatcher
  if (args.value("sha256", Json()).is_string()) file.sha256 = args["sha256"].get<std::string>();
  auto kept = keep_received_file(download_folder(), file);
  if (!kept) {
    log::warn(log::kLib, "[clipboard] a received file was not kept: {}", kept.error());
    co_return fail(kept.error());
  }
  log::info(log::kLib, "[clipboard] received file kept as {}", path_text(*kept));
  if (shell) {
    const std::vector<std::string> paths = {path_text(*kept)};
    if (auto offered = co_await shell->offer_clipboard_files(paths); !offered)
      log::warn(log::kLib, "[clipboard] the received file is not on the clipboard: {}", offered.error());
  }
  co_return Json{{"path", path_text(*kept)}, {"name", path_text(kept->filename())}};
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

  dispatcher.add_async("clipboard_get_files", {{"skip", ArgType::text, true}},
                       [shell](Json args) { return clipboard_get_files(shell, std::move(args)); });

  dispatcher.add_async("clipboard_receive_file",
                       {{"fileName", ArgType::text},
                        {"data", ArgType::text},
                        {"size", ArgType::u64, true},
                        {"sha256", ArgType::text, true}},
                       [shell](Json args) { return clipboard_receive_file(shell, std::move(args)); });

  dispatcher.add_ui("clipboard_save_file",
                    {{"fileName", ArgType::text}, {"data", ArgType::text}, {"folder", ArgType::text, true}},
                    [](const Json&) -> CommandResult { return fail("not yet implemented"); });

  dispatcher.add_ui("open_devtools", {}, [shell](const Json&) -> CommandResult {
    if (!shell || !shell->open_devtools(kMainWindow)) return fail("main window not found");
    return Json(nullptr);
  });
}

}  // namespace veltrun
