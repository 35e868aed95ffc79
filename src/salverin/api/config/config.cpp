/*
 * Turns command-line flags and environment variables into a Config, with one table of flags
 * driving both the parsing and the usage text. Parse first sends every flag's default through that
 * flag's own setter and then lets the arguments overwrite it, so both sources pass the same
 * checks. LoadArgs then settles what depends on the finished result: the database address comes
 * from the flag or variable, else from the record in the data folder, else from an SQLite file
 * there. SavedDatabaseURL and SaveDatabaseURL read and write that record.
 */
#include "salverin/api/config/config.h"

#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "media/session/tuners.h"

namespace salverin::api::config {

namespace {

constexpr int64_t kDefaultMinDiskFree = 21474836480;  // 20 GiB
constexpr int kDefaultVMAFSampleRuns = 3;

// Accepts exactly these spellings, so "yes", "on" or "tRUE" give none. The caller decides what
// none means: EnvBool takes its fallback, a flag's setter reports an error.
std::optional<bool> BoolText(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// The whole text must be a number that fits T. For "1e9" from_chars stops at the "e", short of the
// end, so the result is none rather than 1; an overflowing number gives none through ec.
template <typename T>
std::optional<T> IntText(std::string_view v) {
  // from_chars does not accept a leading plus sign, so it is dropped here and "+5" reads as 5.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// A variable set to empty text counts as unset and gives the fallback.
std::string EnvText(const base::Env& env, std::string_view name, std::string_view fallback) {
  std::string v = env.Get(name);
  return v.empty() ? std::string(fallback) : v;
}

// Unlike a bad flag value, a number that does not parse is passed over in silence:
// MIN_DISK_FREE=1e9 leaves the built-in default in force.
template <typename T>
T EnvInt(const base::Env& env, std::string_view name, T fallback) {
  return IntText<T>(env.Get(name)).value_or(fallback);
}

bool EnvBool(const base::Env& env, std::string_view name, bool fallback) {
  return BoolText(env.Get(name)).value_or(fallback);
}

// One flag: its name, whether it is a switch, its default under the environment, how it takes
// a value and its help text.
struct Flag {
  const char* name;
  bool is_bool;
  // Gives the default as text, because Parse feeds it to `set` just like a typed value and Usage
  // prints it.
  std::function<std::string(const base::Env&)> fallback;
  // Checks the text and stores it in the Config; an error ends Parse with that message.
  std::function<base::Status(Config&, const std::string&)> set;
  const char* help;
  // The variable whose value may hold a password: the usage names it instead of showing it.
  const char* secret_env = nullptr;
};

// The order of the table is the order in which defaults are applied and in which the usage lists
// the flags.
const std::vector<Flag>& Flags() {
  // Built once and never changed, so the pointers Find returns into it stay valid.
  static const std::vector<Flag> kFlags = {
      {"addr", false, [](const base::Env& e) { return EnvText(e, "ADDR", ":8080"); },
       [](Config& c, const std::string& v) {
         c.addr = v;
         return base::Ok();
       },
       "listen address"},
      {"db-url", false, [](const base::Env& e) { return e.Get("DATABASE_URL"); },
       [](Config& c, const std::string& v) {
         c.database_url = v;
         return base::Ok();
       },
       "Postgres connection URL, or sqlite:<path>; defaults to salverin.db in the data directory",
       "DATABASE_URL"},
      {"data-dir", false, [](const base::Env& e) { return EnvText(e, "DATA_DIR", "."); },
       [](Config& c, const std::string& v) {
         c.data_dir = v;
         return base::Ok();
       },
       "directory for Salverin's local data"},
      {"media-root", false, [](const base::Env& e) { return EnvText(e, "MEDIA_ROOT", "/media"); },
       [](Config& c, const std::string& v) {
         c.media_root = v;
         return base::Ok();
       },
       "root directory for all media"},
      {"worker-registry-url", false,
       [](const base::Env& e) {
         return EnvText(e, "WORKER_REGISTRY_URL", kDefaultWorkerRegistryURL);
       },
       [](Config& c, const std::string& v) {
         c.worker_registry_url = v;
         return base::Ok();
       },
       "base URL worker releases are downloaded from"},
      {"tuner-hosts", false, [](const base::Env& e) { return e.Get("TUNER_HOSTS"); },
       [](Config& c, const std::string& v) -> base::Status {
         // The list is checked while it is stored, so a bad entry in TUNER_HOSTS makes loading
         // fail even when no flag is given.
         auto hosts = media::session::TunerHosts(v);
         if (!hosts) return std::unexpected(hosts.error());
         c.tuner_hosts = std::move(*hosts);
         return base::Ok();
       },
       "tuner hosts, comma separated, lent to the farm although they are neither on this "
       "computer nor on the local network"},
      {"recordings-folder", false, [](const base::Env& e) { return e.Get("RECORDINGS_FOLDER"); },
       [](Config& c, const std::string& v) {
         c.recordings_folder = std::string(base::text::TrimSpace(v));
         return base::Ok();
       },
       "folder, as the farm's workers see it, that the clients' recordings are written to; "
       "empty refuses record sessions"},
      {"auto-scan-poll-interval", false,
       [](const base::Env& e) { return EnvText(e, "AUTO_SCAN_POLL_INTERVAL", "1m0s"); },
       [](Config& c, const std::string& v) -> base::Status {
         // The text from the environment arrives here unchecked, so "soon" in the variable is
         // refused just as it is in the flag.
         auto d = ParseAutoScanPollInterval(v);
         if (!d) return std::unexpected(d.error());
         c.auto_scan_poll_interval = *d;
         return base::Ok();
       },
       "how often to check which libraries are due for an automatic scan"},
      {"vmaf-sample-runs", false,
       [](const base::Env& e) {
         // The variable is parsed and printed again before the setter sees it: "+5" becomes "5",
         // and unreadable text becomes "3".
         return std::to_string(EnvInt<int>(e, "VMAF_SAMPLE_RUNS", kDefaultVMAFSampleRuns));
       },
       [](Config& c, const std::string& v) -> base::Status {
         // A negative number passes here; LoadArgs refuses it once everything is read, whichever
         // source it came from.
         auto n = IntText<int>(v);
         if (!n)
           return base::Errorf("invalid value {} for flag -vmaf-sample-runs: parse error",
                               base::Quote(v));
         c.vmaf_sample_runs = *n;
         return base::Ok();
       },
       "runs per workflow run to score with VMAF (0 disables)"},
      {"min-disk-free", false,
       [](const base::Env& e) {
         return std::to_string(EnvInt<int64_t>(e, "MIN_DISK_FREE", kDefaultMinDiskFree));
       },
       [](Config& c, const std::string& v) -> base::Status {
         auto n = IntText<int64_t>(v);
         if (!n)
           return base::Errorf("invalid value {} for flag -min-disk-free: parse error",
                               base::Quote(v));
         c.min_disk_free = *n;
         return base::Ok();
       },
       "bytes a worker's work directory must have free before it is given work"},
      {"require-client-credentials", true,
       [](const base::Env& e) {
         // Always yields one of two words BoolText knows, so the default of a switch cannot fail
         // in its setter.
         return EnvBool(e, "REQUIRE_CLIENT_CREDENTIALS", false) ? "true" : "false";
       },
       [](Config& c, const std::string& v) -> base::Status {
         auto b = BoolText(v);
         if (!b)
           return base::Errorf(
               "invalid boolean value {} for -require-client-credentials: parse error",
               base::Quote(v));
         c.require_client_credentials = *b;
         return base::Ok();
       },
       "refuse unsigned changes to any client's workflows, also before the client has joined"},
      {"metrics-addr", false, [](const base::Env& e) { return e.Get("METRICS_ADDR"); },
       [](Config& c, const std::string& v) {
         c.metrics_addr = v;
         return base::Ok();
       },
       "address for a separate listener that serves /metrics in Prometheus text format; empty "
       "turns it off"},
      {"insecure-plain-http", true,
       [](const base::Env& e) {
         return EnvBool(e, "INSECURE_PLAIN_HTTP", false) ? "true" : "false";
       },
       [](Config& c, const std::string& v) -> base::Status {
         auto b = BoolText(v);
         if (!b)
           return base::Errorf("invalid boolean value {} for -insecure-plain-http: parse error",
                               base::Quote(v));
         c.insecure_plain_http = *b;
         return base::Ok();
       },
       "serve plain HTTP instead of TLS on an address that is not loopback; tokens and join keys "
       "then cross the network readable"},
  };
  return kFlags;
}

// Names match exactly, including case; null means there is no such flag.
const Flag* Find(std::string_view name) {
  for (const Flag& f : Flags()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

base::Result<Config> Parse(const std::vector<std::string>& args, const base::Env& env) {
  Config c;
  // Every default is set before any argument is read, so a flag wins over its variable and the
  // last of several repeated flags wins.
  for (const Flag& f : Flags()) {
    if (auto st = f.set(c, f.fallback(env)); !st) {
      // A default that does not parse (only the poll interval's text can) is reported as the
      // value it is.
      return std::unexpected(st.error());
    }
  }
  // Looks at whether the variable has any text, not at its value, since the Config alone cannot
  // tell a chosen "off" from the built-in one.
  bool credentials_named = !env.Get("REQUIRE_CLIENT_CREDENTIALS").empty();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // The first word that is not a flag, a lone "-" included, ends the reading, as "--" does; the
    // words after it are not looked at.
    if (a.size() < 2 || a[0] != '-') break;
    // One dash and two mean the same: "-addr" and "--addr" both give the name "addr".
    size_t dashes = a[1] == '-' ? 2 : 1;
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Errorf("bad flag syntax: {}", a);
    }
    // Kept apart from empty text: "-metrics-addr=" sets an empty value, while "-metrics-addr"
    // takes the next word.
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Comes before the lookup because the table has no help flag. Arguments are handled left to
    // right, so a bad flag before -h is reported instead.
    if (name == "help" || name == "h") return std::unexpected(base::Error(ErrHelp));
    const Flag* f = Find(name);
    if (!f) return base::Errorf("flag provided but not defined: -{}", name);
    if (!value) {
      // A switch takes a value only after "=". The next word is left alone, so a switch can be
      // followed directly by another flag.
      if (f->is_bool) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
        // The next word is taken as it is, even with a leading dash, and the increment keeps the
        // loop from reading it again as a flag.
        value = args[++i];
      }
    }
    if (auto st = f->set(c, *value); !st) return std::unexpected(st.error());
    if (name == "require-client-credentials") credentials_named = true;
  }
  // Worked out after all flags are read, because a later flag can undo the variable: "false" in
  // the environment with the bare flag ends as on, and nothing is reported.
  c.client_credentials_off_ignored = credentials_named && !c.require_client_credentials;
  return c;
}

}  // namespace

base::Result<base::Duration> ParseAutoScanPollInterval(std::string_view text) {
  auto d = base::ParseDuration(text);
  // Zero is refused along with negative durations and text that does not parse.
  if (!d || d->count() <= 0) {
    return base::Errorf(
        "AUTO_SCAN_POLL_INTERVAL must be a positive duration such as 30s or 5m, got {}",
        base::Quote(text));
  }
  return *d;
}

base::Result<Config> LoadArgs(const std::vector<std::string>& args, const base::Env& env) {
  auto c = Parse(args, env);
  if (!c) return c;
  // Must be noted before the lines below fill in an address, or a saved or default one would look
  // as if it had been given.
  c->database_fixed = !c->database_url.empty();
  if (c->database_url.empty()) {
    // Uses the data folder as the flags left it. A record that is there but unreadable stops the
    // start, so the coordinator does not quietly open the default database instead.
    auto saved = SavedDatabaseURL(c->data_dir);
    if (!saved) return std::unexpected(saved.error());
    c->database_url = *saved;
  }
  if (c->database_url.empty()) {
    // With "/d" as the data folder this gives "sqlite:/d/salverin.db".
    c->database_url = "sqlite:" + base::path::Join({c->data_dir, "salverin.db"});
  }
  if (c->vmaf_sample_runs < 0) return base::Errorf("VMAF_SAMPLE_RUNS must be zero or positive");
  return c;
}

std::string Usage(const base::Env& env) {
  std::string out = "Usage of salverin:\n";
  for (const Flag& f : Flags()) {
    out += "  -";
    out += f.name;
    if (!f.is_bool) out += " value";
    out += "\n    \t";
    out += f.help;
    // The secret variable is tested first, so a password in it never reaches the branch that
    // prints the default.
    if (f.secret_env && !env.Get(f.secret_env).empty()) {
      out += " (default from ";
      out += f.secret_env;
      out += ")";
    } else if (std::string d = f.fallback(env); !d.empty() && !(f.is_bool && d == "false")) {
      // A switch that is off shows no default, nor does a flag whose default is empty; other
      // values are quoted, such as (default ":9").
      out += " (default " + (f.is_bool ? d : base::Quote(d)) + ")";
    }
    out += "\n";
  }
  return out;
}

base::Result<std::string> SavedDatabaseURL(const std::string& data_dir) {
  std::string path = base::path::Join({data_dir, kDatabaseFile});
  auto text = base::fs::ReadFile(path);
  if (!text) {
    // No file is the normal state before any move, so it gives empty text and not an error.
    if (base::Is(text.error(), base::fs::ErrNotExist)) return std::string();
    return base::Wrapf(text.error(), "read {}", kDatabaseFile);
  }
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line checks.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    base::Error cause(doc.is_discarded() ? "not JSON" : "not a JSON object");
    return base::Wrapf(cause, "{} in {} is not valid", kDatabaseFile, data_dir);
  }
  auto it = doc.find("url");
  // A missing or null "url" counts as no record, the same as a missing file; any other type than
  // text is an error.
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Wrapf(base::Error("url is not a string"), "{} in {} is not valid", kDatabaseFile,
                       data_dir);
  }
  return it->get<std::string>();
}

// The mode keeps other users of the computer from reading the file, since the address may hold a
// password.
base::Status SaveDatabaseURL(const std::string& data_dir, const std::string& url) {
  nlohmann::json doc = {{"url", url}};
  return base::fs::WriteAtomic(base::path::Join({data_dir, kDatabaseFile}), base::JsonCompact(doc),
                               0600);
}

}  // namespace salverin::api::config
