/*
 * Drives the trash service through its public calls and checks the outcome in two places: the rows
 * of the store and the files below a media root. The fixture owns the settings, the preview
 * service and the service under test; the service holds bare pointers to the others, so it has to
 * be released before them. A test inserts its movies and files, starts a worker if files must
 * move, and then calls Make, which fixes the retention and the forgetters. Retention decides the
 * path taken: with days left an entry waits for restore, with none a background sweep purges it,
 * and the test has to wait for that thread.
 */
#include "kavrin/services/trash/trash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/store/trash_records.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/localworker/worker/server.h"
#include "kavrin/services/preview/preview.h"
#include "kavrin/services/trash/testing.h"

namespace kavrin::trash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::PutFile;

class TrashServiceTest : public store::testing::EngineTest, protected testing::MediaRoot {
 protected:
  // A skip or fatal failure inside a called function ends just that function, so it is asked for
  // after each step; without the checks the insert below would run with no usable store.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    OpenMediaRoot("kavrin-trash");
    if (HasFatalFailure()) return;
    settings_store_ = std::make_unique<store::Settings>(&GetPool());
    library_ = Text(
        "insert into libraries (name, kind, path) values ('Films', 'movie', 'Films') "
        "returning id::text");
  }
  void TearDown() override {
    // The service goes first: its destructor waits for a running sweep, which may still call a
    // forgetter that points into previews_ or need the media root.
    svc_.reset();
    previews_.reset();
    CloseMediaRoot();
  }

  // Call it once in a test, since a service made earlier would still point at the settings
  // replaced here. The retention arrives as the default of library.trash_days.
  Service& Make(int64_t days, std::vector<Forgetter> forgetters = {}) {
    settings::Settings defaults;
    defaults.library.trash_days = days;
    settings_ = std::make_unique<settings::Service>(settings_store_.get(), defaults);
    svc_ = std::make_unique<Service>(&GetPool(), &fleet_->Hub(), settings_.get(),
                                     std::move(forgetters));
    return *svc_;
  }

  // The first column of the query's row as text. A failed query marks the test as failed but lets
  // it run on with an empty string; the statement is printed to tell the many queries apart.
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&out});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return out;
  }
  int64_t Count(std::string_view sql, const db::Args& args = {}) {
    // Starts at -1 so that a failed query can't pass for a count of 0.
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }
  // The assertion leaves this helper alone; the calling test continues after a failed statement.
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  std::string AddMovie(std::string_view title) {
    // The counter gives every movie of a test its own tmdb_id, starting at 1; the title doubles as
    // sort title.
    return Text(
        "insert into movies (tmdb_id, title, sort_title) values ($1, $2, $2) returning id::text",
        {static_cast<int64_t>(++tmdb_), title});
  }
  // The file key is built from the path, so two files of one test need different paths. This adds
  // a row and nothing on disk.
  std::string AddFile(std::string_view path, const std::string& movie_id, int64_t size = 100) {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "movie_id) values ($1, $2, 'Films', $3, $4, 'movie', $5) returning id::text",
        {"L:" + std::string(path), library_, path, size, movie_id});
  }
  // An entry recorded straight into the catalogue, due at purge_after.
  std::string AddEntry(int n, base::Time purge_after) {
    // Everything follows from n: 7 gives movie M7, path Films/m7.mkv and an id ending in
    // 000000000007. No file is written, so the entry exists in the catalogue alone.
    std::string movie = AddMovie(fmt::format("M{}", n));
    std::string file = AddFile(fmt::format("Films/m{}.mkv", n), movie);
    store::TrashEntry e;
    e.id = fmt::format("00000000-0000-4000-8000-{:012d}", n);
    e.file_id = file;
    e.path = fmt::format("Films/m{}.mkv", n);
    e.trash_path = ".kavrin-trash/" + e.id + "/" + e.path;
    e.kind = "movie";
    // Both times are the same, so an entry due later also counts as deleted later; the order
    // expected of Empty rests on this.
    e.deleted_at = purge_after;
    e.purge_after = purge_after;
    auto st = store::RecordTrash(Ctx(), GetPool(), std::nullopt, e);
    EXPECT_TRUE(st) << st.error().Message();
    return e.id;
  }

  int tmdb_ = 0;
  std::string library_;
  std::unique_ptr<store::Settings> settings_store_;
  std::unique_ptr<settings::Service> settings_;
  // Set by the one test whose forgetter points into it.
  std::unique_ptr<preview::Service> previews_;
  std::unique_ptr<Service> svc_;
};

