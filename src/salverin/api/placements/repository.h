// The session placements repository: which worker carries each client's streaming session, and
// the readers attached to each placement (tables session_placements and session_readers). Times
// are stored as the database's time type and come back in UTC. It keeps no state of its own.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "media/session/session.h"

namespace salverin::api::placements {

struct SessionPlacement {
  std::string client;
  std::string key;
  std::string kind;
  std::string worker_id;
  media::session::Open open;         // not shown in JSON
  std::vector<std::string> readers;  // in the order they were opened
  base::Time created_at{};
  base::Time last_access{};
  bool operator==(const SessionPlacement&) const = default;
};
// client, key, kind, worker_id, readers (always a list), created_at, last_access.
void to_json(nlohmann::ordered_json& j, const SessionPlacement& p);

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The placement with its readers; none for an unknown pair.
  virtual base::Result<std::optional<SessionPlacement>> Get(const base::Context& ctx,
                                                            std::string_view client,
                                                            std::string_view key) = 0;
  // Every placement, most recently stored first, then by client and key.
  virtual base::Result<std::vector<SessionPlacement>> List(const base::Context& ctx) = 0;
  // Inserts or refreshes the placement at now (its readers are ignored); a placement moved to
  // another worker loses its readers in the same transaction.
  virtual base::Status Put(const base::Context& ctx, const SessionPlacement& p, base::Time now) = 0;
  // Attaches the reader at `at`, or moves its opened time to `at`.
  virtual base::Status AddReader(const base::Context& ctx, std::string_view client,
                                 std::string_view key, std::string_view reader, base::Time at) = 0;
  // Detaches the reader; an unknown one is no error.
  virtual base::Status RemoveReader(const base::Context& ctx, std::string_view client,
                                    std::string_view key, std::string_view reader) = 0;
  // The opened times of readers attached strictly after since, by their placement's worker.
  virtual base::Result<std::map<std::string, std::vector<base::Time>>> ReadersSince(
      const base::Context& ctx, base::Time since) = 0;
  // The workers of the client's placements that have this reader, sorted.
  virtual base::Result<std::vector<std::string>> ReaderWorkers(const base::Context& ctx,
                                                               std::string_view client,
                                                               std::string_view reader) = 0;
  // Forgets the worker's placements last stored before `before` whose key is not live; how
  // many were selected. A placement stored again meanwhile survives.
  virtual base::Result<int64_t> Prune(const base::Context& ctx, std::string_view worker_id,
                                      const std::vector<std::string>& live_keys,
                                      base::Time before) = 0;
};

std::shared_ptr<SessionStore> NewSessionStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::placements
