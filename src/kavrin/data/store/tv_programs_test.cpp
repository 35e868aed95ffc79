/*
 * Exercises the programme guide store on a database, SQLite or PostgreSQL. The tests place
 * programmes at offsets from one fixed moment, write them through the store's replace call and
 * mostly compare what comes back as short "channel title" strings, which show at once what is
 * missing or out of order. Channel rows are inserted separately and only where a test needs them,
 * because programmes may be stored for a number that has no row. An assertion that fails inside a
 * fixture helper ends just that helper, so a test that depends on its effect has to check for a
 * fatal failure itself.
 */
#include "kavrin/data/store/tv_programs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Fixed rather than read from the clock, so that the offsets and the literal JSON times below hold
// whenever the tests run.
const base::Time kT0 = base::FromUnix(1'704'448'800);  // 2024-01-05 10:00 UTC

TVProgram Prog(std::string channel, base::Time start, base::Duration length, std::string title) {
  TVProgram p;
  p.channel = std::move(channel);
  p.start = start;
  p.end = start + length;
  p.title = std::move(title);
  return p;
}

class TVProgramsTest : public testing::EngineTest {
 protected:
  // A skip or a fatal failure in the base class returns only from its own SetUp, so the state is
  // checked here before the pool is used.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    guide_ = std::make_unique<TVPrograms>(&GetPool());
  }
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  void Channel(const std::string& number, bool enabled = true) {
    Exec("insert into tv_channels (number, name, enabled) values ($1, $2, $3)",
         {number, "Channel " + number, enabled});
  }
  // The block runs from kT0 to kT0 and names no stations, so nothing is deleted: the programmes
  // are only added, or overwrite the one with the same channel and start. They need not lie inside
  // the block.
  void Put(const std::vector<TVProgram>& programs) {
    ASSERT_TRUE(guide_->ReplaceTVPrograms(Ctx(), kT0, kT0, {}, programs));
  }
  std::vector<std::string> Titles(const std::vector<TVProgram>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.channel + " " + p.title);
    return out;
  }
  // Covers the channel numbers most tests use, two days either side of kT0. The expected lists
  // rely on the order by channel first and start second: "2.1 After" at 16:00 comes before "4.1
  // Other station" at 12:00.
  std::vector<std::string> All() {
    auto ps = guide_->GuidePrograms(Ctx(), {"2.1", "4.1", "7.1"}, kT0 - hours(48), kT0 + hours(48));
    EXPECT_TRUE(ps) << ps.error().Message();
    return ps ? Titles(*ps) : std::vector<std::string>{};
  }

  // From now on the database refuses to insert a programme whose title contains "refused".
  void RefuseProgramInserts() {
    if (Sqlite()) {
      sqlite3* conn = nullptr;
      ASSERT_EQ(sqlite3_open((Database().Dir() + "/test.db").c_str(), &conn), SQLITE_OK);
      int rc = sqlite3_exec(conn,
                            "create trigger refuse_program before insert on tv_programs when "
                            "new.title like '%refused%' begin select raise(abort, 'write "
                            "refused'); end;",
                            nullptr, nullptr, nullptr);
      // Closed before the result is asserted, since a failing ASSERT returns and would leave the
      // connection open.
      sqlite3_close(conn);
      ASSERT_EQ(rc, SQLITE_OK);
      return;
    }
    // The function has to exist before the trigger that names it. It returns new for accepted
    // rows, because a null from a "before" row trigger would silently skip the insert. The error
    // text matches the SQLite branch, so one test can look for it on both engines.
    Exec(
        "create function refuse_program() returns trigger language plpgsql as $$ begin if "
        "new.title like '%refused%' then raise exception 'write refused'; end if; return new; "
        "end $$");
    Exec(
        "create trigger refuse_program before insert on tv_programs for each row execute "
        "function refuse_program()");
  }

  std::unique_ptr<TVPrograms> guide_;
};

