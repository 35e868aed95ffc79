// The playback service: one record, built at start-up and shared by every request, that answers a
// play request from the first question (play information) to the last byte (segments, subtitles
// and the file itself relayed from a media worker).
//
// The neighbours it needs are seen through small interfaces so that the service can run with
// any of them absent: the catalogue (files, keyframes, progress), the connected media workers,
// the now-playing tracker, the subtitle service and the preview service.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/contract/errors.h"
#include "kavrin/data/contract/playback.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/player.h"
#include "kavrin/data/hls/session_spec.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/play_sessions.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/fleet/workers/local_files.h"
#include "media/session/session.h"

namespace kavrin::playback {

inline constexpr std::string_view kPrefix = "/kavrin/v1";

// A file whose media description has no picture stream (or none at all); the media API maps it
// to 409.
using contract::ErrNotProbed;
// A "fresh" value that is not a plain token.
inline const base::Sentinel ErrBadFresh{"invalid fresh value"};

// ---- neighbours ----

// The catalogue operations playback uses.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  // store::ErrNotFound when there is no such file.
  virtual base::Result<store::MediaFile> GetFile(const base::Context& ctx, std::string_view id) = 0;
  // The file as one of the episodes it holds (its episode_id becomes that episode);
  // store::ErrNotFound when it does not hold it. An empty id leaves the file as it is.
  virtual base::Status AsEpisode(const base::Context& ctx, store::MediaFile* f,
                                 std::string_view episode_id);
  virtual base::Status SetKeyframes(const base::Context& ctx, std::string_view id,
                                    const std::vector<double>& times, std::string_view source) = 0;
  // The viewer's watch position of the file's film or episode, in seconds, and whether it is
  // completed; nothing when there is none.
  struct Progress {
    double position_s = 0;
    bool completed = false;
  };
  virtual base::Result<std::optional<Progress>> FileProgress(const base::Context& ctx,
                                                             std::string_view user_id,
                                                             const store::MediaFile& f) = 0;

  // What a play shows beside the stream. A catalogue that keeps none of it answers nothing, and
  // a failed lookup only leaves its part of the play information out.

  // The title, second line and poster of the file; never fails.
  virtual store::PlayableTitle TitleFor(const base::Context& ctx, const store::MediaFile& f);
  // The catalogue item the file belongs to.
  virtual base::Result<std::optional<store::ItemRef>> ItemOf(const base::Context& ctx,
                                                             const store::MediaFile& f);
  // store::ErrNotFound when there is no such title.
  virtual base::Result<store::Movie> GetMovie(const base::Context& ctx, std::string_view id);
  virtual base::Result<store::Episode> GetEpisode(const base::Context& ctx, std::string_view id);
  virtual base::Result<store::Show> GetShow(const base::Context& ctx, std::string_view id);
  // The profile's own up-next preference; none when it keeps none.
  virtual base::Result<std::optional<store::UpNextPreference>> UpNext(const base::Context& ctx,
                                                                      std::string_view user_id);
  // The file's "intro" or "credits" span.
  struct Marker {
    double start_s = 0;
    double end_s = 0;
  };
  virtual base::Result<std::optional<Marker>> MarkerOf(const base::Context& ctx,
                                                       std::string_view kind,
                                                       std::string_view file_id);
  // The file's analysis row (chapters and sheet geometry).
  virtual base::Result<std::optional<store::AnalysisRow>> Analysis(const base::Context& ctx,
                                                                   std::string_view file_id);
  // The editions of the file's title (none with fewer than two).
  virtual base::Result<store::TitleEditionList> TitleEditions(const base::Context& ctx,
                                                              const store::MediaFile& f);
  // Remembers the profile's edition of a title.
  virtual base::Status SetUserEdition(const base::Context& ctx, std::string_view user_id,
                                      std::string_view kind, std::string_view title_id,
                                      std::string_view edition);
  // The series' episodes with a live file in play order, and its live episode files largest
  // first.
  virtual base::Result<std::vector<store::Episode>> ShowEpisodes(const base::Context& ctx,
                                                                 std::string_view show_id);
  virtual base::Result<std::vector<store::MediaFile>> ShowFiles(const base::Context& ctx,
                                                                std::string_view show_id);
};

