/*
 * Runs the trash repository on the store engines, and checks the title builder and the JSON form
 * without a database. Tests seed rows with raw SQL, call the repository, and mostly read the
 * tables back with SQL of their own, so that a wrong write can't hide behind a matching wrong
 * read. A file's state is read from retired_at, an entry's from restored_at and purged_at, and
 * pending work from jobs and job_state. The second fixture extends the first with libraries, a
 * film and a series for the queries that need titles. Steps within a test build on the rows that
 * earlier steps left, so their order matters.
 */
#include "kavrin/data/store/trash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/refusal_testing.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

// A well-formed id that no seeded row has, to tell an unknown id from a malformed one such as
// "nope". UUID(0) would give the same text, so the tests number their entries from 1.
constexpr const char* kMissingID = "00000000-0000-4000-8000-000000000000";

class TrashTest : public testing::EngineTest {
 protected:
  // The assertion returns from this helper alone: a failed statement marks the test as failed, but
  // the calling test goes on.
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Reads one column of one row, which also fits an insert with a returning clause. It uses EXPECT
  // because a fatal assertion can't return from a function that yields a value; after a failure
  // the caller gets the text as it stands.
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&out});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return out;
  }
  // Starts at -1, which count(*) can't give, so a failed read isn't mistaken for an expected 0.
  int64_t Count(std::string_view sql, const db::Args& args = {}) {
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }
  // A live file; an episode file when episode_id is given.
  std::string AddFile(std::string_view name, std::optional<std::string> episode_id = {}) {
    // The key and path come from the name: "a.mkv" gives "L:a.mkv" and "/media/a.mkv". The row is
    // live because retired_at isn't set.
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "episode_id) values ($1, 'L', 'Shows', $2, 100, $3, $4) returning id::text",
        {"L:" + std::string(name), "/media/" + std::string(name), episode_id ? "episode" : "movie",
         db::Value(episode_id)});
  }
  // False for a live file and also for a deleted row; pair it with Exists where the difference
  // matters.
  bool Retired(std::string_view file_id) {
    return Count("select count(*) from media_files where id = $1 and retired_at is not null",
                 {file_id}) == 1;
  }
  bool Exists(std::string_view file_id) {
    return Count("select count(*) from media_files where id = $1", {file_id}) == 1;
  }
  // The target is plain text: a file id, or "season:" and the season id for work on a whole
  // season.
  void AddJob(std::string_view target) {
    Exec("insert into jobs (kind, resource, target, rank) values ('probe', 'cpu', $1, 1)",
         {target});
  }
  int64_t Jobs(std::string_view target) {
    return Count("select count(*) from jobs where target = $1", {target});
  }
  // An active entry that isn't due for 30 days. The paths are fixed and needn't match the file's
  // row; deleted_at and deleted_by stay unset, so a test that needs a profile adds it.
  TrashEntry Entry(std::string id, std::string file_id) {
    TrashEntry e;
    e.id = std::move(id);
    e.file_id = std::move(file_id);
    e.library_id = "L";
    e.path = "/media/x.mkv";
    e.trash_path = "/media/.trash/x.mkv";
    e.title = "X";
    e.kind = "movie";
    e.size_bytes = 100;
    e.purge_after = base::Now() + std::chrono::hours(24 * 30);
    return e;
  }
  // The entry's state: "active", "restored", "purged" or "restored+purged".
  std::string State(std::string_view id) {
    // The case with both times set has to come first: a restored entry that was purged later would
    // otherwise read as "restored".
    return Text(
        "select case when restored_at is not null and purged_at is not null then "
        "'restored+purged' when restored_at is not null then 'restored' when purged_at is not "
        "null then 'purged' else 'active' end from media_trash where id = $1",
        {id});
  }
};

// Pads the number to the twelve digits of the last group, so 106 ends in "000000000106" and the id
// stays well formed.
std::string UUID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

