/*
 * Drives the scan service over a test store: a test starts a walk, marks its step as held by
 * worker w1, posts batches of entries and completes the step through the queue. The queue's
 * follower does the scan's own work before the completion returns, so file rows, events and counts
 * can be read straight afterwards. Settling runs on a background task, and a test has to wait for
 * it before it reads the recorded calls. A step must be held before entries or a completion are
 * accepted for it. The second fixture swaps the invented probe results for ones taken from media
 * made with ffmpeg, and two plain tests at the end check the signature and the step ids without a
 * store.
 */
#include "salverin/api/scans/scans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "media/probe/probe.h"
#include "media/testfilms/kept.h"
#include "salverin/api/journal/testing.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::scans {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Origin of the service's clock here. The tick is raised before it is added, so the library row
// carries 10:00:00 and the service's first reading is 10:00:01.
const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

// Stands in for the settling work and keeps "library/scan" for each call, so a test can tell both
// how often and for which scan it was called. The lock is needed because Settle arrives on a
// background task while the test thread reads.
class RecordingSettle : public SettleHook {
 public:
  base::Status Settle(const base::Context&, std::string_view library_id,
                      std::string_view scan_id) override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(library_id) + "/" + std::string(scan_id));
    return base::Ok();
  }
  // Returns a copy made under the lock, so a caller may index it or take its last element while a
  // settle task adds another.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Gives each test one library "L" at media/lib with the exclude "Movies/Extras", and a service
