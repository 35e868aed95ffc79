// The client and client-workflow repositories.
#include "salverin/api/store/clients.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;
using internal::RowsOf;

// Scan fills its targets by position, so this order must match ClientRaw::Dests. The same list
// serves SELECT and RETURNING, which is why Create and Update can give back a whole client without
// a second query.
constexpr std::string_view kClientColumns =
    "name, display_name, step_prefix, capability, builtin, paused, paused_at, yields, encodes, "
    "counts_worker_errors, session_endpoint, tuners, created_at";

// Must stay in step with ClientWorkflowRaw::Dests, for the same reason.
constexpr std::string_view kClientWorkflowColumns =
    "id, client, name, version, enabled, definition_json, created_ms, updated_ms, windows_json";

// Undoes JoinTuners: "a\nb" gives {"a", "b"}. Empty text gives no entries rather than one empty
// entry, but empty pieces in other text are kept, so "a\n" gives {"a", ""}.
std::vector<std::string> SplitTuners(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t p = text.find('\n', i);
    // After a trailing newline i equals text.size(), which substr still accepts and answers with
    // an empty string.
    out.push_back(text.substr(i, p == std::string::npos ? std::string::npos : p - i));
    if (p == std::string::npos) break;
    i = p + 1;
  }
  return out;
}

// The newline goes between entries only. An empty list becomes empty text, which SplitTuners reads
// back as an empty list.
std::string JoinTuners(const std::vector<std::string>& tuners) {
  std::string out;
  for (size_t i = 0; i < tuners.size(); ++i) {
    if (i > 0) out += '\n';
    out += tuners[i];
  }
  return out;
}

// Holds one row of clients while it is read. Columns go straight into c, apart from tuners, whose
// text has to be split first. Scan into Dests, then call Finish once.
struct ClientRaw {
  Client c;
  std::string tuners;
  // The pointers lead into this object, so it has to stay where it is until the scan is done.
  kdb::Dests Dests() {
    return {&c.name,
            &c.display_name,
            &c.step_prefix,
            &c.capability,
            &c.builtin,
            &c.paused,
            &c.paused_at,
            &c.yields,
            &c.encodes,
            &c.counts_worker_errors,
            &c.session_endpoint,
            &tuners,
            &c.created_at};
  }
  // Moves the client out, so the object is spent afterwards. The explicit move is needed because a
  // returned member would otherwise be copied.
  Client Finish() {
    c.tuners = SplitTuners(tuners);
    return std::move(c);
  }
};

// Holds one row of client_workflows while it is read. windows_json can be NULL, so it is scanned
// into an optional, and Finish turns NULL into the empty string that stands for no windows.
struct ClientWorkflowRaw {
  ClientWorkflow w;
  std::optional<std::string> windows;
  kdb::Dests Dests() {
    return {&w.id,         &w.client,     &w.name,       &w.version, &w.enabled,
            &w.definition, &w.created_ms, &w.updated_ms, &windows};
  }
  ClientWorkflow Finish() {
    w.windows = windows.value_or("");
    return std::move(w);
  }
};

