// Jobs (one firing of a transcode rule over files) with their run figures and runs, and the
// named step limits with the libraries each share limit covers.
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/text.h"
#include "salverin/api/handler/job_routes.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

// Every occurrence of the key, split on ",", trimmed, empty pieces dropped, in order.
std::vector<std::string> JobIDList(const http::Values& q, std::string_view key) {
  std::vector<std::string> out;
  // A key given twice simply adds to the same list, and repeated IDs are kept. The value " a, ,b,"
  // yields a and b: its pieces are " a", " ", "b" and an empty one after the last comma.
  for (const std::string& value : q.All(key)) {
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      // When no comma is left, comma is npos and substr takes the whole remainder, so the last
      // piece needs no separate handling. The test for npos must come before remove_prefix, where
      // npos + 1 would wrap to 0 and the loop would never end.
      std::string_view t = base::text::TrimSpace(rest.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The answer to a failure of a limit route; code names the route's own failure.
void LimitError(http::ResponseWriter& w, const base::Error& err, std::string_view code) {
  // All three limit handlers send their service errors through here, so the same kind of error
  // gets the same status on each route. The caller's code is used only when neither known kind
  // matches.
  if (base::Is(err, limits::ErrInvalidLimit)) {
    return EncodeError(w, 400, "INVALID_REQUEST", err.Message());
  }
  if (base::Is(err, limits::ErrStepLimitNotFound)) {
    return EncodeError(w, 404, "LIMIT_NOT_FOUND", "limit not found");
  }
  EncodeError(w, 500, code, err.Message());
}

// The libraries key is present either way. It is null when with_libraries is false, so a client
// can tell "not reported" from an empty list.
nlohmann::ordered_json LimitJSON(const store::StepLimit& l, bool with_libraries) {
  nlohmann::ordered_json j;
  j["name"] = l.name;
  j["max_running"] = l.max_running;
  j["path"] = l.path;
  j["running"] = l.running;
  j["libraries"] = with_libraries ? nlohmann::ordered_json(l.libraries) : nullptr;
  return j;
}

// The handlers use their stores and services without null checks and rely on Routes() to leave out
// the rows whose dependencies are missing.
class JobModule final : public Module {
 public:
  explicit JobModule(JobDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = JobModule;
    using C = RouteClass;
    std::vector<Route> t;
    // Each handler uses just one of the two stores, but the group is served or left out as a
    // whole.
    AddRows<M>(t, this, deps_.jobs != nullptr && deps_.job_runs != nullptr,
               {{"GET", "/jobs", C::kAdmin, 0, &M::HandleListJobs},
                {"GET", "/jobs/{id}", C::kAdmin, 0, &M::HandleGetJob},
                {"GET", "/jobs/{id}/runs", C::kAdmin, 0, &M::HandleListJobRuns}});
    AddRows<M>(t, this, deps_.limits != nullptr,
               {{"GET", "/limits", C::kAdmin, 0, &M::HandleListLimits},
                {"PUT", "/limits/{name}", C::kAdmin, 0, &M::HandlePutLimit},
                {"DELETE", "/limits/{name}", C::kAdmin, 0, &M::HandleDeleteLimit}});
    return t;
  }

 private:
  void HandleListJobs(http::ResponseWriter& w, http::Request& r);
  void HandleGetJob(http::ResponseWriter& w, http::Request& r);
  void HandleListJobRuns(http::ResponseWriter& w, http::Request& r);
  void HandleListLimits(http::ResponseWriter& w, http::Request& r);
  void HandlePutLimit(http::ResponseWriter& w, http::Request& r);
  void HandleDeleteLimit(http::ResponseWriter& w, http::Request& r);

  const JobDeps deps_;
};

}  // namespace

void JobModule::HandleListJobs(http::ResponseWriter& w, http::Request& r) {
  const Page page = ParsePagination(r);
  auto q = r.url.Query();
  store::JobListFilter f;
  f.workflow_id = q.Get("workflow_id");
  f.ids = JobIDList(q, "id");
  // Only the exact text "true" turns the filter on; "1", "TRUE" or a missing parameter leave it
  // off.
  f.active = q.Get("active") == "true";
  auto list = deps_.jobs->List(r.Ctx(), f, page.limit, page.offset, deps_.clock());
  if (!list) return EncodeError(w, 500, "LIST_JOBS_FAILED", list.error().Message());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::JobDetail& d : list->first) items.push_back(d);
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  // The total comes from the store and not from the size of items, which holds no more than the
  // page asked for.
  out["total"] = list->second;
  out["offset"] = page.offset;
  out["limit"] = page.limit;
  Encode(w, 200, out);
}

void JobModule::HandleGetJob(http::ResponseWriter& w, http::Request& r) {
  auto job = deps_.jobs->GetByIDWithRunCounts(r.Ctx(), r.PathValue("id"), deps_.clock());
  if (!job) return EncodeError(w, 500, "GET_JOB_FAILED", job.error().Message());
  // There are two layers to unwrap. A failed result means the lookup itself went wrong and gives
  // 500; a successful but empty one means there is no such job and gives 404. The double
  // dereference below relies on both checks.
  if (!*job) return EncodeError(w, 404, "JOB_NOT_FOUND", "job not found");
  nlohmann::ordered_json out = **job;
  Encode(w, 200, out);
}

void JobModule::HandleListJobRuns(http::ResponseWriter& w, http::Request& r) {
  // The job itself is not looked up, so this route has no 404: an empty list from the store is
  // answered with 200 and no items.
  auto runs = deps_.job_runs->ListByJob(r.Ctx(), r.PathValue("id"));
  if (!runs) return EncodeError(w, 500, "LIST_RUNS_FAILED", runs.error().Message());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::Run& run : *runs) items.push_back(run);
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  // The runs are sent in one piece, so the total is simply their count, and offset and limit are
  // fixed at 0.
  out["total"] = runs->size();
  out["offset"] = 0;
  out["limit"] = 0;
  Encode(w, 200, out);
}

