// The routes that look at the media: scan, listing, file bytes, probe, keyframes, still frames
// and crop detection.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/net/file_reads.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "kavrin/data/media/info.h"
#include "kavrin/fleet/workers/local_files.h"
#include "kavrin/fleet/workers/names.h"
#include "kavrin/localworker/worker/server.h"
#include "media/crop/crop.h"
#include "media/ffexec/ffexec.h"
#include "media/frames/frames.h"
#include "media/keyframes/keyframes.h"
#include "media/probe/probe.h"

namespace kavrin::worker {

namespace http = base::http;
namespace ffexec = salverin::media::ffexec;
using nlohmann::ordered_json;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(120);
constexpr auto kStillLimit = std::chrono::seconds(120);
// Scan lines between two flushes: enough to keep flushing cheap while a long scan still shows
// progress.
constexpr int kFlushEvery = 256;
constexpr int kStillQuality = 3;

// Both parts are added as nanoseconds and then cut to the resolution of base::Time.
base::Time TimeOf(const struct timespec& ts) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// A file opened by the file route, every read of it timed by the direct-play meter. The reply
// sends from its descriptor (through a tunnel, the stream reads the file straight into its
// frames); Serve watches the descriptor's reads meanwhile, so each still reaches the meter.
class MeteredFile : public http::ContentSource {
 public:
  // The descriptor and size are read from the member file_, not the parameter, which has been
  // moved from by then. This relies on file_ being declared before them.
  MeteredFile(std::shared_ptr<const PlayedFiles::File> file, DirectMeter& meter, std::string key,
              bool play)
      : file_(std::move(file)),
        fd_(file_->fd),
        size_(file_->st.st_size),
        meter_(meter),
        key_(std::move(key)),
        play_(play) {}
  MeteredFile(const MeteredFile&) = delete;
  MeteredFile& operator=(const MeteredFile&) = delete;

  int64_t Size() const override { return size_; }
  // pread names its own offset and leaves the descriptor's position alone, so requests that share
  // one open file do not disturb each other. It may return fewer bytes than asked for, and 0 at
  // the end of the file.
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    auto start = std::chrono::steady_clock::now();
    ssize_t n;
    // A signal can interrupt the read before any byte arrives; that is not a failure, so it is
    // tried again.
    do {
      n = ::pread(fd_, buf.data(), buf.size(), off);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Errorf("read {}: {}", key_, std::strerror(errno));
    meter_.Record(key_, n, std::chrono::steady_clock::now() - start, play_);
    return static_cast<size_t>(n);
  }
  int Fd() const override { return fd_; }

  // The watch covers reads made straight from the descriptor, which do not pass through ReadAt. It
  // has to live until ServeContent returns, which its scope ensures.
  void Serve(http::ResponseWriter& w, http::Request& r, const http::ContentInfo& info) {
    base::net::WatchFileReads watch(fd_, [this](int64_t bytes, base::Duration took) {
      meter_.Record(key_, bytes, took, play_);
    });
    http::ServeContent(w, r, info, *this);
  }

 private:
  // Held so that the open file stays alive while fd_ is in use, whatever happens to the session's
  // own reference.
  std::shared_ptr<const PlayedFiles::File> file_;
  int fd_;
  int64_t size_;
  DirectMeter& meter_;
  std::string key_;
  bool play_;
};

// The longest session name a file route request may hold a file for.
constexpr size_t kMaxSession = 128;

// The version of an open file: its inode, modification time and size (as the server names a
// file the worker handed over). Another file put in its place, or the file written again, is
// another version even where its size and time are the same.
std::string EntityTag(const struct stat& st) {
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2,000,000,005. The cast to 64 bits
  // comes before the multiplication.
  int64_t mod_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The quotes belong to the tag. Inode 255, time 4096 and size 16 give "ff-1000-10".
  return fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<uint64_t>(st.st_ino), mod_ns,
                     static_cast<int64_t>(st.st_size));
}