// One connected media worker: its name, what it advertised, and an HTTP client that reaches its
// routes under base_url.
struct Worker {
  std::string name;
  std::vector<std::string> capabilities;
  std::shared_ptr<base::http::Client> client;
  std::string base_url;
  // Opens a connection to the worker (a stream of its tunnel) for a relay that waits for the
  // answer without a thread; null dials base_url's host over TCP.
  std::function<base::Result<base::net::ConnPtr>()> open;
  bool Has(std::string_view cap) const;
};

using contract::ErrNoWorker;

class Workers {
 public:
  virtual ~Workers() = default;
  // Every live worker, in no fixed order.
  virtual std::vector<Worker> All() = 0;
  // One live worker, or ErrNoWorker.
  virtual base::Result<Worker> Pick() = 0;
  // The live workers that answer and can read the file at path, in the order of choice (by
  // default the one Pick gives).
  virtual std::vector<Worker> For(std::string_view path) {
    (void)path;
    auto w = Pick();
    if (!w) return {};
    return {std::move(*w)};
  }
  // The workers For gives; when no worker is connected at all (the server's own right after it
  // starts), those it gives once one has connected and can read the file, waiting a while for
  // that as the workers allow (by default not at all).
  virtual std::vector<Worker> ForSoon(const base::Context& ctx, std::string_view path) {
    (void)ctx;
    return For(path);
  }
  // A request to w went unanswered: it is chosen after those that answer until it answers again.
  virtual void Unanswered(const Worker& w) { (void)w; }
  // The worker's capability set for the planner (its advertised words, device report and the
  // device the settings want).
  virtual hls::Capabilities CapabilitiesOf(const Worker& w, const settings::Settings& s) = 0;
  // The worker's keyframe times of a file and how they were found.
  virtual base::Result<std::pair<std::vector<double>, std::string>> Keyframes(
      const base::Context& ctx, const Worker& w, std::string_view path) = 0;
};

// One relayed response, for the now-playing tracker.
struct Transfer {
  std::string variant;
  std::string user_agent;
  std::string worker;
  int64_t bytes = 0;
  base::Duration ttfb{};
  base::Duration total{};
};

// A play session as the tracker registers it.
struct PlayStart {
  std::string id;
  std::string user_id;
  store::MediaFile file;
  hls::Manifest manifest;
  std::string mode;
  std::string remote_addr;
  std::string user_agent;
  std::string device;
  std::string player;
  std::string user_name;
  std::string device_id;  // the paired device that opened the session
};

// The now-playing tracker as playback sees it.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual double PressureOf(std::string_view worker) = 0;
  virtual bool Saturated(std::string_view worker) = 0;
  // GPU transcodes running on the worker, when its status is fresh.
  virtual std::optional<int64_t> GPUTranscodes(std::string_view worker) = 0;
  virtual void Start(const PlayStart& p) = 0;
  virtual void Warming(std::string_view session_id, std::string_view worker) = 0;
  virtual void AddTransfer(std::string_view session_id, const Transfer& t) = 0;
};

// The subtitle service as playback sees it.
class Subtitles {
 public:
  virtual ~Subtitles() = default;
  // Downloaded or sidecar tracks of the file (ids beginning with "x").
  virtual std::vector<hls::SubtitleTrack> ExternalTracks(const base::Context& ctx,
                                                         std::string_view file_id) = 0;
  // "ready", "failed", or anything else while an extraction is pending.
  virtual std::string State(const base::Context& ctx, std::string_view file_id,
                            int64_t stream_index) = 0;
  struct Extraction {
    std::string status;
    std::string error;
  };
  virtual base::Result<Extraction> Ensure(const base::Context& ctx, int64_t stream_index,
                                          const store::MediaFile& f) = 0;
  virtual base::Result<std::string> VTT(const base::Context& ctx, std::string_view file_id,
                                        int64_t stream_index) = 0;
  virtual base::Result<std::string> ExternalVTT(const base::Context& ctx, std::string_view id,
                                                const store::MediaFile& f) = 0;
};

// Probes a file that a viewer asked to play, at once rather than in the background pass, and
// records its media description.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual base::Result<media::Info> ProbeNow(const base::Context& ctx,
                                             const store::MediaFile& f) = 0;
};

// How long a play request waits for the probe of an unprobed file.
inline constexpr base::Duration kPlayProbeLimit = std::chrono::seconds(60);

// ---- next episodes ----

