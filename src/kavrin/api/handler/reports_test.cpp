// The storage report, the viewing statistics and the update endpoints over loopback on a real
// database.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/time.h"
#include "base/uuid.h"
#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using hubtest::HubTest;
using hubtest::Reply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Names come out in the iteration order of J: byte order for nlohmann::json, document order for
// nlohmann::ordered_json. A caller checking the order a reply was written in must therefore parse
// it as ordered_json.
template <typename J>
std::vector<std::string> MemberNames(const J& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The stream is a temporary that is closed at the end of its statement, so the file has its full
// size on disk when this returns. Folders that already exist are no error.
void WriteFile(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Polls until the condition holds, for at most 20 s.
template <typename F>
bool Eventually(F f) {
  // The condition is tried before the first sleep, so one that already holds costs no delay. It
  // may run many times and must bear that. The deadline is in steady-clock time, which the tests'
  // shifted clock doesn't move.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (f()) return true;
  }
  return false;
}

// Adds a data folder, SQL helpers and a hub with only the statistics and storage routes to the
// shared fixture. Tests put their files and rows in place first and then call StartHub, because
// the report is computed from what it finds at the first request.
class ReportsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // looked for here before key_dir_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = key_dir_ / "data";
    fs::create_directories(dir_);
  }

  // The return type must stay void, because ASSERT_TRUE returns from the function it is in. A
  // failure ends only this helper; the calling test is marked failed but goes on.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // A live file of the library; returns its id.
  std::string AddFile(const std::string& library, const std::string& kind, int64_t bytes) {
    // The counter gives each file its own key and path, "/media/1.mkv", then "/media/2.mkv". Since
    // a function with a return value can't use ASSERT, a failed insert is recorded with EXPECT and
    // yields an empty id.
    std::optional<std::string> id;
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "kind, size_bytes) values ($1, $2, 'Films', $1, $3, $4) returning "
                            "id::text",
                            {"/media/" + std::to_string(++files_) + ".mkv", library, kind, bytes})
                  ->Scan({&id});
    EXPECT_TRUE(st) << st.error().Message();
    return id.value_or("");
  }
  // A time that can't be parsed fails the test and comes back as the zero time, so comparisons
  // made with it afterwards mean nothing.
  base::Time CalculatedAt(const Reply& r) {
    auto t = base::ParseRFC3339(r.Json()["calculated_at"].get<std::string>());
    EXPECT_TRUE(t);
    return t.value_or(base::Time{});
  }

  // The statistics and the storage report over the catalogue's repositories.
  void StartHub(const std::function<void(StorageDeps&)>& more = {}) {
    // The hook runs after the defaults are set and before the dependencies are moved into the
    // routes, so a test can replace or add any of them, but only at start.
    store::DB* db = &store_->files.Db();
    StorageDeps storage{.storage = store::Storage(db),
                        .artifacts = store::Artifacts(db),
                        .libraries = store_->libraries,
                        .now = Clock()};
    if (more) more(storage);
    Serve({StatsRoutes({.viewing = store_->viewing}), StorageRoutes(std::move(storage))}, false);
  }

  fs::path dir_;
  int files_ = 0;
};

