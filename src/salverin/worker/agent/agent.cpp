#include "salverin/worker/agent/agent.h"

#include <thread>

#include "base/http/http.h"
#include "base/text.h"
#include "media/vmaf/vmaf.h"
#include "salverin/worker/agent/loops.h"
#include "salverin/worker/selfupdate/selfupdate.h"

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

bool Worker::CapsKnown() const {
  std::lock_guard l(caps_mu);
  return caps_known;
}

bool Worker::BeatReady() const {
  std::lock_guard l(caps_mu);
  return beat_ready;
}

base::Status Redetect(const base::Context& ctx, Worker& w) {
  // A detection that is running already puts its own answer in force.
  std::unique_lock detecting(w.detect_mu, std::try_to_lock);
  if (!detecting.owns_lock()) {
    w.log.Info("capability detection already running");
    return base::Ok();
  }
  auto r = w.detector->Detect(ctx);
  if (!r) return std::unexpected(r.error());
  media::hwaccel::Result caps = std::move(*r);
  // Detection finds the accelerators only: the scoring, fingerprint and OCR programs are
  // advertised again as at start.
  if (w.config) {
    (void)capability::AdvertiseScoring(ctx, caps, w.config->vmaf_ffmpeg_bin, w.config->ffmpeg_bin,
                                       w.log);
    capability::AdvertiseChromaprint(ctx, caps, w.config->ffmpeg_bin, w.log);
    (void)capability::AdvertiseOCR(ctx, caps, w.config->tesseract_bin, w.log);
  }
  int64_t accelerators = static_cast<int64_t>(caps.accelerators.size());
  int64_t nodes = static_cast<int64_t>(caps.render_nodes.size());
  {
    std::lock_guard l(w.caps_mu);
    w.caps = std::move(caps);
    if (w.runner) {
      w.runner->SetCaps(w.caps.accelerators);
      w.runner->SetDevices(w.caps.devices);
    }
  }
  w.log.Info("capabilities updated",
             {{"accelerator_count", accelerators}, {"render_nodes", nodes}});
  return base::Ok();
}

void DetectCapabilities(const base::Context& ctx, Worker& w) {
  namespace hwaccel = media::hwaccel;
  // Known once this ends, whatever happened: the claim loop and the first beat must not wait for
  // ever.
  struct MarkKnown {
    Worker& w;
    ~MarkKnown() {
      std::lock_guard l(w.caps_mu);
      w.caps_known = true;
      w.beat_ready = true;
    }
  } mark{w};
  std::lock_guard detecting(w.detect_mu);
  const config::Config& cfg = *w.config;
  w.log.Info("detecting hardware capabilities", {{"ffmpeg", cfg.ffmpeg_bin}});
  // The scoring, fingerprint, OCR and tone-mapping checks need nothing of the hardware
  // detection: they run beside it, the fingerprint and OCR checks beside the scoring one, and
  // what they find is advertised as soon as they end.
  hwaccel::Result others;
  std::jthread beside([&] {
    hwaccel::Result fingerprints, ocr;
    capability::Scoring scoring;
    std::string tesseract;
    bool simd = false;
    {
      std::jthread fingerprint_check(
          [&] { capability::AdvertiseChromaprint(ctx, fingerprints, cfg.ffmpeg_bin, w.log); });
      std::jthread ocr_check(
          [&] { tesseract = capability::AdvertiseOCR(ctx, ocr, cfg.tesseract_bin, w.log); });
      // One filter list of ffmpeg serves the scoring and the tone mapping.
      const std::string filters = media::vmaf::FilterList(ctx, cfg.ffmpeg_bin);
      scoring = capability::AdvertiseScoring(ctx, others, cfg.vmaf_ffmpeg_bin, cfg.ffmpeg_bin,
                                             filters, w.log);
      simd = hwaccel::ToneMapSIMDIn(filters);
    }
    others.accelerators.merge(fingerprints.accelerators);
    others.accelerators.merge(ocr.accelerators);
    std::lock_guard l(w.caps_mu);
    if (w.runner) {
      w.runner->SetToneMapSIMD(simd);
      w.runner->SetCaps(others.accelerators);
      if (!scoring.bin.empty()) w.runner->SetVMAFBin(scoring.bin, scoring.estimated);
      w.runner->tesseract_bin = tesseract;
    }
    w.caps.accelerators = others.accelerators;
    w.tesseract = std::move(tesseract);
    w.tone_map_simd = simd;
    w.beat_ready = true;
  });
  hwaccel::Result caps;
  if (auto r = w.detector->Detect(ctx); r) {
    caps = std::move(*r);
  } else {
    w.log.Warn("hw detection failed, capabilities empty", {{"error", r.error()}});
  }
  beside.join();
  caps.accelerators.merge(others.accelerators);
  // Preview clips decode and encode on the chosen VAAPI render node when it is usable.
  std::optional<hwaccel::Device> render_node;
  if (caps.accelerators.contains("vaapi")) {
    for (const auto& node : caps.render_nodes) {
      if (node.usable && node.path == caps.devices.VAAPIPath()) render_node = node;
    }
  }
  std::vector<hwaccel::Device> session_devices =
      hwaccel::SessionDevices(caps.render_nodes, caps.accelerators);
  int64_t accelerators = static_cast<int64_t>(caps.accelerators.size());
  {
    std::lock_guard l(w.caps_mu);
    // The encode steps read what detection found; the runner has it before the heartbeat
    // advertises it. The checks beside it handed over their programs already.
    if (w.runner) {
      w.runner->SetCaps(caps.accelerators);
      w.runner->SetDevices(caps.devices);
      w.runner->SetRenderNode(render_node);
    }
    w.caps = std::move(caps);
    w.session_devices = std::move(session_devices);
  }
  w.log.Info("capabilities known", {{"accelerator_count", accelerators}});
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
    d.capabilities = [&w] {
      std::lock_guard l(w.caps_mu);
      return nlohmann::json(w.caps.accelerators);
    };
    d.render_nodes = [&w] {
      std::lock_guard l(w.caps_mu);
      return nlohmann::json(w.caps.render_nodes);
    };
    d.redetect = [&w](const base::Context& c) { return Redetect(c, w); };
    d.may_call = [&w] { return w.MayCall(); };
    d.beat_ready = [&w] { return w.BeatReady(); };
    d.sessions = w.sessions;
    Heartbeat hb(std::move(d), *w.live, w.log);
    hb.Run(ctx);
  });
  // The claim loop.
  tasks.push_back([](const base::Context& ctx, Worker& w) {
    if (!w.MayCall() || !w.runner) return;
    ClaimDeps d = RunnerDeps(*w.runner);
    d.may_call = [&w] { return w.MayCall(); };
    d.caps_known = [&w] { return w.CapsKnown(); };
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
  // Self-update: the worker replaces itself with the release a heartbeat reply names, or says
  // why it cannot.
  tasks.push_back([](const base::Context& ctx, Worker& w) {
    if (!w.self_update_unavailable.empty()) {
      selfupdate::ReportUnavailable(ctx, *w.live, w.self_update_unavailable, w.log);
      return;
    }
    selfupdate::Options o;
    o.staged_dir = w.staged_dir;
    o.key = w.release_key;
    o.insecure = w.insecure_registry;
    if (w.update_retry_delays) o.retry_delays = *w.update_retry_delays;
    o.apply = [&w](const std::string& path, const std::string& version) {
      w.log.Sync();
      return selfupdate::ExecApply(path, version);
    };
    selfupdate::Run(ctx, *w.live, o, w.log);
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
