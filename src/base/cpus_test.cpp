#include "base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace base {
namespace {

// A thread kept to one processor counts one, whatever the machine has.
TEST(UsableCPUs, FollowsTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCPUs(), static_cast<size_t>(CPU_COUNT(&all)));

  size_t counted = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) counted = UsableCPUs();
  });
  t.join();
  EXPECT_EQ(counted, 1u);
}

}  // namespace
}  // namespace base
