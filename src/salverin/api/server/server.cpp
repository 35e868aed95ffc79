#include "salverin/api/server/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "base/telemetry/telemetry.h"
#include "database/db/lite.h"
#include "database/db/postgres.h"
#include "database/db/volume.h"
#include "media/credential/credential.h"
#include "media/release/workerkey/workerkey.h"
#include "salverin/api/clients/clients.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/db/db.h"
#include "salverin/api/db/gate.h"
#include "salverin/api/dbmove/dbmove.h"
#include "salverin/api/fleet/fleet.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/health/health.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/libraries/libraries.h"
#include "salverin/api/limits/limits.h"
#include "salverin/api/now/now.h"
#include "salverin/api/placements/service.h"
#include "salverin/api/releases/releases.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/scanops/scanops.h"
#include "salverin/api/scans/scans.h"
#include "salverin/api/server/legacy.h"
#include "salverin/api/settle/settle.h"
#include "salverin/api/storage/storage.h"
#include "salverin/api/storage/sweep.h"
#include "salverin/api/storage/trash.h"
#include "salverin/api/store/join_keys.h"
#include "salverin/api/store/store.h"
#include "salverin/api/store/trash.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/upkeep/upkeep.h"
#include "salverin/api/workers/tasks.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::server {

namespace telemetry = base::telemetry;

namespace {

// The Now route over the summary service.
class NowRoute final : public handler::NowService {
 public:
  explicit NowRoute(now::Sources src) : svc_(std::move(src)) {}
  base::Result<nlohmann::json> Summary(const base::Context& ctx, base::Time t,
                                       base::Time day_start) override {
    auto s = svc_.Get(ctx, t, day_start);
    if (!s) return std::unexpected(s.error());
    return nlohmann::json::parse(nlohmann::ordered_json(*s).dump());
  }

 private:
  now::NowService svc_;
};

// The coordinator's database mover as the host sees it.
class HostedMover final : public Mover {
 public:
  explicit HostedMover(std::shared_ptr<dbmove::Mover> mover) : mover_(std::move(mover)) {}

  DatabaseStatus Status() const override {
    handler::DatabaseStatus st = mover_->Status();
    return DatabaseStatus{
        .kind = st.kind, .location = st.location, .movable = st.movable, .reason = st.reason};
  }

  base::Result<std::vector<kavrin::db::CopiedTable>> MoveHosted(const base::Context& ctx,
                                                                const std::string& url) override {
    auto moved = mover_->MoveHosted(ctx, url);
    if (!moved) return std::unexpected(moved.error());
    return std::move(moved->tables);
  }

 private:
  const std::shared_ptr<dbmove::Mover> mover_;
};

// Offers the files a settled scan made available to the client workflows.
class ClientWorkflowOffer final : public settle::WorkflowsOnSettle {
 public:
  explicit ClientWorkflowOffer(std::shared_ptr<clientworkflows::Firing> firing)
      : firing_(std::move(firing)) {}
  base::Status Offer(const base::Context& ctx, std::string_view library_id,
                     const std::vector<store::File>& files) override {
    return firing_->TriggerClientWorkflows(ctx, library_id, files);
  }

 private:
  std::shared_ptr<clientworkflows::Firing> firing_;
};

// Offers a settled scan's new originals and its settled files to the transcode rules.
class RulesOffer final : public settle::RulesOnSettle {
 public:
  explicit RulesOffer(std::shared_ptr<runs::RunService> runs) : runs_(std::move(runs)) {}
  base::Status Offer(const base::Context& ctx, std::string_view, std::string_view scan_id,
                     const std::vector<store::File>& settled) override {
    return runs_->AutoTrigger(ctx, scan_id, settled);
  }

 private:
  std::shared_ptr<runs::RunService> runs_;
};

// The queue's upkeep and the periodic pass, with what they hold.
struct Upkeep {
  upkeep::QueueGroups groups;
  runs::RecoveryHooks hooks;
  upkeep::Queue queue;
  upkeep::RunRecovery recovery;
  upkeep::Maintenance maintenance;

