#include "media/verify/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "media/ffexec/ffexec.h"
#include "media/probe/packets.h"

namespace salverin::media::verify {
namespace {

constexpr int64_t kSizeSlack = 4096;
constexpr double kDecodeWindowS = 5;
// Windows closer than this are read as one stretch: a seek to the later one would decode again,
// from the keyframe before it, pictures the earlier one has just decoded (half the keyframe
// interval of a long group of pictures, on average), and start one more decoder.
constexpr double kJoinGapS = 5;
constexpr auto kDecodeLimit = std::chrono::seconds(30);
constexpr auto kVideoEndLimit = std::chrono::seconds(120);
// The tail first read for the last picture, and how much further back each next read starts.
constexpr double kTailS = 30;
constexpr double kTailGrowth = 4;
// Pictures that end this much before the container are measured against the source's.
constexpr double kEarlyEndS = 1;
// The counted decodes leave out the loop filters (deblocking, sample offsets): they smooth the
// pictures once decoded and cannot find an error, while the syntax they read is still parsed, so
// every decode error is found for 5-10 % less of the processor.
const std::vector<std::string> kNoLoopFilter = {"-skip_loop_filter", "all"};

base::Result<probe::MediaInfo> ProbeWith(const base::Context& ctx, const Tools& t,
                                         const std::string& path) {
  if (t.probe) return t.probe(ctx, t.ffprobe, path);
  return probe::Probe(ctx, t.ffprobe, path);
}

base::Status DecodeWith(const base::Context& ctx, const Tools& t, const std::string& path,
                        double duration_s) {
  if (t.decode) return t.decode(ctx, t.ffmpeg, path, duration_s);
  return DecodeCheck(ctx, t.ffmpeg, path, duration_s);
}

base::Result<double> PacketDurationWith(const base::Context& ctx, const Tools& t,
                                        const std::string& path) {
  if (t.packet_duration) return t.packet_duration(ctx, t.ffprobe, path);
  return probe::PacketDuration(ctx, t.ffprobe, path);
}

base::Result<double> VideoEndWith(const base::Context& ctx, const Tools& t, const std::string& path,
                                  const probe::MediaInfo& info) {
  if (t.video_end) return t.video_end(ctx, t.ffprobe, path, info);
  return VideoEnd(ctx, t.ffprobe, path, info);
}

// Where the source's pictures end.
base::Result<double> SourceVideoEnd(const base::Context& ctx, const Tools& t,
                                    const std::string& source) {
  if (source.empty()) return base::Error("no source to compare with");
  auto info = ProbeWith(ctx, t, source);
  if (!info) return base::Wrap(info.error(), "probe source");
  return VideoEndWith(ctx, t, source, *info);
}

int Count(const probe::MediaInfo& info, std::string_view kind) {
  return static_cast<int>(std::count_if(info.streams.begin(), info.streams.end(),
                                        [&](const probe::Stream& s) { return s.kind == kind; }));
}

// Calls each(line, next) for every line of text in order: the line without its line feed, and
// where the line after it begins.
template <typename F>
void EachLine(std::string_view text, F each) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(at, end - at), end + 1);
    at = end + 1;
  }
}

// A number under a key: any JSON number; anything else is 0.
double Number(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0; }

}  // namespace

