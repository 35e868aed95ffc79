// The search box: films, series and episodes whose title contains the text, grouped by the
// enabled library that holds them, and the people of the library whose name contains it.
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text.h"
#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/people.h"

namespace kavrin::handler {

namespace {

// Hits read from the store per request, and shown per library.
constexpr int64_t kSearchHits = 400;
constexpr size_t kSectionHits = 24;
// People shown per request.
constexpr int64_t kPeopleHits = 24;

}  // namespace

void HomeModule::HandleSearch(W& w, R& r) {
  const std::string query(base::text::TrimSpace(r.url.Query().Get("q")));
  nlohmann::json body;
  body["query"] = query;
  body["sections"] = nlohmann::json::array();
  body["people"] = nlohmann::json::array();
  if (query.empty()) return ReplyJSON(w, 200, body);
  const Ctx& ctx = r.Ctx();
  auto hits = deps_.repos.browsing.Search(ctx, query, kSearchHits);
  if (!hits) return WriteError(w, hits.error());
  auto libs = deps_.repos.libraries.ListLibraries(ctx);
  if (!libs) return WriteError(w, libs.error());
  std::unordered_map<std::string, const store::Library*> enabled;
  for (const store::Library& l : *libs) {
    if (l.enabled) enabled.emplace(l.id, &l);
  }
  // The position of each library's section in the reply.
  std::unordered_map<std::string, size_t> section;
  nlohmann::json& sections = body["sections"];
  for (const store::SearchHit& h : *hits) {
    auto lib = enabled.find(h.library_id);
    if (lib == enabled.end()) continue;
    auto [at, opened] = section.try_emplace(h.library_id, sections.size());
    if (opened) {
      nlohmann::json s;
      s["library_id"] = lib->second->id;
      s["name"] = lib->second->name;
      s["kind"] = lib->second->kind;
      s["items"] = nlohmann::json::array();
      sections.push_back(std::move(s));
    }
    nlohmann::json& items = sections[at->second]["items"];
    if (items.size() < kSectionHits) items.push_back(h);
  }
  auto people = store::SearchPeople(ctx, deps_.repos.files.Db(), query, kPeopleHits);
  if (!people) return WriteError(w, people.error());
  for (const store::PersonHit& p : *people) {
    body["people"].push_back({{"id", "name:" + p.key}, {"name", p.name}, {"titles", p.titles}});
  }
  ReplyJSON(w, 200, body);
}

}  // namespace kavrin::handler
