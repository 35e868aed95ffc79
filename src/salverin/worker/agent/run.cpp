#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/tasks.h"
#include "base/text.h"
#include "media/credential/link.h"
#include "media/encode/encode.h"
#include "media/engine/engine.h"
#include "media/release/workerkey/workerkey.h"
#include "salverin/worker/agent/agent.h"
#include "salverin/worker/agent/loops.h"
#include "salverin/worker/identity/identity.h"
#include "salverin/worker/logbridge/logbridge.h"
#include "salverin/worker/scratch/scratch.h"
#include "salverin/worker/sessions/engine.h"
#include "salverin/worker/sessions/sessions.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::agent {

namespace {

constexpr auto kIdentityWait = std::chrono::seconds(120);
constexpr auto kScratchMaxAge = std::chrono::hours(24);
// How long a worker whose supervisor died gives its running work to stop (their programs are
// killed at once) before it ends without them.
constexpr auto kOrphanGrace = std::chrono::seconds(3);
// How often a supervised worker looks whether its supervisor is still its parent.
constexpr auto kParentCheck = std::chrono::milliseconds(250);

// The process that started this worker and stops it, when one does (the server or a node names
// itself in KAVRIN_SUPERVISOR_PID); 0 for a worker that runs on its own.
pid_t Supervisor(const base::Env& env) {
  std::string v = env.Get("KAVRIN_SUPERVISOR_PID");
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
  if (ec != std::errc() || p != v.data() + v.size() || pid <= 1) return 0;
  return pid;
}

base::log::Level BaseLevel(logger::Level level) {
  switch (level) {
    case logger::Level::kDebug:
      return base::log::Level::kDebug;
    case logger::Level::kInfo:
      return base::log::Level::kInfo;
    case logger::Level::kWarn:
      return base::log::Level::kWarn;
    default:
      return base::log::Level::kError;
  }
}

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// The process-wide log of the base and media packages writes where the worker's logger writes,
// at its level, until the run ends.
class ProcessLogRoute {
 public:
  ProcessLogRoute(int fd, logger::Level level) {
    base::log::SetLevel(BaseLevel(level));
    base::log::SetFormat(base::log::Format::kJson);
    base::log::SetSink([fd](std::string_view line) { base::text::WriteAll(fd, line); });
  }
  ~ProcessLogRoute() { base::log::SetSink({}); }
  ProcessLogRoute(const ProcessLogRoute&) = delete;
  ProcessLogRoute& operator=(const ProcessLogRoute&) = delete;
};

}  // namespace

base::Result<logger::Logger> BuildLogger(const config::Config& c, int stderr_fd) {
  logger::Level level = c.debug ? logger::Level::kDebug : logger::ParseLevel(c.log_level);
  if (c.log_file.empty()) {
    return logger::Logger(logger::Options{
        .level = level, .layout = logger::Layout::kJson, .fd = stderr_fd, .error_fd = stderr_fd});
  }
  std::string dir = std::filesystem::path(c.log_file).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::fs::MkdirAll(dir, 0755); !st) {
      return base::Wrap(st.error(), "create log directory");
    }
  }
  int fd = ::open(c.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::Errorf("open log file {}: {}", c.log_file, std::strerror(errno));
  }
  logger::Logger log(logger::Options{.level = level,
                                     .layout = logger::Layout::kConsole,
                                     .fd = fd,
                                     .close_fd = true,
                                     .error_fd = fd});
  if (auto st = CrashOutputTo(c.log_file); !st) return st.error();
  return log;
}

