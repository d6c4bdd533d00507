// The window system on Windows: the browser's top-level windows found through a WinEvent hook on
// its process, styles and placement through Win32, the global shortcut as a hot key. Hooks and
// hot keys deliver window messages, so they live on a message thread of their own; what they
// find is posted to the UI thread's io_context.
#include <windows.h>

#include <boost/asio/post.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/win_text.hpp"
#include "shell/message_thread_win.hpp"
#include "shell/window_system.hpp"

namespace veltrun::shell {
namespace {

namespace asio = boost::asio;

HWND to_hwnd(NativeWindow w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w)); }            // NOLINT
NativeWindow from_hwnd(HWND h) { return static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(h)); }  // NOLINT

struct HookDeleter {
  void operator()(HWINEVENTHOOK hook) const { UnhookWinEvent(hook); }
};
using HookPtr = std::unique_ptr<std::remove_pointer_t<HWINEVENTHOOK>, HookDeleter>;

class Win32WindowSystem;
// The window system whose message thread this is (hook callbacks carry no context of their own).
thread_local Win32WindowSystem* t_hooks_owner = nullptr;

class Win32WindowSystem final : public WindowSystem {
 public:
  explicit Win32WindowSystem(asio::io_context& io);
  ~Win32WindowSystem() override;
  Win32WindowSystem(const Win32WindowSystem&) = delete;
  Win32WindowSystem& operator=(const Win32WindowSystem&) = delete;

  [[nodiscard]] bool started() const { return thread_.started(); }

  void when_new_window(ProcessId process, Found found) override;
  void when_window_titled(ProcessId process, std::string title, Found found) override;
  void cancel_waits() override;
  void pin_title(NativeWindow w, std::string title) override;
  void pin_min_size(NativeWindow w, int width, int height) override;
  Result<void> make_overlay(NativeWindow w) override;
  Result<void> set_click_through(NativeWindow w, std::optional<WindowArea> clickable) override;
  void activate(NativeWindow w) override;
  [[nodiscard]] bool exists(NativeWindow w) override { return IsWindow(to_hwnd(w)) != 0; }
  [[nodiscard]] std::optional<MonitorGeometry> primary_monitor() override;
  void grab_shortcut(GlobalShortcut shortcut, std::function<void()> pressed) override;

 private:
  struct Wait {
    DWORD process;
    Found found;
    HookPtr hook;
    std::optional<std::wstring> title;  // only a window titled so
  };
  struct Pin {
    std::wstring title;  // empty: not pinned
    int min_width = 0, min_height = 0;
    HookPtr title_hook, size_hook;
  };

  static void CALLBACK on_win_event(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG object, LONG child, DWORD thread,
                                    DWORD time);
  void on_shown(HWND hwnd);
  // Hands `hwnd` to the first wait it answers; a wait for any new window only when it was just shown.
  void offer(HWND hwnd, bool just_shown);
  void on_renamed(HWND hwnd);
  void on_resized(HWND hwnd);
  std::optional<LRESULT> on_message(UINT message, WPARAM wparam);
  HookPtr hook_window_process(HWND hwnd, DWORD event);

  asio::io_context& io_;
  // Touched on the message thread only:
  std::vector<Wait> waits_;
  std::map<HWND, Pin> pins_;
  std::map<int, std::function<void()>> hot_keys_;
  int next_hot_key_ = 1;
  MessageThread thread_;  // last: its loop ends (hooks with it) before the rest goes
};

Win32WindowSystem::Win32WindowSystem(asio::io_context& io)
    : io_(io), thread_([this](HWND, UINT m, WPARAM w, LPARAM) { return on_message(m, w); }) {
  thread_.run([this] { t_hooks_owner = this; });
}

Win32WindowSystem::~Win32WindowSystem() {
  // Hooks and hot keys belong to the message thread: released there.
  thread_.run([this] {
    waits_.clear();
    pins_.clear();
    for (const auto& [id, _] : hot_keys_) UnregisterHotKey(thread_.window(), id);
    hot_keys_.clear();
    t_hooks_owner = nullptr;
  });
}

void CALLBACK Win32WindowSystem::on_win_event(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG child, DWORD,
                                              DWORD) {
  if (!t_hooks_owner || object != OBJID_WINDOW || child != CHILDID_SELF || !hwnd) return;
  if (event == EVENT_OBJECT_SHOW) {
    t_hooks_owner->on_shown(hwnd);
  } else if (event == EVENT_OBJECT_NAMECHANGE) {
    t_hooks_owner->on_renamed(hwnd);
    t_hooks_owner->offer(hwnd, false);
  } else if (event == EVENT_SYSTEM_MOVESIZEEND)
    t_hooks_owner->on_resized(hwnd);
}

