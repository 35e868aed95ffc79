// The file-event journal on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL.
//
//   BM_JournalReplay/<engine>   a client opens its stream at 0 on a journal of 100,000 events of
//                               10,000 files and takes every message: replayed_events_per_s
//   BM_JournalReplayHTTP/<engine>  the same through the coordinator's route on loopback, the
//                               client signing its call as kavrin and counting frames as they
//                               arrive: replayed_events_per_s
//   BM_JournalFanOut/<engine>   10 subscribers, each read by its own thread, while 2,000 events
//                               are recorded one after the other: from the call that records an
//                               event until the last of the 10 readers holds it, p50 and p99 in
//                               microseconds, and the recording call alone (p50)
//
// An operation that fails fails the run (exit status 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "base/net/net.h"
#include "database/db/testing.h"
#include "members.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/journal/testing.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_journal_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace journal = salverin::api::journal;
using Clock = std::chrono::steady_clock;

// Both settings give kEvents ten times kFiles, so the events Fill writes pass over the files ten
// times whichever size is picked.
const int kFiles = ::bench::Pick(10000, 500);
const int kEvents = ::bench::Pick(100000, 5000);
constexpr int kBatch = 1000;
constexpr int kSubscribers = 10;
const int kLive = ::bench::Pick(2000, 100);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

using salverin::bench::TxPool;

// The row depends on i alone. Its id must keep the form "file-<i>", because Fill builds the
// file_id of its events the same way, and S1 and L must match the scan and library that Open
// inserts.
store::File Probed(int i) {
  store::File f;
  f.id = "file-" + std::to_string(i);
  f.scan_id = f.first_seen_scan_id = "S1";
  f.library_id = "L";
  f.rel_path = "Films/Film " + std::to_string(i) + "/Film " + std::to_string(i) + ".mkv";
  // The shift binds before the OR, and i stays far below 2^30, so this equals 1 GiB plus i: file 5
  // gets 1,073,741,829 bytes and no two files share a size.
  f.size = int64_t{1} << 30 | i;
  f.mtime = base::FromUnix(1714557600 + i);
  f.created_at = base::FromUnix(1714557600);
  f.container = "matroska,webm";
  f.duration_s = 5400.25;
  f.video_codec = "hevc";
  f.audio_codec = "eac3";
  f.width = 3840;
  f.height = 2160;
  f.media_info_json =
      R"({"format":{"name":"matroska,webm","duration":5400.25,"bit_rate":24000000},)"
      R"("streams":[{"index":0,"type":"video","codec":"hevc","width":3840,"height":2160},)"
      R"({"index":1,"type":"audio","codec":"eac3","channels":6,"language":"eng"}]})";
  f.sidecars = std::vector<store::Sidecar>{{"Film.en.srt", 40000, 1714557600}};
  return f;
}

// A migrated database with one client ("kavrin") following library L.
struct Fixture : salverin::bench::Fresh {
  store::Store st;
  // Runs before the Fresh base is torn down, so the pool is closed first. The test covers a
  // Fixture that Open drops because NewFresh failed, when no pool was moved in.
  ~Fixture() {
    if (db.pool) db.pool->Close();
  }
};

// On failure the caller looks at skip: text there means the engine is to be skipped, while an
// empty skip means a real error. The Fixture lives on the heap, so handing it over moves a pointer
// and the closing destructor runs once.
base::Result<std::unique_ptr<Fixture>> Open(kdb::Engine engine, std::string* skip) {
  const auto& ctx = base::Context::Background();
  auto f = std::make_unique<Fixture>();
  auto fresh = salverin::bench::NewFresh(ctx, engine, skip);
  if (!fresh) return std::unexpected(fresh.error());
  // Moves in just the base part. The stores are built on the next line because they need the pool
  // that arrives here.
  static_cast<salverin::bench::Fresh&>(*f) = std::move(*fresh);
  f->st = store::New(f->db.pool);
  store::Library l;
  l.id = "L";
  l.name = "Films";
  l.path = "/m";
  if (auto st = f->st.libraries->Insert(ctx, l); !st) return std::unexpected(st.error());
  store::Scan s;
  s.id = "S1";
  s.root = "/m";
  s.library_id = "L";
  if (auto st = f->st.scans->Insert(ctx, s); !st) return std::unexpected(st.error());
  // The benchmarks below subscribe under this same client name, so the two must change together.
  if (auto st = f->st.client_libraries->Follow(ctx, "kavrin", "L"); !st) {
    return std::unexpected(st.error());
  }
  return f;
}

