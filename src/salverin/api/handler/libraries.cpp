// The library routes: create, read, change and delete libraries, browse their files and report
// their statistics.
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "salverin/api/handler/library_module.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

// Handlers turn a request into calls on the library, sweep or storage service and map the outcome
// to a status: 400 for bad input, 404 for an unknown library, 500 for other service failures.
// Bodies go through two readers of different strictness: ReadSettings, for create and replace,
// fills in defaults and passes over unknown keys, while ReadChange, for a patch, refuses them.
// Routes() makes the library routes depend on the library service, which their handlers then use
// unchecked. The sweep and storage handlers check their own service on each request.
constexpr char kNameAndPath[] = "name and path are required";
// Sent with a 503 where a route is registered but the service behind it is not set.
constexpr char kNotReady[] = "this route is not available in this version of the coordinator";

void LibraryNotFound(http::ResponseWriter& w) {
  EncodeError(w, 404, "LIBRARY_NOT_FOUND", "library not found");
}

// The body of a create or a replace; none when it is not a JSON object of the right types or
// lacks a name or a path.
std::optional<libraries::Settings> ReadSettings(http::Request& r) {
  if (!r.body) return std::nullopt;
  auto body = http::ReadAll(*r.body);
  if (!body) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  // Malformed text has parsed to a discarded value, which is not an object, so this one test
  // covers it too.
  if (!j.is_object()) return std::nullopt;
  libraries::Settings s;
  try {
    // value() falls back to the default only when the key is missing. A key that is present with
    // null or a wrong type throws, so a null name is refused and not read as empty.
    s.name = j.value("name", std::string());
    s.path = j.value("path", std::string());
    // Unlike the other keys, excludes may be null, which counts the same as leaving it out.
    if (j.contains("excludes") && !j["excludes"].is_null()) {
      s.excludes = j["excludes"].get<std::vector<std::string>>();
    }
    s.auto_scan_enabled = j.value("auto_scan_enabled", false);
    // The type of the default also decides the type that is read; a plain 0 would read an int.
    s.scan_interval_s = j.value("scan_interval_s", int64_t{0});
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A missing name has become an empty one by now, so one test covers both. Callers get no reason
  // for a refusal and answer each one with kNameAndPath, even when the fault lies in another
  // field.
  if (s.name.empty() || s.path.empty()) return std::nullopt;
  return s;
}

// The body of a change: both keys optional, nothing else allowed. The error text on failure.
struct Change {
  // Empty means the key was missing or null. An output_root of "" is a value in its own right and
  // does not count as empty in that sense.
  std::optional<bool> opt_out;
  std::optional<std::string> output_root;
};
// Stops at the first field it cannot accept. HandlePatchLibrary puts the error text into its 400
// answer, so the messages are written for the client.
base::Result<Change> ReadChange(http::Request& r) {
  if (!r.body) return base::Errorf("no body");
  auto body = http::ReadAll(*r.body);
  if (!body) return std::unexpected(body.error());
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Errorf("not JSON");
  if (!j.is_object()) return base::Errorf("the body must be a JSON object");
  Change c;
  for (const auto& [key, v] : j.items()) {
    if (key == "client_workflows_opt_out") {
      // A null is passed over as if the key were absent. A body of nothing but nulls therefore
      // reads without error, and the caller has to check that something was asked for.
      if (v.is_null()) continue;
      if (!v.is_boolean()) return base::Errorf("client_workflows_opt_out must be a boolean");
      c.opt_out = v.get<bool>();
    } else if (key == "output_root") {
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Errorf("output_root must be a string");
      c.output_root = v.get<std::string>();
    } else {
      return base::Errorf("unknown field {}", base::Quote(key));
    }
  }
  return c;
}

void LibraryDeleted(http::ResponseWriter& w) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

}  // namespace

void LibraryModule::HandleListLibraries(http::ResponseWriter& w, http::Request& r) {
  auto list = deps_.libraries->List(r.Ctx());
  if (!list) return EncodeError(w, 500, "LIST_LIBRARIES_FAILED", list.error().Message());
  ordered_json items = ordered_json::array();
  for (const store::Library& l : *list) items.push_back(l);
  ordered_json out;
  out["items"] = std::move(items);
  out["total"] = static_cast<int64_t>(list->size());
  out["offset"] = 0;
  // The list is not paged: total is the full count, and offset and limit are fixed at 0.
  out["limit"] = 0;
  Encode(w, 200, out);
}

