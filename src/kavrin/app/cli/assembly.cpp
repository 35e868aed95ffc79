#include "kavrin/app/cli/assembly.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "base/env.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/webui/webui.h"
#include "kavrin/app/cli/children.h"
#include "kavrin/app/cli/loops.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/store.h"
#include "kavrin/fleet/tlsmux/tlsmux.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/foundation/db/open.h"
#include "kavrin/foundation/db/switch.h"
#include "kavrin/services/index/service.h"
#include "kavrin/services/live/describe.h"
#include "kavrin/services/live/tracker.h"
#include "kavrin/services/live/wiring.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/metadata/server.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/wiring.h"
#include "kavrin/services/preview/preview.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::cli {

namespace {

namespace http = base::http;

// Runs fn when the scope ends (the deferred steps of the shutdown).
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// Where the database lives, shown with the settings: the SQLite file, or the PostgreSQL
// server's host and database ("configured" without a host); never the password.
std::string DatabaseLabel(const std::string& address) {
  auto [path, lite] = db::SQLitePath(address);
  if (lite) return path;
  auto u = http::ParseURL(address);
  if (!u || u->host.empty()) return "configured";
  std::string host = u->host;
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return host + u->path;
}

// The subtitle service as playback sees it: embedded tracks extracted through the workers.
class PlaybackSubtitles : public playback::Subtitles {
 public:
  explicit PlaybackSubtitles(subtitles::Service* svc) : svc_(svc) {}
  std::vector<hls::SubtitleTrack> ExternalTracks(const base::Context&, std::string_view) override {
    return {};
  }
  std::string State(const base::Context& ctx, std::string_view file_id, int64_t index) override {
    return svc_->State(ctx, file_id, index);
  }
  base::Result<Extraction> Ensure(const base::Context& ctx, int64_t index,
                                  const store::MediaFile& f) override {
    auto rec = svc_->Ensure(ctx, index, f);
    if (!rec) return rec.error();
    return Extraction{.status = rec->status, .error = rec->error.value_or("")};
  }
  base::Result<std::string> VTT(const base::Context&, std::string_view file_id,
                                int64_t index) override {
    return svc_->VTT(file_id, index);
  }
  base::Result<std::string> ExternalVTT(const base::Context&, std::string_view,
                                        const store::MediaFile&) override {
    return base::Error("unknown subtitle");
  }

