// Clients of the farm and their workflows. Every step belongs to a client: the builtin "rules"
// (the coordinator's own transcode rules) or an outside client such as the media server, which
// registers itself, can be paused, and registers versioned workflows that the coordinator fires
// on its behalf.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::store {

inline const base::Sentinel ErrClientNotFound{"client not found"};
inline const base::Sentinel ErrClientExists{"client already registered"};
inline const base::Sentinel ErrClientBuiltin{"builtin client cannot be deleted"};
inline const base::Sentinel ErrClientBusy{"client has unfinished steps"};
inline const base::Sentinel ErrClientWorkflowExists{"client workflow already registered"};

struct Client {
  std::string name;  // also the source of its steps
  std::string display_name;
  std::string step_prefix;
  std::string capability;
  bool builtin = false;
  bool paused = false;
  std::optional<base::Time> paused_at;  // when the pause began, whole seconds
  bool yields = false;                  // claimed after others' steps, leaves the reserve
  bool encodes = false;                 // may take encode slots
  bool counts_worker_errors = false;    // failed steps count against the worker
  std::string session_endpoint;
  std::vector<std::string> tuners;  // stored one per line
  base::Time created_at;
};
void to_json(nlohmann::ordered_json& j, const Client& c);

// A change of a client; an absent value leaves its column as it is.
struct ClientPatch {
  std::optional<bool> paused;
  std::optional<std::string> display_name;
  std::optional<std::string> session_endpoint;
  std::optional<std::vector<std::string>> tuners;
};

struct ClientWorkflow {
  std::string id;  // kept for the life of the (client, name) pair
  std::string client;
  std::string name;
  int64_t version = 0;
  bool enabled = true;
  std::string definition;  // raw JSON as stored
  std::string windows;     // raw JSON; empty is none (the definition's windows hold)
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
};
void to_json(nlohmann::ordered_json& j, const ClientWorkflow& w);

class ClientStore {
 public:
  virtual ~ClientStore() = default;
  // Registers a client (name, display name, step prefix, capability; the rest at defaults) and
  // gives it as stored. An existing name is left untouched: ErrClientExists.
  virtual base::Result<Client> Create(const base::Context& ctx, const Client& c) = 0;
  // Deletes a client that is not builtin and has no unfinished step, with its workflows:
  // ErrClientNotFound, ErrClientBuiltin, ErrClientBusy.
  virtual base::Status Delete(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<Client> Get(const base::Context& ctx, std::string_view name) = 0;
  // Builtin clients first, then by name.
  virtual base::Result<std::vector<Client>> List(const base::Context& ctx) = 0;
  // Applies the patch in one statement and gives the client after it. Pausing a running client
  // stamps paused_at; pausing a paused one keeps it; resuming clears it.
  virtual base::Result<Client> Update(const base::Context& ctx, std::string_view name,
                                      const ClientPatch& patch) = 0;
};

class ClientWorkflowStore {
 public:
  virtual ~ClientWorkflowStore() = default;
  virtual base::Result<bool> Delete(const base::Context& ctx, std::string_view client,
                                    std::string_view name) = 0;
  virtual base::Result<std::optional<ClientWorkflow>> Get(const base::Context& ctx,
                                                          std::string_view client,
                                                          std::string_view name) = 0;
  // ErrClientWorkflowExists when the pair or the id is taken.
  virtual base::Status Insert(const base::Context& ctx, const ClientWorkflow& w) = 0;
  // Of one client, or of all when the name is empty; by client, then name.
  virtual base::Result<std::vector<ClientWorkflow>> List(const base::Context& ctx,
                                                         std::string_view client) = 0;
  // Writes version, definition and updated_ms only when the stored version is `expected`;
  // whether a row changed.
  virtual base::Result<bool> Replace(const base::Context& ctx, const ClientWorkflow& w,
                                     int64_t expected) = 0;
  // The workflow after the change, or none when there is no such workflow.
  virtual base::Result<std::optional<ClientWorkflow>> SetEnabled(const base::Context& ctx,
                                                                 std::string_view client,
                                                                 std::string_view name,
                                                                 bool enabled,
                                                                 int64_t updated_ms) = 0;
  // Sets the switch and the windows that are given (empty windows: NULL) in one statement: both
  // or neither. The workflow after the change, or none when there is no such workflow.
  virtual base::Result<std::optional<ClientWorkflow>> Patch(
      const base::Context& ctx, std::string_view client, std::string_view name,
      std::optional<bool> enabled, std::optional<std::string> windows, int64_t updated_ms) = 0;
  // Empty windows are stored as NULL.
  virtual base::Result<std::optional<ClientWorkflow>> SetWindows(const base::Context& ctx,
                                                                 std::string_view client,
                                                                 std::string_view name,
                                                                 std::string_view windows,
                                                                 int64_t updated_ms) = 0;
};

}  // namespace salverin::api::store
