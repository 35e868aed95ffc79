/*
 * Runs the marker steps of the job service against a test database and a fake farm, checking what
 * is sent out and which rows are left behind. Tests seed libraries, seasons and fingerprints
 * through the fixture, drive a pass, a request or a single step, then read the state back as short
 * strings such as "ready 3". Services made by one test share its database, settings and fake farm,
 * so a later service continues where an earlier one stopped. The last test swaps the fake for the
 * real farm client talking to a scripted coordinator. Ages are simulated by backdating rows or by
 * running the service clock ahead.
 */
#include "kavrin/services/jobs/markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/marker_tasks.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "kavrin/services/jobs/testing.h"
#include "media/catalogue/catalogue.h"
#include "media/catalogue/store.h"

namespace kavrin::jobs {
namespace {

using namespace std::chrono_literals;

// Every log line written while it lives.
class MarkerLog {
 public:
  // The sink is global and captures this object, so the destructor has to replace it before the
  // lines are destroyed. Lines logged before construction are not counted, which is why tests
  // create it right before the step they watch.
  MarkerLog() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~MarkerLog() { base::log::SetSink({}); }
  int Count(std::string_view text) {
    std::lock_guard l(mu_);
    int n = 0;
    // Adds one per matching line, however often the text occurs within that line.
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  // Guards the lines between the log sink, which appends, and Count, which reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using testing::FakeFarm;

// Where the farm's fingerprint step leaves a file's fingerprint below the output store root.
std::string PrintPath(const std::string& root, const std::string& file, const std::string& name) {
  // Uses the catalogue's own path rule, so the tests do not spell out the directory layout. The
  // same file gives two views of one path: with root "/data/out" the path as recorded in the
  // store, with "/farm/out" the path expected in a task. On an error the expectation fails, and a
  // path directly below "/" is returned so that the test can go on.
  auto dir = salverin::catalogue::OutputDir(root, file, 1, "audio.fingerprint", 1);
  EXPECT_TRUE(dir) << dir.error().Message();
  return dir.value_or("") + "/" + name;
}

// Whether the farm's operations catalogue takes the parameters of the submitted task.
void ExpectAccepted(const farmclient::Operation& op) {
  // Looks the operation up by name and version and validates the parameters against that entry,
  // which catches a drift between what the job service builds and what the catalogue accepts. A
  // failed ASSERT leaves this helper but not the test that called it.
  auto [entry, known] = salverin::catalogue::Lookup(op.op, static_cast<int>(op.op_version));
  ASSERT_TRUE(known) << op.op;
  auto st = salverin::catalogue::Validate(entry, op.params);
  EXPECT_TRUE(st) << st.error().Message();
}

// The season's row id and the ids of its media files. Tests compare these positions directly with
// the episodes of a submitted task, so the order must stay the one the service reads its files in.
struct Season {
  std::string id;
  std::vector<std::string> files;  // in episode-id order
};

// Shared set-up for the store-backed tests, run once per store engine. The helpers turn rows into
// compact strings, so one EXPECT_EQ covers status, count and error together.
class MarkersTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone, so this
    // override has to stop by itself before it uses the pool.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_store_ = std::make_unique<store::Settings>(&GetPool());
    settings_ = std::make_unique<settings::Service>(settings_store_.get(),
                                                    settings::Defaults(std::chrono::hours(6)));
    // One fake plays both farm roles, so workflow runs and submitted operations are recorded on
    // the same object, and tests can switch its answers after a service was made.
    farm_ = std::make_shared<FakeFarm>();
  }

  // A service with the farm and the share "/data" = "/farm"; its clock runs `ahead`.
  std::unique_ptr<Service> NewService(base::Duration ahead = {}) {
    Options opts;
    opts.now = [ahead] { return base::Now() + ahead; };
    auto svc = std::make_unique<Service>(&GetPool(), settings_.get(), nullptr, std::move(opts));
    // The share map rewrites the front of a path: "/data/out/x" becomes "/farm/out/x". A path that
    // is not below "/data" has no farm counterpart, which the test with "/elsewhere" relies on.
    svc->SetSalverin(nullptr, "", [](const base::Context&) {
      return sharepath::Map{.kavrin = "/data", .salverin = "/farm"};
    });
    svc->SetWorkflows(farm_);
    svc->SetOperations(farm_);
    return svc;
  }

  store::Library Library(const std::string& name, bool linked) {
    store::Libraries libs(&GetPool());
    auto lib = libs.CreateLibrary(Ctx(), name, "shows", "/media/" + name, {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    if (!linked) return *lib;
    // The link is a second step after creation, and the row it returns is handed back because the
    // one from CreateLibrary was read before the link existed.
    auto l = libs.SetLibraryLink(Ctx(), lib->id, "farm-" + name, "/mnt/" + name, false);
    EXPECT_TRUE(l) << l.error().Message();
    return *l;
  }

  // Season 1 of a new show with one probed episode file per episode, known to the farm.
  Season AddSeason(const store::Library& lib, const std::string& show, int episodes) {
    // File keys and farm ids are built from the show's name, "Show-1" and "farm-Show-1" for the
    // first episode, so a test that adds several seasons needs a different name for each. The
    // counter gives each show its own tmdb_id.
    Season out;
    std::string show_id;
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(),
                              "insert into shows (tmdb_id, title, sort_title) values ($1, $2, $2) "
                              "returning id::text",
                              {++tmdb_, show})
                    ->Scan({&show_id}));
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(),
                              "insert into seasons (show_id, season_number) values ($1, 1) "
                              "returning id::text",
                              {show_id})
                    ->Scan({&out.id}));
    for (int n = 1; n <= episodes; ++n) {
      std::string episode, file;
      EXPECT_TRUE(GetPool()
                      .QueryRow(Ctx(),
                                "insert into episodes (show_id, season_id, season_number, "
                                "episode_number, title) values ($1, $2, 1, $3, 'Ep') returning "
                                "id::text",
                                {show_id, out.id, n})
                      ->Scan({&episode}));
      const std::string key = show + "-" + std::to_string(n);
      // The content version 1 is what fingerprints are compared with to find stale ones, and the
      // probed 1500 s is the duration expected again in the match parameters.
      EXPECT_TRUE(
          GetPool()
              .QueryRow(Ctx(),
                        "insert into media_files (file_key, library_id, library_name, path, "
                        "size_bytes, kind, episode_id, probe, salverin_file_id, content_version) "
                        "values ($1, $2, 'Shows', $3, 10, 'episode', $4, '{\"duration_s\": "
                        "1500}'::jsonb, $5, 1) returning id::text",
                        {key, lib.id, "/media/" + key + ".mkv", episode, "farm-" + key})
              ->Scan({&file}));
    }
    // Reads the ids back ordered by episode id and not by episode number, since tests compare them
    // position by position with the order the service uses.
    auto rows = GetPool().Query(Ctx(),
                                "select f.id::text from media_files f join episodes e on e.id = "
                                "f.episode_id where e.season_id = $1 order by f.episode_id",
                                {out.id});
    EXPECT_TRUE(rows);
    while ((*rows)->Next()) {
      std::string id;
      EXPECT_TRUE((*rows)->Scan({&id}));
      out.files.push_back(id);
    }
    return out;
  }

