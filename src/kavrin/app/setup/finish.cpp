// Set-up completion: validation of the answers and the writing of the data folder and database.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "database/db/move.h"
#include "database/db/mover.h"
#include "database/db/open.h"
#include "kavrin/app/setup/browse.h"
#include "kavrin/app/setup/setup.h"
#include "kavrin/app/setup/token.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/devices/devices.h"
#include "kavrin/data/profiles/profiles.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"

namespace kavrin::setup {

namespace {

// A store that runs on one open transaction (PostgreSQL, where nested transactions are
// savepoints), so that population is all or nothing.
class TxPool : public db::Pool {
 public:
  explicit TxPool(db::Tx* tx) : tx_(tx) {}
  base::Result<db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    return tx_->Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<db::Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                const db::Args& args) override {
    return tx_->Query(ctx, sql, args);
  }
  std::unique_ptr<db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    return tx_->QueryRow(ctx, sql, args);
  }
  std::unique_ptr<db::BatchResults> SendBatch(const base::Context& ctx,
                                              const db::Batch& batch) override {
    return tx_->SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<db::Tx>> Begin(const base::Context& ctx) override {
    return tx_->Begin(ctx);
  }
  void Close() override {}

 private:
  db::Tx* tx_;
};

// The repositories the first start-up fills, over db, sharing one secret key from key_file.
struct Repos {
  store::Profiles profiles;
  store::Libraries libraries;
  store::Settings settings;
};

Repos ReposOver(store::DB* db, std::string key_file) {
  auto key = std::make_shared<store::SecretKey>(std::move(key_file));
  return Repos{.profiles = store::Profiles(db, key),
               .libraries = store::Libraries(db),
               .settings = store::Settings(db, key)};
}

base::Result<Result> Populate(const base::Context& ctx, Repos& st, const std::string& data_dir,
                              const Request& req) {
  auto owner = st.profiles.DefaultUserID(ctx);
  if (!owner) return owner.error();
  auto hash = profiles::HashPassword(req.owner.password);
  if (!hash) return hash.error();
  if (auto s = st.profiles.RenameUser(ctx, *owner, req.owner.name); !s) return s.error();
  if (auto s = st.profiles.SetUserPassword(ctx, *owner, *hash); !s) return s.error();
  if (auto s = st.profiles.MakeOwner(ctx, *owner); !s) return s.error();
  for (const auto& lib : req.libraries) {
    auto l = st.libraries.CreateLibrary(ctx, lib.name, lib.kind, lib.path, {}, {});
    if (!l) return l.error();
  }
  base::Duration interval = std::chrono::hours(1);
  if (auto api = config::LoadAPI(); api) interval = api->index_interval;
  settings::Service svc(&st.settings, settings::Defaults(interval));
  if (auto s = svc.Load(ctx); !s) return s.error();
  settings::Settings doc = svc.Current();
  doc.server.name = req.name;
  doc.server.language = req.language;
  doc.metadata.agent = req.agent;
  doc.metadata.tmdb_key = req.tmdb_key;
  if (auto s = svc.Update(ctx, doc); !s) return s.error();
  auto refresh = devices::NewRefresh();
  if (!refresh) return refresh.error();
  auto dev = st.profiles.CreateDevice(ctx, req.device, *owner, refresh->hash);
  if (!dev) return dev.error();
  if (auto s = st.profiles.MarkAdminVerified(ctx, dev->id, *owner); !s) return s.error();
  auto key = st.profiles.ProfileKey(ctx);
  if (!key) return key.error();
  auto issued = devices::Signer(*key).Access(dev->id);
  (void)data_dir;
  return Result{issued.token, refresh->token, issued.expires, *owner, dev->id};
}

}  // namespace