// Whole-text number parsing: anything else is nothing.
std::optional<double> ParseDouble(const std::string& s) {
  // Without this an empty text would pass as 0, since strtod stops where it began and that is also
  // the end.
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would be taken for a
  // failure.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // Refuses trailing text ("1.5x"), values out of range ("1e999") and the words strtod accepts for
  // infinity and not-a-number.
  if (end != s.c_str() + s.size() || errno != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

// from_chars accepts neither a leading blank nor a plus sign, and a number too large for an int is
// nothing too. "12a" fails because parsing stops before the end.
std::optional<int> ParseInt(const std::string& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Writes one scan line per regular file under a folder, depth first in name order.
class Walker {
 public:
  Walker(http::ResponseWriter& w, const base::Context& ctx) : w_(w), ctx_(ctx) {}

  // Takes over the descriptor: closedir closes it at the end, or close does when no directory
  // stream could be made. The prefix is the path below the scan's root, empty for the root itself.
  base::Status Walk(int dir, const std::string& prefix) {
    DIR* d = ::fdopendir(dir);
    if (d == nullptr) {
      // Saved at once, as close may change errno.
      int err = errno;
      ::close(dir);
      return base::Errorf("read folder: {}", std::strerror(err));
    }
    // The folder is read to its end before anything is written, because readdir gives names in no
    // useful order. The sort is by bytes, so capitals come before small letters.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::string(name), e->d_type);
    }
    std::sort(entries.begin(), entries.end());
    base::Status result;
    for (const auto& [name, type] : entries) {
      // Checked for each entry, so a scan whose client has gone ends soon even in a large folder.
      if (auto err = ctx_.Err()) {
        result = *err;
        break;
      }
      struct stat st {};
      // An entry that vanished since the folder was read is left out. Links are not followed: they
      // show as neither folder nor regular file and drop out below, which also rules out loops.
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        if (SkippedDir(name)) continue;
        // Opened relative to the parent's descriptor, and refused if a link has taken the folder's
        // place since it was looked at.
        int sub =
            ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // An unreadable subfolder is left out.
        if (sub < 0) continue;
        auto st_sub = Walk(sub, rel);
        // A subfolder that could not be read fails with stop_ unset and the walk goes on beside
        // it. A failed write or an ended context sets stop_, and the error is then passed up
        // through each level.
        if (!st_sub && stop_) {
          result = st_sub;
          break;
        }
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      ordered_json line;
      line["path"] = workers::EscapeName(rel);
      // Size is left out for an empty file, so a missing size means 0.
      if (st.st_size != 0) line["size"] = static_cast<int64_t>(st.st_size);
      line["mtime"] = base::FormatRFC3339(TimeOf(st.st_mtim));
      if (auto ws = w_.Write(EncodeJSON(line)); !ws) {
        stop_ = true;
        result = ws;
        break;
      }
      // The count runs on across folders, so many small ones together still bring a flush after
      // 256 lines.
      if (++count_ % kFlushEvery == 0) (void)w_.Flush();
    }
    // A context that ended during the last entry must not pass for a complete scan. An error
    // already found is kept.
    if (auto err = ctx_.Err(); err && result) {
      result = *err;
    }
    // Tells the callers up the tree to stop as well, whichever check ended this folder.
    if (!result) stop_ = true;
    ::closedir(d);
    return result;
  }

  int64_t Count() const { return count_; }

 private:
  http::ResponseWriter& w_;
  const base::Context& ctx_;
  int64_t count_ = 0;
  // Separates an end of the whole scan from trouble with a single subfolder.
  bool stop_ = false;
};

// A path that leads out of the media root is as good as missing; any other failure to look the
// file up is what running the tool on it would have reported.
int ConfineStatus(const base::Error& err) {
  return base::Is(err, ErrPathEscapes) || base::Is(err, ErrOutsideLibraries) ? 404 : 422;
}

}  // namespace

void Server::HandleScan(http::ResponseWriter& w, http::Request& r) {
  auto path = Resolve(r.url.Query().Get("path"));
  if (!path) return WriteError(w, 400, path.error());
  auto real = Confine(*path);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return WriteError(w, 404, "folder not found");
  }
  w.Headers().Set("Content-Type", "application/x-ndjson");
  // The status goes out before the walk, so a later failure can no longer change it. The last line
  // tells the outcome instead: "error" with a message, or "end". A reply with neither was cut off.
  w.WriteHeader(200);
  (void)w.Flush();

  const base::Context& ctx = r.Ctx();
  Walker walker(w, ctx);
  base::Status result;
  // The root is entered whatever its name; a root that is itself a link is not walked.
  struct stat lst {};
  // Looks at the path as asked for, while the folder is opened by its confined path. For a root
  // that is a link, result stays good and the reply is a bare end line.
  if (::lstat(path->c_str(), &lst) != 0) {
    result = base::Errorf("lstat {}: {}", *path, std::strerror(errno));
  } else if (S_ISDIR(lst.st_mode)) {
    int fd = ::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      result = base::Errorf("open {}: {}", *path, std::strerror(errno));
    } else {
      // Walk closes the descriptor, on failure too.
      result = walker.Walk(fd, "");
    }
  }
  ordered_json last;
  if (!result) {
    last["error"] = result.error().Message();
  } else {
    last["end"] = true;
    // No count means that no file was found.
    if (walker.Count() > 0) last["count"] = walker.Count();
  }
  (void)w.Write(EncodeJSON(last));
  (void)w.Flush();
}

