#include "kavrin/app/startup/assembly.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "database/db/open.h"
#include "database/db/testing.h"
#include "kavrin/app/startup/repositories.h"
#include "kavrin/data/profiles/profiles.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/tmdb/testing.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/localworker/worker/server.h"
#include "kavrin/localworker/worker/testing.h"
#include "kavrin/services/artwork/image.h"

namespace kavrin::startup {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";
constexpr const char* kWorkerToken = "worker-secret";
// An id that is well formed and names nothing.
constexpr const char* kNoSuchID = "00000000-0000-4000-8000-0000000000aa";

constexpr const char* kSearch = R"({"results": [
  {"id": 949, "title": "Heat", "original_title": "Heat", "release_date": "1995-12-15"}]})";
constexpr const char* kHeat = R"({"id": 949, "title": "Heat", "release_date": "1995-12-15",
  "runtime": 170, "genres": [{"id": 80, "name": "Crime"}],
  "keywords": {"keywords": [{"id": 1, "name": "heist"}]}})";

struct ApiReply {
  int status = 0;
  std::string content_type;
  std::string location;
  std::string body;
};

// The assembled server on loopback, over a real SQLite database in a temporary data folder, with
// the film database played by a stand-in. The test reaches the same database through a store of
// its own.
class AssemblyTest : public ::testing::TestWithParam<db::Engine>,
                     protected worker::testing::WorkerFolder {
 protected:
  void SetUp() override {
    std::string skip;
    tdb_ = db::TestDatabase::New(GetParam(), &skip);
    if (!tdb_) GTEST_SKIP() << skip;
    ASSERT_NO_FATAL_FAILURE(OpenWorkerFolder("kavrin-assembly"));
    data_ = (dir_ / "data").string();
    fs::create_directories(data_);
    database_ = tdb_->Address();
    ASSERT_TRUE(db::Migrate(kBg, database_, store::Migrations()));
    pool_ = tdb_->SharedPool();
    store_ = std::make_unique<Repositories>(pool_.get());
    store_->SetSecretKeyFile(data_ + "/" + store::kSecretKeyFileName);
    owner_ = *store_->profiles.DefaultUserID(kBg);
    auto hash = profiles::HashPassword(kPassword);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(store_->profiles.SetUserPassword(kBg, owner_, *hash));
    ASSERT_TRUE(store_->profiles.MakeOwner(kBg, owner_));
    tmdb_.Answer("/search/movie", 200, kSearch);
    tmdb_.Answer("/movie/949", 200, kHeat);
  }

  void TearDown() override {
    worker_cancel_();
    if (worker_.joinable()) worker_.join();
    if (media_run_.joinable()) media_run_.join();
    media_worker_.reset();
    if (app_) app_->Stop();
    app_.reset();
    store_.reset();
    pool_.reset();
    tdb_.reset();
    CloseWorkerFolder();
  }

  Config MakeConfig() {
    Config c;
    c.api.addr = "127.0.0.1:0";
    c.api.data_dir = data_;
    c.api.database_url = database_;
    c.api.worker_token = kWorkerToken;
    c.api.index_interval = 6h;
    c.api.subtitle_cache_dir = (dir_ / "cache/subtitles").string();
    c.api.image_cache_dir = (dir_ / "cache/images").string();
    c.api.media_root = root_.string();
    c.tmdb_api_key = "k";
    c.tmdb_base_url = tmdb_.Url();
    c.preview_dir = (dir_ / "cache/previews").string();
    c.media_mirror = mirror_;
    c.log_dir = (dir_ / "logs").string();
    c.work_dir = (dir_ / "work").string();
    return c;
  }

  // Builds and starts the server; the local media worker stays off (it would be this test).
  // With own_worker the server is built as one that runs its own media worker, which this test
  // then plays.
  void Start(bool own_worker = false) {
    control_.data_dir = data_;
    control_.current.local_worker = own_worker;
    control_.restart = [] {};
    auto app = App::Build(kBg, MakeConfig(), "1.2.3", control_, join_);
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    control_.current.local_worker = false;
    ASSERT_TRUE(app_->Start());
    url_ = "http://" + app_->Addr();
  }

  // Joins a device as the owner and unlocks the owner's profile on it.
  void SignIn() {
    auto joined = Call(
        "POST", "/kavrin/v1/devices/join",
        nlohmann::json{{"admin", owner_}, {"password", kPassword}, {"name", "Test"}}.dump(), false);
    ASSERT_EQ(joined.status, 200) << joined.body;
    device_token_ = nlohmann::json::parse(joined.body)["access_token"];
    auto unlocked = Call("POST", "/kavrin/v1/users/" + owner_ + "/unlock",
                         nlohmann::json{{"password", kPassword}}.dump());
    ASSERT_EQ(unlocked.status, 200) << unlocked.body;
    profile_token_ = nlohmann::json::parse(unlocked.body)["token"];
  }

  // One request with the owner's credentials (when signed in); the body of an event stream is
  // not read.
  ApiReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                bool credentials = true, base::Duration limit = 30s,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(url_ + path);
    if (credentials && !device_token_.empty()) {
      req.header.Set("Authorization", "Bearer " + device_token_);
      req.header.Set("X-Kavrin-User", owner_);
      req.header.Set("X-Kavrin-Profile-Token", profile_token_);
    }
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    if (!body.empty()) {
      if (req.header.Get("Content-Type").empty())
        req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(body);
    }
    auto [ctx, cancel] = base::WithTimeout(kBg, limit);
    http::Client client;
    auto resp = client.Do(ctx, req);
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().Message();
      cancel();
      return {};
    }
    ApiReply r{.status = resp->status,
               .content_type = resp->header.Get("Content-Type"),
               .location = resp->header.Get("Location")};
    if (!r.content_type.starts_with("text/event-stream")) r.body = resp->ReadBody().value_or("");
    cancel();
    return r;
  }

  // A media worker of the test's own, connected through the tunnel until the test ends.
  void ConnectWorker(http::Handler handler) {
    auto [ctx, cancel] = base::WithCancel(kBg);
    worker_cancel_ = cancel;
    worker_ = std::jthread([url = url_, handler = std::move(handler), ctx = ctx] {
      tunnel::Serve(ctx, url, kWorkerToken, handler, tunnel::Options{.name = "test-worker"});
    });
  }

  // A real media worker over the media root, connected through the tunnel until the
  // test ends.
  void ConnectMediaWorker() {
    config::Worker c = WorkerConfig();
    c.name = "media-worker";
    c.work_dir = (dir_ / "worker-work").string();
    auto s = NewWorker(std::move(c), {.data_dir = data_});
    ASSERT_TRUE(s) << s.error().Message();
    media_worker_ = std::move(*s);
    auto [ctx, cancel] = base::WithCancel(kBg);
    worker_cancel_ = cancel;
    media_run_ = std::jthread([w = media_worker_.get(), ctx = ctx] { w->Run(ctx); });
    worker_ = std::jthread([url = url_, w = media_worker_.get(), ctx = ctx] {
      tunnel::Serve(ctx, url, kWorkerToken, w->Handler(),
                    tunnel::Options{.name = "media-worker", .capabilities = w->Capabilities()});
    });
  }

  // A films library that was just scanned, so that no timed index pass takes it up.
  store::Library ScannedLibrary() {
    auto lib =
        store_->libraries.CreateLibrary(kBg, "Films", "movies", (root_ / "Films").string(), {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    EXPECT_TRUE(store_->libraries.SetLibraryScan(kBg, lib->id, 0, std::nullopt));
    return *lib;
  }

  std::string AddFile(const store::Library& lib, const std::string& name) {
    store::FileUpsert f{.file_key = lib.id + ":" + name,
                        .library_id = lib.id,
                        .library_name = lib.name,
                        .library_kind = lib.kind,
                        .path = lib.path + "/" + name,
                        .size_bytes = 1000,
                        .kind = "movie"};
    EXPECT_TRUE(store_->files.UpsertFile(kBg, f));
    std::string id;
    EXPECT_TRUE(
        pool_->QueryRow(kBg, "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id}));
    return id;
  }

  bool IndexRunStarted() {
    auto run = store_->files.LastIndexRun(kBg);
    return run && *run;
  }

  template <typename F>
  bool Eventually(F ok, base::Duration limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return ok();
  }

  const base::Context kBg = base::Context::Background();
  std::unique_ptr<db::TestDatabase> tdb_;
  std::string data_, database_, owner_, url_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Repositories> store_;
  tmdb::testing::FakeTMDB tmdb_;
  ServerControl control_;
  JoinControl join_;
  std::unique_ptr<App> app_;
  std::string device_token_, profile_token_;
  std::string mirror_;  // the clip mirror's address; empty: none
  base::CancelFunc worker_cancel_;
  std::jthread worker_;
  std::unique_ptr<worker::Server> media_worker_;
  std::jthread media_run_;
};

// Every registered route answers an administrator with something of its own: none is missing its
// collaborator. A route that is not wired answers 501, or the plain "404 page not found" that
// nothing routed gives; an item that does not exist is answered by the route itself with its
// error, which is fine for the made-up ids used here.
TEST_P(AssemblyTest, EveryRouteIsWired) {
  Start();
  SignIn();
  const http::Router* router = http::Router::Of(app_->Handler());
  ASSERT_NE(router, nullptr);
  std::vector<http::Router::RouteInfo> routes = router->Routes();
  std::set<std::string> patterns;
  for (const auto& rt : routes) patterns.insert(rt.method + " " + rt.pattern);
  EXPECT_TRUE(patterns.contains("POST /kavrin/v1/libraries/{id}/scan"));
  EXPECT_TRUE(patterns.contains("GET /kavrin/v1/files/{id}/playback"));
  EXPECT_TRUE(patterns.contains("GET /kavrin/v1/previews/{id}.mp4"));
  EXPECT_TRUE(patterns.contains("GET /kavrin/v1/clips/{id}.spot.hevc.mp4"));
  EXPECT_TRUE(patterns.contains("GET /kavrin/v1/activity"));
  EXPECT_TRUE(patterns.contains("GET /kavrin/v1/images/{size}/{name...}"));
  EXPECT_TRUE(patterns.contains("GET /kavrin/v1/images/crop/{aspect}/{width}/{name...}"));
  // Leaving the device ends the credentials: last.
  std::stable_partition(routes.begin(), routes.end(), [](const http::Router::RouteInfo& rt) {
    return !(rt.method == "DELETE" && rt.pattern == "/kavrin/v1/devices/current");
  });
  // Routes that serve files answer a file they do not have as a file server does.
  const std::set<std::string> file_routes = {
      "/kavrin/v1/previews/{id}.mp4",        "/kavrin/v1/previews/{id}.hevc.mp4",
      "/kavrin/v1/files/{id}/trickplay.jpg", "/kavrin/v1/files/{id}/chapters.jpg",
      "/kavrin/v1/files/{id}/trickplay.bif", "/kavrin/v1/files/{id}/iframes.m3u8",
      "/kavrin/v1/files/{id}/iframes.mp4",   "/kavrin/v1/clips/{id}.mp4",
      "/kavrin/v1/clips/{id}.hevc.mp4",      "/kavrin/v1/clips/{id}.spot.mp4",
      "/kavrin/v1/clips/{id}.spot.hevc.mp4"};
  const std::map<std::string, std::string> values = {
      {"id", kNoSuchID},      {"poll", "nothing"},
      {"variant", "v0"},      {"name", "x.ts"},
      {"track", "1"},         {"size", "w342"},
      {"name...", "x/y.jpg"}, {"aspect", "9x16"},
      {"width", "540"},       {"page", "movies"},
      {"filter", "f1"},       {"kind", "movie"},
      {"ref", "r1"},          {"provider", "opensubtitles"},
      {"sid", kNoSuchID},     {"marker", "intro"},
      {"stream", "1"},        {"action", "cancel"},
      {"channel", "5.1"},     {"rest...", "workflows"},
      {"viewer", "v1"}};
  for (const auto& rt : routes) {
    std::string path;
    for (size_t i = 0; i < rt.pattern.size();) {
      if (rt.pattern[i] != '{') {
        path += rt.pattern[i++];
        continue;
      }
      size_t close = rt.pattern.find('}', i);
      std::string name = rt.pattern.substr(i + 1, close - i - 1);
      auto v = values.find(name);
      ASSERT_NE(v, values.end()) << "no value for {" << name << "} in " << rt.pattern;
      path += v->second;
      i = close + 1;
    }
    std::string method = rt.method.empty() ? "GET" : rt.method;
    bool body = method == "POST" || method == "PUT" || method == "PATCH";
    ApiReply r = Call(method, path, body ? "{}" : "");
    std::string what = method + " " + rt.pattern + " answered " + std::to_string(r.status) + ": " +
                       r.body.substr(0, 200);
    EXPECT_NE(r.status, 0) << what;
    EXPECT_NE(r.status, 501) << what;
    EXPECT_NE(r.status, 500) << what;
    EXPECT_NE(r.status, 405) << what;
    // "Not found" about a made-up item comes from the route itself, in its own words.
    if (r.status == 404 && !file_routes.contains(rt.pattern)) {
      EXPECT_NE(base::text::TrimSpace(r.body), "404 page not found") << what;
    }
  }
}

// No route that changes something takes what another site's page can send without asking the
// server first, even with the owner's credentials: a form's body, an empty form, or a script's
// request without a body that the browser marks as another site's. The root's routes are the
// worker computers' and the farm nodes': they take a worker's token or a node's certificate, which
// no browser holds.
TEST_P(AssemblyTest, NoChangingRouteTakesAnotherSitesForm) {
  Start();
  SignIn();
  const http::Router* router = http::Router::Of(app_->Handler());
  ASSERT_NE(router, nullptr);
  std::vector<http::Router::RouteInfo> routes = router->Routes();
  const std::string prefix = "/kavrin/v1/";
  struct Sent {
    std::string what, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const std::vector<Sent> sent = {
      {"a text/plain form", "a=b", {{"Content-Type", "text/plain"}}, 415},
      {"an urlencoded form", "a=b", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"a multipart form",
       "--x\r\n\r\n--x--\r\n",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       415},
      {"an empty form", "", {{"Content-Type", "text/plain"}}, 415},
      {"a bodiless request from another site", "", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  int walked = 0;
  for (const auto& rt : routes) {
    std::string method = rt.method;
    if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") continue;
    if (!rt.pattern.starts_with(prefix)) continue;
    std::string path;
    for (size_t i = 0; i < rt.pattern.size();) {
      if (rt.pattern[i] != '{') {
        path += rt.pattern[i++];
        continue;
      }
      size_t close = rt.pattern.find('}', i);
      path += rt.pattern.substr(i + 1, close - i - 1) == "rest..." ? "workflows" : kNoSuchID;
      i = close + 1;
    }
    ++walked;
    for (const auto& c : sent) {
      ApiReply r = Call(method, path, c.body, true, 30s, c.headers);
      EXPECT_EQ(r.status, c.want) << method << " " << rt.pattern << ", " << c.what << ": "
                                  << r.body.substr(0, 200);
    }
  }
  EXPECT_GT(walked, 0);
  // The route a cross-site form once reached: nothing was started.
  ApiReply pair = Call("POST", "/kavrin/v1/devices/pair", "name=x", false, 30s,
                       {{"Content-Type", "text/plain"}});
  EXPECT_EQ(pair.status, 415) << pair.body;
}

TEST_P(AssemblyTest, ClipsArePublishedForTheMirror) {
  // A film whose farm-made spotlight clip lies on the media share.
  const std::string clip = (root_ / "out/spot.hevc.mp4").string();
  fs::create_directories(fs::path(clip).parent_path());
  std::ofstream(clip) << "spotlight";
  auto scalar = [&](const std::string& sql, const db::Args& args) {
    std::string v;
    auto st = pool_->QueryRow(kBg, sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  };
  std::string movie = scalar(
      "insert into movies (tmdb_id, title, sort_title) values (7, 'Clip', 'Clip') returning "
      "id::text",
      {});
  std::string id = scalar(
      "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) values "
      "('L:1', 'L', 'Lib', '/m/clip.mkv', 'movie', $1) returning id::text",
      {movie});
  ASSERT_TRUE(store_->media_records.SetClipResult(
      kBg, id, store::ClipResult{.status = "ready", .spotlight_hevc = true}));
  ASSERT_TRUE(store_->artifacts.RecordFileArtifact(kBg, id, "spotlight_hevc", 9, clip, 1, 1, ""));
  const std::string published =
      (dir_ / "cache/previews").string() + "/" + id.substr(0, 2) + "/" + id + ".clip.spot.hevc.mp4";

  mirror_ = "http://127.0.0.1:9/m";
  Start();
  SignIn();
  ApiReply r = Call("GET", "/kavrin/v1/clips/" + id + ".spot.hevc.mp4");
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.location,
            "http://127.0.0.1:9/m/clips/" + id.substr(0, 2) + "/" + id + ".clip.spot.hevc.mp4");
  EXPECT_TRUE(fs::is_regular_file(published));

  // The mirror loop publishes the same way, without a request.
  app_->Stop();
  app_.reset();
  fs::remove(published);
  Start();
  EXPECT_TRUE(Eventually([&] { return fs::is_regular_file(published); }));
}

TEST_P(AssemblyTest, ScanOfALibraryStartsAPassAtOnce) {
  store::Library lib = ScannedLibrary();
  Start();
  SignIn();
  EXPECT_EQ(Call("POST", std::string("/kavrin/v1/libraries/") + kNoSuchID + "/scan").status, 404);
  EXPECT_FALSE(IndexRunStarted());
  ApiReply r = Call("POST", "/kavrin/v1/libraries/" + lib.id + "/scan");
  EXPECT_EQ(r.status, 202) << r.body;
  // The pass starts at once and waits for a media worker.
  EXPECT_TRUE(Eventually([&] { return IndexRunStarted(); }));
}

TEST_P(AssemblyTest, AFileMissingOnTheWorkerRescansItsLibrary) {
  store::Library lib = ScannedLibrary();
  std::string file = AddFile(lib, "Heat (1995).mkv");
  Start();
  SignIn();
  ConnectWorker([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/file") return http::WriteError(w, "open: no such file or directory", 404);
    http::WriteError(w, "404 page not found", 404);
  });
  ASSERT_TRUE(Eventually([&] {
    return Call("GET", "/kavrin/v1/workers").body.find("test-worker") != std::string::npos;
  }));
  EXPECT_FALSE(IndexRunStarted());
  ApiReply r = Call("GET", "/kavrin/v1/stream/" + file + "/Heat%20(1995).mkv");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_TRUE(Eventually([&] { return IndexRunStarted(); }));
}

// Direct play through the worker's tunnel: whole files, ranges and HEAD requests reach the
// player byte for byte, though the body goes from the tunnel's frames to the player's socket
// without the relay's own buffers.
TEST_P(AssemblyTest, DirectPlayRelaysTheWorkersBytesExactly) {
  store::Library lib = ScannedLibrary();
  std::string file = AddFile(lib, "Heat (1995).mkv");
  std::string content(6 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xFF);
  }
  fs::path source = fs::temp_directory_path() / ("kavrin-direct-" + std::to_string(::getpid()));
  {
    std::ofstream out(source, std::ios::binary);
    out << content;
  }
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{source};
  Start();
  SignIn();
  ConnectWorker([source](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/file") return http::ServeFile(w, r, source.string());
    http::WriteError(w, "404 page not found", 404);
  });
  ASSERT_TRUE(Eventually([&] {
    return Call("GET", "/kavrin/v1/workers").body.find("test-worker") != std::string::npos;
  }));
  struct Case {
    const char* method;
    const char* range;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "", 200, content},
      {"GET", "bytes=1000-3999999", 206, content.substr(1000, 3999000)},
      {"GET", "bytes=-5", 206, content.substr(content.size() - 5)},
      {"HEAD", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.range);
    http::Request req;
    req.method = c.method;
    req.url = *http::ParseURL(url_ + "/kavrin/v1/stream/" + file + "/Heat%20(1995).mkv");
    req.header.Set("Authorization", "Bearer " + device_token_);
    req.header.Set("X-Kavrin-User", owner_);
    req.header.Set("X-Kavrin-Profile-Token", profile_token_);
    if (*c.range != '\0') req.header.Set("Range", c.range);
    auto [ctx, cancel] = base::WithTimeout(kBg, 30s);
    http::Client client;
    auto resp = client.Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    auto body = resp->ReadBody();
    cancel();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(body->size(), c.body.size());
    EXPECT_TRUE(*body == c.body);
  }
}

TEST_P(AssemblyTest, AWorkerConnectingWakesMatching) {
  store::Library lib = ScannedLibrary();
  std::string file = AddFile(lib, "Heat (1995).mkv");
  Start();
  ConnectWorker([](http::ResponseWriter& w, http::Request&) {
    http::WriteError(w, "404 page not found", 404);
  });
  // Nothing else wakes the matcher: the library is not due for a pass.
  EXPECT_TRUE(Eventually([&] {
    auto f = store_->files.GetFile(kBg, file);
    return f && f->match_status == "matched";
  }));
}

TEST_P(AssemblyTest, MatchingIsFollowedByEnrichmentAndArtworkRepair) {
  store::Library lib = ScannedLibrary();
  // A film stored before its features, rating and art were fetched.
  auto movie = store_->titles.UpsertMovie(kBg, store::Movie{.tmdb_id = 949, .title = "Heat"});
  ASSERT_TRUE(movie);
  ASSERT_TRUE(pool_->Exec(kBg, "update movies set tmdb_art_version = 0 where id = $1", {*movie}));
  // A series whose poster is a frame of a video file that has gone.
  auto show = store_->titles.UpsertShow(kBg, store::Show{.source = "local", .title = "Dark"});
  ASSERT_TRUE(show);
  ASSERT_TRUE(pool_->Exec(kBg, "update shows set art_poster = $2 where id = $1",
                          {*show, lib.path + "/Dark/Dark S01E01.mkv"}));
  Start();
  SignIn();
  // Rematching a library wakes the match-and-enrich loop.
  ApiReply r = Call("POST", "/kavrin/v1/libraries/" + lib.id + "/rematch");
  ASSERT_LT(r.status, 300) << r.body;
  EXPECT_TRUE(Eventually([&] {
    auto features = store_->features.GetMovieFeatures(kBg, *movie);
    auto m = store_->titles.GetMovie(kBg, *movie);
    auto s = store_->titles.GetShow(kBg, *show);
    return features && *features && m && m->certification && s && !s->art_poster;
  }));
  auto features = store_->features.GetMovieFeatures(kBg, *movie);
  ASSERT_TRUE(features && *features);
  EXPECT_EQ((*features)->keywords, std::vector<std::string>{"heist"});
}

TEST_P(AssemblyTest, StopEndsTheRunAndCanBeRepeated) {
  Start();
  ConnectWorker([](http::ResponseWriter& w, http::Request&) {
    http::WriteError(w, "404 page not found", 404);
  });
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }));
  app_->Stop();
  app_->Stop();
  http::Client client;
  auto [ctx, cancel] = base::WithTimeout(kBg, 5s);
  EXPECT_FALSE(client.Get(ctx, url_ + "/healthz"));
  cancel();
  EXPECT_TRUE(app_->Wait(kBg));
}

// What the server does not have yet is told in one line at start, naming each missing feature.
TEST_P(AssemblyTest, WhatIsNotAvailableIsToldInOneLineAtStart) {
  std::vector<std::string> told;
  base::log::SetSink([&](std::string_view line) {
    if (line.find("\"not available in this server\"") != std::string_view::npos) {
      told.emplace_back(line);
    }
  });
  struct Restore {
    ~Restore() { base::log::SetSink(nullptr); }
  } restore;
  Start();
  base::log::SetSink(nullptr);
  ASSERT_EQ(told.size(), 1u);
  const std::string features = nlohmann::json::parse(told[0]).value("features", "");
  for (const char* feature : {"installing the menu-bar application's updates"}) {
    EXPECT_NE(features.find(feature), std::string::npos) << feature << " in " << features;
  }
  // The server checks for its own updates.
  EXPECT_EQ(features.find("update checks"), std::string::npos) << features;
  // The live TV service keeps the tuner lineups a settings change drops.
  EXPECT_EQ(features.find("live TV lineups"), std::string::npos) << features;
  // The guide comes from the listings service.
  EXPECT_EQ(features.find("programme listings"), std::string::npos) << features;
}

// A file view carries the subtitle service's summary of the file's subtitle tracks.
TEST_P(AssemblyTest, AFileViewCarriesItsSubtitleSummary) {
  store::Library lib = ScannedLibrary();
  const std::string id = AddFile(lib, "Heat (1995).mkv");
  media::Info info{{.container = "matroska", .duration_s = 60}};
  info.streams.push_back(
      {.index = 0, .kind = "video", .codec = "h264", .width = 640, .height = 360});
  media::Stream forced{.index = 1, .kind = "subtitle", .codec = "subrip"};
  forced.language = "fin";
  forced.forced = true;
  info.streams.push_back(forced);
  ASSERT_TRUE(store_->files.SetProbe(kBg, id, info));
  Start();
  SignIn();
  ApiReply r = Call("PUT", "/kavrin/v1/files/" + id + "/edition", R"({"edition":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json view = nlohmann::json::parse(r.body);
  ASSERT_TRUE(view.contains("subtitles")) << r.body;
  EXPECT_EQ(view["subtitles"].value("tracks", 0), 1) << r.body;
  EXPECT_EQ(view["subtitles"].value("forced", false), true) << r.body;
}

// Still frames come from a real media worker through the tunnel, with the file's letterbox bars
// cut off; a black picture is answered 404 and only a finite time is rendered.
TEST_P(AssemblyTest, FramesAreRenderedByAMediaWorkerWithoutTheLetterbox) {
  if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  fs::create_directories(root_ / "Films");
  auto make = [&](const std::string& name, const std::string& source) {
    auto out = base::Run(
        kBg, base::Command{.program = "ffmpeg",
                           .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    source, "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                    (root_ / "Films" / name).string()}});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(base::CheckExit(out->status, out->err_tail));
  };
  make("Pattern.mkv", "testsrc=size=640x272:rate=25,pad=640:360:0:44:black");
  make("Black.mkv", "color=black:size=640x360:rate=25");
  auto lib = store_->libraries.CreateLibrary(kBg, "Films", "movies", "/Films", {}, {});
  ASSERT_TRUE(lib) << lib.error().Message();
  ASSERT_TRUE(store_->libraries.SetLibraryScan(kBg, lib->id, 0, std::nullopt));
  media::Info probe{{.container = "matroska", .duration_s = 2}};
  probe.streams.push_back(
      media::Stream{.kind = "video", .codec = "h264", .width = 640, .height = 360});
  std::map<std::string, std::string> ids;
  for (const std::string name : {"Pattern.mkv", "Black.mkv"}) {
    ids[name] = AddFile(*lib, name);
    ASSERT_TRUE(store_->files.SetProbe(kBg, ids[name], probe));
  }
  Start();
  SignIn();
  ConnectMediaWorker();
  // The first frame of a file waits for its letterbox detection on the worker; ffmpeg on a busy
  // machine may take a while.
  auto frame = [&](const std::string& name, const std::string& query) {
    return Call("GET", "/kavrin/v1/files/" + ids[name] + "/frame?" + query, "", true, 180s);
  };
  ASSERT_TRUE(Eventually([&] {
    return Call("GET", "/kavrin/v1/workers").body.find("media-worker") != std::string::npos;
  }));

  // A 16:9 picture would be 180 high; the bars above and below the 640x272 picture are cut off.
  // A detection cut short on a busy machine is tried again at the next request.
  ApiReply r;
  std::optional<artwork::Image> img;
  ASSERT_TRUE(Eventually(
      [&] {
        r = frame("Pattern.mkv", "t=1&w=320");
        if (r.status != 200) return false;
        auto decoded = artwork::Decode(r.body);
        if (decoded) img = std::move(*decoded);
        return img && img->height < 150;
      },
      120s))
      << r.status << " " << r.body.substr(0, 200) << " " << (img ? img->height : 0);
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(frame("Black.mkv", "t=1").status, 404);
  for (const std::string t : {"NaN", "Inf", "-1"}) {
    EXPECT_EQ(frame("Pattern.mkv", "t=" + t).status, 400) << t;
  }
}

// A library added before the server's own media worker has connected (as right after set-up on
// a busy machine) has its folder checked once the worker is there, rather than taken unchecked.
TEST_P(AssemblyTest, AFolderIsCheckedByTheOwnWorkerThatConnectsLate) {
  fs::create_directories(root_ / "Films");
  Start(/*own_worker=*/true);
  SignIn();
  std::jthread late([this] {
    std::this_thread::sleep_for(1s);
    ConnectMediaWorker();
  });
  auto add = [&](const std::string& name, const std::string& folder) {
    return Call("POST", "/kavrin/v1/libraries",
                nlohmann::json{{"name", name}, {"kind", "movies"}, {"path", folder}}.dump());
  };
  ApiReply missing = add("Nowhere", "/nowhere");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_NE(missing.body.find("can't find the folder"), std::string::npos) << missing.body;
  late.join();
  ApiReply films = add("Films", "/Films");
  EXPECT_LT(films.status, 300) << films.body;
}

INSTANTIATE_TEST_SUITE_P(Engines, AssemblyTest,
                         ::testing::Values(db::Engine::kSqlite, db::Engine::kPostgres),
                         [](const auto& info) { return db::EngineName(info.param); });

}  // namespace
}  // namespace kavrin::startup
