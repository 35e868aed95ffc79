#include "kavrin/data/config/config.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "kavrin/data/config/urlparts.h"
#include "media/session/tuners.h"

namespace kavrin::config {
namespace {

// The range of the settings' indexing interval, in minutes (5 minutes to a week).
constexpr int64_t kMinIndexIntervalMinutes = 5;
constexpr int64_t kMaxIndexIntervalMinutes = 7 * 24 * 60;

std::string Or(const base::Env& env, std::string_view name, std::string_view fallback) {
  if (env.IsSet(name)) return env.Get(name);
  return std::string(fallback);
}

// The spatial-audio renderer installed with the program: "kavrin-spatial" beside the running
// executable when it is there, else the name alone, found on the program search path.
std::string SpatialRenderer() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string beside = base::path::Join(
        {base::path::Dir(std::string(buf, static_cast<size_t>(n))), "kavrin-spatial"});
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "kavrin-spatial";
}

std::string DatabaseFilePath(const std::string& data_dir) {
  return base::path::Join({data_dir, "database.json"});
}

std::string StoreDir(const base::Env& env, std::string_view variable, const std::string& data_dir,
                     std::initializer_list<std::string_view> names) {
  if (env.IsSet(variable)) return env.Get(variable);
  std::vector<std::string> parts{data_dir};
  for (auto n : names) parts.emplace_back(n);
  return base::path::Join(parts);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

int CountCertificates(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int n = 0;
  while (bio) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++n;
  }
  return n;
}

// Checks that a certificate and a key, both PEM, belong together.
base::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, BioFree> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<X509, X509Free> cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)
                                          : nullptr);
  if (!cert) return base::Error("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, BioFree> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return base::Error("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return base::Error("tls: private key does not match public key");
  }
  return base::Ok();
}

base::Result<std::optional<base::net::TLSOptions>> WorkerTLS(const base::Env& env,
                                                             const std::string& api_url) {
  if (!env.IsSet("TLS_CA_FILE")) return std::nullopt;
  std::string ca_file = env.Get("TLS_CA_FILE");
  auto roots = base::fs::ReadFile(ca_file);
  if (!roots) return roots.error();
  if (CountCertificates(*roots) == 0) return base::Errorf("no certificate in {}", ca_file);
  base::net::TLSOptions opts;
  opts.roots_pem = *roots;
  opts.min_version = base::net::TLSVersion::k12;
  opts.insecure_skip_verify = false;
  opts.server_name = env.Get("TLS_SERVER_NAME");
  if (opts.server_name.empty()) {
    // Without a name the peer would be checked against nothing: use the server's own host.
    if (auto u = internal::SplitURL(api_url)) opts.server_name = internal::HostOnly(u->host);
  }
  if (env.IsSet("TLS_CERT_FILE")) {
    auto cert = base::fs::ReadFile(env.Get("TLS_CERT_FILE"));
    if (!cert) return cert.error();
    auto key = base::fs::ReadFile(env.Get("TLS_KEY_FILE"));
    if (!key) return key.error();
    if (auto ok = CheckKeyPair(*cert, *key); !ok) return ok.error();
    opts.certificate = base::net::Certificate{*cert, *key};
  }
  return opts;
}

bool FileExists(const std::string& path) { return base::fs::Exists(path); }