// Follows one report through its whole life: computed by the first request, served again from
// memory, replaced on request, kept while young and replaced again once old. The steps build on
// each other, as each compares calculated_at with the time seen before.
TEST_P(ReportsTest, StorageReportIsComputedOnceAndServedFromMemory) {
  // An SQLite database file with its two companions, and an artwork folder beside it.
  WriteFile(dir_ / "kavrin.db", 100);
  WriteFile(dir_ / "kavrin.db-wal", 20);
  WriteFile(dir_ / "kavrin.db-shm", 3);
  WriteFile(dir_ / "images" / "w300" / "a.jpg", 40);
  WriteFile(dir_ / "images" / "b.jpg", 2);
  fs::create_symlink(dir_ / "kavrin.db", dir_ / "images" / "link.jpg");  // not counted
  auto lib = store_->libraries.CreateLibrary(Ctx(), "Films", "movies", "/nonexistent/films",
                                             store::LibraryOptions{}, store::LibrarySort{});
  ASSERT_TRUE(lib) << lib.error().Message();
  // The film gets all five artifacts below and the extra none, so the film must lead "largest"
  // with 35 generated bytes.
  std::string a = AddFile(lib->id, "movie", 1000);
  AddFile(lib->id, "extra", 10);
  // Each kind has a size of its own, so a kind booked under the wrong category shows up in the
  // figures: "bif" is counted as iframes, "chapters" as trickplay, "hover_hevc" as previews. "odd"
  // is in no category of its own and falls to "other". Together they make 5 + 6 + 7 + 8 + 9 = 35
  // bytes.
  for (auto [kind, bytes] : std::vector<std::pair<std::string, int64_t>>{
           {"bif", 5}, {"chapters", 6}, {"external_subtitle", 7}, {"hover_hevc", 8}, {"odd", 9}}) {
    ASSERT_TRUE(store_->artifacts.SetFileArtifact(Ctx(), a, kind, bytes));
  }
  StartHub([&](StorageDeps& o) {
    o.database = [db = (dir_ / "kavrin.db").string()] { return DatabaseInfo{"sqlite", db}; };
    o.env.image_cache_dir = (dir_ / "images").string();
    o.env.preview_cache_dir = (dir_ / "missing").string();
  });

  auto first = Do("GET", "/kavrin/v1/server/storage");
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = first.Json();
  // The body is parsed again as ordered_json because Json() can't be relied on here to keep the
  // order in which the members were written.
  EXPECT_EQ(MemberNames(nlohmann::ordered_json::parse(first.body)),
            (std::vector<std::string>{"calculated_at", "duration_ms", "refreshing", "media_bytes",
                                      "generated_bytes", "total_bytes", "volumes", "categories",
                                      "libraries", "directories", "paths", "largest"}));
  EXPECT_EQ(j["refreshing"], false);
  // The film and the extra both count as media: 1000 + 10.
  EXPECT_EQ(j["media_bytes"], 1010);
  EXPECT_EQ(j["generated_bytes"], 35);

  std::map<std::string, std::pair<int64_t, int64_t>> cats;
  std::vector<std::string> order;
  for (const auto& c : j["categories"]) {
    order.push_back(c["kind"]);
    cats[c["kind"]] = {c["bytes"], c["files"]};
  }
  // Pins the set of categories as well as their order. The lookups below need this, since cats[]
  // makes a {0, 0} entry for a missing kind and an absent "cache" would pass as an empty one.
  EXPECT_EQ(order, (std::vector<std::string>{"media", "previews", "trickplay", "iframes", "cache",
                                             "subtitles", "artwork", "database", "other"}));
  struct Want {
    std::string kind;
    int64_t bytes, files;
  } want[] = {
      {"media", 1010, 2},   {"previews", 8, 1},  {"trickplay", 6, 1},
      {"iframes", 5, 1},    {"subtitles", 7, 1}, {"other", 9, 1},
      {"cache", 0, 0},      {"artwork", 42, 2},  // the symbolic link is not followed
      {"database", 123, 3},                      // the file, its -wal and its -shm
  };
  int64_t total = 0;
  for (const auto& w : want) {
    SCOPED_TRACE(w.kind);
    // The database adds up to 100 + 20 + 3 = 123 bytes in three files, and the artwork to 40 + 2 =
    // 42 in two.
    EXPECT_EQ(cats[w.kind], std::make_pair(w.bytes, w.files));
    total += w.bytes;
  }
  // The total is the sum of all nine categories, here 1010 generated and media bytes apart: 1010 +
  // 35 generated + 42 artwork + 123 database = 1210.
  EXPECT_EQ(j["total_bytes"], total);

  // The missing folder and the missing library folder have no file system; the database and the
  // artwork share one.
  ASSERT_EQ(j["volumes"].size(), 1u) << j["volumes"].dump();
  EXPECT_EQ(j["volumes"][0]["label"], "Database, Artwork");
  EXPECT_EQ(j["volumes"][0]["uses"], nlohmann::json::array({"database", "images"}));
  // The volume is given by the folder that holds the database file, not by the file itself.
  EXPECT_EQ(j["volumes"][0]["path"], dir_.string());
  ASSERT_EQ(j["directories"].size(), 1u);
  EXPECT_EQ(j["directories"][0]["name"], "images");

  ASSERT_EQ(j["libraries"].size(), 1u);
  auto l = j["libraries"][0];
  EXPECT_EQ(l["name"], "Films");
  // Items counts files of every kind, so the extra is in it beside the film.
  EXPECT_EQ(l["items"], 2);
  EXPECT_EQ(l["generated_bytes"], 35);
  // A file without a video stream is a by-codec entry without "codec".
  EXPECT_EQ(l["by_codec"], nlohmann::json::parse(R"([{"bytes":1010,"files":2}])"));
  EXPECT_EQ(j["largest"].size(), 2u);
  EXPECT_EQ(j["largest"][0]["generated_bytes"], 35);

  // Asked to refresh: the cached report at once, and a newer one once computed.
  const base::Time at = CalculatedAt(first);
  // The reply to refresh=1 already says that a computation is under way but still carries the old
  // time, which shows that the request didn't wait for the new report.
  auto refreshing = Do("GET", "/kavrin/v1/server/storage?refresh=1");
  ASSERT_EQ(refreshing.status, 200) << refreshing.body;
  EXPECT_EQ(refreshing.Json()["refreshing"], true);
  EXPECT_EQ(CalculatedAt(refreshing), at);
  // Kept outside the lambda because the time of the last poll is the baseline for the two checks
  // that follow.
  base::Time newer{};
  EXPECT_TRUE(Eventually([&] {
    auto r = Do("GET", "/kavrin/v1/server/storage");
    newer = CalculatedAt(r);
    // Both conditions are needed: the flag shows that the work has ended, the later time that it
    // produced a new report.
    return r.Json()["refreshing"] == false && newer > at;
  }));

  // Younger than five minutes: served as it is, nothing started.
  auto same = Do("GET", "/kavrin/v1/server/storage");
  EXPECT_EQ(same.Json()["refreshing"], false);
  EXPECT_EQ(CalculatedAt(same), newer);
  // Older: still served, with a new computation under way.
  skew_ += 301;
  auto stale = Do("GET", "/kavrin/v1/server/storage");
  EXPECT_EQ(stale.Json()["refreshing"], true);
  EXPECT_EQ(CalculatedAt(stale), newer);
  // Waits for the computation that the stale request started; no refresh=1 is sent here, so age
  // alone must have caused it.
  EXPECT_TRUE(
      Eventually([&] { return CalculatedAt(Do("GET", "/kavrin/v1/server/storage")) > newer; }));
}

