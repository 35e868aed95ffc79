// The session engine of a farm worker: every streaming session the coordinator placed on this
// worker, for every client, admitted against its signed grant, and the segment cache of
// on-demand sessions in a folder that survives a restart.
//
// Cache layout, inside the dedicated cache folder (the "cache" folder of the configured session
// folder, marked by kCacheMarker; the engine deletes nothing outside it):
//   <client>/<key>/open.json        the session's open without reader and start position
//   <client>/<key>/<track>/init.mp4 the track's initialisation segment
//   <client>/<key>/<track>/run-001/ one folder per segmenting run, holding seg<N>.m4s
// Client names, keys and track ids follow the contract's name rule, so each is one safe folder
// name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "base/time.h"
#include "media/engine/admission.h"
#include "media/engine/live.h"
#include "media/engine/record.h"
#include "media/engine/tuners.h"
#include "media/ffexec/ffexec.h"
#include "media/hwaccel/hwaccel.h"
#include "media/session/session.h"
#include "media/slots/slots.h"
#include "media/stream/vod.h"

namespace salverin::media::engine {

// A request the client got wrong; answered 400.
inline const base::Sentinel ErrInvalid{"invalid session request"};

// The folder inside the session folder that holds the cache, and the file that marks it.
inline constexpr std::string_view kCacheFolder = "cache";
inline constexpr std::string_view kCacheMarker = ".salverin-session-cache";

// How long a warm-up may take.
inline constexpr base::Duration kWarmTimeout = std::chrono::seconds(60);

using Logger = ffexec::Logger;

// Checks a grant's signature; an error refuses the grant.
using GrantCheck = std::function<base::Status(const session::Grant&)>;

class Manager;
class VODSession;
class RunHost;
struct Run;

// A file session: the bytes of one file on this worker, read with ranges. `key` and `path` are
// fixed; the rest is guarded by `mu`.
struct FileSession {
  std::string key;
  std::string path;  // as the open gave it
  std::mutex mu;
  base::Time expires{};                       // latest grant expiry seen
  std::map<std::string, base::Time> readers;  // reader -> last served
  base::Time last_access{};
};

// The open file of a file session, for one request. Reads refresh the session's access (and
// the reader's) at most once a second, the first read always; closed when destroyed.
class File final : public base::http::ContentSource {
 public:
  File(int fd, int64_t size, std::string name, base::Time mod_time, std::shared_ptr<FileSession> s,
       std::string reader);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int64_t Size() const override { return size_; }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  // The base name of the path and the modification time when it was opened.
  const std::string& Name() const { return name_; }
  base::Time ModTime() const { return mod_time_; }
  void Close();
  // Makes reads refresh the session and the reader.
  void Attach(std::shared_ptr<FileSession> s, std::string reader);

