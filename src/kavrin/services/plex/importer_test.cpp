/*
 * Runs whole imports against a store engine and a fake Plex server, then compares the status, the
 * user reports and the stored rows with what the fake was told to hold. SetUp fills both sides
 * with matching data and hands the importer a client pointed at the fake. Imports go on in the
 * background, so a test starts one, waits for it and then reads the status; RunAdmin wraps these
 * three steps. Tests change the fake's state or inject faults between runs. The last test needs
 * neither database nor server and exercises the counting in UserReport alone.
 */
#include "kavrin/services/plex/importer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/data/store/testing.h"
#include "kavrin/services/plex/testing.h"

namespace kavrin::plex {
namespace {

using testing::FakePlex;
using testing::FakeUser;
using Json = nlohmann::json;

// A catalogue with two films and a series of two episodes, each with a file, against a Plex
// server whose items match them by TMDB id, by path, by the series' ids and by title, and miss
// one film that is not here.
class ImporterTest : public store::testing::EngineTest {
 protected:
  // The early return matters because everything below needs the pool that the base class sets up.
  // GoogleTest still calls TearDown after a skipped or failed SetUp, so TearDown has to cope with
  // an empty key_dir_ and a null importer_.
  void SetUp() override {
    store::testing::EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id keeps test processes that run at the same time from sharing, and deleting,
    // one key directory.
    key_dir_ = ::testing::TempDir() + "plex-key-" + std::to_string(::getpid());
    std::filesystem::create_directories(key_dir_);
    profiles_ = store::Profiles(
        &GetPool(), std::make_shared<store::SecretKey>(key_dir_ + "/" + store::kSecretKeyFileName));

    // The length of 30 s equals the 30000 ms that Plex gives for this film below, and it is the
    // position expected once the film is imported as watched.
    meadow_ = AddFile("Films/Meadow Walk (2012)/Meadow Walk.mp4", 30,
                      NewMovie(7101, "Meadow Walk", 2012), std::nullopt);
    // At 10 s long, the resume point of 5000 ms set below lies half-way through the file.
    river_ = AddFile("Films/River Lights (2019).mkv", 10, NewMovie(7102, "River Lights", 2019),
                     std::nullopt);
    // The ids come back in the order of the number pairs, so eps[0] is S01E01 and eps[1] is
    // S01E02.
    std::vector<std::string> eps = NewShow(9001, "Harbour Days", {{1, 1}, {1, 2}});
    ep1_ = AddFile("Series/Harbour Days/S01E01.mp4", 24, std::nullopt, eps[0]);
    ep2_ = AddFile("Series/Harbour Days/S01E02.mp4", 24, std::nullopt, eps[1]);

    fake_.AddUser({.id = 1, .uuid = "u-ada", .title = "Ada", .username = "ada", .admin = true});
    // Kim's account token and server token differ: the self import starts from the first, while
    // her watch state below is kept under the second.
    fake_.AddUser({.id = 22,
                   .uuid = "u-kim",
                   .title = "Kim",
                   .username = "kim",
                   .pin = "4321",
                   .token = "kim-account",
                   .server_token = "kim-server"});
    // Without a server token the guest belongs to the home but cannot reach the server, which must
    // end in an error for this user and no new profile.
    fake_.AddUser({.id = 33, .uuid = "u-guest", .title = "Guest", .token = "guest-account"});
    fake_.AddAccount(1, "ada");
    // The server knows Kim as 5022 although her home id is 22. An admin import must therefore get
    // from the home user to the server account by something other than the id; in this data the
    // name is what the two share.
    fake_.AddAccount(5022, "kim");
    fake_.AddSection("1", "movie", "Films");
    fake_.AddSection("2", "show", "Series");
    // A library that holds neither films nor episodes, so an import has a section to pass over.
    fake_.AddSection("3", "artist", "Music");
    // By TMDB id.
    fake_.AddItem("1", 1,
                  {{"ratingKey", "m1"},
                   {"type", "movie"},
                   {"title", "Meadow Walk"},
                   {"year", 2012},
                   {"duration", 30000},
                   {"Guid", Json::array({{{"id", "tmdb://7101"}}})}});
    // By path only: its ids are unknown here.
    fake_.AddItem(
        "1", 1,
        {{"ratingKey", "m2"},
         {"type", "movie"},
         {"title", "River Lights"},
         {"Guid", Json::array({{{"id", "tmdb://1"}}})},
         {"Media",
          Json::array(
              {{{"Part",
                 Json::array({{{"file", "D:\\Media\\Films\\River Lights (2019).mkv"}}})}}})}});
    // Not here at all.
    fake_.AddItem("1", 1,
                  {{"ratingKey", "m3"},
                   {"type", "movie"},
                   {"title", "Lost Film"},
                   {"year", 1999},
                   {"Guid", Json::array({{{"id", "imdb://tt0000001"}}})}});
    // The second argument goes with the item's type: 1 for films, 2 for shows, 4 for episodes. The
    // show carries the TMDB id that its episodes lack.
    fake_.AddItem("2", 2,
                  {{"ratingKey", "s1"},
                   {"type", "show"},
                   {"title", "Harbour Days"},
                   {"Guid", Json::array({{{"id", "tmdb://9001"}}})}});
    // No Guid and no file path here: the episode can be matched only through its series, from
    // grandparentRatingKey s1 to TMDB id 9001, then by season and episode number.
    fake_.AddItem("2", 4,
                  {{"ratingKey", "e1"},
                   {"type", "episode"},
                   {"title", "Arrival"},
                   {"grandparentTitle", "Harbour Days"},
                   {"grandparentRatingKey", "s1"},
                   {"parentIndex", 1},
                   {"index", 1}});
    fake_.AddItem("2", 4,
                  {{"ratingKey", "e2"},
                   {"type", "episode"},
                   {"title", "Departure"},
                   {"grandparentTitle", "Harbour Days"},
                   {"grandparentRatingKey", "s1"},
                   {"parentIndex", 1},
                   {"index", 2}});
    // Ada finished Meadow Walk and is half-way through River Lights; Kim is in episode 2.
    fake_.SetState(FakePlex::kServerToken, "m1", {.view_count = 1, .last_viewed_at = 1700000000});
    // Both a view count and an offset: the film was seen before and is being watched again. The
    // resume point wins, so it is expected as resumed at 5 s and not as watched.
    fake_.SetState(FakePlex::kServerToken, "m2", {.view_count = 2, .view_offset = 5000});
    // Watched in Plex but absent from the catalogue, so it must add to unmatched and not to
    // watched.
    fake_.SetState(FakePlex::kServerToken, "m3", {.view_count = 1});
    // State is kept by token, so Kim's views do not show up when the library is read with the
    // owner's token.
    fake_.SetState("kim-server", "e2", {.view_offset = 12000, .last_viewed_at = 1700000500});
    fake_.SetState("kim-server", "e1", {.view_count = 1});
    // Adds one history entry. The end of historyKey becomes the end of the stored play's id: key
    // "3" on server "server-one" is expected as "plex-server-one-3".
    auto play = [&](std::string key, std::string rating, std::string type, int64_t account,
                    int64_t at, Json more = Json::object()) {
      Json e{{"historyKey", "/status/sessions/history/" + key},
             {"ratingKey", rating},
             {"type", type},
             {"viewedAt", at},
             {"accountID", account}};
      // Merged last, so a field given in more replaces a default of the same name.
      e.update(more);
      fake_.AddHistory(e);
    };
    play("1", "m1", "movie", 1, 1690000000, {{"title", "Meadow Walk"}});
    play("2", "m3", "movie", 1, 1690000100, {{"title", "Lost Film"}});
    play("3", "e1", "episode", 5022, 1690000200,
         {{"title", "Arrival"},
          {"grandparentTitle", "Harbour Days"},
          {"parentIndex", 1},
          {"index", 1}});
    // Deleted from Plex: found through the series key, season and episode numbers.
    play("4", "gone", "episode", 5022, 1690000300,
         {{"title", "Departure"},
          {"grandparentTitle", "Harbour Days"},
          {"grandparentKey", "/library/metadata/s1"},
          {"parentIndex", 1},
          {"index", 2}});
    // Deleted and its series too: found by the unique title of its series.
    play("5", "gone2", "episode", 5022, 1690000400,
         {{"title", "Arrival"},
          {"grandparentTitle", "Harbour days"},
          {"grandparentKey", "/library/metadata/s9"},
          {"parentIndex", 1},
          {"index", 1}});
    // An entry with no viewing time is not stored. With the music track after it, this leaves two
    // of Ada's four entries as plays, and five of the seven entries overall.
    play("6", "m1", "movie", 1, 0, {{"title", "Never"}});
    play("7", "t1", "track", 1, 1690000500);

    client_ = std::make_unique<Client>("kavrin-test", fake_.Url(), "");
    // The null agents mean no film-database translations, which is why Lost Film, known by its
    // IMDb id alone, stays without a TMDB id in the expected reason.
    importer_ = std::make_unique<Importer>(client_.get(),
                                           Repos{.files = Repo<store::Files>(),
                                                 .titles = Repo<store::Titles>(),
                                                 .lookups = Repo<store::Lookups>(),
                                                 .progress = Repo<store::Progress>(),
                                                 .viewing = Repo<store::Viewing>(),
                                                 .profiles = *profiles_},
                                           nullptr);
  }
  // The importer goes first because its destructor waits for the background runs, which may still
  // use the client, the fake server and the profiles' key file.
  void TearDown() override {
    importer_.reset();
    if (!key_dir_.empty()) std::filesystem::remove_all(key_dir_);
  }

