/*
 * Checks the media worker's service, from its path and JSON helpers up to whole HLS sessions. The
 * fixtures build on one another: WorkerFixture connects a worker over a temporary media root to a
 * hub on loopback, MediaFixture skips where ffmpeg is absent, and SessionFixture adds a generated
 * film and its session description. A fixture test places its files, calls Start, sends requests
 * through the tunnel with Do or Get, and judges the replies, the /status figures and the folders
 * left on disk. Stop ends the threads, either from the test itself or from TearDown.
 */
#include "kavrin/localworker/worker/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/net/net.h"
#include "base/process.h"
#include "kavrin/data/wire/config.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/localworker/worker/media_testing.h"
#include "kavrin/localworker/worker/testing.h"
#include "media/slots/slots.h"
#include "media/testfilms/kept.h"

namespace kavrin::worker {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;
using nlohmann::json;

// Containment goes by whole path components, not by leading bytes: "/media2/x" begins with
// "/media" and is still outside it.
TEST(Within, Table) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  // The root is cleaned before the comparison, so "/media//a/" becomes "/media/a" and holds
  // "/media/a/b". A root does not hold itself, which is why "/media" in "/media" and "/" in "/"
  // are both false.
  const Case cases[] = {
      {"/media/x", "/media", true},
      {"/media2/x", "/media", false},
      {"/media/x", "/media/", true},
      {"/media", "/media", false},
      {"/", "/", false},
      {"/x", "/", true},
      {"", "/", false},
      {"/x", "", false},
      {"/media/a/b", "/media//a/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

// The extension is matched without regard to case, and only in the last path component: the dot in
// "my.folder/file" belongs to the folder, so that name counts as having no extension. An extension
// without an entry, such as .avi, gets the same generic type as no extension.
TEST(ContentType, Table) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Film.MKV", "video/x-matroska"},
      {"clip.m4v", "video/mp4"},
      {"a.mp4", "video/mp4"},
      {"b.mov", "video/quicktime"},
      {"my.folder/file", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"x.avi", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.name), c.want) << c.name;
}

TEST(SkippedDir, Table) {
  // Fixed names are compared whole and without regard to case, so "Lost+Found" is left out while
  // "lost+found2" below is kept. The marks ".", "@" and "#" count only as the first character:
  // "a.b" and "x@y" are ordinary folders.
  for (const char* name : {".hidden", "@eaDir", "#recycle", "Lost+Found", "$RECYCLE.BIN"}) {
    EXPECT_TRUE(SkippedDir(name)) << name;
  }
  for (const char* name : {"Films", "lost+found2", "a.b", "x@y"}) {
    EXPECT_FALSE(SkippedDir(name)) << name;
  }
}

// Only the characters inside the string are escaped; the quotes and braces of the JSON stay as
// they are. A parser therefore still reads the message back as "<a & b>".
TEST(EncodeJSON, EscapesHTMLAndEndsWithLineFeed) {
  EXPECT_EQ(EncodeJSON(nlohmann::ordered_json{{"error", "<a & b>"}}),
            "{\"error\":\"\\u003ca \\u0026 b\\u003e\"}\n");
}

using media_testing::HaveFFmpeg;
using media_testing::RunFFmpeg;
using media_testing::WriteFile;

// A worker built over a temporary media root, served through a real tunnel to a hub on loopback.
// Everything it starts is stopped in TearDown, also after a failed assertion.
class WorkerFixture : public ::testing::Test, protected testing::WorkerFolder {
 protected:
  // Opens the folders only. The worker itself is built by Start, which gives a test room to place
  // files and change the configuration first, and some tests depend on what is on disk when the
  // worker starts.
  void SetUp() override { OpenWorkerFolder("worker-test"); }

  // Stop comes first because the worker's threads still use files in the folder that
  // CloseWorkerFolder clears up.
  void TearDown() override {
    Stop();
    CloseWorkerFolder();
  }

  config::Worker Config() {
    config::Worker c = WorkerConfig();
    c.spatial_bin = "";
    return c;
  }

  // Builds the worker and connects it to a fresh hub.
  void Start(config::Worker cfg, NewOptions opts = {}) {
    // 5 s is the default of NewOptions, so it is taken to mean that the test did not choose an
    // interval, and is shortened to 100 ms to keep the wait for the marker short. A test cannot
    // ask for exactly 5 s.
    if (opts.marker_every == 5s) opts.marker_every = 100ms;
    // by_server_ is read here, so a test that wants the media root closed until the first push has
    // to set it before Start.
    auto s = NewWorker(std::move(cfg), std::move(opts), by_server_);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);

    hub_ = std::make_shared<tunnel::Hub>(tunnel::HubOptions{.token = "T"});
    // The handler captures its own shared pointer to the hub, so the hub lives at least as long as
    // the HTTP server that calls it.
    http_ = std::make_unique<http::Server>(
        [hub = hub_](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    // The URL for the worker must then be made from the listener's Addr, which carries the port
    // really given.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    std::string url = "http://" + listener_->Addr();
    http_thread_ = std::thread([this] { (void)http_->Serve(*listener_); });

    // One context drives both of the worker's threads: Run with its background work, and the
    // tunnel's Serve with the requests. Cancelling it once therefore ends both, which Stop relies
    // on before it joins them.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_thread_ = std::thread([this, ctx = ctx] { server_->Run(ctx); });
    serve_thread_ = std::thread([this, ctx = ctx, url] {
      tunnel::Serve(ctx, url, "T", server_->Handler(),
                    tunnel::Options{
                        .name = "w1", .capabilities = server_->Capabilities(), .version = "1.2.3"});
    });
    // Waits until the worker has registered with the hub. Start returns only after that, so a
    // test's first request finds the tunnel up; a worker that does not connect fails the test
    // after 15 s instead of hanging it.
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 15s);
    auto w = hub_->Wait(wctx);
    wcancel();
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = *w;
  }

  // The order matters. The context is cancelled before the joins, since Run and Serve go on until
  // it ends; the hub and the HTTP server are closed next, which lets http_thread_ come back from
  // Serve. The joinable and null checks let TearDown call this again after a test has already
  // stopped the worker.
  void Stop() {
    cancel_();
    if (serve_thread_.joinable()) serve_thread_.join();
    if (run_thread_.joinable()) run_thread_.join();
    if (hub_) hub_->Close();
    if (http_) http_->Close();
    if (http_thread_.joinable()) http_thread_.join();
  }

  // One reply, read to its end and detached from the connection. A status of 0 means that no reply
  // came at all.
  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
    // Parses without exceptions: a body that is not JSON gives a discarded value, so the
    // expectation that uses it fails instead of the parse throwing.
    json JSON() const { return json::parse(body, nullptr, false); }
  };

  // Sends one request over the tunnel to the connected worker and reads the whole reply, within 60
  // s. When no reply comes it records a failure and returns an empty Reply, so the caller's status
  // check fails as well.
  Reply Do(const std::string& method, const std::string& target, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    auto u = http::ParseURL(std::string(tunnel::kWorkerURL) + target);
    EXPECT_TRUE(u);
    req.url = *u;
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    // A PUT gets a body reader and a content length even when its body is empty; another method
    // gets them only when there is something to send.
    if (!body.empty() || method == "PUT") {
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(body);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto resp = worker_->Client()->Do(ctx, req);
    Reply out;
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      cancel();
      return out;
    }
    out.status = resp->status;
    out.header = resp->header;
    // The body is read before cancel, because it still arrives under the request's context. A body
    // that breaks off is replaced by a marker text, so comparing it with the expected content
    // fails instead of passing on a part.
    out.body = resp->ReadBody().value_or("<read failed>");
    cancel();
    return out;
  }
  Reply Get(const std::string& target) { return Do("GET", target); }

  std::unique_ptr<Server> server_;
  // Whether only the server's push opens the media root (see NewWorker).
  bool by_server_ = false;
  std::shared_ptr<tunnel::Hub> hub_;
  std::unique_ptr<http::Server> http_;
  base::net::ListenerPtr listener_;
  // http_thread_ serves the hub, run_thread_ the worker's background work and serve_thread_ the
  // worker's end of the tunnel. The last two use server_, so it may be destroyed only after Stop
  // has joined them.
  std::thread http_thread_, run_thread_, serve_thread_;
  base::CancelFunc cancel_;
  std::shared_ptr<const tunnel::Worker> worker_;
};

