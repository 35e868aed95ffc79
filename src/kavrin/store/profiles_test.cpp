/*
 * Runs the profile side of the store against a database: profiles with roles, PINs and passwords,
 * the profile key, devices, API keys, join keys, nodes and Plex links. The fixture gives each test
 * a Store on the engine's pool and its own key file, which sealing secrets needs. Tests act
 * through the Store and use plain SQL where the stored form or an unusual starting state matters.
 * Several call one Store from many threads to show that a change meant to happen once does. Many
 * lookups return a result around an optional, so a call can succeed and find nothing.
 */
#include "kavrin/store/profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "kavrin/db/db.h"
#include "kavrin/store/errors.h"
#include "kavrin/store/store.h"
#include "kavrin/store/testing.h"

namespace kavrin::store {
namespace {

using namespace std::chrono_literals;

class ProfilesTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Process id and fixture address together keep test processes that run at the same time from
    // sharing a key file.
    key_dir_ = std::filesystem::temp_directory_path() /
               ("kavrin-keys-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(key_dir_);
    store_ = std::make_unique<Store>(&pool());
    store_->SetSecretKeyFile((key_dir_ / kSecretKeyFileName).string());
  }
  void TearDown() override {
    store_.reset();
    // The path is still empty when SetUp returned early, and then there is nothing to remove.
    if (!key_dir_.empty()) std::filesystem::remove_all(key_dir_);
  }

  Store& s() { return *store_; }

  // The id of the only profile of a fresh database ("Home", admin).
  std::string Home() {
    auto id = s().DefaultUserID(ctx());
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  std::filesystem::path key_dir_;
  std::unique_ptr<Store> store_;
};

TEST_P(ProfilesTest, DefaultProfileIsHomeAdminAndStable) {
  auto users = s().ListUsers(ctx());
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Name, "Home");
  EXPECT_EQ((*users)[0].Role, "admin");
  EXPECT_FALSE((*users)[0].Owner);
  EXPECT_EQ((*users)[0].PINVersion, 0);
  // With a profile present, DefaultUserID returns that one and creates nothing.
  EXPECT_EQ(Home(), (*users)[0].ID);
}

TEST_P(ProfilesTest, DefaultUserIDCreatesHomeOnEmptyTableOnce) {
  ASSERT_TRUE(pool().Exec(ctx(), "delete from users"));
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. A failed call leaves its
  // element empty.
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto id = s().DefaultUserID(ctx());
      if (id) ids[i] = *id;
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  auto users = s().ListUsers(ctx());
  ASSERT_TRUE(users);
  // Eight failed calls would also give eight equal, empty ids; counting the rows rules that out
  // and shows that only one profile was made.
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Name, "Home");
  EXPECT_EQ((*users)[0].Role, "admin");
}

TEST_P(ProfilesTest, RoleRules) {
  std::string home = Home();
  // Home is the only admin here, so taking the role away has to fail and leave the stored role as
  // it was.
  auto demote = s().SetUserRole(ctx(), home, "member");
  ASSERT_FALSE(demote);
  EXPECT_TRUE(base::Is(demote.error(), ErrLastAdmin));
  EXPECT_EQ(demote.error().Message(), "there has to be at least one admin");
  EXPECT_EQ(s().GetUser(ctx(), home)->value().Role, "admin");

  auto bad = s().SetUserRole(ctx(), home, "owner");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown role \"owner\"");

  auto other = s().CreateUser(ctx(), "Kid");
  ASSERT_TRUE(other);
  EXPECT_EQ(s().GetUser(ctx(), *other)->value().Role, "member");
  ASSERT_TRUE(s().SetUserRole(ctx(), *other, "admin"));
  // The same demotion that failed above now works, because the other profile was made an admin
  // first.
  ASSERT_TRUE(s().SetUserRole(ctx(), home, "member"));

  // One id is well formed but unknown, the other is no uuid at all. Both behave alike: a write
  // reports ErrNotFound, while a read succeeds with an empty optional.
  for (std::string id : {std::string("8d5e4a1c-0000-4000-8000-000000000000"), std::string("x")}) {
    auto missing = s().SetUserRole(ctx(), id, "member");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << id;
    auto got = s().GetUser(ctx(), id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(*got);
  }
}