// Delete is the one method here that opens a transaction, because it changes two tables. The
// others each run a single statement on the pool.
class ClientStoreImpl : public ClientStore {
 public:
  explicit ClientStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // Leaves the question of a taken name to the database. On a conflict nothing is inserted and
  // RETURNING gives no row, so ErrNoRows here means that the name exists. With no lookup
  // beforehand, two callers registering one name at the same time cannot both succeed. Other
  // fields set in c are ignored, and the result shows the column defaults instead.
  base::Result<Client> Create(const base::Context& ctx, const Client& c) override {
    ClientRaw raw;
    auto st = pool_
                  ->QueryRow(ctx,
                             "INSERT INTO clients (name, display_name, step_prefix, capability) "
                             "VALUES ($1, $2, $3, $4) ON CONFLICT (name) DO NOTHING RETURNING " +
                                 std::string(kClientColumns),
                             {c.name, c.display_name, c.step_prefix, c.capability})
                  ->Scan(raw.Dests());
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::unexpected(ErrClientExists.ToError());
      return base::Wrap(st.error(), "create client");
    }
    return raw.Finish();
  }

  // The conditions are part of the DELETE itself, so a refusal shows up as zero rows, and only
  // then does a Get find out the reason. The commit comes after both deletes have succeeded.
  base::Status Delete(const base::Context& ctx, std::string_view name) override {
    auto tx = pool_->Begin(ctx);
    if (!tx) return base::Wrap(tx.error(), "delete client");
    std::unique_ptr<kdb::Tx> owned = std::move(*tx);
    // $1 is both the client's name and the source of its steps. Any state outside the three listed
    // counts as unfinished, so a pending step blocks the delete just as a running one does.
    auto n = RowsOf(owned->Exec(ctx,
                                "DELETE FROM clients WHERE name = $1 AND NOT builtin AND NOT "
                                "EXISTS (SELECT 1 FROM tasks WHERE source = $1 AND state NOT IN "
                                "('succeeded', 'failed', 'cancelled'))",
                                {name}));
    if (!n) return base::Wrap(n.error(), "delete client");
    if (*n == 0) {
      (void)owned->Rollback(ctx);
      // Runs on the pool, after the transaction has been given up. The order of the checks settles
      // which error wins: a missing client is reported by Get itself, a builtin one is reported as
      // builtin even if it has unfinished steps, and what remains is taken as busy.
      auto c = Get(ctx, name);
      if (!c) return std::unexpected(c.error());
      if (c->builtin) return std::unexpected(ErrClientBuiltin.ToError());
      return std::unexpected(ErrClientBusy.ToError());
    }
    // Reached only when the client row was deleted, so a refused delete never touches the
    // workflows.
    if (auto r = owned->Exec(ctx, "DELETE FROM client_workflows WHERE client = $1", {name}); !r) {
      return base::Wrap(r.error(), "delete client workflows");
    }
    if (auto st = owned->Commit(ctx); !st) return base::Wrap(st.error(), "delete client");
    return base::Ok();
  }

  // A missing client is an error here, unlike a missing workflow, for which
  // ClientWorkflowStoreImpl::Get gives an empty optional.
  base::Result<Client> Get(const base::Context& ctx, std::string_view name) override {
    ClientRaw raw;
    auto st =
        pool_
            ->QueryRow(ctx,
                       "SELECT " + std::string(kClientColumns) + " FROM clients WHERE name = $1",
                       {name})
            ->Scan(raw.Dests());
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) {
        return std::unexpected(ErrClientNotFound.ToError());
      }
      return base::Wrap(st.error(), "get client");
    }
    return raw.Finish();
  }

  base::Result<std::vector<Client>> List(const base::Context& ctx) override {
    // True sorts after false, so DESC is what brings builtin clients to the front.
    auto rows = pool_->Query(
        ctx, "SELECT " + std::string(kClientColumns) + " FROM clients ORDER BY builtin DESC, name");
    if (!rows) return base::Wrap(rows.error(), "list clients");
    std::vector<Client> out;
    while ((*rows)->Next()) {
      ClientRaw raw;
      // One row that cannot be scanned fails the whole list, and the rows read so far are dropped.
      if (auto st = (*rows)->Scan(raw.Dests()); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "scan client");
      }
      out.push_back(raw.Finish());
    }
    // The loop also ends when reading fails, so without this check a broken read would pass for a
    // shorter list.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list clients");
    return out;
  }

  // One fixed statement serves every patch: an absent value is sent as NULL, and COALESCE then
  // keeps the column. An empty string is a value, not NULL, so it overwrites the text.
  base::Result<Client> Update(const base::Context& ctx, std::string_view name,
                              const ClientPatch& p) override {
    auto opt_bool = [](const std::optional<bool>& v) {
      return v ? kdb::Value(*v) : kdb::Value(nullptr);
    };
    auto opt_text = [](const std::optional<std::string>& v) {
      return v ? kdb::Value(*v) : kdb::Value(nullptr);
    };
    // An empty list is sent as empty text and clears the tuners, while an absent list is sent as
    // NULL and leaves them.
    kdb::Value tuners = p.tuners ? kdb::Value(JoinTuners(*p.tuners)) : kdb::Value(nullptr);
    ClientRaw raw;
    // SET expressions see the row as it was, so the CASE tests the old value of paused even though
    // the same statement changes it. With $2 NULL paused_at stays, with false it becomes NULL,
    // with true it stays on a client already paused and is otherwise set to now, cut to whole
    // seconds. The casts give the parameters a type even when they are NULL.
    auto st =
        pool_
            ->QueryRow(ctx,
                       "UPDATE clients SET paused_at = CASE WHEN $2::boolean IS NULL THEN "
                       "paused_at WHEN NOT $2::boolean THEN NULL WHEN paused THEN paused_at ELSE "
                       "date_trunc('second', now()) END, paused = COALESCE($2::boolean, paused), "
                       "display_name = COALESCE($3::text, display_name), session_endpoint = "
                       "COALESCE($4::text, session_endpoint), tuners = COALESCE($5::text, "
                       "tuners) WHERE name = $1 RETURNING " +
                           std::string(kClientColumns),
                       {name, opt_bool(p.paused), opt_text(p.display_name),
                        opt_text(p.session_endpoint), tuners})
            ->Scan(raw.Dests());
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) {
        return std::unexpected(ErrClientNotFound.ToError());
      }
      return base::Wrap(st.error(), "update client");
    }
    return raw.Finish();
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

