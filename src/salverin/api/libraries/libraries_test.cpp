/*
 * Exercises the library and file services against a real store, a real journal and a throwaway
 * folder tree, with the store-backed tests run once per store engine. The fixture builds the two
 * services over the same store, and its helpers seed libraries, scans, file rows and outputs
 * straight into that store. Tests then call a service and judge the outcome from several sides:
 * the returned value, the rows, the journal and the disk. Refused requests are checked as closely
 * as accepted ones, since they must leave those places untouched. Two tests at the end call the
 * beneath-the-folder removal directly, with no store.
 */
#include "salverin/api/libraries/libraries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/testing.h"
#include "salverin/api/journal/testing.h"
#include "salverin/api/libraries/testing.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::libraries {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

class LibrariesTest : public store::testing::EngineTest {
 protected:
  // A skip or fatal failure inside the base SetUp returns only from that method, so it is checked
  // again here before the store is used. When this returns early, tmp_ stays empty and TearDown
  // has no folder to remove.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "salverin-libraries-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in the buffer it is given, so the template must be a
    // writable string, and the final name is only known after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // The media root is one level below tmp_, which lets a test put files outside the media root
    // that TearDown still cleans up.
    media_ = tmp_ + "/media";
    fs::create_directories(media_);
    events_ = std::make_shared<journal::FileEventService>(journal::TestRepos(S()));
    // No media folders are passed, so this service accepts a folder outside the media root; tests
    // of the bounds build a service of their own.
    libs_ = std::make_unique<LibraryService>(libraries::TestLibraryRepos(S()), media_);
    files_ = std::make_unique<FileService>(libraries::TestFileRepos(S()), media_, events_);
  }
  void TearDown() override {
    if (!tmp_.empty()) fs::remove_all(tmp_);
    EngineTest::TearDown();
  }

  // Creates the folder on disk, the library through the service, and a scan for it. The returned
  // path is absolute, which AddFile relies on to place files. Checks here are EXPECT, because
  // ASSERT cannot be used in a function that returns a value.
  store::Library MakeLibrary(const std::string& name) {
    Settings s;
    s.name = name;
    s.path = media_ + "/" + name;
    fs::create_directories(s.path);
    auto l = libs_->Create(Ctx(), s);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return {};
    store::Scan scan;
    // AddFile derives the same "scan-" id from the library id, so both places must change
    // together.
    scan.id = "scan-" + l->id;
    scan.root = l->path;
    scan.library_id = l->id;
    scan.created_at = scan.updated_at = kT0;
    EXPECT_TRUE(S().scans->Insert(Ctx(), scan));
    return *l;
  }
  // A file row of the library; with `on_disk` the file itself too.
  store::File AddFile(const store::Library& l, const std::string& id, const std::string& rel,
                      bool on_disk = true) {
    store::File f;
    f.id = id;
    f.scan_id = f.first_seen_scan_id = "scan-" + l.id;
    f.library_id = l.id;
    f.rel_path = rel;
    // Matches the five bytes of "media" that Touch writes.
    f.size = 5;
    f.mtime = f.created_at = kT0;
    f.container = "mkv";
    f.video_codec = "h264";
    auto st = S().files->Upsert(Ctx(), f);
    EXPECT_TRUE(st) << st.error().Message();
    if (on_disk) Touch(l.path + "/" + rel);
    return f;
  }
  void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when Touch returns.
    std::ofstream(path) << "media";
  }
  void AddOutput(const store::Library& l, const std::string& file_id) {
    store::FileOutput o;
    o.file_id = file_id;
    o.library_id = l.id;
    o.content_version = 1;
    o.operation = "transcode";
    o.op_version = 1;
    o.output_root = "/out";
    o.bytes = 10;
    o.task_id = "t-" + file_id;
    // A failed ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), o));
  }
  // Looks at the first output only, which is enough while tests give a file a single one. A file
  // with no outputs fails the expectation instead of passing quietly as "not superseded".
  bool Superseded(const std::string& file_id) {
    auto list = S().file_outputs->ListByFile(Ctx(), file_id);
    EXPECT_TRUE(list && !list->empty());
    return list && !list->empty() && list->front().superseded_at.has_value();
  }
  // The kinds and file ids the journal holds for the library, in order.
  std::vector<std::string> Journal(const std::string& library_id) {
    // The limit of 100 is far above the handful of events a test here causes, so the list is not
    // cut short.
    auto events = S().file_events->ListSince(Ctx(), "", 0, {library_id}, 100);
    EXPECT_TRUE(events) << events.error().Message();
    std::vector<std::string> out;
    // After a failed read the loop runs over an empty list, so the test reports the error and does
    // not touch a missing value.
    for (const store::FileEvent& e : events.value_or(std::vector<store::FileEvent>{})) {
      out.push_back(e.kind + " " + e.file_id);
    }
    return out;
  }
  // None means the row is absent. A failed read also returns none but records a failure, so the
  // two are not confused.
  std::optional<store::File> Row(const std::string& id) {
    auto f = S().files->GetByID(Ctx(), id);
    EXPECT_TRUE(f);
    return f ? *f : std::nullopt;
  }

  std::string tmp_;
  std::string media_;
  std::shared_ptr<journal::FileEventService> events_;
  std::unique_ptr<LibraryService> libs_;
  std::unique_ptr<FileService> files_;
};

