/*
 * Provides the metadata agents: one that looks titles up at TMDB and one for libraries that use no
 * remote lookups. A TMDB lookup takes the client for the current key, makes the request, turns the
 * client's "not found" into this package's and converts the answer to the package's own types. The
 * client is shared between calls under a lock and replaced when the key changes. Without a key the
 * lookups fail as unavailable. The two functions at the end create the agents.
 */
#include "kavrin/services/metadata/agents.h"

#include <mutex>
#include <vector>

#include "base/text.h"
#include "kavrin/data/tmdb/tmdb.h"
#include "kavrin/services/metadata/credits.h"

namespace kavrin::metadata {

namespace {

// Artwork and trailers: English first, then those without a language.
const std::vector<std::string> kLanguages = {"en"};

// The client's "not found" as this package's.
base::Error Translate(const base::Error& err) {
  // Callers can test for this package's error without knowing the TMDB client. Other errors, such
  // as failed requests, pass through unchanged.
  if (base::Is(err, tmdb::ErrNotFound)) return ErrNotFound.ToError();
  return err;
}

// Copies the fields one by one and flattens the lists: keywords and cast shrink to plain names in
// their given order. A movie outside a collection gets an empty collection name.
metadata::Movie FromTMDBMovie(const tmdb::Movie& m) {
  metadata::Movie out{.id = m.id,
                      .title = m.title,
                      .original_title = m.original_title,
                      .release_date = m.release_date,
                      .overview = m.overview,
                      .tagline = m.tagline,
                      .runtime = m.runtime,
                      .poster_path = m.poster_path,
                      .backdrop_path = m.backdrop_path,
                      .logo_path = m.images.Logo(kLanguages),
                      .textless_poster = m.images.TextlessPoster(),
                      .vote_average = m.vote_average,
                      .popularity = m.popularity,
                      .genres = m.genres,
                      .collection = m.belongs_to_collection.value_or("")};
  for (const tmdb::Named& k : m.keywords) out.keywords.push_back(k.name);
  for (const tmdb::Named& c : m.cast) out.cast.push_back(c.name);
  for (const tmdb::CrewMember& c : m.crew) {
    // Other crew jobs are dropped; a movie may list several directors, and all of them are kept.
    if (c.job == "Director") out.directors.push_back(c.name);
  }
  out.recommendations = m.recommendations;
  return out;
}

// Seasons come as short references with number, name, date and episode count. Their episodes need
// a separate Season lookup.
metadata::Show FromTMDBShow(const tmdb::TV& t) {
  metadata::Show out{.id = t.id,
                     .title = t.name,
                     .original_title = t.original_name,
                     .first_air_date = t.first_air_date,
                     .overview = t.overview,
                     .poster_path = t.poster_path,
                     .backdrop_path = t.backdrop_path,
                     .logo_path = t.images.Logo(kLanguages),
                     .textless_poster = t.images.TextlessPoster(),
                     .trailer_key = t.videos.Trailer(kLanguages),
                     .vote_average = t.vote_average,
                     .vote_count = t.vote_count,
                     .status = t.status,
                     .genres = t.genres};
  for (const tmdb::SeasonSummary& s : t.seasons) {
    out.seasons.push_back(SeasonRef{.number = s.season_number,
                                    .name = s.name,
                                    .air_date = s.air_date,
                                    .episode_count = s.episode_count});
  }
  return out;
}

// Converts a season together with its full episode list. Each episode carries its own season
// number as sent, not one copied from the season.
metadata::Season FromTMDBSeason(const tmdb::Season& s) {
  metadata::Season out{.number = s.season_number,
                       .name = s.name,
                       .overview = s.overview,
                       .poster_path = s.poster_path,
                       .air_date = s.air_date};
  for (const tmdb::Episode& e : s.episodes) {
    out.episodes.push_back(Episode{.id = e.id,
                                   .season = e.season_number,
                                   .number = e.episode_number,
                                   .title = e.name,
                                   .overview = e.overview,
                                   .air_date = e.air_date,
                                   .still_path = e.still_path,
                                   .runtime = e.runtime,
                                   .vote_average = e.vote_average});
  }
  return out;
}

// Agent on top of the TMDB client, also serving people and recommendations. The lookups share one
// shape: Api first, then the request, then Translate on failure or a conversion on success. An
// early return after Api means that no request was sent.
class TMDBAgent : public Agent, public People, public Related {
 public:
  // The id, name and reason are passed in, so the class fixes none of them. The key is a function
  // rather than a string, so that a key changed later takes effect without a new agent.
  TMDBAgent(std::string id, std::string name, std::string reason, KeySource key,
            std::string base_url)
      : id_(std::move(id)),
        name_(std::move(name)),
        reason_(std::move(reason)),
        key_(std::move(key)),
        base_url_(std::move(base_url)) {}

  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  bool Remote() const override { return true; }
  // Asks for the key at each call, so the answer follows the present settings. The given reason is
  // returned just while the key is missing or blank.
  Availability Available() const override {
    if (!CurrentKey().empty()) return {true, ""};
    return {false, reason_};
  }

