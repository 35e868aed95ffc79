/*
 * Puts the media worker together and answers its HTTP requests. New detects the hardware, checks
 * the optional tools, builds the parts in the order they depend on each other and binds the
 * routes; Run then does the periodic work until its context ends. A requested path passes through
 * Resolve, which works on text alone, and Confine, which follows links and applies the library
 * folders. OpenBeneath and OpenedInLibraries judge the file actually opened. The Runtime is shared
 * by the sessions, live TV and these handlers.
 */
#include "kavrin/localworker/worker/server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "kavrin/fleet/workers/names.h"
#include "kavrin/localworker/worker/spatial.h"
#include "kavrin/localworker/worker/trash.h"
#include "media/playback/playback.h"
#include "media/slots/slots.h"

namespace kavrin::worker {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

// A viewer counts as present for this long after the last activity; Viewers applies it to its
// three sources.
constexpr auto kWatchWindow = std::chrono::seconds(30);

std::string ErrnoText(int err) { return std::strerror(err); }

// The path with symbolic links followed; an error naming path when that fails.
base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs the path to exist, so a missing file is an error here and not an unresolved
  // name.
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Errorf("{}: {}", path, ErrnoText(errno));
  }
  return std::string(buf);
}

// True for a path equal to or under folder (both absolute and clean).
bool Under(std::string_view path, std::string_view folder) {
  // An unset folder contains nothing. Callers rely on this when no data folder is configured.
  if (folder.empty()) return false;
  return path == folder || Within(path, folder);
}

}  // namespace

// Compares text only, and the root itself does not count as within. The slash added to the prefix
// keeps "/media2/a" out of "/media". For the root "/" that would give "//", hence the separate
// case.
bool Within(std::string_view path, std::string_view root) {
  std::string r = base::path::Clean(root);
  if (r == "/") return !path.empty() && path != "/" && path.front() == '/';
  std::string prefix = r + "/";
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

std::string ContentType(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/film" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mkv") return "video/x-matroska";
  return "application/octet-stream";
}

bool SkippedDir(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.' || name.front() == '@' || name.front() == '#') return true;
  std::string lower(name);
  // Lowercasing lets "Lost+Found" and "$RECYCLE.BIN" match as well.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "lost+found" || lower == "$recycle.bin";
}

std::string EncodeJSON(const ordered_json& v) {
  // Invalid UTF-8 in a file name must not stop a reply.
  std::string raw = v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // <, > and & only ever occur inside strings in JSON text.
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

void WriteJSON(http::ResponseWriter& w, int status, const ordered_json& v) {
  // Headers must be set before WriteHeader sends them.
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(EncodeJSON(v));
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, ordered_json{{"error", message}});
}

void WriteError(http::ResponseWriter& w, int status, const base::Error& err) {
  WriteError(w, status, err.Message());
}

// Opens path for reading so that no link or ".." leads out of root, and refuses a file in or under
// deny. On success the caller owns the descriptor and must close it.
base::Result<int> OpenBeneath(const std::string& root, const std::string& path,
                              const std::string& deny) {
  std::string clean_root = base::path::Clean(root);
  std::string rel;
  if (clean_root == "/") {
    // Under "/" only the leading slashes are dropped: "//a/b" becomes "a/b", and "/" alone becomes
    // empty and is refused below.
    rel =
        path.substr(path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                     : path.find_first_not_of('/'));
  } else if (Within(path, clean_root)) {
    // For root "/media", "/media/a/b.mkv" is cut after 6 + 1 characters, leaving "a/b.mkv". A path
    // outside the root leaves rel empty.
    rel = path.substr(clean_root.size() + 1);
  }
  if (rel.empty()) return base::Errorf("open {}: {}", path, ErrPathEscapes.Text());

  // O_PATH gives a handle that only serves as the starting point for the lookup.
  int dir = ::open(clean_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Errorf("open {}: {}", path, ErrnoText(errno));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel checks every step of the lookup: leaving dir through "..", an absolute link or a
  // link chain fails with EXDEV, and magic links such as those in /proc fail with ELOOP. Both are
  // reported as an escaping path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof(how)));
  // Saved at once, because later calls may overwrite errno.
  int err = errno;
  if (fd < 0 && err == ENOSYS) {
    // Kernels before 5.6: follow the links ourselves and check where they lead.
    auto real = RealPath(path);
    auto real_root = RealPath(clean_root);
    if (real && real_root && (*real_root == "/" || Within(*real, *real_root))) {
      fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC);
      err = errno;
    } else {
      fd = -1;
      // A path that resolves but was not accepted is treated as an escape; one that does not
      // resolve is reported as missing.
      err = real ? EXDEV : ENOENT;
    }
  }
  ::close(dir);
  if (fd < 0) {
    if (err == EXDEV || err == ELOOP) {
      return base::Errorf("open {}: {}", path, ErrPathEscapes.Text());
    }
    return base::Errorf("open {}: {}", path, ErrnoText(err));
  }
  if (!deny.empty()) {
    // Asking /proc for the descriptor's path tests the file that was really opened, whichever
    // links led to it. If that path cannot be read the file is refused; a deny folder that does
    // not resolve forbids nothing.
    auto real = RealPath("/proc/self/fd/" + std::to_string(fd));
    auto real_deny = RealPath(deny);
    if (!real || (real_deny && Under(*real, *real_deny))) {
      ::close(fd);
      return base::Errorf("open {}: {}", path, ErrPathEscapes.Text());
    }
  }
  return fd;
}

