#include "kavrin/data/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing.h"

namespace kavrin::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("config-api") {}
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name, std::ios::binary) << text;
  }
};

TEST(LoadAPITest, EmptyEnvironment) {
  base::MapEnv env;
  EXPECT_EQ(*DatabaseURL(".", env), "sqlite:kavrin.db");
  auto a = LoadAPI(env);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "WORKER_TOKEN is required");
}

TEST(LoadAPITest, DefaultsAndValues) {
  TempDir dir;
  base::MapEnv env({{"DATA_DIR", dir.Path()},
                    {"WORKER_TOKEN", "tok"},
                    {"SALVERIN_WEB_URL", "http://farm/ui//"},
                    {"KAVRIN_WEB_URL", "https://tv.example/"},
                    {"SALVERIN_BUILTIN", "yes"},
                    {"DATABASE_URL", ""},
                    {"SALVERIN_SHARE_MAP", "/Volumes/Media=/mnt/media"}});
  auto a = LoadAPI(env);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->addr, ":8080");
  EXPECT_EQ(a->database_url, "sqlite:" + dir.Path() + "/kavrin.db");
  EXPECT_FALSE(a->database_fixed);
  EXPECT_EQ(a->index_interval, std::chrono::hours(6));
  EXPECT_EQ(a->subtitle_cache_dir, "/var/cache/kavrin/subtitles");
  EXPECT_EQ(a->preview_cache_dir, "/var/cache/kavrin/previews");
  EXPECT_EQ(a->image_cache_dir, "");
  EXPECT_EQ(a->salverin_web_url, "http://farm/ui");
  EXPECT_EQ(a->web_url, "https://tv.example");
  EXPECT_FALSE(a->salverin_builtin);
  EXPECT_EQ(a->salverin_share, (sharepath::Map{"/Volumes/Media", "/mnt/media"}));
  EXPECT_EQ(a->media_root, "/media");
  EXPECT_EQ(a->salverin_credential_dir, dir.Path() + "/salverin-client");
  EXPECT_EQ(a->salverin_link_addr, ":34201");
  EXPECT_EQ(a->playback_engine, "kavrin");

  env.Set("SALVERIN_BUILTIN", "1");
  env.Set("INDEX_INTERVAL", "90m");
  env.Set("DATABASE_URL", "postgres://u:p@h/db");
  a = LoadAPI(env);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->salverin_builtin);
  EXPECT_EQ(a->index_interval, std::chrono::minutes(90));
  EXPECT_TRUE(a->database_fixed);
  EXPECT_EQ(a->database_url, "postgres://u:p@h/db");

  env.Set("INDEX_INTERVAL", "often");
  a = LoadAPI(env);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("INDEX_INTERVAL: ")) << a.error().Message();

  // The interval must make a valid default for the settings: whole minutes from 5 to 10080.
  struct Case {
    const char* value;
    bool ok;
  } intervals[] = {
      {"5m", true},   {"4m59s", false},  {"90s", false},  {"0s", false},   {"-10m", false},
      {"168h", true}, {"168h59s", true}, {"169h", false}, {"5m59s", true},
  };
  for (const auto& c : intervals) {
    env.Set("INDEX_INTERVAL", c.value);
    a = LoadAPI(env);
    EXPECT_EQ(static_cast<bool>(a), c.ok) << c.value;
    if (!c.ok && !a) {
      EXPECT_EQ(a.error().Message(),
                "INDEX_INTERVAL must be between 5m and 168h, not \"" + std::string(c.value) + "\"");
    }
  }

  env.Set("INDEX_INTERVAL", "6h");
  env.Set("SALVERIN_SHARE_MAP", "/only");
  a = LoadAPI(env);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("SALVERIN_SHARE_MAP: invalid share mapping: "));
}

TEST(DatabaseURLTest, File) {
  TempDir dir;
  base::MapEnv env;
  ASSERT_TRUE(SaveDatabaseURL(dir.Path(), "postgres://u:p@h:5432/db"));
  std::ifstream in(dir / "database.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), R"({"url":"postgres://u:p@h:5432/db"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "database.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*DatabaseURL(dir.Path(), env), "postgres://u:p@h:5432/db");

  dir.Write("database.json", R"({"url":""})");
  EXPECT_EQ(*DatabaseURL(dir.Path(), env), "sqlite:" + dir.Path() + "/kavrin.db");
  dir.Write("database.json", "{");
  auto bad = DatabaseURL(dir.Path(), env);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with((dir / "database.json") + ": "));
  env.Set("DATABASE_URL", "sqlite:/x.db");
  EXPECT_EQ(*DatabaseURL(dir.Path(), env), "sqlite:/x.db");
}

TEST(DatabaseLabelTest, NeverShowsCredentials) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"sqlite:kavrin.db", "kavrin.db"},
      {"sqlite:///var/lib/kavrin.db", "/var/lib/kavrin.db"},
      {"postgres://u:p@h:5432/db", "Postgres at h:5432/db"},
      {"postgresql://user:p%40ss@db.lan/kavrin?sslmode=disable&password=x",
       "Postgres at db.lan/kavrin"},
      {"postgres://u:p@/db?host=/tmp", "a Postgres server"},
      {"host=h user=u password=secret dbname=db", "a Postgres server"},
      {"postgres://u:pa/ss@h/db", "a Postgres server"},
  };
  for (const auto& c : cases) {
    std::string got = DatabaseLabel(c.url);
    EXPECT_EQ(got, c.want) << c.url;
    EXPECT_EQ(got.find("ss"), std::string::npos) << c.url;
  }
}

