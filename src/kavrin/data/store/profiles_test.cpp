/*
 * Checks the Profiles repository through its public calls and, where the stored form matters,
 * through raw SQL on the same pool. The fixture gives a repository backed by a secret key file in
 * a temporary directory, and many tests start from the default "Home" admin. Results often have
 * two layers: the outer one carries an error, the inner one says whether a row was found or a
 * change took effect, so a lookup miss is a success holding nothing. Several tests race one call
 * from many threads to show that a rule holds inside the database and not just within a single
 * caller.
 */
#include "kavrin/data/store/profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

using namespace std::chrono_literals;

// Fixture that owns the key directory and borrows the pool from EngineTest, so the base SetUp has
// to run before a usable repository can be built.
class ProfilesTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the pool is used. Leaving early keeps key_dir_ empty, which TearDown
    // relies on.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id separates test programs running at the same time, and the fixture's address
    // separates fixtures alive in one process, so they do not share a key file.
    key_dir_ = std::filesystem::temp_directory_path() /
               ("kavrin-keys-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(key_dir_);
    profiles_ = Profiles(&GetPool(), std::make_shared<SecretKey>(KeyFile()));
  }
  void TearDown() override {
    // An empty path means SetUp stopped before making a directory, so there is nothing to remove.
    if (!key_dir_.empty()) std::filesystem::remove_all(key_dir_);
  }

  Profiles& S() { return profiles_; }
  std::string KeyFile() const { return (key_dir_ / kSecretKeyFileName).string(); }

  // The id of the only profile of a fresh database ("Home", admin).
  std::string Home() {
    // EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function that
    // returns a string. On failure the test carries on with an empty id.
    auto id = S().DefaultUserID(Ctx());
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  std::filesystem::path key_dir_;
  // Placeholder without a pool, replaced in SetUp once the engine's pool exists.
  Profiles profiles_{nullptr};
};

TEST_P(ProfilesTest, DefaultProfileIsHomeAdminAndStable) {
  // Listing comes before the first DefaultUserID call, so this also shows that a fresh database
  // already holds the profile.
  auto users = S().ListUsers(Ctx());
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].name, "Home");
  EXPECT_EQ((*users)[0].role, "admin");
  EXPECT_FALSE((*users)[0].owner);
  EXPECT_EQ((*users)[0].pin_version, 0);
  EXPECT_EQ(Home(), (*users)[0].id);
}

TEST_P(ProfilesTest, DefaultUserIDCreatesHomeOnEmptyTableOnce) {
  // Raw SQL gets round the rule against deleting the last profile, which is the only way here to
  // reach an empty table.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from users"));
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element and the vector never
  // reallocates, so no lock is needed. A failed call leaves an empty string, which differs from a
  // real id in the comparison.
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto id = S().DefaultUserID(Ctx());
      if (id) ids[i] = *id;
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  auto users = S().ListUsers(Ctx());
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].name, "Home");
  EXPECT_EQ((*users)[0].role, "admin");
}

TEST_P(ProfilesTest, RoleRules) {
  std::string home = Home();
  // Home is the only admin, so the demotion is refused; the read that follows confirms the refusal
  // left the role unchanged.
  auto demote = S().SetUserRole(Ctx(), home, "member");
  ASSERT_FALSE(demote);
  EXPECT_TRUE(base::Is(demote.error(), ErrLastAdmin));
  EXPECT_EQ(demote.error().Message(), "there has to be at least one admin");
  EXPECT_EQ(S().GetUser(Ctx(), home)->value().role, "admin");

  // Ownership is a separate flag on the profile, not a role, so "owner" is rejected like other
  // unknown text.
  auto bad = S().SetUserRole(Ctx(), home, "owner");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown role \"owner\"");

  auto other = S().CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(other);
  EXPECT_EQ(S().GetUser(Ctx(), *other)->value().role, "member");
  // The order matters: the second profile has to be an admin before Home can step down, or the
  // last-admin rule would refuse the demotion.
  ASSERT_TRUE(S().SetUserRole(Ctx(), *other, "admin"));
  ASSERT_TRUE(S().SetUserRole(Ctx(), home, "member"));

  // One id is a well-formed uuid without a row, the other is no uuid at all. Both must behave
  // alike: a change fails with ErrNotFound, while a read succeeds with an empty value and not a
  // database error.
  for (std::string id : {std::string("8d5e4a1c-0000-4000-8000-000000000000"), std::string("x")}) {
    auto missing = S().SetUserRole(Ctx(), id, "member");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << id;
    auto got = S().GetUser(Ctx(), id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(*got);
  }
}

