/*
 * Builds the worker's configuration in layers. Load first fills each optioned field from its
 * environment variable or default, then gives Parse a table of pointers to those same fields, so
 * an option on the command line simply overwrites what was there. Settings without an option are
 * read from the environment after parsing succeeded. A parse error or help request ends Load
 * early, with the option summary appended to the caller's diagnostics. TLS runs later on the
 * finished Config and reads the named files anew on each call.
 */
#include "salverin/worker/config/config.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/fs.h"
#include "base/net/net.h"

namespace salverin::worker::config {

namespace {

// One option of the command line.
struct Flag {
  std::string name;
  std::string usage;
  bool is_bool = false;
  // Where the parsed value goes. Parse dereferences flag when is_bool is set and text otherwise,
  // without a null check, so the matching pointer must be set.
  std::string* text = nullptr;
  bool* flag = nullptr;
  std::string default_text;  // for the summary
};

// Lists the options by name, sorting pointers so that the table itself keeps its order. Booleans
// show neither a value type nor a default, and an empty default is left out.
std::string Summary(const std::vector<Flag>& flags) {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of worker:\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->is_bool) out += " string";
    out += "\n    \t" + f->usage;
    if (!f->is_bool && !f->default_text.empty()) {
      out += fmt::format(" (default \"{}\")", f->default_text);
    }
    out += "\n";
  }
  return out;
}

// Accepts exactly these spellings, so "yes" or "tRUE" is an error. Parse reports that error to the
// user, while EnvBool turns it into false.
base::Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return base::Errorf("parse error");
}

// Parses the options the way the flag parsers of command-line tools do: "-name value",
// "--name=value", booleans alone or with "=true"/"=false"; parsing stops at "--" or at the first
// argument that is not an option.
base::Status Parse(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  // The map holds pointers into flags, which outlives it. std::less<> lets find take a string_view
  // without building a string.
  std::map<std::string, const Flag*, std::less<>> by_name;
  for (const auto& f : flags) by_name[f.name] = &f;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    // An empty argument, a lone "-" or a plain word ends parsing with success; whatever follows is
    // left unread.
    if (a.size() < 2 || a[0] != '-') return {};
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return {};  // "--" ends the options
    std::string_view body = a.substr(static_cast<size_t>(dashes));
    // Rejects "---x", "-=x" and "--=x", which have dashes but no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Errorf("bad flag syntax: {}", a);
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      // Checked only after the table lookup failed, so an option declared as "h" or "help" would
      // take precedence.
      if (name == "help" || name == "h") return ErrHelp.ToError();
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    const Flag& f = *it->second;
    if (f.is_bool) {
      // A boolean does not take the next argument: "--debug false" sets debug to true, and "false"
      // then ends parsing as a plain word.
      if (!value) {
        *f.flag = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b)
        return base::Errorf("invalid boolean value \"{}\" for -{}: parse error", *value, name);
      *f.flag = *b;
      continue;
    }
    if (!value) {
      // A text option takes the next argument whatever it looks like, even one with a leading
      // dash; the increment keeps the loop from reading it again as an option.
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      value = args[++i];
    }
    *f.text = std::string(*value);
  }
  return {};
}

// An empty variable counts as unset, so a default cannot be blanked through the environment, only
// by an option with an empty value.
std::string EnvOr(const base::Env& env, std::string_view name, std::string fallback) {
  std::string v = env.Get(name);
  return v.empty() ? fallback : v;
}

}  // namespace

std::string FirstExisting(const std::string& first, const std::string& second) {
  if (base::fs::Exists(first) || !base::fs::Exists(second)) return first;
  return second;
}

bool EnvBool(std::string_view value) {
  // The first test says only that the text parsed; the second is the value itself. "0" parses and
  // is still false.
  auto b = ParseBool(value);
  return b && *b;
}

