// Desktop facilities for the commands: notifications, start at log-in, addresses, the clipboard.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/chromium_shell.hpp"
#include "shell/opener.hpp"
#include "shell/ui_hop.hpp"

namespace veltrun::shell {

namespace asio = boost::asio;

Result<void> ChromiumShell::notify(std::string_view title, std::string_view message) {
  // The UI thread never waits for the notification service.
  if (!notifications_.post(std::string(title), std::string(message))) return fail("too many notifications at once");
  return {};
}

Result<void> ChromiumShell::set_auto_launch(bool enabled) {
  return enabled ? autostart_->enable() : autostart_->disable();
}

Result<bool> ChromiumShell::auto_launch_enabled() { return autostart_->is_enabled(); }

Result<void> ChromiumShell::open_url(std::string_view url) { return shell::open_url(url); }

Result<void> ChromiumShell::set_clipboard_text(std::string text) {
  if (!clipboard_) return fail("the clipboard is not available");
  return clipboard_->write_text(std::move(text));
}

namespace {

// Reads the clipboard on the UI thread through one of its callback reads (`read`) and hands the
// answer back to the caller's coroutine.
template <typename T>
asio::awaitable<Result<T>> read_clipboard(asio::io_context& ui, Clipboard* clipboard,
                                          void (Clipboard::*read)(std::function<void(Result<T>)>)) {
  auto work = [clipboard, read]() -> asio::awaitable<std::optional<Result<T>>> {
    if (!clipboard) co_return Result<T>(fail("the clipboard is not available"));
    // The clipboard answers through a callback on this thread; the handler is shared because the
    // callback type must be copyable.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Result<T>>)>(
        [clipboard, read](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          (clipboard->*read)([shared](Result<T> value) { (*shared)(std::optional<Result<T>>(std::move(value))); });
        },
        asio::use_awaitable);
  };
  co_return co_await on_ui<Result<T>>(ui, work);
}

}  // namespace

asio::awaitable<Result<std::string>> ChromiumShell::clipboard_text() {
  co_return co_await read_clipboard<std::string>(ui_, clipboard_.get(), &Clipboard::read_text);
}

asio::awaitable<Result<std::vector<std::string>>> ChromiumShell::clipboard_files() {
  co_return co_await read_clipboard<std::vector<std::string>>(ui_, clipboard_.get(), &Clipboard::read_files);
}

asio::awaitable<Result<void>> ChromiumShell::offer_clipboard_files(const std::vector<std::string>& paths) {
  auto work = [this, &paths]() -> asio::awaitable<std::optional<Result<void>>> {
    if (!clipboard_) co_return Result<void>(fail("the clipboard is not available"));
    co_return clipboard_->write_files(paths);
  };
  co_return co_await on_ui<Result<void>>(ui_, work);
}

}  // namespace veltrun::shell
