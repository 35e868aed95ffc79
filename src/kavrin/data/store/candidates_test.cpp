/*
 * Checks what the Candidates queries offer for previews, clips, per-file jobs, credits and intros,
 * in which order, and what holds a target back. The fixture's helpers and the store's own writers
 * put films, series, files, jobs and state rows in place, then a query runs and its titles or
 * target ids are compared with a written list. Nothing sleeps: rows get timestamps in the past, or
 * are moved back between two passes. The carried-pass tests run one query with a Carry and again
 * without, and expect equal answers. The last test reads SQLite's query plans instead of results.
 */
#include "kavrin/data/store/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/marker_tasks.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

// The defaults describe a usable film file, probed and not retired, in library "L", so a test
// names just the fields that matter to it. Designated initializers must follow the declaration
// order, so a new field's place decides where it may appear in the calls below.
struct CandidateFile {
  std::string name;
  std::string kind = "movie";
  std::optional<std::string> movie_id;
  std::optional<std::string> episode_id;
  std::optional<std::string> show_id;
  int64_t size = 100;
  // Becomes created_at, and the queries list newer files first, so this number mostly fixes a
  // candidate's place in an expected list.
  int hours_old = 0;  // created this many hours ago
  std::string library = "L";
  bool probed = true;
  bool retired = false;
};

// Each helper writes rows straight through SQL and returns the new id as text, the same form in
// which candidates carry their targets. A test can therefore compare a helper's result with a
// candidate's target directly.
class CandidatesTest : public testing::EngineTest {
 protected:
  // ASSERT_TRUE leaves this helper only, not the test that called it: after a failed statement the
  // test is marked as failed but runs on.
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Reads a single text column of a single row, mostly the id from a "returning" clause. It uses
  // EXPECT because gtest's ASSERT macros need a function returning void. A failed insert is thus
  // reported here, and the test goes on with whatever is in out.
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&out});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return out;
  }
  // The file key is the library and the name, such as "L:alpha1.mkv", so tests give the files of
  // one library different names. A file counts as probed when its probe column holds JSON; with
  // probed = false the case expression has no else branch and yields null. The same form leaves
  // retired_at null for files still in use.
  std::string AddFile(const CandidateFile& f) {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "movie_id, episode_id, show_id, probe, retired_at, created_at) values ($1, $2, 'Lib', "
        "$3, $4, $5, $6, $7, $8, case when $9 then '{\"duration_s\": 60}'::jsonb end, case when "
        "$10 then now() end, now() - make_interval(hours => $11)) returning id::text",
        {f.library + ":" + f.name, f.library, "/media/dir/" + f.name, f.size, f.kind,
         db::Value(f.movie_id), db::Value(f.episode_id), db::Value(f.show_id), f.probed, f.retired,
         f.hours_old});
  }
  // Each film takes the next tmdb_id from the counter, so two films with the same title still
  // differ there. The title also serves as the sort title.
  std::string AddMovie(const std::string& title, std::optional<int> year) {
    return Text(
        "insert into movies (tmdb_id, title, sort_title, year) values ($1, $2, $2, $3) "
        "returning id::text",
        {++tmdb_, title, db::Value(year)});
  }
  std::string AddShow(const std::string& title) {
    return Text("insert into shows (title, sort_title) values ($1, $1) returning id::text",
                {title});
  }
  std::string AddSeason(const std::string& show, int number) {
    return Text("insert into seasons (show_id, season_number) values ($1, $2) returning id::text",
                {show, number});
  }
  std::string AddEpisode(const std::string& show, const std::string& season, int season_number,
                         int number, const std::string& title) {
    return Text(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, $3, $4, $5) returning id::text",
        {show, season, season_number, number, title});
  }
  // A usable episode file of a new episode.
  std::string AddEpisodeFile(const std::string& show, const std::string& season, int sn, int en,
                             int hours_old = 0, int64_t size = 100) {
    // The result is the file's id, not the episode's. Tests that need the episode id, for a second
    // file or for watch progress, call AddEpisode and AddFile themselves.
    std::string e = AddEpisode(show, season, sn, en, "Ep" + std::to_string(en));
    // The name is built from the show id's first eight characters, season, episode and size: a
    // show id starting "ab12cd34" with season 1, episode 2 and size 100 gives
    // "ab12cd34-1-2-100.mkv". This keeps the files of different shows and episodes apart in one
    // library.
    return AddFile({.name = show.substr(0, 8) + "-" + std::to_string(sn) + "-" +
                            std::to_string(en) + "-" + std::to_string(size) + ".mkv",
                    .kind = "episode",
                    .episode_id = e,
                    .show_id = show,
                    .size = size,
                    .hours_old = hours_old});
  }
  // A job of the kind on the target, finished (or not) this many hours ago.
  void AddJob(const std::string& kind, const std::string& target, const std::string& status,
              int hours_ago = 0) {
    // Queued and running jobs get a null finished_at, so hours_ago has no effect on them. For the
    // other statuses it sets the age from which a time-limited hold, such as that of a canceled
    // job, is counted.
    Exec(
        "insert into jobs (kind, resource, target, rank, status, finished_at) values ($1, "
        "'gpu', $2, 1, $3, case when $3 in ('queued', 'running') then null else now() - "
        "make_interval(hours => $4) end)",
        {kind, target, status, hours_ago});
  }
  // "title (library)" of each candidate, in order.
  static std::vector<std::string> Titles(const base::Result<std::vector<JobCandidate>>& r) {
    // A failed query is reported by the EXPECT and then gives an empty list. Tests that expect no
    // candidates still fail on an error, since the empty list alone does not make them pass.
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    for (const JobCandidate& c : *r)
      out.push_back(c.title + " (" + c.library_id.value_or("-") + ")");
    return out;
  }
  // Compares by id where titles would hide the point, such as which of a film's files was chosen,
  // or the "season:" prefix of a credits target.
  static std::vector<std::string> Targets(const base::Result<std::vector<JobCandidate>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    for (const JobCandidate& c : *r) out.push_back(c.target);
    return out;
  }

  // Counts up from 0, so the first film of a test gets tmdb_id 1.
  int tmdb_ = 0;
  // Passed where a query takes the libraries to exclude, meaning that none are.
  const std::vector<std::string> none_;
};