// wired to a recording settle hook. No operation listener is set, so that option stays null here.
class ScansTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function. Without this check the
    // lines below would go on to use a store that may not have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "salverin-scans-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in the string's own buffer. The path is
    // kept in tmp_ only once this has succeeded, so TearDown can take an empty tmp_ to mean that
    // there is nothing to remove.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    media_ = tmp_ + "/media";
    // Only the folder is made. The films that the ScansTest cases report do not exist on disk:
    // their rows come from the posted entries alone.
    fs::create_directories(media_ + "/lib");
    store::Library l;
    l.id = "L";
    l.name = "Films";
    l.path = "lib";
    l.excludes = {"Movies/Extras"};
    l.created_at = l.updated_at = kT0;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    tasks_ = std::make_shared<tasks::TaskService>(media_, tasks::TestRepos(S()));
    events_ = std::make_shared<journal::FileEventService>(journal::TestRepos(S()));
    settle_ = std::make_shared<RecordingSettle>();
    // Each reading of the clock is a second later: scans started one after the other are told
    // apart by their creation times, which the store keeps to the second.
    svc_ = ScanService::New(
        scans::TestRepos(S()), tasks_,
        {.media_root = media_, .events = events_, .settle = settle_, .now = [this] {
           return kT0 + std::chrono::seconds(++ticks_);
         }});
  }
  void TearDown() override {
    // Goes first because the service's destructor waits for settle tasks, and its clock reads a
    // member of this fixture. Both the store and the fixture must still be there at that point.
    svc_.reset();
    if (!tmp_.empty()) fs::remove_all(tmp_);
    EngineTest::TearDown();
  }

  store::Task Task(const std::string& id) {
    // The result has two layers: whether the query worked and whether it found a row. Either one
    // missing fails the test without ending it, and the caller gets an empty task to compare
    // instead of dereferencing nothing.
    auto t = S().tasks->GetByID(Ctx(), id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : store::Task{};
  }
  store::Scan Scan(const std::string& id) {
    auto s = S().scans->GetByID(Ctx(), id);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : store::Scan{};
  }
  // The step as held by worker w1.
  void Hold(const std::string& task_id) {
    // Writes the claim straight into the row instead of going through the queue's claiming, so a
    // test decides exactly which step w1 holds. A failed assertion leaves only this helper, not
    // the calling test.
    ASSERT_TRUE(Pool().Exec(
        Ctx(), "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {task_id}));
  }
  // Completes the step as w1, so the step needs a Hold first. A failure carries the fixed text
  // "disk gone", which the failed-walk test expects to find in the scan's message. Settling may
  // still be running when this returns.
  void Finish(const std::string& task_id, bool ok = true, const std::string& result = "") {
    queue::Outcome o;
    o.succeeded = ok;
    o.result = result;
    o.error = ok ? "" : "disk gone";
    auto st = tasks_->Queue().Complete(Ctx(), "w1", task_id, o);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // A started scan whose walk step w1 holds.
  store::Scan Walking(const std::string& folder = "") {
    // A library that is already walking or probing can hand back that same scan, so a test that
    // needs a second scan must first end or cancel the first. The value returned is the scan as it
    // was at its start; Scan(id) reads the present row.
    auto s = svc_->StartFolder(Ctx(), "L", folder);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (!s) return {};
    Hold(s->task_id);
    return *s;
  }
  // Inode 0 means unknown, so a default entry offers no inode to recognise a move by. Tests that
  // must keep files apart pass a size or time of their own, since the defaults make files look
  // alike.
  static ScanEntry Entry(const std::string& rel, int64_t size = 10, int64_t mtime = 1000,
                         uint64_t inode = 0) {
    return ScanEntry{.rel_path = rel, .size = size, .mtime = mtime, .inode = inode};
  }
  std::vector<store::File> LiveFiles() {
    // The limit of 10000 lies well above the largest library built here, 1201 files, so one page
    // holds them all. Retired files are not in the listing.
    auto page = S().files->ListByLibrary(Ctx(), "L", 10000, 0);
    EXPECT_TRUE(page);
    return page ? page->files : std::vector<store::File>{};
  }
  // Event kinds in the order they were journalled, so whole histories can be compared as a list
  // and the last element is the newest event.
  std::vector<std::string> Kinds(const std::string& file_id) {
    std::vector<std::string> out;
    auto rows = Pool().Query(Ctx(), "SELECT kind FROM file_events WHERE file_id = $1 ORDER BY seq",
                             {file_id});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    while ((*rows)->Next()) {
      std::string k;
      EXPECT_TRUE((*rows)->Scan({&k}));
      out.push_back(k);
    }
    return out;
  }
  int64_t Count(const std::string& sql, const kavrin::db::Args& args = {}) {
    // Starts at -1 so that a query that fails cannot pass for a true count of 0.
    int64_t n = -1;
    EXPECT_TRUE(Pool().QueryRow(Ctx(), sql, args)->Scan({&n}));
    return n;
  }
  // Compares for the exact number once the started tasks have ended, so a scan settled twice fails
  // as surely as one never settled.
  bool WaitSettles(size_t n) {
    svc_->WaitSettled();
    return settle_->Calls().size() == n;
  }

  std::string tmp_, media_;
  // Atomic because the clock may be read from several threads at once, as when six starts run side
  // by side.
  std::atomic<int64_t> ticks_{0};
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<journal::FileEventService> events_;
  std::shared_ptr<RecordingSettle> settle_;
  std::shared_ptr<ScanService> svc_;
};

// The library's exclude "Movies/Extras" must reach the worker as "Extras", since the walk begins
// at lib/Movies and paths are relative to that folder. The parameters are compared as parsed JSON,
// so spacing and key order do not matter.
TEST_P(ScansTest, StartSubmitsALightWalkStepWithTheFolderExcludes) {
  auto s = svc_->StartFolder(Ctx(), "L", "Movies");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->state, "pending");
  EXPECT_EQ(s->folder, "Movies");
  store::Task t = Task(s->task_id);
  EXPECT_EQ(t.external_id, "scan:" + s->id);
  EXPECT_EQ(t.step_type, "scan");
  EXPECT_EQ(t.slot_policy, "light");
  EXPECT_EQ(json::parse(t.params), json::parse(R"({"excludes":["Extras"]})"));
  EXPECT_EQ(t.src_path, media_ + "/lib/Movies");
}

TEST_P(ScansTest, StartRefusals) {
  struct Case {
    std::string name, library, folder;
    const base::Sentinel* want;
    std::string message;
  };
  // Each case checks the sentinel, which callers branch on, and the full message, which names the
  // library or folder refused. The last one is a folder below an exclude, not the excluded folder
  // itself.
  const std::vector<Case> cases = {
      {"no library", "", "", &ErrScanNeedsLibrary, "a scan needs a library"},
      {"unknown library", "X", "", &ErrLibraryNotFound, "library not found: X"},
      {"parent", "L", "../x", &ErrFolderNotScannable,
       "the folder cannot be scanned: \"../x\" is outside the library"},
      {"absolute outside", "L", "/etc", &ErrFolderNotScannable,
       "the folder cannot be scanned: \"/etc\" is outside the library"},
      {"inside an exclude", "L", "Movies/Extras/Old", &ErrFolderNotScannable,
       "the folder cannot be scanned: \"Movies/Extras/Old\" is excluded from the library"},
  };
  for (const Case& c : cases) {
    auto s = svc_->StartFolder(Ctx(), c.library, c.folder);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(base::Is(s.error(), *c.want)) << c.name;
    EXPECT_EQ(s.error().Message(), c.message) << c.name;
  }
  // The refusals come before a scan row is written, so none is left behind to block a later start.
  EXPECT_EQ(Count("SELECT count(*) FROM scans"), 0);
}

// "Movies/2020" lies inside the walking "Movies" and is answered with that scan. "TV" lies beside
// it and the empty folder, the whole library, is wider than it; the running walk would not cover
// either, so both are refused.
TEST_P(ScansTest, AWalkingFolderScanCoversItsInsideAndRefusesTheRest) {
  store::Scan movies = Walking("Movies");
  auto inside = svc_->StartFolder(Ctx(), "L", "Movies/2020");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->id, movies.id);
  for (const char* other : {"TV", ""}) {
    auto s = svc_->StartFolder(Ctx(), "L", other);
    ASSERT_FALSE(s) << other;
    EXPECT_TRUE(base::Is(s.error(), ErrScanBusy));
    EXPECT_EQ(s.error().Message(),
              "another scan of this library is walking: a scan of \"Movies\" is running; ask "
              "again when it finishes");
  }
}

TEST_P(ScansTest, ConcurrentWholeLibraryStartsGiveOneScan) {
  std::vector<std::string> ids(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so the ids need no lock.
    threads.emplace_back([&, i] {
      auto s = svc_->StartFolder(Ctx(), "L", "");
      if (s) ids[i] = s->id;
    });
  }
  for (auto& t : threads) t.join();
  // A start that was refused leaves its slot empty and so differs from the winner's id. Should all
  // six fail, the slots would agree, and the count of scans below would give 0 instead of 1.
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Count("SELECT count(*) FROM scans"), 1);
}

// Goes past the service and its library lock to insert a copy that differs only in its id. The
// store itself must hold the rule of one walking scan per library.
TEST_P(ScansTest, TheStoreRefusesASecondWalkingScanOfALibrary) {
  store::Scan a = Walking();
  store::Scan b = a;
  b.id = "other";
  EXPECT_FALSE(S().scans->Insert(Ctx(), b));
}