  // The fingerprints of the file as the farm's result records them.
  void Prints(const std::string& file, const std::string& status = "ready",
              int64_t content_version = 1, const std::string& dir = "/data/out") {
    // Leaves what a finished fingerprint step leaves: a head and a tail artifact with their
    // metadata, then the state of the "fingerprints" job with 2 items. It overwrites an earlier
    // state such as "requested", so calling it after a pass plays the part of the farm finishing.
    // Passing another status keeps the artifacts and changes the state alone.
    store::Artifacts artifacts(&GetPool());
    const std::string meta = R"({"from_s":0,"length_s":720,"count":90,"duration_s":1500})";
    for (const char* kind : {"fingerprint_head", "fingerprint_tail"}) {
      std::string name = std::string(kind) == "fingerprint_head" ? "head.fp" : "tail.fp";
      ASSERT_TRUE(artifacts.RecordFileArtifact(Ctx(), file, kind, 100, PrintPath(dir, file, name),
                                               content_version, 1, meta));
    }
    ASSERT_TRUE(store::Jobs(&GetPool()).SetJobState(Ctx(), "fingerprints", file, 1, status, 2, {}));
  }

  // The row of the season's intro run: status, files, error; empty when there is none.
  std::string IntroRun(const std::string& season) {
    // Intro results live in their own table, keyed by season, while credits use the job states
    // read by State. A missing row makes Scan fail and gives the empty string. Otherwise the text
    // is the status, the file count and, if there is one, the error: "ready 3" or "failed 0 no
    // audio".
    std::string status, files, error;
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "select status, files::text, coalesce(error, '') from intro_runs "
                            "where season_id = $1",
                            {season})
                  ->Scan({&status, &files, &error});
    if (!st) return "";
    return status + " " + files + (error.empty() ? "" : " " + error);
  }

  // Formats a job state as status, version, item count and error, for example "requested v1 0" or
  // "failed v1 0 no audio". No state gives the empty string.
  std::string State(const std::string& kind, const std::string& target) {
    auto row = store::Jobs(&GetPool()).JobStateOf(Ctx(), kind, target);
    EXPECT_TRUE(row) << row.error().Message();
    if (!row || !*row) return "";
    const store::JobStateRow& r = **row;
    return r.status + " v" + std::to_string(r.version) + " " + std::to_string(r.items) +
           (r.error ? " " + *r.error : "");
  }

  std::vector<store::MarkerTask> Records(const std::string& kind) {
    auto got = store::FarmTasks(&GetPool()).MarkerTasks(Ctx(), kind);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::vector<store::MarkerTask>{});
  }

  int64_t Count(const std::string& table) {
    std::string n;
    // A table name cannot be bound as a query parameter, so it is joined into the text and callers
    // pass literals.
    EXPECT_TRUE(GetPool().QueryRow(Ctx(), "select count(*)::text from " + table)->Scan({&n}));
    return std::stoll(n);
  }

  // Runs the planner's marker pass for a single kind, so that no other planning work disturbs the
  // counts. Libraries are listed anew each time, and the settings are the current ones. The pass
  // collects finished tasks first and then submits, so calling it twice moves a season from
  // submission to result.
  base::Status Pass(Service& svc, std::string_view kind) {
    auto libs = store::Libraries(&GetPool()).ListLibraries(Ctx());
    EXPECT_TRUE(libs);
    return svc.SubmitLinkedMarkers(Ctx(), *libs, settings_->Current(), KindOf(kind).first);
  }

  // Changes a copy and stores it through the settings service. Services already made hold a
  // pointer to that same settings service.
  void Set(const std::function<void(settings::Settings&)>& change) {
    settings::Settings s = settings_->Current();
    change(s);
    ASSERT_TRUE(settings_->Update(Ctx(), s));
  }

  // Declared before the settings service, which keeps a raw pointer to it: members are destroyed
  // in reverse order, so the store goes last.
  std::unique_ptr<store::Settings> settings_store_;
  std::unique_ptr<settings::Service> settings_;
  std::shared_ptr<FakeFarm> farm_;
  int tmdb_ = 0;
};

