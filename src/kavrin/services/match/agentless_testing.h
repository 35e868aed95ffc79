// For the tests of the matchers that need no agent: a catalogue on either engine, a media share
// in a temporary folder read by a real media worker through the real tunnel, and an agent that
// knows no title at all.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kavrin/data/store/testing.h"
#include "kavrin/localworker/worker/testing.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/metadata/agents.h"

namespace kavrin::match::agentless {

namespace fs = std::filesystem;

// An agent that is available and knows nothing.
class Unknowing : public metadata::Agent {
 public:
  // The registry built in SetUp is told to select this same string, so the two must change
  // together or the selection no longer names this agent.
  std::string ID() const override { return "kavrin-own"; }
  std::string Name() const override { return "TMDB (your key)"; }
  bool Remote() const override { return true; }
  metadata::Availability Available() const override { return {true, ""}; }
  base::Result<std::string> Certification(const base::Context&, std::string_view, int64_t,
                                          std::string_view) override {
    // ErrNotFound is an answer, not a failure: the enrichment passes store an empty result for it
    // and move on, where another error would be logged and count towards ending the pass.
    return metadata::ErrNotFound.ToError();
  }
  base::Result<metadata::FoundIDs> FindByIMDB(const base::Context&, std::string_view) override {
    return metadata::FoundIDs{};
  }
  // Zero stands for no match, so FindTV goes on from a TheTVDB id to the title search.
  base::Result<int64_t> FindShowByTVDB(const base::Context&, int64_t) override { return 0; }
  base::Result<metadata::Movie> Movie(const base::Context&, int64_t) override {
    return metadata::ErrNotFound.ToError();
  }
  base::Result<std::vector<metadata::Candidate>> SearchMovies(const base::Context&,
                                                              std::string_view, int) override {
    return std::vector<metadata::Candidate>{};
  }
  base::Result<std::vector<metadata::Candidate>> SearchShows(const base::Context&, std::string_view,
                                                             int) override {
    // An empty list is a successful search. When the file name gives a year, FindTV searches once
    // more without it before it reports no show.
    return std::vector<metadata::Candidate>{};
  }
  base::Result<metadata::Season> Season(const base::Context&, int64_t, int64_t) override {
    return metadata::ErrNotFound.ToError();
  }
  base::Result<metadata::Show> Show(const base::Context&, int64_t) override {
    return metadata::ErrNotFound.ToError();
  }
};

// Builds a matcher over a real catalogue. A test that needs the media share calls StartWorker, or
// EmptyHub for a hub without a worker, then puts files on the share with Write and rows in the
// catalogue with Library and File, and runs Match on the id that File gave.
class Fixture : public store::testing::EngineTest, protected worker::testing::FleetWorker {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal failure or a skip only returns from the function it happens in, so each step is
    // checked here before the next one relies on it.
    if (IsSkipped() || HasFatalFailure()) return;
    OpenWorkerFolder("kavrin-agentless");
    if (HasFatalFailure()) return;
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    std::vector<std::unique_ptr<metadata::Agent>> agents;
    // The agents are pushed one by one because a braced list would have to copy the unique_ptrs.
    agents.push_back(std::make_unique<Unknowing>());
    agents.push_back(metadata::NewLocalAgent());
    registry_ = std::make_unique<metadata::Registry>(
        metadata::RegistrySources{.selected = [] { return std::string("kavrin-own"); }},
        std::move(agents));
    service_ = std::make_unique<Service>(Repos{.files = store_->files,
                                               .libraries = store_->libraries,
                                               .titles = store_->titles,
                                               .features = store_->features,
                                               .lookups = store_->lookups},
                                         registry_.get(), &tracker_);
  }
  // GoogleTest calls this even when SetUp returned early, so it can run before the folder or the
  // matcher exists.
  void TearDown() override { CloseFleetWorker(); }

