// The item management view, metadata edits, refresh and revert, matching and rescans, and
// analysis requests of one title.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "kavrin/api/handler/item_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/match/names.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::handler {

using nlohmann::ordered_json;

namespace {

// Builds the management view of a film, show or episode and carries out the changes an admin asks
// for on it. The item handlers check the kind first, because later lookups by kind rely on it,
// then read the body, act through the title store, the matcher or the job service, and mostly
// answer with a fresh view. Refresh and revert share one path to the matcher, and the two match
// routes share another that pins the files and then matches them. Analysis requests are sent one
// by one with their failures gathered, so one failing job kind does not hold back the others.
constexpr int64_t kItemBodyLimit = 64 << 10;
constexpr int kFirstYear = 1800;
constexpr int kLastYear = 2200;

bool KnownItemKind(std::string_view kind) {
  return kind == "movie" || kind == "show" || kind == "episode";
}

// Gives an error for an unknown kind and nothing for a known one. It has to run before
// ItemFields().at(kind), which throws for a key it does not hold.
std::optional<base::Error> CheckKind(std::string_view kind) {
  if (KnownItemKind(kind)) return std::nullopt;
  return base::WithDetail(ErrBadRequest, "unknown item kind " + base::Quote(kind));
}

// An absent value is written as null and keeps its key, so the view shows an editable field that
// is empty. The file entries of the view leave absent values out instead.
ordered_json Opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : nullptr; }
ordered_json Opt(const std::optional<int>& v) { return v ? ordered_json(*v) : nullptr; }
// A stored date as YYYY-MM-DD.
ordered_json Date(const std::optional<std::string>& v) {
  // Cuts a longer timestamp down, so "1995-12-15T00:00:00Z" becomes "1995-12-15"; a shorter text
  // is kept as it is.
  return v ? ordered_json(v->substr(0, 10)) : nullptr;
}

// Separates the films and episodes themselves from an item's other files. The view lists them
// first, and analysis takes its targets from them.
bool MainFile(const store::MediaFile& f) { return f.kind == "movie" || f.kind == "episode"; }

// "HEVC 3840x2160 HDR10+": the first video stream's codec, size and high dynamic range.
std::string VideoSummary(const store::MediaFile& f) {
  const media::Stream* v = f.probe ? f.probe->Video() : nullptr;
  // Without a probe or a video stream the summary is empty, and the view then leaves out "video".
  if (v == nullptr) return "";
  std::string s = base::text::ToUpperASCII(v->codec) + " " + std::to_string(v->width) + "x" +
                  std::to_string(v->height);
  // Tested first because HDR10+ is the narrower label: such a stream normally has the smpte2084
  // transfer too and would otherwise read as plain HDR. The two transfer names are those of PQ and
  // HLG.
  if (v->hdr10_plus) {
    s += " HDR10+";
  } else if (v->color_transfer == "smpte2084" || v->color_transfer == "arib-std-b67") {
    s += " HDR";
  }
  return s;
}

// Optional values are left out when absent, while "artifacts" is an array even when the file has
// none.
ordered_json AnalysisJSON(const store::FileAnalysis& a) {
  ordered_json j;
  j["file_id"] = a.file_id;
  if (a.preview_status) j["preview_status"] = *a.preview_status;
  if (a.intro_start) j["intro_start_s"] = *a.intro_start;
  if (a.intro_end) j["intro_end_s"] = *a.intro_end;
  if (a.intro_source) j["intro_source"] = *a.intro_source;
  if (a.credits_start) j["credits_start_s"] = *a.credits_start;
  if (a.credits_end) j["credits_end_s"] = *a.credits_end;
  if (a.credits_source) j["credits_source"] = *a.credits_source;
  if (a.intro_run) j["intro_run"] = *a.intro_run;
  if (a.analysis) j["analysis"] = *a.analysis;
  if (a.analysis_error) j["analysis_error"] = *a.analysis_error;
  if (a.analyzed_at) j["analyzed_at"] = base::FormatRFC3339(*a.analyzed_at);
  j["artifacts"] = ordered_json::array();
  for (const auto& art : a.artifacts) {
    j["artifacts"].push_back(ordered_json{{"kind", art.kind}, {"bytes", art.bytes}});
  }
  return j;
}

// Whether the text is a calendar date written YYYY-MM-DD.
bool CalendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // The digits are checked before the arithmetic below, which is only right for the characters 0
  // to 9.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::chrono::year_month_day d{std::chrono::year(num(0, 4)),
                                std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  // Settles month lengths and leap years: "2024-02-29" is a date, "2023-02-29" has the right form
  // but is not.
  return d.ok();
}

