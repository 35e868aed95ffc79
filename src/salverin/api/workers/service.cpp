// The worker registry: heartbeats, their answer and the update state machine, and the
// administrators' operations on workers.
#include <date/tz.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path.h"
#include "salverin/api/workers/workers.h"
#include "salverin/api/wsemver/wsemver.h"

namespace salverin::api::workers {

namespace {

// How long a silent worker on an old build may take before ApplyUpdateProgress fails its update.
constexpr auto kOldBuildGrace = std::chrono::seconds(90);
// Applies to the pending state alone; draining and updating are settled by other rules in
// ApplyUpdateProgress.
constexpr auto kPendingLimit = std::chrono::minutes(10);
constexpr char kStatePending[] = "pending";
constexpr char kStateDraining[] = "draining";
constexpr char kStateUpdating[] = "updating";
constexpr char kStateDone[] = "done";
constexpr char kStateFailed[] = "failed";

base::Status NotFound(std::string_view id) { return base::Errorf("worker not found: {}", id); }

// The states in which an update is still under way; done, failed and an empty state are not among
// them.
bool Updating(std::string_view state) {
  return state == kStatePending || state == kStateDraining || state == kStateUpdating;
}

// Demands exactly five characters with leading zeros, so "7:30" fails and "07:30" passes. The end
// of a window may also be "24:00".
bool IsHHMM(const std::string& s, bool as_end) {
  if (as_end && s == "24:00") return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) ||
      !digit(s[4])) {
    return false;
  }
  // The shape is already checked, so only the ranges remain: "23:59" passes, while "24:00" as a
  // start and "12:60" fail.
  return (s[0] - '0') * 10 + (s[1] - '0') <= 23 && s[3] <= '5';
}

}  // namespace

WorkerService::WorkerService(Repos st, Options opts) : st_(std::move(st)), opts_(std::move(opts)) {}

// Keeps both views of each library's root side by side, in the order of libs: the coordinator's
// path and what the worker's mappings make of it.
std::vector<LibraryRoot> WorkerService::RootsOf(const Mapper& m,
                                                const std::vector<store::Library>& libs) const {
  std::vector<LibraryRoot> out;
  for (const auto& l : libs) {
    std::string api = JoinRoot(opts_.media_root, l.path);
    out.push_back({l.id, api, m.Map(api)});
  }
  return out;
}

