#pragma once
// Windows only: a thread with a message loop and a hidden message window, for what Win32 delivers
// as window messages (event hooks, hot keys, notification-area icons). Work is run there with
// run() (waits) or post() (does not); messages the backend wants go to `on_message`.
//
// Ownership: the object owns the thread; the destructor ends the loop (the window is destroyed on
// its own thread) and joins it. Thread: run()/post() from any thread but the loop's own (run()
// there would wait on itself; it runs the work at once instead).

#include <windows.h>

#include <functional>
#include <optional>
#include <thread>

namespace veltrun::shell {

class MessageThread {
 public:
  // Answers the message or nothing (the default handling).
  using MessageHandler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

  // `top_level`: a hidden top-level window instead of a message-only one (the notification area
  // wants one). `on_message` runs on the loop's thread.
  explicit MessageThread(MessageHandler on_message = {}, bool top_level = false);
  ~MessageThread();
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  [[nodiscard]] bool started() const { return window_ != nullptr; }
  [[nodiscard]] HWND window() const { return window_; }

  // Runs `work` on the loop's thread and waits for it. False when the loop is gone.
  bool run(const std::function<void()>& work);
  // Queues `work` for the loop's thread.
  void post(std::function<void()> work);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void loop(bool top_level, HANDLE ready);

  MessageHandler on_message_;
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;  // last: joined by the destructor before the rest goes
};

}  // namespace veltrun::shell
