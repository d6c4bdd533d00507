// The window system on X11: EWMH/ICCCM properties and messages, the Shape extension for
// click-through, XRandR for the primary monitor, a passive key grab on the root for the shortcut.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/x11_display.hpp"
#include "shell/window_system.hpp"

namespace veltrun::shell {
namespace {

using XWindow = ::Window;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* m) const {
    if (m) XRRFreeMonitors(m);
  }
};

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  XPtr<unsigned char> data;
};

std::optional<Property> read_property(Display* d, XWindow w, Atom name, Atom type) {
  Property p;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &p.type, &p.format, &p.count, &after, &raw) != Success)
    return std::nullopt;
  p.data.reset(raw);
  if (p.type == None || !p.data) return std::nullopt;
  return p;
}

XWindow x_window(NativeWindow w) { return static_cast<XWindow>(w); }
NativeWindow native(XWindow w) { return static_cast<NativeWindow>(w); }

class X11WindowSystem final : public WindowSystem {
 public:
  X11WindowSystem(boost::asio::io_context& io, x11::DisplayPtr display);
  ~X11WindowSystem() override;
  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  void when_new_window(ProcessId process, Found found) override;
  void when_window_titled(ProcessId process, std::string title, Found found) override;
  void cancel_waits() override { waits_.clear(); }
  void pin_title(NativeWindow w, std::string title) override;
  void pin_min_size(NativeWindow w, int width, int height) override;
  Result<void> make_overlay(NativeWindow w) override;
  Result<void> set_click_through(NativeWindow w, std::optional<WindowArea> clickable) override;
  void activate(NativeWindow w) override;
  bool exists(NativeWindow w) override { return exists(x_window(w)); }
  std::optional<MonitorGeometry> primary_monitor() override;
  void grab_shortcut(GlobalShortcut shortcut, std::function<void()> pressed) override;

 private:
  void wait_for_events();
  void drain();
  void on_event(const XEvent& event);
  void check(XWindow w);
  void enforce(XWindow w);
  Result<void> set_overlay_hints(XWindow w);
  // Whenever `w` receives the focus (a window manager may hand it over when the window maps), the
  // focus goes back to the window that had it before.
  void never_focus(XWindow w);
  // The top-level client window that has the keyboard focus, if any.
  [[nodiscard]] std::optional<XWindow> focused_client();
  void focus(XWindow w);
  [[nodiscard]] bool exists(XWindow w);
  [[nodiscard]] std::optional<std::string> title_of(XWindow w);
  [[nodiscard]] std::optional<pid_t> pid_of(XWindow w);
  void on_active_changed();
  void send_wm_message(XWindow w, Atom type, long a0, long a1 = 0, long a2 = 0, long a3 = 0);
  Atom atom(const char* name);

  struct Wait {
    pid_t pid;
    std::vector<XWindow> except;
    Found found;
    std::optional<std::string> title;  // only a window titled so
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
  XWindow last_focus_ = None;      // the last focused window that may have the focus
  XWindow previous_focus_ = None;  // the one before it, for a window found after it took the focus
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Result<std::unique_ptr<WindowSystem>> WindowSystem::open(boost::asio::io_context& io) {
  auto display = x11::open_display();
  if (!display) return fail(display.error());
  return std::unique_ptr<WindowSystem>(std::make_unique<X11WindowSystem>(io, std::move(*display)));
}

X11WindowSystem::X11WindowSystem(boost::asio::io_context& io, x11::DisplayPtr display)
    : display_(std::move(display)),
      root_(DefaultRootWindow(display_.get())),
      fd_(io, ConnectionNumber(display_.get())) {
  // Every web view window starts as a child of the root: seeing it created lets us watch it.
  XSelectInput(display_.get(), root_, SubstructureNotifyMask | PropertyChangeMask);
  if (auto active = focused_client()) last_focus_ = *active;
  XFlush(display_.get());
  wait_for_events();
}

X11WindowSystem::~X11WindowSystem() {
  *alive_ = false;
  fd_.release();  // the descriptor belongs to the X connection, which closes it
}

Atom X11WindowSystem::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  const Atom a = XInternAtom(display_.get(), name, False);
  atoms_.emplace(name, a);
  return a;
}

void X11WindowSystem::wait_for_events() {
  fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                 [this, alive = alive_](boost::system::error_code ec) {
                   if (!*alive || ec) return;
                   drain();
                   wait_for_events();
                 });
}

