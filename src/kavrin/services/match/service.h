// The matcher: walks the catalogue's files waiting for a match, decides for each which matcher
// applies, stores the result on the file row and reports its progress. It also answers what the
// media API asks about the metadata agent.
//
// One Service is built at start-up and shared by pointer with the match-and-enrich loop and the
// API handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/guide_lookup.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/services/match/guide.h"
#include "kavrin/services/match/names.h"
#include "kavrin/services/metadata/metadata.h"
#include "kavrin/services/metadata/registry.h"
#include "kavrin/services/metadata/sidecar_loader.h"

namespace date {
class time_zone;
}
namespace kavrin::tunnel {
class Hub;
class Worker;
}  // namespace kavrin::tunnel

namespace kavrin::match {

// No usable metadata agent; the media API answers it with 409. Wrapped as "<this>: <reason>".
inline const base::Sentinel ErrNoAgent{"no metadata agent is available for this item"};
// Why a title search cannot be made while titles come from the files themselves.
inline constexpr std::string_view kSearchNeedsKey =
    "searching for a title needs a TMDB key: add yours in Administration, under Server › "
    "Metadata, then search again";
inline constexpr std::string_view kSearchNeedsTMDB =
    "titles come from your local files: choose TMDB as the source of film and TV information in "
    "Administration, under Server › Metadata, to search for a title";
// Matchers that need a media worker fail with this while none is connected.
inline const base::Sentinel ErrNoWorker{"no worker connected"};

// The agent that reads the metadata files beside the media.
inline constexpr std::string_view kLocalAgent = "local";

// The match statuses of a file.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kMatched = "matched";
inline constexpr std::string_view kUnmatched = "unmatched";

// Files read per batch of a pass.
inline constexpr int64_t kBatch = 25;

// How the note of a file listed from the files beside it begins while its library's film
// database cannot answer (no key, or not reachable). Files of local titles are matched again
// once their library's film database can answer; one it did not find keeps its local title and
// a note that begins with kKeptLocally, and is not asked again.
inline constexpr std::string_view kListedLocally = "listed from local files until TMDB answers";
inline constexpr std::string_view kKeptLocally = "listed from local files; TMDB: ";

// Whether a matcher's failure may pass by itself (no worker, the service unreachable, slow, busy
// or failing, or the run cancelled): such a file stays "pending" for a later pass instead of
// becoming "unmatched".
bool Transient(const base::Error& err);

// The title comparison key of every matcher: lower case, only a to z and 0 to 9 kept.
std::string Normalize(std::string_view text);

// The search result that fits a parsed title and year (0: none parsed): the first that agrees on
// both, else the first within a year, else none. Titles agree on their Normalize keys (title or
// original title); years agree within one year; a candidate without a year never agrees with a
// parsed year.
std::optional<metadata::Candidate> Pick(std::span<const metadata::Candidate> candidates,
                                        std::string_view title, int year);

// The search result that fits a parsed series title and year (0: none parsed): the first that
// agrees on both, else the first that agrees on either, else none. Without a year every result
// agrees on the year, so the first one is taken when no title agrees.
std::optional<metadata::Candidate> PickTV(std::span<const metadata::Candidate> candidates,
                                          std::string_view title, int year);

// An agent's date text as a catalogue day; none unless it names a real "YYYY-MM-DD" day.
std::optional<std::string> DayOf(std::string_view date);

// The catalogue film for an agent's film record; the agent is left for the caller to set.
store::Movie ToStoreMovie(const metadata::Movie& m);
// The catalogue series, season and episode for an agent's records; the series' agent is left for
// the caller to set.
store::Show ToStoreShow(const metadata::Show& s);
store::Season ToStoreSeason(std::string_view show_id, const metadata::Season& s);
store::Episode ToStoreEpisode(std::string_view show_id, std::string_view season_id,
                              const metadata::Episode& e);

// What an episode name says, for notes: "aired 2021-03-31" for a dated episode, else "S01E02".
std::string DescribeEpisode(const ParsedEpisode& p);

// The display title of an extra from its path: the file name without its extension and without
// one of the suffixes "-trailer", "-featurette" and the like, "_" and "." read as blanks.
std::string ExtraTitle(std::string_view path);

// The features stored beside a film: 20 keywords and 5 cast members at most, every director and
// suggestion, the collection when there is one.
store::MovieFeatures FeaturesOf(std::string movie_id, const metadata::Movie& m);

// A web video's description made fit for display: trimmed, and when longer than 1200 bytes cut
// there (at a character start), or at its last line break from byte 600 on, and ended with "…".
// None when nothing is left.
std::optional<std::string> Clip(std::string_view text);
// A folder name as a title: "_", "-" and "." read as blanks, each word's first letter upper-case.
std::string FolderTitle(std::string_view name);
// A video's file name as a title: no extension, "_" read as a blank, trimmed.
std::string VideoTitle(std::string_view name);

// What is known of one downloaded web video, from its file name and its ".info.json" sidecar.
struct YtInfo {
  std::string id;
  std::string title;
  std::string description;
  std::string upload_date;  // eight digits, year, month and day
  double duration = 0;      // seconds
  std::string channel;
  std::string channel_id;
  std::string uploader;
};

// What SaveMovie did: the film's id once the film row is stored, and the error of whichever
// write failed (the features' error comes with the id).
struct SavedMovie {
  std::string id;
  std::optional<base::Error> err;
};

// The repositories the matcher reads and writes.
struct Repos {
  store::Files files;
  store::Libraries libraries;
  store::Titles titles;
  store::Features features;
  store::Lookups lookups;
};

// The zone the times in recording names are read in; null or none: UTC.
using ZoneFunc = std::function<const date::time_zone*()>;

class Service {
 public:
  Service(Repos repos, metadata::Registry* agents, progress::Tracker* tracker);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Whether a matching pass is under way.
  bool Running() const;
  // Whether the default agent can be used now, and its description.
  bool Available() const;
  metadata::Info Status() const;
  // Whether local artwork and metadata files are used for the library.
  bool LocalAssets(const store::Library& lib) const;

