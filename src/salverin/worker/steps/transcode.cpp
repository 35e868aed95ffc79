#include "media/stream/transcode.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/path.h"
#include "base/tasks.h"
#include "media/encode/encode.h"
#include "media/hwaccel/hwaccel.h"
#include "media/stream/encoder.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/mediacheck/share.h"
#include "salverin/worker/scratch/scratch.h"
#include "salverin/worker/steps/chain.h"

namespace salverin::worker::steps {

namespace slots = ::salverin::media::slots;
namespace ffexec = ::salverin::media::ffexec;
namespace probe = ::salverin::media::probe;
namespace hwaccel = ::salverin::media::hwaccel;
namespace stream = ::salverin::media::stream;
namespace encode = ::salverin::media::encode;
namespace verify = ::salverin::media::verify;

namespace {

constexpr std::string_view kUnknownCodec = "unknown codec";

// Whether the localized copy is still there; a copy that cannot be looked up for another
// reason is taken as present (its read will tell).
bool LocalCopyPresent(job::Runner& r, const std::string& local, const client::Job& job) {
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 || errno != ENOENT) return true;
  r.Log().Warn("localized copy missing, reading the original",
               {{"job_id", job.id}, {"local_src", local}, {"src", job.src_path}});
  r.JobLog(job.id, "warn",
           fmt::format("localized copy {} is gone; encoding from the share instead", local));
  return false;
}

bool SoftwareSlotFree(job::Runner& r, const base::Context& ctx, const client::Job& job) {
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  auto got = r.ledger.Acquire(limited, {slots::kSoftware, 0, "salverin:" + job.id});
  cancel();
  if (!got) return false;
  (*got)->Release();
  return true;
}

// Waits for resume and a host slot, then runs the encode under the hold's supervision.
base::Status EncodeInSlot(job::Runner& r, const base::Context& ctx, EncodeHold& hold,
                          std::string_view requested, std::string_view used,
                          const std::function<base::Status()>& run, const client::Job& job) {
  std::string cls = SlotClassFor(requested, used);
  auto unhold = mediacheck::Hold(ctx);
  for (;;) {
    if (auto st = hold.WaitWhilePaused(ctx); !st) {
      unhold();
      return st;
    }
    if (cls.empty()) break;
    auto lease = HostSlot(r, ctx, cls, job);
    if (!lease) {
      unhold();
      return lease.error();
    }
    if (r.TranscodesPaused()) {
      (*lease)->Release();
      continue;
    }
    hold.SetLease(*lease, {cls, 0, "salverin:" + job.id});
    break;
  }
  unhold();
  auto st = run();
  hold.Release();
  return st;
}

// The decode errors of every picture of the source's first video stream (see
// verify::SourceErrorLines). threads above 0 caps the decoder's.
base::Result<verify::DecodeErrors> SourceDecodeErrors(const base::Context& ctx,
                                                      const std::string& ffmpeg,
                                                      const std::string& source, int threads) {
  ffexec::Collected out;
  if (auto st = ffexec::RunCollect(ctx, ffmpeg, verify::SourceCheckArgs(source, threads), {}, &out);
      !st) {
    return base::Wrap(st.error(), "decode the source");
  }
  return verify::SourceErrorLines(out.stderr_text);
}

// ffmpeg's progress report on standard output, which the encode reads.
std::vector<std::string> WithProgress(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "-progress") == args.end()) {
    args.insert(args.end(), {"-progress", "pipe:1", "-nostats"});
  }
  return args;
}

}  // namespace

std::string CodecOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c:v") return args[i + 1];
  }
  return "";
}

std::string SlotClassFor(std::string_view requested, std::string_view used) {
  if (used.empty() || used == "copy") return "";
  // A command line that names no video codec encodes with ffmpeg's default software encoder.
  if (used == requested || used == kUnknownCodec) return slots::kSoftware;
  return slots::kHardware;
}

double TranscodePct(const ffexec::Progress& p, double duration_s, double fps) {
  if (duration_s <= 0) return 0;
  double t = static_cast<double>(p.out_time_ms) / 1e6;
  if (fps > 0 && p.frame > 0) t = std::max(t, static_cast<double>(p.frame) / fps);
  if (t <= 0) return 0;
  return std::min(99.0, t / duration_s * 100);
}

