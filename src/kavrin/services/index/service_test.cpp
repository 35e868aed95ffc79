#include "kavrin/services/index/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "database/db/open.h"
#include "database/db/testing.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/workers/testing.h"

namespace kavrin::index {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using nlohmann::json;
using namespace std::chrono_literals;

// Creates missing parent folders and writes exactly size bytes, replacing an existing file. The
// size matters because walks report it: the rename test tells files apart by it, and the probe
// test expects the default of 10 back.
void Touch(const fs::path& p, size_t size = 10) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'x');
}

// A stand-in media worker: /scan walks the real folder it is asked for; /probe and /keyframes
// answer from scripts and count the requests in flight.
class StandIn {
 public:
  // The handlers capture this and run on other threads than the test, so the object must stay in
  // place while the fleet can still call it, and what they share is atomic or taken under mu_.
  StandIn() {
    router_.Get("/scan", [this](http::ResponseWriter& w, http::Request& r) { Scan(w, r); });
    router_.Get("/probe", [this](http::ResponseWriter& w, http::Request& r) {
      std::string path = r.url.Query().Get("path");
      // The increment returns the count including this request, so two overlapping probes see 1
      // and 2 and the maximum becomes 2.
      int now = ++in_flight_;
      {
        std::lock_guard l(mu_);
        max_in_flight_ = std::max(max_in_flight_, now);
        probes_.push_back(path);
      }
      // Holding the request open for 20 ms makes parallel probes overlap, otherwise the recorded
      // maximum could stay at 1 whatever the concurrency.
      std::this_thread::sleep_for(20ms);
      --in_flight_;
      // The error text of this reply is what the probe pass is expected to store as the row's
      // probe_error.
      if (path.ends_with("bad.mkv")) return http::WriteJSON(w, 422, {{"error", "ffprobe: junk"}});
      if (path.ends_with(".mp4")) {
        // With this container and these codecs the service is expected to mark the file "direct"
        // and ask for no keyframes.
        return http::WriteJSON(w, 200,
                               {{"container", "mp4"},
                                {"duration_s", 10},
                                {"streams",
                                 {{{"index", 0},
                                   {"kind", "video"},
                                   {"codec", "h264"},
                                   {"pix_fmt", "yuv420p"},
                                   {"profile", "High"}},
                                  {{"index", 1}, {"kind", "audio"}, {"codec", "aac"}}}}});
      }
      // The reply carries no file size, which lets the probe test check that the row's own size is
      // filled in.
      http::WriteJSON(w, 200,
                      {{"container", "mkv"},
                       {"duration_s", 10},
                       {"streams", {{{"index", 0}, {"kind", "video"}, {"codec", "hevc"}}}}});
    });
    router_.Get("/keyframes", [this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard l(mu_);
        keyframes_.push_back(r.url.Query().Get("path"));
      }
      // These two times must come back unchanged as the row's keyframes, {0, 4}.
      http::WriteJSON(w, 200, {{"keyframes", {0.0, 4.0}}, {"source", "mkv-cues"}});
    });
  }

  http::Handler Handler() { return router_.AsHandler(); }

  // Scripted scan replies, used in order before real walks: "cut" ends the stream after one
  // line without its end line, "error" sends {"error":"x"}, "slow" walks after 300 ms.
  std::vector<std::string> script;
  // Files every walk reports besides the real ones, though they are not there.
  std::vector<std::string> phantoms;
  // Counts every walk request, scripted or not, so a test can tell a retried walk from one that
  // was given up at once. It is atomic because handlers raise it while tests read and reset it.
  std::atomic<int> scans{0};

  // Returns a copy made under the lock, since a handler may append while the caller looks at the
  // result.
  std::vector<std::string> Probes() {
    std::lock_guard l(mu_);
    return probes_;
  }
  std::vector<std::string> KeyframeRequests() {
    std::lock_guard l(mu_);
    return keyframes_;
  }
  int MaxInFlight() {
    std::lock_guard l(mu_);
    return max_in_flight_;
  }

 private:
  // Answers one walk as newline-delimited JSON: a line per file, then an end line with the count.
  // A scripted mode is used up by one request, so four "cut" entries spoil four walks and the
  // fifth is real.
  void Scan(http::ResponseWriter& w, http::Request& r) {
    ++scans;
    std::string mode;
    {
      std::lock_guard l(mu_);
      if (!script.empty()) {
        mode = script.front();
        script.erase(script.begin());
      }
    }
    fs::path root = r.url.Query().Get("path");
    if (mode == "slow") {
      std::this_thread::sleep_for(300ms);
      // Clearing the mode sends a slow walk through the same folder check and listing as an
      // unscripted one.
      mode.clear();
    }
    // A missing folder is refused before any stream starts. The tests expect this error text in
    // the pass error and in the library's scan_error.
    if (mode.empty() && !fs::is_directory(root)) {
      return http::WriteJSON(w, 404, {{"error", "folder not found"}});
    }
    w.Headers().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    // The status is 200 and the line is valid, so the absent end line is the one sign that the
    // stream was cut short. The service is expected to retry this.
    if (mode == "cut") {
      (void)w.Write(R"({"path":"a.mkv","size":1})"
                    "\n");
      return;
    }
    // Here the worker itself reports a failure inside the stream, which the service is expected to
    // take as final, without a retry.
    if (mode == "error") {
      (void)w.Write(R"({"error":"x"})"
                    "\n");
      return;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    // Directory iteration has no defined order; sorting makes the reported order the same on each
    // run.
    std::sort(files.begin(), files.end());
    std::vector<std::string> rels;
    for (const auto& f : files) rels.push_back(fs::relative(f, root).string());
    std::vector<std::string> extra;
    {
      std::lock_guard l(mu_);
      extra = phantoms;
    }
    // The phantoms join the list before the end line is written, so its count covers them and the
    // walk looks complete.
    rels.insert(rels.end(), extra.begin(), extra.end());
    for (const auto& rel : rels) {
      // With an error code, file_size does not throw for a phantom; the size is then reported as
      // 1. The modification time is the same constant for each file, so of the reported values it
      // is path and size that distinguish files.
      std::error_code ec;
      auto size = fs::file_size(root / rel, ec);
      (void)w.Write(
          json{{"path", rel}, {"size", ec ? 1 : size}, {"mtime", "2024-05-01T10:00:00Z"}}.dump() +
          "\n");
    }
    (void)w.Write(json{{"end", true}, {"count", rels.size()}}.dump() + "\n");
  }

  http::Router router_;
  // Guards the recorded requests and the maximum; Scan also holds it while it takes a script entry
  // or copies the phantoms.
  std::mutex mu_;
  std::atomic<int> in_flight_{0};
  int max_in_flight_ = 0;
  std::vector<std::string> probes_, keyframes_;
};

