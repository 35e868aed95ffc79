// The subtitle service: the server's one object for subtitles. This side of it lists a file's
// subtitle tracks, summarises them for the file views, reports the service's state, serves a
// track as WebVTT and saved tracks as downloads, chooses the tracks the background extraction
// should work on, and measures and forgets a file's cache folder.
//
// Cache layout: <dir>/<first two characters of the file id>/<file id>/ holds "s<index>.srt" (the
// SRT text of an embedded stream), "s<index>.mks" (the saved original of a picture stream),
// names beginning with "x" (downloaded and sidecar copies) and names beginning with "." (writes
// in progress). A cache file counts only when it is not empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/headroom/headroom.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/subtitle_rows.h"
#include "kavrin/services/subtitles/provider.h"

namespace kavrin::tunnel {
class Hub;
class Worker;
}  // namespace kavrin::tunnel

namespace kavrin::subtitles {

// Why a picture track cannot be read when no connected worker offers recognition.
inline constexpr std::string_view kNoOCRWorker =
    "no worker can read image subtitles yet, install tesseract on a worker";
inline constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

// One entry of a file's track list.
struct Track {
  int64_t index = 0;  // -1 for a downloaded or sidecar track
  std::string name;
  std::string language;
  std::string codec;
  bool text = false;
  bool original = false;  // the saved original of a picture track can be downloaded
  std::string status;     // "ready", "missing", "failed" or "image"
  std::string error;
  std::string source;
  std::string id;
  std::string release;
  bool sdh = false;

  bool operator==(const Track&) const = default;
};
void to_json(nlohmann::json& j, const Track& t);

// The subtitle line of a file view.
struct Summary {
  int64_t tracks = 0;
  bool forced = false;
  bool sdh = false;
  std::string status;  // "ready", "preparing" or empty
  std::string label;

  bool operator==(const Summary&) const = default;
};
void to_json(nlohmann::json& j, const Summary& s);

// The subtitle part of the library status view.
struct Status {
  bool enabled = false;
  std::vector<std::string> languages;
  bool running = false;
  int64_t ready = 0;
  int64_t failed = 0;
  int64_t total = 0;
  std::string note;
};
void to_json(nlohmann::json& j, const Status& s);

// How one worker request of an extraction is going.
struct Progress {
  std::string stage;   // "extracting" (a text track), "saving" (a picture original), "reading"
  std::string worker;  // the worker doing the work
  int64_t bytes = 0;   // written to the destination so far
  double at_s = 0;     // start of the last cue seen, 0 when none or not tracked
};
using ProgressFunc = std::function<void(const Progress&)>;

// The progress of a background job.
struct JobProgress {
  std::string stage;
  int64_t done = 0;
  int64_t total = 0;
  std::string detail;
};
using JobProgressFunc = std::function<void(const JobProgress&)>;

// Whether some connected media worker offers the capability ("ocr"); the tunnel hub answers it.
using WorkerCheck = std::function<bool(std::string_view capability)>;

// The repositories the service reads and writes.
struct Repos {
  store::Files files;
  store::Derived derived;
};

// The results of one provider for one language.
struct ResultGroup {
  std::string provider;
  std::string language;
  std::vector<provider::Result> results;
  bool cached = false;
  base::Time fetched_at{};
  std::string error;
};
void to_json(nlohmann::json& j, const ResultGroup& g);

struct SearchReply {
  std::vector<ResultGroup> groups;
  std::vector<provider::Info> providers;
  std::vector<store::ExternalSubtitle> saved;
};
void to_json(nlohmann::json& j, const SearchReply& r);

inline const base::Sentinel ErrNoProvider{
    "no subtitle provider is set up, sign in to one in Settings > Metadata"};
inline const base::Sentinel ErrResultGone{"that result is no longer cached, search again"};
inline const base::Sentinel ErrNoLanguage{"pick at least one language"};
inline const base::Sentinel ErrUnknownProvider{"unknown subtitle provider"};

// The farm's side of the subtitle work for files of libraries linked to the farm (the background
// jobs service, when a farm coordinator is configured). The service asks it instead of a media
// worker; its answers come back through MarkRequested, FailTrack, FailRequested and Adopt.
class Remote {
 public:
  virtual ~Remote() = default;
  // Some farm worker can recognise picture subtitles in the language (as the track or the
  // settings give it).
  virtual bool CanOCR(const base::Context& ctx, std::string_view language) = 0;
  // The file is served by the farm: its library is linked to a farm library and the file
  // carries a farm file id. Decides farm or media worker for every track of the file.
  virtual bool Linked(const base::Context& ctx, const store::MediaFile& file) = 0;
  // Asks the farm to extract (text track) or recognise (picture track) the track. The request
  // is reported through MarkRequested once the farm holds the work, or through FailTrack.
  virtual base::Status RequestTrack(const base::Context& ctx, const store::MediaFile& file,
                                    int64_t index) = 0;
  // The effective output store of the file's linked library, as the server sees it: the one
  // folder Adopt takes the farm's files from.
  virtual base::Result<std::string> OutputStore(const base::Context& ctx,
                                                const store::MediaFile& file) = 0;
};

class Service {
 public:
  // Creates the cache folder and its parents (0755): "create subtitle cache dir: ..." on
  // failure. The repositories' database and the settings service must outlive the service.
  static base::Result<std::unique_ptr<Service>> New(std::string dir, Repos repos,
                                                    WorkerCheck workers,
                                                    settings::Service* settings);

  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The connected media workers and the gate that steers background work to the quietest one.
  // Set before the service is shared.
  void SetHub(std::shared_ptr<tunnel::Hub> hub) { hub_ = std::move(hub); }
  void SetGate(headroom::Gate* gate) { gate_ = gate; }
  // The farm, for files of linked libraries; set once before the service is shared.
  void SetRemote(std::shared_ptr<Remote> remote) { remote_ = std::move(remote); }
  // The clock that spaces the farm requests of a track (for tests); null: the system clock.
  void SetNow(base::NowFunc now) { now_ = std::move(now); }
  // Cancels the extractions and farm requests that Ensure started and waits for them to end.
  void Close();

