/*
 * Checks a finished transcode, scores it against its source and cuts a preview clip from it, and
 * measures how long a file's packets run. Verify and Score take the result's path from the
 * transcoded_path parameter and pass it through ScratchOrSafe before any tool opens it, while
 * Preview works on the job's dst_path. They differ in how they fail: a check that fails is an
 * error in Verify, but a measurement that fails in Score comes back as a field of its JSON.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>

#include "media/probe/packets.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/mediacheck/share.h"
#include "salverin/worker/steps/chain.h"

namespace salverin::worker::steps {

namespace verify = ::salverin::media::verify;
namespace vmaf = ::salverin::media::vmaf;
namespace ffexec = ::salverin::media::ffexec;

namespace {

// Caps one measurement, since reading every packet of a long film over a share can take minutes.
constexpr auto kPacketLimit = std::chrono::seconds(300);

// Two decimal places, halves away from zero.
double Round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

// Runs until the packets are read, ctx ends or kPacketLimit passes, whichever comes first. Verify
// also hands this function to verify::Check as one of its tools.
base::Result<double> MeasurePacketDuration(const base::Context& ctx, const std::string& ffprobe,
                                           const std::string& path) {
  auto [limited, cancel] = base::WithTimeout(ctx, kPacketLimit);
  auto d = ::salverin::media::probe::PacketDuration(limited, ffprobe, path);
  cancel();
  return d;
}

// Returns an error when the result must be rejected. A result that passes but must not replace its
// source is still a success, marked by the keep_original field with the reason as its text.
base::Result<nlohmann::json> Verify(const base::Context& ctx, const std::string& ffmpeg,
                                    const std::string& ffprobe, const ProbeFunc& probe,
                                    const verify::DecodeFunc& decode, const std::string& work_dir,
                                    const std::vector<std::string>& roots, const client::Job& job,
                                    const verify::AtOnceFunc& at_once) {
  std::string path = ParamText(job.params, "transcoded_path");
  if (path.empty()) return base::Error("verify: missing transcoded_path in params");
  // The path arrives in the job's parameters, so it is tested against this worker's scratch folder
  // and the roots before it is opened.
  if (auto st = ScratchOrSafe(work_dir, roots, "transcoded_path", path); !st) {
    return base::Wrap(st.error(), "verify");
  }
  verify::Expectations want = verify::FromParams(job.params);
  verify::Tools tools{ffmpeg, ffprobe, probe, decode, MeasurePacketDuration, {}, at_once};
  // A result smaller than any finished transcode of a film is a tiny film's: checked like any
  // other, it never replaces its source, since it cannot save what a check of it would risk.
  auto size = mediacheck::ShareInfo("stat", path);
  // A failed stat counts as not small: the usual size floor then stays in force and the check
  // itself deals with the file.
  const bool small = size && size->st_size < verify::kMinBytes;
  if (small) tools.min_bytes = 0;
  auto checked = verify::Check(ctx, tools, path, want, job.src_path);
  if (!checked) return base::Wrap(checked.error(), "verify");
  nlohmann::json res = {{"verified", true},
                        {"duration_s", checked->duration_s},
                        {"size_bytes", checked->size_bytes},
                        {"output_bytes", checked->size_bytes},
                        {"video_codec", checked->video_codec}};
  // This reason goes first: a tiny result without any expected track counts gets this text and not
  // the one about its size.
  if (!want.video_streams && !want.audio_streams && !want.subtitle_streams) {
    // Nothing said which tracks the result must hold: its command may have left the sound out
    // (one built without a probe of the source maps the pictures only), and no count here would
    // notice. Such a result never takes its source's place.
    res["keep_original"] =
        "kept original: the result could not be checked for the source's tracks, as the source "
        "had not been probed";
  } else if (small) {
    res["keep_original"] = fmt::format(
        "kept original: the result ({} bytes) is a tiny film's, under the {} bytes a replacement "
        "needs",
        checked->size_bytes, verify::kMinBytes);
  }
  return res;
}

// Gives an error only for a job that cannot be scored at all: no ffmpeg for it, no result path, an
// unsafe one, or no source. With estimated set, the metric is SSIM instead of VMAF, and
// vmaf_method tells the reader of the result which one the vmaf_ fields hold.
base::Result<nlohmann::json> Score(const base::Context& ctx, const std::string& vmaf_ffmpeg,
                                   const std::string& ffprobe, const ProbeFunc& probe,
                                   const vmaf::BatchFunc& batch, const std::string& work_dir,
                                   const std::vector<std::string>& roots, const client::Job& job,
                                   bool estimated, const verify::AtOnceFunc& at_once) {
  if (vmaf_ffmpeg.empty()) return base::Error("score: this worker has no VMAF ffmpeg configured");
  std::string dist = ParamText(job.params, "transcoded_path");
  if (dist.empty()) return base::Error("score: missing transcoded_path in params");
  if (auto st = ScratchOrSafe(work_dir, roots, "transcoded_path", dist); !st) {
    return base::Wrap(st.error(), "score");
  }
  if (job.src_path.empty()) return base::Error("score: missing source path");
  int windows = static_cast<int>(ParamNumber(job.params, "vmaf_windows"));
  double length = ParamNumber(job.params, "vmaf_window_s");
  const vmaf::Metric metric = estimated ? vmaf::Metric::kSSIM : vmaf::Metric::kVMAF;
  const std::string method(vmaf::MethodName(metric));
  auto scores = vmaf::Score(ctx, vmaf_ffmpeg, ffprobe, dist, job.src_path, windows, length, probe,
                            {}, metric, batch, at_once);
  // A failed measurement is returned as a value, so the caller gets the message and the method but
  // no vmaf_score field. Readers must test for that field before using it.
  if (!scores) {
    return nlohmann::json{{"vmaf_error", scores.error().Message()}, {"vmaf_method", method}};
  }
  // Mean and minimum are rounded for the report, so 93.456 becomes 93.46.
  nlohmann::json res = {{"vmaf_score", Round2(scores->mean)},
                        {"vmaf_min", Round2(scores->min)},
                        {"vmaf_windows", scores->windows},
                        {"vmaf_method", method}};
  // Some windows can fail while the others still give a score; vmaf_error then stands beside
  // vmaf_score and does not cancel it.
  if (scores->failed > 0) {
    res["vmaf_failed_windows"] = scores->failed;
    if (scores->err) res["vmaf_error"] = scores->err->Message();
  }
  return res;
}

// Because -ss and -t stand before the input, they apply to reading it: ffmpeg seeks to the start
// and reads only that length, rather than decoding everything ahead of it. The format is named
// with -f since Preview's output ends in .part, from which ffmpeg could not tell the container.
std::vector<std::string> PreviewArgs(const std::string& in, const std::string& out, int64_t start,
                                     int64_t length) {
  std::vector<std::string> args = {"-y", "-hide_banner",        "-ss", std::to_string(start),
                                   "-t", std::to_string(length)};
  for (auto& a : ffexec::InputArgs(in)) args.push_back(std::move(a));
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "23", "-c:a", "aac",
                           "-b:a", "128k", "-f", "mp4", out});
  return args;
}

// Encodes into a .part file and renames it when ffmpeg has succeeded, so the clip's final name
// never shows a half-written encode. With no roots given, the path check is skipped.
base::Status Preview(const base::Context& ctx, const std::string& ffmpeg,
                     const std::vector<std::string>& roots, const client::Job& job) {
  if (!roots.empty()) {
    if (auto st = media::SafePath(roots, job.dst_path); !st) {
      return base::Wrap(st.error(), "dst path unsafe for preview");
    }
  }
  // Reads a parameter as whole seconds: 12.9 gives 12 and 0 stays 0, while a missing, negative or
  // non-numeric value gives the fallback.
  auto whole = [&](const char* key, int64_t fallback) -> int64_t {
    if (!job.params.is_object()) return fallback;
    auto it = job.params.find(key);
    if (it == job.params.end() || !it->is_number()) return fallback;
    double v = it->get<double>();
    return std::isfinite(v) && v >= 0 ? static_cast<int64_t>(v) : fallback;
  };
  int64_t start = whole("start_sec", 120);
  int64_t length = whole("dur_sec", 30);
  // For film.mkv the clip is film.mkv.preview.mp4, written first as film.mkv.preview.mp4.part.
  // Both names share a folder, which keeps the rename within one file system.
  std::string clip = job.dst_path + ".preview.mp4";
  std::string part = clip + ".part";
  ffexec::Collected out;
  auto st =
      ffexec::RunCollect(ctx, ffmpeg, PreviewArgs(job.dst_path, part, start, length), {}, &out);
  // Removing the partial file is best effort; its outcome is dropped so that the ffmpeg error is
  // the one reported.
  if (!st) {
    (void)mediacheck::ShareRemove(part);
    return base::Error(fmt::format("preview ffmpeg: {}\n{}", st.error().Message(), out.stderr_text),
                       st.error());
  }
  if (auto r = mediacheck::ShareRename(part, clip); !r) {
    (void)mediacheck::ShareRemove(part);
    return base::Wrap(r.error(), "preview: rename clip into place");
  }
  return base::Ok();
}

}  // namespace salverin::worker::steps
