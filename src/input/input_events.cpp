#include "input/input_events.hpp"

#include "core/log.hpp"

namespace veltrun {

void handle_input_event(const Json&) {
  log::warn(log::kInput, "[input] input injection is not available in this build");
}

}  // namespace veltrun