  // The repositories must outlive the upkeep.
  Upkeep(const clientworkflows::WithdrawRepos& withdraw, store::RunStore& run_rows,
         std::shared_ptr<tasks::TaskService> tasks, std::shared_ptr<runs::RunService> runs,
         const upkeep::Pause& pause)
      : groups(tasks->Queue()),
        hooks(std::move(runs)),
        queue(*withdraw.tasks, groups),
        recovery(*withdraw.tasks, run_rows, groups, hooks),
        maintenance(queue, pause) {
    queue.FollowGroups(store::kRulesSource, &recovery);
    for (const auto& m : tasks->Maintainers()) maintenance.OnMaintain(m);
    tasks->OnTakeBack([this] { maintenance.Wake(); });
    // The pass's steps after the queue's upkeep join it from the storage builder, in their
    // order: retention purges, trash purges, withdrawals, backfill, output sweeps.
  }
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

// The store's options from the configuration: the workers' free-space floor, and the key that
// seals the secrets kept in the database, which lives in the data folder, or beside a SQLite
// database when no folder is set; never in the database.
store::Options StoreOptions(const config::Config& cfg) {
  store::Options so;
  so.min_disk_free_bytes = cfg.min_disk_free;
  std::string key_dir = cfg.data_dir;
  if (auto file = db::SQLitePath(cfg.database_url); key_dir.empty() && file) {
    key_dir = base::path::Dir(*file);
  }
  if (!key_dir.empty()) so.secret_key_file = base::path::Join({key_dir, store::kSecretKeyFileName});
  return so;
}

// The credential service over the database, with the authority loaded (made on the first
// start, which first_start tells).
base::Result<std::shared_ptr<identity::CredentialService>> StartCredentials(
    const base::Context& ctx, const db::Database& database, const store::Store& repos,
    bool& first_start) {
  auto existing = repos.authority->Get(ctx);
  if (!existing) return base::Wrap(existing.error(), "load authority");
  auto svc = std::make_shared<identity::CredentialService>(
      identity::Repositories{repos.authority, store::NewJoinKeyStore(database.pool),
                             store::NewCertificateStore(database.pool), repos.clients});
  if (auto loaded = svc->Init(ctx); !loaded) return loaded.error();
  first_start = !*existing;
  return svc;
}

// Whether the listen address's host is a loopback one ("localhost", 127.0.0.0/8, ::1). An empty
// host or a wildcard listens on every interface.
bool IsLoopback(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  return hp && base::net::IsLoopbackHost(hp->first);
}

bool IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

std::string HostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The names a member may reach the listener by: its host, or for every interface the machine's
// name, "localhost" and the interfaces' addresses (link-local ones aside).
std::vector<std::string> ServerNames(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  std::string host = hp ? hp->first : "";
  if (!IsWildcard(host)) return {host};
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  std::string self = HostName();
  if (!self.empty() && self.find_first_of(", \t\r\n:") == std::string::npos) add(self);
  add("localhost");
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {0};
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) add(text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
        if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) add(text);
      }
    }
    freeifaddrs(list);
  }
  add("127.0.0.1");
  return names;
}

// The address a member joins at: the scheme, the configured host (the machine's name when the
// listener takes every interface) and the port actually listened on.
std::string ServerURL(const std::string& configured, const std::string& listening, bool tls) {
  auto want = base::net::SplitHostPort(configured);
  auto got = base::net::SplitHostPort(listening);
  std::string host = want ? want->first : "";
  if (IsWildcard(host)) host = HostName();
  if (host.empty()) host = "localhost";
  std::string port = got ? got->second : (want ? want->second : "");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(tls ? "https" : "http") + "://" + host + (port.empty() ? "" : ":" + port);
}

// Hands out accepted connections as the server end of TLS; the handshake runs on the thread that
// serves the connection.
class TLSListener final : public base::net::Listener {
 public:
  TLSListener(base::net::ListenerPtr l, std::shared_ptr<const base::net::TLSConfig> cfg)
      : l_(std::move(l)), cfg_(std::move(cfg)) {}
  base::Result<base::net::ConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c) return std::unexpected(c.error());
    return base::net::ConnPtr(base::net::TLSServer(std::move(*c), cfg_));
  }
  base::Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  base::net::ListenerPtr l_;
  std::shared_ptr<const base::net::TLSConfig> cfg_;
};

// TLS with a certificate of the coordinator's authority for the listener's names.
base::Result<base::net::ListenerPtr> ServeTLS(base::net::ListenerPtr l,
                                              identity::CredentialService& creds,
                                              const std::string& addr) {
  auto cert = creds.IssueServer(ServerNames(addr));
  if (!cert) return base::Wrap(cert.error(), "server certificate");
  base::net::TLSOptions o;
  o.certificate = base::net::Certificate{cert->cert_pem, cert->key_pem};
  auto cfg = base::net::TLSConfig::NewServer(o);
  if (!cfg) return base::Wrap(cfg.error(), "server certificate");
  return base::net::ListenerPtr(std::make_unique<TLSListener>(std::move(l), std::move(*cfg)));
}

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

// How often the fleet feed polls while someone watches.
constexpr auto kFleetPoll = std::chrono::seconds(2);

constexpr auto kGaugeReadTimeout = std::chrono::seconds(5);

// The coordinator's gauges over its runs, workers and pool. A figure that cannot be read is left
// out of that collection.
base::Result<telemetry::Registration> ObserveGauges(std::shared_ptr<store::RunStore> run_rows,
                                                    std::shared_ptr<store::WorkerStore> workers,
                                                    std::shared_ptr<kavrin::db::Pool> pool) {
  auto runs = [run_rows]() -> base::Result<std::map<std::string, int64_t>> {
    std::map<std::string, int64_t> out;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGaugeReadTimeout);
    base::Time now = base::Now();
    auto c = run_rows->Counts(ctx, now, now - std::chrono::hours(24));
    cancel();
    if (!c) return base::Wrap(c.error(), "count runs");
    out["running"] = c->running;
    out["stalled"] = c->stalled;
    out["awaiting_review"] = c->awaiting_review;
    out["waiting"] = c->waiting;
    out["failed"] = c->failed;
    return out;
  };
  auto worker_counts = [workers]() -> base::Result<std::map<std::string, int64_t>> {
    std::map<std::string, int64_t> out = {{"connected", 0}, {"enabled", 0}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGaugeReadTimeout);
    auto all = workers->List(ctx);
    cancel();
    if (!all) return base::Wrap(all.error(), "count workers");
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
  return telemetry::Observe(telemetry::Cached(runs), telemetry::Cached(worker_counts), connections);
}

