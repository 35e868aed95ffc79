#include "salverin/worker/agent/agent.h"

#include "base/http/http.h"
#include "base/text.h"
#include "salverin/worker/agent/loops.h"

namespace salverin::worker::agent {

namespace {

namespace http = base::http;

constexpr auto kHealthcheckTimeout = std::chrono::seconds(10);

}  // namespace

bool Worker::MayCall() const {
  if (!credential) return through_node;
  auto cred = credential->Get();
  return cred && base::Clock::now() < cred->Identity().expires;
}

bool ThroughNode(const config::Config& cfg, const base::net::TLSConfig* tls) {
  return tls != nullptr && !cfg.tls_cert_file.empty() && !cfg.tls_key_file.empty() &&
         cfg.api_url.starts_with("https://");
}

base::Status Redetect(const base::Context& ctx, Worker& w) {
  auto r = w.detector->Detect(ctx);
  if (!r) return std::unexpected(r.error());
  w.caps = std::move(*r);
  // Detection finds the accelerators only: the scoring, fingerprint and OCR programs are
  // advertised again as at start.
  if (w.config) {
    capability::AdvertiseVMAF(ctx, w.caps, w.config->vmaf_ffmpeg_bin, w.log);
    capability::AdvertiseChromaprint(ctx, w.caps, w.config->ffmpeg_bin, w.log);
    (void)capability::AdvertiseOCR(ctx, w.caps, w.config->tesseract_bin, w.log);
  }
  if (w.runner) {
    w.runner->SetCaps(w.caps.accelerators);
    w.runner->SetDevices(w.caps.devices);
  }
  w.log.Info("capabilities updated",
             {{"accelerator_count", static_cast<int64_t>(w.caps.accelerators.size())},
              {"render_nodes", static_cast<int64_t>(w.caps.render_nodes.size())}});
  return base::Ok();
}

std::vector<Task> DefaultTasks() {
  std::vector<Task> tasks;
  // The heartbeat loop: the worker's one source of settings.
  tasks.push_back([](const base::Context& ctx, Worker& w) {
    if (!w.MayCall()) return;
    HeartbeatDeps d;
    d.api = w.api;
    d.runner = w.runner;
    d.checker = w.checker;
    d.hostname = w.hostname;
    d.api_url = w.api_url;
    d.build = w.build;
    d.work_dir = w.config->work_dir;
    d.capabilities = [&w] { return nlohmann::json(w.caps.accelerators); };
    d.render_nodes = [&w] { return nlohmann::json(w.caps.render_nodes); };
    d.redetect = [&w](const base::Context& c) { return Redetect(c, w); };
    d.may_call = [&w] { return w.MayCall(); };
    d.sessions = w.sessions;
    Heartbeat hb(std::move(d), *w.live, w.log);
    hb.Run(ctx);
  });
  // The claim loop.
  tasks.push_back([](const base::Context& ctx, Worker& w) {
    if (!w.MayCall() || !w.runner) return;
    ClaimDeps d = RunnerDeps(*w.runner);
    d.may_call = [&w] { return w.MayCall(); };
    Dispatch(ctx, *w.live, d, w.log);
  });
  // Certificate renewal.
  tasks.push_back([](const base::Context& ctx, Worker& w) {
    if (!w.credential || !w.credential->Get()) return;
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.tls = w.tls;
    KeepRenewed(ctx, std::make_shared<http::Client>(o), w.api_url, w.config->pki_dir, *w.credential,
                w.log);
  });
  return tasks;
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
  if (word == "join") {
    std::vector<std::string> flags(rest.begin() + 1, rest.end());
    if (auto st = RunJoin(flags, 1); !st) {
      base::text::WriteAll(opts.stderr_fd, "join: " + st.error().Message() + "\n");
      return 1;
    }
    return 0;
  }
  if (word == "bootstrap") {
    // The per-user installation is not part of this build yet.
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
