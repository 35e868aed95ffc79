/*
 * Fetches film, series and person records from the TMDB web API and turns its JSON into the
 * structs of this namespace. A Client method builds a path and query and hands them to Get, which
 * adds the key, waits for a turn in Pace, sends the request and sorts failures into not found,
 * temporary and the rest. The body is then decoded through the from_json overloads. The pickers
 * work on decoded data alone and send nothing. Requests of one Client share a single pacing slot,
 * guarded by a mutex.
 */
#include "kavrin/data/tmdb/tmdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/json.h"
#include "base/text.h"

namespace kavrin::tmdb {

namespace http = base::http;
using json = nlohmann::json;

// ---- decoding: absent and null members keep their zero value ----

namespace {

// The type of out selects the decoding, so nested structs and lists go through their own
// from_json.
template <typename T>
void Read(const json& j, const char* key, T& out) {
  base::ReadMember(j, key, out);
}

// Keeps "no language" apart from an empty string; the pickers treat a missing language as a case
// of its own. A value that is neither null nor a string throws.
void ReadNullable(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->get<std::string>();
}

// The member `key` of j as an object, or an empty object when absent or null.
const json& Object(const json& j, const char* key) {
  // Static because a reference is returned; a local object would be gone by the time the caller
  // reads it.
  static const json empty = json::object();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  return *it;
}

// Keeps the order and length of the list: an entry without a name becomes an empty string and is
// not dropped.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  if (list.is_null()) return out;
  for (const json& e : list) {
    std::string name;
    Read(e, "name", name);
    out.push_back(std::move(name));
  }
  return out;
}

// The counterpart of Object for arrays, so that callers can loop over an absent or null member
// without a check.
const json& List(const json& j, const char* key) {
  static const json empty = json::array();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  return *it;
}

}  // namespace

