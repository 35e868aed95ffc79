// The catalogue's pages in a real browser, on a server without a film-database key: a daily
// show's episodes are named by their date once, and a film named from its files answers a
// search on its Edit page beside the search, saying where its details come from in words.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

// Builds a small library with one date-named episode, starts the server on it and checks two pages
// through headless chromium. The test body waits on the catalogue's database for the ids of the
// series and the film, then hands them to a node script with the server's address and a profile
// id. The script does the clicking and measuring and prints one JSON object, which the body judges
// field by field. The keys the script sets and the ones read at the end must therefore change
// together.
constexpr const char* kPagesPlaywright = "playwright-core@1.66.0";

// Opens the series page and the film's Edit page as the profile, and prints what they show.
constexpr const char* kPagesDriver = R"(
const { chromium } = require(process.env.PLAYWRIGHT);
(async () => {
  const [base, profile, show, film] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args: ['--no-sandbox'] });
  const out = {};
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    await page.addInitScript(p => sessionStorage.setItem('kavrin.profile', p),
                             JSON.stringify({ id: profile, token: '', name: 'Ada' }));
    await page.goto(base + '/shows/' + encodeURIComponent(show));
    await page.waitForSelector('ol.episodes li', { timeout: 30000 });
    out.rows = await page.$$eval('ol.episodes li .ep-main', els => els.map(e => e.innerText.replace(/\s+/g, ' ').trim()));
    out.buttons = await page.$$eval('.actions.start button', els => els.map(e => e.innerText.trim()));
    out.next = await page.$$eval('p.next', els => els.map(e => e.innerText.replace(/\s+/g, ' ').trim()));

    await page.goto(base + '/admin/edit/movie/' + encodeURIComponent(film));
    const form = page.locator('form[aria-label="Find the right title"]');
    await form.waitFor({ timeout: 30000 });
    out.source = (await page.locator('p.source').innerText()).trim();
    await form.locator('button[type="submit"]').click();
    const answer = page.locator('p.search-answer[role="alert"]');
    await page.waitForFunction(() => {
      const a = document.querySelector('p.search-answer[role="alert"]');
      return a && a.innerText.trim().length > 0;
    }, null, { timeout: 30000 });
    out.answer = (await answer.innerText()).trim();
    const a = await answer.boundingBox();
    const f = await form.boundingBox();
    out.gap = Math.round(a.y - (f.y + f.height));
    out.visible = a.y >= 0 && a.y + a.height <= 900 + (await page.evaluate(() => window.scrollY));
    out.top = (await page.locator('section > p.error[role="alert"]').first().innerText()).trim();
    console.log(JSON.stringify(out));
  } finally {
    await browser.close();
  }
})().catch(e => { console.error(String(e)); process.exit(1); });
)";

class CataloguePagesTest : public ServeFixture {
 protected:
  // An empty result makes the test skip, so a machine where npm cannot install does not count as a
  // failure. The package.json of playwright-core marks a finished install; once it is there, npm
  // is not run again.
  std::string Modules() {
    std::string dir = KAVRIN_BROWSER_DEPS;
    std::string modules = dir + "/node_modules";
    if (fs::exists(modules + "/playwright-core/package.json")) return modules;
    fs::create_directories(dir);
    auto out = base::Run(kBg, {.program = "npm",
                               .args = {"install", "--prefix", dir, "--no-audit", "--no-fund",
                                        "--no-save", kPagesPlaywright}});
    if (!out || out->status.code != 0) return "";
    return modules;
  }
  // Opens and closes its own pool for each query. A failed open, a failed query and a query
  // without rows all give "", which the waiting loop in the test reads as "not yet".
  std::string One(const std::string& sql) {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
    if (!pool) return "";
    std::string out;
    auto row = (*pool)->QueryRow(kBg, sql);
    if (!row->Scan({&out})) out.clear();
    (*pool)->Close();
    return out;
  }
};