TEST_P(TrashServiceTest, DeleteMovesRecordsAndRestorePutsBack) {
  StartWorker();
  fs::path folder = root_ / "Films" / "Movie (2020)";
  PutFile(folder / "Movie.mkv", "film");
  PutFile(folder / "Movie.en.srt", "subs");
  std::string movie = AddMovie("Movie");
  std::string file = AddFile("Films/Movie (2020)/Movie.mkv", movie, 0);
  // A queued job and a finished state, so that the delete can be seen clearing both kinds of row.
  Exec("insert into jobs (kind, resource, target, rank) values ('probe', 'cpu', $1, 1)", {file});
  Exec("insert into job_state (kind, target, status) values ('probe', $1, 'done')", {file});
  Service& s = Make(30);

  auto preview = s.Preview(Ctx(), "movie", movie);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->files.size(), 1u);
  EXPECT_EQ(preview->trash_days, 30);

  auto res = s.Delete(Ctx(), "movie", movie, std::nullopt);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->deleted.size(), 1u) << (res->failed.empty() ? "" : res->failed[0].error);
  const auto& e = res->deleted[0];
  EXPECT_EQ(e.size_bytes, 4);  // the worker's size stands in for an unknown one
  EXPECT_EQ(e.sidecars, std::vector<std::string>{"Films/Movie (2020)/Movie.en.srt"});
  // The video and its subtitle were all the folder held, and the emptied folder goes with them.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(root_ / e.trash_path));

  base::Time deleted_at{}, purge_after{};
  ASSERT_TRUE(
      GetPool()
          .QueryRow(Ctx(), "select deleted_at, purge_after from media_trash where id = $1", {e.id})
          ->Scan({&deleted_at, &purge_after}));
  // 30 days of 24 hours are 720 hours, taken from the stored row and not from the returned entry.
  EXPECT_EQ(purge_after - deleted_at, std::chrono::hours(720));
  // The row is retired, not removed, which lets the restore below bring back the same id.
  EXPECT_EQ(
      Count("select count(*) from media_files where id = $1 and retired_at is not null", {file}),
      1);
  EXPECT_EQ(Count("select count(*) from jobs where target = $1", {file}), 0);
  EXPECT_EQ(Count("select count(*) from job_state where target = $1", {file}), 0);

  // The item's one file is retired by now, so no live file is left to delete.
  auto again = s.Delete(Ctx(), "movie", movie, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNothingToDelete));

  auto back = s.Restore(Ctx(), e.id);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(fs::exists(folder / "Movie.mkv"));
  EXPECT_TRUE(fs::exists(folder / "Movie.en.srt"));
  EXPECT_EQ(Count("select count(*) from media_files where id = $1 and retired_at is null", {file}),
            1);
  auto twice = s.Restore(Ctx(), e.id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), store::ErrNotFound)) << twice.error().Message();
}

TEST_P(TrashServiceTest, RestoreOntoOccupiedPathKeepsTheEntry) {
  StartWorker();
  PutFile(root_ / "Films" / "A" / "a.mkv", "a");
  std::string movie = AddMovie("A");
  AddFile("Films/A/a.mkv", movie);
  Service& s = Make(30);
  auto res = s.Delete(Ctx(), "movie", movie, std::nullopt);
  ASSERT_TRUE(res && res->deleted.size() == 1u);
  // Another file now holds the original path; putting the entry back would overwrite it.
  PutFile(root_ / "Films" / "A" / "a.mkv", "new");
  auto back = s.Restore(Ctx(), res->deleted[0].id);
  ASSERT_FALSE(back);
  EXPECT_TRUE(base::Is(back.error(), workers::ErrRestoreConflict)) << back.error().Message();
  EXPECT_EQ(Count("select count(*) from media_trash where restored_at is null"), 1);
}

