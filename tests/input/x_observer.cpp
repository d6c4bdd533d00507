#include "input/x_observer.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace veltrun::test {
namespace {

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

struct KeyboardMap {
  int min_keycode = 0, max_keycode = 0, per_keycode = 0;
  std::unique_ptr<KeySym, XFreeDeleter> syms;
  [[nodiscard]] KeySym at(int keycode, int level) const {
    return syms.get()[(keycode - min_keycode) * per_keycode + level];
  }
};

KeyboardMap read_map(Display* d) {
  KeyboardMap map;
  XDisplayKeycodes(d, &map.min_keycode, &map.max_keycode);
  map.syms.reset(XGetKeyboardMapping(d, static_cast<KeyCode>(map.min_keycode),
                                     map.max_keycode - map.min_keycode + 1, &map.per_keycode));
  if (!map.syms) throw std::runtime_error("no keyboard map");
  return map;
}

// Releases the data of a generic event when it goes out of scope.
class EventData {
 public:
  EventData(Display* d, XGenericEventCookie* cookie) : d_(d), cookie_(cookie), ok_(XGetEventData(d, cookie)) {}
  ~EventData() {
    if (ok_) XFreeEventData(d_, cookie_);
  }
  EventData(const EventData&) = delete;
  EventData& operator=(const EventData&) = delete;
  [[nodiscard]] const XIRawEvent* raw() const { return ok_ ? static_cast<const XIRawEvent*>(cookie_->data) : nullptr; }

 private:
  Display* d_;
  XGenericEventCookie* cookie_;
  bool ok_;
};

}  // namespace

XObserver::XObserver() {
  auto display = x11::open_display();
  if (!display) throw std::runtime_error(display.error());
  display_ = std::move(display).value();
  int event = 0, error = 0;
  if (!XQueryExtension(display_.get(), "XInputExtension", &xi_opcode_, &event, &error)) {
    throw std::runtime_error("no XInput extension");
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(display_.get(), &major, &minor) != Success) throw std::runtime_error("no XInput 2");
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease}) {
    mask[type >> 3] = static_cast<unsigned char>(mask[type >> 3] | (1u << (type & 7)));
  }
  XIEventMask selection{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
  XISelectEvents(display_.get(), DefaultRootWindow(display_.get()), &selection, 1);
  XSync(display_.get(), False);
}

