/*
 * Checks the storage report end to end: each test fills a real store with libraries, outputs, runs
 * or tasks, builds a StorageService over it, calls Report and compares the JSON made from the
 * result. The first test pins the complete text, including key order and left-out keys. The other
 * two look at single values, one for the savings figures and one for the sweep counters. Space and
 * holds come from lambdas or are left empty, so no worker is needed.
 */
#include "salverin/api/storage/storage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/storage/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::storage {
namespace {

class StorageTest : public store::testing::EngineTest {};

// A and B share one root and C has none. B goes in before A so that the expected text also proves
// the sorting by id.
TEST_P(StorageTest, RootsShowTheirSpaceAndBackfillHold) {
  for (const auto& [id, out] :
       std::vector<std::pair<std::string, std::string>>{{"B", "/out"}, {"A", "/out"}, {"C", ""}}) {
    store::Library l;
    l.id = id;
    l.name = id;
    l.path = "/m/" + id;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    // C is left without an output root, so it must appear among the libraries with an empty root
    // and zero totals, and add no row to the roots.
    if (!out.empty()) {
      ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), id, out));
    }
  }
  auto output = [&](std::string file, std::string lib, std::string root, std::string op,
                    int64_t bytes) {
    store::FileOutput o;
    o.file_id = std::move(file);
    o.library_id = std::move(lib);
    o.content_version = 1;
    o.operation = std::move(op);
    o.op_version = 1;
    o.output_root = std::move(root);
    o.bytes = bytes;
    ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), o));
  };
  // A holds both outputs of /out, 100 + 50 = 150 bytes in 2 outputs, while B shares the root and
  // must still show 0.
  output("f1", "A", "/out", "trickplay", 100);
  output("f2", "A", "/out", "chapter.cards", 50);
  // Library X was not inserted either, so these 7 bytes show up under the root /old and under no
  // library.
  output("f3", "X", "/old", "trickplay", 7);  // a root no library uses any more

  // The figures fit together: 25 bytes are free, the held work needs 10, and the 15 left would be
  // under the floor of 20. Report copies the hold as given and does not work it out.
  StorageService svc(
      storage::TestReportRepos(S()),
      [] {
        return std::optional<std::map<std::string, RootSpace>>(
            std::map<std::string, RootSpace>{{"/out", {25, 100}}});
      },
      [] {
        return std::optional<std::map<std::string, OutputHold>>(
            std::map<std::string, OutputHold>{{"/out",
                                               {"queueing 10 files of thumbs would leave "
                                                "/out under 20 bytes free",
                                                10, 25}}});
      },
      20);
  auto r = svc.Report(Ctx());
  ASSERT_TRUE(r) << r.error().Message();
  nlohmann::ordered_json j = *r;
  // Comparing the whole text also proves what is absent: /old has no free_bytes, total_bytes or
  // hold, since both maps name /out alone, and no library has a last_sweep.
  EXPECT_EQ(j.dump(),
            R"({"min_free_bytes":20,"roots":[{"root":"/old","libraries":[],"output_bytes":7,)"
            R"("outputs":1},{"root":"/out","libraries":["A","B"],"free_bytes":25,)"
            R"("total_bytes":100,"output_bytes":150,"outputs":2,"hold":{"reason":"queueing 10 )"
            R"(files of thumbs would leave /out under 20 bytes free","need_bytes":10,)"
            R"("free_bytes":25}}],"libraries":[{"library_id":"A","effective_output_root":"/out",)"
            R"("output_bytes":150,"outputs":2,"by_operation":[{"operation":"chapter.cards",)"
            R"("op_version":1,"bytes":50,"count":1},{"operation":"trickplay","op_version":1,)"
            R"("bytes":100,"count":1}]},{"library_id":"B","effective_output_root":"/out",)"
            R"("output_bytes":0,"outputs":0,"by_operation":[]},{"library_id":"C",)"
            R"("effective_output_root":"","output_bytes":0,"outputs":0,"by_operation":[]}],)"
            R"("saved":{"runs":0,"source_bytes":0,"output_bytes":0,"saved_bytes":0,)"
            R"("percent_reduction":0.0},"kept_originals":{"files":0,"bytes":0}})");
}

