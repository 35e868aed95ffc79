/*
 * Parses the worker release key set at build time and ends the program if it is malformed.
 */
#include "media/release/workerkey/workerkey.h"

#include <cstdio>
#include <cstdlib>

#ifndef SALVERIN_WORKER_RELEASE_KEY
#define SALVERIN_WORKER_RELEASE_KEY ""
#endif

namespace salverin::media::release::workerkey {

const release::PublicKey& WorkerReleaseKey() {
  // A function-local static is initialised once, even when several threads call first.
  static const release::PublicKey key = [] {
    auto k = release::ParsePublicKey(SALVERIN_WORKER_RELEASE_KEY);
    if (!k) {
      std::fprintf(stderr, "releases: embedded worker release key: %s\n",
                   k.error().Message().c_str());
      std::abort();
    }
    return *k;
  }();
  return key;
}

}  // namespace salverin::media::release::workerkey
