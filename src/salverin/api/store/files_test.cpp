/*
 * Runs the file store against a real database and checks both what its calls return and what the
 * columns then hold. The fixture seeds libraries and scans, Walked and Probed build records in
 * memory, and Put and Get carry them through Upsert and GetByID. Raw SQL serves where the store
 * has no call for it, such as reading changed_scan_id or setting a fixed retirement time. Several
 * tests build on the rows left by their own earlier steps, so the order of those steps matters.
 * The few places where the database dialects differ branch on Sqlite().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

using testing::At;

// A whole second on purpose: adding 700 ms to it still gives the same stored time, while adding
// one second gives another.
const base::Time kT0 = At("2024-05-01T10:00:00Z");

// A pool that counts the statements and transactions it is asked for, then hands them on.
class CountingPool : public kdb::Pool {
 public:
  // Keeps a reference only, so the inner pool must outlive this one.
  explicit CountingPool(kdb::Pool& inner) : inner_(inner) {}
  int Calls() const { return calls_; }

  base::Result<kdb::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                     const kdb::Args& args) override {
    // Counted before the call is handed on, so a statement that fails is counted too.
    ++calls_;
    return inner_.Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<kdb::Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                 const kdb::Args& args) override {
    ++calls_;
    return inner_.Query(ctx, sql, args);
  }
  std::unique_ptr<kdb::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                     const kdb::Args& args) override {
    ++calls_;
    return inner_.QueryRow(ctx, sql, args);
  }
  std::unique_ptr<kdb::BatchResults> SendBatch(const base::Context& ctx,
                                               const kdb::Batch& batch) override {
    // A batch counts once, however many statements it holds.
    ++calls_;
    return inner_.SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<kdb::Tx>> Begin(const base::Context& ctx) override {
    // Only the opening of the transaction is counted. Its statements go through the inner pool's
    // Tx and pass this counter by, which is enough to tell whether the database was touched at
    // all.
    ++calls_;
    return inner_.Begin(ctx);
  }
  // Does nothing, so a store that closes its pool leaves the wrapped one open for its other users.
  void Close() override {}

 private:
  kdb::Pool& inner_;
  // Atomic, so calls from several threads are counted without a race.
  std::atomic<int> calls_{0};
};

// Gives each test libraries L and L2 and the completed scans S1, S2 and S3 of L. By default the
// records come from S1, so a later scan's traces can be told from the first one's.
class FilesTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is looked
    // for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* lib : {"L", "L2"}) {
      Exec(
          "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ($1, $1, '/m', "
          "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
          {lib});
    }
    for (const char* scan : {"S1", "S2", "S3"}) {
      Scan s;
      s.id = scan;
      s.root = "/m";
      s.library_id = "L";
      s.state = kScanCompleted;  // a library walks one scan at a time
      s.created_at = s.updated_at = kT0;
      ASSERT_TRUE(S().scans->Insert(Ctx(), s));
    }
  }

  FileStore& Files() { return *S().files; }
  // ASSERT_TRUE leaves only this helper: a failed statement marks the test as failed, but the
  // test's next line still runs.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Reads a single text column. NULL comes back as "<null>", which keeps it apart from a stored
  // empty string.
  std::string Text(const std::string& sql, const kdb::Args& args = {}) {
    std::optional<std::string> s;
    auto st = Pool().QueryRow(Ctx(), sql, args)->Scan({&s});
    EXPECT_TRUE(st) << st.error().Message();
    return s.value_or("<null>");
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a query that fails cannot look like a count of 0.
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, {})->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }

  // A walked file of library L seen by scan S1, without probe data.
  static File Walked(const std::string& id, const std::string& path, int64_t size = 100) {
    File f;
    f.id = id;
    f.scan_id = "S1";
    f.first_seen_scan_id = "S1";
    f.library_id = "L";
    f.rel_path = path;
    f.size = size;
    f.mtime = kT0;
    f.created_at = kT0;
    // The inode stays 0 and the sidecars absent, which mean "not reported": an upsert of this
    // record over a probed row keeps the stored inode and list.
    return f;
  }
  // The same size and times as Walked gives by default, so a plain walk of the path after this one
  // counts as unchanged. The probe columns, inode and sidecars are filled so that a test can see
  // whether they survive.
  static File Probed(const std::string& id, const std::string& path) {
    File f = Walked(id, path);
    f.container = "matroska,webm";
    f.duration_s = 60.5;
    f.media_info_json = R"({"streams":2})";
    f.video_codec = "h264";
    f.audio_codec = "aac";
    f.width = 1920;
    f.height = 1080;
    f.inode = 42;
    f.sidecars = std::vector<Sidecar>{{"a.en.srt", 10, 1714557600}};
    return f;
  }
  void Put(const File& f) {
    auto st = Files().Upsert(Ctx(), f);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Finds live and retired rows alike. On an error or an unknown id it records a failure and gives
  // an empty File, so the caller's checks go on without reading an empty optional.
  File Get(const std::string& id) {
    auto f = Files().GetByID(Ctx(), id);
    EXPECT_TRUE(f && *f) << (f ? "no file " + id : f.error().Message());
    return f && *f ? **f : File{};
  }
  // Keeps the order of the result, so comparing with a list checks the sorting as well as the
  // members.
  std::vector<std::string> Paths(const base::Result<std::vector<File>>& files) {
    EXPECT_TRUE(files) << files.error().Message();
    std::vector<std::string> out;
    if (files) {
      for (const File& f : *files) out.push_back(f.rel_path);
    }
    return out;
  }
};

// Each case stores a probed file from S1, then upserts a walk of the same path by S2 with one
// thing changed. The last seen scan moves to S2 every time; the probe columns and the changing
// scan depend on size and time alone.
TEST_P(FilesTest, UpsertKeepsOrReplacesWhatTheWalkAndProbeSaw) {
  struct Case {
    const char* name;
    std::function<void(File&)> change;  // applied to a walk of the same file by scan S2
    bool probe_kept;
    const char* changed_scan;
    uint64_t inode;
    const char* sidecars;  // the stored column
  };
  // Times are compared as stored, to the second: 10:00:00.700 is still 10:00:00, so the probe
  // stays and S1 remains the changing scan. 10:00:01 or a size of 200 clears the probe and makes
  // it S2.
  const Case cases[] = {
      {"unchanged walk", [](File&) {}, true, "S1", 42,
       R"([{"mtime":1714557600,"name":"a.en.srt","size":10}])"},
      {"same second", [](File& f) { f.mtime += std::chrono::milliseconds(700); }, true, "S1", 42,
       R"([{"mtime":1714557600,"name":"a.en.srt","size":10}])"},
      {"new size", [](File& f) { f.size = 200; }, false, "S2", 42,
       R"([{"mtime":1714557600,"name":"a.en.srt","size":10}])"},
      {"new time", [](File& f) { f.mtime += std::chrono::seconds(1); }, false, "S2", 42,
       R"([{"mtime":1714557600,"name":"a.en.srt","size":10}])"},
      {"new inode, empty sidecars",
       [](File& f) {
         // Known values replace the stored ones: inode 7 takes the place of 42, and a list that is
         // present but empty is written as "[]". Neither counts as a change of content.
         f.inode = 7;
         f.sidecars = std::vector<Sidecar>{};
       },
       true, "S1", 7, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM files");
    Put(Probed("F", "Films/a.mkv"));
    // Another id than the stored row's: Get("F") below succeeds only because the upsert keeps the
    // first id.
    File walk = Walked("other-id", "Films/a.mkv");
    walk.scan_id = "S2";
    walk.first_seen_scan_id = "S2";
    c.change(walk);
    Put(walk);

    File f = Get("F");
    EXPECT_EQ(f.scan_id, "S2");
    EXPECT_EQ(f.first_seen_scan_id, "S1");
    EXPECT_EQ(f.size, walk.size);
    EXPECT_EQ(f.inode, c.inode);
    // Read by SQL because File has no field for this column.
    EXPECT_EQ(Text("SELECT changed_scan_id FROM files WHERE id = 'F'"), c.changed_scan);
    EXPECT_EQ(Text("SELECT sidecars FROM files WHERE id = 'F'"), c.sidecars);
    // The walk itself carries no probe data, so the values expected here can come only from the
    // stored row.
    if (c.probe_kept) {
      EXPECT_EQ(f.container, "matroska,webm");
      EXPECT_EQ(f.duration_s, 60.5);
      EXPECT_EQ(f.media_info_json, R"({"streams":2})");
      EXPECT_EQ(f.video_codec, "h264");
      EXPECT_EQ(f.audio_codec, "aac");
      EXPECT_EQ(f.width, 1920);
      EXPECT_EQ(f.height, 1080);
    } else {
      EXPECT_EQ(f.container, "");
      EXPECT_EQ(f.duration_s, 0);
      EXPECT_EQ(f.media_info_json, "");
      EXPECT_EQ(f.video_codec, "");
      EXPECT_EQ(f.audio_codec, "");
      EXPECT_EQ(f.width, 0);
      EXPECT_EQ(f.height, 0);
    }
  }

  // A probe result of an unchanged file replaces the stored one.
  File probe = Probed("x", "Films/a.mkv");
  // The last case left the row with size 100 and time kT0, and Probed repeats both. The content
  // therefore counts as unchanged, and the new findings are written while S1 stays the changing
  // scan.
  probe.scan_id = "S3";
  probe.container = "mp4";
  probe.video_codec = "hevc";
  Put(probe);
  File f = Get("F");
  EXPECT_EQ(f.container, "mp4");
  EXPECT_EQ(f.video_codec, "hevc");
  EXPECT_EQ(Text("SELECT changed_scan_id FROM files WHERE id = 'F'"), "S1");
}

TEST_P(FilesTest, RetiredPathComesBackWithItsIdentity) {
  File first = Probed("F", "Films/a.mkv");
  // Earlier than the kT0 that the second sighting brings, so a created_at overwritten on return
  // would show.
  first.created_at = At("2024-04-01T08:00:00Z");
  Put(first);
  ASSERT_TRUE(Files().SetSignature(Ctx(), "F", "sig-1", 3));
  ASSERT_TRUE(Files().SetRoles(Ctx(), {{"F", "duplicate", "g1", "K", "same film"}}));
  auto n = Files().SoftDelete(Ctx(), {"F"});
  ASSERT_TRUE(n && *n == 1);
  ASSERT_TRUE(Get("F").deleted_at);

  File again = Walked("new-id", "Films/a.mkv");
  again.scan_id = "S2";
  again.created_at = kT0;
  Put(again);
  // Still one row: the retired one was revived, not joined by a second with the id "new-id".
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 1);
  File f = Get("F");
  EXPECT_FALSE(f.deleted_at);
  EXPECT_EQ(f.created_at, At("2024-04-01T08:00:00Z"));
  EXPECT_EQ(f.role, "duplicate");
  EXPECT_EQ(f.group_key, "g1");
  EXPECT_EQ(f.keeper_id, "K");
  // The walk brought content version 1 and no signature, so 3 and "sig-1" show that an upsert
  // leaves both alone on a row that exists.
  EXPECT_EQ(f.content_version, 3);
  EXPECT_EQ(f.signature, "sig-1");
}

TEST_P(FilesTest, ConcurrentUpsertsOfOnePathMakeOneRow) {
  constexpr int kWriters = 8;
  std::atomic<int> failures{0};
  {
    // The enclosing block is the barrier: the jthreads join when the vector is destroyed at its
    // end, so the checks after it see the work of all eight writers.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Failures are counted instead of asserted here, since a fatal assertion would leave only
        // this lambda. The index is captured by value because the loop goes on changing it.
        if (!Files().Upsert(Ctx(), Walked("id-" + std::to_string(i), "Films/a.mkv"))) ++failures;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 1);
}

TEST_P(FilesTest, UpsertRefusesAFileWithoutLibrary) {
  File f = Walked("F", "a.mkv");
  f.library_id = "";
  // Tried twice because rows without a library would not collide on the unique key, and a repeat
  // could then add yet another row.
  for (int i = 0; i < 2; ++i) {
    auto st = Files().Upsert(Ctx(), f);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrFileNoLibrary));
    EXPECT_EQ(st.error().Message(), "upsert file: file has no library id");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 0);
}

TEST_P(FilesTest, LookupsAndRecordShape) {
  // F is live in L, G is retired in L, and H has the same path as F but lies in L2, so a lookup
  // that ignored the library would mix up F and H.
  Put(Probed("F", "Films/a.mkv"));
  Put(Walked("G", "Films/b.mkv"));
  File other = Walked("H", "Films/a.mkv");
  other.library_id = "L2";
  Put(other);
  ASSERT_TRUE(Files().SoftDelete(Ctx(), {"G"}));

  auto none = Files().GetByID(Ctx(), "nope");
  // An unknown id is a success with an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto by_path = Files().GetByPath(Ctx(), "L2", "Films/a.mkv");
  ASSERT_TRUE(by_path && *by_path);
  EXPECT_EQ((*by_path)->id, "H");
  auto paths = Files().GetByPaths(Ctx(), "L", {"Films/a.mkv", "Films/b.mkv", "Films/c.mkv"});
  ASSERT_TRUE(paths) << paths.error().Message();
  // The path without a row, c.mkv, has no entry in the map.
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ(paths->at("Films/a.mkv").id, "F");
  EXPECT_TRUE(paths->at("Films/b.mkv").deleted_at);  // retired rows too
  auto many = Files().GetManyByIDs(Ctx(), "L", {"F", "G", "H"});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 2u);  // H lies in another library

  auto newest = Files().NewestCreatedAt(Ctx(), "L");
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, kT0);
  // No library has this id; the answer is the zero time and still a success.
  newest = Files().NewestCreatedAt(Ctx(), "empty");
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, base::Time{});

  File f = Get("F");
  EXPECT_EQ(f.role, "original");
  EXPECT_EQ(f.content_version, 1);
  ASSERT_TRUE(f.sidecars);
  EXPECT_EQ(*f.sidecars, (std::vector<Sidecar>{{"a.en.srt", 10, 1714557600}}));
  nlohmann::ordered_json j = f;
  EXPECT_EQ(j["sidecars"][0]["name"], "a.en.srt");
  EXPECT_EQ(j["inode"], 42);
  EXPECT_FALSE(j.contains("deleted_at"));
  EXPECT_FALSE(j.contains("signature"));
  j = Get("G");
  EXPECT_FALSE(j.contains("sidecars"));
  EXPECT_FALSE(j.contains("inode"));
  EXPECT_TRUE(j.contains("deleted_at"));

  // Sidecars that do not decode read as none; content version 0 reads as 1.
  Exec("UPDATE files SET sidecars = 'not json', content_version = 0 WHERE id = 'F'");
  f = Get("F");
  EXPECT_FALSE(f.sidecars);
  EXPECT_EQ(f.content_version, 1);
}

TEST_P(FilesTest, LibraryPagesHoldLiveFilesByPath) {
  // Put out of path order, so the sorted pages cannot come from the order of insertion.
  for (const char* path : {"c.mkv", "a.mkv", "b.mkv", "d.mkv"}) {
    Put(Probed(std::string("id-") + path, path));
  }
  // "0.mkv" sorts before the others, so it would head the first page if rows of another library
  // leaked in.
  File elsewhere = Walked("other", "0.mkv");
  elsewhere.library_id = "L2";
  Put(elsewhere);
  ASSERT_TRUE(Files().SoftDelete(Ctx(), {"id-b.mkv"}));

  struct Case {
    int64_t limit, offset;
    std::vector<std::string> paths;
  };
  // The live paths of L are a, c and d, as b is retired. Limit 2 gives a and c from offset 0 and
  // only d from offset 2; offset 5 lies past the end and gives no files, yet the total stays 3.
  for (const Case& c :
       std::vector<Case>{{2, 0, {"a.mkv", "c.mkv"}}, {2, 2, {"d.mkv"}}, {10, 5, {}}}) {
    auto page = Files().ListByLibrary(Ctx(), "L", c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->total, 3) << c.offset;
    std::vector<std::string> paths;
    for (const File& f : page->files) paths.push_back(f.rel_path);
    EXPECT_EQ(paths, c.paths) << c.limit << "/" << c.offset;
  }
  // The page carries the probe's findings.
  auto first = Files().ListByLibrary(Ctx(), "L", 1, 0);
  ASSERT_TRUE(first && first->files.size() == 1);
  EXPECT_EQ(first->files[0].media_info_json, R"({"streams":2})");
  auto none = Files().ListByLibrary(Ctx(), "nope", 10, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->files.empty());
}

TEST_P(FilesTest, EmptyListsRunNoStatement) {
  CountingPool counting(Pool());
  // The counter lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // counter is declared before the store and therefore outlives it.
  std::shared_ptr<kdb::Pool> shared(&counting, [](kdb::Pool*) {});
  Store s = New(shared);
  auto paths = s.files->GetByPaths(Ctx(), "L", {});
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  auto many = s.files->GetManyByIDs(Ctx(), "L", {});
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->empty());
  // value_or(-1) turns an error into a value that cannot pass for the expected 0.
  EXPECT_EQ(s.files->HardDelete(Ctx(), {}).value_or(-1), 0);
  EXPECT_EQ(s.files->SoftDelete(Ctx(), {}).value_or(-1), 0);
  EXPECT_TRUE(s.files->SetRoles(Ctx(), {}));
  auto events = s.file_events->ListSince(Ctx(), "kavrin", 0, {}, 10);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  // Begin is counted as well, so this also shows that an empty SetRoles opens no transaction.
  EXPECT_EQ(counting.Calls(), 0);
  // The counter does count.
  ASSERT_TRUE(s.files->GetByPaths(Ctx(), "L", {"x"}));
  EXPECT_EQ(counting.Calls(), 1);
}

TEST_P(FilesTest, LongListsAreSplitIntoStatementsTheEnginesTake) {
  // Must equal the 50000 written in the SQL below, which lets the database make the rows f1 to
  // f50000 itself; the count after it checks that they agree.
  constexpr int kN = 50000;
  Exec(
      "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) WITH "
      "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) SELECT 'f' || "
      "i, 'S1', 'L', 'p/' || i, i, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' FROM n");
  ASSERT_EQ(Count("SELECT count(*) FROM files"), kN);
  if (!Sqlite()) Exec("ANALYZE files");  // as the server's autovacuum would after such a load
  std::vector<std::string> ids, paths;
  for (int i = 1; i <= kN; ++i) {
    ids.push_back("f" + std::to_string(i));
    paths.push_back("p/" + std::to_string(i));
  }
  auto many = Files().GetManyByIDs(Ctx(), "L", ids);
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(many->size(), static_cast<size_t>(kN));
  auto by_path = Files().GetByPaths(Ctx(), "L", paths);
  ASSERT_TRUE(by_path) << by_path.error().Message();
  EXPECT_EQ(by_path->size(), static_cast<size_t>(kN));
  // Checks that a path near the end of the list is still paired with its own row after the split.
  EXPECT_EQ(by_path->at("p/49999").id, "f49999");
  // The count covers the whole list, not just one statement's share. Retiring comes before the
  // hard delete because retired rows stay in the table and are still there to remove.
  auto soft = Files().SoftDelete(Ctx(), ids);
  ASSERT_TRUE(soft) << soft.error().Message();
  EXPECT_EQ(*soft, kN);
  auto hard = Files().HardDelete(Ctx(), ids);
  ASSERT_TRUE(hard) << hard.error().Message();
  EXPECT_EQ(*hard, kN);
}

TEST_P(FilesTest, RetireUnseenKeepsToTheFolder) {
  // "Films" equals the folder itself and "Films2/b.mkv" shares its letters without the "/", the
  // two edges of the scope rule.
  const std::vector<std::string> unseen = {"Films", "Films/a.mkv", "Films/sub/b.mkv",
                                           "Films2/b.mkv", "Other/c.mkv"};
  for (size_t i = 0; i < unseen.size(); ++i) Put(Walked("u" + std::to_string(i), unseen[i]));
  File seen = Walked("seen", "Films/seen.mkv");
  seen.scan_id = "S2";
  Put(seen);
  Put(Walked("old", "Films/old.mkv"));
  ASSERT_TRUE(Files().SoftDelete(Ctx(), {"old"}));
  // A fixed past time replaces the one SoftDelete wrote, so retiring the row again would be
  // visible at the end.
  Exec("UPDATE files SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = 'old'");

  struct Case {
    const char* folder;
    std::vector<std::string> retired;
  };
  // The cases run in order on the same rows. "Films" retires three files and finds none the second
  // time; the empty folder then covers the whole library and takes the two that are left. In a
  // LIKE pattern "_" would match any character, so "Film_" would have found "Films".
  const Case cases[] = {
      {"Film_", {}},  // compared literally, not as a pattern
      {"Films", {"Films", "Films/a.mkv", "Films/sub/b.mkv"}},
      {"Films", {}},
      {"", {"Films2/b.mkv", "Other/c.mkv"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("folder ") + c.folder);
    // Asked before RetireUnseen, which retires the very files this call lists.
    EXPECT_EQ(Paths(Files().VanishedBeforeScan(Ctx(), "L", "S2", c.folder)), c.retired);
    auto ids = Files().RetireUnseen(Ctx(), "L", "S2", c.folder);
    ASSERT_TRUE(ids) << ids.error().Message();
    std::vector<std::string> got;
    for (const std::string& id : *ids) got.push_back(Get(id).rel_path);
    // The ids come in no promised order, so the paths are sorted before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.retired);
  }
  EXPECT_FALSE(Get("seen").deleted_at);
  EXPECT_EQ(Get("old").deleted_at, At("2024-01-01T00:00:00Z"));
}

TEST_P(FilesTest, MoveFileKeepsTheRowAndItsProbeWhenTheContentIsTheSame) {
  struct Case {
    const char* name;
    int64_t size;
    bool probe_kept;
    const char* changed_scan;
  };
  // The retired row has size 100 and time kT0. A move to a file of size 100 keeps the probe and S1
  // as the changing scan; size 300 clears the probe and makes it S2.
  const Case cases[] = {{"same size and time", 100, true, "S1"}, {"other size", 300, false, "S2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM files");
    Put(Probed("A", "Old/a.mkv"));
    ASSERT_TRUE(Files().SetSignature(Ctx(), "A", "sig", 2));
    ASSERT_TRUE(Files().SetRoles(Ctx(), {{"A", "original", "g", "", "kept"}}));
    ASSERT_TRUE(Files().SoftDelete(Ctx(), {"A"}));
    File fresh = Walked("B", "New/a.mkv", c.size);
    fresh.scan_id = fresh.first_seen_scan_id = "S2";
    Put(fresh);

    // The path is taken until the fresh row goes.
    auto st = Files().MoveFile(Ctx(), "A", fresh);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("move file: ", 0), 0u) << st.error().Message();
    // The database error can still be recognised under the "move file: " prefix, so a caller can
    // tell a taken path from other failures.
    EXPECT_TRUE(IsUniqueViolation(st.error()));
    EXPECT_EQ(Get("A").rel_path, "Old/a.mkv");

    // The fresh row must go before the move, since both would hold the same library and path. The
    // record in memory still describes the place to move to.
    ASSERT_TRUE(Files().DeleteRow(Ctx(), "B"));
    st = Files().MoveFile(Ctx(), "A", fresh);
    ASSERT_TRUE(st) << st.error().Message();
    File a = Get("A");
    EXPECT_EQ(a.rel_path, "New/a.mkv");
    EXPECT_EQ(a.scan_id, "S2");
    EXPECT_EQ(a.size, c.size);
    EXPECT_FALSE(a.deleted_at);
    EXPECT_EQ(a.inode, 42u);  // the fresh walk knew no inode
    EXPECT_EQ(a.first_seen_scan_id, "S1");
    // Signature, content version, role and sidecars stay with the row in both cases, even where
    // the size differs and the probe is cleared.
    EXPECT_EQ(a.signature, "sig");
    EXPECT_EQ(a.content_version, 2);
    EXPECT_EQ(a.role_reason, "kept");
    EXPECT_TRUE(a.sidecars && a.sidecars->size() == 1);
    EXPECT_EQ(a.container, c.probe_kept ? "matroska,webm" : "");
    EXPECT_EQ(a.height, c.probe_kept ? 1080 : 0);
    EXPECT_EQ(a.media_info_json, c.probe_kept ? R"({"streams":2})" : "");
    EXPECT_EQ(Text("SELECT changed_scan_id FROM files WHERE id = 'A'"), c.changed_scan);
  }
}

TEST_P(FilesTest, SetRolesWritesAllOrNone) {
  Put(Walked("A", "a.mkv"));
  Put(Walked("B", "b.mkv"));
  Put(Walked("C", "c.mkv"));
  // The trigger makes the second of three updates fail, after the first has been accepted. In
  // SQLite, ABORT undoes only the failing statement, so A's change disappears only if the whole
  // transaction is rolled back.
  if (Sqlite()) {
    Exec(
        "CREATE TRIGGER refuse_bad_role BEFORE UPDATE OF role ON files WHEN NEW.role = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'bad role'); END");
  } else {
    Exec(
        "CREATE FUNCTION refuse_bad_role() RETURNS trigger LANGUAGE plpgsql AS $fn$ BEGIN RAISE "
        "EXCEPTION 'bad role'; END $fn$");
    Exec(
        "CREATE TRIGGER refuse_bad_role BEFORE UPDATE OF role ON files FOR EACH ROW WHEN "
        "(NEW.role = 'bad') EXECUTE FUNCTION refuse_bad_role()");
  }
  auto st = Files().SetRoles(Ctx(), {{"A", "duplicate", "g", "C", "same"},
                                     {"B", "bad", "g", "C", "same"},
                                     {"C", "original", "g", "", "kept"}});
  ASSERT_FALSE(st);
  // The message names the file whose update failed.
  EXPECT_EQ(st.error().Message().rfind("set role B: ", 0), 0u) << st.error().Message();
  // Every row starts as "original" with an empty group, so one surviving write to A or C would
  // make this count more than 0.
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE role <> 'original' OR group_key <> ''"), 0);

  st = Files().SetRoles(Ctx(), {{"A", "duplicate", "g", "C", "same"},
                                {"C", "original", "g", "", "kept"},
                                {"nope", "duplicate", "g", "", ""}});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Get("A").keeper_id, "C");
  // Read as raw text because an empty keeper_id must be stored as NULL, a difference the string
  // field of File does not show.
  EXPECT_EQ(Text("SELECT keeper_id FROM files WHERE id = 'C'"), "<null>");
}

TEST_P(FilesTest, DeletionsRefusedWhileARunRefersToTheFile) {
  MakeRun("R1");  // library L, scan S, file file-R1
  Exec(
      "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
      "('free', 'S', 'L', 'free.mkv', 1, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
  // Nothing refers to "free", yet it must survive: one row in use makes the whole call fail, and
  // both rows remain.
  auto n = Files().HardDelete(Ctx(), {"free", "file-R1"});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message().rfind("hard delete files: ", 0), 0u) << n.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 2);
  auto st = Files().DeleteRow(Ctx(), "file-R1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("delete file row: ", 0), 0u) << st.error().Message();

  // Now that no listed row is in use the call succeeds; the unknown id is passed over and not
  // counted.
  n = Files().HardDelete(Ctx(), {"free", "missing"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(Files().DeleteRow(Ctx(), "missing"));

  // Retiring twice counts once and keeps the first time.
  Exec("UPDATE files SET deleted_at = '2024-02-01T00:00:00Z' WHERE id = 'file-R1'");
  n = Files().SoftDelete(Ctx(), {"file-R1"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Get("file-R1").deleted_at, At("2024-02-01T00:00:00Z"));
}

TEST_P(FilesTest, ScanIdentityQueries) {
  // FreshInScan and AdoptIntoScan.
  Put(Walked("old", "a.mkv"));
  File fresh = Walked("fresh", "b.mkv");
  fresh.scan_id = fresh.first_seen_scan_id = "S2";
  Put(fresh);
  File gone = Walked("gone", "c.mkv");
  gone.scan_id = gone.first_seen_scan_id = "S2";
  Put(gone);
  ASSERT_TRUE(Files().SoftDelete(Ctx(), {"gone"}));
  // The file "gone" was also first seen by S2 but is retired, so it is left out.
  EXPECT_EQ(Paths(Files().FreshInScan(Ctx(), "L", "S2")), std::vector<std::string>{"b.mkv"});
  ASSERT_TRUE(Files().AdoptIntoScan(Ctx(), "L", "S3"));
  EXPECT_EQ(Get("old").scan_id, "S3");
  EXPECT_EQ(Get("fresh").scan_id, "S3");
  EXPECT_EQ(Get("gone").scan_id, "S2");  // retired rows keep theirs

  // RetiredBySignature: retired since the instant, latest first.
  for (const char* id : {"old", "fresh", "gone"})
    ASSERT_TRUE(Files().SetSignature(Ctx(), id, "sig", 1));
  // "old" is retired exactly at the bound and "gone" two hours later. The bound is inclusive, so
  // both are found, the later first, while "fresh" has the signature but is live.
  Exec("UPDATE files SET deleted_at = '2024-05-01T09:00:00Z' WHERE id = 'old'");
  Exec("UPDATE files SET deleted_at = '2024-05-01T11:00:00Z' WHERE id = 'gone'");
  auto retired = Files().RetiredBySignature(Ctx(), "L", "sig", At("2024-05-01T09:00:00Z"));
  EXPECT_EQ(Paths(retired), (std::vector<std::string>{"c.mkv", "a.mkv"}));
  EXPECT_TRUE(
      Paths(Files().RetiredBySignature(Ctx(), "L", "sig", At("2024-05-01T11:00:01Z"))).empty());
  // The zero time lets every retirement through, so here the signature alone excludes the rows.
  EXPECT_TRUE(Paths(Files().RetiredBySignature(Ctx(), "L", "other", base::Time{})).empty());
}

TEST_P(FilesTest, ClassificationReadsAndDuplicateGroups) {
  Put(Probed("keep", "g1/keep.mkv"));
  Put(Walked("dup", "g1/dup.mkv"));
  Put(Walked("solo", "g2/solo.mkv"));
  Put(Walked("peer", "g2/peer.mkv"));
  Put(Walked("gone", "g3/gone.mkv"));
  Put(Walked("g3keep", "g3/keep.mkv"));
  // Three groups: g1 has a live duplicate, g2 holds two originals, and the only duplicate of g3 is
  // retired below. Only g1 is therefore listed, with its keeper.
  ASSERT_TRUE(Files().SetRoles(Ctx(), {{"keep", "original", "g1", "", "best"},
                                       {"dup", "duplicate", "g1", "keep", "worse"},
                                       {"solo", "original", "g2", "", ""},
                                       {"peer", "original", "g2", "", ""},
                                       {"gone", "duplicate", "g3", "g3keep", ""},
                                       {"g3keep", "original", "g3", "", ""}}));
  ASSERT_TRUE(Files().SoftDelete(Ctx(), {"gone"}));
  auto groups = Files().ListDuplicateGroups(Ctx(), "L");
  EXPECT_EQ(Paths(groups), (std::vector<std::string>{"g1/dup.mkv", "g1/keep.mkv"}));
  ASSERT_TRUE(groups && groups->size() == 2);
  // Entry 1 is the keeper, whose row does hold probe JSON: the list leaves it out but still
  // carries the other findings, such as the container.
  EXPECT_EQ((*groups)[1].media_info_json, "");
  EXPECT_EQ((*groups)[1].container, "matroska,webm");

  auto classify = Files().ListForClassify(Ctx(), "L");
  ASSERT_TRUE(classify) << classify.error().Message();
  // Six files were put and one retired. The list is sorted by path, so entry 0 is g1/dup.mkv and
  // entry 1 is g1/keep.mkv.
  ASSERT_EQ(classify->size(), 5u);
  const ClassifyFile& dup = (*classify)[0];
  EXPECT_EQ(dup.rel_path, "g1/dup.mkv");
  EXPECT_FALSE(dup.probed);
  EXPECT_EQ(dup.keeper_id, "keep");
  EXPECT_EQ(dup.changed_scan_id, "S1");
  EXPECT_EQ(dup.mtime, kT0);
  const ClassifyFile& keep = (*classify)[1];
  EXPECT_TRUE(keep.probed);
  EXPECT_EQ(keep.height, 1080);
  EXPECT_EQ(keep.duration_s, 60.5);
  EXPECT_EQ(keep.keeper_id, "");
  EXPECT_EQ(keep.role_reason, "best");
}

// Tests written with TEST_P take their parameter from an instantiation; without this line the ones
// above would have no engine to run on.
SALVERIN_STORE_ENGINES(FilesTest);

}  // namespace
}  // namespace salverin::api::store