// The episode a player should offer next, as the play information ("next") and the series page
// ("next_episode") write it: the episode's own keys, then "file_id", "show_source", and
// "edition", "fallback" and "resume_s" when set.
struct NextEpisode {
  store::Episode episode;
  std::string file_id;
  std::string show_source;
  std::string edition;  // the chosen file's edition, only when the title offers edition options
  bool fallback = false;
  double resume_s = 0;
};
void to_json(nlohmann::ordered_json& j, const NextEpisode& v);

// The episode that follows the current file's episode in the list (specials last), with the
// file of the current file's edition when there is one. None after the last episode and when
// the next episode has no probed file.
std::optional<NextEpisode> ResolveNext(const std::vector<store::Episode>& episodes,
                                       const std::vector<store::MediaFile>& files,
                                       const std::vector<store::EditionOption>& options,
                                       const store::MediaFile& current);

// The episode a profile should watch next when it opens a series: the first in progress (5 s or
// more, not completed), else the first not completed after the last completed one (wrapping),
// else the first playable one. Episodes in play order, files largest first; "show_source" is
// left to the caller.
std::optional<NextEpisode> ResolveNextUp(
    const std::vector<store::Episode>& episodes, const std::vector<store::MediaFile>& files,
    const std::map<std::string, store::WatchProgress>& progress, std::string_view wanted,
    const std::vector<store::EditionOption>& options);

// The files of up to count episodes after the file's, in viewing order: each the next episode's
// file as ResolveNext chooses it without edition options. Never the file itself.
std::vector<std::string> Upcoming(const std::vector<store::Episode>& episodes,
                                  const std::vector<store::MediaFile>& files, int count,
                                  const store::MediaFile& file);

// Asks the background jobs to make the missing trick-play and chapter sheets of the files before
// other work.
class Prioritizer {
 public:
  virtual ~Prioritizer() = default;
  virtual base::Status Prioritize(const base::Context& ctx,
                                  const std::vector<std::string>& file_ids) = 0;
};

// How long the sheet work of one play may take, independent of the request.
inline constexpr base::Duration kPrioritizeLimit = std::chrono::seconds(30);

// ---- the farm playback engine ----

// The farm session client as the farm playback engine uses it.
class FarmSessions {
 public:
  virtual ~FarmSessions() = default;
  // Closes the reader in every farm session that has it.
  virtual base::Status CloseReader(const base::Context& ctx, std::string_view reader) = 0;
  // Places the session or finds its placement; the farm worker that serves it.
  virtual base::Result<std::string> Ensure(const base::Context& ctx,
                                           const salverin::media::session::Open& open) = 0;
  // GET path on the worker that serves the session.
  virtual base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view key,
                                                 std::string_view path,
                                                 const base::http::Header& header) = 0;
  // The farm worker that serves the session now, if it is placed.
  virtual std::optional<std::string> Placement(std::string_view key) = 0;
};

// Maps a file path as the server sees it to the same file as the farm's workers see it.
using ToSalverinFunc =
    std::function<base::Result<std::string>(const base::Context&, std::string_view)>;

// The reader (viewer) of a request: its "s" query value when that is 1 to 128 of ASCII letters,
// digits, "-", "." and "_" not starting with "."; otherwise "anonymous".
std::string ReaderOf(const base::http::Request& r);
// The failure reply of a farm segment: 499 without body when the player went away, the farm
// worker's own status, 503 when no farm worker can take the session now, 504 when the segment
// was late, else 502; the error's text as body.
void WriteSessionError(base::http::ResponseWriter& w, base::http::Request& r,
                       const base::Error& err);

// ---- the service ----

struct Options {
  Catalogue* catalogue = nullptr;                // required
  std::shared_ptr<Workers> workers;              // required
  std::function<settings::Settings()> settings;  // required: the current document
  Tracker* live = nullptr;                       // may be absent
  Subtitles* subtitles = nullptr;                // may be absent
  // Probes an unprobed file a viewer asks for; absent: such a file is ErrNotProbed.
  Prober* prober = nullptr;
  // Hurries the sheets of a played file and its coming episodes; both may be absent.
  Prioritizer* jobs = nullptr;
  std::function<void(const std::vector<std::string>&)> warm_sheets;  // the preview service's Warm
  std::string mirror;      // direct-play mirror base URL; empty: none
  std::string mirror_key;  // signs the mirror's URLs (raw bytes); required with a mirror
  base::NowFunc now;       // null: the system clock
  // Cryptographically strong play-session ids; null: 12 random bytes as hex.
  std::function<std::string()> new_id;
  // The master playlist's I-frame stream line of a file for the playlist at uri, or empty while
  // its I-frame track is still being built; null: master playlists carry no I-frame line.
  std::function<std::string(const base::Context&, std::string_view file_id, std::string_view uri)>
      iframes;
  // How many relays may wait on one worker at once (see WaitingRelays); 0: kMaxWaitingRelays.
  int max_waiting_relays = 0;
  // The media workers of this computer that hand over the files of direct play, which the
  // server then sends itself (any other worker's bytes are relayed); may be absent.
  workers::LocalFiles* local_files = nullptr;
};