TEST_P(ReportsTest, StorageReportShowsFarmAndCachesWhenPresent) {
  // The folder holds 11 bytes while the cache's own statistics say 512 bytes in 4 files. The
  // figures differ on purpose in the test: the category must take the statistics, the directory
  // entry the size found on disk.
  WriteFile(dir_ / "sheets" / "s.jpg", 11);
  // Atomic because the hook counts while a request is being served, on another thread than the one
  // reading the count.
  std::atomic<int> asked{0};
  StartHub([&](StorageDeps& o) {
    o.sheet_cache = [d = (dir_ / "sheets").string()] { return SheetCacheStats{d, 4, 512}; };
    o.salverin_outputs = [&](const base::Context&) -> std::optional<nlohmann::ordered_json> {
      ++asked;
      return nlohmann::ordered_json{{"min_free_bytes", 0}};
    };
    o.env.store_paths = {{.kind = "database", .label = "Database", .path = "/d", .set = false}};
  });
  auto r = Do("GET", "/kavrin/v1/server/storage");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  for (const auto& c : j["categories"]) {
    EXPECT_NE(c["kind"], "other");  // no generated kind outside the table
    std::pair<int64_t, int64_t> got{c["bytes"], c["files"]};
    if (c["kind"] == "media") {
      // With no files in the catalogue the category is still listed, with zeros.
      EXPECT_EQ(got, std::make_pair(int64_t{0}, int64_t{0}));
    } else if (c["kind"] == "cache") {
      EXPECT_EQ(got, std::make_pair(int64_t{512}, int64_t{4}));
    } else if (c["kind"] == "database") {
      EXPECT_EQ(got, std::make_pair(int64_t{0}, int64_t{0}));  // no mover: no size
    }
  }
  ASSERT_EQ(j["directories"].size(), 1u);
  EXPECT_EQ(j["directories"][0]["name"], "cache");
  EXPECT_EQ(j["directories"][0]["bytes"], 11);
  EXPECT_EQ(j["paths"][0]["kind"], "database");
  EXPECT_EQ(j["salverin"]["min_free_bytes"], 0);
  // The farm's part is asked at every request, never cached.
  Do("GET", "/kavrin/v1/server/storage");
  // One call for the request at the top and one for the request just above, although the second
  // report came from memory.
  EXPECT_EQ(asked.load(), 2);
}

