/*
 * Builds the version text and build facts from compile-time macros, which a build may define and
 * which otherwise get defaults here. A stamp set at run time replaces the compiled version, so
 * UseStamped must come before the calls that should report it. Current takes its version from
 * String, so the two agree.
 */
#include "salverin/worker/version/version.h"

#include <unistd.h>

#ifndef SALVERIN_WORKER_VERSION
#define SALVERIN_WORKER_VERSION "dev"
#endif
#ifndef SALVERIN_WORKER_REVISION
#define SALVERIN_WORKER_REVISION ""
#endif
#ifndef SALVERIN_WORKER_DIRTY
#define SALVERIN_WORKER_DIRTY 0
#endif

namespace salverin::worker::version {

namespace {

constexpr std::string_view kOS =
#if defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
        "unknown";
#endif

}  // namespace

std::string Format(std::string_view version, std::string_view revision, bool dirty) {
  if (version.empty()) version = "dev";
  if (version != "dev") return std::string(version);
  if (revision.empty()) return "dev";
  // substr stops at the end of a short revision, so "abc" gives "dev+abc".
  std::string out = "dev+" + std::string(revision.substr(0, 7));
  if (dirty) out += "-dirty";
  return out;
}

namespace {
// Set once before the worker's threads start; read-only afterwards.
std::string& Stamped() {
  static std::string stamp;
  return stamp;
}
}  // namespace

void UseStamped(std::string_view version) { Stamped() = std::string(version); }

std::string String() {
  const std::string& stamp = Stamped();
  // An empty stamp counts as none. A stamp of "dev" still gets the compiled revision, while
  // "1.4.2" is returned unchanged.
  return Format(stamp.empty() ? std::string_view(SALVERIN_WORKER_VERSION) : std::string_view(stamp),
                SALVERIN_WORKER_REVISION, SALVERIN_WORKER_DIRTY != 0);
}

BuildInfo Current() {
  return BuildInfo{.version = String(),
                   .os = std::string(kOS),
                   .arch = std::string(kArch),
                   .docker = ::access("/.dockerenv", F_OK) == 0};
}

}  // namespace salverin::worker::version