// The parameter is the database engine. Members are destroyed in reverse order, so the fleet goes
// before the worker whose handlers it calls, and a service made inside a test goes before all of
// them.
class IndexTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // The order matters: the schema must exist before the settings are loaded through the
  // repositories. If no database can be had for the engine, the test is skipped with the reason
  // given.
  void SetUp() override {
    std::string skip;
    db_ = db::TestDatabase::New(GetParam(), &skip);
    if (!db_) GTEST_SKIP() << skip;
    ASSERT_TRUE(db::Migrate(ctx_, db_->Address(), store::Migrations()));
    store_ = std::make_unique<store::testing::Repos>(&db_->GetPool());
    settings_ = std::make_unique<settings::Service>(&store_->settings, settings::Defaults(6h));
    ASSERT_TRUE(settings_->Load(ctx_));
    // The process id keeps parallel test processes apart and the counter keeps the tests within
    // one process apart.
    root_ = fs::temp_directory_path() /
            ("kavrin-index-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
    ASSERT_TRUE(fleet_.Ok());
  }
  void TearDown() override {
    // root_ is still empty when SetUp skipped or stopped before choosing a folder, and then there
    // is nothing to delete.
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Connect() { ASSERT_TRUE(fleet_.Add("w1", worker_.Handler())); }

  std::unique_ptr<Service> NewService(ServiceOptions opts = {}) {
    // The default sleep returns at once, so retries cost no real time; it returns false when the
    // context has ended, like a wait that was interrupted. A test that wants to watch the waits
    // passes its own.
    if (!opts.sleep) opts.sleep = [](const base::Context& c, base::Duration) { return !c.Done(); };
    return std::make_unique<Service>(Repos{store_->files, store_->libraries}, fleet_.SharedHub(),
                                     settings_.get(), &progress_, opts);
  }

  // Makes the folder on disk as well as the library row. Tests of a missing folder therefore
  // delete it again after this call.
  store::Library AddLibrary(const std::string& name, const std::string& kind = "movies") {
    fs::create_directories(root_ / name);
    auto lib = store_->libraries.CreateLibrary(ctx_, name, kind, (root_ / name).string(), {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    return *lib;
  }

  // Rows as "file_key|kind|extra|parent|thumb|retired".
  std::vector<std::string> Rows(const store::Library& lib) {
    // Reads the rows of all libraries in key order. The library's own prefixes are cut off, so key
    // "<id>:Heat (1995).mkv" gives "Heat (1995).mkv|movie|||"; a row of another library would keep
    // its prefix and fail the comparison.
    std::vector<std::string> out;
    auto rows = db_->GetPool().Query(
        ctx_,
        "select file_key, kind, coalesce(extra_category, ''), coalesce(parent_folder, ''), "
        "coalesce(thumb_path, ''), retired_at is not null from media_files order by file_key");
    EXPECT_TRUE(rows);
    std::string prefix = lib.id + ":";
    std::string dir = lib.path + "/";
    while ((*rows)->Next()) {
      std::string key, kind, extra, parent, thumb;
      bool retired = false;
      EXPECT_TRUE((*rows)->Scan({&key, &kind, &extra, &parent, &thumb, &retired}));
      // Removes the prefix only where it is present, so null columns, read as empty strings, pass
      // through. The parent is cut without the trailing slash and keeps a leading one, as in
      // "/Heat (1995)", while the thumbnail path loses it.
      auto strip = [&](std::string s, const std::string& p) {
        return s.starts_with(p) ? s.substr(p.size()) : s;
      };
      out.push_back(strip(key, prefix) + "|" + kind + "|" + extra + "|" + strip(parent, lib.path) +
                    "|" + strip(thumb, dir) + (retired ? "|retired" : ""));
    }
    return out;
  }

  // Shared by all fixture objects, since gtest builds a new one for each test.
  static inline int counter = 0;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<db::TestDatabase> db_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<settings::Service> settings_;
  progress::Tracker progress_;
  fs::path root_;
  StandIn worker_;
  workers::testing::Fleet fleet_;
};

TEST_P(IndexTest, WalkRecordsFilmsExtrasThumbnailsAndSidecars) {
  auto lib = AddLibrary("movies");
  fs::path heat = root_ / "movies" / "Heat (1995)";
  // Two of the six files should become rows. The -thumb image should win over the plain one, the
  // .srt becomes a subtitle of the film, and the video under Sample is left out.
  for (auto name : {"Heat (1995).mkv", "Heat (1995).jpg", "Heat (1995)-thumb.jpg",
                    "Heat (1995).en.srt", "Featurettes/Making of.mkv", "Sample/x.mkv"}) {
    Touch(heat / name);
  }
  Connect();
  auto svc = NewService();
  auto r = svc->Sync(ctx_, true, {});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_EQ(r.scanned, 1);
  EXPECT_EQ(Rows(lib), (std::vector<std::string>{
                           "Heat (1995)/Featurettes/Making of.mkv|extra|Featurettes|/Heat (1995)|",
                           "Heat (1995)/Heat (1995).mkv|movie|||Heat (1995)/Heat (1995)-thumb.jpg",
                       }));
  auto film = store_->libraries.ListLibraries(ctx_);
  ASSERT_TRUE(film);
  EXPECT_EQ((*film)[0].file_count, 2);
  EXPECT_TRUE((*film)[0].scanned_at);
  auto run = store_->files.LastIndexRun(ctx_);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, "done");
  // Images and the subtitle file do not count as seen: the figure matches the two video rows.
  EXPECT_EQ((*run)->files_seen, 2);
  EXPECT_EQ((*run)->files_added, 2);

  auto id = db_->GetPool().QueryRow(ctx_, "select id::text from media_files where kind = 'movie'");
  std::string file_id;
  ASSERT_TRUE(id->Scan({&file_id}));
  auto subs = store::SubtitlesFrom(ctx_, db_->GetPool(), file_id, "local");
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].ref, "Heat (1995).en.srt");
  EXPECT_EQ((*subs)[0].language, "en");

  // A deleted video and a deleted sidecar: only that row retires, the subtitle goes.
  fs::remove(heat / "Featurettes/Making of.mkv");
  fs::remove(heat / "Heat (1995).en.srt");
  r = svc->Sync(ctx_, true, {});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  // Rows are ordered by key and "Featurettes" sorts before "Heat", so rows[0] is the deleted extra
  // and rows[1] the film that stays.
  auto rows = Rows(lib);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].ends_with("|retired")) << rows[0];
  EXPECT_FALSE(rows[1].ends_with("|retired")) << rows[1];
  run = store_->files.LastIndexRun(ctx_);
  EXPECT_EQ((*run)->files_seen, 1);
  EXPECT_EQ((*run)->files_added, 0);
  EXPECT_EQ((*run)->files_retired, 1);
  subs = store::SubtitlesFrom(ctx_, db_->GetPool(), file_id, "local");
  EXPECT_TRUE(subs->empty());
}