  // Scans into a string, so queries for a count cast it to text. A failed query is recorded as a
  // test failure and gives an empty string, and the test goes on.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v;
  }

  // Callers pass one of the two ids, and the kind follows from whether movie_id is set. The
  // returned record has nothing but its id filled in; a test that needs the other columns reads
  // the file again with GetFile.
  store::MediaFile AddFile(const std::string& path, double duration,
                           std::optional<std::string> movie_id,
                           std::optional<std::string> episode_id) {
    store::MediaFile f;
    auto st =
        GetPool()
            .QueryRow(Ctx(),
                      "insert into media_files (file_key, library_id, library_name, path, "
                      "size_bytes, kind, movie_id, episode_id, probe) values ($1, 'L', "
                      "'Lib', $2, 100, $3, $4, $5, $6) returning id",
                      {"L:" + path, path, movie_id ? "movie" : "episode", movie_id, episode_id,
                       db::Json{"{\"duration_s\":" + std::to_string(duration) + "}"}})
            ->Scan({&f.id});
    EXPECT_TRUE(st) << st.error().Message();
    return f;
  }

  // A failed upsert gives an empty id without recording a failure here, so the trouble shows up
  // later, where the id is used.
  std::string NewMovie(int64_t tmdb, const std::string& title, int year) {
    store::Movie m;
    m.tmdb_id = tmdb;
    m.title = m.sort_title = title;
    m.year = year;
    return Repo<store::Titles>().UpsertMovie(Ctx(), m).value_or("");
  }

