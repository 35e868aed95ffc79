#include "salverin/api/server/server.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/foundation/db/volume.h"
#include "salverin/api/db/db.h"

namespace salverin::api::server {

namespace {

// How long requests in flight may take once the coordinator is told to stop.
constexpr auto kShutdownGrace = std::chrono::seconds(10);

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
  if (auto st = db::Migrate(ctx, *database); !st) return base::Wrap(st.error(), "db migrate");

  if (opts.hosted) opts.hosted->Attach(std::make_shared<DatabaseMover>(cfg.database_url));

  base::http::Router router;
  router.Get("/healthz", [](base::http::ResponseWriter& w, base::http::Request&) {
    base::http::WriteJSON(w, 200, {{"status", "ok"}});
  });
  if (opts.fallback) {
    router.SetNotFound(opts.fallback);
  } else {
    router.SetNotFound([](base::http::ResponseWriter& w, base::http::Request&) {
      WriteAPIError(w, 404, "NOT_FOUND", "not found");
    });
  }

  base::net::ListenerPtr listener = std::move(opts.listener);
  if (!listener) {
    auto l = base::net::Listen(cfg.addr);
    if (!l) return std::unexpected(l.error());
    listener = std::move(*l);
  }
  base::http::Server server(router.AsHandler());
  auto [serving, stop_serving] = base::WithCancel(ctx);
  std::jthread stopper([&server, serving = serving] {
    serving.Wait();
    auto [grace, cancel_grace] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
    (void)server.Shutdown(grace);
    cancel_grace();
  });
  base::Status served = server.Serve(*listener);
  stop_serving();
  stopper.join();
  if (!served && !base::Is(served.error(), base::http::ErrServerClosed)) return served;
  return base::Ok();
}

}  // namespace salverin::api::server