TEST_P(ProfilesTest, DeleteRules) {
  std::string home = Home();
  auto last = s().DeleteUser(ctx(), home);
  ASSERT_FALSE(last);
  EXPECT_TRUE(base::Is(last.error(), ErrLastProfile));
  EXPECT_EQ(last.error().Message(), "the last profile cannot be deleted");

  auto kid = s().CreateUser(ctx(), "Kid");
  ASSERT_TRUE(kid);
  // With a second profile present the last-profile rule no longer applies, so the refusal now
  // comes from Home being the only admin.
  auto only_admin = s().DeleteUser(ctx(), home);
  ASSERT_FALSE(only_admin);
  EXPECT_TRUE(base::Is(only_admin.error(), ErrLastAdmin));
  auto unknown = s().DeleteUser(ctx(), "8d5e4a1c-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));

  // Deleting a profile keeps its devices, keys and join keys with the reference cleared.
  auto dev = s().CreateDevice(ctx(), "TV", *kid, "r1");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(s().MarkAdminVerified(ctx(), dev->ID, *kid));
  ASSERT_TRUE(s().DeleteUser(ctx(), *kid));
  auto info = s().GetDevice(ctx(), dev->ID);
  ASSERT_TRUE(info && *info);
  // The device outlives the profile that joined it; only the reference is empty, and the admin
  // verification of that pair is gone.
  EXPECT_FALSE((*info)->JoinedBy);
  EXPECT_FALSE(*s().AdminVerified(ctx(), dev->ID, *kid));
}

// Two admins demoted (or deleted) at the same moment: one change wins, never zero admins.
TEST_P(ProfilesTest, ConcurrentChangesKeepAnAdmin) {
  // The first pass demotes, the second deletes. Each starts with two admins, and Home() creates
  // the first one anew in the second pass because the table was emptied.
  for (bool remove : {false, true}) {
    std::string home = Home();
    auto second = s().CreateUser(ctx(), "Second");
    ASSERT_TRUE(second);
    ASSERT_TRUE(s().SetUserRole(ctx(), *second, "admin"));
    if (remove) {
      // With a third profile that is no admin, the losing delete would still leave a profile
      // behind. It is therefore the last-admin rule that has to stop it, not the last-profile
      // rule.
      ASSERT_TRUE(s().CreateUser(ctx(), "Member"));
    }
    for (int round = 0; round < 5; ++round) {
      std::atomic<int> ok{0};
      std::vector<std::thread> threads;
      // One thread goes for each admin, so without a check that holds across both calls each could
      // see the other admin and both would succeed.
      for (const std::string& id : {home, *second})
        threads.emplace_back([&, id] {
          auto st = remove ? s().DeleteUser(ctx(), id) : s().SetUserRole(ctx(), id, "member");
          if (st) ++ok;
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(ok.load(), 1);
      int64_t admins = 0;
      ASSERT_TRUE(pool()
                      .QueryRow(ctx(), "select count(*) from users where role = 'admin'")
                      ->Scan({&admins}));
      ASSERT_EQ(admins, 1);
      // A deleted profile cannot be given its role back, so the deleting pass has a single round.
      if (remove) break;
      // Restore both admins for the next round.
      ASSERT_TRUE(s().SetUserRole(ctx(), home, "admin"));
      ASSERT_TRUE(s().SetUserRole(ctx(), *second, "admin"));
    }
    // Leaves an empty table, from which the next pass gets a fresh Home profile.
    ASSERT_TRUE(pool().Exec(ctx(), "delete from users"));
  }
}

TEST_P(ProfilesTest, PinAndPassword) {
  std::string home = Home();
  // A profile without a PIN gives an empty hash; only an unknown profile is an error, as checked
  // further down.
  EXPECT_EQ(*s().UserPINHash(ctx(), home), "");
  // The call returns the new PIN version. Setting the PIN gives 1, and clearing it below counts as
  // a change too and gives 2.
  EXPECT_EQ(*s().SetUserPIN(ctx(), home, "pinhash"), 1);
  EXPECT_EQ(*s().UserPINHash(ctx(), home), "pinhash");
  EXPECT_TRUE(s().GetUser(ctx(), home)->value().HasPIN);
  EXPECT_EQ(*s().SetUserPIN(ctx(), home, std::nullopt), 2);
  EXPECT_FALSE(s().GetUser(ctx(), home)->value().HasPIN);
  EXPECT_TRUE(base::Is(s().UserPINHash(ctx(), "8d5e4a1c-0000-4000-8000-000000000000").error(),
                       ErrNotFound));

  EXPECT_EQ(*s().UserPasswordHash(ctx(), home), "");
  auto dev = s().CreateDevice(ctx(), "Phone", "", "r1");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(s().MarkAdminVerified(ctx(), dev->ID, home));
  // Marking the same pair again has to succeed, not fail on the record that is already there.
  ASSERT_TRUE(s().MarkAdminVerified(ctx(), dev->ID, home));
  EXPECT_TRUE(*s().AdminVerified(ctx(), dev->ID, home));
  // The same hash again still moves the version and drops the verifications.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s().SetUserPassword(ctx(), home, "bcrypt"));
  EXPECT_EQ(*s().UserPasswordHash(ctx(), home), "bcrypt");
  auto u = s().GetUser(ctx(), home);
  EXPECT_TRUE((*u)->HasPassword);
  // The version is shared by PIN and password: 2 after the two PIN changes, then one more for each
  // of the two password writes.
  EXPECT_EQ((*u)->PINVersion, 4);
  EXPECT_FALSE(*s().AdminVerified(ctx(), dev->ID, home));
  auto missing = s().SetUserPassword(ctx(), "8d5e4a1c-0000-4000-8000-000000000000", "x");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // JSON never carries the hashes or the version.
  nlohmann::ordered_json j = **u;
  EXPECT_EQ(j.dump().find("bcrypt"), std::string::npos);
  EXPECT_FALSE(j.contains("pin_version"));
  EXPECT_TRUE(j["has_password"].get<bool>());
}

TEST_P(ProfilesTest, MakeOwnerLeavesOneAdminOwner) {
  std::string home = Home();
  // A fresh database has an admin but no owner.
  EXPECT_FALSE(*s().OwnerExists(ctx()));
  auto kid = s().CreateUser(ctx(), "Kid");
  ASSERT_TRUE(s().MakeOwner(ctx(), home));
  // The failed call must not take the ownership from Home, which the next check confirms.
  auto missing = s().MakeOwner(ctx(), "8d5e4a1c-0000-4000-8000-000000000000");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_TRUE(s().GetUser(ctx(), home)->value().Owner);
  // Passing the ownership on also makes Kid, created as a member, an admin, and Home loses the
  // owner flag.
  ASSERT_TRUE(s().MakeOwner(ctx(), *kid));
  auto users = s().ListUsers(ctx());
  int owners = 0;
  for (const auto& u : *users)
    if (u.Owner) {
      ++owners;
      EXPECT_EQ(u.ID, *kid);
      EXPECT_EQ(u.Role, "admin");
    }
  EXPECT_EQ(owners, 1);
  EXPECT_TRUE(*s().OwnerExists(ctx()));
}

TEST_P(ProfilesTest, ProfileKeyIsMadeOnceAndStoredSealed) {
  std::vector<std::string> keys(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      auto k = s().ProfileKey(ctx());
      // An error is kept as text, so a failing thread shows up in the comparison below with its
      // reason.
      keys[i] = k ? *k : "error: " + k.error().Message();
    });
  for (auto& t : threads) t.join();
  // Checked before the comparison, since twenty equal error texts could otherwise pass as one
  // shared key.
  ASSERT_EQ(keys[0].size(), 32u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);

  db::Bytes stored;
  ASSERT_TRUE(pool().QueryRow(ctx(), "select secret from profile_keys")->Scan({&stored}));
  // The column must not contain the key's bytes in the clear.
  EXPECT_EQ(stored.data.find(keys[0]), std::string::npos);

  // Another store value on the same key file reads the same key; a store without the key
  // cannot.
  Store again(&pool());
  again.SetSecretKeyFile((key_dir_ / kSecretKeyFileName).string());
  EXPECT_EQ(*again.ProfileKey(ctx()), keys[0]);
  Store keyless(&pool());
  EXPECT_TRUE(base::Is(keyless.ProfileKey(ctx()).error(), ErrNoSecretKey));
  // The key file may be read and written by its owner and by nobody else, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(key_dir_ / kSecretKeyFileName).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_P(ProfilesTest, LostSecretKeyFileGivesANewProfileKey) {
  auto first = s().ProfileKey(ctx());
  ASSERT_TRUE(first) << first.error().Message();
  // The row in profile_keys stays, but the key that sealed it is gone, so the stored value can no
  // longer be opened.
  std::filesystem::remove(key_dir_ / kSecretKeyFileName);

  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // A new Store stands for a restart: the one in the fixture has already worked with the old key.
  Store restarted(&pool());
  restarted.SetSecretKeyFile((key_dir_ / kSecretKeyFileName).string());
  auto fresh = restarted.ProfileKey(ctx());
  auto again = restarted.ProfileKey(ctx());
  // The sink refers to the local vector, so it is taken out before the first assertion that could
  // leave the test.
  base::log::SetSink(nullptr);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_NE(*fresh, *first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fresh);
  // Only the first call replaces the key and logs it. The second one finds the new key and stays
  // silent.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("profile tokens issued before no longer work"), std::string::npos);
}

// Every spelling PostgreSQL reads as a uuid names the same row on both engines; other texts name
// none.
TEST_P(ProfilesTest, IDSpellingsFindTheSameRows) {
  std::string home = Home();
  auto dev = s().CreateDevice(ctx(), "TV", home, "h1");
  ASSERT_TRUE(dev);
  auto upper = [](std::string v) {
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return v;
  };
  auto bare = [](std::string v) {
    std::erase(v, '-');
    return v;
  };
  // Four spellings of one id: as stored, in capitals, in braces, and in capitals without hyphens.
  // The id that comes back is in the stored spelling each time.
  for (const std::string& id : {home, upper(home), "{" + home + "}", bare(upper(home))}) {
    SCOPED_TRACE(id);
    auto u = s().GetUser(ctx(), id);
    ASSERT_TRUE(u) << u.error().Message();
    ASSERT_TRUE(*u);
    EXPECT_EQ((*u)->ID, home);
  }
  EXPECT_TRUE(*s().DeviceExists(ctx(), upper(dev->ID)));
  // The verification is written with two unusual spellings and read back with the plain ones, so
  // both have to end up at the same record.
  ASSERT_TRUE(s().MarkAdminVerified(ctx(), upper(dev->ID), bare(home)));
  EXPECT_TRUE(*s().AdminVerified(ctx(), dev->ID, home));
  ASSERT_TRUE(s().RenameDevice(ctx(), upper(dev->ID), "Den"));
  EXPECT_EQ(s().GetDevice(ctx(), dev->ID)->value().Name, "Den");
  // Near misses: one digit too many, a leading hyphen, one character short, and a closing brace
  // without an opening one. Each must give an empty result and not a database error.
  for (const std::string& id :
       {std::string("not-a-uuid"), home + "0", "-" + home, home.substr(0, 35), home + "}"}) {
    SCOPED_TRACE(id);
    auto u = s().GetUser(ctx(), id);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_FALSE(*u);
  }
}

TEST_P(ProfilesTest, DevicesAndRefreshRotation) {
  std::string home = Home();
  auto dev = s().CreateDevice(ctx(), "TV", home, "h1");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Name, "TV");
  EXPECT_EQ(dev->JoinedBy, home);
  auto open = s().CreateDevice(ctx(), "Open", "", "h9");
  ASSERT_TRUE(open);
  // An empty profile id is stored as no reference at all, not as an empty text.
  EXPECT_FALSE(open->JoinedBy);
  // A refresh hash belongs to one device, so a second device with h1 is refused.
  EXPECT_FALSE(s().CreateDevice(ctx(), "Dup", "", "h1"));

  EXPECT_EQ(s().DeviceByRefresh(ctx(), "h1")->value().ID, dev->ID);
  EXPECT_FALSE(*s().DeviceByRefresh(ctx(), "nope"));

  // Two refreshes with the same token: exactly one rotates.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  base::Time at = base::Now();
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Each thread offers its own replacement hash, but both name h1 as the current one. The
      // rotation only applies while h1 is still current, so the second thread gets false and no
      // error.
      auto r = s().RotateRefresh(ctx(), dev->ID, "h1", "h2-" + std::to_string(i), at);
      if (r && *r) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_FALSE(*s().RotateRefresh(ctx(), dev->ID, "h1", "h3", at));
  EXPECT_FALSE(*s().DeviceByRefresh(ctx(), "h1"));
  // After the rotation h1 is found only as the previous hash, and only if the rotation happened
  // later than the given time. It took place at "at", so a limit one second earlier finds the
  // device and a limit of exactly "at" does not.
  EXPECT_EQ(s().DeviceByPreviousRefresh(ctx(), "h1", at - 1s)->value().ID, dev->ID);
  EXPECT_FALSE(*s().DeviceByPreviousRefresh(ctx(), "h1", at));

  ASSERT_TRUE(s().TouchDevice(ctx(), dev->ID, at));
  // Touching an unknown device is no error, unlike renaming or deleting one.
  ASSERT_TRUE(s().TouchDevice(ctx(), "8d5e4a1c-0000-4000-8000-000000000000", at));
  auto info = s().GetDevice(ctx(), dev->ID);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->JoinerName, "Home");
  ASSERT_TRUE((*info)->LastSeen);
  // Compared in milliseconds, so a finer part of the time that the database may not keep does not
  // matter.
  EXPECT_EQ(base::UnixMillis(*(*info)->LastSeen), base::UnixMillis(at));
  EXPECT_FALSE(*s().GetDevice(ctx(), "not-a-uuid"));
  EXPECT_TRUE(*s().DeviceExists(ctx(), dev->ID));
  EXPECT_FALSE(*s().DeviceExists(ctx(), "not-a-uuid"));

  auto list = s().ListDevices(ctx());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, dev->ID);
  // The second device has neither a joining profile nor a last-seen time, and its JSON has to
  // leave both keys out instead of writing null.
  nlohmann::ordered_json j = (*list)[1];
  EXPECT_EQ(j.dump().find("joined_by"), std::string::npos);
  EXPECT_EQ(j.dump().find("last_seen"), std::string::npos);

  ASSERT_TRUE(s().RenameDevice(ctx(), dev->ID, "Living room"));
  EXPECT_TRUE(base::Is(s().RenameDevice(ctx(), "not-a-uuid", "x").error(), ErrNotFound));
  ASSERT_TRUE(s().MarkAdminVerified(ctx(), dev->ID, home));
  ASSERT_TRUE(s().DeleteDevice(ctx(), dev->ID));
  // The second delete finds no row and says so.
  EXPECT_TRUE(base::Is(s().DeleteDevice(ctx(), dev->ID).error(), ErrNotFound));
  EXPECT_FALSE(*s().AdminVerified(ctx(), dev->ID, home));
}