// A database the report cannot measure on disk is measured by the store.
TEST_P(ReportsTest, StorageReportAsksTheStoreForAServerDatabase) {
  // The name and place are made up and the same on every engine, so the size has to come from the
  // store. It depends on the engine, so only a size above zero can be asked for.
  StartHub([](StorageDeps& o) {
    o.database = [] { return DatabaseInfo{"postgres", "db/kavrin"}; };
  });
  auto r = Do("GET", "/kavrin/v1/server/storage");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& c : r.Json()["categories"]) {
    if (c["kind"] != "database") continue;
    EXPECT_GT(c["bytes"].get<int64_t>(), 0);
    EXPECT_EQ(c["files"], 1);
  }
}

// Without an earlier report there is nothing to fall back on, so the failure reaches the client as
// a 500. The same hub is asked again afterwards, which shows that the failure isn't kept.
TEST_P(ReportsTest, FailedFirstReportIsAnErrorAndTheNextRequestTriesAgain) {
  // Renaming the table makes the report's query fail and lets the test undo it without losing the
  // schema.
  Exec("alter table file_artifacts rename to file_artifacts_away");
  StartHub();
  auto r = Do("GET", "/kavrin/v1/server/storage");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.Json()["error"]["message"].get<std::string>().empty());
  Exec("alter table file_artifacts_away rename to file_artifacts");
  r = Do("GET", "/kavrin/v1/server/storage");
  EXPECT_EQ(r.status, 200) << r.body;
  // Not refreshing means that the report was computed within this request and not left to a
  // background run.
  EXPECT_EQ(r.Json()["refreshing"], false);
}

TEST_P(ReportsTest, StorageReportIsForAdministrators) {
  std::string owner = OwnerWithPassword();
  auto member = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(member);
  StartHub();
  // The header makes the request in the name of the second profile, which is an ordinary one, and
  // so it is refused with 403 instead of getting the report.
  auto r = Do("GET", "/kavrin/v1/server/storage", "", {{"X-Kavrin-User", *member}});
  EXPECT_EQ(r.status, 403) << r.body;
}

