/*
 * Drives the preview service against a catalogue database and a throwaway folder tree, checking
 * what it lists, serves and deletes. The service owns the tree's "previews" folder, while "share"
 * plays the media share, its only allowed remote root; files placed beside them count as outside.
 * A test first calls Make, then adds catalogue rows and matching files, and calls the service
 * directly or, after StartServer, through loopback HTTP. The route handlers reach the service
 * through the fixture on the server's side, so teardown stops the server before dropping the
 * service.
 */
#include "kavrin/services/preview/preview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/net/net.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::preview {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

// The stream is a temporary, closed at the end of its statement, so the file is complete when this
// returns. Missing parent folders are made and an existing file is replaced; binary mode keeps the
// size equal to the body's length, which the size checks rely on.
void Write(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// A copy that waits until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It never goes back to false, so a copy that arrives after Open passes straight
  // through.
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into a
    // held mutex.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate covers both an Open that came before the wait and a spurious wake-up.
    cv.wait(lock, [&] { return open; });
  }
};

class PreviewTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // When the base set-up skipped or failed, nothing below is built: root_ stays empty and the
    // pointers null, which TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id separates test processes running at once, the counter the tests within one:
    // the third test of process 4242 gets "kavrin-preview-4242-3".
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() /
            ("kavrin-preview-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(root_ / "share");
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
  }
  // The order matters: the handlers use svc_, so the server stops first; the service goes before
  // the repositories it was built from; the folders go last, when nothing reads or writes them any
  // more.
  void TearDown() override {
    StopServer();
    svc_.reset();
    store_.reset();
    // The error_code overload reports instead of throwing, so a failed clean-up does not fail the
    // test.
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Builds the service over root_/previews with no settings, so the cache uses its defaults except
  // where opts sets a member. Repos gets no titles, hence no file has an analysis here. A second
  // call replaces the service and leaves earlier references dangling.
  Service& Make(CacheOptions opts = {}) {
    auto s = Service::New((root_ / "previews").string(),
                          Repos{store_->artifacts, store_->derived, store_->media_records}, nullptr,
                          std::move(opts));
    EXPECT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
    // The share path is captured by value, so the callback depends on nothing in the fixture.
    // Being the only root, it makes root_/secret.mp4 an outside path although it is the share's
    // neighbour.
    svc_->SetShareRoots(
        [share = (root_ / "share").string()] { return std::vector<std::string>{share}; });
    return *svc_;
  }

  // Adds only the catalogue row, with the key "L:" plus the path; no media file appears on disk.
  // The database picks the id, so tests derive the <xx> folder from the returned value.
  std::string AddFile(const std::string& path) {
    std::string id;
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path) "
                            "values ($1, 'L', 'Lib', $2) returning id::text",
                            {"L:" + path, path})
                  ->Scan({&id});
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }

  // An empty remote describes a locally made artifact, any other a farm-made copy at that path.
  // The file behind it is not created here, which lets tests record artifacts that do not exist.
  void Record(const std::string& id, std::string_view kind, int64_t bytes,
              const std::string& remote) {
    ASSERT_TRUE(store_->artifacts.RecordFileArtifact(Ctx(), id, kind, bytes, remote, 1, 1, ""));
  }

  // A failed query yields an empty list as well, but has already failed the test through the
  // expectation above the loop.
  std::vector<std::string> Kinds(const std::string& id) {
    auto rows = store_->artifacts.FileArtifacts(Ctx(), id);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.kind);
    }
    return out;
  }

  fs::path Local(const std::string& rel) { return root_ / "previews" / rel; }
  // ClipFilm with its clips made in the preview folder.
  std::string MadeClipFilm(const std::string& title, store::ClipResult clip);

  // The preview routes over loopback, as the media API mounts them.
  void StartServer() {
    router_ = std::make_unique<http::Router>();
    // svc_ is looked up on each request, not when the route is added, so the service has to exist
    // before the first request and outlive the last.
    router_->Get("/kavrin/v1/previews/{id}.mp4", [this](http::ResponseWriter& w, http::Request& r) {
      // A false return promises that nothing was written, which leaves the handler free to send
      // its own 404.
      if (!svc_->ServeHTTP(w, r, r.PathValue("id"), "")) http::WriteError(w, "no clip", 404);
    });
    router_->Get("/kavrin/v1/previews/{id}.hevc.mp4",
                 [this](http::ResponseWriter& w, http::Request& r) {
                   if (!svc_->ServeHTTP(w, r, r.PathValue("id"), "hevc")) {
                     http::WriteError(w, "no clip", 404);
                   }
                 });
    server_ = std::make_unique<http::Server>(router_->AsHandler());
    // Port 0 lets the system pick a free port, so tests running in parallel do not collide; the
    // real address is read back from the listener for url_.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Serve occupies its thread until the server is closed. The socket is already listening at
    // this point, so a request sent right after StartServer waits for the accept loop instead of
    // being refused.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void StopServer() {
    // Tests that never started a server come through here too, as TearDown calls this every time.
    if (!server_) return;
    // Close makes Serve return, which the join waits for; the server object may go only after its
    // thread has ended.
    server_->Close();
    thread_.join();
    server_.reset();
  }

  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };
  // Sends one request and reads the whole body. A transport failure fails the test and returns a
  // Reply with status 0, which matches no expected status.
  Reply Get(const std::string& path, std::vector<std::pair<std::string, std::string>> hdrs = {}) {
    http::Request req;
    req.url = *http::ParseURL(url_ + path);
    for (auto& [k, v] : hdrs) req.header.Add(k, v);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, resp->header, resp->ReadBody().value_or("")};
  }

  fs::path root_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  base::net::ListenerPtr listener_;
  // Runs Serve; it must be joined before the fixture is destroyed, since destroying a joinable
  // std::thread ends the process.
  std::thread thread_;
  std::string url_;
  http::Client client_;
};