  std::vector<std::string> NewShow(int64_t tmdb, const std::string& title,
                                   const std::vector<std::pair<int, int>>& numbers) {
    store::Show sh;
    sh.tmdb_id = tmdb;
    sh.title = sh.sort_title = title;
    std::string show = Repo<store::Titles>().UpsertShow(Ctx(), sh).value_or("");
    std::vector<std::string> ids;
    // The season is upserted again for each pair, so {1, 1} and {1, 2} write season 1 twice, and
    // each episode takes the id its own upsert returned.
    for (auto [sn, en] : numbers) {
      store::Season se;
      se.show_id = show;
      se.season_number = sn;
      store::Episode e;
      e.show_id = show;
      e.season_id = Repo<store::Titles>().UpsertSeason(Ctx(), se).value_or("");
      e.season_number = sn;
      e.episode_number = en;
      e.title = "E";
      ids.push_back(Repo<store::Titles>().UpsertEpisode(Ctx(), e).value_or(""));
    }
    return ids;
  }

  // Start returns while the run is still going, so the status is read after Wait; read earlier, it
  // could show a stage half-way through.
  ImportStatus RunAdmin(std::vector<UserChoice> users, bool overwrite = false) {
    auto st =
        importer_->Start(FakePlex::kOwnerToken, FakePlex::kServerID, std::move(users), overwrite);
    EXPECT_TRUE(st) << st.error().Message();
    importer_->Wait();
    return importer_->Status();
  }

