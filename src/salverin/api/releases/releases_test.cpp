// The release sync against a loopback worker registry with a per-run signing key, storing into a
// real store on both engines: only verified releases are stored.
#include "salverin/api/releases/releases.h"

#include <gtest/gtest.h>

#include "media/release/workerkey/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::releases {
namespace {

using media::release::workerkey::testing::WorkerRegistry;

// Both digests are 64 characters of lower-case hex, so they pass the digest check. They differ so
// that a test can tell which checksum line an asset came from.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(ParseAssetsTest, Lines) {
  // A row with err set is compared only by a part of its message, and its want list is never
  // looked at.
  struct Case {
    const char* name;
    std::string sums;
    std::vector<std::string> want;  // "os/arch sha"; empty with err set: refused
    std::string err;
  };
  // The first row mixes a CRLF line with an LF line, and the two-space separator with the
  // space-and-asterisk one; both lines must parse alike. Linux comes first there to show that the
  // file's order is kept and not sorted.
  const std::vector<Case> cases = {
      {"two platforms in file order",
       kDigestB + "  salverin-worker_linux_amd64\r\n" + kDigestA +
           " *salverin-worker_darwin_arm64\n",
       {"linux/amd64 " + kDigestB, "darwin/arm64 " + kDigestA},
       ""},
      {"architecture keeps its underscores",
       kDigestA + "  salverin-worker_linux_arm_v7\n",
       {"linux/arm_v7 " + kDigestA},
       ""},
      {"other products, three fields, empty parts skipped",
       kDigestA + "  kavrin_linux_amd64\n" + kDigestA + " salverin-worker_linux_amd64 extra\n" +
           kDigestA + "  salverin-worker_linux_\n" + kDigestA + "  salverin-worker__amd64\n\n",
       {},
       ""},
      {"short digest refused", "abc123  salverin-worker_linux_amd64\n", {}, "64 lower-case"},
      {"upper-case digest refused",
       std::string(64, 'A') + "  salverin-worker_linux_amd64\n",
       {},
       "64 lower-case"},
      {"odd platform characters refused",
       kDigestA + "  salverin-worker_Linux_amd64\n",
       {},
       "no valid system"},
      {"path in the name refused",
       kDigestA + "  salverin-worker_linux_../../x\n",
       {},
       "no valid system"},
  };
  for (const auto& c : cases) {
    auto got = ParseAssets("https://r.example/w", "1.2.3", c.sums);
    // ASSERT_FALSE leaves the whole test at the first row wrongly accepted, because reading
    // error() makes sense only on a failed result.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos)
          << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<std::string> seen;
    // Each asset is flattened to one string, for example "linux/arm_v7 " plus the digest, so a
    // single vector comparison covers order, count and content.
    for (const auto& a : *got) seen.push_back(a.os + "/" + a.arch + " " + a.sha256);
    EXPECT_EQ(seen, c.want) << c.name;
  }
  // This input has no final newline, so the last line must count without one. It also pins the
  // download address as base, version and file name joined by slashes.
  auto one =
      ParseAssets("https://r.example/w", "1.2.3", kDigestA + "  salverin-worker_linux_amd64");
  ASSERT_TRUE(one && one->size() == 1);
  EXPECT_EQ((*one)[0].url, "https://r.example/w/1.2.3/salverin-worker_linux_amd64");
}

TEST(CheckVersionTest, Format) {
  // Three dotted numbers are required, and a "-" or "+" suffix is optional.
  for (const char* ok : {"1.2.3", "10.0.1-rc.1", "1.2.3+build-7"}) {
    EXPECT_TRUE(CheckVersion(ok)) << ok;
  }
  // The trailing space must be refused because CheckVersion does not trim. The last entry matters
  // because the version becomes a path element of the download address, where "/../" would point
  // elsewhere.
  for (const char* bad : {"", "v1.2.3", "1.2", "1.2.3-", "1.2.3 ", "1.2.3/../x"}) {
    auto st = CheckVersion(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), std::string("invalid worker version ") + base::Quote(bad) +
                                        ": must match " + kVersionPattern);
  }
}

class ReleaseSyncTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the registry is started.
    if (IsSkipped() || HasFatalFailure()) return;
    // An exception while the registry is built turns into a skip, so a machine that cannot sign
    // reports these tests as skipped and not as failed.
    try {
      reg_ = std::make_unique<WorkerRegistry>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no release signer: " << e.what();
    }
  }
  // An empty url stands for the fixture's own registry. That registry is reached over plain http,
  // hence insecure_registry; without it the service refuses the address, as the last test shows.
  ReleaseService Service(std::string url = "") {
    return ReleaseService(S().releases, Options{.registry_url = url.empty() ? reg_->Base() : url,
                                                .key = reg_->Key(),
                                                .insecure_registry = true});
  }
  // When listing fails the result is 0, which callers also expect on success, so the EXPECT_TRUE
  // is what makes such a failure visible.
  size_t Stored() {
    auto all = S().releases->List(Ctx());
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  std::unique_ptr<WorkerRegistry> reg_;
};

TEST_P(ReleaseSyncTest, SyncStoresTheVerifiedLatestRelease) {
  reg_->Latest("1.4.0");
  reg_->Release("1.4.0", {{"salverin-worker_linux_amd64", "new build"},
                          {"salverin-worker_darwin_arm64", "mac build"}});
  auto svc = Service(reg_->Base() + "/");  // one trailing slash is dropped
  // An empty version asks the registry for its latest one, so Latest has to be set beforehand.
  auto got = svc.Sync(Ctx(), "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->version, "1.4.0");
  ASSERT_TRUE(got->assets);
  ASSERT_EQ(got->assets->size(), 2u);
  // The darwin asset is expected at index 0 although linux is passed first to Release above.
  EXPECT_EQ((*got->assets)[0].url, reg_->Base() + "/1.4.0/salverin-worker_darwin_arm64");
  EXPECT_EQ((*got->assets)[1].sha256, base::Sha256Hex("new build"));
  auto stored = S().releases->GetByVersion(Ctx(), "worker", "1.4.0");
  // The outer value tells whether the query worked, the inner one whether a record was found; both
  // are needed before the id is read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->id, got->id);

  // Notified again with other assets: the id stays, the assets are the new ones.
  reg_->Release("1.4.0", {{"salverin-worker_linux_arm64", "arm build"}});
  auto again = svc.Notify(Ctx(), "1.4.0");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->id, got->id);
  // The record is read back from the store, not taken from the answer of Notify. A size of 1
  // proves the two earlier assets were replaced and not merged with the new one.
  stored = S().releases->GetByVersion(Ctx(), "worker", "1.4.0");
  ASSERT_TRUE(stored && *stored && (*stored)->assets);
  ASSERT_EQ((*stored)->assets->size(), 1u);
  EXPECT_EQ((*stored)->assets->front().arch, "arm64");
}