  // Inside this class the name Movie means this method, so the type has to be written
  // metadata::Movie. The same holds for Show, Season and Person.
  base::Result<metadata::Movie> Movie(const base::Context& ctx, int64_t id) override {
    auto c = Api();
    if (!c) return c.error();
    auto m = (*c)->Movie(ctx, id);
    if (!m) return Translate(m.error());
    return FromTMDBMovie(*m);
  }

  base::Result<metadata::Show> Show(const base::Context& ctx, int64_t id) override {
    auto c = Api();
    if (!c) return c.error();
    auto t = (*c)->TV(ctx, id);
    if (!t) return Translate(t.error());
    return FromTMDBShow(*t);
  }

  base::Result<metadata::Season> Season(const base::Context& ctx, int64_t show_id,
                                        int64_t number) override {
    auto c = Api();
    if (!c) return c.error();
    auto s = (*c)->Season(ctx, show_id, number);
    if (!s) return Translate(s.error());
    return FromTMDBSeason(*s);
  }

  // The hits keep the order in which the client returned them; they are not ranked or filtered
  // here.
  base::Result<std::vector<Candidate>> SearchMovies(const base::Context& ctx,
                                                    std::string_view query, int year) override {
    auto c = Api();
    if (!c) return c.error();
    auto found = (*c)->Search(ctx, query, year);
    if (!found) return Translate(found.error());
    std::vector<Candidate> out;
    for (const tmdb::Movie& m : *found) {
      // The original title is left empty when it equals the title, so a filled one tells the
      // caller that there is a second name to compare.
      out.push_back(Candidate{.id = m.id,
                              .title = m.title,
                              .original_title = m.original_title != m.title ? m.original_title : "",
                              .year = m.Year(),
                              .overview = m.overview,
                              .poster_path = m.poster_path,
                              .popularity = m.popularity});
    }
    return out;
  }

  base::Result<std::vector<Candidate>> SearchShows(const base::Context& ctx, std::string_view query,
                                                   int year) override {
    auto c = Api();
    if (!c) return c.error();
    auto found = (*c)->SearchTV(ctx, query, year);
    if (!found) return Translate(found.error());
    std::vector<Candidate> out;
    for (const tmdb::TV& t : *found) {
      // Unlike for movies, no popularity is filled in, so it keeps the default of Candidate.
      out.push_back(Candidate{.id = t.id,
                              .title = t.name,
                              .original_title = t.original_name != t.name ? t.original_name : "",
                              .year = t.Year(),
                              .overview = t.overview,
                              .poster_path = t.poster_path});
    }
    return out;
  }

  // Finding no show is not an error here: the result is then 0, which callers have to test before
  // using it as an id.
  base::Result<int64_t> FindShowByTVDB(const base::Context& ctx, int64_t tvdb_id) override {
    auto c = Api();
    if (!c) return c.error();
    auto t = (*c)->FindTVByTVDB(ctx, tvdb_id);
    if (!t) return Translate(t.error());
    return t->has_value() ? (*t)->id : 0;
  }

  // One IMDB id may belong to a movie or a show, so both ids are handed back as the client reports
  // them.
  base::Result<FoundIDs> FindByIMDB(const base::Context& ctx, std::string_view imdb_id) override {
    auto c = Api();
    if (!c) return c.error();
    auto ids = (*c)->FindByIMDB(ctx, imdb_id);
    if (!ids) return Translate(ids.error());
    return FoundIDs{ids->movie, ids->show};
  }

  base::Result<std::string> Certification(const base::Context& ctx, std::string_view kind,
                                          int64_t id, std::string_view country) override {
    auto c = Api();
    if (!c) return c.error();
    // Just "show" selects the TV request; any other kind is looked up as a movie. Credits and
    // Recommendations decide in the same way.
    auto r = kind == "show" ? (*c)->TVCertification(ctx, id, country)
                            : (*c)->MovieCertification(ctx, id, country);
    if (!r) return Translate(r.error());
    return *r;
  }

  base::Result<std::vector<Credit>> Credits(const base::Context& ctx, std::string_view kind,
                                            int64_t id) override {
    auto c = Api();
    if (!c) return c.error();
    // Shows and movies need separate paths because a show's creators arrive in a list of their
    // own, beside cast and crew, and have to be merged in.
    if (kind == "show") {
      auto t = (*c)->TVCredits(ctx, id);
      if (!t) return Translate(t.error());
      return ShowCredits(t->created_by, t->cast, t->crew);
    }
    auto m = (*c)->MovieCredits(ctx, id);
    if (!m) return Translate(m.error());
    return MovieCredits(m->cast, m->crew);
  }