// These overloads stand in the namespace of their types because the JSON library finds them by
// argument-dependent lookup when get<T>() or a nested read needs them.
void from_json(const json& j, Named& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
}
void from_json(const json& j, Image& v) {
  Read(j, "file_path", v.file_path);
  ReadNullable(j, "iso_639_1", v.iso_639_1);
  Read(j, "vote_average", v.vote_average);
  Read(j, "vote_count", v.vote_count);
}
void from_json(const json& j, Images& v) {
  Read(j, "logos", v.logos);
  Read(j, "posters", v.posters);
}
void from_json(const json& j, Video& v) {
  Read(j, "key", v.key);
  Read(j, "site", v.site);
  Read(j, "type", v.type);
  Read(j, "name", v.name);
  Read(j, "official", v.official);
  ReadNullable(j, "iso_639_1", v.iso_639_1);
  Read(j, "published_at", v.published_at);
}
void from_json(const json& j, Videos& v) { Read(j, "results", v.results); }
void from_json(const json& j, CrewMember& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "job", v.job);
}
// Serves both the full record and the shorter entries of search results; whatever an entry lacks
// keeps its zero value.
void from_json(const json& j, Movie& v) {
  Read(j, "id", v.id);
  Read(j, "title", v.title);
  Read(j, "original_title", v.original_title);
  Read(j, "release_date", v.release_date);
  Read(j, "overview", v.overview);
  Read(j, "tagline", v.tagline);
  Read(j, "runtime", v.runtime);
  Read(j, "poster_path", v.poster_path);
  Read(j, "backdrop_path", v.backdrop_path);
  Read(j, "vote_average", v.vote_average);
  Read(j, "popularity", v.popularity);
  v.genres = Names(List(j, "genres"));
  // The service sends null for a film outside any collection, and the optional then stays as it
  // was. Of a collection only the name is kept.
  if (auto it = j.find("belongs_to_collection"); it != j.end() && !it->is_null()) {
    std::string name;
    Read(*it, "name", name);
    v.belongs_to_collection = std::move(name);
  }
  // The list sits one level down, under the same name: {"keywords": {"keywords": [...]}}.
  Read(Object(j, "keywords"), "keywords", v.keywords);
  const json& credits = Object(j, "credits");
  Read(credits, "cast", v.cast);
  Read(credits, "crew", v.crew);
  // Only the ids are kept here, in the order given; MovieRecommendations returns whole entries.
  for (const json& r : List(Object(j, "recommendations"), "results")) {
    int64_t id = 0;
    Read(r, "id", id);
    v.recommendations.push_back(id);
  }
  Read(j, "images", v.images);
}
void from_json(const json& j, SeasonSummary& v) {
  Read(j, "season_number", v.season_number);
  Read(j, "name", v.name);
  Read(j, "air_date", v.air_date);
  Read(j, "episode_count", v.episode_count);
}
// Reads the show without its cast and crew; TVCredits decodes those from another answer for the
// same path.
void from_json(const json& j, TV& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "original_name", v.original_name);
  Read(j, "first_air_date", v.first_air_date);
  Read(j, "overview", v.overview);
  Read(j, "poster_path", v.poster_path);
  Read(j, "backdrop_path", v.backdrop_path);
  Read(j, "vote_average", v.vote_average);
  Read(j, "vote_count", v.vote_count);
  Read(j, "status", v.status);
  v.genres = Names(List(j, "genres"));
  Read(j, "seasons", v.seasons);
  Read(j, "images", v.images);
  Read(j, "videos", v.videos);
}
void from_json(const json& j, Episode& v) {
  Read(j, "id", v.id);
  Read(j, "season_number", v.season_number);
  Read(j, "episode_number", v.episode_number);
  Read(j, "name", v.name);
  Read(j, "overview", v.overview);
  Read(j, "air_date", v.air_date);
  Read(j, "still_path", v.still_path);
  Read(j, "runtime", v.runtime);
  Read(j, "vote_average", v.vote_average);
}
void from_json(const json& j, Season& v) {
  Read(j, "id", v.id);
  Read(j, "season_number", v.season_number);
  Read(j, "name", v.name);
  Read(j, "overview", v.overview);
  Read(j, "poster_path", v.poster_path);
  Read(j, "air_date", v.air_date);
  Read(j, "episodes", v.episodes);
}
void from_json(const json& j, CastCredit& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "profile_path", v.profile_path);
  Read(j, "character", v.character);
  Read(j, "order", v.order);
}
void from_json(const json& j, CrewCredit& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "profile_path", v.profile_path);
  Read(j, "department", v.department);
  Read(j, "job", v.job);
}
void from_json(const json& j, MovieCredits& v) {
  Read(j, "cast", v.cast);
  Read(j, "crew", v.crew);
}
void from_json(const json& j, Creator& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "profile_path", v.profile_path);
}
// One person can have several roles in a series, each with its own number of episodes.
void from_json(const json& j, AggregateRole& v) {
  Read(j, "character", v.character);
  Read(j, "episode_count", v.episode_count);
}
void from_json(const json& j, AggregateCast& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "profile_path", v.profile_path);
  Read(j, "order", v.order);
  Read(j, "total_episode_count", v.total_episode_count);
  Read(j, "roles", v.roles);
}
void from_json(const json& j, AggregateJob& v) {
  Read(j, "job", v.job);
  Read(j, "episode_count", v.episode_count);
}
void from_json(const json& j, AggregateCrew& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "profile_path", v.profile_path);
  Read(j, "department", v.department);
  Read(j, "total_episode_count", v.total_episode_count);
  Read(j, "jobs", v.jobs);
}
// The creators stand at the top of the show's record, while cast and crew come from the appended
// aggregate_credits. This therefore expects the answer for the show itself.
void from_json(const json& j, TVCredits& v) {
  Read(j, "created_by", v.created_by);
  const json& agg = Object(j, "aggregate_credits");
  Read(agg, "cast", v.cast);
  Read(agg, "crew", v.crew);
}
// One struct holds film and series credits: films fill title and release_date, series fill name
// and first_air_date. The pair that does not apply stays empty, and media_type tells which it is.
void from_json(const json& j, PersonCredit& v) {
  Read(j, "id", v.id);
  Read(j, "media_type", v.media_type);
  Read(j, "title", v.title);
  Read(j, "name", v.name);
  Read(j, "release_date", v.release_date);
  Read(j, "first_air_date", v.first_air_date);
  Read(j, "poster_path", v.poster_path);
  Read(j, "overview", v.overview);
  Read(j, "character", v.character);
  Read(j, "department", v.department);
  Read(j, "job", v.job);
  Read(j, "episode_count", v.episode_count);
  Read(j, "vote_count", v.vote_count);
  Read(j, "popularity", v.popularity);
}
void from_json(const json& j, Person& v) {
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "biography", v.biography);
  Read(j, "birthday", v.birthday);
  Read(j, "deathday", v.deathday);
  Read(j, "place_of_birth", v.place_of_birth);
  Read(j, "profile_path", v.profile_path);
  Read(j, "known_for_department", v.known_for_department);
  // The credits are present only when the request asked for combined_credits; without them both
  // lists stay as they were.
  const json& combined = Object(j, "combined_credits");
  Read(combined, "cast", v.cast);
  Read(combined, "crew", v.crew);
}
// Like PersonCredit, this takes films and series alike, with one pair of name and date filled.
void from_json(const json& j, Recommended& v) {
  Read(j, "id", v.id);
  Read(j, "title", v.title);
  Read(j, "name", v.name);
  Read(j, "release_date", v.release_date);
  Read(j, "first_air_date", v.first_air_date);
  Read(j, "poster_path", v.poster_path);
  Read(j, "overview", v.overview);
  Read(j, "vote_average", v.vote_average);
  Read(j, "adult", v.adult);
}

