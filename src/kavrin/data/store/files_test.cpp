/*
 * Drives the media-file repository through its public methods on the engines the fixture is
 * instantiated for, then reads the rows back with GetFile or plain SQL. States such as retired, an
 * old probe time or a farm id are written straight into media_files, and the work lists are then
 * asked what they make of them. Most checks depend on the order of calls, because a later upsert,
 * probe or match acts on the row the earlier ones left. The last part leaves the repository aside:
 * it wraps Postgres fragments in whole statements, rewrites them and has SQLite prepare the
 * result.
 */
#include "kavrin/data/store/files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "database/pgsqlite/pgsqlite.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class FilesTest : public testing::EngineTest {
 protected:
  // The key is built from rel alone, so two calls with the same rel describe the same row even
  // when the size differs. A test that changes library_id or path keeps the old key unless it sets
  // file_key too.
  FileUpsert File(std::string rel, int64_t size = 100) {
    FileUpsert f;
    f.file_key = "L:" + rel;
    f.library_id = "L";
    f.library_name = "Films";
    f.library_kind = "movies";
    f.path = "Films/" + rel;
    f.size_bytes = size;
    f.kind = "movie";
    return f;
  }
  // UpsertFile tells only whether the row is new, so the id is looked up by file key afterwards.
  // Failures are recorded with EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  std::string Upsert(Files& s, const FileUpsert& f) {
    auto r = s.UpsertFile(Ctx(), f);
    EXPECT_TRUE(r) << r.error().Message();
    std::string id;
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id}));
    return id;
  }
  // A failed ASSERT here leaves this helper but not the test that called it; the test goes on with
  // the failure recorded.
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message();
  }
};

// One field is enough for the tests that only care whether a probe is stored.
media::Info SomeInfo() {
  media::Info info;
  info.duration_s = 60;
  return info;
}

