/*
 * Checks the start-up helpers of the command line: first-run detection, the addresses and banner
 * shown, the environment filter, the choice of owner and the secret prompt. Settings come from a
 * MapEnv rather than the process environment, files go into a temporary folder, and pipes stand in
 * for the terminal.
 */
#include "kavrin/app/cli/firstrun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "kavrin/app/cli/environ.h"
#include "kavrin/app/cli/owner.h"

namespace kavrin::cli {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in place, hence the modifiable string, and creates the folder. The
// caller removes it.
std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kavrin-cli-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

TEST(FirstRun, Markers) {
  std::string dir = TempDir();
  base::MapEnv env{{"DATA_DIR", dir}};
  EXPECT_TRUE(*FirstRun(base::Context::Background(), env));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/server.json", "{}"));
  // A server.json alone still counts as a first run; it takes database.json to end it.
  EXPECT_TRUE(*FirstRun(base::Context::Background(), env));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/database.json", "{}"));
  EXPECT_FALSE(*FirstRun(base::Context::Background(), env));
  // With the default database file and database.json both present, the true result below can come
  // only from the missing other.db that the URL names.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/kavrin.db", ""));
  // DATABASE_URL decides alone: a missing SQLite file is a first run.
  env.Set("DATABASE_URL", "sqlite:" + dir + "/other.db");
  EXPECT_TRUE(*FirstRun(base::Context::Background(), env));
  fs::remove_all(dir);
}

TEST(ServerURLs, Forms) {
  base::MapEnv plain, secure{{"SERVER_CERT_FILE", "/x.pem"}};
  EXPECT_EQ(ServerURLs("127.0.0.1:34200", true, plain),
            std::vector<std::string>{"http://127.0.0.1:34200/"});
  // A wildcard listener address is no use in a link, so localhost takes its place.
  EXPECT_EQ(ServerURLs("0.0.0.0:34200", false, plain),
            std::vector<std::string>{"http://localhost:34200/"});
  // The certificate setting switches the scheme to https; the IPv6 brackets and the port are kept.
  EXPECT_EQ(ServerURLs("[::1]:80", false, secure), std::vector<std::string>{"https://[::1]:80/"});
  EXPECT_TRUE(ServerURLs("not an address", true, plain).empty());
  // Depends on the machine's network: with no addresses found the loop checks nothing. The two
  // prefixes are IPv4 loopback and link-local.
  for (const auto& ip : LANAddresses()) {
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
    EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
  }
}

TEST(AnnounceSetup, Banner) {
  base::MapEnv env{{"KAVRIN_SERVICE", "systemd"}};
  std::string out;
  // The banner's link carries the setup path and token, while the returned URLs are the bare
  // server addresses.
  auto urls = AnnounceSetup(&out, "127.0.0.1:34200", true, "/data", "tok", env);
  EXPECT_EQ(out,
            "Kavrin needs setting up.\n"
            "    Data folder: /data\n"
            "    Database:    /data/kavrin.db\n"
            "    Listening:   127.0.0.1:34200\n\n"
            "Open this link to finish setting up:\n"
            "    http://127.0.0.1:34200/setup?token=tok\n\n"
            "Only this link can start setup. kavrin setup-link prints it again.\n");
  EXPECT_EQ(urls, std::vector<std::string>{"http://127.0.0.1:34200/"});
  out.clear();
  Announce(&out, "127.0.0.1:9", true, false, env);
  EXPECT_EQ(out, "Kavrin is running at http://127.0.0.1:9/\n");  // no service hint
}

TEST(Environ, OnlyKnownVariablesPassOn) {
  // The KAVRIN_ prefix alone does not let a variable through: the owner password is dropped and
  // KAVRIN_REQUIRE_DEVICES stays. The order of the input is kept.
  auto got = AllowedEnviron({"PATH=/bin", "DATA_DIR=/d", "KAVRIN_OWNER_PASSWORD=secret",
                             "AWS_SECRET_ACCESS_KEY=x", "SALVERIN_API_URL=http://c", "LC_ALL=C",
                             "KAVRIN_REQUIRE_DEVICES=0"});
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin", "DATA_DIR=/d", "SALVERIN_API_URL=http://c",
                                           "LC_ALL=C", "KAVRIN_REQUIRE_DEVICES=0"}));
}

TEST(PickOwner, Rules) {
  auto user = [](std::string name, std::string role, bool owner) {
    store::User u;
    u.id = name;
    u.name = name;
    u.role = role;
    u.owner = owner;
    return u;
  };
  std::vector<store::User> users = {user("Kid", "member", false), user("Mum", "admin", false),
                                    user("Dad", "admin", true)};
  // The owner flag beats an admin listed earlier. Without an owner the first admin is picked, and
  // without an admin a member will do.
  EXPECT_EQ(PickOwner(users, "")->name, "Dad");
  users[2].owner = false;
  EXPECT_EQ(PickOwner(users, "")->name, "Mum");
  EXPECT_EQ(PickOwner({user("Kid", "member", false)}, "")->name, "Kid");
  // A given name is matched without regard to case or surrounding spaces.
  EXPECT_EQ(PickOwner(users, " kid ")->name, "Kid");
  EXPECT_EQ(PickOwner(users, "Gran").error().Message(),
            "no profile is called \"Gran\"; profiles: Kid, Mum, Dad");
  EXPECT_EQ(PickOwner({}, "").error().Message(), "there are no profiles yet");
}

TEST(ReadSecret, LinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The first line ends in CRLF and the last has no line end at all; both must come back bare.
  std::string in = "first\r\nsecond";
  // The few bytes fit in the pipe's buffer, so writing before anyone reads does not block. The
  // write end is then closed, so the third read meets the end of input instead of waiting.
  ASSERT_EQ(::write(fds[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
  ::close(fds[1]);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Reading "second" with a separate call shows that the first call takes nothing beyond its own
  // line.
  EXPECT_EQ(*ReadSecret(fds[0], out[1], "P: "), "first");
  EXPECT_EQ(*ReadSecret(fds[0], out[1], "Again: "), "second");
  EXPECT_FALSE(ReadSecret(fds[0], out[1], "More: "));
  ::close(out[1]);
  char buf[64];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  // The prompt is written even for the read that fails.
  EXPECT_EQ(std::string(buf, n), "P: Again: More: ");
  ::close(fds[0]);
  ::close(out[0]);
}

}  // namespace
}  // namespace kavrin::cli