void LibraryModule::HandleCreateLibrary(http::ResponseWriter& w, http::Request& r) {
  auto s = ReadSettings(r);
  if (!s) return EncodeError(w, 400, "INVALID_REQUEST", kNameAndPath);
  auto l = deps_.libraries->Create(r.Ctx(), *s);
  if (!l) {
    // Errors that IsInvalid recognises come from the values the caller sent, so they are answered
    // with 400 and not 500.
    if (libraries::IsInvalid(l.error())) {
      return EncodeError(w, 400, "INVALID_REQUEST", l.error().Message());
    }
    return EncodeError(w, 500, "CREATE_LIBRARY_FAILED", l.error().Message());
  }
  Encode(w, 201, ordered_json(*l));
}

void LibraryModule::HandleLibraryStatsAll(http::ResponseWriter& w, http::Request& r) {
  auto stats = deps_.libraries->StatsAll(r.Ctx());
  if (!stats) return EncodeError(w, 500, "LIBRARY_STATS_FAILED", stats.error().Message());
  // Starting from an explicit object makes an empty result print as {} under stats and not as
  // null.
  ordered_json by_id = ordered_json::object();
  for (const auto& [id, s] : *stats) by_id[id] = s;
  Encode(w, 200, ordered_json{{"stats", std::move(by_id)}});
}

void LibraryModule::HandleGetLibrary(http::ResponseWriter& w, http::Request& r) {
  auto l = deps_.libraries->Get(r.Ctx(), r.PathValue("id"));
  if (!l) return EncodeError(w, 500, "GET_LIBRARY_FAILED", l.error().Message());
  // The lookup succeeded but found nothing. This must come after the error check above and before
  // the double dereference below.
  if (!*l) return LibraryNotFound(w);
  Encode(w, 200, ordered_json(**l));
}

// Replaces the settings as a whole. A body with only a name and a path passes on auto_scan_enabled
// as false and scan_interval_s as 0, whatever the library had before; a client that wants to keep
// other values must send them again.
void LibraryModule::HandleReplaceLibrary(http::ResponseWriter& w, http::Request& r) {
  auto s = ReadSettings(r);
  if (!s) return EncodeError(w, 400, "INVALID_REQUEST", kNameAndPath);
  auto l = deps_.libraries->Update(r.Ctx(), r.PathValue("id"), *s);
  if (!l) {
    // Update reports an unknown library as an error, whereas Get and Change report it as an empty
    // success. That is why the 404 is decided inside the failure branch here.
    if (base::Is(l.error(), libraries::ErrLibraryNotFound)) return LibraryNotFound(w);
    if (libraries::IsInvalid(l.error())) {
      return EncodeError(w, 400, "INVALID_REQUEST", l.error().Message());
    }
    return EncodeError(w, 500, "UPDATE_LIBRARY_FAILED", l.error().Message());
  }
  Encode(w, 200, ordered_json(*l));
}

void LibraryModule::HandlePatchLibrary(http::ResponseWriter& w, http::Request& r) {
  auto c = ReadChange(r);
  if (!c)
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: " + c.error().Message());
  // Catches {} as well as a body such as {"output_root": null}, both of which ReadChange accepts.
  if (!c->opt_out && !c->output_root) {
    return EncodeError(w, 400, "INVALID_REQUEST",
                       "client_workflows_opt_out or output_root is required");
  }
  // An empty optional is handed on as it is, so the service can tell a setting that was not
  // mentioned from one that was given a value.
  auto l = deps_.libraries->Change(r.Ctx(), r.PathValue("id"), c->opt_out, c->output_root);
  if (!l) {
    if (libraries::IsInvalid(l.error())) {
      return EncodeError(w, 400, "INVALID_REQUEST", l.error().Message());
    }
    return EncodeError(w, 500, "UPDATE_LIBRARY_FAILED", l.error().Message());
  }
  if (!*l) return LibraryNotFound(w);
  Encode(w, 200, ordered_json(**l));
}

void LibraryModule::HandleDeleteLibrary(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.libraries->Delete(r.Ctx(), r.PathValue("id")); !st) {
    if (base::Is(st.error(), libraries::ErrLibraryNotFound)) return LibraryNotFound(w);
    return EncodeError(w, 500, "DELETE_LIBRARY_FAILED", st.error().Message());
  }
  LibraryDeleted(w);
}

void LibraryModule::HandleBrowseLibrary(http::ResponseWriter& w, http::Request& r) {
  auto items = deps_.libraries->Browse(r.Ctx(), r.PathValue("id"), r.url.Query().Get("prefix"));
  if (!items) return EncodeError(w, 500, "BROWSE_LIBRARY_FILES_FAILED", items.error().Message());
  // An empty listing is sent as null and not as [], so a client has to accept both null and an
  // array from this route. There is no 404 here either: the handler does not look the library up
  // first.
  if (items->empty()) return Encode(w, 200, ordered_json(nullptr));
  ordered_json out = ordered_json::array();
  for (const store::BrowseItem& b : *items) out.push_back(b);
  Encode(w, 200, out);
}

