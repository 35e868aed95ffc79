// The processors this process may run on.
#pragma once

#include <cstddef>

namespace base {

// How many processors the calling thread may run on (its affinity: a `taskset`, a container's
// cpuset), at least 1; the machine's count when the affinity cannot be read. Work sized from it
// (pools, slots, decoders) matches what can run at once, unlike the machine's count, which also
// counts processors this process is kept off.
size_t UsableCPUs();

}  // namespace base