TEST_P(ScansTest, UnsafeEntriesRefuseTheWholeBatch) {
  store::Scan s = Walking();
  // The explicit lengths keep the zero byte inside the string: "a\0b.mkv" is 7 characters, while
  // the plain literal would end after "a". A good entry goes ahead of the bad one, so a batch
  // written in part would leave a row for ok.mkv.
  for (const std::string& bad :
       {std::string("/etc/passwd"), std::string("../x"), std::string("a/../../b"),
        std::string("a\0b.mkv", 7), std::string(""), std::string("a//b.mkv")}) {
    auto st = svc_->RecordEntries(Ctx(), s.task_id, "w1", {Entry("ok.mkv"), Entry(bad)});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(base::Is(st.error(), ErrUnsafeEntry)) << bad;
  }
  // A sidecar is a name in the film's own folder.
  for (const std::string& bad : {std::string("../../../../etc/passwd"), std::string("sub/a.srt"),
                                 std::string(".."), std::string("a\0.srt", 6), std::string("")}) {
    ScanEntry e = Entry("ok.mkv");
    e.sidecars = std::vector<store::Sidecar>{{"ok.en.srt", 10, 1}, {bad, 10, 1}};
    auto st = svc_->RecordEntries(Ctx(), s.task_id, "w1", {e});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(base::Is(st.error(), ErrUnsafeEntry)) << bad;
  }
  // Eleven batches were refused, six for a path and five for a sidecar name. Neither a file row
  // nor the scan's count may show any trace of them.
  EXPECT_TRUE(LiveFiles().empty());
  EXPECT_EQ(Scan(s.id).file_count, 0);
}

// Ownership is checked even when the batch has nothing to write, so a worker that lost the step
// learns it from an empty post too. A step id that does not exist gives a different error from one
// held by someone else.
TEST_P(ScansTest, EntriesFromAnotherWorkerAreRefusedEvenEmpty) {
  store::Scan s = Walking();
  auto st = svc_->RecordEntries(Ctx(), s.task_id, "w2", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrJobNotOwned));
  auto unknown = svc_->RecordEntries(Ctx(), "nope", "w1", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrTaskNotFound));
}

TEST_P(ScansTest, EntriesBecomeFilesWithEventsAndSidecars) {
  store::Scan s = Walking("Movies");
  // Subscribed before the batch is posted, so its events are already waiting when TryRecv, which
  // takes only what is there, is called.
  auto sub = svc_->SubscribeScan(s.id);
  ScanEntry film = Entry("Film.mkv");
  film.sidecars = std::vector<store::Sidecar>{{"Film.en.srt", 5, 900}};
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), s.task_id, "w1", {film, Entry("a/b.mkv")}));
  auto files = LiveFiles();
  ASSERT_EQ(files.size(), 2u);
  // Entries are relative to the scanned folder and rows to the library: "Film.mkv" in a scan of
  // "Movies" becomes "Movies/Film.mkv".
  EXPECT_EQ(files[0].rel_path, "Movies/Film.mkv");
  ASSERT_TRUE(files[0].sidecars);
  EXPECT_EQ((*files[0].sidecars)[0].name, "Film.en.srt");
  EXPECT_EQ(Kinds(files[0].id), (std::vector<std::string>{"new"}));
  store::Scan now = Scan(s.id);
  EXPECT_EQ(now.state, "running");
  EXPECT_EQ(now.file_count, 2);
  // The detail is the folder of the batch's last entry, a/b.mkv. The file event further down names
  // that same entry with its full library path.
  EXPECT_EQ(now.detail, "Movies/a");
  auto first = sub->TryRecv();
  auto second = sub->TryRecv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->type, kScanProgress);
  EXPECT_EQ(second->type, kScanFile);
  EXPECT_EQ(second->current_path, "Movies/a/b.mkv");

  // Unchanged with sidecars not reported: no event; an empty list where there were some: changed.
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), s.task_id, "w1", {Entry("Film.mkv")}));
  EXPECT_EQ(Kinds(files[0].id).size(), 1u);
  ScanEntry none = Entry("Film.mkv");
  none.sidecars = std::vector<store::Sidecar>{};
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), s.task_id, "w1", {none}));
  EXPECT_EQ(Kinds(files[0].id), (std::vector<std::string>{"new", "changed"}));
}

TEST_P(ScansTest, CompletionRetiresUnseenFilesAndSupersedesTheirOutputs) {
  store::Scan first = Walking();
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), first.task_id, "w1",
                                  {Entry("keep.mkv", 10, 1000), Entry("gone.mkv", 20, 2000)}));
  Finish(first.task_id);
  ASSERT_EQ(Scan(first.id).state, "completed");
  auto gone = S().files->GetByPath(Ctx(), "L", "gone.mkv");
  ASSERT_TRUE(gone && *gone);
  // Attached while the file is still live, so that its retirement by the second walk has an output
  // to supersede.
  store::FileOutput out{.file_id = (*gone)->id,
                        .library_id = "L",
                        .content_version = 1,
                        .operation = "trickplay",
                        .op_version = 1,
                        .output_root = "/o"};
  ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), out));

  // The probes of the first scan are cancelled so that the next one can start.
  for (const std::string& id : {first.id}) svc_->Cancel(Ctx(), id);
  store::Scan second = Walking();
  // While the first scan's probes were still out, the start would hand back that scan, and
  // everything below would examine the wrong one.
  ASSERT_NE(second.id, first.id);
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), second.task_id, "w1", {Entry("keep.mkv", 10, 1000)}));
  Finish(second.task_id);
  auto after = S().files->GetByID(Ctx(), (*gone)->id);
  ASSERT_TRUE(after && *after);
  // Retiring keeps the row, marked as deleted, so the file can still be found by its id. Its
  // output row stays as well, marked as superseded.
  EXPECT_TRUE((*after)->deleted_at);
  EXPECT_EQ(Kinds((*gone)->id), (std::vector<std::string>{"new", "removed"}));
  auto outputs = S().file_outputs->ListByFile(Ctx(), (*gone)->id);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_TRUE((*outputs)[0].superseded_at);
}

