#include "kavrin/app/cli/nodecmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "database/db/open.h"
#include "kavrin/app/cli/serve_flags.h"
#include "kavrin/app/node/node.h"
#include "kavrin/app/startup/firstrun.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/app/startup/updater.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/config/server.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/fleet/join/join.h"
#include "kavrin/fleet/pki/pki.h"
#include "salverin/worker/identity/identity.h"

namespace kavrin::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kJoinLimit = 60s;
constexpr std::string_view kNodeNotAsRoot =
    "Kavrin doesn't run its node as root; run `sudo kavrin join …` from the account it should run "
    "as, or name one with `--user NAME`";
constexpr std::string_view kJoinAllNeeded =
    "--server, --token and --ca-hash are all needed; copy the whole command from Workers → Add a "
    "computer";

// A flag set the way the platform's flag parser reads one: "-name", "--name", "-name=value" or
// "-name value" (switches take no separate value); parsing stops at the first argument that is
// not a flag, or after "--".
class NodeFlagSet {
 public:
  explicit NodeFlagSet(std::string name) : name_(std::move(name)) {}

  void Text(std::string name, std::string* value, std::string help) {
    flags_.push_back({std::move(name), std::move(help), value, nullptr});
  }
  void Switch(std::string name, bool* value, std::string help) {
    flags_.push_back({std::move(name), std::move(help), nullptr, value});
  }

  // The parser's error; its message and the flag list went to diag first.
  base::Status Parse(const std::vector<std::string>& args,
                     const std::function<void(std::string_view)>& diag) const {
    auto st = ParseArgs(args);
    if (!st) {
      std::string text;
      if (!base::Is(st.error(), ErrHelp)) text = st.error().Message() + "\n";
      diag(text + Usage());
    }
    return st;
  }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text;
    bool* on;
  };

  std::string Usage() const {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out = "Usage of " + name_ + ":\n";
    for (const Flag* f : sorted) {
      out += "  -" + f->name + (f->text ? " string" : "") + "\n    \t" + f->help + "\n";
    }
    return out;
  }

  base::Status ParseArgs(const std::vector<std::string>& args) const {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.size() < 2 || a[0] != '-') break;
      size_t dashes = a[1] == '-' ? 2 : 1;
      if (a == "--") break;
      std::string name = a.substr(dashes);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return base::Errorf("bad flag syntax: {}", a);
      }
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      auto it =
          std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
      if (it == flags_.end()) {
        if (name == "help" || name == "h") return ErrHelp.ToError();
        return base::Errorf("flag provided but not defined: -{}", name);
      }
      if (it->on) {
        if (!value) {
          *it->on = true;
          continue;
        }
        if (*value == "1" || *value == "t" || *value == "T" || *value == "true" ||
            *value == "TRUE" || *value == "True") {
          *it->on = true;
        } else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" ||
                   *value == "FALSE" || *value == "False") {
          *it->on = false;
        } else {
          return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(*value),
                              name);
        }
        continue;
      }
      if (!value) {
        if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
        value = args[++i];
      }
      *it->text = *value;
    }
    return base::Ok();
  }

  std::string name_;
  std::vector<Flag> flags_;
};

std::function<void(std::string_view)> Diagnostics(const NodeCommandHost& host) {
  if (host.diagnostics) return host.diagnostics;
  return [](std::string_view s) { base::text::WriteAll(2, s); };
}

base::Env& EnvOf(const NodeCommandHost& host) { return host.env ? *host.env : base::ProcessEnv(); }

std::string TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

base::Result<std::string> OwnExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return base::Error("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

// Hands the data folder and the node's folder in it, with everything below, to the account.
base::Status GiveTo(const std::string& data_dir, const startup::Account& acct) {
  auto give = [&](const std::string& path) -> base::Status {
    if (::lchown(path.c_str(), acct.uid, acct.gid) != 0) {
      return base::Errorf("chown {}: {}", path, std::strerror(errno));
    }
    return base::Ok();
  };
  if (auto st = give(data_dir); !st) return st;
  std::string dir = base::path::Join({data_dir, std::string(node::kFolder)});
  if (auto st = give(dir); !st) return st;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (auto st = give(it->path().string()); !st) return st;
  }
  if (ec) return base::Errorf("chown {}: {}", dir, ec.message());
  return base::Ok();
}