std::vector<std::string> XObserver::read_until(const std::string& last, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> seen;
  Display* d = display_.get();
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      std::string text = describe(event);
      if (text.empty()) continue;
      seen.push_back(std::move(text));
      if (seen.back() == last) return seen;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return seen;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::string XObserver::describe(XEvent& event) {
  XGenericEventCookie* cookie = &event.xcookie;
  if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return {};
  const EventData data(display_.get(), cookie);
  const XIRawEvent* raw = data.raw();
  if (!raw) return {};
  switch (raw->evtype) {
    case XI_RawMotion: {
      double xy[2] = {0, 0};
      const double* value = raw->raw_values;
      for (int i = 0; i < raw->valuators.mask_len * 8; ++i) {
        if (!XIMaskIsSet(raw->valuators.mask, i)) continue;
        if (i < 2) xy[i] = *value;
        ++value;
      }
      return "move " + std::to_string(static_cast<long>(xy[0])) + "," + std::to_string(static_cast<long>(xy[1]));
    }
    case XI_RawButtonPress: return "button " + std::to_string(raw->detail) + " down";
    case XI_RawButtonRelease: return "button " + std::to_string(raw->detail) + " up";
    case XI_RawKeyPress: return "key " + key_name(raw->detail) + " down";
    case XI_RawKeyRelease: return "key " + key_name(raw->detail) + " up";
    default: return {};
  }
}

std::string XObserver::key_name(int keycode) {
  const auto syms = keysyms(static_cast<KeyCode>(keycode));
  if (syms.empty() || syms.front() == NoSymbol) return "keycode" + std::to_string(keycode);
  const KeySym sym = syms.front();
  if (sym >= 0x1000000) return fmt::format("U{:04X}", sym - 0x1000000);  // Xlib would allocate these
  const char* name = XKeysymToString(sym);
  return name ? name : "keycode" + std::to_string(keycode);
}

DesktopPoint XObserver::pointer() {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

unsigned int XObserver::button_mask() {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root, &child, &x, &y, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

std::vector<KeySym> XObserver::keysyms(KeyCode keycode) {
  const KeyboardMap map = read_map(display_.get());
  if (keycode < map.min_keycode || keycode > map.max_keycode) return {};
  std::vector<KeySym> out;
  out.reserve(static_cast<std::size_t>(std::max(map.per_keycode, 0)));
  for (int level = 0; level < map.per_keycode; ++level) out.push_back(map.at(keycode, level));
  return out;
}

void XObserver::set_keysyms(KeyCode keycode, const std::vector<KeySym>& syms) {
  std::vector<KeySym> row = syms;
  const KeyboardMap map = read_map(display_.get());
  row.resize(static_cast<std::size_t>(map.per_keycode), NoSymbol);
  XChangeKeyboardMapping(display_.get(), keycode, map.per_keycode, row.data(), 1);
  XSync(display_.get(), False);
}

KeyCode XObserver::spare_keycode() {
  const KeyboardMap map = read_map(display_.get());
  for (int keycode = std::max(map.min_keycode, 9); keycode <= map.max_keycode; ++keycode) {
    bool empty = true;
    for (int level = 0; level < map.per_keycode; ++level) empty = empty && map.at(keycode, level) == NoSymbol;
    if (empty) return static_cast<KeyCode>(keycode);
  }
  return 0;
}

std::vector<KeyCode> XObserver::keycodes_with(KeySym sym) {
  const KeyboardMap map = read_map(display_.get());
  std::vector<KeyCode> out;
  for (int keycode = map.min_keycode; keycode <= map.max_keycode; ++keycode) {
    for (int level = 0; level < map.per_keycode; ++level) {
      if (map.at(keycode, level) == sym) {
        out.push_back(static_cast<KeyCode>(keycode));
        break;
      }
    }
  }
  return out;
}

void XObserver::lock_layout(int group) {
  XkbLockGroup(display_.get(), XkbUseCoreKbd, static_cast<unsigned int>(group));
  XSync(display_.get(), False);
}

bool XObserver::key_down(KeySym sym) {
  std::array<char, 32> keys{};
  XQueryKeymap(display_.get(), keys.data());
  for (const KeyCode keycode : keycodes_with(sym)) {
    if (keys[keycode / 8] & (1 << (keycode % 8))) return true;
  }
  return false;
}

bool XObserver::xtest_keyboard_repeats() {
  int count = 0;
  std::unique_ptr<XIDeviceInfo, decltype(&XIFreeDeviceInfo)> devices(
      XIQueryDevice(display_.get(), XIAllDevices, &count), &XIFreeDeviceInfo);
  for (int i = 0; devices && i < count; ++i) {
    const XIDeviceInfo& device = devices.get()[i];
    if (device.use != XISlaveKeyboard || !std::string_view(device.name).ends_with("XTEST keyboard")) continue;
    const auto spec = static_cast<unsigned int>(device.deviceid);
    std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> xkb(XkbGetMap(display_.get(), 0, spec),
                                                           [](XkbDescPtr p) { XkbFreeKeyboard(p, 0, True); });
    if (!xkb || XkbGetControls(display_.get(), XkbControlsEnabledMask, xkb.get()) != Success) break;
    return (xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
  }
  throw std::runtime_error("no XTest keyboard");
}

KeyWindow::KeyWindow() {
  auto display = x11::open_display();
  if (!display) throw std::runtime_error(display.error());
  display_ = std::move(display).value();
  Display* d = display_.get();
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
  XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(d, window_);
  XEvent event;
  do {
    XNextEvent(d, &event);  // the window must be viewable before it can take the focus
  } while (event.type != MapNotify);
  XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

std::vector<std::string> KeyWindow::presses_until(KeySym last, std::chrono::milliseconds timeout) {
  std::vector<std::string> seen;
  each_key_event(timeout, [&](XEvent& event) {
    if (event.type != KeyPress) return false;
    KeySym sym = NoSymbol;
    std::array<char, 16> text{};
    XLookupString(&event.xkey, text.data(), static_cast<int>(text.size()), &sym, nullptr);
    if (sym == last) return true;
    const char* name = XKeysymToString(sym);
    seen.push_back(std::string((event.xkey.state & ControlMask) != 0 ? "ctrl+" : "") + (name ? name : "?"));
    return false;
  });
  return seen;
}

KeyWindow::~KeyWindow() {
  XDestroyWindow(display_.get(), window_);
  XSync(display_.get(), False);
}

std::vector<std::string> KeyWindow::read_for(std::chrono::milliseconds duration) {
  std::vector<std::string> seen;
  each_key_event(duration, [&](XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) return false;
    const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
    seen.push_back(std::string(name ? name : "?") + (event.type == KeyPress ? " down" : " up"));
    return false;
  });
  return seen;
}

void KeyWindow::each_key_event(std::chrono::milliseconds timeout, const std::function<bool(XEvent&)>& handle) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Display* d = display_.get();
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (handle(event)) return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace veltrun::test