base::Result<Checked> Check(const base::Context& ctx, const Tools& tools, const std::string& path,
                            const Expectations& want, const std::string& source) {
  auto done = OutputComplete(ctx, tools, path);
  if (!done) return done.error();
  if (auto st = CheckTrackCounts(done->info, want); !st) return st.error();

  auto [expected, fraction] = ExpectedDuration(want);
  // The decode windows lie within the pictures: a subtitle or audio track that runs on past the
  // last picture makes the container longer, and a window there decodes nothing.
  double decode_s = done->info.duration_s;
  bool measured_pictures = false;
  if (expected > 0) {
    double actual = done->info.duration_s;
    if (want.measured_source_duration_s > 0) {
      // Measured like the source was; a failed measurement keeps the container's duration.
      if (auto measured = PacketDurationWith(ctx, tools, path); measured && *measured > 0) {
        actual = *measured;
        decode_s = std::min(decode_s, *measured);
        measured_pictures = true;
      }
    }
    if (auto st = DurationWithinPct(expected, actual, fraction); !st) {
      return base::Error("duration " + st.error().Message(), st.error());
    }
  }
  if (!measured_pictures) {
    // Pictures that stop well before the container: the same in the source, or cut off.
    auto end = VideoEndWith(ctx, tools, path, done->info);
    if (end && *end < decode_s - kEarlyEndS) {
      auto source_end = SourceVideoEnd(ctx, tools, source);
      if (source_end) {
        double tolerance = std::max(2.0, fraction * *source_end);
        if (std::fabs(*end - *source_end) > tolerance) {
          return base::Errorf(
              "pictures end at {:.1f}s, the source's at {:.1f}s (tolerance {:.1f}s) — likely cut "
              "off",
              *end, *source_end, tolerance);
        }
        decode_s = *end;
      }
      // Without the source's, the windows run to the container's end and find the gap.
    }
  }
  if (auto st = CheckSourceWhole(want, done->info.duration_s); !st) return st.error();
  if (tools.decode) {
    if (auto st = DecodeWith(ctx, tools, path, decode_s); !st) {
      return base::Error("output failed decode check: " + st.error().Message(), st.error());
    }
  } else {
    const int at_once = tools.at_once ? tools.at_once() : 1;
    // Told how many runs fit, and none more than one: encodes hold every slot.
    const int threads = tools.at_once && at_once <= 1 ? kBusyDecodeThreads : 0;
    auto errors = CountDecodeErrors(ctx, tools.ffmpeg, path, decode_s, at_once, threads);
    if (!errors) {
      return base::Error("output failed decode check: " + errors.error().Message(), errors.error());
    }
    std::optional<DecodeErrors> source_errors;
    if (errors->errors > 0 && !source.empty()) {
      // The same windows of the source: damage the source already had is no fault of the result.
      if (auto counted = CountDecodeErrors(ctx, tools.ffmpeg, source, decode_s,
                                           tools.at_once ? tools.at_once() : 1)) {
        source_errors = *counted;
      }
    }
    if (auto st = CompareDecodeErrors(*errors, source_errors); !st) {
      return base::Error("output failed decode check: " + st.error().Message(), st.error());
    }
  }
  const probe::Stream* video = probe::FirstVideo(&done->info);
  return Checked{.size_bytes = done->size_bytes,
                 .video_codec = video ? video->codec : "",
                 .info = done->info,
                 .duration_s = done->info.duration_s};
}

base::Result<Complete> OutputComplete(const base::Context& ctx, const Tools& tools,
                                      const std::string& path) {
  auto st = base::fs::Stat(path);
  if (!st) return base::Wrap(st.error(), "stat file");
  int64_t size = st->size;
  if (size < tools.min_bytes) {
    return base::Errorf("file is only {} bytes (minimum {})", size, tools.min_bytes);
  }
  auto info = ProbeWith(ctx, tools, path);
  if (!info) return base::Wrap(info.error(), "probe file");
  if (info->size_bytes > 0) {
    int64_t off = std::llabs(info->size_bytes - size);
    if (off > kSizeSlack) {
      return base::Errorf(
          "container reports {} bytes but the file on disk is {} bytes (off by {}) — likely "
          "truncated",
          info->size_bytes, size, off);
    }
  }
  if (Count(*info, "video") == 0) return base::Error("file has no video stream");
  return Complete{std::move(*info), size};
}

base::Status CheckTrackCounts(const probe::MediaInfo& info, const Expectations& want) {
  const std::tuple<const char*, const char*, const std::optional<int>*> kinds[] = {
      {"video", "video track", &want.video_streams},
      {"audio", "audio track", &want.audio_streams},
      {"subtitle", "subtitle track", &want.subtitle_streams},
  };
  for (const auto& [kind, label, expected] : kinds) {
    if (!expected->has_value()) continue;
    int n = Count(info, kind);
    if (n != **expected)
      return base::Errorf("output has {} {}(s), expected {}", n, label, **expected);
  }
  return base::Ok();
}