base::Status Run(const std::vector<std::string>& args, const Options& opts) {
  const base::Env& env = opts.env ? *opts.env : base::ProcessEnv();

  std::string diagnostics;
  auto cfg = config::Load(args, env, &diagnostics);
  base::text::WriteAll(opts.stderr_fd, diagnostics);
  if (!cfg) return base::Wrap(cfg.error(), "config");

  auto built = BuildLogger(*cfg, opts.stderr_fd);
  if (!built) return base::Wrap(built.error(), "logger");
  logger::Logger log = *built;
  ProcessLogRoute route(log.Fd(),
                        cfg->debug ? logger::Level::kDebug : logger::ParseLevel(cfg->log_level));
  struct Flush {
    const logger::Logger& log;
    ~Flush() { log.Sync(); }
  } flush{log};

  // The first SIGINT or SIGTERM cancels the run; later ones are absorbed by the same handler, so
  // they do not kill the draining process.
  base::Context stop = opts.stop ? *opts.stop : base::SignalContext();
  auto [ctx, cancel] = base::WithCancel(stop);

  Worker w;
  w.config = &*cfg;
  w.log = log;
  w.worker_id = identity::Wait(ctx, kIdentityWait);
  w.hostname = Hostname();
  w.build = version::Current();
  if (!opts.version.empty()) w.build.version = opts.version;
  w.release_key = opts.release_key ? *opts.release_key
                                   : salverin::media::release::workerkey::WorkerReleaseKey();
  w.insecure_registry = opts.insecure_registry;
  w.update_retry_delays = opts.update_retry_delays;
  log.Info("worker identity resolved", {{"worker_id", w.worker_id},
                                        {"hostname", w.hostname},
                                        {"version", w.build.version},
                                        {"os", w.build.os},
                                        {"arch", w.build.arch}});

  // The capability checks (hardware, scoring, fingerprint, OCR, tone mapping) take seconds to
  // a minute; they run once the loops have started, which take light steps meanwhile.
  capability::Detector detector(cfg->ffmpeg_bin, cfg->vaapi_device, cfg->qsv_device, log);
  w.detector = &detector;
  w.caps_known = false;
  w.beat_ready = false;

  const pid_t supervisor = Supervisor(env);
  std::jthread parent_watch;
  if (supervisor != 0) {
    // Once the server that started it is gone (killed), and its built-in coordinator with it,
    // nobody waits for the running work's reports, and the next server's worker waits for this
    // one: the run stops, its programs are killed with it, and the worker ends soon. Its parent
    // changes only once every thread of the server has gone, which may come after the
    // parent-death signal, so it is looked at until then, or until the run ended.
    parent_watch = std::jthread([log, supervisor, cancel](const std::stop_token& stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      auto wait = [&](base::Duration d) {
        (void)cv.wait_for(lock, stop, d, [] { return false; });
        return !stop.stop_requested();
      };
      while (::getppid() == supervisor) {
        if (!wait(kParentCheck)) return;
      }
      log.Warn(
          "the server that started this worker is gone; stopping without waiting for "
          "running work");
      log.Sync();
      cancel();
      if (!wait(kOrphanGrace)) return;  // the run ended in time
      log.Warn("worker stopped before its running work ended");
      log.Sync();
      std::_Exit(1);
    });
  }
  // A supervised worker never runs beside an earlier one of its folder (one whose server was
  // killed, still stopping): it starts once that one is gone.
  if (supervisor != 0 && !scratch::WaitAlone(ctx, log, cfg->work_dir, env) && ctx.Done()) {
    log.Info("worker stopped");
    return base::Ok();
  }
  // Alone in its scratch folder, the worker holds no step yet: whatever is there was left by an
  // earlier run of it that was killed. Shared with another worker, only old folders go.
  if (scratch::ClaimRoot(log, cfg->work_dir, env)) {
    auto c = scratch::CleanScratch(log, cfg->work_dir, {}, env);
    if (c.removed > 0) {
      log.Info("removed the scratch folders of an earlier run",
               {{"removed", c.removed}, {"bytes", c.bytes}});
    }
  } else if (int n = SweepScratch(log, cfg->work_dir, env, kScratchMaxAge, base::Clock::now());
             n > 0) {
    log.Info("swept abandoned scratch directories", {{"removed", n}});
  }

  auto tls = cfg->TLS();
  if (!tls) return base::Wrap(tls.error(), "tls");
  w.tls = *tls;

  // Without a certificate that has not expired the worker makes no calls at all.
  if (auto cred = LoadCredential(cfg->pki_dir, base::Clock::now(), log); cred) {
    w.credential = std::make_shared<media::credential::Holder>(cred);
    // The coordinator knows a joined worker by its certificate's name alone.
    if (const std::string& name = cred->Identity().name; name != w.worker_id) {
      log.Info("worker identity taken from the Salverin certificate",
               {{"worker_id", name}, {"computed", w.worker_id}});
      w.worker_id = name;
    }
  } else if (ThroughNode(*cfg, w.tls.get())) {
    w.through_node = true;
    log.Info("no Salverin certificate; calls go through the server's worker node proxy",
             {{"api_url", cfg->api_url}});
  } else {
    log.Warn("no usable Salverin certificate; the worker makes no calls to the server",
             {{"pki_dir", cfg->pki_dir}});
  }

  if (auto ledger = media::slots::Load(cfg->slots_dir, cfg->slots_config); ledger) {
    w.ledger = *ledger;
  } else {
    log.Warn("host slot ledger unavailable; encodes run without it", {{"error", ledger.error()}});
  }
  if (!w.ledger.dir.empty() && w.ledger.software + w.ledger.hardware > 0) {
    log.Info(
        "host slot ledger",
        {{"dir", w.ledger.dir}, {"software", w.ledger.software}, {"hardware", w.ledger.hardware}});
  }

  runtime::Config live;
  w.live = &live;

  media::encode::FFmpegVersion ffmpeg_version;
  if (auto v = media::encode::ProbeFFmpegVersion(ctx, cfg->ffmpeg_bin); v) {
    ffmpeg_version = *v;
  } else {
    log.Warn("ffmpeg version unknown; commands suit older releases", {{"error", v.error()}});
  }
  w.api_url = cfg->api_url;
  client::Client api(cfg->api_url, w.worker_id, w.hostname,
                     client::Options{.tls = w.tls, .credential = w.credential});
  w.api = &api;
  mediacheck::Activity activity;
  mediacheck::Checker checker;
  checker.activity = &activity;
  w.checker = &checker;
  job::Runner runner(&api, cfg->work_dir, log);
  runner.ffmpeg_bin = cfg->ffmpeg_bin;
  runner.ffprobe_bin = cfg->ffprobe_bin;
  runner.ffmpeg_version = ffmpeg_version;
  runner.playback_signal = cfg->playback_signal;
  runner.activity = &activity;
  runner.oom_kills = [] { return job::ServiceOOMKills("/"); };
  runner.media_gate = [&checker, &live, &ctx](const std::string& path) {
    return checker.Check(ctx, live.MediaRoots()).Covering(path);
  };
  // The encode steps take host slots from the ledger; what detection finds reaches the runner
  // when the capability checks end.
  runner.ledger = w.ledger;
  steps::Register(runner);
  w.runner = &runner;
  // What the steps read of unchanged files (chapters, where the video ends, the letterbox) is
  // kept beside the scratch folders, so that a restarted worker does not read it again.
  if (!cfg->work_dir.empty() && base::fs::MkdirAll(cfg->work_dir, 0700)) {
    steps::Facts().KeepIn(cfg->work_dir + "/file-facts.jsonl");
  }

  std::string tmp = env.Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  w.session_dir = !cfg->session_dir.empty() ? cfg->session_dir
                  : !cfg->work_dir.empty()  ? cfg->work_dir + "/sessions"
                                            : tmp + "/sessions";

  // Self-update stages a download in its own folder; without one it stays off and says why.
  if (cfg->self_update_disabled) {
    log.Info("self-update disabled");
    w.self_update_unavailable = "self-update disabled on this host";
  } else {
    w.staged_dir = !cfg->staged_dir.empty() ? cfg->staged_dir : tmp + "/salverin-staged";
    if (auto st = base::fs::MkdirAll(w.staged_dir, 0755); !st) {
      w.self_update_unavailable =
          "could not create staged dir " + w.staged_dir + ": " + st.error().Message();
      log.Warn("self-update disabled", {{"staged_dir", w.staged_dir}, {"error", st.error()}});
    }
  }

  // Streaming sessions: the engine is made once a heartbeat reply names a client's session
  // endpoint, and every link goes out with the worker's certificate, to that client alone.
  sessions::Options so;
  so.worker_id = w.worker_id;
  so.dir = w.session_dir;
  so.signal = cfg->playback_signal;
  so.log = log;
  so.make_engine = [&w, &live, &log]() -> base::Result<std::shared_ptr<sessions::Engine>> {
    // The engine is made once, with the devices the capability checks found; the next
    // heartbeat asks again.
    if (!w.CapsKnown()) return base::Error("the capability checks are still running");
    media::engine::Config ec;
    ec.ffmpeg_bin = w.config->ffmpeg_bin;
    ec.dir = w.session_dir;
    ec.worker_id = w.worker_id;
    {
      std::lock_guard l(w.caps_mu);
      ec.nodes = w.session_devices;
      ec.tone_map_simd = w.tone_map_simd;
    }
    ec.ledger = w.ledger;
    ec.logger = logbridge::Bridge(&log);
    ec.verify = sessions::HolderGrantCheck(w.credential, ec.logger);
    ec.media_roots = [&live] { return live.MediaRoots(); };
    // A recording writes its folder: a library folder that is still empty takes one.
    ec.record_root = [](const std::string& root) {
      return mediacheck::CheckRecordRoot(mediacheck::Shares(), root);
    };
    return sessions::NewEngine(std::move(ec));
  };
  so.tls_for =
      [holder = w.credential](
          const std::string& client) -> base::Result<std::shared_ptr<const base::net::TLSConfig>> {
    if (!holder) return base::Error("the worker has not joined the farm");
    return media::credential::LinkTLS(*holder, client);
  };
  auto links = std::make_unique<sessions::Links>(ctx, std::move(so));
  w.sessions = links.get();

  {
    base::Tasks tasks;
    tasks.Go([&ctx, &w] { DetectCapabilities(ctx, w); });
    for (const auto& task : opts.tasks) {
      tasks.Go([&ctx, &w, task] { task(ctx, w); });
    }
    ctx.Wait();
    log.Info("shutting down; waiting for running work to finish");
    tasks.Wait();
  }
  cancel();
  // The links' tasks end with the run; the janitor's end closes the session engine.
  w.sessions = nullptr;
  links.reset();
  log.Info("worker stopped");
  return base::Ok();
}

}  // namespace salverin::worker::agent