TEST_P(TrashTest, TrashFileRecordsRetiresAndDropsWork) {
  Trash s(&GetPool());
  std::string show = Text("insert into shows (title, sort_title) values ('S', 's') returning id");
  std::string season = Text(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  auto episode = [&](int n) {
    return Text(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, 1, $3, 'E') returning id::text",
        {show, season, n});
  };
  std::string a = AddFile("a.mkv", episode(1));
  std::string b = AddFile("b.mkv", episode(2));
  // The deleting profile has to exist, or the insert of the entry is refused, so the test borrows
  // a user that the database already holds.
  std::string profile = Text("select id::text from users limit 1");
  AddJob(a);
  AddJob(b);
  AddJob("season:" + season);
  // A finished job leaves its state here rather than in the queue, and retiring the file must
  // clear both, or the old result would outlive the file.
  Exec("insert into job_state (kind, target, status) values ('probe', $1, 'done')", {a});

  TrashEntry e = Entry(UUID(1), a);
  // The second name holds a comma, a space and quotes, which would split or garble the list if it
  // were stored as text without escaping.
  e.sidecars = {"/media/a.en.srt", "/media/a, \"forced\".srt"};
  e.deleted_by = profile;
  auto st = s.TrashFile(Ctx(), season, e);
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_TRUE(Retired(a));
  EXPECT_FALSE(Retired(b));
  EXPECT_EQ(Jobs(a), 0);
  EXPECT_EQ(Count("select count(*) from job_state where target = $1", {a}), 0);
  EXPECT_EQ(Jobs(b), 1);
  // Episode b of the season is still live, so the season's own work stays.
  EXPECT_EQ(Jobs("season:" + season), 1);

  // Reads the columns directly instead of through GetTrash, so a field written to the wrong column
  // shows up even if the reader made the same mistake.
  std::vector<std::string> sidecars;
  std::optional<std::string> deleted_by, library_id;
  std::string file_id, path, trash_path, title, kind;
  int64_t size = 0;
  base::Time deleted_at{}, purge_after{};
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(),
                            "select file_id::text, library_id, path, trash_path, sidecars, title, "
                            "kind, size_bytes, deleted_by::text, deleted_at, purge_after from "
                            "media_trash where id = $1",
                            {e.id})
                  ->Scan({&file_id, &library_id, &path, &trash_path, &sidecars, &title, &kind,
                          &size, &deleted_by, &deleted_at, &purge_after}));
  EXPECT_EQ(file_id, a);
  EXPECT_EQ(library_id, "L");
  EXPECT_EQ(path, e.path);
  EXPECT_EQ(trash_path, e.trash_path);
  EXPECT_EQ(sidecars, e.sidecars);
  EXPECT_EQ(title, "X");
  EXPECT_EQ(kind, "movie");
  EXPECT_EQ(size, 100);
  EXPECT_EQ(deleted_by, profile);
  // Entry left deleted_at at its default, so a value within a minute of now must have been set by
  // the database. The next check allows a millisecond for a stored time coarser than the clock's.
  EXPECT_LT(std::chrono::abs(deleted_at - base::Now()), std::chrono::minutes(1));
  EXPECT_LT(std::chrono::abs(purge_after - e.purge_after), std::chrono::milliseconds(1));
  EXPECT_EQ(State(e.id), "active");

  // The last live episode file of the season goes: the season's work goes with it.
  ASSERT_TRUE(s.TrashFile(Ctx(), season, Entry(UUID(2), b)));
  EXPECT_EQ(Jobs(b), 0);
  EXPECT_EQ(Jobs("season:" + season), 0);
}