TEST_P(TVProgramsTest, ReplacingABlockDeletesOnlyTheStationsProgrammesThatStartInIt) {
  Channel("2.1");
  Channel("4.1");
  // The block replaced below is 10:00 to 16:00, and a programme belongs to it by its start alone.
  // "Before" runs 09:30 to 10:30 and stays, "Gone" starts at 11:00 and is deleted, "After" starts
  // at 16:00 and stays because the end is exclusive.
  Put({Prog("2.1", kT0 - minutes(30), hours(1), "Before"),        // overlaps, starts before
       Prog("2.1", kT0 + hours(1), hours(1), "Gone"),             // inside, not in the new list
       Prog("2.1", kT0 + hours(6), hours(1), "After"),            // at the window's end
       Prog("4.1", kT0 + hours(2), hours(1), "Other station")});  // not among the stations
  std::vector<TVStation> stations{{.number = "2.1",
                                   .station_id = "",
                                   .call_sign = "KAAA",
                                   .affiliate = "",
                                   .logo_url = "https://logos.example/kaaa.png"},
                                  {.number = "9.9", .station_id = "s99"}};  // no channel row
  TVProgram fresh = Prog("2.1", kT0 + hours(2), hours(1), "Fresh");
  TVProgram orphan = Prog("9.9", kT0, hours(1), "No row");
  ASSERT_TRUE(guide_->ReplaceTVPrograms(Ctx(), kT0, kT0 + hours(6), stations, {fresh, orphan}));
  EXPECT_EQ(All(), (std::vector<std::string>{"2.1 Before", "2.1 Fresh", "2.1 After",
                                             "4.1 Other station"}));
  // A station without a channel row has no row to update, yet its programme is stored and can be
  // read by number.
  auto orphans = guide_->GuidePrograms(Ctx(), {"9.9"}, kT0, kT0 + hours(1));
  ASSERT_TRUE(orphans);
  EXPECT_EQ(Titles(*orphans), (std::vector<std::string>{"9.9 No row"}));

  // The station id is kept as given (also empty), the other empty texts become null.
  std::optional<std::string> station, call, affiliate, logo;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(),
                            "select station_id, call_sign, affiliate, logo_url from tv_channels "
                            "where number = '2.1'")
                  ->Scan({&station, &call, &affiliate, &logo}));
  EXPECT_EQ(station, std::optional<std::string>(""));
  EXPECT_EQ(call, std::optional<std::string>("KAAA"));
  EXPECT_EQ(affiliate, std::nullopt);
  EXPECT_EQ(logo, std::optional<std::string>("https://logos.example/kaaa.png"));
}

TEST_P(TVProgramsTest, AFailedBlockChangesNothing) {
  Channel("2.1");
  // Starts at 11:00, inside the block, so the replacement would delete it. Finding it afterwards
  // shows that the deletion was undone too.
  Put({Prog("2.1", kT0 + hours(1), hours(1), "Kept")});
  RefuseProgramInserts();
  // Without the trigger the replacement would succeed and the checks below would fail for a
  // misleading reason.
  if (HasFatalFailure()) return;
  // The acceptable programme is listed ahead of the refused one, and the station carries a call
  // sign, so a block that was only partly undone would show in the guide or in the channel row.
  auto st = guide_->ReplaceTVPrograms(
      Ctx(), kT0, kT0 + hours(6), {{.number = "2.1", .station_id = "s2", .call_sign = "KTWO"}},
      {Prog("2.1", kT0, hours(1), "New"), Prog("2.1", kT0 + hours(2), hours(1), "refused")});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("write refused"), std::string::npos) << st.error().Message();
  EXPECT_EQ(All(), (std::vector<std::string>{"2.1 Kept"}));
  std::optional<std::string> call_sign;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select call_sign from tv_channels where number = '2.1'")
                  ->Scan({&call_sign}));
  EXPECT_EQ(call_sign, std::nullopt);
}

