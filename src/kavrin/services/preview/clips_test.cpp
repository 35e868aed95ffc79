// Hover and spotlight clips served over loopback HTTP, and their publishing for a clip mirror.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/net/net.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/preview/preview.h"

namespace kavrin::preview::cliptest {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

// Parent folders are made first because an ofstream does not create them. The temporary stream
// closes at the end of the statement, so the whole body is on disk when this returns.
void Put(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

// An absent file reads as "", so comparing the result with a non-empty body also fails when
// nothing was published.
std::string Read(const fs::path& path) { return base::fs::ReadFile(path.string()).value_or(""); }

// Each test gets its own temporary root: "share" plays the media share that holds the farm's
// copies, and "previews" is the service's own folder, where published copies land. Anything placed
// directly under the root is outside both.
class ClipsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the pool is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // The pid separates test processes and the counter separates tests within one process, so no
    // two tests share a root.
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() /
            ("kavrin-clips-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(root_ / "share");
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    auto s =
        Service::New((root_ / "previews").string(),
                     Repos{store_->artifacts, store_->derived, store_->media_records}, nullptr);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
    // Only "share" is given as a root, which is what makes a file directly under root_ count as
    // outside the share.
    svc_->SetShareRoots(
        [share = (root_ / "share").string()] { return std::vector<std::string>{share}; });
  }
  // The order matters: route handlers call svc_ through this fixture, so the server stops first,
  // then the service goes before the store it reads. The folder is removed last.
  void TearDown() override {
    StopServer();
    svc_.reset();
    store_.reset();
    std::error_code ec;
    // root_ is still empty when SetUp returned early, and then there is nothing to remove.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // A film file whose clip is ready with the variants; each variant's farm copy is on the share
  // and recorded.
  std::string Film(const std::string& title, store::ClipResult clip) {
    std::string movie, file;
    // tmdb_ is raised for each film, so two films in one test get different tmdb_id values.
    auto made = GetPool()
                    .QueryRow(Ctx(),
                              "insert into movies (tmdb_id, title, sort_title) values ($1, $2, "
                              "$2) returning id::text",
                              {++tmdb_, title})
                    ->Scan({&movie});
    EXPECT_TRUE(made) << made.error().Message();
    made = GetPool()
               .QueryRow(Ctx(),
                         "insert into media_files (file_key, library_id, library_name, path, "
                         "kind, movie_id) values ($1, 'L', 'Lib', $1, 'movie', $2) returning "
                         "id::text",
                         {"films/" + title, movie})
               ->Scan({&file});
    EXPECT_TRUE(made) << made.error().Message();
    // The hover clip has no flag in ClipResult, so it is shared for every film, even one made with
    // {}.
    std::vector<std::string_view> kinds = {kHover};
    if (clip.hevc) kinds.push_back(kHoverHEVC);
    if (clip.spotlight) kinds.push_back(kSpotlight);
    if (clip.spotlight_hevc) kinds.push_back(kSpotlightHEVC);
    // The body is the title and the kind, such as "All spotlight_hevc", so a reply shows which
    // film and which variant was read.
    for (std::string_view kind : kinds) Share(file, kind, title + " " + std::string(kind));
    clip.status = "ready";
    EXPECT_TRUE(store_->media_records.SetClipResult(Ctx(), file, clip));
    return file;
  }

  // Writes the farm's copy of a clip kind on the share and records it.
  void Share(const std::string& file, std::string_view kind, const std::string& body) {
    fs::path p = root_ / "share" / file / (std::string(kind) + ".mp4");
    Put(p, body);
    Record(file, kind, static_cast<int64_t>(body.size()), p.string());
  }
  // Size and path are taken as given and not compared with the disk, which lets tests record files
  // that are missing or lie elsewhere. A failed ASSERT ends only this helper, not the calling
  // test.
  void Record(const std::string& file, std::string_view kind, int64_t bytes,
              const std::string& remote) {
    ASSERT_TRUE(store_->artifacts.RecordFileArtifact(Ctx(), file, kind, bytes, remote, 1, 1, ""));
  }

  // The id must be a valid file id: for any other, ArtifactPaths returns an empty map and there is
  // no first path to take. Each clip kind has exactly one path.
  fs::path Published(const std::string& id, std::string_view kind) {
    return svc_->ArtifactPaths(id)[std::string(kind)][0];
  }

  void StartServer() {
    router_ = std::make_unique<http::Router>();
    struct Route {
      std::string pattern, codec, kind;
    };
    for (const Route& rt :
         std::vector<Route>{{"/kavrin/v1/clips/{id}.mp4", "", ""},
                            {"/kavrin/v1/clips/{id}.hevc.mp4", "hevc", ""},
                            {"/kavrin/v1/clips/{id}.spot.mp4", "", "spotlight"},
                            {"/kavrin/v1/clips/{id}.spot.hevc.mp4", "hevc", "spotlight"}}) {
      // The route is captured by value because the vector it comes from is gone once the loop
      // ends, while the handler lives on in the router.
      router_->Get(rt.pattern, [this, rt](http::ResponseWriter& w, http::Request& r) {
        // A false return leaves the answer to this handler, which sends the 404 with the "no clip"
        // body the tests compare.
        if (!svc_->ServeClip(w, r, r.PathValue("id"), rt.codec, rt.kind)) {
          http::WriteError(w, "no clip", 404);
        }
      });
    }
    server_ = std::make_unique<http::Server>(router_->AsHandler());
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real address
    // is read back from the listener for url_.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  // Does nothing when the test never started a server. Close lets Serve return so that join can
  // finish, and the server is destroyed only after the thread that uses it has ended.
  void StopServer() {
    if (!server_) return;
    server_->Close();
    thread_.join();
    server_.reset();
  }

  // Status 0 stands for a request that got no response, and it matches none of the statuses the
  // tests expect.
  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };
  // The redirect test reads 302 and Location from this reply, so the client has to hand a redirect
  // back and not follow it.
  Reply Get(const std::string& path) {
    http::Request req;
    req.url = *http::ParseURL(url_ + path);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, resp->header, resp->ReadBody().value_or("")};
  }

  fs::path root_;
  int64_t tmdb_ = 0;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
  http::Client client_;
};

const store::ClipResult kAll{.hevc = true, .spotlight = true, .spotlight_hevc = true};

TEST_P(ClipsTest, ServedWithoutAMirror) {
  StartServer();
  const std::string id = Film("All", kAll);
  const std::string local = Film("Local", {});
  // The second film's hover clip only in the preview folder: its record is gone.
  ASSERT_TRUE(store_->artifacts.RecordFileArtifact(Ctx(), local, kHover, 0, "", 1, 1, ""));
  // The share still holds "Local hover", so "made here" in the reply proves that the preview
  // folder's copy was read.
  Put(Published(local, kHover), "made here");

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // "x" and ".." are not file ids. The path "/clips/...mp4" is the id ".." followed by ".mp4".
  std::vector<Case> cases = {
      {"/clips/" + id + ".mp4", 200, "All hover"},
      {"/clips/" + id + ".hevc.mp4", 200, "All hover_hevc"},
      {"/clips/" + id + ".spot.mp4", 200, "All spotlight"},
      {"/clips/" + id + ".spot.hevc.mp4", 200, "All spotlight_hevc"},
      {"/clips/" + local + ".mp4", 200, "made here"},
      {"/clips/" + local + ".spot.mp4", 404, "no clip\n"},
      {"/clips/x.mp4", 404, "no clip\n"},
      {"/clips/...mp4", 404, "no clip\n"},
  };
  for (const auto& c : cases) {
    auto r = Get("/kavrin/v1" + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=86400") << c.path;
    }
  }
}

TEST_P(ClipsTest, MirrorRedirectsToThePublishedCopy) {
  // The trailing slash is deliberate: the Location below must still have a single slash before
  // "clips". Nothing needs to listen at that address, as the redirect is only inspected.
  svc_->SetMirror("http://127.0.0.1:9/m/");
  StartServer();
  const std::string id = Film("All", kAll);
  auto r = Get("/kavrin/v1/clips/" + id + ".spot.hevc.mp4");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header.Get("Location"),
            "http://127.0.0.1:9/m/clips/" + id.substr(0, 2) + "/" + id + ".clip.spot.hevc.mp4");
  // The copy is read right after the reply, so publishing has to be finished before the redirect
  // is sent.
  EXPECT_EQ(Read(Published(id, kSpotlightHEVC)), "All spotlight_hevc");
  EXPECT_FALSE(fs::exists(Published(id, kHover)));  // only the asked variant