// The file goes from A to B with the same size, time and inode 77. During the walk the new path
// gets a row and id of its own; only at the walk's end, when A/x.mkv is known to be unseen, does
// the old row take over the path.
TEST_P(ScansTest, AnInodeMoveKeepsTheOldID) {
  store::Scan first = Walking();
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), first.task_id, "w1", {Entry("A/x.mkv", 10, 1000, 77)}));
  Finish(first.task_id);
  svc_->Cancel(Ctx(), first.id);
  const std::string old_id = LiveFiles().at(0).id;

  store::Scan second = Walking();
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), second.task_id, "w1", {Entry("B/x.mkv", 10, 1000, 77)}));
  auto fresh = S().files->GetByPath(Ctx(), "L", "B/x.mkv");
  ASSERT_TRUE(fresh && *fresh);
  const std::string fresh_id = (*fresh)->id;
  ASSERT_NE(fresh_id, old_id);
  Finish(second.task_id);
  auto files = LiveFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, old_id);
  EXPECT_EQ(files[0].rel_path, "B/x.mkv");
  // Counts retired rows too, which the live listing would hide: the fresh row must be gone, not
  // just marked. Its journal stays and closes with "removed", so a reader that heard of the fresh
  // id learns that it ended.
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 1);
  EXPECT_EQ(Kinds(fresh_id), (std::vector<std::string>{"new", "removed"}));
  EXPECT_EQ(Kinds(old_id), (std::vector<std::string>{"new", "changed"}));
}

// The second walk reports no entries at all. Open/b.mkv is retired for that, but Locked/a.mkv is
// not, because the walk's result names its folder as unreadable and its absence then proves
// nothing.
TEST_P(ScansTest, UnreadableFoldersKeepTheirFiles) {
  store::Scan first = Walking();
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), first.task_id, "w1",
                                  {Entry("Locked/a.mkv"), Entry("Open/b.mkv")}));
  Finish(first.task_id);
  svc_->Cancel(Ctx(), first.id);
  store::Scan second = Walking();
  Finish(second.task_id, true, R"({"file_count":0,"unreadable":["Locked"]})");
  auto files = LiveFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rel_path, "Locked/a.mkv");
}

TEST_P(ScansTest, ProbesGoOutForEveryUnprobedFileAndSettleOnce) {
  store::Scan s = Walking();
  std::vector<ScanEntry> batch;
  for (int i = 0; i < 1201; ++i) {
    batch.push_back(Entry(fmt::format("f{:04}.mkv", i)));
    // Posts batches of 500, 500 and 201; the test for 1200, the last index, sends the remainder.
    if (batch.size() == 500 || i == 1200) {
      ASSERT_TRUE(svc_->RecordEntries(Ctx(), s.task_id, "w1", batch));
      batch.clear();
    }
  }
  Finish(s.task_id);
  store::Scan done = Scan(s.id);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.probe_total, 1201);
  auto group = tasks_->Queue().ListGroup(Ctx(), "rules", "scan:" + s.id);
  ASSERT_TRUE(group);
  std::vector<std::string> probes;
  // The group holds the scan's walk step along with its probes, hence the check of the step type.
  for (const store::Task& t : *group) {
    if (t.step_type != "probe") continue;
    probes.push_back(t.id);
    EXPECT_EQ(t.external_id, "scan:" + s.id + ":probe:" + t.file_id);
    EXPECT_EQ(t.slot_policy, "light");
  }
  ASSERT_EQ(probes.size(), 1201u);
  EXPECT_TRUE(settle_->Calls().empty());
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE "
                          "step_type = 'probe'"));
  // Completions race on four threads, one at a time and several in one call; exactly one sees
  // the count reach the total.
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
  constexpr size_t kChunk = 7;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      // Each thread takes the next seven probes. The chunk at 0 is number 0 and goes one by one,
      // the chunk at 7 is number 1 and goes in one call, and so on in turn. The last chunk starts
      // at 1197 and has only four, which the minimum allows for.
      for (size_t at = next.fetch_add(kChunk); at < probes.size(); at = next.fetch_add(kChunk)) {
        queue::Outcome o;
        o.succeeded = false;
        o.error = "no ffprobe";
        std::vector<std::pair<std::string, queue::Outcome>> many;
        for (size_t i = at; i < std::min(at + kChunk, probes.size()); ++i) {
          if ((at / kChunk) % 2 == 0) {
            (void)tasks_->Queue().Complete(Ctx(), "w1", probes[i], o);
          } else {
            many.emplace_back(probes[i], o);
          }
        }
        if (!many.empty()) (void)tasks_->Queue().CompleteMany(Ctx(), "w1", many);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Failed probes count like successful ones. Otherwise a library with one unreadable film would
  // never reach its total and never settle.
  EXPECT_EQ(Scan(s.id).probe_done, 1201);
  EXPECT_TRUE(WaitSettles(1));
  EXPECT_EQ(settle_->Calls()[0], "L/" + s.id);
}

