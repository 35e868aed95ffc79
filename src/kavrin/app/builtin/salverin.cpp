/*
 * Runs the coordinator on its own thread and ties its lifetime to one Salverin object.
 * StartSalverin binds the port, settles the database address and the configuration, launches the
 * thread, then polls /healthz; the thread reports its end through Finish, whose result RunError,
 * Done and WaitDone read under the same mutex. The coordinator reaches back into the server
 * through callbacks over MediaFolders and RecordingsFolder, whose functions can be swapped while
 * it runs. A start that fails after the launch destroys the object, which stops and joins the
 * thread.
 */
#include "kavrin/app/builtin/salverin.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "salverin/api/db/db.h"

namespace kavrin::builtin {

namespace sv = salverin::api;

namespace {

constexpr auto kHealthPoll = std::chrono::milliseconds(100);

std::string CoordinatorDir(const std::string& data_dir) {
  return base::path::Join({data_dir, sv::db::kDataFolder});
}

// The local time now as "2006-01-02T15:04:05+01:00".
std::string LocalRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string out(buf, n);
  // %z yields "+0100", so the colon goes in two characters from the end and gives "+01:00". The
  // size check covers strftime returning 0, which leaves the string empty.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

}  // namespace

void MediaFolders::Set(Func f) {
  std::unique_lock lock(mu_);
  f_ = std::move(f);
}

base::Result<std::vector<std::string>> MediaFolders::Get(const base::Context& ctx) const {
  std::shared_lock lock(mu_);
  if (!f_) return std::vector<std::string>();
  // Runs the function with the shared lock held: calls may overlap, but Set waits for them. The
  // function must therefore not call Set on this object, which would deadlock.
  return f_(ctx);
}

void RecordingsFolder::Set(Func f) {
  std::unique_lock lock(mu_);
  f_ = std::move(f);
}

std::optional<std::string> RecordingsFolder::Get() const {
  std::shared_lock lock(mu_);
  if (!f_) return std::nullopt;
  return f_();
}

base::Status WriteMovedMarker(const std::string& data_dir) {
  nlohmann::json doc = {{"moved_at", LocalRFC3339()}};
  return base::fs::WriteAtomic(base::path::Join({CoordinatorDir(data_dir), sv::db::kMovedMarker}),
                               base::JsonCompact(doc), 0600);
}

Salverin::Salverin(std::string base, std::string data_dir)
    : base_(std::move(base)), data_dir_(std::move(data_dir)) {}

Salverin::~Salverin() {
  // The context must end before the join, since a healthy run returns only then. Joining here also
  // keeps the thread from using this object, through Finish or the hosted database, once its
  // members are gone.
  stop_();
  if (run_.joinable()) run_.join();
}

bool Salverin::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Salverin::WaitDone() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

// Stores the error and the end under one lock, so whoever sees done_ set also sees the error that
// belongs to it.
void Salverin::Finish(std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    done_ = true;
  }
  cv_.notify_all();
}

std::optional<base::Error> Salverin::RunError() const {
  std::lock_guard lock(mu_);
  return err_;
}

base::Result<std::pair<std::string, std::string>> Salverin::Database() const {
  auto st = database_->Status();
  if (!st) return std::unexpected(st.error());
  return std::make_pair(st->kind, st->location);
}

base::Result<std::vector<db::CopiedTable>> Salverin::Follow(const base::Context& ctx,
                                                            const std::string& url) {
  auto target = sv::db::FollowURL(url);
  if (!target) {
    return db::MoveError("Kavrin is not using Postgres, so Salverin has nowhere to follow it");
  }
  auto copied = database_->Move(ctx, *target);
  // A refusal is rebuilt as a MoveError from its message; other errors pass through unchanged, so
  // the caller can tell the two apart.
  if (!copied && db::IsMoveError(copied.error())) {
    return db::MoveError(copied.error().Message());
  }
  return copied;
}

