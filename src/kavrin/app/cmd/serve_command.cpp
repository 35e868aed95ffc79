// The `serve` command: prepares the environment, runs first-run set-up or the server, and
// afterwards exits or restarts by running the same executable afresh.
#include "kavrin/app/cmd/serve_command.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "kavrin/api/webui/webui.h"
#include "kavrin/app/builtin/salverin.h"
#include "kavrin/app/cli/paths.h"
#include "kavrin/app/cli/serve_flags.h"
#include "kavrin/app/setup/setup.h"
#include "kavrin/app/setup/token.h"
#include "kavrin/app/startup/assembly.h"
#include "kavrin/app/startup/environ.h"
#include "kavrin/app/startup/firstrun.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/config/server.h"
#include "kavrin/fleet/pki/pki.h"
#include "salverin/worker/identity/identity.h"

namespace kavrin::cmd {

namespace {

std::vector<std::string>& ArgsHolder() {
  static std::vector<std::string> args;
  return args;
}

std::string& StartDir() {
  static std::string dir;
  return dir;
}

// An atomically replaced list of the server's own addresses.
class URLHolder {
 public:
  void Store(std::vector<std::string> urls) {
    for (auto& u : urls) {
      if (u.ends_with("/")) u.pop_back();
    }
    list_.store(std::make_shared<const std::vector<std::string>>(std::move(urls)));
  }
  std::vector<std::string> All() const {
    auto p = list_.load();
    return p ? *p : std::vector<std::string>{};
  }
  std::string First() const {
    auto p = list_.load();
    return p && !p->empty() ? p->front() : std::string();
  }

 private:
  std::atomic<std::shared_ptr<const std::vector<std::string>>> list_;
};

void LogFailure(std::string_view msg, const base::Error& err) {
  base::log::Error(msg, {{"err", err}});
}

// Records before the server's JSON logger: plain text lines on standard error.
void TextLogging() {
  base::log::SetFormat(base::log::Format::kText);
  base::log::SetSink([](std::string_view line) { base::text::WriteAll(2, line); });
}

// Set-up until it finishes (true), or until the run is cancelled (false).
base::Result<bool> RunSetup(const base::Context& ctx, const std::string& data_dir,
                            const std::string& problem, bool headless,
                            const config::Server& server) {
  base::Env& env = base::ProcessEnv();
  auto token = setup::EnsureToken(data_dir);
  if (!token) return token.error();
  std::string addr = env.Get("ADDR");
  if (!server.fixed.contains("port") && !headless) {
    addr = "127.0.0.1:" + std::to_string(server.port);
  }
  auto listener = base::net::Listen(addr);
  if (!listener) return listener.error();
  URLHolder urls;
  setup::Setup s;
  s.data_dir = data_dir;
  s.problem = problem;
  s.database = env.Get("DATABASE_URL");
  s.root = env.Get("MEDIA_ROOT");
  s.token = *token;
  s.server = server;
  s.service = env.Get("KAVRIN_SERVICE");
  s.version = Version();
  s.web = webui::Handler(setup::kAPIPrefix).value_or(nullptr);
  s.urls = [&urls] { return urls.All(); };
  base::http::Server http(s.Handler(), {.read_header_timeout = std::chrono::seconds(10)});
  base::Chan<std::string> events(3);
  std::optional<base::Error> serve_err;
  std::thread serving([&] {
    auto st = http.Serve(**listener);
    if (!st) serve_err = st.error();
    events.TrySend("served");
  });
  // `kavrin setup-link` prints links on the address this server really answers on.
  if (auto st = setup::SaveAddress(data_dir, (*listener)->Addr()); !st) {
    base::log::Warn("could not record the set-up address", {{"err", st.error()}});
  }
  struct ForgetAddress {
    const std::string& dir;
    ~ForgetAddress() { (void)setup::RemoveAddress(dir); }
  } forget{data_dir};
  std::string out;
  urls.Store(startup::AnnounceSetup(&out, (*listener)->Addr(), headless, data_dir, *token));
  base::text::WriteAll(1, out);
  auto on_done = s.Done().OnCancel([&events] { events.TrySend("done"); });
  auto on_cancel = ctx.OnCancel([&events] { events.TrySend("cancel"); });
  std::string what = events.Recv(base::Context::Background()).value_or("cancel");
  if (what == "served") {
    serving.join();
    if (serve_err && !base::Is(*serve_err, base::http::ErrServerClosed)) return *serve_err;
    return false;
  }
  if (what == "done") base::log::Info("setup finished; starting Kavrin");
  auto [sctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)http.Shutdown(sctx);
  cancel();
  serving.join();
  return what == "done";
}

// Replaces the process with a fresh copy of the same executable.
int Reexec(const std::vector<std::string>& environ) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe;
  if (n > 0) {
    exe.assign(buf, static_cast<size_t>(n));
    // An update moved a new build onto the program's path: start that one.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  } else if (!ArgsHolder().empty()) {
    exe = ArgsHolder()[0];
    if (exe.find('/') == std::string::npos) {
      auto p = base::LookPath(exe);
      exe = p ? *p : "";
    }
  }
  if (exe.empty()) {
    LogFailure("restart", base::Error("cannot find executable path"));
    return 1;
  }
  if (!exe.starts_with("/")) {
    if (StartDir().empty()) {
      LogFailure("restart", base::Error("cannot find the working directory"));
      return 1;
    }
    if (exe.size() > 2 && exe.starts_with("./")) exe = exe.substr(2);
    exe = base::path::Join({StartDir(), exe});
  }
  std::vector<std::string> args = ArgsHolder();
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environ;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), envp.data());
  LogFailure("restart", base::Errorf("exec {}: {}", exe, std::strerror(errno)));
  return 1;
}

}  // namespace