// Files and events written kBatch to a transaction.
base::Status Fill(Fixture& f) {
  const auto& ctx = base::Context::Background();
  auto through = std::make_shared<TxPool>();
  store::Store batched = store::New(through);
  auto batch = [&](int n, const std::function<base::Status(int)>& one) -> base::Status {
    for (int at = 0; at < n; at += kBatch) {
      auto tx = f.db.pool->Begin(ctx);
      if (!tx) return std::unexpected(tx.error());
      // This must come before the first one(i) of the batch. The pointer is borrowed from tx,
      // which ends with this pass of the loop, so batched may be used only inside batch.
      through->Use(tx->get());
      // The bound keeps a short last batch in range: with 500 files the single batch stops at 500,
      // not at kBatch.
      for (int i = at; i < std::min(n, at + kBatch); ++i) {
        if (auto st = one(i); !st) return st;
      }
      if (auto st = (*tx)->Commit(ctx); !st) return st;
    }
    return base::Ok();
  };
  // The files go in and are committed first, so the events that follow name files already stored.
  if (auto st = batch(kFiles, [&](int i) { return batched.files->Upsert(ctx, Probed(i)); }); !st) {
    return st;
  }
  static const char* kinds[] = {journal::kKindNew, journal::kKindProbed, journal::kKindChanged};
  return batch(kEvents, [&](int i) -> base::Status {
    store::FileEvent e;
    e.library_id = "L";
    // Events walk the files in turn while the kind turns in threes. With 10,000 files, event
    // 10,000 comes back to file-0 with kinds[1], having started there with kinds[0], so a file's
    // history mixes kinds.
    e.file_id = "file-" + std::to_string(i % kFiles);
    e.kind = kinds[i % 3];
    if (auto seq = batched.file_events->Append(ctx, e); !seq) return std::unexpected(seq.error());
    return base::Ok();
  });
}

// The framework's own time covers building and filling the database too, as timing is not paused.
// The figure to read is the counter, which is taken from a separate clock around the replay.
void BM_JournalReplay(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    std::string skip;
    auto f = Open(engine, &skip);
    // The skip test must come before the general one, since both cases leave f without a value and
    // only the text in skip tells them apart.
    if (!f && !skip.empty()) return state.SkipWithError(skip.c_str());
    if (!f) return Fail(state, f.error().Message());
    if (auto st = Fill(**f); !st) return Fail(state, st.error().Message());
    journal::FileEventService svc(journal::TestRepos((*f)->st));

    // Started before Subscribe, so the cost of opening the stream at 0 counts as part of the
    // replay.
    const auto start = Clock::now();
    auto sub = svc.Subscribe(ctx, "kavrin", 0);
    if (!sub) return Fail(state, sub.error().Message());
    int got = 0;
    size_t bytes = 0;
    while (got < kEvents) {
      journal::MessagePtr m;
      // The deadline is renewed for every message: ten seconds is the longest wait for one event,
      // not for the whole replay.
      auto took = (*sub)->Take(ctx, base::Now() + std::chrono::seconds(10), m);
      if (took != journal::Subscription::Took::kMessage) break;
      bytes += m->json.size();
      ++got;
    }
    const double s = Seconds(Clock::now() - start);
    svc.Unsubscribe(*sub);
    // A stream that ended early is reported before any counter is set, so no rate is worked out
    // from a partial replay.
    if (got != kEvents) return Fail(state, "replayed " + std::to_string(got));
    state.counters["replayed_events_per_s"] = kEvents / s;
    state.counters["message_bytes"] = static_cast<double>(bytes) / kEvents;
  }
}