TEST(StorePathsTest, Rows) {
  TempDir dir;
  base::MapEnv env({{"DATA_DIR", dir.Path()},
                    {"DATABASE_URL", "postgres://u:p@h:5432/db"},
                    {"IMAGE_CACHE_DIR", dir.Path() + "/cache//images/"},
                    {"WORK_DIR", "/scratch/work/"},
                    {"LOG_DIR", ""}});
  auto rows = StorePaths(dir.Path(), env);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<StorePath> want = {
      {"database", "Database", "Postgres at h:5432/db", "DATABASE_URL", true},
      {"settings", "Settings", dir.Path(), "DATA_DIR", true},
      {"images", "Image cache", dir.Path() + "/cache//images/", "IMAGE_CACHE_DIR", false},
      {"previews", "Generated-file cache", dir.Path() + "/cache/previews", "PREVIEW_CACHE_DIR",
       false},
      {"subtitles", "Subtitle cache", dir.Path() + "/cache/subtitles", "SUBTITLE_CACHE_DIR", false},
      {"work", "Temporary work", "/scratch/work/", "WORK_DIR", true},
      {"logs", "Logs", dir.Path() + "/logs", "LOG_DIR", false},
  };
  EXPECT_EQ(*rows, want);

  nlohmann::ordered_json j = (*rows)[0];
  EXPECT_EQ(j.dump(), R"({"kind":"database","label":"Database","path":"Postgres at h:5432/db",)"
                      R"("variable":"DATABASE_URL","set":true})");

  auto plain = StorePaths(".", base::MapEnv());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].path, "kavrin.db");
  EXPECT_FALSE((*plain)[0].set);
  EXPECT_EQ((*plain)[2].path, "cache/images");
  EXPECT_EQ(WorkDir(dir.Path(), base::MapEnv()), dir.Path() + "/work");
  EXPECT_EQ(LogDir(dir.Path(), base::MapEnv(std::map<std::string, std::string>{{"LOG_DIR", "/l"}})),
            "/l");
}

TEST(LoadWorkerTest, Basics) {
  auto none = [](const std::string&) { return false; };
  auto server_paths = [](const std::string& p) { return p.starts_with("/run/kavrin/"); };
  base::MapEnv env;
  auto w = LoadWorker(env, none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "API_URL is required");

  env.Set("API_URL", "http://server:34200//");
  w = LoadWorker(env, none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "WORKER_TOKEN is required");

  env.Set("WORKER_TOKEN", "t");
  env.Set("HDHOMERUN_URLS", "http://10.0.0.5/, http://10.0.0.6 ,");
  env.Set("TUNER_HOSTS", "tuner two");
  w = LoadWorker(env, none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "TUNER_HOSTS: tuner address \"tuner two\" is not a host or http URL");
  env.Set("TUNER_HOSTS", "Tuner.Example.com, 203.0.113.7");
  w = LoadWorker(env, none);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->api_url, "http://server:34200");
  EXPECT_EQ(w->hdhomerun, (std::vector<std::string>{"http://10.0.0.5", "http://10.0.0.6"}));
  EXPECT_EQ(w->tuner_hosts, (std::vector<std::string>{"tuner.example.com", "203.0.113.7"}));
  EXPECT_EQ(w->playback_signal, "/run/salverin/playback");
  EXPECT_EQ(w->slots_dir, "/run/salverin/slots");
  EXPECT_EQ(w->work_dir, "/var/lib/kavrin/hls");
  EXPECT_FALSE(w->tls.has_value());
  EXPECT_FALSE(w->name.empty());

  w = LoadWorker(env, server_paths);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->playback_signal, "/run/kavrin/playback");
  EXPECT_EQ(w->slots_dir, "/run/kavrin/slots");
  env.Set("SLOTS_DIR", "/s");
  EXPECT_EQ(LoadWorker(env, server_paths)->slots_dir, "/s");
}

// A self-signed certificate and its key, made by openssl on the fly.
bool MakeCert(const TempDir& dir) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=server -days 1 -keyout " +
      (dir / "key.pem") + " -out " + (dir / "cert.pem") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(LoadWorkerTest, TLS) {
  TempDir dir;
  if (!MakeCert(dir)) GTEST_SKIP() << "the openssl program is needed to make a certificate";
  auto none = [](const std::string&) { return false; };
  base::MapEnv env({{"API_URL", "https://kavrin.lan:34200/"},
                    {"TLS_CA_FILE", dir / "cert.pem"},
                    {"TLS_CERT_FILE", dir / "cert.pem"},
                    {"TLS_KEY_FILE", dir / "key.pem"}});
  auto w = LoadWorker(env, none);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(w->tls.has_value());
  EXPECT_EQ(w->tls->server_name, "kavrin.lan");
  EXPECT_FALSE(w->tls->insecure_skip_verify);
  EXPECT_EQ(w->tls->min_version, base::net::TLSVersion::k12);
  EXPECT_TRUE(w->tls->certificate.has_value());

  env.Set("TLS_SERVER_NAME", "other.name");
  EXPECT_EQ(LoadWorker(env, none)->tls->server_name, "other.name");

  env.Unset("TLS_CA_FILE");
  w = LoadWorker(env, none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "WORKER_TOKEN is required");

  dir.Write("empty.pem", "nothing here\n");
  env.Set("TLS_CA_FILE", dir / "empty.pem");
  w = LoadWorker(env, none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "no certificate in " + (dir / "empty.pem"));

  env.Set("TLS_CA_FILE", dir / "missing.pem");
  EXPECT_FALSE(LoadWorker(env, none));
}

}  // namespace
}  // namespace kavrin::config