TEST_P(TrashTest, TrashFileRecordFailureKeepsEverything) {
  Trash s(&GetPool());
  std::string kept = AddFile("kept.mkv");
  // Uses up the first id with an entry that is then restored: an id stays taken whatever the state
  // of its entry.
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(1), kept)));
  ASSERT_TRUE(s.RestoreTrash(Ctx(), UUID(1)));

  struct Case {
    const char* name;
    TrashEntry entry;
  };
  std::string f = AddFile("f.mkv");
  TrashEntry unknown_profile = Entry(UUID(2), f);
  // The id is well formed, so the insert fails on the missing user and not on parsing the text.
  unknown_profile.deleted_by = kMissingID;
  std::vector<Case> cases = {
      {"entry id taken", Entry(UUID(1), f)},
      {"unknown deleting profile", unknown_profile},
  };
  // One job, added once for both cases. Each failed call must leave it in place, so work dropped
  // by the first case would show in the second as well.
  AddJob(f);
  for (const Case& c : cases) {
    auto st = s.TrashFile(Ctx(), std::nullopt, c.entry);
    ASSERT_FALSE(st) << c.name;
    // The prefix ties the failure to the insert of the entry; an error from a later step would not
    // prove what this test is about.
    EXPECT_TRUE(st.error().Message().starts_with("record trash: ")) << st.error().Message();
    EXPECT_FALSE(Retired(f)) << c.name;
    EXPECT_EQ(Jobs(f), 1) << c.name;
    // Counted by file, not by entry id: in the first case the id does exist, as the entry of the
    // other file.
    EXPECT_EQ(Count("select count(*) from media_trash where file_id = $1", {f}), 0) << c.name;
  }
}

TEST_P(TrashTest, RestoreAndPurgeFollowTheEntryStates) {
  Trash s(&GetPool());
  std::string restored = AddFile("restored.mkv");
  std::string purged = AddFile("purged.mkv");
  // A row that depends on the file. The test never deletes it itself, so its absence at the end is
  // the work of the purge.
  Exec("insert into previews (file_id, status) values ($1, 'ready')", {purged});
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(1), restored)));
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(2), purged)));

  enum Op { kRestore, kPurge };
  struct Step {
    const char* name;
    Op op;
    std::string id;
    bool ok;
    std::string state;  // of the entry afterwards
  };
  // The steps run in this order on shared rows. Entry 1 goes from active to restored to restored
  // and purged; entry 2 goes from active to purged, after which a restore must fail. Each refused
  // step repeats or follows a finished one, and its state must stay as it was. Entry 9 is never
  // recorded, and "nope" isn't a UUID: both must give ErrNotFound, not a database error.
  std::vector<Step> steps = {
      {"restore active", kRestore, UUID(1), true, "restored"},
      {"restore twice", kRestore, UUID(1), false, "restored"},
      {"purge restored", kPurge, UUID(1), true, "restored+purged"},
      {"purge restored twice", kPurge, UUID(1), false, "restored+purged"},
      {"purge active", kPurge, UUID(2), true, "purged"},
      {"restore purged", kRestore, UUID(2), false, "purged"},
      {"purge purged", kPurge, UUID(2), false, "purged"},
      {"restore unknown", kRestore, UUID(9), false, ""},
      {"purge unknown", kPurge, UUID(9), false, ""},
      {"restore malformed id", kRestore, "nope", false, ""},
      {"purge malformed id", kPurge, "nope", false, ""},
  };
  for (const Step& step : steps) {
    auto st = step.op == kRestore ? s.RestoreTrash(Ctx(), step.id) : s.PurgeTrash(Ctx(), step.id);
    if (step.ok) {
      EXPECT_TRUE(st) << step.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << step.name;
      EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << step.name << ": " << st.error().Message();
    }
    // The unknown and malformed ids have no row, and reading their state would itself fail the
    // test.
    if (!step.state.empty()) {
      EXPECT_EQ(State(step.id), step.state) << step.name;
    }
  }
  // The restored file is live again and survives the purge of its entry.
  EXPECT_TRUE(Exists(restored));
  EXPECT_FALSE(Retired(restored));
  // Purging an active entry removes the retired file row and what hangs off it.
  EXPECT_FALSE(Exists(purged));
  EXPECT_EQ(Count("select count(*) from previews where file_id = $1", {purged}), 0);
}

