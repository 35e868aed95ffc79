// A film plays in a real browser: headless chromium opens a page that this test serves beside
// the server (so the media routes are on the page's own origin), plays the direct URL in a
// <video> element and the master playlist through hls.js, each for 10 s.
#include <gtest/gtest.h>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

// Asks the media server how two films would be played, one directly and one over HLS, and writes
// both URLs into a small page. A site inside the test process serves that page and hls.js and
// relays other requests to the media server. A node script opens the page, waits for both players
// to report and prints their positions and errors. The test judges those first, then looks for the
// same two sessions in the server's activity list.
constexpr const char* kPlaywright = "playwright-core@1.66.0";
constexpr const char* kHls = "hls.js@1.7.5";

// DIRECT_URL and MASTER_URL stand without quotes because the text put in their place brings its
// own. The promise of watch never rejects: it resolves when its time is up, with the position
// reached and the error if there was one, so a stalled player shows as a low time and not as a
// hang. Of the hls.js errors only fatal ones count, since the library can carry on after the
// others. Both players are watched at once, so the page needs about 10 s, not 20.
constexpr const char* kPage = R"(<!doctype html>
<html><body>
<video id="direct" muted playsinline></video>
<video id="hls" muted playsinline></video>
<script src="/hls.js"></script>
<script>
function watch(v, ms, fatal) {
  return new Promise(resolve => {
    let error = null;
    v.addEventListener('error', () => {
      error = v.error ? 'media error ' + v.error.code + ': ' + v.error.message : 'error';
    });
    setTimeout(() => resolve({time: v.currentTime, error: fatal() || error}), ms);
  });
}
window.played = (async () => {
  const direct = document.getElementById('direct');
  direct.src = DIRECT_URL;
  direct.play().catch(() => {});
  const video = document.getElementById('hls');
  const hls = new Hls();
  let fatal = null;
  hls.on(Hls.Events.ERROR, (e, d) => { if (d.fatal) fatal = d.type + ': ' + d.details; });
  hls.on(Hls.Events.MANIFEST_PARSED, () => video.play().catch(() => {}));
  hls.loadSource(MASTER_URL);
  hls.attachMedia(video);
  const [d, h] = await Promise.all([watch(direct, 10000, () => null), watch(video, 10000, () => fatal)]);
  return {direct: d, hls: h};
})();
</script>
</body></html>
)";

// page.evaluate waits for the promise in window.played, so the script ends once both watches have.
// The page's console goes to stderr, which keeps stdout to the one JSON line the test parses.
constexpr const char* kDriver = R"(
const { chromium } = require(process.env.PLAYWRIGHT);
(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  });
  try {
    const page = await browser.newPage();
    page.on('console', m => console.error('page: ' + m.text()));
    await page.goto(process.argv[2]);
    const result = await page.evaluate(() => window.played);
    console.log(JSON.stringify(result));
  } finally {
    await browser.close();
  }
})().catch(e => { console.error(String(e)); process.exit(1); });
)";

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again: X to XY turns aXb into aXYb. The searched text must not be empty, as it
// would match at every step and the loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class BrowserTest : public ServeFixture {
 protected:
  // The film has to outlast the 10 s watch, or playback could reach its end while being measured.
  BrowserTest() { film_seconds_ = 14; }

  // The two npm packages, installed once into the build folder.
  std::string Modules() {
    std::string dir = KAVRIN_BROWSER_DEPS;
    std::string modules = dir + "/node_modules";
    // Both files are checked because a folder holding only playwright-core, which is all
    // CataloguePagesTest installs, is not enough here.
    if (fs::exists(modules + "/playwright-core/package.json") &&
        fs::exists(modules + "/hls.js/dist/hls.min.js")) {
      return modules;
    }
    fs::create_directories(dir);
    auto out = base::Run(kBg, {.program = "npm",
                               .args = {"install", "--prefix", dir, "--no-audit", "--no-fund",
                                        "--no-save", kPlaywright, kHls}});
    if (!out || out->status.code != 0) return "";
    return modules;
  }
};

