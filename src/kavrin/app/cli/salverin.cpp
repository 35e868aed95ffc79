/*
 * Carries out the salverin subcommands, with Salverin choosing between joining a coordinator and
 * migrating sheets. Both commands describe their options to a FlagSet, which writes parsed values
 * straight into the caller's variables. SalverinJoin obtains a credential, checks whom it is for,
 * saves it and then corrects the folder's ownership. MigrateOutputs fills a MigrateOptions from
 * flags, environment and server settings, and hands it to a migration function only after the
 * address and media root have been checked.
 */
#include "kavrin/app/cli/salverin.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <variant>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/config/server.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/join.h"

namespace kavrin::cli {

// clang-format off
const char kSalverinUsage[] =
    "usage: kavrin salverin join --server URL --token KEY --ca-hash HASH\n"
    "       kavrin salverin migrate-outputs [--kind trickplay|chapters] [--library id] "
    "[--dry-run] [--limit n] [--salverin url]";
// clang-format on

namespace {

namespace credential = salverin::media::credential;

// A value of its own, so MigrateOutputs can tell a request for help from a real mistake with
// base::Is rather than by comparing text.
const base::Sentinel ErrFlagHelp{"flag: help requested"};

// A small flag set parsed the way the platform's flag parser does: "-name", "--name",
// "-name=value" or "-name value" (switches take no separate value); parsing stops at the first
// argument that is not a flag, or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Text(std::string name, std::string* into, std::string help) {
    // The default shown by Usage is the target's value at registration, so a variable must get its
    // default before this call. The pointer is kept, so the target must outlive Parse.
    flags_.push_back({std::move(name), into, std::move(help), *into});
  }
  void Switch(std::string name, bool* into, std::string help) {
    flags_.push_back({std::move(name), into, std::move(help), ""});
  }
  void Whole(std::string name, int64_t* into, std::string help) {
    flags_.push_back({std::move(name), into, std::move(help), std::to_string(*into)});
  }

  // "Usage of <name>:" and each flag with its help text and default, sorted by name.
  std::string Usage() const {
    // Sorting pointers leaves flags_ in its registration order and lets this method stay const.
    std::vector<const Flag*> sorted;
    for (const Flag& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out = "Usage of " + name_ + ":\n";
    for (const Flag* f : sorted) {
      out += "  -" + f->name;
      if (std::holds_alternative<std::string*>(f->into)) out += " string";
      if (std::holds_alternative<int64_t*>(f->into)) out += " int";
      out += "\n    \t" + f->help;
      // Empty and zero defaults are left out of the help, as are those of switches, which register
      // an empty one. A kind preset to trickplay shows as (default "trickplay").
      bool zero = f->def.empty() || f->def == "0";
      if (!zero) {
        out += std::holds_alternative<std::string*>(f->into)
                   ? " (default " + base::Quote(f->def) + ")"
                   : " (default " + f->def + ")";
      }
      out += "\n";
    }
    return out;
  }

  // Values are stored as they are met, so flags before a faulty one have already changed their
  // targets when an error is returned. What follows the first non-flag argument is ignored.
  base::Status Parse(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // The length test comes first because the next line reads a[1]; it also makes a lone "-" end
      // the flags.
      if (a.size() < 2 || a[0] != '-') return base::Ok();
      size_t dashes = a[1] == '-' ? 2 : 1;
      if (a == "--") return base::Ok();
      std::string name = a.substr(dashes);
      // Refuses a third dash as in "---kind" and a missing name as in "--=5".
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return base::Errorf("bad flag syntax: {}", a);
      }
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        // The value must be copied out before name is cut at the equals sign. Only the first one
        // splits, so "--server=a=b" gives the value "a=b".
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* flag = nullptr;
      for (Flag& f : flags_) {
        if (f.name == name) flag = &f;
      }
      if (!flag) {
        // Help is recognised only after the lookup, so a registered flag named "h" or "help" would
        // take precedence.
        if (name == "h" || name == "help") return ErrFlagHelp.ToError();
        return base::Errorf("flag provided but not defined: -{}", name);
      }
      if (bool** b = std::get_if<bool*>(&flag->into)) {
        // A bare switch means true. To turn one off the value must be attached, as in
        // "--dry-run=false"; with "--dry-run false" the switch is on and parsing stops at the word
        // "false".
        std::string v = value.value_or("true");
        if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
          **b = true;
        } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
                   v == "False") {
          **b = false;
        } else {
          return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(v),
                              name);
        }
        // Skips the code below, which would take the next argument as this flag's value.
        continue;
      }
      if (!value) {
        if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
        value = args[++i];
      }
      if (std::string** s = std::get_if<std::string*>(&flag->into)) {
        **s = *value;
      } else if (int64_t** n = std::get_if<int64_t*>(&flag->into)) {
        int64_t parsed = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
        // The whole text must be a number: "5x" parses as 5 but leaves end before the x, and a
        // number too large for int64_t sets ec. The target is written only after this test.
        if (ec != std::errc() || end != value->data() + value->size()) {
          return base::Errorf("invalid value {} for flag -{}: parse error", base::Quote(*value),
                              name);
        }
        **n = parsed;
      }
    }
    return base::Ok();
  }

 private:
  struct Flag {
    std::string name;
    // The pointer's type doubles as the flag's kind: Parse and Usage branch on which alternative
    // is held.
    std::variant<std::string*, bool*, int64_t*> into;
    std::string help;
    std::string def;
  };
  std::string name_;
  std::vector<Flag> flags_;
};

