// The guide endpoints over the programme guide of the catalogue, the guide job and the listings
// client.
#include "kavrin/services/guide/guide.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kavrin/api/handler/guide_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/listings/listings.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/tv_programs.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr size_t kMaxChannels = 80;
constexpr base::Duration kMaxWindow = std::chrono::hours(12);
constexpr int64_t kShowingsLimit = 100;

// The first value of the query parameter; empty when absent.
std::string First(const Request& r, std::string_view key) { return r.url.Query().Get(key); }

std::optional<double> Coordinate(std::string_view text) {
  std::string s(base::text::TrimSpace(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The window of from and to; none when either is not an RFC 3339 time, to is not after from or
// the window is longer than 12 hours.
std::optional<std::pair<base::Time, base::Time>> Window(const Request& r) {
  auto from = base::ParseRFC3339(First(r, "from"));
  auto to = base::ParseRFC3339(First(r, "to"));
  if (!from || !to || *to <= *from || *to - *from > kMaxWindow) return std::nullopt;
  return std::make_pair(*from, *to);
}

void WriteBadWindow(ResponseWriter& w) {
  WriteError(w, base::WithDetail(ErrBadRequest,
                                 "from and to must be RFC 3339 times at most 12 hours apart"));
}

class GuideModule final : public Module {
 public:
  explicit GuideModule(GuideDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = GuideModule;
    routes.Add<M>(this, {
                            {"GET", "/tv/guide/lineups", {}, &M::HandleLineups},
                            {"GET", "/tv/guide/locate", {}, &M::HandleLocate},
                            {"POST", "/tv/guide/sync", {&Gate::RequireAdmin}, &M::HandleSync},
                            {"GET", "/tv/guide/status", {}, &M::HandleStatus},
                            {"GET", "/tv/guide", {}, &M::HandleGuide},
                            {"GET", "/tv/guide/categories", {}, &M::HandleCategories},
                            {"GET", "/tv/showings", {}, &M::HandleShowings},
                        });
  }

 private:
  void HandleLineups(ResponseWriter& w, Request& r) {
    std::string postal = First(r, "postal_code");
    if (postal.empty()) {
      return WriteError(w, base::WithDetail(ErrBadRequest, "a postal code is required"));
    }
    settings::LiveTV live;
    live.guide.country = First(r, "country");
    live.guide.postal_code = postal;
    if (auto st = live.Normalize(); !st) {
      return WriteError(w, base::WithDetail(ErrBadRequest, st.error().Message()));
    }
    auto lineups = deps_.listings->Lineups(r.Ctx(), live.guide.country, live.guide.postal_code);
    nlohmann::ordered_json body;
    if (!lineups) {
      body["lineups"] = nlohmann::ordered_json::array();
      body["error"] = lineups.error().Message();
    } else {
      body["lineups"] = *lineups;
    }
    ReplyJSON(w, 200, body);
  }

  void HandleLocate(ResponseWriter& w, Request& r) {
    auto lat = Coordinate(First(r, "lat"));
    auto lon = Coordinate(First(r, "lon"));
    if (!lat || !lon || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) {
      return WriteError(w, base::WithDetail(ErrBadRequest, "lat and lon are required"));
    }
    auto place = deps_.listings->Locate(r.Ctx(), *lat, *lon);
    if (!place) return WriteError(w, base::WithDetail(ErrBadRequest, place.error().Message()));
    ReplyJSON(w, 200, nlohmann::ordered_json(*place));
  }

  void HandleSync(ResponseWriter& w, Request& r) {
    auto [ready, note] = guide::Readiness(deps_.settings->Current().live_tv);
    if (!ready) return WriteError(w, base::WithDetail(store::ErrAlreadyExists, note));
    if (!deps_.jobs) return WriteError(w, base::Errorf("guide jobs are not available"));
    if (auto st = deps_.jobs->Request(r.Ctx(), guide::kJobKind, {std::string(guide::kJobTarget)});
        !st) {
      return WriteError(w, st.error());
    }
    if (deps_.kick) deps_.kick();
    w.WriteHeader(202);
  }

  void HandleStatus(ResponseWriter& w, Request& r) {
    store::Jobs jobs(deps_.db);
    auto state = jobs.JobStateOf(r.Ctx(), guide::kJobKind, guide::kJobTarget);
    if (!state) return WriteError(w, state.error());
    auto coverage = store::TVPrograms(deps_.db).Coverage(r.Ctx(), deps_.now());
    if (!coverage) return WriteError(w, coverage.error());
    auto active = jobs.ActiveJob(r.Ctx(), guide::kJobKind, guide::kJobTarget);
    if (!active) return WriteError(w, active.error());
    auto [ready, note] = guide::Readiness(deps_.settings->Current().live_tv);
    nlohmann::ordered_json body;
    body["enabled"] = ready;
    body["note"] = note;
    body["coverage"] = *coverage;
    body["job"] = *active ? nlohmann::ordered_json(**active) : nlohmann::ordered_json(nullptr);
    if (*state) {
      const store::JobStateRow& s = **state;
      body["last"] = {
          {"status", s.status},
          {"at", base::FormatRFC3339(s.updated_at)},
          {"programs", s.items},
          {"error", s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr)}};
    }
    ReplyJSON(w, 200, body);
  }

  void HandleGuide(ResponseWriter& w, Request& r) {
    auto window = Window(r);
    if (!window) return WriteBadWindow(w);
    std::vector<std::string> channels;
    const std::string list = First(r, "channels");
    for (size_t pos = 0; pos <= list.size();) {
      size_t comma = std::min(list.find(',', pos), list.size());
      std::string_view c = base::text::TrimSpace(std::string_view(list).substr(pos, comma - pos));
      if (!c.empty()) channels.emplace_back(c);
      pos = comma + 1;
    }
    if (channels.empty() || channels.size() > kMaxChannels) {
      return WriteError(
          w, base::WithDetail(ErrBadRequest,
                              fmt::format("pass between 1 and {} channels", kMaxChannels)));
    }
    auto programs =
        store::TVPrograms(deps_.db).GuidePrograms(r.Ctx(), channels, window->first, window->second);
    if (!programs) return WriteError(w, programs.error());
    w.Headers().Set("Cache-Control", "private, max-age=60");
    nlohmann::ordered_json body;
    body["programs"] = nlohmann::ordered_json::array();
    for (const store::TVProgram& p : *programs) body["programs"].push_back(p);
    ReplyJSON(w, 200, body);
  }

  void HandleCategories(ResponseWriter& w, Request& r) {
    auto window = Window(r);
    if (!window) return WriteBadWindow(w);
    auto sources =
        store::TVPrograms(deps_.db).GuideCategorySources(r.Ctx(), window->first, window->second);
    if (!sources) return WriteError(w, sources.error());
    w.Headers().Set("Cache-Control", "private, max-age=300");
    nlohmann::ordered_json body;
    body["categories"] = nlohmann::ordered_json::array();
    for (const guide::Category& c : guide::Categories(*sources)) body["categories"].push_back(c);
    ReplyJSON(w, 200, body);
  }

  void HandleShowings(ResponseWriter& w, Request& r) {
    auto start = base::ParseRFC3339(First(r, "start"));
    std::string channel = First(r, "channel");
    if (!start || channel.empty()) {
      return WriteError(
          w, base::WithDetail(ErrBadRequest, "channel and an RFC 3339 start are required"));
    }
    store::TVPrograms programs(deps_.db);
    auto program = programs.GetTVProgram(r.Ctx(), channel, *start);
    if (!program) return WriteError(w, program.error());
    if (!*program) return WriteError(w, store::ErrNotFound.ToError());
    auto showings = programs.UpcomingShowings(r.Ctx(), deps_.now(), kShowingsLimit, **program);
    if (!showings) return WriteError(w, showings.error());
    nlohmann::ordered_json body;
    body["program"] = **program;
    body["showings"] = nlohmann::ordered_json::array();
    for (const store::TVProgram& p : *showings) body["showings"].push_back(p);
    ReplyJSON(w, 200, body);
  }

  GuideDeps deps_;
};

}  // namespace

ModuleFactory GuideRoutes(GuideDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<GuideModule>(deps);
  };
}

}  // namespace kavrin::handler