void X11WindowSystem::drain() {
  Display* d = display_.get();
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    on_event(event);
  }
}

void X11WindowSystem::grab_shortcut(GlobalShortcut shortcut, std::function<void()> pressed) {
  Display* d = display_.get();
  if (shortcut.letter < 'a' || shortcut.letter > 'z') {
    log::warn(log::kLib, "[shortcut] not a letter key: {}", shortcut.letter);
    return;
  }
  const KeySym keysym = XK_a + (shortcut.letter - 'a');
  const unsigned modifiers =
      (shortcut.ctrl ? ControlMask : 0U) | (shortcut.alt ? Mod1Mask : 0U) | (shortcut.shift ? ShiftMask : 0U);
  const KeyCode code = XKeysymToKeycode(d, keysym);
  if (code == 0) {
    log::warn(log::kLib, "[shortcut] no key for keysym {:#x}", keysym);
    return;
  }
  // The grab must hold whatever else is down: Caps Lock and Num Lock, but also Super or AltGr held
  // by a viewer's injected input, which would otherwise make the host's stop shortcut miss. A grab
  // matches its modifiers exactly, so every combination of the other modifiers is grabbed.
  constexpr std::array kOthers = {unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{Mod3Mask}, unsigned{Mod4Mask},
                                  unsigned{Mod5Mask}};
  for (unsigned subset = 0; subset < (1U << kOthers.size()); ++subset) {
    unsigned others = 0;
    for (std::size_t i = 0; i < kOthers.size(); ++i)
      if (subset & (1U << i)) others |= kOthers[i];
    XGrabKey(d, code, modifiers | others, root_, False, GrabModeAsync, GrabModeAsync);
  }
  XFlush(d);
  hotkeys_.push_back(Hotkey{code, modifiers, std::move(pressed)});
}

void X11WindowSystem::on_event(const XEvent& event) {
  switch (event.type) {
    case KeyPress: {
      const XKeyEvent& e = event.xkey;
      // Only the shortcut's own modifiers count (see grab_shortcut).
      const unsigned state = e.state & unsigned{ShiftMask | ControlMask | Mod1Mask};
      for (const Hotkey& key : hotkeys_) {
        if (key.code != e.keycode || key.modifiers != state) continue;
        auto pressed = key.pressed;  // the callback may add or remove shortcuts
        pressed();
        return;
      }
      return;
    }
    case CreateNotify: {
      const XCreateWindowEvent& e = event.xcreatewindow;
      if (e.parent != root_ || e.override_redirect) return;
      created_.push_back(e.window);
      XSelectInput(display_.get(), e.window, PropertyChangeMask | StructureNotifyMask);
      check(e.window);
      return;
    }
    case MapNotify: check(event.xmap.window); return;
    case DestroyNotify: {
      const XWindow w = event.xdestroywindow.window;
      std::erase(created_, w);
      std::erase(unfocusable_, w);
      pins_.erase(w);
      if (last_focus_ == w) last_focus_ = None;
      if (previous_focus_ == w) previous_focus_ = None;
      return;
    }
    case FocusIn:
      if (std::find(unfocusable_.begin(), unfocusable_.end(), event.xfocus.window) != unfocusable_.end())
        on_active_changed();
      return;
    case PropertyNotify: {
      const XPropertyEvent& e = event.xproperty;
      if (e.window == root_) {
        if (e.atom == atom("_NET_ACTIVE_WINDOW")) on_active_changed();
        return;
      }
      if (e.atom == XA_WM_NAME || e.atom == atom("_NET_WM_NAME") || e.atom == atom("_NET_WM_PID")) check(e.window);
      if (pins_.contains(e.window) &&
          (e.atom == XA_WM_NAME || e.atom == atom("_NET_WM_NAME") || e.atom == XA_WM_NORMAL_HINTS))
        enforce(e.window);
      return;
    }
    default: return;
  }
}

std::optional<pid_t> X11WindowSystem::pid_of(XWindow w) {
  auto p = read_property(display_.get(), w, atom("_NET_WM_PID"), XA_CARDINAL);
  if (!p || p->format != 32 || p->count < 1) return std::nullopt;
  return static_cast<pid_t>(reinterpret_cast<const unsigned long*>(p->data.get())[0]);  // NOLINT
}

