#include "salverin/api/server/server.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/foundation/db/lite.h"
#include "kavrin/foundation/db/postgres.h"
#include "kavrin/foundation/db/volume.h"
#include "salverin/api/clients/clients.h"
#include "salverin/api/db/db.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/server/legacy.h"
#include "salverin/api/store/join_keys.h"
#include "salverin/api/store/store.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/telemetry/telemetry.h"
#include "salverin/api/workers/tasks.h"
#include "salverin/api/workers/workers.h"
#include "salverin/media/credential/credential.h"

namespace salverin::api::server {

namespace {

// The Now summary until the dashboard's figures are gathered: every count zero.
class EmptyNow final : public handler::NowService {
 public:
  base::Result<nlohmann::json> Summary(const base::Context&, base::Time, base::Time) override {
    nlohmann::json savings = {{"runs", 0},
                              {"source_bytes", 0},
                              {"output_bytes", 0},
                              {"saved_bytes", 0},
                              {"percent_reduction", 0}};
    return nlohmann::json{
        {"throughput", {{"runs_last_hour", 0}, {"saved_today", savings}}},
        {"queue", {{"waiting", 0}}},
        {"errors",
         {{"failed", 0}, {"categories", nlohmann::json::array()}, {"single_cause", false}}},
        {"saturation", {{"busy", 0}, {"total", 0}, {"idle", nlohmann::json::array()}}},
        {"recent", {{"runs", 0}, {"savings", savings}}},
        {"recent_hours", 6},
        {"up_next", nlohmann::json::array()}};
  }
};

// The mover of this coordinator's database. Copying an SQLite database into PostgreSQL is not
// part of this version: every move is refused with a sentence the API shows.
class DatabaseMover final : public Mover {
 public:
  explicit DatabaseMover(std::string url) : url_(std::move(url)) {}

  DatabaseStatus Status() const override {
    DatabaseStatus s;
    if (auto path = db::SQLitePath(url_)) {
      s.kind = "sqlite";
      s.location = *path;
      s.reason = kNotAvailable;
    } else {
      s.kind = "postgres";
      s.location = kavrin::db::RedactedURL(url_);
      s.reason = kNotLocal;
    }
    return s;
  }

  base::Result<std::vector<kavrin::db::CopiedTable>> MoveHosted(const base::Context&,
                                                                const std::string&) override {
    if (!db::SQLitePath(url_)) return kavrin::db::MoveError(kNotLocal);
    return kavrin::db::MoveError(kNotAvailable);
  }