TEST_P(ProfilesTest, APIKeys) {
  std::string home = Home();
  auto k = s().CreateAPIKey(ctx(), "script", "kvn_abcdefgh", "hash1", {"read", "admin"}, home);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->Scopes, (std::vector<std::string>{"read", "admin"}));
  EXPECT_EQ(k->CreatedBy, home);
  EXPECT_FALSE(k->LastUsedAt);
  auto anon = s().CreateAPIKey(ctx(), "other", "kvn_zzzzzzzz", "hash2", {}, "");
  // A key may have no creator and no scopes; the empty profile id becomes an empty reference.
  ASSERT_TRUE(anon);
  EXPECT_FALSE(anon->CreatedBy);
  EXPECT_TRUE(anon->Scopes.empty());

  EXPECT_EQ(s().APIKeyByHash(ctx(), "hash1")->value().ID, k->ID);
  ASSERT_TRUE(s().TouchAPIKey(ctx(), k->ID, base::Now()));
  EXPECT_TRUE(s().APIKeyByHash(ctx(), "hash1")->value().LastUsedAt);

  ASSERT_TRUE(s().RevokeAPIKey(ctx(), k->ID, base::Now()));
  // Revoking works once: a key already revoked counts as not found, and neither the lookup by hash
  // nor the list returns it.
  EXPECT_TRUE(base::Is(s().RevokeAPIKey(ctx(), k->ID, base::Now()).error(), ErrNotFound));
  EXPECT_FALSE(*s().APIKeyByHash(ctx(), "hash1"));
  auto list = s().ListAPIKeys(ctx());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, anon->ID);
}