TEST_P(ProfilesTest, DeleteRules) {
  std::string home = Home();
  // Home is both the last profile and the last admin at this point; the last-profile error is the
  // one reported.
  auto last = S().DeleteUser(Ctx(), home);
  ASSERT_FALSE(last);
  EXPECT_TRUE(base::Is(last.error(), ErrLastProfile));
  EXPECT_EQ(last.error().Message(), "the last profile cannot be deleted");

  auto kid = S().CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(kid);
  // With two profiles the last-profile rule no longer applies, so this refusal comes from the
  // admin rule alone.
  auto only_admin = S().DeleteUser(Ctx(), home);
  ASSERT_FALSE(only_admin);
  EXPECT_TRUE(base::Is(only_admin.error(), ErrLastAdmin));
  auto unknown = S().DeleteUser(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));

  // Deleting a profile keeps its devices, keys and join keys with the reference cleared.
  auto dev = S().CreateDevice(Ctx(), "TV", *kid, "r1");
  ASSERT_TRUE(dev);
  // Records a verification for this device and profile so that the check after the deletion has
  // something to lose.
  ASSERT_TRUE(S().MarkAdminVerified(Ctx(), dev->id, *kid));
  ASSERT_TRUE(S().DeleteUser(Ctx(), *kid));
  auto info = S().GetDevice(Ctx(), dev->id);
  ASSERT_TRUE(info && *info);
  EXPECT_FALSE((*info)->joined_by);
  EXPECT_FALSE(*S().AdminVerified(Ctx(), dev->id, *kid));
}

// Two admins demoted (or deleted) at the same moment: one change wins, never zero admins.
TEST_P(ProfilesTest, ConcurrentChangesKeepAnAdmin) {
  // The first pass demotes, the second deletes. Each pass fetches Home again because the table is
  // emptied at the end of the loop body.
  for (bool remove : {false, true}) {
    std::string home = Home();
    auto second = S().CreateUser(Ctx(), "Second");
    ASSERT_TRUE(second);
    ASSERT_TRUE(S().SetUserRole(Ctx(), *second, "admin"));
    // The extra member keeps the profile count above one after a deletion. Without it the losing
    // thread could be refused for removing the last profile, and the admin rule would go untested.
    if (remove) {
      ASSERT_TRUE(S().CreateUser(Ctx(), "Member"));
    }
    for (int round = 0; round < 5; ++round) {
      std::atomic<int> ok{0};
      std::vector<std::thread> threads;
      for (const std::string& id : {home, *second})
        threads.emplace_back([&, id] {
          auto st = remove ? S().DeleteUser(Ctx(), id) : S().SetUserRole(Ctx(), id, "member");
          if (st) ++ok;
        });
      for (auto& t : threads) t.join();
      // Starting from two admins, the first change leaves one and the second must then see that
      // and be refused. Two successes would mean both threads had counted two admins before either
      // wrote.
      EXPECT_EQ(ok.load(), 1);
      int64_t admins = 0;
      ASSERT_TRUE(GetPool()
                      .QueryRow(Ctx(), "select count(*) from users where role = 'admin'")
                      ->Scan({&admins}));
      ASSERT_EQ(admins, 1);
      // A deleted profile cannot be restored by setting its role, so the delete variant runs a
      // single round.
      if (remove) break;
      // Restore both admins for the next round.
      ASSERT_TRUE(S().SetUserRole(Ctx(), home, "admin"));
      ASSERT_TRUE(S().SetUserRole(Ctx(), *second, "admin"));
    }
    // Clears what is left so that the next Home call creates a new default profile.
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from users"));
  }
}

