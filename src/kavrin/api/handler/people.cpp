// The cast and crew of a film or series and a person's page with their titles by department:
// from the film database through the catalogue's metadata cache for the titles it made, and from
// the NFO files beside the media for the others, whose people are known by their names.
#include "kavrin/data/store/people.h"

#include <charconv>
#include <map>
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
  // from_chars stops at the first character that is not a digit, so "7x" parses as 7 and only the
  // end check turns it down. A number too large for int64_t sets ec, and "-3" parses but fails the
  // sign test. All of them come out as 0.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return 0;
  return v;
}

// A person the files beside the media name has the id "name:" and the key of the name.
constexpr std::string_view kNamed = "name:";

// WriteNamedPerson runs PersonKey over the id again, so a key must pass through PersonKey
// unchanged or the link would not find the person.
std::string NamedID(std::string_view name) { return std::string(kNamed) + store::PersonKey(name); }

// The id is a string here, where a film database credit carries a number. An empty role is left
// out of the object instead of being sent as "".
nlohmann::ordered_json NamedCredit(const store::TitleCredit& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = NamedID(c.name);
  j["name"] = c.name;
  j["department"] = c.department;
  if (!c.role.empty()) j["role"] = c.role;
  return j;
}

// The date is the bare year, such as "2000", or empty when the title has none. item_id is filled
// in at once because the title comes from the store and needs no MarkLibrary pass.
metadata::PersonCredit InLibrary(const store::PersonTitle& t) {
  return metadata::PersonCredit{.kind = t.kind,
                                .title = t.title,
                                .date = t.year ? std::to_string(*t.year) : "",
                                .poster_path = t.poster_path.value_or(""),
                                .department = t.department,
                                .role = t.role,
                                .item_id = t.id};
}

// The department with the most titles, the first in name order between equals.
std::string MostCredited(const std::vector<store::PersonTitle>& titles) {
  std::map<std::string, int> count;
  for (const store::PersonTitle& t : titles) ++count[t.department];
  std::string best;
  int most = 0;
  // The map walks the names in order and the comparison is strict, so with Acting 2 and Directing
  // 2 the answer stays Acting. No titles give an empty string.
  for (const auto& [name, n] : count) {
    if (n > most) best = name, most = n;
  }
  return best;
}

}  // namespace

// Null has two causes: there is no registry, or the agent found does not implement People. Callers
// have to test the pointer before use.
metadata::People* HomeModule::PeopleAgent(std::string_view agent_id) const {
  if (deps_.agents == nullptr) return nullptr;
  return dynamic_cast<metadata::People*>(deps_.agents->For(agent_id));
}

void HomeModule::HandleMovieCredits(ResponseWriter& w, Request& r) {
  auto m = deps_.repos.titles.GetMovie(r.Ctx(), r.PathValue("id"));
  if (!m) return WriteError(w, m.error());
  // The id goes on as stored. WriteCredits asks the film database only for ids above 0, so a film
  // with 0 or a negative id gets its people from the NFO names.
  WriteCredits(w, r, m->agent, "movie", m->tmdb_id, m->id);
}

void HomeModule::HandleShowCredits(ResponseWriter& w, Request& r) {
  auto s = deps_.repos.titles.GetShow(r.Ctx(), r.PathValue("id"));
  if (!s) return WriteError(w, s.error());
  // A series from another source can carry a tmdb_id too. It is passed as 0, so such a series is
  // never looked up in the film database.
  const int64_t tmdb_id = s->source == "tmdb" && s->tmdb_id ? *s->tmdb_id : 0;
  WriteCredits(w, r, s->agent, "show", tmdb_id, s->id);
}

