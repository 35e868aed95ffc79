/*
 * Checks the start-up helpers against an in-memory environment and, for the first-run decision, a
 * real temporary folder. The first-run test is one sequence: each step adds a file or changes
 * DATABASE_URL and asks again, so its steps can't be reordered. The other tests compare whole
 * results, such as the exact banner text or the exact list of variables, so a change of wording or
 * order shows up here.
 */
#include "kavrin/app/startup/firstrun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "kavrin/app/startup/environ.h"

namespace kavrin::startup {
namespace {

namespace fs = std::filesystem;

// mkdtemp overwrites the X's in place, so the template has to be a named, writable string.
std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kavrin-startup-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

TEST(FirstRun, Markers) {
  std::string dir = TempDir();
  base::MapEnv env{{"DATA_DIR", dir}};
  EXPECT_TRUE(*FirstRun(base::Context::Background(), env));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/server.json", "{}"));
  EXPECT_TRUE(*FirstRun(base::Context::Background(), env));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/database.json", "{}"));
  // server.json alone still counted as a first run; with database.json beside it the answer turns
  // to false.
  EXPECT_FALSE(*FirstRun(base::Context::Background(), env));
  // With the default database file present too, the next true can come only from DATABASE_URL
  // naming other.db.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/kavrin.db", ""));
  // DATABASE_URL decides alone: a missing SQLite file is a first run.
  env.Set("DATABASE_URL", "sqlite:" + dir + "/other.db");
  EXPECT_TRUE(*FirstRun(base::Context::Background(), env));
  // An address that is neither SQLite nor PostgreSQL is refused, never taken for a first run.
  env.Set("DATABASE_URL", "mysql://db.lan/kavrin");
  auto other = FirstRun(base::Context::Background(), env);
  // The refusal is an error in the result, distinct from a plain false.
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("enter a postgres:// connection URL"), std::string::npos)
      << other.error().Message();
  fs::remove_all(dir);
}

TEST(ServerURLs, Forms) {
  base::MapEnv plain, secure{{"SERVER_CERT_FILE", "/x.pem"}};
  EXPECT_EQ(ServerURLs("127.0.0.1:34200", true, plain),
            std::vector<std::string>{"http://127.0.0.1:34200/"});
  EXPECT_EQ(ServerURLs("0.0.0.0:34200", false, plain),
            std::vector<std::string>{"http://localhost:34200/"});
  // A certificate file in the environment switches the scheme to https; the IPv6 brackets and the
  // port stay as given.
  EXPECT_EQ(ServerURLs("[::1]:80", false, secure), std::vector<std::string>{"https://[::1]:80/"});
  EXPECT_TRUE(ServerURLs("not an address", true, plain).empty());
  // On a computer without LAN addresses the list may be empty, and the loop then checks nothing.
  for (const auto& ip : LANAddresses()) {
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
    EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
  }
}

TEST(AnnounceSetup, Banner) {
  base::MapEnv env{{"KAVRIN_SERVICE", "systemd"}};
  std::string out;
  auto urls = AnnounceSetup(&out, "127.0.0.1:34200", true, "/data", "tok", env);
  EXPECT_EQ(out,
            "Kavrin needs setting up.\n"
            "    Data folder: /data\n"
            "    Database:    /data/kavrin.db\n"
            "    Listening:   127.0.0.1:34200\n\n"
            "Open this link to finish setting up:\n"
            "    http://127.0.0.1:34200/setup?token=tok\n\n"
            "Only this link can start setup. kavrin setup-link prints it again.\n");
  // The returned URL carries no token; the setup link with the token appears in the text.
  EXPECT_EQ(urls, std::vector<std::string>{"http://127.0.0.1:34200/"});
  out.clear();
  Announce(&out, "127.0.0.1:9", true, false, env);
  EXPECT_EQ(out, "Kavrin is running at http://127.0.0.1:9/\n");  // no service hint
}

TEST(Environ, OnlyKnownVariablesPassOn) {
  // A KAVRIN_ prefix isn't enough to pass: the owner password is dropped while
  // KAVRIN_REQUIRE_DEVICES stays. What passes keeps its input order.
  auto got = AllowedEnviron({"PATH=/bin", "DATA_DIR=/d", "KAVRIN_OWNER_PASSWORD=secret",
                             "AWS_SECRET_ACCESS_KEY=x", "SALVERIN_API_URL=http://c", "LC_ALL=C",
                             "KAVRIN_REQUIRE_DEVICES=0"});
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin", "DATA_DIR=/d", "SALVERIN_API_URL=http://c",
                                           "LC_ALL=C", "KAVRIN_REQUIRE_DEVICES=0"}));
}

}  // namespace
}  // namespace kavrin::startup
