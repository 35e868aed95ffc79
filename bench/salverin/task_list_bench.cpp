// The administrators' task list over 100,000 steps, on SQLite and (when KAVRIN_TEST_PG_URL is
// set) on PostgreSQL: GET /salverin/v1/tasks through the API's whole handler chain, in process,
// each call signed by an admin with a token of its own (signed before it is timed, identified in
// it). The steps are spread over the seven task states; a failure fails the run (exit status 1).
//
//   BM_TaskList/<engine>/first    the first page of 50 of every state
//   BM_TaskList/<engine>/deep     a page of 200 at offset 90,000
//   BM_TaskList/<engine>/state    the first page of 200 failed steps
//   BM_TaskList/<engine>/cursor   the page of 200 after step 90,000, by the cursor a page gives
//
// Each case after the first also prints vs_first: its time per call over the first page's.
// --quick: the same over 20,000 steps (the deep page and the cursor at step 18,000).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/log.h"
#include "database/db/testing.h"
#include "members.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/store/store.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"
#include "seeding.h"

namespace {

using salverin::bench::failed;

namespace http = base::http;
namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;

const int kRows = bench::Pick(100000, 1000);
// The deep page's offset and the cursor's step: nine tenths down the list.
const int kDeep = kRows / 10 * 9;
using Clock = std::chrono::steady_clock;

using salverin::bench::Discard;

// One database per engine, filled once and kept for the run.
struct Fixture {
  std::unique_ptr<kdb::TestDatabase> fresh;
  std::optional<sdb::Database> db;
  std::unique_ptr<salverin::bench::Members> members;
  std::unique_ptr<salverin::api::handler::Server> server;
  std::string error;
  std::string cursor;  // the cursor naming step kDeep of the list
  double first_ms = 0;
};

std::array<std::unique_ptr<Fixture>, 2> fixtures;

Fixture* Prepare(kdb::Engine engine) {
  auto& f = fixtures[engine == kdb::Engine::kSqlite ? 0 : 1];
  if (f) return f.get();
  f = std::make_unique<Fixture>();
  const auto& ctx = base::Context::Background();
  std::string skip;
  auto fresh = kdb::TestDatabase::New(engine, &skip, /*open_pool=*/false);
  if (!fresh) {
    f->error = skip;
    return f.get();
  }
  f->fresh = std::move(fresh);
  auto db = sdb::Open(ctx, f->fresh->Address());
  if (!db) {
    f->error = "open: " + db.error().Message();
    return f.get();
  }
  if (auto st = sdb::Migrate(ctx, *db); !st) {
    f->error = "migrate: " + st.error().Message();
    return f.get();
  }
  f->db = std::move(*db);
  store::Store s = store::New(f->db->pool);
  const char* states[] = {"pending",   "assigned", "running",  "awaiting_approval",
                          "succeeded", "failed",   "cancelled"};
  for (int i = 0; i < kRows; ++i) {
    store::Task t;
    t.id = "task-" + std::to_string(i);
    t.source = "kavrin";
    t.external_id = "file/" + std::to_string(i) + "/preview";
    t.state = states[i % 7];
    t.step_type = "preview";
    t.src_path = "Films/Film " + std::to_string(i) + ".mkv";
    t.params = R"({"width":320,"count":10})";
    if (auto st = s.tasks->Insert(ctx, t); !st) {
      f->error = st.error().Message();
      return f.get();
    }
  }
  {
    std::string at, id;
    auto st = f->db->pool
                  ->QueryRow(ctx,
                             "SELECT created_at, id FROM tasks ORDER BY created_at DESC, id DESC "
                             "LIMIT 1 OFFSET " +
                                 std::to_string(kDeep - 1))
                  ->Scan({&at, &id});
    if (!st) {
      f->error = "cursor: " + st.error().Message();
      return f.get();
    }
    f->cursor = at + "~" + id;
  }
  auto members = salverin::bench::Members::New(ctx, f->db->pool);
  if (!members) {
    f->error = "members: " + members.error().Message();
    return f.get();
  }
  f->members = std::move(*members);
  if (auto st = f->members->Add(ctx, "admin", "admin", "root"); !st) {
    f->error = "admin: " + st.error().Message();
    return f.get();
  }
  salverin::api::handler::Services svc;
  svc.task_admin = std::make_shared<salverin::api::tasks::TaskService>(
      "/media", salverin::api::tasks::TestRepos(s));
  svc.credentials = f->members->Service();
  auto server = salverin::api::handler::Server::New(std::move(svc), {}, {});
  if (!server) {
    f->error = server.error().Message();
    return f.get();
  }
  f->server = std::move(*server);
  return f.get();
}

void BM_TaskList(benchmark::State& state) {
  base::log::SetSink([](std::string_view) {});
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  const std::string queries[] = {"", "?limit=200&offset=" + std::to_string(kDeep),
                                 "?state=failed&limit=200", "?limit=200&after="};
  const char* labels[] = {"first", "deep", "state", "cursor"};
  state.SetLabel(std::string(kdb::EngineName(engine)) + "/" + labels[state.range(1)]);
  Fixture* f = Prepare(engine);
  if (!f->error.empty() || !f->server) {
    if (f->fresh) failed = true;
    state.SkipWithError(f->error.c_str());
    base::log::SetSink({});
    return;
  }
  http::Handler h = f->server->Handler();
  const std::string target = std::string("/salverin/v1/tasks") + queries[state.range(1)] +
                             (state.range(1) == 3 ? f->cursor : "");
  salverin::bench::Calls calls(*f->members, "admin", "GET", target);
  Clock::duration spent{};
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.url = *http::ParseURL(target);
    r.body = std::make_unique<http::StringReader>("");
    std::string auth = calls.Next(state);
    if (auth.empty()) {
      failed = true;
      state.SkipWithError("sign");
      break;
    }
    r.header.Set("Authorization", auth);
    Discard w;
    const auto start = Clock::now();
    h(w, r);
    spent += Clock::now() - start;
    if (w.StatusCode() != 200) {
      failed = true;
      state.SkipWithError("GET /tasks did not answer 200");
      break;
    }
  }
  if (state.iterations() > 0) {
    const double ms = std::chrono::duration<double, std::milli>(spent).count() /
                      static_cast<double>(state.iterations());
    if (state.range(1) == 0) f->first_ms = ms;
    if (state.range(1) != 0 && f->first_ms > 0) state.counters["vs_first"] = ms / f->first_ms;
  }
  base::log::SetSink({});
}

BENCHMARK(BM_TaskList)
    ->ArgsProduct({{static_cast<int>(kdb::Engine::kSqlite),
                    static_cast<int>(kdb::Engine::kPostgres)},
                   {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::Start(&argc, argv, "about 2 minutes per engine (most of it storing the 100,000 steps)",
               "about 25 seconds per engine (20,000 steps)");
  int status = bench::RunAll(argc, argv);
  // The servers go before their databases, and both before the process's own statics.
  for (auto& f : fixtures) {
    if (!f) continue;
    f->server.reset();
    f->members.reset();
    if (f->db) f->db->pool->Close();
    f.reset();
  }
  return failed || status != 0 ? 1 : 0;
}