// A household plays a few films and fetches a few segments ahead for each; a worker with this
// many relays waiting on it has stopped answering.
inline constexpr int kMaxWaitingRelays = 32;

class WaitingRelays;
class WaitingPlace;
struct RelayPlan;
struct HandedPlay;
struct HeldPlay;

// A subtitle rendition offered to a player, with "ready" or "preparing".
struct OfferedSubtitle {
  hls::SubtitleTrack track;
  std::string status;
};

class Service {
 public:
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The folder-rescan hook (library id, file path); may be unset.
  void SetRescan(std::function<void(std::string_view, std::string_view)> fn);

  // ---- ladder ----
  // The file, when its description has a picture stream; ErrNotProbed otherwise.
  base::Result<store::MediaFile> ProbedFile(const base::Context& ctx, std::string_view id);
  media::Info Labelled(const store::MediaFile& f, const settings::Settings& s) const;
  hls::Manifest Ladder(const media::Info& labelled, const settings::Settings& s);
  // The full ladder of the file, downloaded subtitles after the embedded ones.
  hls::Manifest FileManifest(const base::Context& ctx, const store::MediaFile& f);
  hls::Manifest FileManifest(const base::Context& ctx, const store::MediaFile& f,
                             const settings::Settings& s);
  hls::Manifest ForPlayer(const hls::Player* p, std::string_view session_id,
                          const hls::Manifest& full);
  bool WithoutGPU(std::string_view session_id);
  bool GPUFull();
  std::vector<OfferedSubtitle> OfferedSubtitles(const base::Context& ctx, std::string_view file_id,
                                                const std::vector<hls::SubtitleTrack>& subs);
  std::string SubtitleState(const base::Context& ctx, std::string_view file_id, int64_t index);
  bool SpatialOffered(const hls::Player* p, const hls::Manifest& full, const hls::Manifest& ladder);

  // ---- sessions ----
  base::Result<hls::SessionSpec> SessionSpec(const base::Context& ctx, store::MediaFile& f,
                                             std::string_view rendition, std::string_view fresh);
  // The same with the file's ladder planned under the settings s already.
  base::Result<hls::SessionSpec> SessionSpec(const base::Context& ctx, store::MediaFile& f,
                                             const hls::Manifest& ladder,
                                             const settings::Settings& s,
                                             std::string_view rendition, std::string_view fresh);
  // The file's keyframe times: the stored ones, else read through a worker once and stored.
  base::Result<std::vector<double>> Keyframes(const base::Context& ctx, store::MediaFile& f);
  base::Status EnsureSession(const base::Context& ctx, const Worker& w, bool force,
                             const hls::SessionSpec& spec);

  // ---- farm playback engine ----
  // Serves segments of renditions without spatial audio from farm sessions; call before any
  // request is served.
  void SetFarm(std::shared_ptr<FarmSessions> sessions, ToSalverinFunc to_salverin);
  bool FarmEngine() const { return farm_ != nullptr; }
  // The farm's open request of one rendition, starting at the segment's boundary.
  base::Result<salverin::media::session::Open> SalverinOpen(const base::Context& ctx,
                                                            const hls::SessionSpec& spec,
                                                            std::string_view rendition,
                                                            std::string_view reader, int64_t index);
  // Serves the segment from a farm session; false, with nothing written, when no farm worker
  // can take the session, which then stays on the server's own workers.
  bool ServeSalverinSegment(base::http::ResponseWriter& w, base::http::Request& r,
                            const store::MediaFile& f, const hls::SessionSpec& spec,
                            std::string_view rendition, std::string_view name);
  // Whether the session (a rendition's session id) fell back to the server's own workers.
  bool PlaysLocally(std::string_view session_id);
  // Tells the farm a viewer has gone; a failure is only logged.
  void CloseReader(const base::Context& ctx, std::string_view reader);

