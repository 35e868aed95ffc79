// The worker's long-running loops, open to their tests: the claim loop with its admission gates,
// the heartbeat loop, and the farm certificate's join, loading and renewal.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "media/credential/credential.h"
#include "media/slots/slots.h"
#include "salverin/worker/client/client.h"
#include "salverin/worker/job/job.h"
#include "salverin/worker/logger/logger.h"
#include "salverin/worker/mediacheck/mediacheck.h"
#include "salverin/worker/mediacheck/roots.h"
#include "salverin/worker/runtime/runtime.h"
#include "salverin/worker/sessions/sessions.h"
#include "salverin/worker/telemetry/telemetry.h"
#include "salverin/worker/version/version.h"

namespace salverin::worker::agent {

// ---- Claim loop ----

// Headroom below which encodes and hardware steps are held back.
inline constexpr uint64_t kMemoryThreshold = 3ULL << 30;

// Steps started and not yet released, by slot class ("software", "hardware", "" for light,
// "probe" for the probes of the probe room).
using RunningCounts = std::map<std::string, int>;

// The class a claimed step counts in: its slot, or the probe room for a probe given no slot.
std::string ClassOf(const client::Job& job);

// The probes the worker keeps in flight: a probe spends most of its time waiting on the file, a
// probe child and the coordinator's claim and report, so a light slot per probe would leave the
// processors idle while a library's new files wait to be listed. The probe children bound how
// many of them read files at once.
int ProbeRoom(int light_cap);

struct Offer {
  std::optional<client::FreeSlots> free;  // none: capacity-only mode
  bool claim = false;
};

// The free slots per class from the live slot counts, the running and the held steps; without
// slot counts, whether the worker is below its concurrency. A class the host's slot ledger
// bounds offers no more than the ledger's slots of that class: encodes claimed beyond them would
// only wait for one.
Offer FreeSlotsFor(runtime::Config& live, const RunningCounts& running, const job::HeldCounts& held,
                   const ::salverin::media::slots::Ledger& host = {});

// Calls fn when lost closes and the step has not ended (ctx) within grace.
void FreeWhenStuck(const base::Context& ctx, const std::shared_ptr<base::Chan<bool>>& lost,
                   base::Duration grace, const std::function<void()>& fn);

// Remembers whether work stopped for a stuck media-share call, and logs the changes.
class ShareStuckGate {
 public:
  explicit ShareStuckGate(logger::Logger log) : log_(std::move(log)) {}
  bool Stuck(const std::vector<mediacheck::StuckCall>& calls);

