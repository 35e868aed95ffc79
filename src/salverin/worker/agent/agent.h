// The farm worker process: the `salverin-worker` mode of the program.
//
// Main dispatches the subcommands ("version", "healthcheck", "bootstrap", "join") and otherwise
// runs the worker: it settles the configuration and the logger, resolves the worker ID, detects
// hardware and capabilities, sweeps abandoned scratch folders, prepares TLS, the farm
// certificate, the host slot ledger and the live settings, then runs the long-running tasks
// until SIGINT or SIGTERM and waits for them to drain. The worker never listens on a port.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "media/credential/credential.h"
#include "media/hwaccel/hwaccel.h"
#include "media/release/release.h"
#include "media/slots/slots.h"
#include "salverin/worker/capability/capability.h"
#include "salverin/worker/client/client.h"
#include "salverin/worker/config/config.h"
#include "salverin/worker/job/job.h"
#include "salverin/worker/logger/logger.h"
#include "salverin/worker/mediacheck/roots.h"
#include "salverin/worker/runtime/runtime.h"
#include "salverin/worker/version/version.h"

namespace base::net {
class TLSConfig;
}

namespace salverin::worker::sessions {
class Links;
}

namespace salverin::worker::agent {

// What the start-up hands to the long-running tasks. Everything here lives until Run returns;
// the configuration, identity, build information and TLS settings are read-only, the live
// settings and the credential holder guard themselves, and the capabilities (caps, tesseract,
// tone_map_simd, session_devices and caps_known) are guarded by caps_mu: the capability checks
// fill them in while the loops already run.
struct Worker {
  const config::Config* config = nullptr;
  std::string worker_id;
  std::string hostname;
  version::BuildInfo build;
  logger::Logger log;
  capability::Detector* detector = nullptr;
  mutable std::mutex caps_mu;
  // Whether every capability check has answered; until then the worker advertises what is known
  // so far and takes light steps only.
  bool caps_known = true;
  // Whether the checks beside the hardware detection (scoring, fingerprints, OCR, tone mapping)
  // have answered: the first beat waits for these alone, so that the coordinator never plans a
  // transcode's scoring on a worker it believes cannot score, while the hardware detection, which
  // runs an encoder test per accelerator, goes on and the next beat carries what it found.
  bool beat_ready = true;
  // Held for the whole of a detection, so the start-up checks and a re-detection never run side
  // by side on the one detector.
  std::mutex detect_mu;
  media::hwaccel::Result caps;
  std::string tesseract;  // the resolved tesseract when OCR is advertised
  bool tone_map_simd = false;
  media::slots::Ledger ledger;
  std::shared_ptr<const base::net::TLSConfig> tls;  // null: the platform's default trust
  // The farm certificate, when the worker has joined; requests are signed with it.
  std::shared_ptr<media::credential::Holder> credential;
  // A worker node's farm worker holds no farm certificate: its calls go unsigned to the server's
  // node proxy, which knows the node by the TLS client certificate and signs for it.
  bool through_node = false;
  runtime::Config* live = nullptr;
  std::string session_dir;
  std::vector<media::hwaccel::Device> session_devices;
  std::string staged_dir;  // where a self-update download is staged
  // Why self-update is off on this worker (reported to the coordinator); empty when it is on.
  std::string self_update_unavailable;
  // The key releases must be signed with, and whether a loopback registry may be plain http.
  salverin::media::release::PublicKey release_key;
  bool insecure_registry = false;
  std::optional<std::vector<base::Duration>> update_retry_delays;
  // The coordinator client, the job runner and the media check that the heartbeat loop and the
  // claim loop share.
  client::Client* api = nullptr;
  job::Runner* runner = nullptr;
  mediacheck::Checker* checker = nullptr;
  std::string api_url;
  // The streaming-session links the heartbeat loop feeds; null: the worker serves no sessions.
  sessions::Links* sessions = nullptr;

  // Whether calls to the coordinator may go out: only signed with a certificate that has not
  // expired, or through a worker node's proxy.
  bool MayCall() const;
  bool CapsKnown() const;
  bool BeatReady() const;
};

// Whether the worker runs as a worker node's child: it presents a TLS client certificate to an
// https server whose authority it was given. Only then do unsigned calls reach anyone who signs
// them.
bool ThroughNode(const config::Config& cfg, const base::net::TLSConfig* tls);

// A long-running task (heartbeat loop, claim loop, certificate renewal, self-update). It runs
// until ctx ends, then finishes what it started and returns; the process waits for it.
using Task = std::function<void(const base::Context& ctx, Worker& w)>;

struct Options {
  const base::Env* env = nullptr;  // null: the process's environment
  // Ends the run; none: SIGINT or SIGTERM (further signals are absorbed while the run drains).
  std::optional<base::Context> stop;
  std::vector<Task> tasks;  // started in order once the start-up is done
  int stderr_fd = 2;
  // For tests only: the key releases must be signed with (none: the built-in one), plain http
  // to a loopback release registry, and the version the worker reports (empty: its own).
  std::optional<salverin::media::release::PublicKey> release_key;
  bool insecure_registry = false;
  std::string version;
  // For tests only: the waits between self-update download attempts (none: the worker's own).
  std::optional<std::vector<base::Duration>> update_retry_delays;
};

// Runs hardware detection again and puts its result in force: the capabilities the heartbeat
// reports (with the scoring, fingerprint and OCR programs advertised as at start) and what the
// runner's encode steps read.
base::Status Redetect(const base::Context& ctx, Worker& w);

// The start-up's capability checks: hardware detection, the scoring, fingerprint and OCR
// programs and the SIMD tone mapping. Puts their answers in force as Redetect does, with the
// session devices, and then marks the capabilities known (also when ctx ended first).
void DetectCapabilities(const base::Context& ctx, Worker& w);

// The worker's tasks as far as this build has them.
std::vector<Task> DefaultTasks();

// The mode's entry: args[0] is the mode word. Returns the exit status.
int Main(const std::vector<std::string>& args);
int Main(const std::vector<std::string>& args, const Options& opts);

// Runs the worker with the options after the mode word until it is stopped and has drained.
// Errors: "config: ...", "logger: ...", "tls: ...".
base::Status Run(const std::vector<std::string>& args, const Options& opts);

// One GET of API_URL (the default coordinator address when unset or empty) plus "/healthz":
// 0 for status 200, 1 for anything else.
int Healthcheck(const base::Env& env);

// The process logger: level debug with debug set, else log_level; JSON lines on stderr_fd, or
// the tab-separated layout appended to the log file (its folder created 0755), which then also
// receives the crash reports.
base::Result<logger::Logger> BuildLogger(const config::Config& c, int stderr_fd);

// Fatal signals and uncaught exceptions write a message and a backtrace to standard error and to
// the file named by CrashOutputTo. Installed once; later calls do nothing.
void InstallCrashHandlers();
// Sends crash reports to the file as well (appended; created 0644).
base::Status CrashOutputTo(const std::string& path);

// Removes abandoned scratch folders: "transcode-*" folders directly in the scratch root (the work
// folder, else TMPDIR, else "/tmp") and every entry of its "salverin" and "quorvel" folders, when
// modified before now - max_age. Symbolic links are removed, never followed. Returns how many
// were removed.
int SweepScratch(const logger::Logger& log, const std::string& work_dir, const base::Env& env,
                 base::Duration max_age, base::Time now);

}  // namespace salverin::worker::agent