TEST(MarkerTargets, SeasonTargetsAndTaskIDs) {
  struct Case {
    std::string target;
    bool season;
    std::string season_id;
  };
  // The prefix counts when an id follows it: "season:" alone is no season target, though stripping
  // it still leaves an empty id. "seasonal" has no colon and comes back whole.
  for (const Case& c : {Case{"season:abc", true, "abc"}, Case{"season:", false, ""},
                        Case{"abc", false, "abc"}, Case{"seasonal", false, "seasonal"}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(SeasonTarget(c.target), c.season);
    EXPECT_EQ(SeasonOf(c.target), c.season_id);
  }
  // Two seconds after the epoch are 2000000000 ns, the last part of the id. The colon in the
  // target turns into a dash.
  const std::string id = MarkerTaskID("credits", "season:ab", base::Time(std::chrono::seconds(2)));
  EXPECT_EQ(id, "markers/credits/season-ab/2000000000");
}

TEST_P(MarkersTest, PlanningFingerprintsASeasonThenMatchesIt) {
  // Plan covers more than the intro kind, and Prints leaves tail fingerprints as well, so with
  // credits on the runs and tasks counted below could include credits work.
  Set([](settings::Settings& s) { s.analysis.credits = false; });
  Season season = AddSeason(Library("shows", true), "Show", 3);
  auto svc = NewService();

  // Without fingerprints: one forced run for the three files, and the match waits.
  svc->Plan(Ctx());
  auto runs = farm_->RunsOf("kavrin-fingerprints");
  ASSERT_EQ(runs.size(), 1u);
  // The ids follow the order of the files, which goes by episode id, so they are sorted before
  // they are compared with a list in episode order.
  std::sort(runs[0].ids.begin(), runs[0].ids.end());
  EXPECT_EQ(runs[0].ids, (std::vector<std::string>{"farm-Show-1", "farm-Show-2", "farm-Show-3"}));
  EXPECT_EQ(runs[0].priority, -10);
  // The run is forced even though the planning pass is not. The pass's own flag matters earlier,
  // when it is decided which files are asked for again.
  EXPECT_TRUE(runs[0].force);
  for (const std::string& f : season.files) EXPECT_EQ(State("fingerprints", f), "requested v1 0");
  EXPECT_TRUE(farm_->sent.empty());

  // A fresh request is not repeated while it is pending.
  svc->Plan(Ctx());
  EXPECT_EQ(farm_->RunsOf("kavrin-fingerprints").size(), 1u);
  EXPECT_TRUE(farm_->sent.empty());

  // Once they are ready, the match is submitted and recorded.
  for (const std::string& f : season.files) Prints(f);
  svc->Plan(Ctx());
  EXPECT_EQ(farm_->RunsOf("kavrin-fingerprints").size(), 1u);
  ASSERT_EQ(farm_->sent.size(), 1u);
  const farmclient::Operation& op = farm_->sent[0];
  EXPECT_EQ(op.op, "intro.match");
  EXPECT_EQ(op.op_version, 1);
  EXPECT_EQ(op.priority, -10);
  EXPECT_EQ(op.title, "Intro detection · Show · Season 1");
  EXPECT_TRUE(op.src_path.empty());
  EXPECT_TRUE(op.external_id.starts_with("markers/intros/" + season.id + "/")) << op.external_id;
  // The expected paths start with "/farm/out" although Prints recorded them below "/data/out", so
  // this also proves that the share map was applied. Offset and duration equal those in the
  // fingerprint's metadata.
  nlohmann::json episodes = nlohmann::json::array();
  for (const std::string& f : season.files) {
    episodes.push_back({{"id", f},
                        {"path", PrintPath("/farm/out", f, "head.fp")},
                        {"from_s", 0},
                        {"duration_s", 1500}});
  }
  ExpectAccepted(op);
  EXPECT_EQ(op.params, (nlohmann::json{{"kind", "intro"},
                                       {"min_s", 10},
                                       {"max_s", 240},
                                       {"max_scan_s", 720},
                                       {"episodes", episodes}}));
  auto records = Records("intros");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].external_id, op.external_id);
  EXPECT_EQ(records[0].target, season.id);

  // While the farm runs it, the target is neither offered again nor collected.
  farm_->tasks[op.external_id] = {.external_id = op.external_id, .state = "running"};
  svc->Plan(Ctx());
  EXPECT_EQ(farm_->sent.size(), 1u);
  EXPECT_EQ(Records("intros").size(), 1u);
}

// A season whose intro task the farm refuses shows as failed with the farm's reason, instead of
// a run that never comes.
TEST_P(MarkersTest, ASeasonWhoseIntroTaskIsRefusedShowsAsFailed) {
  Set([](settings::Settings& s) { s.analysis.credits = false; });
  Season season = AddSeason(Library("shows", true), "Show", 3);
  for (const std::string& f : season.files) Prints(f);
  farm_->refused = true;
  farm_->refusal =
      R"({"error": {"code": "INVALID_EXTERNAL_TASK", "message": "param path is not below the )"
      R"(folder of a library kavrin follows"}})";
  auto svc = NewService();
  // A refusal is the outcome of one target and not an error of the pass, so the pass still
  // succeeds. The message is taken out of the JSON envelope and stored on the season's run, and no
  // task record stays behind to be collected.
  ASSERT_TRUE(Pass(*svc, "intros"));
  EXPECT_EQ(farm_->refusals, 1);
  EXPECT_EQ(IntroRun(season.id),
            "failed 0 salverin refused the task: param path is not below the folder of a library "
            "kavrin follows");
  EXPECT_TRUE(Records("intros").empty());
}

TEST_P(MarkersTest, TheMatchParametersFollowTheKindAndSettings) {
  Season season = AddSeason(Library("shows", true), "Show", 2);
  for (const std::string& f : season.files) Prints(f);
  struct Case {
    std::string kind;
    std::string target;
    int64_t scan_minutes;
    nlohmann::json want;  // without the episodes
    std::string print;
  };
  // The scan length is the setting in seconds up to a limit: 30 minutes would be 1800 s but come
  // out as 720, while 10 minutes give 600. Intros use the head fingerprint and credits the tail
  // one. A credits target needs the "season:" prefix because a bare id there names a film's file.
  for (const Case& c : {
           Case{"intros",
                season.id,
                30,
                {{"kind", "intro"}, {"min_s", 10}, {"max_s", 240}, {"max_scan_s", 720}},
                "head.fp"},
           Case{"intros",
                season.id,
                10,
                {{"kind", "intro"}, {"min_s", 10}, {"max_s", 240}, {"max_scan_s", 600}},
                "head.fp"},
           Case{"credits",
                "season:" + season.id,
                10,
                {{"kind", "credits"}, {"min_s", 20}, {"max_s", 360}, {"end_slack_s", 20}},
                "tail.fp"},
       }) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.scan_minutes));
    Set([&](settings::Settings& s) { s.intros.max_scan_minutes = c.scan_minutes; });
    // The fake is shared by the cases while the service is new each time, so the tasks of the
    // previous case have to go first. The season still has that case's task on record, which does
    // not stop a forced request.
    farm_->sent.clear();
    auto rest = NewService()->RequestLinkedMarkers(Ctx(), {c.target}, c.kind);
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_TRUE(rest->empty());
    ASSERT_EQ(farm_->sent.size(), 1u);
    ExpectAccepted(farm_->sent[0]);
    nlohmann::json params = farm_->sent[0].params;
    ASSERT_EQ(params["episodes"].size(), 2u);
    EXPECT_TRUE(params["episodes"][0]["path"].get<std::string>().ends_with(c.print));
    // The episodes hold generated ids and were checked above. Comparing the rest as a whole object
    // also catches a parameter that was added by mistake.
    params.erase("episodes");
    EXPECT_EQ(params, c.want);
    EXPECT_EQ(farm_->sent[0].priority, 10);
  }
  // Forced fingerprint states: only "ready" counts, so nothing was run again.
  EXPECT_TRUE(farm_->runs.empty());
}

