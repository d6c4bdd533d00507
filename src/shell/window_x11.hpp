#pragma once
// The native side of the shell's windows on X11: finding the X window of a Chromium window
// (by its process id and title), and the properties the web view cannot set itself: minimum
// size, a fixed title, overlay hints (no decorations, above others, not in taskbar or pager, never
// focused, click-through), activation and focus.
//
// Thread: UI thread only; X events are read on the UI thread's io_context.
// Lifetime: owns its X connection; callbacks still waiting are dropped when it is destroyed.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/x11_display.hpp"

namespace veltrun::shell {

using XWindow = ::Window;

struct MonitorGeometry {
  std::int32_t x = 0, y = 0;  // physical pixels, desktop coordinates
  std::int32_t width = 0, height = 0;
};

class X11Windows {
 public:
  static Result<std::unique_ptr<X11Windows>> open(boost::asio::io_context& io);
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // Calls `found` once, when a top-level client window of process `pid` that is not mapped now
  // gets mapped. Only windows created after open() are considered.
  using Found = std::function<void(XWindow)>;
  void when_new_window(pid_t pid, Found found);
  void cancel_waits() { waits_.clear(); }

  // Keeps the window's title and minimum size (physical pixels) even when the web view rewrites
  // them (it sets the page title and its own size hints).
  void pin_title(XWindow w, std::string title);
  void pin_min_size(XWindow w, int width, int height);

  // Overlay hints: no decorations, never takes input focus, above others, not in taskbar/pager.
  Result<void> make_overlay(XWindow w);
  // Clicks pass through, except inside `clickable` (window pixels) when given.
  struct Area {
    int x, y, width, height;
  };
  Result<void> set_click_through(XWindow w, std::optional<Area> clickable = std::nullopt);

  // Restores (if minimized), shows, raises and focuses the window.
  void activate(XWindow w);
  // The top-level client window that has the keyboard focus, if any.
  [[nodiscard]] std::optional<XWindow> focused_client();
  // Gives the focus to `w`.
  void focus(XWindow w);
  // Whenever `w` receives the focus (a window manager may hand it over when the window maps), the
  // focus goes back to the window that had it before.
  void never_focus(XWindow w);
  [[nodiscard]] bool exists(XWindow w);

  [[nodiscard]] std::optional<MonitorGeometry> primary_monitor();

  // A desktop-wide shortcut: `pressed` runs on the UI thread whenever `keysym` is pressed with
  // exactly `modifiers` (X modifier masks; Caps Lock and Num Lock do not matter), whichever window
  // has the focus. Keys synthesised by input injection count too. Another client holding the same
  // grab makes it fail silently (logged).
  void grab_key(KeySym keysym, unsigned modifiers, std::function<void()> pressed);

 private:
  X11Windows(boost::asio::io_context& io, x11::DisplayPtr display);
  void wait_for_events();
  void drain();
  void on_event(const XEvent& event);
  void check(XWindow w);
  void enforce(XWindow w);
  [[nodiscard]] std::optional<std::string> title_of(XWindow w);
  [[nodiscard]] std::optional<pid_t> pid_of(XWindow w);
  void on_active_changed();
  void send_wm_message(XWindow w, Atom type, long a0, long a1 = 0, long a2 = 0, long a3 = 0);
  Atom atom(const char* name);

  struct Wait {
    pid_t pid;
    std::vector<XWindow> except;
    Found found;
  };
  struct Pins {
    std::optional<std::string> title;
    std::optional<std::pair<int, int>> min_size;
  };

  x11::DisplayPtr display_;
  XWindow root_;
  boost::asio::posix::stream_descriptor fd_;
  std::map<std::string, Atom> atoms_;
  std::vector<Wait> waits_;
  std::vector<XWindow> created_;
  std::map<XWindow, Pins> pins_;
  std::vector<XWindow> unfocusable_;
  struct Hotkey {
    KeyCode code;
    unsigned modifiers;
    std::function<void()> pressed;
  };
  std::vector<Hotkey> hotkeys_;
  XWindow last_focus_ = None;  // the last focused window that may have the focus
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrun::shell
