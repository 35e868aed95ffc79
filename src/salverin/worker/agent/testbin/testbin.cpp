// A worker process for the agent's tests: the agent's Main with one task that records its start
// in the file AGENT_TEST_MARKER, waits for the stop and then takes 1.5 s to drain before it
// records "drained". With AGENT_TEST_CRASH set, the task crashes instead. With AGENT_TEST_REAL set,
// it runs the worker's own tasks (heartbeat, claims, renewal, self-update) against API_URL; then
// AGENT_TEST_VERSION is the version it reports, AGENT_TEST_RELEASE_KEY the text of the key its
// releases are signed with, and AGENT_TEST_INSECURE_REGISTRY lets them come over plain http on
// loopback; with AGENT_TEST_NO_UPDATE_RETRY a failed update download is not tried again.
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "salverin/worker/agent/agent.h"

int main(int argc, char** argv) {
  using salverin::worker::agent::Worker;
  std::vector<std::string> args(argv + 1, argv + argc);
  salverin::worker::agent::Options opts;
  const base::Env& env = base::ProcessEnv();
  if (env.IsSet("AGENT_TEST_REAL")) {
    opts.tasks = salverin::worker::agent::DefaultTasks();
    opts.version = env.Get("AGENT_TEST_VERSION");
    if (std::string key = env.Get("AGENT_TEST_RELEASE_KEY"); !key.empty()) {
      auto k = salverin::media::release::ParsePublicKey(key);
      if (!k) return 2;
      opts.release_key = *k;
    }
    opts.insecure_registry = env.IsSet("AGENT_TEST_INSECURE_REGISTRY");
    if (env.IsSet("AGENT_TEST_NO_UPDATE_RETRY")) opts.update_retry_delays.emplace();
    return salverin::worker::agent::Main(args, opts);
  }
  std::string marker = base::ProcessEnv().Get("AGENT_TEST_MARKER");
  bool crash = base::ProcessEnv().IsSet("AGENT_TEST_CRASH");
  opts.tasks.push_back([marker, crash](const base::Context& ctx, Worker& w) {
    if (crash) std::raise(SIGSEGV);
    { std::ofstream(marker, std::ios::app) << "started " << w.worker_id << "\n"; }
    ctx.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(marker, std::ios::app) << "drained\n";
  });
  return salverin::worker::agent::Main(args, opts);
}
