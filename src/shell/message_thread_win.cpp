#include "shell/message_thread_win.hpp"

#include <memory>

namespace veltrun::shell {
namespace {

constexpr UINT kRunMessage = WM_APP + 1;
constexpr UINT kPostMessage = WM_APP + 2;
constexpr const wchar_t* kClassName = L"VeltrunMessageThread";

void register_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = kClassName;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return DefWindowProcW(h, m, w, l); };
  RegisterClassExW(&wc);  // fails harmlessly when registered already
}

}  // namespace

MessageThread::MessageThread(MessageHandler on_message, bool top_level) : on_message_(std::move(on_message)) {
  register_class();
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this, top_level, ready] { loop(top_level, ready); });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

MessageThread::~MessageThread() {
  if (window_)
    PostMessageW(window_, WM_CLOSE, 0, 0);
  else if (thread_id_)
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void MessageThread::loop(bool top_level, HANDLE ready) {
  thread_id_ = GetCurrentThreadId();
  HWND window = CreateWindowExW(0, kClassName, L"Veltrun", top_level ? WS_OVERLAPPED : 0, 0, 0, 0, 0,
                                top_level ? nullptr : HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));                        // NOLINT
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MessageThread::window_proc));  // NOLINT
  }
  window_ = window;
  SetEvent(ready);
  if (!window) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LRESULT CALLBACK MessageThread::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<MessageThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));  // NOLINT
  if (message == kRunMessage) {
    (*reinterpret_cast<const std::function<void()>*>(lparam))();  // NOLINT: sent by run()
    return 0;
  }
  if (message == kPostMessage) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));  // NOLINT
    (*work)();
    return 0;
  }
  if (self && self->on_message_) {
    if (auto answer = self->on_message_(hwnd, message, wparam, lparam)) return *answer;
  }
  if (message == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool MessageThread::run(const std::function<void()>& work) {
  if (!window_) return false;
  if (GetCurrentThreadId() == thread_id_) {
    work();
    return true;
  }
  // SendMessage waits until the loop's thread has run it.
  SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&work));  // NOLINT
  return true;
}

void MessageThread::post(std::function<void()> work) {
  if (!window_) return;
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  if (PostMessageW(window_, kPostMessage, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();  // NOLINT
}

}  // namespace veltrun::shell