std::optional<std::string> HWFallbackMessage(std::string_view accel, std::string_view policy,
                                             std::string_view requested, std::string_view used,
                                             bool gpu_busy) {
  if (policy != "prefer" && policy != "require") return std::nullopt;
  if (requested.empty() || requested == "copy" || used != requested) return std::nullopt;
  if (gpu_busy) {
    return fmt::format(
        "hardware encode requested ({}) but every GPU slot on this worker was busy; encoding {} "
        "in software",
        policy, requested);
  }
  if (accel.empty() || accel == "sw") {
    return fmt::format(
        "hardware encode requested ({}) but this worker has no accelerator configured; encoding "
        "{} in software",
        policy, requested);
  }
  return fmt::format(
      "hardware encode requested ({}) but accelerator \"{}\" cannot encode {}; falling back to "
      "software",
      policy, accel, requested);
}

std::vector<std::string> TranscodeArgs(const probe::MediaInfo* info,
                                       const std::string& source_codec, const std::string& accel,
                                       const job::Runner::Accel& hw, const client::Job& job,
                                       encode::FFmpegVersion ffmpeg) {
  auto [spec, has_spec] = encode::SpecFromParams(job.params);
  if (has_spec && info != nullptr) {
    stream::Encoder enc;
    if (accel != "sw" && !accel.empty()) {
      hwaccel::Result det;
      det.accelerators = hw.caps;
      det.devices = hw.devices;
      enc = stream::FromDetect(det, accel, false);
    }
    if (stream::TranscodesOnHardware(info, spec, enc)) {
      return stream::TranscodeArgs(info, {}, spec, enc, ffmpeg);
    }
    return job.ffmpeg_args;
  }
  hwaccel::SubstituteOptions o;
  o.accel = accel;
  o.source_codec = source_codec;
  o.accelerators = hw.caps;
  o.devices = hw.devices;
  return hwaccel::Substitute(job.ffmpeg_args, o);
}

std::string OutputName(std::string_view dst) {
  while (!dst.empty() && dst.back() == '/') dst.remove_suffix(1);
  size_t slash = dst.rfind('/');
  std::string_view name = slash == std::string_view::npos ? dst : dst.substr(slash + 1);
  if (name.empty() || name == ".") return "output.mp4";
  return std::string(name);
}