TEST_P(ScansTest, ProbesCompletedTogetherKeepEachStepsOwnOutcome) {
  store::Scan s = Walking();
  std::vector<ScanEntry> entries;
  for (int i = 0; i < 5; ++i) entries.push_back(Entry(fmt::format("f{}.mkv", i), 10 + i));
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), s.task_id, "w1", entries));
  Finish(s.task_id);
  auto group = tasks_->Queue().ListGroup(Ctx(), "rules", "scan:" + s.id);
  ASSERT_TRUE(group);
  std::map<std::string, store::Task> by_path;  // "f0.mkv" -> its probe step
  for (const store::Task& t : *group) {
    if (t.step_type == "probe") by_path[fs::path(t.src_path).filename().string()] = t;
  }
  ASSERT_EQ(by_path.size(), 5u);
  media::probe::MediaInfo info;
  info.container = "matroska,webm";
  info.duration_s = 10;
  media::probe::Stream video;
  video.kind = "video";
  video.codec = "h264";
  video.width = 320;
  video.height = 180;
  info.streams.push_back(video);
  const std::string good = json{{"media_info", info}}.dump();

  struct Case {
    std::string file;
    std::string holder;  // the worker holding the step
    bool succeeded;
    std::string result;
    bool ok;            // the completion's own answer
    std::string state;  // the step's state afterwards
    bool probed;        // the file carries the probe and its event
  };
  // f2's step succeeds, but its result has no media_info, so the file stays unprobed. f3 is held
  // by w2: w1's completion is refused and the step keeps running, although it carries a good
  // result in the same call.
  const std::vector<Case> cases = {
      {"f0.mkv", "w1", true, good, true, "succeeded", true},
      {"f1.mkv", "w1", false, "", true, "failed", false},
      {"f2.mkv", "w1", true, R"({"size":12})", true, "succeeded", false},
      {"f3.mkv", "w2", true, good, false, "running", false},
      {"f4.mkv", "w1", true, good, true, "succeeded", true},
  };
  std::vector<std::pair<std::string, queue::Outcome>> many;
  for (const Case& c : cases) {
    ASSERT_TRUE(Pool().Exec(Ctx(),
                            "UPDATE tasks SET state = 'running', worker_id = $2 WHERE id = $1",
                            {by_path[c.file].id, c.holder}));
    queue::Outcome o;
    o.succeeded = c.succeeded;
    o.result = c.result;
    o.error = c.succeeded ? "" : "probe: ffprobe exited with status 1";
    many.emplace_back(by_path[c.file].id, o);
  }
  std::vector<base::Status> got = tasks_->Queue().CompleteMany(Ctx(), "w1", many);
  // The answers come back one per step in the order given, which lets the loop below match them to
  // the cases by index.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    EXPECT_EQ(got[i].has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got[i].error(), store::ErrJobNotOwned));
    }
    const store::Task t = Task(by_path[c.file].id);
    EXPECT_EQ(t.state, c.state);
    auto f = S().files->GetByID(Ctx(), t.file_id);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->video_codec, c.probed ? "h264" : "");
    EXPECT_EQ((*f)->width, c.probed ? 320 : 0);
    EXPECT_EQ((*f)->signature.empty(), !c.probed);
    const std::vector<std::string> kinds = Kinds(t.file_id);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "probed"), c.probed ? 1 : 0);
  }
  // The four steps this worker held are counted on the scan; the other worker's is not.
  EXPECT_EQ(Scan(s.id).probe_done, 4);
}

// A probe result as a probe step returns it: one H.264 picture.
std::string GoodProbe() {
  media::probe::MediaInfo info;
  info.container = "matroska,webm";
  info.duration_s = 10;
  media::probe::Stream video;
  video.kind = "video";
  video.codec = "h264";
  video.width = 320;
  video.height = 180;
  info.streams.push_back(video);
  return json{{"media_info", info}}.dump();
}