// The coordinator's database, opened and brought to the newest schema, its workflows stored as
// graphs of steps converted to transcode rules. The pool is closed again when a step fails.
base::Result<db::Database> OpenDatabase(const base::Context& ctx, const RunOptions& opts,
                                        const config::Config& cfg) {
  const auto file = db::SQLitePath(cfg.database_url);
  if (file) {
    if (!opts.skip_volume_check) {
      if (auto st = CheckVolume(*file); !st) return std::unexpected(st.error());
    }
    if (auto st = base::fs::MkdirAll(base::path::Dir(*file), 0700); !st) {
      return base::Wrap(st.error(), "data dir");
    }
  }
  auto database = db::Open(ctx, cfg.database_url);
  if (!database) return base::Wrap(database.error(), "db open");
  auto fail = [&](base::Error err) -> base::Result<db::Database> {
    database->pool->Close();
    return std::unexpected(std::move(err));
  };
  auto convert = [&] {
    return ConvertLegacyWorkerPaths(ctx, *database->pool, file.has_value(), cfg.media_root);
  };
  if (auto st = db::MigrateAround(ctx, *database, kPathMappingsVersion, convert); !st) {
    return fail(base::Wrap(st.error(), "db migrate"));
  }
  // Workflows still stored as graphs of steps become transcode rules before anything reads them.
  if (auto converted = rules::MigrateGraphWorkflows(ctx, *store::NewWorkflowStore(database->pool));
      !converted) {
    return fail(base::Wrap(converted.error(), "convert graph workflows"));
  }
  return std::move(*database);
}

// The coordinator's own telemetry and metrics listener; none when the host does without.
base::Result<std::unique_ptr<telemetry::Telemetry>> StartMetrics(const base::Context& ctx,
                                                                 const RunOptions& opts,
                                                                 const config::Config& cfg) {
  if (opts.no_telemetry) return std::unique_ptr<telemetry::Telemetry>();
  auto t = telemetry::Setup(ctx, "salverin-api", "", base::ProcessEnv(),
                            {.metrics_addr = cfg.metrics_addr});
  if (!t) return base::Wrap(t.error(), "telemetry");
  auto addr = (*t)->ServeScrape(ctx);
  if (!addr) return std::unexpected(addr.error());
  if (!addr->empty()) {
    base::log::Info("metrics endpoint listening", {{"addr", *addr}, {"path", "/metrics"}});
  }
  return std::move(*t);
}

// What the subsystem builders share: the start's inputs, the route services they fill in, and
// what one builder makes for those after it.
struct Assembly {
  const RunOptions& opts;
  const config::Config& cfg;
  const db::Database& database;
  const store::Store& repos;
  std::shared_ptr<upkeep::Pause> pause;
  std::shared_ptr<db::Gate> gate;

  handler::Services services;

  std::shared_ptr<identity::CredentialService> creds;
  std::shared_ptr<tasks::TaskService> tasks;
  std::shared_ptr<journal::FileEventService> file_events;
  std::shared_ptr<workers::WorkerService> workers;
  std::shared_ptr<clients::FleetBroker> client_changes;
  std::shared_ptr<clientworkflows::Firing> firing;
  std::shared_ptr<runs::RunService> runs;
  std::shared_ptr<scanops::ScanOpService> scan_ops;
  std::weak_ptr<scans::ScanService> scans;
  std::unique_ptr<Upkeep> upkeep;
  std::shared_ptr<fleet::FleetFeed> feed;
};

// The mover of this coordinator's database, which the database routes serve and, when the
// coordinator runs inside the media server, the host's view of the database reaches. A
// stand-alone coordinator records the new address in its "database.json"; a hosted one hands
// it to the host. moved is told once a move succeeded.
std::shared_ptr<dbmove::Mover> BuildMover(Assembly& a, std::function<void()> moved) {
  dbmove::Options mo;
  mo.url = a.cfg.database_url;
  mo.pool = a.database.pool;
  mo.hosted = a.opts.hosted != nullptr;
  mo.fixed = a.cfg.database_fixed;
  mo.gate = a.gate;
  mo.pause = a.pause;
  if (a.opts.hosted) {
    mo.save = a.opts.hosted->Save();
  } else if (!a.cfg.data_dir.empty()) {
    mo.save = [data_dir = a.cfg.data_dir](const std::string& url) {
      return config::SaveDatabaseURL(data_dir, url);
    };
  }
  mo.moved = std::move(moved);
  auto mover = std::make_shared<dbmove::Mover>(std::move(mo));
  if (a.opts.hosted) a.opts.hosted->Attach(std::make_shared<HostedMover>(mover));
  return mover;
}

