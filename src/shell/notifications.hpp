#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
//
// Thread: UI thread (the call waits for the service's answer, bounded by a timeout).
// Lifetime: keeps its bus connection once made.

#include <string_view>

#include "core/result.hpp"
#include "shell/gobject_ptr.hpp"

namespace veltrun::shell {

class Notifier {
 public:
  // Shows a notification with a title and a body; nothing else (no icon, sound or actions).
  // The error is the bus's or the service's display text.
  Result<void> notify(std::string_view title, std::string_view body);

 private:
  GObjectPtr<GDBusConnection> bus_;
};

}  // namespace veltrun::shell
