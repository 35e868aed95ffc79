/*
 * Turns kernel counters, stall and load files, and read timings into the figures the worker
 * reports. Text parsers give nothing on malformed input, and their callers fall back to another
 * source or to 0. PressureMeter subtracts its previous CPU reading from the current one and merges
 * the result with slot load and load ratio into one score. ProgressStats and DirectMeter gather
 * samples under their own mutex and hand out copies.
 */
#include "kavrin/localworker/worker/meters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"

namespace kavrin::worker {
namespace {

constexpr auto kDirectWindow = std::chrono::seconds(10);

// Multiply by 100, add 0.5, drop the fraction, divide by 100.
double Hundredths(double v) { return std::trunc(v * 100 + 0.5) / 100; }

// The whole text must be one number: from_chars stops at the first character it can't use, so
// "3.5x" is refused by the check that ptr reached the end.
std::optional<double> ParseMeter(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

}  // namespace

// The six-field minimum guarantees n[3] (idle) and n[4] (iowait) exist. For "cpu 100 20 30 800 50"
// with zeros after, total is 1000, iowait 50 and busy 1000 - 800 - 50 = 150.
std::optional<CPUTimes> ParseCPU(std::string_view stat) {
  auto fields = base::text::Fields(FirstLine(stat));
  if (fields.size() < 6 || fields[0] != "cpu") return std::nullopt;
  std::vector<uint64_t> n;
  for (size_t i = 1; i < fields.size(); ++i) {
    uint64_t v = 0;
    auto f = fields[i];
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // A partly numeric field such as "12x" has already set v to 12, so it is put back to 0; the
    // slot stays, which keeps the later indexes in place.
    if (ec != std::errc() || ptr != f.data() + f.size()) v = 0;
    n.push_back(v);
  }
  CPUTimes t;
  for (auto v : n) t.total += v;
  t.iowait = n[4];
  t.busy = t.total - n[3] - n[4];
  return t;
}

std::optional<CPUTimes> ReadCPU() {
  auto data = base::fs::ReadFile("/proc/stat");
  if (!data) return std::nullopt;
  return ParseCPU(*data);
}

double DefaultCapacity(const Encoder& start, const base::Env& env) {
  if (auto v = ParseMeter(base::text::TrimSpace(env.Get("TRANSCODE_CAPACITY"))); v && *v > 0) {
    return *v;
  }
  return start.Hardware() ? 2 : 0.5;
}

void to_json(nlohmann::ordered_json& j, const Pressure& p) {
  j = {{"cpu", p.cpu},     {"iowait", p.io_wait},    {"load_ratio", p.load_ratio},
       {"slots", p.slots}, {"capacity", p.capacity}, {"free", p.free},
       {"score", p.score}};
}

// If this first reading fails, last_ stays all zero and the next good reading is measured from
// zero, giving shares of the counters' whole totals.
PressureMeter::PressureMeter(double capacity, CPUReader read)
    : capacity_(capacity), read_(read ? std::move(read) : CPUReader(ReadCPU)) {
  if (auto first = read_()) last_ = *first;
}

Pressure PressureMeter::Sample(double slots, double load_ratio) {
  // The reader runs before the lock is taken, so mu_ covers just the swap of last_, not file
  // reading.
  std::optional<CPUTimes> now = read_();
  CPUTimes prev;
  {
    std::lock_guard lock(mu_);
    prev = last_;
    // A failed reading leaves last_ alone, so the next good one spans both intervals.
    if (now) last_ = *now;
  }
  Pressure p{.capacity = capacity_};
  // The counters are unsigned: without this test an equal total would divide by zero and a smaller
  // one would wrap to a huge difference.
  if (now && now->total > prev.total) {
    double dt = static_cast<double>(now->total - prev.total);
    // Counters of a single reading only grow; a smaller value means a bad reading, read as 0.
    double busy = now->busy >= prev.busy ? static_cast<double>(now->busy - prev.busy) : 0;
    double io = now->iowait >= prev.iowait ? static_cast<double>(now->iowait - prev.iowait) : 0;
    p.cpu = Hundredths(busy / dt);
    p.io_wait = Hundredths(io / dt);
  }
  p.load_ratio = Hundredths(load_ratio);
  p.slots = Hundredths(slots);
  // The rounded CPU share is compared, so 0.904 becomes 0.9 and still leaves room. Slots above
  // capacity give 0, not a negative figure.
  p.free = p.cpu > 0.9 ? 0 : Hundredths(std::max(capacity_ - slots, 0.0));
  // The worst of four terms wins. With capacity 2, slots 1.2, CPU 0.35, I/O wait 0.01 and load
  // ratio 0.8 they are 0.35, 0.02, 0.53 and 0.6, so the score is 0.6. The 0.1 floor keeps a zero
  // capacity from dividing by zero.
  double score = std::max(
      {p.cpu, 2 * p.io_wait, std::min(p.load_ratio, 1.5) / 1.5, slots / std::max(capacity_, 0.1)});
  p.score = Hundredths(std::min(1.0, score));
  return p;
}

std::optional<double> ParseStall(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = std::min(text.find('\n', pos), text.size());
    auto fields = base::text::Fields(text.substr(pos, end - pos));
    // On the last line this passes text.size(), which ends the loop.
    pos = end + 1;
    if (fields.empty() || fields[0] != "some") continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (!fields[i].starts_with("avg10=")) continue;
      auto v = ParseMeter(fields[i].substr(6));
      // A bad figure ends the search; later "some" lines are not tried.
      if (!v) return std::nullopt;
      return *v / 100;
    }
  }
  return std::nullopt;
}