  std::string Count(const std::string& table) {
    return Scalar("select count(*)::text from " + table);
  }

  // The order matters: members are destroyed in reverse, so the importer goes before the client it
  // points to, and the client before the fake server.
  FakePlex fake_;
  std::string key_dir_;
  // Optional because it can be built only after the base class has set up the pool.
  std::optional<store::Profiles> profiles_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Importer> importer_;
  store::MediaFile meadow_, river_, ep1_, ep2_;
};

TEST_P(ImporterTest, TwoHomeUsersIntoTheirProfiles) {
  EXPECT_EQ(nlohmann::ordered_json(importer_->Status()).dump(), R"({"running":false,"users":[]})");
  // One user for each outcome: no PIN needed, PIN needed, not in the home, and no access to the
  // server. The reports are expected in the order of the request, and the last two failures must
  // not keep the run from ending as "done".
  ImportStatus s = RunAdmin(
      {{.plex_id = "1"}, {.plex_id = "22", .pin = "4321"}, {.plex_id = "99"}, {.plex_id = "33"}});
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.stage, "done");
  EXPECT_EQ(s.server, "Den");
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.users.size(), 4u);
  const UserReport& ada = s.users[0];
  EXPECT_EQ(ada.name, "Ada");
  EXPECT_EQ(ada.error, "");
  EXPECT_EQ(ada.watched, 1);
  EXPECT_EQ(ada.resumed, 1);
  EXPECT_EQ(ada.plays, 2);      // Meadow Walk and the unmatched Lost Film
  EXPECT_EQ(ada.unmatched, 1);  // Lost Film, counted once over both passes
  ASSERT_EQ(ada.unmatched_items.size(), 1u);
  EXPECT_EQ(ada.unmatched_items[0].title, "Lost Film");
  EXPECT_EQ(ada.unmatched_items[0].detail, "1999");
  EXPECT_EQ(ada.unmatched_items[0].ids, "imdb tt0000001");
  EXPECT_EQ(ada.unmatched_items[0].reason,
            "by ids: no TMDB id is known for imdb tt0000001; by path: Plex gave no file path");
  const UserReport& kim = s.users[1];
  EXPECT_EQ(kim.error, "");
  EXPECT_EQ(kim.watched, 1);
  EXPECT_EQ(kim.resumed, 1);
  EXPECT_EQ(kim.plays, 3);
  EXPECT_EQ(kim.unmatched, 0);
  EXPECT_EQ(s.users[2].plex_id, "99");
  EXPECT_EQ(s.users[2].error, "not a user of this Plex home");
  EXPECT_EQ(s.users[3].error, "this user has no access to the server");
  EXPECT_EQ(s.users[3].user_id, "");

  // The profiles: Ada as admin, Kim as member, no profile for the guest.
  EXPECT_EQ(Scalar("select role from users where plex_id = '1'"), "admin");
  EXPECT_EQ(Scalar("select role from users where plex_id = '22'"), "member");
  // The failed guest must leave no half-made profile behind.
  EXPECT_EQ(Scalar("select count(*)::text from users where plex_id = '33'"), "0");
  // Ada's progress: Meadow Walk complete at its full length, River Lights at 5 s.
  auto progress_of = [&](const std::string& user, const store::MediaFile& f) {
    // Read again because the record kept by the fixture holds just the id.
    auto file = Repo<store::Files>().GetFile(Ctx(), f.id);
    EXPECT_TRUE(file);
    auto p = Repo<store::Progress>().FileProgress(Ctx(), user, *file);
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : store::WatchProgress{};
  };
  EXPECT_TRUE(progress_of(ada.user_id, meadow_).completed);
  // A watched film is stored at the end of its file, 30 s here; resume points are turned from
  // milliseconds into seconds, so 5000 becomes 5 and 12000 becomes 12.
  EXPECT_EQ(progress_of(ada.user_id, meadow_).position_s, 30);
  EXPECT_FALSE(progress_of(ada.user_id, river_).completed);
  EXPECT_EQ(progress_of(ada.user_id, river_).position_s, 5);
  EXPECT_EQ(progress_of(kim.user_id, ep2_).position_s, 12);
  auto kim_rows =
      Scalar("select count(*)::text from watch_progress where user_id = $1", {kim.user_id});
  EXPECT_EQ(kim_rows, "2");
  // Plays: the episode's title is the series', its subtitle the numbers and the episode title;
  // the unmatched film's play has no file.
  EXPECT_EQ(Scalar("select title || '|' || subtitle from plays where id = 'plex-server-one-3'"),
            "Harbour Days|S1 · E1 · Arrival");
  EXPECT_EQ(Scalar("select (case when file_id is null then 'none' else 'file' end) || '|' || kind "
                   "from plays where id = "
                   "'plex-server-one-2'"),
            "none|movie");
  EXPECT_EQ(Scalar("select file_id from plays where id = 'plex-server-one-4'"), ep2_.id);
  // The entry spells the series "Harbour days" and the catalogue "Harbour Days", so this also
  // checks that the title match ignores case.
  EXPECT_EQ(Scalar("select file_id from plays where id = 'plex-server-one-5'"), ep1_.id);
  EXPECT_EQ(Count("plays"), "5");
  // The owner's items were read once: only Kim's own view read the sections again.
  EXPECT_EQ(fake_.Count("/library/sections"), 2u);
  // No token reached the status.
  std::string dumped = nlohmann::ordered_json(s).dump();
  for (const char* secret : {FakePlex::kOwnerToken, FakePlex::kServerToken, "kim-server", "4321"}) {
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
  }

  // A second import changes nothing: the same plays, the progress kept and counted as skipped.
  std::string progress = Count("watch_progress");
  ImportStatus again = RunAdmin({{.plex_id = "1"}, {.plex_id = "22", .pin = "4321"}});
  ASSERT_EQ(again.users.size(), 2u);
  EXPECT_EQ(again.users[0].skipped, 2);
  EXPECT_EQ(again.users[0].watched, 0);
  // The report counts the plays it went through, even those already stored. The table stays at
  // five rows because a play's id is derived from its history key and is the same in every run.
  EXPECT_EQ(again.users[0].plays, 2);
  EXPECT_EQ(again.users[1].user_id, kim.user_id);
  EXPECT_EQ(Count("plays"), "5");
  EXPECT_EQ(Count("watch_progress"), progress);
}

