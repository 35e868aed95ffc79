// Sprite sheets and the trick-play files built from them, over loopback HTTP with a real
// catalogue, a real sheet made by ffmpeg and the built files checked by ffprobe.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/net/net.h"
#include "kavrin/data/iframes/testing.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/preview/preview.h"

namespace kavrin::preview {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
namespace ift = iframes::testing;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file when
// this returns. An existing file is replaced.
void Put(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// Reads four bytes, lowest first: 10 27 00 00 in hex gives 0x2710, which is 10000. The cast to
// uint8_t keeps a byte above 0x7f from being sign-extended into the higher bits.
uint32_t LE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

// A copy held until released.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The state is kept in open, so a Wait that comes after the release returns at once instead of
  // missing the signal.
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups as well as a release that came first.
    cv.wait(lock, [&] { return open; });
  }
};

// Warn lines of the log, collected while the test runs.
class LogLines {
 public:
  // The sink belongs to the whole process and may be called from build threads, hence the lock
  // around lines_.
  LogLines() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Takes the sink away before the members go, because it holds a pointer to this object.
  ~LogLines() { base::log::SetSink({}); }
  // Counts lines that contain the text, not occurrences: a line that has it twice counts once.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs a real service over a temporary directory and a store engine, behind an HTTP server on a
// loopback port. A test calls Make first, then adds rows and files, and looks at the results
// through Get or the service itself.
class SheetsTest : public store::testing::EngineTest {
 protected:
  // The sheet is made once and shared, since running ffmpeg for each test would be slow. It has 10
  // by 10 tiles of 320x180, which matches the geometry Analyse stores. shared_sheet stays null
  // when ffmpeg is missing or fails.
  static void SetUpTestSuite() {
    if (!ift::HaveFFmpeg()) return;
    shared_sheet_dir = new ift::TempDir();
    auto st = ift::MakeSheet(*shared_sheet_dir / "sheet.jpg", 320, 180, 10, 10);
    if (st) shared_sheet = new std::string(ift::ReadFile(*shared_sheet_dir / "sheet.jpg"));
  }
  // The pointers are nulled because the suite may be set up again for another instantiation, where
  // a setup without ffmpeg would leave them as they are.
  static void TearDownTestSuite() {
    delete shared_sheet;
    shared_sheet = nullptr;
    delete shared_sheet_dir;
    shared_sheet_dir = nullptr;
  }

  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id keeps parallel test processes apart, and the counter keeps tests within one
    // process apart.
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() /
            ("kavrin-sheets-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(root_ / "share");
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
  }
  // The order matters: the server goes first because its handlers hold a raw pointer to the
  // service, then the service, then the store it works on, and the files last.
  void TearDown() override {
    StopServer();
    svc_.reset();
    store_.reset();
    std::error_code ec;
    // root_ is empty when SetUp returned early. The error code form does not throw on a file
    // system error.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void NeedSheet() {
    if (shared_sheet == nullptr) GTEST_SKIP() << "ffmpeg is not installed or made no sheet";
  }

  // Call it once in a test: StartServer assigns to thread_, and assigning to a thread that is
  // still running ends the process.
  Service& Make(CacheOptions opts = {}) {
    auto s = Service::New((root_ / "previews").string(),
                          Repos{.artifacts = store_->artifacts,
                                .derived = store_->derived,
                                .media_records = store_->media_records,
                                .titles = store_->titles},
                          nullptr, std::move(opts));
    EXPECT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
    // The one share root is root_/share, so a record pointing elsewhere under root_ counts as
    // outside the share.
    svc_->SetShareRoots(
        [share = (root_ / "share").string()] { return std::vector<std::string>{share}; });
    StartServer();
    return *svc_;
  }

  // The database makes the id, and it comes back as text, the form used in paths and URLs.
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