// A worker cannot add files through its walk: one the server sees is not there, or one in a
// folder the worker was not given, makes no row; the real ones do.
TEST_P(IndexTest, FilesAWorkerReportsMakeRowsOnlyWhereTheyAre) {
  auto lib = AddLibrary("movies");
  Touch(root_ / "movies" / "Heat (1995)" / "Heat (1995).mkv");
  worker_.phantoms = {"Ghost (1990)/Ghost (1990).mkv"};
  Connect();
  struct Case {
    std::string name;
    std::string media_root;                         // where the server sees the folders
    std::optional<std::vector<std::string>> roots;  // what the worker may read
    std::vector<std::string> want;
  } cases[] = {
      {"the server sees the folder", "/", std::nullopt, {"Heat (1995)/Heat (1995).mkv|movie|||"}},
      {"the server does not see it: the worker's word",
       "",
       std::nullopt,
       {"Ghost (1990)/Ghost (1990).mkv|movie|||", "Heat (1995)/Heat (1995).mkv|movie|||"}},
      {"a folder the worker was not given",
       "",
       std::vector<std::string>{root_.string() + "/tv"},
       {}},
  };
  // The cases share one library, so its rows are deleted first; otherwise the files of one case
  // would show up as retired or known in the next.
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->GetPool().Exec(ctx_, "delete from media_files", {})) << c.name;
    // In the last case the worker may read the sibling folder "tv" alone. Even the real film then
    // makes no row, yet the pass is expected to succeed.
    fleet_.Hub().SetRoots("w1", c.roots);
    auto svc = NewService({.media_root = c.media_root});
    auto r = svc->Sync(ctx_, true, {});
    ASSERT_TRUE(r.err) << c.name << ": " << r.err.error().Message();
    EXPECT_EQ(Rows(lib), c.want) << c.name;
  }
}