void Server::HandleList(http::ResponseWriter& w, http::Request& r) {
  std::string want = r.url.Query().Get("path");
  // Slashes at both ends are dropped: "//Movies/" becomes "Movies", and "/" becomes the empty text
  // that stands for the media root.
  size_t b = want.find_first_not_of('/');
  want = b == std::string::npos ? "" : want.substr(b);
  while (!want.empty() && want.back() == '/') want.pop_back();
  std::string folder = cfg_.media_root;
  if (!want.empty()) {
    auto path = Resolve(want);
    if (!path) return WriteError(w, 400, path.error());
    folder = *path;
  }
  auto real = ConfineToShare(folder);
  // The media root is opened as configured, whatever the confinement check answered for it.
  if (want.empty()) real = folder;
  DIR* d = real ? ::opendir(real->c_str()) : nullptr;
  if (d == nullptr) return WriteError(w, 404, "folder not found");
  std::vector<std::string> dirs, files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type with the name, so it has to be looked up; without
    // this their folders would be listed as files.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (!SkippedDir(name)) dirs.push_back(workers::EscapeName(name));
    } else if (name.front() != '.') {
      files.push_back(workers::EscapeName(name));
    }
  }
  ::closedir(d);
  // Names that differ only in case compare as equal, so their order among themselves is not fixed.
  auto by_lower = [](const std::string& a, const std::string& b) {
    return base::text::ToLower(a) < base::text::ToLower(b);
  };
  std::sort(dirs.begin(), dirs.end(), by_lower);
  std::sort(files.begin(), files.end(), by_lower);
  ordered_json j;
  // The trimmed path is sent back, not the text of the request.
  j["path"] = want;
  j["dirs"] = dirs;
  j["files"] = files;
  WriteJSON(w, 200, j);
}

