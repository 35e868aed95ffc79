/*
 * Writes the metadata records as JSON and reads some of them back. One template per record fills
 * the object, and two thin to_json overloads call it, so nlohmann::json and ordered_json get the
 * same members; the JSON library finds these functions through the record's type. Reading starts
 * from a fresh record and takes only members of a fitting type, so what was left out as empty or
 * zero comes back as the default. Candidate, Info and Department are only written here.
 */
#include "kavrin/services/metadata/metadata.h"

#include <nlohmann/json.hpp>

#include "kavrin/data/tmdb/tmdb.h"

namespace kavrin::metadata {

int YearOf(std::string_view date) { return tmdb::YearOf(date); }

namespace {

// Members in the record's order; members that are empty or zero and marked so are left out.
template <typename J>
void Put(J& j, const char* key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  j[key] = v;
}
template <typename J, typename N>
void PutNumber(J& j, const char* key, N v, bool omit_zero) {
  if (omit_zero && v == 0) return;
  j[key] = v;
}

template <typename J>
void CandidateJSON(J& j, const Candidate& v) {
  // Replaces whatever j held. Put and PutNumber touch single keys only, so older members would
  // otherwise survive.
  j = J::object();
  PutNumber(j, "tmdb_id", v.id, false);
  Put(j, "title", v.title, false);
  Put(j, "original_title", v.original_title, true);
  PutNumber(j, "year", v.year, true);
  Put(j, "overview", v.overview, true);
  Put(j, "poster_path", v.poster_path, true);
  PutNumber(j, "popularity", v.popularity, true);
}

// Both flags are written even when false, so a client need not tell false from absent; only an
// empty reason is left out.
template <typename J>
void InfoJSON(J& j, const Info& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["remote"] = v.remote;
  j["available"] = v.available;
  Put(j, "reason", v.reason, true);
}

// The key of person_id is plain "id", and from_json for Credit must use the same one.
template <typename J>
void CreditJSON(J& j, const Credit& v) {
  j = J::object();
  PutNumber(j, "id", v.person_id, false);
  Put(j, "name", v.name, false);
  Put(j, "profile_path", v.profile_path, true);
  Put(j, "department", v.department, false);
  Put(j, "role", v.role, true);
  PutNumber(j, "episodes", v.episodes, true);
}

// Popularity is not written, so a record that has gone through JSON comes back with 0 there.
template <typename J>
void PersonCreditJSON(J& j, const PersonCredit& v) {
  j = J::object();
  Put(j, "kind", v.kind, false);
  PutNumber(j, "tmdb_id", v.tmdb_id, false);
  Put(j, "title", v.title, false);
  Put(j, "date", v.date, true);
  Put(j, "poster_path", v.poster_path, true);
  Put(j, "overview", v.overview, true);
  Put(j, "department", v.department, false);
  Put(j, "role", v.role, true);
  PutNumber(j, "episodes", v.episodes, true);
  Put(j, "item_id", v.item_id, true);
}

template <typename J>
void PersonJSON(J& j, const Person& v) {
  j = J::object();
  PutNumber(j, "id", v.id, false);
  Put(j, "name", v.name, false);
  Put(j, "biography", v.biography, true);
  Put(j, "birthday", v.birthday, true);
  Put(j, "deathday", v.deathday, true);
  Put(j, "birthplace", v.birthplace, true);
  Put(j, "profile_path", v.profile_path, true);
  Put(j, "known_for", v.known_for, true);
  // The assignment converts each element with the to_json overload for PersonCredit that fits J.
  // An empty list leaves the key out, unlike in DepartmentJSON.
  if (!v.credits.empty()) j["credits"] = v.credits;
}

template <typename J>
void DepartmentJSON(J& j, const Department& v) {
  j = J::object();
  j["name"] = v.name;
  // Set before the loop so that a department without credits gives an empty array and not null.
  j["credits"] = J::array();
  for (const PersonCredit& c : v.credits) j["credits"].push_back(c);
}

template <typename J>
void SuggestionJSON(J& j, const Suggestion& v) {
  j = J::object();
  Put(j, "kind", v.kind, false);
  PutNumber(j, "tmdb_id", v.tmdb_id, false);
  Put(j, "title", v.title, false);
  Put(j, "date", v.date, true);
  Put(j, "poster_path", v.poster_path, true);
  Put(j, "overview", v.overview, true);
}

}  // namespace

// ordered_json keeps the order in which the template adds members, while nlohmann::json sorts them
// by key, so moving a Put call changes only the ordered output.
void to_json(nlohmann::json& j, const Candidate& v) { CandidateJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Candidate& v) { CandidateJSON(j, v); }
void to_json(nlohmann::json& j, const Info& v) { InfoJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Info& v) { InfoJSON(j, v); }
void to_json(nlohmann::json& j, const Credit& v) { CreditJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Credit& v) { CreditJSON(j, v); }
void to_json(nlohmann::json& j, const PersonCredit& v) { PersonCreditJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const PersonCredit& v) { PersonCreditJSON(j, v); }
void to_json(nlohmann::json& j, const Person& v) { PersonJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Person& v) { PersonJSON(j, v); }
void to_json(nlohmann::json& j, const Department& v) { DepartmentJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Department& v) { DepartmentJSON(j, v); }
void to_json(nlohmann::json& j, const Suggestion& v) { SuggestionJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Suggestion& v) { SuggestionJSON(j, v); }

namespace {

// Leaves v alone when the key is absent or holds another type, null included, so the caller must
// set the default first. On a j that is no object, find returns end() and nothing is read.
void Get(const nlohmann::json& j, const char* key, std::string& v) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) v = it->get<std::string>();
}
// A fraction also passes is_number and is cut off on conversion: 3.7 reads as 3.
void Get(const nlohmann::json& j, const char* key, int64_t& v) {
  if (auto it = j.find(key); it != j.end() && it->is_number()) v = it->get<int64_t>();
}

}  // namespace