TEST_P(ProfilesTest, PinAndPassword) {
  std::string home = Home();
  // A profile without a PIN yields an empty hash as a success; only a missing profile is an error.
  EXPECT_EQ(*S().UserPINHash(Ctx(), home), "");
  // The returned number is the new pin_version. It counts changes from 0, so setting gives 1 and
  // clearing below gives 2.
  EXPECT_EQ(*S().SetUserPIN(Ctx(), home, "pinhash"), 1);
  EXPECT_EQ(*S().UserPINHash(Ctx(), home), "pinhash");
  EXPECT_TRUE(S().GetUser(Ctx(), home)->value().has_pin);
  EXPECT_EQ(*S().SetUserPIN(Ctx(), home, std::nullopt), 2);
  EXPECT_FALSE(S().GetUser(Ctx(), home)->value().has_pin);
  EXPECT_TRUE(base::Is(S().UserPINHash(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000").error(),
                       ErrNotFound));

  EXPECT_EQ(*S().UserPasswordHash(Ctx(), home), "");
  auto dev = S().CreateDevice(Ctx(), "Phone", "", "r1");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(S().MarkAdminVerified(Ctx(), dev->id, home));
  // Marking the same pair twice must succeed, so a repeated verification is not treated as a
  // duplicate error.
  ASSERT_TRUE(S().MarkAdminVerified(Ctx(), dev->id, home));
  EXPECT_TRUE(*S().AdminVerified(Ctx(), dev->id, home));
  // The same hash again still moves the version and drops the verifications.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(S().SetUserPassword(Ctx(), home, "bcrypt"));
  EXPECT_EQ(*S().UserPasswordHash(Ctx(), home), "bcrypt");
  auto u = S().GetUser(Ctx(), home);
  EXPECT_TRUE((*u)->has_password);
  // PIN and password share one version: two PIN changes brought it to 2 and the two password
  // writes add 2 more, giving 4.
  EXPECT_EQ((*u)->pin_version, 4);
  EXPECT_FALSE(*S().AdminVerified(Ctx(), dev->id, home));
  auto missing = S().SetUserPassword(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000", "x");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // JSON never carries the hashes or the version.
  nlohmann::ordered_json j = **u;
  EXPECT_EQ(j.dump().find("bcrypt"), std::string::npos);
  EXPECT_FALSE(j.contains("pin_version"));
  EXPECT_TRUE(j["has_password"].get<bool>());
}

TEST_P(ProfilesTest, MakeOwnerLeavesOneAdminOwner) {
  std::string home = Home();
  EXPECT_FALSE(*S().OwnerExists(Ctx()));
  auto kid = S().CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(S().MakeOwner(Ctx(), home));
  // A handover to a missing profile must fail without taking ownership from the current owner,
  // which the next check confirms.
  auto missing = S().MakeOwner(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_TRUE(S().GetUser(Ctx(), home)->value().owner);
  // This profile is still a member, so the call has to raise it to admin as well as move the owner
  // flag away from Home.
  ASSERT_TRUE(S().MakeOwner(Ctx(), *kid));
  auto users = S().ListUsers(Ctx());
  int owners = 0;
  for (const auto& u : *users)
    if (u.owner) {
      ++owners;
      EXPECT_EQ(u.id, *kid);
      EXPECT_EQ(u.role, "admin");
    }
  EXPECT_EQ(owners, 1);
  EXPECT_TRUE(*S().OwnerExists(Ctx()));
}

TEST_P(ProfilesTest, ProfileKeyIsMadeOnceAndStoredSealed) {
  std::vector<std::string> keys(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      auto k = S().ProfileKey(Ctx());
      // An error is kept as text in the slot, so a failed comparison prints its cause.
      keys[i] = k ? *k : "error: " + k.error().Message();
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(keys[0].size(), 32u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);

  db::Bytes stored;
  ASSERT_TRUE(GetPool().QueryRow(Ctx(), "select secret from profile_keys")->Scan({&stored}));
  // Searches the stored bytes for the raw key, as a differing value alone could still contain it.
  EXPECT_EQ(stored.data.find(keys[0]), std::string::npos);

  // Another repository on the same key file reads the same key; one without the key cannot.
  Profiles again(&GetPool(), std::make_shared<SecretKey>(KeyFile()));
  EXPECT_EQ(*again.ProfileKey(Ctx()), keys[0]);
  // Built without a SecretKey: the row exists, but the key cannot be opened, and the call must say
  // so and not return sealed bytes.
  Profiles keyless(&GetPool());
  EXPECT_TRUE(base::Is(keyless.ProfileKey(Ctx()).error(), ErrNoSecretKey));
  // Masking with perms::all keeps the nine read, write and execute bits, so the comparison demands
  // exactly mode 0600.
  EXPECT_EQ(std::filesystem::status(key_dir_ / kSecretKeyFileName).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_P(ProfilesTest, LostSecretKeyFileGivesANewProfileKey) {
  auto first = S().ProfileKey(Ctx());
  ASSERT_TRUE(first) << first.error().Message();
  // The sealed row stays in the database while the key that opens it is gone.
  std::filesystem::remove(key_dir_ / kSecretKeyFileName);

  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it is reset before the first ASSERT below,
  // which could return early and leave the sink pointing at a dead object.
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Profiles restarted(&GetPool(), std::make_shared<SecretKey>(KeyFile()));
  auto fresh = restarted.ProfileKey(Ctx());
  auto again = restarted.ProfileKey(Ctx());
  base::log::SetSink(nullptr);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_NE(*fresh, *first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fresh);
  // Two calls but one line: the first replaces the key and logs it, the second finds the new key
  // readable.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("profile tokens issued before no longer work"), std::string::npos);
}

// Every spelling PostgreSQL reads as a uuid names the same row on both engines; other texts name
// none.
TEST_P(ProfilesTest, IDSpellingsFindTheSameRows) {
  std::string home = Home();
  auto dev = S().CreateDevice(Ctx(), "TV", home, "h1");
  ASSERT_TRUE(dev);
  auto upper = [](std::string v) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return v;
  };
  auto bare = [](std::string v) {
    std::erase(v, '-');
    return v;
  };
  // The accepted forms are canonical, upper case, in braces, and without hyphens. The id read back
  // must still be the canonical one, as callers compare ids as plain strings.
  for (const std::string& id : {home, upper(home), "{" + home + "}", bare(upper(home))}) {
    SCOPED_TRACE(id);
    auto u = S().GetUser(Ctx(), id);
    ASSERT_TRUE(u) << u.error().Message();
    ASSERT_TRUE(*u);
    EXPECT_EQ((*u)->id, home);
  }
  EXPECT_TRUE(*S().DeviceExists(Ctx(), upper(dev->id)));
  // Written with one spelling of each id and read with another, so both arguments have to be
  // normalised before they are stored or compared.
  ASSERT_TRUE(S().MarkAdminVerified(Ctx(), upper(dev->id), bare(home)));
  EXPECT_TRUE(*S().AdminVerified(Ctx(), dev->id, home));
  ASSERT_TRUE(S().RenameDevice(Ctx(), upper(dev->id), "Den"));
  EXPECT_EQ(S().GetDevice(Ctx(), dev->id)->value().name, "Den");
  // Near misses: one digit too many, a leading hyphen, one character short, and a closing brace
  // without its opening one. Each must read as no row, not as an error.
  for (const std::string& id :
       {std::string("not-a-uuid"), home + "0", "-" + home, home.substr(0, 35), home + "}"}) {
    SCOPED_TRACE(id);
    auto u = S().GetUser(Ctx(), id);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_FALSE(*u);
  }
}

TEST_P(ProfilesTest, DevicesAndRefreshRotation) {
  std::string home = Home();
  auto dev = S().CreateDevice(Ctx(), "TV", home, "h1");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->name, "TV");
  EXPECT_EQ(dev->joined_by, home);
  auto open = S().CreateDevice(Ctx(), "Open", "", "h9");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->joined_by);
  // A refresh hash identifies one device, so a second device with the same hash is refused.
  EXPECT_FALSE(S().CreateDevice(Ctx(), "Dup", "", "h1"));

  EXPECT_EQ(S().DeviceByRefresh(Ctx(), "h1")->value().id, dev->id);
  EXPECT_FALSE(*S().DeviceByRefresh(Ctx(), "nope"));

  // Two refreshes with the same token: exactly one rotates.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  base::Time at = base::Now();
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Rotation takes effect only while the given old hash is still the current one. The loser
      // gets a successful call holding false, which is why both layers are tested.
      auto r = S().RotateRefresh(Ctx(), dev->id, "h1", "h2-" + std::to_string(i), at);
      if (r && *r) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_FALSE(*S().RotateRefresh(Ctx(), dev->id, "h1", "h3", at));
  EXPECT_FALSE(*S().DeviceByRefresh(Ctx(), "h1"));
  // The time argument is an exclusive lower bound on when the token was given up: given up at
  // `at`, it is found for one second earlier but not for `at` itself.
  EXPECT_EQ(S().DeviceByPreviousRefresh(Ctx(), "h1", at - 1s)->value().id, dev->id);
  EXPECT_FALSE(*S().DeviceByPreviousRefresh(Ctx(), "h1", at));
  // The last token given up is known as the last one until its successor is given up too.
  EXPECT_EQ(S().DeviceByLastRefresh(Ctx(), "h1", at - 1s)->value().id, dev->id);
  EXPECT_FALSE(*S().DeviceByLastRefresh(Ctx(), "h1", at));
  // Either thread may have won the race, so the current hash has to be looked up.
  auto current = S().DeviceByRefresh(Ctx(), "h2-0")->has_value() ? "h2-0" : "h2-1";
  ASSERT_TRUE(*S().RotateRefresh(Ctx(), dev->id, current, "h4", at));
  // The chain is now h1, the race winner, h4. The last token given up is the winner, so h1 no
  // longer matches here, though the previous-token lookup below still knows it.
  EXPECT_FALSE(*S().DeviceByLastRefresh(Ctx(), "h1", at - 1s));
  EXPECT_EQ(S().DeviceByLastRefresh(Ctx(), current, at - 1s)->value().id, dev->id);
  EXPECT_EQ(S().DeviceByPreviousRefresh(Ctx(), "h1", at - 1s)->value().id, dev->id);

  ASSERT_TRUE(S().TouchDevice(Ctx(), dev->id, at));
  // Touching an unknown device is a silent success, unlike renaming or deleting one.
  ASSERT_TRUE(S().TouchDevice(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000", at));
  auto info = S().GetDevice(Ctx(), dev->id);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->joiner_name, "Home");
  ASSERT_TRUE((*info)->last_seen);
  // Compared in milliseconds because the stored time may be coarser than base::Time.
  EXPECT_EQ(base::UnixMillis(*(*info)->last_seen), base::UnixMillis(at));
  EXPECT_FALSE(*S().GetDevice(Ctx(), "not-a-uuid"));
  EXPECT_TRUE(*S().DeviceExists(Ctx(), dev->id));
  EXPECT_FALSE(*S().DeviceExists(Ctx(), "not-a-uuid"));

  auto list = S().ListDevices(Ctx());
  ASSERT_EQ(list->size(), 2u);
  // In the order they joined; two joined within the same millisecond (SQLite's clock) come in
  // the order of their ids.
  if ((*list)[0].created_at != (*list)[1].created_at) EXPECT_EQ((*list)[0].id, dev->id);
  const auto& other = (*list)[0].id == dev->id ? (*list)[1] : (*list)[0];
  EXPECT_EQ(other.id, open->id);
  nlohmann::ordered_json j = other;
  // This device has no joiner and was never touched, and unset values are left out of the JSON
  // altogether.
  EXPECT_EQ(j.dump().find("joined_by"), std::string::npos);
  EXPECT_EQ(j.dump().find("last_seen"), std::string::npos);

  ASSERT_TRUE(S().RenameDevice(Ctx(), dev->id, "Living room"));
  EXPECT_TRUE(base::Is(S().RenameDevice(Ctx(), "not-a-uuid", "x").error(), ErrNotFound));
  ASSERT_TRUE(S().MarkAdminVerified(Ctx(), dev->id, home));
  ASSERT_TRUE(S().DeleteDevice(Ctx(), dev->id));
  EXPECT_TRUE(base::Is(S().DeleteDevice(Ctx(), dev->id).error(), ErrNotFound));
  EXPECT_FALSE(*S().AdminVerified(Ctx(), dev->id, home));
}

TEST_P(ProfilesTest, APIKeys) {
  std::string home = Home();
  auto k = S().CreateAPIKey(Ctx(), "script", "kvn_abcdefgh", "hash1", {"read", "admin"}, home);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->scopes, (std::vector<std::string>{"read", "admin"}));
  EXPECT_EQ(k->created_by, home);
  EXPECT_FALSE(k->last_used_at);
  // An empty creator id is stored as no creator, and an empty scope list comes back empty.
  auto anon = S().CreateAPIKey(Ctx(), "other", "kvn_zzzzzzzz", "hash2", {}, "");
  ASSERT_TRUE(anon);
  EXPECT_FALSE(anon->created_by);
  EXPECT_TRUE(anon->scopes.empty());

  EXPECT_EQ(S().APIKeyByHash(Ctx(), "hash1")->value().id, k->id);
  ASSERT_TRUE(S().TouchAPIKey(Ctx(), k->id, base::Now()));
  EXPECT_TRUE(S().APIKeyByHash(Ctx(), "hash1")->value().last_used_at);

  ASSERT_TRUE(S().RevokeAPIKey(Ctx(), k->id, base::Now()));
  // A revoked key counts as gone: a second revoke finds nothing, and both the hash lookup and the
  // list leave it out.
  EXPECT_TRUE(base::Is(S().RevokeAPIKey(Ctx(), k->id, base::Now()).error(), ErrNotFound));
  EXPECT_FALSE(*S().APIKeyByHash(Ctx(), "hash1"));
  auto list = S().ListAPIKeys(Ctx());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, anon->id);
}

TEST_P(ProfilesTest, JoinKeys) {
  std::string home = Home();
  base::Time now = base::Now();
  JoinKey once{.id = "abc123",
               .secret_hash = "s1",
               .created_by = home,
               .once = true,
               .expires_at = now + 1h};
  JoinKey multi{.id = "def456", .secret_hash = "s2", .expires_at = now + 1h};
  ASSERT_TRUE(S().CreateJoinKey(Ctx(), once));
  ASSERT_TRUE(S().CreateJoinKey(Ctx(), multi));

  std::atomic<int> used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      // Ten threads compete for a single-use key. Checking and counting the use have to be one
      // step, or several could pass the check before the first use is recorded.
      auto r = S().UseJoinKey(Ctx(), "abc123", now);
      if (r && *r) ++used;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(used.load(), 1);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*S().UseJoinKey(Ctx(), "def456", now));
  EXPECT_FALSE(*S().UseJoinKey(Ctx(), "def456", now + 1h));  // at expiry: no longer usable
  EXPECT_FALSE(*S().UseJoinKey(Ctx(), "zzzzzz", now));

  auto listed = S().ListJoinKeys(Ctx(), now);
  // The single-use key has not expired but is spent, so the list omits it. GetJoinKey still
  // returns it below.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "def456");
  // Only the three accepted uses count; the attempt at expiry left the number alone.
  EXPECT_EQ((*listed)[0].uses, 3);
  EXPECT_TRUE(S().ListJoinKeys(Ctx(), now + 1h)->empty());
  auto got = S().GetJoinKey(Ctx(), "abc123");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->uses, 1);
  EXPECT_EQ((*got)->creator_name, "Home");
  EXPECT_EQ((*got)->secret_hash, "s1");
  nlohmann::ordered_json j = **got;
  EXPECT_FALSE(j.contains("secret_hash"));
  EXPECT_FALSE(*S().GetJoinKey(Ctx(), "zzzzzz"));

  ASSERT_TRUE(S().DeleteJoinKey(Ctx(), "abc123"));
  EXPECT_TRUE(base::Is(S().DeleteJoinKey(Ctx(), "abc123").error(), ErrNotFound));
}