  base::Result<metadata::Person> Person(const base::Context& ctx, int64_t id) override {
    auto c = Api();
    if (!c) return c.error();
    auto p = (*c)->Person(ctx, id);
    if (!p) return Translate(p.error());
    return PersonFrom(*p);
  }

  base::Result<std::vector<Suggestion>> Recommendations(const base::Context& ctx,
                                                        std::string_view kind,
                                                        int64_t id) override {
    auto c = Api();
    if (!c) return c.error();
    auto r =
        kind == "show" ? (*c)->TVRecommendations(ctx, id) : (*c)->MovieRecommendations(ctx, id);
    if (!r) return Translate(r.error());
    // The kind goes along because the result list is converted by the same function for movies and
    // shows.
    return Suggestions(kind, *r);
  }

 private:
  // Trimming makes a key of blanks count as none, and keeps a stray line break around a pasted key
  // from reaching the client or looking like a change of key.
  std::string CurrentKey() const { return std::string(base::text::TrimSpace(key_())); }

  // The client for the current key: made at the first lookup and again whenever the key changes.
  // Requests already running on a replaced client finish on it.
  base::Result<std::shared_ptr<tmdb::Client>> Api() {
    // The key is read before the lock is taken, so the caller's key function does not run while
    // mu_ is held.
    std::string key = CurrentKey();
    if (key.empty()) return ErrAgentUnavailable.ToError();
    std::lock_guard l(mu_);
    // Client and key are compared and replaced under one lock, so they stay a pair. Leaving out
    // the key update would build a new client at each lookup.
    if (!client_ || client_key_ != key) {
      client_ = std::make_shared<tmdb::Client>(key, base_url_);
      client_key_ = key;
    }
    // The shared pointer is copied while the lock is held; the request itself runs after its
    // release, so lookups do not wait for each other.
    return client_;
  }

  // Constant after construction, so these are read without the lock.
  const std::string id_, name_, reason_;
  const KeySource key_;
  const std::string base_url_;

  std::mutex mu_;
  std::shared_ptr<tmdb::Client> client_;  // guarded by mu_
  std::string client_key_;                // guarded by mu_
};

// Stands in where no remote source is wanted: it is available without a key, and each lookup fails
// with ErrNoLookups. Callers can thus tell "does not look things up" from "not found". It offers
// neither people nor recommendations.
class LocalAgent : public Agent {
 public:
  std::string ID() const override { return "local"; }
  std::string Name() const override { return "Local Agent"; }
  bool Remote() const override { return false; }
  Availability Available() const override { return {true, ""}; }

  // The parameters stay unnamed in these overrides because none of them is used; no request is
  // made.
  base::Result<std::string> Certification(const base::Context&, std::string_view, int64_t,
                                          std::string_view) override {
    return ErrNoLookups.ToError();
  }
  base::Result<FoundIDs> FindByIMDB(const base::Context&, std::string_view) override {
    return ErrNoLookups.ToError();
  }
  base::Result<int64_t> FindShowByTVDB(const base::Context&, int64_t) override {
    return ErrNoLookups.ToError();
  }
  base::Result<metadata::Movie> Movie(const base::Context&, int64_t) override {
    return ErrNoLookups.ToError();
  }
  base::Result<std::vector<Candidate>> SearchMovies(const base::Context&, std::string_view,
                                                    int) override {
    return ErrNoLookups.ToError();
  }
  base::Result<std::vector<Candidate>> SearchShows(const base::Context&, std::string_view,
                                                   int) override {
    return ErrNoLookups.ToError();
  }
  base::Result<metadata::Season> Season(const base::Context&, int64_t, int64_t) override {
    return ErrNoLookups.ToError();
  }
  base::Result<metadata::Show> Show(const base::Context&, int64_t) override {
    return ErrNoLookups.ToError();
  }
};

}  // namespace

// Hands the agent over as a plain Agent and sends no request; the TMDB client is first made when a
// lookup finds a key.
std::unique_ptr<Agent> NewTMDBAgent(std::string id, std::string name, std::string reason,
                                    KeySource key, std::string base_url) {
  return std::make_unique<TMDBAgent>(std::move(id), std::move(name), std::move(reason),
                                     std::move(key), std::move(base_url));
}

std::unique_ptr<Agent> NewLocalAgent() { return std::make_unique<LocalAgent>(); }

}  // namespace kavrin::metadata
