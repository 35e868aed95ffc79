/*
 * Checks the configuration loader through its public functions. The precedence, boolean and error
 * tests are tables whose rows pair arguments and a made-up environment with the expected field or
 * message, passed through LoadWith. The remaining tests cover the warnings for retired variables,
 * the choice between two paths and the TLS settings. Those last two work on real files in a
 * temporary folder, and the complete TLS case needs the openssl tool.
 */
#include "salverin/worker/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing.h"

namespace salverin::worker::config {
namespace {

namespace fs = std::filesystem;

// Takes the environment as a map, so the variables a case depends on are written out in its own
// row.
base::Result<Config> LoadWith(const std::vector<std::string>& args, base::MapEnv env,
                              std::string* diag) {
  return Load(args, env, diag);
}

TEST(ConfigTest, Precedence) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Picks the field a row is about, so one table can check different members of Config.
    std::function<std::string(const Config&)> field;
    std::string want;
  };
  // The rows climb the layers: default, empty variable, variable, then option over variable, in
  // both the spaced and the "=" form.
  const Case cases[] = {
      {"built-in default", {}, {}, [](auto& c) { return c.api_url; }, "http://127.0.0.1:8080"},
      {"empty variable means the default",
       {},
       {{"API_URL", ""}},
       [](auto& c) { return c.api_url; },
       "http://127.0.0.1:8080"},
      {"environment over default",
       {},
       {{"FFMPEG_BIN", "/opt/ff/ffmpeg"}},
       [](auto& c) { return c.ffmpeg_bin; },
       "/opt/ff/ffmpeg"},
      {"option over environment",
       {"--ffmpeg", "/usr/bin/ffmpeg"},
       {{"FFMPEG_BIN", "/opt/ffmpeg"}},
       [](auto& c) { return c.ffmpeg_bin; },
       "/usr/bin/ffmpeg"},
      {"single dash with equals",
       {"-api-url=http://coord:9000"},
       {{"API_URL", "http://x"}},
       [](auto& c) { return c.api_url; },
       "http://coord:9000"},
      {"tesseract default", {}, {}, [](auto& c) { return c.tesseract_bin; }, "tesseract"},
      {"log level default", {}, {}, [](auto& c) { return c.log_level; }, "info"},
      {"environment-only setting",
       {},
       {{"VAAPI_DEVICE", "/dev/dri/renderD129"}},
       [](auto& c) { return c.vaapi_device; },
       "/dev/dri/renderD129"},
      {"vmaf empty by default", {}, {}, [](auto& c) { return c.vmaf_ffmpeg_bin; }, ""},
  };
  for (const auto& c : cases) {
    std::string diag;
    auto cfg = LoadWith(c.args, base::MapEnv(c.env), &diag);
    // An assertion rather than an expectation, because the next line dereferences cfg.
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(c.field(*cfg), c.want) << c.name;
  }
}

TEST(ConfigTest, Booleans) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    bool want;
  };
  // "yes" is not an accepted spelling and silently counts as false when it comes from the
  // environment. The last row shows that an option can also switch off what the variable switched
  // on.
  const Case cases[] = {
      {{}, "yes", false},
      {{}, "1", true},
      {{}, "True", true},
      {{}, "", false},
      {{"--selfupdate-disabled"}, "", true},
      {{"-selfupdate-disabled=false"}, "1", false},
  };
  for (const auto& c : cases) {
    std::string diag;
    auto cfg = LoadWith(c.args, base::MapEnv({{"SELFUPDATE_DISABLED", c.env}}), &diag);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->self_update_disabled, c.want) << c.env;
  }
  std::string diag;
  // Proves that --debug leaves the following argument alone: --log-level is still parsed as an
  // option. It also shows that debug does not alter log_level itself.
  auto cfg = LoadWith({"--debug", "--log-level", "error"}, base::MapEnv(), &diag);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->debug);
  EXPECT_EQ(cfg->log_level, "error");
}