base::Result<std::unique_ptr<Salverin>> StartSalverin(const base::Context& ctx,
                                                      const std::string& data_dir,
                                                      const std::string& server_url,
                                                      SalverinOptions opts) {
  const std::string dir = CoordinatorDir(data_dir);
  if (auto st = base::fs::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());
  // Port 0 lets the system pick a free port. Binding here makes the address known before the
  // configuration is built, and the open listener itself is handed to the run, so the port stays
  // taken throughout.
  auto listener = base::net::Listen("127.0.0.1:0");
  if (!listener) return std::unexpected(listener.error());
  const std::string addr = (*listener)->Addr();

  auto url = sv::db::DatabaseURL(data_dir, server_url);
  if (!url) {
    (void)(*listener)->Close();
    return std::unexpected(url.error());
  }
  auto cfg = sv::config::LoadArgs({"-addr", addr, "-data-dir", dir, "-db-url", *url, "-media-root",
                                   "/", "-min-disk-free", "2147483648"},
                                  base::ProcessEnv());
  if (!cfg) {
    (void)(*listener)->Close();
    return std::unexpected(cfg.error());
  }

  std::unique_ptr<Salverin> s(new Salverin("http://" + addr, data_dir));
  s->database_ = std::make_unique<sv::server::HostedDatabase>(
      [data_dir](const std::string&) { return WriteMovedMarker(data_dir); });
  sv::server::RunOptions run_opts;
  run_opts.listener = std::move(*listener);
  run_opts.skip_volume_check = true;
  run_opts.no_telemetry = true;
  // A borrowed pointer: database_ outlives the run because the destructor joins the thread first.
  run_opts.hosted = s->database_.get();
  run_opts.credentials = opts.credentials;
  // Farm folders lie in the server's media folders, never anywhere on the disk the coordinator's
  // media root "/" holds.
  run_opts.media_folders = [folders = s->folders_](const base::Context& c) {
    return folders->Get(c);
  };
  // The server's worker node proxy signs with the host's admin credential.
  std::string host_client;
  for (const auto& c : opts.credentials) {
    if (c.role == "admin") run_opts.worker_proxy = c.name;
    if (c.role == "client") host_client = c.name;
  }
  // Only the server itself records, into its own recordings folder.
  run_opts.recordings_folder = [recordings = s->recordings_, host_client](
                                   std::string_view client) -> std::optional<std::string> {
    // Without a client credential host_client is empty and every caller is refused, even one whose
    // name is empty too.
    if (host_client.empty() || client != host_client) return std::nullopt;
    return recordings->Get();
  };
  RunFunc run = opts.run ? opts.run : RunFunc(sv::server::RunWith);
  Salverin* self = s.get();
  auto [run_ctx, stop] = base::WithCancel(ctx);
  // Set before the thread starts, because the destructor calls it on every later return that drops
  // s.
  s->stop_ = stop;
  s->run_ =
      std::jthread([self, ctx = run_ctx, run, run_opts = std::move(run_opts), c = *cfg]() mutable {
        std::optional<base::Error> err;
        if (auto st = run(ctx, std::move(run_opts), c); !st) {
          base::log::Error("built-in salverin stopped", {{"err", st.error().Message()}});
          err = st.error();
        }
        self->Finish(std::move(err));
      });

  // Wait until it answers its health check.
  const base::Time deadline = base::Now() + opts.health_timeout;
  base::http::Client client;
  const std::string health = s->Base() + "/healthz";
  auto fail = [&](const base::Error& cause) -> base::Result<std::unique_ptr<Salverin>> {
    return std::unexpected(base::Wrap(cause, "built-in salverin"));
  };
  while (base::Now() < deadline) {
    if (auto err = ctx.Err()) return fail(*err);
    // Looked at before Done, so that a failed run is reported with its own error rather than the
    // general sentence below.
    if (auto err = s->RunError()) return fail(*err);
    if (s->Done()) return fail(base::Error("the coordinator stopped before it answered"));
    // Bound to the overall deadline, so a coordinator that accepts the connection and never
    // answers cannot hold the loop beyond it.
    auto [req_ctx, cancel_req] = base::WithDeadline(ctx, deadline);
    auto resp = client.Get(req_ctx, health);
    if (resp) {
      (void)base::http::ReadAll(*resp->body, 1 << 16);
      if (resp->status < 300) {
        cancel_req();
        base::log::Info("built-in salverin running", {{"url", s->APIURL()}});
        return s;
      }
    }
    cancel_req();
    // A failed request or a status of 300 or more, such as 503 while starting, leads to another
    // attempt after this pause.
    if (!ctx.Sleep(kHealthPoll) && ctx.Err()) return fail(*ctx.Err());
  }
  return fail(base::Errorf("not healthy after {}", base::FormatDuration(opts.health_timeout)));
}

}  // namespace kavrin::builtin
