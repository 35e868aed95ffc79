#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/net/net.h"
#include "kavrin/app/cmd/dispatch.h"
#if defined(KAVRIN_TEST_BUILD)
#include <atomic>

#include "kavrin/app/startup/updater.h"
#include "salverin/api/queue/queue.h"
#endif

namespace {

// Media moves through the program in buffers of about 1 MiB that one thread fills and another
// frees (tunnel frames, relays, file pieces). With the allocator's adapting defaults such a
// buffer is mapped afresh and faulted in, or the freeing thread hands the arena's top back to
// the system and every processor's address cache is flushed, many times a second under load.
// Buffers up to 4 MiB come from the arenas, and an arena returns its free top only beyond 8 MiB
// (the allocator would adapt itself as far as 32 and 64 MiB).
// Every thread that allocates gets an arena of its own while there are fewer than eight per
// processor, and each arena but the first keeps up to that 8 MiB free at its top, which
// malloc_trim does not give back: after each load of a hundred threads the server kept more
// memory (10-15 MB a load, up to its 120 arenas). There are at most as many arenas as processors
// the process may run on, as no more threads than that run at once.
// An operator's own settings of the allocator (GLIBC_TUNABLES) are left as they are.
void TuneAllocator() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return;
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 8 << 20);
  (void)mallopt(M_ARENA_MAX, static_cast<int>(base::UsableCPUs()));
}

// Memory freed inside the arenas (the buffers of a load that ended, scattered among the ones still
// in use) stays with the process: every 10 s, beyond 8 MiB of it, what whole pages of it there
// are go back to the system, so that the process returns near its idle size after a load,
// whatever its threads freed where. Stopped and joined when main returns.
class MemoryTrimmer {
 public:
  MemoryTrimmer()
      : thread_([this](const std::stop_token& stop) {
          std::unique_lock l(mu_);
          while (!cv_.wait_for(l, stop, std::chrono::seconds(10), [] { return false; })) {
            if (stop.stop_requested()) return;
            if (mallinfo2().fordblks > (size_t{8} << 20)) (void)malloc_trim(0);
          }
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

#if defined(KAVRIN_TEST_BUILD)
// A test build of the program (never the one that ships): with KAVRIN_UPDATE_INSECURE=1 it
// fetches releases over plain http from loopback and trusts the key in KAVRIN_UPDATE_TEST_KEY,
// the one its tests sign their releases with; KAVRIN_TEST_SYSTEM_ROOT then stands for the
// system-wide service folders.
void UseTestReleaseKey() {
  const char* insecure = std::getenv("KAVRIN_UPDATE_INSECURE");
  if (insecure == nullptr || std::strcmp(insecure, "1") != 0) return;
  kavrin::startup::ReleaseTrust trust = kavrin::startup::BuildTrust();
  trust.allow_loopback_http = true;
  if (const char* text = std::getenv("KAVRIN_UPDATE_TEST_KEY"); text != nullptr && *text) {
    auto key = salverin::media::release::ParsePublicKey(text);
    if (!key) {
      std::fprintf(stderr, "kavrin: KAVRIN_UPDATE_TEST_KEY: %s\n", key.error().Message().c_str());
      std::exit(2);
    }
    trust.key = *key;
  }
  kavrin::startup::UseTestTrust(std::move(trust));
  if (const char* root = std::getenv("KAVRIN_TEST_SYSTEM_ROOT"); root != nullptr && *root) {
    kavrin::startup::UseTestSystemRoot(root);
  }
}

// With KAVRIN_TEST_EXIT_AFTER_PROBES=N the coordinator ends at once, as a kill would end it,
// right after the commit that completes its Nth scan probe and before anything follows it.
void UseTestCrash() {
  const char* text = std::getenv("KAVRIN_TEST_EXIT_AFTER_PROBES");
  if (text == nullptr || *text == '\0') return;
  const long after = std::strtol(text, nullptr, 10);
  if (after <= 0) return;
  salverin::api::queue::SetCommittedHook(
      [after](const std::vector<salverin::api::queue::Event>& events) {
        static std::atomic<long> probes{0};
        for (const auto& e : events) {
          if (e.step.step_type == "probe" && e.step.source == "rules" && ++probes >= after) {
            std::fprintf(stderr, "kavrin: test crash after probe %ld\n", probes.load());
            std::_Exit(137);
          }
        }
      });
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(KAVRIN_TEST_BUILD)
  UseTestReleaseKey();
  UseTestCrash();
#endif
  TuneAllocator();
  MemoryTrimmer trimmer;
  // A service's default soft limit on open files (often 1,024) is far below what a server with
  // many clients needs; its own connection cap is the bound that matters.
  if (auto n = base::net::RaiseOpenFileLimit(); !n) {
    std::fprintf(stderr, "warning: %s\n", n.error().Message().c_str());
  }
  std::vector<std::string> args(argv, argv + argc);
  return kavrin::cmd::Main(args, kavrin::cmd::DefaultCommands());
}