  // The file's analysis row with that trick-play geometry.
  void Analyse(const std::string& id, double interval_s, std::string_view status = "ready") {
    // Doubled braces are literal ones to fmt, and the single pair takes the interval. Passing 0
    // stands for an analysis without an interval.
    const std::string trickplay = fmt::format(
        R"({{"width":320,"height":180,"columns":10,"count":100,"interval_s":{}}})", interval_s);
    auto st = GetPool().Exec(
        Ctx(),
        "insert into analyses (file_id, status, chapters, trickplay) values ($1, $2, $3, $4)",
        {id, std::string(status), std::string(R"([{"start_s":0,"end_s":60,"title":"One"}])"),
         trickplay});
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Spells out the service's directory layout on its own, so a change to the shard or the
  // extension there makes these tests fail.
  fs::path Local(const std::string& kind, const std::string& id, const std::string& ext) {
    return root_ / "previews" / kind / id.substr(0, 2) / (id + ext);
  }

  void StartServer() {
    router_ = std::make_unique<http::Router>();
    // The handlers capture this raw pointer, so the service must outlive the server.
    auto* s = svc_.get();
    router_->Get("/kavrin/v1/files/{id}/trickplay.jpg",
                 [s](http::ResponseWriter& w, http::Request& r) {
                   s->ServeImage(w, r, r.PathValue("id"), "trickplay");
                 });
    router_->Get("/kavrin/v1/files/{id}/chapters.jpg",
                 [s](http::ResponseWriter& w, http::Request& r) {
                   s->ServeImage(w, r, r.PathValue("id"), "chapters");
                 });
    // There is no such kind of sheet; the route is here to show that ServeImage refuses it.
    router_->Get("/kavrin/v1/files/{id}/thumbnails.jpg",
                 [s](http::ResponseWriter& w, http::Request& r) {
                   s->ServeImage(w, r, r.PathValue("id"), "thumbnails");
                 });
    router_->Get(
        "/kavrin/v1/files/{id}/trickplay.bif",
        [s](http::ResponseWriter& w, http::Request& r) { s->ServeBIF(w, r, r.PathValue("id")); });
    // Takes the names the routes above do not: the two I-frame files, and names that ServeIFrames
    // must refuse, such as iframes.inf.
    router_->Get("/kavrin/v1/files/{id}/{name}", [s](http::ResponseWriter& w, http::Request& r) {
      s->ServeIFrames(w, r, r.PathValue("id"), r.PathValue("name"));
    });
    server_ = std::make_unique<http::Server>(router_->AsHandler());
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Addr then tells
    // which one it was.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Serve blocks until the server is closed, so it needs a thread of its own.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void StopServer() {
    // There is no server when a test ended before Make, and TearDown calls this regardless.
    if (!server_) return;
    // Close makes Serve return; without it the join would wait forever.
    server_->Close();
    thread_.join();
    server_.reset();
  }

  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };
  Reply Get(const std::string& path) {
    http::Request req;
    req.url = *http::ParseURL(url_ + path);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    // A failed request has been reported above and gives a reply with status 0, so the test goes
    // on and fails on its comparisons.
    if (!resp) return {};
    return {resp->status, resp->header, resp->ReadBody().value_or("")};
  }

  // Gives -1 when there is no record, which cannot be confused with a recorded size of 0.
  int64_t RecordedBytes(const std::string& id, std::string_view kind) {
    auto rec = store_->artifacts.FileArtifact(Ctx(), id, kind);
    return rec ? rec->bytes : -1;
  }

