/*
 * Builds a preview clip by sampling candidate windows of a film, scoring them, and rendering the
 * chosen moments through ffmpeg. PreviewClip sets the order: prepare the source, sample in
 * parallel, score, choose, crop each moment, render, then perhaps render a taller spotlight copy.
 * The vector of windows carries the state between the early stages: SampleWindows fills in the
 * metrics that scoring and choosing depend on. Sampling and rendering try the GPU first where one
 * is usable and fall back to software. A source that is too short or too damaged ends as a result
 * with a "skipped" reason, not as an error.
 */
#include "media/clip/clip.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/tasks.h"
#include "media/ffexec/ffexec.h"
#include "media/frames/frames.h"
#include "media/stream/tonetable.h"
#include "salverin/worker/mediacheck/mediacheck.h"
#include "salverin/worker/publish/publish.h"
#include "salverin/worker/steps/analysis.h"

namespace salverin::worker::steps {

namespace {

namespace clip = ::salverin::media::clip;
namespace crop = ::salverin::media::crop;
namespace ffexec = ::salverin::media::ffexec;
namespace highlight = ::salverin::media::highlight;
namespace stream = ::salverin::media::stream;

// In seconds. A source of exactly 90 passes, while 89.9 gives a skipped result.
constexpr double kShortestSource = 90;
constexpr int kSampleConcurrency = 3;
// Bounds one attempt, not one window: a window that fails on the device gets a fresh limit for its
// software attempt.
constexpr auto kSampleLimit = std::chrono::seconds(120);
constexpr auto kCropLimit = std::chrono::seconds(120);
constexpr auto kRenderLimit = std::chrono::minutes(30);
constexpr int kSampleRate = 8000;
// 64 << 20 is 67,108,864 bytes, the most picture data kept in memory for one window.
constexpr size_t kMaxSampleBytes = 64 << 20;
// RenderClip looks for this text in ffmpeg's stderr to tell damaged frames from other render
// failures.
constexpr std::string_view kReinitFilters = "Error reinitializing filters";

// A file that stays only while its holder lives.
struct Removed {
  // An empty path means there is nothing to remove.
  std::string path;
  ~Removed() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Runs one ffmpeg process that sends raw pictures through its output pipe and writes the sound to
// the pcm file, then measures both. The metrics argument is assigned only on success, so a failed
// attempt leaves it untouched.
base::Status SampleOn(const base::Context& ctx, const ClipEnv& env, const Source& src,
                      const highlight::Window& w, std::optional<int> audio, const std::string& pcm,
                      const std::string& device, highlight::Metrics& metrics) {
  auto [limited, cancel] = base::WithTimeout(ctx, kSampleLimit);
  // Removes the sound file on each way out of the function. That happens after ReadPCM has loaded
  // it, and before a second attempt writes to the same path.
  Removed cleanup{audio ? pcm : std::string()};
  ::salverin::media::frames::SampleRequest req{.path = src.path,
                                               .start_s = w.start,
                                               .length_s = w.length,
                                               .fps = highlight::kFramesPerSecond,
                                               .width = highlight::kFrameWidth,
                                               .height = highlight::kFrameHeight,
                                               .audio_stream = audio,
                                               .sample_rate = kSampleRate,
                                               .audio_out = audio ? pcm : std::string(),
                                               .vaapi_device = device};
  auto cmd = ffexec::Command(limited, env.sheet.ffmpeg, ::salverin::media::frames::SampleArgs(req));
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  LimitedBuffer buf{.limit = kMaxSampleBytes};
  // Waiting comes before Start, so no process is launched while the work is on hold. The later
  // steps run only while st is still good.
  base::Status st = env.sheet.Wait(limited);
  if (st) st = cmd->Start();
  if (st) AsDerived(*cmd);
  if (st) {
    std::string chunk(1 << 16, '\0');
    // Reads to the end of the output even once the buffer is over its limit. If the reading
    // stopped, ffmpeg could block on a full pipe and the Wait below would not return.
    while (true) {
      auto n = cmd->Process()->Read(chunk.data(), chunk.size());
      if (!n || *n == 0) break;
      buf.Write(std::string_view(chunk.data(), *n));
    }
    auto status = cmd->Wait();
    if (!status) {
      st = status.error();
    } else if (!status->Success()) {
      // A process killed by the time limit reports just its exit, so the context's own error is
      // preferred as the cause.
      st = limited.Err() ? *limited.Err() : base::Error(status->String());
    } else {
      mediacheck::Beat(ctx);
    }
  }
  cancel();
  if (!st) {
    // There may be no process to ask for its stderr, for example when the wait before Start
    // failed.
    std::string tail = cmd->Process() != nullptr ? cmd->Process()->StderrTail() : "";
    base::Error ff = ffexec::Error{st.error(), tail}.ToError();
    return base::Error(fmt::format("sample at {:.1f}s: {}", w.start, ff.Message()), ff);
  }
  if (buf.over) {
    return base::Errorf("sample at {:.1f}s: output exceeds {} bytes", w.start, kMaxSampleBytes);
  }
  // The division drops a partial frame at the end: output worth 2.5 frames gives 2 pictures.
  size_t frames = buf.data.size() / highlight::kFrameBytes;
  if (frames == 0) return base::Errorf("sample at {:.1f}s produced no frames", w.start);
  std::vector<std::string> pictures;
  pictures.reserve(frames);
  for (size_t i = 0; i < frames; ++i) {
    pictures.push_back(buf.data.substr(i * highlight::kFrameBytes, highlight::kFrameBytes));
  }
  metrics = highlight::Analyze(pictures, audio ? ReadPCM(pcm) : std::vector<int16_t>{});
  return base::Ok();
}

// Samples one window, on the GPU if DecodeDevice names one. The second attempt, in software, is
// made only when a device was used and the context is still alive, since repeating a software
// failure or working for a cancelled step gains nothing.
base::Status Sample(const base::Context& ctx, const ClipEnv& env, const Source& src,
                    const highlight::Window& w, std::optional<int> audio, const std::string& pcm,
                    highlight::Metrics& metrics) {
  std::string device = DecodeDevice(env, src.codec);
  auto st = SampleOn(ctx, env, src, w, audio, pcm, device, metrics);
  if (!st && !device.empty() && !ctx.Done())
    st = SampleOn(ctx, env, src, w, audio, pcm, "", metrics);
  return st;
}

// Looks for a crop for each chosen moment in parallel. The moments are all added before the first
// task starts, because tasks hold references into the vector and growing it would invalidate them.
// Each task writes only its own element, so no lock is needed.
std::vector<ClipMoment> CropMoments(const base::Context& ctx, const ClipEnv& env, const Source& src,
                                    const std::vector<highlight::Pick>& picks) {
  std::vector<ClipMoment> moments;
  for (const auto& pick : picks) moments.push_back({.pick = pick, .crop = src.area});
  base::Tasks tasks;
  for (size_t i = 0; i < moments.size(); ++i) {
    tasks.Go([&, i] {
      ClipMoment& m = moments[i];
      auto [limited, cancel] = base::WithTimeout(ctx, kCropLimit);
      auto v = crop::Window(
          limited, env.sheet.ffmpeg, src.path, src.width, src.height,
          [&](ffexec::Cmd& cmd) { return env.sheet.Run(limited, cmd); }, m.pick.start_s,
          m.pick.duration_s);
      cancel();
      // A failed detection is not an error: the moment keeps the crop of the whole source it was
      // given above.
      if (v.ok) m.crop = v.rect;
    });
  }
  // The tasks refer to locals of this function, so they must end before it returns.
  tasks.Wait();
  return moments;
}

// Reads ffmpeg's progress from a pipe while a render runs.
class RenderProgress {
 public:
  RenderProgress(const base::Context& ctx, double total, const ClipEnv& env)
      : ctx_(ctx), total_(total), env_(env) {}

