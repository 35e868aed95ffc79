/*
 * Runs the artwork cache against live HTTP servers on loopback and checks its answers, its files
 * and the number of requests it sends on. A request goes from Get through the front_ server into
 * Cache::ServeHTTP, and from there to the counting ImageService or, for local images, to a
 * WorkerRoutes handler joined to the fleet. The request counts show whether an image was fetched
 * or came from a file, and Hold and Release freeze the service so that a test can act while a
 * download is in flight. CacheTest builds a cache with caching off before each of its tests; a
 * test that needs caching on calls Make again, which replaces the cache and its front server over
 * the same folder.
 */
#include "kavrin/services/artwork/artwork.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/services/artwork/image.h"
#include "kavrin/services/letterbox/letterbox.h"

namespace kavrin::artwork {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("artwork-test") {}
};

// One flat grey value fills the picture, so equal sizes encode to equal bytes and a test can
// compare a reply with a picture made afresh. The width is widened to size_t before the
// multiplication, so the byte count is not computed in int.
std::string Picture(int w, int h, bool png = false) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 200)};
  return png ? *EncodePNG(img) : *EncodeJPEG(img);
}

// An HTTP server on loopback, stopped with the object.
class Loopback {
 public:
  // Port 0 lets the system choose a free port, and the URL is built from the address the listener
  // reports. If listening fails, the URL stays empty and no thread starts, which is why the
  // destructor asks whether the thread can be joined.
  explicit Loopback(http::Handler h) {
    server_ = std::make_unique<http::Server>(std::move(h));
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~Loopback() {
    // Closing comes first because the thread sits in Serve until the server stops; a join before
    // that would wait forever.
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& Url() const { return url_; }

 private:
  std::unique_ptr<http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
};

// The image service stand-in under "/t/p": "original" is a 3000 x 1500 JPEG, other sizes a small
// one; "missing" names answer 404 and "big" a body of 33 MiB. Requests are counted by path and
// may be held until released.
class ImageService {
 public:
  ImageService()
      : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }),
        original_(Picture(3000, 1500)),
        small_(Picture(342, 513)) {}

  std::string Base() const { return server_.Url() + "/t/p"; }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  int Total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : counts_) n += v;
    return n;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Gives up silently after 15 seconds, so a request that never comes shows up as a failed
  // expectation in the test and not as a hang here. The sum is written out because Total takes the
  // same mutex, which this thread already holds.
  void WaitTotal(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 15s, [&] {
      int t = 0;
      for (const auto& [k, v] : counts_) t += v;
      return t >= n;
    });
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::string path = r.url.path;
    {
      std::unique_lock lock(mu_);
      // The request is counted before it may be held, so WaitTotal can see one that is still
      // blocked. Both WaitTotal and held requests sleep on this one condition variable, hence
      // notify_all: waking a single thread could pick one whose condition has not changed.
      counts_[path]++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    if (path.find("missing") != std::string::npos) return http::WriteError(w, "nope", 404);
    if (path.find("big") != std::string::npos) {
      // A whole picture of 33 MiB: comment segments of 64 KiB between its start and its frame.
      std::string body = original_.substr(0, 2);
      // FF FE marks a JPEG comment, and its two length bytes count themselves: a length of 0xFFFF
      // leaves 65533 bytes of text, 65537 with the marker. The loop below adds 528 such segments
      // to pass 33 MiB, so a body cut at 32 MiB ends inside a comment and holds no frame.
      std::string comment = "\xFF\xFE\xFF\xFF" + std::string(0xFFFF - 2, 'c');
      while (body.size() < (33u << 20)) body += comment;
      body += original_.substr(2);
      return http::WriteText(w, 200, body);
    }
    w.Headers().Set("Content-Type", "image/jpeg");
    (void)w.Write(path.starts_with("/t/p/original/") ? original_ : small_);
  }

  Loopback server_;
  std::string original_;
  std::string small_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  bool hold_ = false;
};

