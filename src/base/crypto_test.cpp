/*
 * Checks hashing, secret comparison, bcrypt, AES-256-GCM sealing and the key file through their
 * public functions. Digests are held against fixed answers, while salted or nonce-bearing output
 * is checked by its size, its prefix and a round trip. Failures are provoked by changing one input
 * at a time, so a rejection points at that input. The key file test works on the real file system
 * and runs in order: create, read again, then damage.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace base {
namespace {

// The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes into kDigits.
// Byte 0xba gives index 11, then 10, so "ba".
std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(CryptoTest, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is accepted and still gives a full-size MAC.
  EXPECT_EQ(HmacSha256("", "x").size(), kSha256Size);
}

TEST(CryptoTest, Comparisons) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  // The shorter text is a prefix of the longer one, so a comparison that stopped at the shorter
  // length would wrongly succeed.
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_TRUE(SecretEqual("s3cret", "s3cret"));
  EXPECT_FALSE(SecretEqual("s3cret", "s3cre"));
  EXPECT_FALSE(SecretEqual("", "s3cret"));
  // The explicit length 3 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "a".
  EXPECT_TRUE(SecretEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(SecretEqual(std::string("a\0b", 3), "a"));
}

TEST(CryptoTest, Bcrypt) {
  auto hash = BcryptHash("correct horse", 4);
  ASSERT_TRUE(hash) << hash.error().Message();
  // The cost is written with two digits, so 4 appears as "04" and the prefix is seven characters
  // for any valid cost.
  EXPECT_EQ(hash->substr(0, 7), "$2b$04$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(BcryptVerify(*hash, "correct horse"));
  EXPECT_FALSE(BcryptVerify(*hash, "correct horsf"));
  EXPECT_FALSE(BcryptVerify(*hash, ""));
  EXPECT_FALSE(BcryptVerify("", "correct horse"));
  // A stored value that is not a bcrypt hash must fail even when it equals the secret, so there is
  // no fallback to plain comparison.
  EXPECT_FALSE(BcryptVerify("plain text", "plain text"));
  // Salted: the same secret hashes differently each time.
  EXPECT_NE(*hash, *BcryptHash("correct horse", 4));

  auto def = BcryptHash("pin!");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->substr(0, 7), "$2b$10$");

  // A NUL would cut the secret short in the C interface: refuse instead of truncating.
  EXPECT_FALSE(BcryptHash(std::string("abc\0def", 7)));
  auto abc = BcryptHash("abc", 4);
  ASSERT_TRUE(abc);
  // If the secret were cut at its NUL, it would become "abc" and match this hash.
  EXPECT_FALSE(BcryptVerify(*abc, std::string("abc\0def", 7)));
}

TEST(CryptoTest, AeadRoundTripAndTamper) {
  std::string key(kAeadKeySize, 'k');
  auto sealed = AeadSeal(key, "private key material", "row-1");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // 12 bytes of nonce, 20 of ciphertext (as long as the plaintext) and 16 of tag make 48.
  EXPECT_EQ(sealed->size(), 12 + 20 + 16u);
  EXPECT_EQ(sealed->find("private key"), std::string::npos);
  auto opened = AeadOpen(key, *sealed, "row-1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "private key material");

  // Fresh nonce every time.
  EXPECT_NE(*sealed, *AeadSeal(key, "private key material", "row-1"));

  EXPECT_FALSE(AeadOpen(key, *sealed, "row-2"));
  EXPECT_FALSE(AeadOpen(std::string(kAeadKeySize, 'x'), *sealed, "row-1"));
  // One flipped bit in each section: byte 0 is in the nonce, byte 13 in the ciphertext, which
  // starts at 12, and the last byte in the tag.
  for (size_t i : {size_t{0}, size_t{13}, sealed->size() - 1}) {
    std::string bad = *sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(AeadOpen(key, bad, "row-1")) << "byte " << i;
  }
  // Nonce and tag alone take 28 bytes, so 27 can never be a sealed text.
  EXPECT_FALSE(AeadOpen(key, sealed->substr(0, 27), "row-1"));
  EXPECT_FALSE(AeadSeal("short", "x"));

  // Empty plaintext is valid: the sealed text is then just nonce and tag, and it opens to an empty
  // string, not an error.
  auto empty = AeadSeal(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*AeadOpen(key, *empty), "");
}

TEST(CryptoTest, KeyFile) {
  auto dir = std::filesystem::temp_directory_path() / ("crypto_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "secret.key").string();

  auto key = LoadOrCreateKeyFile(path);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), kAeadKeySize);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = LoadOrCreateKeyFile(path);
  ASSERT_TRUE(again);
  // The second call must return the stored key; a newly made one would leave everything sealed
  // under the first unreadable.
  EXPECT_EQ(*again, *key);

  std::ofstream(path, std::ios::trunc) << "short";
  EXPECT_FALSE(LoadOrCreateKeyFile(path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
