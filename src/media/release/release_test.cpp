/*
 * Runs the release verifier on signatures that the minisign program makes at test time with
 * throwaway keys, and compares refusals with their full message text. The fixture's tests share
 * one signer and its parsed public key for the whole suite; a test that needs a foreign key makes
 * a second signer. Broken signature files come from splitting a good one into lines and then
 * replacing, dropping or adding one. The tests outside the fixture cover key parsing, checksum
 * parsing and hashing on fixed input and don't run minisign.
 */
#include "media/release/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "media/release/testing.h"

namespace salverin::media::release {
namespace {

using releasetest::TestSigner;

// Both digests are 64 lower-case hexadecimal digits, so ParseSums keeps both lines; the VerifySums
// test counts on exactly two entries.
constexpr std::string_view kSums =
    "0f343b0931126a20f133d67c2b018a3b5e5a1f1e2c3d4e5f60718293a4b5c6d7  kavrin_linux_amd64\n"
    "1f343b0931126a20f133d67c2b018a3b5e5a1f1e2c3d4e5f60718293a4b5c6d7  Kavrin-Server.dmg\n";

// Holds the signer and key as static raw pointers owned by the suite, so minisign generates this
// key pair once and not once per test.
class ReleaseTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function at once, so key_ stays null when the signer can't
  // be made; deleting a null pointer in the teardown does nothing.
  static void SetUpTestSuite() {
    auto s = TestSigner::Make();
    ASSERT_TRUE(s) << s.error().Message();
    // Ownership passes from the unique_ptr to the static pointer here, which is why the teardown
    // has to delete it.
    signer_ = std::move(*s).release();
    auto k = ParsePublicKey(signer_->PublicText());
    ASSERT_TRUE(k) << k.error().Message();
    key_ = new PublicKey(*k);
  }
  static void TearDownTestSuite() {
    // The signer's destructor also removes its temporary folder with the secret key.
    delete signer_;
    delete key_;
  }
  // Returns a value, so it can't use ASSERT, which returns void; a failed signing is recorded by
  // EXPECT and gives an empty string.
  static std::string Sign(std::string_view data, std::string_view comment, bool legacy = false) {
    auto sig = signer_->Sign(data, comment, legacy);
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig ? *sig : std::string();
  }

  static TestSigner* signer_;
  static PublicKey* key_;
};
TestSigner* ReleaseTest::signer_ = nullptr;
PublicKey* ReleaseTest::key_ = nullptr;

// The signature file's four lines, without line ends.
std::vector<std::string> SigLines(const std::string& sig) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < sig.size()) {
    size_t nl = sig.find('\n', start);
    // A last line without a line end runs to the end of the text; start then moves past the size
    // and the loop stops.
    if (nl == std::string::npos) nl = sig.size();
    // Empty lines are dropped: "a\n\nb" gives "a" and "b". A carriage return would stay part of
    // its line.
    if (nl > start) out.push_back(sig.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The line end follows the last line too, as in a file; passing "\r\n" gives the same lines with
// Windows line ends.
std::string JoinLines(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + std::string(end);
  return out;
}

TEST_F(ReleaseTest, PublicKeyMatchesTheIdentifierMinisignPrints) {
  // minisign names the key in its comment as a hexadecimal number without leading zeros.
  std::string comment = SigLines(signer_->PublicText())[0];
  // The identifier is the last word of the comment line.
  std::string printed = comment.substr(comment.rfind(' ') + 1);
  std::string id = KeyID(key_->id);
  ASSERT_EQ(id.size(), 16u);
  // KeyID pads to 16 digits. Without cutting the zeros the test would fail only on runs whose
  // random identifier begins with a zero digit.
  EXPECT_EQ(id.substr(id.find_first_not_of('0')), printed);
  EXPECT_EQ(key_->key.size(), 32u);
}

TEST(ParsePublicKey, RefusesWhatIsNotAnEd25519Key) {
  // 2 + 8 + 32 = 42 bytes, the exact length of a key. The "too short" case below cuts it to 41,
  // one byte under.
  std::string ok_raw = "Ed" + std::string(8, '\1') + std::string(32, '\2');
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text fails for another reason, yet the caller gets one message for all. "ED" marks a
  // prehashed signature and is no algorithm of a key.
  Case cases[] = {
      {"empty", ""},
      {"only a comment", "untrusted comment: minisign public key 1\n"},
      {"not base64", "untrusted comment: x\nnot base64!\n"},
      {"too short", "untrusted comment: x\n" + base::Base64Encode(ok_raw.substr(0, 41))},
      {"another algorithm", "untrusted comment: x\n" + base::Base64Encode("ED" + ok_raw.substr(2))},
  };
  for (const Case& c : cases) {
    auto k = ParsePublicKey(c.text);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().Message(), "not a minisign Ed25519 public key") << c.name;
  }
  // A blank first line, a missing comment line and a carriage return at the end are all accepted.
  auto bare = ParsePublicKey("  \n" + base::Base64Encode(ok_raw) + "\r\n");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->id, std::string(8, '\1'));
  // The first stored byte, 01, is the least significant one and so is printed last.
  EXPECT_EQ(KeyID("\x01\x02\x03\x04\x05\x06\x07\x08"), "0807060504030201");
}

