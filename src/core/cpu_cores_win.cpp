#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "core/cpu_cores.hpp"

namespace veltrun {

unsigned usable_cpu_cores() {
  DWORD_PTR process = 0, system = 0;
  // The mask covers the process's processor group; on machines with more groups it undercounts
  // only where the process is confined to one group anyway.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace veltrun
