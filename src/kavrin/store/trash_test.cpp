/*
 * Runs the trash operations against a database and checks the rows they leave behind, not just the
 * returned status. The fixture's helpers write and read tables directly through the pool, so setup
 * and checks do not depend on the operations under test. Tests that need an entry in a given state
 * mostly get there by calling TrashFile and then RestoreTrash or PurgeTrash. The JSON test at the
 * end uses no database.
 */
#include "kavrin/store/trash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/store/errors.h"
#include "kavrin/store/testing.h"

namespace kavrin::store {
namespace {

// Gives the tests the trash operations alone, without the rest of Store. As the most derived class
// it has to initialise the virtual StoreBase itself.
class Trash : public TrashOps {
 public:
  explicit Trash(DB* db) : StoreBase(db) {}
};

// Well formed as a UUID, so it fails as an unknown profile and not as malformed text.
constexpr const char* kMissingID = "00000000-0000-4000-8000-000000000000";

// A parameterised fixture: its TEST_P bodies run for the engines that the macro at the end of the
// file instantiates.
class TrashTest : public testing::EngineTest {
 protected:
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    // ASSERT_TRUE leaves only this helper, so after a failed statement the calling test is marked
    // failed but keeps running.
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&out});
    // EXPECT is used because ASSERT macros return void and cannot stand in a function that returns
    // a value.
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return out;
  }
  int64_t Count(std::string_view sql, const db::Args& args = {}) {
    // Starting at -1 keeps a failed query from passing for a count of 0.
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }
  // A live file; an episode file when episode_id is given.
  std::string AddFile(std::string_view name, std::optional<std::string> episode_id = {}) {
    // The name goes into both file_key and path, so tests give each file its own name.
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "episode_id) values ($1, 'L', 'Shows', $2, 100, $3, $4) returning id::text",
        {"L:" + std::string(name), "/media/" + std::string(name), episode_id ? "episode" : "movie",
         db::Value(episode_id)});
  }
  // False for a deleted row as well as for a live one; pair it with Exists to tell the two apart.
  bool Retired(std::string_view file_id) {
    return Count("select count(*) from media_files where id = $1 and retired_at is not null",
                 {file_id}) == 1;
  }
  bool Exists(std::string_view file_id) {
    return Count("select count(*) from media_files where id = $1", {file_id}) == 1;
  }
  void AddJob(std::string_view target) {
    Exec("insert into jobs (kind, resource, target, rank) values ('probe', 'cpu', $1, 1)",
         {target});
  }
  int64_t Jobs(std::string_view target) {
    return Count("select count(*) from jobs where target = $1", {target});
  }
  // Fills in a movie entry with a purge time 30 days ahead. The caller picks the id, while
  // sidecars and deleted_by stay empty unless a test sets them.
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
    // The combined case is tested first; otherwise an entry with both times set would read as
    // "restored". An id without a row fails the test, since Scan finds nothing.
    return Text(
        "select case when restored_at is not null and purged_at is not null then "
        "'restored+purged' when restored_at is not null then 'restored' when purged_at is not "
        "null then 'purged' else 'active' end from media_trash where id = $1",
        {id});
  }
};

// Pads n to twelve digits, so UUID(1) ends in 000000000001 and the ids are predictable and valid.
std::string UUID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// Trashes the two episode files of one season in turn, because the season's own job must outlive
// the first and go with the second.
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
  // Relies on the database already holding at least one user.
  std::string profile = Text("select id::text from users limit 1");
  AddJob(a);
  AddJob(b);
  AddJob("season:" + season);
  Exec("insert into job_state (kind, target, status) values ('probe', $1, 'done')", {a});

  TrashEntry e = Entry(UUID(1), a);
  // The comma, space and quotes in the second name check that the list survives storage as an
  // array without being split or altered.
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

  std::vector<std::string> sidecars;
  // Optionals, so that a null column could be read as absent.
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
  // The database's clock set deleted_at, so it is compared with the test's clock within a minute.
  EXPECT_LT(std::chrono::abs(deleted_at - base::Now()), std::chrono::minutes(1));
  // A small tolerance, since the database may store time more coarsely than base::Time.
  EXPECT_LT(std::chrono::abs(purge_after - e.purge_after), std::chrono::milliseconds(1));
  EXPECT_EQ(State(e.id), "active");

  // The last live episode file of the season goes: the season's work goes with it.
  ASSERT_TRUE(s.TrashFile(Ctx(), season, Entry(UUID(2), b)));
  EXPECT_EQ(Jobs(b), 0);
  EXPECT_EQ(Jobs("season:" + season), 0);
}

