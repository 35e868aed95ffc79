// The farm result applier on SQLite: a stream of 10,000 workflow results (trick-play sheets,
// hover clips and fingerprints over 1,000 projected files, each with its result file in the
// output store) applied one after the other.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "database/db/testing.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/projection.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/farmresults/farmresults.h"

namespace farmresults_bench {

namespace store = kavrin::store;
namespace farmclient = kavrin::farmclient;
namespace farmresults = kavrin::farmresults;
using nlohmann::json;

// Both sizes give ten results a file. Neither count is a multiple of 3, so each file meets all
// three workflows in turn: file 0 gets results 0, 1000 and 2000, whose remainders by 3 are 0, 1
// and 2. With a multiple of 3 each file would see one workflow only.
const int kFiles = ::bench::Pick(1000, 100);
const int kResults = ::bench::Pick(10000, 1000);

// Derives file, workflow and sequence number from i alone: with 1,000 files, i = 1001 gives
// "farm-1", seq 1002 and, as 1001 % 3 is 2, the fingerprints. farm_root is the output folder as
// the farm names it, not the local one.
farmclient::FileEvent Result(int i, const std::string& farm_root) {
  int file = i % kFiles;
  farmclient::FileEvent e;
  e.type = "WORKFLOW_RESULT";
  e.seq = i + 1;
  // Must match the id under which BM_ApplyResults seeds the projected file.
  e.file = farmclient::File{.id = "farm-" + std::to_string(file)};
  farmclient::WorkflowResult r;
  r.op_version = 1;
  r.content_version = 1;
  r.state = "done";
  std::string dir = farm_root + "/" + std::to_string(file);
  switch (i % 3) {
    case 0:
      r.workflow = {.id = "w1", .name = "kavrin-trickplay", .version = 4};
      r.result = {
          {"sprite",
           {{"width", 160}, {"height", 90}, {"columns", 10}, {"count", 40}, {"interval_s", 10}}},
          {"crop_detected", true}};
      r.files = {{"trickplay", dir + "/trickplay.jpg", 4000}};
      break;
    case 1:
      r.workflow = {.id = "w2", .name = "kavrin-hover-clips", .version = 1};
      // json::array states that this is a list holding one clip object; bare braces around a
      // single element can be taken for the element itself.
      r.result = {{"clips", json::array({{{"start_s", 30}, {"duration_s", 30}}})}};
      r.files = {{"clip", dir + "/hover.mp4", 90000}};
      break;
    default:
      r.workflow = {.id = "w3", .name = "kavrin-fingerprints", .version = 1};
      // The two windows cover the first and last 300 s: 1200 + 300 is the whole 1500.
      r.result = {{"duration_s", 1500},
                  {"head", {{"from_s", 0}, {"length_s", 300}, {"count", 90}}},
                  {"tail", {{"from_s", 1200}, {"length_s", 300}, {"count", 90}}}};
      r.files = {{"fingerprint-head", dir + "/head.fp", 500},
                 {"fingerprint-tail", dir + "/tail.fp", 500}};
  }
  e.result = std::move(r);
  return e;
}

void BM_ApplyResults(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  std::string skip;
  auto t = kavrin::db::TestDatabase::New(kavrin::db::Engine::kSqlite, &skip);
  if (!t) {
    state.SkipWithError(skip.c_str());
    return;
  }
  if (!kavrin::db::Migrate(ctx, t->Address(), store::Migrations())) {
    state.SkipWithError("migrate failed");
    return;
  }
  // Borrowed from t, which is declared first and so outlives the stores and the applier that use
  // it.
  store::DB* db = &t->GetPool();
  store::Libraries libs(db);
  auto lib = libs.CreateLibrary(ctx, "Films", "movies", "/films", {}, {});
  if (!lib || !libs.SetLibraryLink(ctx, lib->id, "L1", "/farm/films", false)) {
    state.SkipWithError("library");
    return;
  }
  // A writable array, since mkdtemp replaces the X's in place; root is copied only afterwards.
  char tmpl[] = "/tmp/farmresults-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string root = tmpl;
  store::Projection proj(db);
  for (int i = 0; i < kFiles; ++i) {
    store::FileUpsert f;
    f.file_key = lib->id + ":" + std::to_string(i);
    f.library_id = lib->id;
    f.library_name = lib->name;
    f.library_kind = lib->kind;
    f.path = "/films/" + std::to_string(i) + ".mkv";
    f.size_bytes = 1000;
    f.kind = "movie";
    f.content_version = 1;
    if (!proj.UpsertProjectedFile(ctx, "farm-" + std::to_string(i), f)) {
      state.SkipWithError("seed");
      return;
    }
    std::string dir = root + "/out/" + std::to_string(i);
    std::filesystem::create_directories(dir);
    // The names Result puts in its file lists; a new output there needs its file here too.
    for (const char* name : {"trickplay.jpg", "hover.mp4", "head.fp", "tail.fp"}) {
      (void)base::fs::WriteAtomic(dir + "/" + name, "x");
    }
  }
  std::vector<farmclient::FileEvent> events;
  // Built before the timed loop, so that only applying is measured.
  for (int i = 0; i < kResults; ++i) events.push_back(Result(i, "/srv/share/out"));
  farmresults::Options opts;
  opts.share = [root](const base::Context&) {
    // Pairs the two names of one folder: /srv/share/out/7/hover.mp4 in an event is root +
    // "/out/7/hover.mp4" on disk.
    return kavrin::sharepath::Map{.kavrin = root, .salverin = "/srv/share"};
  };
  opts.output_root = [root](const base::Context&, const store::MediaFile&) {
    return base::Result<std::string>(root + "/out");
  };
  farmresults::Applier applier(db, opts);
  for (auto _ : state) {
    for (const auto& e : events) {
      if (auto st = applier.Apply(ctx, e); !st) {
        state.SkipWithError(st.error().Message().c_str());
        // Leaves the loop instead of returning, so the folder is still removed below.
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kResults);
  std::filesystem::remove_all(root);
}
// The pass count is fixed because the database keeps its state: another pass would apply the same
// events again, not fresh ones.
BENCHMARK(BM_ApplyResults)->Unit(benchmark::kMillisecond)->Iterations(::bench::Rounds(1));

}  // namespace farmresults_bench

BENCHMARK_MAIN();
