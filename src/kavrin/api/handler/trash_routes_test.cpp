// The delete and trash routes with a real media worker on a temporary media root.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/services/trash/testing.h"
#include "kavrin/services/trash/trash.h"

namespace kavrin::handler::hubtest {
namespace {

namespace fs = std::filesystem;

using trash::testing::PutFile;

// Runs the delete and trash endpoints end to end against a database, a media folder on disk and,
// where a test starts one, a worker. SetUp creates a library, a show and its first season; a test
// then adds episodes and calls Serve with the retention it needs. Requests go through Do, and the
// tests check the reply, the database rows and the files on disk. The trash service belongs to the
// fixture and is used by the running server, which fixes the order in TearDown. Tests may start
// the worker before or after Serve, and some use its absence.
class TrashRoutesTest : public HubTest, protected trash::testing::MediaRoot {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used. The same goes for OpenMediaRoot below.
    if (IsSkipped() || HasFatalFailure()) return;
    OpenMediaRoot("kavrin-trash-routes");
    if (HasFatalFailure()) return;
    library_ = Scalar(
        "insert into libraries (name, kind, path) values ('Shows', 'shows', 'Shows') returning "
        "id::text");
    show_ = Scalar("insert into shows (title, sort_title) values ('Show', 'show') returning id");
    season_ = Scalar(
        "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show_});
  }
  void TearDown() override {
    // The hub stops before the service it calls goes.
    if (server_) {
      // Closing comes first so that the serving thread can end; joining before that would wait on
      // a server still running.
      server_->Close();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
    // The service holds raw pointers to the pool, the fleet hub and the settings, so it goes
    // before the base class tears down.
    trash_.reset();
    HubTest::TearDown();
    CloseMediaRoot();
  }

  // The hub over the trash service, with the retention in days.
  void Serve(int64_t days, bool require_devices = false) {
    // The whole document is copied and written back, so only the retention differs from the
    // current settings.
    settings::Settings doc = settings_->Current();
    doc.library.trash_days = days;
    ASSERT_TRUE(settings_->Update(Ctx(), doc));
    trash_ = std::make_unique<trash::Service>(&GetPool(), &fleet_->Hub(), settings_.get(),
                                              std::vector<trash::Forgetter>{});
    // The service must exist by now, because the routes keep its bare pointer.
    HubTest::Serve(
        {AccessRoutes(Access()), TrashRoutes({.trash = trash_.get(), .db = &store_->files.Db()})},
        require_devices);
  }

  // An episode of season 1 with its file (and, when on_disk, the file and an .srt beside it).
  std::string Episode(int n, bool on_disk = true) {
    std::string ep = Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, 1, $3, $4) returning id::text",
        {show_, season_, n, "Part " + std::to_string(n)});
    // The number is appended after a fixed zero, so n must be from 1 to 9: 1 gives S01E01, but 10
    // would give S01E010.
    std::string path = "Shows/Show/Season 1/Show S01E0" + std::to_string(n) + ".mkv";
    if (on_disk) {
      PutFile(root_ / path, "episode");
      // Cutting four characters drops ".mkv", so the subtitle shares the video's stem: "Show
      // S01E01.mkv" gets "Show S01E01.en.srt" beside it.
      PutFile(root_ / (path.substr(0, path.size() - 4) + ".en.srt"), "subs");
    }
    // The size of 7 is the length of the text "episode" written above, so row and file agree. The
    // row is inserted even when on_disk is false, which gives a file the catalogue knows but the
    // disk lacks.
    return Scalar(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "show_id, episode_id) values ($1, $2, 'Shows', $3, 7, 'episode', $4, $5) returning "
        "id::text",
        {"S:" + path, library_, path, show_, ep});
  }

  // Meant for count queries: the scalar arrives as text, and std::stoll throws if it does not
  // start with a number.
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    return std::stoll(Scalar(sql, args));
  }

  std::string library_, show_, season_;
  std::unique_ptr<trash::Service> trash_;
};

