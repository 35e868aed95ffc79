/*
 * Tests joining, the saved files, the address check and the running node against a FakeServer.
 * NodeTest gives each test its own authority and a server under it, and Request builds a join
 * which that server accepts. NodeRunTest adds a finished join and a thread in which node::Run
 * starts a shell script as both children. Tests change the server's fields between steps and poll
 * with Eventually, because the effects appear on other threads. NodeDir has to stay "data/node"
 * below the test folder, since Run derives the same path from the data folder it is given.
 */
#include "kavrin/app/node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/testing.h"
#include "kavrin/app/node/testing.h"
#include "kavrin/fleet/pki/pki.h"

namespace kavrin::node {
namespace {

using nodetest::FakeServer;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = base::http;
namespace net = base::net;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("node-test") {}
};

// A missing path gives 0, which differs from each mode expected here, so the comparison fails with
// a readable message. The mask strips the file type and leaves the permission bits.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Log lines kept for the test, restored to standard error after it.
class LogCapture {
 public:
  LogCapture() {
    // Lines can arrive from the node's threads while the test counts, so both sides take the lock.
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object and must not stay installed after it is gone.
  ~LogCapture() { base::log::SetSink(nullptr); }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Each matching line adds one, however often the text occurs in it.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Checks every 20 ms and returns as soon as the condition holds, so the long limit costs time only
// on failure. The steady clock keeps the limit independent of changes to the system time.
template <typename F>
bool Eventually(F f, base::Duration limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, for a condition that became true during the final sleep.
  return f();
}

class NodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder is fresh, so Load has to come up with a new authority for each test.
    auto a = pki::Load(dir_ / "pki");
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    // Shared, so that a test can start further servers under the same authority.
    authority_ = std::make_shared<const pki::Authority>(std::move(*a));
    server_ = std::make_unique<FakeServer>(authority_);
    ASSERT_FALSE(server_->Addr().empty());
  }

  // A join that the default server accepts; tests alter single fields to make it fail. The
  // trailing "/" is absent from the stored address, so a successful join also covers the trimming.
  Join Request() const {
    return Join{.server = server_->Addr() + "/",
                .token = "abcdef.0123456789abcdef",
                .ca_hash = pki::Hash(authority_->ca_pem),
                .name = "den",
                .hostname = "den.local",
                .mac = "aa:bb:cc:dd:ee:ff"};
  }

  std::string NodeDir() const { return dir_ / "data/node"; }

  // Declared first and therefore destroyed last: the folder is removed only after the server and
  // the authority are gone.
  TempDir dir_;
  std::shared_ptr<const pki::Authority> authority_;
  std::unique_ptr<FakeServer> server_;
};

TEST_F(NodeTest, JoinWritesTheNodeFilesAndTheConfigLast) {
  auto joined = Request().Run(base::Context::Background(), NodeDir());
  ASSERT_TRUE(joined.has_value()) << joined.error().Message();
  EXPECT_EQ(joined->server_url, server_->Addr());
  // The id is the server's choice, here the mac of the request without its colons, and not
  // something the node sent as an id.
  EXPECT_EQ(joined->id, "aabbccddeeff");
  EXPECT_EQ(joined->name, "den");

  auto body = server_->JoinBody();
  EXPECT_EQ(body["token"], "abcdef.0123456789abcdef");
  EXPECT_EQ(body["name"], "den");
  EXPECT_EQ(body["hostname"], "den.local");
  EXPECT_EQ(body["mac"], "aa:bb:cc:dd:ee:ff");

  EXPECT_EQ(Mode(NodeDir()), 0700u);
  FilePaths f = Files(NodeDir());
  // The same mode is expected of all four files, although Save writes one of them and
  // pki::WriteFile the others.
  for (const auto& p : {f.ca, f.cert, f.key, NodeDir() + "/node.json"}) {
    EXPECT_EQ(Mode(p), 0600u) << p;
  }
  // The stored authority is the one fetched, the certificate names this computer's host, and
  // the key pairs with it.
  EXPECT_EQ(*base::fs::ReadFile(f.ca), authority_->ca_pem);
  // Checks the header only, as the key differs in every run. That it fits the certificate shows
  // below, where ClientFor succeeds and the server answers.
  EXPECT_NE(base::fs::ReadFile(f.key)->find("BEGIN EC PRIVATE KEY"), std::string::npos);
  // The config file is written after the certificates.
  EXPECT_LE(base::fs::Stat(f.cert)->mod_time, base::fs::Stat(NodeDir() + "/node.json")->mod_time);

  auto loaded = Load(NodeDir());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->server_url, server_->Addr());
  EXPECT_EQ(loaded->id, "aabbccddeeff");
  EXPECT_EQ(loaded->name, "den");
  // Compares the exact text, so the order of the members, the two-space indent and the final
  // newline are all fixed by this test.
  auto raw = base::fs::ReadFile(NodeDir() + "/node.json");
  EXPECT_EQ(*raw, "{\n  \"server_url\": \"" + server_->Addr() +
                      "\",\n  \"id\": \"aabbccddeeff\",\n  \"name\": \"den\"\n}\n");