std::string OSName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The server's address for the join command: the flag, else the public address of the
// settings, else the first LAN address of the address the running server listens on (recorded at
// its start), else of the port of its settings.
std::string JoinServer(const std::string& flag, const settings::Settings& s, int port,
                       const std::string& data_dir, const base::Env& env) {
  std::string server = TrimSlashes(flag);
  if (server.empty()) server = TrimSlashes(s.server.public_url);
  if (server.empty()) {
    std::string listening = startup::ListenAddress(data_dir);
    if (listening.empty()) listening = ":" + std::to_string(port);
    auto urls = startup::ServerURLs(listening, true, env);
    if (!urls.empty()) server = TrimSlashes(urls.front());
  }
  return server;
}

}  // namespace

base::Status JoinKey(std::string* out, const std::vector<std::string>& args,
                     const NodeCommandHost& host) {
  bool once = false;
  std::string server_flag;
  NodeFlagSet flags("join-key");
  flags.Switch("once", &once, "make a key that works for one computer");
  flags.Text("server", &server_flag, "the address other computers use to reach this server");
  if (auto st = flags.Parse(args, Diagnostics(host)); !st) return st;

  base::Env& env = EnvOf(host);
  if (auto st = startup::StandaloneDefaults(env); !st) return st;
  auto api = config::LoadAPI(env);
  if (!api) return std::unexpected(api.error());
  auto server = config::ResolveServer(api->data_dir, 0, env);
  if (!server) return std::unexpected(server.error());
  if (server->salverin != "builtin") {
    return base::Errorf("computers can only join when converting is built in; it is {}",
                        base::Quote(server->salverin));
  }
  auto authority = pki::Load(base::path::Join({api->data_dir, "pki"}));
  if (!authority) return std::unexpected(authority.error());

  const base::Context ctx = base::Context::Background();
  if (auto st = db::Migrate(ctx, api->database_url, store::Migrations()); !st) return st;
  auto pool = db::Open(ctx, api->database_url);
  if (!pool) return std::unexpected(pool.error());
  struct Closer {
    std::shared_ptr<db::Pool> pool;
    ~Closer() { pool->Close(); }
  } closer{*pool};
  auto key_file = std::make_shared<store::SecretKey>(
      base::path::Join({api->data_dir, store::kSecretKeyFileName}));
  store::Settings settings_store(pool->get(), key_file);
  settings::Service settings(&settings_store, settings::Defaults(api->index_interval));
  if (auto st = settings.Load(ctx); !st) return st;

  std::string address =
      JoinServer(server_flag, settings.Current(), server->port, api->data_dir, env);
  auto keys = join::StoreKeys(store::Profiles(pool->get(), key_file));
  base::Time now = host.now ? host.now() : base::Now();
  // The command is checked before a key is made, so a refused address leaves no stray key.
  if (auto parsed = join::ParseServer(address); !parsed) return std::unexpected(parsed.error());
  auto made = join::Create(ctx, *keys, std::nullopt, once, now);
  if (!made) return std::unexpected(made.error());
  auto command = join::Command(address, made->token, pki::Hash(authority->ca_pem));
  if (!command) return std::unexpected(command.error());
  *out += fmt::format(
      "Run this on the computer you want to add:\n\n{}\n\nThe key works for 24 hours, {}. Cancel "
      "it in Workers, under key {}.\n",
      *command, once ? "on one computer" : "on any number of computers", made->record.id);
  return base::Ok();
}

