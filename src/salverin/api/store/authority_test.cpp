#include <gtest/gtest.h>
#include <sys/stat.h>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

const char* const kKeyPEM =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
    "-----END PRIVATE KEY-----\n";

class AuthorityTest : public testing::EngineTest {
 protected:
  std::string StoredKey() {
    std::string v;
    EXPECT_TRUE(
        Pool().QueryRow(Ctx(), "SELECT key_pem FROM pki_authority WHERE id = 1")->Scan({&v}));
    return v;
  }
};

TEST_P(AuthorityTest, TheKeyRestsSealedAndTheFirstAuthorityWins) {
  auto none = S().authority->Get(Ctx());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  AuthorityRecord first{"CERT 1", kKeyPEM, *base::ParseRFC3339("2024-05-01T10:00:00Z")};
  ASSERT_TRUE(S().authority->Create(Ctx(), first));
  AuthorityRecord second{"CERT 2", "other key", base::Now()};
  auto again = S().authority->Create(Ctx(), second);
  ASSERT_TRUE(again) << again.error().Message();

  auto got = S().authority->Get(Ctx());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->cert_pem, "CERT 1");
  EXPECT_EQ((*got)->key_pem, kKeyPEM);
  EXPECT_EQ((*got)->created_at, first.created_at);

  std::string stored = StoredKey();
  EXPECT_TRUE(stored.starts_with("sealed:v1:")) << stored;
  EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(stored.find("MIGHAgEA"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(AuthorityTest, AKeyThatDoesNotOpenIsAnErrorNotGarbage) {
  ASSERT_TRUE(S().authority->Create(Ctx(), {"CERT", kKeyPEM, base::Now()}));
  std::string stored = StoredKey();

  // Another key file (the data folder's key was lost or replaced).
  std::string other_dir =
      (std::filesystem::temp_directory_path() / "salverin-key-other-XXXXXX").string();
  ASSERT_NE(mkdtemp(other_dir.data()), nullptr);
  Store other = New(Database().pool, {other_dir + "/secrets.key"});
  auto wrong_key = other.authority->Get(Ctx());
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().Message().starts_with("get authority: open key: "))
      << wrong_key.error().Message();
  std::filesystem::remove_all(other_dir);

  // A key without a key file.
  Store keyless = New(Database().pool, {});
  auto no_key = keyless.authority->Get(Ctx());
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(base::Is(no_key.error(), ErrNoSecretKey));

  // An altered blob, and a blob in the clear. The altered character is one in the middle: the
  // last characters of base64 may carry only padding bits, and may already read "AA".
  std::string flipped = stored;
  char& middle = flipped[flipped.size() / 2];
  middle = middle == 'A' ? 'B' : 'A';
  for (std::string altered : {flipped, std::string(kKeyPEM)}) {
    ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE pki_authority SET key_pem = $1", {altered}));
    auto bad = S().authority->Get(Ctx());
    ASSERT_FALSE(bad) << altered;
    EXPECT_TRUE(bad.error().Message().starts_with("get authority: open key: "))
        << bad.error().Message();
  }
}

SALVERIN_STORE_ENGINES(AuthorityTest);

}  // namespace
}  // namespace salverin::api::store