TEST_P(TrashTest, DeleteMissingFilesSparesLiveAndShelteredRows) {
  Trash s(&GetPool());
  std::string live = AddFile("live.mkv");
  std::string missing = AddFile("missing.mkv");
  std::string sheltered = AddFile("sheltered.mkv");
  std::string after_restore = AddFile("after-restore.mkv");
  std::string after_purge = AddFile("after-purge.mkv");
  // Retired directly with no trash entry, as a file that vanished from the share would be; the
  // next file is retired by TrashFile and keeps its active entry.
  Exec("update media_files set retired_at = now() where id = $1", {missing});
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(1), sheltered)));
  // A restored entry no longer shelters its file once indexing retires it again.
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(2), after_restore)));
  // The restore has to come before the second retirement, because it makes the file live again and
  // would undo it.
  ASSERT_TRUE(s.RestoreTrash(Ctx(), UUID(2)));
  Exec("update media_files set retired_at = now() where id = $1", {after_restore});
  // Nor does a purged one (its row came back retired).
  Exec(
      "insert into media_trash (id, file_id, path, trash_path, purge_after, purged_at) values "
      "($1, $2, 'p', 't', now(), now())",
      {UUID(3), after_purge});
  Exec("update media_files set retired_at = now() where id = $1", {after_purge});

  auto ids = s.DeleteMissingFiles(Ctx());
  ASSERT_TRUE(ids) << ids.error().Message();
  // The ids come back in no set order, so both lists are sorted before they are compared.
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> want = {missing, after_restore, after_purge};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
  EXPECT_TRUE(Exists(live));
  EXPECT_TRUE(Exists(sheltered));
  EXPECT_FALSE(Exists(missing));

  // A second run finds nothing left to delete, which is a success with an empty list; the
  // sheltered row is still passed over.
  ids = s.DeleteMissingFiles(Ctx());
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_TRUE(ids->empty());
}

TEST_P(TrashTest, FailureAfterTheFirstStatementLeavesNothing) {
  Trash s(&GetPool());
  std::string to_trash = AddFile("refused-trash.mkv");
  std::string to_restore = AddFile("refused-restore.mkv");
  std::string to_purge = AddFile("refused-purge.mkv");
  // Both entries have to be recorded before the writes are refused, since trashing a file updates
  // its row too.
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(2), to_restore)));
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(3), to_purge)));
  AddJob(to_trash);
  // Every write of these rows fails from now on, so each operation fails on its second step.
  testing::RefuseFileWrites(Database(), GetEngine());

  EXPECT_FALSE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(1), to_trash)));
  // Retired, Exists, Jobs and State just read, so they still work while writes to the file rows
  // are refused.
  EXPECT_FALSE(Retired(to_trash));
  EXPECT_EQ(Jobs(to_trash), 1);
  EXPECT_EQ(Count("select count(*) from media_trash where id = $1", {UUID(1)}), 0);

  EXPECT_FALSE(s.RestoreTrash(Ctx(), UUID(2)));
  EXPECT_EQ(State(UUID(2)), "active");
  EXPECT_TRUE(Retired(to_restore));

  EXPECT_FALSE(s.PurgeTrash(Ctx(), UUID(3)));
  EXPECT_EQ(State(UUID(3)), "active");
  EXPECT_TRUE(Exists(to_purge));
}

