// The program for another platform fetched from a loopback release server signed with a key made
// per run: handed out only when the signed checksum file and the download agree.
#include "kavrin/services/joinrelease/joinrelease.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "kavrin/services/update/testing.h"

namespace kavrin::joinrelease {
namespace {

TEST(FetchTest, OnlyAVerifiedFileIsHandedOut) {
  std::unique_ptr<update::testing::ReleaseServer> rs;
  // The release server's constructor throws when no signer can be had, so a machine without one
  // skips the test and doesn't fail it.
  try {
    rs = std::make_unique<update::testing::ReleaseServer>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no release signer: " << e.what();
  }
  const auto key = *salverin::media::release::ParsePublicKey(rs->PublicKeyText());
  rs->Release("1.4.1", "kavrin_darwin_arm64", "mac build");
  // Served under 1.4.2 but signed for 1.4.9, so a request for 1.4.2 has to stop at SHA256SUMS,
  // although the file itself is unchanged.
  rs->Release("1.4.2", "kavrin_darwin_arm64", "mac build", "1.4.9");  // signed for another version
  rs->Release("1.4.3", "kavrin_darwin_arm64", "mac build");
  // Replaces only the served bytes. The signed checksum still describes "mac build", so the
  // signature holds and the checksum comparison has to catch the change.
  rs->Put("/kavrin/1.4.3/kavrin_darwin_arm64", {200, "changed after signing"});
  auto src = [&](const std::string& v) {
    return Source{
        .base = rs->Base() + "/kavrin/" + v, .version = v, .key = key, .allow_loopback_http = true};
  };
  const auto ctx = base::Context::Background();

  auto got = Fetch(ctx, src("1.4.1"), "kavrin_darwin_arm64");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(*got), "mac build");
  // A successful Fetch leaves a file on disk, and removing it falls to the caller.
  std::filesystem::remove(*got);

  struct Case {
    const char* name;
    Source source;
    std::string file;
    std::string err;
  };
  // The same release that was just fetched, without the loopback exception, so only the http
  // address can cause the refusal.
  Source strict = src("1.4.1");
  strict.allow_loopback_http = false;
  const std::vector<Case> cases = {
      {"file not in the release", src("1.4.1"), "kavrin_linux_arm64",
       "kavrin_linux_arm64 is not in the release"},
      {"wrong trusted comment", src("1.4.2"), "kavrin_darwin_arm64", "verify SHA256SUMS"},
      {"tampered file", src("1.4.3"), "kavrin_darwin_arm64",
       "kavrin_darwin_arm64 doesn't match its checksum"},
      {"no such release", src("1.5.0"), "kavrin_darwin_arm64", "404"},
      {"plain http", strict, "kavrin_darwin_arm64", "isn't an https address"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(ctx, c.source, c.file);
    ASSERT_FALSE(r) << c.name;
    // The expected text ties each refusal to its own check; a bare failure would also pass when a
    // case stops at an earlier step.
    EXPECT_NE(r.error().Message().find(c.err), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace kavrin::joinrelease