  // One matching pass over the pending files; returns at once when a pass is already running.
  void MatchPending(const base::Context& ctx);

  // The enrichment passes, run after each match pass: film features, content ratings, title
  // logos and textless posters, series trailers and vote counts, each fetched from the default
  // agent for the titles that lack it, newest first. Each pass runs until its list is empty, a
  // few titles in a row fail or ctx ends; a title that fails is logged and tried first next
  // time, and the pass goes on with the others. Without an available agent or with nothing to
  // do a pass returns at once and leaves no progress task.
  void EnrichMovies(const base::Context& ctx);
  void EnrichCertifications(const base::Context& ctx);
  void EnrichArt(const base::Context& ctx);
  void EnrichShowDetails(const base::Context& ctx);

  // The default agent when it is available, else ErrNoAgent with the agent's reason.
  base::Result<metadata::Agent*> Provider() const;
  // The default agent for a title search: as Provider, and ErrNoAgent with what to do about it
  // when that agent does not look titles up.
  base::Result<metadata::Agent*> SearchAgent() const;
  // Stores the film under the agent id, then its features.
  SavedMovie SaveMovie(const base::Context& ctx, std::string_view agent_id,
                       const metadata::Movie& m);

  // The result of matching one file, and whether the pass should leave the file's library alone
  // for the rest of the pass (its agent cannot be reached now, or its kind of file has no
  // matcher yet). A file left alone stays "pending".
  struct Outcome {
    store::MatchResult result;
    bool skip_library = false;
    bool store = true;  // false: the file is left exactly as it is
    // The agent could not be reached (a failure that may pass): result.note holds the error.
    bool unreached = false;
  };
  Outcome MatchFile(const base::Context& ctx, const store::MediaFile& f);

  // The media workers the web-video and folder-video matchers read the share through.
  void SetWorkers(std::shared_ptr<tunnel::Hub> hub);
  // The guide's series records and the zone of recording times.
  void SetGuide(GuideSource* guide, ZoneFunc zone);

  // Manual matching and refresh, on request tasks. Each but MatchFiles fails with ErrNoAgent (and
  // the agent's reason) before any network call when the default agent is not available.
  base::Result<std::vector<metadata::Candidate>> SearchMovies(const base::Context& ctx,
                                                              std::string_view query, int year);
  base::Result<std::vector<metadata::Candidate>> SearchShows(const base::Context& ctx,
                                                             std::string_view query, int year);
  // Matches the files at once, in order, on a copy of the service with its own per-pass tables,
  // and stores each result. Stops at the first result that cannot be stored: the results so far
  // come back with that error.
  struct MatchedFiles {
    std::vector<store::MatchResult> results;
    std::optional<base::Error> err;
  };
  MatchedFiles MatchFiles(const base::Context& ctx, const std::vector<store::MediaFile>& files);
  // Fetches the title afresh from the default agent. A title without a film-database id gives
  // ErrNoAgent. A series' seasons are refreshed one by one; their failures are joined.
  base::Status RefreshMovie(const base::Context& ctx, const store::Movie& m);
  base::Status RefreshShow(const base::Context& ctx, const store::Show& s);