void JobModule::HandleListLimits(http::ResponseWriter& w, http::Request& r) {
  auto list = deps_.limits->List(r.Ctx());
  if (!list) return LimitError(w, list.error(), "LIST_LIMITS_FAILED");
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::StepLimit& l : *list) items.push_back(LimitJSON(l, true));
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  out["total"] = list->size();
  out["offset"] = 0;
  // This list is not paged either, but here limit repeats the count: three limits give a total of
  // 3 and a limit of 3.
  out["limit"] = list->size();
  Encode(w, 200, out);
}

// Only the shape of the body is checked here. A key that is missing or null leaves max_running at
// 0 or path empty, and judging those values is left to the limit service, whose ErrInvalidLimit
// becomes a 400.
void JobModule::HandlePutLimit(http::ResponseWriter& w, http::Request& r) {
  int64_t max_running = 0;
  std::string path;
  {
    // Stays empty both when there is no body and when reading it fails; the two cases are then
    // treated alike.
    std::optional<std::string> body;
    if (r.body) {
      if (auto b = http::ReadAll(*r.body)) body = std::move(*b);
    }
    // With exceptions off, malformed text parses to a discarded value. An absent body is given
    // that same value, so the is_object() test below refuses both.
    nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false)
                            : nlohmann::json(nlohmann::json::value_t::discarded);
    // The throws written here and the type errors of the JSON library all derive from
    // std::exception, so every kind of bad field ends in the one 400 below.
    try {
      if (!j.is_object()) throw std::invalid_argument("body");
      if (auto it = j.find("max_running"); it != j.end() && !it->is_null()) {
        // Without this test get would quietly cut a fraction off, turning 2.5 into 2. A whole
        // number written as 2.0 is refused as well, since it parses as floating point.
        if (!it->is_number_integer()) throw std::invalid_argument("max_running");
        max_running = it->get<int64_t>();
      }
      if (auto it = j.find("path"); it != j.end() && !it->is_null()) {
        path = it->get<std::string>();
      }
    } catch (const std::exception&) {
      return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    }
  }
  // The router hands the name over with its escapes already decoded.
  auto stored = deps_.limits->Put(r.Ctx(), r.PathValue("name"), max_running, path);
  if (!stored) return LimitError(w, stored.error(), "PUT_LIMIT_FAILED");
  // The answer to a put does not report the covered libraries, so they are sent as null.
  Encode(w, 200, LimitJSON(*stored, false));
}

void JobModule::HandleDeleteLimit(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.limits->Delete(r.Ctx(), r.PathValue("name")); !st) {
    return LimitError(w, st.error(), "DELETE_LIMIT_FAILED");
  }
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

std::unique_ptr<Module> JobRoutes(JobDeps deps) {
  return std::make_unique<JobModule>(std::move(deps));
}

}  // namespace salverin::api::handler
