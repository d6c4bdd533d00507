#pragma once
// Native state shared by all commands; created once at start-up and alive until exit.

#include <atomic>
#include <cstddef>
#include <memory>

namespace veltrun {

class SessionSlot;  // the host-session slot, defined by the session module

struct AppState {
  // Monitor chosen for capture. Each host session keeps a reference to this same cell, so a
  // later `switch_monitor` reaches a running session. Plain atomic loads and stores.
  std::shared_ptr<std::atomic<std::size_t>> monitor_index = std::make_shared<std::atomic<std::size_t>>(0);
  // At most one host session; set by the session module, never emptied.
  std::shared_ptr<SessionSlot> session;
};

// The process-wide selected monitor, written by `switch_monitor` and the capture pump, read by
// input injection. Lives for the whole process.
std::atomic<std::size_t>& active_monitor_index();

}  // namespace veltrun
