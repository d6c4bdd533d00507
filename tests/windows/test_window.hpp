#pragma once
// A Win32 window for the Windows tests: borderless, top-most, covering a desktop rectangle,
// painted in four coloured quadrants, and recording the input messages it receives. Thread: the
// creating thread, which must pump its messages (pump_until).

#include <windows.h>

#include <array>
#include <chrono>
#include <functional>
#include <vector>

namespace veltrun::test {

struct WindowMessage {
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
};

class TestWindow {
 public:
  explicit TestWindow(RECT area);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  [[nodiscard]] HWND hwnd() const { return hwnd_; }
  [[nodiscard]] bool created() const { return hwnd_ != nullptr; }

  // Colours of the top-left, top-right, bottom-left and bottom-right quadrants; repaints at once.
  void paint(std::array<COLORREF, 4> quadrants);
  // Brings the window to the foreground with the keyboard focus.
  void activate();

  // Dispatches this thread's messages until `done` holds or `timeout` passes; returns `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void pump() {
    pump_until([] { return false; }, std::chrono::milliseconds(0));
  }

  // Input messages received so far (mouse, wheel, keys, characters).
  std::vector<WindowMessage> messages;
  [[nodiscard]] const WindowMessage* find(UINT message) const;
  void clear() { messages.clear(); }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void on_paint();

  HWND hwnd_ = nullptr;
  std::array<COLORREF, 4> colours_{};
};

}  // namespace veltrun::test