  // ---- relay ----
  base::Result<Worker> WorkerFor(const hls::SessionSpec& spec);
  void Observe(std::string_view worker, base::Duration d);
  std::optional<double> Latency(std::string_view worker);
  // The relays that wait on the named worker now (made on first use).
  std::shared_ptr<WaitingRelays> WaitingOn(std::string_view worker);
  // Relays r's request to path on w; its body counts itself in waiting while it waits.
  base::Result<base::http::Response> Forward(base::http::Request& r, const Worker& w,
                                             std::string_view path,
                                             std::shared_ptr<WaitingRelays> waiting);
  // The plan of a relay of r's request to path on w that waits without a thread (RelayParked);
  // it holds place until the answer begins.
  RelayPlan PlanRelay(base::http::Request& r, const Worker& w, std::string_view path,
                      std::shared_ptr<WaitingRelays> waiting, std::unique_ptr<WaitingPlace> place);
  void FileMissing(const store::MediaFile& f);

  // ---- byte path ----
  void ServeSegment(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id,
                    std::string_view variant, std::string_view name);
  void ServeSubtitle(base::http::ResponseWriter& w, base::http::Request& r,
                     std::string_view file_id, std::string_view track);
  void ServeFile(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id);
  // ServeFile; moved: the file was asked for at another path before, which the worker did not
  // find (it is asked for no more than once again).
  void ServeFileFrom(base::http::ResponseWriter& w, base::http::Request& r,
                     std::string_view file_id, bool moved);
  // Direct play through the relay: the worker's file route answers and its bytes are relayed.
  // place: the request's place among those waiting on the first candidate when it has one.
  void RelayFile(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id,
                 std::shared_ptr<const store::MediaFile> file,
                 std::shared_ptr<std::vector<Worker>> candidates,
                 std::unique_ptr<WaitingPlace> place);
  // Direct play of a file that the worker of this computer was asked to hand over: waits for its
  // answer (parked, without a thread, once it is not there at once), then sends the file itself,
  // passes on the worker's refusal, or relays the bytes where no answer came in time.
  void AwaitHandedFile(base::http::ResponseWriter& w, base::http::Request& r,
                       std::shared_ptr<HandedPlay> play);
  // The file direct play relays, as the catalogue gave it at most kKeptFileLife ago; a file the
  // worker does not find is forgotten and read again (ServeFile).
  base::Result<std::shared_ptr<const store::MediaFile>> DirectFile(const base::Context& ctx,
                                                                   std::string_view id);
  std::shared_ptr<const store::MediaFile> KeptFile(std::string_view id);
  void KeepFile(std::string_view id, std::shared_ptr<const store::MediaFile> f);
  void ForgetFile(std::string_view id);
  // A direct play's session keeps reading the file it opened first, whatever becomes of the
  // file on disk meanwhile (the farm puts a converted film in its place and moves the original
  // away): the play of the file and the request's "s" session, which the play holds until it has
  // been idle for kHeldIdle or held for kHeldLife (at most kMaxHeld plays at once: the one idle
  // longest goes first). Empty: the request names no session, and holds nothing.
  static std::string HeldKey(std::string_view file_id, const base::http::Request& r);
  std::shared_ptr<HeldPlay> HeldFor(std::string_view key);
  // Holds play for key unless the session holds one already; the one the session holds now.
  std::shared_ptr<HeldPlay> Hold(std::string_view key, std::shared_ptr<HeldPlay> play);
  void Unhold(std::string_view key);
  // Lets go of the plays idle or held too long (which a task does every kHeldSweep as well).
  void SweepHeld();
  size_t HeldPlays();
  // Starts the warm-up of a new HLS play that starts at start_s seconds (its resume position,
  // else 0); returns at once.
  void Warm(std::string_view session_id, const store::MediaFile& f, const hls::Manifest& ladder,
            double start_s = 0);
  // Waits for the warm-ups still running (for tests and the end of the run).
  void WaitWarmups();

  // ---- playlists ----
  base::Result<std::string> Master(const base::Context& ctx, std::string_view file_id,
                                   std::string_view quality, std::string_view session_id,
                                   std::string_view audio, std::string_view subtitle,
                                   const hls::Player* p);
  base::Result<std::string> MediaPlaylist(const base::Context& ctx, std::string_view file_id,
                                          std::string_view name, std::string_view session_id,
                                          std::string_view fresh);

