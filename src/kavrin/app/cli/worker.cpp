#include "kavrin/app/cli/worker.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/http/http.h"
#include "base/log.h"
#include "base/telemetry/telemetry.h"
#include "kavrin/data/config/config.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/local_files.h"
#include "kavrin/localworker/worker/server.h"

namespace kavrin::cli {

namespace {

// How long the background work may take to close down before the wait for it is logged; the
// supervising server kills the process 15 s after asking it to stop.
constexpr auto kCleanupWait = std::chrono::seconds(10);
// Connections kept beside the tunnel, where the server takes them: the answers of several
// players at once (direct play, segments) go over four connections, each with its own threads
// at both ends, instead of one. Only a tunnel in the clear takes lanes, and that runs only to
// this computer (CheckServerURL).
constexpr int kTunnelLanes = 3;

bool LoopbackHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end != std::string_view::npos && host.substr(1, end - 1) == "::1";
  }
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

// A tunnel in the clear carries the worker token: only to this computer.
base::Status CheckServerURL(std::string_view api_url) {
  auto u = base::http::ParseURL(api_url);
  if (!u || u->host.empty()) return base::Errorf("API_URL {} is not a URL", base::Quote(api_url));
  if (u->scheme == "https" || u->scheme == "wss") return base::Ok();
  if ((u->scheme == "http" || u->scheme == "ws") && LoopbackHost(u->host)) return base::Ok();
  return base::Error("API_URL must use https unless the server is on this computer");
}

}  // namespace

int RunWorker(const base::Context& ctx, const base::Env& env, std::string_view version) {
  base::log::SetLevel(env.Get("LOG_LEVEL") == "debug" ? base::log::Level::kDebug
                                                      : base::log::Level::kInfo);

  auto cfg = config::LoadWorker(env);
  if (cfg) {
    if (auto st = CheckServerURL(cfg->api_url); !st) cfg = std::unexpected(st.error());
  }
  if (!cfg) {
    base::log::Error("worker config", {{"err", cfg.error()}});
    return 1;
  }
  std::shared_ptr<const base::net::TLSConfig> tls;
  if (cfg->tls) {
    auto c = base::net::TLSConfig::NewClient(*cfg->tls);
    if (!c) {
      base::log::Error("worker config", {{"err", c.error()}});
      return 1;
    }
    tls = *c;
  }

  // The worker exports like the server that started it (it inherits the variables), and opens no
  // metrics listener of its own.
  auto telemetry = base::telemetry::Setup(ctx, "kavrin-worker", std::string(version), env);
  if (!telemetry) {
    base::log::Error("telemetry", {{"err", telemetry.error()}});
    return 1;
  }
  struct FlushTelemetry {
    base::telemetry::Telemetry* t;
    ~FlushTelemetry() {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)t->Shutdown(ctx);
      cancel();
    }
  } flush{telemetry->get()};

  auto made =
      worker::New(ctx, *cfg, worker::NewOptions{.data_dir = env.Get("DATA_DIR"), .env = &env});
  if (!made) {
    base::log::Error("worker start", {{"err", made.error()}});
    return 1;
  }
  std::shared_ptr<worker::Server> server = std::move(*made);
  // The background work runs until the tunnel is given up, which is when ctx ends.
  auto [run, stop] = base::WithCancel(ctx);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::jthread background([&server, &done, run = run] {
    server->Run(run);
    done.set_value();
  });

  // The server that started this worker on its own computer takes the files of direct play
  // from it through a local socket, and sends them itself.
  std::jthread local_files;
  if (std::string socket = env.Get("FILE_SOCKET"); !socket.empty()) {
    local_files = std::jthread([&server, run = run, socket, token = cfg->token, name = cfg->name] {
      workers::ServeLocalFiles(
          run,
          workers::LocalFilesOptions{
              .socket = socket,
              .token = token,
              .name = name,
              .open = [&server](std::string_view path,
                                bool play) { return server->HandOver(path, play); },
              .sent =
                  [&server](std::string_view path, int64_t bytes, base::Duration took, bool play) {
                    server->Direct().Record(std::string(path), bytes, took, play);
                  },
              .scope = [&server] { return server->HandOverScope(); }});
    });
  }

  base::log::Info("kavrin worker", {{"version", version}, {"name", cfg->name}});
  // Each request from the server is a span under the server's own, named after its route.
  tunnel::Serve(
      ctx, cfg->api_url, cfg->token,
      base::telemetry::Handler("worker", base::telemetry::RouteSpanNames(server->Handler())),
      tunnel::Options{.name = cfg->name,
                      .capabilities = server->Capabilities(),
                      .version = std::string(version),
                      .tls = tls,
                      .lanes = kTunnelLanes});
  stop();
  if (local_files.joinable()) local_files.join();
  // The background work removes what it leaves behind (the playback marker) before the command
  // returns.
  if (finished.wait_for(kCleanupWait) != std::future_status::ready) {
    base::log::Warn("worker clean-up is taking long; waiting for it");
  }
  background.join();
  return 0;
}

int Worker(std::string_view version) {
  // Plain text lines on standard output.
  base::log::SetFormat(base::log::Format::kText);
  base::log::SetSink({});
  return RunWorker(base::SignalContext(), base::ProcessEnv(), version);
}

}  // namespace kavrin::cli