TEST_P(ProfilesTest, JoinKeys) {
  std::string home = Home();
  // One fixed time is used for all calls, so the checks at the moment of expiry are exact and do
  // not depend on how long the test runs.
  base::Time now = base::Now();
  JoinKey once{
      .ID = "abc123", .SecretHash = "s1", .CreatedBy = home, .Once = true, .ExpiresAt = now + 1h};
  // Neither Once nor CreatedBy is set, so this key has no creator and may be used repeatedly until
  // it expires.
  JoinKey multi{.ID = "def456", .SecretHash = "s2", .ExpiresAt = now + 1h};
  ASSERT_TRUE(s().CreateJoinKey(ctx(), once));
  ASSERT_TRUE(s().CreateJoinKey(ctx(), multi));

  std::atomic<int> used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      // Ten threads use the one-time key at once. Losing is a successful call that returns false,
      // so only a true value is counted.
      auto r = s().UseJoinKey(ctx(), "abc123", now);
      if (r && *r) ++used;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(used.load(), 1);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*s().UseJoinKey(ctx(), "def456", now));
  EXPECT_FALSE(*s().UseJoinKey(ctx(), "def456", now + 1h));  // at expiry: no longer usable
  EXPECT_FALSE(*s().UseJoinKey(ctx(), "zzzzzz", now));

  auto listed = s().ListJoinKeys(ctx(), now);
  // The spent one-time key is no longer listed although it has not expired. GetJoinKey below still
  // returns it with its count of uses.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "def456");
  EXPECT_EQ((*listed)[0].Uses, 3);
  EXPECT_TRUE(s().ListJoinKeys(ctx(), now + 1h)->empty());
  auto got = s().GetJoinKey(ctx(), "abc123");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Uses, 1);
  EXPECT_EQ((*got)->CreatorName, "Home");
  EXPECT_EQ((*got)->SecretHash, "s1");
  nlohmann::ordered_json j = **got;
  // The hash is available to callers in the struct, as checked above, but must not appear in the
  // JSON.
  EXPECT_FALSE(j.contains("secret_hash"));
  EXPECT_FALSE(*s().GetJoinKey(ctx(), "zzzzzz"));

  ASSERT_TRUE(s().DeleteJoinKey(ctx(), "abc123"));
  EXPECT_TRUE(base::Is(s().DeleteJoinKey(ctx(), "abc123").error(), ErrNotFound));
}