TEST_P(TrashTest, ListGetAndDueEntries) {
  Trash s(&GetPool());
  // One moment serves the seeds and the queries. Entry 3 is due at exactly this time, and a second
  // clock reading would blur that boundary.
  const base::Time now = base::Now();
  struct Seed {
    int id;
    std::chrono::hours deleted_ago;
    std::chrono::hours purge_in;  // from now; negative is past
    const char* state;            // "active", "restored" or "purged"
  };
  // Active entries by deletion, newest first: 2 (1 hour ago), 3 (3), 4 (4), 1 (5). By purge time:
  // 1 (2 hours past), 2 (1 past), 3 (now), while 4 is a day ahead. Entries 5 and 6 are the most
  // overdue, and 6 is the newest deletion, so they would head the lists if the state were not
  // checked.
  const std::vector<Seed> seeds = {
      {1, std::chrono::hours(5), std::chrono::hours(-2), "active"},
      {2, std::chrono::hours(1), std::chrono::hours(-1), "active"},
      {3, std::chrono::hours(3), std::chrono::hours(0), "active"},
      {4, std::chrono::hours(4), std::chrono::hours(24), "active"},
      {5, std::chrono::hours(2), std::chrono::hours(-3), "restored"},
      {6, std::chrono::hours(0), std::chrono::hours(-3), "purged"},
  };
  for (const Seed& e : seeds) {
    // Inserted by SQL because TrashFile leaves deleted_at to the database. The file ids 101 to 106
    // have no file row: an entry can stand without one, as it must after a purge has deleted the
    // file.
    Exec(
        "insert into media_trash (id, file_id, path, trash_path, sidecars, deleted_at, "
        "purge_after, restored_at, purged_at) values ($1, $2, 'p', 't', $3, $4, $5, $6, $7)",
        {UUID(e.id), UUID(100 + e.id), db::Value(std::vector<std::string>{"a.srt", "b, c.srt"}),
         now - e.deleted_ago, now + e.purge_in,
         std::string_view(e.state) == "restored" ? db::Value(now) : db::Value(),
         std::string_view(e.state) == "purged" ? db::Value(now) : db::Value()});
  }
  // A failed query gives an empty list, which would match the case that expects nothing, so the
  // failure is recorded here first.
  auto ids = [](const base::Result<std::vector<TrashEntry>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      for (const TrashEntry& e : *r) out.push_back(e.id);
    }
    return out;
  };
  struct Case {
    const char* name;
    base::Result<std::vector<TrashEntry>> got;
    std::vector<std::string> want;
  };
  // The queries run while this list is built, before the loop; that is fine because they change
  // nothing.
  std::vector<Case> cases = {
      {"active, newest deletion first",
       s.ListTrash(Ctx(), 10),
       {UUID(2), UUID(3), UUID(4), UUID(1)}},
      {"list limit", s.ListTrash(Ctx(), 2), {UUID(2), UUID(3)}},
      {"due at the moment, earliest purge first",
       s.DueTrash(Ctx(), now, 10),
       {UUID(1), UUID(2), UUID(3)}},
      {"due limit", s.DueTrash(Ctx(), now, 1), {UUID(1)}},
      {"nothing due yet", s.DueTrash(Ctx(), now - std::chrono::hours(10), 10), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.got), c.want) << c.name;

  // One entry in any state, read whole.
  auto purged = s.GetTrash(Ctx(), UUID(6));
  ASSERT_TRUE(purged) << purged.error().Message();
  EXPECT_EQ(purged->file_id, UUID(106));
  EXPECT_EQ(purged->sidecars, (std::vector<std::string>{"a.srt", "b, c.srt"}));
  EXPECT_TRUE(purged->purged_at.has_value());
  EXPECT_FALSE(purged->restored_at.has_value());
  // The seed names no library, and the null has to come back as an absent value, not as empty
  // text.
  EXPECT_FALSE(purged->library_id.has_value());
  for (const std::string& id : {std::string(kMissingID), std::string("nope")}) {
    auto r = s.GetTrash(Ctx(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << id << ": " << r.error().Message();
  }
}

// A catalogue of one film and one series with files in two libraries, for the queries that
// name files by their display title.
class TitledFilesTest : public TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    // A skip or fatal failure returns from the base SetUp alone, so without this check the seeding
    // below would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    films = Text(
        "insert into libraries (name, kind, path) values ('Films', 'movies', '/films') returning "
        "id::text");
    shows = Text(
        "insert into libraries (name, kind, path) values ('Shows', 'shows', '/shows') returning "
        "id::text");
    movie = Text(
        "insert into movies (tmdb_id, title, sort_title) values (1, 'Heat', 'heat') returning id");
    // Parents come first: Season reads the show member, and each episode needs the id of its
    // season.
    show = Text("insert into shows (title, sort_title) values ('Show', 'show') returning id");
    season3 = Season(3);
    season4 = Season(4);
    pilot = Episode(season3, 3, 7, "Pilot");
    finale = Episode(season3, 3, 8, "Finale");
    later = Episode(season4, 4, 1, "Later");
  }
  std::string Season(int n) {
    return Text("insert into seasons (show_id, season_number) values ($1, $2) returning id::text",
                {show, n});
  }
  // The season number is stored on the episode row as well as in its season, so s has to agree
  // with the season passed in.
  std::string Episode(const std::string& season, int s, int e, const char* title) {
    return Text(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, $3, $4, $5) returning id::text",
        {show, season, s, e, title});
  }
  // A live file of the library; the title columns as given.
  std::string File(const std::string& library, const std::string& path,
                   std::optional<std::string> movie_id, std::optional<std::string> episode_id,
                   std::optional<std::string> show_id = {},
                   std::optional<std::string> parsed_title = {}) {
    // Any library other than films is named "Shows". The kind follows from the episode id alone,
    // so a file with neither a film nor an episode is stored as "movie".
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "movie_id, episode_id, show_id, parsed_title) values ($1, $2, $3, $4, 10, $5, $6, $7, "
        "$8, $9) returning id::text",
        {library + ":" + path, library, library == films ? "Films" : "Shows", path,
         episode_id ? "episode" : "movie", db::Value(movie_id), db::Value(episode_id),
         db::Value(show_id), db::Value(parsed_title)});
  }

  std::string films, shows, movie, show, season3, season4, pilot, finale, later;
};

