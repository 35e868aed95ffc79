/*
 * Runs three analysis steps: one has ffmpeg fingerprint the opening and ending of a file's audio,
 * one compares such fingerprints across episodes, and one looks for credits in a JPEG sheet of
 * frames. Fingerprint files join the first two steps: they hold bare 32-bit values with no header,
 * so a reader derives the count from the byte length. Each step parses its parameters through
 * StepParams before it opens or probes media. Finding nothing is an ordinary JSON result with an
 * empty list or a null; errors are kept for bad parameters, failed runs and cancellation.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "media/frames/frames.h"
#include "media/markers/markers.h"
#include "media/sheet/sheet.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/publish/publish.h"
#include "salverin/worker/steps/analysis.h"

namespace salverin::worker::steps {

namespace {

namespace ffexec = ::salverin::media::ffexec;
namespace markers = ::salverin::media::markers;
namespace sheet = ::salverin::media::sheet;

// Limits one ffmpeg run, not the whole step: a head and a tail each get their own 240 seconds,
// unless the caller's context ends sooner.
constexpr auto kFingerprintLimit = std::chrono::seconds(240);

// The result is still in seconds, rounded to three decimals: 12.34567 becomes 12346 / 1000 =
// 12.346. Confidences are rounded with it too.
double ToMillis(double s) { return std::round(s * 1000) / 1000; }

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 01 02 00 00 give 1 + 2 * 256 = 513. The caller must guarantee four readable
// bytes.
uint32_t LittleEndian(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Decodes at most keep values and ignores an incomplete one at the end: 10 bytes with a keep of
// 100 give min(2, 100) = 2 values, and the last two bytes are dropped.
markers::Fingerprint Values(std::string_view raw, size_t keep) {
  size_t n = std::min(raw.size() / 4, keep);
  markers::Fingerprint out(n);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (size_t i = 0; i < n; ++i) out[i] = LittleEndian(p + 4 * i);
  return out;
}

// Writes straight to path, replacing old content, so a failure can leave a partial file there. The
// caller passes a path in the directory that Publish gave it, not one under the final destination.
base::Status WritePrint(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  // write may accept fewer bytes than offered, so the accepted part is cut off the front until
  // nothing is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close can overwrite it. A write that returns 0 sets no errno, so EIO
      // stands in for it.
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Errorf("write {}: {}", path, std::strerror(code));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so success is returned only after close
  // succeeds.
  if (::close(fd) != 0) return base::Errorf("close {}: {}", path, std::strerror(errno));
  return base::Ok();
}

// At most limit bytes from the start of the file.
base::Result<std::string> ReadCapped(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return base::Errorf("stat {}: {}", path, std::strerror(code));
  }
  // A negative limit means the whole file. With a limit of 400, a file of 1000 bytes yields 400
  // and one of 100 bytes yields 100.
  int64_t want = st.st_size;
  if (limit >= 0) want = std::min(want, limit);
  std::string out(static_cast<size_t>(std::max<int64_t>(want, 0)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(code));
    }
    // The file became shorter after fstat; the resize below then trims the buffer to what was
    // really read, so no zero padding is taken for data.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

// Fingerprints one window of one stream and stores the raw values at out. The stream number is the
// index among all streams of the file, as the "0:N" specifier expects, not a count of audio
// tracks. ffmpeg gets the exact start and length; only the returned record is rounded.
base::Result<catalogue::FingerprintWindow> Fingerprint(const base::Context& ctx,
                                                       const SheetEnv& env,
                                                       const std::string& media, int stream,
                                                       const std::string& out, double start_s,
                                                       double length_s) {
  auto [limited, cancel] = base::WithTimeout(ctx, kFingerprintLimit);
  auto cmd =
      ffexec::Command(limited, env.ffmpeg,
                      ::salverin::media::frames::FingerprintArgs(
                          media, fmt::format("0:{}", stream), kFingerprintRate, start_s, length_s));
  // Must be set before the run, because the error path below quotes the end of ffmpeg's stderr.
  // Process() can be null there, and the tail is then empty.
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  std::string raw;
  auto st = env.Run(limited, *cmd, &raw);
  cancel();
  if (!st) {
    std::string tail = cmd->Process() != nullptr ? cmd->Process()->StderrTail() : "";
    return base::Wrap(ffexec::Error{st.error(), tail}.ToError(), "audio.fingerprint");
  }
  // Fewer than two whole values count as empty. IntroMatch applies the same 8-byte minimum when it
  // reads the files back.
  if (raw.size() < 8) return base::Wrap(base::Error("fingerprint is empty"), "audio.fingerprint");
  // Integer division drops an incomplete last value, and the same count sets the length written:
  // 4003 bytes give a count of 1000 and a file of 4000 bytes, so the record and the file agree.
  size_t count = raw.size() / 4;
  if (auto w = WritePrint(out, std::string_view(raw).substr(0, count * 4)); !w) {
    return base::Wrap(w.error(), "audio.fingerprint");
  }
  return catalogue::FingerprintWindow{.from_s = ToMillis(start_s),
                                      .length_s = ToMillis(length_s),
                                      .count = static_cast<int>(count)};
}

base::Result<nlohmann::json> AudioFingerprint(const base::Context& ctx, const std::string& src,
                                              const std::string& dst, const nlohmann::json& params,
                                              const SheetEnv& env) {
  if (src.empty() || dst.empty()) {
    return base::Error("audio.fingerprint: needs src_path and dst_path");
  }
  catalogue::AudioFingerprintParams p;
  if (auto st = StepParams("audio.fingerprint", params, p); !st) return st.error();
  // The files go into the directory passed to the callback and are listed by relative name, so the
  // result does not depend on where that directory is. A failure in either window fails the whole
  // step.
  return publish::Publish(
      env.scratch, dst, env.worker_id, params,
      [&](const std::string& dir) -> base::Result<nlohmann::json> {
        env.Progress({{"stage", "probing"}, {"detail", "Finding the audio track"}});
        auto info = env.probe(ctx, env.ffprobe, src);
        if (!info) return base::Wrap(info.error(), "audio.fingerprint: probe");
        // A duration in the parameters wins over the probed one. If neither is above zero, the
        // head is not capped and the tail is left out.
        double d = p.duration_s > 0 ? p.duration_s : info->duration_s;
        // The keys exist from the start, so a file without audio gives the same shape, with null
        // windows and an empty file list, plus "skipped".
        nlohmann::json result = {{"head", nullptr},
                                 {"tail", nullptr},
                                 {"duration_s", d},
                                 {"rate", kFingerprintRate},
                                 {"prints_per_s", markers::kItemsPerSecond},
                                 {"files", nlohmann::json::array()}};
        // The first default audio stream wins wherever it stands; without one, the first audio
        // stream is used. With audio at 1 and a default audio at 2, the result is 2.
        std::optional<int> audio;
        for (const auto& s : info->streams) {
          if (s.kind != "audio") continue;
          if (s.is_default) {
            audio = s.index;
            break;
          }
          if (!audio) audio = s.index;
        }
        if (!audio) {
          result["skipped"] = "no audio stream";
          return result;
        }
        result["audio_index"] = *audio;
        nlohmann::json files = nlohmann::json::array();
        double h = p.Head();
        if (h > 0) {
          // A head of 600 s on a file of 400 s is cut to 400 s, so the recorded length does not
          // exceed a known duration.
          if (d > 0) h = std::min(h, d);
          env.Progress({{"stage", "fingerprinting"}, {"detail", "Fingerprinting the opening"}});
          auto w = Fingerprint(ctx, env, src, *audio, base::path::Join({dir, "head.fp"}), 0, h);
          if (!w) return w.error();
          result["head"] = *w;
          files.push_back(catalogue::File{.role = "fingerprint-head", .rel = "head.fp"});
        }
        double t = p.Tail();
        // The tail is taken only when the file is longer than two tails, which also keeps its
        // start positive. With t = 300, a file of 600 s gets no tail, while one of 601 s gets a
        // tail starting at 301 s.
        if (t > 0 && d > 2 * t) {
          env.Progress({{"stage", "fingerprinting"}, {"detail", "Fingerprinting the ending"}});
          auto w = Fingerprint(ctx, env, src, *audio, base::path::Join({dir, "tail.fp"}), d - t, t);
          if (!w) return w.error();
          result["tail"] = *w;
          files.push_back(catalogue::File{.role = "fingerprint-tail", .rel = "tail.fp"});
        }
        if (!files.empty()) result["files"] = std::move(files);
        return result;
      });
}

base::Result<nlohmann::json> IntroMatch(const base::Context& ctx, const nlohmann::json& params,
                                        const std::vector<std::string>& roots,
                                        const SheetEnv& env) {
  catalogue::IntroMatchParams p;
  if (auto st = StepParams("intro.match", params, p); !st) return st.error();
  // Every path must lie in a root before anything is read.
  for (size_t k = 0; k < p.episodes.size(); ++k) {
    if (auto st = media::SafePath(roots, p.episodes[k].path); !st) {
      return base::Wrap(st.error(), fmt::format("intro.match: episodes[{}].path", k));
    }
  }
  // An error from Wait ends the step before a fingerprint is read. The same wait is handed to
  // Detect below.
  if (auto st = env.Wait(ctx); !st) return st.error();
  const int n = static_cast<int>(p.episodes.size());
  env.Progress({{"stage", "reading"},
                {"done", 0},
                {"total", n},
                {"detail", fmt::format("Reading {} fingerprints", n)}});
  // The values compared; the read stops there, so a huge file costs no more than that.
  size_t keep = SIZE_MAX;
  // Negative tells ReadCapped to read the whole file, which matches keep having no bound.
  int64_t cap = -1;
  if (p.max_scan_s > 0) {
    // The cap is a whole number of values, so it cannot split one. Were kItemsPerSecond 8, a scan
    // of 100.3 s would keep trunc(802.4) = 802 values and read 3208 bytes.
    keep = static_cast<size_t>(std::trunc(p.max_scan_s * markers::kItemsPerSecond));
    cap = static_cast<int64_t>(keep) * 4;
  }
  // Holds one slot per episode, left empty when its fingerprint is missing or too short. Skipping
  // a slot instead would shift the indexes, which must match windows and p.episodes.
  std::vector<std::optional<markers::Fingerprint>> prints(p.episodes.size());
  std::vector<markers::Window> windows;
  int read = 0;
  for (size_t k = 0; k < p.episodes.size(); ++k) {
    const auto& ep = p.episodes[k];
    windows.push_back({.from_s = ep.from_s, .duration_s = ep.duration_s});
    auto raw = ReadCapped(ep.path, cap);
    if (!raw) {
      // One unreadable fingerprint costs only its own episode; the step fails here only if the
      // context has ended.
      if (auto err = ctx.Err()) return *err;
      continue;
    }
    if (raw->size() < 8) continue;
    prints[k] = Values(*raw, keep);
    ++read;
  }
  // A match needs two recordings to compare, so fewer is reported as skipped and not as an error.
  if (read < 2) {
    return nlohmann::json{{"markers", nlohmann::json::array()},
                          {"skipped", "fewer than two episodes have a fingerprint"}};
  }
  env.Progress(
      {{"stage", "matching"}, {"detail", fmt::format("Matching {} episodes' {}", read, p.kind)}});
  auto found = markers::Detect(
      prints, [&]() -> base::Status { return env.Wait(ctx); }, p.min_s, p.max_s);
  // Detect is not given the windows, so this is where each episode's starting offset and duration
  // come in.
  auto placed = markers::InFileTime(found, windows, p.end_slack_s);
  // Checked after the matching so that a search cut short by cancellation is not returned as a
  // finished result.
  if (auto err = ctx.Err()) return *err;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : placed) {
    // The index is used to look up the episode's id, so one outside the list is dropped first.
    if (m.index < 0 || m.index >= n) continue;
    out.push_back({{"id", p.episodes[static_cast<size_t>(m.index)].id},
                   {"start_s", ToMillis(m.start_s)},
                   {"end_s", ToMillis(m.end_s)},
                   {"confidence", ToMillis(m.confidence)}});
  }
  return nlohmann::json{{"markers", std::move(out)}};
}

base::Result<nlohmann::json> CreditsVisual(const base::Context& ctx, const std::string& src,
                                           const nlohmann::json& params, const SheetEnv& env) {
  if (src.empty()) return base::Error("credits.visual: needs src_path");
  catalogue::CreditsVisualParams p;
  if (auto st = StepParams("credits.visual", params, p); !st) return st.error();
  if (auto st = env.Wait(ctx); !st) return st.error();
  auto raw = ReadCapped(src, -1);
  if (!raw) return base::Wrap(raw.error(), "credits.visual");
  auto img = sheet::DecodeJPEG(*raw);
  if (!img) return base::Wrap(img.error(), "credits.visual: decode sheet");
  auto tiles = sheet::Tiles(*img, p.sprite);
  auto times = sheet::TrickplayTimes(p.duration_s, p.sprite.interval_s);
  // Tiles and times pair up by position, so only the shared length is used: 100 tiles with 95
  // times give 95 frames.
  size_t n = std::min(tiles.size(), times.size());
  env.Progress({{"stage", "scanning"},
                {"done", 0},
                {"total", n},
                {"detail", fmt::format("Looking for credits in {} frames", n)}});
  std::vector<markers::FrameStats> stats;
  stats.reserve(n);
  for (size_t i = 0; i < n; ++i) stats.push_back(markers::Stats(tiles[i]));
  env.Progress({{"stage", "scanning"}, {"done", n}, {"total", n}});
  // Cut to the same length as stats, so that entry i of both vectors describes the same frame.
  times.resize(n);
  auto span = markers::DetectVisualCredits(times, stats, p.duration_s, p.MinLength());
  // No credits found is a successful result with a null, which a caller can tell apart from a
  // failed decode.
  if (!span) return nlohmann::json{{"credits", nullptr}};
  return nlohmann::json{{"credits",
                         {{"start_s", ToMillis(span->start_s)},
                          {"end_s", ToMillis(span->end_s)},
                          {"confidence", ToMillis(span->confidence)}}}};
}

}  // namespace salverin::worker::steps
