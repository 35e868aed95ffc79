// The public key built into the farm's programs that signs the farm worker's releases: the
// coordinator stores only releases it verifies, and the worker verifies a download again itself.
#pragma once

#include "media/release/release.h"

namespace salverin::media::release::workerkey {

// The built-in key (parsed once; a build with a broken key stops at the first use).
const release::PublicKey& WorkerReleaseKey();

// The trusted comment's product name of worker releases: "salverin-worker <version>".
inline constexpr char kWorkerProduct[] = "salverin-worker";

}  // namespace salverin::media::release::workerkey