 private:
  int fd_;
  int64_t size_;
  std::string name_;
  base::Time mod_time_;
  std::shared_ptr<FileSession> s_;
  std::string reader_;
  base::Time touched_{};
};

// The media type of a file session's file, by its name's extension.
std::string ContentType(std::string_view name);

// How often an open file refreshes its session, and how long a file reader stays listed
// without being served.
inline constexpr base::Duration kFileRefresh = std::chrono::seconds(1);
inline constexpr base::Duration kFileReaderIdle = std::chrono::minutes(10);
// The most a request body of the session API may hold, and how long a segment request waits.
inline constexpr int64_t kMaxBody = int64_t{8} << 20;
inline constexpr base::Duration kSegmentWait = std::chrono::seconds(90);
// Readers served within this window count as viewers; an on-demand reader not served for
// kReaderIdle is closed by the housekeeping, which sweeps every kSweepEvery.
inline constexpr base::Duration kViewerWindow = std::chrono::seconds(15);
inline constexpr base::Duration kReaderIdle = std::chrono::minutes(10);
inline constexpr base::Duration kSweepEvery = std::chrono::seconds(30);
// The most session keys a load report lists.
inline constexpr size_t kMaxCached = 1024;

// One track of an on-demand session. `spec`, `vod` and `dir` are fixed once the session is
// published; `runs` and `init_path` are guarded by the session's lock.
struct Track {
  session::Track spec;
  stream::VOD vod;
  std::string dir;
  int runs = 0;           // the highest run number already used in the folder
  std::string init_path;  // the track's own init.mp4 once it exists
  // What makes the track's initialisation segment besides the encoder, and the encoder label its
  // runs get when nothing is busy: an init store that shares segments across sessions keys them
  // by these (empty init_key: not shared).
  std::string init_key;
  std::string init_encoder;
  // The track's runs with the readers attached to each, and each reader's run.
  std::map<std::shared_ptr<Run>, std::set<std::string>> procs;
  // The short run that makes the initialisation segment of a track whose video is encoded,
  // asked for before any run made one; no reader is attached to it.
  std::shared_ptr<Run> header;
  int headers = 0;  // the highest header run number already used
  std::map<std::string, std::shared_ptr<Run>> by_reader;
};

// Waits for what a call began to stop; called once no lock is held.
using Waiter = std::function<void()>;

// What makes a track's segments: the on-demand runs. Segment and Init are called without the
// session's lock once the cache could not answer; CloseReader and DropAll with it held: they
// begin to stop runs and give back the wait for their processes.
class SegmentRuns {
 public:
  virtual ~SegmentRuns() = default;
  virtual base::Result<std::string> Segment(const base::Context& ctx, VODSession& s, Track& t,
                                            int64_t index, const std::string& reader) = 0;
  virtual base::Result<std::string> Init(const base::Context& ctx, VODSession& s, Track& t,
                                         const std::string& reader, int64_t index) = 0;
  // Detaches the reader from its runs.
  virtual Waiter CloseReader(VODSession& s, const std::string& reader) = 0;
  // Stops every run of every track of the session.
  virtual Waiter DropAll(VODSession& s) = 0;
  // Stops the runs that have ended or that no reader asked anything of since the cut-off;
  // `stopped` gets how many. Runs that cannot idle stop nothing.
  virtual Waiter StopIdle(VODSession& /*s*/, base::Time /*cutoff*/, int& stopped) {
    stopped = 0;
    return {};
  }
};

struct Config {
  std::string ffmpeg_bin;
  // The session folder; created at start. The cache lives in its "cache" folder.
  std::string dir;
  std::string worker_id;
  std::vector<hwaccel::Device> nodes;  // hardware encoders usable by sessions
  bool tone_map_simd = false;
  slots::Ledger ledger;
  // Checks a grant's signature; without one no grant is accepted.
  GrantCheck verify;
  std::function<std::vector<std::string>()> media_roots;
  // Why the media root holding a recording's path cannot take it, or empty when it can; a
  // recording it refuses is not placed on this worker. Empty: every media root can.
  std::function<std::string(const std::string& root)> record_root;
  Logger logger;                  // empty: discard
  base::Duration keep{};          // default 1 h
  int64_t keep_bytes = 0;         // default 16 GiB
  base::Duration evict_after{};   // default 15 min
  base::Duration process_idle{};  // default 2 min
  // What makes the segments; empty: ffmpeg runs (NewFFmpegRuns).
  std::shared_ptr<SegmentRuns> runs;
  // A recording's wait before it tries the tuner again, and how long a capture's read may wait
  // for data (defaults kRecordRetry and kRecordStall).
  base::Duration record_retry{};
  base::Duration record_stall{};
};

// An on-demand session. Its tracks are fixed before it is published and read without the lock;
// everything else is guarded by `mu`.
class VODSession {
 public:
  Manager* m = nullptr;
  RunHost* host = nullptr;  // what its runs are started with
  std::string client;
  std::string key;
  std::string spec;  // canonical open without reader, start position and tuners
  std::string dir;
  session::Open open;
  std::mutex mu;
  std::map<std::string, std::unique_ptr<engine::Track>> tracks;
  std::map<std::string, base::Time> readers;  // reader -> last served
  std::map<std::string, double> starts;       // reader -> last asked start position
  int64_t bytes = 0;
  base::Time expires{};  // latest grant expiry seen; zero for an adopted session
  base::Time last_access{};
  bool gone = false;