// What the rules saved is every succeeded run's original less its result (a copy placed beside its
// original saved nothing); the kept originals are
// the backups of replacing runs that no purge has removed, each the size of its original.
TEST_P(StorageTest, SavingsAndTheOriginalsKeptBesideTheNewFiles) {
  // ASSERT macros need a function that returns void, so the helper returns nothing and prints the
  // failing SQL with the error.
  auto exec = [&](const std::string& sql, const kavrin::db::Args& args) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  };
  const std::string t = "2024-05-01T10:00:00Z";
  exec(
      "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
      "'/m', $1, $1)",
      {t});
  exec("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', $1, $1)", {t});
  exec(
      "INSERT INTO workflows (id, name, config_json, created_at, updated_at) VALUES ('W', 'w', "
      "'{}', $1, $1)",
      {t});
  exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')", {});
  // One case per row. The id here is a description for failure messages; the stored runs are named
  // r1, r2 and so on.
  struct Run {
    std::string id;
    std::string state;
    std::string outcome;
    int64_t source, output;
    std::string finalize;  // the finalize step's parameters with its result; empty: none
    bool purged;
  };
  // Expected sums: the five succeeded runs have sources of 1000 + 500 + 600 + 800 + 700 = 3600.
  // They save 600 + 200 + 100 + 0 + 0 = 900, the placed copy counting 0 although its output is 400
  // smaller. The failed run adds nothing to either sum.
  const std::vector<Run> runs = {
      {"replaced, backup kept", "succeeded", "", 1000, 400,
       R"({"outcome":"replaced","backup_path":"/m/a.mp4.bak"})", false},
      {"replaced, backup purged", "succeeded", "", 500, 300,
       R"({"outcome":"replaced","backup_path":"/m/b.mp4.bak"})", true},
      {"replaced, original deleted", "succeeded", "", 600, 500, R"({"outcome":"replaced"})", false},
      {"kept the original", "succeeded", "kept_original", 800, 800,
       R"({"outcome":"kept_original"})", false},
      {"a copy placed beside the original", "succeeded", "placed", 700, 300,
       R"({"outcome":"placed"})", false},
      {"failed", "failed", "", 200, 100, "", false},
  };
  int n = 0;
  for (const Run& r : runs) {
    const std::string id = "r" + std::to_string(++n);
    // Each file has size 1, so the 1000 bytes expected for the kept original can only come from
    // the run's source_bytes.
    exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
        "group_key, keeper_id) VALUES ($1, 'S', 'L', $1, 1, $2, $2, 'g', NULL)",
        {"f-" + id, t});
    exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, source_bytes, "
        "output_bytes, outcome) VALUES ($1, 'J', $2, $1, 'W', $3, $4, $5, $6)",
        {id, "f-" + id, r.state, r.source, r.output, r.outcome});
    // Stores a succeeded task of the run. The external id is built from run and node, which keeps
    // it distinct for each step. Only the purge node has a step type that differs from its name.
    auto step = [&](const std::string& node, const std::string& params) {
      store::Task task;
      task.id = id + "-" + node;
      task.source = store::kRulesSource;
      task.external_id = "run/" + id + "/" + node;
      task.step_type = node == "purge" ? "purge_backup" : node;
      task.node_id = node;
      task.run_id = id;
      task.state = "succeeded";
      task.pause_mode = "none";
      task.params = params;
      auto st = S().tasks->Insert(Ctx(), task);
      ASSERT_TRUE(st) << r.id << ": " << st.error().Message();
    };
    if (!r.finalize.empty()) step("finalize", r.finalize);
    if (r.purged) step("purge", "{}");
  }

  // The null pointers become empty functions, which Report skips.
  StorageService svc(storage::TestReportRepos(S()), nullptr, nullptr, 0);
  auto got = svc.Report(Ctx());
  ASSERT_TRUE(got) << got.error().Message();
  nlohmann::ordered_json j = *got;
  EXPECT_EQ(j["saved"]["runs"], 5) << j.dump();
  EXPECT_EQ(j["saved"]["source_bytes"], 3600) << j.dump();
  EXPECT_EQ(j["saved"]["saved_bytes"], 900) << j.dump();
  // Only the first run counts: the second one's backup was purged, and the third names no
  // backup_path.
  EXPECT_EQ(j["kept_originals"]["files"], 1) << j.dump();
  EXPECT_EQ(j["kept_originals"]["bytes"], 1000) << j.dump();
}

// Two libraries with different roots and a sweep of just one of them show that the sweep is
// matched by root.
TEST_P(StorageTest, LibrariesShowTheirRootsLastSweep) {
  for (const auto& [id, out] :
       std::vector<std::pair<std::string, std::string>>{{"A", "/out"}, {"B", "/other"}}) {
    store::Library l;
    l.id = id;
    l.name = id;
    l.path = "/m/" + id;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), id, out));
  }
  store::Task t;
  t.id = "sweep1";
  t.source = store::kRulesSource;
  t.external_id = "outputs-sweep/x/2026-03-01";
  t.step_type = "outputs.sweep";
  // The swept root stands in src_path, and this is what Report matches against a library's
  // effective root.
  t.src_path = "/out";
  t.state = "succeeded";
  t.pause_mode = "none";
  // Counters as the finished step recorded them: whole, fractional and unreadable.
  t.params = R"({"grace_s":604800,"listed":10,"deleted":2.7,"freed_bytes":"x"})";
  auto st = S().tasks->Insert(Ctx(), t);
  ASSERT_TRUE(st) << st.error().Message();

  StorageService svc(storage::TestReportRepos(S()), nullptr, nullptr, 0);
  auto r = svc.Report(Ctx());
  ASSERT_TRUE(r) << r.error().Message();
  nlohmann::ordered_json j = *r;
  ASSERT_EQ(j["libraries"].size(), 2u);
  // The whole number 10 stays, 2.7 is cut to 2, and the text "x" reads as 0 without failing the
  // report.
  EXPECT_EQ(j["libraries"][0]["last_sweep"]["listed"], 10);
  EXPECT_EQ(j["libraries"][0]["last_sweep"]["deleted"], 2);
  EXPECT_EQ(j["libraries"][0]["last_sweep"]["freed_bytes"], 0);
  EXPECT_FALSE(j["libraries"][1].contains("last_sweep"));
  // Roots are sorted by name, and "/other" comes before "/out" because t sorts before u.
  EXPECT_EQ(j["roots"][0]["root"], "/other");
  EXPECT_EQ(j["roots"][1]["root"], "/out");
  EXPECT_FALSE(j["roots"][1].contains("hold"));
}

SALVERIN_STORE_ENGINES(StorageTest);

}  // namespace
}  // namespace salverin::api::storage
