#include "input/input_events.hpp"

#include <memory>

#include "input/input_handler.hpp"

namespace veltrun {
namespace {

// The process-wide handler, and with it the one injector and its lock: created with the first
// event and deliberately never destroyed, because input can still arrive from other threads while
// the process exits; the system closes its X connections.
InputHandler& process_input_handler() {
  static InputHandler* const handler =
      std::make_unique<InputHandler>(make_monitor_backend(), make_injector, make_direct_key_sender()).release();
  return *handler;
}

}  // namespace

void handle_input_event(const Json& event) { process_input_handler().handle(event); }

void release_held_input() { process_input_handler().release_held(); }

void release_input_injection() { process_input_handler().release_injector(); }

}  // namespace veltrun
