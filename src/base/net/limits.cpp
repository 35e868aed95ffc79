// The process's open-file limit: every connection holds a descriptor.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "base/net/net.h"

namespace base::net {

// With a soft limit of 1024 and a hard one of 4096, sets and returns 4096. When both are equal
// already, nothing is set.
Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Errorf("read open-file limit: {}", std::strerror(errno));
  }
  if (rl.rlim_cur != rl.rlim_max) {
    rlim_t old = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return Errorf("raise open-file limit from {} to {}: {}", old, rl.rlim_max,
                    std::strerror(errno));
    }
  }
  // 0 stands for no limit at all, so callers must not take it as a count.
  return rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(rl.rlim_cur);
}

// Only reads the limit; an error and "no limit" both give 0.
uint64_t OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace base::net