base::Result<Result> Setup::Finish(const base::Context& ctx, Request req) {
  fresh_postgres_ = false;
  auto server = Validate(ctx, req);
  if (!server) return server.error();

  // Undo list: files this attempt creates, and the earlier server.json to put back.
  std::vector<std::string> created;
  auto note_new = [&created](const std::string& p) {
    if (!base::fs::Exists(p)) created.push_back(p);
  };
  const std::string server_file = data_dir + "/server.json";
  std::optional<std::string> earlier_server;
  if (auto b = base::fs::ReadFile(server_file); b) earlier_server = *b;
  std::string address;
  bool postgres_created = false;
  std::shared_ptr<db::Pool> pool;
  auto fail = [&](base::Error err) -> base::Error {
    if (pool) pool->Close();
    if (postgres_created) {
      // Drop what the migrations made in the database that was empty before.
      auto [dctx, cancel] =
          base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
      if (auto p = db::Open(dctx, address); p) {
        (void)(*p)->Exec(dctx, store::internal::kPostgresSchemaDown);
        (void)(*p)->Exec(dctx, "drop table if exists schema_migrations");
        (*p)->Close();
      }
      cancel();
    }
    for (const auto& p : created) ::unlink(p.c_str());
    if (earlier_server) (void)base::fs::WriteAtomic(server_file, *earlier_server, 0600);
    return err;
  };

  // What makes the next start a normal one (the SQLite file, or database.json naming a
  // PostgreSQL database) appears only as the last step, once everything else is written: a crash
  // before it leaves a first run that offers set-up again.
  bool save_url = false;
  if (!database.empty()) {
    address = database;
  } else if (!req.database_url.empty()) {
    address = req.database_url;
    save_url = true;
  } else {
    address = "sqlite:" + base::path::Join({data_dir, "kavrin.db"});
  }
  auto file = config::LoadServerFile(data_dir);
  if (!file) return fail(file.error());
  note_new(server_file);
  if (auto s = config::SaveServerFile(data_dir, server->File(*file)); !s) return fail(s.error());
  auto [sqlite_path, is_sqlite] = db::SQLitePath(address);
  // SQLite: the database is built beside its place and renamed into it at the end.
  const std::string building = sqlite_path + ".setup";
  if (is_sqlite) {
    if (base::fs::Exists(sqlite_path)) {
      return fail(
          base::Errorf("{} is already there; set-up never replaces a database", sqlite_path));
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::string p = building + suffix;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        return fail(base::Errorf("remove {}: {}", p, std::strerror(errno)));
      }
      created.push_back(p);
    }
    address = "sqlite:" + building;
  }
  // A PostgreSQL database that was empty gets its tables dropped again on failure.
  postgres_created = !is_sqlite && fresh_postgres_;
  if (auto s = db::Migrate(ctx, address, store::Migrations()); !s) return fail(s.error());
  auto opened = db::Open(ctx, address);
  if (!opened) return fail(opened.error());
  pool = *opened;

  note_new(base::path::Join({data_dir, store::kSecretKeyFileName}));
  base::Result<Result> res = base::Error("not populated");
  if (is_sqlite) {
    Repos st = ReposOver(pool.get(), base::path::Join({data_dir, store::kSecretKeyFileName}));
    res = Populate(ctx, st, data_dir, req);
  } else {
    auto tx = pool->Begin(ctx);
    if (!tx) return fail(tx.error());
    TxPool txp(tx->get());
    Repos st = ReposOver(&txp, base::path::Join({data_dir, store::kSecretKeyFileName}));
    res = Populate(ctx, st, data_dir, req);
    if (res) {
      if (auto s = (*tx)->Commit(ctx); !s) res = s.error();
    } else {
      (void)(*tx)->Rollback(ctx);
    }
  }
  if (!res) return fail(res.error());
  pool->Close();
  pool.reset();
  if (is_sqlite) {
    if (auto s = db::PlaceSQLite(building, sqlite_path); !s) return fail(s.error());
  } else if (save_url) {
    note_new(data_dir + "/database.json");
    if (auto s = config::SaveDatabaseURL(data_dir, address); !s) return fail(s.error());
  }
  // Set up now: a failure to remove the token is only logged (the next start removes it).
  if (auto s = RemoveToken(data_dir); !s) {
    base::log::Warn("could not remove the set-up token", {{"err", s.error()}});
  }
  return res;
}

}  // namespace kavrin::setup