base::Result<Config> Load(const std::vector<std::string>& args, const base::Env& env,
                          std::string* diagnostics) {
  Config c;
  c.api_url = EnvOr(env, "API_URL", std::string(kDefaultAPIURL));
  c.ffmpeg_bin = EnvOr(env, "FFMPEG_BIN", "ffmpeg");
  c.ffprobe_bin = EnvOr(env, "FFPROBE_BIN", "ffprobe");
  c.vmaf_ffmpeg_bin = EnvOr(env, "VMAF_FFMPEG_BIN", "");
  c.tesseract_bin = EnvOr(env, "TESSERACT_BIN", "tesseract");
  c.playback_signal = EnvOr(env, "PLAYBACK_SIGNAL", "");
  // The fallback argument is evaluated before EnvOr runs, so both paths are looked up on disk even
  // when SLOTS_DIR is set.
  c.slots_dir = EnvOr(env, "SLOTS_DIR", FirstExisting("/run/salverin/slots", "/run/kavrin/slots"));
  c.slots_config = EnvOr(env, "SLOTS_CONFIG",
                         FirstExisting("/etc/salverin/slots.json", "/etc/kavrin/slots.json"));
  c.log_level = EnvOr(env, "LOG_LEVEL", "info");
  c.log_file = EnvOr(env, "LOG_FILE", "");
  c.session_dir = EnvOr(env, "SESSION_DIR", "");
  c.work_dir = EnvOr(env, "WORK_DIR", "");
  c.pki_dir = EnvOr(env, "PKI_DIR", "");
  c.staged_dir = EnvOr(env, "STAGED_DIR", "");
  c.self_update_disabled = EnvBool(env.Get("SELFUPDATE_DISABLED"));

  // Copies the field as it stands now, after the environment was applied, as the default for the
  // summary: with LOG_LEVEL=warn the help text shows (default "warn"). The table must therefore be
  // built after the assignments above and before Parse changes the fields.
  auto text = [](std::string name, std::string* field, std::string usage) {
    return Flag{std::move(name), std::move(usage), false, field, nullptr, *field};
  };
  std::vector<Flag> flags = {
      text("api-url", &c.api_url, "api base URL"),
      text("ffmpeg", &c.ffmpeg_bin, "ffmpeg binary path"),
      text("ffprobe", &c.ffprobe_bin, "ffprobe binary path"),
      text("vmaf-ffmpeg", &c.vmaf_ffmpeg_bin,
           "libvmaf-enabled ffmpeg binary path; enables VMAF scoring"),
      text("tesseract", &c.tesseract_bin,
           "tesseract binary path; with at least one language installed the worker reads "
           "image-based subtitles"),
      text("playback-signal", &c.playback_signal,
           "file this worker refreshes while its sessions have viewers, so other media services "
           "on this host yield to them"),
      text("slots-dir", &c.slots_dir,
           "host slot ledger shared with other media services on this host"),
      text("slots-config", &c.slots_config,
           "host slot capacities; when missing, encodes don't use the ledger"),
      text("log-level", &c.log_level, "log level (debug|info|warn|error)"),
      text("log-file", &c.log_file, "append logs to this file instead of stderr"),
      Flag{"debug", "set log level to debug", true, nullptr, &c.debug, ""},
      text("session-dir", &c.session_dir,
           "cache directory for sessions served to linked clients (default: <work dir>/sessions)"),
      text("work-dir", &c.work_dir, "scratch directory for temp files (default: OS temp dir)"),
      text("pki-dir", &c.pki_dir,
           "directory holding the certificate from salverin join; API calls are signed with it"),
      text("staged-dir", &c.staged_dir,
           "directory to stage a downloaded self-update binary in (default: <OS temp "
           "dir>/salverin-staged)"),
      Flag{"selfupdate-disabled",
           "disable self-update; meant for environments where nothing consumes a staged update, "
           "such as a Docker container",
           true, nullptr, &c.self_update_disabled, ""},
  };
  // Options ahead of the faulty one have already been written into c, but c is dropped with the
  // error.
  if (auto st = Parse(flags, args); !st) {
    // Help is an error for the caller too, but prints only the summary, without a message line
    // before it.
    if (!base::Is(st.error(), ErrHelp)) *diagnostics += st.error().Message() + "\n";
    *diagnostics += Summary(flags);
    return st.error();
  }

  // These have no option, so the environment alone decides them, and they have no built-in
  // default.
  c.vaapi_device = env.Get("VAAPI_DEVICE");
  c.qsv_device = env.Get("QSV_DEVICE");
  c.tls_ca_file = env.Get("TLS_CA_FILE");
  c.tls_cert_file = env.Get("TLS_CERT_FILE");
  c.tls_key_file = env.Get("TLS_KEY_FILE");
  c.tls_server_name = env.Get("TLS_SERVER_NAME");

  // The array fixes the order of the warnings. They don't make Load fail, and a parse error
  // returns before they are reached.
  for (const char* retired : {"HW_ACCEL", "CONCURRENCY", "MEDIA_ROOTS", "WORKER_ID"}) {
    if (env.IsSet(retired)) {
      *diagnostics += fmt::format(
          "WARN: env var {} is no longer used; configure via the UI instead\n", retired);
    }
  }
  // EnvOr has already replaced an empty API_URL with the default, so only an option with an empty
  // value gets here.
  if (c.api_url.empty()) return base::Errorf("API_URL is required");
  return c;
}

base::Result<std::shared_ptr<const base::net::TLSConfig>> Config::TLS() const {
  // Without a CA file the result is a success holding a null pointer, and the certificate, key and
  // server name settings are not looked at.
  if (tls_ca_file.empty()) return std::shared_ptr<const base::net::TLSConfig>();
  auto data = base::fs::ReadFile(tls_ca_file);
  if (!data) return data.error();

  // Only the certificates of the file go into the trust pool.
  std::string roots;
  // This BIO reads from data without copying it, so data must stay alive and unchanged until
  // BIO_free.
  BIO* in = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  BIO* out = BIO_new(BIO_s_mem());
  int n = 0;
  // PEM_read_bio_X509 passes over blocks of other kinds, so a private key in the same file is not
  // copied into the pool. Each certificate returned belongs to this loop and is freed here.
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    PEM_write_bio_X509(out, cert);
    X509_free(cert);
    n++;
  }
  // p points into memory owned by out, so the text has to be copied into roots before out is
  // freed.
  char* p = nullptr;
  long len = BIO_get_mem_data(out, &p);
  if (len > 0) roots.assign(p, static_cast<size_t>(len));
  BIO_free(in);
  BIO_free(out);
  ERR_clear_error();  // the read that found no further certificate left its reason behind
  // Tested after the clean-up, so this error path leaks neither BIO.
  if (n == 0) return base::Errorf("no certificate in {}", tls_ca_file);

  base::net::TLSOptions opts;
  opts.roots_pem = std::move(roots);
  opts.server_name = tls_server_name;
  opts.min_version = base::net::TLSVersion::k12;
  // The certificate file decides: a key file named alone is ignored, while a named certificate
  // needs a readable key file as well.
  if (!tls_cert_file.empty()) {
    auto cert = base::fs::ReadFile(tls_cert_file);
    if (!cert) return cert.error();
    auto key = base::fs::ReadFile(tls_key_file);
    if (!key) return key.error();
    opts.certificate = base::net::Certificate{std::move(*cert), std::move(*key)};
  }
  auto cfg = base::net::TLSConfig::NewClient(std::move(opts));
  if (!cfg) return cfg.error();
  return *cfg;
}

}  // namespace salverin::worker::config