// Follows a fresh worker through its first settings push: the route table, the status before any
// push, then the version that the push leaves in both the reply and the status.
TEST_F(WorkerFixture, RouteTableStatusAndSettingsPush) {
  Start(Config());
  EXPECT_EQ(worker_->name, "w1");
  EXPECT_EQ(worker_->version, "1.2.3");

  auto health = Get("/healthz");
  EXPECT_EQ(health.status, 204);
  EXPECT_EQ(health.body, "");
  // A known path with the wrong method answers 405, an unknown path 404.
  EXPECT_EQ(Do("POST", "/status", "x").status, 405);
  EXPECT_EQ(Get("/nope").status, 404);

  // The order counts, since the whole list is compared: the words for the picture, then "ocr" only
  // where a tesseract program is found, then live TV and recording. The test looks tesseract up
  // itself, so it holds on computers with and without it.
  std::vector<std::string> caps = {"h264", "dolbyvision"};
  if (base::LookPath("tesseract")) caps.push_back("ocr");
  caps.push_back("livetv");
  caps.push_back("dvr");
  EXPECT_EQ(worker_->capabilities, caps);

  auto status = Get("/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.header.Get("Content-Type"), "application/json");
  auto j = status.JSON();
  EXPECT_EQ(j["name"], "w1");
  EXPECT_EQ(j["video_encoder"], "libx264");
  EXPECT_EQ(j["capabilities"], json(caps));
  // Empty lists and maps are sent as [] and {}, not left out or null, so a reader can walk them
  // without a check.
  EXPECT_EQ(j["sessions"], json::array());
  EXPECT_EQ(j["host_slots"], json::object());
  EXPECT_GE(j["cpus"].get<int>(), 1);
  // No push has arrived yet, so the field is absent rather than empty.
  EXPECT_FALSE(j["transcoder"].contains("config_version")) << j["transcoder"].dump();

  auto put = Do("PUT", "/config",
                R"({"device":"software","max_gpu_transcodes":2,"max_cpu_transcodes":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The literal pins how the version is computed from these three settings: a change in that
  // computation shows here, even if the reply and the status still agree with each other.
  EXPECT_EQ(put.JSON()["config_version"], "75f2b06192be8a62");
  EXPECT_EQ(Get("/status").JSON()["transcoder"]["config_version"], "75f2b06192be8a62");

  auto bad = Do("PUT", "/config", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.JSON()["error"].is_string()) << bad.body;
  EXPECT_EQ(bad.body.back(), '\n');
}

// Scan walks the tree below a folder and sends one JSON line per file with a closing line; ls
// lists a single level. Both leave out hidden entries, and both answer 404 for a folder that does
// not exist.
TEST_F(WorkerFixture, ScanAndList) {
  for (const char* f : {"a.mkv", ".hidden/b.mkv", "@thumbs/c.jpg", "#recycle/d.mkv",
                        "Lost+Found/e.mkv", "$RECYCLE.BIN/f.mkv", "sub/g.mkv"}) {
    // Of these seven files five lie in folders that SkippedDir names; only a.mkv and sub/g.mkv are
    // to be found by the scan.
    WriteFile(root_ / "lib" / f, "data");
  }
  WriteFile(root_ / "lib" / "sub" / "empty.mkv", "");
  // A symbolic link to a file is not reported, even when its target lies in the same folder:
  // link.mkv is missing from the lines below.
  fs::create_symlink(root_ / "lib" / "a.mkv", root_ / "lib" / "link.mkv");
  Start(Config());

  auto scan = Get("/scan?path=lib");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(scan.header.Get("Content-Type"), "application/x-ndjson");
  std::vector<json> lines;
  std::istringstream in(scan.body);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // Three files (a.mkv, sub/empty.mkv, sub/g.mkv) and the closing line make four. The closing line
  // tells a finished scan from one that broke off, and its count does not include itself.
  ASSERT_EQ(lines.size(), 4u) << scan.body;
  EXPECT_EQ(lines[0]["path"], "a.mkv");
  EXPECT_EQ(lines[0]["size"], 4);
  EXPECT_TRUE(base::ParseRFC3339(lines[0]["mtime"].get<std::string>()));
  EXPECT_EQ(lines[1]["path"], "sub/empty.mkv");
  // A size of 0 is left out of the line, so a reader has to take a missing size as an empty file.
  EXPECT_FALSE(lines[1].contains("size"));
  EXPECT_EQ(lines[2]["path"], "sub/g.mkv");
  EXPECT_EQ(lines[3], json({{"end", true}, {"count", 3}}));

  // A hidden root is still walked; an empty folder ends without a count.
  fs::create_directories(root_ / "lib" / ".films" / "none");
  WriteFile(root_ / "lib" / ".films" / "x.mkv", "x");
  auto hidden = Get("/scan?path=lib/.films");
  EXPECT_NE(hidden.body.find("\"x.mkv\""), std::string::npos) << hidden.body;
  EXPECT_EQ(Get("/scan?path=lib/.films/none").body, "{\"end\":true}\n");

  struct Error {
    std::string target;
    int status;
    std::string message;
  };
  // A folder that is absent, or a path that names a file, gives 404. A path that is empty or comes
  // down to the media root itself is refused with 400 as a malformed request.
  const Error errors[] = {
      {"/scan?path=lib/a.mkv", 404, "folder not found"},
      {"/scan?path=nope", 404, "folder not found"},
      {"/scan?path=", 400, "path is required"},
      {"/scan?path=..", 400, "path escapes media root"},
      {"/ls?path=nope", 404, "folder not found"},
  };
  for (const auto& e : errors) {
    auto r = Get(e.target);
    EXPECT_EQ(r.status, e.status) << e.target;
    EXPECT_EQ(r.JSON()["error"], e.message) << e.target;
  }

  fs::create_directories(root_ / "Films" / "b");
  fs::create_directories(root_ / "Films" / "A");
  fs::create_directories(root_ / "Films" / ".cache");
  WriteFile(root_ / "Films" / "c.mkv", "c");
  WriteFile(root_ / "Films" / ".DS_Store", "x");
  auto ls = Get("/ls?path=/Films/");
  ASSERT_EQ(ls.status, 200) << ls.body;
  // The path comes back without its outer slashes, "/Films/" as "Films", and the hidden .cache and
  // .DS_Store are left out. The media root itself comes back as an empty path, and unlike scan, ls
  // accepts it.
  EXPECT_EQ(ls.JSON(), json({{"path", "Films"}, {"dirs", {"A", "b"}}, {"files", {"c.mkv"}}}));
  auto top = Get("/ls?path=/");
  EXPECT_EQ(top.JSON()["path"], "");
  EXPECT_EQ(top.JSON()["dirs"], json({"Films", "lib"}));
  EXPECT_EQ(top.JSON()["files"], json::array());
}

// Takes one worker through the states of its library folders: nothing pushed yet, one folder, an
// empty list, and a push that leaves the list out.
TEST_F(WorkerFixture, PushedLibraryFoldersConfineReads) {
  WriteFile(root_ / "Films" / "a.mkv", "a");
  WriteFile(root_ / "Other" / "b.mkv", "b");
  // Two ways out of the library: a link to a single file, and one to a folder, through which the
  // last name in the path is an ordinary file. The second is caught only when the folders on the
  // way are resolved too.
  fs::create_symlink(root_ / "Other" / "b.mkv", root_ / "Films" / "out.mkv");
  fs::create_symlink(root_ / "Other", root_ / "Films" / "door");
  // Until the server names its libraries nothing is readable: a read waits a moment for the
  // push, then is refused. The folder picker still walks the share.
  by_server_ = true;
  // A read that is refused for want of a push first waits out roots_wait. At the default of 15 s
  // the two refused reads below would take about 30 s together; at 300 ms they take well under a
  // second.
  Start(Config(), {.roots_wait = 300ms});
  EXPECT_EQ(Get("/file?path=Other/b.mkv").status, 404);
  EXPECT_EQ(Get("/probe?path=Films/a.mkv").status, 404);
  EXPECT_EQ(Get("/ls?path=Films").status, 200);

  // The push spells out a zero for max_gpu_transcodes, while the wire::Config compared below
  // leaves the field alone. Both must give the same version, or a setting at its default would
  // look like a change.
  auto put = Do("PUT", "/config", R"({"max_gpu_transcodes":0,"roots":["Films"]})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The version the server computes for the same push, so it does not push again and again.
  EXPECT_EQ(put.JSON()["config_version"],
            (wire::Config{.roots = std::vector<std::string>{"Films"}}.Version()));
  // The library folders are part of the version, so changing only them is seen as a change of
  // settings.
  EXPECT_NE(put.JSON()["config_version"], wire::Config{}.Version());

  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/file?path=Films/a.mkv", 200},
      {"/file?path=Other/b.mkv", 404},
      {"/file?path=Films/out.mkv", 404},  // a link out of the libraries
      {"/file?path=Films/door/b.mkv", 404},
      {"/probe?path=Other/b.mkv", 404},
      {"/thumbnail?path=Films/out.mkv&t=1", 404},
      {"/scan?path=Other", 404},
      {"/scan?path=Films/door", 404},
      // The folder picker still walks the whole share to find new library folders.
      {"/ls?path=Other", 200},
      {"/ls?path=/", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;

  // No libraries: nothing is readable; a push without roots opens the media root again.
  ASSERT_EQ(Do("PUT", "/config", R"({"roots":[]})").status, 200);
  EXPECT_EQ(Get("/file?path=Films/a.mkv").status, 404);
  // A push replaces the settings as a whole: leaving roots out drops the earlier list instead of
  // keeping it.
  ASSERT_EQ(Do("PUT", "/config", R"({})").status, 200);
  EXPECT_EQ(Get("/file?path=Other/b.mkv").status, 200);
}

TEST_F(WorkerFixture, FileRangesConditionsAndPlaybackMarker) {
  std::string data(1000, '\0');
  // The bytes run through the alphabet, so a range sent from a wrong offset shows in the
  // comparison unless it is off by a multiple of 26.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  WriteFile(root_ / "x.mkv", data);
  auto cfg = Config();
  cfg.playback_signal = (dir_ / "run" / "playback").string();
  fs::create_directories(dir_ / "run");
  Start(cfg);

  auto whole = Get("/file?path=x.mkv");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_NE(whole.header.Get("ETag"), "");

  auto part = Do("GET", "/file?path=x.mkv", "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(0, 100));
  EXPECT_EQ(part.header.Get("Content-Type"), "video/x-matroska");
  EXPECT_EQ(part.header.Get("Accept-Ranges"), "bytes");

  // Two ranges in one request come back as one multipart body, unlike the single range above,
  // which keeps the film's own content type.
  auto multi = Do("GET", "/file?path=x.mkv", "", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_THAT(multi.header.Get("Content-Type"), ::testing::StartsWith("multipart/byteranges"));
  // The file has 1000 bytes, so a range that starts at 2000 cannot be satisfied and is refused,
  // not answered with an empty body.
  EXPECT_EQ(Do("GET", "/file?path=x.mkv", "", {{"Range", "bytes=2000-"}}).status, 416);
  auto again =
      Do("GET", "/file?path=x.mkv", "", {{"If-Modified-Since", whole.header.Get("Last-Modified")}});
  EXPECT_EQ(again.status, 304);

  auto missing = Get("/file?path=nope.mkv");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.JSON()["error"].get<std::string>(), ::testing::HasSubstr("nope.mkv"));

  // play=1 marks the read as a viewer's. That is what makes the publisher write the marker and
  // /status list the file under direct.
  EXPECT_EQ(Get("/file?path=x.mkv&play=1").status, 200);
  std::string marker;
  // Polls for up to 5 s. The publisher works on its own timer, every 100 ms through Start, so the
  // marker appears some time after the reply. A missing file reads as an empty string and the loop
  // goes on.
  for (int i = 0; i < 50 && marker != "1\n"; ++i) {
    std::this_thread::sleep_for(100ms);
    marker = base::fs::ReadFile(cfg.playback_signal).value_or("");
  }
  EXPECT_EQ(marker, "1\n");
  auto status = Get("/status").JSON();
  ASSERT_EQ(status["direct"].size(), 1u) << status.dump();
  EXPECT_EQ(status["direct"][0]["path"], "x.mkv");

  Stop();
  // Run removes the marker as it ends, and Stop has joined its thread, so no wait is needed here.
  EXPECT_FALSE(fs::exists(cfg.playback_signal));
}

// A film replaced while a session plays it (another file renamed over it, the original moved to
// a backup folder): the session reads the file it opened, with its own length and version; any
// other request reads the new one, and a session's If-Range of the old version gets the new file
// whole.
TEST_F(WorkerFixture, ASessionReadsTheFileItOpenedWhateverIsPutInItsPlace) {
  // The lengths differ so that the total in Content-Range alone tells which file answered: 1000 is
  // the old one, 600 the new.
  const std::string old_data(1000, 'o'), new_data(600, 'n');
  WriteFile(root_ / "x.mkv", old_data);
  Start(Config());
  auto first = Do("GET", "/file?path=x.mkv&play=1&s=abc", "", {{"Range", "bytes=0-9"}});
  ASSERT_EQ(first.status, 206);
  const std::string old_tag = first.header.Get("ETag");
  ASSERT_NE(old_tag, "");
  WriteFile(root_ / "x.new", new_data);
  fs::create_directories(root_ / ".backup");
  // The original is moved away before the new file takes its name. A rename leaves an open
  // descriptor on the same file, so the session's descriptor still leads to the old bytes while
  // the path now leads to the new ones.
  fs::rename(root_ / "x.mkv", root_ / ".backup" / "x.mkv");
  fs::rename(root_ / "x.new", root_ / "x.mkv");

  struct Case {
    std::string name, query, range, if_range;
    int status;
    std::string content_range, body;
  } cases[] = {
      {"the session", "&play=1&s=abc", "bytes=700-", "", 206, "bytes 700-999/1000",
       old_data.substr(700)},
      {"the session, its version", "&play=1&s=abc", "bytes=990-", old_tag, 206,
       "bytes 990-999/1000", old_data.substr(990)},
      {"a new session", "&play=1&s=def", "bytes=500-", "", 206, "bytes 500-599/600",
       new_data.substr(500)},
      {"a new session, the old version", "&play=1&s=ghi", "bytes=500-", old_tag, 200, "", new_data},
      {"no session", "&play=1", "bytes=700-", "", 416, "bytes */600", ""},
      {"not a play", "&s=abc", "bytes=0-", "", 206, "bytes 0-599/600", new_data},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Range", tc.range}};
    if (!tc.if_range.empty()) headers.emplace_back("If-Range", tc.if_range);
    auto got = Do("GET", "/file?path=x.mkv" + tc.query, "", headers);
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.header.Get("Content-Range"), tc.content_range);
    // The table leaves the body empty for a refusal, so only the status and Content-Range are
    // compared there.
    if (tc.status != 416) {
      EXPECT_EQ(got.body, tc.body);
    }
    if (tc.name == "the session") {
      EXPECT_EQ(got.header.Get("ETag"), old_tag);
    }
    if (tc.status == 200) {
      EXPECT_NE(got.header.Get("ETag"), old_tag);
    }
  }
}

TEST_F(WorkerFixture, TunnelledFileReadsAreMetered) {
  // The reply sends from the file's descriptor; every read it makes still reaches the meter.
  std::string data((3 << 20) + 5, '\0');
  // The first term repeats every 256 bytes. Adding i >> 10 shifts the pattern by one at each KiB,
  // so a block sent from the wrong place does not match as it would with a plain repeat.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + (i >> 10)) & 0xFF);
  WriteFile(root_ / "x.mkv", data);
  Start(Config());

  // What counts is the bytes read from the file, not the bytes sent: bytes=1000-2098575 reads
  // 2098575 - 1000 + 1 = 2097576, two ranges of ten read 20 whatever the multipart text adds, and
  // a HEAD or an unsatisfiable range reads none.
  struct Case {
    std::string name, method, range;
    int status;
    std::string body;  // for 200 and single ranges
    int64_t read;      // file bytes the reply reads
  } cases[] = {
      {"whole file", "GET", "", 200, data, static_cast<int64_t>(data.size())},
      {"a large range", "GET", "bytes=1000-2098575", 206, data.substr(1000, 2097576), 2097576},
      {"a small range", "GET", "bytes=5-104", 206, data.substr(5, 100), 100},
      {"the last bytes", "GET", "bytes=-3", 206, data.substr(data.size() - 3), 3},
      {"two ranges", "GET", "bytes=0-9,20-29", 206, "", 20},
      {"headers only", "HEAD", "", 200, "", 0},
      {"nothing satisfiable", "GET", "bytes=99999999-", 416, "", 0},
  };
  int64_t total = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.range.empty()) headers.emplace_back("Range", tc.range);
    auto r = Do(tc.method, "/file?path=x.mkv&play=1", "", headers);
    EXPECT_EQ(r.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_TRUE(r.body == tc.body) << r.body.size() << " bytes";
    }
    total += tc.read;
  }
  auto status = Get("/status").JSON();
  ASSERT_EQ(status["direct"].size(), 1u) << status.dump();
  const auto& d = status["direct"][0];
  EXPECT_EQ(d["path"], "x.mkv");
  // The whole file alone takes several reads (a frame holds at most 1 MiB).
  EXPECT_GE(d["reads"].get<int64_t>(), 8);
  // The rate is in MiB per second over a 10 s window, so multiplying by 10 and 1048576 gives back
  // the bytes. The cases add up to 5243432, a rate of about 0.50005; the tolerance of half a byte
  // means that not one read may be missing or counted twice.
  EXPECT_NEAR(d["read_mbps"].get<double>() * 10 * 1048576, static_cast<double>(total), 0.5);
  EXPECT_GE(d["read_latency_ms"].get<double>(), 0);
}

TEST_F(WorkerFixture, AFileTruncatedWhileSentEndsTheReplyShort) {
  // The file loses its bytes while the reply is under way (the sender waits on the tunnel's
  // window, far from the end): the caller gets a clear failure, not a short body taken for the
  // whole, and not a hang; the worker goes on serving.
  constexpr int64_t kSize = 16 << 20;
  {
    // The inner scope closes the stream, so the 16 MiB are written out before the worker opens the
    // file.
    std::ofstream f(root_ / "big.mkv", std::ios::binary);
    std::string block(1 << 20, 'b');
    for (int64_t i = 0; i < kSize / (1 << 20); ++i) f.write(block.data(), 1 << 20);
  }
  WriteFile(root_ / "small.mkv", "small");
  Start(Config());

  // The request is made by hand because Do reads a reply to its end, and this test has to act
  // while the body is still on its way.
  http::Request req;
  req.method = "GET";
  req.url = *http::ParseURL(std::string(tunnel::kWorkerURL) + "/file?path=big.mkv");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto resp = worker_->Client()->Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Length"), std::to_string(kSize));
  std::string first(64 << 10, '\0');
  size_t got = 0;
  // A read may return less than asked for, so the loop runs until 64 KiB are in. By then the reply
  // is surely under way, with most of the 16 MiB still to come.
  while (got < first.size()) {
    auto n = resp->body->Read(std::span<char>(first.data() + got, first.size() - got));
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  // Shortens the file in place. Putting another file under the name would not do: the worker's
  // open descriptor would keep the old bytes.
  fs::resize_file(root_ / "big.mkv", 0);
  auto rest = resp->ReadBody();
  cancel();
  // The headers have already promised 16 MiB, so the status can no longer report the failure. The
  // only way to tell the caller is to let the read of the body fail.
  EXPECT_FALSE(rest.has_value()) << "read " << rest->size() << " more bytes";

  auto small = Get("/file?path=small.mkv");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "small");
}

TEST_F(WorkerFixture, Confinement) {
  fs::create_directories(dir_ / "outside");
  // Both the name and the content hold the word "secret", so the search in the replies below
  // catches an error message that names the link's target as well as a leak of the file itself.
  WriteFile(dir_ / "outside" / "secret.mkv", "secret");
  WriteFile(root_ / "etc" / "passwd", "inside");
  fs::create_symlink(dir_ / "outside" / "secret.mkv", root_ / "leak.mkv");
  Start(Config());

  // Resolve treats the media root as the top of the tree: "a/.." cancels out, the second ".." has
  // nothing left to climb, and "etc/passwd" is then taken below the root. The result is a file
  // inside the root, not the system's.
  auto resolved = server_->Resolve("a/../../etc/passwd");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (root_ / "etc" / "passwd").string());
  // "/", "." and ".." come down to the root itself, which does not lie strictly inside the root,
  // so they are refused. Only the empty path has a message of its own.
  for (const char* p : {"", "/", ".", ".."}) {
    auto r = server_->Resolve(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), *p ? "path escapes media root" : "path is required") << p;
  }
  for (const char* route : {"/file", "/probe", "/thumbnail", "/keyframes"}) {
    auto r = Get(std::string(route) + "?path=leak.mkv");
    EXPECT_EQ(r.status, 404) << route << " " << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << route;
  }
}

