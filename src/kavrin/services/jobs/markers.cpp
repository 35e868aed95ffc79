/*
 * Gets intro and credits markers from a remote farm for linked libraries and stores what comes
 * back. A submission for a season first sees that its episodes have fingerprints, then queues one
 * match over them; a film is searched through its trickplay sheet instead. Nothing waits for the
 * farm: a target whose fingerprints are pending returns Ok and is taken up again by a later pass,
 * and a queued task leaves a record with its id, kind and target. The next planner pass first
 * collects recorded tasks, turning each finished one into stored markers or a failed state, and
 * then submits new candidates. Job states, artifacts and task records in the database therefore
 * carry the progress from one pass to the next.
 */
#include "kavrin/services/jobs/markers.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/candidates.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/marker_tasks.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/preview/markers.h"

namespace kavrin::jobs {

namespace {

using std::chrono::hours;

constexpr std::string_view kSeasonPrefix = "season:";
// The most episodes one match compares.
constexpr size_t kMatchEpisodes = salverin::catalogue::kMaxMatchEpisodes;
// The longest stretch at the start of an episode searched for its intro.
constexpr double kMaxScanS = 720;
// A "requested" fingerprint is asked for again after this long; a "failed" one holds the season
// back again after this long.
constexpr auto kPrintsAskedFor = hours(6);
constexpr auto kPrintsFailedFor = hours(24);
// A file the farm skipped for what can change within minutes (not probed or settled yet, no
// output store yet, a step of it still running) is asked again this soon, so a library copied in
// just before set-up gets its intro markers once its files settled, not a day later.
constexpr auto kPrintsSkippedFor = std::chrono::minutes(2);
// RequestPrints writes this in front of the farm's reason and PrintsFailedFor looks for it again,
// so the text is a stored format: a row written with other words would be held for a day, whatever
// its reason.
constexpr std::string_view kPrintsSkipped = "salverin skipped the file: ";

// How long a failed fingerprint state holds before the file is asked for again.
base::Duration PrintsFailedFor(const store::JobStateRow& row) {
  // A row without an error reads as empty text, lacks the prefix and gets the day-long hold.
  // "salverin skipped the file: running" leaves "running" and is held for two minutes, while a
  // reason outside the three below is held for 24 hours.
  const std::string_view error = row.error ? std::string_view(*row.error) : std::string_view();
  if (!error.starts_with(kPrintsSkipped)) return kPrintsFailedFor;
  const std::string_view reason = error.substr(kPrintsSkipped.size());
  if (reason == "no_match" || reason == "no_output_root" || reason == "running") {
    return kPrintsSkippedFor;
  }
  return kPrintsFailedFor;
}
// A task the farm does not list is given up after this long.
constexpr auto kLostTask = hours(1);
// The shortest credits a film's sheet is searched for.
constexpr double kMinFilmCredits = 45;

// The coordinator's own words for a refusal: the message of its error envelope, else the error.
std::string RefusalText(const base::Error& err) {
  if (const farmclient::StatusError* s = farmclient::StatusOf(err)) {
    // With exceptions switched off, a body that is not JSON parses to a discarded value, which is
    // no object, so the plain error message is used.
    auto body = nlohmann::json::parse(s->body, nullptr, false);
    if (body.is_object()) {
      auto e = body.find("error");
      if (e != body.end() && e->is_object()) {
        auto m = e->find("message");
        if (m != e->end() && m->is_string() && !m->get<std::string>().empty()) return *m;
      }
    }
  }
  return err.Message();
}

// An empty id counts as none. RequestPrints dereferences the id of each file it sends and relies
// on this check having passed.
bool HasFarmID(const store::MediaFile& f) {
  return f.salverin_file_id && !f.salverin_file_id->empty();
}

// The window a fingerprint covers, as the fingerprint results record it.
struct PrintWindow {
  double from_s = 0;
  double length_s = 0;
  int64_t count = 0;
  double duration_s = 0;
};

// Metadata that does not parse, or is no object, gives nullopt rather than an error, so
// MatchEpisodes drops that one episode and goes on with the season.
std::optional<PrintWindow> ReadWindow(std::string_view meta) {
  try {
    auto j = nlohmann::json::parse(meta);
    if (!j.is_object()) return std::nullopt;
    PrintWindow w;
    base::ReadMember(j, "from_s", w.from_s);
    base::ReadMember(j, "length_s", w.length_s);
    base::ReadMember(j, "count", w.count);
    base::ReadMember(j, "duration_s", w.duration_s);
    return w;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A finished marker task's result: a season's markers per episode, or a film's credits.
struct MarkerResult {
  std::vector<preview::IntroResult> markers;  // kind left empty
  std::optional<preview::IntroResult> credits;
};

// Throws on a malformed span, so call it inside a try block, as ReadResult does. The kind stays
// empty here, because the answer is not asked for it; Store fills it in from the task's own kind.
preview::IntroResult ReadSpan(const nlohmann::json& j) {
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "a marker is not an object", &j);
  preview::IntroResult r;
  base::ReadMember(j, "id", r.file_id);
  base::ReadMember(j, "start_s", r.start_s);
  base::ReadMember(j, "end_s", r.end_s);
  base::ReadMember(j, "confidence", r.confidence);
  return r;
}

// A malformed entry fails the whole result, so a season is never stored from half a list. The JSON
// exceptions end here and callers see an ordinary error.
base::Result<MarkerResult> ReadResult(const nlohmann::json& params) {
  MarkerResult out;
  try {
    if (!params.is_object()) {
      throw nlohmann::json::type_error::create(302, "the result is not an object", &params);
    }
    // An absent or null member is a valid answer meaning nothing was found, unlike one of the
    // wrong type.
    if (auto m = params.find("markers"); m != params.end() && !m->is_null()) {
      if (!m->is_array())
        throw nlohmann::json::type_error::create(302, "markers is not a list", &*m);
      for (const auto& one : *m) out.markers.push_back(ReadSpan(one));
    }
    if (auto c = params.find("credits"); c != params.end() && !c->is_null()) {
      out.credits = ReadSpan(*c);
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Error(fmt::format("read marker result: {}", e.what()));
  }
  return out;
}

std::string LabelOf(std::string_view kind) { return std::string(KindOf(kind).first.label); }

}  // namespace

// The bare prefix with nothing after it is not a season, so "season:" gives false and "season:42"
// gives true.
bool SeasonTarget(std::string_view target) {
  return target.size() > kSeasonPrefix.size() && target.starts_with(kSeasonPrefix);
}

// A target without the prefix comes back unchanged, so intro targets work both as "season:42" and
// as "42".
std::string SeasonOf(std::string_view target) {
  if (target.starts_with(kSeasonPrefix)) target.remove_prefix(kSeasonPrefix.size());
  return std::string(target);
}

// The colon becomes a dash and the time is counted in nanoseconds: "season:42" for intros gives
// "markers/intros/season-42/" followed by the count. The same target submitted at another instant
// gets another id, so an earlier task's result cannot be taken for the new one's.
std::string MarkerTaskID(std::string_view kind, std::string_view target, base::Time now) {
  std::string t(target);
  std::replace(t.begin(), t.end(), ':', '-');
  return fmt::format(
      "markers/{}/{}/{}", kind, t,
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

// ---- submitting

base::Status MarkerWork::SubmitLinked(const base::Context& ctx,
                                      const std::vector<store::Library>& libraries,
                                      const settings::Settings& s, const Kind& kind) {
  if (kind.name != "intros" && kind.name != "credits") return base::Ok();
  // Without both farm clients there is nothing to submit to, which is no error here. RequestLinked
  // hands all targets back to its caller in the same case.
  if (!d_.ops || !d_.workflows) return base::Ok();
  std::vector<std::string> unlinked;
  bool any = false;
  for (const store::Library& lib : libraries) {
    if (lib.Linked()) {
      any = true;
    } else {
      unlinked.push_back(lib.id);
    }
  }
  if (!any) return base::Ok();
  // Results already in are stored before candidates are chosen. If collecting fails, the pass ends
  // before anything new is sent.
  if (auto st = Collect(ctx, kind.name); !st) return st;
  std::vector<std::string> excluded = Service::Excluded(libraries, s, kind);
  // Unlinked libraries join the excluded ones, so the candidates come from linked libraries alone.
  excluded.insert(excluded.end(), unlinked.begin(), unlinked.end());
  auto found = d_.jobs->Candidates(ctx, excluded, kMarkerCandidates, kind);
  if (!found) return std::unexpected(found.error());
  for (const store::JobCandidate& c : *found) {
    auto st = Submit(ctx, c.target, c.title, kPlannedMarkers, false, kind.name);
    if (st) continue;
    // Once the context is done, the remaining submissions would fail too, so the pass stops with
    // its error instead of logging one warning per candidate.
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    // A task the coordinator refuses stays refused: the target shows as failed with the reason
    // instead of being offered again and again with nothing to show.
    if (farmclient::HasStatus(st.error(), 400)) {
      if (auto failed = Fail(ctx, kind.name, c.target,
                             "salverin refused the task: " + RefusalText(st.error()));
          !failed) {
        return failed;
      }
      continue;
    }
    // Other errors, such as a failed connection, are logged without marking the target failed, and
    // the loop goes on so that one target does not hold back the rest.
    base::log::Warn("submit markers to salverin",
                    {{"kind", kind.name}, {"target", c.target}, {"err", st.error()}});
  }
  return base::Ok();
}

// Splits the targets: those in linked libraries are submitted here and the others are returned for
// the caller to handle. The first error ends the loop, and targets before it stay submitted.
base::Result<std::vector<std::string>> MarkerWork::RequestLinked(
    const base::Context& ctx, const std::vector<std::string>& targets, std::string_view kind) {
  if (!d_.ops || !d_.workflows) return targets;
  auto libraries = store::Libraries(d_.db).ListLibraries(ctx);
  if (!libraries) return std::unexpected(libraries.error());
  std::set<std::string> linked;
  for (const store::Library& lib : *libraries) {
    if (lib.Linked()) linked.insert(lib.id);
  }
  if (linked.empty()) return targets;
  std::vector<std::string> rest;
  store::FarmTasks tasks(d_.db);
  for (const std::string& target : targets) {
    auto found = Target(ctx, kind, target);
    if (!found) return std::unexpected(found.error());
    const auto& [library, title] = *found;
    // A target for which no library is found goes back to the caller, like one in an unlinked
    // library.
    if (!library || !linked.contains(*library)) {
      rest.push_back(target);
      continue;
    }
    // The result of an earlier task for the target is no longer collected.
    if (auto st = tasks.DeleteMarkerTasks(ctx, kind, target); !st)
      return std::unexpected(st.error());
    // This has to come before Submit, which may itself write the final state: ready for a season
    // with fewer than two usable episodes, failed for a film without a sheet. Marking afterwards
    // would overwrite that with "requested".
    if (auto st = MarkRequested(ctx, kind, target); !st) return std::unexpected(st.error());
    if (auto st = Submit(ctx, target, title, kRequestedMarkers, true, kind); !st) {
      return std::unexpected(st.error());
    }
  }
  return rest;
}

base::Result<std::pair<std::optional<std::string>, std::string>> MarkerWork::Target(
    const base::Context& ctx, std::string_view kind, std::string_view target) {
  store::Candidates c(d_.db);
  // Intros belong to a season whether or not the target has the prefix. For credits the prefix
  // decides: with it the target is a season, without it a file id.
  if (kind == "intros" || SeasonTarget(target)) {
    auto s = c.SeasonLibrary(ctx, SeasonOf(target));
    if (!s) return std::unexpected(s.error());
    return std::pair{s->library_id, s->title};
  }
  auto f = c.FileJobCandidate(ctx, target);
  if (!f) return std::unexpected(f.error());
  return std::pair{f->library_id, f->title};
}

base::Status MarkerWork::MarkRequested(const base::Context& ctx, std::string_view kind,
                                       std::string_view target) {
  // A season's intro state goes through its own store call and is keyed by the season id without
  // prefix; other kinds keep a job state under the full target. Fail makes the same split, and the
  // two must agree.
  if (kind == "intros") return store::FarmTasks(d_.db).RequestIntroSeason(ctx, SeasonOf(target));
  return store::Jobs(d_.db).SetJobState(ctx, kind, target, 0, "requested", 0, std::nullopt);
}

// Ok does not mean that a match was queued. It is also returned while fingerprints are pending,
// when too few episodes can be compared, and when a film's failure has been recorded as its state.
base::Status MarkerWork::Submit(const base::Context& ctx, std::string_view target,
                                std::string_view title, int64_t priority, bool force,
                                std::string_view kind) {
  if (kind == "credits" && !SeasonTarget(target)) {
    return SubmitMovieCredits(ctx, target, title, priority, kind);
  }
  const std::string season = SeasonOf(target);
  auto files = store::Derived(d_.db).SeasonEpisodeFiles(ctx, season);
  if (!files) return std::unexpected(files.error());
  // Cut before the fingerprints are requested, so the farm does no work for episodes the match
  // would leave out.
  if (files->size() > kMatchEpisodes) files->resize(kMatchEpisodes);
  auto pending = RequestPrints(ctx, *files, priority, force);
  if (!pending) return std::unexpected(pending.error());
  // A later pass comes back to the target once every fingerprint has settled.
  if (*pending) return base::Ok();
  const bool credits = kind == "credits";
  // Credits are compared over the ends of the episodes and intros over their beginnings, each with
  // its own artifact.
  auto episodes = MatchEpisodes(ctx, *files, credits ? "fingerprint_tail" : "fingerprint_head");
  if (!episodes) return std::unexpected(episodes.error());
  // A match needs two episodes to compare. With none or one, an empty result is stored, which
  // settles the target without a farm task.
  if (episodes->size() < 2) return Store(ctx, kind, target, std::nullopt);

  salverin::catalogue::IntroMatchParams p;
  if (credits) {
    p.kind = "credits";
    p.min_s = 20;
    p.max_s = 360;
    p.end_slack_s = 20;
  } else {
    // Without a settings source the built-in defaults apply. Only intros take their bounds from
    // the settings; the credits bounds above are fixed.
    const settings::Settings s = d_.settings ? d_.settings->Current() : settings::Settings{};
    p.kind = "intro";
    p.min_s = static_cast<double>(s.intros.min_intro_seconds);
    p.max_s = static_cast<double>(s.intros.max_intro_seconds);
    // The setting is in minutes and the parameter in seconds: 10 minutes gives 600, while 15
    // minutes would give 900 and is cut to 720.
    p.max_scan_s = std::min(static_cast<double>(s.intros.max_scan_minutes) * 60, kMaxScanS);
  }
  p.episodes = std::move(*episodes);
  farmclient::Operation op{.op = "intro.match"};
  op.params = p;
  return Enqueue(ctx, target, title, priority, kind, std::move(op));
}

// Returns true while at least one file is unsettled, and false when the season can be matched with
// what there is. Files waiting for an earlier request count as pending but are not sent again.
base::Result<bool> MarkerWork::RequestPrints(const base::Context& ctx,
                                             const std::vector<store::MediaFile>& files,
                                             int64_t priority, bool force) {
  std::vector<std::string> ids;
  for (const store::MediaFile& f : files) ids.push_back(f.id);
  store::Jobs jobs(d_.db);
  auto states = jobs.JobStatesOf(ctx, "fingerprints", ids);
  if (!states) return std::unexpected(states.error());
  auto stale = StalePrints(ctx, files);
  if (!stale) return std::unexpected(stale.error());
  const base::Time now = Now();
  bool pending = false;
  std::vector<const store::MediaFile*> send;
  for (const store::MediaFile& f : files) {
    // A file the farm does not know neither holds the season back nor gets fingerprints.
    if (!HasFarmID(f)) continue;
    auto it = states->find(f.id);
    const store::JobStateRow* row = it == states->end() ? nullptr : &it->second;
    // A state counts only from version 1 on and only if the fingerprints were made from the file's
    // current content. A "ready" row for a file that has since changed therefore does not settle
    // it.
    const bool usable = row && row->version >= 1 && !stale->contains(f.id);
    // A file skipped before it was ready holds the season back: it is asked again soon, and the
    // season is not matched without it.
    const bool soon =
        usable && row->status == "failed" && PrintsFailedFor(*row) == kPrintsSkippedFor;
    // A recent failure counts as settled, so one bad file does not block its season: failed 3
    // hours ago it is left out of the match, failed 25 hours ago it is asked for again. Force
    // retries failed files at once but keeps usable ready ones.
    const bool settled =
        usable && (row->status == "ready" || (row->status == "failed" && !soon && !force &&
                                              now - row->updated_at < kPrintsFailedFor));
    if (settled) continue;
    pending = true;
    // Looks at the row alone and not at its usability: a changed file stays stale while its old
    // artifact is there, and would otherwise be requested again at every pass.
    if (!force && row && row->status == "requested" && now - row->updated_at < kPrintsAskedFor) {
      continue;
    }
    // With a short-lived skip one minute old the file is pending but not sent; after three minutes
    // it is sent again.
    if (!force && soon && now - row->updated_at < kPrintsSkippedFor) continue;
    send.push_back(&f);
  }
  // Pending can still be true here, when the unsettled files are all waiting out an earlier
  // request or skip.
  if (send.empty()) return pending;
  std::vector<std::string> farm_ids;
  for (const store::MediaFile* f : send) farm_ids.push_back(*f->salverin_file_id);
  // The fingerprints are always made anew: the caller's force only decides what counts as
  // settled.
  auto out = d_.workflows->RunWorkflow(ctx, kFingerprintsWorkflow, farm_ids, priority, true);
  // No state is written in this case, so the season stays pending and the files are offered to the
  // workflow again at the next pass.
  if (!out && base::Is(out.error(), farmclient::ErrWorkflowOff)) {
    base::log::Info(
        "workflow is switched off in salverin",
        {{"workflow", kFingerprintsWorkflow}, {"files", static_cast<int64_t>(farm_ids.size())}});
    return true;
  }
  if (!out) return std::unexpected(out.error());
  // The farm names files by its own ids, so the reasons are keyed by those and matched back to the
  // files that were sent.
  std::map<std::string, std::string> skipped;
  for (const farmclient::RunSkip& s : out->skipped) skipped[s.file_id] = s.reason;
  for (const store::MediaFile* f : send) {
    base::Status st = base::Ok();
    // A skipped file is recorded as failed with the reason in the text, from which PrintsFailedFor
    // later works out how long to hold it.
    if (auto s = skipped.find(*f->salverin_file_id); s != skipped.end()) {
      st = jobs.SetJobState(ctx, "fingerprints", f->id, 1, "failed", 0,
                            std::string(kPrintsSkipped) + s->second);
    } else {
      st = jobs.SetJobState(ctx, "fingerprints", f->id, 1, "requested", 0, std::nullopt);
    }
    if (!st) return std::unexpected(st.error());
  }
  base::log::Info("asked salverin for fingerprints",
                  {{"files", static_cast<int64_t>(send.size())},
                   {"skipped", static_cast<int64_t>(out->skipped.size())},
                   {"priority", priority}});
  // True even if the farm skipped every file: the states just written are judged by the next pass,
  // not by this one.
  return true;
}

// One outdated artifact, head or tail, makes the file stale: fingerprints of content version 2 are
// stale for a file at version 3. A file without artifacts is not in the set, and its job state
// alone decides.
base::Result<std::set<std::string>> MarkerWork::StalePrints(
    const base::Context& ctx, const std::vector<store::MediaFile>& files) {
  std::vector<std::string> ids;
  for (const store::MediaFile& f : files) ids.push_back(f.id);
  store::Artifacts artifacts(d_.db);
  std::set<std::string> out;
  for (std::string_view kind : {"fingerprint_head", "fingerprint_tail"}) {
    auto found = artifacts.FileArtifactsOf(ctx, kind, ids);
    if (!found) return std::unexpected(found.error());
    for (const store::MediaFile& f : files) {
      auto it = found->find(f.id);
      if (it != found->end() && it->second.content_version < f.content_version) out.insert(f.id);
    }
  }
  return out;
}

// Episodes that cannot be used are left out and the rest keep their order, so the list may be
// shorter than the files or empty. Submit checks its size for that reason; only a failed artifact
// lookup is an error.
base::Result<std::vector<salverin::catalogue::MatchEpisode>> MarkerWork::MatchEpisodes(
    const base::Context& ctx, const std::vector<store::MediaFile>& files,
    std::string_view artifact_kind) {
  std::vector<std::string> ids;
  for (const store::MediaFile& f : files) ids.push_back(f.id);
  auto found = store::Artifacts(d_.db).FileArtifactsOf(ctx, artifact_kind, ids);
  if (!found) return std::unexpected(found.error());
  const sharepath::Map share = d_.share ? d_.share(ctx) : sharepath::Map{};
  std::vector<salverin::catalogue::MatchEpisode> out;
  for (const store::MediaFile& f : files) {
    auto it = found->find(f.id);
    if (it == found->end() || it->second.remote_path.empty() || !it->second.meta) continue;
    auto window = ReadWindow(*it->second.meta);
    if (!window) continue;
    // The recorded path is translated to the one the farm reads. An episode outside the share is
    // dropped with a warning, since the farm could not open its fingerprint.
    auto path = share.ToSalverin(it->second.remote_path);
    if (!path) {
      base::log::Warn("fingerprint is outside the share salverin sees",
                      {{"file", f.id}, {"path", it->second.remote_path}});
      continue;
    }
    out.push_back(
        {.id = f.id, .path = *path, .from_s = window->from_s, .duration_s = window->duration_s});
  }
  return out;
}

// The task needs three things: the sheet's layout from the analysis, the path of the stored sheet
// and the probed duration. If one of them is not there, the film gets a failed state and the call
// still returns Ok.
base::Status MarkerWork::SubmitMovieCredits(const base::Context& ctx, std::string_view file_id,
                                            std::string_view title, int64_t priority,
                                            std::string_view kind) {
  auto file = store::Files(d_.db).GetFile(ctx, file_id);
  if (!file) return std::unexpected(file.error());
  auto sprite = TrickplaySprite(ctx, file_id);
  if (!sprite) return std::unexpected(sprite.error());
  auto sheet = store::Artifacts(d_.db).FileArtifact(ctx, file_id, "trickplay");
  // Having no sheet yet is an expected case and falls through to the failed state at the end;
  // other lookup errors are returned.
  if (!sheet && !base::Is(sheet.error(), store::ErrNotFound)) {
    return std::unexpected(sheet.error());
  }
  if (sheet && !sheet->remote_path.empty() && *sprite && file->probe) {
    auto src = d_.jobs->SalverinPath(ctx, sheet->remote_path);
    if (!src) return std::unexpected(src.error());
    salverin::catalogue::CreditsVisualParams p{
        .sprite = **sprite, .duration_s = file->probe->duration_s, .min_length_s = kMinFilmCredits};
    farmclient::Operation op{.op = "credits.visual", .src_path = *src};
    op.params = p;
    auto sent = Enqueue(ctx, file_id, title, priority, kind, std::move(op));
    // A task the farm refuses as it stands (a sheet outside the folders it lets this server
    // read, say) is refused again at every pass; the film waits a day instead, as without a
    // sheet.
    if (!sent && farmclient::HasStatus(sent.error(), 400)) {
      base::log::Warn("salverin refused the credits task; trying again in a day",
                      {{"file", file_id}, {"err", sent.error()}});
      // Storing the refusal as a state keeps it from reaching RequestLinked as an error, which
      // would stop there and leave the later targets unsent.
      return store::Jobs(d_.db).SetJobState(
          ctx, "credits", file_id, 1, "failed", 0,
          "salverin refused the task: " + RefusalText(sent.error()));
    }
    return sent;
  }
  return store::Jobs(d_.db).SetJobState(ctx, "credits", file_id, 1, "failed", 0,
                                        "salverin has no trickplay sheet for this file yet");
}

// An error means the analysis could not be read from the store. No analysis, unreadable JSON or a
// layout with a count of zero gives nullopt, which the caller treats as having no sheet.
base::Result<std::optional<salverin::media::sheet::Sprite>> MarkerWork::TrickplaySprite(
    const base::Context& ctx, std::string_view file_id) {
  auto row = store::Titles(d_.db).GetAnalysis(ctx, file_id);
  if (!row) return std::unexpected(row.error());
  // Three layers are checked in turn: the film may have no analysis row, the row no trickplay
  // value, and the value may be empty.
  if (!*row || !(*row)->trickplay || (*row)->trickplay->empty()) return std::nullopt;
  salverin::media::sheet::Sprite s;
  try {
    auto j = nlohmann::json::parse(*(*row)->trickplay);
    if (!j.is_object()) return std::nullopt;
    s = j.get<salverin::media::sheet::Sprite>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (s.count == 0) return std::nullopt;
  return s;
}

base::Status MarkerWork::Enqueue(const base::Context& ctx, std::string_view target,
                                 std::string_view title, int64_t priority, std::string_view kind,
                                 farmclient::Operation op) {
  // The real clock: each submission gets an id of its own.
  op.external_id = MarkerTaskID(kind, target, base::Now());
  op.op_version = 1;
  op.priority = priority;
  op.title = LabelOf(kind) + " · " + std::string(title);
  if (auto sent = d_.ops->EnqueueOperation(ctx, op); !sent) return std::unexpected(sent.error());
  // The record is added only once the farm has accepted the task, so Collect does not spend an
  // hour looking for one that was never queued. Collect finds tasks by these records, under this
  // external id.
  if (auto st = store::FarmTasks(d_.db).AddMarkerTask(ctx, op.external_id, kind, target); !st) {
    return st;
  }
  base::log::Info("asked salverin for markers",
                  {{"kind", kind}, {"target", target}, {"op", op.op}, {"task", op.external_id}});
  return base::Ok();
}

// ---- collecting

base::Status MarkerWork::Collect(const base::Context& ctx, std::string_view kind) {
  // Walks the recorded tasks of one kind and asks the farm for all of them in one call. It uses
  // the ops client without a check, so callers make sure it is set, as SubmitLinked does.
  store::FarmTasks records(d_.db);
  auto tasks = records.MarkerTasks(ctx, kind);
  if (!tasks) return std::unexpected(tasks.error());
  if (tasks->empty()) return base::Ok();
  std::vector<std::string> ids;
  for (const store::MarkerTask& t : *tasks) ids.push_back(t.external_id);
  auto listed = d_.ops->List(ctx, ids);
  if (!listed) return std::unexpected(listed.error());
  const base::Time now = Now();
  for (const store::MarkerTask& t : *tasks) {
    auto it = listed->find(t.external_id);
    if (it == listed->end()) {
      // A task unlisted for 20 minutes keeps its record and is looked up again next pass; after an
      // hour it is dropped.
      if (now - t.created_at < kLostTask) continue;
      // Nothing records the target as done, so the planner offers it again: its next pass
      // reads every film, as the task's row leaves no time behind.
      base::log::Warn("salverin lost a marker task",
                      {{"kind", kind}, {"target", t.target}, {"task", t.external_id}});
      if (d_.jobs) d_.jobs->ForgetCarries();
    } else {
      const farmclient::Task& task = it->second;
      if (task.state == "succeeded") {
        // A result that cannot be read or stored turns into a failed state with the reason. The
        // record is dropped all the same, so a bad result is not read again at every pass.
        if (auto st = Store(ctx, kind, t.target, task.params); !st) {
          (void)Fail(ctx, kind, t.target, fmt::format("store markers: {}", st.error().Message()));
        }
      } else if (task.state == "failed" || task.state == "cancelled") {
        // Without a message from the farm the state itself is the reason, as in "the salverin task
        // cancelled".
        std::string message =
            task.error_msg.empty() ? "the salverin task " + task.state : task.error_msg;
        if (auto st = Fail(ctx, kind, t.target, message); !st) return st;
      } else {
        continue;  // still queued or running
      }
    }
    // Deleted last, after the outcome is written: if Fail returns an error above, the record stays
    // and the next pass takes the task up again. Running tasks never get here.
    if (auto st = records.DeleteMarkerTask(ctx, t.external_id); !st) return st;
  }
  return base::Ok();
}

// Absent params mean that nothing was found, which is how Submit settles a season too short to
// match. The target then ends as ready without markers, not as failed.
base::Status MarkerWork::Store(const base::Context& ctx, std::string_view kind,
                               std::string_view target,
                               const std::optional<nlohmann::json>& params) {
  MarkerResult result;
  if (params) {
    auto read = ReadResult(*params);
    if (!read) return std::unexpected(read.error());
    result = std::move(*read);
  }
  preview::Markers markers(store::Derived(d_.db), store::FarmTasks(d_.db), d_.settings);
  store::Jobs jobs(d_.db);
  if (kind == "credits" && !SeasonTarget(target)) {
    std::optional<preview::IntroResult> credits;
    if (result.credits) {
      credits = *result.credits;
      // Kind and file id come from the task's target, whatever id the answer carries, so the
      // credits land on the film they were asked for.
      credits->kind = "credits";
      credits->file_id = std::string(target);
    }
    if (auto st = markers.StoreMovieCredits(ctx, target, credits); !st) return st;
    return jobs.SetJobState(ctx, kind, target, 1, "ready", 0, std::nullopt);
  }
  const std::string mode = kind == "credits" ? "credits" : "intros";
  for (preview::IntroResult& r : result.markers) r.kind = kind == "credits" ? "credits" : "";
  auto files = markers.StoreSeason(ctx, SeasonOf(target), mode, result.markers);
  if (!files) return std::unexpected(files.error());
  // The preview service has marked the season's intro run ready.
  if (kind == "intros") return base::Ok();
  return jobs.SetJobState(ctx, kind, target, 1, "ready", *files, std::nullopt);
}

// The returned status tells whether the failure could be recorded, not what failed. Season intros
// are stored under the bare season id, other kinds under the full target.
base::Status MarkerWork::Fail(const base::Context& ctx, std::string_view kind,
                              std::string_view target, std::string_view message) {
  base::log::Warn("salverin found no markers",
                  {{"kind", kind}, {"target", target}, {"err", message}});
  if (kind == "intros") {
    return store::FarmTasks(d_.db).FailIntroSeason(ctx, SeasonOf(target), message);
  }
  return store::Jobs(d_.db).SetJobState(ctx, kind, target, 1, "failed", 0, std::string(message));
}

// ---- the job service's side

MarkerWork Service::Markers() {
  // Built anew for each call from the service's current clients, either of which may be null. It
  // holds plain pointers into the service and callbacks that capture it, so it must not outlive
  // the service.
  return MarkerWork(MarkerDeps{.db = db_,
                               .settings = settings_,
                               .ops = ops_.get(),
                               .workflows = workflows_.get(),
                               .share = [this](const base::Context& c) { return Share(c); },
                               .now = [this] { return Now(); },
                               .jobs = this});
}

base::Status Service::SubmitLinkedMarkers(const base::Context& ctx,
                                          const std::vector<store::Library>& libraries,
                                          const settings::Settings& s, const Kind& kind) {
  return Markers().SubmitLinked(ctx, libraries, s, kind);
}

base::Result<std::vector<std::string>> Service::RequestLinkedMarkers(
    const base::Context& ctx, const std::vector<std::string>& targets, std::string_view kind) {
  return Markers().RequestLinked(ctx, targets, kind);
}

}  // namespace kavrin::jobs