void LibraryModule::HandleLibraryStats(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // The library is looked up first so that an unknown ID gets a 404; a failure of the Stats call
  // below is always a 500.
  auto l = deps_.libraries->Get(r.Ctx(), id);
  if (!l) return EncodeError(w, 500, "GET_LIBRARY_FAILED", l.error().Message());
  if (!*l) return LibraryNotFound(w);
  auto stats = deps_.libraries->Stats(r.Ctx(), id);
  if (!stats) return EncodeError(w, 500, "LIBRARY_STATS_FAILED", stats.error().Message());
  Encode(w, 200, ordered_json(*stats));
}

// The manual output sweep of one library.
void LibraryModule::HandleSweepLibraryOutputs(http::ResponseWriter& w, http::Request& r) {
  // Routes() ties this row to the library service only, so the sweep service can be missing when a
  // request arrives.
  if (!deps_.sweeps) return EncodeError(w, 503, "NOT_READY", kNotReady);
  auto task = deps_.sweeps->SweepLibraryOutputs(r.Ctx(), r.PathValue("id"));
  if (!task) {
    // This is the storage namespace's own error, distinct from the libraries error of the same
    // name tested in the other handlers. Testing for that one here would let an unknown library
    // fall through to the 500.
    if (base::Is(task.error(), storage::ErrLibraryNotFound)) return LibraryNotFound(w);
    if (base::Is(task.error(), storage::ErrOutputRootMissing)) {
      return EncodeError(w, 409, "OUTPUT_ROOT_MISSING", task.error().Message());
    }
    return EncodeError(w, 500, "SWEEP_FAILED", task.error().Message());
  }
  // The answer identifies the task and says nothing of its outcome, hence 202 and not 200.
  Encode(w, 202, ordered_json{{"task_id", task->id}, {"external_id", task->external_id}});
}

void LibraryModule::HandleStorageReport(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.storage) return EncodeError(w, 503, "NOT_READY", kNotReady);
  auto report = deps_.storage->Report(r.Ctx());
  if (!report) return EncodeError(w, 500, "STORAGE_FAILED", report.error().Message());
  Encode(w, 200, ordered_json(*report));
}

std::vector<Route> LibraryModule::Routes() {
  using M = LibraryModule;
  using C = RouteClass;
  std::vector<Route> t;
  const bool libraries = deps_.libraries != nullptr;
  AddRows<M>(t, this, libraries,
             {{"GET", "/libraries", C::kAdmin, 0, &M::HandleListLibraries},
              {"POST", "/libraries", C::kAdmin, 0, &M::HandleCreateLibrary},
              {"GET", "/libraries/stats", C::kAdmin, 0, &M::HandleLibraryStatsAll},
              {"GET", "/libraries/{id}", C::kAdmin, 0, &M::HandleGetLibrary},
              {"PUT", "/libraries/{id}", C::kAdmin, 0, &M::HandleReplaceLibrary},
              {"PATCH", "/libraries/{id}", C::kAdmin, 0, &M::HandlePatchLibrary},
              {"DELETE", "/libraries/{id}", C::kAdmin, 0, &M::HandleDeleteLibrary},
              {"GET", "/libraries/{id}/files", C::kAdmin, 0, &M::HandleListLibraryFiles}});
  // Served always: without the file browser it answers that it is not ready.
  AddRows<M>(t, this, true,
             {{"GET", "/files/{id}/history", C::kAdmin, 0, &M::HandleGetFileHistory}});
  // Two things decide the last two rows: without the library service they are not served at all,
  // and with it but without their own service they answer 503.
  AddRows<M>(
      t, this, libraries,
      {{"GET", "/libraries/{id}/browse", C::kAdmin, 0, &M::HandleBrowseLibrary},
       {"GET", "/libraries/{id}/stats", C::kAdmin, 0, &M::HandleLibraryStats},
       {"POST", "/libraries/{id}/sweep-outputs", C::kAdmin, 0, &M::HandleSweepLibraryOutputs},
       {"GET", "/storage", C::kAdmin, 0, &M::HandleStorageReport}});
  return t;
}

std::unique_ptr<Module> LibraryRoutes(LibraryDeps deps) {
  return std::make_unique<LibraryModule>(std::move(deps));
}

}  // namespace salverin::api::handler
