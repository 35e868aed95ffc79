/*
 * Sorts channels into fixed categories by the programmes they carry. Categories runs each rule
 * over the source list, so the result follows the order of the rules, a channel may stand under
 * several of them, and a category without channels is left out. Matches decides on one source, by
 * the start of its programme id or by a whole genre.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "kavrin/services/guide/guide.h"

namespace kavrin::guide {
namespace {

struct Rule {
  const char* id;
  const char* name;
  const char* prefix;  // a programme id beginning with it matches; empty: none does
  std::vector<std::string_view> genres;
};

// Built on the first call and shared after that. The genres must stay in lower case, since Matches
// folds only the source's side.
const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules{
      {"movies", "Movies", "MV", {"movie"}},
      {"sports", "Sports", "SP", {"sports", "sports event", "sports non-event"}},
      {"news", "News", "", {"news"}},
      {"kids", "Kids & Family", "", {"family", "children", "kids", "animated", "animation"}},
      {"talk", "Talk", "", {"talk"}},
  };
  return rules;
}

bool Matches(const Rule& rule, std::string_view prefix, const std::vector<std::string>& genres) {
  // An id too short for a prefix arrives as an empty string, which would equal the empty prefix of
  // a rule such as news; the first test rules that out.
  if (*rule.prefix != '\0' && prefix == rule.prefix) return true;
  for (const std::string& g : genres) {
    std::string folded = base::text::ToLower(base::text::TrimSpace(g));
    for (std::string_view want : rule.genres) {
      if (folded == want) return true;
    }
  }
  return false;
}

template <typename J>
void CategoryJSON(J& j, const Category& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["channels"] = v.channels;
}

}  // namespace

void to_json(nlohmann::json& j, const Category& v) { CategoryJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Category& v) { CategoryJSON(j, v); }

std::vector<Category> Categories(const std::vector<store::TVCategorySource>& sources) {
  std::vector<Category> out;
  for (const Rule& rule : Rules()) {
    Category c{.id = rule.id, .name = rule.name};
    std::set<std::string> taken;
    for (const store::TVCategorySource& s : sources) {
      if (taken.contains(s.channel)) continue;
      std::string prefix;
      if (s.program_id && s.program_id->size() >= 2) {
        prefix = base::text::ToUpperASCII(s.program_id->substr(0, 2));
      }
      if (!Matches(rule, prefix, s.genres)) continue;
      c.channels.push_back(s.channel);
      taken.insert(s.channel);
    }
    if (!c.channels.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kavrin::guide