TEST_F(ReleaseTest, BothAlgorithmsAndLooseLineEndsVerify) {
  std::string prehashed = Sign(kSums, "kavrin 1.4.1");
  std::string legacy = Sign(kSums, "kavrin 1.4.1", /*legacy=*/true);
  // The first two decoded bytes name the algorithm. Checking them here makes sure the table below
  // covers both forms and not one form twice.
  ASSERT_EQ(base::Base64Decode(SigLines(prehashed)[1])->substr(0, 2), "ED");
  ASSERT_EQ(base::Base64Decode(SigLines(legacy)[1])->substr(0, 2), "Ed");
  std::vector<std::string> lines = SigLines(prehashed);
  struct Case {
    const char* name;
    std::string sig;
  };
  Case cases[] = {
      {"prehashed", prehashed},
      {"legacy", legacy},
      {"carriage returns", JoinLines(lines, "\r\n")},
      {"blank lines between",
       "\n" + lines[0] + "\n\n" + lines[1] + "\r\n\r\n" + lines[2] + "\n\n\n" + lines[3]},
  };
  for (const Case& c : cases) {
    auto got = Verify("kavrin", *key_, kSums, c.sig);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, "kavrin 1.4.1") << c.name;
  }
}

TEST_F(ReleaseTest, RefusesEachBrokenSignatureWithItsMessage) {
  std::string sig = Sign(kSums, "kavrin 1.4.1");
  std::string legacy = Sign(kSums, "kavrin 1.4.1", true);
  std::vector<std::string> lines = SigLines(sig);
  // A second key pair, whose signature is well formed but carries another identifier.
  auto other = TestSigner::Make();
  ASSERT_TRUE(other) << other.error().Message();
  auto other_sig = (*other)->Sign(kSums, "kavrin 1.4.1");
  ASSERT_TRUE(other_sig);
  auto other_key = ParsePublicKey((*other)->PublicText());
  ASSERT_TRUE(other_key);

  // Copies the good lines on each call, so a case changes one line and the cases don't affect each
  // other.
  auto with = [&](size_t i, std::string line) {
    std::vector<std::string> l = lines;
    l[i] = std::move(line);
    return JoinLines(l);
  };
  std::string raw = *base::Base64Decode(lines[1]);
  // The identifier after the first two bytes stays right, so the check gets past the key
  // comparison and reaches the algorithm.
  std::string unknown_alg = "EX" + raw.substr(2);
  std::string flipped_sig = raw;
  // Bytes 0-1 are the algorithm, 2-9 the identifier and 10-73 the signature. Flipping a bit in
  // byte 20 keeps shape, key and algorithm valid, so only the signature arithmetic can refuse it.
  flipped_sig[20] ^= 1;

  struct Case {
    const char* name;
    std::string file;
    std::string sig;
    std::string message;
  };
  // The cases follow the order of Verify's checks, and each has to pass the checks before the one
  // it aims at. The edited trusted comment comes last: the file's own signature still matches
  // there, and only the second signature covers the comment.
  Case cases[] = {
      {"fifth line", std::string(kSums), sig + "extra\n",
       "the signature file isn't in minisign format"},
      {"three lines", std::string(kSums), JoinLines({lines[0], lines[1], lines[2]}),
       "the signature file isn't in minisign format"},
      {"no untrusted comment", std::string(kSums), with(0, "comment: x"),
       "the signature file isn't in minisign format"},
      {"short signature", std::string(kSums), with(1, base::Base64Encode(raw.substr(0, 73))),
       "the signature file isn't in minisign format"},
      {"no trusted comment", std::string(kSums), with(2, "kavrin 1.4.1"),
       "the signature has no trusted comment"},
      {"damaged comment signature", std::string(kSums), with(3, "AAAA"),
       "the signature's comment signature is damaged"},
      {"another key", std::string(kSums), *other_sig,
       "signed with key " + KeyID(other_key->id) + ", not the Kavrin release key " +
           KeyID(key_->id)},
      {"unknown algorithm", std::string(kSums), with(1, base::Base64Encode(unknown_alg)),
       "unknown signature algorithm \"EX\""},
      {"tampered file", std::string(kSums) + " ", sig,
       "the signature doesn't match: the file was changed or not signed by Kavrin"},
      {"tampered legacy file", "x" + std::string(kSums), legacy,
       "the signature doesn't match: the file was changed or not signed by Kavrin"},
      {"altered signature", std::string(kSums), with(1, base::Base64Encode(flipped_sig)),
       "the signature doesn't match: the file was changed or not signed by Kavrin"},
      {"edited trusted comment", std::string(kSums), with(2, "trusted comment: kavrin 9.9.9"),
       "the signature's trusted comment was changed"},
  };
  for (const Case& c : cases) {
    auto got = Verify("kavrin", *key_, c.file, c.sig);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
}

TEST_F(ReleaseTest, VerifySumsBindsProductAndExactVersion) {
  std::string sig = Sign(kSums, "kavrin 1.4.0");
  auto ok = VerifySums("kavrin", "1.4.0", kSums, sig, *key_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->at("kavrin_linux_amd64"),
            "0f343b0931126a20f133d67c2b018a3b5e5a1f1e2c3d4e5f60718293a4b5c6d7");

  struct Case {
    std::string product, version, message;
  };
  // The version is compared as text, so "v1.4.0" is not "1.4.0". The message names the signed
  // comment first and the wanted one second.
  Case cases[] = {
      {"kavrin", "1.4.1", R"(the checksums are signed for "kavrin 1.4.0", not "kavrin 1.4.1")"},
      {"kavrin", "v1.4.0", R"(the checksums are signed for "kavrin 1.4.0", not "kavrin v1.4.0")"},
      {"salverin-worker", "1.4.0",
       R"(the checksums are signed for "kavrin 1.4.0", not "salverin-worker 1.4.0")"},
  };
  for (const Case& c : cases) {
    auto got = VerifySums(c.product, c.version, kSums, sig, *key_);
    ASSERT_FALSE(got) << c.version;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // A signature error comes back as it is.
  auto tampered = VerifySums("kavrin", "1.4.0", std::string(kSums) + "\n", sig, *key_);
  // The extra line end would change nothing for ParseSums, which ignores empty lines, but the
  // signature covers the exact bytes.
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Message(),
            "the signature doesn't match: the file was changed or not signed by Kavrin");
}

TEST_F(ReleaseTest, WorkerReleaseRefusalsNameTheWorkerKey) {
  auto other = TestSigner::Make();
  ASSERT_TRUE(other) << other.error().Message();
  auto other_sig = (*other)->Sign(kSums, "salverin-worker 2.0.0");
  ASSERT_TRUE(other_sig);
  auto other_key = ParsePublicKey((*other)->PublicText());
  ASSERT_TRUE(other_key);
  std::string sig = Sign(kSums, "salverin-worker 2.0.0");

  struct Case {
    const char* name;
    std::string sums, sig, message;
  };
  // The same two failures as for the server's product, but the wording has to name the worker's
  // key.
  Case cases[] = {
      {"another key", std::string(kSums), *other_sig,
       "signed with key " + KeyID(other_key->id) + ", not the Salverin worker release key " +
           KeyID(key_->id)},
      {"tampered file", std::string(kSums) + " ", sig,
       "the signature doesn't match: the file was changed or not signed with the Salverin worker "
       "release key"},
  };
  for (const Case& c : cases) {
    auto got = VerifySums("salverin-worker", "2.0.0", c.sums, c.sig, *key_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  // The unchanged file and signature pass, which shows that the refusals above come from the
  // changed input and not from the setup.
  EXPECT_TRUE(VerifySums("salverin-worker", "2.0.0", kSums, sig, *key_));
}

TEST(ParseSums, ReadsEntriesAndIgnoresOtherLines) {
  // Three different digests show which line an entry came from: b can only come from the
  // upper-case line, and c only from the later duplicate.
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  std::string text = a + "  *kavrin_linux_amd64\n" +                     // binary-mode marker
                     std::string(64, 'B') + "\tKavrin-Server.dmg\r\n" +  // upper case, CRLF
                     a + " x y\n" +                                      // three fields
                     "# a comment\n" +                                   // two fields, no digest
                     std::string(63, 'a') + " short\n" +                 // not 64 digits
                     std::string(64, 'g') + " nothex\n" +                // not hexadecimal
                     a + " SHA256SUMS.minisig\n" + c + " SHA256SUMS.minisig\n" +  // later wins
                     "\n";
  Sums got = ParseSums(text);
  Sums want = {{"kavrin_linux_amd64", a}, {"Kavrin-Server.dmg", b}, {"SHA256SUMS.minisig", c}};
  // Comparing the whole map also fails on an entry that should have been ignored.
  EXPECT_EQ(got, want);
}

// Upper case is refused here although ParseSums accepts it, because ParseSums has already turned
// its digests into lower case.
TEST(ValidDigest, AcceptsOnlyLowerCaseHexOfSha256Length) {
  EXPECT_TRUE(ValidDigest(base::Sha256Hex("x")));
  EXPECT_FALSE(ValidDigest(std::string(64, 'A')));
  EXPECT_FALSE(ValidDigest(std::string(65, 'a')));
  EXPECT_FALSE(ValidDigest(""));
}

// The expected value is the published BLAKE2b-512 test vector for "abc"; another digest length or
// a keyed hash would give different bytes.
TEST(Blake2b512, MatchesTheKnownDigestOfAbc) {
  EXPECT_EQ(base::HexEncode(Blake2b512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

}  // namespace
}  // namespace salverin::media::release