  // The finished segment's path: from the cache, else from the runs.
  base::Result<std::string> Segment(const base::Context& ctx, const std::string& track,
                                    int64_t index, const std::string& reader);
  // The track's initialisation segment: the cached one, else from the run serving index.
  base::Result<std::string> Init(const base::Context& ctx, const std::string& track,
                                 const std::string& reader, int64_t index);
  // A ready segment of the index in any run folder of the track, the last-sorting folder
  // first; empty when none.
  std::string Existing(const engine::Track& t, int64_t index) const;
  // With the lock held: refuses a session whose grant has expired (or an adopted one not
  // prepared again), and notes the access and the reader.
  base::Status Touch(const std::string& reader);
};

// The grant check of a worker whose credential has this authority bundle: the signature over
// the grant's payload must be the authority's. When no check can be built from the bundle, one
// that refuses every grant (logged at error level); without a credential (null), none, so that
// the engine accepts no grant.
GrantCheck GrantVerifier(const std::string* authority_pem, const Logger& log);

// The segment runs of ffmpeg (runs.h).
std::shared_ptr<SegmentRuns> NewFFmpegRuns();

// The session folder the agent uses: the configured one, else "sessions" of the work folder,
// else a folder private to this user (under XDG_RUNTIME_DIR when that is the user's own, else a
// fresh one made by mkdtemp in the temporary folder).
base::Result<std::string> SessionDir(const std::string& configured, const std::string& work_dir);

// The segmenting input of a track: its source, boundaries, streams and encoder settings (the
// pacing setting stays with the track).
stream::VOD VODFromTrack(const session::Track& t);

// A file made by a child process is ready when it exists and is not empty.
bool FileReady(const std::string& path);

// The index of the segment holding a position: the largest i whose boundary is at most it.
int64_t SegmentAt(const std::vector<double>& boundaries, double position);

// What a change under the manager's lock leaves for after it: runs to wait for, then folders
// (moved aside inside the cache) to delete.
struct Cleanup {
  std::vector<Waiter> waits;
  std::vector<std::string> trash;
  void Run();
};

class Manager {
 public:
  // Applies the defaults, creates the folder and its marked cache folder, and adopts the
  // sessions cached there. Fails with "session directory: ..." when the folder cannot be used.
  static base::Result<std::unique_ptr<Manager>> New(Config cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetLimits(int hardware, int software);
  // Replaces the tuners this worker was given: each address normalised, the ones that do not
  // normalise and repeats dropped, the order kept.
  void SetTuners(const std::vector<std::string>& tuners);
  std::vector<std::string> Tuners();
  // The open's tuners that this worker was given: normalised, each once, in the open's order.
  std::vector<std::string> LiveTuners(const session::Open& open);
  // The tuners a request's "tuner" values name, normalised, each once, in their order; all of
  // the worker's when it names none. Fails for a value that does not normalise (ErrInvalid) or
  // that the worker was not given, and when it names none and the worker has none (ErrNotFound).
  base::Result<std::vector<std::string>> RequestTuners(const base::http::Values& query);
  // The lineups of tuner lists, shared by live sessions, recordings and the tuner routes.
  Lineups& LineupCache() { return lineups_; }

  // Every session of every client: the most recently used first.
  session::Status Status();
  // The readers served within kViewerWindow, over all sessions (a reader counts once per
  // session it reads).
  int64_t Viewers();
  bool Watching() { return Viewers() > 0; }
  // Fills the engine's part of the load report: kinds, cached keys, counts and cache bytes.
  void Report(session::Report& r);
  // One housekeeping pass: idle file readers and sessions, idle on-demand readers and runs,
  // on-demand sessions unused for longer than `keep`, then eviction of the least recently used
  // sessions idle for longer than `evict_after` while the caches exceed `keep_bytes`.
  void Sweep(base::Time now);
  // Sweeps at once and every kSweepEvery until ctx ends, then closes the engine.
  void Janitor(const base::Context& ctx);
  // The on-demand caches' total size at the last sweep.
  int64_t CacheBytes();
  // Opens, renews or replaces the session the open describes, once its grant is checked.
  base::Status Prepare(const std::string& client, const session::Prepare& p);
  base::Result<std::string> Segment(const base::Context& ctx, const std::string& client,
                                    const std::string& key, const std::string& track, int64_t index,
                                    const std::string& reader);
  base::Result<std::string> Init(const base::Context& ctx, const std::string& client,
                                 const std::string& key, const std::string& track,
                                 const std::string& reader);
  base::Status MoveReader(const std::string& client, const std::string& key,
                          const std::string& reader, double start_s);
  base::Status CloseReader(const std::string& client, const std::string& key,
                           const std::string& reader);
  // Stops the warm-ups and every run, and waits for the warm-ups; the cache stays.
  void Close();

  // The session API of one client: every operation is scoped to that client's sessions. The
  // manager must outlive the handler.
  base::http::Handler Handler(const std::string& client);
  // Opens the file of the client's file session for one request by the reader (may be empty).
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& client, const std::string& key,
                                               const std::string& reader);
  // The client's file session under the key, or null.
  std::shared_ptr<FileSession> FileSessionOf(const std::string& client, const std::string& key);
  // True when the client has a file session under the key.
  bool HasFile(const std::string& client, const std::string& key);
  // Forgets a reader of a file session; false when there is no file session under the key.
  bool CloseFileReader(const std::string& client, const std::string& key,
                       const std::string& reader);
  // The file sessions' housekeeping step: forgets idle readers and sessions unused for longer
  // than `keep`. Takes the manager's lock (SweepFilesHeld: with it held).
  void SweepFiles(base::Time now);