// The edit set of the body's members, typed by the kind's editable fields; the first bad member
// ends the edit.
base::Result<std::map<std::string, db::Value>> CleanFields(const std::string& kind,
                                                           const nlohmann::json& body) {
  // Throws on an unknown kind, so the caller must have run CheckKind.
  const auto& editable = store::ItemFields().at(kind);
  std::map<std::string, db::Value> out;
  for (const auto& [name, value] : body.items()) {
    auto field = editable.find(name);
    if (field == editable.end()) return std::unexpected(BadRequest(name + " cannot be edited"));
    const std::string& type = field->second;
    // Titles and lists cannot be cleared with null. A list can still be emptied by sending an
    // empty array.
    const bool required = name == "title" || name == "sort_title" || type == store::kFieldList;
    if (value.is_null()) {
      if (required) return std::unexpected(BadRequest(name + " cannot be empty"));
      // An empty db::Value is kept in the set, so clearing a field differs from not naming it,
      // which leaves it out of the edit.
      out[name] = db::Value();
      continue;
    }
    if (type == store::kFieldInt) {
      // NAN stands in for a value that is no number, so the test below refuses it along with the
      // rest. 1995 and 1995.0 pass; 1995.5 and 1700 do not. The range check also keeps the later
      // cast to an integer in bounds.
      double d = value.is_number() ? value.get<double>() : NAN;
      if (!std::isfinite(d) || std::floor(d) != d || d < kFirstYear || d > kLastYear) {
        return std::unexpected(BadRequest(name + " must be a year"));
      }
      out[name] = db::Value(static_cast<int64_t>(d));
    } else if (type == store::kFieldDate) {
      if (!value.is_string()) return std::unexpected(BadRequest(name + " must be a date"));
      // Dates are not trimmed: an empty text clears the field, but a date with a leading space has
      // 11 characters and is refused.
      const std::string s = value.get<std::string>();
      if (s.empty()) {
        out[name] = db::Value();
      } else if (!CalendarDate(s)) {
        return std::unexpected(BadRequest(name + " must be YYYY-MM-DD"));
      } else {
        out[name] = db::Value(s);
      }
    } else if (type == store::kFieldList) {
      if (!value.is_array()) return std::unexpected(BadRequest(name + " must be a list"));
      std::vector<std::string> kept;
      for (const auto& e : value) {
        if (!e.is_string()) return std::unexpected(BadRequest(name + " must be a list of text"));
        std::string t(base::text::TrimSpace(e.get<std::string>()));
        // Blank and repeated entries are dropped and the first of each is kept in place: " Drama",
        // "Drama", "" and "Crime" become "Drama" and "Crime". The comparison is case-sensitive, so
        // "drama" would stay as a third.
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.push_back(std::move(t));
      }
      out[name] = db::Value(kept);
    } else {
      if (!value.is_string()) return std::unexpected(BadRequest(name + " must be text"));
      std::string t(base::text::TrimSpace(value.get<std::string>()));
      // Text of nothing but spaces counts as empty after trimming. It clears an ordinary field and
      // is refused for the two titles.
      if (!t.empty()) {
        out[name] = db::Value(t);
      } else if (name == "title" || name == "sort_title") {
        return std::unexpected(BadRequest(name + " cannot be empty"));
      } else {
        out[name] = db::Value();
      }
    }
  }
  return out;
}

// The body as JSON, a null body as an empty object; none when it is not an object.
std::optional<nlohmann::json> ObjectBody(base::http::Request& r) {
  nlohmann::json body;
  if (!base::http::ReadJSON(r, body, kItemBodyLimit)) return std::nullopt;
  if (body.is_null()) return nlohmann::json::object();
  if (!body.is_object()) return std::nullopt;
  return body;
}

}  // namespace

// The stores are given the database of deps_, the member, because the parameter has been moved
// from by the time they are built.
ItemModule::ItemModule(Gate& gate, ItemDeps deps)
    : gate_(gate),
      deps_(std::move(deps)),
      jobs_(&deps_.repos.files.Db()),
      storage_(&deps_.repos.files.Db()) {}

// The factory keeps its own dependencies and hands a copy to the module it makes, so calling it
// again gives a module with the same ones.
ModuleFactory ItemRoutes(ItemDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<ItemModule>(gate, deps);
  };
}

