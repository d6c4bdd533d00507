#include <ctime>

#include "core/cpu_time.hpp"

namespace veltrun {

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace veltrun
