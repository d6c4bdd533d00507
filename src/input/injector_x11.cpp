// X11 input injection through the XTest extension. Keys are found by keysym in the server's
// keyboard map and state (XKB), read afresh for every key so that a layout change during a
// session is followed.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "input/injector_backends_linux.hpp"
#include "input/keysyms_linux.hpp"
#include "platform/x11_display.hpp"

namespace veltrun {
namespace {

struct XkbKeyboardFree {
  void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};
using XkbDescOwner = std::unique_ptr<XkbDescRec, XkbKeyboardFree>;

using KeySymMatch = std::function<bool(KeySym)>;

// Visits the symbols of `group` on every key, level by level (all keys' first level, then all
// second levels, ...), until `visit(keycode, level, key_group, sym)` returns true. Keys with fewer
// groups wrap around, as the server does by default. Returns whether a visit returned true.
template <class Visit>
bool visit_group_levels(XkbDescRec& xkb, int group, Visit&& visit) {
  for (int level = 0;; ++level) {
    bool level_exists = false;
    for (int keycode = xkb.min_key_code; keycode <= xkb.max_key_code; ++keycode) {
      const int groups = XkbKeyNumGroups(&xkb, keycode);
      if (groups == 0) continue;
      const int g = group % groups;
      if (level >= XkbKeyGroupWidth(&xkb, keycode, g)) continue;
      level_exists = true;
      const KeySym sym = XkbKeySymEntry(&xkb, keycode, level, g);
      if (sym != NoSymbol && visit(keycode, level, g, sym)) return true;
    }
    if (!level_exists) return false;
  }
}

// A key of the keyboard map whose symbol in `group` matches, unshifted levels first.
std::optional<KeyCode> find_in_group(XkbDescRec& xkb, const KeySymMatch& matches, int group) {
  std::optional<KeyCode> found;
  visit_group_levels(xkb, group, [&](int keycode, int, int, KeySym sym) {
    if (matches(sym)) found = static_cast<KeyCode>(keycode);
    return found.has_value();
  });
  return found;
}

// A key for a character and the modifier changes around its press that make it give that
// character: the viewer's own held modifiers (Shift) select levels as well, so the key is chosen
// for the state they leave, and Shift is added or the viewer's Shift let go where the character
// needs it.
struct CharacterKey {
  KeyCode keycode = 0;
  unsigned int add = 0;     // modifiers to set around the press
  unsigned int remove = 0;  // modifiers to clear around the press
};

// Modifiers a press can set (by pressing a Shift or level-three key) or clear (by letting go of
// a key the viewer holds) for a moment; locked ones (Caps Lock) stay as they are.
constexpr unsigned int kTransientModifiers = ShiftMask | Mod5Mask;

// The modifier masks that select `level` on the key's type (level 0 also by no entry at all).
std::vector<unsigned int> level_modifiers(const XkbKeyTypeRec& type, int level) {
  std::vector<unsigned int> out;
  if (level == 0) out.push_back(0);
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& e = type.map[i];
    if (e.active && e.level == level) out.push_back(e.mods.mask);
  }
  return out;
}

// The key of `group` that gives `matches` with the fewest modifier changes from `mods`: first a
// key that gives it as the modifiers stand, then one that needs a change, main keys before the
// keypad's (a keypad plus is a shortcut in many programs, not a plus sign).
std::optional<CharacterKey> find_character_in_group(XkbDescRec& xkb, const KeySymMatch& matches, int group,
                                                    unsigned int mods, unsigned int removable) {
  std::optional<CharacterKey> changed;  // best candidate that needs a modifier change
  std::optional<CharacterKey> as_they_stand;
  for (const bool keypad : {false, true}) {
    visit_group_levels(xkb, group, [&](int keycode, int level, int g, KeySym sym) {
      if ((IsKeypadKey(sym) != 0) != keypad || !matches(sym)) return false;
      const XkbKeyTypeRec& type = *XkbKeyKeyType(&xkb, keycode, g);
      const unsigned int relevant = mods & type.mods.mask;
      for (const unsigned int wanted : level_modifiers(type, level)) {
        const CharacterKey key{static_cast<KeyCode>(keycode), wanted & ~relevant, relevant & ~wanted};
        if (key.add == 0 && key.remove == 0) {
          as_they_stand = key;
          return true;
        }
        const bool possible = (key.add & ~kTransientModifiers) == 0 && (key.remove & ~removable) == 0;
        if (possible && !changed) changed = key;
      }
      return false;
    });
    if (as_they_stand) return as_they_stand;
    if (changed) return changed;
  }
  return std::nullopt;
}

struct XIDeviceInfoFree {
  void operator()(XIDeviceInfo* info) const { XIFreeDeviceInfo(info); }
};

// The slave keyboard through which XTest key events enter the server, or nothing.
std::optional<int> xtest_keyboard(Display* display) {
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  if (XIQueryVersion(display, &major, &minor) != Success) return std::nullopt;
  int count = 0;
  std::unique_ptr<XIDeviceInfo, XIDeviceInfoFree> devices(XIQueryDevice(display, XIAllDevices, &count));
  for (int i = 0; devices && i < count; ++i) {
    const XIDeviceInfo& device = devices.get()[i];
    if (device.use == XISlaveKeyboard && std::string_view(device.name).ends_with("XTEST keyboard")) {
      return device.deviceid;
    }
  }
  return std::nullopt;
}

// Switches the server's key repeat off for the XTest keyboard alone while alive. Injected keys then
// repeat only as often as the viewer sends key-downs, as injected input does on other systems;
// otherwise a held key would repeat twice over, and a key-up lost on the way would let it repeat
// without end. The local keyboard keeps its own setting.
class XTestRepeatOff {
 public:
  explicit XTestRepeatOff(Display* display) {
    const auto device = xtest_keyboard(display);
    if (!device) return;
    const auto spec = static_cast<unsigned int>(*device);
    std::unique_ptr<XkbDescRec, XkbKeyboardFree> xkb(XkbGetMap(display, 0, spec));
    if (!xkb || XkbGetControls(display, XkbControlsEnabledMask, xkb.get()) != Success || !xkb->ctrls) return;
    if (!(xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask)) return;  // already off: nothing to undo
    if (XkbChangeEnabledControls(display, spec, XkbRepeatKeysMask, 0)) display_ = display, device_ = spec;
  }
  ~XTestRepeatOff() {
    if (display_) XkbChangeEnabledControls(display_, device_, XkbRepeatKeysMask, XkbRepeatKeysMask);
  }
  XTestRepeatOff(const XTestRepeatOff&) = delete;
  XTestRepeatOff& operator=(const XTestRepeatOff&) = delete;

