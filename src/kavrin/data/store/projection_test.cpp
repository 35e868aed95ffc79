#include "kavrin/data/store/projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/refusal_testing.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class ProjectionTest : public testing::EngineTest {
 protected:
  Projection S() { return Repo<Projection>(); }
  FileUpsert File(const std::string& rel, int64_t size = 100, const std::string& kind = "movie") {
    FileUpsert f;
    f.file_key = "L:" + rel;
    f.library_id = "L";
    f.library_name = "Films";
    f.library_kind = "movies";
    f.path = "Films/" + rel;
    f.size_bytes = size;
    f.kind = kind;
    f.content_version = 1;
    return f;
  }
  ProjectedUpsert Project(std::string_view farm_id, const FileUpsert& f) {
    auto r = S().UpsertProjectedFile(Ctx(), farm_id, f);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(ProjectedUpsert{});
  }
  // A row the local indexer wrote (no farm id).
  std::string Local(const FileUpsert& f) {
    auto r = Repo<Files>().UpsertFile(Ctx(), f);
    EXPECT_TRUE(r) << r.error().Message();
    return Text("select id::text from media_files where file_key = $1", {f.file_key});
  }
  // Gives the row a probe, keyframes with their source, audio labels, a match, a thumbnail and
  // an edition from its path.
  void Process(const std::string& id) {
    media::Info info;
    info.duration_s = 60;
    ASSERT_TRUE(Repo<Files>().SetProbe(Ctx(), id, info));
    ASSERT_TRUE(Repo<Files>().SetKeyframes(Ctx(), id, {0, 2.5}, "ffprobe"));
    media::AudioLabel label;
    label.language = "en";
    ASSERT_TRUE(Repo<Files>().SetAudioLabels(Ctx(), id, {label}));
    Exec(
        "update media_files set match_status = 'matched', thumb_path = 'thumb.jpg', edition = "
        "'Old', edition_source = 'path' where id = $1",
        {id});
  }
  MediaFile Get(const std::string& id) {
    auto f = Repo<Files>().GetFile(Ctx(), id);
    EXPECT_TRUE(f) << f.error().Message();
    return f.value_or(MediaFile{});
  }
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&out});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return out;
  }
  int64_t Count(std::string_view sql, const db::Args& args = {}) {
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }
};

