#include "kavrin/fleet/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/workers/testing.h"

namespace kavrin::workers {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

// The worker's error reply: a JSON object whose one member is the message.
void JSONError(http::ResponseWriter& w, std::string_view message, int status) {
  http::WriteJSON(w, status, {{"error", message}});
}

// Writes n file lines, then the closing line (none when closing is empty).
void WriteScan(http::ResponseWriter& w, int n, const std::string& closing) {
  w.Headers().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  // Line i has the path "d/f<i>.mkv" and the size i + 1, so the first is d/f0.mkv with size 1.
  // With n = 0 only the headers precede the closing line.
  for (int i = 0; i < n; ++i) {
    (void)w.Write(nlohmann::json{{"path", "d/f" + std::to_string(i) + ".mkv"},
                                 {"size", i + 1},
                                 {"mtime", "2024-01-02T03:04:05.5Z"}}
                      .dump() +
                  "\n");
  }
  // Leaving the closing line out is how a test gets a stream that stops before its end.
  if (!closing.empty()) (void)w.Write(closing + "\n");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a listener the worker could not connect, and Add would wait its full 15 s before
    // giving null.
    ASSERT_TRUE(fleet_.Ok());
    auto* r = &router_;
    r->Get("/scan", [this](http::ResponseWriter& w, http::Request& req) {
      std::string p = req.url.Query().Get("path");
      if (p == "many") return WriteScan(w, 600, R"({"end":true,"count":600})");
      if (p == "empty") return WriteScan(w, 0, R"({"end":true})");
      if (p == "cut") return WriteScan(w, 3, "");
      if (p == "fails") return WriteScan(w, 2, R"({"error":"x"})");
      if (p == "garbage") return WriteScan(w, 1, "not json");
      if (p == "missing") return JSONError(w, "folder not found", 404);
      // Sends five lines and then holds the request open until its context ends. The flush comes
      // before hanging_ is set, so whoever sees the flag knows that the lines have left the
      // handler.
      if (p == "hang") {
        WriteScan(w, 5, "");
        (void)w.Flush();
        hanging_ = true;
        req.Ctx().Wait();
        return;
      }
    });
    r->Get("/file", [](http::ResponseWriter& w, http::Request& req) {
      std::string p = req.url.Query().Get("path");
      // Exactly 1 MiB, the limit the test passes; the next path is one byte longer.
      if (p == "exact") return http::WriteText(w, 200, std::string(1 << 20, 'a'));
      if (p == "over") return http::WriteText(w, 200, std::string((1 << 20) + 1, 'a'));
      // A body that is not JSON, as a proxy in between would send, so the error text has to come
      // from the status line.
      if (p == "proxy") return http::WriteText(w, 502, "<html>bad gateway</html>");
      if (p == "refused") return JSONError(w, "path escapes media root", 400);
      return JSONError(w, "open /m/x: no such file", 404);
    });
    r->Get("/thumbnail", [this](http::ResponseWriter& w, http::Request& req) {
      std::lock_guard l(mu_);
      // The raw query is kept, not the decoded values, so that key order and escaping can be
      // compared.
      queries_.push_back(req.url.raw_query);
      http::WriteText(w, 200, "JPEG");
    });
    r->Get("/probe", [](http::ResponseWriter& w, http::Request& req) {
      if (req.url.Query().Get("path") == "bad") {
        return JSONError(w, "ffprobe: invalid data", 422);
      }
      http::WriteJSON(w, 200,
                      {{"container", "mkv"},
                       {"duration_s", 12.5},
                       {"streams", {{{"index", 0}, {"kind", "video"}, {"codec", "h264"}}}}});
    });
    r->Get("/keyframes", [](http::ResponseWriter& w, http::Request&) {
      http::WriteJSON(w, 200, {{"keyframes", {0.0, 2.5}}, {"source", "mkv-cues"}});
    });
    r->Get("/crop", [](http::ResponseWriter& w, http::Request& req) {
      // A null crop is a successful answer that means no crop, unlike a failure status.
      if (req.url.Query().Get("path") == "none") {
        return http::WriteJSON(w, 200, {{"crop", nullptr}});
      }
      http::WriteJSON(w, 200, {{"crop", {{"w", 1920}, {"h", 800}, {"x", 0}, {"y", 140}}}});
    });
    r->Put("/config", [this](http::ResponseWriter& w, http::Request& req) {
      std::lock_guard l(mu_);
      config_type_ = req.header.Get("Content-Type");
      // A body that cannot be read becomes an empty string, which the comparison in the test then
      // shows.
      config_body_ = http::ReadAll(*req.body).value_or("");
      // Looks for the word anywhere in the body; the test sets it off with the work directory
      // "/bad".
      if (config_body_.find("bad") != std::string::npos) {
        return JSONError(w, "work directory is not writable", 400);
      }
      http::WriteJSON(w, 200, nlohmann::json::object());
    });
    worker_ = fleet_.Add("w1", router_.AsHandler());
    ASSERT_TRUE(worker_);
  }