 private:
  Display* display_ = nullptr;  // set while there is something to undo; the connection outlives this
  unsigned int device_ = 0;
};

int to_wire(std::int32_t coordinate) {
  return std::clamp<std::int32_t>(coordinate, std::numeric_limits<std::int16_t>::min(),
                                  std::numeric_limits<std::int16_t>::max());
}

// One XTest connection. Thread: one at a time (owners serialise).
class XTestConnection {
 public:
  static Result<XTestConnection> open() {
    auto display = x11::open_display();
    if (!display) return fail(display.error());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) {
      return fail("the X server has no XTEST extension");
    }
    return XTestConnection(std::move(display).value());
  }

  void move_to(DesktopPoint p) {
    // The protocol carries 16-bit coordinates: clamp, or far positions would wrap around.
    XTestFakeMotionEvent(display(), -1, to_wire(p.x), to_wire(p.y), CurrentTime);
    XFlush(display());
  }

  void click_button(unsigned int button, bool down) {
    XTestFakeButtonEvent(display(), button, down ? True : False, CurrentTime);
  }
  void flush() { XFlush(display()); }

  void fake_key(KeyCode keycode, bool down) {
    XTestFakeKeyEvent(display(), keycode, down ? True : False, CurrentTime);
    XFlush(display());
  }

  [[nodiscard]] Display* display() const { return display_.get(); }