void ItemModule::Mount(Routes& routes) {
  using M = ItemModule;
  using G = Gate;
  routes.Add<M>(
      this,
      {
          {"GET", "/items/{kind}/{id}/manage", {&G::RequireAdmin}, &M::HandleManage},
          {"PATCH", "/items/{kind}/{id}/metadata", {&G::RequireAdmin}, &M::HandleEdit},
          {"POST", "/items/{kind}/{id}/refresh", {&G::RequireAdmin}, &M::HandleRefresh},
          {"POST", "/items/{kind}/{id}/revert", {&G::RequireAdmin}, &M::HandleRevert},
          {"GET", "/match/search", {&G::RequireAdmin}, &M::HandleMatchSearch},
          {"POST", "/items/{kind}/{id}/match", {&G::RequireAdmin}, &M::HandleMatch},
          {"POST", "/items/{kind}/{id}/rematch", {&G::RequireAdmin}, &M::HandleRematch},
          {"POST", "/items/{kind}/{id}/rescan", {&G::RequireAdmin}, &M::HandleRescan},
          {"POST", "/files/{id}/match", {&G::RequireAdmin}, &M::HandleMatchFile},
          {"PUT", "/files/{id}/markers/{marker}", {&G::RequireAdmin}, &M::HandleSetMarker},
          {"DELETE", "/files/{id}/markers/{marker}", {&G::RequireAdmin}, &M::HandleResetMarker},
          {"GET", "/files/{id}/audio", {&G::RequireAdmin}, &M::HandleAudioLabels},
          {"PUT", "/files/{id}/audio/{stream}", {&G::RequireAdmin}, &M::HandleSetAudioLabel},
      });
  // HandleAnalyze and the helpers it calls use the job service without a null check, so the route
  // must not exist without one.
  if (deps_.jobs) {
    routes.Add<M>(this,
                  {{"POST", "/items/{kind}/{id}/analyze", {&G::RequireAdmin}, &M::HandleAnalyze}});
  }
  // The same holds for the subtitle service, which HandleSavedSubtitle uses unchecked.
  if (deps_.subtitles) {
    routes.Add<M>(this,
                  {{"GET", "/files/{id}/subtitle-files/{name}", {}, &M::HandleSavedSubtitle}});
  }
}