TEST_P(ProfilesTest, Nodes) {
  base::Time joined = base::FromUnix(1700000000);
  Node n{.id = "node1",
         .name = "Attic",
         .hostname = "attic",
         .ip = "10.0.0.2",
         .cert_serial = "ab01",
         .key_id = "abc123",
         .joined_at = joined};
  ASSERT_TRUE(S().UpsertNode(Ctx(), n));
  // An empty address means unknown and must keep the stored one while last_seen still moves.
  ASSERT_TRUE(S().TouchNode(Ctx(), "node1", "", joined + 1h));
  auto got = S().NodeBySerial(Ctx(), "ab01");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ip, "10.0.0.2");
  ASSERT_TRUE((*got)->last_seen);
  ASSERT_TRUE(S().TouchNode(Ctx(), "node1", "10.0.0.3", joined + 2h));
  EXPECT_EQ(S().NodeBySerial(Ctx(), "ab01")->value().ip, "10.0.0.3");

  // Joining again under the same id: new certificate, last_seen kept.
  n.cert_serial = "ab02";
  // Clearing key_id shows that a second upsert also overwrites with an unset value. last_seen is
  // unset in this struct too, yet the stored one must survive.
  n.key_id.reset();
  ASSERT_TRUE(S().UpsertNode(Ctx(), n));
  EXPECT_FALSE(*S().NodeBySerial(Ctx(), "ab01"));
  auto again = S().NodeBySerial(Ctx(), "ab02");
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->last_seen);
  EXPECT_FALSE((*again)->key_id);

  Node other{.id = "node2", .name = "Den", .cert_serial = "ab02", .joined_at = joined};
  // A certificate serial belongs to one node, so a different id with a serial in use is refused
  // and does not take over the row.
  EXPECT_FALSE(S().UpsertNode(Ctx(), other));
  other.cert_serial = "ab03";
  ASSERT_TRUE(S().UpsertNode(Ctx(), other));
  auto list = S().ListNodes(Ctx());
  ASSERT_EQ(list->size(), 2u);
  nlohmann::ordered_json j = (*list)[0];
  EXPECT_FALSE(j.contains("cert_serial"));

  ASSERT_TRUE(S().DeleteNode(Ctx(), "node2"));
  EXPECT_TRUE(base::Is(S().DeleteNode(Ctx(), "node2").error(), ErrNotFound));
}