  // The node's client is accepted by the server.
  auto client = ClientFor(NodeDir());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // The name is never contacted: ServerURL only reports what the server says, with the trailing
  // "/" removed.
  server_->SetSettingsURL("http://moved.example:34200/");
  auto url = ServerURL(base::Context::Background(), **client, server_->Addr());
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(*url, "http://moved.example:34200");
}

TEST_F(NodeTest, AnHttpsAddressFetchesTheAuthorityUnverifiedAndPinsItByItsHash) {
  Join j = Request();
  // Only the scheme is swapped; the fake server takes plain http and TLS on the same port.
  j.server = "https://" + server_->Addr().substr(std::string_view("http://").size());
  auto joined = j.Run(base::Context::Background(), NodeDir());
  ASSERT_TRUE(joined.has_value()) << joined.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(Files(NodeDir()).ca), authority_->ca_pem);
  // Unverified is not untrusted: an authority with another hash stops the join.
  std::error_code ec;
  // Clears the result of the first join, so that the last check speaks only of the refused one.
  fs::remove_all(NodeDir(), ec);
  j.ca_hash = "sha256:" + std::string(64, '0');
  auto refused = j.Run(base::Context::Background(), NodeDir());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("is not the server that made this key"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(fs::exists(NodeDir() + "/node.json"));
}

TEST_F(NodeTest, JoinRefusalsWriteNothing) {
  // One way for a join to fail. The function changes the request or the server beforehand, and the
  // two flags state how far the join may get.
  struct Case {
    std::string name;
    std::function<void(Join&, FakeServer&)> change;
    std::string error;  // a part of the message
    bool reaches_server;
    bool makes_key;  // the key was sent with a join request
  };
  const std::string example =
      "--server must be the server's http address, like http://192.168.1.20:34200";
  std::vector<Case> cases = {
      {"ftp", [](Join& j, FakeServer&) { j.server = "ftp://x"; }, example, false, false},
      {"no scheme", [](Join& j, FakeServer&) { j.server = "192.168.1.20:34200"; }, example, false,
       false},
      {"http-like scheme", [](Join& j, FakeServer&) { j.server = "httpx://host:1"; }, example,
       false, false},
      {"no hardware address", [](Join& j, FakeServer&) { j.mac.clear(); },
       "this computer has no network hardware address to identify it by", false, false},
      {"not a join server", [](Join&, FakeServer& s) { s.ca_status = 404; },
       "doesn't take joins (404 Not Found); is it an Kavrin server with converting built in?", true,
       false},
      {"other fingerprint",
       [](Join& j, FakeServer&) { j.ca_hash = "sha256:" + std::string(64, '0'); },
       "is not the server that made this key: its certificate is sha256:", true, false},
      {"key refused",
       [](Join&, FakeServer& s) {
         // The refusal text carries spaces and a newline around it, while the expected message has
         // none, so this case also covers the trimming in Reason.
         s.join_status = 403;
         s.join_refusal = "  the join key is wrong, expired or cancelled\n";
       },
       "the server refused to join: the join key is wrong, expired or cancelled", true, true},
      {"certificate for another key", [](Join&, FakeServer& s) { s.foreign_cert = true; },
       "the server sent an unusable certificate: ", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case starts its counters at zero and drops the settings of the case before.
    // It must exist before Request is called, which reads its address.
    server_ = std::make_unique<FakeServer>(authority_);
    Join j = Request();
    c.change(j, *server_);
    auto joined = j.Run(base::Context::Background(), NodeDir());
    ASSERT_FALSE(joined.has_value());
    EXPECT_NE(joined.error().Message().find(c.error), std::string::npos)
        << joined.error().Message();
    EXPECT_EQ(server_->requests > 0, c.reaches_server);
    // The join request is counted separately, because a wrong hash must stop the join after the
    // fetch and before the join key is sent.
    EXPECT_EQ(server_->joins > 0, c.makes_key);
    // Even the folder must be absent, including in the last case, where the server did issue a
    // certificate.
    EXPECT_FALSE(fs::exists(NodeDir()));
  }
}

TEST_F(NodeTest, UnreachableServer) {
  Join j = Request();
  // Nothing is expected to listen on this port, so the very first request fails and the error has
  // the prefix that FetchCA adds.
  j.server = "http://127.0.0.1:1";
  auto joined = j.Run(base::Context::Background(), NodeDir());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().Message().starts_with("reach http://127.0.0.1:1: "))
      << joined.error().Message();
}