// Each case checks both forms of a path: the one in the store, relative when inside the media
// root, and the one handed back to callers. For example, media_ + "/Shows/" is stored as "Shows"
// and comes back as media_ + "/Shows". The intervals 60 and 59 sit on either side of the minimum.
TEST_P(LibrariesTest, CreateAndUpdateSettings) {
  struct Case {
    std::string name;
    Settings settings;
    std::string stored;  // empty: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"below the media root", {"Movies", media_ + "/Movies", {}, false, 0}, "Movies", ""},
      {"the media root itself", {"All", media_, {}, false, 0}, ".", ""},
      {"uncleaned inside", {"Shows", media_ + "/Shows/", {}, true, 60}, "Shows", ""},
      {"outside", {"Other", "/other/Movies", {"extras"}, false, 0}, "/other/Movies", ""},
      {"interval too short",
       {"Fast", media_ + "/Fast", {}, true, 59},
       "",
       "scan_interval_s must be at least 60 when auto_scan_enabled is true, got 59"},
  };
  for (const Case& c : cases) {
    auto l = libs_->Create(Ctx(), c.settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().Message(), c.error) << c.name;
      EXPECT_TRUE(IsInvalid(l.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(l) << c.name << ": " << l.error().Message();
    // Reads through the store, because the service would already have joined the path with the
    // media root.
    auto raw = S().libraries->GetByID(Ctx(), l->id);
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ((*raw)->path, c.stored) << c.name;
    EXPECT_EQ(l->path, pathmap::Join(media_, c.stored)) << c.name;
    EXPECT_EQ(ordered_json(*l)["excludes"], ordered_json(c.settings.excludes)) << c.name;
    // An empty list must be written as [] and not null, which the comparison above would not make
    // plain to a reader.
    EXPECT_TRUE(ordered_json(*l)["excludes"].is_array()) << c.name;
  }
  auto listed = libs_->List(Ctx());
  ASSERT_TRUE(listed);
  // Five cases less the refused one. By name they come as All, Movies, Other, Shows, so index 1
  // below is Movies.
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->front().name, "All");
  EXPECT_EQ(listed->front().path, media_);

  // Update: the interval rule first, then the library; output roots and opt-out stay.
  store::Library movies = listed->at(1);
  ASSERT_EQ(movies.name, "Movies");
  // Gives both fields values other than their defaults, so that the checks after Update can tell
  // "kept" from "reset".
  ASSERT_TRUE(libs_->Change(Ctx(), movies.id, true, "/out/movies"));
  auto bad = libs_->Update(Ctx(), movies.id, {"M", media_ + "/M", {}, true, 30});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsInvalid(bad.error()));
  auto unknown = libs_->Update(Ctx(), "nope", {"M", media_ + "/M", {}, false, 0});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "library nope not found");
  EXPECT_TRUE(base::Is(unknown.error(), ErrLibraryNotFound));
  auto updated = libs_->Update(Ctx(), movies.id, {"Films", media_ + "/Films", {"x"}, true, 3600});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->name, "Films");
  EXPECT_EQ(updated->path, media_ + "/Films");
  EXPECT_EQ(updated->scan_interval_s, 3600);
  EXPECT_TRUE(updated->client_workflows_opt_out);
  EXPECT_EQ(updated->output_root, "/out/movies");
}