using Strings = std::vector<std::string>;

TEST_P(CandidatesTest, Previews) {
  Candidates c(&GetPool());
  // One file with a ready preview holds the film back, even when it is not the largest.
  std::string alpha = AddMovie("Alpha", 2001);
  // The ready preview goes to the file of size 1 while the film's candidate would be the one of
  // size 2. Alpha is missing from the list below, so the hold is looked up over the film's files
  // and not just on the chosen one.
  std::string small = AddFile({.name = "alpha1.mkv", .movie_id = alpha, .size = 1, .hours_old = 1});
  AddFile({.name = "alpha2.mkv", .movie_id = alpha, .size = 2, .hours_old = 1});
  Exec("insert into previews (file_id, status) values ($1, 'ready')", {small});
  // A failure 8 days ago is offered again, on the largest file; one a day ago is not.
  std::string beta = AddMovie("Beta", std::nullopt);
  AddFile({.name = "beta-small.mkv", .movie_id = beta, .size = 1, .hours_old = 2});
  // Both of Beta's files are equally old, so size alone decides. The old failure sits on this
  // larger file, which shows that a failure past its time does not push the choice to the smaller
  // one.
  std::string beta_big = AddFile({.name = "beta.mkv", .movie_id = beta, .size = 5, .hours_old = 2});
  Exec(
      "insert into previews (file_id, status, updated_at) values ($1, 'failed', now() - "
      "interval '8 days')",
      {beta_big});
  std::string gamma = AddMovie("Gamma", 2003);
  std::string g = AddFile({.name = "gamma.mkv", .movie_id = gamma, .hours_old = 3});
  Exec(
      "insert into previews (file_id, status, updated_at) values ($1, 'failed', now() - "
      "interval '1 day')",
      {g});
  // Canceled an hour ago: not yet; 25 hours ago: again; skipped: never.
  std::string d =
      AddFile({.name = "delta.mkv", .movie_id = AddMovie("Delta", 2004), .hours_old = 4});
  AddJob("preview", d, "canceled", 1);
  std::string e =
      AddFile({.name = "eps.mkv", .movie_id = AddMovie("Epsilon", 2005), .hours_old = 5});
  AddJob("preview", e, "canceled", 25);
  std::string z = AddFile({.name = "zeta.mkv", .movie_id = AddMovie("Zeta", 2006), .hours_old = 6});
  // A skipped job has no time limit: at 100 hours it is well past the day after which a canceled
  // job lets go, as Epsilon's did at 25 hours, and Zeta still stays out.
  AddJob("preview", z, "skipped", 100);
  // A job of another kind holds nothing.
  std::string k =
      AddFile({.name = "kappa.mkv", .movie_id = AddMovie("Kappa", 2010), .hours_old = 7});
  AddJob("clip", k, "queued");
  // Asked for a day ago: held for three days even without a job.
  std::string eta = AddFile({.name = "eta.mkv", .movie_id = AddMovie("Eta", 2007), .hours_old = 8});
  Exec(
      "insert into previews (file_id, status, requested_at) values ($1, 'requested', now() - "
      "interval '1 day')",
      {eta});
  // A stale preview of its own puts the film after the others, however new.
  std::string th = AddFile({.name = "theta.mkv", .movie_id = AddMovie("Theta", 2008)});
  Exec("insert into previews (file_id, status) values ($1, 'stale')", {th});
  // Excluded libraries, unprobed, retired and episode files are not usable.
  AddFile({.name = "iota.mkv", .movie_id = AddMovie("Iota", 2009), .library = "X"});
  // Lambda's two larger files are new but unusable, so the file of size 1 has to be chosen. Its 9
  // hours also set the film's place after Kappa's 7; the unusable files' age of 0 hours must not
  // count.
  std::string lam = AddMovie("Lambda", 2011);
  AddFile({.name = "lambda-big.mkv", .movie_id = lam, .size = 9, .probed = false});
  AddFile({.name = "lambda-old.mkv", .movie_id = lam, .size = 8, .retired = true});
  AddFile({.name = "lambda.mkv", .movie_id = lam, .size = 1, .hours_old = 9});

  // Newest first by hours: Beta 2, Epsilon 5, Kappa 7, Lambda 9. Theta is 0 hours old and would
  // lead, but its stale preview puts it last. Beta has no year, so its title has no parentheses
  // for one.
  EXPECT_EQ(Titles(c.PreviewCandidates(Ctx(), {"X"}, 10)),
            (Strings{"Beta (L)", "Epsilon (2005) (L)", "Kappa (2010) (L)", "Lambda (2011) (L)",
                     "Theta (2008) (L)"}));
  // The limit cuts the ordered list, so Beta and Epsilon remain and the first target is Beta's
  // larger file.
  auto top = c.PreviewCandidates(Ctx(), {"X"}, 2);
  ASSERT_EQ(Targets(top).size(), 2u);
  EXPECT_EQ(Targets(top)[0], beta_big);
  // Without exclusions the other library's film is offered too.
  EXPECT_EQ(Titles(c.PreviewCandidates(Ctx(), none_, 10)).size(), 6u);
}

