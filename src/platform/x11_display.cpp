#include "platform/x11_display.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.hpp"

namespace veltrun::x11 {
namespace {

// Requests that only watch or read a window (ChangeWindowAttributes for its events,
// GetWindowAttributes, GetGeometry, GetProperty): a BadWindow from them means a window of another
// program was gone before we looked, as the browser's short-lived windows are.
bool watched_a_gone_window(const XErrorEvent& e) {
  constexpr int kChangeWindowAttributes = 2, kGetWindowAttributes = 3, kGetGeometry = 14, kGetProperty = 20;
  return e.error_code == BadWindow &&
         (e.request_code == kChangeWindowAttributes || e.request_code == kGetWindowAttributes ||
          e.request_code == kGetGeometry || e.request_code == kGetProperty);
}

int on_x_error(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  const auto level = watched_a_gone_window(*event) ? log::Level::debug : log::Level::warning;
  log::emit(log::kLib, level, "[x11] request {}.{} failed: {}", static_cast<int>(event->request_code),
            static_cast<int>(event->minor_code), text);
  return 0;
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
  });
}

}  // namespace

Result<DisplayPtr> open_display() {
  install_handlers_once();
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) {
    const char* name = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    return fail(std::string("cannot open X display ") + (name ? name : "(DISPLAY not set)"));
  }
  return display;
}

}  // namespace veltrun::x11
