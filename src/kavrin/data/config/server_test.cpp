/*
 * Checks how stored values, environment variables and the port argument combine into one resolved
 * record, and what bytes a save puts back on disk. Tests that touch the file work in a temporary
 * folder of their own and pass the environment as an in-memory map, so the variables of the
 * running process don't affect them. Two tables cover resolution and address normalization row by
 * row. The other tests save, resolve and reload one file in sequence, so their later steps depend
 * on the earlier ones.
 */
#include "kavrin/data/config/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing.h"

namespace kavrin::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it when the test ends.
class ConfigDir : public base::testing::TempFolder {
 public:
  ConfigDir() : base::testing::TempFolder("config-test") {}
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it. Existing content is replaced.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name, std::ios::binary) << text;
  }
  // A file that can't be opened reads as an empty string, which differs from every text the tests
  // expect.
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(ResolveServerTest, Table) {
  struct Case {
    std::string name;
    std::string file;  // content of server.json, empty: none
    std::map<std::string, std::string> env;
    // Zero means that no --port argument was given.
    int port = 0;
    int want_port = kDefaultPort;
    std::string want_salverin = "builtin";
    bool want_worker = true;
    // Compared as a whole map, so an unexpected extra entry fails the row too.
    std::map<std::string, std::string> want_fixed;
    // When set, resolution must fail with exactly this message and the expected values above are
    // not looked at.
    std::string err;
  } cases[] = {
      {.name = "defaults"},
      {.name = "file",
       .file = R"({"port": 8090, "salverin": "off", "local_worker": false})",
       .want_port = 8090,
       .want_salverin = "off",
       .want_worker = false},
      {.name = "file port zero keeps default", .file = R"({"port": 0})"},
      {.name = "argument beats ADDR",
       .env = {{"ADDR", ":9000"}},
       .port = 8081,
       .want_port = 8081,
       .want_fixed = {{"port", "--port 8081"}}},
      {.name = "ADDR",
       .file = R"({"port": 8090})",
       .env = {{"ADDR", "127.0.0.1:9000"}},
       .want_port = 9000,
       .want_fixed = {{"port", "ADDR=127.0.0.1:9000"}}},
      {.name = "ADDR ipv6",
       .env = {{"ADDR", "[::1]:9001"}},
       .want_port = 9001,
       .want_fixed = {{"port", "ADDR=[::1]:9001"}}},
      {.name = "empty ADDR is unset", .env = {{"ADDR", ""}}},
      {.name = "ADDR port too big",
       .env = {{"ADDR", ":70000"}},
       .err = "ADDR: invalid port \"70000\""},
      {.name = "ADDR without port",
       .env = {{"ADDR", "localhost"}},
       .err = "ADDR: address localhost: missing port in address"},
      {.name = "SALVERIN yes",
       .file = R"({"salverin": "off"})",
       .env = {{"SALVERIN", "yes"}},
       .want_fixed = {{"salverin", "SALVERIN=yes"}}},
      {.name = "SALVERIN off",
       .env = {{"SALVERIN", "off"}},
       .want_salverin = "off",
       .want_fixed = {{"salverin", "SALVERIN=off"}}},
      {.name = "SALVERIN_API_URL wins",
       .env = {{"SALVERIN", "off"}, {"SALVERIN_API_URL", "http://farm:8080"}},
       .want_salverin = "http://farm:8080",
       .want_fixed = {{"salverin", "SALVERIN_API_URL"}}},
      {.name = "LOCAL_WORKER no",
       .file = R"({"local_worker": false})",
       .env = {{"LOCAL_WORKER", "no"}},
       .want_fixed = {{"local_worker", "LOCAL_WORKER=no"}}},
      {.name = "LOCAL_WORKER off",
       .env = {{"LOCAL_WORKER", "off"}},
       .want_worker = false,
       .want_fixed = {{"local_worker", "LOCAL_WORKER=off"}}},
      {.name = "secrets named by variable only",
       .env = {{"TMDB_API_KEY", "k3y"}, {"SALVERIN_SHARE_MAP", "/a=/b"}},
       .want_fixed = {{"tmdb_key", "TMDB_API_KEY"}, {"share_map", "SALVERIN_SHARE_MAP"}}},
      {.name = "bad share map variable",
       .env = {{"SALVERIN_SHARE_MAP", "nonsense"}},
       .err = "SALVERIN_SHARE_MAP: invalid share mapping: expected KAVRIN_PATH=SALVERIN_PATH, "
              "got \"nonsense\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir dir;
    if (!c.file.empty()) dir.Write("server.json", c.file);
    base::MapEnv env(c.env);
    auto got = ResolveServer(dir.Path(), c.port, env);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      // A failed result holds no value, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->port, c.want_port);
    EXPECT_EQ(got->salverin, c.want_salverin);
    EXPECT_EQ(got->local_worker, c.want_worker);
    EXPECT_EQ(got->fixed, c.want_fixed);
  }
}

TEST(ResolveServerTest, KeyAndShareMap) {
  ConfigDir dir;
  dir.Write(
      "server.json",
      R"({"tmdb_key": "filekey", "share_map": {"kavrin": "/Volumes/M/", "salverin": "/mnt/m"}})");
  base::MapEnv env;
  auto s = ResolveServer(dir.Path(), 0, env);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->tmdb_key, "filekey");
  // The trailing slash of "/Volumes/M/" is gone after loading.
  EXPECT_EQ(s->share_map, (sharepath::Map{"/Volumes/M", "/mnt/m"}));

  // The file stays as it is; the second resolution shows both variables replacing its values.
  env.Set("TMDB_API_KEY", "envkey");
  env.Set("SALVERIN_SHARE_MAP", "/x=/y");
  s = ResolveServer(dir.Path(), 0, env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tmdb_key, "envkey");
  EXPECT_EQ(s->share_map, (sharepath::Map{"/x", "/y"}));
  // The map may name the variable but must not carry the key itself, since these texts are
  // descriptions.
  for (const auto& [key, text] : s->fixed) {
    EXPECT_EQ(text.find("envkey"), std::string::npos) << key;
  }

  // A relative folder in the file is an error, and the message starts with the file's path instead
  // of a variable name.
  dir.Write("server.json", R"({"share_map": {"kavrin": "rel", "salverin": "/mnt/m"}})");
  auto bad = ResolveServer(dir.Path(), 0, base::MapEnv());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            (dir / "server.json") + ": invalid share mapping: \"rel\" is not an absolute folder");

  dir.Write("server.json", "{not json");
  bad = ResolveServer(dir.Path(), 0, base::MapEnv());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with((dir / "server.json") + ": "));
  // A port written as a string is refused, not converted to a number.
  dir.Write("server.json", R"({"port": "8080"})");
  EXPECT_FALSE(ResolveServer(dir.Path(), 0, base::MapEnv()));
}