// Gathers the view in steps: the item's own values by kind, the locked fields, then its files with
// their analyses, sizes and subtitle tracks. The first failing read ends it with that error, so no
// partial view goes out.
base::Result<ordered_json> ItemModule::Manage(const Ctx& ctx, const std::string& kind,
                                              const std::string& id) {
  if (auto bad = CheckKind(kind)) return std::unexpected(*bad);
  const bool available = deps_.matcher != nullptr && deps_.matcher->Available();
  store::Titles& titles = deps_.repos.titles;
  ordered_json v;
  v["kind"] = kind;
  v["id"] = id;
  // The film branch leaves this value as it is; the show and episode branches replace it with the
  // source of the show.
  v["source"] = "tmdb";
  v["agent"] = "";
  ordered_json item{{"kind", kind}, {"id", id}};
  ordered_json fields = ordered_json::object();
  for (const auto& [name, type] : store::ItemFields().at(kind)) fields[name] = type;
  ordered_json values = ordered_json::object();
  if (kind == "movie") {
    auto m = titles.GetMovie(ctx, id);
    if (!m) return std::unexpected(m.error());
    v["agent"] = m->agent;
    v["tmdb_id"] = m->tmdb_id;
    values = ordered_json{{"title", m->title},
                          {"sort_title", m->sort_title},
                          {"original_title", Opt(m->original_title)},
                          {"year", Opt(m->year)},
                          {"release_date", Date(m->release_date)},
                          {"tagline", Opt(m->tagline)},
                          {"overview", Opt(m->overview)},
                          {"genres", m->genres}};
  } else if (kind == "show") {
    auto s = titles.GetShow(ctx, id);
    if (!s) return std::unexpected(s.error());
    v["source"] = s->source;
    v["agent"] = s->agent;
    if (s->tmdb_id) v["tmdb_id"] = *s->tmdb_id;
    values = ordered_json{{"title", s->title},
                          {"sort_title", s->sort_title},
                          {"original_title", Opt(s->original_title)},
                          {"year", Opt(s->year)},
                          {"first_air_date", Date(s->first_air_date)},
                          {"overview", Opt(s->overview)},
                          {"genres", s->genres}};
  } else {
    auto e = titles.GetEpisode(ctx, id);
    if (!e) return std::unexpected(e.error());
    // An episode takes its source and agent from its show, so a missing show fails the view even
    // though the episode was found.
    auto s = titles.GetShow(ctx, e->show_id);
    if (!s) return std::unexpected(s.error());
    v["source"] = s->source;
    v["agent"] = s->agent;
    if (e->tmdb_id) v["tmdb_id"] = *e->tmdb_id;
    if (!e->show_id.empty()) item["show_id"] = e->show_id;
    item["season_number"] = e->season_number;
    values = ordered_json{
        {"title", e->title}, {"overview", Opt(e->overview)}, {"air_date", Date(e->air_date)}};
  }
  auto locked = titles.Locked(ctx, kind, id);
  if (!locked) return std::unexpected(locked.error());
  v["locked"] = *locked;
  v["fields"] = std::move(fields);
  v["values"] = std::move(values);

  auto files = titles.ItemFiles(ctx, kind, id);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> ids;
  for (const auto& f : *files) ids.push_back(f.id);
  std::map<std::string, store::FileAnalysis> analyses;
  // An item without files skips both lookups and gets an empty file list.
  if (!ids.empty()) {
    auto found = titles.AnalysisFor(ctx, ids);
    if (!found) return std::unexpected(found.error());
    auto sizes = storage_.ArtifactSizesFor(ctx, ids);
    if (!sizes) return std::unexpected(sizes.error());
    // The sizes are joined onto the analysis records, so a file that has sizes but no analysis
    // record shows neither.
    for (auto& a : *found) {
      if (auto it = sizes->find(a.file_id); it != sizes->end()) {
        for (const auto& s : it->second) a.artifacts.push_back({s.kind, s.bytes});
      }
      // The key is still intact here: std::move is only a cast, and the record is emptied by the
      // assignment, which runs after the key has been used.
      analyses[a.file_id] = std::move(a);
    }
  }
  // Main files first, the item's order kept otherwise.
  std::stable_partition(files->begin(), files->end(), MainFile);
  ordered_json list = ordered_json::array();
  for (const auto& f : *files) {
    ordered_json j;
    j["id"] = f.id;
    j["path"] = f.path;
    j["kind"] = f.kind;
    j["size_bytes"] = f.size_bytes;
    if (f.probe && f.probe->duration_s != 0) j["duration_s"] = f.probe->duration_s;
    if (f.probe && !f.probe->container.empty()) j["container"] = f.probe->container;
    if (std::string video = VideoSummary(f); !video.empty()) j["video"] = video;
    j["library_name"] = f.library_name;
    j["match_status"] = f.match_status;
    if (f.match_note) j["match_note"] = *f.match_note;
    if (f.pinned_tmdb_id) j["pinned_tmdb_id"] = *f.pinned_tmdb_id;
    if (f.probed_at) j["probed_at"] = base::FormatRFC3339(*f.probed_at);
    if (f.probe_error) j["probe_error"] = *f.probe_error;
    if (auto it = analyses.find(f.id); it != analyses.end()) {
      j["analysis"] = AnalysisJSON(it->second);
    }
    j["subtitles"] = ordered_json::array();
    if (deps_.subtitles != nullptr) {
      for (const auto& t : deps_.subtitles->Tracks(ctx, f)) {
        // The track is converted to plain json and read back from its text, because the view is
        // built of ordered_json. Its members come out in the sorted order of plain json.
        j["subtitles"].push_back(ordered_json::parse(nlohmann::json(t).dump()));
      }
    }
    list.push_back(std::move(j));
  }
  // Needs the finished list: it keeps pointers into the entries while it works, so nothing may be
  // added to them until it returns.
  if (auto st = MarkSubtitleJobs(ctx, list); !st) return std::unexpected(st.error());
  v["files"] = std::move(list);
  // Tells whether an online agent can serve this item: the matcher must be available and the item
  // must not belong to the local agent.
  v["provider"] = available && v["agent"] != "local";
  v["item"] = std::move(item);
  return v;
}

// Shows the state of running subtitle jobs on the tracks they work on. Text tracks that are not
// ready are collected under the job target "file id:track index", for example "f1:3", and the
// status of an active job with that target replaces the track's own. The pointers in the map refer
// into the caller's JSON, so the arrays must not grow meanwhile.
base::Status ItemModule::MarkSubtitleJobs(const Ctx& ctx, ordered_json& files) {
  std::map<std::string, ordered_json*> waiting;
  for (auto& f : files) {
    for (auto& t : f["subtitles"]) {
      if (!t.value("text", false) || t.value("status", "") == "ready") continue;
      waiting[f["id"].get<std::string>() + ":" + std::to_string(t["index"].get<int64_t>())] = &t;
    }
  }
  // With no track waiting the job lookup is skipped, which is the case when an item has no text
  // tracks or has them all ready.
  if (waiting.empty()) return base::Ok();
  std::vector<std::string> targets;
  for (const auto& [target, _] : waiting) targets.push_back(target);
  auto jobs = jobs_.ActiveJobsFor(ctx, targets);
  if (!jobs) return std::unexpected(jobs.error());
  for (const auto& job : *jobs) {
    // The lookup goes by target alone, so active jobs of other kinds are passed over here.
    if (job.kind != "subtitles") continue;
    if (auto it = waiting.find(job.target); it != waiting.end())
      (*it->second)["status"] = job.status;
  }
  return base::Ok();
}