void SetProgramArgs(const std::vector<std::string>& argv) {
  ArgsHolder() = argv;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) StartDir() = buf;
}

std::string ReleaseURL(std::string_view version, std::string_view base_url) {
  if (version == "dev" || version.find('/') != std::string_view::npos ||
      version.find(' ') != std::string_view::npos) {
    return "";
  }
  if (version.starts_with("v")) version.remove_prefix(1);
  return std::string(base_url) + "kavrin/" + std::string(version);
}

std::string LoopbackURL(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) return "http://127.0.0.1:34200";
  std::string host = hp->first;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->second;
}

namespace {

// Answers the flags that end the command at once (help, a bad flag, the table of data
// locations) with the exit status; none when the server is to start.
std::optional<int> AnswerFlags(const base::Result<cli::ServeFlags>& flags) {
  if (!flags) {
    if (base::Is(flags.error(), cli::ErrHelp)) {
      base::text::WriteAll(2, cli::ServeUsage());
      return 0;
    }
    base::text::WriteAll(2, flags.error().Message() + "\n" + cli::ServeUsage());
    return 2;
  }
  if (!flags->print_paths) return std::nullopt;
  std::string out;
  if (auto st = cli::PrintPaths(&out); !st) {
    base::text::WriteAll(2, st.error().Message() + "\n");
    return 1;
  }
  base::text::WriteAll(1, out);
  return 0;
}

// The defaults of a standalone server and the log file.
base::Status PrepareEnvironment(base::Env& env, const cli::ServeFlags& flags) {
  if (auto st = startup::StandaloneDefaults(env); !st) return st;
  if (!flags.log_file.empty()) return startup::RedirectOutput(flags.log_file, env);
  return base::Ok();
}

// The set-up of a server that has none yet: the exit status, or a restart into the server.
int FirstStart(const base::Context& run, const base::CancelFunc& cancel_run,
               const std::string& data_dir, const std::string& problem, bool headless,
               const config::Server& server, const std::vector<std::string>& captured) {
  if (headless && !problem.empty()) {
    base::text::WriteAll(2, "Kavrin can't be set up here: " + problem +
                                "\nSet DATA_DIR to a folder on a local disk and start again.\n");
    return 1;
  }
  auto done = RunSetup(run, data_dir, problem, headless, server);
  cancel_run();
  if (!done) {
    LogFailure("kavrin setup", done.error());
    return 1;
  }
  if (*done) return Reexec(captured);
  return 0;
}

// A set-up token left by a set-up that finished but was stopped before it could remove the
// token must not open set-up on a server that has an owner.
base::Status RemoveStaleToken(const std::string& data_dir) {
  if (!base::fs::Exists(base::path::Join({data_dir, setup::kTokenFile}))) return base::Ok();
  if (auto st = setup::RemoveToken(data_dir); !st) return st;
  (void)setup::RemoveAddress(data_dir);
  base::log::Info("removed the set-up token of a finished set-up");
  return base::Ok();
}

// What the farm's parts read from the environment; with farm mode "builtin" the coordinator
// starts here, inside this process, and its address goes into the environment for the server's
// configuration and every child.
base::Result<std::unique_ptr<builtin::Salverin>> ExportFarmSettings(const base::Context& run,
                                                                    base::Env& env,
                                                                    const std::string& data_dir,
                                                                    const config::Server& server) {
  std::unique_ptr<builtin::Salverin> farm;
  env.Unset("SALVERIN_BUILTIN");
  if (server.salverin == "off") {
    env.Unset("SALVERIN_API_URL");
  } else if (server.salverin == "builtin") {
    auto db_url = config::DatabaseURL(data_dir, env);
    if (!db_url) return std::unexpected(db_url.error());
    builtin::SalverinOptions opts;
    // The server calls its coordinator as client "kavrin", and as admin "kavrin" on the admin
    // routes it needs.
    opts.credentials = {
        {"client", "kavrin", config::FarmClientCredentialDir(env, data_dir)},
        {"admin", "kavrin", config::FarmAdminCredentialDir(data_dir)},
        // The farm-worker child signs as this computer's worker; it reads the folder as PKI_DIR.
        {"worker", salverin::worker::identity::Wait(run, base::Duration::zero()),
         base::path::Join({config::WorkDir(data_dir, env), "salverin", "pki"})},
    };
    auto started = builtin::StartSalverin(run, data_dir, *db_url, std::move(opts));
    if (!started) return std::unexpected(started.error());
    farm = std::move(*started);
    env.Set("SALVERIN_API_URL", farm->APIURL());
    env.Set("SALVERIN_BUILTIN", "1");
  } else {
    env.Set("SALVERIN_API_URL", server.salverin);
  }
  if (std::string m = server.share_map.String(); !m.empty()) {
    env.Set("SALVERIN_SHARE_MAP", m);
  } else {
    env.Unset("SALVERIN_SHARE_MAP");
  }
  // The hosted worker sees the whole disk, so stored library folders are relative to "/". That
  // root is where paths start, never a bound: on it the folder checks of the server
  // (linker::Linker::InMediaRoot) and of its built-in coordinator (the folders the server hands
  // it through JoinControl::farm_folders) take the libraries' own folders as the media root.
  if (server.local_worker && env.Get("MEDIA_ROOT").empty()) env.Set("MEDIA_ROOT", "/");
  // The playback engine chosen in Administration, unless the environment chose it.
  if (!server.fixed.contains("playback_engine")) env.Set("PLAYBACK_ENGINE", server.playback_engine);
  return farm;
}

// The built-in coordinator's database as the media API reads and moves it.
class BuiltinFarmDatabase final : public handler::BuiltinDatabase {
 public:
  explicit BuiltinFarmDatabase(builtin::Salverin* farm) : farm_(farm) {}
  base::Result<std::pair<std::string, std::string>> Database() const override {
    return farm_->Database();
  }
  base::Result<std::vector<db::CopiedTable>> Follow(const base::Context& ctx,
                                                    const std::string& url) override {
    return farm_->Follow(ctx, url);
  }

