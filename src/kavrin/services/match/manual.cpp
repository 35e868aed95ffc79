// Manual matching and refresh: what an administrator asks for through the media API. The match
// search, matching chosen files at once, and fetching a film or a series afresh from its agent.
// Matching files and refreshing a series work on a copy of the service, so a background pass
// running at the same time keeps its own per-pass tables.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "kavrin/services/match/service.h"

namespace kavrin::match {

namespace {

// The text is copied into an owning string, so the result stays valid after the fetched record it
// was read from. An empty path turns into nullopt, which lets Enrich pass "no art" as an absent
// value.
std::optional<std::string> Nonempty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

// An error from Provider and a remote agent are both handed back untouched, so callers see the
// original error. Only a working agent that is not remote is turned into ErrNoAgent, with a detail
// that depends on whether an own key is set.
base::Result<metadata::Agent*> Service::SearchAgent() const {
  auto agent = Provider();
  if (!agent || (*agent)->Remote()) return agent;
  // The local agent reads titles from the files themselves: there is nothing to search.
  return base::WithDetail(ErrNoAgent, agents_->OwnKeySet() ? kSearchNeedsTMDB : kSearchNeedsKey);
}

// Only what is passed or assigned here carries over; other members start as the constructor leaves
// them. State added to Service that a copied pass needs must therefore be set here too.
std::unique_ptr<Service> Service::Copy() const {
  auto c = std::make_unique<Service>(repos_, agents_, tracker_);
  c->hub_ = hub_;
  c->sidecars_ = sidecars_->Fresh();
  return c;
}

base::Result<std::vector<metadata::Candidate>> Service::SearchMovies(const base::Context& ctx,
                                                                     std::string_view query,
                                                                     int year) {
  auto agent = SearchAgent();
  if (!agent) return std::unexpected(agent.error());
  return (*agent)->SearchMovies(ctx, query, year);
}

base::Result<std::vector<metadata::Candidate>> Service::SearchShows(const base::Context& ctx,
                                                                    std::string_view query,
                                                                    int year) {
  auto agent = SearchAgent();
  if (!agent) return std::unexpected(agent.error());
  return (*agent)->SearchShows(ctx, query, year);
}

// One copy serves the whole list, and results keep the order of the input. If storing the second
// of three files fails, err is set and results holds only the first, whose match is already
// stored; the third is not tried.
Service::MatchedFiles Service::MatchFiles(const base::Context& ctx,
                                          const std::vector<store::MediaFile>& files) {
  MatchedFiles out;
  if (files.empty()) return out;
  std::unique_ptr<Service> copy = Copy();
  for (const store::MediaFile& f : files) {
    Outcome o = copy->MatchFile(ctx, f);
    // A result that is not to be stored is still reported to the caller. The move into results has
    // to come after SetMatch, which reads the same object.
    if (o.store) {
      if (auto st = repos_.files.SetMatch(ctx, f.id, o.result); !st) {
        out.err = st.error();
        return out;
      }
    }
    out.results.push_back(std::move(o.result));
  }
  return out;
}

base::Status Service::Enrich(const base::Context& ctx, metadata::Agent& agent,
                             std::string_view kind, std::string_view id, int64_t tmdb_id,
                             std::string_view title, std::string_view logo,
                             std::string_view textless) {
  // The art is written first, and a failure here means Certify does not run.
  if (auto st = repos_.lookups.SetTMDBArt(ctx, kind, id, Nonempty(logo), Nonempty(textless)); !st) {
    return st;
  }
  return Certify(ctx, agent, id, kind, tmdb_id, title);
}

// Nothing is written until the agent has answered, so a failed fetch leaves the stored film as it
// was. Later steps use the id SaveMovie returns, not the one in `m`.
base::Status Service::RefreshMovie(const base::Context& ctx, const store::Movie& m) {
  if (m.tmdb_id <= 0) return std::unexpected(ErrNoAgent.ToError());
  auto agent = Provider();
  if (!agent) return std::unexpected(agent.error());
  auto fetched = (*agent)->Movie(ctx, m.tmdb_id);
  if (!fetched) return std::unexpected(fetched.error());
  SavedMovie saved = SaveMovie(ctx, (*agent)->ID(), *fetched);
  if (saved.err) return std::unexpected(*saved.err);
  if (auto st = Enrich(ctx, **agent, "movie", saved.id, m.tmdb_id, fetched->title,
                       fetched->logo_path, fetched->textless_poster);
      !st) {
    return st;
  }
  auto files = repos_.titles.ItemFiles(ctx, "movie", saved.id);
  if (!files) return std::unexpected(files.error());
  // Only the first file decides whether local assets apply. The overlay comes last because it
  // needs the saved row.
  if (files->empty() || !LocalAssetsFor(ctx, files->front())) return base::Ok();
  // The film stands as fetched when its local files cannot be read (no worker, say).
  if (auto changed = OverlayMovie(ctx, saved.id, files->front()); !changed) {
    base::log::Warn("local movie assets",
                    {{"path", files->front().path}, {"err", changed.error()}});
  }
  return base::Ok();
}

// A failure up to and including Enrich ends the refresh, while a failing season is noted and the
// remaining ones still run.
base::Status Service::RefreshShow(const base::Context& ctx, const store::Show& s) {
  if (!s.tmdb_id || *s.tmdb_id <= 0) return std::unexpected(ErrNoAgent.ToError());
  auto agent = Provider();
  if (!agent) return std::unexpected(agent.error());
  auto fetched = (*agent)->Show(ctx, *s.tmdb_id);
  if (!fetched) return std::unexpected(fetched.error());
  store::Show row = ToStoreShow(*fetched);
  row.agent = (*agent)->ID();
  auto id = repos_.titles.UpsertShow(ctx, row);
  if (!id) return std::unexpected(id.error());
  if (auto st = Enrich(ctx, **agent, "show", *id, fetched->id, fetched->title, fetched->logo_path,
                       fetched->textless_poster);
      !st) {
    return st;
  }
  // The set drops repeated season numbers and sorts them: 2, 0, 1, 1 becomes 0, 1, 2.
  std::set<int> numbers;
  for (const metadata::SeasonRef& ref : fetched->seasons) {
    numbers.insert(static_cast<int>(ref.number));
  }
  std::unique_ptr<Service> copy = Copy();
  const ShowEntry show{.id = *id, .tmdb_id = fetched->id, .agent = *agent};
  std::vector<base::Error> errs;
  for (int n : numbers) {
    auto st = copy->EnsureSeason(ctx, n, true, show);
    // A listed season that the agent does not have counts as skipped, not failed.
    if (!st && !base::Is(st.error(), metadata::ErrNotFound)) {
      errs.push_back(base::Wrap(st.error(), fmt::format("season {}", n)));
    }
  }
  if (errs.empty()) return base::Ok();
  // A single error is returned as it is, with its "season 3" prefix; several are joined into one.
  if (errs.size() == 1) return std::unexpected(errs.front());
  return std::unexpected(base::Join(std::move(errs)));
}

}  // namespace kavrin::match
