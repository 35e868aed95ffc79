/*
 * Holds the steps that need no sprite sheet: the probe, a still frame, letterbox detection and the
 * source-health scan. Each checks its input, runs ffprobe or ffmpeg through the media helpers and
 * returns a small JSON object, with errors prefixed by the step's name. The probe step leaves the
 * chapters it read in the worker's shared file facts, for later steps on the same file. The still
 * is the one result written to disk here, straight into the job's destination folder.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "media/catalogue/store.h"
#include "media/probe/packets.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::steps {

namespace {

namespace ffexec = ::salverin::media::ffexec;

constexpr auto kHealthLimit = std::chrono::minutes(20);

// Copies the process's standard output into fd as it comes.
base::Status CopyOut(base::Process& proc, int fd) {
  char buf[64 * 1024];
  while (true) {
    auto n = proc.Read(buf, sizeof(buf));
    if (!n) return n.error();
    // A read of zero bytes is the end of the output, and the only way this loop ends without an
    // error.
    if (*n == 0) return base::Ok();
    std::string_view left(buf, *n);
    while (!left.empty()) {
      ssize_t w = ::write(fd, left.data(), left.size());
      // A signal may interrupt the write before any byte is taken, so it is tried again. A write
      // may also take only part of the data; the view then moves on by that part and the loop
      // sends the rest.
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so EIO stands in for the message.
      if (w <= 0) return base::Errorf("write: {}", std::strerror(w < 0 ? errno : EIO));
      left.remove_prefix(static_cast<size_t>(w));
    }
  }
}

}  // namespace

base::Result<nlohmann::json> ProbeStep(const base::Context& ctx, const std::string& ffprobe,
                                       const client::Job& job) {
  if (job.src_path.empty()) return base::Error("probe: no src_path");
  catalogue::ProbeParams p;
  if (auto st = catalogue::Decode(job.params, p); !st)
    return base::Wrap(st.error(), "probe: params");
  // The streams and the chapters from one ffprobe run; the chapters stay known to the steps
  // that follow on the same file.
  auto key = FileFacts::KeyOf(job.src_path);
  auto probed = ProbeMediaWithChapters(ctx, ffprobe, job.src_path);
  if (!probed) return base::Wrap(probed.error(), "probe");
  auto listed = ParseChapters(probed->output);
  if (!listed) return base::Wrap(listed.error(), "probe chapters");
  // The key was taken before ffprobe started: if the file is replaced in between, the chapters are
  // kept under the old identity and a look-up of the new file does not find them. Without a key
  // they are returned but not remembered.
  if (key) Facts().SetChapters(*key, *listed);
  // Starts as an array so that a file without chapters gives an empty list and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *listed) list.push_back(c);
  return nlohmann::json{{"media_info", probed->info}, {"chapters", list}};
}

// Writes ffmpeg's output to a ".part" file and renames it once the run, the close and the size
// have been checked, so the final name appears only with a complete picture.
base::Result<nlohmann::json> FrameStill(const base::Context& ctx, const std::string& ffmpeg,
                                        const std::string& ffprobe, bool simd,
                                        const ProbeFunc& probe, const client::Job& job) {
  if (job.src_path.empty() || job.dst_path.empty()) {
    return base::Error("frame.still: needs src_path and dst_path");
  }
  nlohmann::json given = nlohmann::json::object();
  if (job.params.is_object()) {
    // Only these three keys are put before the catalogue, so other keys in the job's parameters do
    // not lead to a refusal there. The decoding below reads the job's own parameters.
    for (const char* key : {"at_s", "width", "name"}) {
      if (auto it = job.params.find(key); it != job.params.end()) given[key] = *it;
    }
  }
  auto [entry, ok] = catalogue::Lookup("frame.still", 1);
  if (!ok) return base::Error("frame.still: the catalogue has no version 1");
  if (auto st = catalogue::Validate(entry, given); !st) return st.error();
  catalogue::FrameStillParams p;
  if (auto st = catalogue::Decode(job.params, p); !st) {
    return base::Wrap(st.error(), "frame.still: params");
  }

  auto info = probe(ctx, ffprobe, job.src_path);
  if (!info) return base::Wrap(info.error(), "frame.still: probe");
  const ::salverin::media::probe::Stream* video = ::salverin::media::probe::FirstVideo(&*info);
  if (video == nullptr) return base::Errorf("frame.still: {} has no video stream", job.src_path);
  // These are ffprobe's names for the PQ and HLG transfers.
  bool hdr = video->color_transfer == "smpte2084" || video->color_transfer == "arib-std-b67";

  if (auto st = base::fs::MkdirAll(job.dst_path, 0755); !st) {
    return base::Errorf("frame.still: create {}: {}", job.dst_path, st.error().Message());
  }
  std::string name = p.FileName();
  std::string target = base::path::Join({job.dst_path, name});
  std::string part = target + ".part";
  // Truncating clears what an earlier attempt may have left under the same name, and close-on-exec
  // keeps ffmpeg from inheriting the descriptor.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("frame.still: open {}: {}", part, std::strerror(errno));

  auto cmd = ffexec::Command(ctx, ffmpeg, StillArgs(job.src_path, p.width, hdr, simd, p.at_s));
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  std::optional<base::Error> err;
  if (auto st = cmd->Start(); !st) {
    err = st.error();
  } else {
    // Wait follows even when copying failed, so that the process is not left behind. Its status is
    // looked at first, and a copy error counts only if ffmpeg itself succeeded.
    auto copied = CopyOut(*cmd->Process(), fd);
    auto status = cmd->Wait();
    if (!status) {
      err = status.error();
    } else if (!status->Success()) {
      // When the context has ended, its error is reported in place of the exit status, so a
      // cancelled step does not look like a broken file.
      err = ctx.Err() ? *ctx.Err() : base::Error(status->String());
    } else if (!copied) {
      err = copied.error();
    }
  }
  // Closes the descriptor on success and failure alike. Closing can bring up a late write error,
  // but it does not replace an earlier one.
  if (::close(fd) != 0 && !err) err = base::Errorf("close {}: {}", part, std::strerror(errno));
  if (!err) {
    struct ::stat st {};
    // ffmpeg can exit with success and write nothing, for example when the time lies past the end
    // of the video, so the size is checked too.
    if (::stat(part.c_str(), &st) != 0 || st.st_size == 0) {
      err = base::Error("ffmpeg wrote no picture");
    }
  }
  if (err) {
    ::unlink(part.c_str());
    // There is no process to ask for its last messages if the start failed.
    std::string tail = cmd->Process() != nullptr ? cmd->Process()->StderrTail() : "";
    return base::Error(
        fmt::format("frame.still: {}: {}", err->Message(), base::text::TrimSpace(tail)), *err);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    // The cause is saved first because unlink may overwrite errno.
    std::string cause = std::strerror(errno);
    ::unlink(part.c_str());
    return base::Errorf("frame.still: rename into place: {}", cause);
  }
  catalogue::File f{.role = "still", .rel = name};
  return nlohmann::json{{"files", nlohmann::json::array({f})}};
}

base::Result<nlohmann::json> CropDetect(const base::Context& ctx, const std::string& src,
                                        const nlohmann::json& params, const SheetEnv& env) {
  if (src.empty()) return base::Error("crop.detect: needs src_path");
  catalogue::CropDetectParams p;
  if (auto st = StepParams("crop.detect", params, p); !st) return st.error();
  double duration = p.duration_s;
  int width = p.width;
  int height = p.height;
  // A caller that gives the length and both sides spares the file a probe.
  if (!(duration > 0 && width > 0 && height > 0)) {
    auto info = env.probe(ctx, env.ffprobe, src);
    if (!info) return base::Wrap(info.error(), "crop.detect: probe");
    const ::salverin::media::probe::Stream* video = ::salverin::media::probe::FirstVideo(&*info);
    if (video == nullptr) return base::Errorf("crop.detect: {} has no video stream", src);
    // With no width given, both sides come from the probe, so that one given side is not combined
    // with one probed side.
    if (width == 0) {
      width = video->width;
      height = video->height;
    }
    if (duration == 0) duration = info->duration_s;
  }
  env.Progress({{"stage", "cropping"}, {"detail", "Looking for a letterbox"}});
  auto found = KnownCrop(
      ctx, env.ffmpeg, src, width, height, duration,
      [&](ffexec::Cmd& cmd) { return env.Run(ctx, cmd); }, env.KnownCropOf(src, width, height));
  // There are three outcomes: a rectangle, null with detected true for a picture without bars, and
  // null with detected false when too few frames could be judged.
  bool detected = true;
  nlohmann::json crop = nullptr;
  if (!found) {
    // The context is checked before the kind of error, so a cancelled run is not reported as an
    // undecided picture.
    if (auto err = ctx.Err()) return *err;
    if (!base::Is(found.error(), ::salverin::media::crop::ErrTooFewFrames)) {
      return base::Wrap(found.error(), "crop.detect");
    }
    detected = false;
  } else if (*found) {
    crop = **found;
  }
  // The frame size goes with the answer because the rectangle only has meaning within that frame.
  return nlohmann::json{{"crop", crop},
                        {"detected", detected},
                        {"width", width},
                        {"height", height},
                        {"crop_version", ::salverin::media::crop::kVersion}};
}

base::Result<nlohmann::json> SourceHealth(const base::Context& ctx, const std::string& ffprobe,
                                          const client::Job& job) {
  if (job.src_path.empty()) return base::Error("source.health: needs src_path");
  // The limit is laid over the caller's context, so the scan ends at whichever of the two ends
  // first.
  auto [limited, cancel] = base::WithTimeout(ctx, kHealthLimit);
  auto h = ::salverin::media::probe::SourceHealth(limited, ffprobe, job.src_path);
  // Called before the result is checked, so the limit is released on failure as well.
  cancel();
  if (!h) return base::Wrap(h.error(), "source.health");
  return nlohmann::json{{"packets", h->packets}, {"back_jumps", h->back_jumps},
                        {"gaps", h->gaps},       {"corrupt", h->corrupt},
                        {"first_s", h->first_s}, {"last_s", h->last_s}};
}

}  // namespace salverin::worker::steps
