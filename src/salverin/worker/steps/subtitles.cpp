/*
 * Turns subtitle streams of a media file into SRT files in the folder that publish::Publish passes
 * to each step's callback. SubtitleExtract has ffmpeg convert the wanted text streams in one pass,
 * while SubtitleOCR copies one image stream to a track file and converts that cue by cue. Both
 * probe the source first and read it through SubtitleEnv::ReadSource. The long work runs under a
 * StallWatch, whose thread cancels a derived context when no Touch arrives within the limit, so
 * the caller asks Stalled to tell a stall from other failures.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "media/ffexec/ffexec.h"
#include "media/ocr/ocr.h"
#include "media/subtitle/subtitle.h"
#include "salverin/worker/mediacheck/mediacheck.h"
#include "salverin/worker/publish/publish.h"
#include "salverin/worker/scratch/scratch.h"
#include "salverin/worker/steps/analysis.h"

namespace salverin::worker::steps {

namespace {

namespace ffexec = ::salverin::media::ffexec;
namespace ocr = ::salverin::media::ocr;
namespace probe = ::salverin::media::probe;
namespace subtitle = ::salverin::media::subtitle;

constexpr auto kDefaultStall = std::chrono::minutes(10);
// Bounds for the watcher's polling interval, which is a quarter of the limit: 10 minutes gives 150
// s, cut to 30 s, and 20 ms gives 5 ms, raised to 10 ms.
constexpr auto kMinTick = std::chrono::milliseconds(10);
constexpr auto kMaxTick = std::chrono::seconds(30);
constexpr int kCueReport = 40;
// A threshold for flushing and not a cap: the buffer can exceed it by the length of the last
// append.
constexpr size_t kSRTBuffer = 4096;

// The steady clock keeps changes of the wall clock from causing or hiding a stall.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hours are neither padded nor wrapped into days: 3725 gives "1:02:05" and 90000 gives "25:00:00".
std::string Clock(int64_t s) {
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Leaves bytes and cues unset; SubtitleExtract fills them in once the files are written.
catalogue::SubtitleTrack TrackOf(const probe::Stream& s) {
  return {.index = s.index,
          .codec = s.codec,
          .language = s.language,
          .title = s.title,
          .forced = s.forced,
          .is_default = s.is_default};
}

// A file written through a buffer; errors are kept for the end.
class BufferedFile {
 public:
  base::Status Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
    path_ = path;
    return base::Ok();
  }
  // Covers early returns only and does not flush, so text still in the buffer is lost. A caller
  // that wants the whole file calls Flush and then Close.
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Write(std::string_view data) {
    buf_.append(data);
    if (buf_.size() >= kSRTBuffer) return Flush();
    return base::Ok();
  }
  base::Status Flush() {
    std::string_view rest = buf_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A return of zero sets no errno, so it is reported as EIO; looping on it might never end.
      if (n <= 0) return base::Errorf("write {}: {}", path_, std::strerror(n < 0 ? errno : EIO));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
    return base::Ok();
  }
  // Does not flush. fd_ is cleared before the call so that the destructor cannot close the same
  // number again, even after a failed close, when it may already belong to another file.
  base::Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Errorf("close {}: {}", path_, std::strerror(errno));
    return base::Ok();
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

}  // namespace

StallWatch::StallWatch(const base::Context& ctx, base::Duration limit)
    : StallWatch(base::WithCancel(ctx), limit) {}

// Taking the pair as one argument lets the context and its cancel function come from a single
// WithCancel call. last_ starts at the present, so the limit also covers the wait for the first
// Touch.
StallWatch::StallWatch(std::pair<base::Context, base::CancelFunc> derived, base::Duration limit)
    : ctx_(std::move(derived.first)),
      cancel_(std::move(derived.second)),
      limit_(limit),
      last_(SteadyNanos()) {
  // Started in the body, when the members are built, because Watch uses them at once.
  watcher_ = std::thread([this] { Watch(); });
}

StallWatch::~StallWatch() { Stop(); }

// Relaxed order is enough, since the timestamp stands alone and guards no other data.
void StallWatch::Touch() { last_.store(SteadyNanos(), std::memory_order_relaxed); }

// Polls instead of waiting for an exact deadline, so a stall is noticed up to about one tick late:
// with a 10 minute limit and a 30 s tick, after 10:00 to 10:30 of silence. An early wake-up does
// no harm, as the conditions are checked again.
void StallWatch::Watch() {
  auto tick = std::clamp<base::Duration>(limit_ / 4, kMinTick, kMaxTick);
  auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
  std::unique_lock lock(mu_);
  while (!stopped_) {
    cv_.wait_for(lock, tick);
    if (stopped_ || ctx_.Done()) return;
    if (SteadyNanos() - last_.load(std::memory_order_relaxed) >= limit_ns) {
      // The cause is stored before the cancel, with mu_ held across both, so whoever sees the
      // context done because of a stall also finds the reason.
      cause_ = base::Error(
          fmt::format("{} for {}", ErrNothingMoved.Text(), base::FormatDuration(limit_)),
          ErrNothingMoved);
      cancel_();
      return;
    }
  }
}

// The lock is released before the join, because Watch needs mu_ to return from its wait and
// joining under it would hang. A second call, as from the destructor after SubtitleOCR has called
// Stop, finds no thread to join.
void StallWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  cancel_();
}

// A step that is itself done takes precedence, so a cancelled job is not reported as stalled. If
// Stop ended the derived context and not the watcher, cause_ is empty and so is the answer.
std::optional<base::Error> StallWatch::Stalled(const base::Context& step) const {
  if (step.Done() || !ctx_.Done()) return std::nullopt;
  std::lock_guard lock(mu_);
  return cause_;
}

// Counts the lines holding the arrow that SRT puts between start and end time. A last line without
// a newline still counts, as end falls back to the size. An empty file takes one pass over an
// empty line and gives 0 bytes and 0 cues.
base::Result<SRTStats> ReadSRTStats(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) return data.error();
  SRTStats st{.bytes = static_cast<int64_t>(data->size())};
  size_t at = 0;
  while (at <= data->size()) {
    size_t end = data->find('\n', at);
    if (end == std::string::npos) end = data->size();
    if (std::string_view(*data).substr(at, end - at).find(" --> ") != std::string_view::npos) {
      ++st.cues;
    }
    at = end + 1;
  }
  return st;
}

// Zero or a negative value selects the default, so it cannot switch the watch off.
base::Duration SubtitleEnv::StallLimit() const {
  return stall_limit > base::Duration{} ? stall_limit : kDefaultStall;
}

void SubtitleEnv::Progress(const nlohmann::json& p) const {
  if (progress) progress(p);
}

// Only growth of ffmpeg's output time counts as life, so a process that goes on reporting the same
// time is still cancelled at the limit.
base::Status SubtitleEnv::ReadSource(const base::Context& ctx, const probe::MediaInfo& info,
                                     std::string_view label, std::vector<std::string> args) const {
  StallWatch watch(ctx, StallLimit());
  std::vector<std::string> all = {"-progress", "pipe:1", "-nostats"};
  all.insert(all.end(), args.begin(), args.end());
  // Subtitle cues can lie far apart, so an audio stream, or else a real video stream, is also
  // copied to the null muxer to keep the output time moving while the source is read. Attached
  // pictures are passed over, being single images. With neither kind present, the caller's
  // arguments run alone.
  const probe::Stream* carrier = nullptr;
  for (const char* type : {"audio", "video"}) {
    for (const auto& s : info.streams) {
      if (s.kind == type && !s.attached_pic) {
        carrier = &s;
        break;
      }
    }
    if (carrier != nullptr) break;
  }
  if (carrier != nullptr) {
    all.insert(all.end(),
               {"-map", fmt::format("0:{}", carrier->index), "-c", "copy", "-f", "null", "-"});
  }
  auto cmd = ffexec::Command(watch.Ctx(), ffmpeg, std::move(all));
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  if (auto st = cmd->Start(); !st) return st;
  const int64_t total = static_cast<int64_t>(info.duration_s);
  // Below zero, so that a first report of time 0 still counts as movement.
  int64_t furthest = -1;
  (void)ffexec::ParseProgress(*cmd->Process(), [&](const ffexec::Progress& p) -> base::Status {
    if (p.out_time_ms <= furthest) return base::Ok();
    furthest = p.out_time_ms;
    watch.Touch();
    mediacheck::Beat(ctx);
    if (total > 0) {
      // Despite its name, ffmpeg's out_time_ms holds microseconds: 90,500,000 gives 90 seconds.
      // The minimum keeps done from passing total when the output runs longer than the probed
      // duration.
      int64_t done = std::min(total, p.out_time_ms / 1'000'000);
      Progress({{"stage", std::string(label)},
                {"done", done},
                {"total", total},
                {"detail", fmt::format("Read {} of {}", Clock(done), Clock(total))}});
    }
    return base::Ok();
  });
  auto status = cmd->Wait();
  // Has to come before the exit status, because a stall cancels the process and its failure would
  // otherwise hide the cause.
  if (auto cause = watch.Stalled(ctx)) return *cause;
  std::string tail = cmd->Process()->StderrTail();
  if (!status) return ffexec::Error{status.error(), tail}.ToError();
  if (!status->Success()) {
    // If the step's own context has ended, its error is more telling than the exit status of the
    // process that was stopped for it.
    base::Error why = ctx.Err() ? *ctx.Err() : base::Error(status->String());
    return ffexec::Error{why, tail}.ToError();
  }
  return base::Ok();
}

base::Result<nlohmann::json> SubtitleExtract(const base::Context& ctx, const std::string& src,
                                             const std::string& dst, const nlohmann::json& params,
                                             const SubtitleEnv& env) {
  if (src.empty() || dst.empty()) {
    return base::Error("subtitle.extract: needs src_path and dst_path");
  }
  catalogue::SubtitleExtractParams p;
  if (auto st = StepParams("subtitle.extract", params, p); !st) return st.error();
  return publish::Publish(
      env.scratch, dst, env.worker_id, params,
      [&](const std::string& dir) -> base::Result<nlohmann::json> {
        env.Progress({{"stage", "probing"}, {"detail", "Finding the subtitle streams"}});
        auto info = env.probe(ctx, env.ffprobe, src);
        if (!info) return base::Wrap(info.error(), "subtitle.extract: probe");
        std::vector<catalogue::SubtitleTrack> tracks;
        std::vector<catalogue::SubtitleTrack> images;
        std::vector<int> indexes;
        std::vector<std::string> outputs;
        // tracks, indexes and outputs grow together, so position i means the same stream in all
        // three, which the loop over the files relies on. Image streams are only reported, and a
        // wanted stream of another codec appears nowhere in the result.
        for (const auto& s : info->streams) {
          if (s.kind != "subtitle" || !p.Wants(s.index, s.language)) continue;
          if (subtitle::IsTextCodec(s.codec)) {
            tracks.push_back(TrackOf(s));
            indexes.push_back(s.index);
            outputs.push_back(base::path::Join({dir, catalogue::SubtitleName(s.index)}));
          } else if (subtitle::IsImageCodec(s.codec)) {
            images.push_back(TrackOf(s));
          }
        }
        nlohmann::json result = {
            {"tracks", tracks}, {"images", images}, {"files", nlohmann::json::array()}};
        // A source without matching text streams is a success, returned before ffmpeg starts; any
        // image streams are still listed.
        if (outputs.empty()) {
          result["skipped"] = "no text subtitle streams";
          return result;
        }
        const int k = static_cast<int>(outputs.size());
        env.Progress({{"stage", "extracting"},
                      {"total", k},
                      {"detail", fmt::format("Extracting {} subtitle streams", k)}});
        auto args = subtitle::ExtractBatchArgs(src, indexes, outputs, "srt", "srt");
        if (auto st = env.ReadSource(ctx, *info, "extracting", std::move(args)); !st) {
          return base::Wrap(st.error(), "subtitle.extract");
        }
        nlohmann::json files = nlohmann::json::array();
        for (size_t i = 0; i < outputs.size(); ++i) {
          auto stats = ReadSRTStats(outputs[i]);
          if (!stats) return base::Wrap(stats.error(), "subtitle.extract");
          tracks[i].bytes = stats->bytes;
          tracks[i].cues = stats->cues;
          files.push_back(
              catalogue::File{.role = "subtitle", .rel = catalogue::SubtitleName(indexes[i])});
        }
        // result took a copy of tracks before the sizes and cue counts were known, so it is set
        // again.
        result["tracks"] = tracks;
        result["files"] = std::move(files);
        return result;
      });
}

base::Result<nlohmann::json> SubtitleOCR(const base::Context& ctx, const std::string& src,
                                         const std::string& dst, const nlohmann::json& params,
                                         const SubtitleEnv& env) {
  if (src.empty() || dst.empty()) return base::Error("subtitle.ocr: needs src_path and dst_path");
  catalogue::SubtitleOCRParams p;
  if (auto st = StepParams("subtitle.ocr", params, p); !st) return st.error();
  if (env.tesseract.empty()) return base::Error("subtitle.ocr: this worker has no tesseract");
  // A missing index becomes 0, which the check below rejects unless stream 0 is a subtitle stream.
  const int index = p.index.value_or(0);
  return publish::Publish(
      env.scratch, dst, env.worker_id, params,
      [&](const std::string& dir) -> base::Result<nlohmann::json> {
        env.Progress({{"stage", "probing"}, {"detail", "Finding the subtitle stream"}});
        auto info = env.probe(ctx, env.ffprobe, src);
        if (!info) return base::Wrap(info.error(), "subtitle.ocr: probe");
        const probe::Stream* stream = nullptr;
        for (const auto& s : info->streams) {
          if (s.index == index) stream = &s;
        }
        if (stream == nullptr || stream->kind != "subtitle") {
          return base::Errorf("subtitle.ocr: stream {} is not a subtitle stream", index);
        }
        if (!subtitle::IsImageCodec(stream->codec)) {
          return base::Errorf("subtitle.ocr: stream {} is {}, not an image-based subtitle", index,
                              stream->codec);
        }
        std::string language = !p.language.empty() ? p.language : stream->language;
        ocr::Runner runner(env.ffmpeg, env.tesseract, dir);
        // Settled before the copy, so a language that cannot be used fails without reading through
        // the whole source.
        auto lang = runner.Language(ctx, language);
        if (!lang) return base::Wrap(lang.error(), "subtitle.ocr");

        env.Progress({{"stage", "copying"}, {"detail", "Copying the subtitle stream"}});
        std::string track = base::path::Join({dir, "track.mks"});
        auto args = subtitle::ExtractBatchArgs(src, {index}, {track}, "copy", "matroska");
        if (auto st = env.ReadSource(ctx, *info, "copying", std::move(args)); !st) {
          return base::Wrap(st.error(), "subtitle.ocr");
        }

        // ReadSource's watch ended with that call, so the OCR gets its own. Each cue is the sign
        // of life here, and the wait for the first one counts too.
        StallWatch watch(ctx, env.StallLimit());
        std::string name = catalogue::SubtitleName(index);
        std::string srt = base::path::Join({dir, name});
        BufferedFile out;
        if (auto st = out.Open(srt); !st) return st.error();
        env.Progress({{"stage", "reading"}, {"detail", "Reading the subtitles"}});
        int n = 0;
        auto converted = runner.Convert(
            watch.Ctx(), track, *lang,
            [&](base::Duration start, base::Duration end, std::string_view text) -> base::Status {
              watch.Touch();
              // Numbers the cues from 1, as SRT does, and ends up as "cues" in the result.
              ++n;
              if (n % kCueReport == 0) {
                env.Progress({{"stage", "reading"},
                              {"done", n},
                              {"detail", fmt::format("Read {} cues", n)}});
              }
              return ocr::WriteSRT([&](std::string_view b) { return out.Write(b); }, n, start, end,
                                   text);
            });
        std::optional<base::Error> stall = watch.Stalled(ctx);
        watch.Stop();
        std::optional<base::Error> flush;
        if (converted) {
          if (auto st = out.Flush(); !st) flush = st.error();
        }
        auto closed = out.Close();
        // Picks the error nearest the cause. A stall also makes the conversion fail, so it goes
        // first; the flush is tried only after a successful conversion, and the close result
        // matters only if all else went well.
        std::optional<base::Error> first = stall ? stall
                                           : !converted
                                               ? std::optional<base::Error>(converted.error())
                                           : flush   ? flush
                                           : !closed ? std::optional<base::Error>(closed.error())
                                                     : std::nullopt;
        if (first) return base::Wrap(*first, "subtitle.ocr");
        // Read after Flush and Close, so that the byte count covers the whole file.
        auto stats = ReadSRTStats(srt);
        if (!stats) return stats.error();
        return nlohmann::json{
            {"index", index},
            {"codec", stream->codec},
            {"language", language},
            {"tesseract_language", *lang},
            {"bytes", stats->bytes},
            {"cues", n},
            {"files", nlohmann::json::array({catalogue::File{.role = "subtitle", .rel = name}})}};
      });
}

// stall_limit is not set here and keeps its default. tesseract may be empty, which SubtitleOCR
// refuses and SubtitleExtract does not look at.
SubtitleEnv SubtitleEnvFor(job::Runner& runner, const client::Job& job) {
  SheetEnv sheet = EnvFor(runner, job);
  return {.ffmpeg = sheet.ffmpeg,
          .ffprobe = sheet.ffprobe,
          .tesseract = runner.tesseract_bin,
          .probe = ProbeMedia,
          .progress = sheet.progress,
          .scratch = sheet.scratch,
          .worker_id = sheet.worker_id};
}

}  // namespace salverin::worker::steps