  testing::Fleet fleet_;
  http::Router router_;
  std::shared_ptr<const tunnel::Worker> worker_;
  // Set on the handler's thread and polled by the thread that drops the worker.
  std::atomic<bool> hanging_{false};
  // Guards queries_, config_type_ and config_body_, which the handlers write while the test runs
  // on another thread.
  std::mutex mu_;
  std::vector<std::string> queries_;
  std::string config_type_, config_body_;
};

// Each way a scan can end, with the number of entries handed over before it. Lines ahead of the
// failure still count: "fails" delivers its 2 entries and then reports the error line.
TEST_F(ClientTest, ScanOutcomes) {
  struct Case {
    std::string folder;
    int calls;
    std::string error;  // empty: success
    bool interrupted;
  };
  std::vector<Case> cases = {
      {"many", 600, "", false},
      {"empty", 0, "", false},
      {"fails", 2, "scan: x", false},
      {"cut", 3, "the connection to the worker dropped during the scan", true},
      {"garbage", 1, "scan reply", false},
      {"missing", 0, "folder not found", false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<Entry> seen;
    auto st = Scan(Bg(), *worker_, c.folder, [&](const Entry& e) {
      ++calls;
      // One entry is enough to check the decoding of the fields; the number of entries is counted
      // separately.
      if (seen.size() < 1) seen.push_back(e);
      return base::Ok();
    });
    EXPECT_EQ(calls, c.calls) << c.folder;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.folder << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.folder;
      // Searched as a part of the message, because the text for "garbage" goes on after "scan
      // reply".
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
          << c.folder << ": " << st.error().Message();
      // Of these failures just "cut" is an interruption; an error line, a broken line and a 404
      // are answers of the worker.
      EXPECT_EQ(base::Is(st.error(), ErrScanInterrupted), c.interrupted) << c.folder;
    }
    if (c.folder == "many") {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].path, "d/f0.mkv");
      EXPECT_EQ(seen[0].size, 1);
      ASSERT_TRUE(seen[0].mtime);
      EXPECT_EQ(base::FormatRFC3339(*seen[0].mtime), "2024-01-02T03:04:05.5Z");
    }
  }
}