std::optional<std::string> X11WindowSystem::title_of(XWindow w) {
  if (auto p = read_property(display_.get(), w, atom("_NET_WM_NAME"), atom("UTF8_STRING")); p && p->format == 8)
    return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);  // NOLINT
  if (auto p = read_property(display_.get(), w, XA_WM_NAME, AnyPropertyType); p && p->format == 8)
    return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);  // NOLINT
  return std::nullopt;
}

void X11WindowSystem::check(XWindow w) {
  if (waits_.empty()) return;
  const auto pid = pid_of(w);
  if (!pid) return;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display_.get(), w, &attrs) || attrs.map_state == IsUnmapped) return;
  for (auto it = waits_.begin(); it != waits_.end(); ++it) {
    if (it->pid != *pid || std::find(it->except.begin(), it->except.end(), w) != it->except.end()) continue;
    if (it->title && title_of(w) != it->title) continue;
    Found found = std::move(it->found);
    waits_.erase(it);
    found(native(w));
    return;
  }
}

void X11WindowSystem::when_new_window(ProcessId process, Found found) {
  const auto pid = static_cast<pid_t>(process);
  std::vector<XWindow> mapped_now;
  for (XWindow w : created_) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display_.get(), w, &attrs) && attrs.map_state != IsUnmapped) mapped_now.push_back(w);
  }
  waits_.push_back({pid, std::move(mapped_now), std::move(found), std::nullopt});
}

void X11WindowSystem::when_window_titled(ProcessId process, std::string title, Found found) {
  waits_.push_back({static_cast<pid_t>(process), {}, std::move(found), std::move(title)});
  // The window may be shown and titled already.
  const std::vector<XWindow> now = created_;
  for (XWindow w : now) check(w);
}

void X11WindowSystem::pin_title(NativeWindow window, std::string title) {
  const XWindow w = x_window(window);
  pins_[w].title = std::move(title);
  enforce(w);
}

void X11WindowSystem::pin_min_size(NativeWindow window, int width, int height) {
  const XWindow w = x_window(window);
  pins_[w].min_size = std::make_pair(width, height);
  enforce(w);
}

void X11WindowSystem::enforce(XWindow w) {
  Display* d = display_.get();
  const Pins& pins = pins_[w];
  if (pins.title && title_of(w) != pins.title) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pins.title->data());  // NOLINT
    const int length = static_cast<int>(pins.title->size());
    XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace, bytes, length);
    XChangeProperty(d, w, XA_WM_NAME, atom("UTF8_STRING"), 8, PropModeReplace, bytes, length);
  }
  if (pins.min_size) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(d, w, &hints, &supplied)) hints.flags = 0;
    const auto [width, height] = *pins.min_size;
    if (!(hints.flags & PMinSize) || hints.min_width != width || hints.min_height != height) {
      hints.flags |= PMinSize;
      hints.min_width = width;
      hints.min_height = height;
      XSetWMNormalHints(d, w, &hints);
    }
  }
  XFlush(d);
}

void X11WindowSystem::send_wm_message(XWindow w, Atom type, long a0, long a1, long a2, long a3) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  e.xclient.data.l[3] = a3;
  XSendEvent(display_.get(), root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

Result<void> X11WindowSystem::make_overlay(NativeWindow window) {
  const XWindow w = x_window(window);
  // Before anything else: the window must not keep the focus it may have been given.
  auto hints = set_overlay_hints(w);
  never_focus(w);
  return hints;
}

Result<void> X11WindowSystem::set_overlay_hints(XWindow w) {
  Display* d = display_.get();
  if (!exists(w)) return fail("the window is gone");
  // Motif hints: decorations flag set, no decorations.
  std::array<unsigned long, 5> motif = {2, 0, 0, 0, 0};
  XChangeProperty(d, w, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(motif.data()), 5);  // NOLINT

  // Never take the keyboard focus: no input hint, no WM_TAKE_FOCUS, and a user time of 0.
  XPtr<XWMHints> hints(XGetWMHints(d, w));
  XWMHints fresh{};
  XWMHints* h = hints ? hints.get() : &fresh;
  h->flags |= InputHint;
  h->input = False;
  XSetWMHints(d, w, h);
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(d, w, &protocols, &count)) {
    XPtr<Atom> owned(protocols);
    std::vector<Atom> kept(protocols, protocols + count);
    std::erase(kept, atom("WM_TAKE_FOCUS"));
    XSetWMProtocols(d, w, kept.data(), static_cast<int>(kept.size()));
  }
  const unsigned long zero = 0;
  XChangeProperty(d, w, atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&zero), 1);  // NOLINT

  // Above others, not in taskbar or pager: the property for a window manager that reads it at
  // map time, and the messages for the one already managing the window.
  std::array<Atom, 3> states = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                atom("_NET_WM_STATE_SKIP_PAGER")};
  XChangeProperty(d, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states.data()), 3);  // NOLINT
  constexpr long kAdd = 1;
  constexpr long kFromPager = 2;
  send_wm_message(w, atom("_NET_WM_STATE"), kAdd, static_cast<long>(states[0]), static_cast<long>(states[1]),
                  kFromPager);
  send_wm_message(w, atom("_NET_WM_STATE"), kAdd, static_cast<long>(states[2]), 0, kFromPager);
  XFlush(d);
  return {};
}