TEST_P(PreviewTest, ArtifactLayoutAndSizes) {
  Service& s = Make();
  // No row is needed for this id: the paths follow from its text alone, and its first two
  // characters give the folder "3f".
  const std::string id = "3f2b8c1e-0d4a-4b6e-9f10-2a3b4c5d6e7f";
  auto paths = s.ArtifactPaths(id);
  // One entry for each artifact kind constant. Only "iframes" holds several paths: the track, the
  // playlist and the template.
  EXPECT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths["spotlight_hevc"],
            std::vector<std::string>{Local("3f/" + id + ".clip.spot.hevc.mp4").string()});
  EXPECT_EQ(paths["hover"], std::vector<std::string>{Local("3f/" + id + ".clip.mp4").string()});
  EXPECT_EQ(paths["bif"], std::vector<std::string>{Local("iframes/3f/" + id + ".bif").string()});
  ASSERT_EQ(paths["iframes"].size(), 3u);
  for (const auto& p : paths["iframes"]) {
    EXPECT_EQ(fs::path(p).parent_path(), Local("iframes/3f")) << p;
  }
  EXPECT_TRUE(s.ArtifactPaths("a").empty());
  // Kinds without bytes are left out, so a file with nothing on disk gives an empty map and not
  // ten zeros.
  EXPECT_TRUE(s.ArtifactSizes(id).empty());

  Write(Local("3f/" + id + ".mp4"), std::string(100, 'p'));
  Write(Local("iframes/3f/" + id + ".mp4"), std::string(10, 'i'));
  // The sizes of a kind's files are added up: 10 + 5 gives the 15 expected for "iframes", and the
  // absent template adds nothing.
  Write(Local("iframes/3f/" + id + ".m3u8"), std::string(5, 'm'));
  fs::create_directories(Local("trickplay/3f/" + id + ".jpg"));  // a folder counts 0
  Write(root_ / "elsewhere.jpg", std::string(7, 'c'));
  fs::create_directories(Local("chapters/3f"));
  // A link counts with the size of its target, here 7 bytes, not with its own.
  fs::create_symlink(root_ / "elsewhere.jpg", Local("chapters/3f/" + id + ".jpg"));
  EXPECT_EQ(s.ArtifactSizes(id),
            (std::map<std::string, int64_t>{{"preview", 100}, {"iframes", 15}, {"chapters", 7}}));
}

