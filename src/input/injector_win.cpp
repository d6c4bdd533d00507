// Windows input injection through SendInput. Pointer positions are desktop coordinates,
// normalised over the virtual desktop (all monitors), so that every monitor can be reached.
// Characters are typed with the key that produces them on the keyboard layout of the window in
// the foreground; the input-method keys go out as virtual keys with their scan codes.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "input/injector.hpp"

namespace veltrun {
namespace {

UINT send(INPUT input) { return SendInput(1, &input, sizeof(INPUT)); }

INPUT mouse_input(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = dx;
  input.mi.dy = dy;
  input.mi.mouseData = data;
  input.mi.dwFlags = flags;
  return input;
}

// Keys that sit on the extended part of the keyboard: without the flag the system takes them
// for their numeric-keypad twins.
bool is_extended(WORD vk) {
  switch (vk) {
    case VK_INSERT:
    case VK_DELETE:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_NUMLOCK:
    case VK_SNAPSHOT:
    case VK_DIVIDE:
    case VK_RCONTROL:
    case VK_RMENU: return true;
    default: return false;
  }
}

INPUT key_input(WORD vk, KeyDirection direction) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  input.ki.dwFlags =
      (direction == KeyDirection::release ? KEYEVENTF_KEYUP : 0u) | (is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0u);
  return input;
}

// A coordinate of the virtual desktop as SendInput's 0..65535 scale over it.
LONG normalised(std::int32_t coordinate, int origin, int extent) {
  if (extent <= 1) return 0;
  const double offset = std::clamp(static_cast<double>(coordinate) - origin, 0.0, double(extent - 1));
  return static_cast<LONG>(std::lround(offset * 65535.0 / (extent - 1)));
}

// The keyboard layout the user types with: the one of the foreground window's thread.
HKL active_layout() {
  const HWND foreground = GetForegroundWindow();
  return GetKeyboardLayout(foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0);
}

class SendInputInjector final : public Injector {
 public:
  ~SendInputInjector() override { release_held(); }

  void move_to(DesktopPoint point) override {
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    send(mouse_input(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK,
                     normalised(point.x, left, width), normalised(point.y, top, height)));
  }

  void button(MouseButton button, KeyDirection direction) override {
    const bool press = direction == KeyDirection::press;
    if (press)
      held_buttons_.insert(button);
    else
      held_buttons_.erase(button);
    send(mouse_input(button_flag(button, press)));
  }

  void scroll(int notches, ScrollAxis axis) override {
    if (notches == 0) return;
    // The wheel's sign: positive data turns it away from the user (up) vertically, right horizontally.
    const int data = axis == ScrollAxis::vertical ? -WHEEL_DELTA * notches : WHEEL_DELTA * notches;
    send(mouse_input(axis == ScrollAxis::vertical ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL, 0, 0,
                     static_cast<DWORD>(data)));
  }

  void key(VirtualKey key, KeyDirection direction) override { press_or_release(code_of(key), direction); }

  void character(char32_t c, KeyDirection direction) override {
    if (c == 0 || c > 0xFFFF) return;  // a key produces one UTF-16 unit at most
    const SHORT scan = VkKeyScanExW(static_cast<wchar_t>(c), active_layout());
    if (scan == -1) return;  // no key of this layout produces it
    const auto vk = static_cast<WORD>(LOBYTE(scan));
    // The viewer's held Shift selects the key's level too: Shift is added, or the viewer's let
    // go of, around the press where the character needs the other level.
    const bool wants_shift = (HIBYTE(scan) & 1) != 0;
    if (direction == KeyDirection::release || wants_shift == held_keys_.contains(VK_SHIFT)) {
      return press_or_release(vk, direction);
    }
    send(key_input(VK_SHIFT, wants_shift ? KeyDirection::press : KeyDirection::release));
    press_or_release(vk, direction);
    send(key_input(VK_SHIFT, wants_shift ? KeyDirection::release : KeyDirection::press));
  }

  void release_held() override {
    for (const WORD vk : held_keys_) send(key_input(vk, KeyDirection::release));
    for (const MouseButton b : held_buttons_) send(mouse_input(button_flag(b, false)));
    held_keys_.clear();
    held_buttons_.clear();
  }

 private:
  static DWORD button_flag(MouseButton button, bool press) {
    switch (button) {
      case MouseButton::middle: return press ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
      case MouseButton::right: return press ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
      case MouseButton::left: break;
    }
    return press ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  }

  void press_or_release(WORD vk, KeyDirection direction) {
    if (direction == KeyDirection::press)
      held_keys_.insert(vk);
    else
      held_keys_.erase(vk);
    send(key_input(vk, direction));
  }

  std::set<WORD> held_keys_;  // pressed here and not released yet
  std::set<MouseButton> held_buttons_;
};

class SendInputKeySender final : public DirectKeySender {
 public:
  int send(VirtualKey key, KeyDirection direction) override {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = code_of(key);
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(code_of(key), MAPVK_VK_TO_VSC));
    input.ki.dwFlags = direction == KeyDirection::release ? KEYEVENTF_KEYUP : 0;
    return static_cast<int>(SendInput(1, &input, sizeof(INPUT)));
  }
};

}  // namespace

Result<std::unique_ptr<Injector>> make_injector() {
  return std::unique_ptr<Injector>(std::make_unique<SendInputInjector>());
}

std::unique_ptr<DirectKeySender> make_direct_key_sender() { return std::make_unique<SendInputKeySender>(); }

DesktopInput probe_desktop_input() { return {}; }

}  // namespace veltrun