TEST_P(TitledFilesTest, DeleteCandidates) {
  Trash s(&GetPool());
  std::string heat = File(films, "/films/heat-a.mkv", movie, {});
  std::string heat_4k = File(films, "/films/heat-b.mkv", movie, {});
  std::string e7 = File(shows, "/shows/s03e07.mkv", {}, pilot, show);
  std::string e8 = File(shows, "/shows/s03e08.mkv", {}, finale);  // no series on the file row
  std::string e41 = File(shows, "/shows/s04e01.mkv", {}, later, show);
  std::string gone = File(films, "/films/heat old.mkv", movie, {});
  // A retired copy of the same film: it shares the movie id and would appear in the "movie" case
  // if retired files were not left out.
  Exec("update media_files set retired_at = now() where id = $1", {gone});

  struct Case {
    const char* kind;
    std::string id;
    std::vector<std::string> want;  // ids by path
  };
  // Wanted ids are in path order. The "show" case must include e8, whose file row names no series,
  // so the match has to go through its episode. An unknown id and a malformed one both give an
  // empty list, not an error.
  std::vector<Case> cases = {
      {"file", heat, {heat}},        {"movie", movie, {heat, heat_4k}},
      {"show", show, {e7, e8, e41}}, {"season", season3, {e7, e8}},
      {"episode", finale, {e8}},     {"movie", kMissingID, {}},
      {"season", "nope", {}},
  };
  for (const Case& c : cases) {
    auto got = s.DeleteCandidates(Ctx(), c.kind, c.id);
    ASSERT_TRUE(got) << c.kind << ": " << got.error().Message();
    std::vector<std::string> ids;
    for (const DeleteCandidate& d : *got) ids.push_back(d.id);
    EXPECT_EQ(ids, c.want) << c.kind << " " << c.id;
  }

  auto one = s.DeleteCandidates(Ctx(), "episode", pilot);
  // The result is tested before its size, so a failed query ends the test here instead of being
  // read as a list.
  ASSERT_TRUE(one && one->size() == 1);
  const DeleteCandidate& d = one->front();
  EXPECT_EQ(d.title, "Show · S03E07 Pilot");
  EXPECT_EQ(d.path, "/shows/s03e07.mkv");
  EXPECT_EQ(d.size_bytes, 10);
  EXPECT_EQ(d.kind, "episode");
  EXPECT_EQ(d.library_id, shows);
  EXPECT_EQ(d.library_path, "/shows");
  EXPECT_EQ(d.season_id, season3);
  // The series comes from the episode when the file row has none.
  auto e8_only = s.DeleteCandidates(Ctx(), "file", e8);
  ASSERT_TRUE(e8_only && e8_only->size() == 1);
  EXPECT_EQ(e8_only->front().title, "Show · S03E08 Finale");

  // The id belongs to an existing library, so the refusal can come only from the kind.
  auto bad = s.DeleteCandidates(Ctx(), "library", films);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrUnknownDeleteKind));
  EXPECT_EQ(bad.error().Message(), "unknown kind to delete");
}