// Makes the insert into media_trash fail in two ways and checks that file, job and trash table are
// as before.
TEST_P(TrashTest, TrashFileRecordFailureKeepsEverything) {
  Trash s(&GetPool());
  std::string kept = AddFile("kept.mkv");
  // Restoring does not delete the entry, so UUID(1) stays taken for the first case while its file
  // is live again.
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(1), kept)));
  ASSERT_TRUE(s.RestoreTrash(Ctx(), UUID(1)));

  struct Case {
    const char* name;
    TrashEntry entry;
  };
  std::string f = AddFile("f.mkv");
  TrashEntry unknown_profile = Entry(UUID(2), f);
  unknown_profile.deleted_by = kMissingID;
  std::vector<Case> cases = {
      {"entry id taken", Entry(UUID(1), f)},
      {"unknown deleting profile", unknown_profile},
  };
  // Added once for both cases: the second sees one job only if the first left it in place.
  AddJob(f);
  for (const Case& c : cases) {
    auto st = s.TrashFile(Ctx(), std::nullopt, c.entry);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with("record trash: ")) << st.error().Message();
    EXPECT_FALSE(Retired(f)) << c.name;
    EXPECT_EQ(Jobs(f), 1) << c.name;
    // The entry under UUID(1) belongs to the other file, so it does not count here.
    EXPECT_EQ(Count("select count(*) from media_trash where file_id = $1", {f}), 0) << c.name;
  }
}

TEST_P(TrashTest, RestoreAndPurgeFollowTheEntryStates) {
  Trash s(&GetPool());
  std::string restored = AddFile("restored.mkv");
  std::string purged = AddFile("purged.mkv");
  // A dependent row, used at the end to show that purging removes it along with the file.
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
  // The order matters: each step starts from the state the earlier ones left. UUID(1) goes from
  // active to restored to restored+purged, UUID(2) from active straight to purged, and the refused
  // steps must leave the state as it was.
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
      // The message is built only when the check fails, so error() is not called on a success.
      EXPECT_TRUE(st) << step.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << step.name;
      EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << step.name << ": " << st.error().Message();
    }
    // Unknown and malformed ids have no entry to look up, so their state is left empty and
    // skipped.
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

// Sets up five files: one live, one sheltered by an active entry, and three retired without an
// active entry. Just those three may go.
TEST_P(TrashTest, DeleteMissingFilesSparesLiveAndShelteredRows) {
  Trash s(&GetPool());
  std::string live = AddFile("live.mkv");
  std::string missing = AddFile("missing.mkv");
  std::string sheltered = AddFile("sheltered.mkv");
  std::string after_restore = AddFile("after-restore.mkv");
  std::string after_purge = AddFile("after-purge.mkv");
  // Retired directly, with no trash entry at all: the plain missing file.
  Exec("update media_files set retired_at = now() where id = $1", {missing});
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(1), sheltered)));
  // A restored entry no longer shelters its file once indexing retires it again.
  ASSERT_TRUE(s.TrashFile(Ctx(), std::nullopt, Entry(UUID(2), after_restore)));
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
  // The ids come back in no set order, while comparing vectors goes position by position, so both
  // sides are sorted.
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> want = {missing, after_restore, after_purge};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
  EXPECT_TRUE(Exists(live));
  EXPECT_TRUE(Exists(sheltered));
  EXPECT_FALSE(Exists(missing));

  // A second run finds nothing left to delete, and an empty result is a success.
  ids = s.DeleteMissingFiles(Ctx());
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_TRUE(ids->empty());
}

TEST(TrashEntryJSON, LeavesOutAbsentValues) {
  TrashEntry e;
  e.id = "t";
  e.file_id = "f";
  e.path = "/p";
  e.trash_path = "/t";
  e.size_bytes = 5;
  // Fixed times make the text predictable: 0 is the start of 1970 and 60 is one minute later.
  e.deleted_at = base::FromUnix(0);
  e.purge_after = base::FromUnix(60);
  nlohmann::json j = e;
  // The keys are in alphabetical order because nlohmann::json keeps objects sorted, whatever order
  // to_json sets them in. Empty strings and the empty sidecars list are still written; only unset
  // optionals are missing.
  EXPECT_EQ(j.dump(), R"({"deleted_at":"1970-01-01T00:00:00Z","file_id":"f","id":"t","kind":"",)"
                      R"("path":"/p","purge_after":"1970-01-01T00:01:00Z","sidecars":[],"size":5,)"
                      R"("title":"","trash_path":"/t"})");
  e.library_id = "L";
  e.deleted_by = "u";
  e.restored_at = base::FromUnix(1);
  e.purged_at = base::FromUnix(2);
  // Converting again replaces the whole object, so the four keys come from this second conversion.
  j = e;
  for (const char* key : {"library_id", "deleted_by", "restored_at", "purged_at"})
    EXPECT_TRUE(j.contains(key)) << key;
}

// Without this instantiation the TEST_P bodies above would not run.
KAVRIN_STORE_ENGINES(TrashTest);

}  // namespace
}  // namespace kavrin::store