// With "/" as the media root the data folder lies inside it, so the root check alone would let its
// files through; the separate check on data_dir has to refuse them.
TEST_F(WorkerFixture, DataFolderIsRefusedUnderARootOfSlash) {
  WriteFile(dir_ / "data" / "settings.json", "{\"secret\":1}");
  auto cfg = Config();
  cfg.media_root = "/";
  Start(cfg, NewOptions{.data_dir = (dir_ / "data").string()});
  auto r = Get("/file?path=" + (dir_ / "data" / "settings.json").string());
  // Here the path's own text lies in the data folder and is refused with 400 as it is resolved.
  // Through the link below, the text looks harmless and only following the link shows where it
  // leads, which gives 404.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.JSON()["error"], "path escapes media root");
  // A link elsewhere that leads into the data folder is refused too.
  fs::create_symlink(dir_ / "data", dir_ / "alias");
  r = Get("/file?path=" + (dir_ / "alias" / "settings.json").string());
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(WorkerFixture, SessionsAreConfinedLikeEveryRouteThatOpensAFile) {
  WriteFile(root_ / "Films" / "a.mkv", "a");
  WriteFile(root_ / "Other" / "b.mkv", "b");
  fs::create_symlink(root_ / "Other" / "b.mkv", root_ / "Films" / "out.mkv");
  Start(Config());
  ASSERT_EQ(Do("PUT", "/config", R"({"roots":["Films"]})").status, 200);
  auto spec = [](const std::string& path) {
    return json{{"path", path}, {"boundaries", {0.0, 2.0}}, {"duration_s", 4.0}}.dump();
  };
  // The cases share one session id and the valid one comes first. A refused description must
  // therefore neither add a session nor disturb the one already there, which the count of one at
  // the end relies on.
  struct Case {
    std::string path;
    int status;
    std::string message;  // a part of the error
  } cases[] = {
      {"Films/a.mkv", 204, ""},
      {"Other/b.mkv", 404, "outside the library folders"},
      {"Films/out.mkv", 404, "outside the library folders"},
      // The server rescans a folder on these words.
      {"Films/gone.mkv", 404, "No such file"},
      {"..", 400, "path escapes media root"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/hls/sessions/s", spec(c.path));
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_NE(r.JSON()["error"].get<std::string>().find(c.message), std::string::npos)
          << c.path << " " << r.body;
    }
  }
  // The refused sessions were never made.
  auto status = Get("/status").JSON();
  EXPECT_EQ(status["sessions"].size(), 1u) << status["sessions"].dump();
}

// A file handed over to the server on this computer passes the file route's own checks, and
// counts its player as a viewer.
TEST_F(WorkerFixture, FilesHandedOverPassTheFileRoutesChecks) {
  WriteFile(root_ / "Films" / "a.mkv", "the film");
  WriteFile(root_ / "Other" / "b.mkv", "b");
  fs::create_directories(root_ / "Films" / "folder.mkv");
  fs::create_symlink(root_ / "Other" / "b.mkv", root_ / "Films" / "out.mkv");
  Start(Config());
  ASSERT_EQ(Do("PUT", "/config", R"({"roots":["Films"]})").status, 200);
  struct Case {
    std::string path;
    int status;           // 0: handed over
    std::string message;  // a part of the error
  } cases[] = {
      {"Films/a.mkv", 0, ""},
      {"Other/b.mkv", 404, "outside the library folders"},
      // A link is never followed out of the folder it is in.
      {"Films/out.mkv", 404, "path escapes media root"},
      {"Films/folder.mkv", 404, "not a regular file"},
      {"Films/gone.mkv", 404, "No such file"},
      {"..", 400, "path escapes media root"},
      {"", 400, "path is required"},
  };
  for (const auto& c : cases) {
    // On success the open descriptor belongs to the caller, here the test, which closes it after
    // reading.
    auto h = server_->HandOver(c.path, true);
    if (c.status == 0) {
      ASSERT_TRUE(h) << c.path << ": " << h.error().Message();
      EXPECT_EQ(h->size, 8);
      EXPECT_EQ(h->content_type, ContentType("a.mkv"));
      std::string got(8, '\0');
      // pread reads from a given offset, so the check does not depend on where the descriptor's
      // position was left.
      EXPECT_EQ(::pread(h->fd, got.data(), got.size(), 0), 8);
      EXPECT_EQ(got, "the film");
      ::close(h->fd);
      continue;
    }
    ASSERT_FALSE(h) << c.path;
    // A refusal carries the HTTP status that the file route would have sent, and RefusalStatus
    // takes it back out of the error.
    EXPECT_EQ(workers::RefusalStatus(h.error()), c.status) << c.path;
    EXPECT_NE(h.error().Message().find(c.message), std::string::npos)
        << c.path << ": " << h.error().Message();
  }
  // Only the file really handed over counts as played; the refused paths were asked for with play
  // set too and add no viewer.
  EXPECT_EQ(server_->Viewers(), 1);
}

TEST_F(WorkerFixture, ANulByteInAPathIsRefused) {
  WriteFile(root_ / "Films" / "a.mkv", "a");
  Start(Config());
  // %00 becomes a NUL byte once the query is decoded. Cut short there, the path would name the
  // existing Films/a.mkv, so a route that missed the check would answer for a file other than the
  // one asked for.
  for (const char* route :
       {"/file", "/probe", "/keyframes", "/thumbnail", "/scan", "/ls", "/sidecars", "/subtitles"}) {
    auto r = Get(std::string(route) + "?path=Films%2Fa.mkv%00.txt");
    EXPECT_EQ(r.status, 400) << route << " " << r.body;
    EXPECT_EQ(r.JSON()["error"], "path contains a NUL byte") << route;
  }
  // The length is given because a plain literal would end at the NUL and leave a valid name: 11
  // characters of "Films/a.mkv", the NUL and the "x" make 13. In the JSON text the byte travels as
  // an escape.
  auto put = Do("PUT", "/hls/sessions/s",
                json{{"path", std::string("Films/a.mkv\0x", 13)}, {"boundaries", {0.0}}}.dump());
  EXPECT_EQ(put.status, 400) << put.body;
}

TEST_F(WorkerFixture, NamesThatAreNotUTF8ArePlayableByTheirTextForm) {
  const std::string latin1 = "Caf\xE9";  // "Café" as Latin-1
  WriteFile(root_ / "lib" / (latin1 + ".mkv"), "latin");
  WriteFile(root_ / "lib" / (latin1 + ".nfo"), "<movie/>");
  WriteFile(root_ / "lib" / "Caf\xC3\xA9.mkv", "utf8");
  Start(Config());

  auto scan = Get("/scan?path=lib");
  ASSERT_EQ(scan.status, 200) << scan.body;
  std::vector<std::string> paths;
  std::istringstream in(scan.body);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);
    // The closing line of the scan has no path and is passed over.
    if (j.contains("path")) paths.push_back(j["path"]);
  }
  // The text form of the name: the lone byte E9, which is not valid UTF-8, stands as the character
  // U+F7E9, written in UTF-8 as EF 9F A9. JSON can carry that, and the worker turns it back into
  // the byte when the path is sent to it.
  const std::string escaped = "Caf\xEF\x9F\xA9";
  // In byte order: the UTF-8 name first.
  ASSERT_EQ(paths,
            (std::vector<std::string>{"Caf\xC3\xA9.mkv", escaped + ".mkv", escaped + ".nfo"}));
  // The name as scanned reads the file it names, and the UTF-8 twin stays apart.
  auto file = Get("/file?path=" + http::QueryEscape("lib/" + paths[1]));
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, "latin");
  EXPECT_EQ(Get("/file?path=" + http::QueryEscape("lib/" + paths[0])).body, "utf8");

  auto ls = Get("/ls?path=lib");
  EXPECT_EQ(ls.JSON()["files"], json({"Caf\xC3\xA9.mkv", escaped + ".mkv", escaped + ".nfo"}));
  auto sidecars = Get("/sidecars?path=lib");
  ASSERT_EQ(sidecars.status, 200) << sidecars.body;
  EXPECT_EQ(sidecars.JSON()["contents"][escaped + ".nfo"], "<movie/>") << sidecars.body;
}