TEST_P(TrashRoutesTest, SeriesDeleteMovesFilesWithSidecarsAndRestoreBringsOneBack) {
  StartWorker();
  std::string f1 = Episode(1), f2 = Episode(2);
  // A waiting job for the first file; the deletion has to remove it, which is checked further
  // down.
  GetPool().Exec(Ctx(),
                 "insert into jobs (kind, resource, target, rank) values ('probe', 'cpu', $1, 1)",
                 {f1});
  Serve(30);

  auto preview = Do("GET", "/kavrin/v1/items/show/" + show_ + "/delete");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Json()["files"].size(), 2u);
  // Two videos of 7 bytes each make 14; the two subtitle files are not part of the total.
  EXPECT_EQ(preview.Json()["total_size"], 14);
  EXPECT_EQ(preview.Json()["trash_days"], 30);
  EXPECT_EQ(preview.Json()["files"][0]["title"], "Show · S01E01 Part 1");

  auto del = Do("POST", "/kavrin/v1/items/show/" + show_ + "/delete");
  ASSERT_EQ(del.status, 200) << del.body;
  auto deleted = del.Json()["deleted"];
  ASSERT_EQ(deleted.size(), 2u) << del.body;
  EXPECT_EQ(del.Json()["failed"], nlohmann::json::array());
  for (const auto& e : deleted) {
    std::string path = e["path"];
    std::string trash_path = e["trash_path"];
    EXPECT_FALSE(fs::exists(root_ / path)) << path;
    EXPECT_TRUE(fs::exists(root_ / trash_path)) << trash_path;
    // The one sidecar is the .en.srt file that Episode put beside the video.
    ASSERT_EQ(e["sidecars"].size(), 1u) << e.dump();
    std::string entry = e["id"];
    EXPECT_NE(trash_path.find(entry), std::string::npos) << trash_path;
  }
  EXPECT_EQ(Count("select count(*) from media_trash"), 2);
  // The catalogue rows survive a deletion and are only marked as retired, so they can still be
  // counted here.
  EXPECT_EQ(Count("select count(*) from media_files where retired_at is not null"), 2);
  EXPECT_EQ(Count("select count(*) from jobs where target = $1", {f1}), 0);

  auto list = Do("GET", "/kavrin/v1/trash");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["items"].size(), 2u);
  EXPECT_EQ(list.Json()["missing"], nlohmann::json::array());

  std::string id = deleted[0]["id"];
  std::string path = deleted[0]["path"];
  auto back = Do("POST", "/kavrin/v1/trash/" + id + "/restore");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.Json()["id"], id);
  EXPECT_FALSE(back.Json().contains("restored_at"));
  EXPECT_TRUE(fs::exists(root_ / path));
  // An entry can be restored only once; afterwards its id is answered like an unknown one.
  auto again = Do("POST", "/kavrin/v1/trash/" + id + "/restore");
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(again.Json()["error"]["message"], "not found");

  // The other file's place is taken meanwhile: the entry stays in the trash.
  std::string other = deleted[1]["id"];
  PutFile(root_ / deleted[1]["path"].get<std::string>(), "newcomer");
  auto taken = Do("POST", "/kavrin/v1/trash/" + other + "/restore");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(taken.Json()["error"]["message"], "a file already exists at the original path");
  // Of the two entries, the first was restored and the second refused, so one remains: a conflict
  // must not use up the entry.
  EXPECT_EQ(Do("GET", "/kavrin/v1/trash").Json()["items"].size(), 1u);
}

TEST_P(TrashRoutesTest, Refusals) {
  // Only the row exists, with no file on disk. Without that row the show would be refused with 404
  // and never reach the check for a worker.
  Episode(1, false);
  std::string movie = Scalar(
      "insert into movies (tmdb_id, title, sort_title) values (7, 'Gone', 'gone') returning id");
  Serve(30);
  struct Case {
    std::string name, method, path;
    int status;
    std::string message;
  };
  // No worker is connected during these cases. The movie without files still gets 404 rather than
  // 503, so having nothing to delete is decided before a worker is needed.
  const Case cases[] = {
      {"unknown kind", "GET", "/items/book/" + show_ + "/delete", 400, "unknown kind to delete"},
      {"unknown kind", "POST", "/items/book/" + show_ + "/delete", 400, "unknown kind to delete"},
      {"no live file", "POST", "/items/movie/" + movie + "/delete", 404, "nothing to delete"},
      {"no worker", "POST", "/items/show/" + show_ + "/delete", 503, "no worker connected"},
      {"unknown entry", "POST", "/trash/00000000-0000-4000-8000-000000000001/restore", 404,
       "not found"},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, "/kavrin/v1" + c.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Json()["error"]["message"], c.message) << c.name;
  }
  // Nothing changed without a worker.
  EXPECT_EQ(Count("select count(*) from media_trash"), 0);
  EXPECT_EQ(Count("select count(*) from media_files where retired_at is null"), 1);

  // The worker refuses every file (none is on disk): 502 with each listed.
  StartWorker();
  auto refused = Do("POST", "/kavrin/v1/items/season/" + season_ + "/delete");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(refused.Json()["deleted"], nlohmann::json::array());
  ASSERT_EQ(refused.Json()["failed"].size(), 1u);
  // Only the presence of a reason is checked, since its wording comes from elsewhere than these
  // routes.
  EXPECT_FALSE(refused.Json()["failed"][0]["error"].get<std::string>().empty());

  auto emptied = Do("POST", "/kavrin/v1/trash/empty");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  // The comparison covers the whole body, so a new field in the reply would fail here; failed must
  // be an empty array, not null.
  EXPECT_EQ(emptied.Json(), nlohmann::json::parse(R"({"purged":0,"forgotten":0,"failed":[]})"));
}