TEST_P(TVProgramsTest, UpsertReplacesEveryColumnAndKeepsEmptyListsEmpty) {
  TVProgram full = Prog("2.1", kT0, hours(1), "Old");
  full.station_id = "s1";
  full.episode_title = "Pilot";
  full.description = "About it";
  full.season = 1;
  full.episode = 2;
  full.program_id = "EP0001";
  full.series_id = "SH0001";
  full.rating = "TV-PG";
  // The comma inside one genre shows that the list survives storage element by element and is not
  // split on commas.
  full.genres = {"Drama", "Comedy, dark"};
  full.tags = {"New"};
  full.image = "https://img.example/1.jpg";
  full.year = 1999;
  Put({full});
  auto got = guide_->GetTVProgram(Ctx(), "2.1", kT0);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, full);

  // Same channel and start as the full programme, so it takes that row's place. The comparison
  // fails if a single old value, such as the season or the image, is left behind.
  TVProgram bare = Prog("2.1", kT0, hours(2), "New title");
  Put({bare});
  got = guide_->GetTVProgram(Ctx(), "2.1", kT0);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bare);
  // Unset optional fields are left out of the JSON, while empty lists are written as []. The keys
  // come out in alphabetical order, as nlohmann's default object type sorts them.
  nlohmann::json j = **got;
  EXPECT_EQ(j.dump(), R"({"channel":"2.1","end":"2024-01-05T12:00:00Z","genres":[],"start":)"
                      R"("2024-01-05T10:00:00Z","tags":[],"title":"New title"})");
  // The lookup wants the exact start: at 10:01 the programme is still running but is not found.
  EXPECT_EQ(*guide_->GetTVProgram(Ctx(), "2.1", kT0 + minutes(1)), std::nullopt);
}

TEST_P(TVProgramsTest, WindowCategoriesAndCoverage) {
  Channel("2.1");
  Channel("4.1", /*enabled=*/false);
  auto empty = guide_->Coverage(Ctx(), kT0);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(nlohmann::json(*empty).dump(), R"({"channels":0,"programs":0})");

  TVProgram film = Prog("2.1", kT0 - minutes(30), hours(1), "Film");
  film.program_id = "MV1";
  film.genres = {"Movie"};
  // Against the window 10:00 to 12:00, "Film" (09:30 to 10:30) overlaps its beginning, "Late"
  // starts after it at 13:00, and "Over" ended at 08:00.
  Put({film, Prog("2.1", kT0 + hours(3), hours(1), "Late"),
       Prog("4.1", kT0, hours(1), "Hidden channel"), Prog("7.1", kT0, hours(1), "No row"),
       Prog("7.1", kT0 - hours(3), hours(1), "Over")});

  auto window = guide_->GuidePrograms(Ctx(), {"2.1", "4.1"}, kT0, kT0 + hours(2));
  ASSERT_TRUE(window);
  EXPECT_EQ(Titles(*window), (std::vector<std::string>{"2.1 Film", "4.1 Hidden channel"}));

  // Unlike the window read, which returns the channels it is given, this one leaves out the
  // disabled channel 4.1. Channel 7.1 has no row, and so is not disabled, and stays in.
  auto sources = guide_->GuideCategorySources(Ctx(), kT0, kT0 + hours(2));
  ASSERT_TRUE(sources) << sources.error().Message();
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].channel, "2.1");
  EXPECT_EQ((*sources)[0].program_id, std::optional<std::string>("MV1"));
  EXPECT_EQ((*sources)[0].genres, (std::vector<std::string>{"Movie"}));
  EXPECT_EQ((*sources)[1].channel, "7.1");

  // Programmes that ended before kT0 do not count, so "Over" is left out of the four. The range
  // runs from the start of "Film" at 09:30 to the end of "Late" at 14:00.
  auto cov = guide_->Coverage(Ctx(), kT0);
  ASSERT_TRUE(cov) << cov.error().Message();
  EXPECT_EQ(cov->programs, 4);
  EXPECT_EQ(cov->channels, 3);
  EXPECT_EQ(cov->from, kT0 - minutes(30));
  EXPECT_EQ(cov->until, kT0 + hours(4));
}

