#include "kavrin/services/framing/crops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/net/net.h"
#include "base/testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/services/artwork/image.h"

namespace kavrin::framing {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("framing-test") {}
};

// A flat grey picture, or one with a patch of fine detail on its right.
std::string Picture(int w, int h, bool detail = false) {
  artwork::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 120)};
  for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  if (detail) {
    std::mt19937 rng(5);
    for (int y = h / 4; y < 3 * h / 4; ++y) {
      for (int x = 3 * w / 4; x < 7 * w / 8; ++x) {
        uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = p[1] = p[2] = static_cast<uint8_t>(rng() % 256);
      }
    }
  }
  return *artwork::EncodeJPEG(img);
}

// An HTTP server on loopback, stopped with the object.
class Loopback {
 public:
  explicit Loopback(http::Handler h) {
    server_ = std::make_unique<http::Server>(std::move(h));
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~Loopback() {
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

// The image service stand-in under "/t/p": "flat" names are a flat 1920 x 1080 backdrop,
// "detail" names a 1280 x 720 one with detail on the right, "missing" names answer 404 and
// "broken" names a body that is no picture. Requests are counted by path and may be held.
class ImageService {
 public:
  ImageService()
      : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }),
        flat_(Picture(1920, 1080)),
        detail_(Picture(1280, 720, true)) {}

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
  bool WaitCount(const std::string& path, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return counts_[path] >= n; });
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::string path = r.url.path;
    {
      std::unique_lock lock(mu_);
      counts_[path]++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    if (path.find("missing") != std::string::npos) return http::WriteError(w, "nope", 404);
    if (path.find("broken") != std::string::npos) return http::WriteText(w, 200, "no picture");
    w.Headers().Set("Content-Type", "image/jpeg");
    (void)w.Write(path.find("detail") != std::string::npos ? detail_ : flat_);
  }

  Loopback server_;
  std::string flat_;
  std::string detail_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  bool hold_ = false;
};

struct Reply {
  int status = 0;
  std::string cache_control;
  std::string content_type;
  std::string body;
};

class CropsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    fleet_ = std::make_unique<workers::testing::Fleet>();
    ASSERT_TRUE(fleet_->Ok());
    settings_ = std::make_unique<settings::Service>(&store_->settings, settings::Settings{});
    auto c = artwork::Cache::New(
        artwork::Options{
            .dir = tmp_.Path() + "/images",
            .image_base = service_.Base(),
            .media_root = tmp_.Path() + "/share",
            .resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
              return std::vector<std::string>{"127.0.0.1"};
            }},
        artwork::Repos{store_->browsing, store_->local_metadata}, settings_.get(),
        fleet_->SharedHub(), nullptr, nullptr);
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
    crops_ = std::make_unique<Crops>(cache_.get(), store_->media_records);
    front_ = std::make_unique<Loopback>([this](http::ResponseWriter& w, http::Request& r) {
      // "/images/crop/{aspect}/{width}/{name...}"
      std::string rest = r.url.path.substr(std::string("/images/crop/").size());
      size_t a = rest.find('/');
      size_t b = rest.find('/', a + 1);
      crops_->ServeCrop(w, r, rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1));
    });
  }
  void TearDown() override {
    service_.Release();
    front_.reset();
    crops_.reset();
    cache_.reset();
    fleet_.reset();
  }

  Reply Get(const std::string& aspect, const std::string& width, const std::string& name) {
    http::Client client;
    auto resp =
        client.Get(Ctx(), front_->Url() + "/images/crop/" + aspect + "/" + width + "/" + name);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    Reply r{resp->status, resp->header.Get("Cache-Control"), resp->header.Get("Content-Type")};
    r.body = resp->ReadBody().value_or("");
    return r;
  }

  std::optional<Frame> Stored(const std::string& name) {
    auto json = store_->media_records.ArtFrame(Ctx(), name, kVersion);
    EXPECT_TRUE(json);
    if (!json || !*json) return std::nullopt;
    auto f = DecodeFrame(**json);
    EXPECT_TRUE(f);
    if (!f) return std::nullopt;
    return *f;
  }

  TempDir tmp_;
  ImageService service_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<workers::testing::Fleet> fleet_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<artwork::Cache> cache_;
  std::unique_ptr<Crops> crops_;
  std::unique_ptr<Loopback> front_;
};

