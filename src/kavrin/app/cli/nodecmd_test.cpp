#include "kavrin/app/cli/nodecmd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/app/node/node.h"
#include "kavrin/app/node/testing.h"
#include "kavrin/app/startup/firstrun.h"
#include "kavrin/data/config/server.h"
#include "kavrin/fleet/pki/pki.h"

namespace kavrin::cli {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("nodecmd-test") {}
};

class NodeCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("DATA_DIR", dir_ / "data");
    env_.Set("HOME", dir_ / "home");
    host_.env = &env_;
    host_.diagnostics = [this](std::string_view s) { diag_ += s; };
    host_.identity = [](const base::Context&) { return std::string("aa:bb:cc:dd:ee:ff"); };
    host_.on_path = [this](const std::string&) { return has_ffmpeg_; };
    host_.euid = 1000;  // an ordinary account's, whoever runs the tests
  }

  TempDir dir_;
  base::MapEnv env_;
  NodeCommandHost host_;
  std::string diag_;
  bool has_ffmpeg_ = true;
};

TEST_F(NodeCommandTest, JoinKeyPrintsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string reach;  // how the command names the server
    std::string where;
    std::string listening = "";  // the address a running server recorded; empty: none
  };
  const std::vector<Case> cases = {
      {{"--once", "--server", "http://192.168.1.20:34200/"},
       "'http://192.168.1.20:34200'",
       "on one computer"},
      {{"-server=https://media.example.com"},
       "'https://media.example.com'",
       "on any number of computers"},
      // Without the flag or a public address: an address of the server's own port.
      {{}, ":34200'", "on any number of computers"},
      // A running server names the address it listens on, whatever port it was started on.
      {{}, "http://127.0.0.1:8097'", "on any number of computers", "127.0.0.1:8097"},
      {{}, ":8096'", "on any number of computers", "[::]:8096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reach);
    if (!c.listening.empty()) {
      ASSERT_TRUE(startup::SaveListenAddress(dir_ / "data", c.listening));
    }
    std::string out;
    auto st = JoinKey(&out, c.args, host_);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(out.starts_with("Run this on the computer you want to add:\n\nKAVRIN_JOIN_TOKEN='"))
        << out;
    EXPECT_NE(out.find(c.reach + " '"), std::string::npos) << out;
    auto ca = base::fs::ReadFile(dir_ / "data/pki/ca.pem");
    ASSERT_TRUE(ca.has_value());
    EXPECT_NE(out.find("\\\n  --ca-hash " + pki::Hash(*ca) + "\n\n"), std::string::npos) << out;
    // The id printed is the part of the key before the dot.
    size_t key = out.find("KAVRIN_JOIN_TOKEN='") + 19;
    std::string id = out.substr(key, 6);
    EXPECT_EQ(out[key + 6], '.');
    EXPECT_TRUE(out.ends_with("\n\nThe key works for 24 hours, " + c.where +
                              ". Cancel it in Workers, under key " + id + ".\n"))
        << out;
  }
}