TEST_P(MarkersTest, FingerprintStatesDecideWhatIsSentAndWhatWaits) {
  store::Library lib = Library("shows", true);
  struct Case {
    std::string name;
    std::string status;  // of the fingerprint state; empty: none
    int64_t version;
    int hours_old;
    int64_t made_from;  // the prints' content version (the file's is 1)
    bool farm_id;
    bool force;
    bool pending;
    bool sent;
  };
  // An unforced request still counts as fresh after 5 hours and is repeated after 7. A failure
  // rests at 23 hours and is retried at 25, and while it rests it does not hold the season back.
  // Force overrides both waits. "ready" settles a file only if the state has the current version
  // and the prints were made from the file's present content. A file without a farm id cannot be
  // asked for, so it is neither sent nor waited for.
  for (const Case& c : {
           Case{"none", "", 1, 0, 1, true, false, true, true},
           Case{"ready", "ready", 1, 0, 1, true, false, false, false},
           Case{"ready but stale", "ready", 1, 0, 0, true, false, true, true},
           Case{"ready of version 0", "ready", 0, 0, 1, true, false, true, true},
           Case{"asked 5 h ago", "requested", 1, 5, 1, true, false, true, false},
           Case{"asked 5 h ago, forced", "requested", 1, 5, 1, true, true, true, true},
           Case{"asked 7 h ago", "requested", 1, 7, 1, true, false, true, true},
           Case{"failed 23 h ago", "failed", 1, 23, 1, true, false, false, false},
           Case{"failed 23 h ago, forced", "failed", 1, 23, 1, true, true, true, true},
           Case{"failed 25 h ago", "failed", 1, 25, 1, true, false, true, true},
           Case{"not on the farm", "", 1, 0, 1, false, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    Season season = AddSeason(lib, c.name, 1);
    const std::string file = season.files[0];
    if (!c.status.empty()) {
      Prints(file, c.status, c.made_from);
      // Backdates the state after Prints has written it, as the age is read from the row and not
      // from the service's clock, which runs at the present time here.
      ASSERT_TRUE(GetPool().Exec(
          Ctx(),
          "update job_state set version = $1, updated_at = now() - make_interval(hours => $2) "
          "where kind = 'fingerprints' and target = $3",
          {c.version, c.hours_old, file}));
    }
    if (!c.farm_id) {
      ASSERT_TRUE(GetPool().Exec(
          Ctx(), "update media_files set salverin_file_id = null where id = $1", {file}));
    }
    auto files = store::Files(&GetPool()).GetFile(Ctx(), file);
    ASSERT_TRUE(files);
    farm_->runs.clear();
    auto pending = NewService()->Markers().RequestPrints(Ctx(), {*files}, -10, c.force);
    ASSERT_TRUE(pending) << pending.error().Message();
    EXPECT_EQ(*pending, c.pending);
    EXPECT_EQ(farm_->runs.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // Sending rewrites the state whatever it was before, so a failed one or one of version 0
      // also ends as a request of version 1.
      EXPECT_EQ(State("fingerprints", file), "requested v1 0");
    }
  }
}

// A file the farm skipped because it was not ready yet (not probed or settled) holds its season
// back and is asked again minutes later; one it skipped for good waits a day and lets the season
// be matched without it.
TEST_P(MarkersTest, AFileSkippedBeforeItSettledIsAskedAgainSoon) {
  store::Library lib = Library("shows", true);
  struct Case {
    std::string reason;
    int minutes_old;
    bool sent;
    bool waits;  // the season is not matched yet
  };
  // The skip reason decides the wait. "no_match" is left alone after 1 minute and asked again
  // after 3, and the season waits in both cases. "no-audio" and "other_library" are not asked
  // again after 3 minutes, and the season goes on without the file.
  for (const Case& c :
       {Case{"no_match", 1, false, true}, Case{"no_match", 3, true, true},
        Case{"no_output_root", 3, true, true}, Case{"running", 3, true, true},
        Case{"no-audio", 3, false, false}, Case{"other_library", 3, false, false}}) {
    SCOPED_TRACE(c.reason + " " + std::to_string(c.minutes_old));
    Season season = AddSeason(lib, c.reason + std::to_string(c.minutes_old), 1);
    const std::string file = season.files[0];
    // The reason is known from the error text alone, so this sentence has to match the one
    // RequestPrints records for a skipped file. Changing the wording in one place would turn the
    // short wait into the long one.
    ASSERT_TRUE(store::Jobs(&GetPool())
                    .SetJobState(Ctx(), "fingerprints", file, 1, "failed", 0,
                                 "salverin skipped the file: " + c.reason));
    ASSERT_TRUE(
        GetPool().Exec(Ctx(),
                       "update job_state set updated_at = now() - make_interval(mins => $1) "
                       "where kind = 'fingerprints' and target = $2",
                       {c.minutes_old, file}));
    auto files = store::Files(&GetPool()).GetFile(Ctx(), file);
    ASSERT_TRUE(files);
    farm_->runs.clear();
    auto pending = NewService()->Markers().RequestPrints(Ctx(), {*files}, -10, false);
    ASSERT_TRUE(pending) << pending.error().Message();
    EXPECT_EQ(*pending, c.waits);
    EXPECT_EQ(farm_->runs.size(), c.sent ? 1u : 0u);
  }
}

TEST_P(MarkersTest, TheFarmsAnswerToAFingerprintRunIsRecorded) {
  Season season = AddSeason(Library("shows", true), "Show", 2);
  auto files = store::Derived(&GetPool()).SeasonEpisodeFiles(Ctx(), season.id);
  ASSERT_TRUE(files);
  auto svc = NewService();

  // Skips are reported by farm id and recorded by the store's file id, so the first file must turn
  // out failed while the second stays requested. The result is still pending because of that
  // second file.
  farm_->outcome.skipped = {{*(*files)[0].salverin_file_id, "no-audio"}};
  auto pending = svc->Markers().RequestPrints(Ctx(), *files, 10, true);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);
  EXPECT_EQ(State("fingerprints", season.files[0]),
            "failed v1 0 salverin skipped the file: no-audio");
  EXPECT_EQ(State("fingerprints", season.files[1]), "requested v1 0");

  MarkerLog logs;
  // The old states are removed so that the checks below can tell whether a switched-off or failing
  // workflow writes any.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from job_state"));
  // A workflow that is switched off is logged and reported as pending, not as an error. No state
  // is written, so no request seems to be under way and a later call can ask at once.
  farm_->off = true;
  pending = svc->Markers().RequestPrints(Ctx(), *files, 10, true);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);
  EXPECT_EQ(logs.Count("workflow is switched off in salverin"), 1);
  EXPECT_EQ(State("fingerprints", season.files[0]), "");

  farm_->off = false;
  farm_->broken = true;
  // A failed call is returned as an error and leaves no "requested" state either, which would
  // otherwise hold back the next attempt for hours.
  EXPECT_FALSE(svc->Markers().RequestPrints(Ctx(), *files, 10, true));
  EXPECT_EQ(State("fingerprints", season.files[0]), "");
}