TEST_P(TitledFilesTest, MissingFilesAndCounts) {
  Trash s(&GetPool());
  const base::Time now = base::Now();
  std::string live = File(films, "/films/live.mkv", movie, {});
  // No film or episode, so the title falls back to the parsed one; the file named same_time lacks
  // that too and is shown by its path.
  std::string older = File(films, "/films/older.mkv", {}, {}, {}, "Parsed");
  std::string newer = File(shows, "/shows/newer.mkv", {}, pilot, show);
  std::string same_time = File(shows, "/shows/a-same.mkv", {}, {}, {}, {});
  std::string sheltered = File(shows, "/shows/sheltered.mkv", {}, {});
  std::string restored = File(shows, "/shows/restored.mkv", {}, later, show);
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(1), sheltered)));
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(2), restored)));
  ASSERT_TRUE(s.RestoreTrash(Ctx(), UUID(2)));
  // Sets chosen times instead of now(), so the order is known. It has to run after the restore
  // above, which would make the file live again.
  auto retire = [&](const std::string& id, std::chrono::hours ago) {
    Exec("update media_files set retired_at = $2 where id = $1", {id, now - ago});
  };
  retire(older, std::chrono::hours(5));
  retire(newer, std::chrono::hours(1));
  retire(same_time, std::chrono::hours(1));
  retire(restored, std::chrono::hours(3));

  auto missing = s.MissingFiles(Ctx(), 10);
  ASSERT_TRUE(missing) << missing.error().Message();
  struct Want {
    std::string id;
    std::string title;
    std::string library_name;
  };
  // Two files were retired 1 hour ago, so the path decides: "a-same" comes before "newer". Then
  // follow the restored file at 3 hours and the oldest at 5. The sheltered file is retired too,
  // but its entry is active, so it is absent.
  std::vector<Want> want = {
      {same_time, "/shows/a-same.mkv", "Shows"},
      {newer, "Show · S03E07 Pilot", "Shows"},
      {restored, "Show · S04E01 Later", "Shows"},
      {older, "Parsed", "Films"},
  };
  // Fatal on purpose: the loop indexes the result by the expected size.
  ASSERT_EQ(missing->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*missing)[i].id, want[i].id) << i;
    EXPECT_EQ((*missing)[i].title, want[i].title) << i;
    EXPECT_EQ((*missing)[i].library_name, want[i].library_name) << i;
  }
  EXPECT_LT(std::chrono::abs(missing->back().missing_since - (now - std::chrono::hours(5))),
            std::chrono::milliseconds(1));
  auto limited = s.MissingFiles(Ctx(), 1);
  ASSERT_TRUE(limited && limited->size() == 1);

  auto counts = s.MissingCounts(Ctx());
  ASSERT_TRUE(counts) << counts.error().Message();
  // Films has one missing file; Shows has three: newer, same_time and restored. In Films, the live
  // file has the same size as the missing one, but no modification time was given for either, and
  // equal size alone doesn't make the missing one count as renamed.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{films, 1}, {shows, 3}}));
  // A library that has only live files is left out.
  Exec("update media_files set retired_at = null where id = $1", {older});
  counts = s.MissingCounts(Ctx());
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{shows, 3}}));
  EXPECT_FALSE(Retired(live));

  // A file renamed on disk: the retired row's bytes (size and time) are live again under the new
  // name in the same library, so it is no loss; in another library, or of another time, it is.
  const base::Time when = now - std::chrono::hours(48);
  std::string old_name = File(films, "/films/Old Name.mkv", {}, {});
  std::string new_name = File(films, "/films/New Name.mkv", {}, {});
  std::string elsewhere = File(shows, "/shows/Moved.mkv", {}, {});
  for (const std::string& id : {old_name, new_name, elsewhere}) {
    Exec("update media_files set size_bytes = 4242, mtime = $2 where id = $1", {id, when});
  }
  std::string touched = File(films, "/films/Touched.mkv", {}, {});
  // Same library and size as the live file, but one second off in time, so this row counts as
  // missing once it is retired.
  Exec("update media_files set size_bytes = 4242, mtime = $2 where id = $1",
       {touched, when + std::chrono::seconds(1)});
  retire(old_name, std::chrono::hours(1));
  retire(touched, std::chrono::hours(1));
  counts = s.MissingCounts(Ctx());
  ASSERT_TRUE(counts) << counts.error().Message();
  // The 1 for Films is the touched file: the oldest one was made live again above, and the renamed
  // one is covered by its new name. The three in Shows are unchanged.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{films, 1}, {shows, 3}}));
  missing = s.MissingFiles(Ctx(), 10);
  ASSERT_TRUE(missing) << missing.error().Message();
  std::vector<std::string> ids;
  for (const MissingFile& m : *missing) ids.push_back(m.id);
  EXPECT_TRUE(std::ranges::find(ids, touched) != ids.end());
  EXPECT_TRUE(std::ranges::find(ids, old_name) == ids.end());
}

