// The projector on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL: file events
// applied per second (each a projected file and a stored cursor), one at a time and 64 at once
// as the stream hands over those that arrive together, and the rebuild of a
// 50,000-file (--quick: 10,000) farm library read in pages of 500 from an in-process listing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/projector/projector.h"
#include "quick.h"

namespace projector_bench {

using kavrin::db::Engine;
namespace store = kavrin::store;
namespace farmclient = kavrin::farmclient;
namespace projector = kavrin::projector;

const int kEvents = bench::Pick(2000, 200);
// The farm library of the rebuild (--quick: 10,000 files).
const int kLibraryFiles = bench::Pick(50000, 1000);

std::unique_ptr<kavrin::db::TestDatabase> Fresh(benchmark::State& state, Engine engine) {
  std::string skip;
  auto t = ::bench::MigratedDatabase(engine, "catalogue", &skip, [](const std::string& address) {
    return kavrin::db::Migrate(base::Context::Background(), address, store::Migrations());
  });
  if (!t) {
    state.SkipWithError(skip.c_str());
    return nullptr;
  }
  return t;
}

std::optional<store::Library> Linked(benchmark::State& state, store::DB* db) {
  store::Libraries libs(db);
  const base::Context ctx = base::Context::Background();
  auto lib = libs.CreateLibrary(ctx, "Films", "movies", "/media/films", {}, {});
  if (!lib) {
    state.SkipWithError(lib.error().Message().c_str());
    return std::nullopt;
  }
  auto linked = libs.SetLibraryLink(ctx, lib->id, "S1", "/farm/films", false);
  if (!linked) {
    state.SkipWithError(linked.error().Message().c_str());
    return std::nullopt;
  }
  return *linked;
}

// A film the farm has probed, as it lists one: a file without a probe gets no row.
farmclient::File FarmFile(int i) {
  farmclient::File f;
  f.id = "farm-" + std::to_string(i);
  std::string title = "Film " + std::to_string(i) + " (2001)";
  f.rel_path = title + "/" + title + ".mkv";
  f.size = 1000 + i;
  f.mtime = base::Now();
  f.content_version = 1;
  f.container = "matroska";
  f.duration_s = 5400 + i % 1800;
  f.video_codec = "h264";
  f.audio_codec = "aac";
  f.width = 1920;
  f.height = 1080;
  salverin::media::probe::MediaInfo info;
  info.container = f.container;
  info.duration_s = f.duration_s;
  info.size_bytes = f.size;
  info.bit_rate = 8000000;
  info.streams = {{.index = 0,
                   .kind = "video",
                   .codec = "h264",
                   .profile = "High",
                   .width = 1920,
                   .height = 1080,
                   .frame_rate = 23.976,
                   .pix_fmt = "yuv420p",
                   .bit_depth = 8},
                  {.index = 1, .kind = "audio", .codec = "aac", .channels = 2}};
  f.media_info = std::move(info);
  return f;
}

// A farm whose library holds n files.
class Listing : public projector::API {
 public:
  explicit Listing(int n) {
    for (int i = 0; i < n; ++i) files_.push_back(FarmFile(i));
  }
  base::Status FollowLibrary(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Result<farmclient::FilePage> LibraryFiles(const base::Context&, std::string_view,
                                                  int64_t limit, int64_t offset) override {
    farmclient::FilePage page;
    for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(files_.size()); ++i) {
      page.files.push_back(files_[static_cast<size_t>(i)]);
    }
    page.total = static_cast<int64_t>(files_.size());
    page.limit = limit;
    page.offset = offset;
    return page;
  }
  base::Status FollowFiles(const base::Context&, int64_t,
                           const farmclient::FileEventsHandler&) override {
    return base::Ok();
  }

 private:
  std::vector<farmclient::File> files_;
};

// kEvents "FILE_NEW" events per pass, handed over range(1) at a time; the first pass inserts,
// later ones update in place. A run that leaves a file without its row fails.
void BM_ApplyEvents(benchmark::State& state) {
  auto t = Fresh(state, static_cast<Engine>(state.range(0)));
  if (!t) return;
  auto lib = Linked(state, &t->GetPool());
  if (!lib) return;
  const auto together = static_cast<size_t>(state.range(1));
  projector::Options opts;
  projector::Projector p(&t->GetPool(), nullptr, nullptr, opts);
  int64_t seq = 0;
  std::vector<farmclient::FileEvent> events;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      farmclient::FileEvent ev;
      ev.type = "FILE_NEW";
      ev.seq = ++seq;
      ev.library_id = "S1";
      ev.file = FarmFile(i);
      events.push_back(std::move(ev));
      if (events.size() < together && i + 1 < kEvents) continue;
      size_t applied = 0;
      if (auto st = p.ApplyAll(events, applied); !st) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      events.clear();
    }
  }
  store::Projection projection(&t->GetPool());
  auto n = projection.CountProjected(base::Context::Background(), lib->id);
  if (!n || *n != kEvents) state.SkipWithError("the events did not project every file");
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ApplyEvents)
    ->ArgNames({"engine", "together"})
    ->Args({static_cast<int>(Engine::kSqlite), 1})
    ->Args({static_cast<int>(Engine::kSqlite), 64})
    ->Args({static_cast<int>(Engine::kPostgres), 1})
    ->Args({static_cast<int>(Engine::kPostgres), 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(3));

// The rebuild of a fresh 50,000-file library, then of the same library with every row present.
void BM_Rebuild(benchmark::State& state) {
  auto t = Fresh(state, static_cast<Engine>(state.range(0)));
  if (!t) return;
  auto lib = Linked(state, &t->GetPool());
  if (!lib) return;
  auto farm = std::make_shared<Listing>(kLibraryFiles);
  projector::Projector p(&t->GetPool(), farm, nullptr, projector::Options{});
  for (auto _ : state) p.Rebuild(base::Context::Background(), *lib);
  store::Projection projection(&t->GetPool());
  auto n = projection.CountProjected(base::Context::Background(), lib->id);
  if (!n || *n != kLibraryFiles) state.SkipWithError("the rebuild did not project every file");
  state.SetItemsProcessed(state.iterations() * kLibraryFiles);
}
BENCHMARK(BM_Rebuild)
    ->Arg(static_cast<int>(Engine::kSqlite))
    ->Arg(static_cast<int>(Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(2));

}  // namespace projector_bench

BENCHMARK_MAIN();