TEST_P(MarkersTest, ALargeSeasonIsMatchedOverItsFirst200Episodes) {
  Season season = AddSeason(Library("shows", true), "Long", 250);
  auto svc = NewService();
  ASSERT_TRUE(Pass(*svc, "intros"));
  ASSERT_EQ(farm_->runs.size(), 1u);
  // The limit of 200 applies to the fingerprint request as well as to the match. If only the match
  // were cut, work would be spent on 50 unused files; if only the request were cut, the match
  // would wait for prints nobody asked for.
  EXPECT_EQ(farm_->runs[0].ids.size(), 200u);

  // All 250 files get fingerprints here, so the 200 episodes below come from the limit and not
  // from missing prints.
  for (const std::string& f : season.files) Prints(f);
  ASSERT_TRUE(Pass(*svc, "intros"));
  ASSERT_EQ(farm_->sent.size(), 1u);
  const nlohmann::json& episodes = farm_->sent[0].params["episodes"];
  ASSERT_EQ(episodes.size(), 200u);
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(episodes[i]["id"], season.files[i]);
}

TEST_P(MarkersTest, FewerThanTwoMatchableEpisodesGiveAnEmptyResult) {
  store::Library lib = Library("shows", true);
  Season outside = AddSeason(lib, "Outside", 2);
  Prints(outside.files[0]);
  // This print is recorded below a folder the share map does not cover, which leaves the season
  // with one episode the farm can read, and a match needs two.
  Prints(outside.files[1], "ready", 1, "/elsewhere");
  Season single = AddSeason(lib, "Single", 1);
  Prints(single.files[0]);
  MarkerLog logs;
  auto svc = NewService();
  auto rest = svc->RequestLinkedMarkers(Ctx(), {outside.id, single.id}, "intros");
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_TRUE(farm_->sent.empty());
  EXPECT_EQ(logs.Count("fingerprint is outside the share salverin sees"), 1);
  // The run is finished with no task sent. Its count is the season's files and not the usable
  // fingerprints, so this season shows 2 although one of them could not be read.
  EXPECT_EQ(IntroRun(outside.id), "ready 2");
  EXPECT_EQ(IntroRun(single.id), "ready 1");
  EXPECT_TRUE(Records("intros").empty());
}

TEST_P(MarkersTest, ARequestSendsLinkedTargetsAndReturnsTheRest) {
  Season linked = AddSeason(Library("linked", true), "Linked", 2);
  Season local = AddSeason(Library("local", false), "Local", 2);
  for (const std::string& f : linked.files) Prints(f);

  // Without the farm's single tasks every target comes back.
  auto bare = std::make_unique<Service>(&GetPool(), settings_.get(), nullptr);
  // Workflows alone are not enough: without SetOperations no task can be submitted, so even the
  // linked season is handed back, in the order given.
  bare->SetWorkflows(farm_);
  auto all = bare->RequestLinkedMarkers(Ctx(), {linked.id, local.id}, "intros");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{linked.id, local.id}));

  auto svc = NewService();
  // The second round shows that a request is submitted even while the first task is still on
  // record. The local target comes first in the list, so sending the linked one must not depend on
  // its position.
  for (int round = 0; round < 2; ++round) {
    auto rest = svc->RequestLinkedMarkers(Ctx(), {local.id, linked.id}, "intros");
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_EQ(*rest, std::vector<std::string>{local.id});
    EXPECT_EQ(IntroRun(linked.id), "requested 0");
  }
  // The second request replaced the first one's record.
  ASSERT_EQ(farm_->sent.size(), 2u);
  auto records = Records("intros");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].external_id, farm_->sent[1].external_id);
  EXPECT_EQ(farm_->sent[1].priority, 10);

  // A refused submission leaves no record.
  farm_->broken = true;
  EXPECT_FALSE(svc->RequestLinkedMarkers(Ctx(), {linked.id}, "intros"));
  // The list is empty and not back to the second round's task: the failed attempt removed the
  // earlier record as well.
  EXPECT_TRUE(Records("intros").empty());
}