 private:
  static constexpr char kNotLocal[] = "this server is not using a local database";
  static constexpr char kNotAvailable[] =
      "moving Salverin's database into Postgres is not available in this version";
  const std::string url_;
};

// A new SQLite database must not be made on a network share or a foreign file system; an
// existing one keeps working there, with a warning.
base::Status CheckVolume(const std::string& file) {
  auto [verdict, err] = kavrin::db::CheckVolume(base::path::Dir(file));
  if (err) {
    base::log::Warn("could not check the database folder's volume",
                    {{"path", file}, {"err", err->Message()}});
    return base::Ok();
  }
  if (verdict.kind == kavrin::db::VolumeKind::kOK) return base::Ok();
  if (!base::fs::Exists(file)) {
    return base::Errorf(
        "salverin can't keep its database here: {} Set -data-dir to a folder on a local disk, "
        "or -db-url to a Postgres server",
        verdict.Reason());
  }
  base::log::Warn("the database is on a volume that is not safe for it",
                  {{"reason", verdict.Reason()}});
  return base::Ok();
}

// The credential service over the database, with the authority loaded (made on the first
// start). A stand-alone coordinator's first start prints one single-use admin join key, the way
// its first administrator gets in.
base::Result<std::shared_ptr<identity::CredentialService>> StartCredentials(
    const base::Context& ctx, db::Database& database, const config::Config& cfg, bool stand_alone) {
  // The key that seals the authority's key lives in the data folder, or beside a SQLite
  // database when no folder is set; never in the database.
  std::string key_dir = cfg.data_dir;
  if (auto file = db::SQLitePath(cfg.database_url); key_dir.empty() && file) {
    key_dir = base::path::Dir(*file);
  }
  store::Options so;
  if (!key_dir.empty()) so.secret_key_file = base::path::Join({key_dir, store::kSecretKeyFileName});
  store::Store st = store::New(database.pool, so);
  auto existing = st.authority->Get(ctx);
  if (!existing) return base::Wrap(existing.error(), "load authority");
  auto svc = std::make_shared<identity::CredentialService>(
      identity::Repositories{st.authority, store::NewJoinKeyStore(database.pool),
                             store::NewCertificateStore(database.pool), st.clients});
  if (auto loaded = svc->Init(ctx); !loaded) return loaded.error();
  if (stand_alone && !*existing) {
    auto key = svc->NewJoinKey(ctx, "admin", "admin", "", true);
    if (!key) return base::Wrap(key.error(), "first admin key");
    auto ca = svc->Authority();
    std::string command =
        identity::Command("admin", "http://" + cfg.addr, key->token, ca ? ca->ca_hash : "");
    std::fprintf(stdout,
                 "Salverin's first administrator joins with this single-use key (valid 24 "
                 "hours):\n  %s\nWorkers join with `kavrin salverin-worker join` and clients "
                 "with `kavrin salverin join`, using keys an administrator creates.\n",
                 command.c_str());
    std::fflush(stdout);
  }
  return svc;
}

// The coordinator's gauges over its store and pool. A figure that cannot be read is left out
// of that collection.
// The host's credential in its folder, issued anew unless the folder holds a usable one of the
// same holder from this authority.
base::Status EnsureHostedCredential(const base::Context& ctx, identity::CredentialService& svc,
                                    const HostedCredential& want) {
  namespace cred = media::credential;
  auto authority = svc.Authority();
  if (!authority) return std::unexpected(authority.error());
  const cred::Dir dir(want.dir);
  if (auto have = dir.Load()) {
    const cred::Identity& id = (*have)->Identity();
    if (id.role == want.role && id.name == want.name && (*have)->CAPEM() == authority->ca_pem &&
        !(*have)->NeedsRenewal(base::Now())) {
      return base::Ok();
    }
  }
  auto key = cred::NewKey();
  if (!key) return std::unexpected(key.error());
  auto csr = cred::CSR(*key, want.name);
  if (!csr) return std::unexpected(csr.error());
  auto issued = svc.IssueDirect(ctx, *csr, want.role, want.name);
  if (!issued) return std::unexpected(issued.error());
  auto made = cred::Credential::New(issued->ca_pem, issued->cert_pem, std::move(*key));
  if (!made) return std::unexpected(made.error());
  if (auto st = dir.Save(**made); !st) return st;
  base::log::Info("issued the host's Salverin credential",
                  {{"role", want.role}, {"name", want.name}, {"serial", issued->serial}});
  return base::Ok();
}

constexpr auto kGaugeReadTimeout = std::chrono::seconds(5);

base::Result<telemetry::Registration> ObserveGauges(const store::Store& repos,
                                                    std::shared_ptr<kavrin::db::Pool> pool) {
  auto st = std::make_shared<store::Store>(repos);
  auto runs = [st] {
    std::map<std::string, int64_t> out;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGaugeReadTimeout);
    base::Time now = base::Now();
    auto c = st->runs->Counts(ctx, now, now - std::chrono::hours(24));
    cancel();
    if (!c) return out;
    out["running"] = c->running;
    out["stalled"] = c->stalled;
    out["awaiting_review"] = c->awaiting_review;
    out["waiting"] = c->waiting;
    out["failed"] = c->failed;
    return out;
  };
  auto workers = [st] {
    std::map<std::string, int64_t> out = {{"connected", 0}, {"enabled", 0}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGaugeReadTimeout);
    auto all = st->workers->List(ctx);
    cancel();
    if (!all) return out;
    const base::Time seen_since = base::Now() - std::chrono::seconds(120);
    for (const auto& w : *all) {
      if (w.last_seen_at >= seen_since) ++out["connected"];
      if (w.enabled) ++out["enabled"];
    }
    return out;
  };
  auto connections = [pool] {
    kavrin::db::PoolCounts c;
    if (auto* pg = dynamic_cast<kavrin::db::PgPool*>(pool.get())) {
      c = pg->Counts();
    } else if (auto* lite = dynamic_cast<kavrin::db::Lite*>(pool.get())) {
      c = lite->Counts();
    }
    return std::map<std::string, int64_t>{{"in_use", c.in_use}, {"idle", c.idle}};
  };
  return telemetry::Observe(runs, workers, connections);
}

}  // namespace

void WriteAPIError(base::http::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message) {
  base::http::WriteJSON(w, status, {{"error", {{"code", code}, {"message", message}}}});
}

