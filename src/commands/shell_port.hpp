#pragma once
// What commands need from the desktop shell (windows, events, desktop facilities). The shell
// implements it; tests use fakes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_dispatcher.hpp"
#include "core/result.hpp"

namespace veltrun {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "session-overlay";
// The one command the overlay window may call: its stop button.
inline constexpr std::string_view kOverlayStopCommand = "overlay_stop_session";

// The primary monitor: desktop rectangle in physical pixels and the UI scale factor.
struct ScreenInfo {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  double scale = 1.0;
};

// A window's top-left corner in physical desktop pixels.
struct WindowPoint {
  std::int32_t x = 0, y = 0;
};

// What a page may do to its own window.
enum class WindowAction { minimize, toggle_maximize, enter_fullscreen, leave_fullscreen, close };

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // UI thread. Opens the developer tools of the window `label`; false when no such window exists.
  virtual bool open_devtools(std::string_view label) = 0;

  // Any thread. Delivers `event` to every page of every window (and native subscribers).
  virtual Result<void> emit_all(std::string_view event, const Json& payload) = 0;
  // Any thread. Delivers `event` to the pages of the window `label` only.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // UI thread. Desktop facilities; errors are the facility's display text.
  virtual Result<void> notify(std::string_view title, std::string_view message) = 0;
  virtual Result<void> set_auto_launch(bool enabled) = 0;
  virtual Result<bool> auto_launch_enabled();
  // Opens a web, mail or phone address in the user's default handler; anything else is refused.
  virtual Result<void> open_url(std::string_view url);
  // The clipboard's text: writing on the UI thread; reading runs on the runtime and waits for the
  // UI thread (the owner answers at the latest after a few seconds).
  virtual Result<void> set_clipboard_text(std::string text);
  virtual boost::asio::awaitable<Result<std::string>> clipboard_text();

  // Runs on the runtime and waits for the UI thread. Acts on the window `label`; closing the main
  // window ends the app.
  virtual boost::asio::awaitable<Result<void>> window_action(std::string_view label, WindowAction action);

  // Session overlay window. The awaitables run on the runtime and wait for the UI thread; errors
  // are the window system's display text. A shell without windows answers with errors. Labels are
  // views of constants such as kOverlayWindow (coroutine parameters stay trivially destructible).
  virtual boost::asio::awaitable<bool> window_exists(std::string_view label);
  virtual boost::asio::awaitable<std::optional<ScreenInfo>> primary_monitor();
  // Creates the window kOverlayWindow (page "overlay.html", 320 x 56, undecorated, above others,
  // outside taskbar and pager, never focused), at `position` when given, its page showing `role`
  // and `peer_name` from its first frame.
  virtual boost::asio::awaitable<Result<void>> create_overlay_window(std::optional<WindowPoint> position, Json init);
  virtual boost::asio::awaitable<Result<void>> move_window(std::string_view label, WindowPoint position);
  virtual boost::asio::awaitable<Result<void>> set_ignore_cursor_events(std::string_view label);
  virtual boost::asio::awaitable<Result<void>> show_window(std::string_view label);
  // UI thread. Closes the window `label`; nothing happens when there is none.
  virtual void close_window(std::string_view label);

  // System clipboard file lists; run on the runtime and wait for the UI thread. A shell without a
  // clipboard answers with errors. The local files on the clipboard as absolute paths (empty when
  // it holds none, or only the list we offered ourselves):
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> clipboard_files();
  // Offers `paths` as copied files, for a file manager to paste.
  virtual boost::asio::awaitable<Result<void>> offer_clipboard_files(const std::vector<std::string>& paths);
};

}  // namespace veltrun