  // The track's state for playback: "ready" when its cache file is present, its "failed" row
  // while that is less than an hour old, otherwise "extracting", with an extraction started on a
  // worker unless one runs for the track already; for a file the farm serves, the farm is asked
  // (at most once in 120 s per track), and a text track is extracted on a connected media worker
  // as well. Store read failures are returned.
  base::Result<store::Subtitle> Ensure(const base::Context& ctx, int64_t index,
                                       const store::MediaFile& file);
  // The background job's step for one target ("<file id>:<index>"): nothing when the track is
  // cached, otherwise one extraction, its progress reported as the job's.
  base::Status Extract(const base::Context& ctx, std::string_view target,
                       const JobProgressFunc& report);

  // "ready" when the track's cache file is present, else "failed" when it failed within the
  // hour, else "extracting". Starts nothing.
  std::string State(const base::Context& ctx, std::string_view file_id, int64_t index);
  // The track's cache file as WebVTT; the read error when it cannot be read.
  base::Result<std::string> VTT(std::string_view file_id, int64_t index);

  // The subtitle tracks of the file's media description with their states.
  std::vector<Track> Tracks(const base::Context& ctx, const store::MediaFile& file);
  // None when the file has no subtitle stream or nothing worth a label.
  std::optional<subtitles::Summary> Summary(const store::MediaFile& file);
  subtitles::Status Status();

  // GET of a saved track file by name ("s<index>.srt" or "s<index>.mks"), as a download named
  // after the media file.
  void ServeSaved(base::http::ResponseWriter& w, base::http::Request& r, std::string_view name,
                  const store::MediaFile& file);