void BM_JournalReplayHTTP(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& bg = base::Context::Background();
  for (auto _ : state) {
    std::string skip;
    auto f = Open(engine, &skip);
    if (!f && !skip.empty()) return state.SkipWithError(skip.c_str());
    if (!f) return Fail(state, f.error().Message());
    if (auto st = Fill(**f); !st) return Fail(state, st.error().Message());

    // The same Members object supplies the server's credential service and signs the request, so
    // the token is checked against the certificate and clock it was made with.
    auto members = salverin::bench::Members::New(bg, (*f)->db.pool);
    if (!members) return Fail(state, members.error().Message());
    if (auto st = (*members)->Add(bg, "kavrin", "client", "kavrin"); !st) {
      return Fail(state, st.error().Message());
    }
    salverin::api::handler::Services svc;
    svc.file_events = std::make_shared<journal::FileEventService>(journal::TestRepos((*f)->st));
    svc.credentials = (*members)->Service();
    auto server = salverin::api::handler::Server::New(svc, {}, {});
    if (!server) return Fail(state, server.error().Message());
    // Port 0 lets the system choose a free port, which is why the URL below is built from Addr().
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) return Fail(state, l.error().Message());
    base::http::Request req;
    req.method = "GET";
    req.url = *base::http::ParseURL("http://" + (*l)->Addr() + salverin::api::handler::kPrefix +
                                    "/clients/kavrin/files/events?since=0");
    // Signing comes after the method and URL are set, because the token covers method, path and
    // query; changing one of them afterwards would leave a token that does not match the call.
    if (auto st = (*members)->Sign("kavrin", req); !st) return Fail(state, st.error().Message());
    auto [serving, stop] = base::WithCancel(bg);
    // The thread borrows server and l by reference, and a future from std::async waits in its
    // destructor. Returning before stop() would therefore hang, so errors from here on are held
    // back until done.get() has returned.
    auto done = std::async(std::launch::async,
                           [&, serving = serving] { return (*server)->Serve(serving, **l); });

    base::http::Client client;
    // One limit for the whole exchange, unlike the per-message deadline of the direct replay.
    auto [reading, stop_reading] = base::WithTimeout(bg, std::chrono::minutes(5));
    const auto start = Clock::now();
    auto resp = client.Do(reading, req);
    int got = 0;
    if (resp && resp->status == 200) {
      std::string buf;
      char chunk[64 << 10];
      while (got < kEvents) {
        auto n = resp->body->Read(chunk);
        if (!n || *n == 0) break;
        buf.append(chunk, *n);
        size_t at = 0;
        // Counts complete frames, which end in a blank line, and of those the ones that begin with
        // an id. From "id: 7\ndata: x\n\nid: 8\nda" it finds the end at 13, counts one and moves
        // to 15; the second frame waits for more bytes.
        for (size_t end; (end = buf.find("\n\n", at)) != std::string::npos; at = end + 2) {
          if (buf.compare(at, 4, "id: ") == 0) ++got;
        }
        // Drops what was counted and keeps the unfinished tail, so a frame split across two reads
        // is counted once. Erasing once per read avoids shifting the buffer for every frame.
        buf.erase(0, at);
      }
    }
    // Read before the shutdown steps, so stopping the client and the server does not count as
    // replay time.
    const double s = Seconds(Clock::now() - start);
    stop_reading();
    stop();
    (void)done.get();
    if (!resp) return Fail(state, resp.error().Message());
    if (resp->status != 200) return Fail(state, "answered " + std::to_string(resp->status));
    if (got != kEvents) return Fail(state, "replayed " + std::to_string(got));
    state.counters["replayed_events_per_s"] = kEvents / s;
  }
}