// The credential service, and the host's own credentials when the coordinator is hosted.
base::Result<bool> BuildCredentials(const base::Context& ctx, Assembly& a) {
  bool first_start = false;
  auto credentials = StartCredentials(ctx, a.database, a.repos, first_start);
  if (!credentials) return std::unexpected(credentials.error());
  if (a.opts.hosted) {
    for (const HostedCredential& c : a.opts.credentials) {
      if (auto st = EnsureHostedCredential(ctx, **credentials, c); !st) {
        return base::Wrap(st.error(), "host credential " + c.role + " " + c.name);
      }
    }
  }
  a.creds = *credentials;
  a.services.credentials = std::move(*credentials);
  return first_start;
}

// The queue's task service and the file-event journal.
void BuildTasks(Assembly& a) {
  const store::Store& r = a.repos;
  a.tasks = std::make_shared<tasks::TaskService>(
      a.cfg.media_root, tasks::Repos{.tasks = r.tasks,
                                     .clients = r.clients,
                                     .workers = r.workers,
                                     .runs = r.runs,
                                     .libraries = r.libraries,
                                     .logs = r.logs,
                                     .files = r.files,
                                     .client_libraries = r.client_libraries,
                                     .file_outputs = r.file_outputs,
                                     .file_runs = r.file_runs});
  a.file_events = std::make_shared<journal::FileEventService>(
      journal::Repos{.clients = r.clients,
                     .libraries = r.libraries,
                     .files = r.files,
                     .file_events = r.file_events,
                     .client_libraries = r.client_libraries});
  a.services.file_events = a.file_events;
}

// The libraries, the worker registry and the streaming sessions placed on workers.
void BuildWorkers(Assembly& a) {
  const store::Store& r = a.repos;
  a.services.libraries = std::make_shared<libraries::LibraryService>(
      libraries::LibraryRepos{.libraries = r.libraries,
                              .step_limits = r.step_limits,
                              .file_listings = r.file_listings,
                              .library_queues = r.library_queues},
      a.cfg.media_root, base::Now, a.opts.media_folders);
  // The worker protocol: heartbeats through the worker registry; claims, progress, logs and
  // completions through the task service, with paths in each worker's view.
  a.workers = std::make_shared<workers::WorkerService>(
      workers::Repos{.workers = r.workers,
                     .libraries = r.libraries,
                     .releases = r.releases,
                     .step_limits = r.step_limits},
      workers::Options{.media_root = a.cfg.media_root, .data_dir = a.cfg.data_dir});
  // A deleted worker's certificates go with it.
  a.workers->OnDelete([creds = a.creds](const base::Context& c, std::string_view id) {
    return creds->RevokeHolder(c, media::credential::kRoleWorker, id);
  });
  a.services.workers = a.workers;
  // Worker releases: stored only once their signed checksum file is verified.
  a.services.releases = std::make_shared<releases::ReleaseService>(
      r.releases, releases::Options{.registry_url = a.cfg.worker_registry_url,
                                    .key = a.opts.worker_release_key
                                               ? *a.opts.worker_release_key
                                               : media::release::workerkey::WorkerReleaseKey(),
                                    .insecure_registry = a.opts.insecure_registry});
  // Streaming sessions: placements signed by the authority; a worker's report prunes what it no
  // longer holds.
  // Record sessions need the clients' recordings folders: those the media server it is built
  // into tells it, else the one folder it is told; without either every one is refused.
  std::function<std::optional<std::string>(std::string_view)> recordings = a.opts.recordings_folder;
  if (!recordings && !a.cfg.recordings_folder.empty()) {
    recordings = [folder = a.cfg.recordings_folder](std::string_view) {
      return std::optional<std::string>(folder);
    };
  }
  if (!recordings) {
    base::log::Info("record sessions are refused until RECORDINGS_FOLDER names where they write",
                    {});
  }
  auto sessions = std::make_shared<placements::SessionService>(
      placements::Repos{.clients = r.clients,
                        .workers = r.workers,
                        .libraries = r.libraries,
                        .client_libraries = r.client_libraries},
      placements::NewSessionStore(a.database.pool), a.creds,
      placements::ServiceOptions{.media_root = a.cfg.media_root,
                                 .recordings_folder = std::move(recordings)});
  a.workers->OnSessionsReported([sessions](const base::Context& c, std::string_view id,
                                           const std::optional<store::SessionReport>& report) {
    return sessions->WorkerReported(c, id, report);
  });
  a.services.sessions = sessions;
  a.services.catalogue = handler::CatalogueOf(a.workers);
}

// The client registry, the clients' step streams, which progress reports reach at once, and the
// task routes of workers and outside clients.
void BuildClients(Assembly& a) {
  auto client_streams = std::make_shared<clients::ClientStreams>(
      store::NewClientStepStore(a.database.pool), a.repos.clients);
  a.services.client_streams = client_streams;
  a.client_changes = std::make_shared<clients::FleetBroker>();
  a.services.clients =
      std::make_shared<clients::ClientService>(a.repos.clients, a.client_changes, client_streams,
                                               clients::Options{.tuner_hosts = a.cfg.tuner_hosts});
  a.services.task_protocol =
      clients::ReportingProgress(workers::NewServiceTasks(a.tasks, a.workers), client_streams);
  a.services.tasks = handler::NewExternalTasks(a.tasks);
}