Server::~Server() = default;

// Turns a requested path into one below the media root without touching the disk. The file need
// not exist, and links are not followed, so a caller that reads it still needs Confine or
// OpenBeneath.
base::Result<std::string> Server::Resolve(std::string_view path) const {
  if (path.empty()) return ErrPathRequired.ToError();
  // System calls take C strings and would stop at the NUL, using a shorter path than the one
  // checked.
  if (path.find('\0') != std::string_view::npos) return ErrPathNUL.ToError();
  // The leading slash makes the path absolute before cleaning, so ".." has nothing above it to
  // climb to.
  std::string clean = base::path::Clean("/" + workers::UnescapeName(path));
  std::string joined = base::path::Join({cfg_.media_root, clean});
  // The media root itself is refused too, since Within does not count it.
  if (!Within(joined, cfg_.media_root)) return ErrPathEscapes.ToError();
  if (Under(joined, data_dir_)) return ErrPathEscapes.ToError();
  return joined;
}

base::Result<std::string> Server::Confine(const std::string& resolved) const {
  // The share check comes first because it yields the path with links followed, which InLibraries
  // needs for its comparison.
  auto real = ConfineToShare(resolved);
  if (!real) return real;
  if (!InLibraries(*real)) return base::Wrap(ErrOutsideLibraries.ToError(), resolved);
  return real;
}

// real must already have its links followed, as the folders it is compared with do. This can block
// for up to roots_wait_ while no settings have arrived.
bool Server::InLibraries(const std::string& real) const {
  // Nothing is readable until the server said which folders are.
  if (!runtime_->WaitRoots(roots_wait_)) return false;
  auto roots = runtime_->Roots();
  // An absent list allows the whole media root, whereas an empty list allows nothing.
  if (!roots) return true;
  for (const auto& r : *roots) {
    auto folder = RealPath(base::path::Join({cfg_.media_root, base::path::Clean("/" + r)}));
    // The folder itself is allowed as well as what lies in it. A listed folder that does not
    // resolve is skipped, so it opens nothing.
    if (folder && (*folder == real || *folder == "/" || Within(real, *folder))) return true;
  }
  return false;
}

// Applies the library check to an open descriptor, so a name that has come to point elsewhere
// since it was checked makes no difference.
bool Server::OpenedInLibraries(int fd) const {
  if (!runtime_->WaitRoots(roots_wait_)) return false;
  if (!runtime_->Roots()) return true;
  auto real = RealPath("/proc/self/fd/" + std::to_string(fd));
  return real && InLibraries(*real);
}