  // ---- play information ----
  struct Viewer {
    std::string user_id;
    std::string remote_addr;
    std::string user_agent;
    std::string device;
    std::optional<hls::Player> player;
    std::string user_name;
    std::string device_id;
    std::optional<double> start_s;  // where the player starts; absent: the resume position
    std::string episode_id;         // the episode of the file that is played; empty: its own
  };
  // The reply as ordered JSON text.
  base::Result<std::string> Info(const base::Context& ctx, std::string_view file_id,
                                 std::string_view source, const Viewer& v);
  double ResumePosition(const base::Context& ctx, std::string_view user_id,
                        const store::MediaFile& f);
  // The episode after the file's, for the profile.
  std::optional<NextEpisode> Next(const base::Context& ctx, std::string_view user_id,
                                  const std::vector<store::EditionOption>& options,
                                  const store::MediaFile& f);
  // The files of up to count episodes after the file's; empty for anything but an episode and
  // on any lookup failure.
  std::vector<std::string> Upcoming(const base::Context& ctx, int count, const store::MediaFile& f);
  // Starts a task that warms and hurries the sheets of the file and its next three episodes;
  // returns at once.
  void Prioritize(const store::MediaFile& f);
  // Waits for the prioritising tasks still running (for tests and the end of the run).
  void WaitPrioritizing();

 private:
  struct Placement {
    std::string worker;
    base::Time at{};
    hls::Transcode transcode;
    // The whole description the worker was given: a file replaced under the session (a new
    // path, container, codecs or cuts) describes another session, which the worker is given
    // again.
    std::string described;
  };
  struct PictureChoice {
    bool without_gpu = false;
    base::Time at{};
  };
  base::Time Now() const { return now_(); }
  // The file's edition label (with two or more editions; remembered as the profile's choice
  // unless the play comes from up-next or continue-watching) and the next episode.
  struct EditionChoice {
    std::string label;
    std::optional<NextEpisode> next;
  };
  EditionChoice Editions(const base::Context& ctx, std::string_view user_id,
                         std::string_view source, const store::MediaFile& f);
  void WarmTask(const std::string& session, const store::MediaFile& file,
                const std::vector<std::string>& ids, double start_s);
  // Gives an unprobed file its media description through the prober, one probe at a time per
  // file, each bounded by kPlayProbeLimit; a file probed meanwhile is read anew instead.
  base::Status ProbeForPlay(const base::Context& ctx, store::MediaFile& f);
  // Keyframes' reading under the file's slot: what another request stored meanwhile, else the
  // worker's reading.
  base::Result<std::vector<double>> ReadKeyframes(const base::Context& ctx, store::MediaFile& f);
  // Sends the file the worker of this computer handed over (for path, with the version etag).
  void SendLocal(base::http::ResponseWriter& w, base::http::Request& r,
                 std::shared_ptr<workers::LocalFile> f, const std::string& worker,
                 const std::string& path, const std::string& etag,
                 std::chrono::steady_clock::time_point start);

  Options opts_;
  base::NowFunc now_;

  std::mutex mu_;  // guards every map below and rescan_
  std::map<std::string, Placement, std::less<>> ensured_;
  std::map<std::string, base::Time, std::less<>> warmed_;
  std::map<std::string, double, std::less<>> latency_;
  std::map<std::string, std::shared_ptr<WaitingRelays>, std::less<>> waiting_;
  std::function<void(std::string_view, std::string_view)> rescan_;
  std::map<std::string, base::Time, std::less<>> rescanned_;
  std::map<std::string, PictureChoice, std::less<>> pictures_;
  // The probe running for a play, by file id; its holder is the one prober of the file.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> probing_;
  // The files described again for their HDR10 light levels while the server runs (at most
  // kMaxRelit; forgetting them only lets a play ask once more).
  std::set<std::string, std::less<>> relit_;
  static constexpr size_t kMaxRelit = 4096;
  // The keyframe reading running for a play, by file id, the same way.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> keyframing_;

  // The files direct play read from the catalogue lately, by id (see DirectFile): at most
  // kMaxKeptFiles of them, each for kKeptFileLife.
  static constexpr base::Duration kKeptFileLife = std::chrono::seconds(10);
  static constexpr size_t kMaxKeptFiles = 1024;
  struct Kept {
    std::shared_ptr<const store::MediaFile> file;
    base::Time at{};
  };
  std::mutex files_mu_;
  std::map<std::string, Kept, std::less<>> kept_files_;