// Client workflows: the registry, which withdraws the waiting steps of replaced versions, and
// their firing on settled scans and by backfill, held back where an output store runs short; the
// results of their steps reach their owners as file events. The storage report shows the space
// workers reported and where backfill is held.
void BuildClientWorkflows(Assembly& a) {
  const store::Store& r = a.repos;
  auto client_workflows =
      std::make_shared<clientworkflows::ClientWorkflowService>(r.clients, r.client_workflows);
  client_workflows->OnSuperseded([tasks = a.tasks, task_rows = r.tasks](
                                     const base::Context& c, const store::ClientWorkflow& w) {
    return clientworkflows::WithdrawSuperseded(c, *task_rows, tasks->Queue(), w);
  });
  client_workflows->OnSwitchedOff([tasks = a.tasks, task_rows = r.tasks](
                                      const base::Context& c, const store::ClientWorkflow& w) {
    return clientworkflows::WithdrawSwitchedOff(c, *task_rows, tasks->Queue(), w);
  });
  a.services.client_workflows = client_workflows;
  clientworkflows::FiringOptions firing_options;
  firing_options.media_root = a.cfg.media_root;
  firing_options.min_disk_free = a.cfg.min_disk_free;
  firing_options.root_space =
      [workers = a.workers]() -> std::optional<std::map<std::string, clientworkflows::RootSpace>> {
    auto reported = workers->OutputRootSpace();
    if (!reported) return std::nullopt;
    std::map<std::string, clientworkflows::RootSpace> out;
    for (const auto& [root, space] : *reported) out[root] = {space.free_bytes, space.total_bytes};
    return out;
  };
  a.firing = std::make_shared<clientworkflows::Firing>(
      clientworkflows::FiringRepos{.tasks = r.tasks,
                                   .clients = r.clients,
                                   .client_workflows = r.client_workflows,
                                   .libraries = r.libraries,
                                   .files = r.files,
                                   .client_libraries = r.client_libraries,
                                   .file_outputs = r.file_outputs,
                                   .file_listings = r.file_listings},
      a.tasks->Queue(), firing_options);
  a.services.client_workflow_firing = a.firing;
  a.tasks->Queue().FollowAll(std::make_shared<clientworkflows::ResultEvents>(
      clientworkflows::ResultRepos{
          .client_workflows = r.client_workflows, .files = r.files, .file_events = r.file_events},
      a.file_events));
  a.services.storage = std::make_shared<storage::StorageService>(
      storage::ReportRepos{.tasks = r.tasks,
                           .libraries = r.libraries,
                           .file_outputs = r.file_outputs,
                           .run_stats = r.run_stats},
      firing_options.root_space, [firing = a.firing] { return firing->OutputHolds(); },
      a.cfg.min_disk_free);
}

// Transcode runs: their follower, restores and the run routes, the library file browser and the
// rule preview.
void BuildRuns(Assembly& a) {
  const store::Store& r = a.repos;
  a.runs = std::make_shared<runs::RunService>(
      runs::RunRepos{.tasks = r.tasks,
                     .workers = r.workers,
                     .runs = r.runs,
                     .libraries = r.libraries,
                     .scans = r.scans,
                     .files = r.files,
                     .jobs = r.jobs},
      store::NewWorkflowStore(a.database.pool), store::NewRunListStore(a.database.pool), a.tasks,
      [shares = workers::ShareRepos{.libraries = r.libraries, .step_limits = r.step_limits},
       root = a.cfg.media_root](const base::Context& c, const store::File& f) {
        return workers::ShareLookup(shares, root).ForFile(c, f);
      });
  a.runs->SetVMAFSampleRuns(a.cfg.vmaf_sample_runs);
  runs::Attach(a.runs);
  a.services.runs = a.runs;
  a.services.library_files = std::make_shared<runs::LibraryFileService>(
      runs::LibraryFileRepos{.tasks = r.tasks,
                             .runs = r.runs,
                             .libraries = r.libraries,
                             .scans = r.scans,
                             .files = r.files,
                             .file_health = r.file_health,
                             .file_listings = r.file_listings,
                             .jobs = r.jobs,
                             .file_runs = r.file_runs},
      store::NewWorkflowStore(a.database.pool));
  a.services.rule_preview =
      std::make_shared<runs::RuleFilePreview>(runs::PreviewRepos{.runs = r.runs,
                                                                 .libraries = r.libraries,
                                                                 .scans = r.scans,
                                                                 .files = r.files,
                                                                 .run_stats = r.run_stats});
}