TEST_P(ReportsTest, StatisticsAreReckonedInTheAskedZone) {
  std::string home = Home();
  // Sunday 4 January 2026, 23:30 UTC: Monday 00:30 in Berlin (UTC+1 in winter).
  auto started = base::ParseRFC3339("2026-01-04T23:30:00Z");
  ASSERT_TRUE(started);
  // The play runs from 23:30 to 23:40, within a single hour in both zones, so all its 600 s must
  // land in one cell.
  store::Play p{.id = base::NewUUID(),
                .user_id = home,
                .kind = "movie",
                .title = "Heat",
                .started_at = *started,
                .ended_at = *started + 10min,
                .watched_s = 600};
  ASSERT_TRUE(store_->viewing.UpsertPlay(Ctx(), p));
  StartHub();

  // Weekdays count from Monday as 0, so Sunday 23:30 UTC is [6][23] and Monday 00:30 in Berlin is
  // [0][0]. A zone that isn't known is no error: the reply is still 200 and reckoned in UTC, as
  // without the parameter.
  struct Case {
    std::string query;
    int weekday, hour;
  } cases[] = {
      {"", 6, 23},
      {"?tz=Europe/Berlin", 0, 0},
      {"?tz=Not/AZone", 6, 23},
  };
  for (const auto& c : cases) {
    for (std::string path : {"/kavrin/v1/stats", "/kavrin/v1/stats/me"}) {
      SCOPED_TRACE(path + c.query);
      auto r = Do("GET", path + c.query);
      ASSERT_EQ(r.status, 200) << r.body;
      auto j = r.Json();
      EXPECT_EQ(j["hours"][c.weekday][c.hour], 600) << j["hours"].dump();
      // Only the statistics of the whole server break the figures down by profile; those of a
      // single profile leave the member out.
      EXPECT_EQ(j.contains("profiles"), path == "/kavrin/v1/stats");
    }
  }
}

// A plain TEST, since no database is needed. The repository is built on a null database, so the
// request has to be refused before any query is made.
TEST(StatsTest, ProfileStatisticsNeedAProfile) {
  base::http::Router router;
  router.Handle("GET", "/stats/me", [](ResponseWriter& w, Request& r) {
    store::Viewing viewing(nullptr);  // never asked: the request is refused first
    ServeStats(viewing, w, r, "");
  });
  base::http::Server server(router.AsHandler());
  // Port 0 lets the system choose a free port; the URL below takes the real one from the listener.
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread serving([&] { (void)server.Serve(**l); });
  Request req;
  req.url = *base::http::ParseURL("http://" + (*l)->Addr() + "/stats/me");
  base::http::Client client;
  auto resp = client.Do(base::Context::Background(), req);
  // The server is closed and its thread joined before the reply is asserted. A failing ASSERT
  // returns at once, and destroying a thread that is still joinable would end the whole test
  // program.
  server.Close();
  serving.join();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(resp->ReadBody().value_or(""), "no profile\n");
}

// The update checker as far as the endpoints see it: channels, a staged release and the
// five-minute install window.
class FakeChecker : public UpdateChecker {
 public:
  // Read without the mutex, which is why staged is atomic.
  bool Available() override { return staged; }
  updates::Status Status() override {
    std::lock_guard lock(mu);
    updates::Status s;
    s.enabled = true;
    s.current = "1.2.3";
    s.install.method = "service";
    s.channel = prefs.channel;
    s.auto_install = prefs.auto_install;
    s.can_install = staged;
    s.installing = installing;
    return s;
  }
  // The inner scope gives the mutex back before Status takes it again. std::mutex isn't recursive,
  // so calling Status with the lock held would hang.
  updates::Status Check(const base::Context&) override {
    {
      std::lock_guard lock(mu);
      checks++;
    }
    return Status();
  }
  base::Result<updates::Prefs> SetPrefs(std::string_view channel, bool auto_install) override {
    // The channel is checked before anything is stored, so a refused call leaves both preferences
    // as they were.
    if (!updates::ValidChannel(channel)) {
      return base::WithDetail(updates::ErrInvalid,
                              "unknown update channel " + base::Quote(channel));
    }
    std::lock_guard lock(mu);
    prefs.channel = std::string(channel);
    prefs.auto_install = auto_install;
    return prefs;
  }
  // Both refusals are ErrNotReady, the second with a detail, so the endpoint gives 409 for either
  // and only the message tells them apart. An accepted install stays marked as installing, and any
  // later call is refused.
  base::Status Install(const base::Context& ctx) override {
    if (!staged) return updates::ErrNotReady.ToError();
    std::lock_guard lock(mu);
    if (installing) {
      return base::WithDetail(updates::ErrNotReady, "an update is already installing");
    }
    installing = true;
    install_ctx = ctx;
    return base::Ok();
  }

