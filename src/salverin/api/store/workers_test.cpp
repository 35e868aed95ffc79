/*
 * Runs the worker store against the database of each engine chosen at the end and checks what it
 * stores, refuses, orders and derives. A test sets up rows through the store's own methods or raw
 * SQL, calls the method under test, then reads the outcome back through the store, through JSON,
 * or through a one-value query. Store calls return a result that holds either a value or an error,
 * so the tests check it before they dereference it. The fixture also keeps a second SQLite
 * connection, used to tell whether a call wrote anything.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;
using OJson = nlohmann::ordered_json;
using std::chrono::seconds;

class StoreWorkersTest : public testing::EngineTest {
 protected:
  WorkerStore& Workers() { return *S().workers; }

  // ASSERT_TRUE returns from this helper only. The calling test carries on, with the failure
  // already recorded.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  void Upsert(const std::string& id, const std::string& host = "host",
              const std::string& url = "https://coord:8443") {
    auto st = Workers().Upsert(Ctx(), id, host, url);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Two layers are unwrapped: the result fails on a database error, and the optional inside is
  // empty when no row has the id. Both are EXPECT because ASSERT cannot be used in a function that
  // returns a value. A blank Worker comes back on failure, so the caller never dereferences
  // nothing.
  Worker Get(const std::string& id) {
    auto w = Workers().GetByID(Ctx(), id);
    EXPECT_TRUE(w) << w.error().Message();
    EXPECT_TRUE(w && *w) << id;
    return w && *w ? **w : Worker{};
  }
  // Reads one value from a one-column query. The value starts as zero, false or empty, and that is
  // what the caller gets if the scan fails.
  template <typename T>
  T Column(const std::string& sql, const kdb::Args& args = {}) {
    T v{};
    auto st = Pool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return v;
  }
  // The path is built from the name, so "Films" gets "/m/Films", the root that the
  // unreachable-library tests report.
  void Library(const std::string& id, const std::string& name) {
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ($1, $2, $3, "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
        {id, name, "/m/" + name});
  }

  // A mark that moves whenever the rows of the table are written: the row versions on
  // PostgreSQL, the file's change counter as another connection sees it on SQLite.
  std::string WriteMark(const std::string& table) {
    // PostgreSQL gives a rewritten row a new xmin even if its values stay equal, so a needless
    // rewrite shows up too. Sorting makes the mark independent of row order, and COALESCE turns
    // the NULL that string_agg gives for an empty table into an empty string.
    if (!Sqlite()) {
      return Column<std::string>(
          "SELECT COALESCE(string_agg(xmin::text, ',' ORDER BY xmin::text), "
          "'') FROM " +
          table);
    }
    auto path = db::SQLitePath(Database().address);
    EXPECT_TRUE(path);
    // The connection stays open between calls because data_version values can be compared only
    // when they come from the same connection. It has to be separate from the pool, since SQLite
    // does not move the value for a connection's own commits.
    if (!lite_) {
      EXPECT_EQ(sqlite3_open_v2(path->c_str(), &lite_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    }
    sqlite3_stmt* st = nullptr;
    // data_version covers the whole file, so on SQLite the table argument plays no part and a
    // commit to another table moves the mark as well.
    EXPECT_EQ(sqlite3_prepare_v2(lite_, "PRAGMA data_version", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::string v = std::to_string(sqlite3_column_int64(st, 0));
    // An unfinalized statement would make sqlite3_close fail in TearDown.
    sqlite3_finalize(st);
    return v;
  }
  // The extra connection is closed before the base teardown, so this fixture holds no handle on
  // the file by then.
  void TearDown() override {
    if (lite_) sqlite3_close(lite_);
    testing::EngineTest::TearDown();
  }

 private:
  // Null until the first WriteMark on SQLite, and always null on PostgreSQL.
  sqlite3* lite_ = nullptr;
};

// Checks the defaults through the JSON form, which also settles how empty values are written: as
// an empty list, an empty object, null or a missing key.
TEST_P(StoreWorkersTest, NewWorkerStartsWithTheDefaults) {
  Upsert("w1");
  auto w = Workers().GetByID(Ctx(), "w1");
  ASSERT_TRUE(w && *w);
  OJson j = **w;
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["concurrency"], 2);
  EXPECT_EQ(j["software_slots"], 1);
  EXPECT_EQ(j["hardware_slots"], 2);
  EXPECT_EQ(j["kavrin_reserve"], 1);
  EXPECT_EQ(j["schedule_days"], OJson::parse("[0,1,2,3,4,5,6]"));
  EXPECT_EQ(j["schedule_start"], "00:00");
  EXPECT_EQ(j["schedule_end"], "24:00");
  EXPECT_EQ(j["schedule_timezone"], "");
  for (const char* list :
       {"path_mappings", "unreachable_libraries", "unreachable_output_roots", "current_runs"}) {
    EXPECT_EQ(j[list], OJson::array()) << list;
  }
  EXPECT_EQ(j["capabilities"], OJson::object());
  EXPECT_EQ(j["operations"], OJson::object());
  EXPECT_EQ(j["render_nodes"], OJson::array());
  EXPECT_TRUE(j["sessions"].is_null());
  EXPECT_EQ(j["availability"]["status"], "unavailable");
  // No statistics have been reported yet, and that alone counts as disk pressure. ReportedState
  // clears both reasons by enabling the worker and sending disk figures.
  EXPECT_EQ(j["availability"]["reasons"], OJson::parse(R"(["admin_disabled","disk_pressure"])"));
  // These two keys are left out when unset, unlike sessions, which is present as null.
  EXPECT_FALSE(j.contains("media_error"));
  EXPECT_FALSE(j.contains("stats_updated_at"));
  // The keys come in the order the API documents.
  auto it = j.begin();
  EXPECT_EQ(it.key(), "id");
  // Reading a missing key with [] appends it to a non-const ordered JSON object. If sessions were
  // absent, the null check above would still pass, but sessions would then be the last key and
  // this line would fail.
  EXPECT_EQ((--j.end()).key(), "current_runs");
  // The first upsert stamps both times with the same value.
  EXPECT_EQ((*w)->created_at, (*w)->last_seen_at);
}

// A second upsert for the same id refreshes the host name and last_seen_at, and leaves alone what
// an administrator has set.
TEST_P(StoreWorkersTest, UpsertAgainKeepsSettingsAndAnEmptyAddressKeepsTheStoredOne) {
  Upsert("w1", "old-host", "https://first:1");
  ASSERT_TRUE(Workers().SetEnabled(Ctx(), "w1", true));
  WorkerSettings s;
  s.display_name = "Cellar";
  s.concurrency = 4;
  s.kavrin_reserve = 0;
  s.schedule_enabled = true;
  s.schedule_days = std::vector<int64_t>{1, 3};
  s.schedule_start = "22:00";
  s.schedule_end = "06:00";
  s.schedule_timezone = "Europe/Oslo";
  ASSERT_TRUE(Workers().UpdateSettings(Ctx(), "w1", s));
  // Moves the creation time far back. Two upserts run moments apart, so a creation time
  // overwritten by the second could otherwise go unnoticed.
  Exec("UPDATE workers SET created_at = '2024-01-01T00:00:00Z' WHERE id = 'w1'");

  // The empty address must not erase the stored one, while the host name is replaced.
  Upsert("w1", "new-host", "");
  Worker w = Get("w1");
  EXPECT_EQ(w.hostname, "new-host");
  EXPECT_EQ(w.api_url, "https://first:1");
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.display_name, "Cellar");
  EXPECT_EQ(w.concurrency, 4);
  EXPECT_EQ(w.kavrin_reserve, 0);
  EXPECT_EQ(w.schedule_days, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(w.schedule_end, "06:00");
  EXPECT_EQ(w.schedule_timezone, "Europe/Oslo");
  EXPECT_EQ(w.created_at, *base::ParseRFC3339("2024-01-01T00:00:00Z"));
  EXPECT_LE(base::Now() - w.last_seen_at, std::chrono::minutes(1));

  Upsert("w1", "new-host", "https://second:2");
  EXPECT_EQ(Get("w1").api_url, "https://second:2");
}

// The methods treat a missing worker differently. Reading gives an empty optional, Delete and
// ConsumeAbortPending fail, and IncrementErrorCount and SetPaused succeed without effect.
TEST_P(StoreWorkersTest, UnknownWorkers) {
  auto none = Workers().GetByID(Ctx(), "ghost");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  auto del = Workers().Delete(Ctx(), "ghost");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "worker not found: ghost");
  // Success here must not leave a stray error row, which the count below confirms.
  EXPECT_TRUE(Workers().IncrementErrorCount(Ctx(), "ghost", {.task_id = "t"}));
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM worker_errors"), 0);
  auto abort = Workers().ConsumeAbortPending(Ctx(), "ghost");
  ASSERT_FALSE(abort);
  EXPECT_TRUE(abort.error().Message().starts_with("read abort_pending: "))
      << abort.error().Message();
  EXPECT_TRUE(Workers().SetPaused(Ctx(), "ghost", true));
  // The list is still empty, so none of the calls above created a worker for the unknown id.
  auto lists = Workers().List(Ctx());
  ASSERT_TRUE(lists) << lists.error().Message();
  EXPECT_TRUE(lists->empty());
}

TEST_P(StoreWorkersTest, ErrorsKeepTheNewestFifty) {
  Upsert("w1");
  Upsert("w2");
  // A second worker with one error shows that trimming and clearing apply to one worker at a time.
  ASSERT_TRUE(Workers().IncrementErrorCount(Ctx(), "w2", {.task_id = "other"}));
  // One more than the limit of 50, so exactly the oldest entry, t1, has to go. Only the last entry
  // carries a run id.
  for (int i = 1; i <= 51; ++i) {
    auto st = Workers().IncrementErrorCount(Ctx(), "w1",
                                            {.task_id = "t" + std::to_string(i),
                                             .run_id = i == 51 ? "r" : "",
                                             .step_type = "transcode",
                                             .src_path = "/m/a",
                                             .error = "boom"});
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM worker_errors WHERE worker_id = 'w1'"), 50);
  // The counter is kept apart from the stored rows: it reaches 51 although only 50 remain.
  EXPECT_EQ(Get("w1").uncleared_error_count, 51);
  auto errors = Workers().ListErrors(Ctx(), "w1");
  ASSERT_TRUE(errors) << errors.error().Message();
  ASSERT_EQ(errors->size(), 50u);
  // Newest first, so the list runs from t51 down to t2.
  EXPECT_EQ(errors->front().task_id, "t51");
  EXPECT_EQ(errors->back().task_id, "t2");
  OJson first = errors->front();
  EXPECT_EQ(first["run_id"], "r");
  OJson last = errors->back();
  // An empty run id is left out of the JSON instead of being written as an empty string.
  EXPECT_FALSE(last.contains("run_id"));

  // Clearing resets the counter and also deletes the worker's error rows.
  ASSERT_TRUE(Workers().ClearErrorCount(Ctx(), "w1"));
  EXPECT_EQ(Get("w1").uncleared_error_count, 0);
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM worker_errors"), 1) << "w2 keeps its own";
}

// Repeating a report that says the same thing must not touch the tables, whatever order its
// entries come in.
TEST_P(StoreWorkersTest, UnchangedUnreachableSetsWriteNothing) {
  Upsert("w1");
  Library("L1", "Films");
  Library("L2", "Shows");
  std::vector<UnreachableLibrary> set = {
      {.library_id = "L2", .api_root = "/m/Shows", .reason = "x"},
      {.library_id = "L1", .api_root = "/m/Films", .reason = "y"}};
  ASSERT_TRUE(Workers().SetUnreachableLibraries(Ctx(), "w1", set));
  std::vector<UnreachableOutputRoot> roots = {{"/out/a", "gone"}, {"/out/b", "read-only"}};
  ASSERT_TRUE(Workers().SetUnreachableOutputRoots(Ctx(), "w1", roots));

  // Both marks are taken after the first writes and before the repeated ones, so only the repeated
  // calls can move them.
  const std::string libs_mark = WriteMark("worker_unreachable_libraries");
  const std::string roots_mark = WriteMark("worker_unreachable_output_roots");
  // Reversing both lists makes a plain element-by-element comparison see a change where there is
  // none.
  std::reverse(set.begin(), set.end());
  std::reverse(roots.begin(), roots.end());
  ASSERT_TRUE(Workers().SetUnreachableLibraries(Ctx(), "w1", set));
  ASSERT_TRUE(Workers().SetUnreachableOutputRoots(Ctx(), "w1", roots));
  EXPECT_EQ(WriteMark("worker_unreachable_libraries"), libs_mark);
  EXPECT_EQ(WriteMark("worker_unreachable_output_roots"), roots_mark);

  Worker w = Get("w1");
  ASSERT_EQ(w.unreachable_libraries.size(), 2u);
  EXPECT_EQ(w.unreachable_libraries[0].name, "Films") << "ordered by library name";
  EXPECT_EQ(w.unreachable_libraries[0].reason, "y");
  OJson j = w;
  EXPECT_EQ(j["unreachable_libraries"][0]["path"], "/m/Films");
  ASSERT_EQ(w.unreachable_output_roots.size(), 2u);
  EXPECT_EQ(w.unreachable_output_roots[0].root, "/out/a");

  // A changed reason rewrites the set; a repeated library keeps its first entry.
  set = {{.library_id = "L1", .api_root = "/m/Films", .reason = "new"},
         {.library_id = "L1", .api_root = "/m/Other", .reason = "dup"}};
  ASSERT_TRUE(Workers().SetUnreachableLibraries(Ctx(), "w1", set));
  // Shows that the mark can move at all. Without this, the equal marks above could come from a
  // mark that never changes.
  EXPECT_NE(WriteMark("worker_unreachable_libraries"), libs_mark) << "the mark sees a write";
  w = Get("w1");
  ASSERT_EQ(w.unreachable_libraries.size(), 1u);
  EXPECT_EQ(w.unreachable_libraries[0].reason, "new");
  EXPECT_EQ(w.unreachable_libraries[0].api_root, "/m/Films");
  // An empty list is a valid report and clears the set.
  ASSERT_TRUE(Workers().SetUnreachableOutputRoots(Ctx(), "w1", {}));
  EXPECT_TRUE(Get("w1").unreachable_output_roots.empty());

  // A list that repeats a library is the set of its first entries: two entries naming one
  // library replace a set of two.
  set = {{.library_id = "L1", .api_root = "/m/Films", .reason = "a"},
         {.library_id = "L2", .api_root = "/m/Shows", .reason = "b"}};
  ASSERT_TRUE(Workers().SetUnreachableLibraries(Ctx(), "w1", set));
  set = {{.library_id = "L1", .api_root = "/m/Films", .reason = "a"},
         {.library_id = "L1", .api_root = "/m/Films", .reason = "a"}};
  // The list has two entries, as many as are stored, and both are found in the stored set. A check
  // by length and membership would see no change and keep L2, so repeats have to be dropped before
  // comparing.
  ASSERT_TRUE(Workers().SetUnreachableLibraries(Ctx(), "w1", set));
  EXPECT_EQ(Get("w1").unreachable_libraries.size(), 1u);
  ASSERT_TRUE(Workers().SetUnreachableOutputRoots(Ctx(), "w1", {{"/out/a", "x"}, {"/out/b", "y"}}));
  // The same trap for output roots: /out/a twice against the stored /out/a and /out/b.
  ASSERT_TRUE(Workers().SetUnreachableOutputRoots(Ctx(), "w1", {{"/out/a", "x"}, {"/out/a", "x"}}));
  EXPECT_EQ(Get("w1").unreachable_output_roots.size(), 1u);

  // A worker without a row cannot have a set.
  EXPECT_FALSE(Workers().SetUnreachableLibraries(Ctx(), "ghost", set));
}

TEST_P(StoreWorkersTest, PathMappingsAreReplacedWhole) {
  Upsert("w1");
  std::vector<WorkerPathMapping> maps = {{.from = "/media/tv", .to = "/mnt/tv"},
                                         {.from = "/media/films", .to = "/mnt/films"}};
  ASSERT_TRUE(Workers().SetPathMappings(Ctx(), "w1", maps));
  auto got = Workers().GetPathMappings(Ctx(), "w1");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // The mapping given second comes back first, so the read order does not follow the input order.
  EXPECT_EQ((*got)[0].from, "/media/films");
  EXPECT_EQ((*got)[0].worker_id, "w1");

  // The second entry repeats the from path, so the failure comes after the replacement has begun.
  // The old two mappings must survive it.
  auto st = Workers().SetPathMappings(Ctx(), "w1",
                                      {{.from = "/a", .to = "/b"}, {.from = "/a", .to = "/c"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("insert worker path mapping: "))
      << st.error().Message();
  got = Workers().GetPathMappings(Ctx(), "w1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u) << "a failed replacement changes nothing";
  OJson j = Get("w1");
  // The worker id is not repeated inside the nested JSON, although GetPathMappings fills it in.
  EXPECT_EQ(j["path_mappings"][0], OJson::parse(R"({"from":"/media/films","to":"/mnt/films"})"));
  auto empty = Workers().GetPathMappings(Ctx(), "ghost");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Deleting the worker takes its mappings with it.
  ASSERT_TRUE(Workers().Delete(Ctx(), "w1"));
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM worker_path_mappings"), 0);
}

TEST_P(StoreWorkersTest, ReportedState) {
  Upsert("w1");
  // A leading v makes no difference to the comparison. An empty version and one that is not a
  // number, such as dev, are not called outdated.
  struct Build {
    const char* version;
    bool outdated;
  } builds[] = {{"v0.0.9", true}, {"0.0.9", true}, {"0.1.0", false}, {"", false}, {"dev", false}};
  for (const auto& b : builds) {
    ASSERT_TRUE(Workers().SetBuildInfo(
        Ctx(), "w1", {.version = b.version, .os = "linux", .arch = "arm64", .docker = true}));
    EXPECT_EQ(Column<bool>("SELECT version_outdated FROM workers WHERE id = 'w1'"), b.outdated)
        << b.version;
  }
  Worker w = Get("w1");
  EXPECT_EQ(w.os, "linux");
  EXPECT_TRUE(w.docker);

  // The result is true when a new, non-empty text is stored. Repeating "stale handle" gives false,
  // and so does clearing "other" with an empty text.
  struct Media {
    const char* text;
    bool want;
  } media[] = {
      {"stale handle", true}, {"stale handle", false}, {"other", true}, {"", false}, {"", false}};
  for (const auto& m : media) {
    auto changed = Workers().SetMediaError(Ctx(), "w1", m.text);
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*changed, m.want) << m.text;
  }

  // Free space is set exactly to the minimum, which must still count as enough for the worker to
  // be available below.
  ASSERT_TRUE(Workers().UpdateStats(Ctx(), "w1",
                                    {.net_rx_bps = 10,
                                     .net_tx_bps = 20,
                                     .cpu_pct = 12.5,
                                     .mem_rss_bytes = 100,
                                     .mem_total_bytes = 1000,
                                     .disk_free_bytes = kDefaultMinDiskFreeBytes,
                                     .disk_total_bytes = 2 * kDefaultMinDiskFreeBytes}));
  ASSERT_TRUE(Workers().SetEnabled(Ctx(), "w1", true));
  WorkerCapabilities caps = {
      {"vaapi", nlohmann::json::parse(R"({"encoders":["h264"],"av1":true})")}};
  ASSERT_TRUE(Workers().SetCapabilities(
      Ctx(), "w1", caps,
      std::vector<nlohmann::json>{nlohmann::json::parse(R"({"path":"/dev/dri/renderD128"})")}));
  // The numbers for probe come back sorted as 1, 2. The entry for thumbs holds only 0, so nothing
  // of it is kept.
  ASSERT_TRUE(Workers().SetOperations(Ctx(), "w1", {{"probe", {2, 1}}, {"thumbs", {0}}}));
  SessionReport report{.kinds = {"vod"}, .running = 2, .cache_bytes = 99};
  // The kind added to the copy is not kept by the store, so the value read back must equal report,
  // not sent.
  SessionReport sent = report;
  sent.kinds.push_back("dvd");
  ASSERT_TRUE(Workers().SetSessions(Ctx(), "w1", sent));
  ASSERT_TRUE(Workers().SetTargetVersion(Ctx(), "w1", "1.4.0"));
  ASSERT_TRUE(Workers().SetUpdateState(Ctx(), "w1", "failed", "checksum"));

  w = Get("w1");
  EXPECT_EQ(w.availability.status, "available") << ::testing::PrintToString(w.availability.reasons);
  EXPECT_EQ(w.cpu_pct, 12.5);
  ASSERT_TRUE(w.stats_updated_at);
  EXPECT_EQ(w.capabilities.at("vaapi")["av1"], true);
  ASSERT_EQ(w.render_nodes.size(), 1u);
  EXPECT_EQ(w.operations, (OperationSet{{"probe", {1, 2}}}));
  // Looks at the raw column to show that the entry was dropped on writing, not merely hidden on
  // reading.
  EXPECT_EQ(Column<std::string>("SELECT operations FROM workers WHERE id = 'w1'").find("thumbs"),
            std::string::npos);
  EXPECT_EQ(w.sessions, report);
  EXPECT_EQ(w.target_version, "1.4.0");
  EXPECT_EQ(w.update_state, "failed");
  EXPECT_EQ(w.update_error, "checksum");
  EXPECT_TRUE(w.update_requested_at);
  OJson j = w;
  // Counts that the report did not set appear as 0 and are not left out.
  EXPECT_EQ(j["sessions"], OJson::parse(R"({"kinds":["vod"],"running":2,"readers":0,
                                             "recordings":0,"cache_bytes":99})"));
  EXPECT_EQ(j["operations"], OJson::parse(R"({"probe":[1,2]})"));

  // Stored texts that do not decode read as nothing, not as failures.
  Exec(
      "UPDATE workers SET capabilities = '[]', sessions = 'nope', schedule_days = '', "
      "last_seen_at = 'yesterday' WHERE id = 'w1'");
  w = Get("w1");
  // An empty JSON array is valid JSON but not an object, so it reads as no capabilities.
  EXPECT_TRUE(w.capabilities.empty());
  EXPECT_FALSE(w.sessions);
  EXPECT_FALSE(w.schedule_days);
  EXPECT_EQ(w.last_seen_at, base::Time{});
  j = w;
  // Undecodable days become null, which stays distinct from the full week a new worker starts
  // with.
  EXPECT_TRUE(j["schedule_days"].is_null());
}

TEST_P(StoreWorkersTest, DisablingAsksForOneAbort) {
  Upsert("w1");
  // The worker is already disabled at this point, as new workers are, and the call still requests
  // an abort.
  ASSERT_TRUE(Workers().SetEnabled(Ctx(), "w1", false));
  auto first = Workers().ConsumeAbortPending(Ctx(), "w1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  // The first read used up the request, so the second finds none.
  auto second = Workers().ConsumeAbortPending(Ctx(), "w1");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);

  ASSERT_TRUE(Workers().SetEnabled(Ctx(), "w1", false));
  // Enabling the worker again withdraws a request that nobody has consumed yet.
  ASSERT_TRUE(Workers().SetEnabled(Ctx(), "w1", true));
  auto none = Workers().ConsumeAbortPending(Ctx(), "w1");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
}

TEST_P(StoreWorkersTest, CurrentRunsListStartedStepsFirst) {
  Upsert("w1");
  Upsert("w2");
  MakeRun("r1");
  // Three tasks follow for w1. The one named late was created first but has not started, early has
  // started, and done has finished. Sorting by creation would put late first, so the expected
  // order depends on the start time, and done must not be listed.
  const std::string now = NowRFC3339();
  Exec(
      "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, step_type, node_id, "
      "run_id, workflow_id, file_id, created_at, updated_at, worker_id, started_at, source, "
      "external_id, title, slot) VALUES ('late', '/m/b', '', 'null', 'assigned', 'preview', '', "
      "NULL, NULL, NULL, '2024-01-01T00:00:00Z', $1, 'w1', NULL, 'kavrin', 'late', 'Film', ''), "
      "('early', '/m/a', '', 'null', 'running', 'transcode', 't', 'r1', 'W', 'file-r1', "
      "'2024-01-02T00:00:00Z', $1, 'w1', $1, 'rules', 'early', '', 'hardware'), ('done', '/m/c', "
      "'', 'null', 'succeeded', 'transcode', '', NULL, NULL, NULL, '2024-01-01T00:00:00Z', $1, "
      "'w1', $1, 'kavrin', 'done', '', '')",
      {now});
  auto all = Workers().List(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const Worker& w = (*all)[0];
  ASSERT_EQ(w.id, "w1");
  ASSERT_EQ(w.current_runs.size(), 2u);
  const WorkerRun& early = w.current_runs[0];
  EXPECT_EQ(early.task_id, "early");
  EXPECT_EQ(early.run_id, "r1");
  // The inserted task names no job, so this value has to come through its run.
  EXPECT_EQ(early.job_id, "J");
  EXPECT_EQ(early.workflow_id, "W");
  EXPECT_EQ(early.slot, "hardware");
  EXPECT_EQ(early.step.step_type, "transcode");
  EXPECT_EQ(early.step.worker_id, "w1");
  // The nested step leaves its own task id empty, as the enclosing run entry already carries it.
  EXPECT_TRUE(early.step.task_id.empty());
  EXPECT_EQ(early.status, "running");
  const WorkerRun& late = w.current_runs[1];
  EXPECT_EQ(late.task_id, "late");
  // An assigned task that has not started is reported as starting.
  EXPECT_EQ(late.status, "starting");
  EXPECT_FALSE(late.step.started_at);
  EXPECT_TRUE((*all)[1].current_runs.empty());
}

// A worker's share counts as slow when more than half of its recent checks timed out, given enough
// checks. Slow has 2 of 3 inside the window, half has 2 of 4, and few has only two checks, both
// timeouts. Timeouts that carry an error text, as for erring, do not make it slow.
TEST_P(StoreWorkersTest, ShareSlowness) {
  for (const char* id : {"slow", "half", "few", "failing", "erring"}) Upsert(id);
  // Taken once, so the ages in the table turn into exact times that the range checks below can
  // rely on.
  const int64_t now = base::UnixMillis(base::Now());
  struct Check {
    const char* worker;
    const char* outcome;
    const char* error;
    int64_t age_s;
  } checks[] = {
      {"slow", "timeout", "", 1},      {"slow", "timeout", "", 2},      {"slow", "ok", "", 3},
      {"slow", "timeout", "", 120},  // outside the window
      {"half", "timeout", "", 1},      {"half", "timeout", "", 2},      {"half", "ok", "", 3},
      {"half", "ok", "", 4},           {"few", "timeout", "", 1},       {"few", "timeout", "", 2},
      {"failing", "timeout", "", 1},   {"failing", "timeout", "", 2},   {"failing", "ok", "", 3},
      {"erring", "timeout", "EIO", 1}, {"erring", "timeout", "EIO", 2}, {"erring", "ok", "", 3},
      {"ghost", "timeout", "", 1},
  };
  for (const auto& c : checks) {
    auto st = Workers().RecordMediaCheck(Ctx(), {.worker_id = c.worker,
                                                 .at_ms = now - c.age_s * 1000,
                                                 .outcome = c.outcome,
                                                 .error = c.error});
    // Recording a check for the unknown worker succeeds as well, though nothing is stored for it.
    ASSERT_TRUE(st) << st.error().Message();
  }
  // This worker has the same recent checks as slow, so the media error is what keeps List from
  // calling it slow.
  ASSERT_TRUE(Workers().SetMediaError(Ctx(), "failing", "stale handle"));

  auto all = Workers().List(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  std::map<std::string, bool> slow;
  for (const auto& w : *all) slow[w.id] = w.share_slow;
  EXPECT_EQ(
      slow,
      (std::map<std::string, bool>{
          {"erring", false}, {"failing", false}, {"few", false}, {"half", false}, {"slow", true}}));
  EXPECT_TRUE(Get("slow").share_slow);
  // WorkerShareSlow judges the checks alone. It returns true for failing, where List gives false
  // because of the media error.
  for (const auto& [id, want] : std::map<std::string, bool>{
           {"slow", true}, {"half", false}, {"few", false}, {"failing", true}}) {
    auto got = WorkerShareSlow(Ctx(), Pool(), id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << id;
  }

  // The upper bound leaves out the check aged 1 second and the lower bound the one aged 120, so
  // those aged 2 and 3 seconds remain, oldest first.
  auto listed = Workers().ListMediaChecks(
      Ctx(), {.worker_id = "slow", .since_ms = now - 60000, .until_ms = now - 1500, .limit = 10});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].at_ms, now - 3000);
  auto everyone = Workers().ListMediaChecks(Ctx(), {.since_ms = 0, .limit = 100});
  ASSERT_TRUE(everyone);
  // The table above has 17 entries, and one of them belongs to the unknown worker.
  EXPECT_EQ(everyone->size(), 16u) << "the unknown worker's check was dropped";
  // Only the check aged 120 seconds lies before the cutoff, and the result is the number of rows
  // removed.
  auto pruned = Workers().PruneMediaChecks(Ctx(), now - 60000);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  EXPECT_EQ(*pruned, 1);
}

// TEST_P bodies run only for the parameters instantiated for their fixture.
SALVERIN_STORE_ENGINES(StoreWorkersTest);

}  // namespace
}  // namespace salverin::api::store
