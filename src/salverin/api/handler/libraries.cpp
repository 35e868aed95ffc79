// The library routes: create, read, change and delete libraries, browse their files and report
// their statistics.
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

constexpr char kNameAndPath[] = "name and path are required";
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
  if (!j.is_object()) return std::nullopt;
  libraries::Settings s;
  try {
    s.name = j.value("name", std::string());
    s.path = j.value("path", std::string());
    if (j.contains("excludes") && !j["excludes"].is_null()) {
      s.excludes = j["excludes"].get<std::vector<std::string>>();
    }
    s.auto_scan_enabled = j.value("auto_scan_enabled", false);
    s.scan_interval_s = j.value("scan_interval_s", int64_t{0});
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (s.name.empty() || s.path.empty()) return std::nullopt;
  return s;
}

// The body of a change: both keys optional, nothing else allowed. The error text on failure.
struct Change {
  std::optional<bool> opt_out;
  std::optional<std::string> output_root;
};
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

void Server::HandleListLibraries(http::ResponseWriter& w, http::Request& r) {
  auto list = svc_.libraries->List(r.Ctx());
  if (!list) return EncodeError(w, 500, "LIST_LIBRARIES_FAILED", list.error().Message());
  ordered_json items = ordered_json::array();
  for (const store::Library& l : *list) items.push_back(l);
  ordered_json out;
  out["items"] = std::move(items);
  out["total"] = static_cast<int64_t>(list->size());
  out["offset"] = 0;
  out["limit"] = 0;
  Encode(w, 200, out);
}

void Server::HandleCreateLibrary(http::ResponseWriter& w, http::Request& r) {
  auto s = ReadSettings(r);
  if (!s) return EncodeError(w, 400, "INVALID_REQUEST", kNameAndPath);
  auto l = svc_.libraries->Create(r.Ctx(), *s);
  if (!l) {
    if (libraries::IsInvalid(l.error())) {
      return EncodeError(w, 400, "INVALID_REQUEST", l.error().Message());
    }
    return EncodeError(w, 500, "CREATE_LIBRARY_FAILED", l.error().Message());
  }
  Encode(w, 201, ordered_json(*l));
}

void Server::HandleLibraryStatsAll(http::ResponseWriter& w, http::Request& r) {
  auto stats = svc_.libraries->StatsAll(r.Ctx());
  if (!stats) return EncodeError(w, 500, "LIBRARY_STATS_FAILED", stats.error().Message());
  ordered_json by_id = ordered_json::object();
  for (const auto& [id, s] : *stats) by_id[id] = s;
  Encode(w, 200, ordered_json{{"stats", std::move(by_id)}});
}

void Server::HandleGetLibrary(http::ResponseWriter& w, http::Request& r) {
  auto l = svc_.libraries->Get(r.Ctx(), r.PathValue("id"));
  if (!l) return EncodeError(w, 500, "GET_LIBRARY_FAILED", l.error().Message());
  if (!*l) return LibraryNotFound(w);
  Encode(w, 200, ordered_json(**l));
}

void Server::HandleReplaceLibrary(http::ResponseWriter& w, http::Request& r) {
  auto s = ReadSettings(r);
  if (!s) return EncodeError(w, 400, "INVALID_REQUEST", kNameAndPath);
  auto l = svc_.libraries->Update(r.Ctx(), r.PathValue("id"), *s);
  if (!l) {
    if (base::Is(l.error(), libraries::ErrLibraryNotFound)) return LibraryNotFound(w);
    if (libraries::IsInvalid(l.error())) {
      return EncodeError(w, 400, "INVALID_REQUEST", l.error().Message());
    }
    return EncodeError(w, 500, "UPDATE_LIBRARY_FAILED", l.error().Message());
  }
  Encode(w, 200, ordered_json(*l));
}

void Server::HandlePatchLibrary(http::ResponseWriter& w, http::Request& r) {
  auto c = ReadChange(r);
  if (!c)
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body: " + c.error().Message());
  if (!c->opt_out && !c->output_root) {
    return EncodeError(w, 400, "INVALID_REQUEST",
                       "client_workflows_opt_out or output_root is required");
  }
  auto l = svc_.libraries->Change(r.Ctx(), r.PathValue("id"), c->opt_out, c->output_root);
  if (!l) {
    if (libraries::IsInvalid(l.error())) {
      return EncodeError(w, 400, "INVALID_REQUEST", l.error().Message());
    }
    return EncodeError(w, 500, "UPDATE_LIBRARY_FAILED", l.error().Message());
  }
  if (!*l) return LibraryNotFound(w);
  Encode(w, 200, ordered_json(**l));
}

void Server::HandleDeleteLibrary(http::ResponseWriter& w, http::Request& r) {
  if (auto st = svc_.libraries->Delete(r.Ctx(), r.PathValue("id")); !st) {
    if (base::Is(st.error(), libraries::ErrLibraryNotFound)) return LibraryNotFound(w);
    return EncodeError(w, 500, "DELETE_LIBRARY_FAILED", st.error().Message());
  }
  LibraryDeleted(w);
}

void Server::HandleBrowseLibrary(http::ResponseWriter& w, http::Request& r) {
  auto items = svc_.libraries->Browse(r.Ctx(), r.PathValue("id"), r.url.Query().Get("prefix"));
  if (!items) return EncodeError(w, 500, "BROWSE_LIBRARY_FILES_FAILED", items.error().Message());
  if (items->empty()) return Encode(w, 200, ordered_json(nullptr));
  ordered_json out = ordered_json::array();
  for (const store::BrowseItem& b : *items) out.push_back(b);
  Encode(w, 200, out);
}

void Server::HandleLibraryStats(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  auto l = svc_.libraries->Get(r.Ctx(), id);
  if (!l) return EncodeError(w, 500, "GET_LIBRARY_FAILED", l.error().Message());
  if (!*l) return LibraryNotFound(w);
  auto stats = svc_.libraries->Stats(r.Ctx(), id);
  if (!stats) return EncodeError(w, 500, "LIBRARY_STATS_FAILED", stats.error().Message());
  Encode(w, 200, ordered_json(*stats));
}

// The manual output sweep of one library.
void Server::HandleSweepLibraryOutputs(http::ResponseWriter& w, http::Request& r) {
  if (!svc_.sweeps) return EncodeError(w, 503, "NOT_READY", kNotReady);
  auto task = svc_.sweeps->SweepLibraryOutputs(r.Ctx(), r.PathValue("id"));
  if (!task) {
    if (base::Is(task.error(), storage::ErrLibraryNotFound)) return LibraryNotFound(w);
    if (base::Is(task.error(), storage::ErrOutputRootMissing)) {
      return EncodeError(w, 409, "OUTPUT_ROOT_MISSING", task.error().Message());
    }
    return EncodeError(w, 500, "SWEEP_FAILED", task.error().Message());
  }
  Encode(w, 202, ordered_json{{"task_id", task->id}, {"external_id", task->external_id}});
}

void Server::HandleStorageReport(http::ResponseWriter& w, http::Request& r) {
  if (!svc_.storage) return EncodeError(w, 503, "NOT_READY", kNotReady);
  auto report = svc_.storage->Report(r.Ctx());
  if (!report) return EncodeError(w, 500, "STORAGE_FAILED", report.error().Message());
  Encode(w, 200, ordered_json(*report));
}

}  // namespace salverin::api::handler
