/*
 * Tests the join keys against store engines and, with a store that always fails, the way errors
 * travel through Create and Use. The address rules are tested through tables, the pasted command
 * by its exact lines, and the join script by running it with sh. The script tests need a shell but
 * no server, because they end at a download that cannot connect.
 */
#include "kavrin/fleet/join/join.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::join {
namespace {

using namespace std::chrono_literals;

class KeysTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The parent's SetUp can skip or fail, and a return from it does not end this one. Going on
    // would build the keys on a pool that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    keys_ = StoreKeys(store::Profiles(&GetPool()));
  }
  std::unique_ptr<Keys> keys_;
  // One starting time for the whole test, so expiry can be compared exactly and cases can be
  // placed at offsets from it.
  base::Time t0_ = base::Now();
};

TEST_P(KeysTest, StoresOnlyTheSecretsDigest) {
  auto made = Create(Ctx(), *keys_, std::nullopt, true, t0_);
  ASSERT_TRUE(made) << made.error().Message();
  // 6 characters of id, the dot and 16 of secret. The secret therefore starts at index 7, which
  // the digest check below relies on.
  ASSERT_EQ(made->token.size(), 23u);
  EXPECT_EQ(made->token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789."),
            std::string::npos);
  auto row = keys_->GetJoinKey(Ctx(), made->record.id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->secret_hash, base::Sha256Hex(made->token.substr(7)));
  EXPECT_TRUE((*row)->once);
  // PostgreSQL keeps microseconds.
  EXPECT_LT(std::chrono::abs((*row)->expires_at - made->record.expires_at), 1ms);
  // This compares the record that Create returned, not the row read back, so it can be exact.
  EXPECT_EQ(made->record.expires_at, t0_ + 24h);
}

TEST_P(KeysTest, Use) {
  auto multi = Create(Ctx(), *keys_, std::nullopt, false, t0_);
  auto once = Create(Ctx(), *keys_, std::nullopt, true, t0_);
  ASSERT_TRUE(multi && once);
  std::string m = multi->token, o = once->token;
  std::string upper = m;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Keeps the real id and dot and gives a well-formed secret, so the token passes the checks of
  // form and gets as far as the digest comparison.
  std::string wrong_secret = m.substr(0, 7) + std::string(16, 'a');
  struct Case {
    std::string name, token;
    base::Time at;
    bool ok;
  };
  // In order: the single-use key's second use must fail after its first.
  std::vector<Case> cases = {
      {"pasted with spaces and a newline", "  " + m + "\n", t0_ + 1h, true},
      {"multi-use again", m, t0_ + 23h, true},
      {"capitals", upper, t0_, false},
      {"no dot", m.substr(0, 6) + m.substr(7), t0_, false},
      {"short secret", m.substr(0, 22), t0_, false},
      {"wrong secret", wrong_secret, t0_, false},
      {"unknown id", "zzzzzz" + m.substr(6), t0_, false},
      {"multi-use after expiry", m, t0_ + 24h + 1s, false},
      {"single-use first", o, t0_, true},
      {"single-use second", o, t0_, false},
  };
  for (const auto& c : cases) {
    auto got = Use(Ctx(), *keys_, c.token, c.at);
    if (c.ok) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      // ASSERT, not EXPECT: the lines below read the error, which a successful result does not
      // have.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrWrongKey)) << c.name << ": " << got.error().Message();
      // The exact text is compared as well, so a refusal that let slip which check failed would
      // not pass.
      EXPECT_EQ(got.error().Message(), "the join key is wrong, expired or cancelled") << c.name;
    }
  }
}

KAVRIN_STORE_ENGINES(KeysTest);

// A store that fails every call: its failures must come back as they are, never as a refusal,
// and a failed store gives out no key.
class BrokenKeys : public Keys {
 public:
  base::Status CreateJoinKey(const base::Context&, const store::JoinKey&) override {
    // The text differs from the one the other calls give, so the test can tell which failure came
    // back.
    return base::Error("disk full");
  }
  base::Result<std::optional<store::JoinKey>> GetJoinKey(const base::Context&,
                                                         std::string_view) override {
    return std::unexpected(base::Error("connection lost"));
  }
  // Use does not get this far with this store, since GetJoinKey has already failed.
  base::Result<bool> UseJoinKey(const base::Context&, std::string_view, base::Time) override {
    return std::unexpected(base::Error("connection lost"));
  }
};

TEST(Join, StorageFailuresPassThrough) {
  BrokenKeys keys;
  auto ctx = base::Context::Background();
  auto made = Create(ctx, keys, std::nullopt, false, base::Now());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "disk full");
  // The token has to be well formed, or Use would refuse it before asking the store.
  auto used = Use(ctx, keys, "abcdef.0123456789abcdef", base::Now());
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Message(), "connection lost");
}