  static inline ift::TempDir* shared_sheet_dir = nullptr;
  static inline std::string* shared_sheet = nullptr;
  fs::path root_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
  http::Client client_;
};

TEST_P(SheetsTest, ServesSheetsAndTellsMissingFromLate) {
  // Shared with the copy function, which the service keeps until TearDown, after the locals of the
  // test are gone.
  auto hold = std::make_shared<Hold>();
  // The deadline of 50 ms passes while the copy of slow.jpg is held, which is what brings about
  // the 503 below.
  Service& s = Make(CacheOptions{
      .deadline = [] { return base::Duration(std::chrono::milliseconds(50)); },
      .copy = [hold](const std::string& from, const std::string& to) -> base::Result<int64_t> {
        if (from.ends_with("slow.jpg")) hold->Wait();
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(base::Error(ec.message()));
        return static_cast<int64_t>(fs::file_size(to));
      }});
  const std::string local = AddFile("local.mkv"), gone = AddFile("gone.mkv"),
                    slow = AddFile("slow.mkv"), shared = AddFile("shared.mkv");
  Put(Local("trickplay", local, ".jpg"), "local sheet");
  Put(Local("chapters", local, ".jpg"), "local cards");
  Put(root_ / "share/shared.jpg", "shared sheet");
  Put(root_ / "share/slow.jpg", "slow sheet");
  // The record is there but gone.jpg is never created, so the copy has no source and the answer is
  // 404, not 503.
  ASSERT_TRUE(store_->artifacts.RecordFileArtifact(Ctx(), gone, "trickplay", 10,
                                                   (root_ / "share/gone.jpg").string(), 1, 1, ""));
  ASSERT_TRUE(store_->artifacts.RecordFileArtifact(Ctx(), slow, "trickplay", 10,
                                                   (root_ / "share/slow.jpg").string(), 1, 1, ""));
  ASSERT_TRUE(store_->artifacts.RecordFileArtifact(
      Ctx(), shared, "trickplay", 12, (root_ / "share/shared.jpg").string(), 1, 1, ""));
  // A record that points outside the share is never read.
  Put(root_ / "outside.jpg", "outside");
  // A local chapter sheet exists for this id as well. The 404 expected below shows that a refused
  // record does not fall back to it.
  ASSERT_TRUE(store_->artifacts.RecordFileArtifact(Ctx(), local, "chapters", 7,
                                                   (root_ / "outside.jpg").string(), 1, 1, ""));

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/kavrin/v1/files/" + local + "/trickplay.jpg", 200, "local sheet"},
      {"/kavrin/v1/files/" + shared + "/trickplay.jpg", 200, "shared sheet"},
      {"/kavrin/v1/files/" + local + "/thumbnails.jpg", 404, "404 page not found\n"},
      {"/kavrin/v1/files/a/trickplay.jpg", 404, "404 page not found\n"},
      {"/kavrin/v1/files/" + shared + "/chapters.jpg", 404, "404 page not found\n"},
      {"/kavrin/v1/files/" + gone + "/trickplay.jpg", 404, "404 page not found\n"},
      {"/kavrin/v1/files/" + local + "/chapters.jpg", 404, "404 page not found\n"},
      {"/kavrin/v1/files/" + slow + "/trickplay.jpg", 503, "the sheet is not available yet\n"},
  };
  // The cases cover a local sheet, one copied from the share, an unknown kind, a malformed id, a
  // sheet without file or record, a missing share file, a path outside the share and a copy that
  // is late.
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.header.Get("Content-Type"), "image/jpeg") << c.path;
      EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=86400") << c.path;
    }
    if (c.status == 503) {
      EXPECT_EQ(r.header.Get("Retry-After"), "2") << c.path;
    }
  }
  // The held copy can now finish, so the same address that gave 503 gives the image.
  hold->Release();
  auto copied = Get("/kavrin/v1/files/" + slow + "/trickplay.jpg");
  EXPECT_EQ(copied.status, 200);
  EXPECT_EQ(copied.body, "slow sheet");

  // HasSheet says yes although the file is missing, since it goes by the record and does not open
  // the share.
  EXPECT_TRUE(s.HasSheet(Ctx(), "trickplay", gone));  // a recorded size counts
  EXPECT_TRUE(s.HasSheet(Ctx(), "chapters", local));
  // This id has a record for trickplay alone, and a record of one kind does not count for the
  // other.
  EXPECT_FALSE(s.HasSheet(Ctx(), "chapters", shared));
}

TEST_P(SheetsTest, AnalysisOffersOnlyServableSheets) {
  Service& s = Make();
  const std::string id = AddFile("a.mkv"), pending = AddFile("b.mkv"), none = AddFile("c.mkv");
  Analyse(id, 0);
  Analyse(pending, 10, "pending");
  // Analyse stores no cards, so they are added here. The geometry leaves out the interval, which
  // has no meaning for cards.
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update analyses set cards = $1 where file_id = $2",
                     {std::string(R"({"width":160,"height":90,"columns":5,"count":1})"), id}));
  EXPECT_FALSE(s.Analysis(Ctx(), pending));
  EXPECT_FALSE(s.Analysis(Ctx(), none));
  // The row is ready and holds both geometries, but neither sheet exists yet, so the chapters
  // alone come back.
  auto a = s.Analysis(Ctx(), id);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->chapters.size(), 1u);
  EXPECT_EQ(a->chapters[0].title, "One");
  EXPECT_FALSE(a->trickplay);  // geometry without a sheet
  EXPECT_FALSE(a->cards);
  Put(Local("trickplay", id, ".jpg"), "sheet");
  // The two sheets become available in different ways: trickplay by its local file, chapters by a
  // recorded size of 5 with no file at all.
  ASSERT_TRUE(store_->artifacts.RecordFileArtifact(Ctx(), id, "chapters", 5, "", 0, 0, ""));
  a = s.Analysis(Ctx(), id);
  ASSERT_TRUE(a && a->trickplay && a->cards);
  EXPECT_EQ(a->trickplay->count, 100);
  // The row stores 0, and the default takes its place.
  EXPECT_EQ(TrickplayInterval(*a->trickplay), 10);
  EXPECT_EQ(a->cards->width, 160);
}