// What a test checks of an answer. A status of 0 means that no HTTP answer arrived, and location
// is kept so that tests can assert that no redirect was sent.
struct Reply {
  int status = 0;
  std::string location;
  std::string cache_control;
  std::string body;
};

// Owns the cache and everything it points at. Members are destroyed in reverse order of
// declaration, so the folder, the tracker and the store outlive the objects that use them; a new
// member that the cache points at belongs above cache_.
class CacheTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside EngineTest::SetUp returns only from that function, so it has
    // to be checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    fleet_ = std::make_unique<workers::testing::Fleet>();
    ASSERT_TRUE(fleet_->Ok());
    Make(false);
  }
  void TearDown() override {
    // Held requests are let go first, since a front handler may still be waiting for one. Then
    // each object goes before what it uses: the server that calls the cache, the cache, and the
    // crop resolver the cache points to.
    service_.Release();
    front_.reset();
    cache_.reset();
    crops_.reset();
    fleet_.reset();
  }

  // A cache in a configured folder, with caching on or off.
  void Make(bool caching, std::string dir = "") {
    // The old server and cache must go before settings_ and crops_ are replaced below, because the
    // cache holds plain pointers to both. Files of the earlier cache stay on disk when the folder
    // is the same.
    front_.reset();
    cache_.reset();
    settings::Settings defaults;
    defaults.metadata.cache_artwork = caching;
    settings_ = std::make_unique<settings::Service>(&store_->settings, defaults);
    crops_ = std::make_unique<letterbox::Resolver>(
        letterbox::Repos{store_->files, store_->media_records}, fleet_->SharedHub());
    auto c = Cache::New(
        Options{.dir = dir.empty() ? tmp_.Path() + "/images" : dir,
                .image_base = service_.Base(),
                .media_root = tmp_.Path() + "/share",
                .resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
                  // Every host name resolves to loopback, so a fetch from an invented host needs
                  // no real name lookup and ends at an address that is not public.
                  return std::vector<std::string>{"127.0.0.1"};
                }},
        Repos{store_->browsing, store_->local_metadata}, settings_.get(), fleet_->SharedHub(),
        &tracker_, crops_.get());
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
    front_ = std::make_unique<Loopback>([this](http::ResponseWriter& w, http::Request& r) {
      // Only the first slash after the prefix splits size from name, so "/images/w342/x/y.jpg"
      // reaches the cache as size "w342" and name "x/y.jpg" and tests its name check. The
      // temporary strings live until ServeHTTP returns, which its string views rely on.
      std::string rest = r.url.path.substr(std::string("/images/").size());
      size_t slash = rest.find('/');
      cache_->ServeHTTP(w, r, rest.substr(0, slash), rest.substr(slash + 1));
    });
  }

  Reply Get(const std::string& size, const std::string& name) {
    http::Client client;
    auto resp = client.Get(Ctx(), front_->Url() + "/images/" + size + "/" + name);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    Reply r{resp->status, resp->header.Get("Location"), resp->header.Get("Cache-Control")};
    r.body = resp->ReadBody().value_or("");
    return r;
  }

  std::string Cached(const std::string& rel) { return cache_->Dir() + "/" + rel; }

  // Width and codec as ffprobe sees the file.
  std::string Probe(const std::string& path) {
    // Gives codec and width on one line, such as "mjpeg,1920". If ffprobe cannot be run or rejects
    // the file, the result is empty and matches no expected value.
    auto out =
        base::Run(Ctx(), base::Command{.program = "ffprobe",
                                       .args = {"-v", "error", "-show_entries",
                                                "stream=codec_name,width", "-of", "csv=p=0", path},
                                       .capture_stdout = true});
    if (!out || !out->status.Success()) return "";
    std::string s = out->out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // Stores a media file row with a 1280 x 720 video stream and returns its id, read back by the
  // file key. The duration matters to the local stills, whose moment is derived from it.
  std::string AddFile(const std::string& rel, double duration) {
    store::FileUpsert f;
    f.file_key = "L:" + rel;
    f.library_id = "L";
    f.library_name = "Films";
    f.library_kind = "movies";
    f.path = "/media/Films/" + rel;
    f.size_bytes = 100;
    f.kind = "movie";
    EXPECT_TRUE(store_->files.UpsertFile(Ctx(), f));
    std::string id;
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id}));
    media::Info info;
    info.duration_s = duration;
    media::Stream v;
    v.kind = "video";
    v.codec = "h264";
    v.width = 1280;
    v.height = 720;
    info.streams = {v};
    EXPECT_TRUE(store_->files.SetProbe(Ctx(), id, info));
    return id;
  }

  TempDir tmp_;
  ImageService service_;
  progress::Tracker tracker_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<workers::testing::Fleet> fleet_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<letterbox::Resolver> crops_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<Loopback> front_;
};