// A coordinator whose media root is "/" (the built-in one of a server without MEDIA_ROOT) holds
// every absolute folder: it stores the library below its root, quietly, like any other root.
TEST_P(LibrariesTest, TheRootFolderHoldsEveryLibrary) {
  std::string logged;
  // The sink is global and captures a local string by reference. It is reset right after the call,
  // before any ASSERT could leave the test with the sink still pointing at a dead string.
  base::log::SetSink([&](std::string_view line) { logged += line; });
  LibraryService at_root(TestLibraryRepos(S()), "/");
  auto l = at_root.Create(Ctx(), {"Films", media_ + "/Films/", {}, false, 0});
  base::log::SetSink(nullptr);
  ASSERT_TRUE(l) << l.error().Message();
  auto raw = S().libraries->GetByID(Ctx(), l->id);
  ASSERT_TRUE(raw && *raw);
  // Under "/" the stored path stays absolute, unlike under other roots, where the leading part is
  // cut off. Only the trailing slash is dropped.
  EXPECT_EQ((*raw)->path, media_ + "/Films");
  EXPECT_EQ(l->path, media_ + "/Films");
  EXPECT_EQ(logged.find("not under MEDIA_ROOT"), std::string::npos) << logged;
}

// On the whole-disk media root of a coordinator inside the media server, the server's media
// folders bound every library folder and output root, checked lexically after cleaning.
TEST_P(LibrariesTest, MediaFoldersBoundLibraryFoldersAndOutputRoots) {
  const std::string films = media_ + "/films";
  // "/" must be ignored, or it would admit every path, and the trailing slash on the shows folder
  // must not stop it from matching. The service's callback captures this list by reference, so
  // later changes to it reach the service.
  std::vector<std::string> folders = {films, "/", media_ + "/shows/"};
  LibraryService bounded(
      libraries::TestLibraryRepos(S()), "/", base::Now,
      [&](const base::Context&) { return base::Result<std::vector<std::string>>(folders); });
  struct Case {
    std::string path;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {films, true},
      {films + "/Heat (1995)", true},
      {films.substr(1) + "/kids", true},  // relative to the media root "/"
      {media_ + "/shows", true},
      {"/etc", false},
      {"/", false},                      // "/" among the folders never counts
      {media_, false},                   // above the folders
      {films + "x", false},              // a sibling sharing the prefix
      {films + "/../../../etc", false},  // leaves after cleaning
      {films.substr(1) + "/../../etc", false},
  };
  // An accepted path must pass every entry point that checks folders: creation, update and, where
  // absolute, the output root. With films at <tmp>/media/films, the path films + "/../../etc"
  // cleans to <tmp>/etc, which is why a plain prefix comparison before cleaning would wrongly let
  // it in.
  for (const Case& c : cases) {
    auto l = bounded.Create(Ctx(), {"L", c.path, {}, false, 0});
    EXPECT_EQ(l.has_value(), c.accepted) << c.path;
    if (l) {
      EXPECT_TRUE(bounded.Update(Ctx(), l->id, {"L", c.path, {}, false, 0})) << c.path;
      // Relative library folders are resolved against the media root, but a relative output root
      // is refused for its form, so that case is left out.
      if (c.path.front() == '/') {  // an output root is always a full path
        auto root = bounded.Change(Ctx(), l->id, std::nullopt, c.path);
        EXPECT_TRUE(root && *root) << c.path;
      }
      ASSERT_TRUE(bounded.Delete(Ctx(), l->id));
      continue;
    }
    EXPECT_EQ(l.error().Message(), "that folder is outside the media root") << c.path;
    EXPECT_TRUE(IsInvalid(l.error())) << c.path;
  }

  // A library in the folders keeps them for its move and its output root; a refusal stores
  // nothing, not even the opt-out asked for with it.
  auto lib = bounded.Create(Ctx(), {"Films", films, {}, false, 0});
  ASSERT_TRUE(lib) << lib.error().Message();
  auto moved = bounded.Update(Ctx(), lib->id, {"Films", "/etc", {}, false, 0});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(base::Is(moved.error(), ErrOutsideMediaRoot));
  // Asks for a valid opt-out together with a bad root; the checks below show that neither was
  // stored.
  auto root = bounded.Change(Ctx(), lib->id, true, "/etc");
  ASSERT_FALSE(root);
  EXPECT_TRUE(base::Is(root.error(), ErrOutsideMediaRoot));
  EXPECT_FALSE(bounded.SetOutputRoot(Ctx(), lib->id, "/var/tmp"));
  auto kept = bounded.Get(Ctx(), lib->id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->path, films);
  EXPECT_EQ((*kept)->output_root, "");
  EXPECT_FALSE((*kept)->client_workflows_opt_out);
  EXPECT_TRUE(bounded.Change(Ctx(), lib->id, std::nullopt, ""));  // clearing needs no folder

  // The folders follow the server's libraries: none known refuses every folder.
  folders.clear();
  auto none = bounded.Create(Ctx(), {"Films 2", films, {}, false, 0});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrOutsideMediaRoot));
}