  // Live sessions (live.cpp). A live file is "index.m3u8", which starts the stream when none
  // runs and waits until it is ready, a rung playlist "v<i>.m3u8" or a segment "v<i>_s<n>.ts".
  base::Result<LiveAnswer> LiveFile(const base::Context& ctx, const std::string& client,
                                    const std::string& key, const std::string& name,
                                    const std::string& reader);
  // The client's live session under the key, or null.
  std::shared_ptr<LiveSession> GetLive(const std::string& client, const std::string& key);
  // Forgets a reader of a live session, stopping the stream after the last one; false when
  // there is no live session under the key.
  bool CloseLiveReader(const std::string& client, const std::string& key,
                       const std::string& reader);
  // The live sessions' housekeeping step: forgets idle readers, stops ended and idle streams
  // and removes sessions without a stream whose grant expired or that were unused for `keep`.
  void ReapLive(base::Time now);
  std::vector<std::shared_ptr<LiveSession>> LiveSessions();

  // Recordings (record.cpp). Stops the client's recording under the key, waits until it has
  // filed its result and gives its status; ErrNotFound when there is none.
  base::Result<session::RecordStatus> StopRecording(const std::string& client,
                                                    const std::string& key);
  // The recordings, after forgetting those that finished more than kRecordKeep ago.
  std::vector<std::shared_ptr<Recording>> RecordingList();

  const Config& GetConfig() const { return cfg_; }
  // The cache folder.
  const std::string& CacheDir() const { return cache_; }
  Encoders& Admission() { return enc_; }
  SegmentRuns& Runs() { return *runs_; }
  // The on-demand session under the client and key, or null.
  std::shared_ptr<VODSession> Session(const std::string& client, const std::string& key);
  // The source path a track's runs read: the path resolved, when it lies inside one of the
  // worker's media roots (resolved too).
  base::Result<std::string> SourcePath(const std::string& path) const;
  void Log(base::log::Level level, std::string_view msg, base::log::Attrs attrs) const;