  // Tracks that still need extracting, for the background job, read in pages of 200 files from
  // where the scope's last scan stopped, wrapping round once. The candidates found before a
  // read error are kept in out with the error.
  base::Status CandidatesIn(const base::Context& ctx, std::string_view scope,
                            const std::set<std::string>& skip_libraries, int64_t limit,
                            std::vector<store::JobCandidate>* out);
  base::Status Candidates(const base::Context& ctx, const std::set<std::string>& skip_libraries,
                          int64_t limit, std::vector<store::JobCandidate>* out) {
    return CandidatesIn(ctx, "local", skip_libraries, limit, out);
  }
  // The note of the subtitle job while wanted picture tracks wait for a worker that can read
  // them; empty otherwise.
  std::string Waiting();

  // Bytes of the file's cache folder by artifact kind ("subtitle", "external_subtitle").
  std::map<std::string, int64_t> ArtifactSizes(std::string_view file_id);
  // Records the folder's size of that kind in the catalogue; failures are logged.
  void RecordArtifact(const base::Context& ctx, std::string_view file_id, std::string_view kind);
  // Removes the file's cache folder and its artifact records.
  void ForgetFile(std::string_view file_id);

  // --- Downloaded and sidecar subtitles (the catalogue's external subtitle rows).
  // The online subtitle sources; set once before the service is shared.
  void SetProviders(std::shared_ptr<provider::Registry> r) { providers_ = std::move(r); }
  const std::shared_ptr<provider::Registry>& Providers() const { return providers_; }
  // Searches every available provider for the file in the languages (entries may hold several,
  // separated by ","), taking results younger than a day from the cache unless refresh is set.
  // A provider's failure marks its groups and is not cached.
  base::Result<SearchReply> Search(const base::Context& ctx,
                                   const std::vector<std::string>& languages, bool refresh,
                                   const store::MediaFile& file);
  // Downloads a cached search result, checks that it is subtitle text and keeps it.
  base::Result<store::ExternalSubtitle> Fetch(const base::Context& ctx,
                                              const store::MediaFile& file,
                                              std::string_view provider_id,
                                              std::string_view language, std::string_view ref);
  // Removes a downloaded subtitle; false when nothing went (no such row, or a sidecar).
  base::Result<bool> Remove(const base::Context& ctx, std::string_view sub_id,
                            const store::MediaFile& file);
  // The provider's display name, or the id when no provider has it.
  std::string ProviderName(std::string_view id) const;
  // What the providers are asked for the file: its title, ids and hash.
  base::Result<provider::Query> Query(const base::Context& ctx, const store::MediaFile& file);
  // The file hash, read through a media worker with two range reads.
  base::Result<std::string> FileHash(const base::Context& ctx, const store::MediaFile& file);
  // The file's rows by creation time: a sidecar ("local") row always, any other only while its
  // downloaded copy is present.
  base::Result<std::vector<store::ExternalSubtitle>> External(const base::Context& ctx,
                                                              std::string_view file_id);
  // The file's external subtitles as renditions with ids "x<row id>"; a listing failure is
  // logged and gives none. A sidecar is among them only while its state is "ready" (LocalState,
  // which reads one not read yet).
  std::vector<hls::SubtitleTrack> ExternalTracks(const base::Context& ctx,
                                                 std::string_view file_id);
  // A sidecar's state for the track list: "ready" once its copy was read and holds cues,
  // "failed" with what is wrong with it when it holds none, "missing" while no worker read it.
  // The first listing reads it through a media worker.
  std::string LocalState(const base::Context& ctx, const store::MediaFile& file,
                         const store::ExternalSubtitle& row, std::string* error);
  // The external track "x<row id>" as WebVTT: the downloaded copy, or the sidecar's copy, read
  // through a media worker on first use. ErrNotExist for an id that names no such track.
  base::Result<std::string> ExternalVTT(const base::Context& ctx, std::string_view track_id,
                                        const store::MediaFile& file);