TEST_F(NodeCommandTest, JoinKeyRefusals) {
  struct Case {
    std::string mode;  // the farm mode in server.json; empty: built in
    std::vector<std::string> args;
    std::string error;
    std::string diagnostics;  // the start of what the flag parser printed
  };
  const std::vector<Case> cases = {
      {"off", {}, "computers can only join when converting is built in; it is \"off\"", ""},
      {"http://farm.lan:8080",
       {},
       "computers can only join when converting is built in; it is \"http://farm.lan:8080\"",
       ""},
      {"", {"-h"}, "flag: help requested", "Usage of join-key:\n  -once\n"},
      {"",
       {"--bogus"},
       "flag provided but not defined: -bogus",
       "flag provided but not defined: -bogus\nUsage of join-key:\n"},
      {"", {"--server", "http://a b"}, "join \"http://a b\": unsafe character", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    diag_.clear();
    ASSERT_TRUE(base::fs::MkdirAll(dir_ / "data", 0700));
    ASSERT_TRUE(config::SaveServerFile(dir_ / "data", config::ServerFile{.salverin = c.mode}));
    std::string out;
    auto st = JoinKey(&out, c.args, host_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(diag_.starts_with(c.diagnostics)) << diag_;
    EXPECT_EQ(out, "");
  }
}

TEST_F(NodeCommandTest, JoinNeedsTheWholeCommand) {
  const std::string all =
      "--server, --token and --ca-hash are all needed; copy the whole command from Workers → Add "
      "a computer";
  struct Case {
    std::vector<std::string> args;
    std::string env_token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--token", "k", "--ca-hash", "sha256:x"}, "", all},
      {{"--server", "http://a:1", "--ca-hash", "sha256:x"}, "", all},
      {{"--server", "http://a:1", "--token", "k"}, "", all},
      // The key may come from the environment, as the pasted command hands it over.
      {{"--server", "ftp://x", "--ca-hash", "sha256:x"},
       "abcdef.0123456789abcdef",
       "--server must be the server's http address, like http://192.168.1.20:34200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.env_token.empty()) {
      env_.Unset("KAVRIN_JOIN_TOKEN");
    } else {
      env_.Set("KAVRIN_JOIN_TOKEN", c.env_token);
    }
    std::string out;
    auto st = Join(base::Context::Background(), &out, c.args, host_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(fs::exists(dir_ / "data/node"));
  }
}

class JoinCommandTest : public NodeCommandTest {
 protected:
  void SetUp() override {
    NodeCommandTest::SetUp();
    auto a = pki::Load(dir_ / "server-pki");
    ASSERT_TRUE(a.has_value());
    authority_ = std::make_shared<const pki::Authority>(std::move(*a));
    server_ = std::make_unique<node::nodetest::FakeServer>(authority_);
    env_.Set("KAVRIN_JOIN_TOKEN", "abcdef.0123456789abcdef");
  }
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--server", server_->Addr(), "--ca-hash",
                                     pki::Hash(authority_->ca_pem)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::shared_ptr<const pki::Authority> authority_;
  std::unique_ptr<node::nodetest::FakeServer> server_;
};

TEST_F(JoinCommandTest, WithoutAServiceOnAComputerWithoutFfmpeg) {
  has_ffmpeg_ = false;
  bool installed = false;
  host_.install = [&](const service::Host&,
                      const service::Spec&) -> base::Result<service::Installed> {
    installed = true;
    return service::Installed{};
  };
  std::string out;
  auto st = Join(base::Context::Background(), &out, Args({"--no-service", "--name", "den"}), host_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out, "✓ Joined " + server_->Addr() +
                     " as den\n! ffmpeg isn't installed here. Install it so this computer can "
                     "convert.\nStart it with: DATA_DIR=" +
                     dir_ / "data" + " kavrin node\n");
  EXPECT_FALSE(installed);
  EXPECT_EQ(server_->JoinBody()["token"], "abcdef.0123456789abcdef");
  EXPECT_EQ(server_->JoinBody()["mac"], "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE(node::Load(dir_ / "data/node").has_value());
}

TEST_F(JoinCommandTest, InstallsTheNodeService) {
  service::Host got_host;
  service::Spec got_spec;
  host_.install = [&](const service::Host& h,
                      const service::Spec& s) -> base::Result<service::Installed> {
    got_host = h;
    got_spec = s;
    return service::Installed{.path = "/u/.config/systemd/user/kavrin-node.service",
                              .check = "journalctl --user -u kavrin-node",
                              .note = "It runs while you're logged in."};
  };
  std::string out;
  auto st = Join(base::Context::Background(), &out, Args(), host_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out, "✓ Joined " + server_->Addr() +
                     " as den\n✓ Running as a service (/u/.config/systemd/user/kavrin-node.service)"
                     "\n  It runs while you're logged in.\nCheck on it with: journalctl --user -u "
                     "kavrin-node\n");
  EXPECT_EQ(got_spec.name, "kavrin-node");
  EXPECT_EQ(got_spec.args, std::vector<std::string>{"node"});
  EXPECT_EQ(got_host.data_dir, dir_ / "data");
  EXPECT_FALSE(got_host.root);
  EXPECT_EQ(got_host.user, "");
  EXPECT_EQ(got_host.uid, ::getuid());
  EXPECT_FALSE(got_host.exe.empty());

  host_.install = [](const service::Host&,
                     const service::Spec&) -> base::Result<service::Installed> {
    return std::unexpected(base::Error("systemctl: no user bus"));
  };
  out.clear();
  st = Join(base::Context::Background(), &out, Args(), host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "joined, but couldn't install the service: systemctl: no user "
            "bus. Start it with: DATA_DIR=" +
                dir_ / "data" + " kavrin node");
  EXPECT_TRUE(out.starts_with("✓ Joined ")) << out;
  EXPECT_TRUE(node::Load(dir_ / "data/node").has_value());
}

// An account the tests may hand files to: "nobody" for root, else the one running them.
struct passwd Unprivileged() {
  struct passwd* pw = ::geteuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::geteuid());
  return pw ? *pw : passwd{};
}

// Run as root, the join installs no service that runs as root: it needs an account, from sudo
// or --user, and refuses before it spends the join key.
TEST_F(JoinCommandTest, AsRootTheNodeNeedsAnAccountOfItsOwn) {
  const std::string refusal =
      "Kavrin doesn't run its node as root; run `sudo kavrin join …` from the account it should "
      "run as, or name one with `--user NAME`";
  struct Case {
    std::string name;
    int euid;
    std::string sudo_user;
    std::vector<std::string> more;
    std::string error;
  } cases[] = {
      {"root without sudo", 0, "", {}, refusal},
      {"sudo from root", 0, "root", {}, refusal},
      {"--user root", 0, "", {"--user", "root"}, refusal},
      {"an unknown account",
       0,
       "",
       {"--user", "no-such-account-here"},
       "user: unknown user no-such-account-here"},
      {"--user without sudo",
       1000,
       "",
       {"--user", "nobody"},
       "--user only applies to the node's system-wide service on Linux: `sudo kavrin join … "
       "--user NAME`"},
      {"--user without a service",
       0,
       "",
       {"--user", "nobody", "--no-service"},
       "--user only applies to the node's system-wide service on Linux: `sudo kavrin join … "
       "--user NAME`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.euid = c.euid;
    if (c.sudo_user.empty()) {
      env_.Unset("SUDO_USER");
    } else {
      env_.Set("SUDO_USER", c.sudo_user);
    }
    bool installed = false;
    host_.install = [&](const service::Host&,
                        const service::Spec&) -> base::Result<service::Installed> {
      installed = true;
      return service::Installed{};
    };
    std::string out;
    auto st = Join(base::Context::Background(), &out, Args(c.more), host_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(installed);
    EXPECT_TRUE(server_->JoinBody().is_null()) << server_->JoinBody();
    EXPECT_FALSE(fs::exists(dir_ / "data/node"));
  }
}

// A join as root that fails leaves nothing it made behind: not the data folder it made for the
// node's account, nor its parents; a data folder that was there stays, without a node folder.
TEST_F(JoinCommandTest, AFailedJoinAsRootLeavesNoFolderBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders for another account";
  const struct passwd account = Unprivileged();
  ASSERT_NE(account.pw_name, nullptr);
  host_.euid = 0;
  env_.Set("SUDO_USER", account.pw_name);
  host_.install = [](const service::Host&,
                     const service::Spec&) -> base::Result<service::Installed> {
    return service::Installed{};
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"another server's hash", {"--server", server_->Addr(), "--ca-hash", "sha256:0000"}},
      {"no server there", {"--server", "http://127.0.0.1:1", "--ca-hash", "sha256:0000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("DATA_DIR", dir_ / "new/deep/data");
    std::string out;
    ASSERT_FALSE(Join(base::Context::Background(), &out, c.args, host_));
    EXPECT_FALSE(fs::exists(dir_ / "new"));

    fs::create_directories(dir_ / "kept");
    env_.Set("DATA_DIR", dir_ / "kept");
    ASSERT_FALSE(Join(base::Context::Background(), &out, c.args, host_));
    EXPECT_TRUE(fs::exists(dir_ / "kept"));
    EXPECT_FALSE(fs::exists(dir_ / "kept/node"));
  }
}

// The node's service as the service manager's installer writes it for the host the join command
// describes, in a temporary folder and with the manager's calls recorded: a unit systemd's own
// checker accepts, running "node" on the node's data folder as the account sudo names, with the
// server's sandbox, and the node's files belong to that account.
TEST_F(JoinCommandTest, TheNodeServiceUnitIsOneSystemdAccepts) {
  const struct passwd account = Unprivileged();
  ASSERT_NE(account.pw_name, nullptr);
  host_.euid = 0;
  env_.Set("SUDO_USER", account.pw_name);
  std::vector<std::string> calls;
  std::string unit;
  host_.install = [&](const service::Host& h,
                      const service::Spec& s) -> base::Result<service::Installed> {
    service::Host where = h;
    where.system_root = dir_ / "etc";
    where.run = [&](const std::string& p, const std::vector<std::string>& args) -> base::Status {
      std::string line = p;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      return base::Ok();
    };
    auto got = service::Install(where, s);
    if (got) unit = got->path;
    return got;
  };
  std::string out;
  auto st = Join(base::Context::Background(), &out, Args(), host_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(calls,
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable kavrin-node",
                                      "systemctl restart kavrin-node"}));
  auto text = base::fs::ReadFile(unit);
  ASSERT_TRUE(text) << unit;
  EXPECT_NE(text->find("Description=Kavrin worker\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Environment=DATA_DIR=" + dir_ / "data" + "\n"), std::string::npos) << *text;
  EXPECT_NE(text->find(" node\n"), std::string::npos) << *text;
  for (const std::string& line :
       {"User=" + std::string(account.pw_name) + "\n", std::string("NoNewPrivileges=yes\n"),
        std::string("ProtectSystem=full\n"), std::string("PrivateTmp=yes\n")}) {
    EXPECT_NE(text->find(line), std::string::npos) << line << *text;
  }
  EXPECT_NE(out.find("✓ Joined "), std::string::npos) << out;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "data/node")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    EXPECT_EQ(st.st_uid, account.pw_uid) << e.path();
  }
  if (base::LookPath("systemd-analyze")) {
    auto v = base::Run(base::Context::Background(),
                       {.program = "systemd-analyze", .args = {"verify", unit}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status.code, 0) << v->out << v->err_tail;
  }
}

TEST_F(NodeCommandTest, NodeThatHasNotJoined) {
  testing::internal::CaptureStdout();
  int code = Node(base::Context::Background(), host_);
  std::string out = testing::internal::GetCapturedStdout();
  base::log::SetSink(nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find(R"("level":"ERROR","msg":"kavrin node","err":"this computer hasn't joined)"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace kavrin::cli
