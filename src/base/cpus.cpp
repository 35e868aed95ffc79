/*
 * Reads the affinity mask first; the fallback hardware_concurrency may return 0, hence the floor
 * of 1.
 */
#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

size_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace base
