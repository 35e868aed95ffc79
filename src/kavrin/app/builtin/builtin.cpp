/*
 * Runs the server's local workers as child processes and keeps them running until the context
 * ends. Start prepares the folders and the shared slot ledger, then gives each entry of Children
 * its own task, in which Supervise calls RunOnce again and again with growing pauses. A child sees
 * only a filtered environment plus the values set for it. When a salverin worker is wanted, one
 * more task waits until the coordinator knows it and then enables it through the API.
 */
#include "kavrin/app/builtin/builtin.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/chan.h"
#include "base/cpus.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/url.h"

namespace kavrin::builtin {

namespace {

// How often a running child's context is looked at.
constexpr auto kPoll = std::chrono::milliseconds(50);

// What a media worker reads, besides what the server sets for it. Secrets of the server (the
// database address, the film-database and subtitle keys, the owner's password) are not here.
constexpr std::string_view kInherited[] = {"PATH",
                                           "HOME",
                                           "USER",
                                           "LOGNAME",
                                           "LANG",
                                           "LANGUAGE",
                                           "TZ",
                                           "TMPDIR",
                                           "SSL_CERT_FILE",
                                           "SSL_CERT_DIR",
                                           "LOG_LEVEL",
                                           "FFMPEG_BIN",
                                           "FFPROBE_BIN",
                                           "SPATIAL_BIN",
                                           "VIDEO_ENCODER",
                                           "VAAPI_DEVICE",
                                           "LIBVA_DRIVER_NAME",
                                           "LIBVA_DRIVERS_PATH",
                                           "HDHOMERUN_URLS",
                                           "TUNER_HOSTS",
                                           "PLAYBACK_SIGNAL",
                                           "SLOTS_DIR",
                                           "SLOTS_CONFIG",
                                           "TRANSCODE_CAPACITY",
                                           "TESSERACT_BIN",
                                           "TLS_CA_FILE",
                                           "TLS_SERVER_NAME",
                                           "SALVERIN_API_URL",
                                           "SALVERIN_SHARE_MAP"};
// Whole families of names: LC_ALL and LC_TIME pass without being listed one by one.
constexpr std::string_view kInheritedPrefixes[] = {"LC_", "OTEL_"};

// The list above needs an exact match, so PATH passes and PATHS does not; only the prefixes match
// openly.
bool Inherited(std::string_view name) {
  if (std::find(std::begin(kInherited), std::end(kInherited), name) != std::end(kInherited)) {
    return true;
  }
  return std::any_of(std::begin(kInheritedPrefixes), std::end(kInheritedPrefixes),
                     [name](std::string_view p) { return name.starts_with(p); });
}

// Without an equals sign, find returns npos and the whole entry is the name.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The exit code and the signal number share one integer, and each may be read only after its own
// test has said which of them it holds.
std::string DescribeWait(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// The path this process was started from.
base::Result<std::string> Executable() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return base::Error("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::vector<std::string> ChildEnviron(const base::Env& env, const std::vector<std::string>& added) {
  return ChildEnviron(env.Environ(), added);
}

// Filters the inherited entries by name, then appends all of added unfiltered. With PATH=/bin,
// DB=x and SLOTS_DIR=/a inherited and SLOTS_DIR=/b added, the result is PATH=/bin and
// SLOTS_DIR=/b.
std::vector<std::string> ChildEnviron(const std::vector<std::string>& inherited,
                                      const std::vector<std::string>& added) {
  std::vector<std::string> out;
  for (const auto& e : inherited) {
    std::string_view name = NameOf(e);
    if (!Inherited(name)) continue;
    // An inherited entry gives way to an added one of the same name. With both present, a lookup
    // would commonly find the first, which is the inherited one.
    bool replaced = std::any_of(added.begin(), added.end(),
                                [name](const std::string& a) { return NameOf(a) == name; });
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

// Runs the program once and blocks until it has ended, by itself or because ctx is done. Only exit
// status 0 gives Ok; a child ended by a signal is an error, even when the signal came from here.
// The child leads its own process group, so stopping it reaches its descendants in that group too.
base::Status RunOnce(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const std::vector<std::string>& environ,
                     base::Duration stop_delay) {
  // Everything the child needs is ready before fork: after it only exec-safe calls are made.
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // argv and envp hold pointers into argv_s and env_s, so neither vector may change once its
  // pointers are taken; the supervisor entry is therefore added before envp is filled.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child knows its supervisor: a worker whose supervisor died stops without waiting.
  pid_t parent = ::getpid();
  std::vector<std::string> env_s = environ;
  // This process may have been given the variable by a supervisor of its own; the old entry goes
  // first, so the child finds a single value.
  std::erase_if(env_s,
                [](const std::string& e) { return e.starts_with("KAVRIN_SUPERVISOR_PID="); });
  env_s.push_back("KAVRIN_SUPERVISOR_PID=" + std::to_string(parent));
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Forked on the calling thread and not inside the async below, because the parent-death signal
  // follows the thread that forked, and this one stays until the child has ended. Parent and child
  // both call setpgid, so the group exists before the first kill(-pid), whichever runs first.
  pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("start {}: {}", program, std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    // A blocked signal mask and ignored signals survive execve. Without this reset and the one
    // below, a child could start deaf to the SIGTERM that is meant to stop it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) ::signal(sig, SIG_DFL);
    // A server that dies without stopping its children still stops them: the signal comes when
    // the supervising thread ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Closes a gap: if the parent died between fork and prctl, no signal will ever come, but the
    // parent id has already changed. The test has to follow prctl for that reason.
    if (::getppid() != parent) ::_exit(1);
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);

  // waitpid blocks, so it runs on a thread of its own while this one looks at ctx every 50 ms.
  auto waited = std::async(std::launch::async, [pid] {
    int status = 0;
    // EINTR means the wait was interrupted, not that the child has ended, so it is tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  });
  while (waited.wait_for(kPoll) != std::future_status::ready) {
    if (!ctx.Done()) continue;
    ::kill(-pid, SIGTERM);
    // The group gets stop_delay to end after SIGTERM, then is killed. After the break, get() still
    // waits for the child to be reaped.
    if (waited.wait_for(stop_delay) != std::future_status::ready) ::kill(-pid, SIGKILL);
    break;
  }
  int status = waited.get();
  // Whatever the child started in its group goes with it.
  ::kill(-pid, SIGKILL);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  // 127 is what the child exits with when execve returns, that is, when the program could not be
  // started. A program that itself exits with 127 is reported in the same way.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return base::Errorf("start {}: exit status 127", program);
  }
  return base::Error(DescribeWait(status));
}

// Restarts the child after every exit, a clean one included; only the end of ctx leaves the loop.
void Supervise(const base::Context& ctx, const std::string& program, const Child& child,
               const std::vector<std::string>& environ, const SuperviseOptions& opts) {
  base::Duration delay = opts.first_delay;
  while (!ctx.Done()) {
    auto started = std::chrono::steady_clock::now();
    base::log::Info("starting local process", {{"process", child.name}});
    auto st = RunOnce(ctx, program, child.args, environ, opts.stop_delay);
    // A child that ended because ctx did is no failure, so nothing is logged and no restart
    // follows.
    if (ctx.Done()) return;
    // With a first delay of 1 s and a maximum of 30 s, quick failures wait 1, 2, 4, 8, 16, 30, 30
    // seconds. A run longer than long_run puts the wait back to 1 s.
    base::Duration wait =
        std::chrono::steady_clock::now() - started > opts.long_run ? opts.first_delay : delay;
    base::log::Warn("local process exited; restarting",
                    {{"process", child.name},
                     {"err", st ? std::string() : st.error().Message()},
                     {"in", base::FormatDuration(wait)}});
    if (!ctx.Sleep(wait)) return;
    // Doubled from the wait just used, so after a reset the series starts over too.
    delay = std::min(wait * 2, opts.max_delay);
  }
}

namespace {

// The value of the entry NAME=value among the inherited ones; none when it is not there.
std::optional<std::string> InheritedValue(const Local& l, std::string_view name) {
  for (const std::string& e : l.inherited) {
    // The size test makes sure that something follows the name: a bare NAME gives none, while
    // NAME= gives an empty string, which value_or does not replace.
    if (NameOf(e) == name && e.size() > name.size()) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

// Names the shared slot folder and its configuration file, inherited values first, then places in
// the data folder. Start and Children both ask here, so the file Start creates is the one the
// workers are told to read.
std::pair<std::string, std::string> SlotLedger(const Local& l) {
  std::string dir =
      InheritedValue(l, "SLOTS_DIR").value_or(base::path::Join({l.data_dir, "slots"}));
  std::string config =
      InheritedValue(l, "SLOTS_CONFIG").value_or(base::path::Join({l.data_dir, "slots.json"}));
  return {dir, config};
}

// Describes the processes to run without starting any. Both workers receive the same slot ledger
// and playback marker, through which they take account of each other.
std::vector<Child> Children(const Local& l, const std::string& host_name,
                            const std::string& work_dir) {
  std::vector<Child> out;
  const auto [slots_dir, slots_config] = SlotLedger(l);
  // The marker through which the media worker's viewers hold the farm worker's frame grabs: in
  // the data folder, which exists (the system's run folder for it may not).
  const std::string signal =
      InheritedValue(l, "PLAYBACK_SIGNAL").value_or(base::path::Join({l.data_dir, "playback"}));
  if (l.media_worker) {
    out.push_back(Child{.name = "media worker",
                        .args = {"worker"},
                        .env = {"API_URL=" + l.api_url, "WORKER_TOKEN=" + l.worker_token,
                                "WORKER_NAME=" + host_name,
                                "MEDIA_ROOT=" + (l.media_root.empty() ? "/" : l.media_root),
                                "WORK_DIR=" + base::path::Join({work_dir, "hls"}),
                                // Nothing under the server's data folder is ever served.
                                "DATA_DIR=" + l.data_dir, "SLOTS_DIR=" + slots_dir,
                                "SLOTS_CONFIG=" + slots_config, "PLAYBACK_SIGNAL=" + signal}});
    // Added only when there is a socket, so that the worker does not see an empty FILE_SOCKET.
    // back() is the child pushed just above.
    if (!l.file_socket.empty()) out.back().env.push_back("FILE_SOCKET=" + l.file_socket);
  }
  // This worker's API_URL is the coordinator's base address, not the l.api_url given to the media
  // worker.
  if (!l.salverin_base.empty()) {
    out.push_back(
        Child{.name = "salverin worker",
              .args = {"salverin-worker"},
              .env = {"API_URL=" + l.salverin_base,
                      "WORK_DIR=" + base::path::Join({work_dir, "salverin"}),
                      "PKI_DIR=" + base::path::Join({work_dir, "salverin", "pki"}),
                      "SELFUPDATE_DISABLED=true", "WORKER_HOSTED=true", "SLOTS_DIR=" + slots_dir,
                      "SLOTS_CONFIG=" + slots_config, "PLAYBACK_SIGNAL=" + signal}});
  }
  return out;
}

namespace {

// Sends a request to url, with a JSON body when one is given: the reply's status (and its body
// when asked for), or the failure as "url: why".
base::Result<int> Send(const base::Context& ctx, salverin::media::credential::RoundTripper& client,
                       const std::string& method, const std::string& url,
                       std::string* reply = nullptr, const std::string& body = "") {
  auto parsed = base::http::ParseURL(url);
  if (!parsed) return base::Wrapf(parsed.error(), "{}", url);
  base::http::Request req;
  req.method = method;
  req.url = *parsed;
  if (!body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<base::http::StringReader>(body);
  }
  auto resp = client.RoundTrip(ctx, req);
  if (!resp) return base::Wrapf(resp.error(), "{}", url);
  // At most 1 << 20 bytes, 1 MiB, are asked for. If the body cannot be read, reply stays as it was
  // and the status is still returned.
  auto got = base::http::ReadAll(*resp->body, 1 << 20);
  if (reply != nullptr && got) *reply = std::move(*got);
  // Any status counts as a successful exchange, 404 and 500 included; the callers judge the
  // number.
  return resp->status;
}

}  // namespace

// One slot per core, kept between 2 and 16: 1 core gives 2, 8 give 8, 64 give 16.
int LocalLightSlots(unsigned cores) { return static_cast<int>(std::clamp<unsigned>(cores, 2, 16)); }

// About a quarter of the cores, rounded to the nearest, between 1 and 8: for 6 cores (6 + 2) / 4
// is 2, 1 core is raised from 0 to 1, and 64 are cut from 16 to 8.
int LocalSoftwareSlots(unsigned cores) {
  return static_cast<int>(std::clamp<unsigned>((cores + 2) / 4, 1, 8));
}

std::string DefaultSlots(unsigned cores) {
  // Doubled braces stand for literal ones in a format string. 8 cores give {"software": 2,
  // "hardware": 0}.
  return fmt::format(R"({{"software": {}, "hardware": 0}})", LocalSoftwareSlots(cores));
}

// Asks for the worker's record every retry until it is there, then sets its slots, enables it and
// returns. Only the lookup is repeated: the change and the enabling are tried once, and a failure
// is logged.
void EnableLocalWorker(const base::Context& ctx, salverin::media::credential::RoundTripper& client,
                       const std::string& api_url, const std::string& id, base::Duration retry,
                       int light_slots, int software_slots) {
  // Escaped so that a slash or a question mark in the id cannot change the path.
  const std::string worker = api_url + "/workers/" + base::url::PathEscape(id);
  while (!ctx.Done()) {
    std::string record;
    auto known = Send(ctx, client, "GET", worker, &record);
    // A failed request and any other status are treated alike, as a worker that is not registered
    // yet.
    if (known && *known == 200) {
      // At its first enabling the server's own worker takes light steps (probes, trick-play,
      // fingerprints, clips) and software encodes on as many slots as this computer's cores
      // allow; a number the administrator chose later stays.
      auto doc = nlohmann::json::parse(record, nullptr, false);
      nlohmann::json patch = nlohmann::json::object();
      // A record that did not parse is no object, and one without the field counts as enabled; in
      // both cases patch stays empty and the slots are left alone.
      if (doc.is_object() && doc.value("enabled", true) == false) {
        // Slots are only ever raised: with light_slots at 8, a record of 2 becomes 8 and one of 12
        // stays. A light_slots of 0 leaves the number out altogether.
        if (light_slots > 0 && doc.value("concurrency", int64_t{0}) < light_slots) {
          patch["concurrency"] = light_slots;
        }
        if (software_slots > 0 && doc.value("software_slots", int64_t{0}) < software_slots) {
          patch["software_slots"] = software_slots;
        }
      }
      // Sent before the enabling, so that the worker is not enabled with the old numbers. A
      // failure here does not hold the enabling back.
      if (!patch.empty()) {
        auto set = Send(ctx, client, "PATCH", worker, nullptr, patch.dump());
        if (!set || *set >= 300) {
          base::log::Warn("set the local salverin worker's light slots",
                          {{"err", set ? std::to_string(*set) : set.error().Message()}});
        }
      }
      const std::string enable = worker + "/enable";
      auto enabled = Send(ctx, client, "POST", enable);
      if (!enabled) {
        base::log::Warn("enable local salverin worker", {{"err", enabled.error().Message()}});
      } else if (*enabled >= 300) {
        base::log::Warn("enable local salverin worker",
                        {{"err", enable + ": " + std::to_string(*enabled) + " " +
                                     std::string(base::http::StatusText(*enabled))}});
      } else {
        base::log::Info("local salverin worker enabled", {{"id", id}});
      }
      return;
    }
    if (!ctx.Sleep(retry)) return;
  }
}

// Does everything that can fail before the first task starts, so an error return leaves no child
// running. Folders and files already made by then stay.
base::Result<std::unique_ptr<base::Tasks>> Start(const base::Context& ctx, const Local& l,
                                                 StartOptions opts) {
  std::string program = opts.program;
  if (program.empty()) {
    auto exe = Executable();
    if (!exe) return exe.error();
    program = *exe;
  }
  // Zero-filled, with one byte held back from gethostname, so that even a cut-off name is
  // terminated. A failure gives an empty name.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';

  // A copy, so that the data folder can be made absolute before the children's paths are derived
  // from it. If that fails, the path stays as given.
  Local local = l;
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(local.data_dir, ec); !ec) {
    local.data_dir = base::path::Clean(abs.string());
  }
  const std::string& work = local.work_dir;
  for (const char* sub : {"hls", "salverin"}) {
    std::string dir = base::path::Join({work, sub});
    if (auto st = base::fs::MkdirAll(dir, 0700); !st) return st.error();
    // The mode passed when a folder is created is narrowed by the umask and does not apply to one
    // that already exists; chmod sets 0700 in both cases.
    if (::chmod(dir.c_str(), 0700) != 0) {
      return base::Errorf("chmod {}: {}", dir, std::strerror(errno));
    }
  }

  // The ledger the children share; a folder or file the household set up stays as it is.
  if (local.media_worker || !local.salverin_base.empty()) {
    const auto [slots_dir, slots_config] = SlotLedger(local);
    if (auto st = base::fs::MkdirAll(slots_dir, 0770); !st) {
      return base::Wrap(st.error(), "slot ledger folder");
    }
    // Written only when nothing is there, so the core count of this computer shapes just the first
    // configuration.
    if (!std::filesystem::exists(slots_config, ec)) {
      const std::string slots = DefaultSlots(static_cast<unsigned>(base::UsableCPUs()));
      if (auto st = base::fs::WriteAtomic(slots_config, slots + "\n"); !st) {
        return base::Wrap(st.error(), "slot ledger configuration");
      }
    }
  }

  // The enabling task dereferences this client, so its absence is reported here, before any child
  // runs.
  if (!local.salverin_base.empty() && !local.farm_client) {
    return base::Errorf("the local farm worker needs a client for the coordinator");
  }
  auto supervisors = std::make_unique<base::Tasks>();
  for (const auto& child : Children(local, host, work)) {
    // Everything is captured by value, since the loop variable and local are gone while the tasks
    // still run. Each child gets an environment built from its own additions.
    supervisors->Go([ctx, program, child, environ = ChildEnviron(local.inherited, child.env),
                     sup = opts.supervise] { Supervise(ctx, program, child, environ, sup); });
  }
  if (!local.salverin_base.empty()) {
    supervisors->Go([ctx, client = local.farm_client, api = local.salverin_base + "/salverin/v1",
                     id = local.farm_worker_id] {
      // Looked for often: the worker beats again a fiftieth of a second after it registers, then
      // at twice the spacing each time; enabled before one of those beats, it takes up its
      // enabling at once, and a new library's walk and probes with it.
      EnableLocalWorker(ctx, *client, api, id, std::chrono::milliseconds(25),
                        LocalLightSlots(static_cast<unsigned>(base::UsableCPUs())),
                        LocalSoftwareSlots(static_cast<unsigned>(base::UsableCPUs())));
    });
  }
  // The caller owns the tasks; each of them watches ctx, so ending it is what stops the children.
  return supervisors;
}

}  // namespace kavrin::builtin
