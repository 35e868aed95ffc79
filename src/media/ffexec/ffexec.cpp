/*
 * Runs ffmpeg and similar programs as child processes and turns their output, progress and exit
 * into results. Run is the main path: it completes the arguments, points the output at a temporary
 * sibling, starts a Cmd, and reads progress on a second thread while the calling thread waits for
 * the exit. Only a successful exit renames the temporary file to its final name; other outcomes
 * remove it. RunCollect is the plain variant for short commands whose output is wanted as text.
 * Supervisors such as Yield act on the running Cmd and must be stopped before it is destroyed.
 */
#include "media/ffexec/ffexec.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/random.h"

namespace salverin::media::ffexec {

namespace {

using json = nlohmann::json;

// This comes to 35,389,440 pixels; MaxPixelsArgs hands it to ffmpeg as the largest picture it may
// decode.
constexpr int64_t kMaxPixels = 8192LL * 4320LL;
constexpr auto kProgressInterval = std::chrono::seconds(1);
constexpr auto kWaitDelay = std::chrono::seconds(5);

// Reads a progress value leniently: text that is not wholly a number, such as "N/A" or "12x",
// gives 0, and a number beyond 64 bits is clamped to the nearest limit. The leading plus is
// removed by hand because std::from_chars does not accept one.
int64_t ParseInt(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec == std::errc::result_out_of_range) {
    return v.front() == '-' ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return out;
}

double ParseFloat(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return out;
}

// Lowers the first letter so that the text reads on inside a longer message: "No such file or
// directory" becomes "no such file or directory".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// The temporary sibling of a final path: the extension of the last element is kept at the end.
base::Result<std::string> TempName(const std::string& final_path) {
  auto hex = base::RandomHex(4);
  if (!hex) return hex.error();
  size_t slash = final_path.rfind('/');
  size_t elem = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = final_path.rfind('.');
  // A dot before the last element belongs to a directory: "/a.b/c" becomes "/a.b/c.tmp.<hex>",
  // while "/a/c.mkv" becomes "/a/c.tmp.<hex>.mkv". Keeping the extension last matters because
  // ffmpeg picks the container from it.
  if (dot == std::string::npos || dot < elem) return final_path + ".tmp." + *hex;
  return final_path.substr(0, dot) + ".tmp." + *hex + final_path.substr(dot);
}

// A stop function that acts once and may be called from any thread any number of times.
StopFunc Once(std::function<void()> fn) {
  // The flag and the function are shared, so copies of the returned function still act once
  // between them. A concurrent second caller waits in call_once until the first has finished.
  auto flag = std::make_shared<std::once_flag>();
  auto f = std::make_shared<std::function<void()>>(std::move(fn));
  return [flag, f] { std::call_once(*flag, [&] { (*f)(); }); };
}

}  // namespace

void to_json(json& j, const Progress& p) {
  j = json::object();
  j["frame"] = p.frame;
  j["fps"] = p.fps;
  j["total_size"] = p.total_size;
  j["out_time_ms"] = p.out_time_ms;
  j["speed"] = p.speed;
  if (p.pct != 0) j["pct"] = p.pct;
}

// Starts from the defaults, so a key that is missing or not a number leaves its field at the
// default instead of failing or keeping an old value.
void from_json(const json& j, Progress& p) {
  p = Progress{};
  if (auto it = j.find("frame"); it != j.end() && it->is_number()) p.frame = it->get<int64_t>();
  if (auto it = j.find("fps"); it != j.end() && it->is_number()) p.fps = it->get<double>();
  if (auto it = j.find("total_size"); it != j.end() && it->is_number()) {
    p.total_size = it->get<int64_t>();
  }
  if (auto it = j.find("out_time_ms"); it != j.end() && it->is_number()) {
    p.out_time_ms = it->get<int64_t>();
  }
  if (auto it = j.find("speed"); it != j.end() && it->is_number()) p.speed = it->get<double>();
  if (auto it = j.find("pct"); it != j.end() && it->is_number()) p.pct = it->get<double>();
}

std::string Error::Message() const {
  if (stderr_text.empty()) return fmt::format("ffmpeg: {}", err.Message());
  return fmt::format("ffmpeg: {}\nstderr: {}", err.Message(), stderr_text);
}

// Carries this struct as the payload and err as the cause, so callers can get at the stderr text
// and still test for the underlying error, as KilledFromOutside does.
base::Error Error::ToError() const { return base::Error::WithPayload(Message(), *this, err); }

// Tells a SIGKILL sent by someone else, such as the kernel when memory runs out, from one that
// followed the end of the context. It relies on Run and RunCollect attaching the context's error
// to the cause when the context is done.
bool KilledFromOutside(const base::Error& err) {
  const Error* ff = base::As<Error>(err);
  if (ff == nullptr) return false;
  const auto* exit = base::As<base::ExitStatus>(ff->err);
  if (exit == nullptr || exit->signal != SIGKILL) return false;
  return !base::Is(ff->err, base::ErrCanceled) && !base::Is(ff->err, base::ErrDeadlineExceeded);
}

size_t StderrTail::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (max_ == 0) return p.size();
  // A piece at least as long as the limit replaces everything held. Otherwise the oldest bytes go:
  // with a limit of 8, "abcdef" followed by "ghij" leaves "cdefghij".
  if (p.size() >= max_) {
    data_.assign(p.substr(p.size() - max_));
    return p.size();
  }
  data_.append(p);
  if (data_.size() > max_) data_.erase(0, data_.size() - max_);
  return p.size();
}