  // Guards prefs, installing, checks and install_ctx, which the server's threads and the test both
  // may touch. staged is atomic instead, so the test can flip it without the lock.
  std::mutex mu;
  updates::Prefs prefs{.channel = "stable"};
  std::atomic<bool> staged{false};
  bool installing = false;
  int checks = 0;
  std::optional<base::Context> install_ctx;
};

// Without a checker the two status endpoints still answer 200 with updates turned off, while the
// two that would change something don't exist and give the plain 404.
TEST_P(ReportsTest, UpdatesWithoutAChecker) {
  Start(false);
  for (auto [method, path] : {std::pair{"GET", "/updates"}, std::pair{"POST", "/updates/check"}}) {
    SCOPED_TRACE(path);
    auto r = Do(method, std::string("/kavrin/v1") + path);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as text, so the order of the members and the final line feed are checked too.
    EXPECT_EQ(r.body, R"({"enabled":false,"current":"1.2.3","available":false,"releases":[],)"
                      R"("install":{"method":"manual"},"channel":"","auto_install":false,)"
                      R"("can_install":false,"installing":false})"
                      "\n");
  }
  for (auto [method, path] :
       {std::pair{"PUT", "/updates/prefs"}, std::pair{"POST", "/updates/install"}}) {
    SCOPED_TRACE(path);
    auto r = Do(method, std::string("/kavrin/v1") + path, "{}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_P(ReportsTest, UpdatePreferencesAndInstall) {
  // The test keeps its own share of the checker, so it can stage a release and read the install
  // context while the routes are using it.
  auto checker = std::make_shared<FakeChecker>();
  Serve({UpdateRoutes({.updates = checker, .version = "1.2.3"})}, false);

  // Two kinds of refusal: a body that can't be decoded is a plain-text 400, a decoded one with an
  // unknown channel a JSON 422. "{}" is of the second kind, as the missing channel reaches the
  // checker as an empty string.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the message, the plain text, or the channel answered
  } cases[] = {
      {"{}", 422, R"(invalid: unknown update channel "")"},
      {R"({"channel":"weekly","auto_install":true})", 422,
       R"(invalid: unknown update channel "weekly")"},
      {"{not json", 400, "invalid update settings body\n"},
      {R"({"channel":7})", 400, "invalid update settings body\n"},
      {R"({"channel":"beta","auto_install":true})", 200, "beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("PUT", "/kavrin/v1/updates/prefs", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.Json()["error"]["message"], c.answer);
    } else if (c.status == 400) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      EXPECT_EQ(r.Json()["channel"], c.answer);
      EXPECT_EQ(r.Json()["auto_install"], true);
    }
  }
  EXPECT_EQ(Do("POST", "/kavrin/v1/updates/check").Json()["enabled"], true);

  auto r = Do("POST", "/kavrin/v1/updates/install");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.Json()["error"]["message"], "no update is ready to install");

  // From here on a release is ready: the first install is accepted with 202, and the second meets
  // the one already running.
  checker->staged = true;
  r = Do("POST", "/kavrin/v1/updates/install");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.Json()["installing"], true);
  r = Do("POST", "/kavrin/v1/updates/install");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.Json()["error"]["message"],
            "no update is ready to install: an update is already installing");

  // The install was handed a context that outlives its request and ends with the server.
  std::optional<base::Context> install;
  {
    std::lock_guard lock(checker->mu);
    install = checker->install_ctx;
  }
  ASSERT_TRUE(install);
  // The install request has long been answered, so a context tied to that request would be done by
  // now.
  EXPECT_FALSE(install->Done());
  // The thread is joined after Close and before the server is destroyed, so nothing is still
  // serving on it when it goes.
  server_->Close();
  thread_.join();
  server_.reset();
  hub_.reset();
  EXPECT_TRUE(install->Done());
}

// GoogleTest runs TEST_P cases only for the parameters a suite is instantiated with. StatsTest is
// a plain TEST and doesn't depend on this line.
KAVRIN_STORE_ENGINES(ReportsTest);

}  // namespace
}  // namespace kavrin::handler
