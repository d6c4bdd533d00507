#pragma once

#include <cstddef>

#include "commands/command_dispatcher.hpp"
#include "platform/monitors.hpp"

namespace veltrun {

// The monitor index a `switch_monitor` target names: "screen:N:0" style texts (the piece after
// the first ':'), non-negative integers; anything unusable names monitor 0.
std::size_t monitor_index_from_target(const Json& target);

Json monitor_record(const Monitor& m);        // element of get_monitors
Json screen_source_record(const Monitor& m);  // element of get_screen_sources

}  // namespace veltrun