TEST_P(CandidatesTest, Clips) {
  Candidates c(&GetPool());
  // These films are 0, 1 and 2 hours old. Show's files are 1 hour old, newer than M2, yet Show is
  // expected after all three: films come before series whatever their age.
  for (int i = 0; i < 3; ++i)
    AddFile({.name = "m" + std::to_string(i) + ".mkv",
             .movie_id = AddMovie("M" + std::to_string(i), 2000 + i),
             .hours_old = i});
  // The first regular episode's largest file stands for the series.
  std::string show = AddShow("Show");
  // The season rows are made in number order, but the files below arrive as special, season 2,
  // S01E02 and then S01E01. Taking the first row written would therefore pick the wrong episode;
  // the choice has to go by season and episode number.
  std::string s0 = AddSeason(show, 0), s1 = AddSeason(show, 1), s2 = AddSeason(show, 2);
  AddEpisodeFile(show, s0, 0, 1, 1);
  AddEpisodeFile(show, s2, 2, 1, 1);
  std::string e2 = AddEpisode(show, s1, 1, 2, "Second");
  AddFile(
      {.name = "s1e2.mkv", .kind = "episode", .episode_id = e2, .show_id = show, .hours_old = 1});
  std::string e1 = AddEpisode(show, s1, 1, 1, "Pilot");
  AddFile({.name = "s1e1-small.mkv",
           .kind = "episode",
           .episode_id = e1,
           .show_id = show,
           .size = 1,
           .hours_old = 1});
  // S01E01 has files of size 1 and 2 with the same age. This is the larger, and its id is checked
  // as the target of the fourth candidate.
  std::string pilot = AddFile({.name = "s1e1.mkv",
                               .kind = "episode",
                               .episode_id = e1,
                               .show_id = show,
                               .size = 2,
                               .hours_old = 1});
  // Specials only: a special is offered.
  std::string specials = AddShow("Specials");
  AddEpisodeFile(specials, AddSeason(specials, 0), 0, 3, 2);
  // A series whose clip is made (from any episode) is done; an episode's own clip is not the
  // series' clip.
  std::string done = AddShow("Done");
  std::string ds = AddSeason(done, 1);
  AddEpisodeFile(done, ds, 1, 1, 3);
  // The clip goes on the second episode, while the series' candidate would be the first. Done is
  // held all the same, so the lookup covers the files of the whole series.
  std::string done2 = AddEpisodeFile(done, ds, 1, 2, 3);
  Exec("insert into hover_clips (file_id, status) values ($1, 'ready')", {done2});
  std::string own = AddShow("Own");
  std::string os = AddSeason(own, 1);
  std::string own1 = AddEpisodeFile(own, os, 1, 1, 4);
  // The row differs from Done's by episode = true. That marks it as the episode's own clip, so Own
  // stays on offer with this very file.
  Exec("insert into hover_clips (file_id, status, episode) values ($1, 'ready', true)", {own1});
  // An episode-clip job on the chosen file holds the series back.
  std::string busy = AddShow("Busy");
  std::string busy1 = AddEpisodeFile(busy, AddSeason(busy, 1), 1, 1, 5);
  AddJob("episode-clip", busy1, "running");

  auto all = c.ClipCandidates(Ctx(), none_, 10);
  EXPECT_EQ(Titles(all),
            (Strings{"M0 (2000) (L)", "M1 (2001) (L)", "M2 (2002) (L)", "Show · S01E01 Pilot (L)",
                     "Specials · S00E03 Ep3 (L)", "Own · S01E01 Ep1 (L)"}));
  ASSERT_EQ(Targets(all).size(), 6u);
  EXPECT_EQ(Targets(all)[3], pilot);
  // The limit counts films and series together: 4 leaves room for the three films and one series,
  // and 2 is used up by films.
  EXPECT_EQ(Titles(c.ClipCandidates(Ctx(), none_, 4)).size(), 4u);
  EXPECT_EQ(Titles(c.ClipCandidates(Ctx(), none_, 2)).size(), 2u);
}

TEST_P(CandidatesTest, EpisodeClips) {
  Candidates c(&GetPool());
  std::string user = Text("insert into users (name) values ('p') returning id::text");
  // Watched in season 2: seasons 2 and 3 first, then 1, then specials.
  std::string show = AddShow("Watched");
  // The order expected for this show is season 2, 3, 1, 0: from the watched season onward, then
  // the earlier regular ones, and specials at the end. The files are added in another order, so
  // insertion cannot produce it by chance.
  std::string s0 = AddSeason(show, 0), s1 = AddSeason(show, 1), s2 = AddSeason(show, 2),
              s3 = AddSeason(show, 3);
  AddEpisodeFile(show, s0, 0, 1);
  AddEpisodeFile(show, s1, 1, 1);
  std::string made = AddEpisodeFile(show, s1, 1, 2);
  Exec("insert into hover_clips (file_id, status, episode) values ($1, 'ready', true)", {made});
  // This row has episode = false, so it belongs to the series' clip, and it failed just now.
  // S01E03 is absent from the expected list, so a fresh failure on the file holds its episode clip
  // too, whichever of the two clips it was for.
  std::string show_clip = AddEpisodeFile(show, s1, 1, 3);
  Exec("insert into hover_clips (file_id, status, episode) values ($1, 'failed', false)",
       {show_clip});
  AddEpisodeFile(show, s3, 3, 1);
  // Episode and file are added separately here because watch_progress below needs the episode's
  // id.
  std::string e21 = AddEpisode(show, s2, 2, 1, "Ep1");
  AddFile({.name = "w21.mkv", .kind = "episode", .episode_id = e21, .show_id = show});
  std::string e22 = AddEpisode(show, s2, 2, 2, "Ep2");
  std::string w22 =
      AddFile({.name = "w22.mkv", .kind = "episode", .episode_id = e22, .show_id = show});
  // A queued "clip" job holds back the episode clip of the same file, so S02E02 is missing below.
  // It is the reverse of the Clips test, where an "episode-clip" job holds the series' clip.
  AddJob("clip", w22, "queued");
  Exec(
      "insert into watch_progress (user_id, episode_id, updated_at) values ($1, $2, now() - "
      "interval '1 hour')",
      {user, e21});
  // Only listed, more recently: every regular season first.
  std::string listed = AddShow("Listed");
  std::string l1 = AddSeason(listed, 1), l0 = AddSeason(listed, 0);
  AddEpisodeFile(listed, l0, 0, 1);
  AddEpisodeFile(listed, l1, 1, 1);
  // Listing happens now and the watching was an hour ago, so Listed comes before Watched. With no
  // watched season to start from, its regular season leads and its special follows.
  Exec("insert into watchlist (user_id, item_kind, item_id) values ($1, 'show', $2)",
       {user, listed});
  // Nobody follows this one.
  std::string idle = AddShow("Idle");
  AddEpisodeFile(idle, AddSeason(idle, 1), 1, 1);

  EXPECT_EQ(Titles(c.EpisodeClipCandidates(Ctx(), none_, 20)),
            (Strings{"Listed · S01E01 Ep1 (L)", "Listed · S00E01 Ep1 (L)",
                     "Watched · S02E01 Ep1 (L)", "Watched · S03E01 Ep1 (L)",
                     "Watched · S01E01 Ep1 (L)", "Watched · S00E01 Ep1 (L)"}));
  EXPECT_EQ(Titles(c.EpisodeClipCandidates(Ctx(), none_, 3)).size(), 3u);
}