TEST_P(IndexTest, ARenamedFileKeepsItsRow) {
  auto lib = AddLibrary("movies");
  const fs::path dir = root_ / "movies";
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Each name, its size and whether its modification time is shared with another file.
  struct File {
    std::string name;
    size_t size;
    bool shared_time;
  };
  // Sizes 11, 12 and 13 each belong to one file, so a rename can be traced by size. The twins
  // share 14, which leaves two candidates for each of their new names.
  const File files[] = {{"Alien (1979).mkv", 11, false},
                        {"Heat (1995)/Heat (1995).mkv", 12, false},
                        {"Jaws (1975).mkv", 13, false},
                        {"Twin One (2001).mkv", 14, true},
                        {"Twin Two (2002).mkv", 14, true}};
  for (const File& f : files) {
    Touch(dir / f.name, f.size);
    fs::last_write_time(dir / f.name, f.shared_time ? when : when + std::chrono::seconds(f.size));
  }
  Connect();
  auto svc = NewService();
  ASSERT_TRUE(svc->Sync(ctx_, true, {}).err);
  // Marks all rows as matched so that the second pass shows which renames keep the match and which
  // set it back to pending.
  ASSERT_TRUE(db_->GetPool().Exec(ctx_, "update media_files set match_status = 'matched'"));
  auto ids = [&] {
    std::map<std::string, std::string> out;  // path in the library -> "id|status[|retired]"
    auto rows = db_->GetPool().Query(
        ctx_, "select path, id::text, match_status, retired_at is not null from media_files");
    EXPECT_TRUE(rows);
    while ((*rows)->Next()) {
      std::string path, id, status;
      bool retired = false;
      EXPECT_TRUE((*rows)->Scan({&path, &id, &status, &retired}));
      // Cuts the library path and the slash after it, so the map is keyed by names such as "Alien
      // (1979).mkv".
      out[path.substr(lib.path.size() + 1)] = id + "|" + status + (retired ? "|retired" : "");
    }
    return out;
  };
  auto before = ids();

  // Renamed under another title, renamed under the same title, deleted, and two files that
  // cannot be told apart renamed at once.
  fs::rename(dir / "Alien (1979).mkv", dir / "Aliens (1986).mkv");
  fs::rename(dir / "Heat (1995)/Heat (1995).mkv", dir / "Heat (1995)/Heat.1995.1080p.mkv");
  fs::remove(dir / "Jaws (1975).mkv");
  fs::rename(dir / "Twin One (2001).mkv", dir / "Twin Three (2003).mkv");
  fs::rename(dir / "Twin Two (2002).mkv", dir / "Twin Four (2004).mkv");
  auto r = svc->Sync(ctx_, true, {});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  auto after = ids();
  auto id_of = [](const std::string& v) { return v.substr(0, v.find('|')); };
  // The id survives both renames. A new title makes the old match doubtful, so the row is pending
  // again; under the same title it stays matched.
  EXPECT_EQ(after["Aliens (1986).mkv"], id_of(before["Alien (1979).mkv"]) + "|pending");
  EXPECT_EQ(after["Heat (1995)/Heat.1995.1080p.mkv"],
            id_of(before["Heat (1995)/Heat (1995).mkv"]) + "|matched");
  EXPECT_EQ(after["Jaws (1975).mkv"], before["Jaws (1975).mkv"] + "|retired");
  // An ambiguous rename must not guess: both old rows retire and both new names get rows of their
  // own.
  EXPECT_EQ(after["Twin One (2001).mkv"], before["Twin One (2001).mkv"] + "|retired");
  EXPECT_EQ(after["Twin Two (2002).mkv"], before["Twin Two (2002).mkv"] + "|retired");
  EXPECT_TRUE(after["Twin Three (2003).mkv"].ends_with("|pending"));
  // Five rows from the first pass plus two for the new twin names; the renamed Alien and Heat
  // files reuse theirs.
  EXPECT_EQ(after.size(), 7u);
  auto run = store_->files.LastIndexRun(ctx_);
  // Jaws and the two old twins make three retired. The two traced renames count neither as retired
  // nor as added.
  EXPECT_EQ((*run)->files_retired, 3);
  EXPECT_EQ((*run)->files_added, 2);
}