TEST_P(SheetsTest, BIFIsBuiltOnRequestAndRebuiltForANewerSheet) {
  NeedSheet();
  Service& s = Make();
  (void)s;
  // The three ids stand for a sheet with its analysis, a sheet without one, and an analysis whose
  // sheet is no JPEG.
  const std::string id = AddFile("a.mkv"), bare = AddFile("b.mkv"), broken = AddFile("c.mkv");
  Put(Local("trickplay", id, ".jpg"), *shared_sheet);
  Put(Local("trickplay", bare, ".jpg"), *shared_sheet);
  Put(Local("trickplay", broken, ".jpg"), "not a jpeg");
  Analyse(id, 0);  // no interval: 10 s
  Analyse(broken, 10);

  auto r = Get("/kavrin/v1/files/" + id + "/trickplay.bif");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=86400");
  // A BIF opens with a 64-byte header and an index of 8-byte entries, one for each image and one
  // to end it: 64 + 101 * 8 = 872. Anything beyond that is image data.
  ASSERT_GT(r.body.size(), 872u);
  EXPECT_EQ(r.body.substr(0, 4),
            "\x89"
            "BIF");
  // Offset 12 holds the number of images and offset 16 the time between them in milliseconds, here
  // the default of 10 seconds.
  EXPECT_EQ(LE32(r.body, 12), 100u);
  EXPECT_EQ(LE32(r.body, 16), 10000u);
  EXPECT_EQ(RecordedBytes(id, "bif"), static_cast<int64_t>(r.body.size()));

  // A newer sheet of fewer tiles makes a new file on the next request, and a new size.
  const fs::path bif = Local("iframes", id, ".bif");
  const auto built = fs::last_write_time(bif);
  // Only the row changes here, not the sheet. Freshness is judged by the files' times, so the next
  // request still gets the old BIF of 100 images.
  ASSERT_TRUE(GetPool().Exec(
      Ctx(), "update analyses set trickplay = $1 where file_id = $2",
      {std::string(R"({"width":320,"height":180,"columns":10,"count":3,"interval_s":2.5})"), id}));
  EXPECT_EQ(Get("/kavrin/v1/files/" + id + "/trickplay.bif").body, r.body);  // still fresh
  // Setting the time by hand makes the sheet newer without a wait and without relying on the
  // clock's resolution.
  fs::last_write_time(Local("trickplay", id, ".jpg"), built + std::chrono::seconds(5));
  auto again = Get("/kavrin/v1/files/" + id + "/trickplay.bif");
  ASSERT_EQ(again.status, 200);
  // The rebuild reads the changed row: 3 images, 2.5 seconds apart, hence 2500.
  EXPECT_EQ(LE32(again.body, 12), 3u);
  EXPECT_EQ(LE32(again.body, 16), 2500u);
  EXPECT_EQ(RecordedBytes(id, "bif"), static_cast<int64_t>(again.body.size()));

  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {bare, 404, "404 page not found\n"},              // no analysis
      {AddFile("d.mkv"), 404, "404 page not found\n"},  // no sheet
      {broken, 500, "trick play unavailable\n"},
  };
  for (const auto& c : cases) {
    auto got = Get("/kavrin/v1/files/" + c.id + "/trickplay.bif");
    EXPECT_EQ(got.status, c.status) << c.id;
    EXPECT_EQ(got.body, c.body) << c.id;
  }
  // Decoding fails before a file is written, so the failed build leaves no BIF behind.
  EXPECT_FALSE(fs::exists(Local("iframes", broken, ".bif")));
  // WriteAtomic gives its temporary files this prefix; one found here would mean a build that
  // neither renamed nor removed its own.
  for (const auto& e : fs::directory_iterator(Local("iframes", id, ".bif").parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".iframes-")) << e.path();
  }
}

