#pragma once
// A second X client that watches what was injected: XInput2 raw events of the master devices
// (as text: "move 960,540", "button 3 down", "key Return up"), the pointer position and button
// state, and the keyboard map, which it can also edit. Thread: the test's thread only.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "input/injector.hpp"
#include "platform/x11_display.hpp"

namespace veltrun::test {

class XObserver {
 public:
  // Connects to $DISPLAY and starts listening. Throws std::runtime_error without X or XInput2.
  XObserver();

  // Reads raw events, in order, until one described as `last` has been read or `timeout` has
  // passed (then the list simply ends without it). Keys are named by their unshifted keysym.
  std::vector<std::string> read_until(const std::string& last,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  DesktopPoint pointer();
  unsigned int button_mask();  // Button1Mask ... Button5Mask of the core pointer state

  // The keysyms of one keycode, and replacing them (the server tells every client).
  std::vector<KeySym> keysyms(KeyCode keycode);
  void set_keysyms(KeyCode keycode, const std::vector<KeySym>& syms);
  // A keycode the map leaves empty, or 0.
  KeyCode spare_keycode();
  // Every keycode that holds `sym` at some level.
  std::vector<KeyCode> keycodes_with(KeySym sym);
  // Makes layout (XKB group) `group` the active one.
  void lock_layout(int group);
  // Whether a key that holds `sym` is down, by the server's key state (XQueryKeymap).
  bool key_down(KeySym sym);
  // Whether the server repeats held keys of the XTest keyboard device.
  bool xtest_keyboard_repeats();

 private:
  std::string describe(XEvent& event);
  std::string key_name(int keycode);

  x11::DisplayPtr display_;
  int xi_opcode_ = 0;
};

// A window with the input focus, on a connection of its own, that reports the key events it
// receives ("a down", "a up"), server key repeats included (raw events leave those out).
class KeyWindow {
 public:
  KeyWindow();  // throws std::runtime_error without X
  ~KeyWindow();
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  // The key events that arrive within `duration`.
  std::vector<std::string> read_for(std::chrono::milliseconds duration);
  // The key presses that arrive until a press of `last` (left out), each named as a program reads
  // it (XLookupString: the keysym the event's modifiers select), with "ctrl+" before it when
  // Control was down. Ends without `last` after `timeout`.
  std::vector<std::string> presses_until(KeySym last, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // Hands each event of this connection to `handle` until it returns true or `timeout` passes.
  void each_key_event(std::chrono::milliseconds timeout, const std::function<bool(XEvent&)>& handle);

  x11::DisplayPtr display_;
  Window window_ = 0;
};

// Restores a keycode's keysyms when it goes out of scope.
class KeymapEdit {
 public:
  KeymapEdit(XObserver& x, KeyCode keycode, const std::vector<KeySym>& syms)
      : x_(x), keycode_(keycode), saved_(x.keysyms(keycode)) {
    x_.set_keysyms(keycode_, syms);
  }
  ~KeymapEdit() { x_.set_keysyms(keycode_, saved_); }
  KeymapEdit(const KeymapEdit&) = delete;
  KeymapEdit& operator=(const KeymapEdit&) = delete;

 private:
  XObserver& x_;
  KeyCode keycode_;
  std::vector<KeySym> saved_;
};

}  // namespace veltrun::test