  // One kick of the match-and-enrich loop: the match pass, then the four enrichment passes in
  // order (features, content ratings, title art, series details).
  void MatchAndEnrich(const base::Context& ctx);

 private:
  struct Lookup {
    std::optional<metadata::Movie> movie;
    std::string note;
  };

  std::optional<store::Library> LibraryFor(const base::Context& ctx, const store::MediaFile& f);
  metadata::Agent* AgentFor(const base::Context& ctx, const store::MediaFile& f);
  Outcome MatchMovie(const base::Context& ctx, const store::MediaFile& f, metadata::Agent& agent);
  base::Result<Lookup> LookupMovie(const base::Context& ctx, metadata::Agent& agent,
                                   const std::string& title, int year, int64_t tmdb_id);
  // Clears the flag and the per-pass tables.
  void EndPass();

  // A series met in this pass: its catalogue id, its id at the agent, the agent that found it
  // and the seasons the agent lists (number and first air year), in the agent's order.
  struct SeasonEntry {
    int number = 0;
    int year = 0;
  };
  // A local series (tmdb_id 0) also carries its folder, and assets is set when the files beside
  // the media are laid over it.
  struct ShowEntry {
    std::string id;
    int64_t tmdb_id = 0;
    metadata::Agent* agent = nullptr;
    std::vector<SeasonEntry> seasons;
    std::string dir;
    bool assets = false;
  };
  struct FoundShow {
    std::optional<metadata::Show> show;
    std::string note;
  };
  struct ShowLookup {
    std::optional<ShowEntry> show;
    std::string note;
  };

  Outcome MatchEpisode(const base::Context& ctx, const store::MediaFile& f, metadata::Agent& agent);
  Outcome MatchExtra(const base::Context& ctx, const store::MediaFile& f);
  base::Result<ShowLookup> LookupShow(const base::Context& ctx, metadata::Agent& agent,
                                      const ParsedEpisode& p);
  base::Result<FoundShow> FindTV(const base::Context& ctx, metadata::Agent& agent,
                                 const ParsedEpisode& p);
  base::Result<std::optional<store::Episode>> EnsureEpisode(const base::Context& ctx,
                                                            const ShowEntry& show,
                                                            const ParsedEpisode& p);
  base::Result<std::optional<store::Episode>> EnsureDatedEpisode(const base::Context& ctx,
                                                                 const ShowEntry& show,
                                                                 std::string_view day);
  base::Status EnsureSeason(const base::Context& ctx, int number, bool force,
                            const ShowEntry& show);
  base::Result<store::Episode> PlaceholderEpisode(const base::Context& ctx, const ShowEntry& show,
                                                  const ParsedEpisode& p);

  // Web videos and folder videos.
  Outcome MatchWebVideo(const base::Context& ctx, const store::MediaFile& f);
  Outcome MatchFolderVideo(const base::Context& ctx, const store::MediaFile& f);
  std::pair<YtInfo, std::string> VideoInfo(const base::Context& ctx, const tunnel::Worker& w,
                                           const store::MediaFile& f);
  base::Result<std::string> WebChannel(const base::Context& ctx, const tunnel::Worker& w,
                                       const std::string& folder,
                                       const std::optional<std::string>& thumb, const YtInfo& info);
  struct ChannelArt {
    std::optional<std::string> poster, banner, overview;
    std::optional<base::Error> gone;  // the channel folder is not on the share
  };
  ChannelArt WebChannelArt(const base::Context& ctx, const tunnel::Worker& w,
                           const std::string& folder);
  base::Result<std::string> FolderCollection(const base::Context& ctx, const tunnel::Worker& w,
                                             const std::string& folder, const std::string& title,
                                             const std::string& video);
  base::Result<int> LocalEpisodeNumber(const base::Context& ctx, std::string_view show_id,
                                       std::string_view season_id, int season, int day_key,
                                       std::string_view source_key);
  store::LocalMetadata Local() const;