// A valid name need not be local: a capital or unknown prefix, an empty id or the wrong extension
// for the prefix makes LocalImage return nothing while ValidName still accepts it. The id is all
// that lies between the first dash and the extension, so "lm-42-1a47e90b.jpg" gives "42-1a47e90b".
TEST(Names, Table) {
  struct Case {
    std::string name;
    bool valid;
    std::string prefix;  // empty: not local
    std::string id;
  } cases[] = {
      {"abc.jpg", true, "", ""},           {"A_b-9.webp", true, "", ""},
      {"abc.jpeg", true, "", ""},          {"a.b.jpg", false, "", ""},
      {"x/y.jpg", false, "", ""},          {".gif", false, "", ""},
      {"abc.gif", false, "", ""},          {".jpg", false, "", ""},
      {"lf-0a1b.jpg", true, "lf", "0a1b"}, {"lm-42-1a47e90b.jpg", true, "lm", "42-1a47e90b"},
      {"lmb-42.jpg", true, "lmb", "42"},   {"lml-42.png", true, "lml", "42"},
      {"lml-42.jpg", true, "", ""},  // logos are PNG
      {"lm-42.png", true, "", ""},         {"lmx-42.jpg", true, "", ""},
      {"lf-.jpg", true, "", ""},           {"LF-1.jpg", true, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
    auto local = LocalImage(c.name);
    EXPECT_EQ(local ? local->prefix : "", c.prefix) << c.name;
    EXPECT_EQ(local ? local->id : "", c.id) << c.name;
  }
  for (auto s : {"w185", "w300", "w342", "w500", "w1280", "w1920", "h632"})
    EXPECT_TRUE(KnownSize(s));
  for (auto s : {"w92", "original", "", "W342"}) EXPECT_FALSE(KnownSize(s)) << s;
  // 15 % of 7200 is 1080, cut to the limit of 600; 15 % of 40 is 6; 15 % of 5 is 0.75, raised to
  // 1. Zero and negative durations count as unknown and give 10.
  struct Still {
    double duration, t;
  } stills[] = {{7200, 600}, {40, 6}, {0, 10}, {-1, 10}, {5, 1}};
  for (const auto& s : stills) EXPECT_DOUBLE_EQ(StillTime(s.duration), s.t) << s.duration;
}

TEST(Names, PublicAddresses) {
  for (auto ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                  "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1", "::1", "::", "fe80::1",
                  "fd00::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "not an ip"})
    EXPECT_FALSE(PublicAddress(ip)) << ip;
  for (auto ip : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "2606:4700::1111", "::ffff:1.1.1.1"})
    EXPECT_TRUE(PublicAddress(ip)) << ip;
}

TEST_P(CacheTest, CachingOff) {
  struct Case {
    std::string size, name;
    int status;
    std::string body;
  } cases[] = {
      {"w342", "missing.jpg", 404, "image unavailable\n"},
      {"w1920", "missing.jpg", 404, "image unavailable\n"},
      {"w1920", "big.jpg", 404, "image unavailable\n"},
      {"w92", "abc.jpg", 404, "unknown image\n"},
      {"w342", "a.b.jpg", 404, "unknown image\n"},
      {"w342", ".gif", 404, "unknown image\n"},
      {"w342", "x/y.jpg", 404, "unknown image\n"},
      {"original", "abc.jpg", 404, "unknown image\n"},
  };
  // The body tells the two failures apart: "unknown image" for a size or name that is not
  // accepted, "image unavailable" for an accepted one that could not be fetched or made. The big
  // original fails because its first 32 MiB do not decode.
  for (const auto& c : cases) {
    Reply r = Get(c.size, c.name);
    EXPECT_EQ(r.status, c.status) << c.size << "/" << c.name;
    EXPECT_EQ(r.location, "") << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The failed w1920 asked for the original.
  EXPECT_EQ(service_.Count("/t/p/original/missing.jpg"), 1);
  EXPECT_FALSE(fs::exists(Cached("w1920/big.jpg")));

  // An image-service size comes from this server, fetched for each request and kept nowhere.
  for (int i = 1; i <= 2; ++i) {
    Reply got = Get("w342", "abc.jpg");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.location, "");
    EXPECT_EQ(got.body, Picture(342, 513));
    // The count rises with each round, so the second answer was fetched again and not read from a
    // file.
    EXPECT_EQ(service_.Count("/t/p/w342/abc.jpg"), i);
  }
  EXPECT_FALSE(fs::exists(Cached("w342/abc.jpg")));

  // w1920 is made here even with caching off: the original, scaled to 1920 wide, kept a year.
  Reply r = Get("w1920", "abc.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.cache_control, "public, max-age=31536000, immutable");
  EXPECT_EQ(service_.Count("/t/p/original/abc.jpg"), 1);
  // The 3000 x 1500 original comes down to 1920 pixels wide. The second request below leaves the
  // count of originals at 1, so it was answered from this file.
  EXPECT_EQ(Probe(Cached("w1920/abc.jpg")), "mjpeg,1920");
  EXPECT_EQ(Get("w1920", "abc.jpg").status, 200);
  EXPECT_EQ(service_.Count("/t/p/original/abc.jpg"), 1);
  // A PNG name made at w1920 is a JPEG and says so.
  http::Client client;
  // A client is used directly because Reply does not keep the Content-Type header.
  auto png = client.Get(Ctx(), front_->Url() + "/images/w1920/logo.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->header.Get("Content-Type"), "image/jpeg");
}

TEST_P(CacheTest, CachingOn) {
  Make(true);
  Reply r = Get("w342", "abc.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.cache_control, "public, max-age=31536000, immutable");
  EXPECT_EQ(r.body, Picture(342, 513));
  EXPECT_EQ(Get("w342", "abc.jpg").status, 200);
  EXPECT_EQ(service_.Count("/t/p/w342/abc.jpg"), 1);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Cached("w342")), fs::directory_iterator()), 1);

  // A zero-byte file counts as missing and is fetched again.
  std::ofstream(Cached("w342/abc.jpg"), std::ios::trunc).close();
  EXPECT_EQ(Get("w342", "abc.jpg").status, 200);
  EXPECT_EQ(service_.Count("/t/p/w342/abc.jpg"), 2);
  EXPECT_GT(fs::file_size(Cached("w342/abc.jpg")), 0u);

  // A failed fetch of an image-service size says so; the client is never sent elsewhere.
  r = Get("w500", "missing.jpg");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.location, "");
  EXPECT_EQ(r.body, "image unavailable\n");
  EXPECT_FALSE(fs::exists(Cached("w500/missing.jpg")));
}