TEST_P(CandidatesTest, FileJobs) {
  Candidates c(&GetPool());
  Jobs jobs(&GetPool());
  std::string show = AddShow("S");
  std::string season = AddSeason(show, 1);
  // This is the newest file of all at 0 hours, yet it is expected last: films come before episodes
  // here as well.
  std::string ep = AddEpisodeFile(show, season, 1, 1, 0);
  std::string fresh =
      AddFile({.name = "fresh.mkv", .movie_id = AddMovie("Fresh", 2020), .hours_old = 1});
  std::string old = AddFile({.name = "old.mkv", .movie_id = AddMovie("Old", 2019), .hours_old = 2});
  std::string current =
      AddFile({.name = "cur.mkv", .movie_id = AddMovie("Cur", 2018), .hours_old = 3});
  std::string failed =
      AddFile({.name = "failed.mkv", .movie_id = AddMovie("Failed", 2017), .hours_old = 4});
  std::string recent =
      AddFile({.name = "recent.mkv", .movie_id = AddMovie("Recent", 2016), .hours_old = 5});
  std::string queued =
      AddFile({.name = "queued.mkv", .movie_id = AddMovie("Queued", 2015), .hours_old = 6});
  // The number after the target is the version that the work was done at. The queries below ask
  // for thumbnails at version 4, so a ready state at 3 is out of date and is offered again, while
  // one at 4 holds.
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", old, 3, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", current, 4, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", failed, 4, "failed", 0, "x"));
  // A failure two days old is offered again, while the one written for `recent` just now still
  // holds. The update needs no kind in its condition because this file has a single state row.
  Exec("update job_state set updated_at = now() - interval '2 days' where target = $1", {failed});
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", recent, 4, "failed", 0, "x"));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "chapters", current, 1, "ready", 0, std::nullopt));
  AddJob("thumbnails", queued, "queued");

  // The flag before the limit leaves out episodes: with false the episode file closes the list,
  // with true just the films remain.
  EXPECT_EQ(Targets(c.FileJobCandidates(Ctx(), "thumbnails", 4, none_, false, 10)),
            (Strings{fresh, old, failed, ep}));
  EXPECT_EQ(Targets(c.FileJobCandidates(Ctx(), "thumbnails", 4, none_, true, 10)),
            (Strings{fresh, old, failed}));
  // States are kept per kind. `old` has no chapters state and is offered although it has
  // thumbnails, and the limit of 2 ends the list before the older films.
  EXPECT_EQ(Targets(c.FileJobCandidates(Ctx(), "chapters", 1, none_, false, 2)),
            (Strings{fresh, old}));
}

TEST_P(CandidatesTest, MovieCredits) {
  Candidates c(&GetPool());
  Jobs jobs(&GetPool());
  FarmTasks farm(&GetPool());
  auto film = [&](const char* name, int hours) {
    return AddFile({.name = name, .movie_id = AddMovie(name, 2000), .hours_old = hours});
  };
  // A film's credits need its thumbnails ready at the version asked for. `old_sheet` has them at
  // version 3 and `nosheet` has none, so neither may appear in the result.
  std::string none = film("none", 1), current = film("current", 2), remade = film("remade", 3),
              old_sheet = film("oldsheet", 4), tasked = film("tasked", 5),
              nosheet = film("nosheet", 6);
  for (const std::string& f : {none, current, remade, tasked})
    ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", f, 4, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", old_sheet, 3, "ready", 0, std::nullopt));
  for (const std::string& f : {current, remade})
    ASSERT_TRUE(jobs.SetJobState(Ctx(), "credits", f, 1, "ready", 0, std::nullopt));
  // The sheet of `remade` was made again after its credits; `current`'s credits are newer.
  Exec(
      "update job_state set updated_at = now() - interval '1 hour' where kind = 'credits' and "
      "target = $1",
      {remade});
  // Moving these thumbnails two hours back puts them clearly before the credits written above.
  // `remade` has the opposite order, with credits an hour old and thumbnails from just now, so its
  // credits are due again.
  Exec(
      "update job_state set updated_at = now() - interval '2 hours' where kind = 'thumbnails' "
      "and target = $1",
      {current});
  ASSERT_TRUE(farm.AddMarkerTask(Ctx(), "markers/credits/t/1", "credits", tasked));

  // The 1 is the credits version and the 4 the thumbnails version. `tasked` meets both conditions
  // but is held by its marker task.
  EXPECT_EQ(Targets(c.MovieCreditCandidates(Ctx(), 1, 4, none_, 10)), (Strings{none, remade}));
  (void)nosheet;
}