base::Result<std::string> Server::ConfineToShare(const std::string& resolved) const {
  auto real = RealPath(resolved);
  if (!real) return real.error();
  // The root is resolved as well: if it is a link itself, the real path of a file below it would
  // not start with its configured name.
  auto root = RealPath(base::path::Clean(cfg_.media_root));
  if (!root) return root.error();
  bool inside = *root == "/" ? *real != "/" : Within(*real, *root);
  if (!inside) return base::Wrap(ErrPathEscapes.ToError(), resolved);
  if (!data_dir_.empty()) {
    auto data = RealPath(data_dir_);
    // A data folder that cannot be resolved is passed over here; Resolve has its own check by
    // name.
    if (data && Under(*real, *data)) return base::Wrap(ErrPathEscapes.ToError(), resolved);
  }
  return *real;
}

std::vector<std::string> Server::Capabilities() const {
  // Read anew at each call, because a settings push can change the device and with it the HEVC
  // 10-bit and AV1 support.
  Encoder enc = runtime_->Encoder();
  std::vector<std::string> caps = {"h264", "dolbyvision"};
  if (enc.settings.hevc10) caps.push_back("hevc10");
  if (enc.settings.av1) caps.push_back("av1");
  if (!tesseract_.empty()) caps.push_back("ocr");
  if (!cfg_.spatial_bin.empty()) caps.push_back("spatial");
  caps.push_back("livetv");
  caps.push_back("dvr");
  return caps;
}

int Server::Viewers() const {
  // The three sources take the window in different forms: a point in time, a duration, and a point
  // on DirectMeter's own clock.
  return sessions_->Watching(base::Now() - kWatchWindow) + live_->Watching(kWatchWindow) +
         direct_.Watching(DirectMeter::Clock::now() - kWatchWindow);
}

// Starts three helper threads and runs the session janitor on the calling thread. The joins finish
// only once ctx has ended, because that is what stops the loops.
void Server::Run(const base::Context& ctx) {
  std::thread reaper([this, ctx] { live_->Reap(ctx); });
  std::thread watch_reaper([this, ctx] {
    while (ctx.Sleep(std::chrono::seconds(15))) {
      recorder_->ReapWatches();
      played_.Sweep();
    }
  });
  std::thread publisher([this, ctx] {
    if (cfg_.playback_signal.empty()) return;
    // Only the first failure in a row is logged: fail, fail, success, fail gives two warnings.
    // After the loop a count of 0 is published, so that no viewers stay announced after the end.
    bool last_ok = true;
    while (ctx.Sleep(marker_every_)) {
      auto st = salverin::media::playback::Publish(cfg_.playback_signal, Viewers());
      if (!st && last_ok) {
        base::log::Warn("publish playback signal",
                        {{"path", cfg_.playback_signal}, {"err", st.error().Message()}});
      }
      last_ok = st.has_value();
    }
    (void)salverin::media::playback::Publish(cfg_.playback_signal, 0);
  });
  sessions_->Janitor(ctx);
  publisher.join();
  reaper.join();
  watch_reaper.join();
  // Comes after the joins, so ReapWatches no longer runs beside it.
  recorder_->StopAll();
}

void Server::HandleStatus(http::ResponseWriter& w, http::Request&) {
  // hardware_concurrency may return 0 when the number is unknown, and the load ratio needs at
  // least one CPU.
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  double load1 = LoadAverage();
  ordered_json direct = ordered_json::array();
  for (const auto& s : direct_.Statuses()) direct.push_back(s);
  ordered_json slots = ordered_json::object();
  for (const auto& [cls, usage] : runtime_->Ledger().Usage()) slots[cls] = usage;
  ordered_json j;
  j["name"] = cfg_.name;
  j["video_encoder"] = runtime_->Encoder().name;
  j["capabilities"] = Capabilities();
  j["load_1"] = load1;
  j["cpus"] = cpus;
  j["sessions"] = sessions_->Snapshot();
  j["direct"] = direct;
  // Uses the same load1 as the "load_1" field, so the two values in one reply agree.
  j["pressure"] = pressure_->Sample(sessions_->Slots() + live_->Slots(), LoadRatio(cpus, load1));
  j["live"] = live_->Snapshot();
  ordered_json recordings = ordered_json::array();
  for (const auto& rec : recorder_->List()) recordings.push_back(rec);
  j["recordings"] = recordings;
  j["transcoder"] = runtime_->Status();
  j["host_slots"] = slots;
  WriteJSON(w, 200, j);
}