// Scans: a settled scan gives its library's files their roles and offers the new originals to
// the transcode rules and the client workflows. Scans are also shown as operations, whose
// changes the fleet feed passes on.
void BuildScans(Assembly& a) {
  const store::Store& r = a.repos;
  a.scan_ops = std::make_shared<scanops::ScanOpService>(
      scanops::Repos{.libraries = r.libraries, .scans = r.scans});
  auto settler = std::make_shared<settle::Settler>(
      r.files, r.file_listings,
      settle::Options{.rules = std::make_shared<RulesOffer>(a.runs),
                      .workflows = std::make_shared<ClientWorkflowOffer>(a.firing)});
  a.services.scans = scans::ScanService::New(scans::Repos{.tasks = r.tasks,
                                                          .libraries = r.libraries,
                                                          .scans = r.scans,
                                                          .files = r.files,
                                                          .file_outputs = r.file_outputs,
                                                          .file_listings = r.file_listings,
                                                          .scan_writes = r.scan_writes},
                                             a.tasks,
                                             scans::Options{.media_root = a.cfg.media_root,
                                                            .events = a.file_events,
                                                            .settle = settler,
                                                            .ops = a.scan_ops});
  a.scan_ops->Attach(a.services.scans);
  a.scans = a.services.scans;
  // A library whose files were still being written at its scan is scanned again once they can
  // have settled, not at its next regular scan hours later.
  a.tasks->OnMaintain([settler, scan_service = a.scans](const base::Context& c, base::Time now) {
    auto scans = scan_service.lock();
    if (!scans) return;
    for (const std::string& library_id : settler->DueRechecks(now)) {
      auto scan = scans->StartFolder(c, library_id, "");
      if (!scan) {
        base::log::Warn("scan a library again for its settled files",
                        {{"library_id", library_id}, {"err", scan.error()}});
      }
    }
  });
  a.services.scan_ops = a.scan_ops;
  // A file a run replaced is probed by its finalize; the probe is stored as a scan's would be,
  // and what the file's client workflows made of the old content is made again for the new.
  a.runs->OnReplacedProbe(
      [scan_service = a.scans, firing = a.firing, files = r.files](
          const base::Context& c, std::string_view file_id, const nlohmann::json& result) {
        auto s = scan_service.lock();
        if (!s) return;
        s->ApplyProbe(c, file_id, result);
        auto file = files->GetByID(c, file_id);
        if (!file || !*file) return;
        if (auto st = firing->TriggerClientWorkflows(c, (*file)->library_id, {**file}); !st) {
          base::log::Warn("remake outputs of a replaced file",
                          {{"file_id", std::string(file_id)}, {"error", st.error()}});
        }
      });
}

// Every MPEG-TS original is checked once per content version while a worker offers the check;
// the checks are kept queued by the maintenance pass and recorded as they finish.
void BuildSourceHealth(Assembly& a) {
  const store::Store& r = a.repos;
  auto source_health = std::make_shared<health::SourceHealth>(
      health::Repos{.workers = r.workers, .libraries = r.libraries, .file_health = r.file_health},
      a.cfg.media_root, &a.tasks->Queue());
  a.tasks->OnMaintain(
      [source_health](const base::Context& c, base::Time now) { source_health->Maintain(c, now); });
  // The file-event log is pruned after the source-health checks are queued.
  a.tasks->OnMaintain([file_events = a.file_events](const base::Context& c, base::Time now) {
    file_events->Prune(c, now);
  });
  a.tasks->Queue().Follow(store::kRulesSource, source_health);
}

// Task administration, jobs, step limits and the transcode rules. The share limits of the
// libraries are made at start (and when a library is created or changed), so listing the limits
// only reads.
void BuildAdministration(const base::Context& ctx, Assembly& a) {
  const store::Store& r = a.repos;
  a.services.task_admin = a.tasks;
  a.services.jobs = r.jobs;
  a.services.job_runs = r.runs;
  a.services.limits = std::make_shared<limits::LimitService>(
      limits::Repos{.libraries = r.libraries, .step_limits = r.step_limits}, a.cfg.media_root);
  if (auto st = workers::EnsureLibraryShares(
          ctx, workers::ShareRepos{.libraries = r.libraries, .step_limits = r.step_limits},
          a.cfg.media_root);
      !st) {
    base::log::Warn("ensure library share limits", {{"error", st.error().Message()}});
  }
  a.services.workflows = std::make_shared<rules::WorkflowService>(
      store::NewWorkflowStore(a.database.pool), r.tasks,
      rules::WorkflowService::Options{
          .output_areas = rules::WorkflowService::LibraryFolders(r.libraries, a.cfg.media_root)});
  a.services.rule_service = std::make_shared<runs::RuleService>(
      runs::RuleRepos{.tasks = r.tasks,
                      .runs = r.runs,
                      .libraries = r.libraries,
                      .scans = r.scans,
                      .files = r.files,
                      .run_stats = r.run_stats},
      store::NewWorkflowStore(a.database.pool), store::NewRunListStore(a.database.pool), a.runs);
}

// The queue's upkeep and the maintenance pass.
void BuildUpkeep(Assembly& a) {
  a.upkeep = std::make_unique<Upkeep>(
      clientworkflows::WithdrawRepos{.tasks = a.repos.tasks,
                                     .client_workflows = a.repos.client_workflows},
      *a.repos.runs, a.tasks, a.runs, *a.pause);
}

