#include "platform/x11_display.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.hpp"

namespace veltrun::x11 {
namespace {

int on_x_error(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  log::warn(log::kLib, "[x11] request {}.{} failed: {}", static_cast<int>(event->request_code),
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