TEST_P(IndexTest, AMissingOrEmptiedFolderRetiresNothing) {
  auto lib = AddLibrary("movies");
  Touch(root_ / "movies" / "Heat (1995)" / "Heat (1995).mkv");
  Connect();
  auto svc = NewService();
  ASSERT_TRUE(svc->Sync(ctx_, true, {}).err);
  // First the folder is gone and the worker answers 404; then it exists but is empty, and the walk
  // completes with a count of 0. Both must fail the pass, because an unmounted disk can look like
  // either and retiring would drop the whole library.
  for (bool empty : {false, true}) {
    fs::remove_all(root_ / "movies");
    if (empty) fs::create_directories(root_ / "movies");
    auto r = svc->Sync(ctx_, true, {});
    ASSERT_FALSE(r.err) << empty;
    // A library whose walk failed still counts as scanned.
    EXPECT_EQ(r.scanned, 1);
    EXPECT_EQ(Rows(lib), (std::vector<std::string>{"Heat (1995)/Heat (1995).mkv|movie|||"}));
    auto run = store_->files.LastIndexRun(ctx_);
    EXPECT_EQ((*run)->status, "failed");
    EXPECT_TRUE((*run)->error->starts_with("movies: ")) << *(*run)->error;
  }
}

TEST_P(IndexTest, FirstLibraryFailingDoesNotStopTheSecond) {
  auto a = AddLibrary("a");
  auto b = AddLibrary("b");
  Touch(root_ / "b" / "Ronin (1998).mkv");
  fs::remove_all(root_ / "a");
  Connect();
  auto svc = NewService();
  auto r = svc->Sync(ctx_, true, {});
  ASSERT_FALSE(r.err);
  // The error is prefixed with the library's name, and the same text is stored in the run record.
  EXPECT_EQ(r.err.error().Message(), "a: folder not found");
  EXPECT_EQ(r.scanned, 2);
  EXPECT_EQ(Rows(b), (std::vector<std::string>{"Ronin (1998).mkv|movie|||"}));
  auto run = store_->files.LastIndexRun(ctx_);
  EXPECT_EQ((*run)->status, "failed");
  EXPECT_EQ(*(*run)->error, "a: folder not found");
}

TEST_P(IndexTest, TheWorkerIsPreparedBeforeTheWalk) {
  // The folder exists on the worker only once it was told about it, as a library added a moment
  // ago is.
  auto lib = AddLibrary("later");
  // AddLibrary made the folder; without it the walk would get a 404 unless the prepare callback
  // puts it back first.
  fs::remove_all(root_ / "later");
  Connect();
  auto svc = NewService();
  std::atomic<int> prepared{0};
  svc->SetPrepare([&](const base::Context&, const tunnel::Worker&) {
    ++prepared;
    Touch(root_ / "later" / "Heat (1995).mkv");
    return base::Ok();
  });
  // Asks for this library by id with all set to false, the way a single library is requested.
  auto r = svc->Sync(ctx_, false, {lib.id});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(Rows(lib), (std::vector<std::string>{"Heat (1995).mkv|movie|||"}));
}