TEST_P(LibrariesTest, OptOutAndOutputRoot) {
  store::Library l = MakeLibrary("Movies");
  // The default root is separate from the operator's output_root. It only shows once the
  // operator's root is cleared, at the end of this test.
  ASSERT_TRUE(S().libraries->SetDefaultOutputRoot(Ctx(), l.id, "/default"));

  // Each value breaks one rule: a trailing slash, a relative path, a doubled slash, a "." part and
  // a ".." part.
  for (std::string bad : {"/x/", "data/out", "/a//b", "/a/./b", "/a/../b"}) {
    // With an opt-out beside it the request still changes nothing.
    auto r = libs_->Change(Ctx(), l.id, true, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrOutputRootInvalid)) << bad;
    EXPECT_EQ(r.error().Message(), "output_root must be an absolute, clean path");
    auto now = libs_->Get(Ctx(), l.id);
    ASSERT_TRUE(now && *now);
    EXPECT_FALSE((*now)->client_workflows_opt_out) << bad;
  }
  auto set = libs_->Change(Ctx(), l.id, std::nullopt, "/data/out");
  ASSERT_TRUE(set && *set);
  EXPECT_EQ((*set)->EffectiveOutputRoot(), "/data/out");
  auto cleared = libs_->Change(Ctx(), l.id, false, "");
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*cleared)->output_root, "");
  // With output_root empty, the effective root falls back to the default.
  EXPECT_EQ(ordered_json(**cleared)["effective_output_root"], "/default");

  auto unknown = libs_->Change(Ctx(), "nope", true, std::nullopt);
  // The call itself succeeds; the unknown id shows as an empty optional inside the result.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_P(LibrariesTest, StatsCarryTheRunQueue) {
  store::Library l = MakeLibrary("Movies");
  MakeLibrary("Empty");
  AddFile(l, "a", "a.mkv", false);
  MakeRun("r1", "pending");  // a run of another library "L" with a file of its own
  auto all = libs_->StatsAll(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);  // "Movies" and "L"; "Empty" has no live files
  // A library without runs has no queue counts at all, as opposed to counts of zero.
  EXPECT_FALSE(all->at(l.id).queue.has_value());
  ASSERT_TRUE(all->at("L").queue.has_value());
  EXPECT_EQ(*all->at("L").queue, (store::LibraryQueueCounts{1, 0}));
  EXPECT_EQ(all->at(l.id).dominant_video_codec, "h264");
}

