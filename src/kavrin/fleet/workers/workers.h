// The server's side of the media worker's routes: one function per route, the wire records the
// server and the worker share, and the capability set of a worker for the HLS planner.
//
// Every call is one HTTP exchange through the worker's tunnel client (the scan streams its reply
// line by line); nothing is kept between calls, and all functions may be called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/wire/records.h"
#include "kavrin/data/wire/subtitles.h"
#include "kavrin/fleet/workers/config.h"

namespace base::http {
class Client;
struct Response;
}  // namespace base::http
namespace kavrin::tunnel {
class Worker;
}
namespace kavrin::store {
struct Library;
}

namespace kavrin::workers {

inline const base::Sentinel ErrScanInterrupted{
    "the connection to the worker dropped during the scan"};
inline const base::Sentinel ErrFileNotFound{"file not found on the worker"};
inline const base::Sentinel ErrOutsideLibraries{"the path is outside every library"};
// The worker refused a restore because something is at the file's original path.
inline const base::Sentinel ErrRestoreConflict{"a file already exists at the original path"};

// Carried by the errors that are the worker's own answer (a failure status, or a reply that
// does not decode), as opposed to transport failures and the caller's own end:
// base::As<ReplyStatus>(err).
struct ReplyStatus {
  int status = 0;
};

// A worker without the subtitle batch route.
inline const base::Sentinel ErrNoSubtitleBatch{"the worker does not extract subtitles in batches"};

// ---- wire records ----
//
// The records the worker's routes answer with (see kavrin/data/wire), under the names the
// server's packages use.

using Entry = wire::Entry;
using Listing = wire::Listing;
using Device = wire::Device;
using DeviceReport = wire::DeviceReport;
using Rect = wire::Rect;
using KeyframeResult = wire::KeyframeResult;

// Moves one file and its sidecars into the trash of the file's own file system, as entry id.
struct TrashRequest {
  std::string id;
  std::string path;
  // The library's folder: emptied folders are removed up to it, and the trash lives in it when
  // it is on the file's file system. Left out when empty.
  std::string stop;
};
void to_json(nlohmann::json& j, const TrashRequest& r);
void from_json(const nlohmann::json& j, TrashRequest& r);

struct TrashResult {
  // Where the file is now, relative to the media root: the trash folder, the id and the file's
  // own relative path.
  std::string trash_path;
  // The sidecars moved with it, by their original paths.
  std::vector<std::string> sidecars;
  int64_t size = 0;
};
void to_json(nlohmann::json& j, const TrashResult& r);
void from_json(const nlohmann::json& j, TrashResult& r);

struct RestoreRequest {
  std::string id;
  std::string path;
  std::vector<std::string> sidecars;
};
void to_json(nlohmann::json& j, const RestoreRequest& r);
void from_json(const nlohmann::json& j, RestoreRequest& r);

// ---- device choice and capabilities ----

using DeviceChoice = wire::DeviceChoice;
using wire::SelectDevice;

// A worker's capability set for the planner, from the words it advertised, its device report
// (if its status had one) and the device the server wants it to use.
hls::Capabilities Capabilities(const std::vector<std::string>& advertised,
                               const std::optional<DeviceReport>& report, std::string_view wanted);

// ---- replies ----

// The error text of a worker's failed reply: its JSON "error" (the first 64 KiB of the body
// read), else its status line ("502 Bad Gateway").
std::string ReplyErrorText(base::http::Response& resp);

// ---- paths ----

// Succeeds when path lies inside (or is) the folder of one of the libraries; requests that come
// from outside go through this before any worker sees a path.
base::Status CheckLibraryPath(const std::vector<store::Library>& libraries, std::string_view path);

// ---- routes ----

// Handles one file line of a scan; an error stops the scan with it.
using EntryFunc = std::function<base::Status(const Entry&)>;

// Walks a folder on the worker (3 hours at most). A connection that fails while ctx is alive,
// or a stream that ends before its end line, gives ErrScanInterrupted; an error line gives
// "scan: <text>".
base::Status ScanWith(const base::Context& ctx, base::http::Client& client, std::string_view folder,
                      const EntryFunc& fn);
base::Status Scan(const base::Context& ctx, const tunnel::Worker& w, std::string_view folder,
                  const EntryFunc& fn);
base::Result<Listing> List(const base::Context& ctx, const tunnel::Worker& w,
                           std::string_view folder);
// A file's bytes, at most limit of them ("file larger than <limit> bytes" beyond).
base::Result<std::string> ReadFile(const base::Context& ctx, const tunnel::Worker& w,
                                   std::string_view path, int64_t limit);
// A still frame 1280 pixels wide at t seconds (JPEG).
base::Result<std::string> Thumbnail(const base::Context& ctx, const tunnel::Worker& w,
                                    std::string_view path, bool hdr,
                                    const std::optional<Rect>& crop, double t);
// A still frame of the given width at t seconds (JPEG).
base::Result<std::string> Frame(const base::Context& ctx, const tunnel::Worker& w,
                                std::string_view path, bool hdr, int64_t width,
                                const std::optional<Rect>& crop, double t);
// The letterbox crop of a video, or none when the picture needs none.
base::Result<std::optional<Rect>> Crop(const base::Context& ctx, const tunnel::Worker& w,
                                       std::string_view path, int64_t width, int64_t height,
                                       double duration_s);
base::Result<media::Info> Probe(const base::Context& ctx, const tunnel::Worker& w,
                                std::string_view path);
base::Result<KeyframeResult> Keyframes(const base::Context& ctx, const tunnel::Worker& w,
                                       std::string_view path);
// Moves a file and its sidecars into the worker's trash (120 s at most). A failure status gives
// "worker <name>: <text>".
base::Result<TrashResult> Trash(const base::Context& ctx, const tunnel::Worker& w,
                                const TrashRequest& req);
// Puts a trashed file and its sidecars back; a 409 gives ErrRestoreConflict.
base::Status Restore(const base::Context& ctx, const tunnel::Worker& w, std::string_view id,
                     std::string_view path, const std::vector<std::string>& sidecars);
// Deletes a trash entry for good. path, the file's original path, lets the worker find the
// trash folder of the file's file system; an entry that is not there is no error.
base::Status Purge(const base::Context& ctx, const tunnel::Worker& w, std::string_view id,
                   std::string_view path);
// The worker's answer to a subtitle batch may start this late: it answers once its one read of
// the file has ended, which it allows 45 minutes.
inline constexpr base::Duration kSubtitleBatchAnswer = std::chrono::minutes(46);
// Extracts the text tracks of a file as SRT in one read on the worker (GET /subtitles/batch,
// the indexes in the order given) and hands each part of the answer to fn. A worker without the
// route gives ErrNoSubtitleBatch; another failure status the worker's message (ReplyStatus); an
// answer that is not a batch, a broken part or an error of fn ends the reading with that error.
base::Status SubtitleBatch(const base::Context& ctx, const tunnel::Worker& w, std::string_view path,
                           const std::vector<int64_t>& indexes, const wire::SubtitlePartFunc& fn);
// Sends the transcoder settings; the caller bounds the time.
base::Status PushConfig(const base::Context& ctx, const tunnel::Worker& w, const Config& cfg);

// The query strings of the two still-frame requests, keys sorted (exposed for tests).
std::string ThumbnailQuery(std::string_view path, bool hdr, const std::optional<Rect>& crop,
                           double t);
std::string FrameQuery(std::string_view path, bool hdr, int64_t width,
                       const std::optional<Rect>& crop, double t);

}  // namespace kavrin::workers