TEST_P(ProjectionTest, UpsertProjectedFile) {
  struct Case {
    const char* name;
    // Writes what the database held before; gives the id of the row the write must land on
    // ("" for a new row).
    std::function<std::string()> before;
    std::string farm_id;
    FileUpsert in;
    bool inserted;
    bool moved;
    bool keeps_processing;  // probe, keyframes with their source, audio labels
    std::string match_status;
    std::optional<std::string> edition;
    std::optional<std::string> edition_source;
  };
  FileUpsert with_edition = File("new.mkv");
  with_edition.edition = "Extended";
  FileUpsert resized = File("resized.mkv", 200);
  FileUpsert rekinded = File("rekinded.mkv", 100, "extra");
  FileUpsert manual = File("manual.mkv");
  manual.edition = "Extended";
  FileUpsert moved_resized = File("moved/resized.mkv", 300);
  FileUpsert versioned = File("versioned.mkv");
  versioned.content_version = 7;

  std::string displaced_id;
  std::vector<Case> cases = {
      {"a new key", [] { return std::string(); }, "F-new", with_edition, true, false, false,
       "pending", "Extended", "path"},
      {"a locally indexed row is reused and revived",
       [&] {
         std::string id = Local(File("local.mkv"));
         Process(id);
         Exec("update media_files set retired_at = now() where id = $1", {id});
         return id;
       },
       "F-local", File("local.mkv"), false, false, true, "matched", std::nullopt, std::nullopt},
      {"a move onto a key another row holds",
       [&] {
         std::string id = Project("F-mover", File("before-move.mkv")).id;
         Process(id);
         displaced_id = Project("F-holder", File("taken.mkv")).id;
         return id;
       },
       "F-mover", File("taken.mkv"), false, true, true, "matched", std::nullopt, std::nullopt},
      {"a size change drops processing state",
       [&] {
         std::string id = Project("F-resized", File("resized.mkv")).id;
         Process(id);
         return id;
       },
       "F-resized", resized, false, false, false, "matched", std::nullopt, std::nullopt},
      {"a move with a size change drops it too",
       [&] {
         std::string id = Project("F-moved-resized", File("moved-resized.mkv")).id;
         Process(id);
         return id;
       },
       "F-moved-resized", moved_resized, false, true, false, "matched", std::nullopt, std::nullopt},
      {"a kind change goes back to matching",
       [&] {
         std::string id = Project("F-rekinded", File("rekinded.mkv")).id;
         Process(id);
         return id;
       },
       "F-rekinded", rekinded, false, false, true, "pending", std::nullopt, std::nullopt},
      {"a manual edition survives",
       [&] {
         std::string id = Project("F-manual", File("manual.mkv")).id;
         Process(id);
         EXPECT_TRUE(Repo<Files>().SetEdition(Ctx(), id, "Director's Cut", "manual"));
         return id;
       },
       "F-manual", manual, false, false, true, "matched", "Director's Cut", "manual"},
      {"the content version follows the farm",
       [&] { return Project("F-versioned", File("versioned.mkv")).id; }, "F-versioned", versioned,
       false, false, false, "pending", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want_id = c.before();
    auto r = S().UpsertProjectedFile(Ctx(), c.farm_id, c.in);
    ASSERT_TRUE(r) << r.error().Message();
    if (!want_id.empty()) {
      EXPECT_EQ(r->id, want_id);
    }
    EXPECT_EQ(r->inserted, c.inserted);
    EXPECT_EQ(r->moved, c.moved);

    MediaFile f = Get(r->id);
    EXPECT_EQ(f.file_key, c.in.file_key);
    EXPECT_EQ(f.path, c.in.path);
    EXPECT_EQ(f.size_bytes, c.in.size_bytes);
    EXPECT_EQ(f.kind, c.in.kind);
    EXPECT_EQ(f.salverin_file_id, c.farm_id);
    EXPECT_FALSE(f.retired_at.has_value());
    EXPECT_FALSE(f.probe_error.has_value());
    EXPECT_EQ(f.content_version, c.in.content_version);
    EXPECT_EQ(f.probe.has_value(), c.keeps_processing);
    EXPECT_EQ(!f.keyframes.empty(), c.keeps_processing);
    EXPECT_EQ(f.keyframes_source.has_value(), c.keeps_processing);
    EXPECT_EQ(!f.audio_labels.empty(), c.keeps_processing);
    EXPECT_EQ(f.match_status, c.match_status);
    EXPECT_EQ(f.edition, c.edition);
    EXPECT_EQ(f.edition_source, c.edition_source);
    // An existing row keeps its thumbnail.
    if (!want_id.empty() && c.keeps_processing) {
      EXPECT_EQ(f.thumb_path, "thumb.jpg");
    }
    auto by_farm = S().FileBySalverinID(Ctx(), c.farm_id);
    ASSERT_TRUE(by_farm) << by_farm.error().Message();
    EXPECT_EQ(by_farm->id, r->id);
  }

  // The row that held the key the mover took is retired, unbound and keyed apart.
  MediaFile displaced = Get(displaced_id);
  EXPECT_EQ(displaced.file_key, "L:taken.mkv#displaced-" + displaced_id);
  EXPECT_TRUE(displaced.retired_at.has_value());
  EXPECT_FALSE(displaced.salverin_file_id.has_value());
  auto gone = S().FileBySalverinID(Ctx(), "F-holder");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
  // The mover's old key is free again.
  EXPECT_EQ(Count("select count(*) from media_files where file_key = 'L:before-move.mkv'"), 0);
}

// A restart or a scan with nothing changed sends every file again: a row that already holds the
// file is not written (its time stamp and the catalogue's change counter stay), and any real
// difference is still written.
// Clips made of a file's old content, requests for them and the letterbox found on it go when a
// new version of the content lands, in place or at a new path; a write of the same version keeps
// them.
TEST_P(ProjectionTest, ANewContentVersionDropsTheOldClipsAndLetterbox) {
  struct Case {
    const char* name;
    std::string next_rel;
    int64_t next_version;
    int64_t kept;  // clip rows left of the two
    int64_t crop_kept;
  };
  const Case cases[] = {
      {"replaced in place", "a.mkv", 2, 0, 0},
      {"replaced under a new name", "a.mp4", 2, 0, 0},
      {"same version, new size", "a.mkv", 1, 2, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string farm_id = "farm-clips-" + std::to_string(++n);
    FileUpsert first = File(std::to_string(n) + "/a.mkv");
    const std::string id = Project(farm_id, first).id;
    ASSERT_FALSE(id.empty());
    Exec("insert into previews (file_id, status) values ($1, 'ready')", {id});
    Exec("insert into hover_clips (file_id, status) values ($1, 'requested')", {id});
    Exec(
        "update media_files set crop = '{\"w\":320,\"h\":136,\"x\":0,\"y\":22}', "
        "crop_version = 3 where id = $1",
        {id});
    FileUpsert next = File(std::to_string(n) + "/" + c.next_rel, 250);
    next.content_version = c.next_version;
    EXPECT_EQ(Project(farm_id, next).id, id);
    EXPECT_EQ(Count("select (select count(*) from previews where file_id = $1) + (select "
                    "count(*) from hover_clips where file_id = $1)",
                    {id}),
              c.kept);
    EXPECT_EQ(Count("select count(*) from media_files where id = $1 and crop is not null and "
                    "crop_version = 3",
                    {id}),
              c.crop_kept);
  }
}

TEST_P(ProjectionTest, UnchangedFileIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> row;  // changes the stored row
    std::function<void(FileUpsert&)> file;           // changes what the farm sends
    bool unchanged;
  };
  auto none = [](auto&&...) {};
  std::vector<Case> cases = {
      {"the same file", none, none, true},
      {"a manual edition the path does not name",
       [&](const std::string& id) {
         EXPECT_TRUE(Repo<Files>().SetEdition(Ctx(), id, "Director's Cut", "manual"));
       },
       none, true},
      {"a new modification time", none,
       [](FileUpsert& f) { f.mtime = *f.mtime + std::chrono::seconds(1); }, false},
      {"a new size", none, [](FileUpsert& f) { f.size_bytes += 1; }, false},
      {"a renamed library", none, [](FileUpsert& f) { f.library_name = "Movies"; }, false},
      {"a new content version", none, [](FileUpsert& f) { f.content_version += 1; }, false},
      {"an edition in the path", none, [](FileUpsert& f) { f.edition = "Extended"; }, false},
      {"a retired row comes back",
       [&](const std::string& id) {
         Exec("update media_files set retired_at = now() where id = $1", {id});
       },
       none, false},
      {"a probe error is cleared",
       [&](const std::string& id) { EXPECT_TRUE(Repo<Files>().SetProbeError(Ctx(), id, "bad")); },
       none, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileUpsert f = File("same-" + std::to_string(n) + ".mkv");
    // A time finer than the database keeps.
    f.mtime = base::Time(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
    std::string farm_id = "F-same-" + std::to_string(n++);
    std::string id = Project(farm_id, f).id;
    media::Info info;
    info.duration_s = 60;
    ASSERT_TRUE(Repo<Files>().SetProbe(Ctx(), id, info));
    c.row(id);
    base::Time stamp = Get(id).updated_at;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later write stamps later
    int64_t generation = Count("select generation from catalogue_changes");
    c.file(f);

    ProjectedUpsert r = Project(farm_id, f);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.unchanged, c.unchanged);
    EXPECT_FALSE(r.inserted);
    MediaFile got = Get(id);
    EXPECT_EQ(got.updated_at == stamp, c.unchanged);
    if (c.unchanged) {
      EXPECT_EQ(Count("select generation from catalogue_changes"), generation);
      ASSERT_TRUE(r.probe.has_value());
      EXPECT_EQ(r.probe->duration_s, 60);
    } else {
      EXPECT_FALSE(got.retired_at.has_value());
      EXPECT_FALSE(got.probe_error.has_value());
      EXPECT_EQ(got.size_bytes, f.size_bytes);
      EXPECT_EQ(got.library_name, f.library_name);
    }
  }
}

TEST_P(ProjectionTest, KeyHeldByAnotherFarmFileIsTakenOver) {
  // A farm file reported under a key whose row another farm id holds takes that row over; the
  // earlier farm id no longer names a row.
  std::string id = Project("F-first", File("shared.mkv")).id;
  ProjectedUpsert r = Project("F-second", File("shared.mkv"));
  EXPECT_EQ(r.id, id);
  EXPECT_FALSE(r.inserted);
  EXPECT_FALSE(r.moved);
  EXPECT_EQ(Get(id).salverin_file_id, "F-second");
  auto first = S().FileBySalverinID(Ctx(), "F-first");
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrNotFound));
}

