/*
 * Runs the pass that ties waiting media files to titles in the catalogue. MatchPending reads the
 * files in batches, MatchFile chooses a matcher by library and file kind, and the result is
 * written back to the file's row. When a metadata agent cannot be reached, ListLocally makes a
 * title from the files on disk instead, and UpgradeListed later offers such files to the agent
 * again. The caches for libraries, shows and seasons last for one pass, and EndPass clears them
 * along with the running flag. The film matcher and the helpers that choose and convert agent
 * answers are here too.
 */
#include "kavrin/services/match/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/store/local_listing.h"
#include "kavrin/data/store/people.h"
#include "kavrin/data/tmdb/tmdb.h"
#include "kavrin/services/match/local.h"
#include "kavrin/services/match/names.h"
#include "kavrin/services/match/text.h"

namespace kavrin::match {

namespace {

// Keeps at most n elements of a list.
template <typename T>
std::vector<T> Head(const std::vector<T>& v, size_t n) {
  // The smaller of the two sizes keeps the end iterator inside a list shorter than n.
  return std::vector<T>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

// Cast members of a film-database film kept by name.
constexpr size_t kNamedCast = 15;

// A "YYYY-MM-DD" text naming a real calendar day.
bool IsCalendarDay(std::string_view s) {
  // The length is checked first, so the fixed indexes here and below stay within the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  auto num = [&](size_t from, size_t len) {
    int n = 0;
    for (size_t i = from; i < from + len; ++i) n = n * 10 + (s[i] - '0');
    return n;
  };
  std::chrono::year_month_day d{std::chrono::year(num(0, 4)),
                                std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  // The digits alone would let impossible days through: "2023-02-29" and "2024-13-01" both fail
  // here.
  return d.ok();
}

// Agents give unknown texts as empty strings; the store keeps them unset.
std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// Failures that say nothing about the file itself, such as a cancelled call or no worker.
// MatchMovie leaves the file pending for these, while any other error makes it unmatched.
bool Transient(const base::Error& err) {
  return base::Is(err, tmdb::ErrTemporary) || base::Is(err, ErrNoWorker) ||
         base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// Reduces a title to its lower-case letters a to z and digits, so spelling variants compare equal:
// "News at SIX!" and "News at Six" both give "newsatsix". All other bytes are dropped, and the
// result can be empty.
std::string Normalize(std::string_view text) {
  std::string lower = ToLower(text);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// The year is a hard condition and the title a preference. The first candidate fitting both wins;
// failing that, the first whose year fits. For 2010 the years 2009 to 2011 fit, and a candidate
// without a year does not. Year 0 means unknown and lets every candidate through, so the first one
// stands in when no title is equal.
std::optional<metadata::Candidate> Pick(std::span<const metadata::Candidate> candidates,
                                        std::string_view title, int year) {
  std::string want = Normalize(title);
  const metadata::Candidate* by_year = nullptr;
  for (const metadata::Candidate& c : candidates) {
    bool year_ok = year == 0 || (c.year != 0 && std::abs(c.year - year) <= 1);
    if (!year_ok) continue;
    bool title_ok = Normalize(c.title) == want ||
                    (!c.original_title.empty() && Normalize(c.original_title) == want);
    if (title_ok) return c;
    if (by_year == nullptr) by_year = &c;
  }
  if (by_year != nullptr) return *by_year;
  return std::nullopt;
}

// Looser than Pick: with no candidate fitting both title and year, the first fitting either is
// taken. A series with the right title is thus still found when its year is far off, unless an
// earlier candidate already fitted by year.
std::optional<metadata::Candidate> PickTV(std::span<const metadata::Candidate> candidates,
                                          std::string_view title, int year) {
  std::string want = Normalize(title);
  const metadata::Candidate* partly = nullptr;
  for (const metadata::Candidate& c : candidates) {
    bool year_ok = year == 0 || (c.year != 0 && std::abs(c.year - year) <= 1);
    bool title_ok = Normalize(c.title) == want ||
                    (!c.original_title.empty() && Normalize(c.original_title) == want);
    if (title_ok && year_ok) return c;
    if ((title_ok || year_ok) && partly == nullptr) partly = &c;
  }
  if (partly != nullptr) return *partly;
  return std::nullopt;
}

// Refuses the whole text if it is not a real day, so "2024-02" and "2024-02-30" both give nothing.
std::optional<std::string> DayOf(std::string_view date) {
  if (!IsCalendarDay(date)) return std::nullopt;
  return std::string(date);
}

// Zero and empty mean unknown in the agent's record, so those fields stay unset instead of storing
// a false 0 or a blank.
store::Movie ToStoreMovie(const metadata::Movie& m) {
  store::Movie out;
  out.tmdb_id = m.id;
  out.title = m.title;
  out.sort_title = SortTitle(m.title);
  // Kept only where it differs from the title, so a set original title always adds something.
  if (!m.original_title.empty() && m.original_title != m.title) {
    out.original_title = m.original_title;
  }
  if (int y = m.Year(); y > 0) out.year = y;
  if (IsCalendarDay(m.release_date)) out.release_date = m.release_date;
  out.overview = NonEmpty(m.overview);
  out.tagline = NonEmpty(m.tagline);
  out.poster_path = NonEmpty(m.poster_path);
  out.backdrop_path = NonEmpty(m.backdrop_path);
  out.logo_path = NonEmpty(m.logo_path);
  out.textless_poster_path = NonEmpty(m.textless_poster);
  if (m.runtime > 0) out.runtime_min = static_cast<int>(m.runtime);
  if (m.vote_average > 0) out.vote_average = m.vote_average;
  out.genres = m.genres;
  return out;
}

// Keeps the first 20 keywords and first 5 cast members; directors and recommendations are kept
// whole.
store::MovieFeatures FeaturesOf(std::string movie_id, const metadata::Movie& m) {
  return store::MovieFeatures{.movie_id = std::move(movie_id),
                              .keywords = Head(m.keywords, 20),
                              .cast = Head(m.cast, 5),
                              .directors = m.directors,
                              .collection = NonEmpty(m.collection),
                              .recommendations = m.recommendations};
}

// The registry and tracker are kept as plain pointers, so both must outlive the service.
Service::Service(Repos repos, metadata::Registry* agents, progress::Tracker* tracker)
    : repos_(std::move(repos)),
      agents_(agents),
      tracker_(tracker),
      sidecars_(std::make_unique<metadata::local::Loader>(std::make_shared<HubFiles>(nullptr))) {}

bool Service::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

bool Service::Available() const { return agents_->Default()->Available().available; }

metadata::Info Service::Status() const { return metadata::Describe(*agents_->Default()); }

// The library's own setting wins; the registry's applies only where the library has none.
bool Service::LocalAssets(const store::Library& lib) const {
  if (auto on = lib.options.LocalAssets()) return *on;
  return agents_->LocalAssets();
}

// The error carries the agent's own reason, so callers can show why no agent can be used.
base::Result<metadata::Agent*> Service::Provider() const {
  metadata::Agent* a = agents_->Default();
  metadata::Availability av = a->Available();
  if (!av.available) return base::WithDetail(ErrNoAgent, av.reason);
  return a;
}

// Caches libraries for the pass, so a changed option is seen only after EndPass. The lock is not
// held during the database read; if two callers read the same library, emplace keeps the first
// copy. A failed read is not remembered, and the next file tries again.
std::optional<store::Library> Service::LibraryFor(const base::Context& ctx,
                                                  const store::MediaFile& f) {
  {
    std::lock_guard l(mu_);
    if (auto it = libs_.find(f.library_id); it != libs_.end()) return it->second;
  }
  auto lib = repos_.libraries.GetLibrary(ctx, f.library_id);
  if (!lib) return std::nullopt;
  std::lock_guard l(mu_);
  libs_.emplace(f.library_id, *lib);
  return std::move(*lib);
}

// A library that cannot be read, or that has no metadata options, falls back to the default agent.
metadata::Agent* Service::AgentFor(const base::Context& ctx, const store::MediaFile& f) {
  auto lib = LibraryFor(ctx, f);
  if (lib && lib->options.metadata) return agents_->For(lib->options.Agent());
  return agents_->Default();
}

// Clears the flag and the caches under one lock, so a new pass cannot start and then lose its
// entries to this cleanup.
void Service::EndPass() {
  std::lock_guard l(mu_);
  running_ = false;
  libs_.clear();
  shows_.clear();
  seasons_.clear();
  local_.clear();
  sidecars_->Reset();
}

// Matching comes first so that the enriching steps can work on titles stored in the same call.
// They run even when matching stops early, as it reports errors only to the log.
void Service::MatchAndEnrich(const base::Context& ctx) {
  MatchPending(ctx);
  EnrichMovies(ctx);
  EnrichCertifications(ctx);
  EnrichArt(ctx);
  EnrichShowDetails(ctx);
}

// One pass at a time: a second caller returns at once. Each new file is matched and its result
// stored before the next is taken, so a stopped pass keeps what it has done.
void Service::MatchPending(const base::Context& ctx) {
  // Libraries the pass leaves alone from the first file that has no matcher here. A library whose
  // agent cannot answer is not among them: its files are listed from the files beside them.
  std::vector<std::string> skipped;
  {
    std::lock_guard l(mu_);
    if (running_) return;
    running_ = true;
  }
  std::optional<progress::Handle> task;
  // Runs on every way out from here, ending the progress task and resetting the pass. It is made
  // only after the running check, so a refused second caller does not clear the first one's flag.
  // UpgradeListed is still inside its scope and uses the same caches.
  struct Finish {
    Service* s;
    const base::Context& ctx;
    std::optional<progress::Handle>& task;
    ~Finish() {
      if (task) task->End(ctx.Err());
      s->EndPass();
    }
  } finish{this, ctx, task};

  auto counts = repos_.files.CountPending(ctx, skipped);
  if (!counts) {
    base::log::Error("count files needing match", {{"err", counts.error()}});
    return;
  }
  int64_t matched = 0, unmatched = 0;
  // Files handled in this pass. A file the pass leaves "pending" can come back in a later batch
  // (a kind no matcher here handles, in a library the skip list cannot hold back): a batch of
  // nothing new ends the pass instead of reading the same rows until it is cancelled.
  std::set<std::string> taken;
  // Libraries whose agent could not be reached in this pass, with the error: their other files
  // are not offered to it again, but listed from the files beside them at once.
  std::map<std::string, std::string> unreached;
  while (!ctx.Done()) {
    // `skipped` grows during the pass, so libraries added to it drop out of later batches.
    auto batch = repos_.files.FilesNeedingMatch(ctx, kBatch, skipped);
    if (!batch) {
      base::log::Error("list files needing match", {{"err", batch.error()}});
      return;
    }
    if (batch->empty()) break;
    // Started with the first non-empty batch, so a pass with nothing to do shows no task.
    if (!task) {
      task = tracker_->Start("match", "Matching files", "files");
      task->Set(0, counts->match);
    }
    bool fresh = false;
    for (const store::MediaFile& f : *batch) {
      if (!taken.insert(f.id).second) continue;
      fresh = true;
      std::string name = base::path::Base(f.path);
      Outcome out;
      // Extras go to the other branch because MatchFile handles them without asking an agent.
      if (auto it = unreached.find(f.library_id); it != unreached.end() && f.kind != "extra") {
        progress::ItemHandle item = task->Item(f.id, name);
        out = ListLocally(ctx, f, it->second);
        item.Drop();
        task->Add(1);
        if (ctx.Done()) return;
      } else {
        // The batch was read before its library was skipped, so its remaining files have to be
        // held back here.
        if (std::find(skipped.begin(), skipped.end(), f.library_id) != skipped.end()) continue;
        progress::ItemHandle item = task->Item(f.id, name);
        out = MatchFile(ctx, f);
        // A cancelled call also looks like an unreached agent; the ctx check keeps it from marking
        // the library and starting a local listing.
        if (out.unreached && !ctx.Done()) {
          unreached.emplace(f.library_id, out.result.note);
          out = ListLocally(ctx, f, out.result.note);
        }
        item.Drop();
        task->Add(1);
        // Leaves before the result is written, so a file caught by cancellation keeps its old row
        // and can be taken up again.
        if (ctx.Done()) return;
        if (out.skip_library) skipped.push_back(f.library_id);
      }
      // The matcher asked for the file's row to stay as it is, so nothing is counted or written.
      if (!out.store) continue;
      // A result left pending counts as neither matched nor unmatched.
      if (out.result.status == kMatched) {
        ++matched;
      } else if (out.result.status == kUnmatched) {
        ++unmatched;
      }
      task->Note(fmt::format("{} matched, {} unmatched · last {}", matched, unmatched, name));
      // If results cannot be written, the pass ends here, without the upgrade step.
      if (auto st = repos_.files.SetMatch(ctx, f.id, out.result); !st) {
        base::log::Error("store match", {{"path", f.path}, {"err", st.error()}});
        return;
      }
    }
    if (!fresh) break;
  }
  base::log::Info("match pass finished", {{"matched", matched}, {"unmatched", unmatched}});
  // Agents that failed during this pass are not asked again straight away.
  std::set<std::string> down;
  for (const auto& [lib, note] : unreached) down.insert(lib);
  UpgradeListed(ctx, down);
}

// Makes a title from the files on disk and records in the note why the agent was not used. A local
// result that is unmatched for any reason but a missing worker passes through unchanged.
Service::Outcome Service::ListLocally(const base::Context& ctx, const store::MediaFile& f,
                                      const std::string& why) {
  Outcome out = f.kind == "episode" ? MatchLocalEpisode(ctx, f) : MatchLocalMovie(ctx, f);
  store::MatchResult& r = out.result;
  if (r.status == kMatched) {
    // The note has to begin with this marker: UpgradeListed looks for it at the start to tell that
    // the agent still gave no answer.
    r.note = fmt::format("{} ({}; {})", kListedLocally, why, r.note);
  } else if (r.note == ErrNoWorker.ToError().Message()) {
    // Without a worker the folder cannot be read now: the file waits for the next pass, with the
    // reason the agent gave, and so does the rest of its library.
    r.status = std::string(kPending);
    r.note = why;
    out.skip_library = true;
  }
  return out;
}

namespace {

// The file's present local title, kept with a note that says what the agent answered; the note
// no longer marks the file as waiting for the agent.
store::MatchResult KeptLocal(const store::MediaFile& f, const std::string& answer) {
  // The ids and parsed values come from the file's row, not from the new answer, because that
  // answer may name no title or one that must not replace the local one.
  return store::MatchResult{.movie_id = f.movie_id,
                            .show_id = f.show_id,
                            .episode_id = f.episode_id,
                            .status = std::string(kMatched),
                            .note = std::string(kKeptLocally) + answer,
                            .parsed_title = f.parsed_title.value_or(""),
                            .parsed_year = f.parsed_year,
                            .parsed_tmdb_id = f.parsed_tmdb_id,
                            .parsed_season = f.parsed_season,
                            .parsed_episode = f.parsed_episode,
                            .keep_more_episodes = true};
}

}  // namespace

// Offers files with local titles to their agent again, in libraries whose agent can answer now. A
// title from the film database replaces the local one; any other answer keeps it and is written
// into the note.
void Service::UpgradeListed(const base::Context& ctx, const std::set<std::string>& unreached) {
  auto libs = repos_.libraries.ListLibraries(ctx);
  if (!libs) {
    base::log::Error("list libraries for matching", {{"err", libs.error()}});
    return;
  }
  // Whether the result names a title the film database made (not a local or a guide title).
  auto from_agent = [&](const store::MatchResult& r) {
    if (r.status != kMatched) return false;
    if (r.movie_id) {
      auto m = repos_.titles.GetMovie(ctx, *r.movie_id);
      // A film that cannot be read counts as not from the agent, which keeps the local title.
      return m && m->agent != kLocalAgent && m->tmdb_id > 0;
    }
    if (r.show_id) {
      auto s = repos_.titles.GetShow(ctx, *r.show_id);
      // The source check rules out shows made from recordings, which are stored with the source
      // "guide".
      return s && s->agent != kLocalAgent && s->source == "tmdb" && s->tmdb_id.value_or(0) > 0;
    }
    return false;
  };
  for (const store::Library& lib : *libs) {
    // MatchFile sends "youtube" and "videos" libraries to matchers of their own, so an agent could
    // not upgrade them.
    if (lib.kind != "movies" && lib.kind != "shows") continue;
    if (unreached.contains(lib.id)) continue;
    metadata::Agent* agent = agents_->For(lib.options.Agent());
    // With the local agent chosen, local titles are the intended result and there is nothing to
    // upgrade.
    if (agent->ID() == kLocalAgent || !agent->Available().available) continue;
    std::string after;
    int64_t upgraded = 0, kept = 0;
    bool reached = true;
    while (reached && !ctx.Done()) {
      auto files =
          store::FilesOfLocalTitles(ctx, repos_.files.Db(), lib.id, kKeptLocally, after, kBatch);
      if (!files) {
        base::log::Error("list files listed locally", {{"err", files.error()}});
        break;
      }
      if (files->empty()) break;
      for (const store::MediaFile& f : *files) {
        // The page cursor moves on before the match, so a file that keeps its local title is not
        // listed again by this loop.
        after = f.id;
        Outcome out = MatchFile(ctx, f);
        if (ctx.Done()) return;
        // Still no answer: the files keep their local titles and wait for a later pass.
        if (out.unreached || out.result.note.starts_with(kListedLocally)) {
          // Ends the work on this library only; the next one may use another agent.
          reached = false;
          break;
        }
        store::MatchResult r = out.result;
        if (from_agent(r)) {
          ++upgraded;
        } else {
          // Unmatched files and guide shows end up here too, so a poorer answer never takes away a
          // title the file already has.
          r = KeptLocal(f, out.result.note);
          ++kept;
        }
        if (auto st = repos_.files.SetMatch(ctx, f.id, r); !st) {
          base::log::Error("store match", {{"path", f.path}, {"err", st.error()}});
          return;
        }
      }
    }
    if (upgraded > 0 || kept > 0) {
      base::log::Info("local listings matched again",
                      {{"library", lib.name}, {"upgraded", upgraded}, {"kept", kept}});
    }
  }
}

// The order matters: web videos, folder videos and extras are sorted out before an agent is looked
// up, so they are matched even while it is unavailable. An unavailable agent leads to a local
// listing at once, with its name and reason in the note.
Service::Outcome Service::MatchFile(const base::Context& ctx, const store::MediaFile& f) {
  if (f.library_kind == "youtube") return MatchWebVideo(ctx, f);
  if (f.library_kind == "videos") return MatchFolderVideo(ctx, f);
  if (f.kind == "extra") return MatchExtra(ctx, f);
  metadata::Agent* agent = AgentFor(ctx, f);
  if (metadata::Availability av = agent->Available(); !av.available) {
    return ListLocally(ctx, f, agent->Name() + ": " + av.reason);
  }
  // Calls the local matchers directly, without the marker ListLocally adds, since no other agent
  // is being waited for.
  if (agent->ID() == kLocalAgent) {
    return f.kind == "episode" ? MatchLocalEpisode(ctx, f) : MatchLocalMovie(ctx, f);
  }
  if (f.kind == "episode") return MatchEpisode(ctx, f, *agent);
  return MatchMovie(ctx, f, *agent);
}

// The result starts as unmatched and turns to matched only once the film has a row in the store,
// so each early return leaves a valid answer with its reason in the note.
Service::Outcome Service::MatchMovie(const base::Context& ctx, const store::MediaFile& f,
                                     metadata::Agent& agent) {
  Parsed p = Parse(f.path);
  // An id pinned to the file replaces the one parsed from the path and then takes the same lookup
  // route.
  if (f.pinned_tmdb_id) p.tmdb_id = *f.pinned_tmdb_id;
  Outcome out;
  store::MatchResult& r = out.result;
  r.status = std::string(kUnmatched);
  r.parsed_title = p.title;
  if (p.year > 0) r.parsed_year = p.year;
  if (p.tmdb_id > 0) r.parsed_tmdb_id = p.tmdb_id;

  auto found = LookupMovie(ctx, agent, p.title, p.year, p.tmdb_id);
  if (!found) {
    r.note = found.error().Message();
    if (Transient(found.error())) {
      // Nothing was decided about this file: it waits for the next pass, and so does the rest of
      // its library, which would meet the same failure.
      r.status = std::string(kPending);
      out.skip_library = true;
      // Tells MatchPending to list this file locally and to stop offering the library's other
      // files to the agent; UpgradeListed stops the library on it.
      out.unreached = true;
    }
    return out;
  }
  if (!found->movie) {
    // The agent did answer, so this is a decision about the file and it does not stay pending.
    r.note = found->note;
    return out;
  }
  SavedMovie saved = SaveMovie(ctx, agent.ID(), *found->movie);
  // An empty id is what marks a film as not stored; an error beside an id means that only its
  // extra data failed.
  if (saved.id.empty()) {
    r.note = saved.err ? saved.err->Message() : "the film could not be stored";
    return out;
  }
  if (saved.err) {
    // The film stands; the features pass fills in what is missing.
    base::log::Warn("store movie features", {{"movie", saved.id}, {"err", *saved.err}});
  }
  r.movie_id = saved.id;
  r.status = std::string(kMatched);
  r.note = f.pinned_tmdb_id ? "matched by hand" : found->note;
  // Comes after the save because the local files are laid over the stored row. If that fails, the
  // match still stands.
  if (LocalAssetsFor(ctx, f)) {
    auto changed = OverlayMovie(ctx, saved.id, f);
    if (!changed) {
      base::log::Warn("local movie assets", {{"path", f.path}, {"err", changed.error()}});
    } else if (*changed) {
      r.note += " + local files";
    }
  }
  return out;
}

// Tries the known id, then the title with its year, then the title alone. An error means the
// question could not be answered; a Lookup without a movie means it was answered with no match,
// and its note says so.
base::Result<Service::Lookup> Service::LookupMovie(const base::Context& ctx, metadata::Agent& agent,
                                                   const std::string& title, int year,
                                                   int64_t tmdb_id) {
  if (tmdb_id > 0) {
    auto m = agent.Movie(ctx, tmdb_id);
    if (m) return Lookup{std::move(*m), "tmdb id from folder"};
    // An id the agent does not know falls through to the title search; any other error is
    // returned, as it does not show that the film is missing.
    if (!base::Is(m.error(), metadata::ErrNotFound)) return std::unexpected(m.error());
  }
  if (title.empty()) return Lookup{std::nullopt, "no title could be parsed"};
  auto found = agent.SearchMovies(ctx, title, year);
  if (!found) return std::unexpected(found.error());
  // The second search drops the year but Pick still applies it. A name saying 2011 can thus find a
  // film listed under 2012, one year off, but not one under 2014.
  if (found->empty() && year > 0) {
    found = agent.SearchMovies(ctx, title, 0);
    if (!found) return std::unexpected(found.error());
  }
  if (auto c = Pick(*found, title, year)) {
    // The search result serves only to choose; the full record is fetched by its id.
    auto m = agent.Movie(ctx, c->id);
    if (!m) return std::unexpected(m.error());
    return Lookup{std::move(*m), fmt::format("searched {}", base::Quote(title))};
  }
  // The year is said only when the name gave one: a name without a year has none to show.
  return Lookup{std::nullopt,
                year > 0 ? fmt::format("no TMDB result for {} ({})", base::Quote(title), year)
                         : fmt::format("no TMDB result for {}", base::Quote(title))};
}

// Reports in two parts: no id with an error means nothing was stored, while an id with an error
// means the film stands but its features or credits are incomplete.
SavedMovie Service::SaveMovie(const base::Context& ctx, std::string_view agent_id,
                              const metadata::Movie& m) {
  store::Movie row = ToStoreMovie(m);
  row.agent = std::string(agent_id);
  auto id = repos_.titles.UpsertMovie(ctx, row);
  if (!id) return SavedMovie{.err = id.error()};
  SavedMovie out{.id = *id};
  // A failure here is noted and the credits are still written, so one error does not cost both.
  if (auto st = repos_.features.UpsertMovieFeatures(ctx, FeaturesOf(*id, m)); !st)
    out.err = st.error();
  // The leading cast and the directors by name, so that search finds the film's people and their
  // pages by name list the film beside the titles their NFO files name.
  std::vector<store::TitleCredit> people;
  // Up to 15 names in the agent's order, more than the 5 that FeaturesOf keeps.
  for (const std::string& name : Head(m.cast, kNamedCast)) {
    people.push_back(store::TitleCredit{.name = name, .department = "Acting"});
  }
  for (const std::string& name : m.directors) {
    people.push_back(
        store::TitleCredit{.name = name, .department = "Directing", .role = "Director"});
  }
  if (auto st = store::ReplaceTitleCredits(ctx, repos_.files.Db(), "movie", *id, people);
      !st && !out.err) {
    // Only the first error is kept, so a features failure is not hidden by a later one from the
    // credits.
    out.err = st.error();
  }
  return out;
}

}  // namespace kavrin::match
