// The library file browser at library scale, on SQLite and (when KAVRIN_TEST_PG_URL is set) on
// PostgreSQL: one page of 50 files in the state "not_run" of a library of 100,000 probed files
// with two enabled rules and no runs, so every file goes through the rule test. Times are
// wall-clock milliseconds per call; an operation that fails fails the run (exit 1).
//
//   BM_NotRunPage/<engine>   ms per List with state=not_run, limit 50
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/runs/library_files.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_library_files_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace rules = salverin::api::rules;
namespace runs = salverin::api::runs;

// Must stay a multiple of kChunk, since Build always writes whole chunks. A size of 2,100 would
// insert 2,500 rows and the total checked in BM_NotRunPage would no longer match.
const int kFiles = ::bench::Pick(100000, 2000);
constexpr int kChunk = 500;

struct Fixture : salverin::bench::Fresh {
  store::Store st;
};

// Fills the database in dependency order: library and scan, then the rules, then the files that
// name the first two. The caller closes the pool, as this Fixture has no destructor of its own.
base::Result<Fixture> Build(const base::Context& ctx, kdb::Engine engine, std::string* skip) {
  auto fresh = salverin::bench::NewFresh(ctx, engine, skip);
  if (!fresh) return std::unexpected(fresh.error());
  Fixture f{std::move(*fresh)};
  f.st = store::New(f.db.pool);
  // The SQL quotes are part of the text, so it can be placed in a statement as a finished literal.
  constexpr char kAt[] = "'2024-05-01T10:00:00Z'";
  for (const std::string& sql :
       {fmt::format("INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES "
                    "('L0', 'L0', '/m', {0}, {0})",
                    kAt),
        fmt::format("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', "
                    "{0}, {0})",
                    kAt)}) {
    if (auto r = f.db.pool->Exec(ctx, sql); !r) return std::unexpected(r.error());
  }
  auto workflows = store::NewWorkflowStore(f.db.pool);
  for (int i = 0; i < 2; ++i) {
    rules::TranscodeRule rule;
    // The two rules differ in their glob, id and priority: W0 carries the Films pattern, under
    // which all generated paths lie, and W1 an empty one.
    rule.match.glob = i == 0 ? "Films/**" : "";
    auto text = rules::CanonicalRuleJSON(rule);
    if (!text) return std::unexpected(text.error());
    store::Workflow w;
    w.id = fmt::format("W{}", i);
    w.name = w.id;
    w.enabled = true;
    w.priority = i;
    w.schema_version = rules::kRuleSchemaVersion;
    w.config_json = *text;
    if (auto st = workflows->Insert(ctx, w); !st) return std::unexpected(st.error());
  }
  // The braces are doubled because this text becomes part of a format string below; formatting
  // turns each pair into one, which leaves plain JSON. The outer single quotes are SQL's.
  constexpr char kInfo[] =
      R"('{{"container":"matroska","duration_s":1800,"streams":[{{"index":0,"codec_type":"video","codec_name":"mpeg4","width":1920,"height":1080}},{{"index":1,"codec_type":"audio","codec_name":"aac","language":"eng"}}]}}')";
  // One transaction holds all the chunks, so the full size costs 200 statements and one commit.
  auto tx = f.db.pool->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  for (int at = 0; at < kFiles; at += kChunk) {
    std::string sql =
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, container, "
        "duration_s, media_info_json, video_codec, audio_codec, width, height, created_at, "
        "role) VALUES ";
    for (int i = at; i < at + kChunk; ++i) {
      if (i > at) sql += ", ";
      sql += fmt::format(
          fmt::runtime("('f{0}', 'S', 'L0', 'Films/Film {0}/Film {0}.mkv', {1}, {2}, 'matroska', "
                       "1800, " +
                       std::string(kInfo) + ", 'mpeg4', 'aac', 1920, 1080, {2}, 'original')"),
          i, (int64_t{1} << 30) + i, kAt);
    }
    if (auto r = (*tx)->Exec(ctx, sql); !r) return std::unexpected(r.error());
  }
  if (auto st = (*tx)->Commit(ctx); !st) return std::unexpected(st.error());
  // Refreshes the planner's statistics after the bulk load, so the timed queries are not planned
  // on stale row counts. It has to follow the commit to see the new rows.
  if (engine == kdb::Engine::kPostgres) {
    if (auto r = f.db.pool->Exec(ctx, "ANALYZE files"); !r) return std::unexpected(r.error());
  }
  return f;
}

// The database is built once, before the loop, so the framework's time covers the List calls and
// not the setup.
void BM_NotRunPage(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  std::string skip;
  auto f = Build(ctx, engine, &skip);
  if (!f) {
    if (!skip.empty()) return state.SkipWithError(skip.c_str());
    return Fail(state, f.error().Message());
  }
  runs::LibraryFileService service(runs::LibraryFileRepos{.tasks = f->st.tasks,
                                                          .runs = f->st.runs,
                                                          .libraries = f->st.libraries,
                                                          .scans = f->st.scans,
                                                          .files = f->st.files,
                                                          .file_health = f->st.file_health,
                                                          .file_listings = f->st.file_listings,
                                                          .jobs = f->st.jobs,
                                                          .file_runs = f->st.file_runs},
                                   store::NewWorkflowStore(f->db.pool));
  for (auto _ : state) {
    runs::LibraryFileListRequest req;
    req.query.library_id = "L0";
    req.flat = true;
    req.states = {"not_run"};
    req.limit = 50;
    auto page = service.List(ctx, base::Now(), req);
    // Two levels are tested: the call itself may fail, or it may succeed and hold no page, which
    // is reported as a missing library.
    if (!page || !*page) return Fail(state, page ? "no library" : page.error().Message());
    // With no runs stored, every file must count as not run, while the page stops at the limit of
    // 50. A filter that lost files would otherwise be timed as if it were fast.
    if ((*page)->total != kFiles || (*page)->items.size() != 50) {
      return Fail(state, fmt::format("{} files not run", (*page)->total));
    }
  }
  f->db.pool->Close();
}

// Wall-clock time is needed because a database server's work does not appear in this process's CPU
// time.
BENCHMARK(BM_NotRunPage)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(5));

}  // namespace salverin_library_files_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
