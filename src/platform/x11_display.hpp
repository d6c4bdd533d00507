#pragma once
// Shared X11 plumbing: owned connections, and error handlers that log instead of ending the
// process (Xlib's defaults call exit() on any protocol error).

#include <X11/Xlib.h>

#include <memory>

#include "core/result.hpp"

namespace veltrun::x11 {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to $DISPLAY. Each owner uses its connection from one thread at a time.
Result<DisplayPtr> open_display();

}  // namespace veltrun::x11