TEST_P(IndexTest, AFailedLibraryIsWalkedAgainWithinSeconds) {
  auto lib = AddLibrary("late");
  fs::remove_all(root_ / "late");
  Connect();
  std::mutex mu;
  base::Time fake = base::Now();
  auto now = [&] {
    std::lock_guard l(mu);
    return fake;
  };
  auto advance = [&](base::Duration d) {
    std::lock_guard l(mu);
    fake += d;
  };
  ServiceOptions opts;
  opts.now = now;
  // Moving the fake clock does not wake the loop, so it has to look at the clock by itself every 2
  // ms.
  opts.tick = 2ms;
  auto svc = NewService(opts);
  std::atomic<int> kicks{0};
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread loop([&, ctx = ctx] { svc->Loop(ctx, [&](const base::Context&) { ++kicks; }); });
  // Stops the loop even when a failed ASSERT leaves the test early, since destroying a joinable
  // std::thread ends the process. It is declared after the service and so runs before the service
  // is destroyed.
  struct Stop {
    base::CancelFunc& cancel;
    std::thread& loop;
    ~Stop() {
      cancel();
      if (loop.joinable()) loop.join();
    }
  } stop{cancel, loop};
  // Waits at most about 5 s of real time and returns the count reached, so a pass that never comes
  // fails the check instead of hanging.
  auto wait_kicks = [&](int n) {
    for (int i = 0; i < 1000 && kicks < n; ++i) std::this_thread::sleep_for(5ms);
    return kicks.load();
  };

  svc->TriggerLibrary(lib.id);
  // The failed walk still produces a kick, which marks the end of the pass.
  ASSERT_EQ(wait_kicks(1), 1);
  auto stored = store_->libraries.GetLibrary(ctx_, lib.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->scan_error.value_or(""), "folder not found");

  // The folder appears; the library is walked again after seconds, with no trigger.
  Touch(root_ / "late" / "Heat (1995).mkv");
  // Gives the loop several ticks with the fake clock standing still, to show that the retry waits
  // for its delay.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kicks, 1);
  advance(kScanRetryFirst);
  ASSERT_EQ(wait_kicks(2), 2);
  EXPECT_EQ(Rows(lib), (std::vector<std::string>{"Heat (1995).mkv|movie|||"}));
  stored = store_->libraries.GetLibrary(ctx_, lib.id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->scan_error);

  // Walked successfully: no further retry.
  advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kicks, 2);
}

TEST_P(IndexTest, DroppedWalksAreRetriedThenGivenUp) {
  auto lib = AddLibrary("movies");
  Connect();
  std::vector<base::Duration> slept;
  std::vector<std::string> details;
  ServiceOptions opts;
  // Records the delay and returns true at once, which lets the walk go on. The progress details
  // are copied here because the task can be observed while the service is waiting.
  opts.sleep = [&](const base::Context&, base::Duration d) {
    slept.push_back(d);
    for (const auto& t : progress_.Tasks()) {
      for (const auto& item : t.items) details.push_back(item.detail);
    }
    return true;
  };
  auto svc = NewService(opts);
  // One first try and three retries use up the four entries, with waits of 15 s, 60 s and 300 s
  // between them.
  worker_.script = {"cut", "cut", "cut", "cut"};
  auto r = svc->Sync(ctx_, true, {});
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.err.error().Message().find("(gave up after 4 tries)"), std::string::npos)
      << r.err.error().Message();
  EXPECT_EQ(slept, (std::vector<base::Duration>{15s, 60s, 300s}));
  EXPECT_EQ(worker_.scans, 4);
  // The detail set by the first retry was showing during the second wait.
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details[1], "The worker connection dropped. Retrying (1 of 3)");

  slept.clear();
  worker_.scans = 0;
  worker_.script = {"error"};
  r = svc->Sync(ctx_, true, {});
  ASSERT_FALSE(r.err);
  // The worker's own error is passed on under the library name, with no waits and a single
  // request.
  EXPECT_EQ(r.err.error().Message(), "movies: scan: x");
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(worker_.scans, 1);
  (void)lib;
}