std::string ChooseRunPath(ExistsFunc exists, const std::string& farm, const std::string& server) {
  if (exists(farm) || !exists(server)) return farm;
  return server;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

base::Result<std::string> DatabaseURL(const std::string& data_dir, const base::Env& env) {
  if (env.IsSet("DATABASE_URL")) return env.Get("DATABASE_URL");
  std::string path = DatabaseFilePath(data_dir);
  auto text = base::fs::ReadFile(path);
  if (text) {
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return base::Wrap(base::Error("invalid JSON"), path);
    if (!j.is_null() && !j.is_object()) {
      return base::Wrap(base::Error("json: the content is not an object"), path);
    }
    if (j.is_object()) {
      auto it = j.find("url");
      if (it != j.end() && !it->is_null() && !it->is_string()) {
        return base::Wrap(base::Error("json: the value of \"url\" is not a string"), path);
      }
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
  } else if (!base::Is(text.error(), base::fs::ErrNotExist)) {
    return text.error();
  }
  return "sqlite:" + base::path::Join({data_dir, "kavrin.db"});
}

base::Status SaveDatabaseURL(const std::string& data_dir, std::string_view url) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = std::string(url);
  return base::fs::WriteAtomic(DatabaseFilePath(data_dir), base::JsonCompact(j), 0600);
}

std::string DatabaseLabel(std::string_view url) {
  if (url.starts_with("sqlite:")) {
    std::string_view rest = url.substr(7);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    return std::string(rest);
  }
  auto u = internal::SplitURL(url);
  if (!u || u->host.empty()) return "a Postgres server";
  std::string path = u->path;
  if (auto unescaped = base::url::PathUnescape(path)) path = *unescaped;
  return "Postgres at " + u->host + path;
}

base::Result<API> LoadAPI(const base::Env& env) {
  API a;
  a.addr = Or(env, "ADDR", ":8080");
  a.data_dir = Or(env, "DATA_DIR", ".");
  a.tmdb_api_key = env.Get("TMDB_API_KEY");
  a.open_subtitles_key = env.Get("OPENSUBTITLES_API_KEY");
  a.worker_token = env.Get("WORKER_TOKEN");
  a.image_cache_dir = env.Get("IMAGE_CACHE_DIR");
  a.subtitle_cache_dir = Or(env, "SUBTITLE_CACHE_DIR", "/var/cache/kavrin/subtitles");
  a.preview_cache_dir = Or(env, "PREVIEW_CACHE_DIR", "/var/cache/kavrin/previews");
  a.salverin_api_url = env.Get("SALVERIN_API_URL");
  a.salverin_web_url = internal::TrimTrailingSlashes(env.Get("SALVERIN_WEB_URL"));
  a.salverin_builtin = env.Get("SALVERIN_BUILTIN") == "1";
  a.media_root = Or(env, "MEDIA_ROOT", "/media");
  a.salverin_credential_dir = FarmClientCredentialDir(env, a.data_dir);
  a.salverin_link_addr = Or(env, "SALVERIN_LINK_ADDR", ":34201");
  a.salverin_link_addr_set = env.IsSet("SALVERIN_LINK_ADDR");
  a.salverin_link_url = internal::TrimTrailingSlashes(env.Get("SALVERIN_LINK_URL"));
  a.playback_engine = Or(env, "PLAYBACK_ENGINE", "kavrin");
  a.web_url = internal::TrimTrailingSlashes(env.Get("KAVRIN_WEB_URL"));
  a.server_cert_file = env.Get("SERVER_CERT_FILE");
  a.server_key_file = env.Get("SERVER_KEY_FILE");

  a.database_fixed = env.IsSet("DATABASE_URL");
  auto db = DatabaseURL(a.data_dir, env);
  if (!db) return db.error();
  a.database_url = *db;

  if (a.worker_token.empty()) return base::Error("WORKER_TOKEN is required");

  auto share = sharepath::Parse(env.Get("SALVERIN_SHARE_MAP"));
  if (!share) return base::Wrap(share.error(), "SALVERIN_SHARE_MAP");
  a.salverin_share = *share;

  auto interval = base::ParseDuration(Or(env, "INDEX_INTERVAL", "6h"));
  if (!interval) return base::Wrap(interval.error(), "INDEX_INTERVAL");
  // The interval becomes the settings' default indexing interval in whole minutes, which must
  // lie between 5 minutes and a week; refuse it here rather than fail the start later.
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*interval).count();
  if (minutes < kMinIndexIntervalMinutes || minutes > kMaxIndexIntervalMinutes) {
    return base::Errorf("INDEX_INTERVAL must be between 5m and 168h, not {}",
                        base::Quote(Or(env, "INDEX_INTERVAL", "6h")));
  }
  a.index_interval = *interval;
  return a;
}