TEST_P(ImporterTest, OverwriteClearsWhatPlexShowsUnwatched) {
  ImportStatus s = RunAdmin({{.plex_id = "1"}});
  ASSERT_EQ(s.users.at(0).watched, 1);
  // An empty state makes the film unwatched in Plex while its progress from the first run is still
  // stored here.
  fake_.SetState(FakePlex::kServerToken, "m1", {});
  s = RunAdmin({{.plex_id = "1"}}, true);
  EXPECT_EQ(s.users.at(0).cleared, 1);
  // River Lights was imported before as well, but with overwrite it is written again and counted
  // as resumed instead of skipped.
  EXPECT_EQ(s.users.at(0).resumed, 1);
  EXPECT_EQ(Scalar("select count(*)::text from watch_progress where movie_id = $1",
                   {*Repo<store::Files>().GetFile(Ctx(), meadow_.id)->movie_id}),
            "0");
}

TEST_P(ImporterTest, FailuresOfPlexEndTheRunOrTheUserWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void(FakePlex&)> fault;
    std::string stage;
    std::string run_error;   // part of the run's error
    std::string user_error;  // part of the first user's error
  };
  // The first three faults hit what all users share, so the run fails with no user reports. The
  // last two hit one user's part, so the run ends as "done" and the error belongs in that user's
  // report.
  const std::vector<Case> cases = {
      {"a server that is not on the account",
       [](FakePlex& f) { f.Answer("/api/v2/resources", 200, "[]"); }, "failed",
       "plex server \"server-one\" is not on this account", ""},
      {"a revoked account token", [](FakePlex& f) { f.Revoke(FakePlex::kOwnerToken); }, "failed",
       "plex 401 Unauthorized: <html><head><title>Unauthorized</title></head>", ""},
      {"a library list that fails",
       [](FakePlex& f) { f.Answer("/library/sections/2/all", 500, "busy\nmore"); }, "failed",
       "plex 500 Internal Server Error: busy", ""},
      {"a dropped connection in the history",
       [](FakePlex& f) { f.Drop("/status/sessions/history/all"); }, "done", "", "watch history: "},
      {"a switch that is refused",
       [](FakePlex& f) { f.Answer("/api/v2/home/users/u-kim/switch", 500, "no"); }, "done", "", ""},
  };
  for (const Case& c : cases) {
    // Clears the previous case's fault, so that each case meets its own fault alone.
    fake_.Heal();
    c.fault(fake_);
    ImportStatus s = RunAdmin({{.plex_id = "1"}, {.plex_id = "22", .pin = "4321"}});
    EXPECT_EQ(s.stage, c.stage) << c.name;
    EXPECT_FALSE(s.running) << c.name;
    // An empty expected text is found in any error, so the cases that end as "done" are told apart
    // by their stage and their user error.
    EXPECT_NE(s.error.find(c.run_error), std::string::npos) << c.name << ": " << s.error;
    if (c.stage == "failed") {
      EXPECT_TRUE(s.users.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(s.users.size(), 2u) << c.name;
    EXPECT_TRUE(s.users[0].error.starts_with(c.user_error)) << c.name << ": " << s.users[0].error;
  }
  // The dropped history kept the watched pass of that run; the refused switch named the user.
  fake_.Heal();
  // Kim is imported alone this time, so that her report comes first and its full text can be
  // compared.
  fake_.Answer("/api/v2/home/users/u-kim/switch", 500, "no");
  ImportStatus s = RunAdmin({{.plex_id = "22", .pin = "4321"}});
  ASSERT_EQ(s.users.size(), 1u);
  EXPECT_EQ(s.users[0].error, "could not switch to this user: plex 500 Internal Server Error: no");
  // Whatever failed, nothing was stored twice.
  EXPECT_EQ(Scalar("select count(*)::text from (select id from plays group by id having "
                   "count(*) > 1) d"),
            "0");
}

// A long history as a Plex server pages it (its length in every page): every play is stored,
// read a page at a time; above the bound the newest are kept and the oldest left out.
TEST_P(ImporterTest, EveryPlayOfALongHistoryIsStoredAndABoundLeavesOutTheOldest) {
  fake_.HistoryTotals();
  // The viewing time rises with i, so a higher number is a newer play, and the number in the
  // stored id tells which end of the history was kept.
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      fake_.AddHistory({{"historyKey", "/status/sessions/history/long-" + std::to_string(i)},
                        {"ratingKey", "m1"},
                        {"type", "movie"},
                        {"title", "Meadow Walk"},
                        {"viewedAt", 1700000000 + i},
                        {"accountID", 1}});
    }
  };
  auto stored = [&](int i) {
    return Scalar("select count(*)::text from plays where id = $1",
                  {"plex-server-one-long-" + std::to_string(i)}) == "1";
  };
  const std::string long_plays = "select count(*)::text from plays where id like '%-long-%'";
  add(0, 60000);
  ImportStatus s = RunAdmin({{.plex_id = "1"}});
  ASSERT_EQ(s.users.size(), 1u);
  EXPECT_EQ(s.users[0].error, "");
  EXPECT_EQ(s.users[0].note, "");
  EXPECT_EQ(Scalar(long_plays), "60000");
  EXPECT_TRUE(stored(0));
  EXPECT_TRUE(stored(59999));

  // Under a lower bound the newest plays come in, the oldest stay out, and the report says so.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from plays"));
  // Set between runs: RunAdmin has waited, so no import is reading with this client. The bound
  // counts history entries, including the two of Ada's that are never stored: 4 + 60,000 - 2,000 =
  // 58,004 left out.
  client_->SetHistoryLimit(2000);
  s = RunAdmin({{.plex_id = "1"}});
  ASSERT_EQ(s.users.size(), 1u);
  EXPECT_EQ(s.users[0].error, "");
  // The four plays of the fixture come first, then the 60,000.
  EXPECT_EQ(s.users[0].note,
            "Kavrin imports at most 2,000 plays of one account: it imported the newest 2,000 and "
            "left out the 58,004 before them.");
  EXPECT_EQ(Scalar(long_plays), "2000");
  // The two sides of the cut: of the entries 0 to 59,999 the newest 2,000 begin at 58,000.
  EXPECT_FALSE(stored(57999));
  EXPECT_TRUE(stored(58000));
  EXPECT_TRUE(stored(59999));
}