TEST_P(SheetsTest, IFrameTrackIsBuiltOnceInTheBackground) {
  NeedSheet();
  Service& s = Make();
  const std::string id = AddFile("a.mkv");
  Analyse(id, 0);
  const std::string uri = "/kavrin/v1/files/" + id + "/iframes.m3u8";

  // While the sheet cannot be read yet (a pipe nobody writes), the first master playlist starts a
  // build and a second starts none.
  const fs::path sheet = Local("trickplay", id, ".jpg");
  fs::create_directories(sheet.parent_path());
  // A pipe passes the existence check in SheetPath, while opening it for reading blocks until a
  // writer comes. That holds the first build in place for as long as the test needs.
  ASSERT_EQ(::mkfifo(sheet.c_str(), 0644), 0);
  {
    LogLines logs;
    // Starts the build and puts the id into building_; the next call finds it there and starts
    // nothing.
    EXPECT_EQ(s.IFrameStream(Ctx(), id, uri), "");
    EXPECT_EQ(s.IFrameStream(Ctx(), id, uri), "");
    // Opening the pipe for writing waits for the build to open it; every build waiting on it
    // reads what is written and fails on it.
    int fd = ::open(sheet.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "not a jpeg", 10), 10);
    ::close(fd);
    // A build that opens the pipe later is let go too, so that a fault cannot hang the test.
    std::atomic<bool> done{false};
    // A non-blocking open for writing fails when nobody reads, so this loop cannot hang itself.
    // When a reader is waiting, the open and close give it an end of file and its build ends.
    std::thread release([&] {
      while (!done) {
        int w = ::open(sheet.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    s.WaitBuilds();
    done = true;
    release.join();
    // Each build that fails logs one such line, so a count of 1 shows that the second call started
    // no build of its own.
    EXPECT_EQ(logs.Count("build trickplay i-frames"), 1);
  }
  // The pipe has to go first: Put would open it for writing and block, as no build reads it any
  // more.
  fs::remove(sheet);

  Put(sheet, *shared_sheet);
  // The failed build has released the id, so this call may start a new one, and again returns
  // without a line.
  EXPECT_EQ(s.IFrameStream(Ctx(), id, uri), "");
  EXPECT_EQ(Get("/kavrin/v1/files/" + id + "/iframes.m3u8").status, 404);
  s.WaitBuilds();
  // The stored line now carries the address passed in this call in place of the placeholder.
  EXPECT_EQ(s.IFrameStream(Ctx(), id, uri),
            "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=74204,RESOLUTION=320x180,"
            "CODECS=\"avc1.42c01e\",VIDEO-RANGE=SDR,URI=\"" +
                uri + "\"\n");
  // The recorded size covers the whole set: track, playlist and stream line.
  const int64_t stored = static_cast<int64_t>(fs::file_size(Local("iframes", id, ".mp4")) +
                                              fs::file_size(Local("iframes", id, ".m3u8")) +
                                              fs::file_size(Local("iframes", id, ".inf")));
  EXPECT_EQ(RecordedBytes(id, "iframes"), stored);

  auto playlist = Get("/kavrin/v1/files/" + id + "/iframes.m3u8");
  EXPECT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  // The map names the track by its relative address, and its byte range is written as
  // length@offset, so the first 640 bytes are the initialization section.
  EXPECT_NE(playlist.body.find("#EXT-X-MAP:URI=\"iframes.mp4\",BYTERANGE=\"640@0\"\n"),
            std::string::npos);
  auto track = Get("/kavrin/v1/files/" + id + "/iframes.mp4");
  EXPECT_EQ(track.status, 200);
  EXPECT_EQ(track.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(track.header.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(track.body.size(), 9276240u);
  // The stored line exists on disk under this extension, but it is not one of the two names that
  // are served.
  EXPECT_EQ(Get("/kavrin/v1/files/" + id + "/iframes.inf").status, 404);
  EXPECT_EQ(Get("/kavrin/v1/files/" + id + "/iframes.bif").status, 404);

  ift::TempDir out;
  Put(out / "track.mp4", track.body);
  // The p=0 option leaves the section name out of ffprobe's output, so just the two values remain
  // on the line.
  auto probe = ift::Tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width",
                                     "-of", "csv=p=0", out / "track.mp4"});
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(*probe, "h264,320\n");

  // A newer sheet makes the set stale: nothing is announced or served until it is rebuilt.
  fs::last_write_time(Local("iframes", id, ".inf"),
                      fs::last_write_time(sheet) - std::chrono::seconds(5));
  // Only the stream line's file was made older, yet the track is refused too, because the age of
  // that file stands for the whole set.
  EXPECT_EQ(Get("/kavrin/v1/files/" + id + "/iframes.mp4").status, 404);
  // The empty answer also starts the rebuild that the next line waits for.
  EXPECT_EQ(s.IFrameStream(Ctx(), id, uri), "");
  s.WaitBuilds();
  // The rebuild has written the line's file anew, so it is no longer older than the sheet.
  EXPECT_NE(s.IFrameStream(Ctx(), id, uri), "");
}

KAVRIN_STORE_ENGINES(SheetsTest);

}  // namespace
}  // namespace kavrin::preview