std::string StderrTail::String() const {
  std::lock_guard lock(mu_);
  return data_;
}

base::Status StderrTail::Wrap(const base::Status& st) const {
  if (st) return base::Ok();
  return Error{st.error(), String()}.ToError();
}

std::unique_ptr<StderrTail> NewStderrTail() {
  return std::make_unique<StderrTail>(kStderrTailBytes);
}

// Creates the directories and picks the names, but not the files. Entry i of the temporary names
// belongs to entry i of the final ones, which Commit depends on.
base::Result<Outputs> NewOutputs(const std::vector<std::string>& paths) {
  Outputs out;
  for (const std::string& p : paths) {
    std::string dir = base::path::Dir(p);
    if (auto st = base::fs::MkdirAll(dir, 0755); !st) {
      return base::Wrap(st.error(), "create output dir");
    }
    auto tmp = TempName(p);
    if (!tmp) return base::Wrap(tmp.error(), "create output dir");
    out.final_.push_back(p);
    out.temp_.push_back(std::move(*tmp));
  }
  return out;
}

base::Status Outputs::Commit() const {
  for (size_t i = 0; i < temp_.size(); ++i) {
    if (::rename(temp_[i].c_str(), final_[i].c_str()) != 0) {
      // The cause is built before Discard, because the unlink calls there can overwrite errno.
      // Outputs renamed in earlier rounds stay under their final names, since Discard removes
      // temporary names only.
      base::Error cause = base::Errorf("rename {} {}: {}", temp_[i], final_[i], ErrnoText(errno));
      Discard();
      return base::Wrap(cause, "rename output");
    }
  }
  return base::Ok();
}

void Outputs::Discard() const {
  for (const std::string& t : temp_) ::unlink(t.c_str());
}

std::vector<std::string> MaxPixelsArgs() { return {"-max_pixels", std::to_string(kMaxPixels)}; }

// The "file:" prefix and the absolute path keep ffmpeg from reading a name with a colon as a
// protocol or one with a leading dash as an option. In /srv, "films/a.mkv" becomes
// "file:/srv/films/a.mkv".
std::string InputPath(std::string_view path) {
  std::string abs;
  if (!path.starts_with('/')) {
    std::error_code ec;
    abs = std::filesystem::current_path(ec).string();
    abs += '/';
  }
  abs += path;
  return "file:" + base::path::Clean(abs);
}

std::vector<std::string> InputArgs(std::string_view path) {
  // Drops the five characters of "file:" and keeps the slash, so a path that already went through
  // InputPath does not get a second prefix.
  if (path.starts_with("file:/")) path.remove_prefix(5);
  return {"-protocol_whitelist", "file,pipe", "-i", InputPath(path)};
}