TEST_P(FilesTest, UpsertKeepsOrClearsProcessingState) {
  Files s(&GetPool());
  auto created = s.UpsertFile(Ctx(), File("a.mkv"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(*created);
  auto again = s.UpsertFile(Ctx(), File("a.mkv"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  // Recording the same file again writes nothing; a change to any recorded field writes it.
  {
    FileUpsert stamped = File("a.mkv");
    stamped.mtime = base::Now();
    Upsert(s, stamped);
    // Pins updated_at to about thirty years after the clock's zero point, so that any write by the
    // next upsert shows as a different time, however close together the calls are.
    Exec("update media_files set updated_at = $1 where file_key = 'L:a.mkv'",
         {base::Time{} + std::chrono::hours(24 * 365 * 30)});
    auto updated_at = [&] {
      base::Time t;
      EXPECT_TRUE(GetPool()
                      .QueryRow(Ctx(), "select updated_at from media_files where file_key = $1",
                                {"L:a.mkv"})
                      ->Scan({&t}));
      return t;
    };
    base::Time before = updated_at();
    Upsert(s, stamped);
    EXPECT_EQ(updated_at(), before) << "unchanged file rewritten";
    // Only the thumbnail differs here. It is not one of the fields that clear the probe, yet the
    // change still has to reach the row.
    FileUpsert thumbed = stamped;
    thumbed.thumb_path = "Films/a.jpg";
    Upsert(s, thumbed);
    EXPECT_NE(updated_at(), before) << "changed file not written";
  }

  struct Case {
    const char* name;
    FileUpsert next;
    bool keeps;
  };
  // The file key stays "L:a.mkv", so this is the same row seen at another path and not a new file.
  FileUpsert moved = File("a.mkv");
  moved.path = "Films/elsewhere/a.mkv";
  std::vector<Case> cases = {
      {"same size and path", File("a.mkv"), true},
      {"size changed", File("a.mkv", 200), false},
      {"path changed", moved, false},
  };
  for (const Case& c : cases) {
    // Puts the row back to size 100 and its first path before the state is stored. Without it the
    // "path changed" case would start from the 200 bytes the case before it left, and two things
    // would differ at once.
    std::string id = Upsert(s, File("a.mkv"));
    ASSERT_TRUE(s.SetProbe(Ctx(), id, SomeInfo()));
    ASSERT_TRUE(s.SetKeyframes(Ctx(), id, {0, 2.5}, "probe"));
    media::AudioLabel label;
    label.stream_index = 1;
    label.language = "eng";
    ASSERT_TRUE(s.SetAudioLabels(Ctx(), id, {label}));
    // The error is stored after the probe, so the case that keeps its state also shows that
    // SetProbeError leaves an existing probe in place.
    ASSERT_TRUE(s.SetProbeError(Ctx(), id, "boom"));
    ASSERT_FALSE(Upsert(s, c.next).empty());
    auto f = s.GetFile(Ctx(), id);
    ASSERT_TRUE(f) << f.error().Message();
    // The error goes in all three cases, even when size and path are the same: seeing the file
    // again gives it a fresh chance to be probed.
    EXPECT_FALSE(f->probe_error) << c.name;
    EXPECT_EQ(f->probe.has_value(), c.keeps) << c.name;
    EXPECT_EQ(f->keyframes.empty(), !c.keeps) << c.name;
    EXPECT_EQ(f->keyframes_source.has_value(), c.keeps) << c.name;
    EXPECT_EQ(f->audio_labels.empty(), !c.keeps) << c.name;
    if (c.keeps) {
      EXPECT_EQ(f->keyframes, (std::vector<double>{0, 2.5}));
    }
  }
}

TEST_P(FilesTest, UpsertRevivesRetiredAndKeepsManualEdition) {
  Files s(&GetPool());
  FileUpsert f = File("b.mkv");
  f.edition = "Director's Cut";
  std::string id = Upsert(s, f);
  auto got = s.GetFile(Ctx(), id);
  ASSERT_TRUE(got);
  // The upsert itself marks an edition that comes with the file as "path"; the source is what
  // later separates it from a manual one.
  EXPECT_EQ(got->edition_source, "path");

  // Has no where clause because the test holds a single row.
  Exec("update media_files set retired_at = now()");
  auto created = s.UpsertFile(Ctx(), f);
  ASSERT_TRUE(created);
  // Reviving counts as an update: the retired row still owns the key, so the result is false and
  // the id stays the same.
  EXPECT_FALSE(*created);
  got = s.GetFile(Ctx(), id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->retired_at);

  // A path edition that disappears from the name clears both columns.
  f.edition.reset();
  Upsert(s, f);
  got = s.GetFile(Ctx(), id);
  EXPECT_FALSE(got->edition);
  EXPECT_FALSE(got->edition_source);

  ASSERT_TRUE(s.SetEdition(Ctx(), id, "Mine", "manual"));
  f.edition = "Theatrical";
  Upsert(s, f);
  got = s.GetFile(Ctx(), id);
  EXPECT_EQ(got->edition, "Mine");
  EXPECT_EQ(got->edition_source, "manual");

  // A kind change resets the match status.
  ASSERT_TRUE(s.SetMatch(Ctx(), id, MatchResult{.status = "matched"}));
  // Size and path are unchanged, so the reset checked below comes from the kind alone.
  f.kind = "extra";
  Upsert(s, f);
  EXPECT_EQ(s.GetFile(Ctx(), id)->match_status, "pending");

  // The id is well formed but belongs to no row, so the call gets as far as the lookup and fails
  // with ErrNotFound, not over the form of the id.
  auto missing =
      s.SetEdition(Ctx(), "00000000-0000-4000-8000-000000000000", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  auto none = s.GetFile(Ctx(), "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
}

// The probe column holds the description in the form earlier versions wrote: stored rows are read
// back unchanged, and a new probe is written byte for byte the same way.
TEST_P(FilesTest, ProbeIsStoredInItsFixedForm) {
  Files s(&GetPool());
  std::string id = Upsert(s, File("p.mkv"));
  media::Info info;
  info.container = "mkv";
  info.duration_s = 12.5;
  info.size_bytes = 4096;
  info.bit_rate = 800;
  // Set here but absent from the expected text below, which shows that writing leaves it out.
  info.format = "webm";
  info.streams = {
      {.index = 0,
       .kind = "video",
       .codec = "hevc",
       .codec_tag = "hvc1",
       .profile = "Main 10",
       .level = 150,
       .width = 3840,
       .height = 2160,
       .frame_rate = 23.976,
       .pix_fmt = "yuv420p10le",
       .bit_depth = 10,
       .color_transfer = "smpte2084",
       .dolby_vision = true,
       .dv_profile = 8,
       .hdr10_plus = true},
      {.index = 2,
       .kind = "audio",
       .codec = "eac3",
       .bit_rate = 640000,
       .channels = 6,
       .channel_layout = "5.1(side)",
       .sample_rate = 48000,
       .language = "eng",
       .title = "Commentary",
       .is_default = true,
       .disposition = {.commentary = true, .original = true}},
      {.index = 3, .kind = "subtitle", .codec = "subrip", .forced = true, .sdh = true},
  };
  // Member names are in alphabetical order, and zero, false or empty members are left out: the
  // subtitle has no bit_rate and the audio stream no "forced". The exception is "default", which
  // is written for all three streams even when false.
  const std::string stored =
      R"j({"bit_rate":800,"container":"mkv","duration_s":12.5,"size_bytes":4096,"streams":[)j"
      R"j({"bit_depth":10,"codec":"hevc","codec_tag":"hvc1","color_transfer":"smpte2084",)j"
      R"j("default":false,"dolby_vision":true,"dv_profile":8,"frame_rate":23.976,"hdr10_plus":true,)j"
      R"j("height":2160,"index":0,"kind":"video","level":150,"pix_fmt":"yuv420p10le",)j"
      R"j("profile":"Main 10","width":3840},)j"
      R"j({"bit_rate":640000,"channel_layout":"5.1(side)","channels":6,"codec":"eac3",)j"
      R"j("default":true,"disposition":{"commentary":true,"original":true},"index":2,)j"
      R"j("kind":"audio","language":"eng","sample_rate":48000,"title":"Commentary"},)j"
      R"j({"codec":"subrip","default":false,"forced":true,"index":3,"kind":"subtitle",)j"
      R"j("sdh":true}]})j";
  // The exact text is compared before the database is involved, since jsonb does not keep spacing
  // or member order.
  EXPECT_EQ(nlohmann::json(info).dump(), stored);
  ASSERT_TRUE(s.SetProbe(Ctx(), id, info));
  std::string column;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select probe::text from media_files where id = $1", {id})
                  ->Scan({&column}));
  // Both engines keep the value as jsonb, which spells the same members its own way.
  EXPECT_EQ(nlohmann::json::parse(column), nlohmann::json::parse(stored));
  // The format is worked out from the file name by its readers; it is never stored.
  info.format.clear();
  auto got = s.GetFile(Ctx(), id);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->probe);
  EXPECT_EQ(*got->probe, info);

  // A row written by an earlier version reads back to the same description.
  Exec("update media_files set probe = null where id = $1", {id});
  // Postgres needs the text parameter cast to jsonb, while on SQLite the text is bound as it is.
  Exec(Sqlite() ? "update media_files set probe = $2 where id = $1"
                : "update media_files set probe = $2::jsonb where id = $1",
       {id, stored});
  got = s.GetFile(Ctx(), id);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->probe);
  EXPECT_EQ(*got->probe, info);
}

// The rows are created in the order of these lines, and the lists are oldest first, so the
// expected lists below follow the same order.
TEST_P(FilesTest, WorkSelections) {
  Files s(&GetPool());
  std::string fresh = Upsert(s, File("fresh.mkv"));
  std::string failed23 = Upsert(s, File("failed23.mkv"));
  std::string failed25 = Upsert(s, File("failed25.mkv"));
  std::string farm = Upsert(s, File("farm.mkv"));
  std::string extra = Upsert(s, File("extra.mkv"));
  FileUpsert vid = File("clip.mkv");
  vid.library_kind = "videos";
  std::string videos = Upsert(s, vid);
  FileUpsert other = File("other.mkv");
  other.file_key = "M:other.mkv";
  other.library_id = "M";
  std::string other_lib = Upsert(s, other);
  Exec("update media_files set kind = 'extra' where id = $1", {extra});
  // The two failures lie on either side of the retry cut-off: after 23 hours a failed probe still
  // waits, after 25 hours it is listed again.
  Exec("update media_files set probe_error = 'x', probed_at = $2 where id = $1",
       {failed23, base::Now() - std::chrono::hours(23)});
  Exec("update media_files set probe_error = 'x', probed_at = $2 where id = $1",
       {failed25, base::Now() - std::chrono::hours(25)});
  Exec("update media_files set salverin_file_id = 'farm-1' where id = $1", {farm});

  auto ids = [](const base::Result<std::vector<MediaFile>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Message();
    if (r)
      for (const auto& f : *r) out.push_back(f.id);
    return out;
  };
  auto probe = ids(s.FilesNeedingProbe(Ctx(), 1000));
  // Two of the seven files are missing: failed23 is still waiting for its retry, and farm has a
  // farm id, so it is not probed from this list.
  EXPECT_EQ(probe, (std::vector<std::string>{fresh, failed25, extra, videos, other_lib}));
  EXPECT_EQ(ids(s.FilesNeedingProbe(Ctx(), 2)), (std::vector<std::string>{fresh, failed25}));

  // No file has a probe yet, and keyframes are only wanted for probed files.
  EXPECT_TRUE(ids(s.FilesNeedingKeyframes(Ctx(), 1000)).empty());
  ASSERT_TRUE(s.SetProbe(Ctx(), farm, SomeInfo()));
  ASSERT_TRUE(s.SetProbe(Ctx(), fresh, SomeInfo()));
  // An empty list of times stored with a source counts as done. Fresh therefore drops out of the
  // list though it has no keyframes, and only farm remains.
  ASSERT_TRUE(s.SetKeyframes(Ctx(), fresh, {}, "probe"));
  EXPECT_EQ(ids(s.FilesNeedingKeyframes(Ctx(), 1000)), (std::vector<std::string>{farm}));
  // The files of a held library (its probes still running) are left out; another's are not.
  EXPECT_TRUE(ids(s.FilesNeedingKeyframes(Ctx(), 1000, {"L"})).empty());
  EXPECT_EQ(ids(s.FilesNeedingKeyframes(Ctx(), 1000, {"M"})), (std::vector<std::string>{farm}));
  EXPECT_TRUE(s.GetFile(Ctx(), fresh)->keyframes.empty());
  // A recorded failure also takes the file off the list, so it is not handed out again and again.
  ASSERT_TRUE(s.SetKeyframesFailed(Ctx(), farm));
  EXPECT_TRUE(ids(s.FilesNeedingKeyframes(Ctx(), 1000)).empty());

  // Library L is skipped unless its kind is always matched; extras come last.
  std::vector<std::string> skipped = {"L"};
  EXPECT_EQ(ids(s.FilesNeedingMatch(Ctx(), 1000, skipped)),
            (std::vector<std::string>{videos, other_lib}));
  auto all = ids(s.FilesNeedingMatch(Ctx(), 1000, {}));
  // Without skipped libraries all seven files wait for matching, whatever their probe state. The
  // extra was created fifth but comes last, so kind outranks age in this list.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.back(), extra);

  // Compares the single counting statement with the lists themselves. The limit of 1000 is far
  // above the seven rows, so no list is cut short; skipping L takes the match count from seven to
  // two, while the other two counts do not depend on it.
  for (const auto& skip : {std::vector<std::string>{}, skipped}) {
    auto c = s.CountPending(Ctx(), skip);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->probe, static_cast<int64_t>(ids(s.FilesNeedingProbe(Ctx(), 1000)).size()));
    EXPECT_EQ(c->keyframes, static_cast<int64_t>(ids(s.FilesNeedingKeyframes(Ctx(), 1000)).size()));
    EXPECT_EQ(c->match, static_cast<int64_t>(ids(s.FilesNeedingMatch(Ctx(), 1000, skip)).size()));
  }
}

// A farm library's derived media waits while a live file listed in the last ten minutes still
// waits for its probe; a file the farm does not serve, a probed, failed, retired or long-listed
// file holds nothing.
TEST_P(FilesTest, LibrariesAwaitingProbes) {
  struct Case {
    std::string name;
    std::string sql;  // what is done to the library's one file ($1 its id, $2 a time)
    bool farm;
    bool held;
  };
  const std::vector<Case> cases = {
      {"waiting", "", true, true},
      {"not the farm's", "", false, false},
      {"probed", "update media_files set probe = '{}' where id = $1", true, false},
      {"failed", "update media_files set probe_error = 'x' where id = $1", true, false},
      {"retired", "update media_files set retired_at = $2 where id = $1", true, false},
      {"listed long ago", "update media_files set created_at = $2 where id = $1", true, false},
  };
  Files s(&GetPool());
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    FileUpsert f = File(c.name + ".mkv");
    // Each case gets a library of its own, so a file that holds its library back cannot hide the
    // result of another case.
    f.library_id = "lib-" + std::to_string(i);
    f.file_key = f.library_id + ":" + c.name;
    std::string id = Upsert(s, f);
    // Any value marks the file as the farm's; the file key is used because it differs from case to
    // case.
    if (c.farm)
      Exec("update media_files set salverin_file_id = $2 where id = $1", {id, f.file_key});
    // The time is passed only to statements that name $2, so that the arguments match the
    // parameters. Eleven minutes is just past the ten-minute window, which is what releases the
    // "listed long ago" library; for "retired" any time would do.
    if (c.sql.find("$2") != std::string::npos) {
      Exec(c.sql, {id, base::Now() - std::chrono::minutes(11)});
    } else if (!c.sql.empty()) {
      Exec(c.sql, {id});
    }
    if (c.held) want.push_back(f.library_id);
  }
  auto held = s.LibrariesAwaitingProbes(Ctx());
  ASSERT_TRUE(held) << held.error().Message();
  // Only the first case is held, so this expects exactly "lib-0".
  EXPECT_EQ(*held, want);
}

TEST_P(FilesTest, ParentFolderLookupIsAPlainPrefix) {
  Files s(&GetPool());
  const char* movie = "44444444-4444-4444-8444-444444444444";
  // The film is inserted first so that the match below has a row to point at and its added time
  // can be read at the end.
  Exec("insert into movies (id, tmdb_id, title, sort_title) values ($1, 1, 'M', 'm')", {movie});
  FileUpsert sibling = File("x");
  sibling.file_key = "L:sibling";
  // The folder name holds one real backslash, the character that also escapes wildcards in a LIKE
  // pattern.
  sibling.path = "Films/100xA\\b/a.mkv";
  std::string id = Upsert(s, sibling);
  ASSERT_TRUE(s.SetMatch(Ctx(), id, MatchResult{.movie_id = movie, .status = "matched"}));
  // Pattern characters, another case and another folder that begins alike find nothing.
  for (const char* folder : {"Films/100%_A\\b", "Films/100x_A\\b", "Films/100xA\\\\b",
                             "films/100xa\\b", "Films/100xA"}) {
    // The folders are ones a loose lookup could accept. Unescaped in a LIKE pattern, "100%_A"
    // would match "100xA" with an empty % and x for _, and a doubled backslash would match the
    // single one. SQLite's LIKE ignores ASCII case by default, and "Films/100xA" is a prefix of
    // the path but does not end at a folder boundary.
    auto r = s.ParentMovieID(Ctx(), folder);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r) << folder;
  }
  auto r = s.ParentMovieID(Ctx(), "Films/100xA\\b");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, movie);
  // The first file matched to the film fixes its added time.
  std::optional<base::Time> added;
  ASSERT_TRUE(GetPool().QueryRow(Ctx(), "select added_at from movies")->Scan({&added}));
  EXPECT_TRUE(added);
}