TEST_P(ImporterTest, AnUnendingHistoryIsBoundedAndARunCanBeStopped) {
  fake_.EndlessHistory();
  client_->SetHistoryLimit(5000);
  const std::string plays = Count("plays");
  // Left to itself, the history stops at its bound: the oldest plays up to it are stored, and
  // the report says what was left out.
  ImportStatus s = RunAdmin({{.plex_id = "1"}});
  EXPECT_EQ(s.stage, "done");
  ASSERT_EQ(s.users.size(), 1u);
  EXPECT_EQ(s.users[0].error, "");
  EXPECT_EQ(s.users[0].note,
            "Kavrin imports at most 5,000 plays of one account: it imported the first 5,000 and "
            "left out the rest.");
  EXPECT_EQ(s.users[0].plays, 5000);
  EXPECT_EQ(Count("plays"), std::to_string(std::stoll(plays) + 5000));
  const std::string after_first = Count("plays");

  // Stopped while it reads the history: the run ends at once, as stopped, and a new one starts.
  EXPECT_EQ(importer_->Stop().error().Message(), "no import is running");
  // Start is called directly because RunAdmin would wait for the end, and the stop has to come in
  // the middle of the run.
  ASSERT_TRUE(importer_->Start(FakePlex::kOwnerToken, FakePlex::kServerID,
                               {{.plex_id = "1"}, {.plex_id = "22", .pin = "4321"}}, false));
  // Waits for the stage in which the stop should land. The check of running keeps the loop from
  // hanging when the run ends early, and it relies on Start having marked the run as running
  // before it returns.
  while (importer_->Status().running &&
         !importer_->Status().stage.starts_with("importing history")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(importer_->Stop());
  // Stop merely asks the run to end, so its final status can be read only after waiting.
  importer_->Wait();
  s = importer_->Status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.stage, "stopped");
  EXPECT_EQ(s.error, "stopped by an administrator");
  ASSERT_EQ(s.users.size(), 1u);  // Kim was never started
  EXPECT_EQ(s.users[0].error, "stopped by an administrator");
  // The stopped run must add no rows to those the bounded run stored.
  EXPECT_EQ(Count("plays"), after_first);
  fake_.Heal();
}