void Win32WindowSystem::when_new_window(ProcessId process, Found found) {
  thread_.post([this, process, found = std::move(found)]() mutable {
    const auto pid = static_cast<DWORD>(process);
    HookPtr hook(SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, &on_win_event, pid, 0,
                                 WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS));
    if (!hook) log::warn(log::kLib, "[shell] cannot watch the web view's windows: {}", win::error_text(GetLastError()));
    waits_.push_back({pid, std::move(found), std::move(hook), std::nullopt});
  });
}

void Win32WindowSystem::when_window_titled(ProcessId process, std::string title, Found found) {
  thread_.post([this, process, title = win::to_wide(title), found = std::move(found)]() mutable {
    const auto pid = static_cast<DWORD>(process);
    // Shown and renamed: the page sets its title after its window is shown.
    HookPtr hook(SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_NAMECHANGE, nullptr, &on_win_event, pid, 0,
                                 WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS));
    if (!hook) log::warn(log::kLib, "[shell] cannot watch the web view's windows: {}", win::error_text(GetLastError()));
    waits_.push_back({pid, std::move(found), std::move(hook), std::move(title)});
    // The window may be shown and titled already.
    EnumWindows(
        [](HWND hwnd, LPARAM self) -> BOOL {
          reinterpret_cast<Win32WindowSystem*>(self)->offer(hwnd, false);  // NOLINT
          return TRUE;
        },
        reinterpret_cast<LPARAM>(this));  // NOLINT
  });
}

void Win32WindowSystem::cancel_waits() {
  thread_.post([this] { waits_.clear(); });
}

void Win32WindowSystem::on_shown(HWND hwnd) { offer(hwnd, true); }

void Win32WindowSystem::offer(HWND hwnd, bool just_shown) {
  // Top-level shown windows only: no parent, not a child of another window.
  if (GetAncestor(hwnd, GA_ROOT) != hwnd || (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CHILD) != 0 ||
      !IsWindowVisible(hwnd))
    return;
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  std::optional<std::wstring> title;
  for (auto it = waits_.begin(); it != waits_.end(); ++it) {
    if (it->process != process || (!it->title && !just_shown)) continue;
    if (it->title) {
      if (!title) {
        std::wstring now(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
        now.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, now.data(), static_cast<int>(now.size()))));
        title = std::move(now);
      }
      if (*title != *it->title) continue;
    }
    asio::post(io_, [found = std::move(it->found), w = from_hwnd(hwnd)] { found(w); });
    waits_.erase(it);
    return;
  }
}

HookPtr Win32WindowSystem::hook_window_process(HWND hwnd, DWORD event) {
  DWORD process = 0;
  const DWORD thread = GetWindowThreadProcessId(hwnd, &process);
  return HookPtr(SetWinEventHook(event, event, nullptr, &on_win_event, process, thread, WINEVENT_OUTOFCONTEXT));
}

void Win32WindowSystem::pin_title(NativeWindow w, std::string title) {
  thread_.post([this, hwnd = to_hwnd(w), title = win::to_wide(title)] {
    Pin& pin = pins_[hwnd];
    pin.title = title;
    if (!pin.title_hook) pin.title_hook = hook_window_process(hwnd, EVENT_OBJECT_NAMECHANGE);
    on_renamed(hwnd);
  });
}

void Win32WindowSystem::on_renamed(HWND hwnd) {
  const auto it = pins_.find(hwnd);
  if (it == pins_.end() || it->second.title.empty()) return;
  std::wstring now(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  now.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, now.data(), static_cast<int>(now.size()))));
  if (now != it->second.title) SetWindowTextW(hwnd, it->second.title.c_str());
}

void Win32WindowSystem::pin_min_size(NativeWindow w, int width, int height) {
  thread_.post([this, hwnd = to_hwnd(w), width, height] {
    Pin& pin = pins_[hwnd];
    pin.min_width = width;
    pin.min_height = height;
    // Another process's window cannot be given a minimum size up front (WM_GETMINMAXINFO goes to
    // its own window procedure): a resize below it is undone when the user lets go.
    if (!pin.size_hook) pin.size_hook = hook_window_process(hwnd, EVENT_SYSTEM_MOVESIZEEND);
    on_resized(hwnd);
  });
}