base::Status DurationWithinPct(double expected, double actual, double fraction) {
  double tolerance = std::max(2.0, fraction * expected);
  double diff = std::fabs(actual - expected);
  if (diff > tolerance) {
    return base::Errorf("{:.1f}s differs from expected {:.1f}s by {:.1f}s (tolerance {:.1f}s)",
                        actual, expected, diff, tolerance);
  }
  return base::Ok();
}

std::pair<double, double> ExpectedDuration(const Expectations& want) {
  bool ts = want.source_container == "mpegts";
  if (want.measured_source_duration_s > 0) {
    return {want.measured_source_duration_s, ts ? 0.05 : 0.02};
  }
  return {want.duration_s, ts ? 0.3 : 0.02};
}

std::vector<std::string> CountArgs(const std::string& path, double start_s) {
  std::vector<std::string> args = DecodeArgs(path, start_s);
  args.erase(std::find(args.begin(), args.end(), "-xerror"));
  const auto input = ffexec::InputArgs(path);
  args.insert(std::search(args.begin(), args.end(), input.begin(), input.end()),
              kNoLoopFilter.begin(), kNoLoopFilter.end());
  return args;
}

bool SaysNothingOfThePictures(std::string_view line) {
  // The decode's own output side: the null muxer, the encoder that wraps each decoded picture for
  // it, the filters that cut the windows, and ffmpeg's per-output reports. Their notes (a muxer
  // that finds two packets with one timestamp, as Matroska's millisecond clock gives a film at
  // 23.976 or 24 pictures a second beside 48 kHz audio) say how the pictures were handed on, not
  // whether they decoded.
  for (std::string_view tag : {"[null @ ", "[wrapped_avframe @ ", "[Parsed_", "[AVFilterGraph @ ",
                               "[graph ", "[out#", "[vost#", "[aost#"}) {
    if (line.starts_with(tag)) return true;
  }
  // The same timestamp notes whatever names them.
  for (std::string_view note :
       {"non monotonically increasing dts", "Non-monotonous DTS", "Non-monotonic DTS",
        "Timestamps are unset in a packet", "Queue input is backward in time"}) {
    if (line.find(note) != std::string_view::npos) return true;
  }
  return false;
}

DecodeErrors ErrorLines(std::string_view output) {
  DecodeErrors out;
  EachLine(output, [&](std::string_view line, size_t) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || SaysNothingOfThePictures(line)) return;
    if (out.errors++ == 0) out.first = std::string(line);
  });
  return out;
}

namespace {

// Calls run(i) for i from 0 up to n, up to at_once calls at a time, each on a thread of its own
// (at_once 1 or less: one after the other on this thread). The calls begin in the order of i;
// once a call answers false, no later i begins (those already begun end), since the answer is
// taken in the order of i and the first failure is it.
void SideBySide(size_t n, int at_once, const std::function<bool(size_t)>& run) {
  const size_t width = std::min(n, static_cast<size_t>(std::max(1, at_once)));
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto loop = [&] {
    for (size_t i = next++; i < n && !stop; i = next++) {
      if (!run(i)) stop = true;
    }
  };
  if (width <= 1) {
    loop();
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(width);
  for (size_t t = 0; t < width; ++t) threads.emplace_back(loop);
  for (std::thread& t : threads) t.join();
}

// One counted window's run: its status, the pictures it decoded and its errors.
struct WindowRun {
  base::Status status = base::Error("not run");
  int64_t frames = 0;
  DecodeErrors errors;
};

// The decode errors of each window decoded on its own, one run a window, up to at_once runs side
// by side. The answer is taken in the windows' order: the first window whose run fails or that
// decodes no picture is the failure, the first window with errors gives the first error.
base::Result<DecodeErrors> CountEachWindow(const base::Context& ctx, const std::string& ffmpeg,
                                           const std::string& path,
                                           const std::vector<double>& starts, int at_once) {
  std::vector<WindowRun> runs(starts.size());
  SideBySide(starts.size(), at_once, [&](size_t i) {
    auto [limited, cancel] = base::WithTimeout(ctx, kDecodeLimit);
    ffexec::Collected out;
    runs[i].status =
        ffexec::RunCollect(limited, ffmpeg, CountArgs(path, starts[i]), {}, &out, true);
    cancel();
    runs[i].frames = DecodedFrames(out.stdout_text);
    runs[i].errors = ErrorLines(out.stderr_text);
    return runs[i].status && runs[i].frames > 0;
  });
  DecodeErrors total;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!runs[i].status) return runs[i].status.error();
    if (runs[i].frames == 0) {
      return base::Errorf("no picture decoded in the {:.2f}s window at {:.2f}s", kDecodeWindowS,
                          starts[i]);
    }
    if (total.errors == 0) total.first = runs[i].errors.first;
    total.errors += runs[i].errors.errors;
  }
  return total;
}

}  // namespace