 private:
  logger::Logger log_;
  bool stuck_ = false;
};

// What the claim loop uses of the job runner, the share watchdog and the host.
struct ClaimDeps {
  std::function<job::HeldCounts()> held;
  // The host's encode-slot ledger; empty: none.
  std::function<::salverin::media::slots::Ledger()> host_slots;
  // The steps that fit the free slots, several light ones in one call; none when nothing fits.
  std::function<base::Result<std::vector<client::Job>>(const base::Context&,
                                                       const std::optional<client::FreeSlots>&)>
      claim;
  std::function<std::shared_ptr<base::Chan<bool>>(const std::string&)> lost;
  std::function<void(const base::Context&, const client::Job&)> execute;
  std::function<std::vector<mediacheck::StuckCall>()> stuck;
  std::function<std::optional<uint64_t>()> headroom;
  // Whether calls may go out now (the worker holds a live certificate).
  std::function<bool()> may_call;
  // Whether every capability check has answered; until then only light slots are offered (and
  // nothing without slot counts), so no encode is placed before the hardware is known. Empty:
  // known.
  std::function<bool()> caps_known;
  // Whether the last claim that gave steps said nothing more fitted the room offered: the next
  // claim then waits for a step to end (or the idle pause) instead of going out at once. Empty:
  // never.
  std::function<bool()> drained;
  base::Duration idle_pause = std::chrono::seconds(2);
  base::Duration error_pause = std::chrono::seconds(1);
  base::Duration lost_grace = std::chrono::seconds(120);
};

// The deps of a runner: its Held, Claim, Lost and Execute, the process's share watchdog and the
// host's memory headroom.
ClaimDeps RunnerDeps(job::Runner& runner);

// Claims steps within the free slots and runs each in a task of its own until ctx ends, then
// waits for every step it started. A claimed step has up to five threads while it lasts (its work
// and the media check that watches it, its abort watch, its watch for a step the server took back
// and the runner's heartbeat), also while it is held for a viewer, and a verify or score that
// reads its windows side by side one more a run while those runs last (at most one more run than
// the idle encode slots), so the worker's threads follow its claimed steps, bounded by its slots,
// and end with them.
void Dispatch(const base::Context& ctx, runtime::Config& live, const ClaimDeps& deps,
              const logger::Logger& log);

// ---- Heartbeat loop ----

// What one beat uses; the empty functions do nothing.
struct HeartbeatDeps {
  client::Client* api = nullptr;
  job::Runner* runner = nullptr;
  mediacheck::Checker* checker = nullptr;
  mediacheck::Calls* shares = nullptr;  // null: the process-wide watchdog
  std::string hostname;
  std::string api_url;
  version::BuildInfo build;
  std::string work_dir;
  // The capability map and render nodes sent with every beat.
  std::function<nlohmann::json()> capabilities;
  std::function<nlohmann::json()> render_nodes;
  // Re-detects the capabilities when the coordinator asks; its error is logged.
  std::function<base::Status(const base::Context&)> redetect;
  std::function<bool()> may_call;
  std::function<base::Result<std::vector<mediacheck::Mount>>()> mounts;  // empty: ReadMounts
  // The streaming-session links: each reply's endpoints, tuners and slots go to them and their
  // report goes out as "sessions". Null: the worker serves no sessions.
  sessions::Links* sessions = nullptr;
  // Whether the capability checks a beat must carry have answered: the first beat waits for them
  // (for at most beat_wait), so that the coordinator never sees the worker without them and never
  // plans work (a transcode's scoring) on a worker it believes cannot do it. The hardware
  // detection may go on after it: the claim loop takes light steps only until it ends, and the
  // beats after it carry what it found. Empty: known.
  std::function<bool()> beat_ready;
  base::Duration beat_wait = std::chrono::seconds(30);
  base::Duration every = std::chrono::seconds(5);
  // A worker not yet enabled beats this often for its first `eager_for` (sooner right after its
  // first beat), so that an admission (the server enabling its own worker a moment after it
  // registers) reaches it at once rather than a period later.
  base::Duration eager_every = std::chrono::seconds(1);
  base::Duration eager_for = std::chrono::seconds(60);
};

// The state one beat carries to the next.
class Heartbeat {
 public:
  Heartbeat(HeartbeatDeps deps, runtime::Config& live, logger::Logger log);
  // One beat: sample, check, send, apply. Errors are logged.
  void Beat(const base::Context& ctx);
  // Beats every deps.every until ctx ends. The first beat comes once deps.beat_ready answers
  // (beat_wait after the start at the latest); while the worker is not enabled within its first
  // eager_for it beats every eager_every.
  void Run(const base::Context& ctx);

 private:
  void Apply(const base::Context& ctx, const nlohmann::json& reply);

  HeartbeatDeps deps_;
  runtime::Config& live_;
  logger::Logger log_;
  telemetry::NetSampler net_;
  telemetry::HostSampler host_;
  int media_failures_ = 0;
  std::string missing_summary_;
  std::string output_summary_;
  std::optional<nlohmann::json> scratch_clean_;
  int64_t command_seq_ = 0;
};

// ---- Farm certificate ----

// The join subcommand: args are the options after "join". Prints its two sentences on out.
base::Status RunJoin(const std::vector<std::string>& args, int out_fd,
                     std::shared_ptr<base::http::Client> http = nullptr);

// Fetches the authority, checks its fingerprint, and joins with a fresh key.
base::Result<media::credential::CredentialPtr> Join(
    const base::Context& ctx, std::shared_ptr<base::http::Client> http, const std::string& server,
    const std::string& token, const std::string& ca_hash, const std::string& worker_id,
    const std::string& hostname);

// A renewed credential from the coordinator, asked with the current one.
base::Result<media::credential::CredentialPtr> Renew(const base::Context& ctx,
                                                     std::shared_ptr<base::http::Client> http,
                                                     const std::string& server,
                                                     media::credential::CredentialPtr current);

// The worker's credential from its folder, or null (each reason logged).
media::credential::CredentialPtr LoadCredential(const std::string& dir, base::Time now,
                                                const logger::Logger& log);

// Renews the held credential when its last third has begun, and saves it in dir.
base::Status RenewIfDue(const base::Context& ctx, std::shared_ptr<base::http::Client> http,
                        const std::string& server, const std::string& dir,
                        media::credential::Holder& holder, const logger::Logger& log,
                        base::Time now);

// RenewIfDue at once and then every hour until ctx ends.
void KeepRenewed(const base::Context& ctx, std::shared_ptr<base::http::Client> http,
                 const std::string& server, const std::string& dir,
                 media::credential::Holder& holder, const logger::Logger& log);

}  // namespace salverin::worker::agent
