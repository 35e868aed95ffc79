/*
 * Tests the signed mirror URLs and the key file behind them. One test signs a URL, splits it as a
 * mirror would and changes one part at a time to see that CheckMirrorURL refuses it; the other
 * makes a key in a temporary directory, reads it back and watches the log for it. Times are fixed
 * values passed in, so no result depends on the clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {
namespace {

namespace fs = std::filesystem;

// 32 bytes, the same length the key file test expects of a generated key.
const std::string kKey(32, 'k');
const base::Time kNow = base::FromUnix(1'800'000'000);

// The path and query of a signed URL, as the mirror sees them behind its base address.
std::pair<std::string, std::string> Split(const std::string& url, std::string_view base) {
  std::string rest = url.substr(base.size());
  size_t q = rest.find('?');
  // The question mark belongs to neither half, since CheckMirrorURL takes the bare query.
  return {rest.substr(0, q), q == std::string::npos ? "" : rest.substr(q + 1)};
}

// Proves the exact form of the URL first, because the refusals below are built from its path,
// expiry and signature.
TEST(Mirror, SignedURLsAreCheckedOnPathAndExpiry) {
  const std::string base = "http://nas:8080/share";
  std::string url =
      SignedMirrorURL(base, "media", "/m/Films/A Film.mkv", kKey, kNow + std::chrono::hours(6));
  auto [path, query] = Split(url, base);
  ASSERT_EQ(path, "/media/m/Films/A%20Film.mkv") << url;
  // Six hours are 21600 s, so the expiry is 1800021600.
  const int64_t exp = base::UnixSeconds(kNow) + 6 * 3600;
  std::string sig = query.substr(query.find("sig=") + 4);
  ASSERT_EQ(query, "exp=" + std::to_string(exp) + "&sig=" + sig);
  // HMAC-SHA256 gives 32 bytes, which are 64 hex digits.
  ASSERT_EQ(sig.size(), 64u);
  // The documented form, recomputed independently of the signing code.
  EXPECT_EQ(sig, base::HexEncode(base::HmacSha256(
                     kKey, std::to_string(exp) + "\n/media/m/Films/A%20Film.mkv")));

  const std::string good_exp = "exp=" + std::to_string(exp);
  struct Case {
    std::string name;
    std::string key;
    std::string path;
    std::string query;
    base::Time now;
    bool ok;
  };
  // Each refused row differs from the good one in a single respect, so its failure points to one
  // check. The expiry is inclusive: exp itself passes and exp + 1 does not. The padded and
  // plus-signed expiries name the same second as the signed one, yet are refused because the text
  // differs; a name given twice is refused even when its first value is right.
  const std::vector<Case> cases = {
      {"good", kKey, path, query, kNow, true},
      {"good until its last second", kKey, path, query, base::FromUnix(exp), true},
      {"expired", kKey, path, query, base::FromUnix(exp + 1), false},
      {"another file", kKey, "/media/m/Films/Other.mkv", query, kNow, false},
      {"a folder above", kKey, "/media/m/Films/../A%20Film.mkv", query, kNow, false},
      {"the same file escaped otherwise", kKey, "/media/m/Films/A%20Film%2Emkv", query, kNow,
       false},
      {"later expiry", kKey, path, "exp=" + std::to_string(exp + 3600) + "&sig=" + sig, kNow,
       false},
      {"padded expiry", kKey, path, "exp=0" + std::to_string(exp) + "&sig=" + sig, kNow, false},
      {"signed expiry", kKey, path, "exp=%2B" + std::to_string(exp) + "&sig=" + sig, kNow, false},
      {"no signature", kKey, path, good_exp, kNow, false},
      {"empty signature", kKey, path, good_exp + "&sig=", kNow, false},
      {"no expiry", kKey, path, "sig=" + sig, kNow, false},
      {"no query", kKey, path, "", kNow, false},
      {"signature given twice", kKey, path, query + "&sig=" + std::string(64, '0'), kNow, false},
      {"expiry given twice", kKey, path, query + "&exp=" + std::to_string(exp + 9), kNow, false},
      {"another key", std::string(32, 'x'), path, query, kNow, false},
  };
  for (const Case& c : cases) {
    auto st = CheckMirrorURL(c.key, c.path, c.query, c.now);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // The error is only read when there is one, so a wrongly accepted row fails above without
    // touching it.
    if (!c.ok && !st) {
      EXPECT_TRUE(base::Is(st.error(), ErrMirrorDenied)) << c.name;
    }
  }
}

TEST(Mirror, KeyFileIsMadeOnceAndPrivate) {
  // mkdtemp replaces the X characters in place, so it needs a writable string and not a constant.
  std::string tmpl = (fs::temp_directory_path() / "kavrin-mirror-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  auto first = LoadMirrorKey(dir);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 32u);
  auto again = LoadMirrorKey(dir);
  ASSERT_TRUE(again);
  // A second load must return the stored key; a fresh one would make every URL signed before it
  // invalid.
  EXPECT_EQ(*again, *first);
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/mirror.key").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Signing and refusing never write the key (raw or as hex) to the log.
  std::mutex mu;
  std::string lines;
  base::log::Level level = base::log::GetLevel();
  // The most talkative level used here, so that debug lines are caught as well.
  base::log::SetLevel(base::log::Level::kDebug);
  // The sink holds references to mu and lines, so it has to be taken off before they go out of
  // scope.
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines += line;
  });
  std::string url = SignedMirrorURL("http://nas", "media", "/a.mkv", *first, kNow);
  // The three checks that follow fail in different places: one second past exp or more is expired,
  // another path breaks the signature, and an empty query has none.
  auto [path, query] = Split(url, "http://nas");
  (void)CheckMirrorURL(*first, path, query, kNow + std::chrono::hours(1));
  (void)CheckMirrorURL(*first, "/media/b.mkv", query, kNow);
  (void)CheckMirrorURL(*first, path, "", kNow);
  base::log::SetSink(nullptr);
  base::log::SetLevel(level);
  EXPECT_EQ(lines.find(*first), std::string::npos);
  EXPECT_EQ(lines.find(base::HexEncode(*first)), std::string::npos);
  // The URL carries a signature made with the key, never the key itself.
  EXPECT_EQ(url.find(base::HexEncode(*first)), std::string::npos);

  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/mirror.key", "short", 0600));
  // A key file of the wrong length is an error, not a reason to use it as it is.
  EXPECT_FALSE(LoadMirrorKey(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrin::playback
