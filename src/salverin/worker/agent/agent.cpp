#include "salverin/worker/agent/agent.h"

#include "base/http/http.h"
#include "base/text.h"

namespace salverin::worker::agent {

namespace {

constexpr auto kHealthcheckTimeout = std::chrono::seconds(10);

}  // namespace

std::vector<Task> DefaultTasks() {
  // The heartbeat loop, the claim loop, certificate renewal and self-update join here as they
  // land; until then the worker starts, resolves its identity and capabilities and waits for its
  // stop signal.
  return {};
}

int Healthcheck(const base::Env& env) {
  std::string url = env.Get("API_URL");
  if (url.empty()) url = std::string(config::kDefaultAPIURL);
  while (url.ends_with("/")) url.pop_back();
  base::http::Client client({.timeout = kHealthcheckTimeout, .dial_timeout = kHealthcheckTimeout});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHealthcheckTimeout);
  auto resp = client.Get(ctx, url + "/healthz");
  int code = 1;
  if (resp) {
    (void)resp->ReadBody(1 << 16);
    code = resp->status == 200 ? 0 : 1;
  }
  cancel();
  return code;
}

int Main(const std::vector<std::string>& args) {
  Options opts;
  opts.tasks = DefaultTasks();
  return Main(args, opts);
}

int Main(const std::vector<std::string>& args, const Options& opts) {
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::string word = rest.empty() ? "" : rest[0];
  if (word == "version") {
    base::text::WriteAll(1, version::String() + "\n");
    return 0;
  }
  const base::Env& env = opts.env ? *opts.env : base::ProcessEnv();
  if (word == "healthcheck") return Healthcheck(env);
  if (word == "bootstrap" || word == "join") {
    // The per-user installation and joining the farm are not part of this build yet.
    base::text::WriteAll(opts.stderr_fd, word + ": not built yet\n");
    return 1;
  }
  InstallCrashHandlers();
  if (auto st = Run(rest, opts); !st) {
    base::text::WriteAll(opts.stderr_fd, "fatal: " + st.error().Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace salverin::worker::agent