  // Reads the progress lines of the process until its output ends.
  void Follow(base::Process& proc) {
    (void)ffexec::ParseProgress(proc, [&](const ffexec::Progress& p) -> base::Status {
      // Tells a run that reported nothing from one that reported time zero; Render judges the
      // length only in the second case.
      arrived_ = true;
      double at = p.OutTimeS();
      // A beat is sent only when the output time moves forward, so an ffmpeg that repeats the same
      // position does not count as making progress.
      if (at > furthest_) {
        furthest_ = at;
        mediacheck::Beat(ctx_);
      }
      // The shown time is capped at the total: 30.4s of a 30.0s clip appears as 30.0s.
      env_.sheet.Progress({{"stage", "rendering"},
                           {"speed", p.speed},
                           {"fps", p.fps},
                           {"detail", fmt::format("Rendering · {:.1f}s of {:.1f}s",
                                                  std::min(at, total_), total_)}});
      return base::Ok();
    });
    // Whatever follows the final report is read and dropped.
    std::string rest(4096, '\0');
    // Unread output could fill the pipe and keep the process from exiting, which would stall the
    // Wait after Follow.
    while (true) {
      auto n = proc.Read(rest.data(), rest.size());
      if (!n || *n == 0) break;
    }
  }
  bool Arrived() const { return arrived_; }
  double Furthest() const { return furthest_; }