void HomeModule::WriteCredits(ResponseWriter& w, Request& r, const std::string& agent_id,
                              const std::string& kind, int64_t tmdb_id,
                              const std::string& title_id) {
  std::vector<metadata::Credit> people;
  const base::Context& ctx = r.Ctx();
  metadata::People* agent = PeopleAgent(agent_id);
  if (agent != nullptr && tmdb_id > 0) {
    // The kind is part of the key because a film and a series can have the same number: film 949
    // is kept under "credits/movie/949". A failure is only logged and leaves people empty, which
    // leads on to the NFO names.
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
  // Set as an array before anything is added, so that a title without people answers [] and not
  // null.
  out["people"] = nlohmann::ordered_json::array();
  for (const metadata::Credit& c : people) out["people"].push_back(c);
  // A title the film database did not describe has the people its NFO file names.
  if (people.empty()) {
    // This is also reached when the film database failed or returned an empty list. An error here
    // is logged as well, and the reply stays a 200 with what was found.
    auto named = store::TitleCredits(ctx, deps_.repos.files.Db(), kind, title_id);
    if (named) {
      for (const store::TitleCredit& c : *named) out["people"].push_back(NamedCredit(c));
    } else {
      base::log::Warn("load credits", {{"kind", kind}, {"id", title_id}, {"err", named.error()}});
    }
  }
  ReplyJSON(w, 200, out);
}

void HomeModule::WriteNamedPerson(ResponseWriter& w, Request& r, std::string_view name) {
  const std::string key = store::PersonKey(name);
  auto titles = store::PersonTitles(r.Ctx(), deps_.repos.files.Db(), key);
  if (!titles) return WriteError(w, titles.error());
  // An empty key, as from a bare "name:", is a 404 whatever the query returned. The check also
  // guarantees a first title for front() below.
  if (key.empty() || titles->empty()) {
    return ReplyJSON(w, 404, nlohmann::json{{"error", {{"message", "person not found"}}}});
  }
  // The name shown is the spelling of the first title found, not the text of the request.
  metadata::Person person{.name = titles->front().name, .known_for = MostCredited(*titles)};
  for (const store::PersonTitle& t : *titles) person.credits.push_back(InLibrary(t));
  std::vector<metadata::Department> departments = metadata::Departments(person);
  nlohmann::ordered_json in_library = nlohmann::ordered_json::array();
  std::set<std::string> kept;
  for (const metadata::Department& d : departments) {
    for (const metadata::PersonCredit& c : d.credits) {
      // Someone who both acted in and directed a title has two credits with the same item_id.
      // insert reports true only for the first, so the title is listed once, with the role from
      // the department that comes first.
      if (kept.insert(c.kind + "/" + c.item_id).second) in_library.push_back(c);
    }
  }
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["id"] = std::string(kNamed) + key;
  p["name"] = person.name;
  if (!person.known_for.empty()) p["known_for"] = person.known_for;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["person"] = std::move(p);
  out["departments"] = nlohmann::ordered_json::array();
  for (const metadata::Department& d : departments) out["departments"].push_back(d);
  out["in_library"] = std::move(in_library);
  ReplyJSON(w, 200, out);
}

void HomeModule::HandlePerson(ResponseWriter& w, Request& r) {
  const std::string raw = r.PathValue("id");
  // The prefix is tested before the number is parsed, since PositiveID would turn every named id
  // into a 400. Named people also need no metadata agent.
  if (raw.starts_with(kNamed))
    return WriteNamedPerson(w, r, std::string_view(raw).substr(kNamed.size()));
  const int64_t id = PositiveID(raw);
  if (id == 0)
    return ReplyJSON(w, 400, nlohmann::json{{"error", {{"message", "invalid person id"}}}});
  // A person's page starts from no title, so there is no title's agent to name and the id passed
  // is empty.
  metadata::People* agent = PeopleAgent("");
  if (agent == nullptr) {
    return ReplyJSON(w, 404, nlohmann::json{{"error", {{"message", "people need TMDB metadata"}}}});
  }
  const base::Context& ctx = r.Ctx();
  auto person = store::Cached<metadata::Person>(
      ctx, deps_.repos.files.Db(), "person/" + std::to_string(id), kPeopleMaxAge,
      [&](const base::Context& c) { return agent->Person(c, id); });
  if (!person) {
    if (base::Is(person.error(), metadata::ErrNotFound)) {
      return ReplyJSON(w, 404, nlohmann::json{{"error", {{"message", "person not found"}}}});
    }
    return WriteError(w, person.error());
  }
  // This has to run before Departments, because the loop below reads item_id from the grouped
  // credits. It also runs after the cache read on every request, so the marks do not age with the
  // cached person.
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
  // Titles described by their NFO files that name the person count as the person's too.
  if (auto named = store::PersonTitles(ctx, deps_.repos.files.Db(), store::PersonKey(person->name));
      named) {
    for (const store::PersonTitle& t : *named) {
      // kept still holds the titles found through the film database, so a title known from both
      // sides is not listed twice.
      if (kept.insert(t.kind + "/" + t.id).second) in_library.push_back(InLibrary(t));
    }
  } else {
    base::log::Warn("load named credits", {{"person", id}, {"err", named.error()}});
  }
  // The departments already hold the credits, so they are dropped from the person before it is
  // written out.
  person->credits.clear();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["person"] = *person;
  out["departments"] = nlohmann::ordered_json::array();
  for (const metadata::Department& d : departments) out["departments"].push_back(d);
  out["in_library"] = std::move(in_library);
  ReplyJSON(w, 200, out);
}

base::Status HomeModule::MarkLibrary(const base::Context& ctx, metadata::Person& person) {
  // Films and series are numbered separately, so their ids are collected and looked up apart, in
  // one call for the whole person. An id may occur twice, as for someone who directed and wrote
  // the same film.
  std::vector<int64_t> movies, shows;
  for (const metadata::PersonCredit& c : person.credits) {
    (c.kind == "show" ? shows : movies).push_back(c.tmdb_id);
  }
  auto found = deps_.repos.lookups.LibraryByTMDB(ctx, movies, shows);
  if (!found) return std::unexpected(found.error());
  for (metadata::PersonCredit& c : person.credits) {
    const auto& m = c.kind == "show" ? found->shows : found->movies;
    auto it = m.find(c.tmdb_id);
    // Assigned in both cases, so an item_id that arrived with the credit does not survive when the
    // title is no longer found.
    c.item_id = it == m.end() ? std::string() : it->second;
  }
  return base::Ok();
}

}  // namespace kavrin::handler