// A workflow that does not exist is reported as false or an empty optional, not as an error. The
// methods that return the changed workflow write first and then read it back with Get.
class ClientWorkflowStoreImpl : public ClientWorkflowStore {
 public:
  explicit ClientWorkflowStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<bool> Delete(const base::Context& ctx, std::string_view client,
                            std::string_view name) override {
    auto n = RowsOf(pool_->Exec(ctx, "DELETE FROM client_workflows WHERE client = $1 AND name = $2",
                                {client, name}));
    if (!n) return base::Wrap(n.error(), "delete client workflow");
    return *n > 0;
  }

  // The result has two layers: the outer one fails when the query does, the inner one is empty
  // when there is no such workflow. Callers have to check both.
  base::Result<std::optional<ClientWorkflow>> Get(const base::Context& ctx, std::string_view client,
                                                  std::string_view name) override {
    ClientWorkflowRaw raw;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT " + std::string(kClientWorkflowColumns) +
                                 " FROM client_workflows WHERE client = $1 AND name = $2",
                             {client, name})
                  ->Scan(raw.Dests());
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<ClientWorkflow>();
      return base::Wrap(st.error(), "get client workflow");
    }
    return std::optional<ClientWorkflow>(raw.Finish());
  }

  base::Status Insert(const base::Context& ctx, const ClientWorkflow& w) override {
    auto r = pool_->Exec(ctx,
                         "INSERT INTO client_workflows (id, client, name, version, enabled, "
                         "definition_json, created_ms, updated_ms, windows_json) VALUES ($1, $2, "
                         "$3, $4, $5, $6, $7, $8, $9)",
                         {w.id, w.client, w.name, w.version, w.enabled, w.definition, w.created_ms,
                          w.updated_ms, internal::NullIfEmpty(w.windows)});
    if (!r) {
      // The violated constraint is not looked at, so a taken id and a taken (client, name) pair
      // give the same error.
      if (IsUniqueViolation(r.error())) {
        return std::unexpected(ErrClientWorkflowExists.ToError());
      }
      return base::Wrap(r.error(), "insert client workflow");
    }
    return base::Ok();
  }

  base::Result<std::vector<ClientWorkflow>> List(const base::Context& ctx,
                                                 std::string_view client) override {
    // An empty $1 makes the first condition true for every row, which turns the filter off.
    auto rows = pool_->Query(ctx,
                             "SELECT " + std::string(kClientWorkflowColumns) +
                                 " FROM client_workflows WHERE $1 = '' OR client = $1 ORDER BY "
                                 "client, name",
                             {client});
    if (!rows) return base::Wrap(rows.error(), "list client workflows");
    std::vector<ClientWorkflow> out;
    while ((*rows)->Next()) {
      ClientWorkflowRaw raw;
      if (auto st = (*rows)->Scan(raw.Dests()); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "list client workflows");
      }
      out.push_back(raw.Finish());
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list client workflows");
    return out;
  }

  // Guards against lost updates. If version 1 is stored and two writers both expect 1, the first
  // writes version 2, and the second then matches no row and gets false. A workflow that does not
  // exist gives false too. The id, switch, windows and created_ms are left alone.
  base::Result<bool> Replace(const base::Context& ctx, const ClientWorkflow& w,
                             int64_t expected) override {
    auto n =
        RowsOf(pool_->Exec(ctx,
                           "UPDATE client_workflows SET version = $3, definition_json = $4, "
                           "updated_ms = $5 WHERE client = $1 AND name = $2 AND version = $6",
                           {w.client, w.name, w.version, w.definition, w.updated_ms, expected}));
    if (!n) return base::Wrap(n.error(), "replace client workflow");
    return *n > 0;
  }

  // Moves updated_ms but not version, so a Replace that expects the version read before the switch
  // still matches.
  base::Result<std::optional<ClientWorkflow>> SetEnabled(const base::Context& ctx,
                                                         std::string_view client,
                                                         std::string_view name, bool enabled,
                                                         int64_t updated_ms) override {
    return Change(ctx, "enabled", enabled, client, name, updated_ms, "switch client workflow");
  }

  base::Result<std::optional<ClientWorkflow>> SetWindows(const base::Context& ctx,
                                                         std::string_view client,
                                                         std::string_view name,
                                                         std::string_view windows,
                                                         int64_t updated_ms) override {
    return Change(ctx, "windows_json", internal::NullIfEmpty(windows), client, name, updated_ms,
                  "set client workflow windows");
  }

  // Puts only the given values into the SET list. $1 to $3 are fixed and the rest are numbered as
  // they are added: with both given, enabled is $4 and windows_json $5, while windows alone takes
  // $4. With neither, the statement still writes updated_ms.
  base::Result<std::optional<ClientWorkflow>> Patch(const base::Context& ctx,
                                                    std::string_view client, std::string_view name,
                                                    std::optional<bool> enabled,
                                                    std::optional<std::string> windows,
                                                    int64_t updated_ms) override {
    std::string sql = "UPDATE client_workflows SET updated_ms = $3";
    std::vector<kdb::Value> args = {client, name, updated_ms};
    if (enabled) {
      // The value must be added before the number is taken, because args.size() is then its
      // position counted from 1.
      args.emplace_back(*enabled);
      sql += ", enabled = $" + std::to_string(args.size());
    }
    if (windows) {
      args.push_back(internal::NullIfEmpty(*windows));
      sql += ", windows_json = $" + std::to_string(args.size());
    }
    sql += " WHERE client = $1 AND name = $2";
    auto n = RowsOf(pool_->Exec(ctx, sql, args));
    if (!n) return base::Wrap(n.error(), "change client workflow");
    if (*n == 0) return std::optional<ClientWorkflow>();
    auto w = Get(ctx, client, name);
    if (!w) return base::Wrap(w.error(), "change client workflow");
    return w;
  }

 private:
  // Does the work of SetEnabled and SetWindows. The column name becomes part of the SQL text,
  // since a parameter cannot stand for a column, so it must be a literal from this class and never
  // a caller's input. The value itself travels as a parameter, and action is the prefix for
  // errors.
  base::Result<std::optional<ClientWorkflow>> Change(const base::Context& ctx,
                                                     std::string_view column, kdb::Value value,
                                                     std::string_view client, std::string_view name,
                                                     int64_t updated_ms, std::string_view action) {
    auto n = RowsOf(pool_->Exec(ctx,
                                "UPDATE client_workflows SET " + std::string(column) +
                                    " = $3, updated_ms = $4 WHERE client = $1 AND name = $2",
                                {client, name, std::move(value), updated_ms}));
    if (!n) return base::Wrap(n.error(), action);
    if (*n == 0) return std::optional<ClientWorkflow>();
    // If the workflow has gone by the time of this second statement, the empty optional is passed
    // on, just as when the update matched nothing.
    auto w = Get(ctx, client, name);
    if (!w) return base::Wrap(w.error(), action);
    return w;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// Keys appear in the order they are set here. paused_at is present even for a client that is not
// paused, as null.
void to_json(nlohmann::ordered_json& j, const Client& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["display_name"] = c.display_name;
  j["step_prefix"] = c.step_prefix;
  j["capability"] = c.capability;
  j["builtin"] = c.builtin;
  j["paused"] = c.paused;
  j["paused_at"] = c.paused_at ? nlohmann::ordered_json(base::FormatRFC3339(*c.paused_at))
                               : nlohmann::ordered_json(nullptr);
  j["yields"] = c.yields;
  j["encodes"] = c.encodes;
  j["counts_worker_errors"] = c.counts_worker_errors;
  j["session_endpoint"] = c.session_endpoint;
  j["tuners"] = c.tuners;
  j["created_at"] = base::FormatRFC3339(c.created_at);
}

void to_json(nlohmann::ordered_json& j, const ClientWorkflow& w) {
  // The false argument turns parse exceptions off, so stored text that is not valid JSON comes out
  // as null instead of making the conversion throw.
  auto raw = [](const std::string& text) {
    nlohmann::ordered_json v = nlohmann::ordered_json::parse(text, nullptr, false);
    return v.is_discarded() ? nlohmann::ordered_json(nullptr) : v;
  };
  j = nlohmann::ordered_json::object();
  j["id"] = w.id;
  j["client"] = w.client;
  j["name"] = w.name;
  j["version"] = w.version;
  j["enabled"] = w.enabled;
  j["definition"] = raw(w.definition);
  // Without windows the key is left out altogether, so a null under it means stored text that is
  // the JSON null or could not be parsed.
  if (!w.windows.empty()) j["windows"] = raw(w.windows);
  j["created_ms"] = w.created_ms;
  j["updated_ms"] = w.updated_ms;
}

std::shared_ptr<ClientStore> NewClientStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<ClientStoreImpl>(std::move(pool));
}

std::shared_ptr<ClientWorkflowStore> NewClientWorkflowStore(
    std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<ClientWorkflowStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
