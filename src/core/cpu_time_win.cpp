#include <windows.h>

#include "core/cpu_time.hpp"

namespace veltrun {
namespace {

// FILETIME counts 100-nanosecond units.
std::chrono::nanoseconds from_filetime(const FILETIME& t) {
  const auto units = (static_cast<unsigned long long>(t.dwHighDateTime) << 32U) | t.dwLowDateTime;
  return std::chrono::nanoseconds(units * 100);
}

}  // namespace

std::chrono::nanoseconds process_cpu_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return from_filetime(kernel) + from_filetime(user);
}

}  // namespace veltrun