  // The local-files agent and the overlays of local files on titles of other agents.
  Outcome MatchLocalMovie(const base::Context& ctx, const store::MediaFile& f);
  Outcome MatchLocalEpisode(const base::Context& ctx, const store::MediaFile& f);
  base::Result<ShowEntry> LookupLocalShow(const base::Context& ctx, const std::string& dir,
                                          const store::MediaFile& f,
                                          const metadata::local::ShowSidecars& sc,
                                          const ParsedEpisode& p);
  base::Result<std::string> EnsureLocalSeason(const base::Context& ctx, const ShowEntry& show,
                                              int season, const std::string& folder,
                                              const metadata::local::ShowSidecars& sc);
  // Whether something was written; a failed write changed nothing.
  base::Result<bool> OverlayMovie(const base::Context& ctx, std::string_view movie_id,
                                  const store::MediaFile& f);
  base::Status OverlayShow(const base::Context& ctx, const ShowEntry& show);
  base::Result<bool> OverlayEpisode(const base::Context& ctx, const store::Episode& e,
                                    const ShowEntry& show, const store::MediaFile& f);
  base::Status SeasonArt(const base::Context& ctx, int season, const std::string& folder,
                         const ShowEntry& show);
  // Records the thumbnail found beside an episode file as the file's own image.
  base::Status KeepThumb(const base::Context& ctx, const store::MediaFile& f,
                         const metadata::local::EpisodeSidecars& sc);
  // Lists a film or an episode from the files beside it while its library's agent cannot answer
  // (why: the reason); a failure that may pass leaves the file waiting.
  Outcome ListLocally(const base::Context& ctx, const store::MediaFile& f, const std::string& why);
  // Matches again, with the film database of their library, the files of local titles in the
  // libraries whose film database can answer now; a file keeps its local title unless the film
  // database finds one.
  // Libraries in unreached were found unreachable in this pass and are not asked again.
  void UpgradeListed(const base::Context& ctx, const std::set<std::string>& unreached);
  // Whether local files are laid over the titles of the file's library.
  bool LocalAssetsFor(const base::Context& ctx, const store::MediaFile& f);

  // A copy for one request: the same store, agents, hub and tracker, new per-pass tables and a
  // loader with an empty cache.
  std::unique_ptr<Service> Copy() const;
  // Stores the title's logo and textless poster, then its content rating.
  base::Status Enrich(const base::Context& ctx, metadata::Agent& agent, std::string_view kind,
                      std::string_view id, int64_t tmdb_id, std::string_view title,
                      std::string_view logo, std::string_view textless);

  // Recordings: episode files whose series the agent does not know, placed by the TV guide.
  store::MatchResult MatchRecording(const base::Context& ctx, const store::MediaFile& f,
                                    const ParsedEpisode& p, store::MatchResult r);
  std::optional<store::TVProgram> ProgramAt(const base::Context& ctx, const std::string& key,
                                            const ParsedEpisode& p);
  base::Result<std::string> RecordingShow(const base::Context& ctx,
                                          const std::optional<store::TVProgram>& program,
                                          const store::MediaFile& f, const ParsedEpisode& p);
  base::Result<std::string> RecordingEpisode(const base::Context& ctx, std::string_view show_id,
                                             const std::optional<store::TVProgram>& timed,
                                             const store::MediaFile& f, const ParsedEpisode& p);

  // One title of an enrichment pass; a title the agent does not know is stored as done.
  base::Status Certify(const base::Context& ctx, metadata::Agent& agent, std::string_view id,
                       std::string_view kind, int64_t tmdb_id, std::string_view title);
  base::Status EnrichMovie(const base::Context& ctx, metadata::Agent& agent, progress::Handle& task,
                           std::string_view id, int64_t tmdb_id, std::string_view title);
  base::Status FetchArt(const base::Context& ctx, metadata::Agent& agent, std::string_view id,
                        std::string_view kind, int64_t tmdb_id, std::string_view title);
  base::Status FetchShowDetails(const base::Context& ctx, metadata::Agent& agent,
                                std::string_view id, int64_t tmdb_id, std::string_view title);

  Repos repos_;
  metadata::Registry* agents_;
  progress::Tracker* tracker_;
  std::shared_ptr<tunnel::Hub> hub_;
  GuideSource* guide_ = nullptr;
  ZoneFunc zone_;
  // The folder listings of the files beside the media, kept for one pass.
  std::unique_ptr<metadata::local::Loader> sidecars_;

  mutable std::mutex mu_;
  bool running_ = false;                        // guarded by mu_
  std::map<std::string, store::Library> libs_;  // guarded by mu_; libraries read this pass
  std::map<std::string, ShowEntry> shows_;      // guarded by mu_; series found this pass
  std::set<std::string> seasons_;               // guarded by mu_; "show id/number" fetched
  // guarded by mu_; shows made without an agent this pass ("youtube:", "folder:" and
  // "recording:" keys) and their catalogue ids
  std::map<std::string, std::string> local_;
};

}  // namespace kavrin::match