 private:
  base::Context ctx_;
  double total_;
  // Held by reference, so the environment must outlive this object.
  const ClipEnv& env_;
  bool arrived_ = false;
  double furthest_ = 0;
};

// The file of the source's tone-mapping table in folder, made as the playback streams make
// theirs (one per peak); empty when the picture is not PQ with a known peak, or the table cannot
// be written (the filters then compute the tone mapping).
std::string ToneTableOf(const Source& src, const std::string& folder) {
  if (!src.hdr || folder.empty()) return "";
  stream::VOD vod;
  vod.video = stream::Video{.is_hdr = true, .tone_map_peak = src.peak};
  return stream::WithToneTable(vod, folder).tone_table;
}

// Runs one ffmpeg render into temporary outputs and commits them under their final names only
// after the checks pass. Empty device names select software work. The outputs follow the order of
// names, with the HEVC copy second when hevc is set.
base::Status Render(const base::Context& ctx, const ClipEnv& env, const std::string& dir,
                    const std::vector<std::string>& names, const std::string& encode_device,
                    const std::string& decode_device, bool hevc, const clip::RenderInput& in) {
  auto [limited, cancel] = base::WithTimeout(ctx, kRenderLimit);
  std::vector<std::string> finals;
  for (const auto& n : names) finals.push_back(base::path::Join({dir, n}));
  auto outputs = ffexec::NewOutputs(finals);
  if (!outputs) {
    cancel();
    return outputs.error();
  }
  double total = 0;
  // The expected length of the result: six excerpts of 2.5s give 15s. It serves both the progress
  // text and the check for a short decode.
  for (const auto& e : in.excerpts) total += e.duration_s;
  auto cmd = ffexec::Command(
      limited, env.sheet.ffmpeg,
      clip::RenderArgs(encode_device, decode_device, hevc, env.sheet.simd, outputs->Temp(), in));
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  RenderProgress progress(ctx, total, env);
  base::Status st = env.sheet.Wait(limited);
  if (st) st = cmd->Start();
  if (st) AsDerived(*cmd);
  if (st) {
    progress.Follow(*cmd->Process());
    auto status = cmd->Wait();
    if (!status) {
      st = status.error();
    } else if (!status->Success()) {
      st = limited.Err() ? *limited.Err() : base::Error(status->String());
    } else {
      mediacheck::Beat(ctx);
    }
  }
  cancel();
  if (!st) {
    outputs->Discard();
    std::string tail = cmd->Process() != nullptr ? cmd->Process()->StderrTail() : "";
    return base::Wrap(ffexec::Error{st.error(), tail}.ToError(), "render");
  }
  // ffmpeg can exit with success although decoding stopped early. For a total of 24s, a furthest
  // time of 11.9s is refused and 12.0s is accepted.
  if (progress.Arrived() && progress.Furthest() < total * 0.5) {
    outputs->Discard();
    return base::Error(
        fmt::format("{}: {:.1f}s of {:.1f}s", ErrShortDecode.Text(), progress.Furthest(), total),
        ErrShortDecode);
  }
  return outputs->Commit();
}

}  // namespace

// The crop is added to the fields of the pick itself, as null when the moment has none, so the key
// is present either way.
void to_json(nlohmann::json& j, const ClipMoment& m) {
  j = nlohmann::json(m.pick);
  j["crop"] = m.crop ? nlohmann::json(*m.crop) : nlohmann::json(nullptr);
}

// Takes a chunk whole or not at all. With a limit of 10 and 8 bytes held, a chunk of 3 sets over
// and is dropped, and so is a later chunk of 1, which keeps the data a true prefix of the stream.
// The full size is returned even then, so a writer sees no short write.
size_t LimitedBuffer::Write(std::string_view chunk) {
  if (over || data.size() + chunk.size() > limit) {
    over = true;
    return chunk.size();
  }
  data.append(chunk);
  return chunk.size();
}

// Reads signed 16-bit samples. An empty path, an unreadable file or fewer than two bytes gives an
// empty list, so missing sound does not fail a window.
std::vector<int16_t> ReadPCM(const std::string& path) {
  if (path.empty()) return {};
  auto raw = base::fs::ReadFile(path);
  if (!raw || raw->size() < 2) return {};
  // An odd last byte is ignored: 5 bytes give 2 samples.
  std::vector<int16_t> out(raw->size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  for (size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1. Reading
    // through unsigned char keeps a low byte above 0x7F from spreading its sign into the high one.
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
  }
  return out;
}

// Returns the device to decode on, or an empty string for software decoding.
std::string DecodeDevice(const ClipEnv& env, std::string_view codec) {
  if (!env.gpu || !env.gpu->usable || env.gpu->path.empty()) return "";
  // An unknown codec or an empty decoder list does not rule the device out. The callers can afford
  // the attempt because they fall back to software.
  if (!codec.empty() && !env.gpu->decoders.empty() && !env.gpu->CanDecode(codec)) return "";
  return env.gpu->path;
}

// Measures the windows with at most kSampleConcurrency samples at a time and stores the metrics in
// place. A window whose sample failed keeps the metrics it came with, and the step as a whole
// tolerates failures up to half of the windows.
base::Status SampleWindows(const base::Context& ctx, const ClipEnv& env, const Source& src,
                           const catalogue::PreviewClipParams& p, const std::string& dir,
                           std::vector<highlight::Window>& windows) {
  std::optional<int> audio = p.audio ? src.audio : std::nullopt;
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st;
  const int n = static_cast<int>(windows.size());
  std::counting_semaphore<> tokens(kSampleConcurrency);
  std::mutex mu;
  int finished = 0;
  int failed = 0;
  std::optional<base::Error> first;
  {
    base::Tasks tasks;
    for (int i = 0; i < n; ++i) {
      if (ctx.Done()) break;
      // The slot is taken on this thread before the task is made, so the number of waiting tasks
      // is bounded as well. The context is checked again afterwards because the wait for a slot
      // can be long.
      tokens.acquire();
      if (ctx.Done()) {
        tokens.release();
        break;
      }
      tasks.Go([&, i] {
        highlight::Metrics metrics;
        auto st = Sample(ctx, env, src, windows[static_cast<size_t>(i)], audio,
                         base::path::Join({dir, fmt::format("a-{}.pcm", i)}), metrics);
        {
          // The lock covers the progress call too, so the counts are reported in rising order.
          std::lock_guard lock(mu);
          ++finished;
          env.sheet.Progress({{"stage", "sampling"},
                              {"done", finished},
                              {"total", n},
                              {"detail", fmt::format("Sampling scene {} of {}", finished, n)}});
          if (st) {
            windows[static_cast<size_t>(i)].metrics = metrics;
          } else {
            ++failed;
            if (!first) first = st.error();
          }
        }
        tokens.release();
      });
    }
    tasks.Wait();
  }
  // Comes before the count of failures, because after a cancel some windows may not have been
  // sampled at all.
  if (auto err = ctx.Err()) return *err;
  // With 5 windows n / 2 is 2, so a third failure is an error; with 4 windows, 2 failures still
  // pass.
  if (failed > n / 2) {
    return base::Error(fmt::format("sampling failed for {} of {} windows: {}", failed, n,
                                   first ? first->Message() : ""),
                       first ? *first : base::Error("sampling failed"));
  }
  return base::Ok();
}

// Renders the moments at one height, first on the GPU and then in software. The returned files
// name what was really made: the GPU path can give a main file and an HEVC twin, the software path
// gives the main file alone.
base::Result<std::vector<catalogue::File>> RenderClip(
    const base::Context& ctx, const std::vector<ClipMoment>& moments, int height,
    const std::string& dir, const ClipEnv& env, const Source& src,
    const catalogue::PreviewClipParams& p, std::string_view role, std::string_view hevc_role) {
  auto [w, h] = highlight::Canvas(height);
  clip::RenderInput in{.path = src.path,
                       .width = w,
                       .height = h,
                       .hdr = src.hdr,
                       .matrix = src.matrix,
                       .audio = p.audio ? src.audio : std::nullopt};
  // The vectorised filter maps in one pass of its own.
  if (!env.sheet.simd) in.tone_table = ToneTableOf(src, env.sheet.scratch);
  for (const auto& m : moments) {
    in.excerpts.push_back(
        {.start_s = m.pick.start_s, .duration_s = m.pick.duration_s, .crop = m.crop});
  }
  catalogue::File main{.role = std::string(role), .rel = p.FileFor(role)};
  catalogue::File twin{.role = std::string(hevc_role), .rel = p.FileFor(hevc_role)};
  if (env.gpu && env.gpu->usable && !env.gpu->path.empty()) {
    // An empty encoder list is taken as unknown, so HEVC is still attempted.
    bool hevc = env.gpu->encoders.empty() || env.gpu->CanEncode("hevc");
    std::vector<std::string> names = {main.rel};
    if (hevc) names.push_back(twin.rel);
    auto st = Render(ctx, env, dir, names, env.gpu->path, DecodeDevice(env, src.codec), hevc, in);
    if (st) {
      std::vector<catalogue::File> out = {main};
      if (hevc) out.push_back(twin);
      return out;
    }
    if (auto err = ctx.Err()) return *err;
    // A short decode is put down to the source, not to the device, so it is returned without a
    // software attempt.
    if (base::Is(st.error(), ErrShortDecode)) return st.error();
  }
  auto st = Render(ctx, env, dir, {main.rel}, "", "", false, in);
  if (st) return std::vector<catalogue::File>{main};
  if (const auto* ff = base::As<ffexec::Error>(st.error());
      ff != nullptr && ff->stderr_text.find(kReinitFilters) != std::string::npos) {
    return base::Error(fmt::format("{}: {}", ErrDamagedFrames.Text(), st.error().Message()),
                       base::Join({ErrDamagedFrames, st.error()}));
  }
  return st.error();
}

base::Result<nlohmann::json> PreviewClip(const base::Context& ctx, const std::string& src_path,
                                         const std::string& dst, const nlohmann::json& params,
                                         const ClipEnv& env) {
  if (src_path.empty() || dst.empty()) {
    return base::Error("preview.clip: needs src_path and dst_path");
  }
  catalogue::PreviewClipParams p;
  if (auto st = StepParams("preview.clip", params, p); !st) return st.error();
  // A film's preview, hover and episode clips are runs of this one operation on one file: each
  // keeps its own names in the shared output folder and leaves the others' clips in place.
  publish::Options shared{
      .shared = publish::Shared{.owns = {p.FileFor("clip"), p.FileFor("clip-hevc"),
                                         p.FileFor("spotlight"), p.FileFor("spotlight-hevc")}}};
  return publish::Publish(
      env.sheet.scratch, dst, env.sheet.worker_id, params,
      [&](const std::string& dir) -> base::Result<nlohmann::json> {
        catalogue::SheetParams sp;
        sp.duration_s = p.duration_s;
        sp.crop = p.crop;
        sp.detect_crop = p.Detects();
        auto src = env.sheet.Prepare(ctx, "preview.clip", src_path, sp);
        if (!src) return src.error();
        const int height = p.RenderHeight();
        // The result gets its full shape at the start, so an early skipped answer has the same
        // keys as a finished one.
        nlohmann::json result = {{"clips", nlohmann::json::array()},
                                 {"crop", src->area ? nlohmann::json(*src->area) : nullptr},
                                 {"height", height},
                                 {"spotlight_height", 0},
                                 {"files", nlohmann::json::array()}};
        if (src->duration_s < kShortestSource) {
          result["skipped"] = "the file is too short for a preview";
          return result;
        }
        const double seconds = p.ClipSeconds();
        auto windows =
            highlight::Candidates(p.CandidateWindows(), src->duration_s, seconds, p.reach);
        if (auto st = SampleWindows(ctx, env, *src, p, dir, windows); !st) {
          return base::Wrap(st.error(), "preview.clip");
        }
        // Scoring must come before choosing, since Choose works on the scored windows.
        highlight::Score(windows, seconds);
        auto picks = highlight::Choose(windows, p.Clips(), seconds);
        if (picks.empty()) {
          result["skipped"] = "no usable moments found";
          return result;
        }
        auto moments = CropMoments(ctx, env, *src, picks);
        // CropMoments reports no errors of its own, so a cancel during cropping is noticed here.
        if (auto err = ctx.Err()) return *err;
        env.sheet.Progress({{"stage", "rendering"},
                            {"detail", fmt::format("Rendering {} clips", moments.size())}});
        auto files = RenderClip(ctx, moments, height, dir, env, *src, p, "clip", "clip-hevc");
        if (!files) {
          // Damage in the source becomes a skipped result, while other render failures fail the
          // step.
          if (base::Is(files.error(), ErrShortDecode) ||
              base::Is(files.error(), ErrDamagedFrames)) {
            base::log::Warn("preview.clip: skipped a damaged source",
                            {{"src", src_path}, {"error", files.error().Message()}});
            result["skipped"] = "the recording is too damaged for a preview";
            return result;
          }
          return base::Wrap(files.error(), "preview.clip");
        }
        std::vector<catalogue::File> made = *files;
        if (p.spotlight_height > 0 && !moments.empty()) {
          int limit = src->height;
          for (const auto& m : moments) {
            // The smallest crop sets the limit so that no excerpt has to be enlarged: a source of
            // 1080 lines with one crop of 803 gives 803, made even as 802 below.
            if (m.crop && m.crop->height > 0 && m.crop->height < limit) limit = m.crop->height;
          }
          int spot = std::min(limit, p.spotlight_height);
          spot -= spot % 2;
          // The spotlight copy is worth making only if it is taller than the clip already
          // rendered.
          if (height < spot) {
            env.sheet.Progress({{"stage", "rendering"},
                                {"detail", fmt::format("Rendering the {}p spotlight copy", spot)}});
            auto more =
                RenderClip(ctx, moments, spot, dir, env, *src, p, "spotlight", "spotlight-hevc");
            // A failed spotlight does not lose the main clip: spotlight_height stays 0 and the
            // files made so far are returned. Only a cancel ends the step here.
            if (more) {
              made.insert(made.end(), more->begin(), more->end());
              result["spotlight_height"] = spot;
            } else if (auto err = ctx.Err()) {
              return *err;
            }
          }
        }
        result["clips"] = moments;
        result["files"] = made;
        return result;
      },
      shared);
}

ClipEnv ClipEnvFor(job::Runner& runner, const client::Job& job) {
  return {.sheet = EnvFor(runner, job), .gpu = runner.RenderNode()};
}

}  // namespace salverin::worker::steps