  // Starts a media worker on the share and connects it to the matcher's hub.
  void StartWorker() {
    // A hub opened earlier is kept, so a test can match with no worker first and connect one to
    // the same hub later.
    if (!fleet_) EmptyHub();
    if (HasFatalFailure()) return;
    FleetWorker::StartWorker();
  }
  // A hub with no worker connected.
  void EmptyHub() {
    OpenFleet();
    if (HasFatalFailure()) return;
    service_->SetWorkers(fleet_->SharedHub());
  }

  // Writes a file of the share (its path relative to the share).
  void Write(const std::string& rel, const std::string& body) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps the bytes of the body as given. The temporary stream closes at the end of
    // the statement, so the whole file is on disk when Write returns.
    std::ofstream(p, std::ios::binary) << body;
  }

  std::string Library(const std::string& name, const std::string& kind) {
    auto lib = store_->libraries.CreateLibrary(Ctx(), name, kind, name, {}, {});
    // The message is evaluated only when the expectation fails, so error() is not read from a
    // successful result. The failure is not fatal, and the caller then gets an empty id.
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib ? lib->id : "";
  }

  // Adds a pending file and gives its id.
  std::string File(const std::string& library_id, const std::string& library_kind,
                   const std::string& path, const std::string& kind = "episode",
                   std::optional<std::string> parent_folder = std::nullopt,
                   std::optional<base::Time> mtime = std::nullopt) {
    // The key joins library and path, so "a" and "Show/x.mkv" give "a:Show/x.mkv", and the same
    // path in two libraries makes two files.
    store::FileUpsert f{.file_key = library_id + ":" + path,
                        .library_id = library_id,
                        .library_name = "Clips",
                        .library_kind = library_kind,
                        .path = path,
                        .size_bytes = 1000,
                        .kind = kind,
                        .parent_folder = std::move(parent_folder)};
    f.mtime = mtime;
    auto r = store_->files.UpsertFile(Ctx(), f);
    EXPECT_TRUE(r) << r.error().Message();
    std::string id;
    // The id is read back through the key just written, as text so that it scans into a string.
    auto st =
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id});
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }

  store::MediaFile Get(const std::string& id) {
    auto f = store_->files.GetFile(Ctx(), id);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : store::MediaFile{};
  }

  // The row is read anew for each call, so changes a test made to it after File are seen by the
  // matcher.
  Service::Outcome Match(const std::string& id) { return service_->MatchFile(Ctx(), Get(id)); }

  store::Episode EpisodeOf(const Service::Outcome& out) {
    if (!out.result.episode_id) {
      // The ASSERT macros need a function that returns void, so the failure is added by hand, with
      // the matcher's note to tell why there is no episode.
      ADD_FAILURE() << "no episode: " << out.result.note;
      return {};
    }
    auto e = store_->titles.GetEpisode(Ctx(), *out.result.episode_id);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : store::Episode{};
  }
  store::Show ShowOf(const Service::Outcome& out) {
    // The show id is set before the episode is looked for, so this can succeed on an outcome for
    // which EpisodeOf fails.
    if (!out.result.show_id) {
      ADD_FAILURE() << "no show: " << out.result.note;
      return {};
    }
    auto s = store_->titles.GetShow(Ctx(), *out.result.show_id);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : store::Show{};
  }
  std::string SeasonName(const store::Episode& e) {
    // The name may be null in the table; it is then given as an empty string.
    std::optional<std::string> name;
    auto st = GetPool()
                  .QueryRow(Ctx(), "select name from seasons where id = $1", {e.season_id})
                  ->Scan({&name});
    EXPECT_TRUE(st) << st.error().Message();
    return name.value_or("");
  }

  // Members are destroyed in reverse order: the service goes first, while the registry and the
  // tracker it holds pointers to still exist.
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<metadata::Registry> registry_;
  progress::Tracker tracker_;
  std::unique_ptr<Service> service_;
};

}  // namespace kavrin::match::agentless