 private:
  builtin::Salverin* farm_;
};

// Runs the server until the run ends: the exit status, or a restart when the server settings
// asked for one.
int RunServer(base::Env& env, const base::Context& run, const base::CancelFunc& cancel_run,
              const std::string& data_dir, const config::Server& server, bool headless,
              const std::vector<std::string>& captured) {
  URLHolder urls;
  std::once_flag restart_once;
  std::atomic<int> restart{0};
  startup::ServerControl control;
  control.data_dir = data_dir;
  control.current = server;
  control.service = env.Get("KAVRIN_SERVICE");
  control.urls = [&urls] { return urls.All(); };
  control.restart = [&restart_once, &restart, &control, c = cancel_run] {
    std::call_once(restart_once, [&] {
      restart.store(1);
      control.restarting.store(true);
      base::log::Info("restarting to apply server settings");
      c();
    });
  };
  // The built-in coordinator outlives the server's run: the server stops its workers first, and
  // they hand their steps back to a coordinator that still answers.
  auto [farm_run, stop_farm] = base::WithCancel(base::Context::Background());
  auto farm = ExportFarmSettings(farm_run, env, data_dir, server);
  if (!farm) {
    LogFailure("kavrin", farm.error());
    return 1;
  }
  // The coordinator ends once the server has stopped; its database is closed before the process
  // exits or starts again.
  struct AwaitFarm {
    const base::CancelFunc& cancel;
    builtin::Salverin* farm;
    void Now() {
      cancel();
      if (farm) farm->WaitDone();
      farm = nullptr;
    }
    ~AwaitFarm() { Now(); }
  } await_farm{stop_farm, farm->get()};
  if (*farm) control.salverin = std::make_shared<BuiltinFarmDatabase>(farm->get());
  // The certificate authority and the enrolment state.
  auto authority = pki::Load(base::path::Join({data_dir, "pki"}));
  if (!authority) {
    LogFailure("kavrin", authority.error());
    return 1;
  }
  startup::JoinControl join;
  join.authority = std::make_shared<const pki::Authority>(std::move(*authority));
  join.unavailable = startup::JoinUnavailable(server.salverin);
  join.local = server.salverin == "builtin" || server.local_worker;
  join.lan_url = [&urls] { return urls.First(); };
  join.release = ReleaseURL(Version());
  if (builtin::Salverin* f = farm->get()) {
    join.farm_folders = [f](builtin::MediaFolders::Func folders) {
      f->Folders().Set(std::move(folders));
    };
    join.recordings_folder = [f](builtin::RecordingsFolder::Func folder) {
      f->Recordings().Set(std::move(folder));
    };
  }
  auto on_listen = [&](const std::string& addr) {
    std::string out;
    startup::Announce(&out, addr, headless, false, env);
    base::text::WriteAll(1, out);
    urls.Store(startup::ServerURLs(addr, true, env));
  };
  auto served = startup::Serve(Version(), run, on_listen, control, join);
  await_farm.Now();
  if (!served) {
    LogFailure("kavrin exited", served.error());
    return 1;
  }
  if (restart.load() == 1) return Reexec(captured);
  return 0;
}

}  // namespace