namespace {

// Decodes a whole answer; the decoder's own error on failure.
template <typename T>
base::Result<T> Decode(const std::string& body) {
  // Parse and type errors both derive from json::exception, so bad text and a wrongly typed value
  // both come back as a Result and do not leave as an exception.
  try {
    return json::parse(body).get<T>();
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
}

// A wrapper whose member holds a list: {"results": [...]}.
template <typename T>
base::Result<std::vector<T>> DecodeList(const std::string& body, const char* member) {
  try {
    // An answer without the member gives an empty list, not an error.
    json j = json::parse(body);
    std::vector<T> out;
    Read(j, member, out);
    return out;
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
}

// A language's place in the preferred list; the list's length for no language; nullopt for a
// language that is not wanted.
std::optional<size_t> LanguageRank(const std::optional<std::string>& lang,
                                   std::span<const std::string> languages) {
  // With the languages {"de", "en"}: "de" is 0, "en" is 1, no language is 2, and "fr" gives
  // nullopt. A lower rank is better, so an entry without a language comes after every wanted one.
  if (!lang) return languages.size();
  auto it = std::find(languages.begin(), languages.end(), *lang);
  if (it == languages.end()) return std::nullopt;
  return static_cast<size_t>(it - languages.begin());
}

// One path segment escaped: like a path, but "/" and the separators of a segment are escaped too.
std::string SegmentEscape(std::string_view s) {
  std::string out;
  // PathEscape runs first, so the percent signs added here are not escaped again: "a/b" becomes
  // "a%2Fb".
  for (char c : http::PathEscape(s)) {
    switch (c) {
      case '/':
        out += "%2F";
        break;
      case ';':
        out += "%3B";
        break;
      case ',':
        out += "%2C";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Decides how the key travels: with this prefix it goes into the Authorization header, otherwise
// into the query as api_key.
bool IsReadAccessToken(std::string_view key) { return key.starts_with("eyJ"); }

// Drops every query from a text: from a "?" to the next quote, space or end.
std::string StripQueries(std::string_view s) {
  // Keeps an api_key in a request address out of error texts: "/x?a=1" in quotes becomes "/x" in
  // quotes. The inner loop stops at the quote or space, which the next round copies.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '?') {
      out.push_back(s[i++]);
      continue;
    }
    while (i < s.size() && s[i] != '"' && s[i] != ' ' && s[i] != '\'') ++i;
  }
  return out;
}

// Searches the causes at every depth, since a wrapped error can carry the address even when the
// outer text does not.
bool MentionsQuery(const base::Error& e) {
  if (e.Message().find('?') != std::string::npos) return true;
  return std::any_of(e.Causes().begin(), e.Causes().end(), MentionsQuery);
}

// The error with every query taken out of its texts; errors without one are kept as they are, so
// a cancellation or deadline still reads as one.
base::Error Scrub(const base::Error& e) {
  if (!MentionsQuery(e)) return e;
  std::string msg = StripQueries(e.Message());
  if (e.Causes().empty()) return base::Error(std::move(msg));
  // A rebuilt error takes over the first cause, scrubbed in the same way.
  return base::Error(std::move(msg), Scrub(e.Causes().front()));
}

}  // namespace

// Looks at the first four characters only: "1999-03-31" gives 1999, while an empty text, "199" or
// "19x9" gives 0, the value for an unknown year.
int YearOf(std::string_view date) {
  if (date.size() < 4) return 0;
  int v = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// ---- pickers ----

std::string Images::TextlessPoster() const {
  const Image* best = nullptr;
  for (const Image& p : posters) {
    // Accepts posters with no language or with the code "xx"; one in any real language is skipped.
    if (p.iso_639_1 && *p.iso_639_1 != "xx") continue;
    // The higher average wins, then the higher number of votes: 5.3 from 10 votes beats 5.3 from
    // 4. On a full tie the earlier poster stays, because both comparisons are strict.
    if (!best || p.vote_average > best->vote_average ||
        (p.vote_average == best->vote_average && p.vote_count > best->vote_count)) {
      best = &p;
    }
  }
  return best ? best->file_path : "";
}

std::string Images::Logo(std::span<const std::string> languages) const {
  const Image* best = nullptr;
  size_t best_rank = 0;
  for (const Image& l : logos) {
    // Logos in other formats are passed over, even if that leaves none and the result is empty.
    if (!l.file_path.ends_with(".png")) continue;
    auto rank = LanguageRank(l.iso_639_1, languages);
    if (!rank) continue;
    // Language comes before votes: with {"de", "en"} a German logo rated 1.0 beats an English one
    // rated 9.0. Votes decide only between logos of equal rank.
    if (!best || *rank < best_rank || (*rank == best_rank && l.vote_average > best->vote_average)) {
      best = &l;
      best_rank = *rank;
    }
  }
  return best ? best->file_path : "";
}

std::string Videos::Trailer(std::span<const std::string> languages) const {
  const Video* best = nullptr;
  size_t best_rank = 0;
  for (const Video& v : results) {
    if (v.site != "YouTube" || v.type != "Trailer" || v.key.empty()) continue;
    auto rank = LanguageRank(v.iso_639_1, languages);
    if (!rank) continue;
    // A better language settles it at once; the checks below matter only when the ranks are equal.
    bool better = !best || *rank < best_rank;
    if (best && *rank == best_rank) {
      // Within a language an official trailer beats an unofficial one whatever their dates;
      // between two of the same sort the later one wins.
      if (v.official != best->official) {
        better = v.official;
      } else {
        better = v.published_at > best->published_at;
      }
    }
    if (better) {
      best = &v;
      best_rank = *rank;
    }
  }
  return best ? best->key : "";
}

std::string PickCertification(std::span<const Rating> ratings, std::string_view country) {
  // Tried in this order: the given country, then the US, then any country, for which the empty
  // text stands.
  const std::string wanted[] = {base::text::ToUpperASCII(country), "US", ""};
  // The wanted countries form the outer loop, so their order counts for more than the order of the
  // ratings. Empty values are passed over: for "de" with DE "" and US "R" the result is "R".
  for (const std::string& w : wanted) {
    for (const Rating& r : ratings) {
      if (!r.value.empty() && (w.empty() || r.country == w)) return r.value;
    }
  }
  return "";
}

// ---- the client ----

struct Client::Impl {
  http::Client http{http::ClientOptions{.timeout = std::chrono::seconds(20)}};
  http::URL base;

  std::mutex mu;
  // Starts at the clock's epoch, so the first request does not have to wait.
  std::chrono::steady_clock::time_point next_start{};  // guarded by mu

  // Waits for this caller's turn: one start per kPace among all callers, no burst after idling.
  base::Status Pace(const base::Context& ctx) {
    // A context that has already ended takes no turn from the others.
    if (auto err = ctx.Err()) return *err;
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point slot;
    {
      std::lock_guard l(mu);
      // Three callers arriving together at time t get t, t + kPace and t + 2 kPace. After a pause
      // next_start lies in the past and the current time is taken.
      slot = std::max(now, next_start);
      next_start = slot + kPace;
    }
    // Sleeps without the lock, so other callers can reserve their turns meanwhile.
    if (slot <= now || ctx.Sleep(slot - now)) return base::Ok();
    // Give the turn back when nobody queued behind it.
    {
      std::lock_guard l(mu);
      // Holds only while the last reservation is this one. Once someone has queued behind it,
      // moving next_start back would give a later caller a time that is already taken.
      if (next_start == slot + kPace) next_start = slot;
    }
    return *ctx.Err();
  }
};

Client::Client(std::string key, std::string base_url)
    : key_(std::move(key)), impl_(std::make_unique<Impl>()) {
  // Trailing slashes are removed because every request path begins with one.
  if (base_url.empty()) base_url = kBaseURL;
  while (base_url.ends_with('/')) base_url.pop_back();
  if (auto u = http::ParseURL(base_url)) {
    impl_->base = std::move(*u);
    impl_->base.raw_query.clear();
    // A bare "/" would likewise double the slash in front of the request path.
    if (impl_->base.path == "/") impl_->base.path.clear();
  }
}

// Defined here because Impl is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
Client::~Client() = default;

// The path must begin with "/" and be escaped already. A 404 gives ErrNotFound; failed transfers,
// 429 and 5xx carry ErrTemporary, so a caller can tell what may succeed later; any other status
// from 300 up is a plain error.
base::Result<std::string> Client::Get(const base::Context& ctx, const std::string& path,
                                      http::Values query) {
  bool token = IsReadAccessToken(key_);
  if (!token) query.Set("api_key", key_);

  http::Request req;
  req.method = "GET";
  req.url = impl_->base;
  // Works on the escaped form of the base, taking the one kept by the parser if there is one, so
  // that the joined path is escaped throughout.
  std::string base_path =
      impl_->base.raw_path.empty() ? http::PathEscape(impl_->base.path) : impl_->base.raw_path;
  req.url.raw_path = base_path + path;
  // Path and raw_path must describe the same address: raw_path keeps an escaped slash such as
  // "%2F" as part of a segment, and path holds the decoded text. A broken escape ends here, before
  // a turn is used up.
  auto decoded = http::PathUnescape(req.url.raw_path);
  if (!decoded) return base::Errorf("tmdb {}: bad path", path);
  req.url.path = std::move(*decoded);
  req.url.raw_query = query.Encode();
  req.header.Set("Accept", "application/json");
  if (token) req.header.Set("Authorization", "Bearer " + key_);

  // Waits just before sending. The error is passed on as it is, so a cancelled wait is not marked
  // as temporary.
  if (auto st = impl_->Pace(ctx); !st) return st.error();

  auto resp = impl_->http.Do(ctx, req);
  if (!resp) {
    // The text of a transport error can contain the full address, with the key in its query. The
    // message built below names only the path.
    base::Error cause = Scrub(resp.error());
    return base::Error(fmt::format("tmdb {}: {}", path, cause.Message()),
                       base::Join({cause, ErrTemporary.ToError()}));
  }
  if (resp->status == 404) return ErrNotFound.ToError();
  if (resp->status == 429 || resp->status >= 500) {
    return base::Error(fmt::format("tmdb {}: status {}", path, resp->status),
                       ErrTemporary.ToError());
  }
  // Redirects that reach this point count as failures too.
  if (resp->status >= 300) return base::Errorf("tmdb {}: status {}", path, resp->status);
  // 64 << 20 is 67,108,864 bytes, or 64 MiB, the limit for one answer.
  auto body = resp->ReadBody(64 << 20);
  if (!body) {
    base::Error cause = Scrub(body.error());
    return base::Error(fmt::format("tmdb {}: {}", path, cause.Message()),
                       base::Join({cause, ErrTemporary.ToError()}));
  }
  return std::move(*body);
}

namespace {

http::Values Query(std::initializer_list<std::pair<const char*, std::string>> kv) {
  http::Values v;
  for (const auto& [k, val] : kv) v.Set(k, val);
  return v;
}

}  // namespace

// The appended parts come in the same answer, so a film with its keywords, credits,
// recommendations and images takes a single turn in Pace. "null" in the image languages asks for
// images without a language, which TextlessPoster looks for.
base::Result<tmdb::Movie> Client::Movie(const base::Context& ctx, int64_t id) {
  auto body = Get(ctx, fmt::format("/movie/{}", id),
                  Query({{"append_to_response", "keywords,credits,recommendations,images"},
                         {"include_image_language", "en,null"}}));
  if (!body) return body.error();
  return Decode<tmdb::Movie>(*body);
}

base::Result<tmdb::TV> Client::TV(const base::Context& ctx, int64_t id) {
  auto body =
      Get(ctx, fmt::format("/tv/{}", id),
          Query({{"append_to_response", "images,videos"}, {"include_image_language", "en,null"}}));
  if (!body) return body.error();
  return Decode<tmdb::TV>(*body);
}

base::Result<std::vector<tmdb::Movie>> Client::Search(const base::Context& ctx,
                                                      std::string_view query, int year) {
  http::Values q = Query({{"query", std::string(query)}, {"include_adult", "false"}});
  // A year of 0 or less means unknown and leaves the filter out; YearOf returns 0 for a date it
  // cannot read.
  if (year > 0) q.Set("year", std::to_string(year));
  auto body = Get(ctx, "/search/movie", std::move(q));
  if (!body) return body.error();
  return DecodeList<tmdb::Movie>(*body, "results");
}

base::Result<std::vector<tmdb::TV>> Client::SearchTV(const base::Context& ctx,
                                                     std::string_view query, int year) {
  http::Values q = Query({{"query", std::string(query)}, {"include_adult", "false"}});
  // The series search takes the year under another name than the film search.
  if (year > 0) q.Set("first_air_date_year", std::to_string(year));
  auto body = Get(ctx, "/search/tv", std::move(q));
  if (!body) return body.error();
  return DecodeList<tmdb::TV>(*body, "results");
}

base::Result<std::optional<tmdb::TV>> Client::FindTVByTVDB(const base::Context& ctx,
                                                           int64_t tvdb_id) {
  auto body = Get(ctx, fmt::format("/find/{}", tvdb_id), Query({{"external_source", "tvdb_id"}}));
  if (!body) return body.error();
  auto shows = DecodeList<tmdb::TV>(*body, "tv_results");
  if (!shows) return shows.error();
  // An id the service does not know is a success with an empty optional, so callers can tell it
  // from a failed request. Of several matches the first is taken.
  if (shows->empty()) return std::optional<tmdb::TV>();
  return std::optional<tmdb::TV>(std::move(shows->front()));
}

base::Result<FoundIDs> Client::FindByIMDB(const base::Context& ctx, std::string_view imdb_id) {
  // This id is free text, unlike the numeric ids elsewhere, so it is escaped as a single segment
  // and cannot change the path.
  auto body = Get(ctx, "/find/" + SegmentEscape(imdb_id), Query({{"external_source", "imdb_id"}}));
  if (!body) return body.error();
  // One answer holds both lists and is parsed once for each. An id stays unset when its list is
  // empty.
  auto movies = DecodeList<tmdb::Movie>(*body, "movie_results");
  if (!movies) return movies.error();
  auto shows = DecodeList<tmdb::TV>(*body, "tv_results");
  if (!shows) return shows.error();
  FoundIDs ids;
  if (!movies->empty()) ids.movie = movies->front().id;
  if (!shows->empty()) ids.show = shows->front().id;
  return ids;
}

base::Result<tmdb::Season> Client::Season(const base::Context& ctx, int64_t show_id,
                                          int64_t number) {
  auto body = Get(ctx, fmt::format("/tv/{}/season/{}", show_id, number), {});
  if (!body) return body.error();
  return Decode<tmdb::Season>(*body);
}

base::Result<std::string> Client::MovieCertification(const base::Context& ctx, int64_t id,
                                                     std::string_view country) {
  auto body = Get(ctx, fmt::format("/movie/{}/release_dates", id), {});
  if (!body) return body.error();
  std::vector<Rating> ratings;
  try {
    json j = json::parse(*body);
    for (const json& c : List(j, "results")) {
      std::string iso;
      Read(c, "iso_3166_1", iso);
      // A country can have several releases, each with its own certification. They are laid out
      // flat in the order given, each with the country's code, so the first one that is not empty
      // wins for that country.
      for (const json& d : List(c, "release_dates")) {
        std::string cert;
        Read(d, "certification", cert);
        // Trimming turns a certification of blanks into an empty one, which PickCertification then
        // skips.
        ratings.push_back({iso, std::string(base::text::TrimSpace(cert))});
      }
    }
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
  return PickCertification(ratings, country);
}

base::Result<std::string> Client::TVCertification(const base::Context& ctx, int64_t id,
                                                  std::string_view country) {
  auto body = Get(ctx, fmt::format("/tv/{}/content_ratings", id), {});
  if (!body) return body.error();
  std::vector<Rating> ratings;
  try {
    json j = json::parse(*body);
    // Series have a single rating per country entry, so there is no inner list as there is for
    // films.
    for (const json& c : List(j, "results")) {
      std::string iso, rating;
      Read(c, "iso_3166_1", iso);
      Read(c, "rating", rating);
      ratings.push_back({iso, std::string(base::text::TrimSpace(rating))});
    }
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
  return PickCertification(ratings, country);
}

base::Result<tmdb::MovieCredits> Client::MovieCredits(const base::Context& ctx, int64_t id) {
  auto body = Get(ctx, fmt::format("/movie/{}/credits", id), {});
  if (!body) return body.error();
  return Decode<tmdb::MovieCredits>(*body);
}

// Asks for the show's own record and not for a credits path, because the creators are listed
// there.
base::Result<tmdb::TVCredits> Client::TVCredits(const base::Context& ctx, int64_t id) {
  auto body =
      Get(ctx, fmt::format("/tv/{}", id), Query({{"append_to_response", "aggregate_credits"}}));
  if (!body) return body.error();
  return Decode<tmdb::TVCredits>(*body);
}

// The person's film and series credits are appended, so one request brings the whole record.
base::Result<tmdb::Person> Client::Person(const base::Context& ctx, int64_t id) {
  auto body =
      Get(ctx, fmt::format("/person/{}", id), Query({{"append_to_response", "combined_credits"}}));
  if (!body) return body.error();
  return Decode<tmdb::Person>(*body);
}

// No page is requested, so the result is whatever the service returns by default.
base::Result<std::vector<Recommended>> Client::MovieRecommendations(const base::Context& ctx,
                                                                    int64_t id) {
  auto body = Get(ctx, fmt::format("/movie/{}/recommendations", id), {});
  if (!body) return body.error();
  return DecodeList<Recommended>(*body, "results");
}

base::Result<std::vector<Recommended>> Client::TVRecommendations(const base::Context& ctx,
                                                                 int64_t id) {
  auto body = Get(ctx, fmt::format("/tv/{}/recommendations", id), {});
  if (!body) return body.error();
  return DecodeList<Recommended>(*body, "results");
}

}  // namespace kavrin::tmdb