TEST_P(ProfilesTest, Nodes) {
  base::Time joined = base::FromUnix(1700000000);
  Node n{.ID = "node1",
         .Name = "Attic",
         .Hostname = "attic",
         .IP = "10.0.0.2",
         .CertSerial = "ab01",
         .KeyID = "abc123",
         .JoinedAt = joined};
  ASSERT_TRUE(s().UpsertNode(ctx(), n));
  // An empty address means that it is not known: the last-seen time is still written, and the
  // stored address stays.
  ASSERT_TRUE(s().TouchNode(ctx(), "node1", "", joined + 1h));
  auto got = s().NodeBySerial(ctx(), "ab01");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->IP, "10.0.0.2");
  ASSERT_TRUE((*got)->LastSeen);
  ASSERT_TRUE(s().TouchNode(ctx(), "node1", "10.0.0.3", joined + 2h));
  EXPECT_EQ(s().NodeBySerial(ctx(), "ab01")->value().IP, "10.0.0.3");

  // Joining again under the same id: new certificate, last_seen kept.
  n.CertSerial = "ab02";
  n.KeyID.reset();
  ASSERT_TRUE(s().UpsertNode(ctx(), n));
  // The old certificate's serial stops working as soon as the node joins again with a new one.
  EXPECT_FALSE(*s().NodeBySerial(ctx(), "ab01"));
  auto again = s().NodeBySerial(ctx(), "ab02");
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->LastSeen);
  // Unlike the last-seen time, the key id is overwritten by the new join, even with nothing.
  EXPECT_FALSE((*again)->KeyID);

  Node other{.ID = "node2", .Name = "Den", .CertSerial = "ab02", .JoinedAt = joined};
  // The serial ab02 now belongs to node1, so another node cannot take it. With a serial of its own
  // the same node is accepted.
  EXPECT_FALSE(s().UpsertNode(ctx(), other));
  other.CertSerial = "ab03";
  ASSERT_TRUE(s().UpsertNode(ctx(), other));
  auto list = s().ListNodes(ctx());
  ASSERT_EQ(list->size(), 2u);
  nlohmann::ordered_json j = (*list)[0];
  EXPECT_FALSE(j.contains("cert_serial"));

  ASSERT_TRUE(s().DeleteNode(ctx(), "node2"));
  EXPECT_TRUE(base::Is(s().DeleteNode(ctx(), "node2").error(), ErrNotFound));
}