base::Result<DecodeErrors> CountDecodeErrors(const base::Context& ctx, const std::string& ffmpeg,
                                             const std::string& path, double duration_s,
                                             int at_once, int threads) {
  const std::vector<double> starts = DecodeWindows(duration_s);
  // Every window in one run, the file opened and read once, each group its own input; or, with
  // room for more runs, each group in a run of its own, side by side.
  const std::vector<std::vector<size_t>> groups =
      at_once > 1 ? WindowGroups(starts) : std::vector<std::vector<size_t>>{};
  const bool apart = groups.size() > 1;
  const size_t n = apart ? groups.size() : 1;
  // Each run's answer: its failure (a failed run, or the first of its windows without a
  // picture), else its errors.
  std::vector<base::Result<DecodeErrors>> runs(n, base::Error("not run"));
  SideBySide(n, at_once, [&](size_t g) {
    std::vector<double> part;
    if (apart) {
      for (size_t w : groups[g]) part.push_back(starts[w]);
    } else {
      part = starts;
    }
    // Each run has the one run's time, which reads more: a run apart never runs out of time
    // where the one run would not.
    auto [limited, cancel] =
        base::WithTimeout(ctx, kDecodeLimit * static_cast<int>(std::max<size_t>(starts.size(), 1)));
    ffexec::Collected out;
    auto st = ffexec::RunCollect(limited, ffmpeg, WindowsArgs(path, part, threads), {}, &out);
    cancel();
    if (!st) {
      runs[g] = st.error();
      return false;
    }
    const std::vector<int64_t> frames = WindowFrames(out.stderr_text);
    for (size_t j = 0; j < part.size(); ++j) {
      if (j >= frames.size() || frames[j] == 0) {
        runs[g] = base::Errorf("no picture decoded in the {:.2f}s window at {:.2f}s",
                               kDecodeWindowS, part[j]);
        return false;
      }
    }
    runs[g] = LevelErrorLines(out.stderr_text);
    return true;
  });
  // Taken in the windows' order.
  DecodeErrors errors;
  for (const base::Result<DecodeErrors>& got : runs) {
    if (!got) return got.error();
    if (errors.errors == 0) errors.first = got->first;
    errors.errors += got->errors;
  }
  if (errors.errors == 0) return errors;
  // Decoders running side by side report a damaged stream's errors a little differently from
  // run to run; the windows are counted again one at a time, as a source is, for a count that
  // compares.
  return CountEachWindow(ctx, ffmpeg, path, starts, at_once);
}

std::vector<std::vector<size_t>> WindowGroups(const std::vector<double>& starts) {
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (groups.empty() || starts[i] - (starts[groups.back().back()] + kDecodeWindowS) > kJoinGapS) {
      groups.push_back({i});
    } else {
      groups.back().push_back(i);
    }
  }
  return groups;
}

