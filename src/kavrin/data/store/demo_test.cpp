// The reset of a demonstration server: what a visitor did in a profile, and the devices that
// joined without approval.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {
namespace {

// Tables that hold a profile's activity, with the column that names the profile.
const std::vector<std::string> kActivityTables = {
    "watch_progress", "plays", "play_sessions", "watchlist", "continue_hidden", "ratings"};

// Helpers that build profiles, activity and devices directly in SQL, so that a test controls
// columns such as created_at and checks the tables without going through the store code it
// exercises.
class DemoTest : public testing::EngineTest {
 protected:
  // Reads one text value. It scans into a plain string, which is why the queries cast counts, ids
  // and JSON with ::text. The error text after << is evaluated only when the check fails, so a
  // successful result is not asked for its error.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }
  // The assertion ends this helper alone; a test that calls it continues after a failed statement.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL, and callers pass names
  // from the fixed list above. The user id is bound.
  int64_t Count(const std::string& table, const std::string& user) {
    return std::stoll(
        Scalar("select count(*)::text from " + table + " where user_id = $1", {user}));
  }

  // Preferences start out nested and not empty, so that a reset to {} is a visible change and an
  // untouched profile can be told from a reset one.
  std::string AddMember(const std::string& name) {
    return Scalar(
        "insert into users (name, role, pin_hash, preferences) values ($1, 'member', 'pin', $2) "
        "returning id::text",
        {name, db::Json{R"({"theme":"dark","browse":{"films":{"sort":"year"}}})"}});
  }

  // One row of every kind of activity for the profile, on the film given.
  void AddActivity(const std::string& user, const std::string& movie, const std::string& tag) {
    Exec(
        "insert into watch_progress (user_id, movie_id, position_s, duration_s) values "
        "($1, $2, 10, 100)",
        {user, movie});
    Exec(
        "insert into plays (id, user_id, movie_id, kind, title, started_at) values "
        "($1, $2, $3, 'movie', 'M', $4)",
        {"play-" + tag, user, movie, base::Now()});
    // The tag makes the ids of plays and sessions differ between profiles: "v" gives play-v and
    // session-v. Tests later look sessions up by these names.
    Exec(
        "insert into play_sessions (id, user_id, title, kind, mode) values "
        "($1, $2, 'M', 'movie', 'direct')",
        {"session-" + tag, user});
    // A sample refers to its session and carries no user id, so the session must be inserted
    // before it.
    Exec("insert into stream_samples (session_id, metrics) values ($1, $2)",
         {"session-" + tag, db::Json{"{}"}});
    Exec("insert into watchlist (user_id, item_kind, item_id) values ($1, 'movie', $2)",
         {user, movie});
    Exec("insert into continue_hidden (user_id, item_kind, item_id) values ($1, 'movie', $2)",
         {user, movie});
    Exec("insert into ratings (user_id, item_kind, item_id, value) values ($1, 'movie', $2, 2)",
         {user, movie});
  }

