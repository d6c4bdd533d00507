#pragma once
// What the shell needs of the desktop's window system beyond what the web view does itself:
// finding the native window of a browser window, pinning its title and minimum size, the overlay's
// hints (undecorated, above others, not in taskbar or pager, never focused, click-through),
// bringing a window forward, the primary monitor and a desktop-wide shortcut.
//
// Thread: UI thread only; a backend reads its events on the UI thread's io_context.
// Lifetime: owned by the shell; callbacks still waiting are dropped when it is destroyed.
// Backends: window_system_x11.cpp.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "shell/native_handles.hpp"

namespace veltrun::shell {

struct MonitorGeometry {
  std::int32_t x = 0, y = 0;  // physical pixels, desktop coordinates
  std::int32_t width = 0, height = 0;
};

// A rectangle in window pixels.
struct WindowArea {
  int x, y, width, height;
};

// A letter key with modifiers; Caps Lock and Num Lock do not matter.
struct GlobalShortcut {
  char letter;  // 'a' to 'z'
  bool ctrl = false, alt = false, shift = false;
};

class WindowSystem {
 public:
  // The window system of this desktop (the backend's factory).
  static Result<std::unique_ptr<WindowSystem>> open(boost::asio::io_context& io);

  WindowSystem() = default;
  virtual ~WindowSystem() = default;
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  // Calls `found` once, when a top-level window of `process` that is not shown now is shown.
  // Only windows created after open() are considered.
  using Found = std::function<void(NativeWindow)>;
  virtual void when_new_window(ProcessId process, Found found) = 0;
  // Calls `found` once, when a top-level window of `process` titled exactly `title` is shown (or
  // is shown now): a window the browser opened for itself never carries a title we made up.
  virtual void when_window_titled(ProcessId process, std::string title, Found found) = 0;
  virtual void cancel_waits() = 0;

  // Keeps the window's title and minimum size (physical pixels, frame included) even when the web
  // view rewrites them.
  virtual void pin_title(NativeWindow w, std::string title) = 0;
  virtual void pin_min_size(NativeWindow w, int width, int height) = 0;

  // Overlay hints: no decorations, above others, not in taskbar or pager; the window never keeps
  // the keyboard focus (it goes back to the window that had it).
  virtual Result<void> make_overlay(NativeWindow w) = 0;
  // Clicks pass through to the windows below, except inside `clickable` when given.
  virtual Result<void> set_click_through(NativeWindow w, std::optional<WindowArea> clickable) = 0;

  // Restores (if minimized), shows, raises and focuses the window.
  virtual void activate(NativeWindow w) = 0;
  [[nodiscard]] virtual bool exists(NativeWindow w) = 0;
  [[nodiscard]] virtual std::optional<MonitorGeometry> primary_monitor() = 0;

  // `pressed` runs on the UI thread whenever `shortcut` is pressed, whichever window has the
  // focus, and whatever other modifiers are held (a viewer's held Super or AltGr cannot make it
  // miss); injected keys count too. A shortcut another program holds fails (logged).
  virtual void grab_shortcut(GlobalShortcut shortcut, std::function<void()> pressed) = 0;
};

}  // namespace veltrun::shell