 private:
  explicit Manager(Config cfg);
  base::Status CheckGrant(const std::string& client, const session::Open& open,
                          const session::Grant& g) const;
  // With the manager's lock held: makes a new session, its folder cleared first.
  base::Result<std::shared_ptr<VODSession>> Create(const std::string& client,
                                                   const session::Open& open, Cleanup& later);
  base::Result<std::shared_ptr<VODSession>> NewSession(const std::string& client,
                                                       const std::string& dir, base::Time access,
                                                       const session::Open& open);
  void Adopt();
  void Warm(const std::shared_ptr<VODSession>& s, const std::string& reader, double start_s);
  // With the manager's lock held: stops the session's runs, moves its folder aside for
  // deletion after the lock is released (into trash) and forgets it.
  void Remove(const std::string& id, const std::shared_ptr<VODSession>& s, Cleanup& later);
  // Moves a folder of the cache aside; the path to delete once no lock is held.
  void Discard(const std::string& path, Cleanup& later);
  // With the manager's lock held: drops the sessions of the other kinds under the id.
  void ClearOthers(const std::string& id, std::string_view kind, Cleanup& later);
  void PrepareFile(const std::string& client, const session::Prepare& p);
  base::Status PrepareLive(const std::string& client, const session::Prepare& p);
  // The session's running stream, starting one (one start at a time) when none runs.
  base::Result<std::shared_ptr<LiveStream>> EnsureLive(const base::Context& ctx,
                                                       const std::shared_ptr<LiveSession>& s);
  base::Result<std::shared_ptr<LiveStream>> StartLive(const base::Context& ctx,
                                                      const std::shared_ptr<LiveSession>& s,
                                                      const std::string& run_dir);
  // Starts the tuner read and the ladder; `finished` runs once both have ended.
  base::Result<std::shared_ptr<LiveStream>> LaunchLive(const LiveSession& s,
                                                       const std::string& run_dir,
                                                       const hdhomerun::Channel& c,
                                                       const stream::Encoder& enc,
                                                       std::function<void()> finished);
  // With the manager's lock held: stops the session's stream, removes its folder, forgets it.
  void RemoveLive(const std::string& id, const std::shared_ptr<LiveSession>& s);
  void StopLive();
  // Starts a recording, or moves the end time of the running one under the same id.
  base::Status PrepareRecord(const std::string& client, const session::Open& open);
  void RunRecording(const std::shared_ptr<Recording>& rec);
  base::Status Capture(Recording& rec, base::Duration left);
  void FinishRecording(Recording& rec);
  // Stops every recording as the engine closes; what each has stays in its partial file.
  void StopRecordings();
  void SweepFilesHeld(base::Time now);
  // Opens the regular file at path: resolved, it must lie inside one of the worker's media
  // roots (resolved too), and it is opened beneath that root without passing a link.
  base::Result<std::unique_ptr<File>> OpenRooted(const std::string& path) const;

  Config cfg_;
  std::string cache_;
  Encoders enc_;
  std::shared_ptr<SegmentRuns> runs_;
  std::unique_ptr<RunHost> host_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<VODSession>> sessions_;  // by "<client>/<key>"
  std::map<std::string, std::shared_ptr<FileSession>> files_;    // by "<client>/<key>"
  int64_t bytes_ = 0;
  std::vector<std::string> tuners_;
  Lineups lineups_;
  std::map<std::string, std::shared_ptr<LiveSession>> live_;  // by "<client>/<key>"
  std::atomic<base::Time> live_ended_{};  // when a live run last ended (its tuner given back)
  base::Tasks live_tasks_;                // the waiters of live runs
  std::map<std::string, std::shared_ptr<Recording>> recordings_;  // by "<client>/<key>"
  base::Tasks record_tasks_;
  base::Context warm_ctx_ = base::Context::Background();
  base::CancelFunc stop_warm_;
  base::Tasks warming_;
  bool closed_ = false;
};

}  // namespace salverin::media::engine
