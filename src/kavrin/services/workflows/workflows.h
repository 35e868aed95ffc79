// The server's farm workflows: the registrar that makes sure the farm holds the seven client
// workflows at least at this server's versions and records their farm ids and versions, and the
// sync that keeps the two sheet workflows' switches and windows in step with the settings.
//
// Registration matters only once a library is linked to the farm. The farm's state of the sheet
// workflows wins when the settings are read (at most once per 30 s); a save by the user sends what
// it changed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/base.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::workflows {

// The farm's client workflow routes, as the server's own client name.
class API {
 public:
  virtual ~API() = default;
  // Nothing (and no error) when the farm does not know the name.
  virtual base::Result<std::optional<farmclient::RegisteredWorkflow>> GetWorkflow(
      const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<farmclient::RegisteredWorkflow> RegisterWorkflow(
      const base::Context& ctx, const farmclient::Workflow& wf, bool enabled) = 0;
  virtual base::Result<farmclient::RegisteredWorkflow> PatchWorkflow(
      const base::Context& ctx, std::string_view name, bool enabled,
      const std::optional<farmclient::Windows>& windows) = 0;
};

// The farm client behind API.
std::shared_ptr<API> ClientAPI(std::shared_ptr<farmclient::Client> client);

// The two workflows defined here rather than by the farm client.
farmclient::Workflow FingerprintWorkflow();
farmclient::Workflow SubtitleWorkflow();

// Whether any library is linked to the farm.
base::Result<bool> Linked(const base::Context& ctx, store::DB* db);

// What a pull or push found: whether a library is linked, and the joined failures.
struct Outcome {
  bool linked = false;
  base::Status status;
};

class Sync {
 public:
  // db and settings outlive the sync; now may be null (the system clock).
  Sync(std::shared_ptr<API> api, store::DB* db, settings::Service* settings,
       base::NowFunc now = nullptr);
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // The farm form of a sheet kind's ("trickplay" or "chapters") switch and window: off, on at
  // any time (no windows), or on in a daily window in the schedule's zone.
  static std::pair<bool, std::optional<farmclient::Windows>> SwitchFor(std::string_view kind,
                                                                       const settings::Settings& s);

  // Copies the farm's state of the sheet workflows into the settings, at most once per 30 s.
  Outcome Pull(const base::Context& ctx);
  // The same, whenever asked.
  Outcome Refresh(const base::Context& ctx);
  // Sends the sheet switches and windows a save changed.
  Outcome Push(const base::Context& ctx, const settings::Settings& before,
               const settings::Settings& after);

 private:
  base::Time Now() const { return now_ ? now_() : base::Now(); }
  Outcome PullLocked(const base::Context& ctx);

  std::shared_ptr<API> api_;
  store::DB* db_;
  settings::Service* settings_;
  base::NowFunc now_;
  std::mutex mu_;  // serialises pulls, held across their farm and store calls
  std::optional<base::Time> pulled_at_;
  bool linked_ = false;
};

class Registrar {
 public:
  // settings and sync may be null: the sheet workflows are then registered switched off, and
  // nothing is read back.
  Registrar(std::shared_ptr<API> api, store::DB* db, settings::Service* settings, Sync* sync)
      : api_(std::move(api)), db_(db), settings_(settings), sync_(sync) {}

  // Ensure, once a library is linked to the farm; nothing is asked of the farm before.
  base::Status EnsureLinked(const base::Context& ctx);
  // Ensures all seven workflows, every one tried, and reads the sheet settings back when all
  // went well.
  base::Status Ensure(const base::Context& ctx);

 private:
  base::Status EnsureOne(const base::Context& ctx, bool enabled, const farmclient::Workflow& wf);

  std::shared_ptr<API> api_;
  store::DB* db_;
  settings::Service* settings_;
  Sync* sync_;
};

}  // namespace kavrin::workflows