  // A clip that cannot be published is still redirected to.
  const std::string gone = Film("Gone", {});
  // The record still names this file, so the publish attempt gets as far as a source that no
  // longer exists.
  fs::remove(root_ / "share" / gone / "hover.mp4");
  r = Get("/kavrin/v1/clips/" + gone + ".mp4");
  EXPECT_EQ(r.status, 302);
  EXPECT_FALSE(fs::exists(Published(gone, kHover)));
}

TEST_P(ClipsTest, PublishingCopiesOnlyWhatChanged) {
  svc_->SetMirror("http://127.0.0.1:9/m");
  const std::string all = Film("All", kAll);
  const std::string plain = Film("Plain", {});
  // With a mirror set, only clips already in the preview folder are listed. This call also caches
  // the empty index, which would otherwise stay valid for 60 seconds, so the later count of 2
  // shows that publishing resets it.
  EXPECT_TRUE(svc_->Clips(Ctx()).movies.empty());  // nothing published yet

  // Four variants of "All" and the single hover clip of "Plain" make five copies.
  EXPECT_EQ(svc_->PublishClips(Ctx()), 5);
  EXPECT_EQ(Read(Published(all, kSpotlight)), "All spotlight");
  EXPECT_EQ(Read(Published(plain, kHover)), "Plain hover");
  // The pass had the index reload: both films are listed now.
  EXPECT_EQ(svc_->Clips(Ctx()).movies.size(), 2u);
  EXPECT_EQ(svc_->PublishClips(Ctx()), 0);

  // A changed size is copied again; the same size with an older local copy too.
  Share(plain, kHover, "Plain hover, longer");
  // One hour back makes the local copy older than the one on the share while the size stays equal,
  // so only the time can trigger this copy.
  const auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(Published(all, kHover), old);
  // One copy for the changed size of "Plain" and one for the aged hover clip of "All"; the other
  // three variants are left alone.
  EXPECT_EQ(svc_->PublishClips(Ctx()), 2);
  EXPECT_EQ(Read(Published(plain, kHover)), "Plain hover, longer");

  // No temporary copies are left behind.
  for (const auto& e : fs::recursive_directory_iterator(root_ / "previews")) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_P(ClipsTest, PublishingRefusesWhatIsNotAClipOnTheShare) {
  const std::string id = Film("A", {});
  // "not a clip" is exactly 10 bytes, the size recorded below, so a refusal cannot be put down to
  // a size mismatch.
  Put(root_ / "secret.mp4", "not a clip");
  fs::create_directories(root_ / "share" / "folder.mp4");
  // The link itself lies inside the share and only its target does not, so it is refused only if
  // links are resolved before the check.
  fs::create_symlink(root_ / "secret.mp4", root_ / "share" / "link.mp4");
  struct Case {
    std::string name;
    std::string remote;
    int64_t bytes;
  };
  std::vector<Case> cases = {
      {"outside the share", (root_ / "secret.mp4").string(), 10},
      {"a link out of the share", (root_ / "share" / "link.mp4").string(), 10},
      {"climbing out of the share", (root_ / "share" / ".." / "secret.mp4").string(), 10},
      {"a folder", (root_ / "share" / "folder.mp4").string(), 10},
      {"missing", (root_ / "share" / "none.mp4").string(), 10},
  };
  for (const auto& c : cases) {
    // Each case replaces the hover record of the same file. Since no case may publish, the check
    // for an absent copy holds from one case to the next.
    Record(id, kHover, c.bytes, c.remote);
    EXPECT_FALSE(svc_->PublishClip(Ctx(), id, "", "")) << c.name;
    EXPECT_FALSE(fs::exists(Published(id, kHover))) << c.name;
  }
  // No record of that variant, and ids that are not file ids.
  EXPECT_FALSE(svc_->PublishClip(Ctx(), id, "hevc", "spotlight"));
  EXPECT_FALSE(svc_->PublishClip(Ctx(), "x", "", ""));
  EXPECT_FALSE(svc_->PublishClip(Ctx(), "../" + id, "", ""));
}

TEST_P(ClipsTest, ConcurrentPublishersLeaveOneWholeCopy) {
  const std::string id = Film("Big", {});
  // 4 << 20 is 4194304 bytes, large enough that the four copies can overlap and a partial one
  // would show as a shorter body.
  const std::string body(4 << 20, 'c');
  Share(id, kHover, body);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    // The single results are ignored: which thread does the copying is open, and only the final
    // file counts.
    threads.emplace_back([&] { (void)svc_->PublishClip(Ctx(), id, "", ""); });
  }
  // Clearing the vector joins every jthread, so the checks below run after the last publisher has
  // ended.
  threads.clear();
  EXPECT_EQ(Read(Published(id, kHover)), body);
  for (const auto& e : fs::recursive_directory_iterator(root_ / "previews")) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

// The first RunMirror call runs on the test's own thread, so a loop that did not end without a
// mirror would hang the test here.
TEST_P(ClipsTest, MirrorLoop) {
  // Without a mirror the loop ends at once.
  svc_->RunMirror(Ctx());

  svc_->SetMirror("http://127.0.0.1:9/m");
  const std::string id = Film("A", {});
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // The loop gets its own copy of the context; cancelling through the original still reaches it.
  std::jthread loop([&, c = ctx] { svc_->RunMirror(c); });
  // The first pass runs at once.
  for (int i = 0; i < 1000 && !fs::exists(Published(id, kHover)); ++i) {
    // The wait is bounded: 1000 rounds of 10 ms give the first pass about 10 seconds before the
    // final check fails.
    std::this_thread::sleep_for(10ms);
  }
  // The cancel has to come before the join, because with a mirror set the loop runs until its
  // context ends.
  cancel();
  loop.join();
  EXPECT_EQ(Read(Published(id, kHover)), "A hover");
}

// TEST_P bodies run only for the parameters the suite is instantiated with, and this macro
// supplies them.
KAVRIN_STORE_ENGINES(ClipsTest);

}  // namespace
}  // namespace kavrin::preview::cliptest