std::vector<std::string> WindowsArgs(const std::string& path, const std::vector<double>& starts,
                                     int threads) {
  std::vector<std::string> args = {"-loglevel", "repeat+level+verbose", "-nostdin", "-nostats"};
  const auto input = ffexec::InputArgs(path);
  const std::vector<std::vector<size_t>> groups = WindowGroups(starts);
  // One input a group, read from its first window's start to its last window's end.
  for (const std::vector<size_t>& group : groups) {
    const double from = starts[group.front()];
    if (from > 0) args.insert(args.end(), {"-ss", fmt::format("{:.2f}", from)});
    const double length = starts[group.back()] + kDecodeWindowS - from;
    args.insert(args.end(), {"-t", group.size() == 1 ? "5" : fmt::format("{:.2f}", length)});
    if (threads > 0) args.insert(args.end(), {"-threads", std::to_string(threads)});
    args.insert(args.end(), kNoLoopFilter.begin(), kNoLoopFilter.end());
    args.insert(args.end(), input.begin(), input.end());
  }
  // A group of several windows hands its pictures to each window's own stretch; the times are
  // the group input's own, which start at its first window.
  std::string graph;
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::vector<size_t>& group = groups[g];
    if (group.size() == 1) continue;
    if (!graph.empty()) graph += ';';
    graph += fmt::format("[{}:V:0]split={}", g, group.size());
    for (size_t w : group) graph += fmt::format("[s{}]", w);
    for (size_t w : group) {
      graph += fmt::format(";[s{0}]trim=start={1:.3f}:duration={2:.3f}[w{0}]", w,
                           starts[w] - starts[group.front()], kDecodeWindowS);
    }
  }
  if (!graph.empty()) args.insert(args.end(), {"-filter_complex", graph});
  // One output a window, in the windows' order.
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t w : groups[g]) {
      if (groups[g].size() == 1) {
        args.insert(args.end(), {"-map", fmt::format("{}:V", g)});
      } else {
        args.insert(args.end(), {"-map", fmt::format("[w{}]", w)});
      }
      if (w == groups[g].front()) {
        args.insert(args.end(), {"-map", fmt::format("{}:a?", g), "-c:a", "copy"});
      }
      args.insert(args.end(), {"-f", "null", "-"});
    }
  }
  return args;
}

std::vector<int64_t> WindowFrames(std::string_view log) {
  // "[verbose] Output file #1 (pipe:):" and under it
  // "[verbose]   Output stream #1:0 (video): 120 frames encoded; 120 packets muxed (…)".
  std::vector<int64_t> frames;
  std::optional<size_t> file;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(at, end - at);
    at = end + 1;
    if (size_t f = line.find("Output file #"); f != std::string_view::npos) {
      std::string_view rest = line.substr(f + 13);
      size_t n = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      file = ec == std::errc() && p != rest.data() ? std::optional<size_t>(n) : std::nullopt;
      if (file && frames.size() <= *file) frames.resize(*file + 1, 0);
      continue;
    }
    size_t v = line.find("(video): ");
    if (!file || line.find("Output stream #") == std::string_view::npos ||
        v == std::string_view::npos) {
      continue;
    }
    std::string_view rest = line.substr(v + 9);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec == std::errc() &&
        std::string_view(p, rest.data() + rest.size()).starts_with(" frames encoded")) {
      frames[*file] += n;
    }
  }
  return frames;
}

DecodeErrors LevelErrorLines(std::string_view log) {
  // The lines of level "error" and worse, each without its level tag: as "-v error" prints them.
  std::string kept;
  EachLine(log, [&](std::string_view line, size_t) {
    for (std::string_view tag : {"[error] ", "[fatal] ", "[panic] "}) {
      size_t t = line.find(tag);
      if (t == std::string_view::npos) continue;
      kept += line.substr(0, t);
      kept += line.substr(t + tag.size());
      kept += '\n';
      break;
    }
  });
  return ErrorLines(kept);
}