// Single files, the duplicate trash and the output-store sweeps: moves and sweeps are steps of
// the coordinator's own source that farm workers carry out; the maintenance pass queues the
// trash purges, the sweeps and the client workflow backfill.
void BuildStorage(Assembly& a) {
  const store::Store& r = a.repos;
  a.services.files =
      std::make_shared<libraries::FileService>(libraries::FileRepos{.libraries = r.libraries,
                                                                    .files = r.files,
                                                                    .file_health = r.file_health,
                                                                    .file_outputs = r.file_outputs},
                                               a.cfg.media_root, a.file_events);
  a.services.file_rows = r.files;
  auto trash = std::make_shared<storage::TrashService>(
      storage::TrashRepos{
          .libraries = r.libraries, .files = r.files, .file_outputs = r.file_outputs},
      store::NewTrashStore(a.database.pool), a.tasks->Queue(), a.file_events);
  a.tasks->Queue().Follow(store::kRulesSource, trash->Follower());
  a.services.trash = trash;
  auto sweeps =
      std::make_shared<storage::SweepService>(storage::SweepRepos{.tasks = r.tasks,
                                                                  .libraries = r.libraries,
                                                                  .scans = r.scans,
                                                                  .files = r.files,
                                                                  .file_outputs = r.file_outputs},
                                              a.tasks->Queue());
  a.services.sweeps = sweeps;
  upkeep::Maintenance& maintenance = a.upkeep->maintenance;
  maintenance.AddStep("maintenance: enqueue retention purges",
                      [runs = a.runs](const base::Context& c, base::Time now) {
                        return runs->EnqueueRetentionPurges(c, now);
                      });
  maintenance.AddStep("maintenance: enqueue trash purges",
                      [trash](const base::Context& c, base::Time now) {
                        return trash->EnqueueTrashPurges(c, now);
                      });
  maintenance.AddStep(
      "maintenance: withdraw superseded client workflow steps",
      [withdraw =
           clientworkflows::WithdrawRepos{.tasks = r.tasks, .client_workflows = r.client_workflows},
       tasks = a.tasks](const base::Context& c, base::Time) {
        return clientworkflows::WithdrawSupersededWorkflows(c, withdraw, tasks->Queue());
      });
  maintenance.AddStep(
      "maintenance: backfill client workflows",
      [firing = a.firing](const base::Context& c, base::Time) { return firing->Backfill(c); });
  maintenance.AddStep("maintenance: schedule output sweeps",
                      [sweeps](const base::Context& c, base::Time now) {
                        return sweeps->ScheduleOutputSweeps(c, now);
                      });
}

// The dashboard: the worker routes, the fleet feed and the Now summary.
void BuildDashboard(Assembly& a) {
  const store::Store& r = a.repos;
  a.services.worker_store = r.workers;
  fleet::Sources feed_sources =
      fleet::StoreSources(fleet::Repos{.clients = r.clients, .runs = r.runs}, a.workers);
  feed_sources.client_events = a.client_changes;
  feed_sources.scan_ops =
      [scan_ops = a.scan_ops](const base::Context& c) -> base::Result<std::vector<nlohmann::json>> {
    std::vector<nlohmann::json> out;
    for (const scanops::ScanOp& op : scan_ops->List(c)) out.push_back(scanops::ToJSON(op));
    return out;
  };
  feed_sources.scan_op_events = a.scan_ops->Broker();
  a.feed = std::make_shared<fleet::FleetFeed>(std::move(feed_sources), a.pause);
  a.services.fleet = a.feed;
  now::Sources now_sources;
  now_sources.run_list = store::NewRunListStore(a.database.pool);
  now_sources.stats = now::StoreRunStatistics(r.run_stats);
  now_sources.workers = [workers = a.workers](const base::Context& c) { return workers->List(c); };
  now_sources.clients_paused = [clients = r.clients](const base::Context& c) -> base::Result<bool> {
    auto v = clients::ViewsOf(c, clients.get());
    if (!v) return std::unexpected(v.error());
    return v->transcodes_paused;
  };
  a.services.now = std::make_shared<NowRoute>(std::move(now_sources));
}

// The listener to serve on, and whether it speaks TLS. A stand-alone coordinator serves TLS on
// an address that is not loopback, unless told otherwise; plain HTTP stays on loopback. A
// listener handed in is served as it is.
base::Result<std::pair<base::net::ListenerPtr, bool>> Listen(RunOptions& opts,
                                                             const config::Config& cfg,
                                                             const std::string& addr,
                                                             identity::CredentialService& creds) {
  base::net::ListenerPtr listener = std::move(opts.listener);
  if (listener) return std::pair{std::move(listener), false};
  auto l = base::net::Listen(addr);
  if (!l) return std::unexpected(l.error());
  listener = std::move(*l);
  if (opts.hosted || IsLoopback(addr)) return std::pair{std::move(listener), false};
  if (cfg.insecure_plain_http) {
    base::log::Warn(
        "serving plain HTTP on an address that is not loopback: tokens and join keys cross "
        "the network readable",
        {{"addr", addr}});
    return std::pair{std::move(listener), false};
  }
  auto secured = ServeTLS(std::move(listener), creds, addr);
  if (!secured) return std::unexpected(secured.error());
  return std::pair{std::move(*secured), true};
}

