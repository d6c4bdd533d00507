#include <sched.h>

#include <algorithm>
#include <thread>

#include "core/cpu_cores.hpp"

namespace veltrun {

unsigned usable_cpu_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace veltrun