TEST_P(ProfilesTest, PlexUsersAndLinks) {
  auto id = S().UpsertPlexUser(Ctx(), "p1", "Anna", "anna", "http://a/1.png", false);
  ASSERT_TRUE(id);
  ASSERT_TRUE(S().RenameUser(Ctx(), *id, "Mum"));
  // The same external id finds the same profile. The username is refreshed, a missing avatar keeps
  // the old one, and the name chosen through RenameUser is not overwritten.
  auto again = S().UpsertPlexUser(Ctx(), "p1", "Anna", "anna2", std::nullopt, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  auto u = S().GetUser(Ctx(), *id)->value();
  EXPECT_EQ(u.name, "Mum");
  EXPECT_EQ(u.role, "member");
  EXPECT_EQ(u.plex_username, "anna2");
  EXPECT_EQ(u.avatar_url, "http://a/1.png");

  std::string home = Home();
  // The account "p1" already belongs to another profile, so the link is declined with false and
  // not an error.
  EXPECT_FALSE(*S().LinkUserPlex(Ctx(), home, "p1", "x"));
  EXPECT_TRUE(*S().LinkUserPlex(Ctx(), home, "p2", ""));
  // The empty username passed above reads back as no value.
  EXPECT_FALSE(S().GetUser(Ctx(), home)->value().plex_username);

  ASSERT_TRUE(S().SavePlexLink(Ctx(), home, "p2", "home", "", "link-token-1"));
  ASSERT_TRUE(S().SavePlexLink(Ctx(), home, "p2", "home", "h@x", "link-token-2"));
  auto link = S().GetPlexLink(Ctx(), home);
  ASSERT_TRUE(link && *link) << (link ? "none" : link.error().Message());
  EXPECT_EQ((*link)->token, "link-token-2");
  EXPECT_EQ((*link)->email, "h@x");
  // A link needs an existing profile, so saving one for an unknown id fails.
  EXPECT_FALSE(S().SavePlexLink(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000", "p", "", "", "t"));
  ASSERT_TRUE(S().DeletePlexLink(Ctx(), home));
  EXPECT_FALSE(*S().GetPlexLink(Ctx(), home));
}

TEST_P(ProfilesTest, PlexAccountTokenIsSealed) {
  EXPECT_FALSE(*S().GetPlexAccount(Ctx()));
  ASSERT_TRUE(S().SavePlexAccount(Ctx(), "me", "", "secret-token-1"));
  // Saving again replaces the single account row, as the count below confirms.
  ASSERT_TRUE(S().SavePlexAccount(Ctx(), "me", "me@x", "secret-token-2"));
  int64_t n = 0;
  ASSERT_TRUE(GetPool().QueryRow(Ctx(), "select count(*) from plex_accounts")->Scan({&n}));
  EXPECT_EQ(n, 1);
  std::string raw;
  // Raw SQL reads the column without the repository opening the token, so this sees exactly what
  // is stored.
  ASSERT_TRUE(GetPool().QueryRow(Ctx(), "select token from plex_accounts")->Scan({&raw}));
  EXPECT_EQ(raw.find("secret-token"), std::string::npos);
  auto acc = S().GetPlexAccount(Ctx());
  ASSERT_TRUE(acc && *acc);
  EXPECT_EQ((*acc)->token, "secret-token-2");
  EXPECT_EQ((*acc)->email, "me@x");
  nlohmann::ordered_json j = **acc;
  EXPECT_EQ(j.dump().find("secret-token"), std::string::npos);

  // A token stored before tokens were sealed is read as it is.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update plex_accounts set token = 'plain-old'"));
  EXPECT_EQ(S().GetPlexAccount(Ctx())->value().token, "plain-old");
  ASSERT_TRUE(S().DeletePlexAccount(Ctx()));
  EXPECT_FALSE(*S().GetPlexAccount(Ctx()));
}

// TEST_P only defines the test bodies; they run once the suite is instantiated with its engine
// parameters.
KAVRIN_STORE_ENGINES(ProfilesTest);

}  // namespace
}  // namespace kavrin::store