// Two requests for the same missing image share one download and receive the same bytes.
TEST_P(CacheTest, ConcurrentRequestsMakeOneDownload) {
  Make(true);
  service_.Hold();
  Reply a, b;
  std::thread t1([&] { a = Get("w500", "abc.jpg"); });
  // The second request starts only once the first has reached the held service, so a download is
  // certain to be in flight. The pause after it gives the second time to join the wait; if it came
  // later it would find the finished file, and the count would still be 1.
  service_.WaitTotal(1);
  std::thread t2([&] { b = Get("w500", "abc.jpg"); });
  std::this_thread::sleep_for(100ms);
  service_.Release();
  t1.join();
  t2.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(service_.Count("/t/p/w500/abc.jpg"), 1);
}

TEST_P(CacheTest, WaiterGivesUpWithItsContext) {
  Make(true);
  std::string path = cache_->LocalPath("w500", "x.jpg");
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::thread producer([&] {
    // The producer blocks inside its function, which keeps key "k" taken until the test sets
    // release. Waiting on the condition variable gives up the mutex, so the test thread can read
    // started and later set release.
    auto st = cache_->Produce(Ctx(), "k", path, [&]() -> base::Status {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return base::Errorf("no luck");
    });
    EXPECT_FALSE(st);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  auto [ctx, cancel] = base::WithTimeout(Ctx(), 50ms);
  // This function would return success if it ran, so the deadline error shows that the call waited
  // behind the other producer and left when its own context ended.
  auto st = cache_->Produce(ctx, "k", path, [] { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Message();
  // A waiter whose producer failed learns only that the download failed.
  std::thread waiter([&] {
    auto w = cache_->Produce(Ctx(), "k", path, [] { return base::Ok(); });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "download failed");
  });
  // The waiter needs time to queue up while the producer still holds the key. If it arrived after
  // the failure, it would run its own function and not share the result.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  producer.join();
  waiter.join();
  cancel();
}

TEST_P(CacheTest, RemoteFetches) {
  // At most 32 MiB of a body is read; a longer one is cut and fails to decode later.
  auto big = cache_->FetchRemote(Ctx(), service_.Base() + "/original/big.jpg");
  ASSERT_TRUE(big) << big.error().Message();
  // A body over the limit is no error at this stage: FetchRemote returns exactly the first 32 MiB,
  // and only decoding notices the loss.
  EXPECT_EQ(big->size(), static_cast<size_t>(kMaxFetchBytes));
  EXPECT_FALSE(Decode(*big));
  auto missing = cache_->FetchRemote(Ctx(), service_.Base() + "/w342/missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "image " + service_.Base() + "/w342/missing.jpg: 404 Not Found");
  // Another host that resolves to a private address is never dialled.
  std::string port = service_.Base().substr(service_.Base().rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  auto other = cache_->FetchRemote(Ctx(), "http://art.example:" + port + "/t/p/w342/abc.jpg");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().ends_with("fetch from art.example: not a public address"))
      << other.error().Message();
  EXPECT_EQ(service_.Count("/t/p/w342/abc.jpg"), 0);
}

TEST_P(CacheTest, Folders) {
  // A configured folder is made private.
  struct stat st {};
  ASSERT_EQ(::stat(cache_->Dir().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the folder must have
  // exactly 0700 and none of those.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(cache_->Configured());
  // One that exists with other rights is refused.
  std::string open = tmp_.Path() + "/open";
  fs::create_directories(open);
  // The rights are set explicitly because those of a newly created folder depend on the process's
  // umask.
  fs::permissions(open, fs::perms(0755));
  settings::Service settings(&store_->settings, {});
  auto refused = Cache::New(Options{.dir = open}, Repos{store_->browsing, store_->local_metadata},
                            &settings, nullptr, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "image cache folder " + open + ": mode 0755, want 0700");
  // None configured: a fresh private folder in the temporary folder, gone with the cache.
  std::string dir;
  {
    // The inner block ends the cache's life, so that the check after it sees what the destructor
    // did to the folder.
    auto c = Cache::New(Options{}, Repos{store_->browsing, store_->local_metadata}, &settings,
                        nullptr, nullptr, nullptr);
    ASSERT_TRUE(c) << c.error().Message();
    dir = (*c)->Dir();
    EXPECT_FALSE((*c)->Configured());
    EXPECT_NE(fs::path(dir).filename().string().find("kavrin-images-"), std::string::npos);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_FALSE(fs::exists(dir));
}

// A media worker stand-in for local artwork: stills, files and crops, with the queries it saw.
struct WorkerRoutes {
  std::mutex mu;
  std::vector<std::string> queries;
  // The handler captures this object by pointer, so the object must live as long as requests can
  // arrive. Queries are recorded as sent, still percent-encoded, which is why the tests look for
  // "%3A" where a crop has a colon.
  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard lock(mu);
        queries.push_back(r.url.path + "?" + r.url.raw_query);
      }
      // The crop fits the 720 rows of the stored video: 93 above, 534 kept and 93 below.
      if (r.url.path == "/crop")
        return http::WriteText(w, 200, R"({"crop":{"w":1280,"h":534,"x":0,"y":93}})");
      if (r.url.path == "/thumbnail") return http::WriteText(w, 200, Picture(1280, 534));
      // Must stand before the general file route, which answers any other path with the same 800 x
      // 310 PNG.
      if (r.url.path == "/file" && r.url.raw_query.find("huge") != std::string::npos) {
        return http::WriteText(w, 200, HugeJPEG());
      }
      if (r.url.path == "/file") return http::WriteText(w, 200, Picture(800, 310, true));
      http::NotFound(w, r);
    };
  }
  // Returns the first recorded query of the route, or an empty string when there is none, in which
  // case the caller's search for a part of it fails. The added "?" keeps one route from matching a
  // longer one that starts the same.
  std::string Find(const std::string& route) {
    std::lock_guard lock(mu);
    for (const auto& q : queries)
      if (q.starts_with(route + "?")) return q;
    return "";
  }
  int Count(const std::string& route, const std::string& part) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(queries.begin(), queries.end(), [&](const auto& q) {
      return q.starts_with(route + "?") && q.find(part) != std::string::npos;
    }));
  }
  // The headers of a JPEG of 8000 x 6000 pixels, without its picture: all a decoder reads
  // before it refuses the size.
  static std::string HugeJPEG() {
    // The length is passed because the literal contains zero bytes; without it the string would
    // end after the first four. Height comes before width in the frame header: 17 70 is 6000 and
    // 1F 40 is 8000.
    return std::string(
        "\xFF\xD8"
        "\xFF\xC0\x00\x11\x08\x17\x70\x1F\x40\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01"
        "\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00"
        "\xFF\xD9",
        35);
  }
};

TEST_P(CacheTest, LocalArtwork) {
  // No worker connected: a local image is unavailable.
  std::string film = AddFile("film.mkv", 7200);
  Reply r = Get("w300", "lf-" + film + ".jpg");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "image unavailable\n");

  WorkerRoutes routes;
  // The request that just failed is repeated once a worker is connected and then succeeds, so a
  // missing worker is not remembered as a failure, unlike the oversized poster further down.
  ASSERT_NE(fleet_->Add("w1", routes.Handler()), nullptr);
  // A still of a two-hour film at 600 s, cut to its letterbox crop, 300 wide, kept a day.
  r = Get("w300", "lf-" + film + ".jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.cache_control, "public, max-age=86400");
  std::string still = routes.Find("/thumbnail");
  EXPECT_NE(still.find("t=600.00"), std::string::npos) << still;
  EXPECT_NE(still.find("crop=1280%3A534%3A0%3A93"), std::string::npos) << still;
  // The "3" in the folder name is kLocalVersion, so this path has to change together with that
  // constant.
  std::string path = Cached("local-c3/w300/lf-" + film + ".jpg");
  auto img = Decode(*base::fs::ReadFile(path));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 300);
  EXPECT_TRUE(r.body.starts_with("\xFF\xD8\xFF"));

  // A film's logo stays PNG; at w185 it keeps its own width.
  store::Movie m;
  m.source_key = "local:logo";
  m.title = m.sort_title = "Logo";
  m.art_logo = "Films/logo.png";
  auto id = store_->local_metadata.UpsertLocalMovie(Ctx(), m);
  ASSERT_TRUE(id) << id.error().Message();
  struct Case {
    std::string size;
    int width;
  } cases[] = {{"w500", 500}, {"w185", 800}};
  for (const auto& c : cases) {
    // The film is found although its id is followed by a dash and further characters; the poster
    // request below uses the bare id. The worker's logo is 800 wide, so w500 shrinks it and w185
    // leaves it as it is.
    r = Get(c.size, "lml-" + *id + "-0badc0de.png");
    ASSERT_EQ(r.status, 200) << c.size << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with("\x89PNG")) << c.size;
    auto logo = Decode(r.body);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->width, c.width) << c.size;
  }
  EXPECT_NE(routes.Find("/file").find("logo.png"), std::string::npos);
  // An unknown id is unavailable.
  EXPECT_EQ(Get("w500", "lm-00000000-0000-0000-0000-000000000000.jpg").status, 404);

  // A poster of more than 40 megapixels is refused once, and not read or decoded again.
  store::Movie big;
  big.source_key = "local:huge";
  big.title = big.sort_title = "Huge";
  big.art_poster = "Films/huge.jpg";
  auto huge = store_->local_metadata.UpsertLocalMovie(Ctx(), big);
  ASSERT_TRUE(huge) << huge.error().Message();
  // It is said once, when it is refused.
  std::vector<std::string> warned;
  std::mutex warned_mu;
  // The sink may be called from another thread, hence the lock. It refers to local variables, so
  // it must be removed before they go; the loop uses EXPECT, which does not leave the test early
  // and skip that.
  base::log::SetSink([&](std::string_view l) {
    std::lock_guard lock(warned_mu);
    if (l.find("fetch artwork") != std::string_view::npos) warned.emplace_back(l);
  });
  // 8000 x 6000 is 48 megapixels. Three requests with one file read and one warning show that the
  // refusal itself is remembered.
  for (int i = 0; i < 3; ++i) {
    r = Get("w500", "lm-" + *huge + ".jpg");
    EXPECT_EQ(r.status, 404) << i;
  }
  base::log::SetSink(nullptr);
  EXPECT_EQ(routes.Count("/file", "huge.jpg"), 1);
  EXPECT_EQ(warned.size(), 1u);
}