// A coordinator stopped after a probe's end was committed and before its follower stored the
// result: the scan is finished from its steps at the next start, when its library is scanned
// again, or when its last probe ends; a scan still probing is handed back as it is.
TEST_P(ScansTest, ProbesWhoseFollowerNeverRanAreStoredCountedAndSettled) {
  // The failure text says that the source file is not there. Such a file is retired, while other
  // probe failures only leave a file unprobed.
  const std::string missing =
      "open source: /m/lib/f1.mkv: No such file or directory (probe: ffprobe exited with status "
      "1)";
  struct Case {
    std::string name;
    std::string then;  // "start", "scan", "last probe", "still probing"
  };
  const std::vector<Case> cases = {
      {"the next start", "start"},
      {"a scan of the library", "scan"},
      {"the last probe's end", "last probe"},
      {"a scan while probes are out", "still probing"},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    // Each case's files in a folder of their own.
    const std::string dir = "c" + std::to_string(ci) + "/";
    const int64_t probed_before = Count("SELECT count(*) FROM file_events WHERE kind = 'probed'");
    const size_t settled = settle_->Calls().size();
    store::Scan s = Walking();
    // Cases share one library, and a later case's walk retires the earlier files. f0 is (10, 1000)
    // in the first case and (10, 1001) in the second, so no two cases share both size and time and
    // none is taken for a move.
    ASSERT_TRUE(svc_->RecordEntries(
        Ctx(), s.task_id, "w1",
        {Entry(dir + "f0.mkv", 10, 1000 + ci), Entry(dir + "f1.mkv", 11, 1000 + ci),
         Entry(dir + "f2.mkv", 12, 1000 + ci)}));
    Finish(s.task_id);
    ASSERT_EQ(Scan(s.id).probe_total, 3);
    auto group = tasks_->Queue().ListGroup(Ctx(), "rules", "scan:" + s.id);
    ASSERT_TRUE(group);
    std::map<std::string, store::Task> by_path;
    for (const store::Task& t : *group) {
      if (t.step_type == "probe") by_path[fs::path(t.src_path).filename().string()] = t;
    }
    ASSERT_EQ(by_path.size(), 3u);
    // A queue that no scan follows: its completions are committed and nothing follows them.
    tasks::TaskService stopped(media_, tasks::TestRepos(S()));
    // The queue passed in decides what happens after the commit: with the stopped one nothing
    // follows, with the fixture's own the scan service hears of the end.
    auto end = [&](queue::Queue& q, const std::string& file, bool ok) {
      Hold(by_path[file].id);
      queue::Outcome o;
      o.succeeded = ok;
      o.result = ok ? GoodProbe() : "";
      o.error = ok ? "" : missing;
      ASSERT_TRUE(q.Complete(Ctx(), "w1", by_path[file].id, o));
    };
    end(stopped.Queue(), "f0.mkv", true);
    end(stopped.Queue(), "f1.mkv", false);
    if (c.then != "still probing" && c.then != "last probe") end(stopped.Queue(), "f2.mkv", true);
    // Two or three steps have ended by now, yet the count is still 0, which shows that no follower
    // ran.
    EXPECT_EQ(Scan(s.id).probe_done, 0);

    if (c.then == "start") {
      svc_->Resume(Ctx());
    } else if (c.then == "last probe") {
      // Its follower counts one step, finds no probe still out and counts the scan again from its
      // steps. That gives 3 instead of 1, together with the two results that were missed.
      end(tasks_->Queue(), "f2.mkv", true);
    } else {
      auto again = svc_->StartFolder(Ctx(), "L", "");
      ASSERT_TRUE(again) << again.error().Message();
      if (c.then == "still probing") {
        EXPECT_EQ(again->id, s.id);
        svc_->WaitSettled();
        EXPECT_EQ(settle_->Calls().size(), settled);
        EXPECT_EQ(Scan(s.id).probe_done, 0);
        // Its last probe then settles it, with the two results it missed.
        end(tasks_->Queue(), "f2.mkv", true);
      } else {
        EXPECT_NE(again->id, s.id);
      }
      // Without the cancellation this scan would still be walking, and the next case's Walking
      // would be handed it instead of a scan of its own.
      if (again->id != s.id) {
        // The new scan's walk ends with nothing seen and retires nothing of the old one's.
        ASSERT_TRUE(svc_->Cancel(Ctx(), again->id));
      }
    }
    svc_->WaitSettled();
    EXPECT_EQ(Scan(s.id).probe_done, 3);
    ASSERT_EQ(settle_->Calls().size(), settled + 1);
    EXPECT_EQ(settle_->Calls().back(), "L/" + s.id);
    for (const std::string& file : {"f0.mkv", "f2.mkv"}) {
      auto f = S().files->GetByPath(Ctx(), "L", dir + file);
      ASSERT_TRUE(f && *f) << file;
      EXPECT_EQ((*f)->video_codec, "h264") << file;
      EXPECT_FALSE((*f)->deleted_at) << file;
      EXPECT_EQ(Kinds((*f)->id), (std::vector<std::string>{"new", "probed"})) << file;
    }
    // The file its probe found missing leaves the library, told as removed.
    auto gone = S().files->GetByPath(Ctx(), "L", dir + "f1.mkv");
    // The lookup by path finds retired rows as well, so the deletion mark has to be checked
    // separately.
    ASSERT_TRUE(gone && *gone);
    EXPECT_TRUE((*gone)->deleted_at);
    EXPECT_EQ(Kinds((*gone)->id), (std::vector<std::string>{"new", "removed"}));
    // Nothing more happens at a later start.
    svc_->Resume(Ctx());
    svc_->WaitSettled();
    EXPECT_EQ(settle_->Calls().size(), settled + 1);
    EXPECT_EQ(Count("SELECT count(*) FROM file_events WHERE kind = 'probed'"), probed_before + 2);
  }
}

// Two scans of the library overlap: a probe result of the first lands after the second walk
// has seen the file, after a walk retired it, or after a walk saw it change. Only the probe's
// own columns are written, and only onto the row that was probed.
TEST_P(ScansTest, ALateProbeWritesOnlyItsColumnsOntoTheRowItProbed) {
  struct Case {
    std::string name;
    std::string meanwhile;  // "seen", "retired", "changed"
    bool stored;
  };
  const std::vector<Case> cases = {
      {"a second walk took the file into its scan", "seen", true},
      {"a walk that did not see the file retired it", "retired", false},
      {"a walk saw the file change", "changed", false},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    const std::string folder = "c" + std::to_string(ci);
    const std::string a = folder + "/a.mkv";
    // A size of its own: files of other cases are not taken for this one moved.
    const int64_t size = 100 + static_cast<int64_t>(ci);
    store::Scan first = Walking();
    ASSERT_TRUE(svc_->RecordEntries(Ctx(), first.task_id, "w1", {Entry(a, size)}));
    Finish(first.task_id);
    auto group = tasks_->Queue().ListGroup(Ctx(), "rules", "scan:" + first.id);
    ASSERT_TRUE(group);
    std::string probe;
    for (const store::Task& t : *group) {
      if (t.step_type == "probe") probe = t.id;
    }
    ASSERT_FALSE(probe.empty());
    Hold(probe);

    // A scan of the file's folder while the whole library's probes are out.
    store::Scan second = Walking(folder);
    // A scan of one folder may start while the whole library's probes are out. A start for the
    // whole library would be given the probing scan instead.
    ASSERT_NE(second.id, first.id);
    if (c.meanwhile == "seen") {
      ASSERT_TRUE(svc_->RecordEntries(Ctx(), second.task_id, "w1", {Entry("a.mkv", size)}));
    } else if (c.meanwhile == "changed") {
      ASSERT_TRUE(
          svc_->RecordEntries(Ctx(), second.task_id, "w1", {Entry("a.mkv", size + 50, 2000)}));
    }
    // A walk that ends with nothing reported retires the file before its probe result arrives. In
    // the other two cases the result lands between the second walk's entries and its end.
    if (c.meanwhile == "retired") Finish(second.task_id);

    Finish(probe, true, GoodProbe());
    if (c.meanwhile != "retired") Finish(second.task_id);
    svc_->WaitSettled();

    auto f = S().files->GetByPath(Ctx(), "L", a);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->video_codec.empty(), !c.stored);
    EXPECT_EQ((*f)->deleted_at.has_value(), c.meanwhile == "retired");
    const std::vector<std::string> kinds = Kinds((*f)->id);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "probed"), c.stored ? 1 : 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "removed"), c.meanwhile == "retired" ? 1 : 0);
    if (c.meanwhile == "changed") {
      EXPECT_EQ((*f)->size, size + 50);
    } else {
      EXPECT_EQ((*f)->size, size);
    }
    // The late result must not carry the first scan's id back onto the row, which the second walk
    // has already taken over.
    if (c.meanwhile != "retired") EXPECT_EQ((*f)->scan_id, second.id);
  }
}

