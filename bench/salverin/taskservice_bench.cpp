// The task service's two hot paths.
//
//   BM_Publish/100       ns_per_event: one task event offered to 100 subscribers of its topic,
//                        each of which reads its queue empty after every 32 events (the reads are
//                        not timed).
//   BM_Claim/<engine>/1  us_per_claim: 2,000 claims of one step each through the service, by a
//                        worker that maps /media to /Volumes/media, with the step's relative
//                        source joined to the media root and mapped, and the library roots
//                        computed for the answer. SQLite, and PostgreSQL when KAVRIN_TEST_PG_URL
//                        is set. A failed operation fails the run (exit status 1).
//   BM_Claim/<engine>/0  the same claims straight from the task repository, for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/events/events.h"
#include "salverin/api/store/store.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"
#include "seeding.h"

namespace salverin_taskservice_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace events = salverin::api::events;
namespace tasks = salverin::api::tasks;
using Clock = std::chrono::steady_clock;

// Time is kept by hand: each iteration times one batch of Publish calls, then empties the queues
// with the clock stopped. Every subscriber is on the topic "task", the one published to, so each
// event is offered to all of them.
void BM_Publish(benchmark::State& state) {
  const auto subscribers = static_cast<int>(state.range(0));
  events::TaskBroker broker;
  std::vector<events::TaskBroker::Subscription> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(broker.Subscribe("task"));
  const events::TaskEvent e{events::kJobProgress, "task", "running", R"({"pct":50})", "", {}};
  int64_t published = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A batch is exactly kSubscriberQueue events and every queue is drained before the next, so no
    // batch starts with events left from the one before.
    for (size_t i = 0; i < events::kSubscriberQueue; ++i) broker.Publish("task", e);
    // Reported before the drain below, which keeps the reads out of the measured time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    published += static_cast<int64_t>(events::kSubscriberQueue);
    for (auto& q : subs) {
      while (q->TryRecv()) {
      }
    }
  }
  // kIsRate divides by the measured seconds and kInvert turns the quotient over, which leaves
  // seconds / (events * 1e-9), the nanoseconds per event. With 32,000 events in 0.064 s: 0.000032
  // / 0.064 = 0.0005, inverted 2,000 ns.
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(published) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Publish)->Arg(100)->UseManualTime();

// Both the number of steps stored and the number of claims made, so each claim should find exactly
// one step and the last one uses up the queue.
const int kClaims = ::bench::Pick(2000, 100);

// Claims consume their steps, so every iteration fills a new database. That set-up lies inside the
// benchmark loop and counts in the library's own time per iteration; us_per_claim alone covers
// just the claims.
void BM_Claim(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  const bool through_service = state.range(1) != 0;
  state.SetLabel(std::string(kdb::EngineName(engine)) +
                 (through_service ? " service" : " store only"));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    store::Store s = store::New(db->pool);
    // 100 is widened to int64_t before the shift because 100 << 30, that is 107,374,182,400 bytes,
    // does not fit in a 32-bit int.
    if (auto r = db->pool->Exec(ctx,
                                "INSERT INTO workers (id, last_seen_at, created_at, enabled, "
                                "disk_free_bytes, concurrency) VALUES ('w1', 'x', 'x', 1, $1, 4)",
                                {int64_t{100} << 30});
        !r) {
      return Fail(state, "worker: " + r.error().Message());
    }
    if (auto st = s.workers->SetPathMappings(ctx, "w1", {{"w1", "/media", "/Volumes/media"}});
        !st) {
      return Fail(state, "mappings: " + st.error().Message());
    }
    for (int i = 0; i < 4; ++i) {
      store::Library l;
      l.id = "L" + std::to_string(i);
      l.name = l.id;
      l.path = "lib" + std::to_string(i);
      if (auto st = s.libraries->Insert(ctx, l); !st) {
        return Fail(state, "library: " + st.error().Message());
      }
    }
    for (int i = 0; i < kClaims; ++i) {
      // The source is relative and media_paths is set, so the service has to build the worker's
      // view of it: "lib0/film 7.mkv" becomes "/media/lib0/film 7.mkv", then
      // "/Volumes/media/lib0/film 7.mkv". The check after the claim relies on this prefix.
      store::Task t;
      t.id = "t" + std::to_string(i);
      t.source = "rules";
      t.external_id = t.id;
      t.state = store::kStatePending;
      t.pause_mode = "none";
      t.media_paths = true;
      t.src_path = "lib0/film " + std::to_string(i) + ".mkv";
      if (auto st = s.tasks->Insert(ctx, t); !st) {
        return Fail(state, "insert: " + st.error().Message());
      }
    }
    // Built in both modes and before the clock starts, so its construction weighs on neither
    // figure.
    tasks::TaskService svc("/media", tasks::TestRepos(s));
    const auto start = Clock::now();
    for (int i = 0; i < kClaims; ++i) {
      if (!through_service) {
        auto c = s.tasks->Claim(ctx, 1, "w1", false, std::nullopt);
        // An empty answer is a failure too: a claim that found nothing would make the average look
        // faster than it is.
        if (!c || c->size() != 1) return Fail(state, "store claim failed");
        continue;
      }
      auto c = svc.Claim(ctx, 1, "w1", "host", std::nullopt);
      if (!c) return Fail(state, "claim: " + c.error().Message());
      if (c->tasks.size() != 1 || !c->tasks[0].src_path.starts_with("/Volumes/media/lib0/")) {
        return Fail(state, "claim: no step in the worker's view");
      }
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    db->pool->Close();
    // Seconds to microseconds, shared over the claims: 0.5 s for 2,000 claims gives 250.
    state.counters["us_per_claim"] = total * 1e6 / kClaims;
  }
}

// The second argument picks the path: 1 goes through TaskService, 0 calls the repository directly.
// The difference between the two on one engine is the cost the service adds.
BENCHMARK(BM_Claim)
    ->Args({static_cast<int>(kdb::Engine::kSqlite), 1})
    ->Args({static_cast<int>(kdb::Engine::kSqlite), 0})
    ->Args({static_cast<int>(kdb::Engine::kPostgres), 1})
    ->Args({static_cast<int>(kdb::Engine::kPostgres), 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_taskservice_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