class MediaFixture : public WorkerFixture {
 protected:
  // GTEST_SKIP returns from SetUp at once and the test body does not run, so on a computer without
  // the tools the temporary folders are not even made.
  void SetUp() override {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    WorkerFixture::SetUp();
  }
};

TEST_F(MediaFixture, ProbeAndKeyframes) {
  std::string mp4 = (root_ / "gen.mp4").string();
  // At 10 frames a second, a keyframe every 20 frames falls every 2 s, so 6 s of film have them at
  // 0, 2 and 4. Setting the minimum distance to 20 as well and turning scene cuts off keeps the
  // encoder from adding others.
  ASSERT_EQ(RunFFmpeg({"-f",
                       "lavfi",
                       "-i",
                       "testsrc2=s=320x240:r=10:d=6",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=d=6",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-g",
                       "20",
                       "-keyint_min",
                       "20",
                       "-sc_threshold",
                       "0",
                       "-c:a",
                       "aac",
                       "-shortest",
                       mp4}),
            "");
  std::string mkv = (root_ / "gen.mkv").string();
  // Copies the streams without encoding, so both containers hold the same keyframes and the test
  // can expect the same times from two different indexes.
  ASSERT_EQ(RunFFmpeg({"-i", mp4, "-c", "copy", mkv}), "");
  for (const auto& [name, trc] : {std::pair{"pq.mkv", "smpte2084"}, {"hlg.mkv", "arib-std-b67"}}) {
    ASSERT_EQ(RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=1", "-c:v", "libx264",
                         "-preset", "ultrafast", "-color_trc", trc, "-color_primaries", "bt2020",
                         "-colorspace", "bt2020nc", (root_ / name).string()}),
              "");
  }
  // An ffprobe that notes each run, to see which files get the HDR10+ side probe.
  std::string log = (dir_ / "ffprobe.log").string();
  std::string wrapper = (dir_ / "ffprobe.sh").string();
  // The script writes its arguments as one line and then becomes the real ffprobe, so the worker
  // gets true results and the number of lines is the number of runs.
  WriteFile(wrapper, "#!/bin/sh\necho \"$@\" >> " + log + "\nexec ffprobe \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto cfg = Config();
  cfg.ffprobe_bin = wrapper;
  Start(cfg);

  auto probe = Get("/probe?path=gen.mp4");
  ASSERT_EQ(probe.status, 200) << probe.body;
  auto info = probe.JSON();
  EXPECT_EQ(info["container"], "mp4") << probe.body;
  EXPECT_EQ(info["size_bytes"], static_cast<int64_t>(fs::file_size(mp4)));
  std::vector<std::string> codecs;
  for (const auto& s : info["streams"]) codecs.push_back(s["codec"]);
  EXPECT_THAT(codecs, ::testing::ElementsAre("h264", "aac")) << probe.body;

  auto runs = [&] {
    std::ifstream in(log);
    return static_cast<int>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  // Counted after the first probe, so that only the runs of the probes below are compared.
  int before = runs();
  EXPECT_EQ(Get("/probe?path=hlg.mkv").status, 200);
  EXPECT_EQ(runs(), before + 1);
  // A PQ file without light levels in its container: its first frame is read for them, then
  // its frames for HDR10+.
  auto pq = Get("/probe?path=pq.mkv");
  EXPECT_EQ(pq.status, 200);
  // Three runs more than after the HLG file, which needed just one: the ordinary probe, the first
  // frame for the light levels, and the frames for HDR10+.
  EXPECT_EQ(runs(), before + 4);
  EXPECT_EQ(pq.JSON()["streams"][0].value("hdr10_plus", false), false);
  EXPECT_FALSE(pq.JSON()["streams"][0].contains("hdr10")) << pq.body;

  // HEVC whose light levels are in its own headers only (MPEG-TS has no place for them): the
  // first frame gives them.
  ASSERT_EQ(RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=1", "-pix_fmt", "yuv420p10le",
                       "-c:v", "libx265", "-x265-params",
                       "log-level=error:hdr10=1:colorprim=bt2020:transfer=smpte2084:"
                       "colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)"
                       "R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
                       (root_ / "levels.ts").string()}),
            "");
  auto levels = Get("/probe?path=levels.ts");
  ASSERT_EQ(levels.status, 200) << levels.body;
  // Kept in a variable because v refers into it; a reference into the temporary that JSON()
  // returns would dangle after the statement.
  const json described = levels.JSON();
  const json& v = described["streams"][0];
  EXPECT_EQ(v.value("color_transfer", ""), "smpte2084") << levels.body;
  // max-cll=1000,400 in the encoder's parameters holds two figures: 1000 becomes max_cll and 400
  // max_fall.
  EXPECT_EQ(v["hdr10"].value("max_cll", 0), 1000) << levels.body;
  EXPECT_EQ(v["hdr10"].value("max_fall", 0), 400) << levels.body;

  WriteFile(root_ / "junk.mkv", "not media");
  auto junk = Get("/probe?path=junk.mkv");
  // The file passed the path checks and could be opened; it is ffprobe that could make nothing of
  // it. That gives 422 with the tool's name in front, not the 404 of a refused path.
  EXPECT_EQ(junk.status, 422);
  EXPECT_THAT(junk.JSON()["error"].get<std::string>(), ::testing::StartsWith("ffprobe: "));

  struct Case {
    const char* file;
    const char* source;
  };
  // source names the index the times were read from: the cues of Matroska or the sync sample table
  // of MP4.
  for (const auto& c : {Case{"gen.mkv", "mkv-cues"}, Case{"gen.mp4", "mp4-stss"}}) {
    auto k = Get(std::string("/keyframes?path=") + c.file);
    ASSERT_EQ(k.status, 200) << k.body;
    auto j = k.JSON();
    EXPECT_EQ(j["source"], c.source) << c.file;
    std::vector<double> times = j["keyframes"];
    ASSERT_EQ(times.size(), 3u) << k.body;
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 2.0 * i, 0.05) << c.file;
  }
}