// A stand-alone coordinator's first start prints one single-use admin join key, the way its
// first administrator gets in; it is made once the address it names is listened on.
base::Status PrintFirstAdminKey(const base::Context& ctx, identity::CredentialService& creds,
                                const std::string& addr, const base::net::Listener& listener,
                                bool tls) {
  auto key = creds.NewJoinKey(ctx, "admin", "admin", "", true);
  if (!key) return base::Wrap(key.error(), "first admin key");
  auto ca = creds.Authority();
  std::string command = identity::Command("admin", ServerURL(addr, listener.Addr(), tls),
                                          key->token, ca ? ca->ca_hash : "");
  std::fprintf(stdout,
               "Salverin's first administrator joins with this single-use key (valid 24 "
               "hours):\n  %s\nWorkers join with `kavrin salverin-worker join` and clients "
               "with `kavrin salverin join`, using keys an administrator creates.\n",
               command.c_str());
  std::fflush(stdout);
  return base::Ok();
}

}  // namespace

void WriteAPIError(base::http::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message) {
  base::http::WriteJSON(w, status, {{"error", {{"code", code}, {"message", message}}}});
}

base::Status RunWith(const base::Context& ctx, RunOptions opts, config::Config cfg) {
  auto database = OpenDatabase(ctx, opts, cfg);
  if (!database) return std::unexpected(database.error());
  struct CloseDB {
    db::Database& d;
    ~CloseDB() {
      if (d.pool) d.pool->Close();
    }
  } close_db{*database};
  if (cfg.client_credentials_off_ignored) {
    base::log::Warn(
        "REQUIRE_CLIENT_CREDENTIALS=false ignored: client routes always need the client's "
        "certificate",
        {});
  }

  // One store serves every builder below.
  const store::Store repos = store::New(database->pool, StoreOptions(cfg));
  Assembly a{.opts = opts,
             .cfg = cfg,
             .database = *database,
             .repos = repos,
             .pause = std::make_shared<upkeep::Pause>(),
             .gate = std::make_shared<db::Gate>()};
  // A stand-alone coordinator whose database moved stops serving, and its start-up ends with
  // the sentence that has it started again on the new database.
  std::atomic<bool> moved{false};
  std::function<void()> stop_for_move = [] {};
  auto mover = BuildMover(a, [&moved, &stop_for_move, hosted = opts.hosted != nullptr] {
    if (hosted) return;
    moved = true;
    base::log::Info("the database moved to Postgres; restarting to use it");
    stop_for_move();
  });
  auto metrics = StartMetrics(ctx, opts, cfg);
  if (!metrics) return std::unexpected(metrics.error());
  auto gauges = ObserveGauges(repos.runs, repos.workers, database->pool);
  if (!gauges) return base::Wrap(gauges.error(), "telemetry");

  a.services.database_gate = a.gate;
  auto first_start = BuildCredentials(ctx, a);
  if (!first_start) return std::unexpected(first_start.error());
  BuildTasks(a);
  BuildWorkers(a);
  BuildClients(a);
  BuildClientWorkflows(a);
  BuildRuns(a);
  BuildScans(a);
  // What a stopped coordinator left of its scans is finished before any step completes again.
  a.services.scans->Resume(ctx);
  BuildSourceHealth(a);
  BuildAdministration(ctx, a);
  BuildUpkeep(a);
  BuildStorage(a);
  BuildDashboard(a);
  a.services.database = mover;

  handler::Options options;
  options.fallback = opts.fallback;
  options.worker_proxy = opts.worker_proxy;
  auto api = handler::Server::New(std::move(a.services), cfg, std::move(options));
  if (!api) return std::unexpected(api.error());

  // An empty address listens on every interface at a port of the system's choice.
  const std::string addr = cfg.addr.empty() ? ":0" : cfg.addr;
  auto listening = Listen(opts, cfg, addr, *a.creds);
  if (!listening) return std::unexpected(listening.error());
  auto [listener, tls] = std::move(*listening);
  if (*first_start && !opts.hosted) {
    if (auto st = PrintFirstAdminKey(ctx, *a.creds, addr, *listener, tls); !st) return st;
  }
  // The maintenance loop, the fleet feed and the automatic scan loop, which hold the same pause
  // switch, live as long as the server serves.
  auto [serving, stop] = base::WithCancel(ctx);
  stop_for_move = stop;
  std::jthread maintenance([upkeep = a.upkeep.get(), serving = serving] {
    upkeep->maintenance.RunMaintenance(serving, upkeep::kMaintenancePeriod);
  });
  std::jthread feeding([feed = a.feed, serving = serving] { feed->Run(serving, kFleetPoll); });
  std::jthread auto_scanning;
  if (cfg.auto_scan_poll_interval > base::Duration::zero()) {
    auto_scanning = std::jthread(
        [auto_scan = std::make_shared<scanops::AutoScan>(repos.libraries, a.scans, a.pause),
         serving = serving,
         every = cfg.auto_scan_poll_interval] { auto_scan->Run(serving, every); });
  }
  auto served = (*api)->Serve(serving, *listener);
  stop();
  maintenance.join();
  feeding.join();
  if (auto_scanning.joinable()) auto_scanning.join();
  if (served && moved && !opts.hosted) {
    return base::Errorf("the database moved; start again to use it");
  }
  return served;
}

}  // namespace salverin::api::server