TEST_F(NodeTest, AJoinCutShortAfterTheOldConfigLeavesTheComputerNotJoined) {
  ASSERT_TRUE(Request().Run(base::Context::Background(), NodeDir()).has_value());
  // The certificate cannot be written this time: a folder stands in its place.
  fs::remove(Files(NodeDir()).cert);
  fs::create_directory(Files(NodeDir()).cert);
  // With something inside it, the folder cannot be cleared away by a plain remove, so writing the
  // certificate has to fail.
  fs::create_directory(Files(NodeDir()).cert + "/x");
  auto again = Request().Run(base::Context::Background(), NodeDir());
  ASSERT_FALSE(again.has_value());
  // The second join had already deleted the old "node.json" when the certificate failed, so Load
  // finds none, although the first join was complete.
  auto loaded = Load(NodeDir());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(base::Is(loaded.error(), ErrNotJoined));
}

TEST_F(NodeTest, LoadErrors) {
  auto missing = Load(NodeDir());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "this computer hasn't joined a server yet; run the command from Workers → Add a "
            "computer");
  ASSERT_TRUE(base::fs::MkdirAll(NodeDir(), 0700));
  // A file that exists but does not parse is a different failure from not having joined: the
  // message names the file.
  ASSERT_TRUE(base::fs::WriteAtomic(NodeDir() + "/node.json", "{not json", 0600));
  auto broken = Load(NodeDir());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with(NodeDir() + "/node.json: "));
}

TEST_F(NodeTest, SettingsAnswers) {
  ASSERT_TRUE(Request().Run(base::Context::Background(), NodeDir()).has_value());
  auto client = ClientFor(NodeDir());
  ASSERT_TRUE(client.has_value());
  // The client was made before the removal and stays usable; only the server's answer changes, to
  // the 403 that becomes ErrRemoved.
  server_->removed = true;
  auto removed = ServerURL(base::Context::Background(), **client, server_->Addr());
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(base::Is(removed.error(), ErrRemoved));
  EXPECT_EQ(removed.error().Message(),
            "the server removed this computer; join it again from Workers → Add a computer");

  // A server under another authority is never trusted.
  TempDir other_dir;
  // A second folder gives a second, unrelated authority, which the client's "ca.pem" does not
  // cover.
  auto other = pki::Load(other_dir / "pki");
  ASSERT_TRUE(other.has_value());
  FakeServer stranger(std::make_shared<const pki::Authority>(std::move(*other)));
  auto strange = ServerURL(base::Context::Background(), **client, stranger.Addr());
  EXPECT_FALSE(strange.has_value());
  // The connection fails during the TLS handshake, so the stranger never gets to handle a settings
  // request.
  EXPECT_EQ(stranger.settings.load(), 0);
}