TEST_P(CandidatesTest, SeasonsForCreditsAndIntros) {
  Candidates c(&GetPool());
  Jobs jobs(&GetPool());
  FarmTasks farm(&GetPool());
  std::string show = AddShow("Show");
  std::string one = AddSeason(show, 1);  // a single episode file: never
  AddEpisodeFile(show, one, 1, 1);
  std::string two = AddSeason(show, 2);
  AddEpisodeFile(show, two, 2, 1);
  AddEpisodeFile(show, two, 2, 1 + 1);
  std::string specials = AddSeason(show, 0);  // specials: never
  AddEpisodeFile(show, specials, 0, 1);
  AddEpisodeFile(show, specials, 0, 2);
  // Two files of one episode count as one episode.
  std::string dup = AddSeason(show, 3);
  std::string dup_ep = AddEpisode(show, dup, 3, 1, "Twice");
  AddFile({.name = "twice-a.mkv", .kind = "episode", .episode_id = dup_ep, .show_id = show});
  AddFile({.name = "twice-b.mkv", .kind = "episode", .episode_id = dup_ep, .show_id = show});

  // Only season 2 has two different regular episodes with files. Season 3 also has two files, but
  // they belong to one episode, so counting files instead of episodes would wrongly let it in.
  EXPECT_EQ(Titles(c.IntroCandidates(Ctx(), none_, 10)), (Strings{"Show · Season 2 (L)"}));
  EXPECT_EQ(Targets(c.IntroCandidates(Ctx(), none_, 10)), (Strings{two}));
  // The two queries name the same season differently: intros use the bare season id, credits put
  // "season:" before it. States and jobs for season credits must use the prefixed form, or they
  // hold nothing.
  EXPECT_EQ(Targets(c.SeasonCreditCandidates(Ctx(), 1, none_, 10)), (Strings{"season:" + two}));
  EXPECT_TRUE(Targets(c.IntroCandidates(Ctx(), {"L"}, 10)).empty());

  // Ready runs covering both episodes hold; a third episode calls for them again.
  ASSERT_TRUE(farm.FinishIntroRun(Ctx(), two, 2));
  // The 2 after the status is how many episodes the credits covered, as is the 2 given to
  // FinishIntroRun. Both are compared with the season's current number, so adding a third episode
  // brings the season back.
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "credits", "season:" + two, 1, "ready", 2, std::nullopt));
  EXPECT_TRUE(Targets(c.IntroCandidates(Ctx(), none_, 10)).empty());
  EXPECT_TRUE(Targets(c.SeasonCreditCandidates(Ctx(), 1, none_, 10)).empty());
  // The credits were recorded at version 1; asking for version 2 offers them again though no
  // episode was added.
  EXPECT_EQ(Targets(c.SeasonCreditCandidates(Ctx(), 2, none_, 10)), (Strings{"season:" + two}));
  AddEpisodeFile(show, two, 2, 3);
  EXPECT_EQ(Targets(c.IntroCandidates(Ctx(), none_, 10)), (Strings{two}));
  EXPECT_EQ(Targets(c.SeasonCreditCandidates(Ctx(), 1, none_, 10)), (Strings{"season:" + two}));

  // Farm tasks and jobs hold them back.
  ASSERT_TRUE(farm.AddMarkerTask(Ctx(), "markers/intros/x/1", "intros", two));
  // Each query is held by a different means: intros by the farm task above, credits by this
  // running job.
  AddJob("credits", "season:" + two, "running");
  EXPECT_TRUE(Targets(c.IntroCandidates(Ctx(), none_, 10)).empty());
  EXPECT_TRUE(Targets(c.SeasonCreditCandidates(Ctx(), 1, none_, 10)).empty());
  // The task has to go before the loop below, or it would hold the season in every case and the
  // run's own status could not be seen.
  ASSERT_TRUE(farm.DeleteMarkerTasks(Ctx(), "intros", two));

  struct Case {
    const char* status;
    const char* age;
    bool offered;
  };
  // A requested run is offered at once. One that is building holds at 1 hour and lets go by 3; a
  // failed one holds at 2 hours and lets go by 25. A ready run with full coverage holds.
  const Case runs[] = {
      {"requested", "1 minute", true}, {"building", "1 hour", false}, {"building", "3 hours", true},
      {"failed", "2 hours", false},    {"failed", "25 hours", true},  {"ready", "1 hour", false},
  };
  for (const Case& r : runs) {
    // Setting files to 3 matches the season's three episodes. With a smaller number the ready case
    // would be offered for its missing episode, whatever its status said.
    Exec(
        "update intro_runs set status = $2, files = 3, updated_at = now() - $3::interval where "
        "season_id = $1",
        {two, r.status, r.age});
    EXPECT_EQ(Targets(c.IntroCandidates(Ctx(), none_, 10)).size(), r.offered ? 1u : 0u)
        << r.status << " " << r.age;
  }
}