TEST_P(MarkersTest, CollectionFollowsTheFarmsState) {
  // The marks %0 to %2 stand for the season's files in order and are replaced by their ids in the
  // loop, since the ids do not exist before the season is added.
  const std::string three =
      R"({"markers": [{"id": "%0", "start_s": 10, "end_s": 70, "confidence": 0.9},)"
      R"( {"id": "%1", "start_s": 12, "end_s": 72, "confidence": 0.8},)"
      R"( {"id": "%2", "start_s": 11, "end_s": 71, "confidence": 0.7}]})";
  const std::string backwards =
      R"({"markers": [{"id": "%0", "start_s": 10, "end_s": 70, "confidence": 0.9},)"
      R"( {"id": "%1", "start_s": 80, "end_s": 70, "confidence": 0.8}]})";
  struct Case {
    std::string name;
    std::string state;  // empty: the farm does not list the task
    std::string error_msg;
    std::string result;
    base::Duration age;
    std::string run;  // the intro run afterwards
    int64_t intros;
    bool kept;
  };
  // A successful result stores the season's file count even without markers, hence "ready 3" with
  // 0 intros. One marker that ends before it starts (80 to 70) rejects the whole result, so the
  // valid first marker is not stored either. A listed task is kept at any age shown here, 5 hours
  // included, while an unlisted one is dropped between 59 and 61 minutes without marking the
  // season as failed.
  for (const Case& c : {
           Case{"three markers", "succeeded", "", three, 0s, "ready 3", 3, false},
           Case{"no markers", "succeeded", "", R"({"markers": []})", 0s, "ready 3", 0, false},
           Case{"end before start", "succeeded", "", backwards, 0s,
                "failed 0 store markers: invalid intro results", 0, false},
           Case{"failed quietly", "failed", "", "{}", 0s, "failed 0 the salverin task failed", 0,
                false},
           Case{"cancelled", "cancelled", "", "{}", 0s, "failed 0 the salverin task cancelled", 0,
                false},
           Case{"failed loudly", "failed", "no audio", "{}", 0s, "failed 0 no audio", 0, false},
           Case{"running", "running", "", "{}", 5h, "", 0, true},
           Case{"unlisted for 59 min", "", "", "{}", 59min, "", 0, true},
           Case{"unlisted for an hour", "", "", "{}", 61min, "", 0, false},
       }) {
    SCOPED_TRACE(c.name);
    // Intros are counted over the whole table and Collect handles all records of the kind, so what
    // the previous case left behind would change the numbers. The intro runs can stay because each
    // case has a season of its own.
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from intros"));
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from marker_tasks"));
    Season season = AddSeason(Library(c.name, true), c.name, 3);
    // The id ends in 1 instead of a real time. Age is taken from the record, which is made now,
    // while the service's clock runs ahead by the case's age; read from the id, the 59-minute task
    // would look decades old.
    const std::string task = "markers/intros/" + season.id + "/1";
    ASSERT_TRUE(store::FarmTasks(&GetPool()).AddMarkerTask(Ctx(), task, "intros", season.id));
    farm_->tasks.clear();
    if (!c.state.empty()) {
      std::string result = c.result;
      for (int i = 0; i < 3; ++i) {
        std::string mark = "%" + std::to_string(i);
        if (auto at = result.find(mark); at != std::string::npos) {
          result.replace(at, mark.size(), season.files[static_cast<size_t>(i)]);
        }
      }
      // A finished task carries its result in the same field that held its parameters when it was
      // submitted.
      farm_->tasks[task] = {.external_id = task,
                            .params = nlohmann::json::parse(result),
                            .state = c.state,
                            .error_msg = c.error_msg};
    }
    MarkerLog logs;
    ASSERT_TRUE(NewService(c.age)->Markers().Collect(Ctx(), "intros"));
    EXPECT_EQ(IntroRun(season.id), c.run);
    EXPECT_EQ(Count("intros"), c.intros);
    EXPECT_EQ(Records("intros").size(), c.kept ? 1u : 0u);
    EXPECT_EQ(logs.Count("salverin lost a marker task"), c.name == "unlisted for an hour" ? 1 : 0);
  }
}

TEST_P(MarkersTest, SeasonCreditsAreStoredWithTheirEpisodeCount) {
  Season season = AddSeason(Library("shows", true), "Show", 2);
  const std::string target = "season:" + season.id;
  auto work = NewService()->Markers();
  nlohmann::json result = {{"markers",
                            {{{"id", season.files[0]}, {"start_s", 1300}, {"end_s", 1400}},
                             {{"id", season.files[1]}, {"start_s", 1310}, {"end_s", 1400}}}}};
  ASSERT_TRUE(work.Store(Ctx(), "credits", target, result));
  // Season credits go to the job states under the prefixed target and leave the intro runs
  // untouched, as the empty IntroRun below confirms.
  EXPECT_EQ(State("credits", target), "ready v1 2");
  EXPECT_EQ(Count("credits"), 2);
  EXPECT_EQ(IntroRun(season.id), "");

  // A later failure replaces the ready state and sets its item count back to 0.
  ASSERT_TRUE(work.Fail(Ctx(), "credits", target, "no audio"));
  EXPECT_EQ(State("credits", target), "failed v1 0 no audio");
}

