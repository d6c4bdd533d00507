#include "core/cpu_cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

namespace veltrun {
namespace {

// The count follows the affinity the process was started with (taskset, a container's cpuset),
// not the machine's processors.
TEST(UsableCpuCores, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(usable_cpu_cores(), static_cast<unsigned>(CPU_COUNT(&original)));

  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned confined = usable_cpu_cores();
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(confined, 1U);
}

}  // namespace
}  // namespace veltrun
