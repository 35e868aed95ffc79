// The farm worker's self-update: when the coordinator names a target release in a heartbeat
// reply, the worker drains its running steps, downloads the release file for its system,
// verifies the release's signed checksum file itself (trusting neither the heartbeat's digest
// nor the coordinator), runs the file once as a check, stages it and hands it to the apply step,
// which replaces the running process. Every stage is reported through the local update state
// that the heartbeats carry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "media/release/release.h"
#include "salverin/worker/logger/logger.h"
#include "salverin/worker/runtime/runtime.h"

namespace salverin::worker::selfupdate {

inline constexpr char kStuckMessage[] =
    "A step this worker started is stuck and the server no longer tracks it, often because the "
    "media share stopped answering. Updating anyway after 10 minutes.";

// Installs the staged executable for the version; returns only when it fails.
using ApplyFunc = std::function<base::Status(const std::string& path, const std::string& version)>;

struct Options {
  // Where "worker.download" and the verified "worker" are kept.
  std::string staged_dir;
  // The key the release's checksum file must be signed with.
  salverin::media::release::PublicKey key;
  // Plain http to loopback addresses (tests); otherwise https only.
  bool insecure = false;
  // None: a client with a 15-minute limit per request.
  std::shared_ptr<base::http::Client> client;
  // None: the executable stays staged for an outside installer.
  ApplyFunc apply;
  std::vector<base::Duration> retry_delays = {std::chrono::seconds(5), std::chrono::seconds(15),
                                              std::chrono::seconds(45)};
  // Installing the same release again (the worker came back reporting another version): wait
  // each of these first, then refuse it until another release is named.
  std::vector<base::Duration> reinstall_delays = {std::chrono::minutes(1), std::chrono::minutes(5)};
  // The version this worker runs (empty: the build's).
  std::string own_version;
  base::Duration drain_poll = std::chrono::seconds(2);
  base::Duration stuck_limit = std::chrono::minutes(10);
};

// Waits for target changes until ctx ends, performing one update per complete target.
void Run(const base::Context& ctx, runtime::Config& live, const Options& opts,
         const logger::Logger& log);

// Answers every target with the failure "reason" (self-update is off on this host).
void ReportUnavailable(const base::Context& ctx, runtime::Config& live, const std::string& reason,
                       const logger::Logger& log);

// One download attempt of the target into file, checked against the release's verified
// checksum file: the address must be https (or loopback http when insecure) and name a
// "salverin-worker_" file in the version's folder; the folder's SHA256SUMS must carry a valid
// signature for "salverin-worker <version>"; the heartbeat's digest must be 64 lower-case
// hexadecimal digits and equal the signed one; and the download must hash to it.
base::Status DownloadAndVerify(const base::Context& ctx, const Options& opts,
                               const runtime::Target& target, const std::string& file);

// Runs file with the single argument "version" (30 s at most); its exit status must be 0 and
// it must print the version it is released as (one leading "v" allowed).
base::Status SanityCheck(const base::Context& ctx, const std::string& file,
                         const std::string& version);

// The apply step of a plain process: executes the staged file in place of this process with
// this process's own arguments. Returns only when that fails.
base::Status ExecApply(const std::string& path, const std::string& version);

}  // namespace salverin::worker::selfupdate