TEST(NodeChildren, EnvironmentOfBothChildren) {
  TempDir dir;
  const std::string data = dir / "data";
  // The address is given as http, and both children are expected to receive it as https.
  const Config cfg{.server_url = "http://192.168.1.20:34200", .id = "x", .name = "den"};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string media_root;
    std::string work;
  };
  // The first case covers the fallbacks, "/" for the media root and "work" below the data folder;
  // the second shows that the node's own environment overrides both.
  std::vector<Case> cases = {
      {"defaults", {}, "/", data + "/work"},
      {"own settings",
       {{"MEDIA_ROOT", "/srv/media"}, {"WORK_DIR", dir / "w"}},
       "/srv/media",
       dir / "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kids = Children(data, cfg, base::MapEnv(c.env));
    ASSERT_EQ(kids.size(), 2u);
    const std::string n = data + "/node";
    const std::vector<std::string> tls = {
        "TLS_CA_FILE=" + n + "/ca.pem", "TLS_CERT_FILE=" + n + "/node.pem",
        "TLS_KEY_FILE=" + n + "/node-key.pem", "TLS_SERVER_NAME=kavrin"};
    // The lists are compared as vectors, so the order of the entries matters as well as their
    // content.
    std::vector<std::string> media = {"API_URL=https://192.168.1.20:34200", "WORKER_NAME=den",
                                      "MEDIA_ROOT=" + c.media_root};
    media.insert(media.end(), tls.begin(), tls.end());
    media.push_back("WORK_DIR=" + c.work + "/hls");
    media.push_back("DATA_DIR=" + data);
    EXPECT_EQ(kids[0].name, "media worker");
    EXPECT_EQ(kids[0].args, std::vector<std::string>{"worker"});
    EXPECT_EQ(kids[0].env, media);
    std::vector<std::string> farm = {"API_URL=https://192.168.1.20:34200",
                                     "WORK_DIR=" + c.work + "/salverin", "SELFUPDATE_DISABLED=true",
                                     "WORKER_HOSTED=true"};
    farm.insert(farm.end(), tls.begin(), tls.end());
    EXPECT_EQ(kids[1].name, "salverin worker");
    EXPECT_EQ(kids[1].args, std::vector<std::string>{"salverin-worker"});
    EXPECT_EQ(kids[1].env, farm);
    // Nothing else in this test creates these folders, so their mode also proves that Children
    // made them.
    for (const auto& d : {n, c.work + "/hls", c.work + "/salverin"}) {
      EXPECT_EQ(Mode(d), 0700u) << d;
    }
    // The node's own entries stay, those the child sets are replaced.
    base::MapEnv own{{"PATH", "/bin"}, {"API_URL", "http://elsewhere"}};
    auto environ = ChildEnviron(own, kids[1]);
    EXPECT_EQ(std::count(environ.begin(), environ.end(), "PATH=/bin"), 1);
    // Exactly one entry means that the node's own API_URL was dropped, not left in front of the
    // child's.
    EXPECT_EQ(std::count_if(environ.begin(), environ.end(),
                            [](const std::string& e) { return e.starts_with("API_URL="); }),
              1);
  }
}

TEST(NodeService, Definition) {
  // The folder need not exist, because ServiceSpec only puts texts together.
  auto s = ServiceSpec("/home/a/.kavrin");
  EXPECT_EQ(s.name, "kavrin-node");
  EXPECT_EQ(s.label, "net.orchidvale.kavrin-node");
  EXPECT_EQ(s.description, "Kavrin worker");
  EXPECT_EQ(s.args, std::vector<std::string>{"node"});
  EXPECT_EQ(s.log_file, "/home/a/.kavrin/node/node.log");
  EXPECT_TRUE(s.update_args.empty());
}

// The node runs two stand-in children that write their environment and wait.
class NodeRunTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // Run refuses to start without "node.json", so a complete join comes first.
    ASSERT_TRUE(Request().Run(base::Context::Background(), NodeDir()).has_value());
    out_ = dir_ / "out";
    fs::create_directory(out_);
    program_ = dir_ / "child.sh";
    // The script saves its environment under its first argument and its process id, giving each
    // start a file of its own. It writes to a ".tmp" name and then renames, so a reader never sees
    // half a file. The exec turns the shell into sleep under the same process id, so stopping the
    // child ends the sleep too.
    ASSERT_TRUE(base::fs::WriteAtomic(
        program_,
        "#!/bin/sh\nenv > \"$OUT/$1.$$.tmp\"\nmv \"$OUT/$1.$$.tmp\" \"$OUT/$1.$$\"\n"
        "exec sleep 600\n",
        0755));
    // The script needs PATH to find env, mv and sleep, and OUT to know where to write.
    env_.Set("PATH", "/usr/bin:/bin");
    env_.Set("OUT", out_);
  }
  // Also runs after a failed assertion. The thread uses members of the fixture and must end before
  // they do, and destroying a thread that was not joined would terminate the program.
  void TearDown() override {
    if (stop_) (*stop_)();
    if (run_.joinable()) run_.join();
  }

  void StartRun() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_.emplace(std::move(cancel));
    run_ = std::thread([this, ctx = ctx] {
      // The address is checked every 100 ms here instead of once a minute, so a move shows up
      // quickly.
      RunOptions opts{.env = &env_, .program = program_, .interval = 100ms};
      opts.supervise.stop_delay = 5s;
      // Written on the other thread, so it may be read only after run_ has been joined.
      result_ = node::Run(ctx, dir_ / "data", opts);
    });
  }

  // The API_URL of each start of a child, in no order.
  std::vector<std::string> Starts(const std::string& child) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_)) {
      std::string name = e.path().filename().string();
      // The dot keeps the two children apart: "salverin-worker.41" does not start with "worker.".
      // Files still being written are passed over and picked up by a later poll.
      if (!name.starts_with(child + ".") || name.ends_with(".tmp")) continue;
      auto text = base::fs::ReadFile(e.path().string());
      size_t at = text ? text->find("\nAPI_URL=") : std::string::npos;
      if (at == std::string::npos) continue;
      // The searched text is 9 characters long, the newline and "API_URL=". With at = 20 and the
      // next newline at 50, the value starts at 29 and is 50 - 20 - 9 = 21 characters long.
      out.push_back(text->substr(at + 9, text->find('\n', at + 1) - at - 9));
    }
    return out;
  }

  std::string out_, program_;
  base::MapEnv env_;
  std::optional<base::CancelFunc> stop_;
  std::thread run_;
  base::Status result_ = base::Ok();
};