void Server::HandlePutConfig(http::ResponseWriter& w, http::Request& r) {
  // The body is limited to 1 << 20 = 1048576 bytes.
  auto body = http::ReadAll(*r.body, 1 << 20);
  if (!body) return WriteError(w, 400, body.error());
  worker::Config c;
  // Both parsing and conversion can throw. Either gives a 400 before Apply is reached, so the
  // earlier settings stay in force.
  try {
    c = nlohmann::json::parse(*body).get<worker::Config>();
  } catch (const std::exception& e) {
    return WriteError(w, 400, e.what());
  }
  // Apply does not fail: an unusable folder or device still gives a 200, with the reason in
  // "config_error" and the values really in use in the reply and the log.
  runtime_->Apply(c.device, c.max_gpu_transcodes, c.max_cpu_transcodes, c.work_dir, c.roots);
  base::log::Info("transcoder settings applied",
                  {{"device", runtime_->Device()},
                   {"max_gpu", c.max_gpu_transcodes},
                   {"max_cpu", c.max_cpu_transcodes},
                   {"work_dir", runtime_->WorkDir()},
                   {"folders", c.roots ? std::to_string(c.roots->size()) : std::string("all")}});
  WriteJSON(w, 200, runtime_->Status());
}

// The handlers behind it hold a plain pointer to this Server, which must outlive their use.
http::Handler Server::Handler() { return router_->AsHandler(); }