// On success the caller owns the open descriptor; each refusal after the open closes it first. The
// checks run on the descriptor, so they hold for the very file that will be read, even if the path
// is changed meanwhile.
base::Result<Server::OpenFile> Server::OpenForReading(std::string_view key) const {
  auto refuse = [](int status, const base::Error& err) {
    // The HTTP status travels inside the error, where HandleFile takes it out again with
    // RefusalStatus.
    return base::Error::WithPayload(err.Message(), workers::Refusal{status});
  };
  auto path = Resolve(key);
  if (!path) return refuse(400, path.error());
  auto fd = OpenBeneath(cfg_.media_root, *path, data_dir_);
  if (!fd) return refuse(404, fd.error());
  OpenFile f{.fd = *fd, .path = *path};
  if (!OpenedInLibraries(*fd)) {
    ::close(*fd);
    return refuse(404, base::Wrap(ErrOutsideLibraries.ToError(), *path));
  }
  if (::fstat(*fd, &f.st) != 0) {
    // Kept for the message before close can overwrite it.
    int err = errno;
    ::close(*fd);
    return refuse(404, base::Errorf("stat {}: {}", *path, std::strerror(err)));
  }
  // Folders, pipes and devices can be opened too but have no fixed content to serve.
  if (!S_ISREG(f.st.st_mode)) {
    ::close(*fd);
    return refuse(404, base::Errorf("read {}: not a regular file", *path));
  }
  return f;
}

void Server::HandleFile(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  std::string key = q.Get("path");
  bool play = q.Get("play") == "1";
  // A direct play's session reads the file it opened first (see PlayedFiles).
  std::string session = play ? q.Get("s") : "";
  // A name that is too long counts as no session: the file is still served, just not kept for
  // later requests.
  if (session.size() > kMaxSession) session.clear();
  std::shared_ptr<const PlayedFiles::File> file;
  if (!session.empty()) file = played_.Find(key, session);
  // Reached without a session or on its first request. From here on the shared File holds the
  // descriptor, and no close follows in this function.
  if (!file) {
    auto f = OpenForReading(key);
    if (!f) return WriteError(w, workers::RefusalStatus(f.error()), f.error());
    file = std::make_shared<const PlayedFiles::File>(f->fd, f->path, f->st);
    // The reply goes on with the file that Keep returns, so that the type, time and tag sent below
    // belong to the same file as the bytes.
    if (!session.empty()) file = played_.Keep(key, session, file);
  }
  MeteredFile src(file, direct_, key, play);
  w.Headers().Set("Content-Type", ContentType(file->path));
  w.Headers().Set("Accept-Ranges", "bytes");
  src.Serve(
      w, r,
      http::ContentInfo{
          .name = file->path, .mod_time = TimeOf(file->st.st_mtim), .etag = EntityTag(file->st)});
}

// Gives the open descriptor away in the result. A refusal passes on with its status still inside
// the error.
base::Result<workers::Handed> Server::HandOver(std::string_view key, bool play) {
  auto f = OpenForReading(key);
  if (!f) return f.error();
  // The server sends the file from here on and tells the meter what it sent.
  if (play) direct_.Played(std::string(key));
  return workers::Handed{.fd = f->fd,
                         .size = f->st.st_size,
                         .mod_time = TimeOf(f->st.st_mtim),
                         .content_type = ContentType(f->path)};
}

// "*" stands for no list of roots, which differs from an empty list, "folders". Each root follows
// a zero byte, which no path can contain, so the roots "a", "bc" cannot be confused with "ab",
// "c".
std::string Server::HandOverScope() const {
  auto roots = runtime_->Roots();
  if (!roots) return "*";
  std::string out = "folders";
  for (const auto& r : *roots) {
    out += '\0';
    out += r;
  }
  return out;
}