// With no files there is no probe step whose end could start the settling, so the end of the walk
// has to do it.
TEST_P(ScansTest, NothingToProbeSettlesAtOnce) {
  store::Scan s = Walking();
  Finish(s.task_id);
  EXPECT_TRUE(WaitSettles(1));
}

TEST_P(ScansTest, AFailedFolderWalkNamesTheFolder) {
  store::Scan s = Walking("Movies");
  auto sub = svc_->SubscribeScan(s.id);
  Finish(s.task_id, false);
  store::Scan failed = Scan(s.id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error_msg, "folder \"Movies\" could not be read: disk gone");
  auto e = sub->TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, kScanError);
  // The error is the last thing a follower of the scan hears; the stream is closed after it.
  EXPECT_TRUE(sub->Closed());
}

TEST_P(ScansTest, AnAdoptedPriorBringsItsIDVersionAndOutputs) {
  // Set before the entries are posted, because the adopted output takes its root from the library
  // and not from the prior.
  ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), "L", "/out"));
  store::Scan s = Walking();
  const std::string prior_id = "0a1b2c3d-0000-4000-8000-00000000abcd";
  ScanEntry e = Entry("Film.mkv");
  e.prior = catalogue::Prior{.id = prior_id,
                             .library_id = "L",
                             .content_version = 3,
                             .signature = "sig",
                             .outputs = {{"trickplay", 1, 1234}}};
  ScanEntry upper = Entry("Other.mkv");
  // This prior has upper-case letters in its id and no library id. The entry is still accepted,
  // but its file gets an id of its own instead of the prior's.
  upper.prior =
      catalogue::Prior{.id = "0A1B2C3D-0000-4000-8000-00000000ABCE", .content_version = 2};
  ASSERT_TRUE(svc_->RecordEntries(Ctx(), s.task_id, "w1", {e, upper}));
  auto f = S().files->GetByPath(Ctx(), "L", "Film.mkv");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->id, prior_id);
  EXPECT_EQ((*f)->content_version, 3);
  auto outputs = S().file_outputs->ListByFile(Ctx(), prior_id);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].content_version, 3);
  EXPECT_EQ((*outputs)[0].output_root, "/out");
  EXPECT_EQ((*outputs)[0].task_id, "");
  EXPECT_FALSE((*outputs)[0].superseded_at);
  auto other = S().files->GetByPath(Ctx(), "L", "Other.mkv");
  ASSERT_TRUE(other && *other);
  EXPECT_NE((*other)->id, upper.prior->id);
}

TEST_P(ScansTest, TheActiveOrLatestScanCannotBeDeleted) {
  store::Scan first = Walking();
  EXPECT_TRUE(base::Is(svc_->Delete(Ctx(), first.id).error(), ErrScanInUse));
  Finish(first.task_id);
  // An empty walk settles at once. After the wait the scan is no longer active, so the second
  // refusal rests only on its being the latest completed one.
  EXPECT_TRUE(WaitSettles(1));
  EXPECT_TRUE(base::Is(svc_->Delete(Ctx(), first.id).error(), ErrScanInUse));
  store::Scan second = Walking();
  Finish(second.task_id);
  // Once a newer scan has completed, the first is no longer the latest and may go.
  EXPECT_TRUE(svc_->Delete(Ctx(), first.id));
  EXPECT_FALSE(S().scans->GetByID(Ctx(), first.id).value());
}

// ---- probe results on real media ----

class ProbeTest : public ScansTest {
 protected:
  // Makes the file with ffmpeg and gives its probe result as a probe step returns it.
  json Make(const std::string& name, const std::vector<std::string>& codec_args,
            const std::string& title = "") {
    const std::string path = media_ + "/lib/" + name;
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=1280x720:rate=25:duration=5",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:duration=5"};
    // ffmpeg applies options to the file named after them, so the codec arguments have to come
    // after both inputs. The title changes only the container's tags and leaves the streams as
    // they are.
    for (const auto& a : codec_args) args.push_back(a);
    args.insert(args.end(), {"-c:a", "aac", "-metadata", "title=" + title});
    auto run = media::testfilms::RunKept(Ctx(), args, path);
    EXPECT_TRUE(run) << (run ? "" : run.error().Message());
    auto info = media::probe::Probe(Ctx(), "ffprobe", path);
    EXPECT_TRUE(info) << (info ? "" : info.error().Message());
    return json{{"media_info", info ? *info : media::probe::MediaInfo{}}};
  }
  // One scan that sees the file and probes it with the result.
  void ScanAndProbe(const std::string& rel, int64_t size, int64_t mtime, const json& result) {
    store::Scan s = Walking();
    // Size and time are the caller's numbers, not the file's own. They must differ from the last
    // round's for the walk to see a change and send the file to be probed again.
    ASSERT_TRUE(svc_->RecordEntries(Ctx(), s.task_id, "w1", {Entry(rel, size, mtime)}));
    Finish(s.task_id);
    auto group = tasks_->Queue().ListGroup(Ctx(), "rules", "scan:" + s.id);
    ASSERT_TRUE(group);
    for (const store::Task& t : *group) {
      if (t.step_type != "probe") continue;
      Hold(t.id);
      Finish(t.id, true, result.dump());
    }
    svc_->WaitSettled();
  }
};