TEST(ConfigTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    // Whether the option summary is expected in the diagnostics.
    bool summary;
  };
  // The two API_URL rows expect no summary because parsing itself succeeds there and the check
  // comes after it. They cover both ways to give an empty value.
  const Case cases[] = {
      {{"--api-url="}, "API_URL is required", false},
      {{"--api-url", ""}, "API_URL is required", false},
      {{"--bogus"}, "flag provided but not defined: -bogus", true},
      {{"--ffmpeg"}, "flag needs an argument: -ffmpeg", true},
      {{"--debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error", true},
      {{"-h"}, "flag: help requested", true},
      {{"--help"}, "flag: help requested", true},
  };
  for (const auto& c : cases) {
    std::string diag;
    auto cfg = LoadWith(c.args, base::MapEnv(), &diag);
    ASSERT_FALSE(cfg) << c.args[0];
    EXPECT_EQ(cfg.error().Message(), c.want);
    // Compares presence with the expected flag, so a summary that appears where none belongs fails
    // as well.
    EXPECT_EQ(diag.find("Usage of worker:") != std::string::npos, c.summary) << diag;
  }
  std::string diag;
  // Callers tell help from a real error by the sentinel, not by its text, so the match through
  // base::Is is tested separately.
  EXPECT_TRUE(base::Is(LoadWith({"-help"}, base::MapEnv(), &diag).error(), ErrHelp));
  // Pins the exact layout, tab included. The environment is empty here, so the default shown is
  // the built-in one.
  EXPECT_NE(diag.find("  -api-url string\n    \tapi base URL (default \"http://127.0.0.1:8080\")"),
            std::string::npos)
      << diag;
}

// The expected order is that of the list in Load, not of the map given here. HW_ACCEL is present
// but empty and gives no warning.
TEST(ConfigTest, RetiredVariablesWarnInOrder) {
  std::string diag;
  auto cfg = LoadWith(
      {}, base::MapEnv({{"WORKER_ID", "w1"}, {"CONCURRENCY", "4"}, {"HW_ACCEL", ""}}), &diag);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(diag,
            "WARN: env var CONCURRENCY is no longer used; configure via the UI instead\n"
            "WARN: env var WORKER_ID is no longer used; configure via the UI instead\n");
}

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("worker-config") {}
};

TEST(ConfigTest, FirstExisting) {
  TempDir d;
  // The folders are created step by step to pass through three states: only the second path
  // exists, then a pair where neither does, then both.
  ASSERT_TRUE(base::fs::MkdirAll(d / "b"));
  EXPECT_EQ(FirstExisting(d / "a", d / "b"), d / "b");
  EXPECT_EQ(FirstExisting(d / "a", d / "c"), d / "a");  // neither: the first
  ASSERT_TRUE(base::fs::MkdirAll(d / "a"));
  EXPECT_EQ(FirstExisting(d / "a", d / "b"), d / "a");
}

// A self-signed certificate and its key, made with the openssl tool.
bool MakeCert(const TempDir& d) {
  // -nodes leaves the key without a passphrase, so no prompt can stall the test. The common name
  // is the one the TLS test later sets as tls_server_name.
  auto out = base::Run(
      base::Context::Background(),
      base::Command{.program = "openssl",
                    .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", d / "key.pem", "-out", d / "cert.pem", "-days",
                             "1", "-subj", "/CN=coordinator"}});
  // False both when the tool could not be run and when it failed; the TLS test then skips instead
  // of failing.
  return out && out->status.Success();
}

// The cases that need no certificate come first, so they still run on a machine where the openssl
// step leads to a skip.
TEST(ConfigTest, TLS) {
  TempDir d;
  Config none;
  auto no_tls = none.TLS();
  ASSERT_TRUE(no_tls);
  // The result is a success whose pointer is null; the two must be checked separately.
  EXPECT_EQ(*no_tls, nullptr);

  // A readable file without a certificate has its own message, unlike the file below that cannot
  // be read.
  ASSERT_TRUE(base::fs::WriteAtomic(d / "empty.pem", "not a certificate\n"));
  Config bad;
  bad.tls_ca_file = d / "empty.pem";
  ASSERT_FALSE(bad.TLS());
  EXPECT_EQ(bad.TLS().error().Message(), "no certificate in " + (d / "empty.pem"));

  Config missing;
  missing.tls_ca_file = d / "missing.pem";
  EXPECT_FALSE(missing.TLS());

  if (!MakeCert(d)) GTEST_SKIP() << "openssl cannot make a certificate";
  Config good;
  // The certificate is self-signed, so the same file can serve as trust root and as client
  // certificate.
  good.tls_ca_file = d / "cert.pem";
  good.tls_cert_file = d / "cert.pem";
  good.tls_key_file = d / "key.pem";
  good.tls_server_name = "coordinator";
  auto tls = good.TLS();
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_NE(*tls, nullptr);

  // Differs from the working configuration only in the key path, so the failure can only come from
  // reading the key.
  Config no_key = good;
  no_key.tls_key_file = d / "missing.pem";
  EXPECT_FALSE(no_key.TLS());
}

}  // namespace
}  // namespace salverin::worker::config