// The certificate's last day as "17 December 2026".
std::string LongDate(base::Time t) {
  static constexpr std::array<const char*, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  std::time_t secs = base::Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so day 17, month 11 and year 126 give "17 December
  // 2026". The date is in UTC because of gmtime_r.
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon) % 12],
                     tm.tm_year + 1900);
}

// The system's reason in lower case, as messages are written here.
std::string Reason(int err) {
  // For example "Permission denied" becomes "permission denied", which reads well after the "stat
  // path: " that callers put in front.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Status Lchown(const std::string& path, uid_t uid, gid_t gid) {
  // lchown changes a symbolic link itself and not what it points to. An interrupted call is simply
  // repeated.
  while (::lchown(path.c_str(), uid, gid) != 0) {
    if (errno == EINTR) continue;
    return base::Errorf("lchown {}: {}", path, Reason(errno));
  }
  return base::Ok();
}

// SALVERIN_CREDENTIAL_DIR when set, else "salverin-client" of the data folder.
base::Result<std::string> CredentialDir(const base::Env& env) {
  if (env.IsSet("SALVERIN_CREDENTIAL_DIR")) return env.Get("SALVERIN_CREDENTIAL_DIR");
  startup::DataDirResult data = startup::DataDir(env);
  if (!data.status) return data.status.error();
  return config::FarmClientCredentialDir(env, data.path);
}

}  // namespace

base::Status Salverin(const Output& out, const std::vector<std::string>& args) {
  std::string word = args.empty() ? "" : args[0];
  // With no arguments begin() + 1 would lie past the end, so the empty case builds an empty range
  // from end() instead.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (word == "join") return SalverinJoin(base::SignalContext(), out, rest);
  if (word == "migrate-outputs") return MigrateOutputs(out, rest);
  return base::Error(kSalverinUsage);
}

base::Status SalverinJoin(const base::Context& ctx, const Output& out,
                          const std::vector<std::string>& args, const base::Env& env) {
  std::string server;
  std::string token;
  std::string ca_hash;
  FlagSet flags("join");
  flags.Text("server", &server, "Salverin's address, for example https://salverin.lan:8443");
  flags.Text("token", &token, "the join key from `salverin admin join-key -client kavrin`");
  flags.Text("ca-hash", &ca_hash, "the authority fingerprint printed with the join key");
  if (auto st = flags.Parse(args); !st) {
    return base::Errorf("{}\n{}", st.error().Message(), kSalverinUsage);
  }
  // All three are required, and an empty value counts as missing. This is settled before any
  // folder is looked up or the coordinator is contacted.
  if (server.empty() || token.empty() || ca_hash.empty()) return base::Error(kSalverinUsage);
  // Found before the join runs, so a data folder that can't be determined fails before a
  // certificate is requested.
  auto dir = CredentialDir(env);
  if (!dir) return dir.error();

  farmclient::Join join{
      .server = farmclient::CoordinatorRoot(server), .token = token, .ca_hash = ca_hash};
  auto cred = join.Run(ctx);
  if (!cred) return cred.error();
  const credential::Identity& id = (*cred)->Identity();
  // The join key decides the identity, so it can only be checked once the join has succeeded. A
  // credential for another role or name is dropped here, before anything is saved.
  if (id.role != credential::kRoleClient || id.name != farmclient::kClientName) {
    return base::Errorf(
        "that join key is for the {} {}, not the client {}; make one with `salverin admin "
        "join-key -client {}`",
        id.role, base::Quote(id.name), base::Quote(farmclient::kClientName),
        farmclient::kClientName);
  }
  if (auto st = credential::Dir(*dir).Save(**cred); !st) return st;
  // Has to follow Save, since it changes the owner of files that must already exist. If it fails
  // the credential stays on disk, but the command reports the error and not the success message.
  if (auto st = FixCredentialOwner(*dir); !st) return st;
  out(fmt::format(
      "Joined Salverin as {}. The certificate is in {} and lasts until {}; restart Kavrin to use "
      "it.\n",
      farmclient::kClientName, *dir, LongDate(id.expires)));
  return base::Ok();
}

