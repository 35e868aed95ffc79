// Administration: the settings document (read with the start-up facts beside it, changed whole or
// in part, its secrets cleared) and the server's own settings, which take effect at a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/mover.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/config/server.h"

namespace kavrin::settings {
class Service;
struct Settings;
}  // namespace kavrin::settings
namespace kavrin::metadata {
class Registry;
}
namespace kavrin::subtitles {
class Service;
}

namespace kavrin::handler {

class Accounts;

// The farm's copy of the trick-play and chapter switches.
class WorkflowSync {
 public:
  virtual ~WorkflowSync() = default;
  // Takes the farm's switches into the settings when they differ; true when a library is linked
  // to the farm. On an error the flag is still meaningful.
  virtual std::pair<bool, base::Status> Pull(const base::Context& ctx) = 0;
  // Sends the switches that changed between the two documents; true when a library is linked.
  virtual std::pair<bool, base::Status> Push(const base::Context& ctx,
                                             const settings::Settings& previous,
                                             const settings::Settings& next) = 0;
};

// Live TV, as far as a settings change concerns it.
class LiveTV {
 public:
  virtual ~LiveTV() = default;
  // Drops the cached tuner lineups and the tuner detection.
  virtual void Invalidate() = 0;
};

// The built-in farm coordinator's database, as the settings show it.
struct SalverinDatabase {
  std::string kind;
  std::string location;
  bool followable = false;
};

// Start-up facts shown beside the settings; the live members are filled for each answer.
struct Environment {
  std::string addr;
  std::string database;
  std::string database_kind;
  bool database_movable = false;
  std::optional<handler::SalverinDatabase> salverin_database;
  std::string image_cache_dir;
  std::string subtitle_cache_dir;
  std::string preview_cache_dir;
  std::string log_dir;  // not shown
  // The data locations of the data folder; shown by the storage report.
  std::vector<config::StorePath> store_paths;
  std::string tmdb_key_fixed;      // "TMDB_API_KEY" when that variable fixes the key
  std::string update_check_fixed;  // "KAVRIN_UPDATE_CHECK=0" when update checks are off
  bool tmdb_key_set = false;
  bool open_subtitles_key = false;  // OPENSUBTITLES_API_KEY is set
  bool salverin_linked = false;
};

// The built-in farm coordinator's database: where it is, and moving it into the server's
// PostgreSQL database (the coordinator's schema there) after the server itself moved.
class BuiltinDatabase {
 public:
  virtual ~BuiltinDatabase() = default;
  // Kind ("sqlite" or "postgres") and location.
  virtual base::Result<std::pair<std::string, std::string>> Database() const = 0;
  // Refusals are db::MoveErrors.
  virtual base::Result<std::vector<db::CopiedTable>> Follow(const base::Context& ctx,
                                                            const std::string& url) = 0;
};

// The server's own settings ("server.json") and its restart, as the server-settings endpoints
// read and change them. Built by the start-up; may be absent.
struct ServerControl {
  std::string data_dir;
  config::Server current;  // guarded by mu while the server runs
  // Restarts the server; without it no change can be accepted.
  std::function<void()> restart;
  // Set by restart before the run ends: the stop then ends requests still running at once
  // instead of waiting for them, so the server answers again within seconds.
  std::atomic<bool> restarting{false};
  // Checks that a farm coordinator answers at an address.
  std::function<base::Status(const base::Context&, std::string_view)> probe;
  std::string service;  // KAVRIN_SERVICE
  // The built-in coordinator's database; absent when the coordinator is not built in.
  std::shared_ptr<BuiltinDatabase> salverin;
  // The server's addresses once its listener is up; empty before.
  std::function<std::vector<std::string>()> urls;
  std::mutex mu;  // serialises reads and changes of Current

  // A change as asked for; an absent member keeps its setting.
  struct Change {
    std::optional<int64_t> port;
    std::optional<std::string> salverin;
    std::optional<bool> local_worker;
    std::optional<sharepath::Map> share_map;
    std::optional<std::string> playback_engine;
  };
  struct Applied {
    bool changed = false;
    config::Server next;
  };
  // Validates a change against Current (held by the caller under mu) without changing it. Every
  // refusal wraps settings::ErrRejectedSettings.
  base::Result<Applied> Apply(const base::Context& ctx, const Change& change) const;
};

// GETs "<address>/config"; any status below 300 is an answer.
base::Status ProbeSalverin(const base::Context& ctx, std::string_view address);

struct AdminDeps {
  // The settings service; must outlive the hub. Absent: the settings routes answer 404.
  kavrin::settings::Service* settings = nullptr;
  // Drops the stored Home rows when the recommendation settings change. Required.
  std::shared_ptr<Accounts> accounts;
  metadata::Registry* agents = nullptr;  // the agents shown; may be absent
  // The subtitle service whose providers are shown; may be absent. Must outlive the hub.
  subtitles::Service* subtitles = nullptr;
  handler::Environment env;
  std::shared_ptr<WorkflowSync> workflows;  // may be absent
  std::shared_ptr<LiveTV> tv;               // may be absent
  std::function<void()> kick;               // after a change; may be absent
  // Absent: the server-settings routes answer 404. Must outlive the hub.
  ServerControl* control = nullptr;
  // The server's database mover; absent: the database routes answer 404.
  std::shared_ptr<db::Mover> mover;
};

ModuleFactory AdminRoutes(AdminDeps deps);

}  // namespace kavrin::handler
