#pragma once
// Native state shared by all commands; created once at start-up and alive until exit.

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/monitors.hpp"

namespace veltrun {

class SessionSlot;  // the host-session slot, defined by the session module

struct AppState {
  // Monitor chosen for capture: the process's one selected-monitor cell. Each host session keeps
  // a reference to it, so a later `switch_monitor` reaches a running session and input injection.
  std::shared_ptr<std::atomic<std::size_t>> monitor_index = selected_monitor_cell();
  // At most one host session; set by the session module, never emptied.
  std::shared_ptr<SessionSlot> session;
};

}  // namespace veltrun
