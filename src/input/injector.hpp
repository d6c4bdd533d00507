#pragma once
// The platform's input-simulation facility: absolute pointer moves, buttons, wheel notches and
// keys, by virtual-key code or by character. One backend per platform (X11: XTest).

#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace veltrun {

enum class MouseButton { left, middle, right };
enum class ScrollAxis { vertical, horizontal };
enum class KeyDirection { press, release };

// Keys are named by Windows virtual-key codes on every platform: the codes are what the viewer's
// key names map to, and each backend translates them to its own key names.
enum class VirtualKey : std::uint16_t {
  back = 0x08,
  tab = 0x09,
  enter = 0x0D,
  shift = 0x10,
  control = 0x11,
  alt = 0x12,
  pause = 0x13,
  caps_lock = 0x14,
  hangul = 0x15,
  hanja = 0x19,
  escape = 0x1B,
  space = 0x20,
  page_up = 0x21,
  page_down = 0x22,
  end = 0x23,
  home = 0x24,
  left = 0x25,
  up = 0x26,
  right = 0x27,
  down = 0x28,
  print_screen = 0x2C,
  insert = 0x2D,
  del = 0x2E,
  meta = 0x5B,
  context_menu = 0x5D,
  f1 = 0x70,
  f12 = 0x7B,  // F2 to F11 lie in between
  f13 = 0x7C,
  f24 = 0x87,  // F14 to F23 lie in between
  num_lock = 0x90,
  scroll_lock = 0x91,
  alt_graph = 0xA5,
  browser_back = 0xA6,
  browser_forward = 0xA7,
  browser_refresh = 0xA8,
  browser_stop = 0xA9,
  browser_search = 0xAA,
  browser_favorites = 0xAB,
  browser_home = 0xAC,
  volume_mute = 0xAD,
  volume_down = 0xAE,
  volume_up = 0xAF,
  media_next = 0xB0,
  media_previous = 0xB1,
  media_stop = 0xB2,
  media_play_pause = 0xB3,
  launch_mail = 0xB4,
};

[[nodiscard]] constexpr std::uint16_t code_of(VirtualKey key) { return static_cast<std::uint16_t>(key); }

// A position on the desktop (X11: root window coordinates), covering every monitor.
struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// Thread: one thread at a time (the caller serialises); operations are sent before they return.
// Failures (a key the keyboard layout lacks, a lost connection) are dropped silently: the caller
// has nothing to retry with.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void move_to(DesktopPoint point) = 0;
  virtual void button(MouseButton button, KeyDirection direction) = 0;
  // `notches` > 0 scrolls down (vertical) or right (horizontal); each notch is one wheel click.
  virtual void scroll(int notches, ScrollAxis axis) = 0;
  virtual void key(VirtualKey key, KeyDirection direction) = 0;
  // Presses or releases the key that produces `character` on the current layout, for the
  // modifiers held: X11 and Windows add Shift (X11 also level three), or let go of the viewer's,
  // around the press where the character needs it; Wayland leaves that to the compositor. A
  // character no key produces is not typed.
  virtual void character(char32_t character, KeyDirection direction) = 0;
  // Releases every key and button this injector pressed and has not released yet.
  virtual void release_held() {}
};

// Sends single keys straight to the system, beside the injector and without its lock (the
// input-method keys travel this way). Thread: any, concurrently.
class DirectKeySender {
 public:
  virtual ~DirectKeySender() = default;
  // Returns how many key events the system accepted: 1 on success, 0 otherwise.
  virtual int send(VirtualKey key, KeyDirection direction) = 0;
};

// This platform's injector, connected and ready, or why it cannot be had.
Result<std::unique_ptr<Injector>> make_injector();

// This platform's direct key sender. Never null; it connects on first use and reports a failed
// connection as 0 events sent.
std::unique_ptr<DirectKeySender> make_direct_key_sender();

// Whether a viewer's input can reach this desktop, asked when a host session starts: false where
// the desktop grants none (a Wayland portal without pointer and keyboard). `hold` keeps what was
// set up to find out (the portal's session, which capture then shares) while the host session
// lives. Blocks (the portal may show its dialog): not on the I/O thread.
struct DesktopInput {
  bool available = true;
  std::shared_ptr<const void> hold;
};
DesktopInput probe_desktop_input();

}  // namespace veltrun