TEST_P(ProjectionTest, FailedMoveLeavesNothing) {
  std::string mover = Project("F-mover", File("before.mkv")).id;
  std::string holder = Local(File("taken.mkv"));
  testing::RefuseFileWrites(Database(), GetEngine());
  // The holder of the key is displaced first; the mover's own update is then refused.
  FileUpsert in = File("taken.mkv");
  in.path = "Films/refused/taken.mkv";
  auto r = S().UpsertProjectedFile(Ctx(), "F-mover", in);
  ASSERT_FALSE(r);

  MediaFile h = Get(holder);
  EXPECT_EQ(h.file_key, "L:taken.mkv");
  EXPECT_FALSE(h.retired_at.has_value());
  MediaFile m = Get(mover);
  EXPECT_EQ(m.file_key, "L:before.mkv");
  EXPECT_EQ(m.salverin_file_id, "F-mover");
}

TEST_P(ProjectionTest, ConcurrentWritersOfOneFarmID) {
  // Two writers project one farm file under two keys at once. On PostgreSQL a lock on the table
  // holds both after their first read, so both take the insert road and one must lose; SQLite
  // runs the two transactions one after the other, so the second moves the row.
  int failures = 0;
  // Both writers go through one repository.
  Projection store = S();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string farm_id = "F-race-" + std::to_string(round);
    const std::string a = "race" + std::to_string(round) + "-a.mkv";
    const std::string b = "race" + std::to_string(round) + "-b.mkv";
    std::unique_ptr<db::Tx> gate;
    if (!Sqlite()) {
      auto tx = GetPool().Begin(Ctx());
      ASSERT_TRUE(tx) << tx.error().Message();
      gate = std::move(*tx);
      ASSERT_TRUE(gate->Exec(Ctx(), "lock table media_files in share row exclusive mode"));
    }
    std::latch start(2);
    base::Result<ProjectedUpsert> results[2] = {ProjectedUpsert{}, ProjectedUpsert{}};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = store.UpsertProjectedFile(Ctx(), farm_id, File(i == 0 ? a : b));
      });
    }
    if (gate) {
      // Let go once both writers wait for the lock.
      for (int tries = 0; tries < 500; ++tries) {
        if (Count("select count(*) from pg_locks where relation = 'media_files'::regclass and "
                  "not granted") >= 2)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(gate->Commit(Ctx()));
    }
    for (auto& w : writers) w.join();

    EXPECT_EQ(Count("select count(*) from media_files where salverin_file_id = $1", {farm_id}), 1);
    EXPECT_TRUE(results[0] || results[1]);
    for (int i = 0; i < 2; ++i) {
      if (results[i]) continue;
      ++failures;
      EXPECT_NE(db::AsDatabaseError(results[i].error()), nullptr) << results[i].error().Message();
      // Nothing of the loser stays: its key names no row.
      EXPECT_EQ(
          Count("select count(*) from media_files where file_key = $1", {"L:" + (i == 0 ? a : b)}),
          0);
    }
  }
  // Held together by the lock, the PostgreSQL writers collide (a writer that got through before
  // the other's first write would not, so this is not asked of every round).
  if (Sqlite()) {
    EXPECT_EQ(failures, 0);
  } else {
    EXPECT_GE(failures, 1);
  }
}