TEST_P(PreviewTest, ForgettingFilesAndDerivedMedia) {
  Service& s = Make();
  const std::string id = AddFile("a.mkv");
  const std::string other = AddFile("b.mkv");
  const std::string xx = id.substr(0, 2);
  // Takes the paths from the service itself, so every kind of the layout has a file that
  // forgetting must remove.
  for (const auto& [kind, paths] : s.ArtifactPaths(id)) {
    for (const auto& p : paths) Write(p, kind);
  }
  // An extension outside the known layout: it must go as well, which shows that the I-frame folder
  // is cleared by file id and not from a fixed list of names.
  Write(Local("iframes/" + xx + "/" + id + ".unlisted"), "x");
  Write(Local(other.substr(0, 2) + "/" + other + ".mp4"), "keep");
  Write(root_ / "outside.mp4", "keep");
  Write(root_ / "share/t.jpg", "sheet");
  for (const char* kind : {"trickplay", "iframes", "bif"}) Record(id, kind, 5, "");
  Record(other, "preview", 4, "");
  store::ArtifactRecord rec{.bytes = 5, .remote_path = (root_ / "share/t.jpg").string()};
  // Puts the share's sheet into the cache under the key made from its record, so that the entry
  // count shows when the cached copy is dropped: 1 until ForgetFile, then 0.
  ASSERT_TRUE(s.SheetCache().Fetch(*SheetKey(id, "trickplay", rec), rec.remote_path));

  // Only the I-frame files and their two records go with a new sheet.
  s.ForgetDerived(id);
  EXPECT_FALSE(fs::exists(Local("iframes/" + xx + "/" + id + ".unlisted")));
  EXPECT_FALSE(fs::exists(Local("iframes/" + xx + "/" + id + ".bif")));
  EXPECT_TRUE(fs::exists(Local("trickplay/" + xx + "/" + id + ".jpg")));
  EXPECT_EQ(Kinds(id), std::vector<std::string>{"trickplay"});

  // Ids that are not file ids touch nothing.
  for (const char* bad : {"a", "..", "..x", "a/b", "../previews", ""}) {
    s.ForgetFile(bad);
    s.ForgetDerived(bad);
  }
  EXPECT_TRUE(fs::exists(root_ / "outside.mp4"));
  EXPECT_TRUE(fs::exists(Local(xx + "/" + id + ".mp4")));
  // The cached sheet has survived ForgetDerived as well as the ids refused above.
  EXPECT_EQ(s.SheetCacheStats().entries, 1);

  s.ForgetFile(id);
  for (const auto& [kind, paths] : s.ArtifactPaths(id)) {
    for (const auto& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(Kinds(id).empty());
  EXPECT_EQ(s.SheetCacheStats().entries, 0);
  EXPECT_TRUE(fs::exists(Local(other.substr(0, 2) + "/" + other + ".mp4")));
  EXPECT_EQ(Kinds(other), std::vector<std::string>{"preview"});
  // Forgetting drops the server's cached copy and the record; the farm's file on the share stays.
  EXPECT_TRUE(fs::exists(root_ / "share/t.jpg"));
}

TEST_P(PreviewTest, RerenderCountsPreviewsAndClips) {
  Service& s = Make();
  const std::string a = AddFile("a.mkv");
  const std::string b = AddFile("b.mkv");
  ASSERT_TRUE(store_->derived.SetPreview(Ctx(), a, "ready", 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(store_->derived.SetPreview(Ctx(), b, "failed", 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(store_->media_records.SetClipResult(Ctx(), a, {.status = "ready"}));
  ASSERT_TRUE(store_->media_records.SetClipResult(Ctx(), b, {.status = "ready"}));
  // Three is the ready preview of a plus the ready clips of a and b; the failed preview of b is
  // not counted. The second call finds them stale, no longer ready, so it returns 0, and -1 would
  // tell an error from that.
  EXPECT_EQ(s.Rerender(Ctx()).value_or(-1), 3);
  EXPECT_EQ(s.Rerender(Ctx()).value_or(-1), 0);
}

TEST_P(PreviewTest, ServesLocalPreviewsWithRangesAndConditions) {
  Service& s = Make();
  StartServer();
  const std::string id = AddFile("a.mkv");
  const std::string body(1000, 'v');
  Write(Local(id.substr(0, 2) + "/" + id + ".mp4"), body);

  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes.
  auto part = Get("/kavrin/v1/previews/" + id + ".mp4", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(part.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(part.header.Get("Cache-Control"), "public, max-age=86400");

  auto whole = Get("/kavrin/v1/previews/" + id + ".mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, body);
  // Sends the server's own Last-Modified value back unchanged, as a browser does when it
  // revalidates.
  auto same = Get("/kavrin/v1/previews/" + id + ".mp4",
                  {{"If-Modified-Since", whole.header.Get("Last-Modified")}});
  EXPECT_EQ(same.status, 304);

  // Only an H.264 preview: the HEVC route has nothing.
  EXPECT_TRUE(s.HasCodec(id, ""));
  EXPECT_FALSE(s.HasCodec(id, "hevc"));
  auto hevc = Get("/kavrin/v1/previews/" + id + ".hevc.mp4");
  EXPECT_EQ(hevc.status, 404);
  EXPECT_EQ(hevc.body, "no clip\n");
}

TEST_P(PreviewTest, RefusesIDsThatAreNotFileIDs) {
  Make();
  StartServer();
  // Files a careless path join would reach.
  Write(root_ / "...mp4", "outside");
  // With ".." as the two-character folder, the id "..x" would resolve to previews/../..x.mp4,
  // which is this file; the id ".." would reach "...mp4" in the same way.
  Write(root_ / "..x.mp4", "outside");
  Write(Local("a/a.mp4"), "inside");
  // Has the shape of a file id except for its upper-case letters. Its clip exists exactly where
  // the layout would look, so the 404 comes from the id check and not from a missing file.
  const std::string upper = "3F2B8C1E-0D4A-4B6E-9F10-2A3B4C5D6E7F";
  Write(Local("3F/" + upper + ".mp4"), "inside");
  // "a%2Fb" and "%2E%2E" are the escaped forms of "a/b" and "..", which cover ids that only turn
  // into path parts once decoded.
  for (const std::string& id :
       std::vector<std::string>{"a", "..", "..x", "a%2Fb", "%2E%2E", upper}) {
    auto r = Get("/kavrin/v1/previews/" + id + ".mp4");
    EXPECT_EQ(r.status, 404) << id;
    // (An id the route cannot take is the router's own 404.)
    EXPECT_EQ(r.body.find("inside"), std::string::npos) << id;
  }
  EXPECT_TRUE(fs::exists(root_ / "...mp4"));
}

TEST_P(PreviewTest, FarmPreviewsComeThroughTheCacheOrStraightFromTheShare) {
  // Shared with the copy function, because a copy that misses its deadline carries on after the
  // request that started it has been answered.
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> slow{false};
  // The time a request waits for the cache before it turns to the share copy; short, since the
  // slow case below waits it out in full.
  Service& s = Make({.deadline = [] { return base::Duration(250ms); },
                     .copy = [gate, &slow](const std::string& src,
                                           const std::string& dst) -> base::Result<int64_t> {
                       // While slow is false copies finish at once; once it is set, each one
                       // blocks until the gate opens.
                       if (slow) gate->Wait();
                       auto body = base::fs::ReadFile(src);
                       if (!body) return std::unexpected(body.error());
                       Write(dst, *body);
                       return static_cast<int64_t>(body->size());
                     }});
  StartServer();
  const std::string fast = AddFile("fast.mkv");
  const std::string late = AddFile("late.mkv");
  const std::string zero = AddFile("zero.mkv");
  const std::string outside = AddFile("outside.mkv");
  Write(root_ / "share/fast.mp4", "from the farm");
  Write(root_ / "share/late.mp4", "late farm clip");
  Write(root_ / "secret.mp4", "not a clip");
  Record(fast, "preview", 13, (root_ / "share/fast.mp4").string());
  Record(late, "preview", 14, (root_ / "share/late.mp4").string());
  Record(zero, "preview", 0, (root_ / "share/fast.mp4").string());
  // A record with 0 bytes is deleted by the store; write the row as an older server would have.
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "insert into file_artifacts (file_id, kind, bytes, remote_path) "
                             "values ($1, 'preview', 0, $2)",
                             {zero, (root_ / "share/fast.mp4").string()}));
  Record(outside, "preview", 10, (root_ / "secret.mp4").string());

  auto r = Get("/kavrin/v1/previews/" + fast + ".mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from the farm");
  // The entry shows that the reply went through the cache and was not read straight from the
  // share.
  EXPECT_EQ(s.SheetCacheStats().entries, 1);
  EXPECT_TRUE(s.HasCodec(fast, ""));

  // The copy outlasts the deadline: the share copy is served as it is.
  slow = true;
  r = Get("/kavrin/v1/previews/" + late + ".mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late farm clip");
  EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=86400");
  // Lets the copy left behind by the late request finish, so that it is not still blocked when the
  // service is torn down.
  gate->Open();

  // A 0-byte record is ignored: the local file when there is one, else nothing.
  EXPECT_EQ(Get("/kavrin/v1/previews/" + zero + ".mp4").status, 404);
  Write(Local(zero.substr(0, 2) + "/" + zero + ".mp4"), "local");
  EXPECT_EQ(Get("/kavrin/v1/previews/" + zero + ".mp4").body, "local");

  // A remote path outside the share is neither copied nor served.
  EXPECT_EQ(Get("/kavrin/v1/previews/" + outside + ".mp4").status, 404);
  // HasCodec must agree with serving, or a player would be offered a clip that then answers 404.
  EXPECT_FALSE(s.HasCodec(outside, ""));

  // A farm clip that left the share is no longer offered nor served, its cached copy neither.
  fs::remove(root_ / "share/fast.mp4");
  EXPECT_FALSE(s.HasCodec(fast, ""));
  EXPECT_EQ(Get("/kavrin/v1/previews/" + fast + ".mp4").status, 404);
}

// A film with one live file whose hover clip is ready with the given variants; the file id.
std::string ClipFilm(store::testing::Repos& st, db::Pool& pool, const base::Context& ctx,
                     const std::string& title, store::ClipResult clip) {
  // Gives every film in the process its own tmdb_id, starting at 1.
  static std::atomic<int64_t> tmdb{0};
  std::string movie, file;
  auto made = pool.QueryRow(ctx,
                            "insert into movies (tmdb_id, title, sort_title) values ($1, $2, $2) "
                            "returning id::text",
                            {++tmdb, title})
                  ->Scan({&movie});
  EXPECT_TRUE(made) << made.error().Message();
  made = pool.QueryRow(ctx,
                       "insert into media_files (file_key, library_id, library_name, path, kind, "
                       "movie_id) values ($1, 'L', 'Lib', $1, 'movie', $2) returning id::text",
                       {"films/" + title, movie})
             ->Scan({&file});
  EXPECT_TRUE(made) << made.error().Message();
  // clip is a copy, so callers pass only the variant flags and keep their own value unchanged.
  clip.status = "ready";
  EXPECT_TRUE(st.media_records.SetClipResult(ctx, file, clip));
  return file;
}

// Writes the H.264 hover clip in any case and the HEVC one only when the result claims it.
// Spotlight clips are not written, so a claimed one would still be missing on disk.
std::string PreviewTest::MadeClipFilm(const std::string& title, store::ClipResult clip) {
  const std::string id = ClipFilm(*store_, GetPool(), Ctx(), title, clip);
  Write(Local(id.substr(0, 2) + "/" + id + ".clip.mp4"), "clip");
  if (clip.hevc) Write(Local(id.substr(0, 2) + "/" + id + ".clip.hevc.mp4"), "clip");
  return id;
}

TEST_P(PreviewTest, ClipIndexListsOnlyClipsThatCanBeServed) {
  Service& s = Make();
  const std::string local = MadeClipFilm("Local", {});
  const std::string farm = ClipFilm(*store_, GetPool(), Ctx(), "Farm", {.hevc = true});
  // Marked ready in the catalogue, but with neither an artifact record nor a local file behind it.
  const std::string gone = ClipFilm(*store_, GetPool(), Ctx(), "Gone", {});
  const std::string left = ClipFilm(*store_, GetPool(), Ctx(), "Left the share", {});
  Write(root_ / "share/farm.mp4", "farm clip");
  Write(root_ / "secret.mp4", "not a clip");
  Record(farm, "hover", 9, (root_ / "share/farm.mp4").string());
  // Its HEVC copy is recorded but went from the share.
  Record(farm, "hover_hevc", 9, (root_ / "share/farm.hevc.mp4").string());
  Record(left, "hover", 10, (root_ / "secret.mp4").string());

  auto idx = s.Clips(Ctx());
  std::map<std::string, bool> listed;  // file id → HEVC
  for (const auto& [movie, clip] : idx.movies) listed[clip.file_id] = clip.hevc;
  // The farm film stays listed through its H.264 clip, but with HEVC false although its result
  // claims it: a missing variant costs the flag, not the entry.
  EXPECT_EQ(listed, (std::map<std::string, bool>{{local, false}, {farm, false}}));
  EXPECT_FALSE(listed.contains(gone));
  EXPECT_FALSE(listed.contains(left));
}

TEST_P(PreviewTest, ClipIndexIsKeptForAMinute) {
  base::Time now = base::FromUnix(1700000000);
  // The service reads the test's own clock by reference, so a minute passes by adding to now,
  // without sleeping.
  Service& s = Make({.now = [&] { return now; }});
  const std::string a = MadeClipFilm("A", {.hevc = true});
  auto idx = s.Clips(Ctx());
  ASSERT_EQ(idx.movies.size(), 1u);
  EXPECT_EQ(idx.movies.begin()->second.file_id, a);
  EXPECT_TRUE(idx.movies.begin()->second.hevc);

  MadeClipFilm("B", {});
  now += 59s;
  EXPECT_EQ(s.Clips(Ctx()).movies.size(), 1u);  // served from memory
  // 61 seconds after the first load, past the minute, so film B appears.
  now += 2s;
  EXPECT_EQ(s.Clips(Ctx()).movies.size(), 2u);

  // Forgetting, and so a rerender, has the next call load again.
  MadeClipFilm("C", {});
  // The clock stands still from here on, so the reloads below can come only from the forgetting
  // and the rerender, not from age.
  s.ForgetClips();
  EXPECT_EQ(s.Clips(Ctx()).movies.size(), 3u);
  MadeClipFilm("D", {});
  ASSERT_TRUE(s.Rerender(Ctx()));
  EXPECT_EQ(s.Clips(Ctx()).movies.size(), 4u);  // stale clips still play
}

TEST_P(PreviewTest, FailingClipLoadServesTheLastIndex) {
  base::Time now = base::FromUnix(1700000000);
  Service& s = Make({.now = [&] { return now; }});
  MadeClipFilm("A", {});
  // Moving the table away makes the load fail with a genuine query error, and moving it back
  // restores the rows as they were.
  auto rename = [&](const char* from, const char* to) {
    ASSERT_TRUE(GetPool().Exec(Ctx(), fmt::format("alter table {} rename to {}", from, to)));
  };
  // Failing before any index was loaded: an empty one, and the next call tries again.
  rename("hover_clips", "hover_clips_away");
  auto idx = s.Clips(Ctx());
  EXPECT_TRUE(idx.movies.empty() && idx.shows.empty() && idx.episodes.empty());
  rename("hover_clips_away", "hover_clips");
  // The clock has not moved, so a failed load does not start the one-minute wait.
  EXPECT_EQ(s.Clips(Ctx()).movies.size(), 1u);

  // Failing later: the last index, however old.
  rename("hover_clips", "hover_clips_away");
  // Ages the index past its minute, which forces a new load attempt; that attempt fails and the
  // old index is returned.
  now += 10min;
  EXPECT_EQ(s.Clips(Ctx()).movies.size(), 1u);
  s.ForgetClips();
  // ForgetClips asks for a reload but keeps the index as the fallback, so the film is still
  // listed.
  EXPECT_EQ(s.Clips(Ctx()).movies.size(), 1u);
  rename("hover_clips_away", "hover_clips");
}

TEST_P(PreviewTest, MirroredClipIndexListsWhatThePreviewFolderHolds) {
  Service& s = Make();
  // Only has to be set: building the index looks at the preview folder, and nothing is requested
  // from this address.
  s.SetMirror("http://127.0.0.1:1/");
  const store::ClipResult all{.hevc = true, .spotlight = true, .spotlight_hevc = true};
  const std::string both = ClipFilm(*store_, GetPool(), Ctx(), "Both", all);
  const std::string hevc_only = ClipFilm(*store_, GetPool(), Ctx(), "HEVC only", all);
  const std::string plain = ClipFilm(*store_, GetPool(), Ctx(), "Plain", {});
  // Published: the H.264 hover and spotlight clips of the first, only the HEVC hover clip of
  // the second, and the third's hover clip with an HEVC copy it never claimed.
  auto paths = [&](const std::string& id, const char* kind) {
    // Hover and spotlight kinds have a single path each, so the first is the whole list; it is
    // returned as a copy, since the map is a temporary.
    return s.ArtifactPaths(id)[kind][0];
  };
  Write(paths(both, "hover"), "h");
  Write(paths(both, "spotlight"), "s");
  Write(paths(hevc_only, "hover_hevc"), "x");
  Write(paths(plain, "hover"), "h");
  Write(paths(plain, "hover_hevc"), "x");

  std::map<std::string, store::ClipFile> by_file;
  for (const auto& [movie, clip] : s.Clips(Ctx()).movies) by_file[clip.file_id] = clip;
  // The film holding only an HEVC clip drops out, because an entry needs its H.264 hover clip in
  // the folder.
  ASSERT_EQ(by_file.size(), 2u);
  EXPECT_FALSE(by_file.count(hevc_only));
  const auto& b = by_file[both];
  // A variant needs both the claim and the file: here HEVC is claimed but not published, while the
  // plain film below has the file without the claim. Both come out false.
  EXPECT_FALSE(b.hevc);
  EXPECT_TRUE(b.spotlight);
  EXPECT_FALSE(b.spotlight_hevc);
  EXPECT_FALSE(by_file[plain].hevc);
}

// TEST_P bodies run only once the suite is instantiated; this does so for the store's engines.
KAVRIN_STORE_ENGINES(PreviewTest);

}  // namespace
}  // namespace kavrin::preview