std::vector<std::string> SourceCheckArgs(const std::string& path, int threads) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel",
                                   "repeat+level+info"};
  if (threads > 0) args.insert(args.end(), {"-threads", std::to_string(threads)});
  args.insert(args.end(), kNoLoopFilter.begin(), kNoLoopFilter.end());
  const auto input = ffexec::InputArgs(path);
  args.insert(args.end(), input.begin(), input.end());
  // Only the first picture goes on past the filters, named; the null muxer gets nothing else,
  // so it has no timestamp notes to print either.
  args.insert(args.end(), {"-map", "0:v:0", "-vf", "select='eq(n,0)',showinfo", "-enc_time_base",
                           "-1", "-f", "null", "-"});
  return args;
}

DecodeErrors SourceErrorLines(std::string_view log) {
  // "[Parsed_showinfo_1 @ 0x5] [info] n:   0 pts: 21 pts_time:0.021 ..."
  std::optional<size_t> after;
  EachLine(log, [&](std::string_view line, size_t next) {
    if (!after && line.starts_with("[Parsed_showinfo_") &&
        line.find("] [info] n:") != std::string_view::npos) {
      after = std::min(next, log.size());
    }
  });
  return LevelErrorLines(after ? log.substr(*after) : log);
}

base::Status CompareDecodeErrors(const DecodeErrors& result,
                                 const std::optional<DecodeErrors>& source) {
  if (result.errors == 0) return base::Ok();
  if (source && result.errors <= source->errors) return base::Ok();
  if (!source) {
    return base::Errorf("{} decode error(s), the first: {}", result.errors, result.first);
  }
  return base::Errorf("{} decode error(s) where the source has {}, the first: {}", result.errors,
                      source->errors, result.first);
}

base::Status CheckSourceWhole(const Expectations& want, double result_container_s) {
  const double promised = want.duration_s;
  const double pictures = want.measured_source_duration_s;
  if (promised <= 0 || pictures <= 0) return base::Ok();
  double fraction = want.source_container == "mpegts" ? 0.3 : 0.02;
  double tolerance = std::max(2.0, fraction * promised);
  if (promised - pictures <= tolerance) return base::Ok();
  if (promised - result_container_s <= tolerance) return base::Ok();
  return base::Errorf(
      "the source's container lasts {:.1f}s but its pictures end at {:.1f}s and the result at "
      "{:.1f}s — the source is likely cut off",
      promised, pictures, result_container_s);
}

std::vector<double> DecodeWindows(double d) {
  if (d <= 0) return {0};
  std::vector<double> starts = {0};
  if (double mid = d / 2 - kDecodeWindowS / 2; mid > 5) starts.push_back(mid);
  if (double end = d - kDecodeWindowS; end > 5) starts.push_back(end);
  return starts;
}

std::vector<std::string> VideoEndArgs(const std::string& path, double from_s) {
  std::vector<std::string> args = {"-v", "error", "-select_streams", "V:0"};
  if (from_s > 0) args.insert(args.end(), {"-read_intervals", fmt::format("{:.3f}%", from_s)});
  args.insert(args.end(), {"-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0",
                           ffexec::InputPath(path)});
  return args;
}

std::optional<double> LastPacketEnd(std::string_view list) {
  std::optional<double> last;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string_view::npos) end = list.size();
    std::string line(list.substr(at, end - at));
    at = end + 1;
    char* rest = nullptr;
    double t = std::strtod(line.c_str(), &rest);
    if (rest == line.c_str() || !std::isfinite(t)) continue;  // "N/A" or nothing
    double d = 0;
    if (*rest == ',') {
      char* after = nullptr;
      d = std::strtod(rest + 1, &after);
      if (after == rest + 1 || !std::isfinite(d) || d < 0) d = 0;
    }
    if (!last || t + d > *last) last = t + d;
  }
  return last;
}

base::Result<double> VideoEnd(const base::Context& ctx, const std::string& ffprobe,
                              const std::string& path, const probe::MediaInfo& info) {
  for (double back = kTailS;; back *= kTailGrowth) {
    double from = info.duration_s - back;
    auto [limited, cancel] = base::WithTimeout(ctx, kVideoEndLimit);
    ffexec::Collected out;
    auto st = ffexec::RunCollect(
        limited, ffprobe, VideoEndArgs(path, from > 0 ? info.start_s + from : 0), {}, &out, true);
    cancel();
    if (!st) return st.error();
    if (auto last = LastPacketEnd(out.stdout_text)) return *last - info.start_s;
    if (from <= 0) return probe::ErrNoVideoPackets.ToError();
  }
}