TEST_P(IndexTest, LoopTimingTriggersAndSettingsChanges) {
  AddLibrary("movies");
  Touch(root_ / "movies" / "Heat (1995).mkv");
  Connect();
  // The store stamps walks with the real time, an hour behind this clock, so every timed pass
  // finds the library due again.
  auto doc = settings_->Current();
  doc.library.index_interval_minutes = 5;
  ASSERT_TRUE(settings_->Update(ctx_, doc));
  std::mutex mu;
  base::Time fake = base::Now() + 1h;
  std::atomic<int> reads{0};
  auto now = [&] {
    ++reads;
    std::lock_guard l(mu);
    return fake;
  };
  // Returns once the loop has looked at the clock again (so it has seen what came before).
  auto settle = [&] {
    // Waiting for three more reads, not one, allows for a read already under way that may have
    // returned the old time.
    int n = reads;
    for (int i = 0; i < 5000 && reads < n + 3; ++i) std::this_thread::sleep_for(1ms);
  };
  auto advance = [&](base::Duration d) {
    std::lock_guard l(mu);
    fake += d;
  };
  ServiceOptions opts;
  opts.now = now;
  opts.tick = 2ms;
  auto svc = NewService(opts);
  std::atomic<int> kicks{0};
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread loop([&, ctx = ctx] { svc->Loop(ctx, [&](const base::Context&) { ++kicks; }); });
  auto wait_kicks = [&](int n) {
    for (int i = 0; i < 1000 && kicks < n; ++i) std::this_thread::sleep_for(5ms);
    return kicks.load();
  };

  // Nothing before 10 s.
  settle();
  advance(9s);
  settle();
  EXPECT_EQ(kicks, 0);
  advance(1s);
  EXPECT_EQ(wait_kicks(1), 1);

  // A settings save 3 s before the next timed pass moves it to 10 s after the save.
  advance(297s);
  doc.server.name = "changed";
  ASSERT_TRUE(settings_->Update(ctx_, doc));
  // Lets the loop notice the save at 307 s; if the clock moved first, the new delay would start
  // later.
  settle();
  advance(3s);
  settle();
  EXPECT_EQ(kicks, 1);
  advance(7s);
  EXPECT_EQ(wait_kicks(2), 2);

  // Ten triggers during a pass give exactly one more pass.
  worker_.script = {"slow"};
  svc->Trigger();
  // The triggers must arrive while the slow walk is in progress. Sent earlier, they could merge
  // with the trigger that started it.
  for (int i = 0; i < 20000 && !svc->Running(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(svc->Running());
  for (int i = 0; i < 10; ++i) svc->Trigger();
  // The third kick ends the slow pass and the fourth ends the single pass that the ten triggers
  // merged into.
  EXPECT_EQ(wait_kicks(4), 4);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kicks, 4);

  cancel();
  loop.join();
}

// A gate that refuses for a while, then offers the worker.
class ScriptedGate : public headroom::Gate {
 public:
  explicit ScriptedGate(tunnel::Hub& hub) : hub_(hub) {}
  // Atomic, as the pass may read it on another thread than the test's.
  std::atomic<bool> allow{true};
  std::atomic<int> picks{0};
  Answer BackgroundAllowed(std::string_view) override {
    return allow ? Answer{true, ""} : Answer{false, "viewers first"};
  }
  // Counts the calls, which lets a test tell how many batches a pass ran; it returns the first
  // connected worker, or a reason when there is none.
  Pick QuietestWorker() override {
    ++picks;
    auto all = hub_.All();
    if (all.empty()) return {nullptr, "no worker connected"};
    return {all.front(), ""};
  }

 private:
  tunnel::Hub& hub_;
};

TEST_P(IndexTest, ProbeAndKeyframePasses) {
  auto lib = AddLibrary("movies");
  for (int i = 0; i < 18; ++i) {
    Touch(root_ / "movies" / fmt::format("Film {:02} (2001).mkv", i));
  }
  Touch(root_ / "movies" / "Clip (2002).mp4");
  Touch(root_ / "movies" / "bad.mkv");
  Connect();
  auto doc = settings_->Current();
  doc.library.probe_concurrency = 3;
  ASSERT_TRUE(settings_->Update(ctx_, doc));
  auto svc = NewService();
  ScriptedGate gate(fleet_.Hub());
  svc->SetGate(&gate);
  // The probe pass works on recorded rows, so the walk has to come first.
  ASSERT_TRUE(svc->Sync(ctx_, true, {}).err);

  svc->ProbePending(ctx_);
  auto probes = worker_.Probes();
  EXPECT_EQ(probes.size(), 20u);
  EXPECT_LE(worker_.MaxInFlight(), 3);
  // Two probe batches (12 and 8), then two keyframe batches for the 19 probed files.
  EXPECT_EQ(gate.picks, 4);
  auto kf = worker_.KeyframeRequests();
  // Of the 20 files, bad.mkv has no probe and the .mp4 needs no keyframes, which leaves the 18
  // films.
  EXPECT_EQ(kf.size(), 18u);
  EXPECT_EQ(
      std::count_if(kf.begin(), kf.end(), [](const std::string& p) { return p.ends_with(".mp4"); }),
      0);
  auto row = [&](const std::string& name) {
    std::string id;
    EXPECT_TRUE(db_->GetPool()
                    .QueryRow(ctx_, "select id::text from media_files where path = $1",
                              {(root_ / "movies" / name).string()})
                    ->Scan({&id}));
    auto f = store_->files.GetFile(ctx_, id);
    EXPECT_TRUE(f) << name;
    return f ? *f : store::MediaFile{};
  };
  auto clip = row("Clip (2002).mp4");
  EXPECT_TRUE(clip.probe);
  EXPECT_EQ(clip.keyframes_source.value_or(""), "direct");
  EXPECT_TRUE(clip.keyframes.empty());
  auto bad = row("bad.mkv");
  EXPECT_EQ(bad.probe_error.value_or(""), "ffprobe: junk");
  auto film = row("Film 00 (2001).mkv");
  EXPECT_EQ(film.keyframes, (std::vector<double>{0, 4}));
  EXPECT_EQ(film.probe->size_bytes, 10);  // the row's size stands in for a probe without one

  // A second pass finds nothing to do: no task, no request.
  svc->ProbePending(ctx_);
  // The count includes bad.mkv: a recorded probe error also keeps a file out of the next pass.
  EXPECT_EQ(worker_.Probes().size(), 20u);
}

// A film with a subtitle file beside it is probed like any other.
TEST_P(IndexTest, FilmWithASidecarIsProbed) {
  auto lib = AddLibrary("movies");
  Touch(root_ / "movies" / "Alpha (2001).mp4");
  Touch(root_ / "movies" / "Alpha (2001).en.srt");
  Touch(root_ / "movies" / "Beta (2002).mkv");
  Connect();
  auto svc = NewService();
  auto r = svc->Sync(ctx_, true, {});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  svc->ProbePending(ctx_);
  auto probes = worker_.Probes();
  // Probes may run in parallel, so their order of arrival is not part of the check.
  std::sort(probes.begin(), probes.end());
  EXPECT_EQ(probes, (std::vector<std::string>{(root_ / "movies" / "Alpha (2001).mp4").string(),
                                              (root_ / "movies" / "Beta (2002).mkv").string()}));
  // An optional, so that a null probe column reads as no value and fails the last check.
  std::optional<std::string> probe;
  ASSERT_TRUE(db_->GetPool()
                  .QueryRow(ctx_, "select probe::text from media_files where path = $1",
                            {(root_ / "movies" / "Alpha (2001).mp4").string()})
                  ->Scan({&probe}));
  EXPECT_TRUE(probe);
}

TEST_P(IndexTest, ProbePassWaitsWhileTheGateRefuses) {
  AddLibrary("movies");
  Touch(root_ / "movies" / "Heat (1995).mkv");
  Connect();
  auto svc = NewService();
  ScriptedGate gate(fleet_.Hub());
  gate.allow = false;
  svc->SetGate(&gate);
  ASSERT_TRUE(svc->Sync(ctx_, true, {}).err);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The pass blocks while the gate refuses, so it runs on its own thread and the test polls the
  // progress task for up to about 20 s.
  std::thread pass([&, ctx = ctx] { svc->ProbePending(ctx); });
  std::string note;
  for (int i = 0; i < 4000 && note.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    for (const auto& t : progress_.Tasks()) {
      if (t.id == "probe") note = t.note;
    }
  }
  // The note is "Paused: " followed by the reason the gate gave.
  EXPECT_EQ(note, "Paused: viewers first");
  EXPECT_TRUE(worker_.Probes().empty());
  // Ending the context is what releases the waiting pass, so it must come before the join. The
  // pass must then leave without probing.
  cancel();
  pass.join();
  EXPECT_TRUE(worker_.Probes().empty());
}

// Runs each test once per engine and puts the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, IndexTest,
                         ::testing::Values(db::Engine::kSqlite, db::Engine::kPostgres),
                         [](const auto& info) { return db::EngineName(info.param); });

}  // namespace
}  // namespace kavrin::index
