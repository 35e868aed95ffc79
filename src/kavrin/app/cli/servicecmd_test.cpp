/*
 * Runs Service and Update against a fake service manager and checks the printed text, the unit
 * files and the systemctl calls. The fixture prepares a temporary data folder, an environment and
 * a port; Host turns them into the options passed to the commands, and Calls returns what the fake
 * systemctl was asked to do since the last look. Root is only pretended through euid, but changing
 * a folder's owner is a real system call, so the test process needs the right to give a folder to
 * the account "nobody".
 */
#include "kavrin/app/cli/servicecmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/net/net.h"
#include "base/net/testing.h"
#include "base/process.h"
#include "base/testing.h"

namespace kavrin::cli {
namespace {

namespace fsys = std::filesystem;

// Repeats the constant of servicecmd.cpp, which sits in an unnamed namespace there; a change to
// the usage text has to be made in both places.
constexpr std::string_view kUsage =
    "usage: kavrin service install [--user NAME] [--env-file PATH] | uninstall | status | start | "
    "stop | restart";

// A stand-in systemctl first on PATH, recording its calls; the unit folders in a temporary
// folder, so nothing of this computer's services is touched.
class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(tmp_ / "bin");
    fsys::create_directories(tmp_ / "data");
    // The script appends its arguments to "calls" beside itself. It prints "active" if is-active
    // is the first or second word, which covers both `systemctl is-active kavrin` and a form with
    // --user in front, so an installed unit counts as running in these tests.
    ASSERT_TRUE(
        base::fs::WriteAtomic(tmp_ / "bin/systemctl",
                              "#!/bin/sh\necho \"$*\" >>\"$(dirname \"$0\")/calls\"\n"
                              "[ \"$1\" = is-active ] || [ \"$2\" = is-active ] && echo active\n"
                              "exit 0\n",
                              0755));
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (tmp_ / "bin:" + old_path_).c_str(), 1);
    // The port goes into server.json, so a test can make the configured port busy by listening on
    // it.
    port_ = base::net::testing::FreeLoopbackPort();
    ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "data/server.json",
                                      "{\"port\": " + std::to_string(port_) + "}\n"));
    env_.Set("HOME", tmp_ / "home");
    env_.Set("DATA_DIR", tmp_ / "data");
    // Root acting for a person, as under sudo: the server runs as that person's account.
    env_.Set("SUDO_USER", "nobody");
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Passes a pointer to env_, so a change to env_ between two commands is seen by the next one.
  ServiceCommandHost Host(bool root) {
    return {.env = &env_,
            .os = "linux",
            .euid = root ? 0 : 1000,
            .uid = 1000,
            .exe = "/bin/true",
            .system_root = tmp_ / "etc"};
  }
  // Reading also deletes the record, so each list holds only the calls since the previous one; no
  // record gives an empty list.
  std::vector<std::string> Calls() {
    auto text = base::fs::ReadFile(tmp_ / "bin/calls");
    std::vector<std::string> out;
    if (!text) return out;
    size_t start = 0;
    // echo ends each record with a newline, and the loop relies on that: "a\nb\n" gives "a" and
    // "b", after which start equals the size.
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      out.push_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    ::unlink((tmp_ / "bin/calls").c_str());
    return out;
  }

  base::testing::TempFolder tmp_{"service-cmd"};
  base::MapEnv env_;
  std::string old_path_;
  int port_ = 0;
};

// The host is root, so missing rights can't be the reason for a refusal. `uninstall --user a`
// fails because only install takes options, and `--user=` because an empty value isn't accepted.
TEST_F(ServiceCommand, RefusesWrongWords) {
  std::vector<std::vector<std::string>> cases = {{},
                                                 {"frob"},
                                                 {"status", "now"},
                                                 {"uninstall", "--user", "a"},
                                                 {"install", "--user"},
                                                 {"install", "--user="},
                                                 {"install", "--bogus", "x"},
                                                 {"install", "--env-file"},
                                                 {"start", "x"}};
  for (const auto& args : cases) {
    std::string out;
    auto st = Service(&out, args, Host(true));
    ASSERT_FALSE(st) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(st.error().Message(), kUsage);
  }
}

