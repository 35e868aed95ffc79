// The recording endpoints over the catalogue's recordings and rules and the recorder.
#include "kavrin/data/store/recordings.h"

#include <nlohmann/json.hpp>

#include "kavrin/api/handler/recording_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/tv_programs.h"
#include "kavrin/services/recording/recorder.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// 65,536 bytes, the limit given to ReadJSON for both endpoints that take a body.
constexpr int64_t kRecordingBodyLimit = 1 << 16;
// The list is asked for from 14 days before now.
constexpr base::Duration kRecentlyRecorded = std::chrono::hours(24 * 14);

// The member as an optional integer; fails on a member of another type.
bool OptionalInt(const json& j, const char* key, std::optional<int64_t>& out) {
  auto it = j.find(key);
  // Absent and null both mean "not given": the call succeeds and leaves out as it was, so the
  // caller sees no change asked for.
  if (it == j.end() || it->is_null()) return true;
  // Fractions and strings fail instead of being converted: 3 passes, 1.5 and "3" don't.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Keeps the dependencies and no state of its own between requests. The handlers stop at the first
// step that fails and answer with its error; those that use the recorder check for it first, as it
// may be absent.
class RecordingModule final : public Module {
 public:
  explicit RecordingModule(RecordingDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = RecordingModule;
    routes.Add<M>(this, {
                            {"GET", "/tv/recordings", {}, &M::HandleRecordings},
                            {"POST", "/tv/recordings", {}, &M::HandleRecord},
                            {"DELETE", "/tv/recordings/{id}", {}, &M::HandleDeleteRecording},
                            {"GET", "/tv/recordings/{id}/watch/{name}", {}, &M::HandleWatch},
                            {"PATCH", "/tv/recording-rules/{id}", {}, &M::HandleUpdateRule},
                            {"DELETE", "/tv/recording-rules/{id}", {}, &M::HandleDeleteRule},
                        });
  }

 private:
  // A store object is made for each use over the shared database pointer, which must be set.
  store::Recordings Store() const { return store::Recordings(deps_.db); }

  // Joins four sources into one reply: recordings, rules, the library items of recorded files and
  // the recorder's conflicts. All are read before anything is written, so a failure can still
  // answer with its own status.
  void HandleRecordings(ResponseWriter& w, Request& r) {
    auto list = Store().ListRecordings(r.Ctx(), deps_.now() - kRecentlyRecorded);
    if (!list) return WriteError(w, list.error());
    auto rules = Store().ListRecordingRules(r.Ctx());
    if (!rules) return WriteError(w, rules.error());
    // The paths are gathered first so that one lookup serves the whole list; a recording without a
    // file adds none.
    std::vector<std::string> paths;
    for (const auto& rec : *list) {
      if (rec.path) paths.push_back(*rec.path);
    }
    if (!paths.empty()) {
      auto items = store::Titles(deps_.db).PathItems(r.Ctx(), paths);
      if (!items) return WriteError(w, items.error());
      for (auto& rec : *list) {
        if (!rec.path) continue;
        auto it = items->find(*rec.path);
        // A file the library doesn't know leaves its recording without an item, which is no error.
        if (it == items->end()) continue;
        rec.item = store::RecordingItem{.kind = it->second.kind, .id = it->second.id};
        if (!it->second.show_id.empty()) rec.item->show_id = it->second.show_id;
        if (it->second.season_number) rec.item->season_number = *it->second.season_number;
      }
    }
    // Maps a recording's id to the reason it conflicts; it stays empty without a recorder, and
    // then no entry gets a "conflict" member.
    std::map<std::string, std::string> conflicts;
    if (deps_.recorder) {
      auto got = deps_.recorder->ConflictsOf(r.Ctx(), *list);
      if (!got) return WriteError(w, got.error());
      conflicts = std::move(*got);
    }
    ordered_json body;
    body["recordings"] = ordered_json::array();
    for (const auto& rec : *list) {
      ordered_json j = rec;
      if (auto it = conflicts.find(rec.id); it != conflicts.end()) j["conflict"] = it->second;
      body["recordings"].push_back(std::move(j));
    }
    body["rules"] = ordered_json::array();
    for (const auto& rule : *rules) body["rules"].push_back(rule);
    ReplyJSON(w, 200, body);
  }

  // Records an airing the guide knows, found by channel and exact start; the programme's details
  // come from the guide and not from the request. With "series" a rule is made first, and the
  // airing is scheduled too if it isn't over. A series request for an ended airing therefore
  // answers with "rule" alone, while a plain request for it is refused.
  void HandleRecord(ResponseWriter& w, Request& r) {
    json j;
    auto bad = [&](std::string_view why) {
      WriteError(w, base::WithDetail(ErrBadRequest, std::string(why)));
    };
    if (!base::http::ReadJSON(r, j, kRecordingBodyLimit) || !j.is_object()) {
      return bad("pass a channel and the program start time");
    }
    // A missing member or one of another type reads as empty text, so the check on channel and
    // start refuses both the same way.
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Only a JSON true counts: "series":"yes" reads as false and asks for a single airing.
    auto flag = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_boolean() && it->get<bool>();
    };
    std::string channel = text("channel");
    auto start = base::ParseRFC3339(text("start"));
    if (channel.empty() || !start) return bad("pass a channel and the program start time");
    bool series = flag("series");
    auto program = store::TVPrograms(deps_.db).GetTVProgram(r.Ctx(), channel, *start);
    if (!program) return WriteError(w, program.error());
    // Two levels: the outer result is a failed query, the inner one a query that found no such
    // programme.
    if (!*program) {
      return WriteError(w,
                        base::WithDetail(store::ErrNotFound, "that program is not in the guide"));
    }
    const store::TVProgram& p = **program;
    // An airing of no or negative length is refused before a rule or recording is made from it.
    if (p.end <= p.start) return bad("that program ends before it starts");
    ordered_json body = ordered_json::object();
    std::optional<std::string> rule_id;
    if (series) {
      if (!p.series_id || p.series_id->empty()) return bad("this program is not part of a series");
      // The rule has to exist before the airing is scheduled, because the recording is given the
      // rule's id.
      auto rule = Store().CreateRecordingRule(r.Ctx(), flag("new_only"), p);
      if (!rule) return WriteError(w, rule.error());
      rule_id = rule->id;
      body["rule"] = *rule;
    }
    // The end decides, not the start: an airing that began 30 minutes ago and has 30 left is still
    // scheduled.
    if (p.end > deps_.now()) {
      auto rec = Store().ScheduleRecording(r.Ctx(), rule_id, p);
      if (!rec) return WriteError(w, rec.error());
      body["recording"] = *rec;
    } else if (!series) {
      return bad("that program has already ended");
    }
    // Kicked only after the rows are stored, so that the recorder can find them.
    if (deps_.recorder) deps_.recorder->Kick();
    ReplyJSON(w, 200, body);
  }

  // Works in two stages by status: a scheduled or running recording is cancelled and keeps its
  // row, one in any other status is deleted. Deleting a scheduled one for good thus takes two
  // requests.
  void HandleDeleteRecording(ResponseWriter& w, Request& r) {
    std::string id = r.PathValue("id");
    auto rec = Store().GetRecording(r.Ctx(), id);
    if (!rec) return WriteError(w, rec.error());
    if (rec->status == store::kRecordingScheduled || rec->status == store::kRecordingRecording) {
      auto cancelled = Store().CancelRecording(r.Ctx(), id);
      if (!cancelled) return WriteError(w, cancelled.error());
      // The status in rec was read before the cancellation, so it still tells whether a recording
      // was running and has to be stopped.
      if (rec->status == store::kRecordingRecording && deps_.recorder) {
        if (auto st = deps_.recorder->Stop(r.Ctx(), *rec); !st) return WriteError(w, st.error());
      }
    } else if (auto st = Store().DeleteRecording(r.Ctx(), id); !st) {
      return WriteError(w, st.error());
    }
    w.WriteHeader(204);
  }

  // The recording is looked up first; an unknown id and an absent recorder both end in not found.
  // Otherwise the recorder writes the whole reply.
  void HandleWatch(ResponseWriter& w, Request& r) {
    auto rec = Store().GetRecording(r.Ctx(), r.PathValue("id"));
    if (!rec) return WriteError(w, rec.error());
    if (!deps_.recorder) return WriteError(w, store::ErrNotFound.ToError());
    deps_.recorder->Watch(w, r, *rec, r.PathValue("name"));
  }

  // Changes only the members that are given. The body is checked in full before the store is
  // touched, so a refused request changes nothing, even if some of its members were valid.
  void HandleUpdateRule(ResponseWriter& w, Request& r) {
    json j;
    auto bad = [&] {
      WriteError(w, base::WithDetail(ErrBadRequest,
                                     "pass new_only, priority, keep, start_early_minutes or "
                                     "end_late_minutes"));
    };
    if (!base::http::ReadJSON(r, j, kRecordingBodyLimit) || !j.is_object()) return bad();
    store::RuleChange c;
    if (auto it = j.find("new_only"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return bad();
      c.new_only = it->get<bool>();
    }
    if (!OptionalInt(j, "priority", c.priority) || !OptionalInt(j, "keep", c.keep) ||
        !OptionalInt(j, "start_early_minutes", c.start_early_minutes) ||
        !OptionalInt(j, "end_late_minutes", c.end_late_minutes)) {
      return bad();
    }
    // A body of nulls or unknown names gets this far with nothing to change, and is refused
    // instead of answered as a success.
    if (!c.new_only && !c.priority && !c.keep && !c.start_early_minutes && !c.end_late_minutes) {
      return bad();
    }
    // The limits themselves are allowed: keep may be 0, the early start 120 and the late end 240
    // minutes.
    if ((c.keep && *c.keep < 0) || (c.start_early_minutes && *c.start_early_minutes > 120) ||
        (c.end_late_minutes && *c.end_late_minutes > 240)) {
      return bad();
    }
    if (auto st = Store().ChangeRecordingRule(r.Ctx(), r.PathValue("id"), c); !st) {
      return WriteError(w, st.error());
    }
    // Planning follows the change so that it works from the rule's new settings; the recorder is
    // kicked last, once the plan is stored.
    if (auto n = Store().PlanRuleRecordings(r.Ctx(), deps_.now()); !n) {
      return WriteError(w, n.error());
    }
    if (deps_.recorder) deps_.recorder->Kick();
    w.WriteHeader(204);
  }

  void HandleDeleteRule(ResponseWriter& w, Request& r) {
    if (auto st = Store().DeleteRecordingRule(r.Ctx(), r.PathValue("id")); !st) {
      return WriteError(w, st.error());
    }
    w.WriteHeader(204);
  }

  RecordingDeps deps_;
};

}  // namespace

// The returned factory keeps the dependencies and copies them into each module it makes, so it can
// be called more than once; the copies share one recorder. The gate isn't needed.
ModuleFactory RecordingRoutes(RecordingDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<RecordingModule>(deps);
  };
}

}  // namespace kavrin::handler