// The first file that both reads and parses wins, so the order of files.stall is the order of
// preference; a malformed file is passed over like a missing one.
std::optional<double> CPUStall(const LoadFiles& files) {
  for (const auto& path : files.stall) {
    auto data = base::fs::ReadFile(path);
    if (!data) continue;
    if (auto v = ParseStall(*data)) return v;
  }
  return std::nullopt;
}

double LoadAverage(const LoadFiles& files) {
  auto data = base::fs::ReadFile(files.loadavg);
  if (!data) return 0;
  auto fields = base::text::Fields(*data);
  if (fields.empty()) return 0;
  return ParseMeter(fields[0]).value_or(0);
}

// A stall of 0.125 gives 0.375, and 0.5 or more gives 1.5, the point where Sample's load term is
// full. load_average counts only without a stall figure: 6 on 8 processors gives 0.75.
double LoadRatio(int cpus, double load_average, const LoadFiles& files) {
  if (auto stall = CPUStall(files)) return 1.5 * std::min(1.0, 2 * *stall);
  if (cpus > 0) return load_average / cpus;
  return 0;
}

std::optional<int64_t> ProcReadBytes(pid_t pid, const std::string& proc) {
  auto data = base::fs::ReadFile(proc + "/" + std::to_string(pid) + "/io");
  if (!data) return std::nullopt;
  constexpr std::string_view kKey = "read_bytes: ";
  std::string_view text = *data;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    auto rest = base::text::TrimSpace(line.substr(kKey.size()));
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

void ProgressStats::Update(const salverin::media::ffexec::Progress& p) {
  std::lock_guard lock(mu_);
  s_.speed = p.speed;
  s_.fps = p.fps;
  // out_time_ms is divided as microseconds despite its name: 12,500,000 becomes 12.5 s.
  s_.out_time_s = static_cast<double>(p.out_time_ms) / 1e6;
}

void ProgressStats::AddDiskSample(int64_t bytes, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mu_);
  if (last_read_at_) {
    double secs = std::chrono::duration<double>(at - *last_read_at_).count();
    if (secs > 0) s_.disk_read_mbps = static_cast<double>(bytes - last_read_) / secs / 1048576;
  }
  // The baseline moves even when no time has passed and no rate was set, so the next rate starts
  // from this sample.
  last_read_ = bytes;
  last_read_at_ = at;
}

// Blocks its caller until Sleep returns false. A failed read is skipped, and as the rate uses real
// elapsed time, the next one is spread over the longer gap.
void ProgressStats::SampleDisk(const base::Context& ctx, pid_t pid) {
  while (ctx.Sleep(std::chrono::seconds(1))) {
    if (auto bytes = ProcReadBytes(pid)) AddDiskSample(*bytes, std::chrono::steady_clock::now());
  }
}

ProgressStats::Snapshot ProgressStats::Get() const {
  std::lock_guard lock(mu_);
  return s_;
}

void DirectMeter::Record(const std::string& path, int64_t bytes, std::chrono::nanoseconds took,
                         bool play, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (play) played_[path] = now;
  auto& list = samples_[path];
  // The new sample goes in before the trimming: its age is 0, so the loop stops at it at the
  // latest and front() is never called on an empty list.
  list.push_back({now, bytes, took});
  while (now - list.front().at > kDirectWindow) list.pop_front();
}

void DirectMeter::Played(const std::string& path, Clock::time_point now) {
  std::lock_guard lock(mu_);
  played_[path] = now;
}

std::vector<DirectMeter::Status> DirectMeter::Statuses(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Status> out;
  for (auto it = samples_.begin(); it != samples_.end();) {
    int64_t bytes = 0, micros = 0, n = 0;
    for (const auto& s : it->second) {
      // Record trims a path only when that path is read again, so old samples can still be here
      // and must be left out.
      if (now - s.at > kDirectWindow) continue;
      bytes += s.bytes;
      micros += std::chrono::duration_cast<std::chrono::microseconds>(s.took).count();
      ++n;
    }
    if (n == 0) {
      // A path with no read in the window is forgotten, which keeps the map from growing with each
      // file ever served and n from being 0 in the division below.
      it = samples_.erase(it);
      continue;
    }
    out.push_back({.path = it->first,
                   .read_mbps = static_cast<double>(bytes) / 10 / 1048576,
                   .read_latency_ms = static_cast<double>(micros) / static_cast<double>(n) / 1000,
                   .reads = n});
    ++it;
  }
  return out;
}

// This changes state: a path played at or before since is erased, so a later call with an earlier
// since no longer counts it.
int DirectMeter::Watching(Clock::time_point since) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto it = played_.begin(); it != played_.end();) {
    if (it->second > since) {
      ++n;
      ++it;
    } else {
      it = played_.erase(it);
    }
  }
  return n;
}

void to_json(nlohmann::ordered_json& j, const DirectMeter::Status& s) {
  j = {{"path", s.path},
       {"read_mbps", s.read_mbps},
       {"read_latency_ms", s.read_latency_ms},
       {"reads", s.reads}};
}

}  // namespace kavrin::worker