TEST_P(LibrariesTest, DeletingALibrary) {
  store::Library l = MakeLibrary("Movies");
  store::Library keep = MakeLibrary("Shows");
  AddFile(l, "a", "a.mkv", false);
  AddFile(keep, "k", "k.mkv", false);
  AddOutput(l, "a");
  AddOutput(keep, "k");
  // Inserted with plain SQL to tie a task to file "a", so the test can see that deleting the
  // library takes the steps of its files along.
  auto r = Pool().Exec(Ctx(),
                       "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, "
                       "updated_at, file_id, external_id) VALUES ('t', '/m', '', '[]', $1, $1, "
                       "'a', 't')",
                       {store::FormatTime(kT0)});
  ASSERT_TRUE(r) << r.error().Message();

  ASSERT_TRUE(libs_->Delete(Ctx(), l.id));
  EXPECT_FALSE(Row("a"));
  EXPECT_FALSE(*S().tasks->GetByID(Ctx(), "t"));
  auto gone = libs_->Get(Ctx(), l.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The output row outlives its file row: it is marked superseded, not removed. Superseded would
  // fail if the row were gone.
  EXPECT_TRUE(Superseded("a"));
  EXPECT_FALSE(Superseded("k"));
  EXPECT_TRUE(Row("k"));
  auto again = libs_->Delete(Ctx(), l.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrLibraryNotFound));
}

// Covers refusals that must happen before the first write. In the case with "a" and "o", "a" could
// be deleted on its own, yet one foreign id stops the whole request. The repeated "x" counts as
// one missing file because ids are taken once each.
TEST_P(LibrariesTest, DeleteRefusalsChangeNothing) {
  store::Library l = MakeLibrary("Movies");
  store::Library other = MakeLibrary("Shows");
  AddFile(l, "a", "a.mkv");
  AddFile(other, "o", "o.mkv");

  struct Case {
    std::string name;
    std::string library;
    std::vector<std::string> ids;
    std::string mode;
    std::string error;
    int64_t missing = 0;
  };
  const std::vector<Case> cases = {
      {"unknown mode", l.id, {"a"}, "purge", "invalid mode \"purge\": must be soft or hard"},
      {"unknown library", "nope", {"a"}, "hard", "library not found"},
      {"a file of another library",
       l.id,
       {"a", "o"},
       "hard",
       "1 requested file(s) not found in this library",
       1},
      {"an unknown id given twice",
       l.id,
       {"a", "x", "x"},
       "soft",
       "1 requested file(s) not found in this library",
       1},
  };
  for (const Case& c : cases) {
    auto r = files_->Delete(Ctx(), c.library, c.ids, c.mode);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    // Zero marks the cases whose error carries no list of missing files.
    if (c.missing > 0) {
      const auto* p = base::As<FileNotInLibrary>(r.error());
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->missing_count, c.missing) << c.name;
    }
  }
  EXPECT_TRUE(Row("a") && !Row("a")->deleted_at);
  EXPECT_TRUE(fs::exists(l.path + "/a.mkv"));
  EXPECT_TRUE(Journal(l.id).empty());

  // An empty id list returns before the mode is looked at, so even an unknown mode succeeds here.
  auto none = files_->Delete(Ctx(), l.id, {}, "bogus");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->deleted, 0);
}

TEST_P(LibrariesTest, SoftDeleteHidesAnnouncesAndSupersedes) {
  store::Library l = MakeLibrary("Movies");
  AddFile(l, "a", "a.mkv");
  AddFile(l, "b", "b.mkv");
  AddOutput(l, "a");
  // Goes straight to the store, bypassing the service, so hiding "b" leaves no journal event that
  // could blur the check below.
  ASSERT_TRUE(S().files->SoftDelete(Ctx(), {"b"}));

  auto r = files_->Delete(Ctx(), l.id, {"a", "a", "b"}, "soft");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->deleted, 1);  // b was hidden already
  EXPECT_TRUE(Row("a")->deleted_at.has_value());
  EXPECT_TRUE(fs::exists(l.path + "/a.mkv"));
  EXPECT_TRUE(Superseded("a"));
  // One event for "a" although it was requested twice, and none for "b", whose state did not
  // change.
  EXPECT_EQ(Journal(l.id), (std::vector<std::string>{"removed a"}));

  auto detail = files_->GetByID(Ctx(), "a");
  ASSERT_TRUE(detail && *detail);
  EXPECT_TRUE((*detail)->file.deleted_at.has_value());
  EXPECT_FALSE((*detail)->health.has_value());
}