TEST_P(FilesTest, IndexRunsAndCounts) {
  Files s(&GetPool());
  auto none = s.LastIndexRun(Ctx());
  ASSERT_TRUE(none) << none.error().Message();
  // Having no run yet is a success with an empty value, not an error, which is why the later check
  // tests both the result and the optional inside it.
  EXPECT_FALSE(*none);
  auto id = s.StartIndexRun(Ctx());
  ASSERT_TRUE(id) << id.error().Message();
  // Passing an error is what makes the run "failed"; its message is stored, and the counts and the
  // finish time are recorded all the same.
  ASSERT_TRUE(s.FinishIndexRun(Ctx(), *id, 3, 2, 1, base::Errorf("disk gone")));
  auto last = s.LastIndexRun(Ctx());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->status, "failed");
  EXPECT_EQ((*last)->error, "disk gone");
  EXPECT_EQ((*last)->files_seen, 3);
  EXPECT_TRUE((*last)->finished_at);

  Upsert(s, File("a.mkv"));
  Upsert(s, File("b.mkv"));
  auto counts = s.Counts(Ctx());
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(counts->files, 2);
  EXPECT_EQ(counts->pending, 2);

  // A column name cannot be bound as an SQL parameter, so the method accepts a fixed set of names.
  // "path" is a real column of media_files and is still refused.
  auto bad = s.PrimaryFile(Ctx(), "path", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid file column \"path\"");

  ASSERT_TRUE(s.UpsertSalverinWorkflow(Ctx(), "probe", "wf-1", 2));
  // The second registration under the same name replaces the id and version of the first and adds
  // no second entry.
  ASSERT_TRUE(s.UpsertSalverinWorkflow(Ctx(), "probe", "wf-2", 3));
  auto wf = s.SalverinWorkflow(Ctx(), "probe");
  ASSERT_TRUE(wf && *wf);
  EXPECT_EQ((*wf)->id, "wf-2");
  EXPECT_EQ((*wf)->version, 3);
}

