#pragma once
// How many cores this process may run on: the processors its affinity allows (a `taskset`, a
// container's cpuset), not all the machine has. Work sized by cores (the encoder's CPU share,
// thread pools) would otherwise plan for processors it never gets. At least 1.
// Backends: cpu_cores_linux.cpp, cpu_cores_win.cpp.

namespace veltrun {

unsigned usable_cpu_cores();

}  // namespace veltrun