void ItemModule::RespondManage(W& w, R& r, const std::string& kind, const std::string& id) {
  auto view = Manage(r.Ctx(), kind, id);
  if (!view) return WriteError(w, view.error());
  ReplyJSON(w, 200, *view);
}

void ItemModule::HandleManage(W& w, R& r) {
  RespondManage(w, r, r.PathValue("kind"), r.PathValue("id"));
}

void ItemModule::HandleEdit(W& w, R& r) {
  const std::string kind = r.PathValue("kind");
  const std::string id = r.PathValue("id");
  if (auto bad = CheckKind(kind)) return WriteError(w, *bad);
  auto body = ObjectBody(r);
  if (!body) return WriteError(w, BadRequest("invalid body"));
  auto edit = CleanFields(kind, *body);
  if (!edit) return WriteError(w, edit.error());
  const base::Context& ctx = r.Ctx();
  // A new title also gets a new sort title, unless the body names one itself or the stored one is
  // locked. Episodes are left out; their values in the view have no sort title.
  if (edit->contains("title") && kind != "episode" && !edit->contains("sort_title")) {
    auto locked = deps_.repos.titles.Locked(ctx, kind, id);
    if (!locked) return WriteError(w, locked.error());
    if (std::find(locked->begin(), locked->end(), "sort_title") == locked->end()) {
      // Read from the body again, since the edit holds it as a database value. CleanFields has
      // already refused a null or blank title, so this is a string with some text, trimmed here in
      // the same way.
      const std::string title(base::text::TrimSpace((*body)["title"].get<std::string>()));
      (*edit)["sort_title"] = db::Value(match::SortTitle(title));
    }
  }
  if (auto st = deps_.repos.titles.EditMetadata(ctx, kind, id, *edit); !st) {
    return WriteError(w, st.error());
  }
  // The view is read anew after the edit, so it carries the stored values and the locks as they
  // now are.
  RespondManage(w, r, kind, id);
}

// Drops the remembered credits and related titles of one title. For the film 42 the keys are
// "credits/movie/42" and "related/movie/42".
base::Status ItemModule::ForgetTitle(const Ctx& ctx, const std::string& kind, int64_t tmdb_id) {
  const std::string n = std::to_string(tmdb_id);
  return deps_.repos.lookups.Forget(ctx,
                                    {"credits/" + kind + "/" + n, "related/" + kind + "/" + n});
}

// Matches the item's files once more, for items that cannot be refreshed from their online record.
// It uses the matcher unchecked, so callers must have ruled out a null one, as Refresh does. Only
// an error of the run as a whole is reported; the results of single files are not looked at.
base::Status ItemModule::MatchAgain(const Ctx& ctx, const std::string& kind,
                                    const std::string& id) {
  auto files = deps_.repos.titles.ItemFiles(ctx, kind, id);
  if (!files) return std::unexpected(files.error());
  auto matched = deps_.matcher->MatchFiles(ctx, *files);
  if (matched.err) return std::unexpected(*matched.err);
  return base::Ok();
}

// Chooses between two ways: an item of the online agent has its record fetched again and its
// remembered lookups dropped, while a local one has its files matched again. An episode is
// refreshed through its show.
base::Status ItemModule::Refresh(const Ctx& ctx, const std::string& kind, const std::string& id) {
  store::Titles& titles = deps_.repos.titles;
  if (deps_.matcher == nullptr) return std::unexpected(match::ErrNoAgent.ToError());
  if (kind == "movie") {
    auto m = titles.GetMovie(ctx, id);
    if (!m) return std::unexpected(m.error());
    if (m->agent == "local") return MatchAgain(ctx, kind, id);
    if (auto st = deps_.matcher->RefreshMovie(ctx, *m); !st) return st;
    // Forgotten only after the refresh has succeeded, so a failed one leaves the remembered
    // lookups in place.
    return ForgetTitle(ctx, "movie", m->tmdb_id);
  }
  std::string show_id = id;
  if (kind == "episode") {
    auto e = titles.GetEpisode(ctx, id);
    if (!e) return std::unexpected(e.error());
    show_id = e->show_id;
  }
  auto s = titles.GetShow(ctx, show_id);
  if (!s) return std::unexpected(s.error());
  // A show from another source or of the local agent has no online record to fetch. The original
  // kind and id are passed on, so for an episode only its own files are matched again, not those
  // of the whole show.
  if (s->source != "tmdb" || s->agent == "local") return MatchAgain(ctx, kind, id);
  if (auto st = deps_.matcher->RefreshShow(ctx, *s); !st) return st;
  return ForgetTitle(ctx, "show", s->tmdb_id.value_or(0));
}