  // --- The farm's answers for tracks of linked files.
  // The farm holds the work for the track: its row becomes "extracting".
  base::Status MarkRequested(const base::Context& ctx, std::string_view file_id, int64_t index);
  // The track failed on the farm (or could not be asked for): its row becomes "failed" with the
  // sentence, and the next Ensure may ask again.
  base::Status FailTrack(const base::Context& ctx, std::string_view file_id, int64_t index,
                         std::string_view sentence);
  // Every track of the file still "extracting" becomes "failed" with the sentence.
  base::Status FailRequested(const base::Context& ctx, std::string_view file_id,
                             std::string_view sentence);
  // Takes the farm's SRT file at path (as the server sees it) as the track's cache file and sets
  // the track "ready". Only a regular ".srt" file inside the effective output store of the
  // file's linked library (symbolic links resolved), within 32 MiB, not empty and holding a cue
  // arrow is taken; every refusal leaves the row as it was.
  base::Status Adopt(const base::Context& ctx, std::string_view file_id, int64_t index,
                     std::string_view path);

  std::string Path(std::string_view file_id, int64_t index) const;
  std::string OriginalPath(std::string_view file_id, int64_t index) const;
  // The track's row says "failed", changed less than an hour ago.
  bool RecentlyFailed(const base::Context& ctx, std::string_view file_id, int64_t index);
  // Failed within the hour or extracting for less than 6 hours.
  bool Settled(const base::Context& ctx, std::string_view file_id, int64_t index);
  // Whether a picture track of the file can be recognised, and why not.
  bool CanOCRFor(const base::Context& ctx, const store::MediaFile& file,
                 const media::Stream& stream);
  std::string NoOCRReason(const base::Context& ctx, const store::MediaFile& file,
                          const media::Stream& stream);

 private:
  Service(std::string dir, Repos repos, WorkerCheck workers, settings::Service* settings);
  std::string Folder(std::string_view file_id) const;
  std::vector<Track> EmbeddedTracks(const base::Context& ctx, const store::MediaFile& file);
  // Where a downloaded subtitle and a sidecar's copy are kept.
  std::string ExternalPath(std::string_view file_id, std::string_view sub_id) const;
  std::string LocalPath(const store::ExternalSubtitle& row) const;
  // Copies the sidecar's text from a media worker into its copy at path.
  base::Status FetchLocal(const base::Context& ctx, const std::string& path,
                          const store::MediaFile& file, const store::ExternalSubtitle& row);
  // FetchLocal's reading and check; its content refusals carry ErrBadSidecar.
  base::Status ReadLocal(const base::Context& ctx, const std::string& path,
                         const store::MediaFile& file, const store::ExternalSubtitle& row);
  // The key of a sidecar's version: its row and its file's time.
  std::string LocalKey(const store::ExternalSubtitle& row) const;
  bool CanOCR() const;

  // One extraction per track in the whole server: later callers wait for the running one and
  // read its outcome.
  base::Status ExtractTrack(const base::Context& ctx, int64_t index, const ProgressFunc& report,
                            const store::MediaFile& file);
  base::Result<int64_t> Produce(const base::Context& ctx, int64_t index, const ProgressFunc& report,
                                const store::MediaFile& file);
  base::Result<int64_t> Recognize(const base::Context& ctx, const ProgressFunc& report,
                                  const store::MediaFile& file, const media::Stream& stream);
  base::Result<std::shared_ptr<const tunnel::Worker>> PickWorker(const base::Context& ctx);
  base::Result<std::shared_ptr<const tunnel::Worker>> OCRWorker();

  // Batch extraction: the file's other wanted text tracks that are still missing ride along with
  // a text track's extraction. The bytes stored for the requested track when the batch delivered
  // it; nothing tells the caller to ask for the track on its own.
  std::optional<int64_t> ProduceBatch(const base::Context& ctx, const tunnel::Worker& worker,
                                      int64_t index, const ProgressFunc& report,
                                      const store::MediaFile& file);
  // Registers the sibling tracks a batch takes along as running extractions, in stream order.
  std::vector<int64_t> ClaimSiblings(const base::Context& ctx, int64_t index,
                                     const store::MediaFile& file);
  // Marks the stored siblings "ready" and ends every claim, waking its waiters.
  void ReleaseSiblings(const std::vector<int64_t>& claimed,
                       const std::map<int64_t, int64_t>& stored, std::string_view file_id);