TEST_P(ProfilesTest, PlexUsersAndLinks) {
  auto id = s().UpsertPlexUser(ctx(), "p1", "Anna", "anna", "http://a/1.png", false);
  ASSERT_TRUE(id);
  ASSERT_TRUE(s().RenameUser(ctx(), *id, "Mum"));
  // The same Plex id finds the profile made before. The user name is refreshed, but the name given
  // by RenameUser stays, the missing avatar does not erase the stored one, and the role remains
  // member.
  auto again = s().UpsertPlexUser(ctx(), "p1", "Anna", "anna2", std::nullopt, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  auto u = s().GetUser(ctx(), *id)->value();
  EXPECT_EQ(u.Name, "Mum");
  EXPECT_EQ(u.Role, "member");
  EXPECT_EQ(u.PlexUsername, "anna2");
  EXPECT_EQ(u.AvatarURL, "http://a/1.png");

  std::string home = Home();
  // p1 already belongs to the other profile, so linking it here gives false and not an error.
  EXPECT_FALSE(*s().LinkUserPlex(ctx(), home, "p1", "x"));
  EXPECT_TRUE(*s().LinkUserPlex(ctx(), home, "p2", ""));
  // An empty user name is stored as none.
  EXPECT_FALSE(s().GetUser(ctx(), home)->value().PlexUsername);

  ASSERT_TRUE(s().SavePlexLink(ctx(), home, "p2", "home", "", "link-token-1"));
  // A second save for the same profile replaces the token and the email of the first.
  ASSERT_TRUE(s().SavePlexLink(ctx(), home, "p2", "home", "h@x", "link-token-2"));
  auto link = s().GetPlexLink(ctx(), home);
  ASSERT_TRUE(link && *link) << (link ? "none" : link.error().Message());
  EXPECT_EQ((*link)->Token, "link-token-2");
  EXPECT_EQ((*link)->Email, "h@x");
  // A link needs an existing profile.
  EXPECT_FALSE(s().SavePlexLink(ctx(), "8d5e4a1c-0000-4000-8000-000000000000", "p", "", "", "t"));
  ASSERT_TRUE(s().DeletePlexLink(ctx(), home));
  EXPECT_FALSE(*s().GetPlexLink(ctx(), home));
}

TEST_P(ProfilesTest, PlexAccountTokenIsSealed) {
  EXPECT_FALSE(*s().GetPlexAccount(ctx()));
  ASSERT_TRUE(s().SavePlexAccount(ctx(), "me", "", "secret-token-1"));
  ASSERT_TRUE(s().SavePlexAccount(ctx(), "me", "me@x", "secret-token-2"));
  int64_t n = 0;
  ASSERT_TRUE(pool().QueryRow(ctx(), "select count(*) from plex_accounts")->Scan({&n}));
  // Saving again replaces the account, so the table holds one row.
  EXPECT_EQ(n, 1);
  std::string raw;
  ASSERT_TRUE(pool().QueryRow(ctx(), "select token from plex_accounts")->Scan({&raw}));
  // The searched text is the common start of both tokens, so neither may be readable in the
  // column.
  EXPECT_EQ(raw.find("secret-token"), std::string::npos);
  auto acc = s().GetPlexAccount(ctx());
  ASSERT_TRUE(acc && *acc);
  EXPECT_EQ((*acc)->Token, "secret-token-2");
  EXPECT_EQ((*acc)->Email, "me@x");
  nlohmann::ordered_json j = **acc;
  // The struct carries the opened token, but its JSON must not.
  EXPECT_EQ(j.dump().find("secret-token"), std::string::npos);

  // A token stored before tokens were sealed is read as it is.
  ASSERT_TRUE(pool().Exec(ctx(), "update plex_accounts set token = 'plain-old'"));
  EXPECT_EQ(s().GetPlexAccount(ctx())->value().Token, "plain-old");
  ASSERT_TRUE(s().DeletePlexAccount(ctx()));
  EXPECT_FALSE(*s().GetPlexAccount(ctx()));
}

KAVRIN_STORE_ENGINES(ProfilesTest);

}  // namespace
}  // namespace kavrin::store