  // Gives `sym` to a key that has no symbols at all (searched from the top: the low keycodes are
  // the keyboard's own keys), so that a named key the layout lacks, such as F13 or a media key on
  // a virtual keyboard, can still be pressed. Nothing when no key is free.
  std::optional<KeyCode> bind_spare_keycode(KeySym sym) {
    int min = 0, max = 0;
    XDisplayKeycodes(display(), &min, &max);
    int per_key = 0;
    std::unique_ptr<KeySym, int (*)(void*)> map(XGetKeyboardMapping(display(), static_cast<KeyCode>(min), max - min + 1, &per_key),
                                                 &XFree);
    if (!map || per_key <= 0) return std::nullopt;
    for (int keycode = max; keycode >= min; --keycode) {
      const KeySym* syms = map.get() + static_cast<std::ptrdiff_t>(keycode - min) * per_key;
      if (std::any_of(syms, syms + per_key, [](KeySym s) { return s != NoSymbol; })) continue;
      XChangeKeyboardMapping(display(), keycode, 1, &sym, 1);
      XSync(display(), False);
      return static_cast<KeyCode>(keycode);
    }
    return std::nullopt;
  }
  void unbind_keycode(KeyCode keycode) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display(), keycode, 1, &none, 1);
    XFlush(display());
  }

  // The key that gives `matches` in the active layout, for the modifiers that are down now;
  // `removable` are those the caller can let go of for a moment.
  std::optional<CharacterKey> find_character_key(const KeySymMatch& matches, unsigned int removable) {
    discard_events();
    XkbDescOwner xkb(XkbGetMap(display(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    XkbStateRec state{};
    if (!xkb || !xkb->map || XkbGetState(display(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    return find_character_in_group(*xkb, matches, state.group, state.mods, removable);
  }

  // The modifiers each key sets, from the core modifier map.
  std::vector<std::pair<KeyCode, unsigned int>> modifier_keys() {
    std::vector<std::pair<KeyCode, unsigned int>> out;
    std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> map(XGetModifierMapping(display()),
                                                                      &XFreeModifiermap);
    if (!map) return out;
    for (int m = 0; m < 8; ++m) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode k = map->modifiermap[m * map->max_keypermod + i];
        if (k != 0) out.emplace_back(k, 1u << m);
      }
    }
    return out;
  }

  // The key carrying `sym` in the active layout, or nothing.
  std::optional<KeyCode> keycode_of(KeySym sym) {
    return find_keycode([sym](KeySym s) { return s == sym; }, false);
  }

  // The key that carries a keysym accepted by `matches` in the active layout (XKB group) or, when
  // `other_layouts`, in any layout. Reads the keyboard map and state afresh: layouts can change
  // while a session runs.
  std::optional<KeyCode> find_keycode(const KeySymMatch& matches, bool other_layouts) {
    discard_events();
    XkbDescOwner xkb(XkbGetMap(display(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    XkbStateRec state{};
    if (!xkb || !xkb->map || XkbGetState(display(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    if (auto keycode = find_in_group(*xkb, matches, state.group)) return keycode;
    for (int group = 0; other_layouts && group < XkbNumKbdGroups; ++group) {
      if (auto keycode = find_in_group(*xkb, matches, group)) return keycode;
    }
    return std::nullopt;
  }

 private:
  explicit XTestConnection(x11::DisplayPtr display) : display_(std::move(display)) {}

  // This connection selects no events, but the server still sends it MappingNotify; drop them so
  // the queue cannot grow over a long session.
  void discard_events() {
    XEvent event;
    while (XPending(display()) > 0) XNextEvent(display(), &event);
  }

  x11::DisplayPtr display_;
};

class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(XTestConnection connection)
      : x_(std::move(connection)), repeat_off_(x_.display()) {}
  ~XTestInjector() override {
    release_held();
    for (const KeyCode keycode : bound_) x_.unbind_keycode(keycode);
  }
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  void move_to(DesktopPoint point) override { x_.move_to(point); }

  void button(MouseButton button, KeyDirection direction) override {
    const unsigned int number = button_number(button);
    if (direction == KeyDirection::press) held_buttons_.insert(number);
    else held_buttons_.erase(number);
    x_.click_button(number, direction == KeyDirection::press);
    x_.flush();
  }

  void release_held() override {
    for (const unsigned int number : held_buttons_) x_.click_button(number, false);
    for (const KeyCode keycode : held_) x_.fake_key(keycode, false);
    held_buttons_.clear();
    held_.clear();
    typed_.clear();
    x_.flush();
  }

  void scroll(int notches, ScrollAxis axis) override {
    // Core wheel buttons: 4 up, 5 down, 6 left, 7 right; one press and release per notch.
    const bool vertical = axis == ScrollAxis::vertical;
    const unsigned int wheel = notches > 0 ? (vertical ? 5u : 7u) : (vertical ? 4u : 6u);
    for (int i = 0; i < std::abs(notches); ++i) {
      x_.click_button(wheel, true);
      x_.click_button(wheel, false);
    }
    x_.flush();
  }

  void key(VirtualKey key, KeyDirection direction) override {
    const KeySym wanted = keysym_of(key);
    if (wanted == NoSymbol) return;
    // Named keys sit alike in every layout; one only another layout has is still the right key.
    auto keycode = x_.find_keycode([wanted](KeySym sym) { return sym == wanted; }, true);
    // Only core keysyms are bound this way: vendor keysyms (media keys) bound on a spare key did
    // not arrive as themselves on every server, and a wrong key is worse than none.
    if (!keycode && direction == KeyDirection::press && wanted <= 0xFFFF) {
      keycode = x_.bind_spare_keycode(wanted);
      if (keycode) bound_.push_back(*keycode);
    }
    press_or_release(keycode, direction);
  }

  void character(char32_t c, KeyDirection direction) override {
    if (c == 0) return;
    // Compares characters rather than keysyms: many characters have a legacy keysym besides
    // their Unicode one, and a layout may use either.
    const auto matches = [c](KeySym sym) { return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == c; };
    if (direction == KeyDirection::release) {
      // The key its press used, whatever the modifiers are now.
      if (const auto it = typed_.find(c); it != typed_.end()) {
        const KeyCode keycode = it->second;
        typed_.erase(it);
        return press_or_release(keycode, direction);
      }
      return press_or_release(x_.find_keycode(matches, false), direction);
    }
    const auto modifier_keys = x_.modifier_keys();
    unsigned int removable = 0;
    for (const auto& [keycode, mask] : modifier_keys) {
      if (held_.contains(keycode)) removable |= mask;
    }
    const auto key = x_.find_character_key(matches, removable);
    if (!key) return;
    std::vector<KeyCode> let_go;
    for (const auto& [keycode, mask] : modifier_keys) {
      if ((mask & key->remove) != 0 && held_.contains(keycode)) let_go.push_back(keycode);
    }
    std::vector<KeyCode> added;
    if ((key->add & ShiftMask) != 0) {
      if (auto k = x_.keycode_of(XK_Shift_L)) added.push_back(*k);
    }
    if ((key->add & Mod5Mask) != 0) {
      if (auto k = x_.keycode_of(XK_ISO_Level3_Shift)) added.push_back(*k);
    }
    for (const KeyCode k : let_go) x_.fake_key(k, false);
    for (const KeyCode k : added) x_.fake_key(k, true);
    press_or_release(key->keycode, direction);
    for (const KeyCode k : added) x_.fake_key(k, false);
    for (const KeyCode k : let_go) x_.fake_key(k, true);
    typed_[c] = key->keycode;
  }

 private:
  static unsigned int button_number(MouseButton button) {
    switch (button) {
      case MouseButton::middle: return 2;
      case MouseButton::right: return 3;
      case MouseButton::left: break;
    }
    return 1;
  }

  // A key-down for a key that is already down is the viewer's key repeat: with the server's repeat
  // off, it takes a release and a new press to repeat.
  void press_or_release(std::optional<KeyCode> keycode, KeyDirection direction) {
    if (!keycode) return;
    if (direction == KeyDirection::release) {
      held_.erase(*keycode);
      x_.fake_key(*keycode, false);
      return;
    }
    if (!held_.insert(*keycode).second) x_.fake_key(*keycode, false);
    x_.fake_key(*keycode, true);
  }

  XTestConnection x_;
  XTestRepeatOff repeat_off_;  // declared after x_: undone while the connection is still open
  std::set<KeyCode> held_;     // keys this injector has pressed and not released
  std::set<unsigned int> held_buttons_;
  std::vector<KeyCode> bound_;  // spare keys given a named key's symbol; emptied again at the end
  std::map<char32_t, KeyCode> typed_;  // the key each held character was typed with
};

class XTestDirectKeySender final : public DirectKeySender {
 public:
  int send(VirtualKey key, KeyDirection direction) override {
    const KeySym wanted = keysym_of(key);
    if (wanted == NoSymbol) return 0;
    std::lock_guard lock(mutex_);  // this sender's own connection; not the injector's lock
    if (!connection_) {
      auto opened = XTestConnection::open();
      if (!opened) return 0;  // tried again with the next key
      connection_.emplace(std::move(opened).value());
    }
    const auto keycode = connection_->find_keycode([wanted](KeySym sym) { return sym == wanted; }, true);
    if (!keycode) return 0;
    connection_->fake_key(*keycode, direction == KeyDirection::press);
    return 1;
  }

 private:
  std::mutex mutex_;
  std::optional<XTestConnection> connection_;
};

}  // namespace

Result<std::unique_ptr<Injector>> make_x11_injector() {
  auto connection = XTestConnection::open();
  if (!connection) return fail(connection.error());
  return std::unique_ptr<Injector>(std::make_unique<XTestInjector>(std::move(connection).value()));
}

std::unique_ptr<DirectKeySender> make_x11_direct_key_sender() { return std::make_unique<XTestDirectKeySender>(); }

}  // namespace veltrun