TEST_F(ClientTest, HandlerErrorStopsTheScan) {
  int calls = 0;
  auto st = Scan(Bg(), *worker_, "many", [&](const Entry&) -> base::Status {
    // The worker has 600 lines ready, so a count that stays at 10 shows that nothing is handed
    // over after the error. The error itself comes back unchanged.
    if (++calls == 10) return std::unexpected(base::Error("full"));
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "full");
  EXPECT_EQ(calls, 10);
}

// Both halves stop the same hanging scan after its five lines. First the hub drops the worker
// while the caller's context is alive, then the caller's own deadline passes while the worker is
// connected.
TEST_F(ClientTest, WorkerGoneMidScanIsAnInterruptionButTheCallersEndIsNot) {
  std::thread dropper([this] {
    while (!hanging_) std::this_thread::sleep_for(5ms);
    // The flag says that the lines were sent, not that they arrived; the pause gives the client
    // time to read all five before the connection goes.
    std::this_thread::sleep_for(50ms);
    fleet_.Hub().Drop("w1");
  });
  int calls = 0;
  auto st = Scan(Bg(), *worker_, "hang", [&](const Entry&) {
    ++calls;
    return base::Ok();
  });
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable would end the whole process.
  dropper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrScanInterrupted)) << st.error().Message();
  EXPECT_EQ(calls, 5);

  // The same break through the caller's own deadline is reported as it is.
  auto back = fleet_.Add("w1", router_.AsHandler());
  ASSERT_TRUE(back);
  for (int i = 0; i < 200 && back == worker_; ++i) std::this_thread::sleep_for(10ms);
  hanging_ = false;
  // The handler waits for its request to end and the worker stays connected, so this deadline is
  // what stops the scan.
  auto [ctx, cancel] = base::WithTimeout(Bg(), 300ms);
  auto st2 =
      Scan(ctx, *fleet_.Hub().All().front(), "hang", [](const Entry&) { return base::Ok(); });
  cancel();
  ASSERT_FALSE(st2);
  EXPECT_FALSE(base::Is(st2.error(), ErrScanInterrupted)) << st2.error().Message();
}

// The limit is inclusive: 1048576 bytes pass and 1048577 do not. "gone" has no branch of its own
// in the handler and gets the final 404, whose text gives way to that of ErrFileNotFound.
TEST_F(ClientTest, ReadFileLimitsAndErrors) {
  struct Case {
    std::string path;
    size_t size;
    std::string error;
    bool not_found;
  };
  std::vector<Case> cases = {
      {"exact", 1 << 20, "", false},
      {"over", 0, "file larger than 1048576 bytes", false},
      {"gone", 0, "file not found on the worker", true},
      {"proxy", 0, "502 Bad Gateway", false},
      {"refused", 0, "path escapes media root", false},
  };
  for (const auto& c : cases) {
    auto b = ReadFile(Bg(), *worker_, c.path, 1 << 20);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << c.path << ": " << b.error().Message();
      EXPECT_EQ(b->size(), c.size);
      continue;
    }
    ASSERT_FALSE(b) << c.path;
    // Compared in full, so these messages carry no prefix such as the worker's name.
    EXPECT_EQ(b.error().Message(), c.error) << c.path;
    EXPECT_EQ(base::Is(b.error(), ErrFileNotFound), c.not_found) << c.path;
  }
}

// Thumbnail times have two decimals and frame times three: 12.5 becomes 12.50, and 1.23456 is
// rounded to 1.235. hdr and crop are left out when not set, and the crop is written as width,
// height, x and y with escaped colons.
TEST_F(ClientTest, StillFrameQueriesAreSortedWithFixedDecimals) {
  ASSERT_TRUE(Thumbnail(Bg(), *worker_, "a b/c&d.mkv", false, std::nullopt, 12.5));
  ASSERT_TRUE(Thumbnail(Bg(), *worker_, "x.mkv", true, Rect{1920, 800, 0, 140}, 3));
  ASSERT_TRUE(Frame(Bg(), *worker_, "x.mkv", false, 320, std::nullopt, 1.23456));
  // Taken after the calls, since the handler needs the same mutex to answer them.
  std::lock_guard l(mu_);
  EXPECT_EQ(queries_, (std::vector<std::string>{
                          "path=a+b%2Fc%26d.mkv&t=12.50",
                          "crop=1920%3A800%3A0%3A140&hdr=1&path=x.mkv&t=3.00",
                          "path=x.mkv&t=1.235&w=320",
                      }));
}