TEST_P(TVProgramsTest, PruneDeletesWhatEndedBeforeTheMoment) {
  const base::Time now = kT0;
  Put({Prog("2.1", now - hours(24 * 15), hours(1), "Fifteen days"),
       Prog("2.1", now - hours(24 * 13), hours(1), "Thirteen days"),
       Prog("4.1", now - hours(24 * 20), hours(1), "Twenty days")});
  // The cutoff is 14 days back. The programmes begun 15 and 20 days ago had ended by then and go;
  // the one from 13 days ago stays.
  auto n = guide_->PruneTVPrograms(Ctx(), now - hours(24 * 14));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto left = guide_->GuidePrograms(Ctx(), {"2.1", "4.1"}, now - hours(24 * 30), now);
  ASSERT_TRUE(left);
  EXPECT_EQ(Titles(*left), (std::vector<std::string>{"2.1 Thirteen days"}));
}

TEST_P(TVProgramsTest, ShowingsByTitleKeyOrSeries) {
  Channel("2.1");
  Channel("4.1", /*enabled=*/false);
  TVProgram series = Prog("2.1", kT0, hours(1), "Series A");
  series.series_id = "SH1";
  TVProgram same_series_other_title = Prog("7.1", kT0 + hours(5), hours(1), "Renamed");
  same_series_other_title.series_id = "SH1";
  Put({Prog("2.1", kT0 + hours(1), hours(1), "News at Six!"),
       Prog("7.1", kT0 + hours(1), hours(1), "news at six"),
       Prog("4.1", kT0 + hours(2), hours(1), "News at Six"),  // disabled channel
       Prog("2.1", kT0 - hours(3), hours(1), "News At Six"),  // ended
       series, same_series_other_title});

  struct Case {
    TVProgram program;
    std::vector<std::string> want;
  } cases[] = {
      {Prog("x", kT0, hours(1), "NEWS-AT-SIX"), {"2.1 News at Six!", "7.1 news at six"}},
      {series, {"2.1 Series A", "7.1 Renamed"}},
  };
  for (const Case& c : cases) {
    // One minute after kT0 "Series A" is already on the air, and it still counts as a showing
    // because it has not ended.
    auto got = guide_->UpcomingShowings(Ctx(), kT0 + minutes(1), 100, c.program);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Titles(*got), c.want) << c.program.title;
  }
  auto limited = guide_->UpcomingShowings(Ctx(), kT0, 1, cases[0].program);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
}

TEST_P(TVProgramsTest, TitleLookups) {
  TVProgram with_series = Prog("2.1", kT0 - hours(48), hours(1), "News at Six");
  with_series.series_id = "SH9";
  Put({with_series, Prog("2.1", kT0 + minutes(5), hours(1), "News at Six"),
       Prog("4.1", kT0 - minutes(21), hours(1), "News at six"),
       Prog("4.1", kT0 + hours(2), hours(1), "News at Six")});
  EXPECT_EQ(TitleKey("News at Six!"), "newsatsix");

  // The start at 10:05 is 5 minutes from the moment asked for. The one at 09:39 is 21 minutes
  // away, beyond the 20 allowed, although that programme is still running at 10:00.
  auto near = guide_->ProgramAiring(Ctx(), "newsatsix", kT0, minutes(20));
  ASSERT_TRUE(near && *near);
  EXPECT_EQ((*near)->start, kT0 + minutes(5));
  auto none = guide_->ProgramAiring(Ctx(), "newsatsix", kT0 - hours(10), minutes(20));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // The showing from two days ago is returned although later ones share its title key: it is the
  // one that has a series id.
  auto latest = guide_->LatestProgramTitled(Ctx(), "newsatsix");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->series_id, std::optional<std::string>("SH9"));
}

KAVRIN_STORE_ENGINES(TVProgramsTest);

}  // namespace
}  // namespace kavrin::store
