// The background-job views. The job list and overview come from the catalogue's job queue through
// the job service, which also names the catalogue item of each job; the queue actions go through
// the job service so that its running set and the planner follow them. The progress tasks come
// from the in-memory tracker.
#include "kavrin/services/jobs/jobs.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/jobs_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/progress/progress.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::ordered_json;

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

// The whole text as a decimal number, or none.
std::optional<int64_t> WholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The parts of the text between commas; empty parts stay.
std::vector<std::string> Commas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // With no comma left, npos is passed as the length and substr takes the rest of the text.
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

class JobsModule final : public Module {
 public:
  explicit JobsModule(JobDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = JobsModule;
    using G = Gate;
    // The job handlers use deps_.jobs without a check, so their routes are added only when it is
    // set. The same holds for deps_.tasks and /tasks below.
    if (deps_.jobs) {
      routes.Add<M>(
          this,
          {
              {"GET", "/jobs", {}, &M::HandleListJobs},
              {"GET", "/jobs/overview", {}, &M::HandleJobOverview},
              // GET /jobs/salverin/events, the farm's live steps of this server's jobs, is served
              // by the farm job view's own module.
              {"POST", "/jobs/kinds/{kind}/{action}", {&G::RequireAdmin}, &M::HandleKindAction},
              {"POST", "/jobs/{id}/{action}", {&G::RequireAdmin}, &M::HandleJobAction},
          });
    }
    if (deps_.tasks) routes.Add<M>(this, {{"GET", "/tasks", {}, &M::HandleTasks}});
  }

 private:
  void HandleListJobs(ResponseWriter& w, Request& r) {
    const base::http::Values q = r.url.Query();
    std::vector<std::string> statuses{"queued", "running"};
    // A missing or empty status keeps the default pair; otherwise the parts go to the store as
    // they came.
    if (std::string s = q.Get("status"); !s.empty()) statuses = Commas(s);
    int64_t limit = WholeNumber(q.Get("limit")).value_or(kDefaultLimit);
    // A limit out of range falls back to the default and is not cut to the nearest bound: 500
    // gives 50, not 200, and so does 0.
    if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
    const int64_t offset = std::max<int64_t>(0, WholeNumber(q.Get("offset")).value_or(0));
    auto list = deps_.store.ListJobs(r.Ctx(), statuses, q.Get("resource"), limit, offset);
    if (!list) return WriteError(w, list.error());
    // The service works on this same list through the pointer, so it must run before the jobs are
    // turned into JSON below. If it fails, the whole request fails, although the jobs themselves
    // were read.
    if (auto st = deps_.jobs->AttachItems(r.Ctx(), {&*list}); !st) {
      return WriteError(w, st.error());
    }
    // An explicit array makes an empty list come out as [] and not as null.
    ordered_json items = ordered_json::array();
    for (const store::Job& j : *list) items.push_back(j);
    ReplyJSON(w, 200, ordered_json{{"items", std::move(items)}});
  }

  void HandleJobOverview(ResponseWriter& w, Request& r) {
    auto o = deps_.jobs->Overview(r.Ctx());
    if (!o) return WriteError(w, o.error());
    ReplyJSON(w, 200, ordered_json(*o));
  }

  void HandleJobAction(ResponseWriter& w, Request& r) {
    const std::string id = r.PathValue("id");
    const std::string action = r.PathValue("action");
    const base::Context& ctx = r.Ctx();
    // Each known action overwrites this status, so one check after the chain answers for them all.
    // An unknown action returns before the service is called.
    base::Status st = base::Ok();
    if (action == "up" || action == "down") {
      st = deps_.jobs->Move(ctx, id, action == "up");
    } else if (action == "skip") {
      st = deps_.jobs->Skip(ctx, id);
    } else if (action == "start") {
      st = deps_.jobs->Start(ctx, id);
    } else if (action == "cancel") {
      st = deps_.jobs->Cancel(ctx, id);
    } else {
      return WriteError(w, base::WithDetail(ErrBadRequest, "unknown job action"));
    }
    if (!st) return WriteError(w, st.error());
    w.WriteHeader(204);
  }

  void HandleKindAction(ResponseWriter& w, Request& r) {
    const std::string kind = r.PathValue("kind");
    const std::string action = r.PathValue("action");
    base::Status st = base::Ok();
    if (action == "pause" || action == "resume") {
      st = deps_.jobs->SetPaused(r.Ctx(), kind, action == "pause");
    } else if (action == "stop") {
      // On success the result's value is dropped; only an error is carried over into the shared
      // status.
      if (auto n = deps_.jobs->StopKind(r.Ctx(), kind); !n) st = std::unexpected(n.error());
    } else {
      return WriteError(w, base::WithDetail(ErrBadRequest, "unknown action"));
    }
    if (!st) return WriteError(w, st.error());
    w.WriteHeader(204);
  }

  void HandleTasks(ResponseWriter& w, Request& r) {
    std::vector<progress::Task> tasks = deps_.tasks->Tasks();
    // A set, so an id that appears in several tasks is looked up once.
    std::set<std::string> ids;
    for (const progress::Task& t : tasks) {
      for (const progress::Item& it : t.items) ids.insert(it.id);
    }
    // A failed look-up leaves every item out rather than failing the view.
    std::map<std::string, store::ItemRef> refs;
    if (!ids.empty()) {
      auto found = deps_.titles.FileItems(r.Ctx(), {ids.begin(), ids.end()});
      if (found) refs = std::move(*found);
    }
    int64_t active = 0;
    double sum = 0;
    ordered_json views = ordered_json::array();
    for (const progress::Task& t : tasks) {
      // Only running tasks count towards the overall fraction, which is their plain mean: running
      // tasks at 0.2 and 0.6 beside a finished one give active 2 and fraction 0.4.
      if (t.state == "running") {
        ++active;
        sum += t.fraction;
      }
      ordered_json v = t;
      ordered_json items = ordered_json::array();
      for (const progress::Item& it : t.items) {
        ordered_json iv = it;
        // An item whose id wasn't found keeps its own fields and simply has no "item" key.
        if (auto ref = refs.find(it.id); ref != refs.end()) iv["item"] = ref->second;
        items.push_back(std::move(iv));
      }
      // Sets the key to the list built here, replacing any "items" the task's own conversion
      // wrote.
      v["items"] = std::move(items);
      views.push_back(std::move(v));
    }
    ReplyJSON(w, 200,
              ordered_json{{"active", active},
                           {"fraction", active > 0 ? sum / static_cast<double>(active) : 0.0},
                           {"tasks", std::move(views)}});
  }

  JobDeps deps_;
};

// The job service behind the item analysis route.
class ServiceJobRequests final : public JobRequests {
 public:
  explicit ServiceJobRequests(jobs::Service* jobs) : jobs_(jobs) {}
  base::Status Request(const base::Context& ctx, std::string_view kind,
                       const std::vector<std::string>& targets) override {
    return jobs_->Request(ctx, kind, targets);
  }

 private:
  // Not owned: the service must outlive this object, and Request uses the pointer without a null
  // check.
  jobs::Service* jobs_;
};

}  // namespace

ModuleFactory JobRoutes(JobDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    // The captured deps are const inside the lambda, so each call copies them and the factory can
    // be called again.
    return std::make_unique<JobsModule>(deps);
  };
}

// The shared pointer owns only the adapter, so holding it does not keep the service alive.
std::shared_ptr<JobRequests> ServiceRequests(jobs::Service* jobs) {
  return std::make_shared<ServiceJobRequests>(jobs);
}

}  // namespace kavrin::handler
