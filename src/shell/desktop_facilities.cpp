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

asio::awaitable<Result<std::string>> ChromiumShell::clipboard_text() {
  using Text = Result<std::string>;
  auto work = [this]() -> asio::awaitable<std::optional<Text>> {
    if (!clipboard_) co_return Text(fail("the clipboard is not available"));
    // The clipboard answers through a callback on this thread; the handler is shared because the
    // callback type must be copyable.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Text>)>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          clipboard_->read_text([shared](Text text) { (*shared)(std::optional<Text>(std::move(text))); });
        },
        asio::use_awaitable);
  };
  co_return co_await on_ui<Text>(ui_, work);
}

asio::awaitable<Result<std::vector<std::string>>> ChromiumShell::clipboard_files() {
  using Paths = Result<std::vector<std::string>>;
  auto work = [this]() -> asio::awaitable<std::optional<Paths>> {
    if (!clipboard_) co_return Paths(fail("the clipboard is not available"));
    // The clipboard answers through a callback on this thread; the handler is shared because the
    // callback type must be copyable.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Paths>)>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          clipboard_->read_files([shared](Paths paths) { (*shared)(std::optional<Paths>(std::move(paths))); });
        },
        asio::use_awaitable);
  };
  co_return co_await on_ui<Paths>(ui_, work);
}

asio::awaitable<Result<void>> ChromiumShell::offer_clipboard_files(const std::vector<std::string>& paths) {
  auto work = [this, &paths]() -> asio::awaitable<std::optional<Result<void>>> {
    if (!clipboard_) co_return Result<void>(fail("the clipboard is not available"));
    co_return clipboard_->write_files(paths);
  };
  co_return co_await on_ui<Result<void>>(ui_, work);
}

}  // namespace veltrun::shell