base::Result<Worker> LoadWorker(const base::Env& env, ExistsFunc exists) {
  if (exists == nullptr) exists = FileExists;
  Worker w;
  w.api_url = internal::TrimTrailingSlashes(env.Get("API_URL"));
  w.token = env.Get("WORKER_TOKEN");
  w.name = env.IsSet("WORKER_NAME") ? env.Get("WORKER_NAME") : HostName();
  w.media_root = Or(env, "MEDIA_ROOT", "/media");
  w.work_dir = Or(env, "WORK_DIR", "/var/lib/kavrin/hls");
  w.ffmpeg_bin = Or(env, "FFMPEG_BIN", "ffmpeg");
  w.ffprobe_bin = Or(env, "FFPROBE_BIN", "ffprobe");
  w.spatial_bin = env.IsSet("SPATIAL_BIN") ? env.Get("SPATIAL_BIN") : SpatialRenderer();
  w.video_encoder = Or(env, "VIDEO_ENCODER", "auto");
  w.vaapi_device = Or(env, "VAAPI_DEVICE", "/dev/dri/renderD128");
  std::string urls = env.Get("HDHOMERUN_URLS");
  size_t i = 0;
  while (i <= urls.size() && !urls.empty()) {
    size_t j = urls.find(',', i);
    if (j == std::string::npos) j = urls.size();
    std::string entry = internal::TrimTrailingSlashes(
        base::text::TrimSpace(std::string_view(urls).substr(i, j - i)));
    if (!entry.empty()) w.hdhomerun.push_back(entry);
    i = j + 1;
  }
  auto hosts = salverin::media::session::TunerHosts(env.Get("TUNER_HOSTS"));
  if (!hosts) return hosts.error();
  w.tuner_hosts = std::move(*hosts);
  w.playback_signal = env.IsSet("PLAYBACK_SIGNAL")
                          ? env.Get("PLAYBACK_SIGNAL")
                          : ChooseRunPath(exists, "/run/salverin/playback", "/run/kavrin/playback");
  w.slots_dir = env.IsSet("SLOTS_DIR")
                    ? env.Get("SLOTS_DIR")
                    : ChooseRunPath(exists, "/run/salverin/slots", "/run/kavrin/slots");
  w.slots_config = Or(env, "SLOTS_CONFIG", "/etc/kavrin/slots.json");

  if (!env.IsSet("API_URL")) return base::Error("API_URL is required");
  auto tls = WorkerTLS(env, w.api_url);
  if (!tls) return tls.error();
  w.tls = std::move(*tls);
  if (w.token.empty() && !(w.tls && w.tls->certificate)) {
    return base::Error("WORKER_TOKEN is required");
  }
  return w;
}

void to_json(nlohmann::ordered_json& j, const StorePath& p) {
  j = nlohmann::ordered_json::object();
  j["kind"] = p.kind;
  j["label"] = p.label;
  j["path"] = p.path;
  j["variable"] = p.variable;
  j["set"] = p.set;
}

void to_json(nlohmann::json& j, const StorePath& p) {
  nlohmann::ordered_json o;
  to_json(o, p);
  j = nlohmann::json::parse(o.dump());
}

base::Result<std::vector<StorePath>> StorePaths(const std::string& data_dir, const base::Env& env) {
  auto db = DatabaseURL(data_dir, env);
  if (!db) return db.error();
  std::vector<StorePath> rows;
  rows.push_back(
      {"database", "Database", DatabaseLabel(*db), "DATABASE_URL", env.IsSet("DATABASE_URL")});
  rows.push_back({"settings", "Settings", data_dir, "DATA_DIR", true});
  struct Folder {
    const char* kind;
    const char* label;
    const char* variable;
    std::initializer_list<std::string_view> names;
  };
  const Folder folders[] = {
      {"images", "Image cache", "IMAGE_CACHE_DIR", {"cache", "images"}},
      {"previews", "Generated-file cache", "PREVIEW_CACHE_DIR", {"cache", "previews"}},
      {"subtitles", "Subtitle cache", "SUBTITLE_CACHE_DIR", {"cache", "subtitles"}},
      {"work", "Temporary work", "WORK_DIR", {"work"}},
      {"logs", "Logs", "LOG_DIR", {"logs"}},
  };
  for (const Folder& f : folders) {
    std::string fallback = StoreDir(base::MapEnv(), f.variable, data_dir, f.names);
    std::string path = StoreDir(env, f.variable, data_dir, f.names);
    bool moved = env.IsSet(f.variable) && base::path::Clean(path) != fallback;
    rows.push_back({f.kind, f.label, path, f.variable, moved});
  }
  return rows;
}

std::string ImageCacheDir(const std::string& data_dir, const base::Env& env) {
  return StoreDir(env, "IMAGE_CACHE_DIR", data_dir, {"cache", "images"});
}
std::string PreviewCacheDir(const std::string& data_dir, const base::Env& env) {
  return StoreDir(env, "PREVIEW_CACHE_DIR", data_dir, {"cache", "previews"});
}
std::string SubtitleCacheDir(const std::string& data_dir, const base::Env& env) {
  return StoreDir(env, "SUBTITLE_CACHE_DIR", data_dir, {"cache", "subtitles"});
}
std::string WorkDir(const std::string& data_dir, const base::Env& env) {
  return StoreDir(env, "WORK_DIR", data_dir, {"work"});
}
std::string LogDir(const std::string& data_dir, const base::Env& env) {
  return StoreDir(env, "LOG_DIR", data_dir, {"logs"});
}

std::string FarmClientCredentialDir(const base::Env& env, const std::string& data_dir) {
  return Or(env, "SALVERIN_CREDENTIAL_DIR", base::path::Join({data_dir, "salverin-client"}));
}

std::string FarmAdminCredentialDir(const std::string& data_dir) {
  return base::path::Join({data_dir, "salverin-admin"});
}

}  // namespace kavrin::config