TEST_F(CataloguePagesTest, ADailyShowIsNamedByDateAndAFilmsSearchAnswersBesideIt) {
  if (!Have("node", "--version") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "needs node and Debian's chromium";
  }
  std::string modules = Modules();
  if (modules.empty()) GTEST_SKIP() << "npm could not install " << kPagesPlaywright;

  const std::string shows = media_ + "/shows";
  fs::create_directories(shows + "/Daily News");
  // A fatal failure inside a helper returns only from that helper; the macro is what ends the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(Make(shows + "/Daily News/Daily News - 2024-03-01.mkv",
                               {"-c:v", "libx264", "-g", "48", "-c:a", "aac"}));
  AgeMedia();
  // Titles from the files themselves: no film-database key.
  extra_env_ = {"TMDB_API_KEY="};
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  // The path is sent without its leading slash: /tmp/x/shows goes as tmp/x/shows. Any 2xx answer
  // will do, as 201 / 100 is 2 in whole numbers.
  auto added =
      Call("POST", "/kavrin/v1/libraries",
           nlohmann::json{{"name", "Shows"}, {"kind", "shows"}, {"path", shows.substr(1)}}.dump());
  ASSERT_EQ(added.status / 100, 2) << added.body;

  std::string show, film;
  // Both ids must be there in the same pass, and the episode has to be probed as well as matched.
  // Heat is not made in this test body; it has to come with the fixture.
  ASSERT_TRUE(Eventually(
      [&] {
        show =
            One("select show_id::text from media_files where episode_id is not null and "
                "match_status = 'matched' and probe is not null");
        film =
            One("select m.id::text from media_files f join movies m on m.id = f.movie_id "
                "where m.title = 'Heat' and f.match_status = 'matched'");
        return !show.empty() && !film.empty();
      },
      180s))
      << Out();
  auto users = Call("GET", "/kavrin/v1/users");
  ASSERT_EQ(users.status, 200) << users.body;
  const nlohmann::json& list = users.json.is_array() ? users.json : users.json["items"];
  ASSERT_FALSE(list.empty()) << users.body;
  // The first listed user is taken as the owner. The script stores this id through an init script,
  // which runs before the page's own code, so the profile is there when that code first looks.
  const std::string owner = list[0].value("id", "");

  std::string driver = root_ + "/driver.js";
  ASSERT_TRUE(base::fs::WriteAtomic(driver, kPagesDriver));
  // The script's three explicit waits take at most 90 s together, so they can run out and report
  // an error before this limit ends the process.
  auto [ctx, cancel] = base::WithTimeout(kBg, 120s);
  // The script drops node and its own path with slice(2) and takes the rest by position: address,
  // profile, show, film. The order here must match.
  auto out =
      base::Run(ctx, {.program = "node",
                      .args = {driver, Base(), owner, show, film},
                      .env_add = {"PLAYWRIGHT=" + modules + "/playwright-core",
                                  "CHROMIUM=" + std::string(KAVRIN_CHROMIUM), "HOME=" + root_}});
  cancel();
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->status.code, 0) << out->out << out->err_tail;
  // With exceptions off, a text that is not JSON parses to a discarded value, which is no object,
  // so the next line fails with the output shown instead of throwing.
  auto got = nlohmann::json::parse(out->out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << out->out << out->err_tail;

  // The episode's row names its date once, and its play button no made-up number.
  ASSERT_EQ(got["rows"].size(), 1u) << got.dump();
  const std::string row = got["rows"][0];
  // 301 is the 03-01 of the date run together. The date itself cannot trip this check, as a dash
  // stands between its month and day.
  EXPECT_EQ(row.find("301"), std::string::npos) << row;
  EXPECT_NE(row.find("2024-03-01"), std::string::npos) << row;
  // The first and last positions agree when the date occurs once, but also when it is absent (npos
  // both times), so the check above is needed too.
  EXPECT_EQ(row.find("2024-03-01"), row.rfind("2024-03-01")) << row;
  // Without this flag a page with no play button would pass, since the loop would compare nothing.
  // A Resume button counts as found but then fails the comparison.
  bool play = false;
  for (const auto& b : got["buttons"]) {
    const std::string text = b;
    if (text.starts_with("Play") || text.starts_with("Resume")) {
      play = true;
      EXPECT_EQ(text, "Play 2024-03-01") << got.dump();
    }
  }
  EXPECT_TRUE(play) << got.dump();

  // The film named from its files: where it comes from in words, and the search's answer
  // beside the search, not at the top of the page.
  const std::string source = got["source"];
  EXPECT_EQ(source.find("local"), std::string::npos) << source;
  EXPECT_EQ(source.find("id "), std::string::npos) << source;
  EXPECT_NE(source.find("file"), std::string::npos) << source;
  const std::string answer = got["answer"];
  EXPECT_NE(answer.find("TMDB key"), std::string::npos) << answer;
  // The gap runs from the form's bottom edge to the answer's top: a form at 400 that is 80 high,
  // with the answer at 500, gives 20. The default of 1000 makes a missing gap fail.
  EXPECT_LT(got.value("gap", 1000), 120) << got.dump();
  EXPECT_TRUE(got.value("visible", false)) << got.dump();
  // The "?" default keeps a missing field from passing as the empty text wanted here.
  EXPECT_EQ(got.value("top", "?"), "") << got.dump();
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