TEST(ServerFileTest, SaveWritesExactBytesPrivately) {
  ConfigDir dir;
  // A leftover temporary file must neither block the save nor leak into the result.
  dir.Write("server.json.tmp", "stale leftovers");
  ServerFile f;
  f.port = 8081;
  f.salverin = "https://farm.example/salverin/v1";
  f.local_worker = false;
  f.tmdb_key = "k<&>";
  f.share_map = sharepath::Map{"/Volumes/Media", "/mnt/media"};
  f.update_channel = "beta";
  f.auto_update = true;
  ASSERT_TRUE(SaveServerFile(dir.Path(), f));
  EXPECT_EQ(dir.Read("server.json"),
            "{\n"
            "  \"port\": 8081,\n"
            "  \"salverin\": \"https://farm.example/salverin/v1\",\n"
            "  \"local_worker\": false,\n"
            "  \"tmdb_key\": \"k\\u003c\\u0026\\u003e\",\n"
            "  \"share_map\": {\n"
            "    \"kavrin\": \"/Volumes/Media\",\n"
            "    \"salverin\": \"/mnt/media\"\n"
            "  },\n"
            "  \"update_channel\": \"beta\",\n"
            "  \"auto_update\": true\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write only, as
  // the file can hold a key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "server.json.tmp"));

  // Loading must undo the escapes, so the record comes back equal.
  auto back = LoadServerFile(dir.Path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);

  // Saving an empty record replaces the earlier content completely instead of merging with it.
  ASSERT_TRUE(SaveServerFile(dir.Path(), ServerFile{}));
  EXPECT_EQ(dir.Read("server.json"), "{}");
  // Here the folder itself is missing, which also counts as an empty record and not as a failure.
  auto missing = LoadServerFile(dir / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ServerFile{});
}

TEST(ServerFileTest, FileKeepsFixedValues) {
  ConfigDir dir;
  ServerFile stored;
  stored.port = 8090;
  stored.tmdb_key = "stored";
  stored.share_map = sharepath::Map{"/a", "/b"};
  stored.update_channel = "stable";
  stored.auto_update = false;
  ASSERT_TRUE(SaveServerFile(dir.Path(), stored));

  // These two variables fix the port and the key; the farm mode and the share map stay free to
  // change.
  base::MapEnv env({{"ADDR", ":9999"}, {"TMDB_API_KEY", "secret-from-env"}});
  auto s = ResolveServer(dir.Path(), 0, env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 9999);
  s->salverin = "off";
  s->share_map = {};
  ServerFile out = s->File(stored);
  // The resolved port is 9999, but the stored 8090 is what goes back to the file.
  EXPECT_EQ(out.port, 8090);
  EXPECT_EQ(out.tmdb_key, "stored");
  EXPECT_EQ(out.salverin, "off");
  // The stored record had no worker flag; the resolved value is written because nothing fixed it.
  EXPECT_EQ(out.local_worker, std::optional<bool>(true));
  // Clearing the resolved map removes the key instead of storing an empty pair.
  EXPECT_FALSE(out.share_map.has_value());
  // The resolved settings have no update fields, so these come straight from the stored record.
  EXPECT_EQ(out.update_channel, "stable");
  EXPECT_EQ(out.auto_update, std::optional<bool>(false));
  EXPECT_EQ(EncodeServerFile(out).find("share_map"), std::string::npos);
}

TEST(NormalizeSalverinTest, Table) {
  struct Case {
    std::string in, want;  // want empty: error
  } cases[] = {
      {"builtin", "builtin"},
      {" off ", "off"},
      {"  http://farm:8080/ ", "http://farm:8080/salverin/v1"},
      {"https://farm.example/api/", "https://farm.example/api"},
      {"https://farm.example/api///", "https://farm.example/api"},
      {"HTTP://farm", "HTTP://farm/salverin/v1"},
      {"ftp://farm", ""},
      {"farm:8080", ""},
      {"http://", ""},
      {"http:///path", ""},
      {"", ""},
      {"http://fa rm/", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeSalverin(c.in);
    if (c.want.empty()) {
      // The message is built only when the assertion fails, which is when a value exists to print.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), "the Salverin address must be an http or https URL");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(UpdatePrefsTest, LoadAndSave) {
  ConfigDir dir;
  ServerFile stored;
  stored.port = 8081;
  stored.update_channel = "stable";
  ASSERT_TRUE(SaveServerFile(dir.Path(), stored));

  auto p = LoadUpdatePrefs(dir.Path(), base::MapEnv());
  ASSERT_TRUE(p);
  // An absent flag means no automatic install; the two empty strings say that no variable took
  // part.
  EXPECT_EQ(*p, (updates::Prefs{"stable", false, "", ""}));

  base::MapEnv env({{"KAVRIN_UPDATE_CHANNEL", "  Beta "}, {"KAVRIN_AUTO_UPDATE", "yes"}});
  p = LoadUpdatePrefs(dir.Path(), env);
  ASSERT_TRUE(p);
  // The channel is trimmed and lowered. "yes" does not count as true, yet its variable is still
  // reported as the one in charge.
  EXPECT_EQ(*p, (updates::Prefs{"beta", false, "KAVRIN_UPDATE_CHANNEL", "KAVRIN_AUTO_UPDATE"}));
  env.Set("KAVRIN_AUTO_UPDATE", " True ");
  EXPECT_TRUE(LoadUpdatePrefs(dir.Path(), env)->auto_install);

  // Saving the preferences must change just these two keys, so the stored port survives.
  ASSERT_TRUE(SaveUpdatePrefs(dir.Path(), "nightly", true));
  auto f = LoadServerFile(dir.Path());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->port, 8081);
  EXPECT_EQ(f->update_channel, "nightly");
  EXPECT_EQ(f->auto_update, std::optional<bool>(true));

  // An unreadable file makes the save fail and stays byte for byte as it was, so settings are not
  // overwritten by a nearly empty record.
  dir.Write("server.json", "[1");
  EXPECT_FALSE(LoadUpdatePrefs(dir.Path(), base::MapEnv()));
  EXPECT_FALSE(SaveUpdatePrefs(dir.Path(), "stable", false));
  EXPECT_EQ(dir.Read("server.json"), "[1");
}

}  // namespace
}  // namespace kavrin::config
