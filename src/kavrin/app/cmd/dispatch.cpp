#include "kavrin/app/cmd/dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/app/cli/demo.h"
#include "kavrin/app/cli/nodecmd.h"
#include "kavrin/app/cli/owner.h"
#include "kavrin/app/cli/paths.h"
#include "kavrin/app/cli/salverin.h"
#include "kavrin/app/cli/servicecmd.h"
#include "kavrin/app/cli/worker.h"
#include "kavrin/app/cmd/serve_command.h"
#include "kavrin/app/startup/firstrun.h"
#include "media/probechild/probechild.h"
#include "salverin/worker/agent/agent.h"
#include "salverin/worker/version/version.h"

namespace kavrin::cmd {

#ifndef KAVRIN_VERSION
#define KAVRIN_VERSION "dev"
#endif

// The version as the build stamped it, after a marker in the program file, so that a copy of
// the program with another stamp reports that version (a second build for update tests). The
// block is writable data: the compiler cannot fold its text into the places that read it.
extern "C" {
[[gnu::used]] char kavrin_version_stamp[64] = "KAVRIN-VERSION-STAMP:" KAVRIN_VERSION;
}

const char* Version() {
  constexpr size_t kMarker = sizeof("KAVRIN-VERSION-STAMP:") - 1;
  kavrin_version_stamp[sizeof(kavrin_version_stamp) - 1] = '\0';
  return kavrin_version_stamp + kMarker;
}

namespace {

// A worker probes through children of its own, started from this program; without them, or when
// FFPROBE_BIN names the prober to run, it runs ffprobe.
void InstallProbeChild() {
  if (const char* bin = std::getenv("FFPROBE_BIN"); bin && *bin) {
    base::log::Info("probing with the ffprobe FFPROBE_BIN names", {{"ffprobe", std::string(bin)}});
    return;
  }
  if (auto st = salverin::media::probechild::InstallOwn(); !st) {
    base::log::Warn("probing with ffprobe: no probe child", {{"err", st.error()}});
  }
}

}  // namespace

Commands DefaultCommands() {
  Commands c;
  c.status["serve"] = Serve;
  c.status["healthcheck"] = [](const std::vector<std::string>&) {
    return startup::Healthcheck(cli::HealthAddr());
  };
  // Further arguments after "worker" change nothing.
  c.status["worker"] = [](const std::vector<std::string>&) {
    InstallProbeChild();
    return cli::Worker(Version());
  };
  // The probe child of a worker: serves its probes over its standard input and output.
  c.status["probe-child"] = [](const std::vector<std::string>&) {
    return salverin::media::probechild::ChildMain(0, 1);
  };
  c.status["node"] = [](const std::vector<std::string>&) {
    return cli::Node(base::SignalContext());
  };
  c.status["salverin-worker"] = [](const std::vector<std::string>& args) {
    // The worker reports the release it is stamped as, which the farm compares with the one it
    // asks for: the version it was compiled with may be another.
    salverin::worker::version::UseStamped(Version());
    InstallProbeChild();
    return salverin::worker::agent::Main(args);
  };
  c.tools["join-key"] = [](const std::vector<std::string>& args) -> base::Status {
    std::string out;
    auto st = cli::JoinKey(&out, args);
    base::text::WriteAll(1, out);
    return st;
  };
  c.tools["join"] = [](const std::vector<std::string>& args) -> base::Status {
    std::string out;
    auto st = cli::Join(base::SignalContext(), &out, args);
    base::text::WriteAll(1, out);
    return st;
  };
  c.tools["service"] = [](const std::vector<std::string>& args) -> base::Status {
    std::string out;
    auto st = cli::Service(&out, args);
    base::text::WriteAll(1, out);
    return st;
  };
  c.tools["update"] = [](const std::vector<std::string>& args) -> base::Status {
    std::string out;
    auto st = cli::Update(&out, args, Version());
    base::text::WriteAll(1, out);
    return st;
  };
  c.tools["salverin"] = [](const std::vector<std::string>& args) -> base::Status {
    return cli::Salverin([](std::string_view text) { base::text::WriteAll(1, text); }, args);
  };
  c.tools["owner"] = [](const std::vector<std::string>& args) -> base::Status {
    std::string out;
    auto st = cli::Owner(0, &out, args);
    base::text::WriteAll(1, out);
    return st;
  };
  c.tools["demo-reset"] = [](const std::vector<std::string>& args) -> base::Status {
    std::string out;
    auto st = cli::DemoReset(&out, args);
    base::text::WriteAll(1, out);
    return st;
  };
  c.tools["setup-link"] = [](const std::vector<std::string>&) -> base::Status {
    std::string out;
    auto st = startup::SetupLink(&out);
    base::text::WriteAll(1, out);
    return st;
  };
  return c;
}

int Main(const std::vector<std::string>& argv, const Commands& commands) {
  SetProgramArgs(argv);
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::string word = "serve";
  if (!args.empty() && !args[0].starts_with("-")) word = args[0];

  // "kavrin --help" (and -h, -help) is the same help as "kavrin help": the commands, with the
  // server's own flags among them; "kavrin serve --help" still lists only the server's flags.
  bool help_flag = !args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help");
  if (word == "help" || help_flag) {
    base::text::WriteAll(1, kUsage);
    return 0;
  }
  if (word == "version") {
    base::text::WriteAll(1, std::string(Version()) + "\n");
    return 0;
  }
  if (auto it = commands.status.find(word); it != commands.status.end()) {
    // serve receives every argument (it drops a leading "serve" itself); salverin-worker
    // sees its command word first, as its own program name; the others take nothing.
    if (word == "serve" || word == "salverin-worker") return it->second(args);
    return it->second({});
  }
  if (auto it = commands.tools.find(word); it != commands.tools.end()) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto st = it->second(rest); !st) {
      base::text::WriteAll(2, "kavrin: " + st.error().Message() + "\n");
      return 1;
    }
    return 0;
  }
  base::text::WriteAll(2, kUsage);
  return 2;
}

}  // namespace kavrin::cmd