base::Status RunWith(const base::Context& ctx, RunOptions opts, config::Config cfg) {
  if (auto file = db::SQLitePath(cfg.database_url)) {
    if (!opts.skip_volume_check) {
      if (auto st = CheckVolume(*file); !st) return st;
    }
    if (auto st = base::fs::MkdirAll(base::path::Dir(*file), 0700); !st) {
      return base::Wrap(st.error(), "data dir");
    }
  }
  auto database = db::Open(ctx, cfg.database_url);
  if (!database) return base::Wrap(database.error(), "db open");
  struct CloseDB {
    db::Database& d;
    ~CloseDB() {
      if (d.pool) d.pool->Close();
    }
  } close_db{*database};
  bool sqlite = db::SQLitePath(cfg.database_url).has_value();
  auto convert = [&] {
    return ConvertLegacyWorkerPaths(ctx, *database->pool, sqlite, cfg.media_root);
  };
  if (auto st = db::MigrateAround(ctx, *database, kPathMappingsVersion, convert); !st) {
    return base::Wrap(st.error(), "db migrate");
  }
  store::SetMinDiskFreeBytes(cfg.min_disk_free);

  if (opts.hosted) opts.hosted->Attach(std::make_shared<DatabaseMover>(cfg.database_url));

  std::unique_ptr<telemetry::Telemetry> metrics;
  if (!opts.no_telemetry) {
    auto t = telemetry::Setup(ctx, cfg.metrics_addr, base::ProcessEnv());
    if (!t) return base::Wrap(t.error(), "telemetry");
    metrics = std::move(*t);
    auto addr = metrics->Serve(ctx);
    if (!addr) return std::unexpected(addr.error());
    if (!addr->empty()) {
      base::log::Info("metrics endpoint listening", {{"addr", *addr}, {"path", "/metrics"}});
    }
  }
  // One store serves every service below; the credentials keep their own, which seals keys.
  const store::Store repos = store::New(database->pool);
  auto gauges = ObserveGauges(repos, database->pool);
  if (!gauges) return base::Wrap(gauges.error(), "telemetry");

  handler::Services services;
  services.now = std::make_shared<EmptyNow>();
  auto credentials = StartCredentials(ctx, *database, cfg, opts.hosted == nullptr);
  if (!credentials) return std::unexpected(credentials.error());
  if (opts.hosted) {
    for (const HostedCredential& c : opts.credentials) {
      if (auto st = EnsureHostedCredential(ctx, **credentials, c); !st) {
        return base::Wrap(st.error(), "host credential " + c.role + " " + c.name);
      }
    }
  }
  services.credentials = std::move(*credentials);
  services.file_events = std::make_shared<journal::FileEventService>(repos);
  // The worker protocol: heartbeats through the worker registry; claims, progress and
  // completions through the store and the queue, with paths in each worker's view.
  auto worker_registry = std::make_shared<workers::WorkerService>(
      repos, workers::Options{.media_root = cfg.media_root, .data_dir = cfg.data_dir});
  auto completions = std::make_shared<queue::Queue>(*repos.tasks, nullptr, &catalogue::Builtin());
  services.workers = worker_registry;
  services.catalogue = handler::CatalogueOf(worker_registry);
  // Clients: the registry, and their step streams, which progress reports reach at once.
  auto client_streams = std::make_shared<clients::ClientStreams>(
      store::NewClientStepStore(database->pool), repos.clients);
  services.client_streams = client_streams;
  services.clients = std::make_shared<clients::ClientService>(
      repos.clients, std::make_shared<clients::FleetBroker>(), client_streams);
  services.task_protocol = clients::ReportingProgress(
      workers::NewStandInTasks(repos, worker_registry, completions, cfg.media_root),
      client_streams);
  services.tasks =
      handler::NewExternalTasks(std::make_shared<tasks::TaskService>(cfg.media_root, repos));
  handler::Options options;
  options.fallback = opts.fallback;
  auto api = handler::Server::New(std::move(services), cfg, std::move(options));
  if (!api) return std::unexpected(api.error());

  base::net::ListenerPtr listener = std::move(opts.listener);
  if (!listener) {
    auto l = base::net::Listen(cfg.addr);
    if (!l) return std::unexpected(l.error());
    listener = std::move(*l);
  }
  return (*api)->Serve(ctx, *listener);
}

}  // namespace salverin::api::server