void Win32WindowSystem::on_resized(HWND hwnd) {
  const auto it = pins_.find(hwnd);
  if (it == pins_.end() || IsZoomed(hwnd) || IsIconic(hwnd)) return;
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return;
  const int width = std::max<int>(r.right - r.left, it->second.min_width);
  const int height = std::max<int>(r.bottom - r.top, it->second.min_height);
  if (width != r.right - r.left || height != r.bottom - r.top)
    SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

Result<void> Win32WindowSystem::make_overlay(NativeWindow w) {
  const HWND hwnd = to_hwnd(w);
  if (!IsWindow(hwnd)) return fail("the overlay window is gone");
  auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  style &= ~static_cast<DWORD>(WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
  style |= WS_POPUP;
  auto ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  ex &= ~static_cast<DWORD>(WS_EX_APPWINDOW);
  ex |= WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
  SetLastError(0);
  SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(style));
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
  if (const DWORD error = GetLastError(); error != 0) return fail("overlay styles refused: " + win::error_text(error));
  if (!SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED))
    return fail("overlay placement refused: " + win::error_text(GetLastError()));
  return {};
}

Result<void> Win32WindowSystem::set_click_through(NativeWindow w, std::optional<WindowArea> clickable) {
  const HWND hwnd = to_hwnd(w);
  if (!IsWindow(hwnd)) return fail("the overlay window is gone");
  auto ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  // WS_EX_TRANSPARENT passes every click through; a window of another process cannot be made to
  // take clicks only in a part of it, so a window with a clickable area takes them everywhere.
  if (clickable)
    ex &= ~static_cast<DWORD>(WS_EX_TRANSPARENT);
  else
    ex |= WS_EX_LAYERED | WS_EX_TRANSPARENT;
  SetLastError(0);
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
  if (const DWORD error = GetLastError(); error != 0) return fail("click-through refused: " + win::error_text(error));
  // A layered window shows nothing until its opacity is set.
  if ((ex & WS_EX_LAYERED) != 0) SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
  return {};
}

void Win32WindowSystem::activate(NativeWindow w) {
  const HWND hwnd = to_hwnd(w);
  if (!IsWindow(hwnd)) return;
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  ShowWindow(hwnd, SW_SHOW);
  BringWindowToTop(hwnd);
  SetForegroundWindow(hwnd);
}

std::optional<MonitorGeometry> Win32WindowSystem::primary_monitor() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) return std::nullopt;
  const RECT& r = info.rcMonitor;
  return MonitorGeometry{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void Win32WindowSystem::grab_shortcut(GlobalShortcut shortcut, std::function<void()> pressed) {
  if (shortcut.letter < 'a' || shortcut.letter > 'z') return;
  UINT modifiers = MOD_NOREPEAT;
  if (shortcut.ctrl) modifiers |= MOD_CONTROL;
  if (shortcut.alt) modifiers |= MOD_ALT;
  if (shortcut.shift) modifiers |= MOD_SHIFT;
  const auto key = static_cast<UINT>(shortcut.letter - 'a' + 'A');
  thread_.post([this, modifiers, key, pressed = std::move(pressed)]() mutable {
    // A hot key matches its modifiers exactly: a Windows key held by a viewer's injected input
    // would make it miss, so the shortcut is registered with it too (AltGr is Ctrl+Alt already).
    for (const UINT others : {0U, UINT{MOD_WIN}}) {
      const int id = next_hot_key_++;
      if (!RegisterHotKey(thread_.window(), id, modifiers | others, key)) {
        log::warn(log::kLib, "[shortcut] the shortcut is held by another program: {}", win::error_text(GetLastError()));
        continue;
      }
      hot_keys_[id] = pressed;
    }
  });
}

std::optional<LRESULT> Win32WindowSystem::on_message(UINT message, WPARAM wparam) {
  if (message != WM_HOTKEY) return std::nullopt;
  if (const auto it = hot_keys_.find(static_cast<int>(wparam)); it != hot_keys_.end()) asio::post(io_, it->second);
  return 0;
}

}  // namespace

Result<std::unique_ptr<WindowSystem>> WindowSystem::open(asio::io_context& io) {
  auto system = std::make_unique<Win32WindowSystem>(io);
  if (!system->started())
    return fail("cannot create the window system's message window: " + win::error_text(GetLastError()));
  return std::unique_ptr<WindowSystem>(std::move(system));
}

}  // namespace veltrun::shell