std::vector<std::string> DecodeArgs(const std::string& path, double start_s) {
  std::vector<std::string> args = {"-v", "error", "-xerror"};
  if (start_s > 0) args.insert(args.end(), {"-ss", fmt::format("{:.2f}", start_s)});
  args.insert(args.end(), {"-t", "5"});
  auto input = ffexec::InputArgs(path);
  args.insert(args.end(), input.begin(), input.end());
  // The pictures are handed on in the input's own time base: the null muxer then finds no two
  // with one timestamp and prints nothing for them.
  args.insert(args.end(), {"-map", "0:V", "-map", "0:a?", "-c:a", "copy", "-enc_time_base", "-1",
                           "-progress", "pipe:1", "-nostats", "-f", "null", "-"});
  return args;
}

int64_t DecodedFrames(std::string_view progress) {
  int64_t frames = 0;
  size_t at = 0;
  while (at < progress.size()) {
    size_t end = progress.find('\n', at);
    if (end == std::string_view::npos) end = progress.size();
    std::string_view line = progress.substr(at, end - at);
    if (line.starts_with("frame=")) {
      frames = std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10);
    }
    at = end + 1;
  }
  return frames;
}

base::Status DecodeCheck(const base::Context& ctx, const std::string& ffmpeg,
                         const std::string& path, double duration_s) {
  for (double start : DecodeWindows(duration_s)) {
    auto [limited, cancel] = base::WithTimeout(ctx, kDecodeLimit);
    ffexec::Collected out;
    auto st = ffexec::RunCollect(limited, ffmpeg, DecodeArgs(path, start), {}, &out, true);
    cancel();
    if (!st) return st;
    // A window past the real end of a cut file decodes nothing and ffmpeg still succeeds.
    if (DecodedFrames(out.stdout_text) == 0) {
      return base::Errorf("no picture decoded in the {:.2f}s window at {:.2f}s", kDecodeWindowS,
                          start);
    }
  }
  return base::Ok();
}

nlohmann::json Params(const Expectations& want) {
  nlohmann::json j = nlohmann::json::object();
  j["expected_duration_s"] = want.duration_s;
  if (want.measured_source_duration_s != 0) {
    j["measured_source_duration_s"] = want.measured_source_duration_s;
  }
  if (!want.source_container.empty()) j["source_container"] = want.source_container;
  if (want.video_streams) j["expected_video_streams"] = *want.video_streams;
  if (want.audio_streams) j["expected_audio_streams"] = *want.audio_streams;
  if (want.subtitle_streams) j["expected_subtitle_streams"] = *want.subtitle_streams;
  return j;
}

Expectations FromParams(const nlohmann::json& params) {
  Expectations want;
  if (!params.is_object()) return want;
  auto at = [&](const char* key) -> const nlohmann::json* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  };
  auto count = [](const nlohmann::json& v) {
    double n = Number(v);
    // Truncated toward zero, and kept inside an int.
    if (!std::isfinite(n)) return 0;
    return static_cast<int>(std::clamp(std::trunc(n), -2147483648.0, 2147483647.0));
  };
  if (auto* v = at("expected_duration_s")) want.duration_s = Number(*v);
  if (auto* v = at("measured_source_duration_s")) want.measured_source_duration_s = Number(*v);
  if (auto* v = at("source_container"); v && v->is_string()) {
    want.source_container = v->get<std::string>();
  }
  if (auto* v = at("expected_video_streams")) want.video_streams = count(*v);
  if (auto* v = at("expected_audio_streams")) want.audio_streams = count(*v);
  if (auto* v = at("expected_subtitle_streams")) want.subtitle_streams = count(*v);
  return want;
}

}  // namespace salverin::media::verify