TEST_P(CacheTest, Prewarm) {
  Make(true);
  // Adds a film with a media file and writes its image paths straight into the table. The counter
  // is static, so each call gets a new id and title. Stored paths begin with a slash, while cached
  // names do not.
  auto film = [&](const std::string& poster, const std::string& backdrop) {
    store::Movie m;
    static int n = 0;
    m.tmdb_id = ++n;
    m.title = m.sort_title = "F" + std::to_string(n);
    m.agent = "tmdb";
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id);
    EXPECT_TRUE(GetPool().Exec(
        Ctx(), "update movies set poster_path = $2, backdrop_path = $3 where id = $1",
        {*id, poster, backdrop}));
    std::string file = AddFile("f" + std::to_string(n) + ".mkv", 60);
    EXPECT_TRUE(
        GetPool().Exec(Ctx(), "update media_files set movie_id = $2 where id = $1", {file, *id}));
  };
  film("/p1.jpg", "/b1.jpg");
  film("/lf-123.jpg", "/bad.name.jpg");  // frame grabs and bad names are not prewarmed

  // Despite its name, err is a status that tests true on success.
  auto [before, err] = cache_->Status(Ctx());
  ASSERT_TRUE(err);
  EXPECT_TRUE(before.enabled);
  EXPECT_EQ(before.total, 3);  // p1 at w342 and w500, b1 at w1280
  EXPECT_EQ(before.cached, 0);

  service_.Hold();
  std::thread first([&] { cache_->Prewarm(Ctx()); });
  // Waiting for the first request makes sure that the pass is running. The second Prewarm is
  // called on this thread while the service is still held, so if it did not return at once,
  // Release would never be reached.
  service_.WaitTotal(1);
  EXPECT_TRUE(cache_->Status(Ctx()).first.running);
  cache_->Prewarm(Ctx());  // returns at once while the first runs
  service_.Release();
  first.join();

  EXPECT_TRUE(fs::exists(Cached("w342/p1.jpg")));
  EXPECT_TRUE(fs::exists(Cached("w500/p1.jpg")));
  EXPECT_TRUE(fs::exists(Cached("w1280/b1.jpg")));
  auto tasks = tracker_.Tasks();
  // One task in the tracker means that the call turned away during the first pass reported none of
  // its own.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "artwork");
  EXPECT_EQ(tasks[0].title, "Fetching artwork");
  EXPECT_EQ(tasks[0].unit, "images");
  EXPECT_EQ(tasks[0].state, "done");
  EXPECT_EQ(tasks[0].done, 3);
  EXPECT_EQ(tasks[0].total, 3);
  auto [after, err2] = cache_->Status(Ctx());
  EXPECT_EQ(after.cached, 3);
  EXPECT_FALSE(after.running);

  // Nothing missing: no request and no new task.
  int requests = service_.Total();
  // An unchanged update time shows that a pass with nothing to fetch does not touch the finished
  // task.
  base::Time updated = tasks[0].updated_at;
  cache_->Prewarm(Ctx());
  EXPECT_EQ(service_.Total(), requests);
  EXPECT_EQ(tracker_.Tasks()[0].updated_at, updated);

  // With caching off nothing is prewarmed and the counts are zero.
  Make(false);
  fs::remove(Cached("w342/p1.jpg"));
  cache_->Prewarm(Ctx());
  EXPECT_EQ(service_.Total(), requests);
  auto [off, err3] = cache_->Status(Ctx());
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.total, 0);
}