TEST_F(MediaFixture, ThumbnailAndCrop) {
  std::string file = (root_ / "box.mkv").string();
  // The 320x160 picture is padded to 320x240 with 40 lines of black above and as many below. This
  // is the border that the crop route has to find at the end.
  ASSERT_EQ(RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x160:r=4:d=12", "-vf",
                       "pad=320:240:0:40", "-c:v", "libx264", "-preset", "ultrafast", file}),
            "");
  WriteFile(root_ / "junk.mkv", "not media");
  Start(Config());

  // The size of a JPEG reply, read back with ffprobe.
  auto size = [&](const std::string& jpeg) -> std::pair<int, int> {
    std::string out = (dir_ / "still.jpg").string();
    WriteFile(out, jpeg);
    auto r = base::Run(base::Context::Background(),
                       base::Command{.program = "ffprobe",
                                     .args = {"-v", "error", "-show_entries", "stream=width,height",
                                              "-of", "csv=p=0", out}});
    if (!r || !r->status.Success()) return {0, 0};
    int w = 0, h = 0;
    std::sscanf(r->out.c_str(), "%d,%d", &w, &h);
    return {w, h};
  };
  struct Case {
    const char* query;
    std::pair<int, int> want;
  };
  // A width of 32 or one that is not a number falls back to 1280, and the height follows the
  // picture: 1280 x 240 / 320 = 960. With the crop 160:100 a width of 64 gives 64 x 100 / 160 = 40
  // lines. A crop with a zero width or a missing field is ignored, so the full picture's 48 lines
  // come back.
  const Case cases[] = {
      {"t=-5&w=32", {1280, 960}},
      {"t=1&w=abc", {1280, 960}},
      {"w=64", {64, 48}},
      {"w=64&crop=160:100:0:20", {64, 40}},
      {"w=64&crop=0:100:0:20", {64, 48}},
      {"w=64&crop=160:100:0", {64, 48}},
  };
  for (const auto& c : cases) {
    auto r = Get(std::string("/thumbnail?path=box.mkv&") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(size(r.body), c.want) << c.query;
  }
  auto bad = Get("/thumbnail?path=junk.mkv");
  EXPECT_EQ(bad.status, 422);
  EXPECT_THAT(bad.JSON()["error"].get<std::string>(), ::testing::StartsWith("thumbnail: "));

  auto crop = Get("/crop?path=box.mkv&w=320&h=240&d=12");
  ASSERT_EQ(crop.status, 200) << crop.body;
  // The height is 240 less the two bars of 40, and y is the bar above.
  EXPECT_EQ(crop.JSON(), json({{"crop", {{"w", 320}, {"h", 160}, {"x", 0}, {"y", 40}}}}));
  // Without w and h the route does not know the frame to compare with, and refuses instead of
  // working out a size itself.
  auto unknown = Get("/crop?path=box.mkv");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.JSON()["error"], "crop: unknown frame size");
}

// ---- HLS sessions ----