// A film file of the library; with a sheet, its trick-play layout and the sheet's artifact.
std::string AddSheetFilm(db::Pool& pool, const base::Context& ctx, const std::string& library,
                         const std::string& name, const std::string& layout, bool artifact) {
  // The tmdb_id and the farm id are fixed, so a test that calls this again first deletes the
  // earlier film and its file. An empty layout leaves out the analysis row and a false artifact
  // the sheet's record, so each can be missing on its own.
  std::string movie, file;
  EXPECT_TRUE(pool.QueryRow(ctx,
                            "insert into movies (tmdb_id, title, sort_title, year) values (7, $1, "
                            "$1, 2001) returning id::text",
                            {name})
                  ->Scan({&movie}));
  EXPECT_TRUE(pool.QueryRow(ctx,
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "size_bytes, kind, movie_id, probe, salverin_file_id) values ($1, $2, "
                            "'Films', $3, 10, 'movie', $4, '{\"duration_s\": 5400}'::jsonb, "
                            "'farm-film') returning id::text",
                            {name, library, "/media/" + name + ".mkv", movie})
                  ->Scan({&file}));
  if (!layout.empty()) {
    EXPECT_TRUE(
        pool.Exec(ctx, "insert into analyses (file_id, status, trickplay) values ($1, 'ready', $2)",
                  {file, layout}));
  }
  if (artifact) {
    EXPECT_TRUE(store::Artifacts(&pool).RecordFileArtifact(
        ctx, file, "trickplay", 1000, "/data/sheets/" + file + "/trickplay.jpg", 1, 1, ""));
  }
  return file;
}

TEST_P(MarkersTest, AFilmsCreditsAreReadFromItsTrickplaySheet) {
  store::Library lib = Library("films", true);
  const std::string layout =
      R"({"width": 160, "height": 90, "columns": 10, "count": 540, "interval_s": 10})";
  struct Case {
    std::string name;
    std::string layout;
    bool artifact;
    bool sent;
  };
  // A task needs both the layout and the recorded sheet. The good layout has 540 tiles at 10 s
  // each, which covers the film's 5400 s; a count of 0 is treated like no layout at all.
  for (const Case& c : {
           Case{"sheet", layout, true, true},
           Case{"no layout", "", true, false},
           Case{"layout without tiles", R"({"width": 160, "count": 0})", true, false},
           Case{"no artifact", layout, false, false},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from media_files"));
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from movies"));
    const std::string file = AddSheetFilm(GetPool(), Ctx(), lib.id, "Film", c.layout, c.artifact);
    farm_->sent.clear();
    auto rest = NewService()->RequestLinkedMarkers(Ctx(), {file}, "credits");
    ASSERT_TRUE(rest) << rest.error().Message();
    // A film without a usable sheet counts as handled: it is not handed back, and the reason is
    // kept in its state.
    EXPECT_TRUE(rest->empty());
    if (!c.sent) {
      EXPECT_TRUE(farm_->sent.empty());
      EXPECT_EQ(State("credits", file),
                "failed v1 0 salverin has no trickplay sheet for this file yet");
      continue;
    }
    ASSERT_EQ(farm_->sent.size(), 1u);
    const farmclient::Operation& op = farm_->sent[0];
    EXPECT_EQ(op.op, "credits.visual");
    ExpectAccepted(op);
    EXPECT_EQ(op.src_path, "/farm/sheets/" + file + "/trickplay.jpg");
    EXPECT_EQ(op.title, "Credits detection · Film (2001)");
    EXPECT_EQ(op.params, (nlohmann::json{{"sprite", nlohmann::json::parse(layout)},
                                         {"duration_s", 5400},
                                         {"min_length_s", 45}}));
    // The request is recorded with version 0. The version becomes 1 when a result or a failure is
    // stored.
    EXPECT_EQ(State("credits", file), "requested v0 0");

    // Its result: credits are stored, none clear the detected ones; both are ready.
    auto work = NewService()->Markers();
    ASSERT_TRUE(work.Store(Ctx(), "credits", file,
                           nlohmann::json{{"credits", {{"start_s", 5200}, {"end_s", 5400}}}}));
    EXPECT_EQ(Count("credits"), 1);
    EXPECT_EQ(State("credits", file), "ready v1 0");
    // A null result is a success that found nothing. It removes the credits stored just above,
    // while the state stays ready.
    ASSERT_TRUE(work.Store(Ctx(), "credits", file, nlohmann::json{{"credits", nullptr}}));
    EXPECT_EQ(Count("credits"), 0);
    EXPECT_EQ(State("credits", file), "ready v1 0");
  }
}

TEST_P(MarkersTest, AFilmWhoseCreditsTaskIsRefusedWaitsADay) {
  store::Library lib = Library("films", true);
  const std::string file = AddSheetFilm(
      GetPool(), Ctx(), lib.id, "Film",
      R"({"width": 160, "height": 90, "columns": 10, "count": 540, "interval_s": 10})", true);
  // The film's sheet comes from the "thumbnails" job, and the age of that state takes part in
  // deciding whether a failed film is offered again.
  ASSERT_TRUE(
      store::Jobs(&GetPool()).SetJobState(Ctx(), "thumbnails", file, 4, "ready", 0, std::nullopt));
  // The sheet is older than anything the test writes, so only the day decides.
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "update job_state set updated_at = now() - interval '3 days' where "
                             "kind = 'thumbnails'"));
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // With a JSON envelope its message is stored; with a body that cannot be read that way, the
  // client's own error text takes its place.
  for (const Case& c : {
           Case{"envelope",
                R"({"error": {"code": "INVALID_EXTERNAL_TASK", "message": "src_path is not )"
                R"(below the folder of a library kavrin follows"}})",
                "salverin refused the task: src_path is not below the folder of a library kavrin "
                "follows"},
           Case{"bare body", "nope", "salverin refused the task: salverin: 400 refused"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from job_state where kind = 'credits'"));
    farm_->refused = true;
    farm_->refusal = c.body;
    farm_->refusals = 0;
    auto svc = NewService();
    ASSERT_TRUE(Pass(*svc, "credits"));
    EXPECT_EQ(farm_->refusals, 1);
    EXPECT_EQ(State("credits", file), "failed v1 0 " + c.error);
    EXPECT_TRUE(Records("credits").empty());

    // The next passes leave the film alone; a day later it is offered again.
    ASSERT_TRUE(Pass(*svc, "credits"));
    // The count stays at 1 after the second pass and reaches 2 once the failure is two days old,
    // so the failed state itself is what holds the film back.
    EXPECT_EQ(farm_->refusals, 1);
    ASSERT_TRUE(GetPool().Exec(Ctx(),
                               "update job_state set updated_at = now() - interval '2 days' "
                               "where kind = 'credits'"));
    ASSERT_TRUE(Pass(*svc, "credits"));
    EXPECT_EQ(farm_->refusals, 2);
  }

  // A failure of another kind is returned for the next pass to try again.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from job_state where kind = 'credits'"));
  farm_->refused = false;
  farm_->broken = true;
  auto rest = NewService()->RequestLinkedMarkers(Ctx(), {file}, "credits");
  EXPECT_FALSE(rest);
  // The target is marked as requested before the task is submitted, and an error other than a
  // refusal leaves that mark in place instead of recording a failure.
  EXPECT_EQ(State("credits", file), "requested v0 0");
}