TEST_P(CandidatesTest, SingleTargets) {
  Candidates c(&GetPool());
  std::string show = AddShow("Show");
  std::string season = AddSeason(show, 1);
  std::string ep = AddEpisode(show, season, 1, 2, "Second");
  std::string ef = AddFile(
      {.name = "e.mkv", .kind = "episode", .episode_id = ep, .show_id = show, .library = "B"});
  // A second file of the same episode, retired and in library "A". SeasonLibrary is expected to
  // answer "B" below, so a retired file must not decide a season's library.
  AddFile({.name = "e2.mkv",
           .kind = "episode",
           .episode_id = ep,
           .show_id = show,
           .library = "A",
           .retired = true});
  std::string bare = AddFile({.name = "bare.mkv", .movie_id = AddMovie("Bare", std::nullopt)});
  // With neither a film nor an episode, the title falls back to the file name without its
  // directory. The file is also retired, which does not matter here: a single lookup answers for a
  // file the lists would leave out.
  std::string loose = AddFile({.name = "loose name.mkv", .kind = "extra", .retired = true});

  struct Case {
    std::string file;
    std::string title;
  };
  for (const Case& k :
       {Case{ef, "Show · S01E02 Second"}, Case{bare, "Bare"}, Case{loose, "loose name.mkv"}}) {
    auto got = c.FileJobCandidate(Ctx(), k.file);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->target, k.file);
    EXPECT_EQ(got->title, k.title);
    EXPECT_EQ(got->library_id, k.file == ef ? "B" : "L");
  }
  // One id is well formed but belongs to no row, the other is no id at all. Both must end as
  // ErrNoRows, so a caller has one error to handle for an unknown target.
  for (const char* missing : {"0b7c2d51-8f1e-4c8a-9a55-2f6a3e1d9c00", "nonsense"}) {
    auto got = c.FileJobCandidate(Ctx(), missing);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), db::ErrNoRows)) << got.error().Message();
    auto s = c.SeasonLibrary(Ctx(), missing);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), db::ErrNoRows)) << s.error().Message();
  }

  auto s = c.SeasonLibrary(Ctx(), season);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->library_id, "B");
  EXPECT_EQ(s->title, "Show · Season 1");
  // A season without files is still found: the result succeeds and has a title, and just the
  // library is unset. Callers have to check the optional before using it.
  auto empty = c.SeasonLibrary(Ctx(), AddSeason(show, 4));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->library_id);
  EXPECT_EQ(empty->title, "Show · Season 4");
}

// The two film clip queries, and the writers of their rows.
struct ClipQuery {
  std::string name;
  std::string table;
  std::string kind;
  // A null Carry asks for a full pass. With a Carry, the query reads what the last pass left there
  // and updates it for the next one.
  std::function<base::Result<std::vector<JobCandidate>>(Candidates&, const base::Context&,
                                                        const std::vector<std::string>&, Carry*)>
      run;
  std::function<base::Status(DB*, const base::Context&, const std::string&, const std::string&)>
      set;  // sets the file's row to a status
  std::function<base::Status(DB*, const base::Context&, const std::string&)> request;
  std::function<base::Status(DB*, const base::Context&)> stale;
};

// Wraps the preview and clip calls in the same signatures, so the carried-pass tests below hold
// for both without repeating their steps. The limit of 50 is far above the few films those tests
// make, so no list is cut short.
std::vector<ClipQuery> ClipQueries() {
  return {
      {"previews", "previews", "preview",
       [](Candidates& c, const base::Context& ctx, const std::vector<std::string>& ex,
          Carry* carry) { return c.PreviewCandidates(ctx, ex, 50, carry); },
       [](DB* db, const base::Context& ctx, const std::string& id, const std::string& status) {
         return Derived(db).SetPreview(ctx, id, status, 1, std::nullopt, std::nullopt);
       },
       [](DB* db, const base::Context& ctx, const std::string& id) {
         return Derived(db).MarkPreviewsRequested(ctx, {id});
       },
       [](DB* db, const base::Context& ctx) -> base::Status {
         // The call gives back a value that the tests do not need. Only its error is passed on, so
         // that both queries fit the Status signature.
         auto n = Derived(db).MarkPreviewsStale(ctx);
         if (!n) return std::unexpected(n.error());
         return base::Ok();
       }},
      {"clips", "hover_clips", "clip",
       [](Candidates& c, const base::Context& ctx, const std::vector<std::string>& ex,
          Carry* carry) { return c.ClipCandidates(ctx, ex, 50, carry); },
       [](DB* db, const base::Context& ctx, const std::string& id, const std::string& status) {
         return MediaRecords(db).SetClipResult(ctx, id, {.status = status});
       },
       [](DB* db, const base::Context& ctx, const std::string& id) {
         return MediaRecords(db).MarkClipsRequested(ctx, {id}, false);
       },
       [](DB* db, const base::Context& ctx) -> base::Status {
         auto n = MediaRecords(db).MarkClipsStale(ctx);
         if (!n) return std::unexpected(n.error());
         return base::Ok();
       }},
  };
}