TEST_F(BrowserTest, DirectAndHLSPlayInChromium) {
  if (!Have("node", "--version") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "needs node and Debian's chromium";
  }
  std::string modules = Modules();
  if (modules.empty()) GTEST_SKIP() << "npm could not install " << kPlaywright << " and " << kHls;

  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string direct_id, hls_id;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct_id, &hls_id));
  // The same caps go with both files, so the different modes asserted below come from the files
  // and not from the player.
  auto direct = Call("GET", "/kavrin/v1/files/" + direct_id + "/playback?caps=h264,aac");
  ASSERT_EQ(direct.status, 200) << direct.body;
  ASSERT_EQ(direct.json["mode"], "direct") << direct.body;
  auto hls = Call("GET", "/kavrin/v1/files/" + hls_id + "/playback?caps=h264,aac");
  ASSERT_EQ(hls.status, 200) << hls.body;
  ASSERT_EQ(hls.json["mode"], "hls") << hls.body;

  // The page and hls.js from this test's server, everything else relayed to the media server.
  std::string page = ReplaceAll(kPage, "DIRECT_URL", direct.json["direct_url"].dump());
  // dump() gives the URL as a quoted and escaped JSON string, which is also a valid script
  // literal.
  page = ReplaceAll(page, "MASTER_URL", hls.json["master_url"].dump());
  auto hls_js = base::fs::ReadFile(modules + "/hls.js/dist/hls.min.js");
  ASSERT_TRUE(hls_js);
  http::Handler relay = http::ReverseProxy({.target = *http::ParseURL(Base())});
  // The handler holds page, hls_js and relay by reference and runs on the serving thread, so they
  // must live until that thread is joined.
  http::Server site([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/") {
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(page);
      return;
    }
    if (r.url.path == "/hls.js") {
      w.Headers().Set("Content-Type", "text/javascript");
      (void)w.Write(*hls_js);
      return;
    }
    relay(w, r);
  });
  // Port 0 lets the system pick a free port; the address is read back from the listener
  // afterwards.
  auto listener = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::string site_url = "http://" + (*listener)->Addr() + "/";
  std::thread serving([&] { (void)site.Serve(**listener); });

  std::string driver = root_ + "/driver.js";
  ASSERT_TRUE(base::fs::WriteAtomic(driver, kDriver));
  // Chromium and its helpers run in the driver's process group, killed with the test's context.
  auto [ctx, cancel] = base::WithTimeout(kBg, 90s);
  auto out =
      base::Run(ctx, {.program = "node",
                      .args = {driver, site_url},
                      .env_add = {"PLAYWRIGHT=" + modules + "/playwright-core",
                                  "CHROMIUM=" + std::string(KAVRIN_CHROMIUM), "HOME=" + root_}});
  cancel();
  // Close comes first because join waits for Serve to return. Both come before the assertions on
  // the result: a failed one leaves the function, and destroying a thread that is not joined ends
  // the whole process.
  site.Close();
  serving.join();
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->status.code, 0) << out->err_tail;
  auto result = nlohmann::json::parse(out->out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << out->out << out->err_tail;
  for (const char* kind : {"direct", "hls"}) {
    EXPECT_TRUE(result[kind]["error"].is_null()) << kind << ": " << result.dump();
    // Half of the watched 10 s is enough, which leaves time for loading and converting: 8.2
    // passes, a player stuck at 0 does not.
    EXPECT_GT(result[kind]["time"].get<double>(), 5.0) << kind << ": " << result.dump();
  }
  // The tracker shows both plays, the HLS one as converted.
  auto activity = Call("GET", "/kavrin/v1/activity");
  ASSERT_EQ(activity.status, 200) << activity.body;
  std::string direct_session = direct.json["session_id"], hls_session = hls.json["session_id"];
  bool saw_direct = false, saw_converted = false;
  for (const auto& s : activity.json["sessions"]) {
    std::string id = s.value("id", ""), delivery = s.value("delivery", "");
    saw_direct = saw_direct || id == direct_session;
    // The id and the delivery must match on the same session, so a conversion in another session
    // does not count.
    saw_converted =
        saw_converted ||
        (id == hls_session && (delivery == "picture_converted" || delivery == "sound_converted"));
  }
  EXPECT_TRUE(saw_direct) << activity.body;
  EXPECT_TRUE(saw_converted) << activity.body;
  Stop();
}

}  // namespace
}  // namespace kavrin::e2e