TEST_P(ProbeTest, ContentVersionsFollowTheStreamSignature) {
  json h264 = Make("film.mkv", {"-c:v", "libx264", "-preset", "ultrafast"}, "one");
  ScanAndProbe("film.mkv", 100, 1000, h264);
  store::File f = LiveFiles().at(0);
  EXPECT_EQ(f.container, h264["media_info"]["container"]);
  EXPECT_EQ(f.video_codec, "h264");
  EXPECT_EQ(f.audio_codec, "aac");
  EXPECT_EQ(f.width, 1280);
  EXPECT_EQ(f.height, 720);
  EXPECT_EQ(f.content_version, 1);
  auto info = h264["media_info"].get<media::probe::MediaInfo>();
  // Builds the signature's text separately from the service, so that a change of format is
  // noticed. Such a change would make files with the same streams look different from their stored
  // signatures.
  std::string text =
      fmt::format("duration={:.1f};streams={};", info.duration_s, info.streams.size());
  for (const auto& s : info.streams) {
    text += fmt::format("{}/{}/{}x{}/{}/{}/{};", s.kind, s.codec, s.width, s.height, s.channels,
                        s.sample_rate, s.language);
  }
  EXPECT_EQ(f.signature, base::Sha256Hex(text));
  ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), {.file_id = f.id,
                                               .library_id = "L",
                                               .content_version = 1,
                                               .operation = "trickplay",
                                               .op_version = 1,
                                               .output_root = "/o"}));

  // Only the tags changed: same streams, same version, outputs kept.
  json retagged = Make("film.mkv", {"-c:v", "libx264", "-preset", "ultrafast"}, "two");
  ScanAndProbe("film.mkv", 101, 1001, retagged);
  f = LiveFiles().at(0);
  EXPECT_EQ(f.content_version, 1);
  EXPECT_FALSE(S().file_outputs->ListByFile(Ctx(), f.id).value()[0].superseded_at);

  json hevc = Make("film.mkv",
                   {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"});
  ScanAndProbe("film.mkv", 102, 1002, hevc);
  // The film was posted as (100, 1000), (101, 1001) and (102, 1002), so each round probes it anew.
  // The version still goes 1, 1, 2, because only the third round changes the streams, from H.264
  // to HEVC.
  f = LiveFiles().at(0);
  EXPECT_EQ(f.video_codec, "hevc");
  EXPECT_EQ(f.content_version, 2);
  EXPECT_TRUE(S().file_outputs->ListByFile(Ctx(), f.id).value()[0].superseded_at);
  EXPECT_EQ(Kinds(f.id).back(), "probed");
}

// 5400.04 and 5400.02 both become 5400.0, while 5400.06 becomes 5400.1. The value is rounded, not
// compared within a tolerance: durations only 0.02 s apart can differ when they fall on either
// side of a rounding step.
TEST(StreamSignature, RoundsTheDurationToOneDecimal) {
  media::probe::MediaInfo a, b, c;
  a.duration_s = 5400.04;
  b.duration_s = 5400.02;
  c.duration_s = 5400.06;
  EXPECT_EQ(StreamSignature(a), StreamSignature(b));
  EXPECT_NE(StreamSignature(a), StreamSignature(c));
  EXPECT_EQ(StreamSignature(a), base::Sha256Hex("duration=5400.0;streams=0;"));
}

TEST(ScanStepIDs, Recognises) {
  struct Case {
    std::string ext, type;
    std::optional<StepIDs> want;
  };
  // The id's form and the step type must agree: a probe's id on a walk step gives none, and so
  // does the reverse. "scan:" with nothing after it is not a scan either.
  const std::vector<Case> cases = {
      {"scan:S", "scan", StepIDs{"S", ""}},     {"scan:S:probe:F", "probe", StepIDs{"S", "F"}},
      {"scan:S:probe:F", "scan", std::nullopt}, {"scan:S", "probe", std::nullopt},
      {"scan:", "scan", std::nullopt},          {"run/1/x", "scan", std::nullopt},
  };
  for (const Case& c : cases) {
    store::Task t;
    t.external_id = c.ext;
    t.step_type = c.type;
    auto got = ScanStepIDs(t);
    // Ends the test on a mismatch, so that the expected value is read below only when there is
    // one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.ext << " " << c.type;
    if (got) {
      EXPECT_EQ(got->scan_id, c.want->scan_id);
      EXPECT_EQ(got->file_id, c.want->file_id);
    }
  }
}

// Parameterised tests run only for suites that are instantiated, so each fixture needs its own
// line. ProbeTest inherits the helpers of ScansTest but not its tests, which are not run a second
// time.
SALVERIN_STORE_ENGINES(ScansTest);
SALVERIN_STORE_ENGINES(ProbeTest);

}  // namespace
}  // namespace salverin::api::scans