Cmd::Cmd(const base::Context& ctx, std::string bin, std::vector<std::string> args) : ctx_(ctx) {
  spec_.program = std::move(bin);
  spec_.args = std::move(args);
  spec_.stderr_tail_bytes = kStderrTailBytes;
}

base::Context WithNiceness(const base::Context& ctx, int value) {
  return base::WithValue(ctx, Niceness{value});
}

base::Status Cmd::Start() {
  // A Cmd runs one process at most. A start that fails leaves proc_ empty, so Wait still reports
  // that the command was not started.
  if (proc_) return base::Error("ffexec: command already started");
  auto p = base::Process::Start(ctx_, spec_);
  if (!p) return p.error();
  proc_ = std::move(*p);
  if (const Niceness* n = ctx_.Value<Niceness>(); n != nullptr && n->value > 0) {
    // Only ever raised: the process starts at the caller's niceness. A niceness that cannot be
    // set leaves the run as it is.
    const id_t pid = static_cast<id_t>(proc_->Pid());
    // The value -1 is a valid niceness as well as the failure result of getpriority, so errno is
    // cleared first and decides which it was. With 10 wanted, a process at 5 is moved to 10 and
    // one at 15 is left alone.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, pid);
    if (errno == 0 && now < n->value) (void)::setpriority(PRIO_PROCESS, pid, n->value);
  }
  return base::Ok();
}

base::Result<base::ExitStatus> Cmd::Wait() {
  if (!proc_) return base::Error("ffexec: command not started");
  return proc_->Wait();
}

std::unique_ptr<Cmd> Command(const base::Context& ctx, std::string bin,
                             std::vector<std::string> args) {
  return std::make_unique<Cmd>(ctx, std::move(bin), std::move(args));
}

base::Status RunCollect(const base::Context& ctx, const std::string& bin,
                        std::vector<std::string> args, std::vector<std::string> env_add,
                        Collected* out, bool keep_stdout) {
  Cmd cmd(ctx, bin, std::move(args));
  cmd.Spec().capture_stdout = keep_stdout;
  cmd.Spec().stderr_tail_bytes = 1 << 20;
  cmd.Spec().env_add = std::move(env_add);
  if (auto st = cmd.Start(); !st) return Error{st.error(), ""}.ToError();
  std::string stdout_text;
  if (keep_stdout) {
    // Read to the end before waiting: waiting closes the pipe under a writer.
    auto all = cmd.Process()->ReadAll();
    if (all) stdout_text = std::move(*all);
  }
  auto exit = cmd.Wait();
  std::string tail = cmd.Process()->StderrTail();
  // Filled before the exit is judged, so the caller gets the output of a failed command too. When
  // the start itself fails, *out is not touched.
  if (out) *out = Collected{std::move(stdout_text), tail};
  if (!exit) return Error{exit.error(), std::move(tail)}.ToError();
  if (!exit->Success()) {
    base::Error cause = base::Error::WithPayload(exit->String(), *exit);
    if (ctx.Done()) {
      cause =
          base::Error::WithPayload(exit->String() + ": " + ctx.Err()->Message(), *exit, *ctx.Err());
    }
    return Error{cause, std::move(tail)}.ToError();
  }
  return base::Ok();
}

base::Status Signal(Cmd& cmd, int sig) {
  base::Process* p = cmd.Process();
  if (p == nullptr) return ErrProcessDone;
  auto st = p->Signal(sig);
  if (st) return base::Ok();
  // The process layer refuses to signal a reaped group, so its id can never be a stale one.
  if (base::Is(st.error(), base::ErrProcessFinished)) return ErrProcessDone;
  return st;
}

Option Supervise(SupervisorHook hook) {
  // Hooks add up over several Supervise options, whereas a later YieldWhile replaces an earlier
  // one.
  return [hook = std::move(hook)](RunOptions& o) { o.supervisor.push_back(hook); };
}

Option YieldWhile(std::function<bool()> busy, std::function<void(bool)> on_change) {
  return [busy = std::move(busy), on_change = std::move(on_change)](RunOptions& o) {
    o.busy = busy;
    o.on_change = on_change;
  };
}

Logger DefaultLogger() {
  return [](base::log::Level level, std::string_view msg, base::log::Attrs attrs) {
    base::log::Log(level, msg, attrs);
  };
}