base::Result<nlohmann::json> Transcode(job::Runner& r, const base::Context& ctx,
                                       const client::Job& job,
                                       const std::vector<std::string>& roots) {
  // 1. The input: the localized copy while it is there, else the share.
  std::string input = job.src_path;
  std::string local = ParamText(job.params, "local_src");
  bool clean_local = false;
  if (!local.empty()) {
    // A step another worker handed back names that worker's copy: this one reads the share.
    if (auto st = ScratchOrSafe(r.WorkDir(), roots, "local_src", local); !st) {
      r.Log().Warn("localized copy is not this worker's, reading the original",
                   {{"job_id", job.id}, {"local_src", local}, {"src", job.src_path}});
      r.JobLog(job.id, "warn",
               fmt::format("localized copy {} is another worker's; encoding from the share instead",
                           local));
      local.clear();
    }
  }
  if (!local.empty()) {
    if (LocalCopyPresent(r, local, job)) {
      input = local;
      clean_local = true;
    }
  }
  std::optional<base::Error> failed;
  struct LocalCleanup {
    job::Runner& r;
    const std::string& local;
    const bool& active;
    const std::optional<base::Error>& failed;
    const base::Context& ctx;
    const client::Job& job;
    ~LocalCleanup() {
      if (!active) return;
      // A step handed back keeps its local copy for whoever runs it next.
      if (failed && (ctx.Done() || base::Is(*failed, job::ErrSoftwareSlotBusy) ||
                     mediacheck::AsStalled(*failed) != nullptr ||
                     mediacheck::ShareDropped(*failed).has_value())) {
        return;
      }
      scratch::Remove(r.Log(), r.WorkDir(), local);
    }
  } local_cleanup{r, local, clean_local, failed, ctx, job};
  auto fail = [&](base::Error e) -> base::Result<nlohmann::json> {
    failed = e;
    return e;
  };

  // 2. What the input is.
  double duration = 0, fps = 0, measured = 0;
  std::string source_codec;
  auto info = ProbeMedia(ctx, r.ffprobe_bin, input);
  // The pictures' own length, measured on every source: verify holds the result against it, so a
  // source whose container promises more than its pictures hold is told apart from a result cut
  // short. The measurement reads every packet of the source, so it runs beside the encode; only a
  // transport stream, whose container duration is not trusted at all, is measured first, since
  // the encode's progress is told against it.
  auto measure = [&](const base::Context& c) {
    if (auto d = MeasurePacketDuration(c, r.ffprobe_bin, input); d && *d > 0) {
      measured = *d;
    } else if (!d && !c.Done()) {
      r.Log().Warn("source packet duration failed", {{"job_id", job.id}, {"error", d.error()}});
    }
  };
  // The encode's context, which the source's check (below) ends when it finds damage, and what
  // that check found; declared before the work beside the encode, which outlives neither.
  auto [encode_ctx, stop_encode] = base::WithCancel(ctx);
  std::mutex damage_mu;
  std::optional<verify::DecodeErrors> damage;
  auto damaged = [&] {
    std::lock_guard lock(damage_mu);
    return damage;
  };
  auto [measure_ctx, stop_measure] = base::WithCancel(ctx);
  base::Tasks beside;
  struct StopBeside {
    base::CancelFunc& stop;
    base::Tasks& tasks;
    ~StopBeside() {
      stop();
      tasks.Wait();
    }
  } stop_beside{stop_measure, beside};
  if (info) {
    duration = info->duration_s;
    if (probe::FirstVideo(&*info) != nullptr) {
      if (info->container == "mpegts") {
        measure(ctx);
        if (measured > 0) duration = measured;
      } else {
        beside.Go([&, c = measure_ctx] { measure(c); });
      }
    }
    for (const auto& s : info->streams) {
      if (s.kind != "video") continue;
      if (source_codec.empty()) source_codec = s.codec;
      if (fps == 0 && !s.attached_pic) fps = s.frame_rate;
    }
  }

  // 3.-7. Hardware or software, and the command line.
  job::Runner::Accel hw = r.Accelerator();
  bool gpu_busy = job.slot == "software" && job.hardware_policy != "software" && !hw.hw.empty() &&
                  hw.hw != "sw";
  std::string accel = hw.hw;
  if (job.hardware_policy == "software" || job.slot == "software") accel = "sw";
  std::string requested = CodecOf(job.ffmpeg_args);
  std::vector<std::string> args =
      TranscodeArgs(info ? &*info : nullptr, source_codec, accel, hw, job, r.ffmpeg_version);
  std::string used = CodecOf(args);
  if (used.empty()) used = kUnknownCodec;
  auto fallback_msg = HWFallbackMessage(accel, job.hardware_policy, requested, used, gpu_busy);
  if (fallback_msg) r.JobLog(job.id, "warn", *fallback_msg);

  // Whether the source decodes cleanly. A result made of a damaged source decodes cleanly,
  // with the damage in its pictures, and must never replace the source, which is all the
  // household has left of the film: every picture of the source is decoded beside the encode
  // (from the moment the step starts, also while it waits for a slot), and damage found ends the
  // encode at once. Beside a software encode, which takes every processor, one decoder thread.
  if (info && probe::FirstVideo(&*info) != nullptr) {
    const int threads =
        SlotClassFor(requested, used) == slots::kSoftware ? verify::kBusyDecodeThreads : 0;
    beside.Go([&, c = measure_ctx, threads] {
      auto found =
          SourceDecodeErrors(ffexec::WithNiceness(c, kCheckNice), r.ffmpeg_bin, input, threads);
      if (!found) {
        if (!c.Done()) {
          r.Log().Warn("source decode check failed",
                       {{"job_id", job.id}, {"error", found.error()}});
        }
        return;
      }
      if (found->errors == 0) return;
      {
        std::lock_guard lock(damage_mu);
        damage = *found;
      }
      stop_encode();
    });
  }

  // 8.-9. The encode's scratch folder and output.
  std::string root = scratch::Root(r.WorkDir());
  if (auto st = base::fs::MkdirAll(root, 0755); !st) {
    return fail(base::Wrap(st.error(), "create transcode temp dir"));
  }
  std::string tmpl = base::path::Join({root, "transcode-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return fail(base::Wrap(base::Error(std::strerror(errno)), "create transcode temp dir"));
  }
  std::string dir = tmpl;
  auto unbusy = r.HoldDirs({dir});
  struct Unbusy {
    std::function<void()> f;
    ~Unbusy() { f(); }
  } unbusy_guard{unbusy};
  std::string output = base::path::Join({dir, OutputName(job.dst_path)});
  auto refuse_damaged = [&](const verify::DecodeErrors& d) {
    (void)scratch::RemoveAll(dir);
    return fail(base::Errorf(
        "source check: the source has {} decode error(s), so it is damaged and is not replaced; "
        "the first: {}",
        d.errors, d.first));
  };
  r.JobLog(job.id, "info", fmt::format("ffmpeg {} → {}", used, output));

  // 11.-12. The first encode.
  auto hold = NewEncodeHold(r, job);
  int64_t best_out = 0, best_frame = 0, best_size = 0;
  ffexec::ProgressFunc on_progress = [&](const ffexec::Progress& p) -> base::Status {
    if (p.out_time_ms > best_out || p.frame > best_frame || p.total_size > best_size) {
      best_out = std::max(best_out, p.out_time_ms);
      best_frame = std::max(best_frame, p.frame);
      best_size = std::max(best_size, p.total_size);
      if (r.activity != nullptr) r.activity->Used(input);
      mediacheck::Beat(ctx);
    }
    ffexec::Progress sample = p;
    sample.pct = TranscodePct(p, duration, fps);
    auto st = r.API()->ReportProgress(ctx, job.id, nlohmann::json(sample));
    if (!st) {
      if (client::OwnershipLost(st.error())) return st.error();
      r.Log().Warn("progress report failed", {{"job_id", job.id}, {"error", st.error()}});
    }
    return base::Ok();
  };
  auto logger = ffexec::DefaultLogger();
  auto encode_with = [&](const std::vector<std::string>& a) {
    return [&, a = WithProgress(a)] {
      return ffexec::Run(encode_ctx, r.ffmpeg_bin, input, output, on_progress, a, logger,
                         {ffexec::Supervise(hold->Supervise(encode_ctx))});
    };
  };
  auto st = EncodeInSlot(r, encode_ctx, *hold, requested, used, encode_with(args), job);
  bool retried = false;

  // 13. One software retry of a failed hardware encode.
  if (auto d = damaged()) return refuse_damaged(*d);
  if (!st && ParamFlag(job.params, "hardware_fallback") && !ctx.Done() && !requested.empty() &&
      requested != "copy" && used != requested) {
    retried = true;
    (void)r.API()->AppendLogs(
        ctx, job.id,
        {{"warn", "worker",
          fmt::format("hardware encode ({}) failed: {}; retrying once in software ({})", used,
                      st.error().Message(), requested)}});
    ::unlink(output.c_str());
    if (!SoftwareSlotFree(r, ctx, job)) {
      (void)scratch::RemoveAll(dir);
      return fail(base::Error(std::string(job::ErrSoftwareSlotBusy.Text()),
                              base::Join({job::ErrSoftwareSlotBusy.ToError(), st.error()})));
    }
    st =
        EncodeInSlot(r, encode_ctx, *hold, requested, requested, encode_with(job.ffmpeg_args), job);
    if (auto d = damaged()) return refuse_damaged(*d);
  }
  if (!st) {
    (void)scratch::RemoveAll(dir);
    return fail(st.error());
  }
  // A source whose check has not ended yet (a hardware encode can outrun it) is waited for.
  beside.Wait();
  if (auto d = damaged()) return refuse_damaged(*d);

  nlohmann::json res = {{"transcoded_path", output}};
  if (measured > 0) res["source_duration_s"] = measured;
  if (fallback_msg || retried) res["__hw_fallback"] = true;
  return res;
}

}  // namespace salverin::worker::steps