TEST_F(ClientTest, ProbeKeyframesAndCrop) {
  auto info = Probe(Bg(), *worker_, "a.mkv");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->container, "mkv");
  EXPECT_EQ(info->duration_s, 12.5);
  ASSERT_EQ(info->streams.size(), 1u);
  EXPECT_EQ(info->streams[0].codec, "h264");

  auto bad = Probe(Bg(), *worker_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ffprobe: invalid data");

  auto kf = Keyframes(Bg(), *worker_, "a.mkv");
  ASSERT_TRUE(kf) << kf.error().Message();
  EXPECT_EQ(kf->keyframes, (std::vector<double>{0, 2.5}));
  EXPECT_EQ(kf->source, "mkv-cues");

  auto crop = Crop(Bg(), *worker_, "a.mkv", 1920, 1080, 60);
  ASSERT_TRUE(crop) << crop.error().Message();
  EXPECT_EQ(*crop, (Rect{1920, 800, 0, 140}));
  auto none = Crop(Bg(), *worker_, "none", 1920, 1080, 60);
  // The result and the optional inside it are separate: the call succeeded, and the value it holds
  // is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The body is compared as text, so the order of the keys matters, and the empty work directory has
// to be missing from it.
TEST_F(ClientTest, PushConfigSendsTheVersionedJSON) {
  Config cfg{"software", 2, 1, ""};
  ASSERT_TRUE(PushConfig(Bg(), *worker_, cfg));
  {
    // The block releases the lock before the second PushConfig; its handler locks the same mutex
    // and would otherwise never answer.
    std::lock_guard l(mu_);
    EXPECT_EQ(config_type_, "application/json");
    EXPECT_EQ(config_body_,
              R"({"device":"software","max_gpu_transcodes":2,"max_cpu_transcodes":1})");
  }
  auto st = PushConfig(Bg(), *worker_, Config{"", 0, 0, "/bad"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "work directory is not writable");
}

TEST(ScanWith, PlainLoopbackHTTP) {
  http::Server server([](http::ResponseWriter& w, http::Request&) {
    WriteScan(w, 2, R"({"end":true,"count":2})");
  });
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  // Serve blocks, so it gets its own thread. It uses the listener by reference, which therefore
  // has to live until the join below.
  std::thread t([&] { (void)server.Serve(**l); });
  // The worker's host name is not resolved: every connection goes to the loopback server.
  http::Client client({.dial = [addr](const base::Context& c, std::string_view) {
    return base::net::Dial(c, addr);
  }});
  int calls = 0;
  auto st = ScanWith(Bg(), client, "/media", [&](const Entry&) {
    ++calls;
    return base::Ok();
  });
  // Closing makes Serve return, without which the join would wait forever. Both come before the
  // checks, and no ASSERT stands between the start of the thread and here.
  server.Close();
  t.join();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(calls, 2);
}

// Empty strings are left out of the JSON, while the two numbers are written even when they are 0.
TEST(Version, CompactJSONDigest) {
  struct Case {
    Config cfg;
    std::string json;
  };
  std::vector<Case> cases = {
      {{}, R"({"max_gpu_transcodes":0,"max_cpu_transcodes":0})"},
      {{"software", 2, 1, ""},
       R"({"device":"software","max_gpu_transcodes":2,"max_cpu_transcodes":1})"},
      {{"/dev/dri/renderD128", 0, 3, "/tmp/w"},
       R"({"device":"/dev/dri/renderD128","max_gpu_transcodes":0,"max_cpu_transcodes":3,"work_dir":"/tmp/w"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cfg.JSON(), c.json);
  // A fixed expected value: a change that gives the same config another version fails here, even
  // if the new version is consistent in itself.
  EXPECT_EQ((Config{"software", 2, 1, ""}).Version(), "75f2b06192be8a62");
  EXPECT_EQ(Config{}.Version().size(), 16u);
}

TEST(Capabilities, Table) {
  std::vector<std::string> all = {"h264", "dolbyvision", "hevc10", "av1", "ocr", "livetv", "dvr"};
  // The default device is usable and has hevc10 but not av1; the second one has av1 but is not
  // usable. An av1 in a result would thus show that the wrong device was consulted.
  DeviceReport gpu{.active = "",
                   .default_device = "/dev/dri/renderD128",
                   .devices = {{.path = "/dev/dri/renderD128", .usable = true, .hevc10 = true},
                               {.path = "/dev/dri/renderD129", .usable = false, .av1 = true}}};
  struct Case {
    std::string name;
    std::vector<std::string> advertised;
    std::optional<DeviceReport> report;
    std::string wanted;
    hls::Capabilities want;
  };
  // With a report the device decides on hevc10 and av1: the default GPU loses the advertised av1,
  // and gains hevc10 even when just h264 was advertised. Software drops both, with or without a
  // report. Words such as ocr and dvr are kept in each case.
  std::vector<Case> cases = {
      {"software without report",
       all,
       std::nullopt,
       "software",
       {"h264", "dolbyvision", "ocr", "livetv", "dvr"}},
      {"advertised without report",
       all,
       std::nullopt,
       "",
       {"h264", "dolbyvision", "hevc10", "av1", "ocr", "livetv", "dvr"}},
      {"report default gpu",
       all,
       gpu,
       "",
       {"h264", "dolbyvision", "hevc10", "ocr", "livetv", "dvr"}},
      {"report without advertising", {"h264"}, gpu, "", {"h264", "hevc10"}},
      {"report software", all, gpu, "software", {"h264", "dolbyvision", "ocr", "livetv", "dvr"}},
      {"unusable node falls back to default",
       {"h264"},
       gpu,
       "/dev/dri/renderD129",
       {"h264", "hevc10"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capabilities(c.advertised, c.report, c.wanted), c.want) << c.name;
  }
}

TEST(SelectDevice, Table) {
  std::vector<Device> devs = {{.path = "/dev/dri/renderD128", .usable = true},
                              {.path = "/dev/dri/renderD129", .usable = false}};
  struct Case {
    std::string wanted, device;
    bool note;
  };
  // A note is expected where the wanted device is not the one chosen, be it listed but unusable
  // (renderD129) or not listed at all (renderD130). An empty wish takes the default without a
  // note.
  std::vector<Case> cases = {
      {"", "/dev/dri/renderD128", false},
      {"software", "software", false},
      {"/dev/dri/renderD128", "/dev/dri/renderD128", false},
      {"/dev/dri/renderD129", "/dev/dri/renderD128", true},
      {"/dev/dri/renderD130", "/dev/dri/renderD128", true},
  };
  for (const auto& c : cases) {
    auto got = SelectDevice(devs, "/dev/dri/renderD128", c.wanted);
    EXPECT_EQ(got.device, c.device) << c.wanted;
    EXPECT_EQ(got.note.has_value(), c.note) << c.wanted;
  }
  // Here the default is software itself, so a usable GPU in the list is not picked in place of the
  // missing one.
  EXPECT_EQ(SelectDevice(devs, "software", "/dev/dri/renderD130").note->Message(),
            "/dev/dri/renderD130 is not a usable GPU on this worker, using software instead");
}

TEST(CheckLibraryPath, Table) {
  std::vector<store::Library> libs(2);
  libs[0].path = "/media/films";
  // The trailing slash is deliberate: a library's folder has to match with and without it.
  libs[1].path = "/media/shows/";
  struct Case {
    std::string path;
    bool ok;
  };
  // The refused paths show that a plain prefix test is not enough: "/media/filmsx" starts with a
  // library's folder but is another one, and "/media/films/../music/a.mp3" leaves the folder once
  // the dots are resolved. An empty path lies in no library.
  std::vector<Case> cases = {
      {"/media/films", true},         {"/media/films/Heat/Heat.mkv", true},
      {"/media/shows/x/y.mkv", true}, {"/media/films/../music/a.mp3", false},
      {"/media/filmsx/a.mkv", false}, {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckLibraryPath(libs, c.path).has_value(), c.ok) << c.path;
  }
}

}  // namespace
}  // namespace kavrin::workers