  std::string NewMovie() {
    Titles s(&GetPool());
    Movie m;
    m.tmdb_id = 11;
    m.title = m.sort_title = "M";
    auto id = s.UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // The names of all devices, sorted and joined by ",".
  std::string DeviceNames() {
    auto rows = GetPool().Query(Ctx(), "select name from devices order by name", {});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return "";
    std::string out;
    while ((*rows)->Next()) {
      std::string name;
      EXPECT_TRUE((*rows)->Scan({&name}));
      // The comma goes before every name but the first, so no devices give "" and two give "a,b".
      out += (out.empty() ? "" : ",") + name;
    }
    (*rows)->Close();
    return out;
  }

  // Returns the new device's id. A null joined_by stands for a device that joined without
  // approval, and a profile id for one that was approved. The creation time is a parameter so that
  // tests can make old devices without waiting.
  std::string AddDevice(const std::string& name, db::Value joined_by, base::Time created) {
    return Scalar(
        "insert into devices (name, joined_by, refresh_hash, created_at) values "
        "($1, $2, $3, $4) returning id::text",
        {name, joined_by, "refresh-" + name, created});
  }
};

// Two profiles get the same activity on the same film and only one is reset, so a delete that
// matched by film or left out the user would be caught.
TEST_P(DemoTest, ResetClearsOnlyThatProfilesActivity) {
  ProfileState d(&GetPool());
  std::string movie = NewMovie();
  std::string visitor = AddMember("Visitor");
  std::string other = AddMember("Other");
  AddActivity(visitor, movie, "v");
  AddActivity(other, movie, "o");
  // An approved device with an admin mark is tied to the visitor too, but it is not activity and
  // has to outlast the reset.
  std::string device = AddDevice("tv", db::Value(visitor), base::Now());
  Exec("insert into device_admins (device_id, user_id) values ($1, $2)", {device, visitor});

  ASSERT_TRUE(d.ResetProfileState(Ctx(), visitor));

  // Both halves are needed: 0 shows that the visitor's row went, and 1 shows that the other
  // profile's row stayed.
  for (const auto& table : kActivityTables) {
    EXPECT_EQ(Count(table, visitor), 0) << table;
    EXPECT_EQ(Count(table, other), 1) << table;
  }
  // Samples have no user column, so they are checked through their session: those of the removed
  // session must be gone and those of the other one kept.
  EXPECT_EQ(Scalar("select count(*)::text from stream_samples where session_id = 'session-v'"),
            "0");
  EXPECT_EQ(Scalar("select count(*)::text from stream_samples where session_id = 'session-o'"),
            "1");
  EXPECT_EQ(Scalar("select preferences::text from users where id = $1", {visitor}), "{}");
  EXPECT_NE(Scalar("select preferences::text from users where id = $1", {other}), "{}");
  // The profile itself, its PIN, its devices and its admin marks stay.
  EXPECT_EQ(
      Scalar("select name || '/' || role || '/' || pin_hash from users where id = $1", {visitor}),
      "Visitor/member/pin");
  EXPECT_EQ(Scalar("select count(*)::text from devices where joined_by = $1", {visitor}), "1");
  EXPECT_EQ(Scalar("select count(*)::text from device_admins where user_id = $1", {visitor}), "1");
}

TEST_P(DemoTest, ResetOfAMissingProfileIsNoError) {
  ProfileState d(&GetPool());
  // The first id is well formed but belongs to nobody; the second is not a UUID at all. Both must
  // succeed, although a database may reject the second as a value.
  for (std::string id : {"00000000-0000-4000-8000-000000000000", "not-an-id"}) {
    auto st = d.ResetProfileState(Ctx(), id);
    EXPECT_TRUE(st) << id << ": " << st.error().Message();
  }
}

TEST_P(DemoTest, PruneRemovesOnlyOldDevicesThatJoinedWithoutApproval) {
  Profiles d(&GetPool());
  std::string member = AddMember("Member");
  base::Time now = base::Now();
  // Ten days old lies beyond the seven-day cut-off used below, while the devices created at now
  // lie within it.
  base::Time old = now - std::chrono::hours(24 * 10);
  std::string open_old = AddDevice("open-old", db::Value(), old);
  std::string open_new = AddDevice("open-new", db::Value(), now);
  std::string joined_old = AddDevice("joined-old", db::Value(member), old);
  // Both old devices get an admin mark, one to be removed with its device and one to be kept.
  Exec("insert into device_admins (device_id, user_id) values ($1, $2)", {open_old, member});
  Exec("insert into device_admins (device_id, user_id) values ($1, $2)", {joined_old, member});

  // A cut-off older than every device removes nothing.
  auto none = d.PruneOpenDevices(Ctx(), old - std::chrono::hours(1));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);

  auto removed = d.PruneOpenDevices(Ctx(), now - std::chrono::hours(24 * 7));
  ASSERT_TRUE(removed) << removed.error().Message();
  // Of the three devices, open-new is too recent and joined-old was approved, which leaves
  // open-old. Its admin mark is deleted as well but is not part of the count.
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(DeviceNames(), "joined-old,open-new");
  EXPECT_EQ(Scalar("select count(*)::text from device_admins where device_id = $1", {open_old}),
            "0");
  EXPECT_EQ(Scalar("select count(*)::text from device_admins where device_id = $1", {joined_old}),
            "1");

  // A cut-off of now (as with keep-devices 0) takes every device that joined without approval.
  auto all = d.PruneOpenDevices(Ctx(), base::Now() + std::chrono::seconds(1));
  ASSERT_TRUE(all) << all.error().Message();
  // The added second puts the cut-off after the creation of open-new, so that device goes now. The
  // approved one stays however late the cut-off is.
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(DeviceNames(), "joined-old");
}

KAVRIN_STORE_ENGINES(DemoTest);

}  // namespace
}  // namespace kavrin::store
