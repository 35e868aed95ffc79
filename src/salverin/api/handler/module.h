// The coordinator's routes come from route modules: each module holds the services of one area
// and its own route table, every row with the access class the server core checks before the
// handler runs. The core (handler.h) serves the tables of the modules composed for it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "salverin/api/identity/service.h"

namespace salverin::api::handler {

// The API's prefix.
inline constexpr char kPrefix[] = "/salverin/v1";

// Who may call a route. Every route of the table carries one; a table with a route without one
// is refused when the server is built.
enum class RouteClass {
  kUnset,
  kPublic,      // anyone
  kMember,      // any identified caller
  kWorkerSelf,  // a worker, for itself
  kClientSelf,  // the client named in the path or body, or an administrator
  kClientOnly,  // the client named in the path, administrators refused
  kAdmin,       // administrators
};
std::string_view RouteClassName(RouteClass c);

// One row of a route table: method, path under the prefix (or at the root), access class, body
// cap (0: the server's) and the handler. A row without a handler is not served: its module lacks
// the services behind it.
struct Route {
  std::string method;
  std::string path;
  RouteClass access = RouteClass::kUnset;
  int64_t body_cap = 0;
  base::http::Handler handle;
  bool rooted = false;  // at the root instead of under the prefix
};

// One area of the API with the services it needs.
class Module {
 public:
  virtual ~Module() = default;
  // The module's route table, in order. The handlers refer to the module, which must outlive
  // them.
  virtual std::vector<Route> Routes() = 0;
};

// A row of a module's own table, its handler a member of the module.
template <class M>
struct Row {
  std::string_view method;
  std::string_view path;
  RouteClass access = RouteClass::kUnset;
  int64_t body_cap = 0;
  void (M::*handle)(base::http::ResponseWriter&, base::http::Request&) = nullptr;
  bool rooted = false;
};

// Appends the rows to the table, served by m when served is true and without a handler (not
// served) otherwise.
template <class M>
void AddRows(std::vector<Route>& table, M* m, bool served, std::initializer_list<Row<M>> rows) {
  for (const Row<M>& row : rows) {
    Route rt{std::string(row.method),
             std::string(row.path),
             row.access,
             row.body_cap,
             nullptr,
             row.rooted};
    if (served && row.handle) {
      auto fn = row.handle;
      rt.handle = [m, fn](base::http::ResponseWriter& w, base::http::Request& r) {
        (m->*fn)(w, r);
      };
    }
    table.push_back(std::move(rt));
  }
}

// The identified caller of a request, or null for an anonymous one.
const identity::Caller* CallerOf(const base::http::Request& r);

// The answer to an error of the credential service: 503 NO_AUTHORITY, 403 INVALID_JOIN_KEY, 400
// INVALID_REQUEST, 404 NOT_FOUND, 401 UNAUTHENTICATED, 429 TOO_MANY_REQUESTS (the caller's
// certificate keeps its share of the replay cache), 503 BUSY (replay cache full) or 500
// CREDENTIAL_FAILED, with the error's whole text.
void EncodeCredentialError(base::http::ResponseWriter& w, const base::Error& err);

}  // namespace salverin::api::handler