// Supplies the engines as parameters; gtest has nothing to run the TEST_P bodies above with until
// the fixture is instantiated.
KAVRIN_STORE_ENGINES(FilesTest);

// Surrounding white space goes, and %, _ and the backslash each get a backslash in front, so typed
// text matches literally in a LIKE pattern.
TEST(LikePattern, EscapesAndTrims) { EXPECT_EQ(LikePattern("  a%b_c\\d \n"), "a\\%b\\_c\\\\d"); }

// A whole statement around each fragment, to prove the SQLite form prepares.
std::string Around(std::string_view name, std::string_view frag) {
  // SQLite resolves names while preparing, so whatever a fragment refers to, such as the items CTE
  // or a table alias, has to be supplied by the text around it.
  std::string f(frag);
  if (name == "browse state" || name == "preferences merge" || name == "untagged recordings" ||
      name == "local image" || name == "database bytes")
    return f;
  if (name == "facet genres") return "with items as (select genres from movies) select " + f;
  if (name == "item genres")
    return "with items as (select genres from movies) select g, count(*) from " + f + " group by g";
  if (name == "list genres")
    return "with lists as (select genres, count(*) as n from movies group by genres) select g, "
           "sum(n) from " +
           f + " group by g";
  if (name == "first video codec") return "select " + f + " from media_files f";
  // A conflict target with a where clause prepares only if the table has a matching partial unique
  // index, so this statement also depends on the migrated schema.
  if (name == "enqueue rows")
    return "insert into jobs (kind, resource, target, library_id, title, rank) select $1, $2, "
           "c.target, c.library_id, c.title, c.n " +
           f + " on conflict (kind, target) where status in ('queued', 'running') do nothing";
  if (name == "ordered ids")
    return "update libraries set position = ordered.position - 1 " + f +
           " where libraries.id::text = ordered.id::text";
  if (name == "library movie added") return "select movies.id, a.added_at from movies " + f;
  if (name == "library show added") return "select shows.id, a.added_at from shows " + f;
  if (name == "episode added") return "select e.id, a.added_at from episodes e " + f;
  if (name == "returning inserted")
    return "insert into index_runs (status) values ('x') " + f.replace(11, 8, "true)");
  if (name == "show episode counts") return "select s.id, w.total, w.done from shows s " + f;
  if (name == "show added range") return "select s.id, a.added_at from shows s " + f;
  if (name == "movie added") return "select m.id, a.added_at from movies m " + f;
  if (name == "stats periods") return "select d.days " + f;
  if (name == "stats months") return "select m.month " + f + " order by m.month";
  if (name == "stats genres") return "with p as (select * from plays) " + f;
  if (name == "valid uuids") return "select id from movies where id = any(" + f + ")";
  if (name == "completed episodes" || name == "completed episodes among") return f;
  if (name == "movie title hits") return "select m.id from movies m where " + f;
  if (name == "show title hits") return "select s.id from shows s where " + f;
  if (name == "episode title hits") return "select e.id from episodes e where " + f;
  if (name == "person name hits") return "select c.name from people_credits c where " + f;
  // An unknown name gives an empty string, which the test below turns into a failure. A new
  // literal rewrite therefore needs a branch here as well.
  return "";
}