int Serve(const std::vector<std::string>& argv) {
  base::Env& env = base::ProcessEnv();
  // The environment as the user gave it, for a restart: only what this program reads.
  const std::vector<std::string> captured = startup::AllowedEnviron(env.Environ());
  TextLogging();
  std::vector<std::string> args = argv;
  if (!args.empty() && args[0] == "serve") args.erase(args.begin());
  auto flags = cli::ParseServeFlags(args);
  if (auto code = AnswerFlags(flags)) return *code;
  if (auto st = PrepareEnvironment(env, *flags); !st) {
    LogFailure("kavrin", st.error());
    return 1;
  }
  const std::string data_dir = env.Get("DATA_DIR");
  auto first = startup::FirstRun(base::Context::Background(), env);
  if (!first) {
    LogFailure("kavrin", first.error());
    return 1;
  }
  // Server settings; listen on every interface unless ADDR says otherwise.
  auto server = config::ResolveServer(data_dir, flags->port, env);
  if (!server) {
    LogFailure("kavrin", server.error());
    return 1;
  }
  auto fixed_port = server->fixed.find("port");
  if (fixed_port == server->fixed.end() || !fixed_port->second.starts_with("ADDR=")) {
    env.Set("ADDR", ":" + std::to_string(server->port));
  }
  // The run, cancelled by SIGINT and SIGTERM.
  auto [run, cancel_run] = base::WithCancel(base::SignalContext());
  std::string problem = startup::DataDirProblem(data_dir);
  if (*first) {
    return FirstStart(run, cancel_run, data_dir, problem, flags->headless, *server, captured);
  }
  if (auto st = RemoveStaleToken(data_dir); !st) {
    LogFailure("kavrin", st.error());
    return 1;
  }
  if (!problem.empty()) {
    base::log::Warn("the data folder is on a volume that is not safe for a database",
                    {{"reason", problem}});
  }
  return RunServer(env, run, cancel_run, data_dir, *server, flags->headless, captured);
}

}  // namespace kavrin::cmd