// Fill is not called here: the journal starts empty, so subscribing at 0 delivers just the kLive
// events recorded below.
void BM_JournalFanOut(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    std::string skip;
    auto f = Open(engine, &skip);
    if (!f && !skip.empty()) return state.SkipWithError(skip.c_str());
    if (!f) return Fail(state, f.error().Message());
    journal::FileEventService svc(journal::TestRepos((*f)->st));

    // When each reader took each seq.
    std::vector<std::vector<std::pair<int64_t, Clock::time_point>>> taken(kSubscribers);
    std::vector<journal::SubscriptionPtr> subs;
    for (int i = 0; i < kSubscribers; ++i) {
      auto sub = svc.Subscribe(ctx, "kavrin", 0);
      if (!sub) return Fail(state, sub.error().Message());
      subs.push_back(*sub);
    }
    std::vector<std::thread> readers;
    for (int i = 0; i < kSubscribers; ++i) {
      // Each reader writes only to its own slot of taken, which was sized beforehand, so no lock
      // is needed. The main thread reads the slots after the join.
      readers.emplace_back([&, i] {
        auto& mine = taken[i];
        // Room for every event is set aside up front, so growing the vector does not disturb the
        // measured times.
        mine.reserve(kLive);
        for (int n = 0; n < kLive; ++n) {
          journal::MessagePtr m;
          if (subs[i]->Take(ctx, base::Now() + std::chrono::seconds(30), m) !=
              journal::Subscription::Took::kMessage) {
            // A reader that waits 30 seconds in vain just stops. The gap shows up later, as a seq
            // with fewer than kSubscribers times.
            break;
          }
          mine.emplace_back(m->seq, Clock::now());
        }
      });
    }
    std::vector<std::pair<int64_t, Clock::time_point>> started;
    std::vector<double> call_us;
    const store::File file = Probed(1);
    for (int i = 0; i < kLive; ++i) {
      const auto t0 = Clock::now();
      svc.Record(ctx, journal::kKindChanged, &file);
      call_us.push_back(Micros(Clock::now() - t0));
      // This thread is the only one recording, so the latest seq identifies the event just added.
      // The query falls outside the recording time but does put a pause between events.
      auto seq = (*f)->st.file_events->LatestSeq(ctx);
      if (!seq) return Fail(state, seq.error().Message());
      started.emplace_back(*seq, t0);
    }
    for (auto& r : readers) r.join();
    for (auto& sub : subs) svc.Unsubscribe(sub);

    std::map<int64_t, std::vector<Clock::time_point>> by_seq;
    for (const auto& mine : taken) {
      for (const auto& [seq, at] : mine) by_seq[seq].push_back(at);
    }
    std::vector<double> latency_us;
    for (const auto& [seq, t0] : started) {
      // Indexing creates an empty list for a seq nobody received, so that case fails the size
      // check as well.
      const auto& at = by_seq[seq];
      if (at.size() != kSubscribers) {
        return Fail(state, "seq " + std::to_string(seq) + " reached " + std::to_string(at.size()) +
                               " readers");
      }
      // The slowest reader decides: if nine hold the event after 40 µs and the tenth after 95 µs,
      // the latency is 95 µs.
      latency_us.push_back(Micros(*std::max_element(at.begin(), at.end()) - t0));
    }
    // Takes a copy, so sorting leaves the caller's samples in order. The index is rounded down:
    // with 2,000 samples p50 reads index 999 and p99 index 1979. The list must not be empty.
    auto pct = [](std::vector<double> v, double p) {
      std::sort(v.begin(), v.end());
      return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
    };
    state.counters["to_all_10_p50_us"] = pct(latency_us, 0.5);
    state.counters["to_all_10_p99_us"] = pct(latency_us, 0.99);
    state.counters["record_call_p50_us"] = pct(call_us, 0.5);
  }
}

// The argument carries the engine, cast back from state.range(0). Real time is used because CPU
// time of the calling thread would miss work done elsewhere, and the fixed iteration count keeps
// the framework from repeating the costly setup.
BENCHMARK(BM_JournalReplay)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

BENCHMARK(BM_JournalReplayHTTP)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

BENCHMARK(BM_JournalFanOut)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_journal_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