Result<void> X11WindowSystem::set_click_through(NativeWindow window, std::optional<WindowArea> clickable) {
  const XWindow w = x_window(window);
  Display* d = display_.get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XShapeQueryExtension(d, &event_base, &error_base) || !XShapeQueryVersion(d, &major, &minor) ||
      (major == 1 && minor < 1))
    return fail("the X server has no input shapes");
  if (!exists(w)) return fail("the window is gone");
  XRectangle area{};
  if (clickable) {
    area.x = static_cast<short>(clickable->x);
    area.y = static_cast<short>(clickable->y);
    area.width = static_cast<unsigned short>(clickable->width);
    area.height = static_cast<unsigned short>(clickable->height);
  }
  XShapeCombineRectangles(d, w, ShapeInput, 0, 0, clickable ? &area : nullptr, clickable ? 1 : 0, ShapeSet, Unsorted);
  XFlush(d);
  return {};
}

bool X11WindowSystem::exists(XWindow w) {
  XWindowAttributes attrs;
  return w != None && XGetWindowAttributes(display_.get(), w, &attrs) != 0;
}

void X11WindowSystem::activate(NativeWindow window) {
  const XWindow w = x_window(window);
  Display* d = display_.get();
  if (!exists(w)) return;
  XMapRaised(d, w);
  // Source 2 (pager): a direct user request, honoured by focus-stealing prevention.
  send_wm_message(w, atom("_NET_ACTIVE_WINDOW"), 2, CurrentTime, 0);
  XFlush(d);
}

std::optional<XWindow> X11WindowSystem::focused_client() {
  Display* d = display_.get();
  if (auto p = read_property(d, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW); p && p->format == 32 && p->count) {
    const auto w = static_cast<XWindow>(reinterpret_cast<const unsigned long*>(p->data.get())[0]);  // NOLINT
    if (w != None) return w;
  }
  XWindow focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root_) return std::nullopt;
  return focus;
}

void X11WindowSystem::focus(XWindow w) {
  Display* d = display_.get();
  if (!exists(w)) return;
  send_wm_message(w, atom("_NET_ACTIVE_WINDOW"), 2, CurrentTime, 0);
  XFlush(d);
}

std::optional<MonitorGeometry> X11WindowSystem::primary_monitor() {
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(XRRGetMonitors(display_.get(), root_, True, &count));
  if (!monitors || count <= 0) return std::nullopt;
  const XRRMonitorInfo* chosen = monitors.get();
  for (int i = 0; i < count; ++i) {
    if (monitors.get()[i].primary) chosen = &monitors.get()[i];  // NOLINT
  }
  return MonitorGeometry{chosen->x, chosen->y, chosen->width, chosen->height};
}

void X11WindowSystem::never_focus(XWindow w) {
  unfocusable_.push_back(w);
  // Found only once it was titled, the window may have taken the focus when it was shown.
  if (last_focus_ == w) last_focus_ = previous_focus_;
  XSelectInput(display_.get(), w, PropertyChangeMask | StructureNotifyMask | FocusChangeMask);
  on_active_changed();
}

void X11WindowSystem::on_active_changed() {
  const auto active = focused_client();
  if (!active) return;
  if (std::find(unfocusable_.begin(), unfocusable_.end(), *active) == unfocusable_.end()) {
    if (*active != last_focus_) previous_focus_ = last_focus_;
    last_focus_ = *active;
    return;
  }
  if (last_focus_ != None && exists(last_focus_)) {
    log::debug(log::kLib, "[overlay] focus returned to window {:#x}", last_focus_);
    focus(last_focus_);
  } else {
    XSetInputFocus(display_.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XFlush(display_.get());
  }
}

}  // namespace veltrun::shell