// Five files, each with a different fate. "a" is removed and "gone" was already absent, so both
// count as deleted. "dir", "up" and "link" are reported failed, and the files outside the library
// must survive.
TEST_P(LibrariesTest, HardDeleteRemovesOnlyBeneathTheLibrary) {
  store::Library l = MakeLibrary("Movies");
  AddFile(l, "a", "Show/a.mkv");
  AddFile(l, "gone", "gone.mkv", false);
  AddFile(l, "dir", "Folder");  // a folder where the file should be: cannot be unlinked
  // AddFile has just created a regular file of this name, which must go before a folder can take
  // its place.
  fs::remove(l.path + "/Folder");
  fs::create_directories(l.path + "/Folder");
  // A path leading out of the library, and a link to a folder outside it.
  Touch(media_ + "/x");
  // From the library at media_/Movies this path leads to media_/x, the file touched above.
  AddFile(l, "up", "../x", false);
  Touch(tmp_ + "/outside/e.mkv");
  // "Link/e.mkv" is clean as text, so only the check made while walking the disk can notice that
  // it leaves the library.
  fs::create_directory_symlink(tmp_ + "/outside", l.path + "/Link");
  AddFile(l, "link", "Link/e.mkv", false);
  AddOutput(l, "a");

  auto r = files_->Delete(Ctx(), l.id, {"a", "gone", "dir", "up", "link"}, "hard");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->deleted, 2);
  EXPECT_EQ(r->missing, (std::vector<std::string>{"gone"}));
  // Collected into a set so the test does not depend on the order in which failures are reported.
  std::set<std::string> failed;
  for (const DeleteFailure& f : r->failed) failed.insert(f.file_id);
  EXPECT_EQ(failed, (std::set<std::string>{"dir", "up", "link"}));

  EXPECT_FALSE(fs::exists(l.path + "/Show/a.mkv"));
  EXPECT_TRUE(fs::exists(media_ + "/x"));
  EXPECT_TRUE(fs::exists(tmp_ + "/outside/e.mkv"));
  EXPECT_TRUE(fs::is_directory(l.path + "/Folder"));
  EXPECT_FALSE(Row("a"));
  EXPECT_TRUE(Row("up")) << "a path out of the library keeps its row";
  EXPECT_TRUE(Superseded("a"));
  auto journal = Journal(l.id);
  // "dir" and "link" are announced although their files remain, because their rows are removed
  // before the disk is tried. "up" is missing: its path is refused earlier and its row stays.
  EXPECT_EQ(std::set<std::string>(journal.begin(), journal.end()),
            (std::set<std::string>{"removed a", "removed gone", "removed dir", "removed link"}));
}

TEST(RemoveBeneathTest, RefusesPathsThatAreNotCleanAndInside) {
  for (std::string rel : {"", ".", "..", "../x", "/etc/passwd", "a/../b", "a//b", "./a", "a/"}) {
    auto r = RemoveBeneath("/tmp", rel);
    ASSERT_FALSE(r) << rel;
    // A file that does not exist would also give an error, so the text is checked to prove that
    // the path was refused for its form.
    EXPECT_NE(r.error().Message().find("is not a clean path inside the library folder"),
              std::string::npos)
        << rel;
  }
}

// The byte E9 here is not valid UTF-8, so such a name travels in escaped form. The file is created
// under its raw bytes while the root and the relative path are passed escaped; removal succeeds
// only if both are turned back into the bytes on disk.
TEST(RemoveBeneathTest, RemovesAFileNamedInItsTextForm) {
  base::testing::TempFolder dir("remove-beneath");
  const std::string lib = dir.Path() + "/Caf\xE9 Films";
  std::filesystem::create_directories(lib + "/Noir");
  const std::string film = lib + "/Noir/Caf\xE9.mkv";
  std::ofstream(film) << "x";
  ASSERT_TRUE(RemoveBeneath(base::EscapeName(lib), base::EscapeName("Noir/Caf\xE9.mkv")));
  EXPECT_FALSE(std::filesystem::exists(film));
}

// Instantiates the parameterised tests for the store engines; without it the TEST_P bodies would
// not run. The RemoveBeneath tests are plain TESTs and do not depend on it.
SALVERIN_STORE_ENGINES(LibrariesTest);

}  // namespace
}  // namespace salverin::api::libraries
