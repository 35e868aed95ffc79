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
#include "kavrin/fleet/workers/config.h"

namespace base::http {
class Client;
}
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

// Carried by the errors that are the worker's own answer (a failure status, or a reply that
// does not decode), as opposed to transport failures and the caller's own end:
// base::As<ReplyStatus>(err).
struct ReplyStatus {
  int status = 0;
};

// ---- wire records ----

// One line of a folder scan. File lines carry path, size and mtime; the closing line carries
// end and count, or error.
struct Entry {
  std::string path;  // relative to the scanned folder, "/"-separated
  int64_t size = 0;
  std::optional<base::Time> mtime;
  bool end = false;
  int64_t count = 0;
  std::string error;
};
void to_json(nlohmann::json& j, const Entry& e);
void from_json(const nlohmann::json& j, Entry& e);

// One folder's listing.
struct Listing {
  std::string path;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};
void to_json(nlohmann::json& j, const Listing& l);
void from_json(const nlohmann::json& j, Listing& l);

// One video device (render node) of a worker.
struct Device {
  std::string path;
  std::string label;
  std::string driver;
  std::string va_driver;
  bool usable = false;
  bool hevc10 = false;
  bool av1 = false;
  bool qvbr = false;
  bool opencl = false;
  std::vector<std::string> decode;
  std::string error;
  bool operator==(const Device&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::json& j, const Device& d);
void from_json(const nlohmann::json& j, Device& d);
void from_json(const nlohmann::ordered_json& j, Device& d);

// The transcoder settings as the worker reads them from a push; absent members keep their zero
// values, a member of the wrong type throws.
void from_json(const nlohmann::json& j, Config& c);

// The devices part of a worker's transcoder status.
struct DeviceReport {
  std::string active;  // "device"
  std::string default_device;
  std::vector<Device> devices;
};
void from_json(const nlohmann::json& j, DeviceReport& r);

// A crop rectangle in pixels.
struct Rect {
  int64_t w = 0, h = 0, x = 0, y = 0;
  bool operator==(const Rect&) const = default;
};

// The keyframe times of a file and how they were found ("mkv-cues", "mp4-stss", "ffprobe").
struct KeyframeResult {
  std::vector<double> keyframes;
  std::string source;
};

// ---- device choice and capabilities ----

struct DeviceChoice {
  std::string device;
  std::optional<base::Error> note;  // informative only: the device is always usable
};
// The device to encode on: empty wanted gives the default, "software" gives "software", a usable
// node gives itself, anything else the default with a note naming both.
DeviceChoice SelectDevice(const std::vector<Device>& devices, std::string_view default_device,
                          std::string_view wanted);

// A worker's capability set for the planner, from the words it advertised, its device report
// (if its status had one) and the device the server wants it to use.
hls::Capabilities Capabilities(const std::vector<std::string>& advertised,
                               const std::optional<DeviceReport>& report, std::string_view wanted);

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
// Sends the transcoder settings; the caller bounds the time.
base::Status PushConfig(const base::Context& ctx, const tunnel::Worker& w, const Config& cfg);

// The query strings of the two still-frame requests, keys sorted (exposed for tests).
std::string ThumbnailQuery(std::string_view path, bool hdr, const std::optional<Rect>& crop,
                           double t);
std::string FrameQuery(std::string_view path, bool hdr, int64_t width,
                       const std::optional<Rect>& crop, double t);

}  // namespace kavrin::workers