TEST_F(NodeRunTest, FollowsAServerThatMovedAndStopsCleanly) {
  LogCapture logs;
  // Uses the same authority as the first server, which is what lets the node's client accept it.
  FakeServer moved(authority_);
  // Not moving: the same address, with or without "/", and an empty one.
  server_->SetSettingsURL(server_->Addr() + "/");
  StartRun();
  const std::string first = HTTPS(server_->Addr());
  // Waiting for several settings requests gives Follow time to act on the answers, so a wrong
  // restart would have a chance to appear.
  ASSERT_TRUE(Eventually([&] { return Starts("worker").size() == 1 && server_->settings >= 3; }));
  server_->SetSettingsURL("");
  // Counts from here, so that further checks take place after the answer became empty.
  int seen = server_->settings;
  ASSERT_TRUE(Eventually([&] { return server_->settings >= seen + 3; }));
  EXPECT_EQ(Starts("worker"), std::vector<std::string>{first});
  EXPECT_EQ(Starts("salverin-worker"), std::vector<std::string>{first});

  server_->SetSettingsURL(moved.Addr());
  ASSERT_TRUE(Eventually([&] { return Starts("salverin-worker").size() == 2; }));
  // Each child starts on its own task in no fixed order, so each is waited for separately.
  ASSERT_TRUE(Eventually([&] { return Starts("worker").size() == 2; }));
  for (const char* child : {"worker", "salverin-worker"}) {
    auto starts = Starts(child);
    // Folder entries come in no particular order, so both sides are sorted before they are
    // compared.
    std::sort(starts.begin(), starts.end());
    std::vector<std::string> want = {first, HTTPS(moved.Addr())};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(starts, want) << child;
  }
  EXPECT_EQ(logs.Count("server moved; following"), 1);
  auto cfg = Load(NodeDir());
  ASSERT_TRUE(cfg.has_value());
  // The new address is on disk too, so a restarted node would go straight to it; the name is
  // carried over unchanged.
  EXPECT_EQ(cfg->server_url, moved.Addr());
  EXPECT_EQ(cfg->name, "den");

  (*stop_)();
  run_.join();
  // Ending through the context is the normal way to stop and must not be reported as an error.
  EXPECT_TRUE(result_) << result_.error().Message();
}

TEST_F(NodeRunTest, ARemovedNodeAndAnAddressThatDoesNotAnswerKeepTheChildren) {
  LogCapture logs;
  server_->removed = true;
  StartRun();
  // A second warning shows that Follow went on after the first refusal instead of giving up.
  ASSERT_TRUE(Eventually([&] { return logs.Count("check server address") >= 2; }));
  // The children start on their own thread; a removed node still runs them.
  ASSERT_TRUE(Eventually(
      [&] { return Starts("worker").size() == 1 && Starts("salverin-worker").size() == 1; }));
  // A new address that does not answer yet is not adopted.
  server_->removed = false;
  server_->SetSettingsURL("http://127.0.0.1:1");
  // Again two warnings: the address is tried anew at the next interval and still not adopted.
  ASSERT_TRUE(Eventually([&] { return logs.Count("new server address doesn't answer yet") >= 2; }));
  // Still one start of each, so neither the removal nor the unreachable address restarted a child.
  EXPECT_EQ(Starts("worker").size(), 1u);
  EXPECT_EQ(Starts("salverin-worker").size(), 1u);
  EXPECT_EQ(Load(NodeDir())->server_url, server_->Addr());
}

TEST(NodeRun, NotJoined) {
  TempDir dir;
  // Run ends at the missing "node.json", before it needs a program or a client, so the default
  // options are enough.
  auto st = node::Run(base::Context::Background(), dir / "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotJoined));
}

}  // namespace
}  // namespace kavrin::node