// The farm client as the server wires it for the job service.
class ClientFarm : public WorkflowRunner, public Operations {
 public:
  explicit ClientFarm(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Result<farmclient::RunOutcome> RunWorkflow(const base::Context& ctx, std::string_view name,
                                                   const std::vector<std::string>& ids,
                                                   int64_t priority, bool force) override {
    return c_->RunWorkflow(ctx, name, ids, priority, force);
  }
  base::Result<farmclient::Task> EnqueueOperation(const base::Context& ctx,
                                                  const farmclient::Operation& op) override {
    return c_->EnqueueOperation(ctx, op);
  }
  base::Result<std::map<std::string, farmclient::Task>> List(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return c_->List(ctx, ids);
  }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

TEST_P(MarkersTest, ASeasonTravelsTheCoordinatorsRoutesFromFingerprintsToMarkers) {
  namespace ft = farmclient::testing;
  Season season = AddSeason(Library("shows", true), "Show", 3);
  ft::Coordinator coord;
  std::mutex mu;
  nlohmann::json task;  // the submitted task, guarded by mu
  // Plays the coordinator by method and path ending. It keeps the one submitted task between
  // requests, and the lock is needed because requests are answered while the test goes on. Other
  // routes get a 404, so a call to a wrong address shows up as an error.
  coord.SetAnswer([&](base::http::ResponseWriter& w, const ft::Seen& s) {
    std::lock_guard l(mu);
    if (s.method == "POST" && s.path.ends_with("/workflows/kavrin-fingerprints/run")) {
      return ft::Reply(w, 200, R"({"queued": [], "raised": [], "skipped": []})");
    }
    if (s.method == "POST" && s.path.ends_with("/external-tasks")) {
      // Echoes the submitted task with an id and a state added, and keeps it for the later
      // listing.
      task = nlohmann::json::parse(s.body);
      task["id"] = "t1";
      task["state"] = "queued";
      return ft::Reply(w, 201, task.dump());
    }
    if (s.method == "GET" && s.path.ends_with("/external-tasks")) {
      nlohmann::json items = nlohmann::json::array();
      // Before a submission the list is empty. Afterwards the task is reported as succeeded at
      // once, with one marker for each episode that was sent, so the ids in the result are those
      // the service chose itself.
      if (!task.is_null()) {
        nlohmann::json done = task;
        done["state"] = "succeeded";
        nlohmann::json markers = nlohmann::json::array();
        for (const auto& e : task["params"]["episodes"]) {
          markers.push_back({{"id", e["id"]}, {"start_s", 10}, {"end_s", 70}, {"confidence", 1}});
        }
        done["params"] = {{"markers", markers}};
        items.push_back(done);
      }
      return ft::Reply(w, 200, nlohmann::json{{"items", items}}.dump());
    }
    ft::Reply(w, 404, R"({"error": "not found"})");
  });
  auto client = farmclient::Client::New(coord.API(), {});
  ASSERT_TRUE(client && *client) << (client ? "" : client.error().Message());
  auto farm = std::make_shared<ClientFarm>(*client);
  auto svc = NewService();
  // Replaces the fake farm set by NewService; the share map set there stays in force and is still
  // needed for the episode paths.
  svc->SetWorkflows(farm);
  svc->SetOperations(farm);

  // Finds the newest request of a method, as each pass adds to the list. Without one it returns an
  // empty request, whose body then fails to parse.
  auto last = [&](std::string_view method) {
    auto all = coord.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->method == method) return *it;
    }
    return ft::Seen{};
  };
  ASSERT_TRUE(Pass(*svc, "intros"));
  nlohmann::json run = nlohmann::json::parse(last("POST").body);
  EXPECT_EQ(run["file_ids"].size(), 3u);
  EXPECT_EQ(run["priority"], -10);
  EXPECT_EQ(run["force"], true);

  for (const std::string& f : season.files) Prints(f);
  ASSERT_TRUE(Pass(*svc, "intros"));
  nlohmann::json sent = nlohmann::json::parse(last("POST").body);
  EXPECT_EQ(sent["source"], "kavrin");
  EXPECT_EQ(sent["step_type"], "intro.match");
  EXPECT_EQ(sent["op_version"], 1);
  EXPECT_EQ(sent["priority"], -10);
  EXPECT_EQ(sent["title"], "Intro detection · Show · Season 1");
  // The match has no single source file. Its inputs are listed under the episodes, so the path
  // fields are left out of the body instead of being sent empty.
  EXPECT_FALSE(sent.contains("src_path"));
  EXPECT_FALSE(sent.contains("dst_path"));
  EXPECT_EQ(sent["params"]["episodes"].size(), 3u);

  // The next pass collects the result and stores one intro per episode.
  ASSERT_TRUE(Pass(*svc, "intros"));
  ft::Seen listed = last("GET");
  EXPECT_NE(listed.raw_query.find("source=kavrin"), std::string::npos) << listed.raw_query;
  EXPECT_EQ(Count("intros"), 3);
  EXPECT_EQ(IntroRun(season.id), "ready 3");
  // The same pass also looks for new candidates after collecting. An empty list therefore shows
  // that the finished season was not submitted again.
  EXPECT_TRUE(Records("intros").empty());
}

// Supplies the engine parameter for the TEST_P cases above; the plain test of targets and ids
// needs no store and runs once.
KAVRIN_STORE_ENGINES(MarkersTest);

}  // namespace
}  // namespace kavrin::jobs
