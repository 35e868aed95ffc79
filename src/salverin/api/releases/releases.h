// The coordinator's worker releases: copies the description of a farm worker release from the
// worker release registry into the release repository, after verifying the registry's signed
// checksum file. The coordinator never downloads a release file itself; workers do, and verify
// the signature again on their own.
//
// Registry layout under its base address: "/latest/VERSION" (the latest version as text),
// "/<version>/SHA256SUMS" (the digest and name of each release file),
// "/<version>/SHA256SUMS.minisig" (its signature, trusted comment "salverin-worker <version>") and
// "/<version>/<file>".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/release/release.h"
#include "salverin/api/store/registry.h"

namespace salverin::api::releases {

// The version format of worker releases: three decimal numbers and an optional "-" or "+" part.
inline constexpr char kVersionPattern[] = R"(^\d+\.\d+\.\d+([-+][0-9A-Za-z.-]+)?$)";

// The largest registry answer read (VERSION, SHA256SUMS, its signature).
inline constexpr int64_t kMaxBody = 1 << 20;

struct Options {
  // The registry's base address; one trailing "/" is dropped.
  std::string registry_url;
  // The key the checksum file must be signed with.
  media::release::PublicKey key;
  // Plain http to a loopback registry (tests); otherwise only https addresses are fetched.
  bool insecure_registry = false;
  base::Duration timeout = std::chrono::seconds(30);
  std::function<base::Time()> now = base::Now;
};

// "invalid worker version %q: must match <pattern>" unless the version has the release format.
base::Status CheckVersion(std::string_view version);

// The assets a verified checksum file lists for a version, in its order. Lines naming files of
// other products, or not of two fields, are skipped; a worker file whose digest is not 64
// lower-case hexadecimal digits, or whose system or processor name holds anything but a-z, 0-9
// and "_", fails the whole file.
base::Result<std::vector<store::WorkerReleaseAsset>> ParseAssets(std::string_view base_url,
                                                                 std::string_view version,
                                                                 std::string_view sums);

class ReleaseService {
 public:
  ReleaseService(std::shared_ptr<store::ReleaseStore> releases, Options opts);

  // With an empty version the registry's latest one; then as Notify.
  base::Result<store::WorkerRelease> Sync(const base::Context& ctx, std::string_view version);
  // Fetches and verifies the version's checksum file and stores the release.
  base::Result<store::WorkerRelease> Notify(const base::Context& ctx, std::string_view version);
  base::Result<std::vector<store::WorkerRelease>> List(const base::Context& ctx);

  const std::string& RegistryURL() const { return opts_.registry_url; }

 private:
  base::Result<std::string> Get(const base::Context& ctx, const std::string& url);

  std::shared_ptr<store::ReleaseStore> releases_;
  Options opts_;
};

}  // namespace salverin::api::releases