TEST(Weight, Table) {
  // Describes a session with a picture and no sound, so that the weight comes from the picture
  // alone.
  auto video = [](int height, bool copy, bool hdr, bool ten_bit) {
    hls::SessionSpec s;
    s.video = hls::VideoSource{.height = height, .is_hdr = hdr};
    s.video->encode.copy = copy;
    s.video->encode.ten_bit = ten_bit;
    return s;
  };
  hls::SessionSpec audio_encode, audio_copy, spatial = video(1080, false, false, false);
  audio_encode.audio = hls::AudioSource{};
  audio_copy.audio = hls::AudioSource{};
  audio_copy.audio->encode.copy = true;
  spatial.spatial = hls::SpatialSource{};
  struct Case {
    const char* name;
    hls::SessionSpec spec;
    double want;
  };
  // Tone mapping makes the difference between 0.65 and 0.4 for the same 1080 lines. A copied
  // picture weighs 0.05 even at 2160 lines and in HDR, since nothing is decoded. The spatial case
  // describes a 1080 encode too and still weighs 0.1, less than 720 lines alone, so its weight
  // takes the place of the picture's instead of adding to it.
  const Case cases[] = {
      {"1080 PQ tone-mapped", video(1080, false, true, false), 0.65},
      {"1080 PQ kept 10-bit", video(1080, false, true, true), 0.4},
      {"2160", video(2160, false, false, false), 1.0},
      {"720", video(720, false, false, false), 0.2},
      {"copy", video(2160, true, true, false), 0.05},
      {"audio encode", audio_encode, 0.05},
      {"audio copy", audio_copy, 0.02},
      {"spatial", spatial, 0.1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Weight(c.spec), c.want) << c.name;
}

TEST(SessionFolderName, KeepsSafeCharactersAndTellsIdsApart) {
  // Letters, digits, "-" and "_" stay readable in the folder name; a dash and eight characters
  // that depend on the id follow.
  std::string a = SessionFolderName("f1-720p_x");
  EXPECT_TRUE(a.starts_with("f1-720p_x-")) << a;
  EXPECT_EQ(a.size(), std::string("f1-720p_x-").size() + 8);
  // Dots, slashes and other characters become one "_" each: "../é/x" has two dots, a slash, the é
  // as a single character and another slash before the x, which makes five. No path separator is
  // left, so an id cannot lead out of the work folder.
  std::string b = SessionFolderName("../é/x");
  EXPECT_TRUE(b.starts_with("_____x-")) << b;
  // Ids that clean to the same text still get folders of their own.
  EXPECT_NE(SessionFolderName("a/b"), SessionFolderName("a.b"));
}

// Adds a film and a matching session description to the worker fixture. A test calls MakeSource,
// then Start, and puts a session made from Spec; no ffmpeg run is needed for the put itself, only
// for the files asked for afterwards.
class SessionFixture : public MediaFixture {
 protected:
  // A 60 s picture with a keyframe every 2 s and a tone.
  void MakeSource() {
    source_ = (root_ / "gen.mkv").string();
    auto made = ::salverin::media::testfilms::RunKept(base::Context::Background(),
                                                      {"-hide_banner",
                                                       "-loglevel",
                                                       "error",
                                                       "-y",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "testsrc2=s=320x240:r=10:d=60",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "sine=d=60",
                                                       "-c:v",
                                                       "libx264",
                                                       "-preset",
                                                       "ultrafast",
                                                       "-g",
                                                       "20",
                                                       "-keyint_min",
                                                       "20",
                                                       "-sc_threshold",
                                                       "0",
                                                       "-c:a",
                                                       "aac"},
                                                      source_);
    ASSERT_TRUE(made) << made.error().Message();
  }

  // The session description as the server sends it: 30 boundaries at 0, 2, ... 58 s over a film of
  // 60 s, so segment n starts at 2n seconds and seg29 is the last. The boundaries match the film's
  // keyframes, which a copied picture needs because it can be cut only there. A throttle of 0
  // leaves the transcode part out altogether.
  static std::string Spec(int64_t throttle = 0, bool copy = false,
                          const std::string& path = "gen.mkv") {
    json b = json::array();
    for (int i = 0; i < 30; ++i) b.push_back(2.0 * i);
    json video = {{"index", 0}, {"codec", "h264"}, {"height", 240}};
    video["encode"] = copy ? json{{"copy", true}}
                           : json{{"codec", "h264"}, {"height", 120}, {"bitrate_kbps", 200}};
    json spec = {{"path", path},
                 {"boundaries", b},
                 {"segment_seconds", 2},
                 {"duration_s", 60.0},
                 {"container", "matroska"},
                 {"video", video},
                 {"audio", {{"index", 1}, {"encode", {{"codec", "aac"}, {"bitrate_kbps", 64}}}}}};
    if (throttle > 0) spec["transcode"] = {{"throttle_seconds", throttle}};
    return spec.dump();
  }

  // The session's entry in /status, or a null value when there is none, so callers can test
  // is_null to see that a session is gone.
  json Session(const std::string& id) {
    json status = Get("/status").JSON();
    for (const auto& s : status["sessions"]) {
      if (s["id"] == id) return s;
    }
    return json();
  }

  std::string source_;
};

TEST_F(SessionFixture, SegmentsAreMadeOnDemandAndServed) {
  MakeSource();
  Start(Config());
  EXPECT_EQ(Do("PUT", "/hls/sessions/f1-120p", Spec()).status, 204);
  auto init = Get("/hls/sessions/f1-120p/init.mp4");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(init.header.Get("Cache-Control"), "private, max-age=3600");
  auto seg0 = Get("/hls/sessions/f1-120p/seg0.m4s");
  ASSERT_EQ(seg0.status, 200) << seg0.body;
  auto part = Do("GET", "/hls/sessions/f1-120p/seg0.m4s", "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 10u);

  // The identical session description again keeps the session and its files.
  EXPECT_EQ(Do("PUT", "/hls/sessions/f1-120p", Spec()).status, 204);
  fs::path folder = dir_ / "work" / SessionFolderName("f1-120p");
  // Still the first run's folder and a run count of 1: the repeated description neither restarted
  // the session nor emptied it.
  EXPECT_TRUE(fs::exists(folder / "run-001" / "seg0.m4s"));
  EXPECT_EQ(Session("f1-120p")["runs"], 1);

  std::string joined = (dir_ / "joined.mp4").string();
  // The initialisation segment holds the stream descriptions and the media segment only the
  // frames, so neither plays alone; one after the other they make a file that ffprobe can read.
  WriteFile(joined, init.body + seg0.body);
  auto probe =
      base::Run(base::Context::Background(),
                base::Command{.program = "ffprobe",
                              .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=codec_name,height", "-show_entries",
                                       "format=duration", "-of", "json", joined}});
  ASSERT_TRUE(probe && probe->status.Success()) << (probe ? probe->err_tail : "");
  auto pj = json::parse(probe->out);
  EXPECT_EQ(pj["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(pj["streams"][0]["height"], 120);
  EXPECT_NEAR(std::stod(pj["format"]["duration"].get<std::string>()), 2.0, 0.1);
}

TEST_F(SessionFixture, Errors) {
  MakeSource();
  std::string boom = (dir_ / "boom.sh").string();
  // A program in ffmpeg's place that prints one line to standard error and fails. The session can
  // still be put, because a run begins only when a file is asked for.
  WriteFile(boom, "#!/bin/sh\necho boom >&2\nexit 1\n");
  fs::permissions(boom, fs::perms::owner_all);
  auto cfg = Config();
  cfg.ffmpeg_bin = boom;
  Start(cfg);
  ASSERT_EQ(Do("PUT", "/hls/sessions/s1", Spec()).status, 204);
  json empty = json::parse(Spec());
  empty["boundaries"] = json::array();
  json escape = json::parse(Spec());
  escape["path"] = "..";
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // The description has segments 0 to 29, so seg30 is the first one past the end. An empty message
  // means that only the status is checked, as for the body that is not JSON.
  const Case cases[] = {
      {"GET", "/hls/sessions/s1/seg30.m4s", "", 404, "unknown segment"},
      {"GET", "/hls/sessions/s1/seg-1.m4s", "", 404, "unknown segment"},
      {"GET", "/hls/sessions/s1/x.ts", "", 404, "unknown segment"},
      {"GET", "/hls/sessions/nope/seg0.m4s", "", 404, "unknown session"},
      {"PUT", "/hls/sessions/s2", empty.dump(), 400, "boundaries are required"},
      {"PUT", "/hls/sessions/s2", escape.dump(), 400, "path escapes media root"},
      {"PUT", "/hls/sessions/s2", "{", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.message.empty()) {
      EXPECT_EQ(r.JSON()["error"], c.message) << c.target;
    }
  }
  auto failed = Get("/hls/sessions/s1/seg0.m4s");
  // A failed run is reported as 502, with what the program last wrote to standard error at the end
  // of the message.
  EXPECT_EQ(failed.status, 502);
  std::string msg = failed.JSON()["error"];
  EXPECT_TRUE(msg.starts_with("ffmpeg: ")) << msg;
  EXPECT_TRUE(msg.ends_with("boom")) << msg;
}

TEST_F(SessionFixture, SpatialSessionsRunTheRendererPipeline) {
  MakeSource();
  auto cfg = Config();
  cfg.spatial_bin = KAVRIN_SPATIAL_BIN;
  Start(cfg);
  auto caps = server_->Capabilities();
  EXPECT_NE(std::find(caps.begin(), caps.end(), "spatial"), caps.end());
  // The picture is copied, so the pipeline's work is the sound alone and the result keeps the
  // source's h264.
  json spec = json::parse(Spec(0, true));
  spec["spatial"] = {{"audio_index", 1}};
  ASSERT_EQ(Do("PUT", "/hls/sessions/sp", spec.dump()).status, 204);
  // A start in the middle: the pipeline seeks there and numbers its segments from there.
  auto init = Get("/hls/sessions/sp/init.mp4");
  ASSERT_EQ(init.status, 200) << init.body;
  auto seg = Get("/hls/sessions/sp/seg10.m4s");
  ASSERT_EQ(seg.status, 200) << seg.body;
  std::string joined = (dir_ / "spatial.mp4").string();
  WriteFile(joined, init.body + seg.body);
  auto probe =
      base::Run(base::Context::Background(),
                base::Command{.program = "ffprobe",
                              .args = {"-v", "error", "-show_entries", "stream=codec_name,channels",
                                       "-of", "csv=p=0", joined}});
  ASSERT_TRUE(probe && probe->status.Success()) << (probe ? probe->err_tail : "");
  // One picture and two sound tracks, of eight and of four channels, in this order, although the
  // source has a single tone.
  EXPECT_EQ(probe->out, "h264\nflac,8\nflac,4\n");
}

TEST_F(SessionFixture, SpatialSessionsAreRefusedWithoutARenderer) {
  MakeSource();
  Start(Config());
  auto caps = server_->Capabilities();
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "spatial"), caps.end());
  json spec = json::parse(Spec(0, true));
  spec["spatial"] = {{"audio_index", 1}};
  // The description is accepted; the missing renderer shows only when a segment is asked for and a
  // run would have to start.
  ASSERT_EQ(Do("PUT", "/hls/sessions/sp", spec.dump()).status, 204);
  auto refused = Get("/hls/sessions/sp/seg0.m4s");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.JSON()["error"], "this worker has no spatial audio renderer");
}

