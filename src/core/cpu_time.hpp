#pragma once
// CPU time the whole process has used so far, all threads together: what a piece of work costs
// the machine when it runs on threads of its own (the encoder's), which a wall clock cannot tell.
// Backends: cpu_time_linux.cpp, cpu_time_win.cpp.

#include <chrono>

namespace veltrun {

std::chrono::nanoseconds process_cpu_time();

}  // namespace veltrun
