// The enrichment passes: what matching leaves out of the catalogue (film features, content
// ratings, title logos and textless posters, series trailers and vote counts), fetched title by
// title from the default agent after each match pass.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "kavrin/services/match/service.h"

namespace kavrin::match {

namespace {

// What tells one pass of the family from another.
struct Pass {
  std::string_view id, title, unit;
  int64_t batch;
  // The error record of a failed title and the attribute that names the title.
  std::string_view failure, attribute;
};

constexpr Pass kMoviesPass{"enrich", "Fetching movie details", "movies",
                           25,       "fetch movie details",    "movie"};
constexpr Pass kCertificationsPass{
    "certifications", "Fetching content ratings", "titles", 50, "fetch content rating", "title"};
constexpr Pass kArtPass{"art", "Fetching title logos", "titles", 50, "fetch title logo", "title"};
constexpr Pass kShowDetailsPass{
    "show-details", "Fetching show trailers", "shows", 50, "fetch show details", "title"};

std::optional<std::string> IfSet(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// An agent's failure for a title, "title: cause"; the agent not knowing the title is none.
std::optional<base::Error> AgentFailure(const base::Error& err, std::string_view title) {
  if (base::Is(err, metadata::ErrNotFound)) return std::nullopt;
  return base::Wrap(err, title);
}

// Failures in a row that end a pass: the agent or its service is failing as a whole, and the
// titles after them would only fail the same way.
constexpr int kFailuresInARow = 3;

// The family every pass runs: count, then batches newest first until the list is empty, a few
// titles in a row fail, or ctx ends. A title that fails is logged and left for the next pass,
// which tries it first; the titles after it are still served. The progress task ends with what
// went wrong. A pass with no agent or nothing to do leaves no trace.
template <typename Ref>
void RunPass(const base::Context& ctx, progress::Tracker* tracker, const Pass& pass,
             const std::function<base::Result<int64_t>()>& count,
             const std::function<base::Result<std::vector<Ref>>(int64_t limit)>& next,
             const std::function<base::Status(progress::Handle&, const Ref&)>& each) {
  auto total = count();
  if (!total || *total == 0) return;
  progress::Handle task = tracker->Start(pass.id, pass.title, pass.unit);
  task.Set(0, *total);
  std::vector<base::Error> failures;
  // Titles that failed in this pass. They stay first in the list, so each batch reads that many
  // more rows to reach as many titles not yet tried.
  std::set<std::string> failed;
  int in_a_row = 0;
  bool stop = false;
  while (!ctx.Done() && !stop) {
    auto batch = next(pass.batch + static_cast<int64_t>(failed.size()));
    if (!batch) {
      failures.push_back(batch.error());
      break;
    }
    bool fresh = false;
    for (const Ref& ref : *batch) {
      if (ctx.Done()) break;
      if (failed.contains(ref.id)) continue;
      fresh = true;
      auto st = each(task, ref);
      if (ctx.Done()) break;
      if (!st) {
        base::log::Error(pass.failure, {{pass.attribute, ref.title}, {"err", st.error()}});
        failures.push_back(st.error());
        failed.insert(ref.id);
        if (++in_a_row >= kFailuresInARow) {
          stop = true;
          break;
        }
        continue;
      }
      in_a_row = 0;
      task.Add(1);
    }
    if (!fresh) break;
  }
  std::vector<base::Error> errs;
  if (auto err = ctx.Err()) errs.push_back(*err);
  errs.insert(errs.end(), failures.begin(), failures.end());
  if (errs.empty()) return task.End();
  task.End(errs.size() == 1 ? errs.front() : base::Join(std::move(errs)));
}

}  // namespace

void Service::EnrichMovies(const base::Context& ctx) {
  auto agent = Provider();
  if (!agent) return;
  RunPass<store::MovieRef>(
      ctx, tracker_, kMoviesPass, [&] { return repos_.features.CountMoviesNeedingFeatures(ctx); },
      [&](int64_t limit) { return repos_.features.MoviesNeedingFeatures(ctx, limit); },
      [&](progress::Handle& task, const store::MovieRef& m) {
        return EnrichMovie(ctx, **agent, task, m.id, m.tmdb_id, m.title);
      });
}

void Service::EnrichCertifications(const base::Context& ctx) {
  auto agent = Provider();
  if (!agent) return;
  RunPass<store::CertificationRef>(
      ctx, tracker_, kCertificationsPass,
      [&] { return repos_.lookups.CountNeedingCertification(ctx); },
      [&](int64_t limit) { return repos_.lookups.NeedingCertification(ctx, limit); },
      [&](progress::Handle&, const store::CertificationRef& t) {
        return Certify(ctx, **agent, t.id, t.kind, t.tmdb_id, t.title);
      });
}

void Service::EnrichArt(const base::Context& ctx) {
  auto agent = Provider();
  if (!agent) return;
  RunPass<store::ArtRef>(
      ctx, tracker_, kArtPass, [&] { return repos_.lookups.CountNeedingTMDBArt(ctx); },
      [&](int64_t limit) { return repos_.lookups.NeedingTMDBArt(ctx, limit); },
      [&](progress::Handle&, const store::ArtRef& t) {
        return FetchArt(ctx, **agent, t.id, t.kind, t.tmdb_id, t.title);
      });
}

void Service::EnrichShowDetails(const base::Context& ctx) {
  auto agent = Provider();
  if (!agent) return;
  RunPass<store::ShowRef>(
      ctx, tracker_, kShowDetailsPass, [&] { return repos_.lookups.CountNeedingTMDBDetails(ctx); },
      [&](int64_t limit) { return repos_.lookups.NeedingTMDBDetails(ctx, limit); },
      [&](progress::Handle&, const store::ShowRef& s) {
        return FetchShowDetails(ctx, **agent, s.id, s.tmdb_id, s.title);
      });
}

base::Status Service::Certify(const base::Context& ctx, metadata::Agent& agent, std::string_view id,
                              std::string_view kind, int64_t tmdb_id, std::string_view title) {
  std::string rating;
  if (auto got = agent.Certification(ctx, kind, tmdb_id, "US"); got) {
    rating = std::move(*got);
  } else if (auto err = AgentFailure(got.error(), title)) {
    return std::unexpected(*err);
  }
  // The empty rating is stored too: it marks the title as looked up.
  return repos_.lookups.SetCertification(ctx, kind, id, rating);
}

base::Status Service::EnrichMovie(const base::Context& ctx, metadata::Agent& agent,
                                  progress::Handle& task, std::string_view id, int64_t tmdb_id,
                                  std::string_view title) {
  progress::ItemHandle item = task.Item(id, title);
  struct Drop {
    progress::ItemHandle& item;
    ~Drop() { item.Drop(); }
  } drop{item};
  auto m = agent.Movie(ctx, tmdb_id);
  if (!m) {
    if (auto err = AgentFailure(m.error(), title)) return std::unexpected(*err);
    // A film the agent no longer knows gets empty features, so the pass moves past it.
    return repos_.features.UpsertMovieFeatures(ctx,
                                               store::MovieFeatures{.movie_id = std::string(id)});
  }
  task.Note(fmt::format("last {}", title));
  return repos_.features.UpsertMovieFeatures(ctx, FeaturesOf(std::string(id), *m));
}

base::Status Service::FetchArt(const base::Context& ctx, metadata::Agent& agent,
                               std::string_view id, std::string_view kind, int64_t tmdb_id,
                               std::string_view title) {
  std::string logo, textless;
  if (kind == "show") {
    auto s = agent.Show(ctx, tmdb_id);
    if (s) {
      logo = s->logo_path;
      textless = s->textless_poster;
    } else if (auto err = AgentFailure(s.error(), title)) {
      return std::unexpected(*err);
    }
  } else {
    auto m = agent.Movie(ctx, tmdb_id);
    if (m) {
      logo = m->logo_path;
      textless = m->textless_poster;
    } else if (auto err = AgentFailure(m.error(), title)) {
      return std::unexpected(*err);
    }
  }
  return repos_.lookups.SetTMDBArt(ctx, kind, id, IfSet(logo), IfSet(textless));
}

base::Status Service::FetchShowDetails(const base::Context& ctx, metadata::Agent& agent,
                                       std::string_view id, int64_t tmdb_id,
                                       std::string_view title) {
  std::optional<std::string> trailer;
  std::optional<int64_t> votes;
  if (auto s = agent.Show(ctx, tmdb_id); s) {
    trailer = IfSet(s->trailer_key);
    if (s->vote_count > 0) votes = s->vote_count;
  } else if (auto err = AgentFailure(s.error(), title)) {
    return std::unexpected(*err);
  }
  return repos_.lookups.SetTMDBShowDetails(ctx, id, trailer, votes);
}

}  // namespace kavrin::match