void from_json(const nlohmann::json& j, Credit& v) {
  // Needed because Get keeps a field it cannot fill; a reused record would carry over old values.
  v = Credit{};
  Get(j, "id", v.person_id);
  Get(j, "name", v.name);
  Get(j, "profile_path", v.profile_path);
  Get(j, "department", v.department);
  Get(j, "role", v.role);
  Get(j, "episodes", v.episodes);
}

void from_json(const nlohmann::json& j, PersonCredit& v) {
  v = PersonCredit{};
  Get(j, "kind", v.kind);
  Get(j, "tmdb_id", v.tmdb_id);
  Get(j, "title", v.title);
  Get(j, "date", v.date);
  Get(j, "poster_path", v.poster_path);
  Get(j, "overview", v.overview);
  Get(j, "department", v.department);
  Get(j, "role", v.role);
  Get(j, "episodes", v.episodes);
  Get(j, "item_id", v.item_id);
}

void from_json(const nlohmann::json& j, Person& v) {
  v = Person{};
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "biography", v.biography);
  Get(j, "birthday", v.birthday);
  Get(j, "deathday", v.deathday);
  Get(j, "birthplace", v.birthplace);
  Get(j, "profile_path", v.profile_path);
  Get(j, "known_for", v.known_for);
  if (auto it = j.find("credits"); it != j.end() && it->is_array()) {
    // An element that is no object becomes an empty credit and is not skipped, so the list keeps
    // its length.
    v.credits = it->get<std::vector<PersonCredit>>();
  }
}

void from_json(const nlohmann::json& j, Suggestion& v) {
  v = Suggestion{};
  Get(j, "kind", v.kind);
  Get(j, "tmdb_id", v.tmdb_id);
  Get(j, "title", v.title);
  Get(j, "date", v.date);
  Get(j, "poster_path", v.poster_path);
  Get(j, "overview", v.overview);
}

}  // namespace kavrin::metadata