void ItemModule::HandleRefresh(W& w, R& r) {
  const std::string kind = r.PathValue("kind");
  const std::string id = r.PathValue("id");
  if (auto bad = CheckKind(kind)) return WriteError(w, *bad);
  if (auto st = Refresh(r.Ctx(), kind, id); !st) return WriteError(w, st.error());
  RespondManage(w, r, kind, id);
}

void ItemModule::HandleRevert(W& w, R& r) {
  const std::string kind = r.PathValue("kind");
  const std::string id = r.PathValue("id");
  if (auto bad = CheckKind(kind)) return WriteError(w, *bad);
  std::vector<std::string> fields;
  // The body is optional. With a length of 0 it is not read and the field list stays empty, as it
  // does for a body whose "fields" is absent or null.
  if (r.content_length != 0) {
    auto body = ObjectBody(r);
    if (!body) return WriteError(w, BadRequest("invalid body"));
    try {
      if (body->contains("fields") && !(*body)["fields"].is_null()) {
        fields = (*body)["fields"].get<std::vector<std::string>>();
      }
    } catch (const nlohmann::json::exception&) {
      return WriteError(w, BadRequest("invalid body"));
    }
  }
  const base::Context& ctx = r.Ctx();
  // Unlocking goes before the refresh, so that the refresh already finds the fields unlocked. If
  // the refresh then fails, its error is answered and the unlocking is not taken back here.
  if (auto st = deps_.repos.titles.Unlock(ctx, kind, id, fields); !st) {
    return WriteError(w, st.error());
  }
  if (auto st = Refresh(ctx, kind, id); !st) return WriteError(w, st.error());
  RespondManage(w, r, kind, id);
}

void ItemModule::HandleMatchSearch(W& w, R& r) {
  base::http::Values q = r.url.Query();
  const std::string text(base::text::TrimSpace(q.Get("q")));
  if (text.empty()) return WriteError(w, BadRequest("search text is required"));
  int year = 0;
  {
    // The year is only a hint, so a bad one is ignored and not refused: "1995" gives 1995, while
    // "1995x" and an empty text give 0.
    const std::string y = q.Get("year");
    auto [end, ec] = std::from_chars(y.data(), y.data() + y.size(), year);
    if (ec != std::errc() || end != y.data() + y.size()) year = 0;
  }
  if (deps_.matcher == nullptr) return WriteError(w, match::ErrNoAgent.ToError());
  const std::string kind = q.Get("kind");
  // Episodes are found through their show, so both kinds search shows. Another value, an absent
  // one included, searches films.
  auto found = kind == "show" || kind == "episode"
                   ? deps_.matcher->SearchShows(r.Ctx(), text, year)
                   : deps_.matcher->SearchMovies(r.Ctx(), text, year);
  if (!found) return WriteError(w, found.error());
  ordered_json items = ordered_json::array();
  for (const auto& c : *found) items.push_back(c);
  ReplyJSON(w, 200, ordered_json{{"items", std::move(items)}});
}

void ItemModule::HandleMatch(W& w, R& r) {
  const std::string kind = r.PathValue("kind");
  if (auto bad = CheckKind(kind)) return WriteError(w, *bad);
  auto body = ObjectBody(r);
  if (!body) return WriteError(w, BadRequest("invalid body"));
  std::optional<int64_t> pin;
  if (auto it = body->find("tmdb_id"); it != body->end() && !it->is_null()) {
    if (!it->is_number()) return WriteError(w, BadRequest("invalid body"));
    // A fraction, zero or a negative number is refused here, whereas text or a list is already an
    // invalid body above. An absent or null id leaves the pin empty, which makes this the same as
    // HandleRematch.
    if (!it->is_number_integer() || it->get<int64_t>() <= 0) {
      return WriteError(w, BadRequest("tmdb_id must be positive"));
    }
    pin = it->get<int64_t>();
  }
  Rematch(w, r, kind, r.PathValue("id"), pin);
}

