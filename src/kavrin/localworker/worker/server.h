// The media worker's service: built once from the worker configuration, it answers the server's
// HTTP requests that arrive through the tunnel (status, settings push, and the routes that read
// the media) and runs the background work of the process.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/data/config/config.h"
#include "kavrin/fleet/workers/local_files.h"
#include "kavrin/localworker/worker/hardware.h"
#include "kavrin/localworker/worker/livetv.h"
#include "kavrin/localworker/worker/meters.h"
#include "kavrin/localworker/worker/played.h"
#include "kavrin/localworker/worker/record.h"
#include "kavrin/localworker/worker/runtime.h"
#include "kavrin/localworker/worker/sessions.h"
#include "media/ocr/ocr.h"

namespace kavrin::worker {

namespace ocr = ::salverin::media::ocr;

inline const base::Sentinel ErrPathRequired{"path is required"};
inline const base::Sentinel ErrPathEscapes{"path escapes media root"};
inline const base::Sentinel ErrPathNUL{"path contains a NUL byte"};
inline const base::Sentinel ErrOutsideLibraries{"path is outside the library folders"};

// What New needs besides the worker configuration.
struct NewOptions {
  // The server's data folder: nothing under it is ever served, whatever the media root.
  std::string data_dir;
  // Where render nodes are looked for.
  HardwareDirs hardware;
  // The environment (TESSERACT_BIN, TRANSCODE_CAPACITY); null for the process's.
  const base::Env* env = nullptr;
  // How often the playback marker is written.
  base::Duration marker_every = std::chrono::seconds(5);
  // A read waits this long for the server's first settings push, which names the folders the
  // worker may read; without it, it is refused. The server pushes them as the worker connects.
  base::Duration roots_wait = std::chrono::seconds(15);
  // The whole media root is readable before any push: for a worker that no server configures
  // (the tests of its routes). Never set by the worker command.
  bool media_root_open = false;
  // The HLS sessions' timers.
  SessionTimers sessions;
  // The live streams' timers.
  LiveTimers live;
  // The tuner recordings' timers.
  RecorderTimers recorder;
};

// Whether path lies strictly inside root. Only the root is cleaned; "/" holds every absolute
// path but itself, and an empty root holds nothing.
bool Within(std::string_view path, std::string_view root);

// The content type the file route sends for a file name.
std::string ContentType(std::string_view name);

// Folder names that scans and listings leave out: hidden, "@" and "#" folders, lost+found and
// the recycle bin.
bool SkippedDir(std::string_view name);

// The worker's JSON replies: the value and a line feed, with <, > and & escaped inside strings.
std::string EncodeJSON(const nlohmann::ordered_json& v);
void WriteJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// {"error": message}.
void WriteError(base::http::ResponseWriter& w, int status, const base::Error& err);
void WriteError(base::http::ResponseWriter& w, int status, std::string_view message);

// Opens path for reading only when every component below root resolves inside root (symbolic
// links included) and, with a deny folder, outside it; returns the descriptor.
base::Result<int> OpenBeneath(const std::string& root, const std::string& path,
                              const std::string& deny = "");

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The capability words, from the encoder in use now.
  std::vector<std::string> Capabilities() const;
  // The HLS session janitor, the live TV reaper and the playback marker publisher until ctx
  // ends; then every session and live stream is closed and the marker removed.
  void Run(const base::Context& ctx);
  // The route table.
  base::http::Handler Handler();

  // A path as the server sends it (relative to the media root, names in their text form, see
  // workers::EscapeName) to the absolute local path. A NUL byte is refused: it would cut the
  // path short where the system reads it.
  base::Result<std::string> Resolve(std::string_view path) const;
  // The resolved path with symbolic links followed, refused when that leaves the media root,
  // enters the data folder or, once the server has pushed its library folders, lies outside all
  // of them. Every file given to ffmpeg or ffprobe goes through it.
  base::Result<std::string> Confine(const std::string& resolved) const;
  // Whether a real path (links followed) lies in one of the pushed library folders; true when
  // none were pushed.
  bool InLibraries(const std::string& real) const;
  // InLibraries for the file an open descriptor refers to.
  bool OpenedInLibraries(int fd) const;

  // Opens a file for the server to send itself (the file route's path and checks), marked as
  // played when play is set; refused with the file route's status (workers::Refusal).
  base::Result<workers::Handed> HandOver(std::string_view path, bool play);
  // What HandOver's checks depend on besides the file: the library folders it may read.
  std::string HandOverScope() const;

  // Viewers in the last 30 s: sessions watched, live streams read and files played directly.
  int Viewers() const;

  worker::Runtime& Runtime() { return *runtime_; }
  const config::Worker& Config() const { return cfg_; }
  DirectMeter& Direct() { return direct_; }
  SessionManager& Sessions() { return *sessions_; }
  LiveTV& Live() { return *live_; }
  worker::Recorder& Recorder() { return *recorder_; }

 private:
  friend base::Result<std::unique_ptr<Server>> New(const base::Context& ctx, config::Worker cfg,
                                                   NewOptions opts);
  Server() = default;

  // A file the file route may read, open, with its resolved path and status.
  struct OpenFile {
    int fd = -1;
    std::string path;
    struct stat st {};
  };
  // Resolves, opens and checks a file route path; refused with the route's status
  // (workers::Refusal) and message.
  base::Result<OpenFile> OpenForReading(std::string_view path) const;

  // Confine without the library folders: the folder picker walks the whole media share.
  base::Result<std::string> ConfineToShare(const std::string& resolved) const;

  void HandleStatus(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePutConfig(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleScan(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleList(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleFile(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSidecars(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSubtitles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSubtitlesBatch(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSubtitleOCR(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleProbe(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleKeyframes(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleThumbnail(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCrop(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePutSession(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSegment(base::http::ResponseWriter& w, base::http::Request& r);

  config::Worker cfg_;
  std::string data_dir_;
  base::Duration marker_every_{};
  base::Duration roots_wait_{};
  std::unique_ptr<worker::Runtime> runtime_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<LiveTV> live_;
  std::unique_ptr<worker::Recorder> recorder_;
  mutable DirectMeter direct_;
  // The files direct-play sessions read through the file route.
  PlayedFiles played_;
  std::unique_ptr<PressureMeter> pressure_;
  // The resolved tesseract program, empty without OCR.
  std::string tesseract_;
  // Recognition of picture subtitles; null without tesseract.
  std::unique_ptr<ocr::Runner> ocr_;
  std::unique_ptr<base::http::Router> router_;
};

// Builds the worker: the work folder, hardware detection, the start-up encoder, the spatial
// renderer and tesseract look-ups, the meters, the runtime and the slot ledger. Fails only when
// the work folder cannot be made or the slot ledger's configuration is unreadable.
base::Result<std::unique_ptr<Server>> New(const base::Context& ctx, config::Worker cfg,
                                          NewOptions opts = {});

}  // namespace kavrin::worker
