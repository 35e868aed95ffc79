// The farm worker's loops against a coordinator on loopback.
//
//   BM_ProbeEndToEnd   a hosted coordinator on SQLite and a worker (the worker's own start-up
//                      and tasks, in this process) with its certificate; a client "kavrin" posts
//                      a probe of a generated 10 s clip and polls every 10 ms until the step has
//                      "succeeded". 20 probes one after the other: median_ms, max_ms.
//   BM_IdleClaimLoop   the claim loop of an enabled worker with nothing to do, against a
//                      loopback coordinator that answers every claim with no step, for 20 s:
//                      claims_per_min and this process's processor time per minute (cpu_ms_per_min;
//                      the loopback server's share included).
// A set-up that fails fails the run (exit status 1). --quick: 8 probes, and 10 s of the idle loop.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "films.h"
#include "media/credential/transport.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/server/server.h"
#include "salverin/api/store/store.h"
#include "salverin/worker/agent/agent.h"
#include "salverin/worker/agent/loops.h"
#include "salverin/worker/client/testing.h"

namespace salverin_worker_loop_bench {

namespace fs = std::filesystem;
namespace cred = salverin::media::credential;
namespace agent = salverin::worker::agent;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Set by Fail and handed to the main macro at the end of the file, since a skipped benchmark does
// not by itself say how the process should exit.
bool failed = false;

// SkipWithError does not leave the benchmark function, so callers return at once; the void result
// allows "return Fail(...)".
void Fail(benchmark::State& state, const std::string& what) {
  failed = true;
  state.SkipWithError(what.c_str());
}

// User plus system time of the whole process, all threads together, since it started. Only the
// difference of two readings is meaningful. A timeval of 1 s and 250,000 us counts as 1,250 ms.
double CPUMillis() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Status 0 means that no answer came: the credential could not be loaded or the round trip failed.
// The body stays null when the answer was empty.
struct Reply {
  int status = 0;
  json body;
};

// Sends one request under the credential in cred_dir. The credential is loaded and the transport
// built anew on every call, so that work is part of each submission and poll the probe benchmark
// times.
Reply Call(const std::string& base, const std::string& cred_dir, const std::string& method,
           const std::string& path, const std::optional<json>& body = std::nullopt) {
  auto c = cred::Dir(cred_dir).Load();
  if (!c) return {};
  cred::Transport rt(
      std::make_shared<cred::Holder>(*c),
      std::make_shared<cred::ClientTransport>(std::make_shared<base::http::Client>()));
  base::http::Request req;
  req.method = method;
  req.url = *base::http::ParseURL(base + path);
  if (body) {
    std::string data = body->dump();
    req.header.Set("Content-Type", "application/json");
    // The length is taken before the string is moved into the reader below.
    req.content_length = static_cast<int64_t>(data.size());
    req.body = std::make_unique<base::http::StringReader>(std::move(data));
  } else {
    req.content_length = 0;
  }
  auto resp = rt.RoundTrip(base::Context::Background(), req);
  if (!resp) return {};
  auto data = resp->ReadBody();
  Reply r{resp->status, json()};
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // throwing; contains() is false on it.
  if (data && !data->empty()) r.body = json::parse(*data, nullptr, false);
  return r;
}

// Polls cond about every 10 ms until it holds or the limit passes. The limit is looked at only
// between calls, so a slow cond can overrun it. The last call after the loop catches a condition
// that came true during the final sleep.
template <typename F>
bool Within(std::chrono::seconds limit, F cond) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The set-up runs once, ahead of the loop: clip, coordinator, library, worker. The timed part is
// then only submitting a probe and polling for its end. Coordinator and worker run on threads of
// their own and share run_ctx, so one cancellation stops both.
void BM_ProbeEndToEnd(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "worker-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  // Declared before the database, the coordinator and the worker, hence destroyed after them: the
  // directory holding their files goes last.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  std::string media = dir + "/media";
  fs::create_directories(media);
  std::string clip = media + "/clip.mkv";
  auto film = bench::Film(10);
  film.size = "320x180";
  film.video_args = {"-preset", "ultrafast"};
  if (!bench::MakeFilm(film, clip).empty()) return Fail(state, "generate the clip");

  // The coordinator issues the worker's certificate along with its host's own.
  auto listener = base::net::Listen("127.0.0.1:0");
  // Port 0 lets the system choose a free port. The address must be read from the listener before
  // it is moved into opts.
  if (!listener) return Fail(state, "listen");
  // The string shares its name with the namespace base. Names before "::" are looked up among
  // namespaces and types only, so base::Context and the like still work below.
  std::string base = "http://" + (*listener)->Addr();
  salverin::api::server::HostedDatabase hosted([](const std::string&) { return base::Ok(); });
  salverin::api::server::RunOptions opts;
  opts.listener = std::move(*listener);
  opts.skip_volume_check = true;
  opts.no_telemetry = true;
  // opts carries only a pointer. hosted is declared before the coordinator's future, whose
  // destructor waits for RunWith, so it outlives the use.
  opts.hosted = &hosted;
  std::string client_dir = dir + "/client", pki = dir + "/work/pki";
  // The directories tie the parts together: Call signs with client_dir, the worker gets pki as its
  // PKI_DIR, and "bench-w1" is the id looked up in the workers table further down.
  opts.credentials = {{"client", "kavrin", client_dir},
                      {"admin", "kavrin", dir + "/admin"},
                      {"worker", "bench-w1", pki}};
  salverin::api::config::Config cfg;
  cfg.database_url = "sqlite:" + dir + "/salverin.db";
  auto [run_ctx, stop_all] = base::WithCancel(base::Context::Background());
  auto coordinator =
      std::async(std::launch::async, [ctx = run_ctx, o = std::move(opts), cfg]() mutable {
        return salverin::api::server::RunWith(ctx, std::move(o), cfg);
      });
  // Declared after the future and so destroyed before it. When the set-up returns before the
  // worker is launched, the cancellation is given first and the future's destructor, which blocks
  // until RunWith ends, can finish.
  struct StopCoordinator {
    base::CancelFunc cancel;
    ~StopCoordinator() { cancel(); }
  } stop_coordinator{stop_all};
  // The worker's key file serves as the sign that the coordinator is up and has issued the
  // credentials; the calls and the worker below need them.
  if (!Within(std::chrono::seconds(20), [&] { return fs::exists(pki + "/key.pem"); })) {
    return Fail(state, "the coordinator did not start");
  }

  // A second handle on the coordinator's own SQLite file. It adds the library, watches for the
  // worker's row and enables the worker without going through the API.
  auto database = salverin::api::db::Open(base::Context::Background(), cfg.database_url);
  if (!database) return Fail(state, "open the coordinator's database");
  auto st = salverin::api::store::New(database->pool);
  salverin::api::store::Library lib;
  lib.id = "lib1";
  lib.name = "Films";
  lib.path = media;
  if (!st.libraries->Insert(base::Context::Background(), lib)) return Fail(state, "library");
  if (Call(base, client_dir, "PUT", "/salverin/v1/clients/kavrin/libraries/lib1").status >= 300) {
    return Fail(state, "follow the library");
  }

  // The worker reads its settings from this map through wopts.env. PATH is copied from the real
  // environment. The lambda below copies wopts but not the map, so env has to live until the
  // worker ends.
  base::MapEnv env({{"API_URL", base},
                    {"PKI_DIR", pki},
                    {"WORK_DIR", dir + "/work"},
                    {"LOG_FILE", dir + "/worker.log"},
                    {"LOG_LEVEL", "info"},
                    {"SELFUPDATE_DISABLED", "true"},
                    {"SLOTS_DIR", ""},
                    {"TESSERACT_BIN", ""},
                    {"PATH", base::ProcessEnv().Get("PATH")}});
  agent::Options wopts;
  wopts.env = &env;
  wopts.stop = run_ctx;
  wopts.tasks = agent::DefaultTasks();
  auto worker =
      std::async(std::launch::async, [wopts] { return agent::Main({"salverin-worker"}, wopts); });
  if (!Within(std::chrono::seconds(150), [&] {
        // A query error and a row not there yet are treated alike: both mean keep waiting.
        auto w = st.workers->GetByID(base::Context::Background(), "bench-w1");
        return w && w->has_value();
      })) {
    return Fail(state, "the worker did not report");
  }
  if (!st.workers->SetEnabled(base::Context::Background(), "bench-w1", true)) {
    return Fail(state, "enable the worker");
  }

  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // n grows with each round, so the ids "probe-0", "probe-1" and so on never repeat and every
    // submission is a new step.
    std::string id = "probe-" + std::to_string(n++);
    auto begun = Clock::now();
    auto r = Call(base, client_dir, "POST", "/salverin/v1/external-tasks",
                  json{{"source", "kavrin"},
                       {"external_id", id},
                       {"step_type", "probe"},
                       {"op_version", 1},
                       {"src_path", clip}});
    if (r.status >= 300) return Fail(state, "submit: " + r.body.dump());
    // Only "succeeded" ends the wait. Any other state, an answer other than 200 or an empty list
    // counts as not yet, so a step that fails shows up after 60 s. The pause between polls can add
    // some 10 ms to a measured time.
    bool done = Within(std::chrono::seconds(60), [&] {
      auto t = Call(base, client_dir, "GET", "/salverin/v1/external-tasks?source=kavrin&ids=" + id);
      if (t.status != 200 || !t.body.contains("items") || t.body["items"].empty()) return false;
      return t.body["items"][0].value("state", "") == "succeeded";
    });
    if (!done) return Fail(state, "the probe did not succeed");
    double took = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // For an even count this is the upper of the two middle values: of 20 sorted times, index 10,
    // the eleventh smallest. A single time is its own median.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
  // Cancel first, then wait: both get() calls block until their thread has returned.
  stop_all();
  (void)worker.get();
  (void)coordinator.get();
}
BENCHMARK(BM_ProbeEndToEnd)
    ->Iterations(::bench::Rounds(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs Dispatch on a thread of its own for a fixed window against a fake coordinator that gives
// every request an empty item list. The figures are rates per minute, so windows of different
// length can be compared.
void BM_IdleClaimLoop(benchmark::State& state) {
  salverin::worker::client::testing::FakeCoordinator coordinator;
  coordinator.SetAnswer([](const salverin::worker::client::testing::Recorded&) {
    return salverin::worker::client::testing::Reply{200, R"({"items":[]})"};
  });
  salverin::worker::client::Client api(coordinator.Url(), "w1", "host");
  salverin::worker::logger::Logger log;
  salverin::worker::job::Runner runner(&api, "", log);
  salverin::worker::runtime::Config live;
  live.Apply(true, 2, false, "", "", "");
  agent::ClaimDeps deps = agent::RunnerDeps(runner);
  const auto kWindow = std::chrono::milliseconds(::bench::Pick(20000, 2000));
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    double cpu0 = CPUMillis();
    // ctx is a structured binding, which a lambda could not capture by name before C++20; the
    // init-capture copies it.
    std::thread loop([&, ctx = ctx] { agent::Dispatch(ctx, live, deps, log); });
    std::this_thread::sleep_for(kWindow);
    cancel();
    loop.join();
    // Read after the join, so the processor time includes starting and stopping the loop, while
    // minutes below counts the window alone.
    double cpu = CPUMillis() - cpu0;
    double minutes = std::chrono::duration<double>(kWindow).count() / 60.0;
    // A 20 s window is a third of a minute, so 40 recorded claims give 120 per minute. The
    // coordinator is created outside the loop and not reset here, so the count matches one window
    // only while a single iteration runs.
    state.counters["claims_per_min"] = coordinator.With("/tasks/claim").size() / minutes;
    state.counters["cpu_ms_per_min"] = cpu / minutes;
  }
}
BENCHMARK(BM_IdleClaimLoop)->Iterations(::bench::Rounds(1))->Unit(benchmark::kMillisecond);

}  // namespace salverin_worker_loop_bench

KAVRIN_BENCHMARK_MAIN_FAILS("about 70 seconds (20 probes, then 20 s of the idle loop)",
                            "about 5 seconds (one probe, 2 s of the idle loop)",
                            salverin_worker_loop_bench::failed)
