// What a shell without windows or desktop facilities (tests, start-up failures) answers.
#include "commands/shell_port.hpp"

namespace veltrun {

namespace asio = boost::asio;

Result<bool> ShellPort::auto_launch_enabled() { return fail("start at log-in is not available"); }
Result<void> ShellPort::open_url(std::string_view) { return fail("opening addresses is not available"); }
// By value as the shells that take the text keep it.
Result<void> ShellPort::set_clipboard_text(std::string) {  // NOLINT(performance-unnecessary-value-param)
  return fail("the clipboard is not available");
}
asio::awaitable<Result<std::string>> ShellPort::clipboard_text() { co_return fail("the clipboard is not available"); }
asio::awaitable<Result<void>> ShellPort::window_action(std::string_view, WindowAction) {
  co_return fail("this shell has no windows");
}

asio::awaitable<bool> ShellPort::window_exists(std::string_view) { co_return false; }
asio::awaitable<std::optional<ScreenInfo>> ShellPort::primary_monitor() { co_return std::nullopt; }
asio::awaitable<Result<void>> ShellPort::create_overlay_window(std::optional<WindowPoint>, Json) {
  co_return fail("this shell has no windows");
}
asio::awaitable<Result<void>> ShellPort::move_window(std::string_view, WindowPoint) {
  co_return fail("this shell has no windows");
}
asio::awaitable<Result<void>> ShellPort::set_ignore_cursor_events(std::string_view) {
  co_return fail("this shell has no windows");
}
asio::awaitable<Result<void>> ShellPort::show_window(std::string_view) { co_return fail("this shell has no windows"); }
void ShellPort::close_window(std::string_view) {}
asio::awaitable<Result<std::vector<std::string>>> ShellPort::clipboard_files() {
  co_return fail("the clipboard is not available");
}
asio::awaitable<Result<void>> ShellPort::offer_clipboard_files(const std::vector<std::string>&) {
  co_return fail("the clipboard is not available");
}

}  // namespace veltrun