TEST_P(TrashRoutesTest, NoRetentionPurgesAtOnce) {
  StartWorker();
  Episode(1);
  Serve(0);
  auto del = Do("POST", "/kavrin/v1/items/show/" + show_ + "/delete");
  ASSERT_EQ(del.status, 200) << del.body;
  std::string trash_path = del.Json()["deleted"][0]["trash_path"];
  bool purged = false;
  // The purge may finish after the delete has been answered, so the test polls: up to 600 rounds
  // of 50 ms, about 30 seconds, ending early once the row is marked.
  for (int i = 0; i < 600 && !purged; ++i) {
    purged = Count("select count(*) from media_trash where purged_at is not null") == 1;
    if (!purged) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(purged);
  // The row stays with purged_at set while the file itself is gone, so both are checked.
  EXPECT_FALSE(fs::exists(root_ / trash_path));
}

TEST_P(TrashRoutesTest, OnlyTheOwnerDeletesOrEmpties) {
  std::string owner = OwnerWithPassword();
  auto helper = store_->profiles.CreateUser(Ctx(), "Helper");
  ASSERT_TRUE(helper);
  ASSERT_TRUE(store_->profiles.SetUserRole(Ctx(), *helper, "admin"));
  ASSERT_TRUE(
      store_->profiles.SetUserPassword(Ctx(), *helper, *profiles::HashPassword("correct horse")));
  // Devices are required here, so requests need a joined device's token besides the profile they
  // act as.
  Serve(30, true);
  std::string device = JoinedDevice(owner);
  // Unlocks a profile on the shared device and returns the headers for acting as it. Both profiles
  // must have the same password for this to work. The check inside is an EXPECT because a gtest
  // ASSERT cannot be used in a function that returns a value.
  auto as = [&](const std::string& user) {
    auto unlocked = Do("POST", "/kavrin/v1/users/" + user + "/unlock",
                       R"({"password":"correct horse"})", {{"Authorization", "Bearer " + device}});
    EXPECT_EQ(unlocked.status, 200) << unlocked.body;
    return std::vector<std::pair<std::string, std::string>>{
        {"Authorization", "Bearer " + device},
        {"X-Kavrin-User", user},
        {"X-Kavrin-Profile-Token", unlocked.Json().value("token", "")}};
  };
  auto refused = Do("POST", "/kavrin/v1/trash/empty", "", as(*helper));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.Json()["error"]["code"], "owner_only");
  // The show has no files in this test, so 403 also shows that the owner check comes before the
  // handler looks for anything to delete.
  EXPECT_EQ(Do("POST", "/kavrin/v1/items/show/" + show_ + "/delete", "", as(*helper)).status, 403);
  // An administrator may look.
  EXPECT_EQ(Do("GET", "/kavrin/v1/trash", "", as(*helper)).status, 200);
  // The same request that was refused above succeeds for the owner, so the refusal depended on the
  // role and not on the empty trash.
  EXPECT_EQ(Do("POST", "/kavrin/v1/trash/empty", "", as(owner)).status, 200);
}

// The TEST_P bodies above run only once the suite is instantiated with parameters, so this line
// must stay.
KAVRIN_STORE_ENGINES(TrashRoutesTest);

}  // namespace
}  // namespace kavrin::handler::hubtest