TEST_P(ImporterTest, SelfImportIntoOneProfile) {
  std::string profile = *profiles_->DefaultUserID(Ctx());
  ASSERT_TRUE(importer_->StartSelf("kim-account", FakePlex::kServerID, profile, false));
  importer_->Wait();
  ImportStatus s = importer_->SelfStatus(profile);
  EXPECT_EQ(s.stage, "done") << s.error;
  ASSERT_EQ(s.users.size(), 1u);
  EXPECT_EQ(s.users[0].plex_id, "22");
  EXPECT_EQ(s.users[0].name, "Kim");
  EXPECT_EQ(s.users[0].user_id, profile);
  EXPECT_EQ(s.users[0].resumed, 1);
  EXPECT_EQ(s.users[0].watched, 1);
  // Not the owner: the history asked is the account's own, which the server keeps under
  // another account id here.
  EXPECT_EQ(s.users[0].plays, 0);
  // The history is the last thing asked of the server, and it is asked for account 22. Kim's
  // entries are under 5022, hence the zero plays, where the admin import finds three.
  EXPECT_EQ(fake_.Requests().back().query.Get("accountID"), "22");
  // A profile that has never imported gives an empty status and not an error.
  EXPECT_EQ(importer_->SelfStatus("other").users.size(), 0u);

  // One self import at a time per profile.
  ASSERT_TRUE(importer_->StartSelf("kim-account", FakePlex::kServerID, profile, false));
  // The first run may already be over when this call comes, so both outcomes are accepted and the
  // message is checked only on a refusal. Waiting first covers the second run too, if it was
  // started.
  auto busy = importer_->StartSelf("kim-account", FakePlex::kServerID, profile, false);
  importer_->Wait();
  if (!busy) {
    EXPECT_EQ(busy.error().Message(), "an import is already running for this profile");
  }
}