TEST_P(ReleaseSyncTest, UnverifiedReleasesAreNeverStored) {
  // This is a well-formed checksum file with one worker asset, so the rows that use it can fail
  // only on the signature.
  const std::string sums = base::Sha256Hex("build") + "  salverin-worker_linux_amd64\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string version;  // empty: the latest
    std::string err;
  };
  // All rows share one registry and one store, so each uses its own version number; files left by
  // one row cannot satisfy another.
  const std::vector<Case> cases = {
      {"tampered checksum file",
       [&] {
         reg_->Release("2.0.0", {}, sums);
         // Release has already published a signature for sums. Replacing only the checksum file
         // leaves that signature covering other bytes.
         reg_->Put("/2.0.0/SHA256SUMS",
                   {200, base::Sha256Hex("evil") + "  salverin-worker_linux_amd64\n"});
       },
       "2.0.0", "verify checksums for worker 2.0.0"},
      {"signed for another version", [&] { reg_->Release("2.0.1", {}, sums, "2.0.9"); }, "2.0.1",
       "verify checksums for worker 2.0.1"},
      {"signed for another product",
       [&] {
         auto sig = reg_->Signer().Sign(sums, "kavrin 2.0.2");
         // Inside this lambda a failed assertion returns from the lambda only; the loop still goes
         // on to call Sync for the row.
         ASSERT_TRUE(sig);
         reg_->Put("/2.0.2/SHA256SUMS", {200, sums});
         reg_->Put("/2.0.2/SHA256SUMS.minisig", {200, *sig});
       },
       "2.0.2", "verify checksums for worker 2.0.2"},
      {"no signature",
       [&] {
         reg_->Put("/2.0.3/SHA256SUMS", {200, sums});
       },
       "2.0.3", "GET " + reg_->Base() + "/2.0.3/SHA256SUMS.minisig: unexpected status 404"},
      {"signed digest that is not 64 hex digits",
       [&] { reg_->Release("2.0.4", {}, "deadbeef  salverin-worker_linux_amd64\n"); }, "2.0.4",
       "64 lower-case hexadecimal digits"},
      {"signed file with no worker asset",
       [&] { reg_->Release("2.0.5", {}, base::Sha256Hex("x") + "  kavrin_linux_amd64\n"); },
       "2.0.5", "SHA256SUMS for worker 2.0.5 contained no parseable assets"},
      {"missing version", [] {}, "2.0.6",
       "GET " + reg_->Base() + "/2.0.6/SHA256SUMS: unexpected status 404"},
      {"latest with a leading v", [&] { reg_->Latest("v2.0.7"); }, "",
       "invalid worker version \"v2.0.7\""},
      {"oversized checksum file",
       [&] {
         // One byte more than kMaxBody is the smallest body that must be refused, and it fails
         // while being read, before any signature is looked at.
         reg_->Put("/2.0.8/SHA256SUMS", {200, std::string(kMaxBody + 1, ' ')});
       },
       "2.0.8", "read response body"},
  };
  auto svc = Service();
  for (const auto& c : cases) {
    c.arrange();
    auto got = svc.Sync(Ctx(), c.version);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos)
        << c.name << ": " << got.error().Message();
    // The store is checked after each row, so a release stored by mistake is reported under the
    // name of the row that caused it.
    EXPECT_EQ(Stored(), 0u) << c.name;
  }
  // A key other than the registry's refuses a properly signed release.
  reg_->Release("2.1.0", {{"salverin-worker_linux_amd64", "b"}});
  auto other = media::release::releasetest::TestSigner::Make();
  ASSERT_TRUE(other);
  // Only the key differs from the fixture's service, so the refusal must come from the signature
  // check.
  ReleaseService foreign(S().releases,
                         Options{.registry_url = reg_->Base(),
                                 .key = *media::release::ParsePublicKey((*other)->PublicText()),
                                 .insecure_registry = true});
  EXPECT_FALSE(foreign.Notify(Ctx(), "2.1.0"));
  EXPECT_EQ(Stored(), 0u);
}

TEST_P(ReleaseSyncTest, PlainHttpOnlyToLoopbackWhenAllowed) {
  reg_->Release("3.0.0", {{"salverin-worker_linux_amd64", "b"}});
  // insecure_registry is left at its default here, which must refuse plain http even to a loopback
  // address.
  ReleaseService strict(S().releases, Options{.registry_url = reg_->Base(), .key = reg_->Key()});
  auto got = strict.Notify(Ctx(), "3.0.0");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("isn't an https address"), std::string::npos)
      << got.error().Message();
  // The address is refused before anything is sent, so the registry must have seen no request.
  EXPECT_TRUE(reg_->Requests().empty());
  EXPECT_EQ(Stored(), 0u);
}

// Parameterized tests run only once they are instantiated; this line does that for the store
// engines.
SALVERIN_STORE_ENGINES(ReleaseSyncTest);

}  // namespace
}  // namespace salverin::api::releases
