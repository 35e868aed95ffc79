/*
 * Gives the worker's steps their shared ground: probing a source, finding its true end, crop and
 * chapters, grabbing frames and writing tiled sheets. SheetEnv::Prepare turns a path and
 * parameters into the Source that Frame, Grab and GrabAll then read from. SheetEnv's commands go
 * through Run, which waits out a hold, starts the process, lowers its priority and reports a beat
 * on success. Costly findings are kept in the shared Facts store under a key made from the file,
 * and facts handed in with a job are used only while the file's size and modification time still
 * match.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/tasks.h"
#include "base/text.h"
#include "media/frames/frames.h"
#include "salverin/worker/mediacheck/mediacheck.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::steps {

namespace {

namespace ffexec = ::salverin::media::ffexec;
namespace sheet = ::salverin::media::sheet;

constexpr auto kProbeLimit = std::chrono::seconds(30);
constexpr auto kCommandLimit = std::chrono::seconds(90);
constexpr int kStillQuality = 3;
constexpr int kGrabQuality = 4;
// In seconds. Grab tries the very first frame when a grab at or before this time has failed.
constexpr double kEarlyFrameS = 10;
// JPEG stores width and height in 16 bits each, which makes this the largest side it can hold.
constexpr int kMaxSheetSide = 65535;
constexpr int64_t kMaxSheetPixels = 64'000'000;

// Rounds seconds to whole milliseconds: 12.34567 becomes 12.346.
double Millis(double s) { return std::round(s * 1000) / 1000; }

// These are ffmpeg's names for the PQ and HLG transfer curves.
bool IsHDR(const ::salverin::media::probe::Stream& v) {
  return v.color_transfer == "smpte2084" || v.color_transfer == "arib-std-b67";
}

// A decimal number written as text or as a number; 0 when unreadable.
double Decimal(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  const auto& s = v.get_ref<const std::string&>();
  char* end = nullptr;
  // strtod sets errno on overflow but does not clear it on success, so an older value would spoil
  // the check below.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be a finite number: "12.5" is read as 12.5, while "", "12.5s" and "1e999"
  // give 0.
  if (end == s.c_str() || *end != '\0' || errno != 0 || !std::isfinite(d)) return 0;
  return d;
}

// Writes data to a new or truncated file.
base::Status WriteWhole(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  // write may take only part of the data, so the loop goes on with what is left. An interrupted
  // call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved before close can change errno. A write of zero bytes sets no errno and
      // is reported as EIO, which also keeps the loop from spinning.
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Errorf("write {}: {}", path, std::strerror(code));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return base::Errorf("close {}: {}", path, std::strerror(errno));
  return base::Ok();
}

}  // namespace

base::Result<::salverin::media::probe::MediaInfo> ProbeMedia(const base::Context& ctx,
                                                             const std::string& ffprobe,
                                                             const std::string& path) {
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  auto info = ::salverin::media::probe::Probe(limited, ffprobe, path);
  cancel();
  return info;
}

// Wraps fallback in a probe that answers from the handed media info while the file is unchanged.
// If a needed field is missing, has the wrong type or does not convert, the fallback itself is
// returned.
ProbeFunc StoredProbe(const nlohmann::json& handed, const std::string& path, ProbeFunc fallback) {
  namespace probe = ::salverin::media::probe;
  if (!handed.is_object() || path.empty()) return fallback;
  auto size = handed.find("size");
  auto mtime = handed.find("mtime");
  auto media = handed.find("media_info");
  if (size == handed.end() || !size->is_number_integer() || mtime == handed.end() ||
      !mtime->is_number_integer() || media == handed.end() || !media->is_object()) {
    return fallback;
  }
  auto info = std::make_shared<probe::MediaInfo>();
  try {
    *info = media->get<probe::MediaInfo>();
  } catch (const std::exception&) {
    return fallback;
  }
  return
      [info, path, fallback = std::move(fallback), want_size = size->get<int64_t>(),
       want_mtime = mtime->get<int64_t>()](const base::Context& ctx, const std::string& ffprobe,
                                           const std::string& p) -> base::Result<probe::MediaInfo> {
        struct stat st {};
        // The file is checked at each call, not once when the function is made, so a file replaced
        // in between is probed afresh. Another path goes to the fallback as well.
        if (p == path && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<int64_t>(st.st_size) == want_size &&
            static_cast<int64_t>(st.st_mtime) == want_mtime) {
          return *info;
        }
        return fallback(ctx, ffprobe, p);
      };
}

base::Result<::salverin::media::probe::WithChapters> ProbeMediaWithChapters(
    const base::Context& ctx, const std::string& ffprobe, const std::string& path) {
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  auto got = ::salverin::media::probe::ProbeWithChapters(limited, ffprobe, path);
  cancel();
  return got;
}

// Gives one of three answers: nothing known, known to have no letterbox, or a known crop. The
// outer optional says whether there is an answer and the inner one whether there is a crop, so
// callers must not treat the two empty states alike.
KnownLetterbox HandedCrop(const nlohmann::json& handed, const std::string& path, int width,
                          int height) {
  namespace crop = ::salverin::media::crop;
  if (!handed.is_object() || path.empty() || width <= 0 || height <= 0) return std::nullopt;
  auto size = handed.find("size");
  auto mtime = handed.find("mtime");
  auto box = handed.find("letterbox");
  if (size == handed.end() || !size->is_number_integer() || mtime == handed.end() ||
      !mtime->is_number_integer() || box == handed.end() || !box->is_object()) {
    return std::nullopt;
  }
  auto w = box->find("width");
  auto h = box->find("height");
  auto c = box->find("crop");
  // The crop is in pixels of the frame it was measured on, so it holds only for exactly the same
  // width and height.
  if (w == box->end() || !w->is_number_integer() || w->get<int64_t>() != width || h == box->end() ||
      !h->is_number_integer() || h->get<int64_t>() != height || c == box->end()) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<int64_t>(st.st_size) != size->get<int64_t>() ||
      static_cast<int64_t>(st.st_mtime) != mtime->get<int64_t>()) {
    return std::nullopt;
  }
  // A null crop is a real answer, "no letterbox", and spares the caller a detection.
  if (c->is_null()) return std::optional<crop::Rect>();
  crop::Rect rect;
  try {
    c->get_to(rect);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A handed rectangle is judged against the frame before use, and one that is turned down counts
  // as unknown.
  crop::Verdict v = crop::Classify(rect, width, height);
  if (!v.ok) return std::nullopt;
  return v.rect;
}

KnownLetterbox SheetEnv::KnownCropOf(const std::string& path, int width, int height) const {
  if (!known_crop) return std::nullopt;
  return known_crop(path, width, height);
}

// Finds the crop from the handed answer if there is one and otherwise by detection. The result
// passes through the Facts store, so later steps on the same file, frame size and duration can
// share it.
FileFacts::CropFound KnownCrop(const base::Context& ctx, const std::string& ffmpeg,
                               const std::string& path, int width, int height, double duration_s,
                               const ::salverin::media::crop::RunFunc& run,
                               const KnownLetterbox& known) {
  auto detect = [&]() -> FileFacts::CropFound {
    if (known) return *known;
    return ::salverin::media::crop::DetectWithin(ctx, ffmpeg, path, width, height, run, duration_s,
                                                 ::salverin::media::crop::WithLimit);
  };
  auto key = FileFacts::KeyOf(path);
  // Without a key for the file there is nothing to store the answer under, so it is worked out
  // directly.
  if (!key) return detect();
  // The windows depend on the length and frame size the step was given.
  return Facts().Crop(ctx, fmt::format("{}\n{}x{}\n{:.3f}", *key, width, height, duration_s),
                      detect);
}

base::Result<std::vector<catalogue::Chapter>> KnownChapters(const base::Context& ctx,
                                                            const std::string& ffprobe,
                                                            const std::string& path) {
  auto key = FileFacts::KeyOf(path);
  if (key) {
    if (auto known = Facts().Chapters(*key)) return *known;
  }
  auto read = ReadChapters(ctx, ffprobe, path);
  // Only a successful read is stored. An empty list counts as success, so a file without chapters
  // is not read again.
  if (read && key) Facts().SetChapters(*key, *read);
  return read;
}

// Text that is not a JSON object is an error, but an object without a chapters array means no
// chapters and gives an empty list. Entries that are not objects are passed over.
base::Result<std::vector<catalogue::Chapter>> ParseChapters(std::string_view output) {
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("parse chapters: {}",
                        doc.is_discarded() ? "not valid JSON" : "not a JSON object");
  }
  std::vector<catalogue::Chapter> out;
  auto it = doc.find("chapters");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    catalogue::Chapter ch;
    // A missing time becomes null here and then 0 in Decimal.
    ch.start_s = Decimal(c.value("start_time", nlohmann::json()));
    ch.end_s = Decimal(c.value("end_time", nlohmann::json()));
    if (auto t = c.find("tags"); t != c.end() && t->is_object()) {
      if (auto title = t->find("title"); title != t->end() && title->is_string()) {
        ch.title = title->get<std::string>();
      }
    }
    out.push_back(std::move(ch));
  }
  return out;
}

base::Result<std::vector<catalogue::Chapter>> ReadChapters(const base::Context& ctx,
                                                           const std::string& ffprobe,
                                                           const std::string& path) {
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  auto out = base::Run(
      limited,
      base::Command{.program = ffprobe, .args = ::salverin::media::probe::ChaptersArgs(path)});
  cancel();
  if (!out) return base::Wrap(out.error(), "ffprobe");
  if (!out->status.Success()) {
    std::string cause = limited.Err() ? limited.Err()->Message() : out->status.String();
    return base::Errorf("ffprobe: {}: {}", cause, base::text::TrimSpace(out->err_tail));
  }
  return ParseChapters(out->out);
}

// Converts the chapters for a sheet, keeping their order, rounding the times and trimming the
// titles. A chapter must start before it ends, so one from 5.0 to 5.0 is dropped.
std::vector<sheet::Chapter> OwnChapters(const std::vector<catalogue::Chapter>& chapters) {
  std::vector<sheet::Chapter> out;
  for (const auto& c : chapters) {
    if (!(c.start_s < c.end_s)) continue;
    out.push_back({.start_s = Millis(c.start_s),
                   .end_s = Millis(c.end_s),
                   .title = std::string(base::text::TrimSpace(c.title))});
  }
  return out;
}

std::vector<std::string> GrabArgs(int width, bool keyframes_only, bool simd, double at_s,
                                  const Source& src) {
  return ::salverin::media::frames::StillArgs(
      {.path = src.path,
       .at_s = at_s,
       .filter_chain = ::salverin::media::frames::Filters(width, src.area, src.hdr, simd),
       .quality = kGrabQuality,
       .keyframes_only = keyframes_only,
       .one_thread = keyframes_only});
}

std::vector<std::string> StillArgs(const std::string& path, int width, bool hdr, bool simd,
                                   double at_s) {
  return ::salverin::media::frames::StillArgs(
      {.path = path,
       .at_s = at_s,
       .filter_chain = ::salverin::media::frames::Filters(width, std::nullopt, hdr, simd),
       .quality = kStillQuality});
}

// Refuses a sheet that would be too large before frames are spent on it. With 10 columns of
// 320x180 tiles, 1000 tiles make 3200x18000, or 57.6 million pixels, and pass; 1200 make
// 3200x21600, or 69.12 million, and are refused.
base::Status CheckSheetSize(std::string_view op, int tile_w, int tile_h, int columns, int count) {
  if (tile_w < 1 || tile_h < 1 || count < 1) return base::Ok();
  // No more columns are counted than there are tiles, and at least one. The rows are rounded up:
  // 10 tiles in 4 columns need 3 rows. The sums use 64 bits so that large parameters do not
  // overflow an int.
  int64_t cols = std::max(1, std::min(columns, count));
  int64_t rows = (count + cols - 1) / cols;
  int64_t w = cols * tile_w;
  int64_t h = rows * tile_h;
  if (w <= kMaxSheetSide && h <= kMaxSheetSide && w * h <= kMaxSheetPixels) return base::Ok();
  return base::Error(fmt::format("{}: params: a sheet of {} tiles of {}x{} would be {}x{} pixels; "
                                 "a sheet may be at most {} pixels a side and {} pixels in all",
                                 op, count, tile_w, tile_h, w, h, kMaxSheetSide, kMaxSheetPixels),
                     catalogue::ErrInvalidParams);
}

// Tiles the pictures, encodes them as JPEG and puts the file in place under its name.
base::Result<sheet::Sprite> WriteSheet(const std::string& dir, const std::string& name,
                                       const std::vector<std::optional<sheet::Image>>& pictures,
                                       int columns) {
  auto tiled = sheet::Tile(pictures, columns);
  if (!tiled) return tiled.error();
  auto jpeg = sheet::EncodeJPEG(tiled->image);
  if (!jpeg) return jpeg.error();
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) {
    return base::Errorf("create {}: {}", dir, st.error().Message());
  }
  std::string target = base::path::Join({dir, name});
  // The data goes to a neighbour in the same folder first, because rename within one file system
  // replaces the target in one step. A reader therefore does not meet a half-written sheet.
  std::string part = target + ".part";
  if (auto st = WriteWhole(part, *jpeg, 0644); !st) {
    ::unlink(part.c_str());
    return st.error();
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    // Copied before unlink, which may overwrite errno.
    std::string cause = std::strerror(errno);
    ::unlink(part.c_str());
    return base::Errorf("rename into place: {}", cause);
  }
  return tiled->sprite;
}

void AsDerived(const ffexec::Cmd& cmd) {
  // For setpriority a process id of 0 means the caller, so without this check a command that has
  // not started would lower the worker's own priority.
  if (cmd.Pid() > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(cmd.Pid()), kDerivedNice);
}

// Returns at once when there is no hold, and otherwise polls until it is lifted or the context
// ends. An unset held function means there is no hold to wait for.
base::Status SheetEnv::Wait(const base::Context& ctx) const {
  if (!held || !held()) {
    if (auto err = ctx.Err()) return *err;
    return base::Ok();
  }
  auto release = mediacheck::Hold(ctx);
  if (on_hold) on_hold(true);
  // A poll interval of zero or less is replaced by one second, which keeps the loop from spinning.
  base::Duration every = poll > base::Duration{} ? poll : std::chrono::seconds(1);
  std::optional<base::Error> err;
  while (true) {
    if (!ctx.Sleep(every)) {
      err = ctx.Err();
      if (!err) err = base::Error("context ended");
      break;
    }
    if (!held()) break;
  }
  // Reached whether the hold was lifted or the context ended, so each on_hold(true) is matched by
  // a false and the mediacheck hold is released.
  if (on_hold) on_hold(false);
  release();
  if (err) return *err;
  return base::Ok();
}

// Runs a command to its end, storing its output in out when that is given. A context error takes
// the place of a failed exit status, so a timeout is reported as such.
base::Status SheetEnv::Run(const base::Context& ctx, ffexec::Cmd& cmd, std::string* out) const {
  if (auto st = Wait(ctx); !st) return st;
  if (auto st = cmd.Start(); !st) return st;
  AsDerived(cmd);
  std::optional<base::Error> read_err;
  if (out != nullptr) {
    // The output is read before waiting, since a process with a full pipe would not exit.
    auto all = cmd.Process()->ReadAll();
    if (all) {
      *out = std::move(*all);
    } else {
      read_err = all.error();
    }
  }
  // The process is waited for even after a failed read. Its own failure is reported first, and the
  // read error matters only if it exited well.
  auto status = cmd.Wait();
  if (!status) return status.error();
  if (!status->Success()) {
    if (auto err = ctx.Err()) return *err;
    return base::Error(status->String());
  }
  if (read_err) return *read_err;
  mediacheck::Beat(ctx);
  return base::Ok();
}

void SheetEnv::Progress(const nlohmann::json& p) const {
  if (progress) progress(p);
}

// Returns 0 when the end cannot be found, which callers must read as unknown and not as an empty
// video. Only a positive end is stored, so a failed attempt can be made again later.
double SheetEnv::PlayableEnd(const base::Context& ctx, const std::string& path) const {
  auto key = FileFacts::KeyOf(path);
  if (key) {
    if (auto known = Facts().VideoEnd(*key)) return *known;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  auto cmd = ffexec::Command(limited, ffprobe, ::salverin::media::probe::PlayableEndArgs(path));
  std::string out;
  auto st = Run(limited, *cmd, &out);
  cancel();
  if (!st) return 0;
  double end = sheet::ParsePlayableEnd(out);
  if (key && end > 0) Facts().SetVideoEnd(*key, end);
  return end;
}

// Probes the file and gathers what the later steps need to know about it. A failed probe or a file
// without video is an error, while an unknown end or a failed crop detection is not, unless the
// context has ended.
base::Result<Source> SheetEnv::Prepare(const base::Context& ctx, std::string_view op,
                                       const std::string& path,
                                       const catalogue::SheetParams& p) const {
  auto info = probe(ctx, ffprobe, path);
  if (!info) return base::Wrap(info.error(), std::string(op) + ": probe");
  const ::salverin::media::probe::Stream* video = ::salverin::media::probe::FirstVideo(&*info);
  if (video == nullptr) return base::Errorf("{}: {} has no video stream", op, path);
  double duration = p.duration_s > 0 ? p.duration_s : info->duration_s;
  Progress({{"stage", "probing"}, {"detail", "Finding the end of the video"}});
  double end = PlayableEnd(ctx, path);
  if (end > 0) {
    // One second of slack is allowed past the end that was found. With an end of 100, a duration
    // of 100.5 stays, 130 is cut to 101, and an unknown duration becomes 101.
    end += 1;
    if (duration <= 0 || duration > end) duration = end;
  }
  Source src{.path = path,
             .duration_s = duration,
             .hdr = IsHDR(*video),
             .matrix = video->color_space,
             .area = p.crop,
             .width = video->width,
             .height = video->height,
             .codec = video->codec,
             .peak = video->HDR10Peak()};
  // The first default audio stream wins, or else the first audio stream. With stream 1 plain and
  // stream 2 default the choice is 2; with no audio at all it stays unset.
  for (const auto& s : info->streams) {
    if (s.kind != "audio") continue;
    if (s.is_default) {
      src.audio = s.index;
      break;
    }
    if (!src.audio) src.audio = s.index;
  }
  if (p.Detects()) {
    Progress({{"stage", "cropping"}, {"detail", "Looking for a letterbox"}});
    auto found = KnownCrop(
        ctx, ffmpeg, path, video->width, video->height, duration,
        [this, &ctx](ffexec::Cmd& cmd) { return Run(ctx, cmd); },
        KnownCropOf(path, video->width, video->height));
    if (found) {
      src.area = *found;
      // Set also when the finding is that there is no letterbox: area is then empty, but the
      // question has been settled.
      src.crop_detected = true;
    } else if (auto err = ctx.Err()) {
      return *err;
    }
  }
  return src;
}

// Grabs one JPEG through ffmpeg's output and decodes it. The time is put into each error so that a
// failure among many frames can be placed.
base::Result<sheet::Image> SheetEnv::Frame(const base::Context& ctx, int width, bool keyframes_only,
                                           double at_s, const Source& src) const {
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  auto cmd = ffexec::Command(limited, ffmpeg, GrabArgs(width, keyframes_only, simd, at_s, src));
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  std::string out;
  auto st = Run(limited, *cmd, &out);
  cancel();
  if (!st) {
    std::string tail = cmd->Process() != nullptr ? cmd->Process()->StderrTail() : "";
    base::Error ff = ffexec::Error{st.error(), tail}.ToError();
    return base::Error(fmt::format("frame at {:.1f}s: {}", at_s, ff.Message()), ff);
  }
  // ffmpeg can succeed without writing a picture, so empty output is checked apart from the exit
  // status.
  if (out.empty()) return base::Errorf("frame at {:.1f}s: no image", at_s);
  auto img = sheet::DecodeJPEG(out);
  if (!img) return base::Wrap(img.error(), fmt::format("frame at {:.1f}s", at_s));
  return *img;
}

// Makes up to three attempts: as asked, then with full decoding if only keyframes were wanted,
// then at time 0 for an early frame. A failed grab at 4s may thus return the picture at 0s, while
// one at 60s does not move.
base::Result<sheet::Image> SheetEnv::Grab(const base::Context& ctx, int width, bool keyframes_only,
                                          double at_s, const Source& src) const {
  auto img = Frame(ctx, width, keyframes_only, at_s, src);
  if (!img && keyframes_only && !ctx.Done()) img = Frame(ctx, width, false, at_s, src);
  if (!img && at_s > 0 && at_s <= kEarlyFrameS && !ctx.Done()) {
    img = Frame(ctx, width, false, 0, src);
  }
  return img;
}

// Grabs frames in parallel and returns one slot for each time, in the same order, with an empty
// slot where a grab failed.
base::Result<std::vector<std::optional<sheet::Image>>> SheetEnv::GrabAll(
    const base::Context& ctx, const std::vector<double>& times, int width, bool keyframes_only,
    int concurrency, const std::function<void(int)>& on_frame, const Source& src) const {
  const int n = static_cast<int>(times.size());
  std::vector<std::optional<sheet::Image>> slots(times.size());
  // A concurrency of zero or less is raised to 1, because a semaphore without tokens would block
  // the first acquire for good.
  std::counting_semaphore<> tokens(std::max(1, concurrency));
  std::mutex mu;
  int done = 0;
  int failed = 0;
  std::optional<base::Error> first;
  {
    base::Tasks tasks;
    for (size_t i = 0; i < times.size(); ++i) {
      if (ctx.Done()) break;
      tokens.acquire();
      tasks.Go([&, i] {
        auto img = Grab(ctx, width, keyframes_only, times[i], src);
        {
          std::lock_guard lock(mu);
          ++done;
          // Reports each tenth frame and the last one: 25 frames give calls at 10, 20 and 25.
          // Failed frames count as done, and the call is made under the lock, so the numbers rise.
          if (on_frame && (done % 10 == 0 || done == n)) on_frame(done);
          if (img) {
            slots[i] = std::move(*img);
          } else {
            ++failed;
            if (!first) first = img.error();
          }
        }
        tokens.release();
      });
    }
    tasks.Wait();
  }
  // A cancel is reported as itself, since it can leave slots empty that were not attempted.
  if (auto err = ctx.Err()) return *err;
  // More than a quarter may not fail: of 10 frames 2 may be missing and a third is an error. Below
  // 4 frames the quotient is 0, so a single failure is enough.
  if (failed > n / 4) {
    return base::Error(
        fmt::format("{} of {} frames failed: {}", failed, n, first ? first->Message() : ""),
        first ? *first : base::Error("frames failed"));
  }
  return slots;
}

}  // namespace salverin::worker::steps