void Server::HandleProbe(http::ResponseWriter& w, http::Request& r) {
  auto path = Resolve(r.url.Query().Get("path"));
  if (!path) return WriteError(w, 400, path.error());
  auto real = Confine(*path);
  if (!real) return WriteError(w, ConfineStatus(real.error()), real.error());
  // One limit of 120 s covers all the tool runs of this request, up to three of them. Every return
  // below has to call cancel first.
  auto [ctx, cancel] = base::WithTimeout(r.Ctx(), kProbeLimit);
  std::string input = ffexec::InputPath(*real);
  std::string text;
  // The worker's probe child reads the file when it has one; ffprobe otherwise.
  if (auto read = salverin::media::probe::SourceJSON(ctx, *real, false)) {
    if (!*read) {
      cancel();
      std::string why = read->error().Message();
      // The child's message starts with the input's name; it is cut off so that the path is not
      // repeated to the client.
      if (why.starts_with(input + ": ")) why.erase(0, input.size() + 2);
      return WriteError(w, 422, "ffprobe: " + why);
    }
    text = std::move(**read);
  } else {
    auto out = base::Run(ctx, base::Command{.program = cfg_.ffprobe_bin,
                                            .args = {"-v", "error", "-print_format", "json",
                                                     "-show_format", "-show_streams", input}});
    // Here the program did not run to an end; below it ran but reported failure, and its last
    // error output is the reason given.
    if (!out) {
      cancel();
      return WriteError(w, 422, out.error());
    }
    if (!out->status.Success()) {
      cancel();
      return WriteError(w, 422, "ffprobe: " + std::string(base::text::TrimSpace(out->err_tail)));
    }
    text = std::move(out->out);
  }
  // Both sources give ffprobe's JSON form, so one parser serves them.
  auto info = media::ParseFFprobe(text);
  if (!info) {
    cancel();
    return WriteError(w, 422, info.error());
  }
  // Points into info, so what is set through it below ends up in the reply. Only the first video
  // stream is looked at.
  auto video = std::find_if(info->streams.begin(), info->streams.end(),
                            [](const media::Stream& s) { return s.kind == "video"; });
  if (video != info->streams.end() && video->color_transfer == "smpte2084" && !video->hdr10) {
    // Files whose light levels are in the picture's own headers only (not the container's): read
    // from the first frame, for the tone mapping's peak.
    auto first = base::Run(
        ctx,
        base::Command{.program = cfg_.ffprobe_bin,
                      .args = salverin::media::probe::FirstFrameSideDataArgs(*real, video->index)});
    // A failed run leaves hdr10 as it was: the light levels are an extra, and the probe is still
    // answered.
    if (first && first->status.Success()) {
      video->hdr10 = salverin::media::probe::ParseFrameHDR10(first->out);
    }
  }
  if (video != info->streams.end() && video->color_transfer == "smpte2084") {
    auto side = base::Run(
        ctx, base::Command{.program = cfg_.ffprobe_bin,
                           .args = salverin::media::probe::HDR10PlusArgs(*real, video->index)});
    // Folds three outcomes into one result: the run could not be made, it exited with an error, or
    // its output was parsed. An error is only logged below and the probe still succeeds.
    base::Result<bool> plus =
        !side ? base::Result<bool>(side.error())
              : (!side->status.Success() ? base::Result<bool>(base::CheckExit(*side).error())
                                         : salverin::media::probe::ParseHDR10Plus(side->out));
    if (plus) {
      video->hdr10_plus = *plus;
    } else {
      base::log::Warn("read HDR10+ metadata", {{"path", *path}, {"err", plus.error().Message()}});
    }
  }
  cancel();
  // Fills in a size the probe did not report; if stat fails too, it stays 0.
  if (info->size_bytes == 0) {
    struct stat st {};
    if (::stat(real->c_str(), &st) == 0) info->size_bytes = st.st_size;
  }
  WriteJSON(w, 200, ordered_json(*info));
}

void Server::HandleKeyframes(http::ResponseWriter& w, http::Request& r) {
  auto path = Resolve(r.url.Query().Get("path"));
  if (!path) return WriteError(w, 400, path.error());
  auto real = Confine(*path);
  if (!real) return WriteError(w, ConfineStatus(real.error()), real.error());
  // Runs under the request's own context, with no further time limit set here.
  auto res = salverin::media::keyframes::Read(r.Ctx(), cfg_.ffprobe_bin, *real);
  if (!res) return WriteError(w, 422, res.error());
  WriteJSON(w, 200, ordered_json(*res));
}