 private:
  subtitles::Service* svc_;
};
// The name the local media worker connects under: this machine's host name.
std::string LocalWorkerName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

// The library folders, which the local worker may read.
std::optional<std::vector<std::string>> LibraryRoots(const base::Context& ctx, store::Store& st) {
  auto libs = st.ListLibraries(ctx);
  if (!libs) {
    // Nothing is readable until the libraries can be read again; the next poll pushes anew.
    base::log::Warn("library folders for the local worker", {{"err", libs.error()}});
    return std::vector<std::string>{};
  }
  std::vector<std::string> roots;
  for (const auto& lib : *libs) roots.push_back(lib.path);
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

base::Result<handler::FolderListing> ListFolder(const base::Context& ctx, const tunnel::Hub& hub,
                                                std::string_view path) {
  auto w = hub.Pick();
  if (!w) return handler::ErrNoWorker.ToError();
  auto l = workers::List(ctx, **w, path);
  if (!l) return std::unexpected(l.error());
  return handler::FolderListing{
      .path = std::move(l->path), .dirs = std::move(l->dirs), .files = std::move(l->files)};
}

}  // namespace

std::string JoinUnavailable(const std::string& farm_mode) {
  if (farm_mode == "off") {
    return "Converting is off, so another computer would have nothing to do. Turn converting on "
           "in Settings → Server first.";
  }
  if (farm_mode == "builtin") return "";
  return "Converting runs on another Salverin server. Add computers to that server instead.";
}

base::Status AdoptTMDBKey(const base::Context& ctx, settings::Service& svc, ServerControl* control,
                          bool env_key_set) {
  if (!control) return metadata::AdoptTMDBKey(ctx, svc, "", nullptr, env_key_set);
  return metadata::AdoptTMDBKey(ctx, svc, control->data_dir, &control->current, env_key_set);
}

base::Status Serve(const std::string& version, const base::Context& parent,
                   const ListenFunc& on_listen, ServerControl* control, const JoinControl* join) {
  base::Env& env = base::ProcessEnv();
  // Logger: JSON records on standard output.
  base::log::SetFormat(base::log::Format::kJson);
  base::log::SetSink({});
  base::log::SetLevel(env.Get("LOG_LEVEL") == "debug" ? base::log::Level::kDebug
                                                      : base::log::Level::kInfo);
  // Configuration.
  auto cfg = config::LoadAPI(env);
  if (!cfg) return cfg.error();
  // The run, also ended by SIGINT or SIGTERM.
  auto [ctx, cancel_run] = base::WithCancel(parent);
  auto signals = base::SignalContext().OnCancel([c = cancel_run] { c(); });
  Defer release_run([c = cancel_run] { c(); });

  // Migrations, then the pool.
  if (auto st = db::Migrate(ctx, cfg->database_url, store::Migrations()); !st) {
    return base::Wrap(st.error(), "migrate");
  }
  auto pool = db::Open(ctx, cfg->database_url);
  if (!pool) return pool.error();
  // The switch every query goes through.
  auto sw = db::Switch::New(*pool);
  Defer close_pool([sw] { sw->Close(); });
  // The catalogue store.
  store::Store st(sw.get());
  st.SetSecretKeyFile(base::path::Join({cfg->data_dir, store::kSecretKeyFileName}));
  // Settings.
  settings::Service svc(&st, settings::Defaults(cfg->index_interval));
  if (auto s = svc.Load(ctx); !s) return base::Wrap(s.error(), "load settings");
  // A film-database key kept in server.json moves into the settings.
  if (auto s = AdoptTMDBKey(ctx, svc, control, env.IsSet("TMDB_API_KEY")); !s) return s;
  // The metadata agents: the key, the chosen agent and the local-assets default follow the
  // settings at every lookup.
  // TMDB_BASE_URL points the film database at a stand-in (tests, a caching proxy).
  std::unique_ptr<metadata::Registry> agents =
      metadata::NewRegistry(metadata::SettingsSources(svc, env), env.Get("TMDB_BASE_URL"));

  // The kick. The loops it wakes start here as their services join the assembly.
  Kicks kicks;
  // The progress of long tasks (matching, indexing, probing), shown to administrators.
  progress::Tracker tasks;
  // The matcher and its loop: one pass per kick, kicks during a pass leave one more queued.
  match::Service matcher(&st, agents.get(), &tasks);
  std::thread match_loop([&kicks, &matcher, ctx = ctx] {
    WakeLoop(ctx, kicks.Match(), [&matcher](const base::Context& c) { matcher.MatchPending(c); });
  });
  Defer stop_match_loop([&match_loop, c = cancel_run] {
    c();
    match_loop.join();
  });

  // The web application, answering every path the media API does not route.
  std::optional<http::Handler> web = webui::Handler(handler::kPrefix);
  if (!web) base::log::Warn("the web application is missing; serving the API only");

  // The media API.
  bool require_devices = env.Get("KAVRIN_REQUIRE_DEVICES") != "0";
  bool open_join = env.Get("KAVRIN_OPEN_JOIN") == "1";
  if (!require_devices) {
    base::log::Warn("devices are not required: anyone on the network can use the server",
                    {{"variable", "KAVRIN_REQUIRE_DEVICES=0"}});
  }
  if (open_join) {
    base::log::Warn("devices can join without the owner's password",
                    {{"variable", "KAVRIN_OPEN_JOIN=1"}});
  }
  // The media workers' tunnels; a joined node may open one with its certificate.
  tunnel::HubOptions hub_opts{.token = cfg->worker_token};
  if (join && join->authority) {
    hub_opts.authority_der = join->authority->ca_der;
    hub_opts.nodes = [&st](const base::Context& c, std::string_view serial) {
      return st.NodeBySerial(c, serial);
    };
  }
  auto hub = std::make_shared<tunnel::Hub>(std::move(hub_opts));
  auto close_hub = ctx.OnCancel([hub] { hub->Close(); });
  // The workers' load and the settings push, then the index service, whose probe passes wait
  // for the tracker's gate. Their loops end with the run.
  live::Tracker tracker(sw.get(), hub);
  auto sessions = live::StoreSessions(&st);
  tracker.SetStore(sessions.get());
  tracker.SetLimits([&svc] {
    settings::Background b = svc.Current().background;
    return live::Limits{b.reserve_transcodes, b.max_pressure};
  });
  // The local worker may read only the library folders, whatever its media root.
  tracker.SetWorkerConfig(
      [&svc, &st, local = LocalWorkerName(), ctx = ctx](std::string_view worker) {
        workers::Config c = svc.Current().transcoder.Worker(worker);
        if (!local.empty() && worker == local) c.roots = LibraryRoots(ctx, st);
        return c;
      });
  index::Service indexer(&st, hub, &svc, &tasks);
  indexer.SetGate(&tracker);
  std::vector<std::thread> loops;
  Defer stop_loops([&loops, c = cancel_run] {
    c();
    for (auto& t : loops) t.join();
  });
  loops.emplace_back([&tracker, ctx = ctx] { tracker.Run(ctx); });
  loops.emplace_back([&indexer, &kicks, ctx = ctx] {
    indexer.Loop(ctx, [&kicks](const base::Context&) { kicks.Kick(); });
  });
  loops.emplace_back([&indexer, &kicks, ctx = ctx] {
    WakeLoop(ctx, kicks.Probe(), [&indexer](const base::Context& c) { indexer.ProbePending(c); });
  });
  loops.emplace_back([hub, &kicks, ctx = ctx] {
    while (ctx.Sleep(std::chrono::seconds(30))) {
      if (!hub->All().empty()) kicks.Kick();
    }
  });

  // The subtitle service: embedded tracks extracted and read on the workers, kept in its cache.
  auto subs = subtitles::Service::New(cfg->subtitle_cache_dir, &st, nullptr, &svc);
  if (!subs) return subs.error();
  (*subs)->SetHub(hub);
  (*subs)->SetGate(&tracker);
  PlaybackSubtitles playback_subs(subs->get());

  // The playback service: play information, playlists and the byte relay through the workers.
  auto catalogue = playback::StoreCatalogue(&st);
  std::string mirror = TrimRight(env.Get("KAVRIN_MEDIA_MIRROR"), '/');
  std::string mirror_key;
  if (!mirror.empty()) {
    auto key = playback::LoadMirrorKey(cfg->data_dir);
    if (!key) return key.error();
    mirror_key = std::move(*key);
  }
  auto plays = live::ForPlayback(&tracker);
  playback::Service player(playback::Options{
      .catalogue = catalogue.get(),
      .workers = playback::TunnelWorkers(hub),
      .settings = [&svc] { return svc.Current(); },
      .live = plays.get(),
      .subtitles = &playback_subs,
      .mirror = mirror,
      .mirror_key = mirror_key,
  });
  // The preview service: the derived media of the files and the local copies of farm-made ones,
  // which are read only from the media share as the server sees it.
  auto previews = preview::Service::New(config::PreviewCacheDir(cfg->data_dir, env), &st, &svc);
  if (!previews) return previews.error();
  (*previews)->SetShareRoots([share = cfg->salverin_share.kavrin, media = cfg->media_root] {
    std::vector<std::string> roots{media};
    if (!share.empty()) roots.push_back(share);
    return roots;
  });
  if (auto mirror = env.Get("KAVRIN_MEDIA_MIRROR"); !mirror.empty()) (*previews)->SetMirror(mirror);

  handler::Options opts;
  opts.accounts = handler::StoreAccounts(&st);
  opts.previews = [p = previews->get()](http::ResponseWriter& w, http::Request& r,
                                        std::string_view id,
                                        std::string_view codec) { p->ServeHTTP(w, r, id, codec); };
  opts.warm_sheets = [p = previews->get()](const std::vector<std::string>& ids) { p->Warm(ids); };
  opts.clips = [p = previews->get()](const base::Context& c) -> base::Result<store::ClipIndex> {
    return p->Clips(c);
  };
  opts.preview_hevc = [p = previews->get()](std::string_view id) {
    return p->HasCodec(id, "hevc");
  };
  opts.device_phrase = [](std::string_view name, std::string_view user_agent) {
    return live::DevicePhrase(name, user_agent);
  };
  opts.hub = hub;
  opts.live = live::ForAPI(&tracker);
  // Proxies whose X-Forwarded-For names the client.
  if (auto proxies = settings::ParseNetworks(env.Get("KAVRIN_TRUSTED_PROXIES")); proxies) {
    opts.trusted_proxies = std::move(*proxies);
  } else {
    return base::Wrap(proxies.error(), "KAVRIN_TRUSTED_PROXIES");
  }
  opts.playback = playback::Routes(&player);
  opts.settings = &svc;
  if (web) opts.web = *web;
  opts.version = version;
  opts.token = cfg->worker_token;
  opts.kick = kicks.Func();
  opts.require_devices = require_devices;
  opts.open_join = open_join;
  opts.notice = env.Get("KAVRIN_DEMO_NOTICE");
  opts.web_url = TrimRight(env.Get("KAVRIN_WEB_URL"), '/');
  opts.agents = agents.get();
  if (control) {
    if (!control->probe) control->probe = handler::ProbeSalverin;
    opts.control = control;
  }
  opts.env.addr = cfg->addr;
  opts.env.database = DatabaseLabel(cfg->database_url);
  opts.env.image_cache_dir = cfg->image_cache_dir;
  opts.env.subtitle_cache_dir = cfg->subtitle_cache_dir;
  opts.env.preview_cache_dir = cfg->preview_cache_dir;
  opts.env.log_dir = config::LogDir(cfg->data_dir, env);
  if (!env.Get("TMDB_API_KEY").empty()) opts.env.tmdb_key_fixed = "TMDB_API_KEY";
  if (env.Get("KAVRIN_UPDATE_CHECK") == "0") opts.env.update_check_fixed = "KAVRIN_UPDATE_CHECK=0";
  opts.env.open_subtitles_key = !env.Get("OPENSUBTITLES_API_KEY").empty();
  opts.store = &st;
  opts.trigger_library = [&indexer](std::string_view id) { indexer.TriggerLibrary(id); };
  opts.projected = [&indexer](const store::Library& lib) { return indexer.Projected(lib); };
  opts.list_folder = [hub](const base::Context& c, std::string_view path) {
    return ListFolder(c, *hub, path);
  };
  handler::Server api(std::move(opts));
  http::Handler router = api.Router();

  // The HTTP server and its shutdown watcher.
  http::Server server(router, {.read_header_timeout = std::chrono::seconds(10)});
  std::thread watcher([&server, ctx = ctx] {
    ctx.Wait();
    auto [sctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    (void)server.Shutdown(sctx);
    cancel();
  });
  Defer stop_watcher([&watcher, c = cancel_run] {
    c();
    watcher.join();
  });

  // The listener.
  auto raw = base::net::Listen(cfg->addr);
  if (!raw) return raw.error();
  base::net::ListenerPtr listener = std::move(*raw);
  // TLS and plain HTTP on the same port.
  if (join && join->authority) {
    auto pub = pki::LoadPublic(cfg->server_cert_file, cfg->server_key_file);
    if (!pub) return pub.error();
    std::optional<base::net::Certificate> user;
    if (*pub) {
      user = (*pub)->pair;
      std::string names;
      for (const auto& n : (*pub)->info.dns_names) names += (names.empty() ? "" : ",") + n;
      base::log::Info("serving your certificate",
                      {{"names", names}, {"expires", (*pub)->info.not_after}});
    }
    auto tls = join->authority->ServerTLSFor(user);
    if (!tls) return tls.error();
    listener = tlsmux::Listener::New(std::move(listener), *tls);
  }
  base::log::Info("api listening", {{"addr", cfg->addr}});
  if (on_listen) on_listen(listener->Addr());
  // The local media worker, once the port listens; it stops with the run.
  auto wait_children = StartLocalWorkers(ctx, *cfg, listener->Addr(),
                                         control != nullptr && control->current.local_worker);
  Defer stop_children([&wait_children, c = cancel_run] {
    c();
    wait_children();
  });
  // Serve until the run ends.
  auto served = server.Serve(*listener);
  if (!served && !base::Is(served.error(), http::ErrServerClosed)) return served.error();
  return base::Ok();
}

}  // namespace kavrin::cli
