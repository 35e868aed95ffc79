/*
 * Measures a file's first video stream from the packet timestamps ffprobe prints. Each public call
 * builds an argument list and passes it with a parser to Scan, which starts ffprobe and hands the
 * parser a LineSource drawing one line at a time from the process. The parsers see only that
 * source, so LinesOf can feed them from memory. Both carry a small running state from packet to
 * packet, so the order of the lines matters.
 */
#include "media/probe/packets.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "media/probe/probe.h"
#include "media/probe/scan.h"

namespace salverin::media::probe {
namespace {

// Yields at least one field, even for an empty line, so fields[0] is valid without a check.
// "2.0,,_" gives "2.0", "" and "_". The views point into line, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = line.find(',', i);
    if (j == std::string_view::npos) {
      out.push_back(line.substr(i));
      return out;
    }
    out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
}

// Runs ffprobe with its output parsed line by line while it runs; the parse result counts only
// when ffprobe exits cleanly.
template <typename T>
base::Result<T> Scan(const base::Context& ctx, const std::string& ffprobe,
                     std::vector<std::string> args, std::string_view path,
                     base::Result<T> (*parse)(const LineSource&)) {
  // The input stands last in the list. It is copied before args is moved, as RunError needs it to
  // strip that name from ffprobe's message.
  std::string arg = args.back();
  auto proc = base::Process::Start(ctx, base::Command{.program = ffprobe, .args = std::move(args)});
  if (!proc) return base::Error(fmt::format("ffprobe {}: {}", path, proc.error()), proc.error());
  base::Process& p = **proc;
  base::Result<T> parsed = parse([&p] { return p.ReadLine(); });
  // The parsed value is held back until the exit status is known, since a run that fails midway
  // may already have printed packets.
  auto status = p.Wait();
  if (!status) return RunError(path, arg, status.error(), p.StderrTail());
  if (!status->Success()) {
    // Once the context has ended, its error explains the failure better than the exit status does.
    base::Error run_err = ctx.Err() ? *ctx.Err() : base::Error(status->String());
    return RunError(path, arg, run_err, p.StderrTail());
  }
  return parsed;
}

}  // namespace

LineSource LinesOf(std::string_view text) {
  // The text is copied, so the caller's view may go away. Copies of the returned function share
  // one position and continue where the other stopped.
  auto rest = std::make_shared<std::string>(text);
  auto pos = std::make_shared<size_t>(0);
  return [rest, pos]() -> base::Result<std::optional<std::string>> {
    if (*pos >= rest->size()) return std::optional<std::string>();
    size_t nl = rest->find('\n', *pos);
    size_t end = nl == std::string::npos ? rest->size() : nl;
    size_t start = *pos;
    *pos = nl == std::string::npos ? rest->size() : nl + 1;
    if (end - start > base::kMaxLineBytes) return base::ErrLineTooLong.ToError();
    return std::optional<std::string>(rest->substr(start, end - start));
  };
}

std::vector<std::string> DurationArgs(std::string_view path) {
  return {"-v",  "error",         "-select_streams",
          "v:0", "-show_entries", "packet=pts_time,duration_time",
          "-of", "csv=p=0",       InputPath(path)};
}

std::vector<std::string> HealthArgs(std::string_view path) {
  return {"-v",  "error",         "-select_streams",
          "v:0", "-show_entries", "packet=dts_time,pts_time,flags",
          "-of", "csv=p=0",       InputPath(path)};
}

base::Result<double> ParsePacketDuration(const LineSource& lines) {
  double total = 0;
  bool open = false;
  double low = 0;
  double high = 0;
  while (true) {
    auto line = lines();
    if (!line) return line.error();
    if (!*line) break;
    auto fields = Fields(base::text::TrimSpace(**line));
    auto t = ParseFloatStrict(fields[0]);
    if (!t) continue;
    double dur = 0;
    if (fields.size() > 1) dur = ParseFloatStrict(fields[1]).value_or(0);
    double end = *t + dur;
    if (!open) {
      open = true;
      low = *t;
      high = end;
      continue;
    }
    // More than 10 s outside the current run closes it. After packets covering 100 to 200, a
    // packet at 0 adds 100 to the total and starts a new run.
    if (*t > high + 10 || *t < low - 10) {
      total += high - low;
      low = *t;
      high = end;
      continue;
    }
    // Presentation times can arrive out of order, so the run may grow at either end.
    low = std::min(low, *t);
    high = std::max(high, end);
  }
  if (open) total += high - low;
  // A total of 0, as from timestamps without durations that never move, counts as no packets.
  if (!open || !(total > 0)) return ErrNoVideoPackets.ToError();
  return total;
}

base::Result<Health> ParseHealth(const LineSource& lines) {
  Health h;
  bool started = false;
  double run_start = 0;
  double prev = 0;
  double acc = 0;
  // Call it after raising a counter: a sum of 1 is how it knows the first problem.
  auto problem = [&h](double pos) {
    pos = std::max(pos, 0.0);
    if (h.back_jumps + h.gaps + h.corrupt == 1) h.first_s = pos;
    h.last_s = pos;
  };
  while (true) {
    auto line = lines();
    if (!line) return line.error();
    if (!*line) break;
    auto fields = Fields(base::text::TrimSpace(**line));
    if (fields.size() < 2) continue;
    auto t = ParseFloatStrict(fields[0]);
    if (!t) t = ParseFloatStrict(fields[1]);
    if (!t) continue;
    ++h.packets;
    if (!started) {
      started = true;
      run_start = *t;
      prev = *t;
    } else {
      double step = *t - prev;
      // Steps of exactly -0.5 and 1.0 pass as normal.
      if (step < -0.5 || step > 1.0) {
        if (step < -0.5) {
          ++h.back_jumps;
        } else {
          ++h.gaps;
        }
        // The problem is placed at the packet before the jump. After 10.0 and 10.04, a packet at
        // 9.0 gives 0 + 10.04 - 10.0 = 0.04.
        double pos = acc + prev - run_start;
        problem(pos);
        // The new run starts where the old one ended, so skipped time adds nothing. acc keeps the
        // unclamped value, which may be below 0.
        acc = pos;
        run_start = *t;
      }
    }
    // A packet that jumps and is flagged corrupt is counted under both.
    if (fields.size() > 2 && fields[2].find('C') != std::string_view::npos) {
      ++h.corrupt;
      problem(acc + *t - run_start);
    }
    prev = *t;
  }
  if (h.packets == 0) return ErrNoVideoPackets.ToError();
  return h;
}

base::Result<double> PacketDuration(const base::Context& ctx, const std::string& ffprobe,
                                    std::string_view path) {
  return Scan<double>(ctx, ffprobe, DurationArgs(path), path, &ParsePacketDuration);
}

base::Result<Health> SourceHealth(const base::Context& ctx, const std::string& ffprobe,
                                  std::string_view path) {
  return Scan<Health>(ctx, ffprobe, HealthArgs(path), path, &ParseHealth);
}

}  // namespace salverin::media::probe