TEST_P(CacheTest, PrewarmCancelled) {
  Make(true);
  store::Movie m;
  m.tmdb_id = 77;
  m.title = m.sort_title = "F";
  m.agent = "tmdb";
  auto id = store_->titles.UpsertMovie(Ctx(), m);
  ASSERT_TRUE(id);
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update movies set poster_path = '/p.jpg' where id = $1", {*id}));
  std::string file = AddFile("f.mkv", 60);
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update media_files set movie_id = $2 where id = $1", {file, *id}));
  // The pass is cancelled while its downloads wait on the image service.
  service_.Hold();
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // The pass gets its own copy of the context, while cancel stays with the test.
  std::thread pass([&, ctx = ctx] { cache_->Prewarm(ctx); });
  service_.WaitTotal(1);
  // Cancelling before the release matters: the other way round, the downloads could finish first
  // and the task would end as "done".
  cancel();
  service_.Release();
  pass.join();
  auto tasks = tracker_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].state, "failed");
  EXPECT_EQ(tasks[0].error, "context canceled");
  // A cancelled pass must clear the running flag too, or every later Prewarm would return at once.
  EXPECT_FALSE(cache_->Status(Ctx()).first.running);
}

// A TEST_P case runs only for the parameters its suite is instantiated with, so the CacheTest
// cases depend on this line; the Names tests are plain TEST cases and do not.
KAVRIN_STORE_ENGINES(CacheTest);

}  // namespace
}  // namespace kavrin::artwork