TEST_F(ServiceCommand, InstallsAUnitSystemdAccepts) {
  std::string out;
  std::string unit = tmp_ / "etc/kavrin.service";
  // Root on its own names no account, and the server never runs as root.
  env_.Unset("SUDO_USER");
  // The refusal has to come before any effect: no unit is written and systemctl isn't called.
  auto as_root = Service(&out, {"install"}, Host(true));
  ASSERT_FALSE(as_root);
  EXPECT_NE(as_root.error().Message().find("doesn't run its server as root"), std::string::npos);
  EXPECT_FALSE(base::fs::Exists(unit));
  EXPECT_TRUE(Calls().empty());
  env_.Set("SUDO_USER", "nobody");

  ASSERT_TRUE(Service(&out, {"install"}, Host(true)));
  EXPECT_EQ(out, "✓ Kavrin runs as a service as nobody and starts by itself (" + unit + ")\n" +
                     "  Library and settings: " + (tmp_ / "data") + "\n" +
                     "Check on it with: systemctl status kavrin\n");
  // systemd must reread its units before it can enable a new one, so daemon-reload comes first.
  // The list is compared whole, so an added or reordered call fails here.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable kavrin", "restart kavrin",
                                               "enable --now kavrin-update.path"}));
  if (base::LookPath("systemd-analyze")) {
    auto v = base::Run(base::Context::Background(),
                       {.program = "systemd-analyze",
                        .args = {"verify", unit, tmp_ / "etc/kavrin-update.path",
                                 tmp_ / "etc/kavrin-update.service"}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status.code, 0) << v->out << v->err_tail;
  }

  out.clear();
  ASSERT_TRUE(Service(&out, {"status"}, Host(true)));
  EXPECT_EQ(out, "Kavrin service: running (" + unit + ")\nLogs: journalctl -u kavrin -f\n");
  EXPECT_EQ(Calls(), std::vector<std::string>{"is-active kavrin"});
  out.clear();
  ASSERT_TRUE(Service(&out, {"restart"}, Host(true)));
  // The second call comes from StatusText, which runs after each successful control command.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"restart kavrin", "is-active kavrin"}));

  // A plain reinstall keeps the account and environment file chosen at the first one, and a
  // running service skips the port check.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "kavrin.env", "TMDB_API_KEY=x\n"));
  // With the port taken, both installs below can pass only because the unit exists and the fake
  // reports it active.
  auto held = base::net::Listen("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(held);
  ASSERT_TRUE(
      Service(&out, {"install", "--user=nobody", "--env-file", tmp_ / "kavrin.env"}, Host(true)));
  // No options this time, so the environment file found in the unit below has come through
  // KeepInstalled.
  ASSERT_TRUE(Service(&out, {"install"}, Host(true)));
  auto text = base::fs::ReadFile(unit);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("User=nobody\nEnvironmentFile=" + (tmp_ / "kavrin.env") + "\n"),
            std::string::npos)
      << *text;

  out.clear();
  ASSERT_TRUE(Service(&out, {"uninstall"}, Host(true)));
  EXPECT_EQ(out, "✓ Kavrin no longer starts by itself. Your library and settings are still in " +
                     (tmp_ / "data") + "\n");
  EXPECT_FALSE(base::fs::Exists(unit));
  EXPECT_TRUE(base::fs::Exists(tmp_ / "data/server.json"));
  out.clear();
  ASSERT_TRUE(Service(&out, {"uninstall"}, Host(true)));
  EXPECT_EQ(out, "Kavrin isn't installed as a service.\n");
  auto start = Service(&out, {"start"}, Host(true));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(),
            "Kavrin isn't installed as a service; run `sudo kavrin service install` first");
}

TEST_F(ServiceCommand, RefusesABusyPortAndOptionsWithoutRoot) {
  auto held = base::net::Listen(":" + std::to_string(port_));
  ASSERT_TRUE(held);
  std::string out;
  // No unit exists yet, so the port check runs, and it fails before anything is written.
  auto busy = Service(&out, {"install"}, Host(false));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "something is already using port " + std::to_string(port_) +
                "; if it's `kavrin serve` in a terminal, stop it (Ctrl-C) and run this again");
  EXPECT_FALSE(base::fs::Exists(tmp_ / "home/.config/systemd/user/kavrin.service"));
  // The port is still held, yet the message is about sudo: options are checked before the port.
  auto opts = Service(&out, {"install", "--user", "nobody"}, Host(false));
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().Message(),
            "choosing the user or an environment file needs sudo: `sudo kavrin service install …`");
  ServiceCommandHost mac = Host(false);
  mac.os = "darwin";
  // The operating system is checked before root and before the file, so neither the missing sudo
  // nor the path "/x" matters.
  auto on_mac = Service(&out, {"install", "--env-file", "/x"}, mac);
  ASSERT_FALSE(on_mac);
  EXPECT_EQ(on_mac.error().Message(),
            "--user and --env-file only apply to a systemd service on Linux");
  mac.euid = 0;
  // status carries no options to refuse, so this error comes from ServiceHost, before any look at
  // a service.
  auto sudo_mac = Service(&out, {"status"}, mac);
  ASSERT_FALSE(sudo_mac);
  EXPECT_EQ(sudo_mac.error().Message(),
            "on a Mac, run this without sudo; Kavrin runs while you're logged in");
  // Only the prefix is compared, as the rest holds the path and the system's own error text.
  auto missing = Service(&out, {"install", "--env-file", tmp_ / "none.env"}, Host(true));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("environment file: "))
      << missing.error().Message();
}