TEST(Join, ParseServer) {
  struct Case {
    std::string in;
    bool ok;
    std::string server, host, port;
  };
  // The refused addresses cover characters that mean something to a shell, then forms outside the
  // plain one: a port with a letter, a user name, a query, an IPv6 address without brackets and
  // another scheme. The last of these fails with a different message, so the loop checks only that
  // there is an error.
  std::vector<Case> cases = {
      {"http://192.168.1.5:8080/", true, "http://192.168.1.5:8080", "192.168.1.5", "8080"},
      {"http://media.lan", true, "http://media.lan", "media.lan", "80"},
      {"https://media.example.com", true, "https://media.example.com", "media.example.com", "443"},
      {"http://[fe80::1]:32400", true, "http://[fe80::1]:32400", "[fe80::1]", "32400"},
      {"https://[::1]", true, "https://[::1]", "[::1]", "443"},
      {"https://example.com/kavrin/", true, "https://example.com/kavrin", "example.com", "443"},
      {"http://ho'st:80", false, "", "", ""},
      {"http://host:80'", false, "", "", ""},
      {"http://$(id):80", false, "", "", ""},
      {"http://a;b", false, "", "", ""},
      {"http://a`b`", false, "", "", ""},
      {"http://a\\b", false, "", "", ""},
      {"http://a\nb", false, "", "", ""},
      {"http://host/p'q", false, "", "", ""},
      {"http://host:8o", false, "", "", ""},
      {"http://user@host", false, "", "", ""},
      {"http://host?x=1", false, "", "", ""},
      {"http://fe80::1", false, "", "", ""},
      {"ftp://host", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseServer(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->server, c.server) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
  auto bad = ParseServer("http://ho'st");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "join \"http://ho'st\": unsafe character");
  EXPECT_TRUE(base::Is(bad.error(), ErrUnsafe));
}

// Has the form that Command and the script ask for. Its value is never compared with a file here,
// since the download fails first.
const std::string kHash = "sha256:" + std::string(64, 'a');

TEST(Join, CommandIsThreeLinesEndingInTheFingerprint) {
  // The trailing slash is deliberate: the second line below must show the address without it.
  auto cmd = Command("http://10.0.0.2:8080/", "abcdef.0123456789abcdef", kHash);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  std::vector<std::string> lines;
  size_t start = 0;
  // Each turn takes the text up to the next newline. What follows the last newline is added after
  // the loop, so two newlines give three lines.
  for (size_t nl; (nl = cmd->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(cmd->substr(start, nl - start));
  }
  lines.push_back(cmd->substr(start));
  ASSERT_EQ(lines.size(), 3u) << *cmd;
  EXPECT_TRUE(lines[0].ends_with(" \\"));
  EXPECT_TRUE(lines[1].ends_with(" \\"));
  EXPECT_EQ(lines[2], "  --ca-hash " + kHash);
  // The key travels in the environment of the command, never as an argument of it.
  EXPECT_TRUE(lines[0].starts_with("KAVRIN_JOIN_TOKEN='abcdef.0123456789abcdef' sh -c "));
  EXPECT_EQ(lines[1], "  kavrin-join 'http://10.0.0.2:8080' '10.0.0.2' '8080' \\");
  // An address that ParseServer refuses gives an error, not a command with the address escaped.
  EXPECT_FALSE(Command("http://a'b", "abcdef.0123456789abcdef", kHash));
}

// Runs the script with sh and the arguments; returns the exit status and standard error.
std::pair<int, std::string> RunScript(const std::string& script, const std::string& args) {
  // The process id keeps test processes that run at the same time apart. Calls within one process
  // use the same directory in turn, and each removes it at the end.
  auto dir =
      std::filesystem::temp_directory_path() / ("kavrin-join-script-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the script is completely
  // written before sh reads it.
  std::ofstream(dir / "join.sh") << script;
  // The arguments are not quoted, so the shell splits them: "--ca-hash sha256:..." reaches the
  // script as two words, "--ca-hash=sha256:..." as one.
  std::string cmd = "sh " + (dir / "join.sh").string() + " " + args + " 2>" +
                    (dir / "err").string() + " >/dev/null";
  int st = std::system(cmd.c_str());
  std::ifstream in(dir / "err");
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // system returns a wait status, not an exit code. A shell that did not exit normally is reported
  // as -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, err};
}

TEST(Join, ScriptFindsTheFingerprint) {
  // Port 9 on loopback refuses: the script gets past its arguments and stops at the download.
  auto script = Script("http://127.0.0.1:9");
  ASSERT_TRUE(script) << script.error().Message();
  // Pins the three assignments as neighbouring lines, with the port taken from the address and not
  // from the scheme's default.
  EXPECT_NE(script->find("server='http://127.0.0.1:9'\nhost='127.0.0.1'\nport='9'\n"),
            std::string::npos);
  const std::string missing =
      "kavrin: --ca-hash is missing. Copy the whole command from Workers → Add a computer.\n";
  struct Case {
    std::string args;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"--token x", false},
                                         {"--ca-hash " + kHash, true},
                                         {"--ca-hash=" + kHash, true}}) {
    auto [status, err] = RunScript(*script, c.args);
    // Every case ends with a failure, either at the missing argument or at the download, so the
    // status alone proves little. The error text tells the two apart.
    EXPECT_NE(status, 0) << c.args;
    EXPECT_EQ(err == missing, !c.found) << c.args << ": " << err;
  }
}

}  // namespace
}  // namespace kavrin::join
