#include "kavrin/app/startup/config.h"

#include <gtest/gtest.h>

#include "kavrin/app/startup/advertise.h"
#include "kavrin/app/startup/environ.h"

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
      {"a tuner host that is no host",
       {{"WORKER_TOKEN", "t"}, {"TUNER_HOSTS", "tuner.example.com,ftp://x"}},
       "TUNER_HOSTS: tuner address \"ftp://x\" is not a host or http URL"},
  };
  for (const Case& c : cases) {
    auto got = LoadConfig(c.env);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
}

// The Plex stand-ins' addresses survive a restart of the server, and Plex sees one client id
// derived from the worker token.
TEST(LoadConfig, PlexAddressesAndClient) {
  base::MapEnv env{{"WORKER_TOKEN", "t"},
                   {"KAVRIN_PLEX_URL", "http://127.0.0.1:4000/"},
                   {"KAVRIN_PLEX_SIGNIN_URL", "http://127.0.0.1:4001"}};
  auto c = LoadConfig(env);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->plex_url, "http://127.0.0.1:4000");
  EXPECT_EQ(c->plex_sign_in_url, "http://127.0.0.1:4001");
  EXPECT_TRUE(AllowedVariable("KAVRIN_PLEX_URL"));
  EXPECT_TRUE(AllowedVariable("KAVRIN_PLEX_SIGNIN_URL"));
  // The farm's release download address, so a household's workers update from it after a restart.
  EXPECT_TRUE(AllowedVariable("WORKER_REGISTRY_URL"));
  // The tuner allow list, which the media worker and the built-in coordinator read.
  EXPECT_TRUE(AllowedVariable("TUNER_HOSTS"));
  EXPECT_EQ(PlexClientID("worker-secret"), "kavrin-0e960a7fdc96a88e");
  EXPECT_NE(PlexClientID("another"), PlexClientID("worker-secret"));
}

}  // namespace
}  // namespace kavrin::startup