// Collects the output roots as the worker sees them, leaving out libraries that opted out of
// client workflows and those without a root.
std::vector<std::string> WorkerService::OutputRootsOf(
    const Mapper& m, const std::vector<store::Library>& libs) const {
  std::vector<std::string> out;
  for (const auto& l : libs) {
    if (l.client_workflows_opt_out) continue;
    const std::string& root = l.EffectiveOutputRoot();
    if (root.empty()) continue;
    out.push_back(m.Map(root));
  }
  // Libraries may share a root. std::unique drops only neighbouring repeats, so the list has to be
  // sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// With an empty worker id the mapper has no rules, so the coordinator's own paths come back.
// Otherwise the worker's stored mappings are applied.
base::Result<std::vector<std::string>> WorkerService::MediaRoots(const base::Context& ctx,
                                                                 std::string_view worker_id) {
  Mapper m;
  if (!worker_id.empty()) {
    auto maps = st_.workers->GetPathMappings(ctx, worker_id);
    if (!maps) return std::unexpected(maps.error());
    m = Mapper(std::move(*maps));
  }
  auto libs = st_.libraries->List(ctx);
  if (!libs) return std::unexpected(libs.error());
  std::vector<std::string> out;
  for (auto& r : RootsOf(m, *libs)) out.push_back(std::move(r.worker_root));
  return out;
}

// Works like MediaRoots, with an empty id again meaning the coordinator's view, but the result is
// sorted and free of repeats.
base::Result<std::vector<std::string>> WorkerService::OutputRoots(const base::Context& ctx,
                                                                  std::string_view worker_id) {
  Mapper m;
  if (!worker_id.empty()) {
    auto maps = st_.workers->GetPathMappings(ctx, worker_id);
    if (!maps) return std::unexpected(maps.error());
    m = Mapper(std::move(*maps));
  }
  auto libs = st_.libraries->List(ctx);
  if (!libs) return std::unexpected(libs.error());
  return OutputRootsOf(m, *libs);
}

// Only the latest report of each worker is kept, in memory, where Annotate picks it up. A report
// without a time gets the time of arrival.
void WorkerService::RecordScratchClean(std::string_view id, store::ScratchCleanReport report) {
  if (report.at == base::Time{}) report.at = opts_.now();
  base::log::Info("worker scratch cleaned", {{"worker_id", std::string(id)},
                                             {"dirs", report.removed_dirs},
                                             {"bytes", report.removed_bytes},
                                             {"skipped_in_use", report.skipped_in_use},
                                             {"running_jobs", report.running_jobs}});
  std::lock_guard lock(mu_);
  clean_reports_[std::string(id)] = std::move(report);
}

void WorkerService::AppendSample(std::string_view id, const store::WorkerHeartbeatStats& s) {
  MetricSample sample{opts_.now(),        s.cpu_pct,    s.mem_rss_bytes, s.disk_free_bytes,
                      s.disk_total_bytes, s.net_rx_bps, s.net_tx_bps};
  std::unique_lock lock(metrics_mu_);
  auto& ring = metrics_[std::string(id)];
  // Dropping the oldest sample before adding one keeps each worker's history at kMetricSamples
  // entries at most, oldest first.
  if (ring.size() >= kMetricSamples) ring.erase(ring.begin());
  ring.push_back(sample);
}

std::vector<MetricSample> WorkerService::GetMetrics(std::string_view id) const {
  // Readers share this lock with each other and wait only for AppendSample. The caller gets a
  // copy, so nothing refers to the ring after the lock is released.
  std::shared_lock lock(metrics_mu_);
  auto it = metrics_.find(id);
  if (it == metrics_.end()) return {};
  return it->second;
}

// Takes one heartbeat through three stages: notes kept in memory, one transaction for the worker's
// records and its answer, then the follow-ups that need a commit. An error in the transaction
// fails the heartbeat, and the worker gets no configuration; errors in the follow-ups are only
// logged.
base::Result<RuntimeConfig> WorkerService::ProcessHeartbeat(const base::Context& ctx,
                                                            std::string_view id,
                                                            const Heartbeat& hb) {
  // These two notes live in memory and are made before the transaction, so they stay even if the
  // heartbeat fails later.
  if (hb.scratch_clean) RecordScratchClean(id, *hb.scratch_clean);
  RecordShareStuck(id, hb.share_stuck);

  // The libraries are read before the transaction, so that it holds its locks briefly.
  auto libs = st_.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "record heartbeat libraries");

  RuntimeConfig cfg;
  // The transaction fills next, media_went and report, but they take effect only after the commit,
  // so a rollback leaves no trace of them in memory.
  Commands next;
  bool media_went = false;
  std::optional<store::SessionReport> report;
  auto st = st_.workers->InTx(ctx, [&](store::WorkerStore& tx) -> base::Status {
    // The upsert comes before the read so that a worker's first heartbeat already finds its row.
    if (auto s = tx.Upsert(ctx, id, hb.hostname, hb.api_url); !s) {
      return base::Wrap(s.error(), "record heartbeat upsert");
    }
    // The one read of the worker's row; everything below works on this copy.
    auto got = tx.GetByID(ctx, id);
    if (!got) return base::Wrap(got.error(), "record heartbeat load worker");
    if (!*got) return NotFound(id);
    store::Worker w = std::move(**got);

    // Must run before the build info is taken over below. It compares the reported version with
    // w.version, the one known before this heartbeat; after the assignment both would be equal,
    // and each silent worker in the updating state would seem to have restarted on its old build.
    if (auto s = ApplyUpdateProgress(ctx, tx, w, hb); !s) {
      return base::Wrap(s.error(), "record heartbeat update progress");
    }
    if (!hb.build.version.empty()) {
      if (auto s = tx.SetBuildInfo(ctx, id, hb.build); !s) {
        return base::Wrap(s.error(), "record heartbeat build info");
      }
      // The copy must follow the row, because BuildConfig picks the release asset by w.os and
      // w.arch.
      w.version = hb.build.version;
      w.os = hb.build.os;
      w.arch = hb.build.arch;
      w.docker = hb.build.docker;
    }
    if (auto s = tx.UpdateStats(ctx, id, hb.stats); !s) {
      return base::Wrap(s.error(), "record heartbeat stats");
    }
    // A heartbeat without capabilities, or with an empty set, leaves the stored ones as they are.
    if (hb.capabilities && !hb.capabilities->empty()) {
      store::WorkerCapabilities caps;
      for (const auto& [k, v] : *hb.capabilities) caps[k] = nlohmann::json::parse(v.dump());
      std::vector<nlohmann::json> nodes;
      for (const auto& n : hb.render_nodes) nodes.push_back(nlohmann::json::parse(n.dump()));
      if (auto s = tx.SetCapabilities(ctx, id, caps, nodes); !s) {
        return base::Wrap(s.error(), "record heartbeat capabilities");
      }
    }
    auto changed = tx.SetMediaError(ctx, id, hb.media_error);
    if (!changed) return base::Wrap(changed.error(), "record heartbeat media error");
    media_went = *changed;

    Mapper m(w.path_mappings);
    std::vector<LibraryRoot> roots = RootsOf(m, *libs);
    if (auto s = RecordUnreachableLibraries(ctx, tx, w, roots, hb.media_missing); !s) {
      return base::Wrap(s.error(), "record heartbeat unreachable libraries");
    }
    // Comes before BuildConfig because it may fill in default output roots in libs, from which the
    // answer's output roots are taken.
    if (auto s = RecordOutputStore(ctx, tx, w, m, *libs, roots, hb); !s) {
      return base::Wrap(s.error(), "record heartbeat output store");
    }
    auto built = BuildConfig(ctx, tx, w, m, *libs, hb, next);
    if (!built) return std::unexpected(built.error());
    cfg = std::move(*built);

    // Lets a test make the transaction fail late, after the configuration is built but before the
    // sessions are written.
    if (fail_sessions_for_tests) {
      if (auto s = fail_sessions_for_tests(); !s) {
        return base::Wrap(s.error(), "record worker sessions");
      }
    }
    // Without a session list in the heartbeat, report stays empty and is passed on as such, which
    // keeps "not reported" apart from a report with no sessions.
    if (hb.sessions) report = hb.sessions->Clean();
    if (auto s = tx.SetSessions(ctx, id, report); !s) {
      return base::Wrap(s.error(), "record worker sessions");
    }
    if (auto s = tx.SetOperations(ctx, id, hb.operations); !s) {
      return base::Wrap(s.error(), "record heartbeat operations");
    }
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());

  // Committed: the commands of this answer are now the worker's until it echoes their number.
  {
    std::lock_guard lock(mu_);
    // Number 0 means that nothing awaits an echo: there was no command, or the worker has just
    // acknowledged the last ones.
    if (next.seq == 0) {
      outstanding_.erase(std::string(id));
    } else {
      outstanding_[std::string(id)] = next;
    }
    // Requests are cleared only after the commit and only if this answer carries them. Clearing
    // them in BuildConfig would lose a request whenever the transaction failed afterwards.
    if (next.refresh) refresh_pending_.erase(std::string(id));
    if (next.clean) clean_pending_.erase(std::string(id));
  }
  AppendSample(id, hb.stats);
  if (media_went) {
    base::log::Warn("worker media unavailable, no new work until it returns",
                    {{"worker_id", std::string(id)}, {"reason", hb.media_error}});
  }
  // The callback is optional. It runs after the commit, so its failure is logged and cannot undo
  // the heartbeat.
  if (on_sessions_) {
    if (auto s = on_sessions_(ctx, id, report); !s) {
      base::log::Warn("prune worker sessions",
                      {{"worker_id", std::string(id)}, {"err", s.error().Message()}});
    }
  }
  // A media check is a record of its own: its failure never fails the heartbeat.
  if (hb.media_check) {
    if (auto s = RecordMediaCheck(ctx, id, hb.stats.net_rx_bps, *hb.media_check); !s) {
      base::log::Warn("record media check",
                      {{"worker_id", std::string(id)}, {"err", s.error().Message()}});
    }
  }
  return cfg;
}

// Moves the update state on by what the heartbeat shows. The order of the tests matters: reaching
// the target beats everything, finished states come next, then the worker's own word, and only
// then deductions from its silence. Row and copy change together, since BuildConfig decides by the
// copy whether to offer the target.
base::Status WorkerService::ApplyUpdateProgress(const base::Context& ctx, store::WorkerStore& tx,
                                                store::Worker& w, const Heartbeat& hb) {
  const std::string& reported = hb.build.version;
  auto set_state = [&](std::string_view state, std::string_view err) -> base::Status {
    if (auto s = tx.SetUpdateState(ctx, w.id, state, err); !s) return s;
    w.update_state = state;
    w.update_error = err;
    return base::Ok();
  };
  // Sets the same target again and starts afresh as pending with a new request time. BuildConfig,
  // later in this heartbeat, then offers the release once more.
  auto request_again = [&]() -> base::Status {
    if (auto s = tx.SetTargetVersion(ctx, w.id, w.target_version); !s) return s;
    w.update_state = kStatePending;
    w.update_error.clear();
    w.update_requested_at = opts_.now();
    return base::Ok();
  };
  // This stands before the test for finished states, so an update marked as failed still becomes
  // done if the worker turns up on the target version. The inner test saves a write on each later
  // heartbeat.
  if (!w.target_version.empty() && reported == w.target_version) {
    if (w.update_state == kStateDone) return base::Ok();
    return set_state(kStateDone, "");
  }
  // A finished update stays finished; a state the worker still reports cannot reopen it.
  if (w.update_state == kStateDone || w.update_state == kStateFailed) return base::Ok();
  if (!hb.update_state.empty()) return set_state(hb.update_state, hb.update_error);
  // From here on the worker has reported no update state. Without a target, a running update and a
  // request time there is nothing to deduce.
  if (w.target_version.empty() || !Updating(w.update_state) || !w.update_requested_at) {
    return base::Ok();
  }
  const base::Duration elapsed = opts_.now() - *w.update_requested_at;
  // A build from before kSelfUpdateSince cannot act on the request, so waiting longer is
  // pointless. At 60 seconds the update goes on, at 91 it fails. A version that does not parse is
  // not judged here.
  if (elapsed > kOldBuildGrace && wsemver::Valid(reported) &&
      wsemver::Older(reported, kSelfUpdateSince)) {
    return set_state(kStateFailed,
                     fmt::format("worker is running a build that predates self-update support "
                                 "(< {}) — it must be reinstalled manually",
                                 kSelfUpdateSince));
  }
  // The worker was draining but no longer says so, which means it lost track of the update; ask
  // again.
  if (w.update_state == kStateDraining) return request_again();
  if (w.update_state == kStateUpdating) {
    // With target 1.5.0 and 1.4.0 known before, a report of 1.4.0 means the new build did not
    // take, so the update fails. A report of 1.4.1 is neither, so the target is requested again.
    if (reported == w.version) {
      return set_state(kStateFailed, fmt::format("the worker restarted on v{} instead of v{}, so "
                                                 "the new version did not install",
                                                 reported, w.target_version));
    }
    return request_again();
  }
  // Only pending is left at this point. Until the limit passes the state stays, and BuildConfig
  // repeats the offer with each answer.
  if (elapsed > kPendingLimit) {
    return set_state(kStateFailed,
                     "the worker did not start the update within 10 minutes; restart it on its "
                     "host and try again");
  }
  return base::Ok();
}

// Matches the roots the worker misses with the libraries on them. Libraries that share a root each
// get an entry, and if a root is reported twice the later reason counts.
base::Status WorkerService::RecordUnreachableLibraries(
    const base::Context& ctx, store::WorkerStore& tx, const store::Worker& w,
    const std::vector<LibraryRoot>& roots, const std::vector<store::MissingRoot>& missing) {
  std::map<std::string, std::string> reasons;
  for (const auto& mr : missing) reasons[base::path::Clean(mr.root)] = mr.reason;
  std::vector<store::UnreachableLibrary> out;
  if (!reasons.empty()) {
    for (const auto& r : roots) {
      auto it = reasons.find(base::path::Clean(r.worker_root));
      if (it == reasons.end()) continue;
      store::UnreachableLibrary u;
      u.library_id = r.library_id;
      u.api_root = r.api_root;
      u.reason = it->second;
      out.push_back(std::move(u));
    }
  }
  // Sent even when empty, so that a heartbeat without missing roots also states its result.
  return tx.SetUnreachableLibraries(ctx, w.id, out);
}

// Builds the answer and gathers the commands for it in next. It leaves outstanding_ and the
// pending sets alone, because the transaction can still fail; ProcessHeartbeat updates them after
// the commit.
base::Result<RuntimeConfig> WorkerService::BuildConfig(const base::Context& ctx,
                                                       store::WorkerStore& tx, store::Worker& w,
                                                       const Mapper& m,
                                                       const std::vector<store::Library>& libs,
                                                       const Heartbeat& hb, Commands& next) {
  RuntimeConfig c;
  // The flag is consumed through the transaction, so a rollback brings the abort request back.
  auto abort = tx.ConsumeAbortPending(ctx, w.id);
  if (!abort) return std::unexpected(abort.error());
  {
    std::lock_guard lock(mu_);
    auto it = outstanding_.find(w.id);
    // Commands are repeated until the worker echoes their number, since an answer may get lost on
    // the way. An echo of 0 acknowledges nothing.
    if (it != outstanding_.end() && !(hb.command_seq != 0 && hb.command_seq == it->second.seq)) {
      next = it->second;
    }
    const bool refresh = refresh_pending_.contains(w.id);
    const bool clean = clean_pending_.contains(w.id);
    if (*abort || refresh || clean) {
      // New commands join those not yet acknowledged. If a refresh went out as number 1000 and a
      // clean is now requested, both go out under a higher number, and a late echo of 1000 settles
      // neither.
      next.abort = next.abort || *abort;
      next.refresh = next.refresh || refresh;
      next.clean = next.clean || clean;
      // A new number for every new command, so that the echo of an earlier answer never
      // acknowledges it; clock-based so that numbers keep rising across restarts.
      next_seq_ = std::max(next_seq_ + 1, base::UnixMillis(opts_.now()));
      next.seq = next_seq_;
    }
  }
  // With no new command, unacknowledged ones go out under their old number. With none at all, the
  // flags and the number keep their initial values.
  c.abort_current = next.abort;
  c.refresh_capabilities = next.refresh;
  c.clean_scratch = next.clean;
  c.command_seq = next.seq;

  c.enabled = w.enabled;
  c.concurrency = w.concurrency;
  c.software_slots = w.software_slots;
  c.hardware_slots = w.hardware_slots;
  c.hw_accel = w.hw_accel;
  c.claimed_steps = static_cast<int64_t>(w.current_runs.size());
  for (auto& r : RootsOf(m, libs)) c.media_roots.push_back(std::move(r.worker_root));
  c.output_roots = OutputRootsOf(m, libs);

  // This reads the copy that ApplyUpdateProgress has just updated, so a target reached or failed
  // in this heartbeat is no longer offered.
  if (!w.target_version.empty() && w.update_state != kStateDone && w.update_state != kStateFailed) {
    // The release is looked up for each answer, because it may have been withdrawn since
    // RequestUpdate checked it.
    auto rel = st_.releases->GetByVersion(ctx, "worker", w.target_version);
    if (!rel) return base::Wrap(rel.error(), "resolve target release");
    const store::WorkerReleaseAsset* asset = nullptr;
    if (*rel && (*rel)->assets) {
      for (const auto& a : *(*rel)->assets) {
        if (a.os == w.os && a.arch == w.arch) {
          asset = &a;
          break;
        }
      }
    }
    // A missing release, one without assets and one without a build for this os and arch all end
    // the update as failed, but the heartbeat itself succeeds.
    if (!asset) {
      const char* gone = "release or matching os/arch build no longer available";
      if (auto s = tx.SetUpdateState(ctx, w.id, kStateFailed, gone); !s) {
        return std::unexpected(s.error());
      }
      w.update_state = kStateFailed;
      w.update_error = gone;
    } else {
      // The three target fields are set together, so the worker is not given a version without its
      // URL and checksum.
      c.target_version = w.target_version;
      c.target_asset_url = asset->url;
      c.target_sha256 = asset->sha256;
    }
  }
  return c;
}

base::Result<std::vector<store::Worker>> WorkerService::List(const base::Context& ctx) {
  auto ws = st_.workers->List(ctx);
  if (!ws) return std::unexpected(ws.error());
  Annotate(ctx, *ws);
  return std::move(*ws);
}

base::Result<std::optional<store::Worker>> WorkerService::Get(const base::Context& ctx,
                                                              std::string_view id) {
  auto w = st_.workers->GetByID(ctx, id);
  // An error or an unknown id is passed on as it is; only a worker that was found gets annotated.
  if (!w || !*w) return w;
  // Annotate works on a list, so the single worker travels in a list of one and takes the same
  // path as in List.
  std::vector<store::Worker> one{std::move(**w)};
  Annotate(ctx, one);
  return std::optional<store::Worker>(std::move(one.front()));
}

// Adds to the workers what comes from the releases and from this service's memory. A failed
// release lookup only leaves the version fields unset; the list is still returned.
void WorkerService::Annotate(const base::Context& ctx, std::vector<store::Worker>& ws) {
  auto latest = st_.releases->Latest(ctx, "worker");
  if (!latest) {
    base::log::Debug("worker update-available: fetch latest release failed",
                     {{"err", latest.error().Message()}});
  } else if (*latest) {
    for (auto& w : ws) {
      // A version that does not parse cannot be compared, so such a worker shows no latest version
      // and no available update.
      if (!wsemver::Valid(w.version)) continue;
      w.latest_version = (*latest)->version;
      w.update_available = wsemver::Older(w.version, (*latest)->version);
    }
  }
  const base::Time now = opts_.now();
  std::lock_guard lock(mu_);
  for (auto& w : ws) {
    if (auto it = clean_reports_.find(w.id); it != clean_reports_.end()) {
      w.last_scratch_clean = it->second;
    }
    auto it = share_stuck_.find(w.id);
    // A worker that went silent cannot report that its share answers again, so an old report no
    // longer counts. The entry itself stays until RecordShareStuck changes it.
    if (it == share_stuck_.end() || now - it->second.at > kLiveWindow) continue;
    w.share_stuck = it->second.calls;
    w.availability.status = store::kUnavailable;
    w.availability.reasons.push_back(store::kReasonShareStuck);
  }
}

base::Status WorkerService::SetEnabled(const base::Context& ctx, std::string_view id,
                                       bool enabled) {
  return st_.workers->SetEnabled(ctx, id, enabled);
}

// Checks one field after another and reports the first failure. The capabilities come through a
// function so that they are fetched only when an accelerator is named.
base::Status ValidateSettings(
    const store::WorkerSettings& s,
    const std::function<base::Result<store::WorkerCapabilities>()>& capabilities) {
  auto range = [](std::string_view name, int64_t v, int64_t lo, int64_t hi) -> base::Status {
    if (v < lo || v > hi) {
      return base::Errorf("{} must be between {} and {}, got {}", name, lo, hi, v);
    }
    return base::Ok();
  };
  if (auto st = range("concurrency", s.concurrency, 1, 32); !st) return st;
  if (auto st = range("software_slots", s.software_slots, 0, 16); !st) return st;
  if (auto st = range("hardware_slots", s.hardware_slots, 0, 16); !st) return st;
  if (auto st = range("kavrin_reserve", s.kavrin_reserve, 0, 16); !st) return st;
  // Each slot count may be 0 on its own, but with both at 0 the worker could run nothing. Neither
  // is negative here, so 0 and 1 pass while 0 and 0 fail.
  if (s.software_slots + s.hardware_slots < 1) {
    return base::Errorf("a worker needs at least one software or hardware slot");
  }
  if (!s.hw_accel.empty()) {
    auto caps = capabilities();
    if (!caps) return std::unexpected(caps.error());
    if (!caps->contains(s.hw_accel)) {
      std::string detected;
      for (const auto& [k, v] : *caps) {
        // VMAF is a quality metric rather than an accelerator, so the message does not offer it as
        // a choice.
        if (k == "vmaf") continue;
        detected += (detected.empty() ? "" : " ") + k;
      }
      if (detected.empty()) {
        return base::Errorf(
            "worker does not support hardware accelerator {}; no capabilities detected",
            base::Quote(s.hw_accel));
      }
      return base::Errorf("worker does not support hardware accelerator {}; detected: [{}]",
                          base::Quote(s.hw_accel), detected);
    }
  }
  // Days that are not set pass unchecked, and so does an empty list.
  if (s.schedule_days) {
    for (int64_t d : *s.schedule_days) {
      if (d < 0 || d > 6)
        return base::Errorf("schedule_days must each be between 0 and 6, got {}", d);
    }
  }
  // A start of "24:00" is refused here, unlike an end.
  if (!IsHHMM(s.schedule_start, false)) {
    return base::Errorf("schedule_start must be a 24h HH:MM time, got {}",
                        base::Quote(s.schedule_start));
  }
  // "24:00" closes a window at the end of the day: it is what a new worker's schedule ends at.
  if (!IsHHMM(s.schedule_end, true)) {
    return base::Errorf("schedule_end must be a 24h HH:MM time, got {}",
                        base::Quote(s.schedule_end));
  }
  if (!s.schedule_timezone.empty()) {
    bool ok = true;
    // locate_zone throws for a name it does not know; the catch turns that into an ordinary
    // validation error. An empty zone skips the lookup.
    try {
      (void)date::locate_zone(s.schedule_timezone);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      return base::Errorf("schedule_timezone must be an IANA zone name, got {}",
                          base::Quote(s.schedule_timezone));
    }
  }
  return base::Ok();
}

base::Status WorkerService::UpdateSettings(const base::Context& ctx, std::string_view id,
                                           const store::WorkerSettings& s) {
  // Runs only if ValidateSettings needs it, that is, when the settings name an accelerator; an
  // unknown worker is then reported as not found.
  auto caps = [&]() -> base::Result<store::WorkerCapabilities> {
    auto w = st_.workers->GetByID(ctx, id);
    if (!w) return std::unexpected(w.error());
    if (!*w) return std::unexpected(NotFound(id).error());
    return (*w)->capabilities;
  };
  if (auto st = ValidateSettings(s, caps); !st) return st;
  return st_.workers->UpdateSettings(ctx, id, s);
}

// All or nothing: the first bad entry returns before anything is written. An empty list is valid
// and goes to the store as it is.
base::Status WorkerService::SetPathMappings(const base::Context& ctx, std::string_view id,
                                            const std::vector<store::WorkerPathMapping>& in) {
  std::vector<store::WorkerPathMapping> out;
  std::set<std::string> seen;
  for (const auto& m : in) {
    if (m.from.empty() || m.to.empty() || m.from.front() != '/' || m.to.front() != '/') {
      return base::WithDetail(ErrInvalidPathMapping,
                              fmt::format("{} → {}: both paths must be absolute",
                                          base::Quote(m.from), base::Quote(m.to)));
    }
    store::WorkerPathMapping c{std::string(id), base::path::Clean(m.from), base::path::Clean(m.to)};
    // Sources are compared in cleaned form, since two rules with the same source would leave Map
    // with two answers for one path. Two sources may share a target.
    if (!seen.insert(c.from).second) {
      return base::WithDetail(ErrInvalidPathMapping, c.from + " is mapped twice");
    }
    out.push_back(std::move(c));
  }
  if (auto st = st_.workers->SetPathMappings(ctx, id, out); !st) {
    return base::Wrap(st.error(), "set worker path mappings");
  }
  return base::Ok();
}

// Only sets a mark in memory. The worker's next heartbeat picks it up in BuildConfig, and asking
// twice before then has the effect of asking once.
base::Status WorkerService::RequestScratchClean(const base::Context& ctx, std::string_view id) {
  auto w = st_.workers->GetByID(ctx, id);
  if (!w) return std::unexpected(w.error());
  if (!*w) return NotFound(id);
  std::lock_guard lock(mu_);
  clean_pending_.insert(std::string(id));
  return base::Ok();
}

// Takes the same route as RequestScratchClean: the worker must exist, and the request waits in
// memory for its next heartbeat.
base::Status WorkerService::RequestCapabilitiesRefresh(const base::Context& ctx,
                                                       std::string_view id) {
  auto w = st_.workers->GetByID(ctx, id);
  if (!w) return std::unexpected(w.error());
  if (!*w) return NotFound(id);
  std::lock_guard lock(mu_);
  refresh_pending_.insert(std::string(id));
  return base::Ok();
}

// Refuses a version without a build for the worker's os and arch before setting the target, so the
// administrator hears of it at once. BuildConfig repeats the check when it offers the release.
base::Status WorkerService::RequestUpdate(const base::Context& ctx, std::string_view id,
                                          std::string_view version) {
  auto w = st_.workers->GetByID(ctx, id);
  if (!w) return std::unexpected(w.error());
  if (!*w) return NotFound(id);
  auto rel = st_.releases->GetByVersion(ctx, "worker", version);
  if (!rel) return base::Wrap(rel.error(), "get release");
  if (!*rel) return base::Errorf("release not found: {}", version);
  bool found = false;
  if ((*rel)->assets) {
    for (const auto& a : *(*rel)->assets)
      found = found || (a.os == (*w)->os && a.arch == (*w)->arch);
  }
  if (!found) {
    return base::Errorf("no {}/{} build for release v{}", (*w)->os, (*w)->arch, version);
  }
  return st_.workers->SetTargetVersion(ctx, id, version);
}

base::Status WorkerService::Delete(const base::Context& ctx, std::string_view id) {
  // The hook runs first, while the worker still exists. If it fails, the worker is kept and the
  // deletion can be tried again.
  if (on_delete_) {
    if (auto st = on_delete_(ctx, id); !st) return st;
  }
  return st_.workers->Delete(ctx, id);
}

}  // namespace salverin::api::workers