// Follows one session through a pause, a resume, a jump ahead and a jump back, and counts the runs
// to see which of these needed a new one.
TEST_F(SessionFixture, PacingSeekingAndReuse) {
  MakeSource();
  Start(Config());
  ASSERT_EQ(Do("PUT", "/hls/sessions/p", Spec(2)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/p/seg0.m4s").status, 200);
  // The run stops itself once it is more than 2 s of media ahead of what was asked for.
  json s;
  auto paused = [&] { return s.is_object() && s.value("paused", false); };
  for (int i = 0; i < 100 && !paused(); ++i) {
    std::this_thread::sleep_for(100ms);
    s = Session("p");
  }
  EXPECT_TRUE(paused()) << s.dump();
  // A paused run still counts as running: its process is kept and can go on at once.
  EXPECT_TRUE(s["running"]);
  // The 120 lines of this encode weigh as much as the 720 in the Weight table.
  EXPECT_DOUBLE_EQ(s["weight"].get<double>(), 0.2);
  // A later segment within reach resumes the same run at once.
  ASSERT_EQ(Get("/hls/sessions/p/seg4.m4s").status, 200);
  EXPECT_EQ(Session("p")["runs"], 1);

  // Far ahead: a second run; back within what run 1 made: no new run.
  ASSERT_EQ(Get("/hls/sessions/p/seg20.m4s").status, 200);
  EXPECT_EQ(Session("p")["runs"], 2);
  fs::path folder = dir_ / "work" / SessionFolderName("p");
  EXPECT_TRUE(fs::exists(folder / "run-002" / "seg20.m4s"));
  // The second run began at seg20 and does not go back. The segment comes from the folder of the
  // first run, which is kept.
  ASSERT_EQ(Get("/hls/sessions/p/seg1.m4s").status, 200);
  EXPECT_EQ(Session("p")["runs"], 2);

  // Eight first requests of the initialisation segment all get the same bytes.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { bodies[i] = Get("/hls/sessions/p/init.mp4").body; });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bodies[0].empty());
  for (const auto& b : bodies) EXPECT_EQ(b, bodies[0]);

  // Stopping the worker closes every session: folders gone.
  Stop();
  EXPECT_FALSE(fs::exists(folder));
}

// A warm-up (nobody watching yet) stops once the segment it asked for is made, far short of the
// throttle a watched session runs ahead by; the first watched request takes it on from there.
TEST_F(SessionFixture, AWarmUpStopsAtTheSegmentsItAskedFor) {
  MakeSource();
  Start(Config());
  ASSERT_EQ(Do("PUT", "/hls/sessions/w", Spec(40)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/w/seg0.m4s?warm=1").status, 200);
  json s;
  auto paused = [&] { return s.is_object() && s.value("paused", false); };
  for (int i = 0; i < 100 && !paused(); ++i) {
    std::this_thread::sleep_for(20ms);
    s = Session("w");
  }
  ASSERT_TRUE(paused()) << s.dump();
  // 40 s of media are 20 segments: a watched run would be that far ahead before it stops.
  EXPECT_LT(s["ahead"].get<int64_t>(), 20) << s.dump();
  // A request without warm=1 counts as a viewer's and lifts the limit. The run count of 1 shows
  // that the paused run went on instead of being replaced.
  ASSERT_EQ(Get("/hls/sessions/w/seg1.m4s").status, 200);
  EXPECT_EQ(Session("w")["runs"], 1);
}

TEST_F(SessionFixture, ANewSessionOfAMadeRenditionNeedsNoRunForItsInitSegment) {
  MakeSource();
  Start(Config());
  ASSERT_EQ(Do("PUT", "/hls/sessions/a", Spec()).status, 204);
  auto made = Get("/hls/sessions/a/init.mp4");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Session("a")["runs"], 1);

  // The same description under another id: the same bytes, no run until a segment is asked for,
  // and the first run starts where the player seeks to.
  ASSERT_EQ(Do("PUT", "/hls/sessions/b", Spec()).status, 204);
  auto init = Get("/hls/sessions/b/init.mp4");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.body, made.body);
  // The bytes came from session a's run, so nothing has been started for b yet. This also leaves
  // its first run free to begin at the segment asked for next.
  EXPECT_EQ(Session("b")["runs"], 0);
  auto seg = Get("/hls/sessions/b/seg20.m4s");
  ASSERT_EQ(seg.status, 200) << seg.body;
  EXPECT_EQ(Session("b")["runs"], 1);
  fs::path folder = dir_ / "work" / SessionFolderName("b");
  EXPECT_TRUE(fs::exists(folder / "run-001" / "seg20.m4s"));
  EXPECT_FALSE(fs::exists(folder / "run-001" / "seg0.m4s"));

  // The reused initialisation segment decodes the seek's segment.
  std::string joined = (dir_ / "joined.mp4").string();
  WriteFile(joined, init.body + seg.body);
  auto probe =
      base::Run(base::Context::Background(),
                base::Command{.program = "ffprobe",
                              .args = {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=codec_name,height,nb_read_frames",
                                       "-of", "json", joined}});
  ASSERT_TRUE(probe && probe->status.Success()) << (probe ? probe->err_tail : "");
  auto pj = json::parse(probe->out);
  EXPECT_EQ(pj["streams"][0]["height"], 120);
  // 2 s at 10 frames a second are 20 frames, so the whole segment decodes with the initialisation
  // segment made for another session. ffprobe prints the count as a string.
  EXPECT_EQ(pj["streams"][0]["nb_read_frames"], "20");

  // Another description makes its own, and so does the same one of a file replaced since.
  ASSERT_EQ(Do("PUT", "/hls/sessions/c", Spec(0, true)).status, 204);
  auto other = Get("/hls/sessions/c/init.mp4");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.body, made.body);
  EXPECT_EQ(Session("c")["runs"], 1);
  // Only the modification time changes, by an hour; the content stays the same. The time is thus
  // part of what tells one version of the film from another.
  fs::last_write_time(source_, fs::last_write_time(source_) + 1h);
  ASSERT_EQ(Do("PUT", "/hls/sessions/d", Spec()).status, 204);
  ASSERT_EQ(Get("/hls/sessions/d/init.mp4").status, 200);
  EXPECT_EQ(Session("d")["runs"], 1);
}

TEST_F(SessionFixture, AdmissionLimitsEncodesNotCopies) {
  MakeSource();
  Start(Config());
  ASSERT_EQ(Do("PUT", "/config", R"({"max_cpu_transcodes":1})").status, 200);
  // The throttle of 2 s keeps a's run alive, paused, instead of letting it finish the film and
  // free the only place before b asks.
  ASSERT_EQ(Do("PUT", "/hls/sessions/a", Spec(2)).status, 204);
  ASSERT_EQ(Do("PUT", "/hls/sessions/b", Spec(2)).status, 204);
  ASSERT_EQ(Do("PUT", "/hls/sessions/c", Spec(2, true)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/a/seg0.m4s").status, 200);
  auto busy = Get("/hls/sessions/b/seg0.m4s");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.JSON()["error"], "the worker is already running its maximum number of transcodes");
  // Copying the picture does not take a place among the transcodes, so c is served while b is
  // refused.
  EXPECT_EQ(Get("/hls/sessions/c/seg0.m4s").status, 200);
}

TEST_F(SessionFixture, ARunDoesNotWaitForItsHostSlot) {
  MakeSource();
  // The only software slot is another viewer's: a viewer never takes it from its own priority.
  std::string slots_dir = (dir_ / "slots").string();
  fs::create_directories(slots_dir);
  // A ledger in the test's own folder with a single software slot, so what other programs on the
  // computer hold does not matter.
  salverin::media::slots::Ledger ledger{.dir = slots_dir, .software = 1};
  auto other = ledger.Acquire(
      base::Context::Background(),
      {.slot_class = salverin::media::slots::kSoftware, .priority = 2, .owner = "other"});
  ASSERT_TRUE(other) << other.error().Message();
  NewOptions opts;
  // Far longer than the test takes, so the lease is still waiting when it is checked, and the wait
  // ends through the released slot or the stop and not through its own limit.
  opts.sessions.lease_wait = 120s;
  Start(Config(), opts);
  // Set before the first session is put, so that the first run already asks this ledger for its
  // slot.
  server_->Runtime().SetLedger(ledger);
  auto holders = [&] {
    std::vector<std::string> owners;
    auto usage = ledger.Usage();
    for (const auto& h : usage["software"].holders) owners.push_back(h.owner);
    return owners;
  };
  // A waiter leaves a file in the ledger's folder whose name starts with "wait.software.", so
  // counting these files counts the waiters.
  auto waiting = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(slots_dir)) {
      n += e.path().filename().string().starts_with("wait.software.") ? 1 : 0;
    }
    return n;
  };

  ASSERT_EQ(Do("PUT", "/hls/sessions/v", Spec(2)).status, 204);
  // The segment comes while the run's lease still waits for the slot, and the session answers.
  ASSERT_EQ(Get("/hls/sessions/v/seg0.m4s").status, 200);
  EXPECT_EQ(waiting(), 1);
  EXPECT_TRUE(Session("v")["running"]);
  EXPECT_EQ(holders(), std::vector<std::string>{"other"});

  // The slot comes free: the running session takes it.
  (*other)->Release();
  // A holder is seen from when it locks its slot, its name from when it has written it.
  const std::vector<std::string> taken{"kavrin:session:v"};
  for (int i = 0; i < 100 && holders() != taken; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(holders(), taken);

  // A second session waits for the slot the first holds; stopping the worker ends that wait and
  // gives the first one's slot back.
  ASSERT_EQ(Do("PUT", "/hls/sessions/w", Spec(2)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/w/seg0.m4s").status, 200);
  EXPECT_EQ(waiting(), 1);
  Stop();
  // Destroys the server, so that nothing it owns still holds a slot when the ledger is read. Stop
  // has to come first, as its threads use the server.
  server_.reset();
  EXPECT_EQ(waiting(), 0);
  EXPECT_TRUE(holders().empty());
}

TEST_F(SessionFixture, JanitorStopsIdleRunsThenRemovesSessions) {
  MakeSource();
  NewOptions opts;
  // The run stops after 3 s without a request and the session goes after 5 s. The 2 s between
  // them, with a sweep every 200 ms, let the test see a stopped session whose folder is still
  // there.
  opts.sessions = SessionTimers{.sweep = 200ms, .idle_stop = 3s, .remove = 5s};
  Start(Config(), opts);
  ASSERT_EQ(Do("PUT", "/hls/sessions/j", Spec(2)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/j/seg0.m4s").status, 200);
  fs::path folder = dir_ / "work" / SessionFolderName("j");
  json s;
  // Looks for up to 6 s, twice the idle time. The loop ends at the first sight of the stopped run,
  // before the removal is due.
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(100ms);
    // Asking for the status does not touch the session.
    s = Session("j");
    if (!s.is_null() && !s["running"].get<bool>()) break;
  }
  ASSERT_FALSE(s.is_null());
  EXPECT_FALSE(s["running"].get<bool>()) << s.dump();
  EXPECT_TRUE(fs::exists(folder));
  for (int i = 0; i < 60 && fs::exists(folder); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(folder));
  auto gone = Get("/hls/sessions/j/seg0.m4s");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.JSON()["error"], "unknown session");
}

// A player that moved to another rung of a film leaves the rung it played: its run is stopped
// once nobody asked it anything for a while, and a player of the same rung in a session of its
// own is left alone.
TEST_F(SessionFixture, OnlyTheRungBeingPlayedKeepsItsRun) {
  MakeSource();
  NewOptions opts;
  // Only the time for a rung left behind is shortened; the other session timers keep their
  // defaults.
  opts.sessions = SessionTimers{.rung_left = 1s};
  Start(Config(), opts);
  json high = json::parse(Spec(4));
  // Only the encode's height differs, which makes this another rung of the same film.
  high["video"]["encode"]["height"] = 180;
  // Runs that pause 4 s ahead of their player stay alive, paused, until something stops them.
  ASSERT_EQ(Do("PUT", "/hls/sessions/low", Spec(4)).status, 204);
  ASSERT_EQ(Do("PUT", "/hls/sessions/high", high.dump()).status, 204);
  ASSERT_EQ(Get("/hls/sessions/low/seg0.m4s").status, 200);
  ASSERT_TRUE(Session("low")["running"].get<bool>());

  // The player goes up a rung; the lower one is not asked again.
  ASSERT_EQ(Get("/hls/sessions/high/seg0.m4s").status, 200);
  // Longer than the 1 s of rung_left, so the lower rung has been left alone for long enough when
  // the next request for the higher one arrives.
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(Get("/hls/sessions/high/seg1.m4s").status, 200);
  EXPECT_FALSE(Session("low")["running"].get<bool>()) << Session("low").dump();
  EXPECT_TRUE(Session("high")["running"].get<bool>());

  // Coming back to the rung continues it where the player is.
  ASSERT_EQ(Get("/hls/sessions/low/seg3.m4s").status, 200);
  EXPECT_TRUE(Session("low")["running"].get<bool>());

  // Another player of the same rung, in a session of its own, does not stop it.
  ASSERT_EQ(Do("PUT", "/hls/sessions/low-b", Spec(4)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/low-b/seg0.m4s").status, 200);
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(Get("/hls/sessions/low-b/seg1.m4s").status, 200);
  EXPECT_TRUE(Session("low")["running"].get<bool>()) << Session("low").dump();
}

// A player that moves to another rung asks its initialisation segment beside the segment where
// it goes on: the run started for it begins there, not at the film's start (from where it would
// have to make every segment before the one asked for, or be replaced by another run), and that
// run's first segment brings the initialisation segment (no short header run beside it takes
// the cores the segment needs).
TEST_F(SessionFixture, AMoveToAnotherRungStartsItsRunWhereTheFilmPlays) {
  MakeSource();
  Start(Config());
  ASSERT_EQ(Do("PUT", "/hls/sessions/low", Spec()).status, 204);
  // After a played seg10 the player goes on with seg11. A warm-up's seg5 has been made but not yet
  // played, so the move begins with seg5 itself.
  struct Case {
    std::string what, asked;  // of the rung the player was on
    int height;
    int goes_on;  // the segment the move's run begins with
  } cases[] = {
      {"after a player's segment", "seg10.m4s", 180, 11},
      {"after a play's warm-up", "seg5.m4s?warm=1", 160, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Get("/hls/sessions/low/" + c.asked).status, 200);
    json other = json::parse(Spec());
    // The heights differ between the cases, so no initialisation segment of an earlier session
    // with the same description can be reused, and the move has to make its own.
    other["video"]["encode"]["height"] = c.height;
    std::string id = "to" + std::to_string(c.height);
    ASSERT_EQ(Do("PUT", "/hls/sessions/" + id, other.dump()).status, 204);
    ASSERT_EQ(Get("/hls/sessions/" + id + "/init.mp4").status, 200);
    std::string seg = "seg" + std::to_string(c.goes_on) + ".m4s";
    ASSERT_EQ(Get("/hls/sessions/" + id + "/" + seg).status, 200);
    fs::path run = dir_ / "work" / SessionFolderName(id) / "run-001";
    EXPECT_TRUE(fs::exists(run / seg));
    EXPECT_FALSE(fs::exists(run / "seg0.m4s"));
    // head-001 would be the folder of a run made for the initialisation segment alone.
    EXPECT_FALSE(fs::exists(dir_ / "work" / SessionFolderName(id) / "head-001"))
        << "a header run was started";
    EXPECT_EQ(Session(id)["runs"], 1) << Session(id).dump();
  }
}

// Over the disk budget, the janitor removes sessions idle for longer than the budget's age, the
// least recently used first; one used since stays.
TEST_F(SessionFixture, OverTheDiskBudgetTheLeastRecentlyUsedSessionGoesFirst) {
  MakeSource();
  NewOptions opts;
  // With a budget of one byte any segment is over it, and with the idle timers at an hour only the
  // budget can remove a session.
  opts.sessions = SessionTimers{
      .sweep = 100ms, .idle_stop = 1h, .remove = 1h, .budget_age = 3s, .budget_bytes = 1};
  Start(Config(), opts);
  ASSERT_EQ(Do("PUT", "/hls/sessions/old", Spec(2)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/old/seg0.m4s").status, 200);
  fs::path old_folder = dir_ / "work" / SessionFolderName("old");
  // Puts the two sessions 1.5 s apart in age. When the old one passes the 3 s of budget_age, the
  // new one is only about half that old and must stay, which leaves time for the checks below.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(Do("PUT", "/hls/sessions/new", Spec(2)).status, 204);
  ASSERT_EQ(Get("/hls/sessions/new/seg0.m4s").status, 200);
  fs::path new_folder = dir_ / "work" / SessionFolderName("new");
  for (int i = 0; i < 100 && fs::exists(old_folder); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_TRUE(fs::exists(new_folder));
  EXPECT_TRUE(Session("old").is_null());
  EXPECT_EQ(Get("/hls/sessions/old/seg0.m4s").status, 404);
}

// The clean-up is part of building the worker, so it is done when Start returns. It takes only
// folders that belong to sessions: "live" lies in the same work folder and stays.
TEST_F(WorkerFixture, StartUpRemovesSessionFoldersOfAnEarlierProcess) {
  fs::create_directories(dir_ / "work" / SessionFolderName("old") / "run-001");
  fs::create_directories(dir_ / "work" / "live");
  Start(Config());
  EXPECT_FALSE(fs::exists(dir_ / "work" / SessionFolderName("old")));
  EXPECT_TRUE(fs::exists(dir_ / "work" / "live"));
}

}  // namespace
}  // namespace kavrin::worker