base::Status FixCredentialOwner(const std::string& dir) {
  // Without root the files already belong to the user who runs the command, so there is nothing to
  // hand over.
  if (::geteuid() != 0) return base::Ok();
  std::string parent = base::path::Dir(dir);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return base::Errorf("stat {}: {}", parent, Reason(errno));
  if (st.st_uid == 0) return base::Ok();
  // The folder needs its own call because the iterator below yields only what is inside it.
  if (auto done = Lchown(dir, st.st_uid, st.st_gid); !done) return done;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec);
  if (ec) return base::Errorf("lchown {}: {}", dir, ec.message());
  // By default the iterator doesn't descend through links to folders. If increment fails it turns
  // into the end iterator, so the loop stops and ec is examined after it.
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (auto done = Lchown(it->path().string(), st.st_uid, st.st_gid); !done) return done;
  }
  if (ec) return base::Errorf("lchown {}: {}", dir, ec.message());
  return base::Ok();
}

base::Status MigrateOutputs(const Output& out, const std::vector<std::string>& args, base::Env& env,
                            MigrateFunc migrate) {
  MigrateOptions o;
  // Set before the flag is registered so that it serves as both the default and the text shown in
  // the help.
  o.kind = "trickplay";
  std::string salverin;
  FlagSet flags("migrate-outputs");
  flags.Text("kind", &o.kind, "the sheets to move: trickplay or chapters");
  flags.Text("library", &o.library, "move only this Kavrin library's sheets (its id)");
  flags.Switch("dry-run", &o.dry_run,
               "only count what would move and check the output stores have room");
  flags.Whole("limit", &o.limit, "move at most this many files (0 for all)");
  flags.Text("salverin", &salverin,
             "Salverin's API, for example https://salverin.lan:8443/salverin/v1 (default: the "
             "server's setting)");
  if (auto st = flags.Parse(args); !st) {
    // The parser's own message and the flag list go to standard error.
    std::string text = base::Is(st.error(), ErrFlagHelp) ? "" : st.error().Message() + "\n";
    base::text::WriteAll(2, text + flags.Usage());
    return st;
  }

  // The standalone defaults are written into env, so this must come before LoadAPI reads the
  // configuration from it.
  if (env.Get("DATABASE_URL").empty()) {
    if (auto st = startup::StandaloneDefaults(env); !st) return st;
  }
  auto cfg = config::LoadAPI(env);
  if (!cfg) return cfg.error();
  auto server = config::ResolveServer(cfg->data_dir, 0, env);
  if (!server) return server.error();

  std::string api = salverin.empty() ? server->salverin : salverin;
  while (api.ends_with('/')) api.pop_back();
  // "builtin" and "off" are settings and not addresses, so neither can be a target. The message
  // quotes the server's setting even when the refused value came from the flag.
  if (api.empty() || api == "builtin" || api == "off") {
    return base::Errorf("this server's Salverin is {}; pass --salverin with the API's address",
                        base::Quote(server->salverin));
  }
  o.api = api;
  o.media_root = env.Get("MEDIA_ROOT").empty() ? "/media" : env.Get("MEDIA_ROOT");
  // Checked here so that a wrong or unmounted folder is reported before the heading is printed and
  // the migration starts.
  auto root = base::fs::Stat(o.media_root);
  if (!root || !root->is_dir) {
    return base::Errorf("MEDIA_ROOT {} is not a folder this computer can see", o.media_root);
  }
  o.preview_dir = cfg->preview_cache_dir;
  o.credential_dir = cfg->salverin_credential_dir.empty()
                         ? config::FarmClientCredentialDir(env, cfg->data_dir)
                         : cfg->salverin_credential_dir;

  // Printed only after the checks have passed, so a refused command leaves standard output empty.
  out(fmt::format(
      "Moving {} sheets from {} into the Salverin store of each library under {}, for Salverin "
      "at {}.\n",
      o.kind, o.preview_dir, o.media_root, o.api));
  // Tests pass their own function to see the options without running a real migration.
  if (!migrate) migrate = RunMigration;
  return migrate(base::SignalContext(), o, out);
}

}  // namespace kavrin::cli