// ffmpeg writes key=value lines in blocks that end with a "progress" line, so the values gather in
// cur and are reported at that line. A key missing from a block keeps its value from the block
// before. The clock is a parameter so that the interval can be driven without waiting.
base::Status ParseProgress(const LineSource& next, const ProgressFunc& fn, SteadyNow now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  Progress cur;
  bool called = false;
  std::chrono::steady_clock::time_point last{};
  for (;;) {
    auto line = next();
    if (!line || !*line) return base::Ok();
    // Without a callback the lines are still read to the end, which keeps the pipe from filling
    // up.
    if (!fn) continue;
    std::string_view l = **line;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = l.substr(0, eq);
    std::string_view val = l.substr(eq + 1);
    if (key == "frame") {
      cur.frame = ParseInt(val);
    } else if (key == "fps") {
      cur.fps = ParseFloat(val);
    } else if (key == "speed") {
      while (!val.empty() && (val.back() == '\r' || val.back() == ' ')) val.remove_suffix(1);
      // The speed comes as "1.02x", and ParseFloat would turn that into 0 with the suffix left on.
      if (val.ends_with('x')) val.remove_suffix(1);
      cur.speed = ParseFloat(val);
    } else if (key == "total_size") {
      cur.total_size = ParseInt(val);
    } else if (key == "out_time_ms") {
      cur.out_time_ms = ParseInt(val);
    } else if (key == "progress") {
      auto t = now();
      bool end = val == "end" || val == "end\r";
      // The first block and the final one are reported regardless of time; those between need a
      // second since the last report. With blocks at 0, 0.5 and 1.0 seconds, the first and third
      // are passed on.
      if (end || !called || t - last >= kProgressInterval) {
        Progress copy = cur;
        copy.pct = 0;
        if (auto st = fn(copy); !st) return st;
        called = true;
        last = t;
      }
    }
  }
}

base::Status ParseProgress(base::Process& proc, const ProgressFunc& fn) {
  // A line longer than the limit ends the reading like the end of the stream.
  return ParseProgress([&proc] { return proc.ReadLine(); }, fn);
}

// The thread holds cmd by reference, so the returned function has to be called before cmd goes
// away; it joins the thread. The first look at busy comes after a second, so a shorter run is not
// paused.
StopFunc Yield(Cmd& cmd, std::function<bool()> busy, std::function<void(bool)> on_change) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
  };
  auto s = std::make_shared<State>();
  s->thread = std::thread([s, &cmd, busy = std::move(busy), on_change = std::move(on_change)] {
    bool paused = false;
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        if (s->cv.wait_for(lock, std::chrono::seconds(1), [&] { return s->stop; })) break;
      }
      bool want = busy();
      if (want == paused) continue;
      // A signal that fails leaves paused as it was, so the next round tries again and on_change
      // hears only of changes that took effect.
      if (!Signal(cmd, want ? SIGSTOP : SIGCONT)) continue;
      if (on_change) on_change(want);
      paused = want;
    }
    // A process left stopped could not go on to finish, so ending the supervision resumes it.
    if (paused && Signal(cmd, SIGCONT) && on_change) on_change(false);
  });
  return Once([s] {
    {
      std::lock_guard lock(s->mu);
      s->stop = true;
    }
    s->cv.notify_all();
    if (s->thread.joinable()) s->thread.join();
  });
}