// A pass that carries the last one's findings offers, after each kind of change the library's
// own work makes, the films a pass over every film offers, in the same order.
TEST_P(CandidatesTest, ACarriedPassOffersWhatAFullPassOffers) {
  for (const ClipQuery& q : ClipQueries()) {
    SCOPED_TRACE(q.name);
    // Both rounds use the same database, so the first round's jobs, clip rows and files are
    // cleared. Film rows stay, but without a file they are not offered.
    Exec("delete from jobs");
    Exec("delete from " + q.table);
    Exec("delete from media_files");
    Candidates c(&GetPool());
    DB* db = &GetPool();
    Files files(db);
    std::string tag = q.name + " ";
    auto film = [&](const std::string& name, bool probed = true, int64_t size = 100) {
      return AddFile({.name = q.name + "-" + name + "-" + std::to_string(size) + ".mkv",
                      .movie_id = AddMovie(tag + name, 2000),
                      .size = size,
                      .hours_old = 1,
                      .probed = probed});
    };
    std::string waiting = film("Waiting");
    std::string unprobed = film("Probed later", false);
    std::string made = film("Made, then stale");
    ASSERT_TRUE(q.set(db, Ctx(), made, "ready"));
    std::string taken = film("Taken");
    std::string failing = film("Failing");
    std::string busy = film("Busy");
    AddJob(q.kind, busy, "running");
    // Held by its small file's clip until that file goes.
    std::string two = AddMovie(tag + "Two files", 2000);
    std::string two_small =
        AddFile({.name = q.name + "-two-small.mkv", .movie_id = two, .size = 1});
    AddFile({.name = q.name + "-two-big.mkv", .movie_id = two, .size = 9});
    ASSERT_TRUE(q.set(db, Ctx(), two_small, "ready"));
    // Offered at first, then another of its files gets a clip.
    std::string other = AddMovie(tag + "Held by another", 2000);
    AddFile({.name = q.name + "-other-a.mkv", .movie_id = other, .size = 5});
    std::string other_b = AddFile({.name = q.name + "-other-b.mkv", .movie_id = other, .size = 1});

    Carry carry;
    auto first = q.run(c, Ctx(), none_, &carry);
    // "Held by another" is 0 hours old and leads. The rest were all dated one hour back, moments
    // apart, so the last one added comes first. The unprobed, made, busy and two-file films are
    // each held or unusable at this point.
    EXPECT_EQ(Titles(first),
              (Strings{tag + "Held by another (2000) (L)", tag + "Failing (2000) (L)",
                       tag + "Taken (2000) (L)", tag + "Waiting (2000) (L)"}));
    ASSERT_TRUE(carry.known);

    media::Info info;
    info.duration_s = 60;
    ASSERT_TRUE(files.SetProbe(Ctx(), unprobed, info));
    // This must run before other_b is set to ready below. Marked stale as well, that clip would no
    // longer hold its film, and the film would stay on the list.
    ASSERT_TRUE(q.stale(db, Ctx()));
    ASSERT_TRUE(q.request(db, Ctx(), taken));
    ASSERT_TRUE(q.set(db, Ctx(), failing, "failed"));
    // The job is finished but no clip row was written, so nothing holds Busy any more and it has
    // to appear.
    Exec("update jobs set status = 'done', finished_at = now() where target = $1", {busy});
    // The retired file held the film with its clip. Once it is gone the larger file is free to be
    // offered. The statement sets updated_at itself, so the row shows when it changed.
    Exec("update media_files set retired_at = now(), updated_at = now() where id = $1",
         {two_small});
    ASSERT_TRUE(q.set(db, Ctx(), other_b, "ready"));
    std::string added = film("Added");

    // The carried pass comes first, and the full one gets no Carry, so it cannot affect what was
    // carried. Comparing titles checks films and order; comparing targets also checks that both
    // chose the same file.
    auto carried = q.run(c, Ctx(), none_, &carry);
    auto full = q.run(c, Ctx(), none_, nullptr);
    EXPECT_EQ(Titles(carried), Titles(full));
    EXPECT_EQ(Targets(carried), Targets(full));
    const std::vector<std::string> got = Titles(full);
    for (const char* want : {"Waiting", "Probed later", "Busy", "Two files", "Added"}) {
      EXPECT_NE(std::find(got.begin(), got.end(), tag + want + " (2000) (L)"), got.end()) << want;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), tag + "Made, then stale (2000) (L)") << "a stale clip comes last";
    // The five films named above and the stale one make six. Taken, Failing and "Held by another"
    // were on the first list and must be gone.
    EXPECT_EQ(got.size(), 6u);

    // Another set of excluded libraries reads every film.
    auto elsewhere = q.run(c, Ctx(), {"L"}, &carry);
    EXPECT_TRUE(Titles(elsewhere).empty());
  }
}

// Holds that run out by time alone are found without a write: a failure after its week, a
// request after its three days, a cancel after its day. Two hours pass between the passes (every
// time written goes back two hours, and the carry's with them).
TEST_P(CandidatesTest, ACarriedPassFindsTheHoldsThatRanOut) {
  for (const ClipQuery& q : ClipQueries()) {
    SCOPED_TRACE(q.name);
    Exec("delete from jobs");
    Exec("delete from " + q.table);
    Exec("delete from media_files");
    Candidates c(&GetPool());
    std::string tag = q.name + " ";
    auto film = [&](const std::string& name) {
      return AddFile({.name = q.name + "-" + name + ".mkv",
                      .movie_id = AddMovie(tag + name, 2001),
                      .hours_old = 1});
    };
    // The ages lie just inside their limits, so two more hours carry some across: the failure goes
    // from 167 to 169 hours against a week of 168, the request from 71 to 73 against 72, the
    // cancel from 23 to 25 against 24. The failure at 100 hours and the cancel at 1 stay held and
    // guard against offering too much.
    Exec("insert into " + q.table +
             " (file_id, status, updated_at) values ($1, 'failed', now() - interval '167 hours')",
         {film("Failed a week ago")});
    Exec("insert into " + q.table +
             " (file_id, status, updated_at) values ($1, 'failed', now() - interval '100 hours')",
         {film("Failed days ago")});
    Exec("insert into " + q.table +
             " (file_id, status, requested_at) values ($1, 'requested', now() - interval '71 "
             "hours')",
         {film("Asked three days ago")});
    AddJob(q.kind, film("Canceled a day ago"), "canceled", 23);
    AddJob(q.kind, film("Canceled lately"), "canceled", 1);

    Carry carry;
    EXPECT_TRUE(Titles(q.run(c, Ctx(), none_, &carry)).empty());
    // The Carry must be usable even though the first pass offered nothing.
    ASSERT_TRUE(carry.known);
    for (const char* sql : {"update media_files set created_at = created_at - interval '2 hours', "
                            "updated_at = updated_at - interval '2 hours'",
                            "update jobs set finished_at = finished_at - interval '2 hours'"}) {
      Exec(sql);
    }
    Exec("update " + q.table +
         " set updated_at = updated_at - interval '2 hours', requested_at = requested_at - "
         "interval '2 hours'");
    // The Carry's time has to move with the rows. Left at the present, it would lie after the end
    // of the failure's week, which is now one hour past, as if the first pass had already seen
    // that hold run out.
    carry.since -= std::chrono::hours(2);

    auto carried = q.run(c, Ctx(), none_, &carry);
    auto full = q.run(c, Ctx(), none_, nullptr);
    EXPECT_EQ(Titles(carried), Titles(full));
    EXPECT_EQ(Titles(full), (Strings{tag + "Canceled a day ago (2001) (L)",
                                     tag + "Asked three days ago (2001) (L)",
                                     tag + "Failed a week ago (2001) (L)"}));
  }
}