// The TEST_P bodies above run only for parameters their suite is instantiated with; this line
// names the suite for that.
KAVRIN_STORE_ENGINES(ImporterTest);

// The count and the list part ways at 200: 250 films with different keys plus one episode without
// a key make 251 counted, with 200 listed.
TEST(UserReportTest, UnmatchedItemsAreCountedOnceAndListedUpTo200) {
  UserReport r;
  for (int i = 0; i < 250; ++i) {
    r.Unmatched({.rating_key = std::to_string(i), .type = "movie", .title = "F", .year = 2001}, "");
  }
  // Key 7 was counted in the loop. The missing title makes no difference, since the rating key
  // alone decides whether an item is new.
  r.Unmatched({.rating_key = "7", .type = "movie"}, "");
  // Without a rating key, the type, series and title name the item.
  r.Unmatched({.type = "episode", .title = "Pilot", .grandparent_title = "Show"}, "");
  r.Unmatched({.type = "episode", .title = "Pilot", .grandparent_title = "Show"}, "");
  EXPECT_EQ(r.unmatched, 251);
  ASSERT_EQ(r.unmatched_items.size(), 200u);
  EXPECT_EQ(r.unmatched_items[0].detail, "2001");

  // For an episode the series name becomes the title, while the numbers, padded to two digits, and
  // the episode title go into the detail.
  UserReport e;
  e.Unmatched({.type = "episode",
               .title = "Pilot",
               .grandparent_title = "Show",
               .parent_index = 1,
               .index = 2,
               .guids = {"tvdb://81"}},
              "by ids: no TMDB id is known for the series");
  ASSERT_EQ(e.unmatched_items.size(), 1u);
  EXPECT_EQ(e.unmatched_items[0].title, "Show");
  EXPECT_EQ(e.unmatched_items[0].detail, "S01E02 · Pilot");
  EXPECT_EQ(e.unmatched_items[0].ids, "tvdb 81");
  EXPECT_EQ(e.unmatched_items[0].reason, "by ids: no TMDB id is known for the series");
}

}  // namespace
}  // namespace kavrin::plex