TEST_P(ProjectionTest, RetireCountAndRecount) {
  std::string lib = Text(
      "insert into libraries (name, kind, path, scan_error) values ('Films', 'movies', '/f', "
      "'old failure') returning id::text");
  auto in_lib = [&](const std::string& rel) {
    FileUpsert f = File(rel);
    f.file_key = lib + ":" + rel;
    f.library_id = lib;
    return f;
  };
  Project("F-1", in_lib("one.mkv"));
  Project("F-2", in_lib("two.mkv"));
  Project("F-3", in_lib("three.mkv"));
  Local(in_lib("local.mkv"));
  Project("F-elsewhere", File("elsewhere.mkv"));

  struct Retire {
    const char* farm_id;
    bool retired;
  };
  for (const Retire& c : std::vector<Retire>{{"F-3", true}, {"F-3", false}, {"F-unknown", false}}) {
    auto r = S().RetireBySalverinID(Ctx(), c.farm_id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.retired) << c.farm_id;
  }
  // A retired row is still found by its farm id.
  auto retired = S().FileBySalverinID(Ctx(), "F-3");
  ASSERT_TRUE(retired) << retired.error().Message();
  EXPECT_TRUE(retired->retired_at.has_value());

  auto n = S().CountProjected(Ctx(), lib);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);

  ASSERT_TRUE(S().RecountLibrary(Ctx(), lib));
  EXPECT_EQ(Count("select file_count from libraries where id = $1", {lib}), 3);
  EXPECT_EQ(Count("select count(*) from libraries where id = $1 and scanned_at is not null and "
                  "scan_error is null",
                  {lib}),
            1);
  for (const char* unknown : {"00000000-0000-4000-8000-000000000000", "not-an-id"}) {
    auto st = S().RecountLibrary(Ctx(), unknown);
    EXPECT_TRUE(st) << unknown << ": " << st.error().Message();
  }
}