// The films' credits carried from pass to pass: sheets made, credits recorded, and a failure
// whose day runs out (two hours pass, as above).
TEST_P(CandidatesTest, ACarriedCreditsPassOffersWhatAFullPassOffers) {
  Candidates c(&GetPool());
  Jobs jobs(&GetPool());
  FarmTasks farm(&GetPool());
  auto film = [&](const char* name, int hours) {
    return AddFile({.name = name, .movie_id = AddMovie(name, 2000), .hours_old = hours});
  };
  // The hours fix the order of the lists below. `later` gets no thumbnails yet and so cannot be
  // offered in the first pass.
  std::string waiting = film("waiting", 1), later = film("later", 2), again = film("again", 3),
              done = film("done", 4), failed = film("failed", 5), tasked = film("tasked", 6);
  for (const std::string& f : {waiting, again, done, failed, tasked})
    ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", f, 4, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "credits", again, 1, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "credits", failed, 1, "failed", 0, "no credits"));
  // Failed 23 hours ago, on a sheet made before.
  Exec(
      "update job_state set updated_at = now() - interval '23 hours' where kind = 'credits' and "
      "target = $1",
      {failed});
  // The thumbnails must be older than the failed credits. Left at the present they would be newer,
  // and the film could come back for that reason instead of for the failure's day running out.
  Exec(
      "update job_state set updated_at = now() - interval '24 hours' where kind = 'thumbnails' "
      "and target = $1",
      {failed});
  ASSERT_TRUE(farm.AddMarkerTask(Ctx(), "markers/credits/t/2", "credits", tasked));
  const auto run = [&](Carry* carry) {
    return Targets(c.MovieCreditCandidates(Ctx(), 1, 4, none_, 10, carry));
  };

  Carry carry;
  // `again` has credits newer than its thumbnails, `failed` is one hour short of its day, and
  // `tasked` has a marker task. That leaves `waiting` and `done`.
  EXPECT_EQ(run(&carry), (Strings{waiting, done}));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", later, 4, "ready", 0, std::nullopt));
  // Recording the thumbnails a second time makes them newer than the film's credits, which calls
  // for the credits again.
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", again, 4, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "credits", done, 1, "ready", 0, std::nullopt));
  EXPECT_EQ(run(&carry), run(nullptr));
  EXPECT_EQ(run(nullptr), (Strings{waiting, later, again}));

  // Thumbnails and credits move by the same amount, so which of them is newer does not change. The
  // failure goes from 23 to 25 hours and is the one new entry in the last list.
  Exec("update job_state set updated_at = updated_at - interval '2 hours'");
  Exec(
      "update media_files set created_at = created_at - interval '2 hours', updated_at = "
      "updated_at - interval '2 hours'");
  carry.since -= std::chrono::hours(2);
  EXPECT_EQ(run(&carry), run(nullptr));
  EXPECT_EQ(run(nullptr), (Strings{waiting, later, again, failed}));
}

// The films' clip queries look up each film's files and their jobs by index, over every film and
// over the films a carried pass reads: a scan of every file or job for each film made a pass over
// a large library take minutes. SQLite plans without statistics, as a household's database runs.
TEST_P(CandidatesTest, FilmClipQueriesReadEachFilmByIndex) {
  if (!Sqlite()) GTEST_SKIP() << "PostgreSQL's plans follow its statistics";
  for (const char* table : {"previews", "hover_clips"}) {
    for (bool among : {false, true}) {
      SCOPED_TRACE(std::string(table) + (among ? " among films" : ""));
      db::Args args{db::Value(std::vector<std::string>{"X"}), int64_t{500}};
      // The query among given films takes their ids as one more argument. This id need not exist,
      // because "explain query plan" plans the statement without running it.
      if (among)
        args.push_back(db::Value(std::vector<std::string>{"0b7c2d51-8f1e-4c8a-9a55-2f6a3e1d9c00"}));
      auto rows = GetPool().Query(
          Ctx(), "explain query plan " + internal::FilmClipsSQL(table, "preview", among), args);
      ASSERT_TRUE(rows) << rows.error().Message();
      std::string plan;
      while ((*rows)->Next()) {
        std::vector<db::Value> values = (*rows)->Values();
        std::string text;
        // SQLite puts the readable step in the last column. The line break added here marks its
        // end, which the search below relies on.
        if (!values.empty() && db::Assign(values.back(), &text)) plan += text + "\n";
      }
      // The break after the alias makes just a bare full scan match: "SCAN j" on its own line is
      // caught, while "SCAN j USING INDEX ..." is not. The letters are the query's table aliases,
      // so renaming one there means changing it here too.
      for (const char* scan :
           {"SCAN g\n", "SCAN j\n", "SCAN f\n", "SCAN d\n", "SCAN media_files\n"}) {
        EXPECT_EQ(plan.find(scan), std::string::npos) << scan << "in:\n" << plan;
      }
    }
  }
}

// TEST_P only defines tests; gtest runs them when the suite is instantiated, once for each
// parameter.
KAVRIN_STORE_ENGINES(CandidatesTest);

}  // namespace
}  // namespace kavrin::store