void ItemModule::HandleRematch(W& w, R& r) {
  const std::string kind = r.PathValue("kind");
  if (auto bad = CheckKind(kind)) return WriteError(w, *bad);
  Rematch(w, r, kind, r.PathValue("id"), std::nullopt);
}

// Pins the item's files, or passes an empty pin, matches them again and answers with a summary in
// place of the management view, because the files may now belong to another title.
void ItemModule::Rematch(W& w, R& r, const std::string& kind, const std::string& id,
                         std::optional<int64_t> pin) {
  const base::Context& ctx = r.Ctx();
  store::Titles& titles = deps_.repos.titles;
  auto files = titles.ItemFiles(ctx, kind, id);
  if (!files) return WriteError(w, files.error());
  if (files->empty()) return WriteError(w, BadRequest("this item has no files to match"));
  // Checked before the pins are written, so that without a matcher the files stay as they are.
  if (deps_.matcher == nullptr) return WriteError(w, match::ErrNoAgent.ToError());
  std::vector<std::string> ids;
  for (const auto& f : *files) ids.push_back(f.id);
  if (auto st = titles.PinFiles(ctx, ids, pin); !st) return WriteError(w, st.error());
  // The files are loaded again so that the matcher works on records read after the pin was stored,
  // not on the ones from before.
  auto again = titles.FilesByID(ctx, ids);
  if (!again) return WriteError(w, again.error());
  auto matched = deps_.matcher->MatchFiles(ctx, *again);
  if (matched.err) return WriteError(w, *matched.err);
  int64_t count = 0;
  std::vector<std::string> notes;
  std::map<std::string, int> titles_seen;
  std::vector<std::string> order;  // titles in the order they were first met
  for (const auto& res : matched.results) {
    // Files that were not matched only add their note, if they have one, and do not count towards
    // the title below.
    if (res.status != "matched") {
      if (!res.note.empty()) notes.push_back(res.note);
      continue;
    }
    ++count;
    // Shows and episodes are both counted by show, which is why the reply names the kind "show"
    // for an episode.
    const std::optional<std::string>& title = kind == "movie" ? res.movie_id : res.show_id;
    if (!title || title->empty()) continue;
    if (titles_seen[*title]++ == 0) order.push_back(*title);
  }
  std::sort(notes.begin(), notes.end());
  std::string best;
  int most = 0;
  for (const auto& t : order) {
    // The title with the most files wins, and on a tie the one met first, since only a greater
    // count replaces it: with A, B, B, A both have two and A stays. Walking the map instead would
    // settle ties by id. With no match the id in the reply is empty.
    if (titles_seen[t] > most) {
      most = titles_seen[t];
      best = t;
    }
  }
  ReplyJSON(w, 200,
            ordered_json{{"kind", kind == "episode" ? "show" : kind},
                         {"id", best},
                         {"matched", count},
                         {"files", matched.results.size()},
                         {"notes", notes}});
}

void ItemModule::HandleRescan(W& w, R& r) {
  const std::string kind = r.PathValue("kind");
  const std::string id = r.PathValue("id");
  if (auto bad = CheckKind(kind)) return WriteError(w, *bad);
  auto files = deps_.repos.titles.ItemFiles(r.Ctx(), kind, id);
  if (!files) return WriteError(w, files.error());
  std::vector<std::string> ids;
  for (const auto& f : *files) ids.push_back(f.id);
  // The probe state is reset before kick wakes the background work, so that the work finds the
  // files waiting. An item without files skips the reset but still wakes it.
  if (!ids.empty()) {
    if (auto st = deps_.repos.titles.ResetProbe(r.Ctx(), ids); !st) {
      return WriteError(w, st.error());
    }
  }
  if (deps_.kick) deps_.kick();
  RespondManage(w, r, kind, id);
}

// Splits the files by the state of their thumbnails job: with f1 ready and f2 not, credits are
// asked for f1 and thumbnails for f2. A file without a known state counts as not ready. Both
// requests are tried even if the first fails, and an empty group sends none. The job service must
// be present.
base::Status ItemModule::RequestMovieCredits(const Ctx& ctx,
                                             const std::vector<std::string>& file_ids) {
  auto states = jobs_.JobStates(ctx, file_ids);
  if (!states) return std::unexpected(states.error());
  std::vector<std::string> credits, thumbnails;
  for (const auto& id : file_ids) {
    auto it = states->find(id);
    bool ready = it != states->end() && it->second.contains("thumbnails") &&
                 it->second.at("thumbnails") == "ready";
    (ready ? credits : thumbnails).push_back(id);
  }
  std::vector<base::Error> errs;
  if (!credits.empty()) {
    if (auto st = deps_.jobs->Request(ctx, "credits", credits); !st) errs.push_back(st.error());
  }
  if (!thumbnails.empty()) {
    if (auto st = deps_.jobs->Request(ctx, "thumbnails", thumbnails); !st) {
      errs.push_back(st.error());
    }
  }
  if (errs.empty()) return base::Ok();
  return std::unexpected(errs.size() == 1 ? errs[0] : base::Join(std::move(errs)));
}