void Server::HandleThumbnail(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  auto path = Resolve(q.Get("path"));
  if (!path) return WriteError(w, 400, path.error());
  auto real = Confine(*path);
  if (!real) return WriteError(w, ConfineStatus(real.error()), real.error());
  // A missing, malformed or negative time means the start of the film.
  double at = std::max(0.0, ParseDouble(q.Get("t")).value_or(0));
  int width = ParseInt(q.Get("w")).value_or(0);
  // Out-of-range widths are replaced, not clamped: 3000 gives 1280, as does a missing width, which
  // was read as 0. 64 and 1920 themselves pass.
  if (width < 64 || width > 1920) width = 1280;
  auto rect = salverin::media::crop::Parse(q.Get("crop"));
  bool hdr = q.Get("hdr") == "1";
  auto filters = salverin::media::frames::Filters(width, rect, hdr,
                                                  runtime_->Encoder().settings.tone_map.simd);
  auto args = salverin::media::frames::StillArgs({.path = ffexec::InputPath(*real),
                                                  .at_s = at,
                                                  .filter_chain = filters,
                                                  .quality = kStillQuality,
                                                  .keyframes_only = false,
                                                  .one_thread = false,
                                                  .always_seek = true});
  auto [ctx, cancel] = base::WithTimeout(r.Ctx(), kStillLimit);
  auto cmd = ffexec::Command(ctx, cfg_.ffmpeg_bin, std::move(args));
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  std::string jpeg, failure;
  if (auto st = cmd->Start(); !st) {
    failure = st.error().Message();
  } else {
    // The output is read to its end before waiting: a child blocked on a full pipe would not exit,
    // and the wait would not return.
    auto data = cmd->Process()->ReadAll();
    auto status = cmd->Wait();
    std::string tail(base::text::TrimSpace(cmd->Process()->StderrTail()));
    // Checked from the most telling cause to the least. A killed or failed run often leaves part
    // of a picture behind, so the data counts only after a clean exit.
    if (!status) {
      failure = status.error().Message();
    } else if (!status->Success()) {
      failure = tail.empty() ? status->String() : tail;
    } else if (!data) {
      failure = data.error().Message();
    } else if (data->empty()) {
      // ffmpeg can exit well without having written a frame, for instance when the time lies past
      // the end of the film.
      failure = tail.empty() ? "no frame written" : tail;
    } else {
      jpeg = std::move(*data);
    }
  }
  cancel();
  // The picture is held in memory until its run is known to have worked, so a failure can still be
  // answered with a status of its own.
  if (!failure.empty()) return WriteError(w, 422, "thumbnail: " + failure);
  w.Headers().Set("Content-Type", "image/jpeg");
  w.Headers().Set("Content-Length", std::to_string(jpeg.size()));
  w.WriteHeader(200);
  (void)w.Write(jpeg);
}

void Server::HandleCrop(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  auto path = Resolve(q.Get("path"));
  if (!path) return WriteError(w, 400, path.error());
  // Missing or malformed sizes become 0, and so does the duration.
  int width = ParseInt(q.Get("w")).value_or(0);
  int height = ParseInt(q.Get("h")).value_or(0);
  double d = ParseDouble(q.Get("d")).value_or(0);
  std::string file = *path;
  if (width >= 1 && height >= 1) {
    auto real = Confine(*path);
    if (!real) return WriteError(w, 422, real.error());
    file = *real;
  }
  namespace crop = salverin::media::crop;
  auto rect = crop::DetectWithin(r.Ctx(), cfg_.ffmpeg_bin, file, width, height, crop::RunToEnd, d,
                                 crop::WithLimit);
  if (!rect) return WriteError(w, 422, rect.error());
  ordered_json j;
  // Finding nothing to crop is a valid answer, sent as null, unlike a failed detection, which was
  // answered with 422 above.
  j["crop"] = *rect ? ordered_json(**rect) : ordered_json(nullptr);
  WriteJSON(w, 200, j);
}

}  // namespace kavrin::worker