TEST_P(CropsTest, FlatBackdrop) {
  // The first crop analyses the backdrop, stores its frame and renders 540 x 960.
  Reply r = Get("9x16", "540", "flat.jpg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.cache_control, "public, max-age=31536000, immutable");
  EXPECT_EQ(r.content_type, "image/jpeg");
  auto img = artwork::Decode(r.body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 540);
  EXPECT_EQ(img->height, 960);
  auto frame = Stored("flat.jpg");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->version, 1);
  EXPECT_EQ(frame->method, "center");
  EXPECT_TRUE(fs::exists(cache_->Dir() + "/crop-f1/9x16/540/flat.jpg"));
  // The "original" is fetched for the render but not kept.
  EXPECT_EQ(service_.Count("/t/p/original/flat.jpg"), 1);
  EXPECT_FALSE(fs::exists(cache_->Dir() + "/original/flat.jpg"));

  // A marked frame in the store: a second width uses it and analyses nothing (an analysis would
  // write its own frame over the mark). The crop stays 608 wide rather than scaling up.
  Frame marked;
  marked.focus_x = 0.25;
  ASSERT_TRUE(store_->media_records.SetArtFrame(Ctx(), "flat.jpg", 1, EncodeFrame(marked)));
  r = Get("9x16", "1080", "flat.jpg");
  ASSERT_EQ(r.status, 200) << r.body;
  img = artwork::Decode(r.body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 608);
  EXPECT_EQ(img->height, 1080);
  frame = Stored("flat.jpg");
  ASSERT_TRUE(frame);
  EXPECT_DOUBLE_EQ(frame->focus_x, 0.25);

  // A crop made once is served from its file.
  r = Get("9x16", "540", "flat.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(service_.Count("/t/p/original/flat.jpg"), 2);
}

TEST_P(CropsTest, RequestsOutsideTheTable) {
  struct Case {
    std::string aspect, width, name;
  } cases[] = {
      {"9x16", "700", "flat.jpg"},  {"9x16", "0540", "flat.jpg"}, {"1x1", "540", "flat.jpg"},
      {"9x16", "+540", "flat.jpg"}, {"9x16", "", "flat.jpg"},     {"9x16", "540", "a.b.jpg"},
      {"9x16", "540", "x/y.jpg"},   {"9x16", "540", "flat.gif"},  {"16x9", "540", "flat.jpg"},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.aspect, c.width, c.name);
    EXPECT_EQ(r.status, 404) << c.aspect << "/" << c.width << "/" << c.name;
    EXPECT_EQ(r.body, "unknown image\n") << c.aspect << "/" << c.width << "/" << c.name;
  }
  EXPECT_EQ(service_.Total(), 0);
}

TEST_P(CropsTest, SourceFailures) {
  for (std::string name : {"missing.jpg", "broken.jpg"}) {
    Reply r = Get("3x4", "360", name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "image unavailable\n") << name;
    EXPECT_FALSE(fs::exists(cache_->Dir() + "/crop-f1/3x4/360/" + name)) << name;
    EXPECT_FALSE(Stored(name)) << name;
    // Nothing is remembered: the next request tries again.
    Get("3x4", "360", name);
    EXPECT_EQ(service_.Count("/t/p/original/" + name), 2) << name;
  }
}

// A media worker stand-in that serves every file as a flat 1920 x 1080 JPEG.
http::Handler FileWorker() {
  return [picture = Picture(1920, 1080)](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/file") return http::WriteText(w, 200, picture);
    http::NotFound(w, r);
  };
}

TEST_P(CropsTest, LocalBackdrop) {
  ASSERT_NE(fleet_->Add("w1", FileWorker()), nullptr);
  store::Movie m;
  m.source_key = "local:film";
  m.title = m.sort_title = "Film";
  m.art_backdrop = "Films/backdrop.jpg";
  auto id = store_->local_metadata.UpsertLocalMovie(Ctx(), m);
  ASSERT_TRUE(id) << id.error().Message();
  std::string name = "lmb-" + *id + "-0badc0de.jpg";

  Reply r = Get("2x3", "720", name);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.cache_control, "public, max-age=86400");
  // The local image is rendered at w1920 into the cache first, the crop beside it.
  EXPECT_TRUE(fs::exists(cache_->Dir() + "/local-c3/w1920/" + name));
  EXPECT_TRUE(fs::exists(cache_->Dir() + "/local-c3-crop-f1/2x3/720/" + name));
  auto img = artwork::Decode(r.body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 720);
  EXPECT_EQ(img->height, 1080);
  EXPECT_EQ(service_.Total(), 0);
}

TEST_P(CropsTest, WarmFramesAnalysesANameOnce) {
  // The first call's analysis is held at its fetch while the second call comes.
  service_.Hold();
  crops_->WarmFrames({"detail.jpg"});
  ASSERT_TRUE(service_.WaitCount("/t/p/original/detail.jpg", 1));
  crops_->WarmFrames({"detail.jpg", "a.b.jpg", "x/y.jpg", "detail.gif"});
  service_.Release();
  std::optional<Frame> frame;
  for (int i = 0; i < 300 && !frame; ++i) {
    std::this_thread::sleep_for(100ms);
    frame = Stored("detail.jpg");
  }
  crops_.reset();  // stops the background analyses and waits for them
  EXPECT_EQ(service_.Total(), 1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->method, "saliency");
  EXPECT_GE(frame->subject.x0, 0.5);

  // A name with a frame starts nothing; a failed analysis leaves the name free for a later call.
  crops_ = std::make_unique<Crops>(cache_.get(), store_->media_records);
  crops_->WarmFrames({"detail.jpg"});
  crops_->WarmFrames({"missing.jpg"});
  ASSERT_TRUE(service_.WaitCount("/t/p/original/missing.jpg", 1));
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(100ms);
    crops_->WarmFrames({"missing.jpg"});
    if (service_.Count("/t/p/original/missing.jpg") >= 2) break;
  }
  crops_.reset();
  EXPECT_EQ(service_.Count("/t/p/original/detail.jpg"), 1);
  EXPECT_GE(service_.Count("/t/p/original/missing.jpg"), 2);
}

TEST_P(CropsTest, FramesOfTheCurrentVersion) {
  Frame f;
  f.method = "saliency";
  ASSERT_TRUE(store_->media_records.SetArtFrame(Ctx(), "a.jpg", 1, EncodeFrame(f)));
  ASSERT_TRUE(store_->media_records.SetArtFrame(Ctx(), "b.jpg", 2, EncodeFrame(f)));
  ASSERT_TRUE(store_->media_records.SetArtFrame(Ctx(), "c.jpg", 1, R"({"x":1})"));
  auto frames = crops_->Frames(Ctx(), {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames["a.jpg"].method, "saliency");
  EXPECT_TRUE(crops_->Frames(Ctx(), {}).empty());
}

KAVRIN_STORE_ENGINES(CropsTest);

}  // namespace
}  // namespace kavrin::framing