  // The direct plays' sessions and the files they read (see HeldKey).
  static constexpr base::Duration kHeldIdle = std::chrono::minutes(30);
  static constexpr base::Duration kHeldLife = std::chrono::hours(6);
  static constexpr base::Duration kHeldSweep = std::chrono::seconds(30);
  static constexpr size_t kMaxHeld = 64;
  std::mutex held_mu_;
  std::map<std::string, std::shared_ptr<HeldPlay>, std::less<>> held_;
  bool sweeping_ = false;  // the sweeping task runs (started with the first play held)
  base::Tasks sweeper_;

  // The farm playback engine; both absent unless it is in use.
  std::shared_ptr<FarmSessions> farm_;
  ToSalverinFunc to_salverin_;
  // The sessions no farm worker could take: their segments all come from the server's own
  // workers, so that one stream never mixes two encoders.
  std::mutex local_mu_;
  std::set<std::string, std::less<>> local_sessions_;

  // Ends the warm-ups still running when the service goes away.
  base::Context life_;
  base::CancelFunc stop_;
  base::Tasks warmups_;
  base::Tasks prioritizing_;
};

// ---- URL builders ----
std::string DirectURL(std::string_view query, const store::MediaFile& f);
std::string MirrorURL(std::string_view base, std::string_view folder, std::string_view path);
std::string MasterQuery(std::string_view session_id, const hls::Player* p);

// ---- direct-play mirror signatures ----
//
// The mirror is a plain web server on the household's network that serves the media folders
// under <mirror>/media/. The redirects to it carry "?exp=<unix seconds>&sig=<hex>", where sig is
// the lower-case hexadecimal HMAC-SHA-256, under the mirror key, of exp as written, a line feed,
// and the URL's path after the mirror's base address (from "/media/" on, exactly as written,
// percent escapes included). The mirror refuses with 403 a request whose signature is missing,
// does not match, or whose exp has passed; CheckMirrorURL is that check.

// How long a signed mirror URL stays good: long enough for a whole film with pauses.
inline constexpr base::Duration kMirrorURLLife = std::chrono::hours(6);
// The key file in the data folder: 32 random bytes, mode 0600, made on first use.
inline constexpr std::string_view kMirrorKeyFile = "mirror.key";
// A mirror request without a good, unexpired signature.
inline const base::Sentinel ErrMirrorDenied{"mirror request refused"};

// The mirror key of the data folder, created when it does not exist yet.
base::Result<std::string> LoadMirrorKey(std::string_view data_dir);
// MirrorURL(base, folder, path) with the signature of a URL good until exp.
std::string SignedMirrorURL(std::string_view base, std::string_view folder, std::string_view path,
                            std::string_view key, base::Time exp);
// The mirror's check of one request: path is the request's path after the mirror's base
// address, as sent; query its raw query. ErrMirrorDenied when refused.
base::Status CheckMirrorURL(std::string_view key, std::string_view path, std::string_view query,
                            base::Time now);
std::string StreamQuery(std::string_view session_id, std::string_view fresh);
// Path-segment escaping of the URLs handed to players.
std::string EscapeSegment(std::string_view s);
// The last element of a "/"-separated path.
std::string BaseName(std::string_view path);
// Whether a "fresh" value is acceptable: 1 to 32 of [A-Za-z0-9_-], not starting with ".".
bool ValidFresh(std::string_view fresh);

// ---- failure replies ----
// A plain-text error with the status its error maps to.
int StatusOf(const base::Error& err);
void WriteError(base::http::ResponseWriter& w, const base::Error& err);
// 499 without body when the player already went away, else WriteError.
void WriteForwardError(base::http::ResponseWriter& w, base::http::Request& r,
                       const base::Error& err);
// 503 ErrWorkerBusy with a Retry-After: a relay refused at once because its worker does not
// answer the relays already waiting on it.
void WriteWorkerBusy(base::http::ResponseWriter& w);
// Copies the response's relayable headers, status and body; the body bytes written.
int64_t Relay(base::http::ResponseWriter& w, base::http::Response& resp);
bool MissingFileError(const base::Error& err);
// Whether the worker can make what the session description encodes.
bool CanEncode(const Worker& w, const hls::SessionSpec& spec);

}  // namespace kavrin::playback