// Checks the whole list before sending it, so one malformed target, or one of another item's file,
// means that no subtitles are requested at all. The full file list is used for this, not just the
// main files.
std::optional<base::Error> ItemModule::RequestSubtitles(
    const Ctx& ctx, const std::vector<std::string>& targets,
    const std::vector<store::MediaFile>& files) {
  std::set<std::string> ids;
  for (const auto& f : files) ids.insert(f.id);
  for (const auto& t : targets) {
    auto parsed = subtitles::ParseTarget(t);
    if (!parsed) return BadRequest(parsed.error().Message());
    if (!ids.contains(parsed->first)) return BadRequest(t + " is not part of this item");
  }
  if (auto st = deps_.jobs->Request(ctx, "subtitles", targets); !st) return st.error();
  return std::nullopt;
}

void ItemModule::HandleAnalyze(W& w, R& r) {
  const std::string kind = r.PathValue("kind");
  const std::string id = r.PathValue("id");
  if (auto bad = CheckKind(kind)) return WriteError(w, *bad);
  auto body = ObjectBody(r);
  bool previews = false, markers = false, thumbnails = false;
  std::vector<std::string> subs;
  if (body) {
    try {
      // An absent switch is false, but one that is present with another type, null included, makes
      // value() throw. The body is then dropped and answered as invalid, before any job has been
      // asked for.
      previews = body->value("previews", false);
      markers = body->value("markers", false);
      thumbnails = body->value("thumbnails", false);
      if (body->contains("subtitles") && !(*body)["subtitles"].is_null()) {
        subs = (*body)["subtitles"].get<std::vector<std::string>>();
      }
    } catch (const nlohmann::json::exception&) {
      body.reset();
    }
  }
  if (!body) return WriteError(w, BadRequest("invalid body"));
  const base::Context& ctx = r.Ctx();
  auto files = deps_.repos.titles.ItemFiles(ctx, kind, id);
  if (!files) return WriteError(w, files.error());
  std::vector<std::string> main;
  for (const auto& f : *files) {
    if (MainFile(f)) main.push_back(f.id);
  }
  // Failures are gathered, not returned at once, so the remaining requests still go out. An error
  // reply can therefore follow requests that were accepted.
  std::vector<base::Error> errs;
  auto request = [&](std::string_view job, const std::vector<std::string>& targets) {
    if (auto st = deps_.jobs->Request(ctx, job, targets); !st) errs.push_back(st.error());
  };
  // Made for films only, from the first main file, so a film with several versions gets one
  // preview and one clip.
  if (previews && kind == "movie" && !main.empty()) {
    request("preview", {main[0]});
    request("clip", {main[0]});
  }
  if (markers && kind != "movie") {
    auto seasons = deps_.repos.titles.ItemSeasons(ctx, kind, id);
    if (!seasons) {
      // A failed season lookup is gathered like a failed request, so thumbnails and subtitles are
      // still asked for.
      errs.push_back(seasons.error());
    } else if (!seasons->empty()) {
      std::vector<std::string> credit_targets;
      // The credits job takes seasons with a prefix and the intros job takes them bare: season s1
      // is sent as "season:s1" to the one and "s1" to the other.
      for (const auto& s : *seasons) credit_targets.push_back("season:" + s);
      request("intros", *seasons);
      request("credits", credit_targets);
    }
  }
  // Films have no seasons, so their markers come down to credits, asked for by file.
  if (markers && kind == "movie" && !main.empty()) {
    if (auto st = RequestMovieCredits(ctx, main); !st) errs.push_back(st.error());
  }
  if (thumbnails && !main.empty()) {
    request("thumbnails", main);
    request("chapters", main);
  }
  if (!subs.empty()) {
    if (auto err = RequestSubtitles(ctx, subs, *files)) errs.push_back(*err);
  }
  // A single error is passed on as it is and several are joined into one. Without errors the view
  // is read after the requests, so it can already show the new subtitle jobs on their tracks.
  if (!errs.empty()) return WriteError(w, errs.size() == 1 ? errs[0] : base::Join(errs));
  RespondManage(w, r, kind, id);
}

}  // namespace kavrin::handler