base::Status Run(const base::Context& ctx, std::string_view bin, std::string_view input,
                 std::string_view output, const ProgressFunc& progress,
                 const std::vector<std::string>& args_in, const Logger& logger,
                 const std::vector<Option>& options) {
  auto log = [&](base::log::Level level, std::string_view msg, base::log::Attrs attrs) {
    if (logger) logger(level, msg, attrs);
  };

  RunOptions opts;
  for (const Option& o : options) {
    if (o) o(opts);
  }

  std::vector<std::string> args = args_in;
  // Only the first empty argument after "-i" is filled in; it marks the place of the input. The
  // search starts at 1 because it looks at the argument before.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() && args[i - 1] == "-i") {
      args[i] = InputPath(input);
      // The input is read as a local file only, whatever its contents name (a playlist or a
      // reference file cannot make ffmpeg open a network address or another protocol).
      bool limited = i >= 3 && args[i - 3] == "-protocol_whitelist";
      // The whitelist goes in front of "-i" because ffmpeg applies such options to the input that
      // follows. {"-i", ""} becomes {"-protocol_whitelist", "file,pipe", "-i", "file:/..."}. An
      // existing whitelist is recognised three places before the input, as InputArgs lays it out.
      if (!limited) {
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i - 1),
                    {"-protocol_whitelist", "file,pipe"});
      }
      break;
    }
  }
  args.emplace_back(output);
  auto outs = NewOutputs({std::string(output)});
  if (!outs) return outs.error();
  // ffmpeg writes to the temporary name, so a partial file does not appear under the final one
  // while the run is going on.
  args.back() = outs->Temp()[0];

  if (logger) {
    log(base::log::Level::kDebug, "ffmpeg command", {{"bin", bin}, {"args", JoinArgs(args)}});
  }

  Cmd cmd(ctx, std::string(bin), std::move(args));
  if (auto st = cmd.Start(); !st) return base::Wrap(st.error(), "start ffmpeg");
  base::Process& proc = *cmd.Process();

  std::vector<StopFunc> stops;
  if (opts.busy) stops.push_back(Yield(cmd, opts.busy, opts.on_change));
  for (const SupervisorHook& hook : opts.supervisor) {
    if (!hook) continue;
    if (StopFunc stop = hook(cmd)) stops.push_back(std::move(stop));
  }
  auto stop_all = [&stops] {
    // The last supervisor started is stopped first, so a hook can rely on those started before it
    // until its own stop has run.
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
  };

  std::optional<base::Error> callback_err;
  std::promise<void> reader_done;
  std::future<void> reader_finished = reader_done.get_future();
  std::thread reader([&] {
    auto st = ParseProgress(proc, progress);
    if (!st) {
      callback_err = st.error();
      // Ending ffmpeg here is what lets the main thread return from waitid; otherwise it would
      // wait for the whole run after the callback had refused to go on.
      proc.Kill();
    }
    // Whatever follows is drained, so ffmpeg never blocks on a full pipe.
    char sink[64 * 1024];
    for (;;) {
      auto n = proc.Read(sink, sizeof sink);
      if (!n || *n == 0) break;
    }
    reader_done.set_value();
  });

  // Wait for ffmpeg to exit without reaping it, so that its group id stays valid; then give its
  // standard output a bounded time to close before the rest of the group is killed.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, cmd.Pid(), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
  }
  if (reader_finished.wait_for(kWaitDelay) != std::future_status::ready) proc.Kill();
  // After the join the reader no longer writes callback_err, so it is read below without a lock.
  reader.join();
  auto exit = proc.Wait();

  base::Status result;
  // Checked before the exit status, because the kill that follows a callback error makes the exit
  // fail as well and would hide the real reason.
  if (callback_err) {
    outs->Discard();
    log(base::log::Level::kWarn, "ffmpeg stopped by progress callback", {{"error", *callback_err}});
    result = base::Wrap(*callback_err, "transcode stopped");
  } else if (!exit || !exit->Success()) {
    // The cause is the exit status (its payload a base::ExitStatus); when the context ended
    // the run, it is also that context's error.
    base::Error cause = !exit ? exit.error() : base::Error::WithPayload(exit->String(), *exit);
    if (exit && ctx.Done()) {
      cause =
          base::Error::WithPayload(exit->String() + ": " + ctx.Err()->Message(), *exit, *ctx.Err());
    }
    outs->Discard();
    std::string tail = proc.StderrTail();
    log(base::log::Level::kError, "ffmpeg failed", {{"error", cause}, {"stderr", tail}});
    result = Error{cause, std::move(tail)}.ToError();
  } else {
    // A failed rename makes the whole run fail, although ffmpeg itself succeeded.
    result = outs->Commit();
  }
  // Every path from the start of the supervisors leads here. A return added in between would leave
  // their threads running with a reference to a destroyed cmd.
  stop_all();
  return result;
}

}  // namespace salverin::media::ffexec