// Builds a ready Server, or returns an error if the work folder cannot be made or the slot ledger
// cannot be loaded. Missing tools for spatial audio or OCR only turn those features off.
base::Result<std::unique_ptr<Server>> New(const base::Context& ctx, config::Worker cfg,
                                          NewOptions opts) {
  const base::Env& env = opts.env ? *opts.env : base::ProcessEnv();
  if (auto st = base::fs::MkdirAll(cfg.work_dir, 0755); !st) {
    return base::Wrap(st.error(), "create work dir");
  }

  Hardware hw = DetectHardware(ctx, cfg, opts.hardware);
  for (const auto& gpu : hw.gpus) {
    const Device& d = gpu.device;
    base::log::Info("render node", {{"device", d.path},
                                    {"label", d.label},
                                    {"va_driver", d.va_driver},
                                    {"usable", d.usable},
                                    {"hevc10", d.hevc10},
                                    {"av1", d.av1},
                                    {"qvbr", d.qvbr},
                                    {"opencl", d.opencl},
                                    {"err", d.error}});
  }
  // Taken before hw is moved into the Runtime; the pressure meter below is sized from it as well.
  Encoder start = hw.EncoderFor(hw.default_device);
  base::log::Info("worker ready", {{"media_root", cfg.media_root},
                                   {"work_dir", cfg.work_dir},
                                   {"device", hw.default_device},
                                   {"video_encoder", start.name},
                                   {"hevc10", start.settings.hevc10},
                                   {"av1", start.settings.av1}});

  // Afterwards spatial_bin is either the full path of a renderer that passed its check or empty,
  // and Capabilities relies on that.
  if (auto spatial = cfg.spatial_bin.empty() ? base::Result<std::string>(base::Error("none"))
                                             : base::LookPath(cfg.spatial_bin);
      spatial) {
    // A renderer that is there but cannot render turns spatial audio off as well.
    if (auto st = CheckRenderer(cfg.ffmpeg_bin, *spatial); st) {
      cfg.spatial_bin = *spatial;
      base::log::Info("spatial audio ready", {{"renderer", cfg.spatial_bin}});
    } else {
      base::log::Warn("spatial audio renderer does not work",
                      {{"renderer", *spatial}, {"err", st.error()}});
      cfg.spatial_bin.clear();
    }
  } else {
    cfg.spatial_bin.clear();
  }

  std::unique_ptr<Server> s(new Server());
  s->pressure_ = std::make_unique<PressureMeter>(DefaultCapacity(start, env));
  s->runtime_ = std::make_unique<worker::Runtime>(std::move(hw), cfg.work_dir);

  auto ledger = salverin::media::slots::Load(cfg.slots_dir, cfg.slots_config);
  if (!ledger) return ledger.error();
  base::log::Info("host slot ledger", {{"enabled", ledger->Enabled()},
                                       {"dir", ledger->dir},
                                       {"software", ledger->software},
                                       {"hardware", ledger->hardware}});
  s->runtime_->SetLedger(*ledger);

  // An unset TESSERACT_BIN means looking for "tesseract", while one set to nothing turns OCR off.
  std::string tesseract = env.IsSet("TESSERACT_BIN") ? env.Get("TESSERACT_BIN") : "tesseract";
  if (auto found = base::LookPath(tesseract); found && !tesseract.empty()) {
    s->tesseract_ = *found;
    s->ocr_ = std::make_unique<ocr::Runner>(cfg.ffmpeg_bin, *found, cfg.work_dir);
    base::log::Info("subtitle OCR ready", {{"tesseract", s->tesseract_}});
  }

  if (!opts.data_dir.empty()) {
    std::error_code ec;
    // Resolve compares this folder with absolute paths as text, so a relative one would never
    // match.
    auto abs = std::filesystem::absolute(opts.data_dir, ec);
    s->data_dir_ = base::path::Clean(ec ? opts.data_dir : abs.string());
  }
  s->marker_every_ = opts.marker_every;
  s->roots_wait_ = opts.roots_wait;
  if (opts.media_root_open) s->runtime_->OpenRoots();
  // The session manager gets a plain pointer to the Runtime, which therefore has to exist first
  // and live longer. The cleanup below runs before any route is bound, so it cannot hit the folder
  // of a new session.
  s->sessions_ = std::make_unique<SessionManager>(cfg, s->runtime_.get(), opts.sessions);
  // Folders of sessions an earlier process left behind are of no use to anyone.
  s->sessions_->CleanWorkDir();
  s->live_ = std::make_unique<LiveTV>(cfg, s->runtime_.get(), opts.live);
  // The callbacks keep plain pointers to live_ and to the Server. resolve reads cfg_, which is
  // filled only by the move below, so it must not be called earlier.
  s->recorder_ = std::make_unique<worker::Recorder>(worker::RecorderDeps{
      .channel =
          [live = s->live_.get()](const base::Context& ctx, const std::string& number,
                                  const std::vector<std::string>& tuners) {
            return live->Channel(ctx, number, tuners);
          },
      .share = [live = s->live_.get()](const std::string& number) { return live->Share(number); },
      .resolve = [srv = s.get()](std::string_view path) { return srv->Resolve(path); },
      .timers = opts.recorder,
      .ffmpeg = cfg.ffmpeg_bin.empty() ? "ffmpeg" : cfg.ffmpeg_bin,
      .work_dir = cfg.work_dir});
  // Moved last, since the parts above are still built from cfg.
  s->cfg_ = std::move(cfg);

  auto r = std::make_unique<http::Router>();
  Server* self = s.get();
  // Turns a member function into a route handler by capturing the Server's address, which stays
  // the same when the unique_ptr is returned.
  auto bind = [self](void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
    return [self, fn](http::ResponseWriter& w, http::Request& req) { (self->*fn)(w, req); };
  };
  r->Get("/healthz", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  r->Get("/status", bind(&Server::HandleStatus));
  r->Put("/config", bind(&Server::HandlePutConfig));
  r->Get("/probe", bind(&Server::HandleProbe));
  r->Get("/scan", bind(&Server::HandleScan));
  r->Get("/ls", bind(&Server::HandleList));
  r->Get("/thumbnail", bind(&Server::HandleThumbnail));
  r->Get("/crop", bind(&Server::HandleCrop));
  r->Get("/keyframes", bind(&Server::HandleKeyframes));
  r->Get("/file", bind(&Server::HandleFile));
  r->Get("/sidecars", bind(&Server::HandleSidecars));
  r->Get("/subtitles", bind(&Server::HandleSubtitles));
  r->Get("/subtitles/batch", bind(&Server::HandleSubtitlesBatch));
  r->Post("/subtitles/ocr", bind(&Server::HandleSubtitleOCR));
  r->Put("/hls/sessions/{id}", bind(&Server::HandlePutSession));
  r->Get("/hls/sessions/{id}/{name}", bind(&Server::HandleSegment));
  self->live_->AddRoutes(*r);
  self->recorder_->AddRoutes(*r);
  AddTrashRoutes(*r, *self);
  s->router_ = std::move(r);
  return s;
}

}  // namespace kavrin::worker