TEST(DisplayTitle, PicksTheFirstKnownForm) {
  struct Case {
    const char* name;
    TitleParts parts;
    std::string want;
  };
  // A film title wins even when a series is known. Two digits are a minimum width, so 3 becomes
  // "03" while 2024 and 112 stay whole. Without the episode title the numbers are dropped as well,
  // leaving "Show", not "Show · S01E02". An empty film title is passed over like an absent one.
  std::vector<Case> cases = {
      {"film", {.movie_title = "Heat", .show_title = "Show", .path = "/p"}, "Heat"},
      {"episode",
       {.show_title = "Show",
        .season_number = 3,
        .episode_number = 7,
        .episode_title = "Pilot",
        .path = "/p"},
       "Show · S03E07 Pilot"},
      {"long numbers are not cut",
       {.show_title = "Show",
        .season_number = 2024,
        .episode_number = 112,
        .episode_title = "Daily",
        .path = "/p"},
       "Show · S2024E112 Daily"},
      {"no episode title",
       {.show_title = "Show", .season_number = 1, .episode_number = 2, .path = "/p"},
       "Show"},
      {"empty film title", {.movie_title = "", .parsed_title = "Parsed", .path = "/p"}, "Parsed"},
      {"nothing but the path", {.path = "/media/x.mkv"}, "/media/x.mkv"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayTitle(c.parts), c.want) << c.name;
}

TEST(TrashEntryJSON, LeavesOutAbsentValues) {
  TrashEntry e;
  e.id = "t";
  e.file_id = "f";
  e.path = "/p";
  e.trash_path = "/t";
  e.size_bytes = 5;
  e.deleted_at = base::FromUnix(0);
  e.purge_after = base::FromUnix(60);
  nlohmann::json j = e;
  // The text can be compared whole because nlohmann::json keeps object keys sorted. Absent
  // optional values are left out, but empty texts and the empty sidecar list stay. size_bytes is
  // written as "size", and times are written in UTC: 60 seconds after the epoch gives 00:01:00.
  EXPECT_EQ(j.dump(), R"({"deleted_at":"1970-01-01T00:00:00Z","file_id":"f","id":"t","kind":"",)"
                      R"("path":"/p","purge_after":"1970-01-01T00:01:00Z","sidecars":[],"size":5,)"
                      R"("title":"","trash_path":"/t"})");
  e.library_id = "L";
  e.deleted_by = "u";
  e.restored_at = base::FromUnix(1);
  e.purged_at = base::FromUnix(2);
  // Assigning converts the entry afresh, so j holds nothing from the first conversion.
  j = e;
  for (const char* key : {"library_id", "deleted_by", "restored_at", "purged_at"})
    EXPECT_TRUE(j.contains(key)) << key;
}

// A TEST_P body runs only for a suite that is instantiated, and a derived fixture is a suite of
// its own, so a new fixture needs its own line here.
KAVRIN_STORE_ENGINES(TrashTest);
KAVRIN_STORE_ENGINES(TitledFilesTest);

}  // namespace
}  // namespace kavrin::store
