#include "test_window.hpp"

namespace veltrun::test {
namespace {

constexpr const wchar_t* kClassName = L"VeltrunTestWindow";

bool is_input(UINT message) {
  return (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) || (message >= WM_KEYFIRST && message <= WM_KEYLAST);
}

void register_class_once() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  if (GetClassInfoExW(GetModuleHandleW(nullptr), kClassName, &wc)) return;
  wc.lpfnWndProc = DefWindowProcW;  // replaced per window once its object is attached
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
}

}  // namespace

TestWindow::TestWindow(RECT area) {
  register_class_once();
  hwnd_ =
      CreateWindowExW(WS_EX_TOPMOST, kClassName, L"veltrun test", WS_POPUP, area.left, area.top, area.right - area.left,
                      area.bottom - area.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd_) return;
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TestWindow::window_proc));
  ShowWindow(hwnd_, SW_SHOW);
  activate();
}

TestWindow::~TestWindow() {
  if (hwnd_) DestroyWindow(hwnd_);
  pump();
}

void TestWindow::paint(std::array<COLORREF, 4> quadrants) {
  colours_ = quadrants;
  InvalidateRect(hwnd_, nullptr, FALSE);
  UpdateWindow(hwnd_);
  GdiFlush();
  pump();
}

void TestWindow::activate() {
  SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetForegroundWindow(hwnd_);
  SetActiveWindow(hwnd_);
  SetFocus(hwnd_);
  pump();
}

bool TestWindow::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

const WindowMessage* TestWindow::find(UINT message) const {
  for (const auto& m : messages) {
    if (m.message == message) return &m;
  }
  return nullptr;
}

LRESULT CALLBACK TestWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && is_input(message)) self->messages.push_back({message, wparam, lparam});
  if (self && message == WM_PAINT) {
    self->on_paint();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void TestWindow::on_paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT client;
  GetClientRect(hwnd_, &client);
  const LONG mid_x = client.right / 2;
  const LONG mid_y = client.bottom / 2;
  const std::array<RECT, 4> parts = {RECT{0, 0, mid_x, mid_y}, RECT{mid_x, 0, client.right, mid_y},
                                     RECT{0, mid_y, mid_x, client.bottom},
                                     RECT{mid_x, mid_y, client.right, client.bottom}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    HBRUSH brush = CreateSolidBrush(colours_[i]);
    FillRect(dc, &parts[i], brush);
    DeleteObject(brush);
  }
  EndPaint(hwnd_, &ps);
}

}  // namespace veltrun::test