TEST_P(ProjectionTest, LiveKeysAndRetiringChosenKeys) {
  std::string lib = Text(
      "insert into libraries (name, kind, path) values ('Films', 'movies', '/f') returning "
      "id::text");
  auto in_lib = [&](const std::string& rel) {
    FileUpsert f = File(rel);
    f.file_key = lib + ":" + rel;
    f.library_id = lib;
    return f;
  };
  Project("F-1", in_lib("one.mkv"));
  Project("F-2", in_lib("two.mkv"));
  Project("F-3", in_lib("three.mkv"));
  Local(in_lib("local.mkv"));
  Project("F-elsewhere", File("one.mkv"));  // the same relative path in another library
  ASSERT_TRUE(S().RetireBySalverinID(Ctx(), "F-3"));

  auto live = S().LiveKeys(Ctx(), lib);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(*live,
            (std::map<std::string, std::string>{
                {lib + ":local.mkv", ""}, {lib + ":one.mkv", "F-1"}, {lib + ":two.mkv", "F-2"}}));

  // Only the named keys of this library go; a retired or unknown key counts nothing.
  auto n = S().RetireKeys(Ctx(), lib, {lib + ":one.mkv", lib + ":three.mkv", "L:one.mkv", "x"});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(S().RetireKeys(Ctx(), lib, {}).value_or(-1), 0);
  EXPECT_EQ(Count("select count(*) from media_files where retired_at is null"), 3);
  EXPECT_EQ(Count("select count(*) from media_files where file_key = 'L:one.mkv' and retired_at "
                  "is null"),
            1);
}

TEST_P(ProjectionTest, CursorResumesAfterTheLastEventSeen) {
  constexpr std::string_view kStream = "salverin-files";
  struct Event {
    int64_t seq;
    std::string farm_id;
    std::string rel;
  };
  const std::vector<Event> events = {
      {3, "F-a", "a.mkv"}, {5, "F-b", "b.mkv"}, {9, "F-c", "c.mkv"}, {12, "F-d", "d.mkv"}};
  // Projects the events after the stored cursor, in order, at most limit of them; the farm ids
  // it wrote.
  auto follow = [&](size_t limit) {
    std::vector<std::string> seen;
    auto from = S().GetCursor(Ctx(), kStream);
    EXPECT_TRUE(from) << from.error().Message();
    for (const Event& e : events) {
      if (e.seq <= from.value_or(0) || seen.size() == limit) continue;
      Project(e.farm_id, File(e.rel));
      EXPECT_TRUE(S().SetCursor(Ctx(), kStream, e.seq));
      seen.push_back(e.farm_id);
    }
    return seen;
  };
  auto none = S().GetCursor(Ctx(), kStream);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);

  EXPECT_EQ(follow(2), (std::vector<std::string>{"F-a", "F-b"}));
  EXPECT_EQ(follow(10), (std::vector<std::string>{"F-c", "F-d"}));
  EXPECT_EQ(follow(10), std::vector<std::string>{});
  EXPECT_EQ(S().GetCursor(Ctx(), kStream).value_or(-1), 12);
  EXPECT_EQ(S().GetCursor(Ctx(), "another-stream").value_or(-1), 0);
  EXPECT_EQ(Count("select count(*) from salverin_cursors"), 1);
  EXPECT_EQ(Count("select count(*) from media_files where salverin_file_id is not null"), 4);
}

KAVRIN_STORE_ENGINES(ProjectionTest);

}  // namespace
}  // namespace kavrin::store
