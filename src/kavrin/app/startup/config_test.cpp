#include "kavrin/app/startup/config.h"

#include <gtest/gtest.h>

namespace kavrin::startup {
namespace {

TEST(LoadConfig, ReadsEachVariableOnce) {
  base::MapEnv env{{"WORKER_TOKEN", "t"},
                   {"DATA_DIR", "/srv/kavrin"},
                   {"KAVRIN_MEDIA_MIRROR", "https://mirror.example/media//"},
                   {"KAVRIN_WEB_URL", "https://kavrin.example/"},
                   {"KAVRIN_REQUIRE_DEVICES", "0"},
                   {"TMDB_API_KEY", "k"},
                   {"WORK_DIR", "/tmp/kavrin-work"},
                   {"LANG", "C.UTF-8"},
                   {"DATABASE_URL", "postgres://kavrin:secret@db/kavrin"}};
  auto c = LoadConfig(env);
  ASSERT_TRUE(c) << c.error().Message();
  // Playback and the previews share the one mirror address.
  EXPECT_EQ(c->media_mirror, "https://mirror.example/media");
  EXPECT_EQ(c->web_url, "https://kavrin.example");
  EXPECT_FALSE(c->require_devices);
  EXPECT_FALSE(c->open_join);
  EXPECT_EQ(c->tmdb_api_key, "k");
  EXPECT_EQ(c->preview_dir, "/srv/kavrin/cache/previews");
  EXPECT_EQ(c->work_dir, "/tmp/kavrin-work");
  // The local worker inherits the system's variables, never the server's secrets.
  EXPECT_EQ(c->inherited, std::vector<std::string>{"LANG=C.UTF-8"});
}

TEST(LoadConfig, RefusesWhatItCannotRead) {
  struct Case {
    std::string name;
    base::MapEnv env;
    std::string want;
  };
  Case cases[] = {
      {"no worker token", {}, "WORKER_TOKEN"},
      {"a malformed proxy list",
       {{"WORKER_TOKEN", "t"}, {"KAVRIN_TRUSTED_PROXIES", "10.0.0.0/99"}},
       "KAVRIN_TRUSTED_PROXIES"},
  };
  for (const Case& c : cases) {
    auto got = LoadConfig(c.env);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace kavrin::startup
