/*
 * Keeps a worker in touch with its coordinator: a timing loop decides when to beat, and a beat
 * checks the media and output folders, posts the worker's state as JSON and applies the settings
 * and one-shot commands in the answer. Settings go to the live config, so a beat checks the
 * folders that an earlier answer named. Failure count, logged summaries, command number and clean
 * result carry over from beat to beat and are changed here without a lock, so beats must not
 * overlap.
 */
#include <algorithm>

#include "base/time.h"
#include "base/url.h"
#include "salverin/worker/agent/loops.h"

namespace salverin::worker::agent {

namespace {

constexpr auto kHeartbeatLimit = std::chrono::seconds(15);
// A media check must fail this many beats in a row before work stops.
constexpr int kMediaFailuresToStop = 3;

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Anything but an array gives an empty list, and elements that aren't strings are dropped: ["a",
// 1, "b"] becomes a, b. An absent list looks the same as an empty one, so a reply that leaves out
// its roots clears them.
std::vector<std::string> StringList(const nlohmann::json& reply, const char* key) {
  std::vector<std::string> out;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing, null or wrongly typed field gives the fallback, so one bad value can't stop the rest
// of a reply from being applied. Asked for a bool, the number 1 gives the fallback.
template <typename T>
T Member(const nlohmann::json& reply, const char* key, T fallback) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// Joins just the roots, one per line, as a key for spotting change between beats. A folder that
// stays missing for another reason gives the same text and isn't logged again.
template <typename T>
std::string Summary(const std::vector<T>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += "\n";
    out += e.root;
  }
  return out;
}

}  // namespace

Heartbeat::Heartbeat(HeartbeatDeps deps, runtime::Config& live, logger::Logger log)
    : deps_(std::move(deps)), live_(live), log_(std::move(log)) {
  // Beat dereferences shares without a null check, so it must be set from here on.
  if (!deps_.shares) deps_.shares = &mediacheck::Shares();
}

// Steps are added to the planned time, not to the end of a beat, so slow beats don't stretch the
// period: with 30 s, a beat due at 100 s that takes 2 s is followed by one at 130 s.
void Heartbeat::Run(const base::Context& ctx) {
  // The first sample only sets the processor counters, so the first beat has a real figure.
  (void)host_.Sample(deps_.work_dir);
  const base::Time started = base::Clock::now();
  const base::Duration eager = std::min(deps_.every, deps_.eager_every);
  // The capability checks are looked at this often until the first beat: it goes out as soon as
  // they end, since the worker claims nothing before the coordinator has enabled it.
  const base::Duration ready_look = std::min(eager, base::Duration(std::chrono::milliseconds(10)));
  base::Time next = started + ready_look;
  bool beaten = false;
  // A worker waiting for its admission beats again a fiftieth of a second after its first beat
  // (a tenth of the eager period when that is shorter), then at twice the spacing each time up
  // to the eager period: the server enables its own worker a few milliseconds after it
  // registers, and a remote worker waiting for an administrator costs only a few more beats.
  base::Duration ramp = std::min(eager / 10, base::Duration(std::chrono::milliseconds(20)));
  while (ctx.WaitUntil(next) == false && !ctx.Done()) {
    base::Time now = base::Clock::now();
    if (!beaten && deps_.beat_ready && !deps_.beat_ready() && now < started + deps_.beat_wait) {
      next = std::min(now + ready_look, started + deps_.beat_wait);
      continue;
    }
    beaten = true;
    Beat(ctx);
    // A late beat is followed by one more at once; the ticks missed meanwhile are dropped.
    now = base::Clock::now();
    // Read after Beat, so an answer that enables the worker ends the quick beats at once.
    // eager_for counts from the start of Run, not from the first beat.
    bool waiting = !live_.Enabled() && now - started < deps_.eager_for;
    if (waiting) {
      // With an eager period of 10 s the gaps are 20, 40, 80 ms and so on, until min holds them at
      // 10 s.
      next += std::min(ramp, eager);
      ramp *= 2;
    } else {
      next += deps_.every;
    }
    if (next < now) next = now;
  }
}

void Heartbeat::Beat(const base::Context& ctx) {
  if (deps_.may_call && !deps_.may_call()) return;
  telemetry::Rates rates = net_.Sample(base::Clock::now());
  telemetry::Resources res = host_.Sample(deps_.work_dir);
  runtime::UpdateState update = live_.LocalUpdateState();

  std::vector<std::string> roots = live_.MediaRoots();
  mediacheck::Status status;
  if (deps_.checker) status = deps_.checker->Check(ctx, roots);
  // A check cut short by shutdown must not add to the failure count or change the media error.
  if (ctx.Done()) return;

  std::string live_error = live_.MediaError();
  if (!status.reason.empty() && status.reason != live_error) {
    log_.Debug("media check failed", {{"reason", status.reason}});
  }
  std::string media_error;
  if (!status.reason.empty()) {
    ++media_failures_;
    // Failures one and two leave media_error empty, the third sets it. One good check resets the
    // count: fail, fail, good, fail stands at 1.
    if (media_failures_ >= kMediaFailuresToStop) media_error = status.reason;
  } else {
    media_failures_ = 0;
    std::string summary = Summary(status.missing);
    if (summary != missing_summary_) {
      if (!summary.empty()) {
        log_.Warn("some library folders unavailable; skipping their work",
                  {{"missing", nlohmann::json(status.missing).dump()}});
      } else {
        log_.Info("every library folder available again");
      }
      missing_summary_ = summary;
    }
  }
  // Also true when the reason changes during an outage, so the live error follows the newest
  // reason.
  if (media_error != live_error) {
    if (!media_error.empty()) {
      log_.Warn("media unavailable; not taking work", {{"reason", media_error}});
    } else {
      log_.Info("media available again");
    }
    live_.SetMediaError(media_error);
  }

  auto output_reports = mediacheck::CheckOutputRoots(*deps_.shares, live_.OutputRoots());
  if (std::string summary = Summary(output_reports); summary != output_summary_) {
    if (!summary.empty()) {
      log_.Warn("some output folders unusable; their steps will fail",
                {{"missing", nlohmann::json(output_reports).dump()}});
    } else {
      log_.Info("every output folder usable");
    }
    output_summary_ = summary;
  }

  nlohmann::json body = nlohmann::json::object();
  body["hostname"] = deps_.hostname;
  body["api_url"] = deps_.api_url;
  body["version"] = deps_.build.version;
  body["os"] = deps_.build.os;
  body["arch"] = deps_.build.arch;
  body["docker"] = deps_.build.docker;
  body["net_rx_bps"] = rates.rx_bps;
  body["net_tx_bps"] = rates.tx_bps;
  body["capabilities"] = deps_.capabilities ? deps_.capabilities() : nlohmann::json(nullptr);
  if (deps_.render_nodes) {
    if (auto nodes = deps_.render_nodes(); nodes.is_array() && !nodes.empty()) {
      body["render_nodes"] = std::move(nodes);
    }
  }
  body["operations"] = job::AdvertisedOperations();
  body["cpu_pct"] = res.cpu_pct;
  body["mem_rss_bytes"] = res.mem_used;
  body["mem_total_bytes"] = res.mem_total;
  body["disk_free_bytes"] = res.disk_free;
  body["disk_total_bytes"] = res.disk_total;
  if (!update.state.empty()) body["update_state"] = update.state;
  if (!update.error.empty()) body["update_error"] = update.error;
  // Set by an earlier Apply and sent until an answer gets through, since Apply is also what resets
  // it.
  if (scratch_clean_) body["scratch_clean"] = *scratch_clean_;
  if (!media_error.empty()) body["media_error"] = media_error;
  if (deps_.sessions) {
    if (auto report = deps_.sessions->Report()) body["sessions"] = *report;
  }
  if (!status.missing.empty()) body["media_missing"] = status.missing;
  // The error in here shows from the first failed check, while the top-level media_error waits for
  // the third.
  if (!status.outcome.empty()) {
    nlohmann::json check = {{"outcome", status.outcome},
                            {"wait_ms", Millis(status.wait_time)},
                            {"probe_ms", Millis(status.probe_time)},
                            {"running_jobs", live_.ActiveJobs().load()}};
    if (!status.reason.empty()) check["error"] = status.reason;
    body["media_check"] = std::move(check);
  }
  if (auto mounts = mediacheck::ReportMounts(*deps_.shares, roots, deps_.mounts); !mounts.empty()) {
    body["mounts"] = mounts;
  }
  if (!output_reports.empty()) body["output_roots_missing"] = output_reports;
  if (auto stuck = deps_.shares->Stuck(); !stuck.empty()) body["share_stuck"] = stuck;
  // The echo tells the coordinator that the commands of that answer arrived.
  if (command_seq_ != 0) body["command_seq"] = command_seq_;

  nlohmann::json reply;
  // Starts as an error so that a missing client takes the same path as a failed call and doesn't
  // reach Apply.
  base::Status sent = base::Error("no coordinator client");
  if (deps_.api) {
    auto [call_ctx, cancel] = base::WithTimeout(ctx, kHeartbeatLimit);
    sent = deps_.api->Post(
        call_ctx, "/workers/" + base::url::PathEscape(deps_.api->WorkerID()) + "/heartbeat", body,
        &reply, false);
    cancel();
  }
  if (!sent) {
    if (!ctx.Done()) log_.Warn("worker heartbeat failed", {{"error", sent.error()}});
    return;
  }
  // A successful answer that isn't an object is applied as an empty one, which means the defaults
  // in Apply: disabled, concurrency 0, no roots.
  if (!reply.is_object()) reply = nlohmann::json::object();
  Apply(ctx, reply);
}

// Settings are taken from each answer, and absent ones fall back to their defaults, apart from
// claimed_steps. Commands depend on the sequence number as well.
void Heartbeat::Apply(const base::Context& ctx, const nlohmann::json& reply) {
  // Commands come again until a beat echoes their number; one already carried out is not
  // carried out twice.
  int64_t seq = Member<int64_t>(reply, "command_seq", 0);
  // A missing number reads as 0, and such commands run on each answer that carries them. Otherwise
  // the numbers 7, 7, 8 give fresh, not fresh, fresh.
  bool fresh = seq == 0 || seq != command_seq_;
  if (seq != 0) command_seq_ = seq;
  bool clean = fresh && Member<bool>(reply, "clean_scratch", false);
  bool abort = fresh && Member<bool>(reply, "abort_current", false);
  bool refresh = fresh && Member<bool>(reply, "refresh_capabilities", false);

  if (clean && deps_.runner) {
    job::CleanReport r = deps_.runner->CleanScratch();
    log_.Info("scratch cleaned on request", {{"dirs", r.counts.removed},
                                             {"bytes", r.counts.bytes},
                                             {"skipped_in_use", r.counts.skipped},
                                             {"running_jobs", r.running}});
    scratch_clean_ = nlohmann::json{{"removed_dirs", r.counts.removed},
                                    {"removed_bytes", r.counts.bytes},
                                    {"skipped_in_use", r.counts.skipped},
                                    {"running_jobs", r.running},
                                    {"at", base::FormatRFC3339(base::Clock::now())}};
  } else {
    // An answer shows that the beat carrying the result arrived, so it isn't sent again.
    scratch_clean_.reset();
  }

  live_.Apply(Member<bool>(reply, "enabled", false),
              static_cast<int>(Member<int64_t>(reply, "concurrency", 0)), abort,
              Member<std::string>(reply, "target_version", ""),
              Member<std::string>(reply, "target_asset_url", ""),
              Member<std::string>(reply, "target_sha256", ""));
  // Stored as the count plus one, so a reported 0 becomes 1 and differs from a plain 0. Without an
  // integer here the earlier figure stands.
  if (auto it = reply.find("claimed_steps"); it != reply.end() && it->is_number_integer()) {
    live_.ServerClaimed().store(static_cast<int32_t>(it->get<int64_t>() + 1));
  }
  live_.SetSlots(static_cast<int>(Member<int64_t>(reply, "software_slots", 0)),
                 static_cast<int>(Member<int64_t>(reply, "hardware_slots", 0)));
  std::vector<std::string> output_roots = StringList(reply, "output_roots");
  live_.SetMediaRoots(StringList(reply, "media_roots"));
  live_.SetOutputRoots(output_roots);
  if (deps_.runner) deps_.runner->SetOutputRoots(output_roots);

  std::vector<std::string> paused_clients = StringList(reply, "paused_clients");
  bool paused =
      Member<bool>(reply, "transcodes_paused", false) ||
      std::find(paused_clients.begin(), paused_clients.end(), "rules") != paused_clients.end();
  // Compared before the store below, which would otherwise hide the change.
  if (paused != live_.TranscodesPaused().load()) {
    log_.Info("rules pause changed", {{"paused", paused}});
  }
  live_.TranscodesPaused().store(paused);
  if (deps_.runner) {
    deps_.runner->SetPaused(paused);
    deps_.runner->SetPausedClients(paused_clients);
  }
  if (deps_.sessions) {
    std::vector<media::session::Endpoint> endpoints;
    if (auto it = reply.find("session_endpoints"); it != reply.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        endpoints.push_back(
            {Member<std::string>(e, "client", ""), Member<std::string>(e, "url", "")});
      }
    }
    // Hardware comes before software here, the reverse of SetSlots above; both are ints, so a swap
    // would still compile.
    deps_.sessions->Apply(endpoints, StringList(reply, "tuners"),
                          static_cast<int>(Member<int64_t>(reply, "hardware_slots", 0)),
                          static_cast<int>(Member<int64_t>(reply, "software_slots", 0)));
  }
  if (abort) log_.Info("server signalled abort current job");
  // Runs last, when the new settings are in place, and inline, so the next beat waits for it to
  // return.
  if (refresh) {
    log_.Info("server requested capability re-detection");
    if (deps_.redetect) {
      if (auto st = deps_.redetect(ctx); !st) {
        log_.Warn("capability re-detection failed", {{"error", st.error()}});
      }
    }
  }
}

}  // namespace salverin::worker::agent