// The port checked is the one the service will use: an environment file's address wins over
// the data folder's settings, as it does when the service manager starts the server.
TEST_F(ServiceCommand, TheEnvironmentFilesPortIsTheOneChecked) {
  // Takes the port named in server.json, so the install can pass only if the ADDR of the
  // environment file is the one probed.
  auto held = base::net::Listen("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(held);
  const int free_port = base::net::testing::FreeLoopbackPort();
  const std::string file = tmp_ / "kavrin.env";
  // The file also holds a comment line, spaces around "=" and an escaped quote, which must be read
  // without spoiling the ADDR line.
  ASSERT_TRUE(base::fs::WriteAtomic(
      file, "# the server's own address\nTMDB_API_KEY = \"k\\\"ey\"\nADDR=127.0.0.1:" +
                std::to_string(free_port) + "\n"));
  std::string out;
  auto st = Service(&out, {"install", "--user", "nobody", "--env-file", file}, Host(true));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(base::fs::Exists(tmp_ / "etc/kavrin.service"));
  // The next step needs the unit gone: while it exists the fake says it is running, and the
  // install would skip the port check.
  ASSERT_TRUE(Service(&out, {"uninstall"}, Host(true)));

  // The file's own port, taken, is refused by its number; a folder it names is the one read.
  auto taken = base::net::Listen("127.0.0.1:" + std::to_string(free_port));
  ASSERT_TRUE(taken);
  auto busy = Service(&out, {"install", "--user", "nobody", "--env-file", file}, Host(true));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "something is already using port " + std::to_string(free_port) +
                "; if it's `kavrin serve` in a terminal, stop it (Ctrl-C) and run this again");
  (*taken)->Close();
  fsys::create_directories(tmp_ / "other");
  const int other_port = base::net::testing::FreeLoopbackPort();
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "other/server.json",
                                    "{\"port\": " + std::to_string(other_port) + "}\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(file, "DATA_DIR='" + (tmp_ / "other") + "'\n"));
  // The port of the first data folder is still held, so success shows that the DATA_DIR from the
  // file, without its quotes, chose the server.json that was read.
  ASSERT_TRUE(Service(&out, {"install", "--user", "nobody", "--env-file", file}, Host(true)));
}

TEST_F(ServiceCommand, APerUserCommandPointsAtTheSystemService) {
  std::string out;
  ASSERT_TRUE(Service(&out, {"install"}, Host(true)));
  (void)Calls();
  // The per-user lookup finds nothing, then the system-wide unit turns up, and a word that would
  // change it is refused.
  auto stop = Service(&out, {"stop"}, Host(false));
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(),
            "Kavrin runs as a system service; run `sudo kavrin service stop`");
  out.clear();
  // status is let through, and the log hint lacks --user because the host was swapped for the
  // system-wide one.
  ASSERT_TRUE(Service(&out, {"status"}, Host(false)));
  EXPECT_EQ(out, "Kavrin service: running (" + (tmp_ / "etc/kavrin.service") +
                     ")\nLogs: journalctl -u kavrin -f\n");
}

TEST_F(ServiceCommand, UpdateApplyChecksItsWordsAndFolder) {
  std::string out;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"apply", "now"}, {"now"}}) {
    auto st = Update(&out, args, "1.4.0", Host(false));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "usage: kavrin update apply");
  }
  // A separate empty environment, because the fixture's own has DATA_DIR set.
  base::MapEnv bare;
  ServiceCommandHost h = Host(false);
  h.env = &bare;
  auto no_dir = Update(&out, {"apply"}, "1.4.0", h);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "DATA_DIR isn't set");
  ASSERT_TRUE(Update(&out, {"apply"}, "1.4.0", Host(false)));
  // out hasn't been cleared since the start, so the exact match also shows that the refused calls
  // above wrote nothing.
  EXPECT_EQ(out, "No update is waiting to install.\n");
  env_.Set("KAVRIN_SERVICE", "app");
  // The host's executable, /bin/true, lies outside an app bundle, so Update stops before it looks
  // for a staged release.
  auto app = Update(&out, {"apply"}, "1.4.0", Host(false));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message(), "this kavrin isn't inside Kavrin Server.app");
}

}  // namespace
}  // namespace kavrin::cli