TEST(Rewrites, EveryRewrittenStatementPreparesOnSQLite) {
  std::string skip;
  auto lite = db::TestDatabase::New(db::Engine::kSqlite, &skip);
  ASSERT_TRUE(lite) << skip;
  // The schema has to exist before anything is prepared, since SQLite rejects a statement that
  // names an unknown table or column.
  ASSERT_TRUE(db::Migrate(base::Context::Background(), lite->Address(), Migrations()));
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open((lite->Dir() + "/test.db").c_str(), &conn), SQLITE_OK);
  // SQLite keeps application-defined functions per connection, so they are registered on this
  // handle; a rewritten statement that calls one would not prepare otherwise.
  ASSERT_TRUE(pgsqlite::RegisterFunctionsOn(conn));
  pgsqlite::Set& set = pgsqlite::Named("kavrin");
  // Rewrites and compiles a statement without running it, so the parameters need no values. A
  // failure is recorded and the next statement is still tried; sqlite3_finalize accepts the null
  // handle a failed prepare leaves.
  auto prepares = [&](const std::string& pg, std::string_view what) {
    std::string lite_sql = set.Rewrite(pg);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(conn, lite_sql.c_str(), -1, &st, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << what << ": " << sqlite3_errmsg(conn) << "\n" << lite_sql;
    sqlite3_finalize(st);
    return lite_sql;
  };
  for (const LiteralRewrite& r : LiteralRewrites()) {
    std::string pg = Around(r.name, r.postgres);
    if (r.name == "returning inserted")
      pg = "insert into media_files (file_key, library_id, library_name, path) values ($1, $2, "
           "$3, $4) on conflict (file_key) do update set path = excluded.path " +
           std::string(r.postgres);
    ASSERT_FALSE(pg.empty()) << r.name;
    std::string out = prepares(pg, r.name);
    // The Postgres fragment must be gone from the output. This catches a rewrite that no longer
    // matches its text even when the statement would still prepare.
    EXPECT_EQ(out.find(r.postgres), std::string::npos) << r.name;
  }
  // These three statements use Postgres array syntax, namely &&, array(...) and unnest, which
  // SQLite has no equivalent for, so preparing them shows that the array forms were turned into
  // something else.
  prepares(
      "select x.id from movies x where pg_overlap(x.genres, '{}') and x.genres && "
      "$1::text[]",
      "genre overlap");
  prepares(
      "update movies set locked = array(select distinct unnest(locked || $2::text[]) order "
      "by 1) where id = $1",
      "lock fields");
  prepares(
      "update movies set locked = array(select unnest(locked) except select "
      "unnest($2::text[])) where id = $1",
      "unlock fields");
  // Closing succeeds only once the statements on the handle are finalized, which the lambda does
  // before it returns.
  sqlite3_close(conn);

  // The literal rewrites keep their order, and a statement without a fragment passes unchanged.
  ASSERT_EQ(LiteralRewrites().size(), 28u);
  // The entries are pinned by position, so inserting or removing a rewrite changes the size above
  // and may shift the indexes below, which then have to be adjusted together.
  EXPECT_EQ(LiteralRewrites().front().name, "browse state");
  EXPECT_EQ(LiteralRewrites()[14].postgres, kReturningInserted);
  EXPECT_EQ(LiteralRewrites()[21].postgres, kValidUUIDs);
  EXPECT_EQ(LiteralRewrites().back().postgres, kPersonNameHits);
  const std::string plain = "select id from media_files where path = $1";
  // The comparison is with the output of Translate, not with the text itself: the general
  // translation still applies to a statement that holds no fragment.
  EXPECT_EQ(set.Rewrite(plain), pgsqlite::Translate(plain));
}

}  // namespace
}  // namespace kavrin::store