namespace {

// The first folder of path, from the root down, that does not exist (empty when path exists).
std::string FirstMissing(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return "";
  std::string missing;
  while (!p.empty() && !std::filesystem::exists(p, ec) && !ec) {
    missing = p.string();
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return ec ? "" : missing;
}

}  // namespace

base::Status Join(const base::Context& ctx, std::string* out, const std::vector<std::string>& args,
                  const NodeCommandHost& host) {
  node::Join j;
  bool no_service = false;
  std::string user;
  NodeFlagSet flags("join");
  flags.Text("server", &j.server, "the server's address, like http://192.168.1.20:34200");
  flags.Text("token", &j.token, "the join key");
  flags.Text("ca-hash", &j.ca_hash, "the server's certificate hash, sha256:…");
  flags.Text("name", &j.name, "a name for this computer (default: its own name)");
  flags.Switch("no-service", &no_service,
               "join without installing a service; run `kavrin node` yourself");
  flags.Text("user", &user, "the account the node's system-wide service runs as (with sudo)");
  if (auto st = flags.Parse(args, Diagnostics(host)); !st) return st;
  base::Env& env = EnvOf(host);
  // The pasted command hands the key over in the environment, so that it never shows among the
  // processes' arguments.
  if (j.token.empty()) j.token = env.Get(join::kTokenEnv);
  if (j.server.empty() || j.token.empty() || j.ca_hash.empty()) {
    return base::Error(std::string(kJoinAllNeeded));
  }

  // Installed system-wide, the node runs as an account of its own, as the server does: it reads
  // the household's media and writes the shares, and root never does. The account is chosen
  // before the join, so a refusal spends no join key.
  const std::string os = OSName();
  const bool root = (host.euid >= 0 ? host.euid : static_cast<int>(::geteuid())) == 0;
  std::optional<startup::Account> account;
  if (!user.empty() && (no_service || !root || os != "linux")) {
    return base::Error(
        "--user only applies to the node's system-wide service on Linux: `sudo kavrin join … "
        "--user NAME`");
  }
  if (!no_service && root && os == "linux") {
    std::string name = user.empty() ? env.Get("SUDO_USER") : user;
    if (name.empty() || name == "root") return base::Error(std::string(kNodeNotAsRoot));
    auto acct = startup::LookUp(name);
    if (!acct) return std::unexpected(acct.error());
    if (acct->uid == 0) return base::Error(std::string(kNodeNotAsRoot));
    account = *acct;
  }
  startup::DataDirResult data =
      account && !env.IsSet("DATA_DIR")
          ? startup::DataDirResult{startup::UserDataDir(os, account->home), base::Ok()}
          : startup::DataDir(env);
  if (data.path.empty()) return std::unexpected(data.status.error());
  // A join that fails leaves nothing it made behind: the first folder of the data folder's path
  // that did not exist, or else the node's folder in it.
  const std::string node_dir = base::path::Join({data.path, std::string(node::kFolder)});
  std::string made = FirstMissing(node_dir);
  auto undo = [&] {
    if (made.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  };
  if (account) {
    if (auto st = base::fs::MkdirAll(data.path, 0750); !st) {
      undo();
      return st;
    }
  }
  j.hostname = HostName();
  j.mac = host.identity ? host.identity(ctx)
                        : salverin::worker::identity::Wait(ctx, base::Duration::zero());

  auto [join_ctx, cancel] = base::WithTimeout(ctx, kJoinLimit);
  auto joined = j.Run(join_ctx, node_dir);
  cancel();
  if (!joined) {
    undo();
    return std::unexpected(joined.error());
  }
  if (account) {
    // What the join wrote as root (the node's key among it) belongs to the account.
    if (auto st = GiveTo(data.path, *account); !st) return st;
  }
  *out += fmt::format("✓ Joined {} as {}\n", joined->server_url, joined->name);
  if (!joined->warning.empty()) *out += "! " + joined->warning + "\n";
  bool has_ffmpeg = host.on_path ? host.on_path("ffmpeg") : base::LookPath("ffmpeg").has_value();
  if (!has_ffmpeg)
    *out += "! ffmpeg isn't installed here. Install it so this computer can convert.\n";
  if (no_service) {
    *out += fmt::format("Start it with: DATA_DIR={} kavrin node\n", data.path);
    return base::Ok();
  }

  auto exe = OwnExecutable();
  if (!exe) return std::unexpected(exe.error());
  service::Host where{.os = os,
                      .root = root,
                      .user = account ? account->name : "",
                      .home = env.Get("HOME"),
                      .uid = static_cast<unsigned>(::getuid()),
                      .exe = *exe,
                      .data_dir = data.path};
  service::Installer install = host.install ? host.install : service::Install;
  base::Result<service::Installed> installed = install(where, node::ServiceSpec(data.path));
  if (!installed) {
    return base::Errorf(
        "joined, but couldn't install the service: {}. Start it with: DATA_DIR={} "
        "kavrin node",
        installed.error().Message(), data.path);
  }
  *out += fmt::format("✓ Running as a service ({})\n", installed->path);
  if (!installed->note.empty()) *out += "  " + installed->note + "\n";
  *out += fmt::format("Check on it with: {}\n", installed->check);
  return base::Ok();
}

int Node(const base::Context& ctx, const NodeCommandHost& host) {
  base::Env& env = EnvOf(host);
  base::log::SetFormat(base::log::Format::kJson);
  base::log::SetLevel(env.Get("LOG_LEVEL") == "debug" ? base::log::Level::kDebug
                                                      : base::log::Level::kInfo);
  base::log::SetSink([](std::string_view line) { base::text::WriteAll(1, line); });
  startup::DataDirResult data = startup::DataDir(env);
  if (data.path.empty()) {
    base::log::Error("kavrin node", {{"err", data.status.error()}});
    return 1;
  }
  node::RunOptions opts;
  opts.env = &env;
  auto st = node::Run(ctx, data.path, opts);
  if (st) return 0;
  base::log::Error("kavrin node",
                   {{"err", std::string(base::text::TrimSpace(st.error().Message()))}});
  return 1;
}

}  // namespace kavrin::cli