  // The farm hand-off.
  bool LinkedToFarm(const base::Context& ctx, const store::MediaFile& file);
  // The language a picture track is recognised in: the first wanted language for an untagged
  // track, else the track's own.
  std::string OCRLanguage(const media::Stream& stream);
  // The track is a text track and a media worker is connected to extract it.
  bool LocalTextTrack(const store::MediaFile& file, int64_t index);
  // Asks the farm for the track unless it was asked less than 120 s ago.
  void AskRemote(const store::MediaFile& file, int64_t index);
  void Forget(const std::string& key);
  base::Time Now() const { return now_ ? now_() : base::Now(); }

  const std::string dir_;
  Repos repos_;
  const WorkerCheck workers_;
  settings::Service* const settings_;

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> cursor_;  // guarded by mu_
  std::set<std::string> unread_;                            // guarded by mu_
  subtitles::Status status_;                                // guarded by mu_
  // Track key to the signal closed when its extraction ends.
  std::map<std::string, std::shared_ptr<base::Chan<bool>>, std::less<>>
      inflight_;  // guarded by mu_

  // Track key to when the farm was last asked for it.
  std::map<std::string, base::Time, std::less<>> asked_;  // guarded by mu_
  // Sidecars found unreadable as subtitles (LocalKey) to what is wrong with them.
  std::map<std::string, std::string, std::less<>> bad_local_;  // guarded by mu_

  std::shared_ptr<Remote> remote_;
  base::NowFunc now_;
  std::shared_ptr<tunnel::Hub> hub_;
  headroom::Gate* gate_ = nullptr;
  std::shared_ptr<provider::Registry> providers_;
  // The extractions Ensure started: they outlive their request, not the service.
  base::Context tasks_ctx_;
  base::CancelFunc cancel_tasks_;
  base::Tasks tasks_;
};

// The name players see for an external subtitle: "English · Director's cut (Forced)" for a
// sidecar, "English · <provider> (SDH)" for a download.
std::string ExternalName(std::string_view provider_name, const store::ExternalSubtitle& s);
// Subtitle text as stored: without a byte-order mark, re-read as ISO 8859-1 when it is not
// UTF-8; "the provider sent something that isn't a subtitle" without a cue arrow.
base::Result<std::string> NormalizeSRT(std::string data);
inline const base::Sentinel ErrNotSubtitle{"the provider sent something that isn't a subtitle"};
// A sidecar subtitle file that cannot be shown as it is (the error says what is wrong).
inline const base::Sentinel ErrBadSidecar{"the subtitle file cannot be shown"};
// Writes data beside path under a temporary name and moves it into place.
base::Status SaveCopy(const std::string& path, std::string_view data);
// The languages of the entries split at ",", trimmed, lower-cased, as two-letter tags where
// there is one, without "off", empties and repeats.
std::vector<std::string> CleanLanguages(const std::vector<std::string>& entries);
// Equal ignoring case, or the same language tag.
bool SameLanguage(std::string_view a, std::string_view b);

// "<file id>:<index>" to its parts; "bad subtitle target \"...\"" otherwise.
base::Result<std::pair<std::string, int64_t>> ParseTarget(std::string_view target);
// "eng track 3", or "track 3" without a language.
std::string SubtitleLabel(std::string_view language, int64_t index);
// The file exists and is not empty.
bool Exists(const std::string& path);
// The stream carries no language ("" or "und").
bool Untagged(const media::Stream& s);
// The user wants the track: its language is wanted, or it is untagged and some language is.
bool Wanted(const settings::Subtitles& section, const media::Stream& s);
// "1.5 MB", "12 KB", "900 B".
std::string HumanBytes(int64_t n);
// "1:02:05" for 3725.9 seconds.
std::string Clock(double seconds);
// The sentence a job shows for a progress report.
std::string ProgressDetail(const Progress& p);
// The message of a worker's error reply: its JSON "error", else the text trimmed.
std::string WorkerMessage(std::string_view body);

// The sentence for a language no worker can read.
std::string NoOCRFor(std::string_view language);

}  // namespace kavrin::subtitles