TEST_P(TrashServiceTest, NoRetentionPurgesAtOnceAndForgetsDerivedFiles) {
  StartWorker();
  PutFile(root_ / "Films" / "B" / "b.mkv", "b");
  std::string movie = AddMovie("B");
  std::string file = AddFile("Films/B/b.mkv", movie);
  auto previews = preview::Service::New((dir_ / "previews").string(), std::nullopt, nullptr);
  ASSERT_TRUE(previews) << previews.error().Message();
  previews_ = std::move(*previews);
  auto paths = previews_->ArtifactPaths(file);
  ASSERT_FALSE(paths.empty());
  // One derived path stands for all of them.
  std::string derived = paths.begin()->second.front();
  PutFile(derived, "clip");
  Service& s = Make(0, {[p = previews_.get()](std::string_view id) { p->ForgetFile(id); }});

  auto res = s.Delete(Ctx(), "movie", movie, std::nullopt);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->deleted.size(), 1u);
  // The sweep runs in the background; wait for it to mark the entry.
  for (int i = 0; i < 500 && Count("select count(*) from media_trash where purged_at is not "
                                   "null") == 0;
       ++i) {
    // At most 500 pauses of 20 ms, about 10 s, so a sweep that never comes ends in a failed check
    // and not in a hang.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Count("select count(*) from media_trash where purged_at is not null"), 1);
  EXPECT_EQ(Count("select count(*) from media_files where id = $1", {file}), 0);
  EXPECT_FALSE(fs::exists(root_ / res->deleted[0].trash_path));
  svc_.reset();  // waits for the sweep to finish its forgetting
  // Looked at last, because the purge mark can be visible in the store while the forgetter is
  // still at work.
  EXPECT_FALSE(fs::exists(derived));
}

TEST_P(TrashServiceTest, EmptyWithoutWorkerFailsEntriesAndForgetsEveryMissingRow) {
  // Neither entry is due for a day or more; Empty takes them regardless of their purge time. No
  // worker is started, so both must fail.
  std::string a = AddEntry(1, base::Now() + 24h);
  std::string b = AddEntry(2, base::Now() + 48h);
  std::string old_missing = AddFile("Films/old.mkv", AddMovie("Old"));
  std::string new_missing = AddFile("Films/new.mkv", AddMovie("New"));
  std::string live = AddFile("Films/live.mkv", AddMovie("Live"));
  Exec("update media_files set retired_at = $2 where id = $1",
       {old_missing, base::Now() - std::chrono::hours(24 * 8)});
  // Gone from disk a minute ago: emptying forgets it as well.
  Exec("update media_files set retired_at = $2 where id = $1",
       {new_missing, base::Now() - std::chrono::minutes(1)});
  std::vector<std::string> forgotten;
  Service& s = Make(30, {[&](std::string_view id) { forgotten.emplace_back(id); }});

  EXPECT_FALSE(s.Delete(Ctx(), "movie", AddMovie("none"), std::nullopt));
  auto out = s.Empty(Ctx());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->purged, 0);
  ASSERT_EQ(out->failed.size(), 2u);
  for (const auto& f : out->failed) EXPECT_EQ(f.error, "no worker connected");
  EXPECT_EQ(out->failed[0].id, b);  // newest deletion first
  EXPECT_EQ(out->forgotten, 2);
  // The order in which files are forgotten isn't part of what is checked.
  std::sort(forgotten.begin(), forgotten.end());
  std::vector<std::string> want{old_missing, new_missing};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(forgotten, want);
  EXPECT_EQ(
      Count("select count(*) from media_files where id in ($1, $2)", {old_missing, new_missing}),
      0);
  EXPECT_EQ(Count("select count(*) from media_files where id = $1", {live}), 1);
  // The trashed files stay sheltered by their open entries.
  EXPECT_EQ(Count("select count(*) from media_trash where purged_at is null"), 2);
  (void)a;
}

TEST_P(TrashServiceTest, SweepPurgesAHundredOldestFirst) {
  StartWorker();
  base::Time start = base::Now() - 1000h;
  // Insertion runs against the due times: entry 1 is due at start + 150 h, entry 150 at start + 1
  // h. All lie in the past, and a sweep in insertion order would leave the wrong ones.
  for (int i = 0; i < 150; ++i) AddEntry(i + 1, start + std::chrono::hours(150 - i));
  Service& s = Make(30);
  // The default batch is 100, so this takes the entries due from start + 1 h to start + 100 h and
  // leaves those from 101 h to 150 h.
  EXPECT_EQ(s.Sweep(Ctx()), 100);
  // The 50 entries left are those due last.
  EXPECT_EQ(Count("select count(*) from media_trash where purged_at is null and purge_after > $1",
                  {start + std::chrono::hours(100)}),
            50);
  EXPECT_EQ(Count("select count(*) from media_trash where purged_at is null"), 50);
  EXPECT_EQ(s.Sweep(Ctx()), 50);
  // Purged entries aren't picked up again.
  EXPECT_EQ(s.Sweep(Ctx()), 0);
}

KAVRIN_STORE_ENGINES(TrashServiceTest);

}  // namespace
}  // namespace kavrin::trash
