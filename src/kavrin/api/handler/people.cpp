// The cast and crew of a film or series and a person's page with their titles by department,
// read from the film database through the catalogue's metadata cache.
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/cache.h"
#include "kavrin/services/metadata/credits.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// How long a credit list or a person is served from the cache without asking again.
constexpr base::Duration kPeopleMaxAge = std::chrono::hours(24 * 7);

// A positive decimal id; 0 when the text is not one.
int64_t PositiveID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return 0;
  return v;
}

}  // namespace

metadata::People* HomeModule::PeopleAgent(std::string_view agent_id) const {
  if (deps_.agents == nullptr) return nullptr;
  return dynamic_cast<metadata::People*>(deps_.agents->For(agent_id));
}

void HomeModule::HandleMovieCredits(ResponseWriter& w, Request& r) {
  auto m = deps_.repos.titles.GetMovie(r.Ctx(), r.PathValue("id"));
  if (!m) return WriteError(w, m.error());
  WriteCredits(w, r, m->agent, "movie", m->tmdb_id);
}

void HomeModule::HandleShowCredits(ResponseWriter& w, Request& r) {
  auto s = deps_.repos.titles.GetShow(r.Ctx(), r.PathValue("id"));
  if (!s) return WriteError(w, s.error());
  const int64_t tmdb_id = s->source == "tmdb" && s->tmdb_id ? *s->tmdb_id : 0;
  WriteCredits(w, r, s->agent, "show", tmdb_id);
}

void HomeModule::WriteCredits(ResponseWriter& w, Request& r, const std::string& agent_id,
                              const std::string& kind, int64_t tmdb_id) {
  std::vector<metadata::Credit> people;
  metadata::People* agent = PeopleAgent(agent_id);
  if (agent != nullptr && tmdb_id > 0) {
    const base::Context& ctx = r.Ctx();
    auto list = store::Cached<std::vector<metadata::Credit>>(
        ctx, deps_.repos.files.Db(), "credits/" + kind + "/" + std::to_string(tmdb_id),
        kPeopleMaxAge, [&](const base::Context& c) { return agent->Credits(c, kind, tmdb_id); });
    if (list) {
      people = std::move(*list);
    } else {
      base::log::Warn("load credits",
                      {{"kind", kind}, {"tmdb_id", tmdb_id}, {"err", list.error()}});
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["people"] = nlohmann::ordered_json::array();
  for (const metadata::Credit& c : people) out["people"].push_back(c);
  ReplyJSON(w, 200, out);
}

void HomeModule::HandlePerson(ResponseWriter& w, Request& r) {
  const int64_t id = PositiveID(r.PathValue("id"));
  if (id == 0) return ReplyJSON(w, 400, nlohmann::json{{"error", "invalid person id"}});
  metadata::People* agent = PeopleAgent("");
  if (agent == nullptr) {
    return ReplyJSON(w, 404, nlohmann::json{{"error", "people need TMDB metadata"}});
  }
  const base::Context& ctx = r.Ctx();
  auto person = store::Cached<metadata::Person>(
      ctx, deps_.repos.files.Db(), "person/" + std::to_string(id), kPeopleMaxAge,
      [&](const base::Context& c) { return agent->Person(c, id); });
  if (!person) {
    if (base::Is(person.error(), metadata::ErrNotFound)) {
      return ReplyJSON(w, 404, nlohmann::json{{"error", "person not found"}});
    }
    return WriteError(w, person.error());
  }
  if (auto st = MarkLibrary(ctx, *person); !st) return WriteError(w, st.error());
  std::vector<metadata::Department> departments = metadata::Departments(*person);

  nlohmann::ordered_json in_library = nlohmann::ordered_json::array();
  std::set<std::string> kept;
  for (const metadata::Department& d : departments) {
    for (const metadata::PersonCredit& c : d.credits) {
      if (c.item_id.empty() || !kept.insert(c.kind + "/" + c.item_id).second) continue;
      in_library.push_back(c);
    }
  }
  person->credits.clear();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["person"] = *person;
  out["departments"] = nlohmann::ordered_json::array();
  for (const metadata::Department& d : departments) out["departments"].push_back(d);
  out["in_library"] = std::move(in_library);
  ReplyJSON(w, 200, out);
}

base::Status HomeModule::MarkLibrary(const base::Context& ctx, metadata::Person& person) {
  std::vector<int64_t> movies, shows;
  for (const metadata::PersonCredit& c : person.credits) {
    (c.kind == "show" ? shows : movies).push_back(c.tmdb_id);
  }
  auto found = deps_.repos.lookups.LibraryByTMDB(ctx, movies, shows);
  if (!found) return std::unexpected(found.error());
  for (metadata::PersonCredit& c : person.credits) {
    const auto& m = c.kind == "show" ? found->shows : found->movies;
    auto it = m.find(c.tmdb_id);
    c.item_id = it == m.end() ? std::string() : it->second;
  }
  return base::Ok();
}

}  // namespace kavrin::handler
