// The catalogue lists and the watch-state routes over loopback HTTP on a real store.
#include "kavrin/api/handler/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "base/net/net.h"
#include "base/process.h"
#include "kavrin/api/handler/fileview.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/api/handler/list_cache.h"
#include "kavrin/api/handler/sorting.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/metadata/registry.h"
#include "media/probe/probe.h"

namespace kavrin::handler {
namespace {

using namespace std::chrono_literals;

// What Do keeps of a response. The body stays text because the routes answer some refusals as
// plain text and others as JSON, and the tests compare both. Status 0 is left when no response
// came at all, so a check for any HTTP status then fails.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  // With exceptions off, a body that is not JSON gives a discarded value instead of a throw. Each
  // call parses the whole body again, so tests that read many fields keep the result in a variable
  // first.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Runs the real hub behind a real HTTP server on a loopback port, over a store of the engine under
// test. Tests write rows straight into the database or through the routes, then read the lists
// back over HTTP. The pointers form a chain (the server uses the hub, the hub the settings, the
// settings the store), which fixes the order of building and of tearing down.
class CatalogueTest : public store::testing::EngineTest {
 protected:
  // Builds store, settings and hub in the order they depend on each other. A fixture that changes
  // the hub's dependencies must have its own fields ready before calling this, because StartHub
  // asks for them through Configure.
  void SetUp() override {
    EngineTest::SetUp();
    // The engine's own setup may skip or fail the test. Everything below needs its pool, so the
    // fixture stays empty then, and TearDown has to cope with null members.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kavrin_catalogue_XXXXXX";
    key_dir_ = ::mkdtemp(tmpl);
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    // The secret key file lives in this test's own directory, so tests that run side by side do
    // not share one, and TearDown removes it with the directory.
    store_->SetSecretKeyFile(key_dir_ + "/" + std::string(store::kSecretKeyFileName));
    // CreateCleansValidatesAndLinks expects a scan interval of 6 hours for a library that sets
    // none, the figure given here.
    settings::Settings defaults = settings::Defaults(6h);
    settings_ = std::make_unique<settings::Service>(&store_->settings, std::move(defaults));
    ASSERT_TRUE(settings_->Load(Ctx()));
    // Requests from this machine pass the device gate as the default profile.
    settings::Settings doc = settings_->Current();
    doc.server.trusted_networks = "127.0.0.0/8";
    ASSERT_TRUE(settings_->Update(Ctx(), doc));
    StartHub();
  }

  // A hub of fresh modules, which keep nothing yet, on a new loopback listener.
  void StartHub() {
    // Tests may call this again after StopHub to get a hub that has read nothing yet. The store,
    // the settings and the id counters carry over, while the port and so url_ change. A failed
    // ASSERT here leaves only this method, not the test that called it.
    std::shared_ptr<Accounts> accounts = StoreAccounts(store_->profiles);
    CatalogueDeps catalogue{
        .repos = hubtest::CatalogueOf(*store_),
        .settings = settings_.get(),
        .clips = [this](const base::Context&) -> base::Result<store::ClipIndex> { return clips_; }};
    LibraryDeps library{.libraries = store_->libraries, .settings = settings_.get()};
    // The last moment to change the library routes' dependencies: they are moved into the hub just
    // below. It runs on every StartHub, so an override must give the same result when called
    // twice.
    Configure(library);
    // Without paired devices the default profile, which has no PIN, acts unlocked.
    hub_ =
        New({.gate = {.accounts = accounts, .settings = settings_.get(), .require_devices = false}},
            {CatalogueRoutes(std::move(catalogue)), LibraryRoutes(std::move(library))});
    server_ = std::make_unique<base::http::Server>(hub_->Router());
    // Port 0 lets the system pick a free port, so several tests can run at once. The real address
    // is read back from the listener for url_.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Serve blocks until the server is closed, so it gets a thread of its own. It works on the
    // listener and the server by reference, which is why both are members and why StopHub joins
    // the thread before it drops the server.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  // Hook for derived fixtures to fill in the library routes' dependencies; the plain catalogue
  // tests need none of them.
  virtual void Configure(LibraryDeps&) {}

  // Close makes Serve return, and only then can the join finish. The server goes before the hub
  // because it was built on the hub's router. With no server the first part is skipped, so a
  // second call, as TearDown makes after a test that stopped the hub itself, does nothing.
  void StopHub() {
    if (server_) {
      server_->Close();
      if (thread_.joinable()) thread_.join();
    }
    server_.reset();
    hub_.reset();
  }

  // Takes the chain down from its far end: the hub holds a plain pointer to the settings, and the
  // settings hold one to the store's settings table. Resetting them in another order would leave
  // the later one with a dangling pointer.
  void TearDown() override {
    StopHub();
    settings_.reset();
    store_.reset();
    // The name is still empty when SetUp returned early; then there is no directory to remove.
    if (!key_dir_.empty()) std::filesystem::remove_all(key_dir_);
  }

  // Sends one request to the running hub and waits for the whole reply. It names no profile, so
  // the request acts as the default one. A failed connection is recorded as a test failure and
  // gives an empty Reply, so the caller goes on without a crash.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& type = "application/json") {
    base::http::Request req;
    req.method = method;
    // The path is pasted in as it is and the parsed result is used unchecked, so callers must
    // escape it themselves, as in "Season%201" for "Season 1".
    req.url = *base::http::ParseURL(url_ + "/kavrin/v1" + path);
    // Without a body no content type is sent either. The type can be chosen because SavingProgress
    // checks that a body sent as text/plain is refused with 415.
    if (!body.empty()) {
      req.header.Set("Content-Type", type);
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<base::http::StringReader>(body);
    }
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, resp->header.Get("Content-Type"), resp->ReadBody().value_or("")};
  }

  // Runs a statement and gives the one text column of its row, with null as an empty string. This
  // is why the updates and inserts in these tests end in "returning id::text": the statement then
  // has a row to read, and an insert hands back the new id.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("");
  }
  // The profile that requests sent by Do act as. Tests that write progress or watchlists directly
  // must use this id for the rows to show in those replies.
  std::string User() { return *store_->profiles.DefaultUserID(Ctx()); }

  // Each page's list as served, under each browse, is what the store's one grid query gives,
  // entry for entry; and so is each window of it, which reads the profile's state of its own
  // titles only (or picks them by the profile's watched titles).
  void ExpectListsMatch(const std::vector<store::Browse>& browses, const std::string& after,
                        const std::vector<std::string>& pages = {"movies", "shows"}) {
    std::string user = User();
    for (const auto& b : browses) {
      // saved=0 keeps a browse saved by the profile out of the answer, so the query alone
      // describes the same browse that is handed to the store below.
      std::string query = "?saved=0&sort=" + b.sort + "&order=" + b.order;
      for (const auto& g : b.genres) query += "&genre=" + g;
      for (const auto& r : b.ratings) query += "&rating=" + r;
      if (b.decade) query += "&decade=" + std::to_string(*b.decade);
      if (!b.watched.empty()) query += "&watched=" + b.watched;
      for (const std::string& page : pages) {
        // The series list without a source holds the "tmdb" series, so the store is asked for that
        // source by name. The direct query is the reference; the served list comes from the kept
        // pages joined with the profile's state.
        auto want = page == "movies" ? store_->browsing.ListMovies(Ctx(), user, b)
                                     : store_->browsing.ListShows(Ctx(), user, "tmdb", b);
        ASSERT_TRUE(want) << want.error().Message();
        // The expected entries are turned into JSON one by one, so the comparison covers the order
        // and every field, including fields that must be absent.
        nlohmann::json items = nlohmann::json::array();
        for (const auto& m : *want) items.push_back(m);
        auto r = Do("GET", "/" + page + query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.Json()["items"], items) << after << ": " << page << query;
        EXPECT_EQ(r.Json()["total"], items.size()) << after << ": " << page << query;
        // With three entries, offset 1 and limit 2 give the second and third, offset 2 and limit
        // 10 only the third, and offset 0 with limit 0 none. The total must stay 3 in each of
        // them, since it counts the list and not the window.
        for (auto [offset, limit] : {std::pair{0, 2}, {1, 2}, {2, 10}, {0, 0}}) {
          std::string window =
              "&offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit);
          nlohmann::json part = nlohmann::json::array();
          // Both ends are bounded, so a window that reaches past the list is expected to be cut
          // short or empty, not refused.
          for (int i = offset; i < offset + limit && i < static_cast<int>(items.size()); ++i) {
            part.push_back(items[static_cast<size_t>(i)]);
          }
          auto w = Do("GET", "/" + page + query + window);
          ASSERT_EQ(w.status, 200) << w.body;
          EXPECT_EQ(w.Json()["items"], part) << after << ": " << page << query << window;
          EXPECT_EQ(w.Json()["total"], items.size()) << after << ": " << page << query << window;
        }
      }
    }
  }

  // Every sort in both directions.
  static std::vector<store::Browse> EverySort() {
    // Six sorts in two directions give twelve browses, none with a filter.
    std::vector<store::Browse> out;
    for (const std::string sort : {"title", "year", "released", "added", "updated", "rating"}) {
      for (const std::string order : {"asc", "desc"}) out.push_back({.sort = sort, .order = order});
    }
    return out;
  }

  // Writes a film and gives its id. It has no file yet, and a film without a live file is not
  // listed, so most tests follow up with AddFile. An empty certification leaves the column as the
  // store wrote it.
  std::string Film(const std::string& title, int year, const std::string& cert = "",
                   std::vector<std::string> genres = {}) {
    store::Movie m;
    // Each film takes the next number, so two films may be alike in title and year and still be
    // separate rows.
    m.tmdb_id = ++tmdb_;
    m.title = m.sort_title = title;
    m.agent = "tmdb";
    m.year = year;
    m.genres = std::move(genres);
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    if (!cert.empty()) {
      Scalar("update movies set certification = $2 where id = $1 returning id::text", {*id, cert});
    }
    return id.value_or("");
  }

  // Adds a media file and ties it to a film, a series or an episode; an empty value is stored as
  // null. The library id 'L1' is plain text with no library row behind it, so tests that need a
  // real library set library_id afterwards.
  std::string AddFile(const std::string& kind, db::Value movie, db::Value show, db::Value episode,
                      bool retired = false) {
    // The running number keeps the file key and the path different for each file, also across a
    // restart of the hub within one test.
    int n = ++files_;
    return Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, movie_id, "
        "show_id, episode_id, retired_at) values ($1, 'L1', 'Lib', $2, $3, $4, $5, $6, $7) "
        "returning id::text",
        {"L1:" + std::to_string(n), "/m/" + std::to_string(n), kind, movie, show, episode,
         retired ? db::Value(base::Now()) : db::Value()});
  }

  // A series of the default source. Like a film it is listed only once one of its episodes has a
  // live file.
  std::string Series(const std::string& title) {
    return Scalar(
        "insert into shows (title, sort_title, source, year) values ($1, $1, 'tmdb', 2010) "
        "returning id::text",
        {title});
  }

  // Adds an episode, and its season when that is not there yet. The caller must not repeat a
  // number within a season.
  std::string Episode(const std::string& show, int season, int number) {
    // On a season that exists, the update sets the name to itself. It changes nothing, but it
    // makes the row count as updated so that "returning" gives its id; "do nothing" would return
    // no row, and the second episode of a season would get no season id.
    std::string season_id = Scalar(
        "insert into seasons (show_id, season_number) values ($1, $2) on conflict (show_id, "
        "season_number) do update set name = seasons.name returning id::text",
        {show, season});
    return Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, $3, $4, 'e') returning id::text",
        {show, season_id, season, number});
  }

  // One film for AddFilms. A year without a value and an empty vote both end up as null in the
  // database, which is how the tests reach the places that null sorts to.
  struct FilmRow {
    std::string title;
    std::optional<int> year;
    std::string cert;
    std::vector<std::string> genres;
    db::Value vote;
  };
  // The films, each with its vote and a file (a film without a year has none); their ids.
  std::vector<std::string> AddFilms(const std::vector<FilmRow>& films) {
    // The ids come back in the order of the films given, so ids[i] belongs to films[i]. The
    // callers rely on this when they pick films by index.
    std::vector<std::string> ids;
    for (const auto& f : films) {
      std::string id = Film(f.title, f.year.value_or(0), f.cert, f.genres);
      // Film takes a plain number, so a film without a year is written with 0 first and then set
      // to null here.
      if (!f.year) Scalar("update movies set year = null where id = $1 returning id::text", {id});
      Scalar("update movies set vote_average = $2 where id = $1 returning id::text", {id, f.vote});
      AddFile("movie", id, {}, {});
      ids.push_back(id);
    }
    return ids;
  }

  // The user's progress: half of the first film, the third finished, the fourth without a length.
  void AddProgress(const std::string& user, const std::vector<std::string>& ids) {
    // The numbers are indexes into ids, so at least four films are needed; the second film (index
    // 1) is left without progress on purpose. Position 30 of 60 is half, and a length of 0 is the
    // case where no share can be worked out.
    for (auto [i, pos, dur, done] :
         {std::tuple{0, 30.0, 60.0, false}, {2, 60.0, 60.0, true}, {3, 10.0, 0.0, false}}) {
      Scalar(
          "insert into watch_progress (user_id, movie_id, position_s, duration_s, completed) "
          "values ($1, $2, $3, $4, $5) returning id::text",
          {user, ids[i], pos, dur, done});
    }
  }

  // Ids of the three series, in the order that AddWatchedSeries fills them and that the structured
  // binding in ListsMatchTheGridQuery takes them.
  struct WatchedSeries {
    std::string half, none, whole;
  };
  // Series: one half watched, one without a live file, one wholly watched.
  WatchedSeries AddWatchedSeries() {
    // The marks go through the routes and so belong to the default profile. The hub must be
    // running, and a list it keeps is only affected by the files and episodes added here.
    std::string half = Series("Half");
    std::string none = Series("None");
    for (int e = 1; e <= 2; ++e) {
      std::string ep = Episode(half, 1, e);
      AddFile("episode", {}, half, ep);
      // Only the first of two episodes is marked, which makes the share of this series one half.
      if (e == 1) {
        EXPECT_EQ(Do("PUT", "/episodes/" + ep + "/watched", R"({"watched":true})").status, 204);
      }
    }
    // The series' only file is retired, so the series must stay out of the lists until a live file
    // comes.
    AddFile("episode", {}, none, Episode(none, 1, 1), /*retired=*/true);
    std::string whole = Series("Whole");
    AddFile("episode", {}, whole, Episode(whole, 1, 1));
    EXPECT_EQ(Do("PUT", "/shows/" + whole + "/watched", R"({"watched":true})").status, 204);
    return {half, none, whole};
  }

  // Empty until SetUp has made the directory; TearDown takes that as the sign whether there is
  // anything to remove.
  std::string key_dir_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Server> hub_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
  base::http::Client client_;
  // What the hub's clip lookup answers. The lookup reads this member when it is called, so a test
  // can fill it after the hub has started, as long as it does so before the request.
  store::ClipIndex clips_;
  // Counters behind file keys and film ids. They grow for the whole test and are not reset by
  // StartHub, as the rows they numbered are still in the store.
  int files_ = 0;
  int64_t tmdb_ = 0;
};

// Three films, one of them with only a retired file. That one must be absent from the entries,
// from the total and from the facets: neither 1970 nor "G" may appear below.
TEST_P(CatalogueTest, MovieListCountsLiveFilesOnly) {
  std::string a = Film("Alpha", 1999, "TV-MA", {"Drama"});
  std::string b = Film("Beta", 2004, "Odd", {"Comedy"});
  std::string gone = Film("Gone", 1970, "G");
  AddFile("movie", a, {}, {});
  AddFile("movie", b, {}, {});
  AddFile("movie", gone, {}, {}, /*retired=*/true);
  // A second live file of the same film. The film must still be one entry, so the list has two
  // entries for three live files.
  std::string clip_file = AddFile("movie", a, {}, {});
  clips_.movies[a] = store::ClipFile{.file_id = clip_file, .hevc = true};

  auto r = Do("GET", "/movies");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["items"][0]["title"], "Alpha");
  EXPECT_EQ(j["items"][0]["clip_url"], "/kavrin/v1/clips/" + clip_file + ".mp4");
  EXPECT_EQ(j["items"][0]["clip_hevc_url"], "/kavrin/v1/clips/" + clip_file + ".hevc.mp4");
  EXPECT_FALSE(j["items"][1].contains("clip_url"));
  // With no library to give an order, the reply carries the built-in defaults for films.
  EXPECT_EQ(j["sort"], (nlohmann::json{{"items", "title"},
                                       {"items_order", "asc"},
                                       {"seasons", "asc"},
                                       {"open_season", "next"},
                                       {"episodes", "asc"}}));
  EXPECT_EQ(j["browse"]["sort"], "title");
  EXPECT_EQ(j["facets"]["genres"], (nlohmann::json{"Comedy", "Drama"}));
  // The facets hold decades rather than years: 1999 falls into 1990 and 2004 into 2000.
  EXPECT_EQ(j["facets"]["decades"], (nlohmann::json{1990, 2000}));
  // Ratings do not come in alphabetical order, which would put "Odd" first; the unfamiliar
  // certification follows the known one.
  EXPECT_EQ(j["facets"]["ratings"], (nlohmann::json{"TV-MA", "Odd"}));
}

// The order of a list can come from three places, and the later one wins: the library's default,
// the profile's saved browse, and the query of the request. The checks below go through them in
// that order.
TEST_P(CatalogueTest, BrowseStateFromLibrarySavedStateAndQuery) {
  Film("Old", 1980);
  Film("New", 2020);
  for (const auto& id : {Scalar("select id::text from movies where title = 'Old'"),
                         Scalar("select id::text from movies where title = 'New'")}) {
    AddFile("movie", id, {}, {});
  }
  // The first films library supplies the default order.
  auto lib = store_->libraries.CreateLibrary(Ctx(), "Films", "movies", "films", {},
                                             {.items = "released", .items_order = "desc"});
  ASSERT_TRUE(lib) << lib.error().Message();
  // AddFile put both files under 'L1'; they are moved into the library just made so that the films
  // belong to it.
  Scalar("update media_files set library_id = $1 returning id::text", {lib->id});
  auto titles = [&](const std::string& query) {
    auto r = Do("GET", "/movies" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> out;
    nlohmann::json j = r.Json();
    for (const auto& it : j["items"]) out.push_back(it["title"]);
    return out;
  };
  EXPECT_EQ(titles(""), (std::vector<std::string>{"New", "Old"}));
  EXPECT_EQ(titles("?sort=title&order=asc"), (std::vector<std::string>{"New", "Old"}));

  // A saved state replaces the default; saved=0 ignores it and a query value overrides it.
  ASSERT_TRUE(store_->browsing.SaveBrowse(
      Ctx(), User(), "movies", store::Browse{.sort = "year", .order = "asc", .decade = 1980}));
  // The saved browse also holds a decade, so it filters as well as sorts: only the film of 1980 is
  // left.
  EXPECT_EQ(titles(""), (std::vector<std::string>{"Old"}));
  EXPECT_EQ(titles("?saved=0"), (std::vector<std::string>{"New", "Old"}));
  // Only "0" switches the saved browse off. The word "false" does not, so the saved decade still
  // filters here.
  EXPECT_EQ(titles("?saved=false"), (std::vector<std::string>{"Old"}));
  // A key that is present but empty clears that one part of the saved browse. The decade filter
  // goes, while the saved order by year stays, so the film of 1980 comes before that of 2020.
  EXPECT_EQ(titles("?decade="), (std::vector<std::string>{"Old", "New"}));
  // A value in the query replaces the saved one rather than adding to it; both decades together
  // would have given two films.
  EXPECT_EQ(titles("?decade=2020"), (std::vector<std::string>{"New"}));
}

// Each bad value must be refused with 400 and a message that names the key, not ignored. Note that
// 2300 ends in 0 and is still refused, so the decade also has bounds, and that "DESC" is refused
// because the order is matched exactly.
TEST_P(CatalogueTest, BadBrowseQueries) {
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"sort=size",
       "bad request: sort must be one of title, year, released, added, updated, rating"},
      {"order=DESC", "bad request: order must be asc or desc"},
      {"watched=maybe", "bad request: watched must be watched, unwatched or empty"},
      {"decade=1995", "bad request: decade must be a year ending in 0"},
      {"decade=2300", "bad request: decade must be a year ending in 0"},
      {"decade=abc", "bad request: decade must be a year"},
      {"limit=-1", "bad request: limit must be a whole number"},
      {"limit=ten", "bad request: limit must be a whole number"},
      {"offset=1.5", "bad request: offset must be a whole number"},
  };
  for (const auto& c : cases) {
    // The film list and the series list must answer alike. The second path already has a query, so
    // each prefix ends in the sign that joins the next key.
    for (const std::string path : {"/movies?", "/shows?source=folder&"}) {
      auto r = Do("GET", path + c.query);
      EXPECT_EQ(r.status, 400) << path << c.query;
      EXPECT_EQ(r.Json()["error"]["message"], c.message) << path << c.query;
    }
  }
}

// A window of the list: the filters and the order apply first, then offset and limit pick the
// entries; the total counts every entry that passed the filters.
TEST_P(CatalogueTest, ListWindows) {
  // Odd numbers are "Drama" and even ones "War", so the genre filter keeps Films 1, 3 and 5.
  // Offset 1 and limit 1 then give Film 3 with a total of 3, which would be Film 2 if the window
  // were cut before the filter.
  for (int i = 1; i <= 5; ++i) {
    AddFile("movie", Film("Film " + std::to_string(i), 2000 + i, "", {i % 2 ? "Drama" : "War"}), {},
            {});
  }
  struct Case {
    std::string query;
    std::vector<std::string> titles;
    int total;
  } cases[] = {
      {"", {"Film 1", "Film 2", "Film 3", "Film 4", "Film 5"}, 5},
      {"?limit=2", {"Film 1", "Film 2"}, 5},
      {"?offset=3&limit=2", {"Film 4", "Film 5"}, 5},
      {"?offset=4&limit=10", {"Film 5"}, 5},
      {"?offset=7&limit=2", {}, 5},
      {"?offset=2", {"Film 3", "Film 4", "Film 5"}, 5},
      {"?limit=0", {}, 5},
      {"?order=desc&limit=2", {"Film 5", "Film 4"}, 5},
      {"?genre=Drama&offset=1&limit=1", {"Film 3"}, 3},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/movies" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    auto j = r.Json();
    std::vector<std::string> titles;
    for (const auto& it : j["items"]) titles.push_back(it["title"]);
    EXPECT_EQ(titles, c.titles) << c.query;
    EXPECT_EQ(j["total"], c.total) << c.query;
    // The facets offer both genres even when the request filters by one of them, and whatever the
    // window is. They describe the whole list, so a page can still offer the other choices.
    EXPECT_EQ(j["facets"]["genres"], (nlohmann::json{"Drama", "War"})) << c.query;
  }
}

// The whole list of a catalogue larger than one piece of the reply arrives whole and in order,
// its entries counted, and equals the windows that cover it.
TEST_P(CatalogueTest, WholeListLargerThanOnePiece) {
  constexpr int kFilms = 3000;
  // All rows come from one recursive statement, which spares 3000 round trips. The numbers are
  // padded to four digits so that the order by text is also the order by number: "0010" comes
  // after "0009", while "10" would come before "9".
  ASSERT_TRUE(GetPool().Exec(
      Ctx(),
      "insert into movies (tmdb_id, title, sort_title, year, genres) with recursive n(i) as "
      "(select 1 union all select i + 1 from n where i < $1) select i, 'Catalogue ' || "
      "lpad(i::text, 4, '0'), 'Catalogue ' || lpad(i::text, 4, '0'), 2000, array['Drama'] "
      "from n",
      {kFilms}));
  // One live file for each film, keyed by the film's id, since films without a file would not be
  // listed.
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "insert into media_files (file_key, library_id, library_name, path, "
                             "kind, movie_id) select 'L:' || id, 'L', 'Films', 'films/' || id, "
                             "'movie', id from movies",
                             {}));
  auto r = Do("GET", "/movies");
  ASSERT_EQ(r.status, 200);
  // The test has a point only if the reply is large, so its size is checked before its content. If
  // entries ever get smaller, kFilms has to grow with them.
  ASSERT_GT(r.body.size(), 256u * 1024);
  auto j = r.Json();
  // A reply joined wrongly from its pieces would most likely not parse at all. Checking this first
  // gives a clear failure instead of an error from reading fields of a discarded value.
  ASSERT_FALSE(j.is_discarded());
  ASSERT_EQ(j["items"].size(), static_cast<size_t>(kFilms));
  EXPECT_EQ(j["total"], kFilms);
  EXPECT_EQ(j["items"][0]["title"], "Catalogue 0001");
  EXPECT_EQ(j["items"][kFilms - 1]["title"], "Catalogue 3000");
  nlohmann::json windows = nlohmann::json::array();
  // Three windows, at 0, 1000 and 2000, cover the list without gap or overlap. Put end to end they
  // must equal the whole list, so a window and the full reply cannot disagree on order or content.
  for (int at = 0; at < kFilms; at += 1000) {
    auto part = Do("GET", "/movies?offset=" + std::to_string(at) + "&limit=1000").Json();
    EXPECT_EQ(part["total"], kFilms);
    for (auto& it : part["items"]) windows.push_back(it);
  }
  EXPECT_EQ(windows, j["items"]);
}

// One series from the default source and one from "youtube". Each list must hold only its own, and
// the headings must follow the kind of the source asked for.
TEST_P(CatalogueTest, ShowListsBySourceWithKindDefaults) {
  std::string show = Series("Drama Series");
  AddFile("episode", {}, show, Episode(show, 1, 1));
  std::string home = Scalar(
      "insert into shows (title, sort_title, source) values ('Home Videos', 'Home Videos', "
      "'youtube') returning id::text");
  AddFile("episode", {}, home, Episode(home, 1, 1));
  // The clip is not marked as having an HEVC twin, so the entry must carry the plain address only
  // and leave the other key out.
  clips_.shows[show] = store::ClipFile{.file_id = "f1"};

  auto r = Do("GET", "/shows");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  ASSERT_EQ(j["total"], 1);
  EXPECT_EQ(j["items"][0]["title"], "Drama Series");
  EXPECT_EQ(j["items"][0]["clip_url"], "/kavrin/v1/clips/f1.mp4");
  EXPECT_FALSE(j["items"][0].contains("clip_hevc_url"));

  r = Do("GET", "/shows?source=youtube");
  j = r.Json();
  ASSERT_EQ(j["total"], 1);
  EXPECT_EQ(j["items"][0]["title"], "Home Videos");
  // No library sets an order, so these are the defaults of the kind: youtube series show the
  // newest season first and open at the latest, where films and shows use ascending order and
  // "next".
  EXPECT_EQ(j["sort"]["seasons"], "desc");
  EXPECT_EQ(j["sort"]["open_season"], "latest");
}

// The lists read ahead at the start in their libraries' order answer as read afresh, whatever
// order a request asks for, and keep up with the catalogue's changes after they were read.
TEST_P(CatalogueTest, ListsReadAheadAnswerAsReadAfresh) {
  // A library whose default order is by year, newest first. Reading ahead uses this order, so the
  // other sorts asked for later have to be worked out from a page that was read in a different
  // one.
  auto lib = store_->libraries.CreateLibrary(Ctx(), "Films", "movies", "films", {},
                                             {.items = "year", .items_order = "desc"});
  ASSERT_TRUE(lib) << lib.error().Message();
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    ids.push_back(Film("Film " + std::to_string(i), 1990 + i * 5));
    AddFile("movie", ids.back(), {}, {});
  }
  std::string show = Series("Series");
  std::string ep = Episode(show, 1, 1);
  AddFile("episode", {}, show, ep);
  // Written before the lists are read ahead: what is kept must not hold this mark for everyone,
  // and yet it must show in the default profile's replies.
  ASSERT_EQ(Do("PUT", "/episodes/" + ep + "/watched", R"({"watched":true})").status, 204);
  // Fills the kept lists directly, before any request has asked for one.
  hub_->Warm(Ctx());
  ExpectListsMatch(EverySort(), "read ahead");
  // Both changes come after the lists were read. One adds an entry, the other moves one: Film 1
  // goes from 1995 to 1980. A kept list that was not brought up to date would fail the comparison
  // under several sorts.
  AddFile("movie", Film("Film 5", 2030), {}, {});
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update movies set year = 1980 where id = $1", {ids[0]}));
  ExpectListsMatch(EverySort(), "changed after");
  // This request names no sort and so gets the library's, by year descending: the film of 2030
  // comes first. The total is 5 although only two entries are asked for.
  auto r = Do("GET", "/movies?limit=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"][0]["title"], "Film 5");
  EXPECT_EQ(r.Json()["total"], 5);
}

// While no list is kept (the first requests after a start), a window of a list is read from
// the database alone: it answers as the kept list does, entry for entry, with the same total,
// facets and headings, under every sort and the filters it serves, on an empty window and one
// past the end. Each first request goes to fresh modules, then the same request once the whole
// list is kept.
TEST_P(CatalogueTest, WindowsBeforeTheListIsKeptAnswerAsTheKeptList) {
  std::string user = User();
  std::vector<FilmRow> films = {
      {"Alpha", 1999, "R", {"Drama"}, 7.5},
      {"alpha", 1999, "", {"Drama", "Comedy"}, 7.5},
      {"Beta", std::nullopt, "PG", {}, db::Value()},
      {"Gamma", 2004, "PG", {"Comedy", ""}, 8.0},
      {"Delta", 2004, "TV-MA", {"Action"}, 6.9},
      {"Epsilon", 1961, "NR", {"Western", "Drama"}, 5.0},
  };
  std::vector<std::string> ids = AddFilms(films);
  // Makes Gamma a film with two live files, which must count as one entry in the window, in the
  // total and in the facets.
  AddFile("movie", ids[3], {}, {});  // two files
  // A film whose only file is retired, and one with another kind of file: neither is listed,
  // nor counted, nor gives a facet.
  std::string gone = Film("Gone", 1930, "G", {"Horror"});
  AddFile("movie", gone, {}, {}, /*retired=*/true);
  std::string extra = Film("Extra", 1940, "TV-Y", {"Music"});
  AddFile("extra", extra, {}, {});
  // Gives one film an added time far from the others, which were all added within moments of this
  // test.
  Scalar("update movies set added_at = '2001-02-03T00:00:00Z' where id = $1 returning id::text",
         {ids[1]});
  Scalar("update movies set release_date = '1999-12-31' where id = $1 returning id::text",
         {ids[0]});
  AddProgress(user, ids);
  ASSERT_TRUE(store_->viewing.AddToWatchlist(Ctx(), user, "movie", ids[4]));
  // A clip with an HEVC twin on one film, so that windows read straight from the database must
  // carry the clip addresses as well.
  clips_.movies[ids[5]] = store::ClipFile{.file_id = "clip-file", .hevc = true};
  std::string whole = AddWatchedSeries().whole;
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "update shows set genres = $2, certification = 'TV-14' where id = $1",
                             {whole, db::Value(std::vector<std::string>{"Drama", "Family"})}));

  // Twelve sorts and five other queries, each on two pages and five windows, make 170 comparisons.
  // Each of them restarts the hub, so a query added here costs ten more restarts.
  std::vector<std::string> queries;
  for (const std::string sort : {"title", "year", "released", "added", "updated", "rating"}) {
    for (const std::string order : {"asc", "desc"}) {
      queries.push_back("?saved=0&sort=" + sort + "&order=" + order);
    }
  }
  queries.push_back("?saved=0&sort=year&genre=Comedy&genre=None");
  queries.push_back("?saved=0&sort=title&decade=2000");
  queries.push_back("?saved=0&sort=rating&order=desc&rating=PG&rating=R&rating=TV-14");
  queries.push_back("?saved=0&sort=added&genre=Drama&decade=1990&rating=R");
  // The profile's saved browse of the page, when the request names none.
  ASSERT_TRUE(store_->browsing.SaveBrowse(
      Ctx(), user, "movies", store::Browse{.sort = "year", .order = "desc", .genres = {"Drama"}}));
  // Without saved=0 the saved genre applies and only the sort is overridden. This covers a first
  // request whose filter comes from the database and not from the query.
  queries.push_back("?sort=title");
  for (const std::string& query : queries) {
    for (const std::string page : {"movies", "shows"}) {
      // The windows include an empty one and one that starts past the end: six films and two
      // series are listed here, so offset 7 finds nothing on either page. The limit of 240 is more
      // than the list holds.
      for (auto [offset, limit] : {std::pair{0, 2}, {1, 3}, {0, 240}, {0, 0}, {7, 5}}) {
        std::string path = "/" + page + query + "&offset=" + std::to_string(offset) +
                           "&limit=" + std::to_string(limit);
        // A new hub has new modules, so the next request finds no kept list. Without the restart,
        // every request after the first would be answered from the kept list and the two sides
        // would be the same by design.
        StopHub();
        StartHub();
        auto cold = Do("GET", path);
        ASSERT_EQ(cold.status, 200) << path << ": " << cold.body;
        // The whole list waits for the list to be kept, then the window comes from it.
        ASSERT_EQ(Do("GET", "/" + page + query).status, 200);
        auto kept = Do("GET", path);
        ASSERT_EQ(kept.status, 200) << path << ": " << kept.body;
        // The whole reply is compared, so total, facets, headings and browse must agree too, not
        // only the entries.
        EXPECT_EQ(cold.Json(), kept.Json()) << path;
      }
    }
  }
  // A window of a list whose titles are kept reads them from there, changes since included.
  AddFile("movie", Film("Zeta", 2020, "G", {"Drama"}), {}, {});
  // Seven is the six films listed so far plus the new one, and the new one is the last added. The
  // list was kept before it was written, so this also shows that a kept list takes up the change.
  auto r = Do("GET", "/movies?saved=0&sort=added&order=desc&offset=0&limit=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"][0]["title"], "Zeta");
  EXPECT_EQ(r.Json()["total"], 7);
}

// Pages can rely on the keys being there: an empty catalogue gives empty arrays and a total of 0,
// never null or a key left out.
TEST_P(CatalogueTest, EmptyCatalogue) {
  auto r = Do("GET", "/movies");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["items"], nlohmann::json::array());
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["facets"], (nlohmann::json{{"genres", nlohmann::json::array()},
                                         {"decades", nlohmann::json::array()},
                                         {"ratings", nlohmann::json::array()}}));
}

// Follows one film's single progress row through several saves, then the refused ones, and last a
// file that belongs to no title. The row count at the end shows that none of the later requests
// wrote anything.
TEST_P(CatalogueTest, SavingProgress) {
  std::string film = Film("Alpha", 1999);
  std::string file = AddFile("movie", film, {}, {});
  // A file without film or episode, so there is nothing its progress could be stored under.
  std::string extra = AddFile("video", {}, {}, {});
  auto completed = [&] {
    return Scalar(
        "select case when completed then 'yes' else 'no' end from watch_progress where "
        "movie_id = $1",
        {film});
  };
  // A film counts as finished from 95 percent: 95 of 100 is, 94.9 is not, and the second save
  // takes the mark back that the first one set. Without a length no share exists, so position 500
  // of 0 does not finish it.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"position_s":95,"duration_s":100})", "yes"},
      {R"({"position_s":94.9,"duration_s":100})", "no"},
      {R"({"position_s":500,"duration_s":0})", "no"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/files/" + file + "/progress", c.body);
    EXPECT_EQ(r.status, 204) << c.body << ": " << r.body;
    EXPECT_EQ(completed(), c.want) << c.body;
  }

  // Malformed bodies get a plain text line with 400, and a body of the wrong type gets 415, whose
  // text is left unchecked. The series id "x" in the last case shows that the body is judged
  // before the id is looked at.
  struct Refusal {
    std::string path;
    std::string body;
    std::string type;
    int status;
    std::string reply;
  } refusals[] = {
      {"/files/" + file + "/progress", R"({"position_s":-1})", "application/json", 400,
       "invalid progress\n"},
      {"/files/" + file + "/progress", R"({"position_s":"ten"})", "application/json", 400,
       "invalid progress\n"},
      {"/files/" + file + "/progress", "[1]", "application/json", 400, "invalid progress\n"},
      {"/files/" + file + "/progress", "position=1", "text/plain", 415, ""},
      {"/movies/" + film + "/watched", R"({"watched":"yes"})", "application/json", 400,
       "invalid body\n"},
      {"/shows/x/watched", "{", "application/json", 400, "invalid body\n"},
  };
  for (const auto& c : refusals) {
    auto r = Do("PUT", c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }

  // A well-formed id that no file has. Unlike the refusals above, this one is answered as a JSON
  // error.
  auto missing = Do("PUT", "/files/00000000-0000-0000-0000-000000000000/progress",
                    R"({"position_s":1,"duration_s":2})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.Json()["error"]["message"], "not found");

  // A file of no film or episode stores nothing and still succeeds.
  EXPECT_EQ(Do("PUT", "/files/" + extra + "/progress", R"({"position_s":1,"duration_s":2})").status,
            204);
  // One row only: the three saves updated the film's row in place.
  EXPECT_EQ(Scalar("select count(*)::text from watch_progress"), "1");
}

// Watched marks are completed rows of watch_progress, so the test checks the table itself.
// Unmarking deletes the row, while clearing progress must leave a completed one alone.
TEST_P(CatalogueTest, WatchedMarksAndClearing) {
  std::string film = Film("Alpha", 1999);
  AddFile("movie", film, {}, {});
  // The condition is pasted into the statement, so it must be fixed text of this test with its
  // values passed as arguments.
  auto rows = [&](const std::string& where, const db::Args& args) {
    return Scalar("select count(*)::text from watch_progress where " + where, args);
  };

  EXPECT_EQ(Do("PUT", "/movies/" + film + "/watched", R"({"watched":true})").status, 204);
  // Clearing progress keeps a completed row.
  EXPECT_EQ(Do("DELETE", "/movies/" + film + "/progress").status, 204);
  EXPECT_EQ(rows("movie_id = $1 and completed", {film}), "1");
  EXPECT_EQ(Do("PUT", "/movies/" + film + "/watched", R"({"watched":false})").status, 204);
  EXPECT_EQ(rows("movie_id = $1", {film}), "0");

  std::string show = Series("Serial");
  // The first season has no files at all and the second has one for each episode. Marking a series
  // must cover both, since it goes by episodes and not by files.
  std::vector<std::string> s1 = {Episode(show, 1, 1), Episode(show, 1, 2)};
  std::vector<std::string> s2 = {Episode(show, 2, 1), Episode(show, 2, 2), Episode(show, 2, 3),
                                 Episode(show, 2, 4)};
  std::string special = Episode(show, 0, 1);
  for (const auto& e : s2) AddFile("episode", {}, show, e);

  // Marks everything up to and including the third episode of season 2. That makes two episodes of
  // season 1 and three of season 2, five in all.
  auto r = Do("PUT", "/shows/" + show + "/watched",
              nlohmann::json{{"watched", true}, {"through_episode_id", s2[2]}}.dump());
  EXPECT_EQ(r.status, 204) << r.body;
  std::string watched = "completed and episode_id in ($1, $2, $3, $4, $5)";
  EXPECT_EQ(rows(watched, {s1[0], s1[1], s2[0], s2[1], s2[2]}), "5");
  // The episode after the named one stays unmarked, and so does the special in season 0, although
  // its season number is lower than the one named.
  EXPECT_EQ(rows("episode_id = $1 or episode_id = $2", {s2[3], special}), "0");

  // An episode of another series is not found.
  std::string other = Series("Other");
  // The episode exists but belongs to the first series. It has to be refused, or a mix-up of ids
  // would mark episodes of the wrong series.
  r = Do("PUT", "/shows/" + other + "/watched",
         nlohmann::json{{"watched", true}, {"through_episode_id", s2[0]}}.dump());
  EXPECT_EQ(r.status, 404) << r.body;

  // Unknown titles write nothing and are no error.
  EXPECT_EQ(
      Do("PUT", "/episodes/00000000-0000-0000-0000-000000000000/watched", R"({"watched":true})")
          .status,
      204);
  EXPECT_EQ(Do("PUT", "/shows/" + show + "/watched", R"({"watched":false})").status, 204);
  // No condition: the table is empty, since the film's row was deleted above and this last call
  // removed all five rows of the series.
  EXPECT_EQ(rows("true", {}), "0");
}

// Editions are offered when a film's files differ in their label. Two files without a label form
// the edition with the empty id, shown as "Standard", and the third file forms "Extended".
TEST_P(CatalogueTest, ChoosingAnEdition) {
  std::string film = Film("Cut", 2001);
  AddFile("movie", film, {}, {});
  AddFile("movie", film, {}, {});
  std::string extended = AddFile("movie", film, {}, {});
  Scalar("update media_files set edition = 'Extended' where id = $1 returning id::text",
         {extended});
  // Has one file and so nothing to choose between. Even the empty id, which is valid for the other
  // film, must be refused for this one.
  std::string single = Film("Single", 2002);
  AddFile("movie", single, {}, {});

  auto r = Do("PUT", "/movies/" + film + "/edition", R"({"edition":"Extended"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["editions"], nlohmann::json::parse(R"([{"id":"","label":"Standard","files":2},
                                      {"id":"Extended","label":"Extended","files":1}])"));
  EXPECT_EQ(r.Json()["edition_selected"], "Extended");

  // The id must match exactly: " Extended" with a leading space is no edition and is not trimmed.
  // A value of the wrong type is a bad body (400), an unknown choice is 422, and an unknown title
  // is 404.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"/movies/" + film + "/edition", R"({"edition":" Extended"})", 422,
       "this title has no such edition\n"},
      {"/movies/" + single + "/edition", R"({"edition":""})", 422,
       "this title has no such edition\n"},
      {"/movies/" + film + "/edition", R"({"edition":1})", 400, "invalid body\n"},
      {"/movies/00000000-0000-0000-0000-000000000000/edition", R"({"edition":""})", 404, ""},
      {"/shows/00000000-0000-0000-0000-000000000000/edition", R"({"edition":""})", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = Do("PUT", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply) << c.body;
    }
  }
  // The empty id is a real choice and not a missing value: it takes the selection back from
  // "Extended" to the standard files.
  EXPECT_EQ(
      Do("PUT", "/movies/" + film + "/edition", R"({"edition":""})").Json()["edition_selected"],
      "");
}

// The lists keep what every profile sees of the catalogue between requests: each kind of
// change shows in the next list, whichever way it was written.
TEST_P(CatalogueTest, ListsFollowEveryCatalogueChange) {
  // The rows are changed with plain SQL as well as through the store, so the kept lists cannot
  // depend on being told by the code that writes. Each request has to notice the change by itself.
  std::string alpha = Film("Alpha", 1999, "R", {"Drama"});
  std::string alpha_file = AddFile("movie", alpha, {}, {});
  // Filled by the step that adds the film and read by the one that deletes it; both hold it by
  // reference.
  std::string beta;
  auto titles = [&](const std::string& query = "") {
    auto r = Do("GET", "/movies" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    nlohmann::json j = r.Json();
    for (const auto& it : j["items"]) out.push_back(it["title"]);
    EXPECT_EQ(j["total"], out.size());
    return out;
  };
  // Every sort is read once, so each of them is kept before the changes.
  for (const std::string sort : {"title", "year", "added", "updated", "released", "rating"}) {
    EXPECT_EQ(titles("?sort=" + sort), (std::vector<std::string>{"Alpha"})) << sort;
  }
  // The steps build on each other: each starts from what the one before left, so they cannot be
  // reordered or run alone. The query of a step asks for the order or filter that its change
  // should affect.
  struct Step {
    std::string change;
    std::function<void()> apply;
    std::string query;
    std::vector<std::string> want;
  } steps[] = {
      {"an edited title",
       [&] {
         Scalar("update movies set title = 'Alpha II' where id = $1 returning id::text", {alpha});
       },
       "",
       {"Alpha II"}},
      {"a new film with a file",
       [&] {
         beta = Film("Beta", 2005, "PG", {"Comedy"});
         AddFile("movie", beta, {}, {});
       },
       "?sort=year&order=desc",
       {"Beta", "Alpha II"}},
      {"a new year moves a film in the year order",
       [&] { Scalar("update movies set year = 2010 where id = $1 returning id::text", {alpha}); },
       "?sort=year&order=desc",
       {"Alpha II", "Beta"}},
      {"a new certification shows in the filter",
       [&] {
         // The other film is already "PG", so with this change both must pass the filter. A kept
         // list with the old certification "R" would give only Beta.
         Scalar("update movies set certification = 'PG' where id = $1 returning id::text", {alpha});
       },
       "?rating=PG",
       {"Alpha II", "Beta"}},
      {"a retired file",
       [&] {
         // Retiring the only file takes the film out of the list without touching the film's own
         // row, and the next step brings it back in the same way.
         Scalar("update media_files set retired_at = $2 where id = $1 returning id::text",
                {alpha_file, base::Now()});
       },
       "",
       {"Beta"}},
      {"a file back",
       [&] {
         Scalar("update media_files set retired_at = null where id = $1 returning id::text",
                {alpha_file});
       },
       "?sort=rating",
       {"Alpha II", "Beta"}},
      {"a deleted film",
       [&] { Scalar("delete from movies where id = $1 returning id::text", {beta}); },
       "?sort=added",
       {"Alpha II"}},
      {"a deleted file",
       [&] { Scalar("delete from media_files where id = $1 returning id::text", {alpha_file}); },
       "",
       {}},
  };
  for (const auto& s : steps) {
    s.apply();
    EXPECT_EQ(titles(s.query), s.want) << s.change;
  }
}

// The kept titles joined with the profile's state give what the store's one grid query gives,
// entry for entry, under every sort, direction and filter: ties, titles without a year, vote or
// certification, several files, progress and watchlists included. So do the kept pages brought
// up to each kind of change, with every order read and kept before it.
TEST_P(CatalogueTest, ListsMatchTheGridQuery) {
  std::string user = User();
  std::vector<FilmRow> films = {
      {"Alpha", 1999, "R", {"Drama"}, 7.5},          {"alpha", 1999, "", {"Drama", "Comedy"}, 7.5},
      {"Beta", std::nullopt, "PG", {}, db::Value()}, {"Gamma", 2004, "PG", {"Comedy"}, 8.0},
      {"Delta", 2004, "TV-MA", {"Action"}, 6.9},
  };
  // The indexes used further down follow the order above: 0 Alpha, 1 alpha, 2 Beta, 3 Gamma, 4
  // Delta. The first two differ only in case, genres and certification, so they come close to a
  // tie under most sorts.
  std::vector<std::string> ids = AddFilms(films);
  AddFile("movie", ids[3], {}, {});  // two files
  Scalar("update movies set added_at = '2001-02-03T00:00:00Z' where id = $1 returning id::text",
         {ids[1]});
  AddProgress(user, ids);
  ASSERT_TRUE(store_->viewing.AddToWatchlist(Ctx(), user, "movie", ids[4]));
  auto [half, none, whole] = AddWatchedSeries();

  // Twelve plain sorts and five filtered browses. The two by watched state matter most here, since
  // that filter depends on the profile and cannot be answered from the kept titles alone.
  std::vector<store::Browse> browses = EverySort();
  browses.push_back({.sort = "year", .order = "asc", .genres = {"Comedy", "None"}});
  browses.push_back({.sort = "title", .order = "asc", .decade = 2000});
  browses.push_back({.sort = "title", .order = "asc", .watched = "watched"});
  browses.push_back({.sort = "title", .order = "asc", .watched = "unwatched"});
  browses.push_back({.sort = "rating", .order = "desc", .ratings = {"PG", "R"}});
  auto match = [&](const std::string& after) { ExpectListsMatch(browses, after); };
  // This first round also makes the hub keep every order, so all changes below are taken up by
  // kept lists rather than read for the first time.
  match("as read");

  // Unlike Scalar this runs statements that return nothing. A failed ASSERT in it leaves only the
  // lambda, so the test goes on to the comparison.
  auto sql = [&](const std::string& text, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), text, args);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
  };
  // Chosen before the changes start, because later steps retire this file and move it to another
  // film.
  std::string gamma_file =
      Scalar("select id::text from media_files where movie_id = $1 order by id limit 1", {ids[3]});
  std::string half_episode =
      Scalar("select id::text from episodes where show_id = $1 limit 1", {half});
  // Applied one after the other on the same data, each followed by a comparison under every
  // browse. A failure message names the change that was applied last.
  struct Change {
    std::string what;
    std::function<void()> apply;
  } changes[] = {
      {"a film's title, its keys kept",
       [&] { sql("update movies set title = 'Alpha!' where id = $1", {ids[0]}); }},
      {"a film's sort title",
       [&] { sql("update movies set sort_title = 'Zed' where id = $1", {ids[0]}); }},
      {"a film's vote",
       [&] { sql("update movies set vote_average = 9.5 where id = $1", {ids[4]}); }},
      {"a film's release date",
       [&] { sql("update movies set release_date = '1980-05-01' where id = $1", {ids[2]}); }},
      {"a film's added time",
       [&] { sql("update movies set added_at = '1990-01-01T00:00:00Z' where id = $1", {ids[3]}); }},
      {"a film's genres and certification",
       [&] {
         sql("update movies set genres = $2, certification = 'R' where id = $1",
             {ids[2], db::Value(std::vector<std::string>{"Comedy", "Western"})});
       }},
      {"a new film with a file",
       [&] {
         std::string id = Film("Epsilon", 2011, "PG", {"Drama"});
         AddFile("movie", id, {}, {});
       }},
      {"one of two files retired",
       [&] { sql("update media_files set retired_at = now() where id = $1", {gamma_file}); }},
      {"a file matched to another film",
       [&] {
         sql("update media_files set movie_id = $2 where id = $1", {gamma_file, ids[1]});
       }},
      {"a deleted film", [&] { sql("delete from movies where id = $1", {ids[1]}); }},
      {"a series' title and vote",
       [&] { sql("update shows set title = 'Halved', vote_average = 5 where id = $1", {half}); }},
      {"a new episode with a file", [&] { AddFile("episode", {}, half, Episode(half, 2, 1)); }},
      {"an episode's added time",
       [&] {
         sql("update episodes set added_at = '2001-01-01T00:00:00Z' where id = $1", {half_episode});
       }},
      {"a file for the series without one",
       [&] { AddFile("episode", {}, none, Episode(none, 1, 2)); }},
      {"a deleted episode", [&] { sql("delete from episodes where id = $1", {half_episode}); }},
      {"a series of another source",
       [&] { sql("update shows set source = 'youtube' where id = $1", {whole}); }},
      {"a deleted series file", [&] { sql("delete from media_files where show_id = $1", {none}); }},
      {"two changes, most orders asked for after both",
       [&] {
         // The requests between the changes leave the orders at different states: "title" is
         // brought up to date after the first change, "year" after the second, and the others meet
         // all three at once.
         sql("update movies set sort_title = 'Middle' where id = $1", {ids[2]});
         ASSERT_EQ(Do("GET", "/movies?saved=0&sort=title").status, 200);
         std::string id = Film("Zeta", 1970, "G", {"Drama"});
         AddFile("movie", id, {}, {});
         ASSERT_EQ(Do("GET", "/movies?saved=0&sort=year").status, 200);
         sql("update movies set vote_average = 1 where id = $1", {ids[2]});
       }},
      {"several changes in one transaction",
       [&] {
         // Several tables change in one commit, so the kept lists have to take up a moved film, a
         // moved series and a film that lost its files in a single step.
         auto tx = GetPool().Begin(Ctx());
         ASSERT_TRUE(tx) << tx.error().Message();
         ASSERT_TRUE((*tx)->Exec(Ctx(), "update movies set sort_title = 'Aardvark' where id = $1",
                                 {ids[4]}));
         ASSERT_TRUE(
             (*tx)->Exec(Ctx(), "update shows set sort_title = 'Aardvark' where id = $1", {half}));
         ASSERT_TRUE((*tx)->Exec(Ctx(), "delete from media_files where movie_id = $1", {ids[0]}));
         ASSERT_TRUE((*tx)->Commit(Ctx()));
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    match(c.what);
  }
}

// A kept order finds the places of the titles a change moved or brought by asking the database
// to compare a few of them, and lands where the one grid query puts them: among titles alike in
// every key, at the very first and last place, several at once and more than it places, and
// under a collation that orders text otherwise than byte by byte where the engine has one.
TEST_P(CatalogueTest, KeptOrdersPlaceTitlesWhereTheGridQueryDoes) {
  auto sql = [&](const std::string& text, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), text, args);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
  };
  // SQLite keeps its own text order. On the other engine the column gets a language-aware
  // collation, so an order compared byte by byte in the program would differ from the database's
  // and be caught here.
  if (!Sqlite()) {
    // A locale's collation: "alpha" before "Beta", "Éclair" before "Zed".
    sql("alter table movies alter column sort_title type text collate \"und-x-icu\"");
  }
  // Sixty films: every fifth alike in sort title and year, some in lower case, some without a
  // year, votes in four values, and two added times.
  sql("insert into movies (tmdb_id, title, sort_title, year, vote_average) "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 60) "
      "select i, 'Film ' || i, case when i % 5 = 0 then 'Same' when i % 7 = 0 then 'film ' || "
      "(100 + i) else 'Film ' || (100 + i) end, case when i % 5 = 0 then 2000 when i % 11 = 0 "
      "then null else 1990 + i % 9 end, case when i % 4 = 0 then null else i % 4 + 5.5 end from "
      "n");
  // Gives all films with an even number one added time, so that order has many ties as well.
  sql("update movies set added_at = '2020-01-01T00:00:00Z' where tmdb_id % 2 = 0");
  sql("insert into media_files (file_key, library_id, library_name, path, kind, movie_id) select "
      "'L1:' || id, 'L1', 'Lib', '/m/' || id, 'movie', id from movies");
  // The tests below speak of films by their number, which the insert above used as the tmdb id.
  auto film = [&](int n) { return Scalar("select id::text from movies where tmdb_id = $1", {n}); };
  std::vector<store::Browse> browses = EverySort();
  ExpectListsMatch(browses, "as read", {"movies"});

  struct Change {
    std::string what;
    std::function<void()> apply;
  } changes[] = {
      {"a title to the very first place under every sort",
       [&] {
         // Sets every key at once, so one film moves to an end of each order. This covers the
         // comparison against the first kept title, where there is nothing before it.
         sql("update movies set sort_title = 'Aaa', year = 1900, release_date = '1900-01-01', "
             "added_at = '1900-01-01T00:00:00Z', vote_average = 10 where id = $1",
             {film(33)});
       }},
      {"a title to the very last place under every sort",
       [&] {
         sql("update movies set sort_title = 'zzz', year = null, release_date = null, added_at "
             "= '2100-01-01T00:00:00Z', vote_average = null where id = $1",
             {film(34)});
       }},
      {"a title among titles alike in every key",
       [&] {
         // Film 12 ends up with the same sort title, year, vote and added time as films 20, 40 and
         // 60. None of these keys can tell them apart, so the placement has to use the same last
         // tie-break as the full query.
         sql("update movies set sort_title = 'Same', year = 2000, vote_average = null, added_at "
             "= '2020-01-01T00:00:00Z' where id = $1",
             {film(12)});
       }},
      {"new films among titles alike in every key",
       [&] {
         // Three new titles that are alike with each other too, so their order among themselves
         // counts as well as their place among the old ones.
         for (int n : {61, 62, 63}) {
           sql("insert into movies (tmdb_id, title, sort_title, year, added_at) values ($1, "
               "'New', 'Same', 2000, '2020-01-01T00:00:00Z')",
               {n});
           sql("insert into media_files (file_key, library_id, library_name, path, kind, "
               "movie_id) select 'L1:' || id, 'L1', 'Lib', '/m/' || id, 'movie', id from movies "
               "where tmdb_id = $1",
               {n});
         }
       }},
      {"titles whose order the collation decides",
       [&] {
         // The six titles go to films 1, 3, 5, 7, 9 and 11. Upper and lower case and the accent
         // make the order depend on the collation alone.
         int n = 1;
         for (std::string t : {"alpha", "Beta", "\u00c9clair", "eclair", "Zed", "zed"}) {
           sql("update movies set sort_title = $2 where id = $1", {film(n), t});
           n += 2;
         }
       }},
      {"a handful of titles moved, one gone",
       [&] {
         // One commit moves four films and takes out a fifth. The films 2, 4, 6 and 8 become 'Film
         // 158', '156', '154' and '152', so their order among themselves turns around, while year
         // and vote become equal for all four.
         auto tx = GetPool().Begin(Ctx());
         ASSERT_TRUE(tx) << tx.error().Message();
         for (int n : {2, 4, 6, 8}) {
           ASSERT_TRUE((*tx)->Exec(
               Ctx(),
               "update movies set sort_title = 'Film ' || (160 - tmdb_id), vote_average = 6.5, "
               "year = 1995 where id = $1",
               {film(n)}));
         }
         ASSERT_TRUE((*tx)->Exec(Ctx(), "delete from movies where id = $1", {film(9)}));
         ASSERT_TRUE((*tx)->Commit(Ctx()));
       }},
      {"more titles moved than are placed one by one",
       [&] {
         // Moves films 16 to 63, which is 48 of them, and reverses their order by title: 16
         // becomes 'Film 184' and 63 becomes 'Film 137'. That is meant to be too many to place
         // singly, so the result must be the same by the other way.
         sql("update movies set sort_title = 'Film ' || (200 - tmdb_id), vote_average = "
             "tmdb_id % 3 where tmdb_id > 15");
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    // An ASSERT inside a change only leaves its lambda. Without this check the lists would be
    // compared after a change that was made in part or not at all.
    if (HasFatalFailure()) return;
    ExpectListsMatch(browses, c.what, {"movies"});
  }
}

// What one profile has watched never shows in another's list, and a change of it shows at once.
TEST_P(CatalogueTest, ListsJoinEachProfilesOwnState) {
  std::string film = Film("Alpha", 1999);
  std::string file = AddFile("movie", film, {}, {});
  std::string show = Series("Drama Series");
  std::vector<std::string> episodes;
  for (int e = 1; e <= 2; ++e) {
    episodes.push_back(Episode(show, 1, e));
    AddFile("episode", {}, show, episodes.back());
  }
  auto other = store_->profiles.CreateUser(Ctx(), "Other");
  ASSERT_TRUE(other) << other.error().Message();
  // Gives the first entry of a list as a certain profile sees it, which Do cannot ask for since it
  // sends no user header. An empty list gives a null value, on which "contains" is simply false.
  auto first = [&](const std::string& path, const std::string& user) {
    base::http::Request req;
    req.url = *base::http::ParseURL(url_ + "/kavrin/v1" + path);
    req.header.Set("X-Kavrin-User", user);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp);
    if (!resp) return nlohmann::json();
    EXPECT_EQ(resp->status, 200);
    nlohmann::json j = nlohmann::json::parse(resp->ReadBody().value_or(""), nullptr, false);
    return j["items"].empty() ? nlohmann::json() : j["items"][0];
  };
  // Both lists read and kept before anybody watched anything.
  EXPECT_FALSE(first("/movies", User()).contains("watched"));
  EXPECT_FALSE(first("/shows", User()).contains("progress"));

  ASSERT_EQ(Do("PUT", "/movies/" + film + "/watched", R"({"watched":true})").status, 204);
  ASSERT_EQ(Do("PUT", "/episodes/" + episodes[0] + "/watched", R"({"watched":true})").status, 204);
  ASSERT_TRUE(store_->viewing.AddToWatchlist(Ctx(), User(), "show", show));
  auto film_entry = first("/movies", User());
  EXPECT_EQ(film_entry["watched"], true);
  auto show_entry = first("/shows", User());
  // One of the two episodes with a file is watched, which gives 0.5.
  EXPECT_EQ(show_entry["progress"], 0.5);
  EXPECT_EQ(show_entry["watchlisted"], true);
  EXPECT_FALSE(first("/movies", *other).contains("watched"));
  auto others = first("/shows", *other);
  // The same kept list serves both profiles, so the other one's entry must carry neither the share
  // nor the watchlist mark.
  EXPECT_FALSE(others.contains("progress"));
  EXPECT_FALSE(others.contains("watchlisted"));
  // The filter reads the profile's own state.
  auto r = Do("GET", "/movies?watched=unwatched");
  // The only film is watched by this profile, so nothing is left to list.
  EXPECT_EQ(r.Json()["total"], 0);

  // A third episode file is a catalogue change: the series' share follows it.
  std::string third = Episode(show, 1, 3);
  AddFile("episode", {}, show, third);
  EXPECT_DOUBLE_EQ(first("/shows", User())["progress"].get<double>(), 1.0 / 3);
  // Both others watched: the whole series.
  for (const auto& e : {episodes[1], third}) {
    ASSERT_EQ(Do("PUT", "/episodes/" + e + "/watched", R"({"watched":true})").status, 204);
  }
  show_entry = first("/shows", User());
  // A series watched in full is marked as watched and carries no share, so a page never has to
  // treat 1.0 as a special case.
  EXPECT_EQ(show_entry["watched"], true);
  EXPECT_FALSE(show_entry.contains("progress"));
}

// TEST_P tests run only when their suite is instantiated, and a derived fixture is a suite of its
// own, so each fixture below needs this line again. It also covers the CatalogueTest cases that
// stand further down in the source.
KAVRIN_STORE_ENGINES(CatalogueTest);

// A kept title's entry is the very text the store writes of it, byte for byte, with every field
// and state present or absent and text that must be escaped.
TEST(KeptTitleTest, EntryTextIsTheStoresText) {
  // Only id and titles are set, so all optional fields must be left out of the text. The full
  // title below starts as a copy and sets the rest.
  store::MovieSummary bare;
  bare.id = "a";
  bare.title = "T";
  bare.sort_title = "T";
  store::MovieSummary full = bare;
  // Holds quotes, a closing tag, a letter outside ASCII and a tab, each of which an encoder may
  // escape in its own way.
  full.title = "Say \"hi\" </script> \u00e9\t";
  full.sort_title = "say";
  full.year = 1999;
  full.poster_path = "/p.jpg";
  full.backdrop_path = "/b.jpg";
  full.landscape_path = "/l.jpg";
  full.rating = "PG-13";
  full.genres = {"Drama", "Sci\"Fi"};
  // The group has three cases: no pointer at all, a pointer to an empty value, and a pointer to a
  // text. The states below use all three, since the first two must not be written alike by
  // accident.
  std::optional<std::string> group = "1990s", none;
  const store::EntryState states[] = {
      {},
      {.watched = true,
       .progress = 0.25,
       .watchlisted = true,
       .group = &group,
       .clip_url = "/c.mp4",
       .clip_hevc_url = "/c.hevc.mp4"},
      {.progress = 1.0 / 3, .group = &none, .clip_url = "/c.mp4"},
      {.watchlisted = true, .group = &group},
  };
  // Two titles in four states give eight comparisons. The texts are compared as strings and not as
  // parsed JSON, so the order of keys, the escapes and the digits of 1/3 must agree too.
  for (const auto& m : {bare, full}) {
    store::GridTitle g;
    g.entry = m;
    KeptTitle kept(g);
    for (const auto& s : states) {
      std::string want, got;
      store::AppendJSON(want, m, s);
      AppendEntry(got, kept, s);
      EXPECT_EQ(got, want);
    }
  }
}

// A linker whose farm is down, and an indexer that remembers what it was asked to scan.
class DownLinker : public LibraryLinker {
 public:
  base::Result<store::Library> Create(const base::Context&, const store::Library& lib,
                                      std::string_view) override {
    // The failure is noted under the library's id before it is returned. The routes ask for it
    // later through Error, and folders_changed in LibrariesTest uses the same note to tell whether
    // the farm was asked yet.
    errors[lib.id] = "farm unreachable";
    return std::unexpected(base::Error("farm unreachable"));
  }
  void Updated(const base::Context&, const store::Library&, const store::Library&) override {}
  void Deleted(const base::Context&, const store::Library& lib) override { errors.erase(lib.id); }
  std::string Error(std::string_view id) override {
    // The map is keyed by std::string and cannot be searched by a view directly, hence the copy.
    // No entry means no error, given as an empty text.
    auto it = errors.find(std::string(id));
    return it == errors.end() ? "" : it->second;
  }
  std::map<std::string, std::string> errors;
};

// Adds the parts around the library routes as recorders: a farm that refuses, a list of scans
// asked for, a count of rematch kicks, and what the workers were told. The tests read these fields
// to see which of them a request set off.
class LibrariesTest : public CatalogueTest {
 protected:
  void SetUp() override {
    // Must come before the base setup, which starts the hub and calls Configure; the linker would
    // still be null there otherwise.
    linker_ = std::make_shared<DownLinker>();
    CatalogueTest::SetUp();
  }
  void Configure(LibraryDeps& o) override {
    o.linker = linker_;
    o.trigger_library = [this](std::string_view id) { scans_.emplace_back(id); };
    o.kick = [this] { ++kicks_; };
    // What the workers would be told: the library folders as stored then, and whether the farm
    // had been asked yet.
    o.folders_changed = [this, libraries = *o.libraries](const base::Context& ctx) mutable {
      std::string told;
      if (auto all = libraries.ListLibraries(ctx)) {
        // Each path is followed by "+" if the farm has already been asked about that library, then
        // by a space. So "films " means stored but not yet asked.
        for (const auto& lib : *all)
          told += lib.path + (linker_->errors.contains(lib.id) ? "+" : "") + " ";
      }
      told_.push_back(told);
    };
  }
  Reply Create(const nlohmann::json& body) { return Do("POST", "/libraries", body.dump()); }

  std::shared_ptr<DownLinker> linker_;
  std::vector<std::string> scans_;
  std::vector<std::string> told_;
  int kicks_ = 0;
};

// The workers learn a new or moved library folder before the farm is asked to look in it, and
// only then.
TEST_P(LibrariesTest, TheWorkersLearnANewOrMovedFolderBeforeTheFarmIsAsked) {
  std::string id = Create({{"name", "Films"}, {"kind", "movies"}, {"path", "films"}}).Json()["id"];
  // The folder is already stored, but the farm has no note of the library yet: the workers were
  // told between these two steps.
  ASSERT_EQ(told_, (std::vector<std::string>{"films "}));
  ASSERT_EQ(Do("PUT", "/libraries/" + id, R"({"name":"Cinema"})").status, 200);
  // A new name leaves the folder as it is, so nobody is told.
  EXPECT_EQ(told_.size(), 1u);
  ASSERT_EQ(Do("PUT", "/libraries/" + id, R"({"path":"cinema"})").status, 200);
  // The "+" comes from the creation, when the farm was asked and refused. What matters here is the
  // new path: a moved folder is told again.
  EXPECT_EQ(told_, (std::vector<std::string>{"films ", "cinema+ "}));
}

TEST_P(LibrariesTest, CreateCleansValidatesAndLinks) {
  auto r = Create({{"name", " Films "}, {"kind", "movies"}, {"path", " \\Movies\\ "}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["name"], "Films");
  EXPECT_EQ(j["path"], "Movies");
  EXPECT_EQ(j["enabled"], true);
  // The library is created although the farm could not be reached. The failure is told beside it,
  // so the reply is still 201 and a scan is asked for.
  EXPECT_EQ(j["salverin_error"], "farm unreachable");
  EXPECT_EQ(j["sort"]["items"], "title");
  EXPECT_EQ(j["jobs"].size(), 7u);
  EXPECT_EQ(j["scan_interval_hours"], 6.0);
  EXPECT_TRUE(j.contains("next_scan_at"));
  EXPECT_EQ(j["metadata"]["source"], "global");
  EXPECT_EQ(scans_, (std::vector<std::string>{j["id"]}));

  // The last two cases run into the library made above: a name may be taken only once whatever the
  // kind, and "/Movies/" is cleaned to the stored "Movies" before it is compared.
  struct Case {
    nlohmann::json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"name", "Other"}, {"kind", "movies"}, {"path", "/"}},
       400,
       "bad request: pick a folder inside the media share"},
      {{{"name", "Other"}, {"kind", "movies"}, {"path", "../.."}},
       400,
       "bad request: pick a folder inside the media share"},
      {{{"name", "  "}, {"kind", "movies"}, {"path", "x"}},
       400,
       "bad request: a library needs a name"},
      {{{"name", "Other"}, {"kind", "music"}, {"path", "x"}},
       400,
       "bad request: unknown library kind \"music\""},
      {{{"name", "Other"}, {"kind", "movies"}, {"path", "x"}, {"sort", {{"items", "size"}}}},
       400,
       "bad request: unknown item sort \"size\""},
      {{{"name", 5}}, 400, "bad request: invalid body"},
      {{{"name", "Films"}, {"kind", "shows"}, {"path", "Other"}}, 409, "already exists"},
      {{{"name", "Other"}, {"kind", "shows"}, {"path", "/Movies/"}}, 409, "already exists"},
  };
  for (const auto& c : cases) {
    auto res = Create(c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump() << ": " << res.body;
    EXPECT_EQ(res.Json()["error"]["message"], c.message) << c.body.dump();
  }
}

// A videos library created without options gets previews and intros switched off. Options sent by
// the client, even an empty object, are kept as given, so the second library has no "jobs" in
// them.
TEST_P(LibrariesTest, HomeVideosStartWithoutPreviewsAndIntros) {
  auto plain = Create({{"name", "Home"}, {"kind", "videos"}, {"path", "home"}}).Json();
  EXPECT_EQ(plain["options"]["jobs"]["previews"]["mode"], "off");
  EXPECT_EQ(plain["options"]["jobs"]["intros"]["mode"], "off");
  EXPECT_EQ(plain["jobs"]["previews"]["allowed"], false);
  auto own = Create({{"name", "Clips"},
                     {"kind", "videos"},
                     {"path", "clips"},
                     {"options", nlohmann::json::object()}});
  EXPECT_EQ(own.status, 201) << own.body;
  EXPECT_FALSE(own.Json()["options"].contains("jobs"));
}

TEST_P(LibrariesTest, UpdateScansOrRematches) {
  std::string id = Create({{"name", "Films"}, {"kind", "movies"}, {"path", "films"}}).Json()["id"];
  // The creation itself asked for a scan; it is dropped so that the checks below see only what the
  // updates set off.
  scans_.clear();

  auto r = Do("PUT", "/libraries/" + id, R"({"name":"Cinema"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["name"], "Cinema");
  EXPECT_TRUE(scans_.empty());
  EXPECT_EQ(kicks_, 0);

  // Another metadata agent needs no new look at the folder, only a new match of the files already
  // known: a kick and no scan.
  r = Do("PUT", "/libraries/" + id, R"({"options":{"metadata":{"agent":"local"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["metadata"]["source"], "library");
  EXPECT_TRUE(scans_.empty());
  EXPECT_EQ(kicks_, 1);
  EXPECT_FALSE(r.Json().contains("rematch_error"));

  // Folder and agent change together. Only the scan is asked for and the kick count stays at 1.
  r = Do("PUT", "/libraries/" + id,
         R"({"path":"cinema","options":{"metadata":{"agent":"kavrin-own"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scans_, (std::vector<std::string>{id}));
  EXPECT_EQ(kicks_, 1);

  struct Case {
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"/libraries/" + id, R"({"name":"   "})", 400},
      {"/libraries/" + id, R"({"path":".."})", 400},
      {"/libraries/" + id, "{", 400},
      {"/libraries/" + id, R"({"options":{"scan_interval_hours":-1}})", 400},
      {"/libraries/00000000-0000-0000-0000-000000000000", R"({"name":"x"})", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do("PUT", c.path, c.body).status, c.status) << c.body;
  }
  // None of the refused updates may have stored a part of itself, so the name is still the one
  // from the first update.
  EXPECT_EQ(store_->libraries.GetLibrary(Ctx(), id)->name, "Cinema");
}

TEST_P(LibrariesTest, RematchFailureAfterSaveIsToldBesideTheSavedLibrary) {
  // The library is saved first and the rematch follows. When the second step fails, the reply must
  // not look as if the change was lost: it stays 200, shows the saved options and carries the
  // failure in a field of its own.
  std::string id = Create({{"name", "Films"}, {"kind", "movies"}, {"path", "films"}}).Json()["id"];
  // The media files table refuses the rematch; the library row itself stays writable.
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "alter table media_files rename to media_files_gone").has_value());
  auto r = Do("PUT", "/libraries/" + id, R"({"options":{"metadata":{"agent":"local"}}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["options"]["metadata"]["agent"], "local");
  EXPECT_TRUE(r.Json().contains("rematch_error")) << r.body;
  EXPECT_EQ(store_->libraries.GetLibrary(Ctx(), id)->options.Agent(), "local");
}

TEST_P(LibrariesTest, OrderListMissingAndDelete) {
  std::string a = Create({{"name", "A"}, {"kind", "movies"}, {"path", "a"}}).Json()["id"];
  std::string b = Create({{"name", "B"}, {"kind", "shows"}, {"path", "b"}}).Json()["id"];
  // A retired file counts as missing for its library, which the list reports further down.
  Scalar(
      "insert into media_files (file_key, library_id, library_name, path, kind, retired_at) "
      "values ('k1', $1, 'B', '/b/1', 'episode', now()) returning id::text",
      {b});

  // The order must name both libraries exactly once. The cases are one left out, one named twice
  // so that the count is right, an id that no library has, and a text that is no id at all, which
  // gets its own message.
  struct Case {
    nlohmann::json ids;
    std::string message;
  } cases[] = {
      {{b}, "bad request: the order must list every library once"},
      {{b, b}, "bad request: the order must list every library once"},
      {{b, "00000000-0000-0000-0000-000000000000"},
       "bad request: the order must list every library once"},
      {{b, "nope"}, "bad request: unknown library \"nope\""},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/libraries/order", nlohmann::json{{"ids", c.ids}}.dump());
    EXPECT_EQ(r.status, 400) << c.ids.dump();
    EXPECT_EQ(r.Json()["error"]["message"], c.message) << c.ids.dump();
  }
  auto r = Do("PUT", "/libraries/order", nlohmann::json{{"ids", {b, a}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  ASSERT_EQ(j["items"].size(), 2u);
  // B was created second and now comes first, so the reply already shows the new order.
  EXPECT_EQ(j["items"][0]["name"], "B");
  EXPECT_EQ(j["items"][0]["missing_count"], 1);
  EXPECT_EQ(j["items"][1]["missing_count"], 0);
  EXPECT_EQ(j["kinds"], (nlohmann::json{"movies", "shows", "youtube", "videos"}));
  EXPECT_EQ(j["jobs"].size(), 7u);
  EXPECT_EQ(j["schedule"]["timezone"], "UTC");

  // The rematch is only started here, hence 202, and one kick wakes whoever does the work. After
  // the delete below, the same request finds no library.
  EXPECT_EQ(Do("POST", "/libraries/" + a + "/rematch").status, 202);
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(Do("DELETE", "/libraries/" + a).status, 204);
  EXPECT_EQ(Do("DELETE", "/libraries/" + a).status, 404);
  EXPECT_EQ(Do("POST", "/libraries/" + a + "/rematch").status, 404);
  EXPECT_EQ(Do("GET", "/libraries").Json()["items"].size(), 1u);
}

KAVRIN_STORE_ENGINES(LibrariesTest);

// Libraries with the film database's agents, none of which has a key here.
class WaitingTest : public LibrariesTest {
 protected:
  void Configure(LibraryDeps& o) override {
    // The base part must run first: it sets the linker and the recorders that the inherited
    // helpers use, and this fixture only adds to them.
    LibrariesTest::Configure(o);
    o.agents = agents_.get();
  }
  // Made by its initializer, so it exists before SetUp starts the hub and Configure takes the
  // plain pointer. As a member it also outlives the hub, which TearDown stops.
  std::unique_ptr<metadata::Registry> agents_ =
      metadata::NewRegistry({.own_key = [] { return std::string(); }});
};

TEST_P(WaitingTest, TheReplySaysHowManyFilesWaitForIdentificationAndWhy) {
  std::string films =
      Create({{"name", "Films"}, {"kind", "movies"}, {"path", "films"}}).Json()["id"];
  std::string local = Create({{"name", "Local"},
                              {"kind", "movies"},
                              {"path", "local"},
                              {"options", {{"metadata", {{"agent", "local"}}}}}})
                          .Json()["id"];
  std::string home = Create({{"name", "Home"}, {"kind", "videos"}, {"path", "home"}}).Json()["id"];
  // An empty note is stored as null through nullif, as for a file that was never tried.
  auto file = [&](const std::string& lib, const std::string& key, const std::string& status,
                  const std::string& note, bool retired = false) {
    std::string id = Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, match_status, "
        "match_note) values ($1, $2, 'x', $1, 'movie', $3, nullif($4, '')) returning id::text",
        {key, lib, status, note});
    if (retired) {
      Scalar("update media_files set retired_at = now() where id = $1 returning id::text", {id});
    }
  };
  // Four files of which two wait: the third is matched already, and the fourth is retired. The
  // note on the matched one must not be taken for a reason to wait.
  file(films, "f1", "pending", "");
  file(films, "f2", "pending", "");
  file(films, "f3", "matched", "searched \"Heat\"");
  file(films, "f4", "pending", "", true);  // gone: not waiting
  file(local, "l1", "pending", "tmdb /search/movie: status 503");
  file(local, "l2", "unmatched", "no TMDB result");
  file(home, "h1", "matched", "");

  auto j = Do("GET", "/libraries").Json();
  // Looked up by id, so the test does not depend on the order of the libraries in the reply.
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& item : j["items"]) by_id[item["id"]] = item;
  // The library's agent is not available: that is why.
  metadata::Agent* agent = agents_->For("");
  ASSERT_FALSE(agent->Available().available);
  EXPECT_EQ(by_id[films]["pending_count"], 2);
  // The reason is made up of the agent's name and its own explanation. It outranks notes on single
  // files, since without the agent none of them can be identified.
  EXPECT_EQ(by_id[films]["pending_reason"], agent->Name() + ": " + agent->Available().reason);
  // An available agent: the error its last attempt left.
  EXPECT_EQ(by_id[local]["pending_count"], 1);
  // This agent is available, so the reason is the note on the waiting file. The note on the
  // unmatched file is not used, as that one is no longer waiting.
  EXPECT_EQ(by_id[local]["pending_reason"], "tmdb /search/movie: status 503");
  EXPECT_EQ(by_id[home]["pending_count"], 0);
  // With nothing waiting the count is still given as 0, but the reason is left out.
  EXPECT_FALSE(by_id[home].contains("pending_reason"));
}

KAVRIN_STORE_ENGINES(WaitingTest);

// An empty setting is valid and means that the default applies. When two settings are wrong, as
// "year" and "sideways" are in the third case, only the first in the order of the fields is named.
TEST(Sorting, ValidateNamesTheFirstUnknownSetting) {
  struct Case {
    store::LibrarySort sort;
    std::string error;  // empty: valid
  } cases[] = {
      {{}, ""},
      {{"added", "desc", "asc", "first", "desc"}, ""},
      {{"year", "sideways", "", "", ""}, "unknown item sort \"year\""},
      {{"", "DESC", "", "", ""}, "unknown item order \"DESC\""},
      {{"", "", "up", "", ""}, "unknown season order \"up\""},
      {{"", "", "", "last", "x"}, "unknown opening season \"last\""},
      {{"", "", "", "", "x\n"}, "unknown episode order \"x\\n\""},
  };
  for (const auto& c : cases) {
    auto st = sorting::Validate(c.sort);
    // Valid settings give an empty text here, so both outcomes fit one comparison. The last case
    // shows that the value is quoted with its line break escaped.
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

TEST(Sorting, ResolveAndForKind) {
  // Settings that a library leaves empty are filled with the defaults of its kind. The shows
  // library sets only the item sort; the youtube one sets only the season order and keeps "latest"
  // and the descending episodes of its kind.
  std::vector<store::Library> libs(2);
  libs[0].kind = "shows";
  libs[0].sort.items = "added";
  libs[1].kind = "youtube";
  libs[1].sort.seasons = "asc";
  EXPECT_EQ(sorting::ForKind(libs, "shows"),
            (store::LibrarySort{"added", "asc", "asc", "next", "asc"}));
  EXPECT_EQ(sorting::ForKind(libs, "youtube"),
            (store::LibrarySort{"title", "asc", "asc", "latest", "desc"}));
  // No library of this kind is in the list, so the plain defaults are used.
  EXPECT_EQ(sorting::ForKind(libs, "videos"), sorting::Defaults("videos"));
}

TEST(ClipAddresses, PlainAndSpotlight) {
  store::ClipFile plain{.file_id = "f"};
  store::ClipFile both{.file_id = "f", .hevc = true, .spotlight = true, .spotlight_hevc = true};
  // Marked as having an HEVC file but without an id to build an address from, so both addresses
  // must be empty.
  store::ClipFile no_id{.hevc = true};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ClipURLs(nullptr), P());
  EXPECT_EQ(ClipURLs(&no_id), P());
  EXPECT_EQ(ClipURLs(&plain), P("/kavrin/v1/clips/f.mp4", ""));
  // Without a spotlight cut the plain clip stands in, so a caller need not check which of the two
  // exists.
  EXPECT_EQ(SpotlightClipURLs(&plain), P("/kavrin/v1/clips/f.mp4", ""));
  EXPECT_EQ(SpotlightClipURLs(&both),
            P("/kavrin/v1/clips/f.spot.mp4", "/kavrin/v1/clips/f.spot.hevc.mp4"));
}

// Adds a worker that answers for folders by name, so each outcome of asking one can be produced by
// choosing a path.
class FoldersTest : public LibrariesTest {
 protected:
  void Configure(LibraryDeps& o) override {
    LibrariesTest::Configure(o);
    o.list_folder = [this](const base::Context&,
                           std::string_view path) -> base::Result<FolderListing> {
      // Noted before any answer is chosen, so asked_ also holds requests that failed. A test can
      // clear it and then show that nobody was asked.
      asked_.emplace_back(path);
      if (!worker_) return std::unexpected(ErrNoWorker.ToError());
      if (path == "gone") return std::unexpected(base::Error("the worker is not answering"));
      if (path == "data") return std::unexpected(ErrFolderRefused.ToError());
      // Paths arrive without their leading slash, so "/srv/media/Films" is seen here as
      // "srv/media/Films".
      if (path == "missing" || path.starts_with("srv/")) {
        return std::unexpected(ErrFolderNotFound.ToError());
      }
      return FolderListing{std::string(path), {"a", "B"}, {}};
    };
  }
  // Adds an episode with a file at a given path of a library and gives the id of the episode, not
  // of the file. The still is named after the title, so a test can tell which video a folder cover
  // came from.
  std::string Video(const std::string& show, const std::string& path, const std::string& title,
                    const std::string& library) {
    // The number grows over all videos of the test, so no two share a place in season 1.
    std::string ep = Episode(show, 1, ++episodes_);
    Scalar("update episodes set title = $2, still_path = $3 where id = $1 returning id::text",
           {ep, title, "/still/" + title + ".jpg"});
    std::string file = AddFile("episode", {}, show, ep);
    Scalar("update media_files set path = $2, library_id = $3 where id = $1 returning id::text",
           {file, path, library});
    return ep;
  }
  bool worker_ = true;
  std::vector<std::string> asked_;
  int episodes_ = 0;
};

TEST_P(FoldersTest, PickerAsksAWorker) {
  auto r = Do("GET", "/libraries/browse?path=/films/");
  // The slashes at both ends are cleaned away before the worker is asked, so it sees "films" and
  // the reply shows the same.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), nlohmann::json::parse(R"({"path":"films","dirs":["a","B"],"files":[]})"));
  EXPECT_EQ(asked_, (std::vector<std::string>{"films"}));
  // A missing folder, one outside the media root, and a failure of the worker.
  struct Case {
    const char* path;
    int status;
    const char* message;
  } cases[] = {{"missing", 404, "folder not found"},
               {"data", 403, "that folder is not in the media root"},
               {"gone", 500, "the worker is not answering"}};
  // Each kind of failure keeps its own status: not found is 404, outside the media root is 403,
  // and any other error of the worker is 500 with its own text.
  for (const Case& c : cases) {
    r = Do("GET", std::string("/libraries/browse?path=") + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Json()["error"]["message"], c.message) << c.path;
  }
  // No worker is connected from here on. That is 503, because the same request can succeed later.
  worker_ = false;
  r = Do("GET", "/libraries/browse");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Json()["error"]["message"], "no worker connected");
}

TEST_P(FoldersTest, AFolderTheWorkerCannotFindIsRefused) {
  const std::string sentence =
      "bad request: the media worker can't find the folder \"missing\" in its media root; pick "
      "the folder from the folder list";
  auto r = Create({{"name", "Films"}, {"kind", "movies"}, {"path", "missing"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json()["error"]["message"], sentence);
  // A full path is read inside the media root too, where the worker has no such folder.
  r = Create({{"name", "Films"}, {"kind", "movies"}, {"path", "/srv/media/Films"}});
  EXPECT_EQ(r.status, 400) << r.body;
  // Neither refusal may leave a library behind, so the folder has to be checked before the row is
  // written.
  EXPECT_TRUE(store_->libraries.ListLibraries(Ctx())->empty());

  r = Create({{"name", "Films"}, {"kind", "movies"}, {"path", "films"}});
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = r.Json()["id"];
  r = Do("PUT", "/libraries/" + id, R"({"path":"missing"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json()["error"]["message"], sentence);
  // The refused move keeps the old folder.
  EXPECT_EQ(store_->libraries.GetLibrary(Ctx(), id)->path, "films");
  // A change that keeps the folder asks no worker.
  asked_.clear();
  EXPECT_EQ(Do("PUT", "/libraries/" + id, R"({"name":"Cinema"})").status, 200);
  EXPECT_TRUE(asked_.empty());

  // With no worker to ask, the folder is taken as given.
  worker_ = false;
  EXPECT_EQ(Create({{"name", "Later"}, {"kind", "movies"}, {"path", "later"}}).status, 201);
}

TEST_P(FoldersTest, VideoFolderView) {
  // The library's folder is "Home", and the paths of the view are relative to it: "Home/Season
  // 1/Clip.mp4" is found under "Season 1".
  std::string lib = Create({{"name", "Home"}, {"kind", "videos"}, {"path", "Home"}}).Json()["id"];
  std::string show = Scalar(
      "insert into shows (title, sort_title, source) values ('Home', 'Home', 'folder') returning "
      "id::text");
  std::string clip = Video(show, "Home/Season 1/Clip.mp4", "Clip", lib);
  Video(show, "Home/Season 1/Extra/Other.mp4", "Other", lib);
  // The two folder names are chosen for a LIKE pattern: unescaped, the "%" and "_" in "50%_off"
  // would also match "50xyoff", and its video would turn up in the wrong folder.
  Video(show, "Home/50%_off/x.mp4", "Sale", lib);
  Video(show, "Home/50xyoff/y.mp4", "Lookalike", lib);
  Video(show, "Home/top.mp4", "Top", lib);
  std::string file = Scalar("select id::text from media_files where episode_id = $1", {clip});
  ASSERT_EQ(
      Do("PUT", "/files/" + file + "/progress", R"({"position_s":50,"duration_s":100})").status,
      204);

  auto top = Do("GET", "/libraries/" + lib + "/videos");
  ASSERT_EQ(top.status, 200) << top.body;
  auto j = top.Json();
  EXPECT_EQ(j["library"]["name"], "Home");
  EXPECT_EQ(j["crumbs"], nlohmann::json::array());
  std::vector<std::string> names;
  for (const auto& f : j["folders"]) names.push_back(f["name"]);
  // The folders are sorted by name. The video directly in the library's folder is no folder entry
  // and comes under "videos" instead.
  EXPECT_EQ(names, (std::vector<std::string>{"50%_off", "50xyoff", "Season 1"}));
  // The count goes through subfolders: one video in "Season 1" itself and one in its "Extra".
  EXPECT_EQ(j["folders"][2]["count"], 2);
  ASSERT_EQ(j["videos"].size(), 1u);
  EXPECT_EQ(j["videos"][0]["title"], "Top");

  auto season = Do("GET", "/libraries/" + lib + "/videos?path=Season%201").Json();
  EXPECT_EQ(season["crumbs"], nlohmann::json::parse(R"([{"name":"Season 1","path":"Season 1"}])"));
  ASSERT_EQ(season["folders"].size(), 1u);
  EXPECT_EQ(season["folders"][0]["path"], "Season 1/Extra");
  // "Extra" has one video, and its still serves as the cover of the folder.
  EXPECT_EQ(season["folders"][0]["cover"], "/still/Other.jpg");
  ASSERT_EQ(season["videos"].size(), 1u);
  EXPECT_EQ(season["videos"][0]["progress"]["position_s"], 50);
  EXPECT_EQ(season["videos"][0]["progress"]["completed"], false);

  // Wildcard characters of the folder name match only themselves.
  auto sale = Do("GET", "/libraries/" + lib + "/videos?path=50%25_off").Json();
  // The query spells "%25" for a percent sign, so the folder asked for is "50%_off".
  ASSERT_EQ(sale["videos"].size(), 1u);
  EXPECT_EQ(sale["videos"][0]["title"], "Sale");
  // A step back that stays inside the library is allowed and leads to its top folder, whose path
  // is empty. The cases below step out of it or start at the root and are refused.
  EXPECT_EQ(Do("GET", "/libraries/" + lib + "/videos?path=Season%201/..").Json()["path"], "");

  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"?path=../", 400, "bad request: folder path leaves the library"},
      {"?path=a/../../x", 400, "bad request: folder path leaves the library"},
      {"?path=/etc", 400, "bad request: folder path must be relative"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/libraries/" + lib + "/videos" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.Json()["error"]["message"], c.message) << c.query;
  }
  // The library exists but is of another kind. The reply is 404 with the reason, as there is no
  // folder view of it.
  std::string films = Create({{"name", "Films"}, {"kind", "movies"}, {"path", "f"}}).Json()["id"];
  auto r = Do("GET", "/libraries/" + films + "/videos");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json()["error"]["message"], "not found: Films is not a videos library");
}

KAVRIN_STORE_ENGINES(FoldersTest);

TEST(FileView, VideoDetailAndBaseName) {
  // Builds a video stream with just the fields that the label depends on: size, codec and the
  // transfer curve that tells HDR.
  auto stream = [](int w, int h, std::string codec, std::string transfer = "") {
    media::Stream s;
    s.kind = "video";
    s.width = w;
    s.height = h;
    s.codec = std::move(codec);
    s.color_transfer = std::move(transfer);
    return s;
  };
  // Has both an HDR transfer curve and the Dolby Vision mark. The label must name only Dolby
  // Vision, so that check has to come before the one for HDR.
  media::Stream dv = stream(3840, 2160, "hevc", "smpte2084");
  dv.dolby_vision = true;
  struct Case {
    media::Stream s;
    std::string want;
  } cases[] = {
      {stream(1280, 720, "h264"), "720p \u00b7 H.264"},
      {stream(3840, 2160, "hevc", "smpte2084"), "4K \u00b7 HEVC \u00b7 HDR"},
      {stream(1920, 1080, "hevc", "arib-std-b67"), "1080p \u00b7 HEVC \u00b7 HDR"},
      {dv, "4K \u00b7 HEVC \u00b7 Dolby Vision"},
      {stream(1920, 1080, "ac3"), "1080p \u00b7 DOLBY DIGITAL"},
      {stream(1920, 1080, "pcm_s16le"), "1080p \u00b7 PCM"},
      {stream(320, 0, "mpeg4"), " \u00b7 MPEG4"},
  };
  // A stream with height 0 gets an empty resolution but keeps the separator, so its label starts
  // with a space. Codecs without a name of their own are written in capitals, as in "MPEG4".
  for (const auto& c : cases) EXPECT_EQ(VideoDetail(c.s), c.want) << c.s.codec;
  // Slashes at the end are ignored, so "films/dir//" gives "dir". An empty path gives "." and one
  // of slashes only gives "/", so the result is never empty.
  EXPECT_EQ(BaseName("films/A (2001)/a.mkv"), "a.mkv");
  EXPECT_EQ(BaseName("films/dir//"), "dir");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
}

TEST_P(CatalogueTest, ExtrasCarryTheirTitleAndCategory) {
  std::string film = Film("Cut", 2001);
  AddFile("movie", film, {}, {});
  // In the first name the underscore and the dot become spaces and the ending "-trailer" is
  // dropped. In the last, nothing is left once the ending is gone, so the extra has no title.
  struct {
    std::string path;
    std::optional<std::string> category;
    std::string title;
  } cases[] = {
      {"/m/Cut (2001)/Cut_Official.Teaser-trailer.mp4", "Trailers", "Cut Official Teaser"},
      {"/m/Cut (2001)/Extras/Making of.mkv", "Extras", "Making of"},
      {"/m/Cut (2001)/-other.mkv", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // AddFile makes up a path of its own, so the path under test is set afterwards together with
    // the category.
    std::string id = AddFile("extra", film, {}, {});
    Scalar("update media_files set path = $2, extra_category = $3 where id = $1 returning id::text",
           {id, c.path, c.category ? db::Value(*c.category) : db::Value()});
  }
  auto r = Do("GET", "/movies/" + film);
  ASSERT_EQ(r.status, 200) << r.body;
  auto extras = r.Json()["extras"];
  ASSERT_EQ(extras.size(), 3u) << extras.dump();
  for (const auto& c : cases) {
    // Each extra is looked up by its file name, so the test does not depend on the order in which
    // they are listed.
    auto it = std::find_if(extras.begin(), extras.end(), [&](const nlohmann::json& x) {
      return x["name"] == std::filesystem::path(c.path).filename().string();
    });
    ASSERT_NE(it, extras.end()) << c.path;
    // A key that is left out reads as empty here, so an absent title and an empty one both pass
    // for the third case.
    EXPECT_EQ(it->value("title", ""), c.title) << c.path;
    EXPECT_EQ(it->value("extra_category", ""), c.category.value_or("")) << c.path;
    EXPECT_EQ((*it)["kind"], "extra");
  }
}

TEST_P(CatalogueTest, FileEditionAnswersTheFileView) {
  if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe")) {
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  char tmpl[] = "/tmp/kavrin_fileview_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Removes the directory when the test returns, also when an ASSERT ends it early.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  std::string media = dir + "/clip.mp4";
  // Makes two seconds of 720p picture in H.264 with AAC sound. A real file is used so that the
  // view is checked against what ffprobe truly reports and not against hand-written data.
  auto made = base::Run(
      base::Context::Background(),
      base::Command{.program = "ffmpeg",
                    .args = {"-hide_banner", "-loglevel", "error",     "-y",
                             "-f",           "lavfi",     "-i",        "testsrc2=s=1280x720:d=2",
                             "-f",           "lavfi",     "-i",        "sine=d=2",
                             "-c:v",         "libx264",   "-preset",   "ultrafast",
                             "-c:a",         "aac",       "-shortest", media}});
  ASSERT_TRUE(made && made->status.Success());
  auto probed = base::Run(
      base::Context::Background(),
      base::Command{.program = "ffprobe", .args = salverin::media::probe::JSONArgs(media)});
  ASSERT_TRUE(probed && probed->status.Success());
  auto info = media::ParseFFprobe(probed->out);
  ASSERT_TRUE(info) << info.error().Message();
  info->bit_rate = 0;  // the view computes it from size and duration

  std::string film = Film("Cut", 2001);
  std::string file = AddFile("movie", film, {}, {});
  // The path carries an edition label, used further down, and the size is the real one, because
  // the bit rate is worked out from size and duration.
  Scalar(
      "update media_files set path = 'films/Cut {edition-Director}/clip.mp4', size_bytes = $2 "
      "where id = $1 returning id::text",
      {file, static_cast<int64_t>(std::filesystem::file_size(media))});
  ASSERT_TRUE(store_->files.SetProbe(Ctx(), file, *info));

  // The label is trimmed here, unlike the choice of an edition in ChoosingAnEdition, because this
  // request writes a label and the other one looks for an existing one.
  auto r = Do("PUT", "/files/" + file + "/edition", R"({"edition":"  Extended  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["name"], "clip.mp4");
  EXPECT_EQ(j["edition"], "Extended");
  EXPECT_EQ(j["video"]["detail"], "720p \u00b7 H.264");
  EXPECT_EQ(j["resolution"], "720p");
  EXPECT_EQ(j["audio"]["codec"], "aac");
  // The probe was stored with a bit rate of 0, so a value above 0 shows that it was worked out.
  EXPECT_GT(j["bitrate"].get<int64_t>(), 0);
  EXPECT_EQ(j["playback"], "direct");

  // An empty edition goes back to what the path says.
  r = Do("PUT", "/files/" + file + "/edition", R"({"edition":""})");
  EXPECT_EQ(r.Json()["edition"], "Director") << r.body;

  // The longest label allowed has 60 characters: 60 pass and 61 are refused with 422. A label of
  // the wrong type is a bad request instead.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"/files/" + file + "/edition", nlohmann::json{{"edition", std::string(60, 'x')}}.dump(), 200,
       ""},
      {"/files/" + file + "/edition", nlohmann::json{{"edition", std::string(61, 'x')}}.dump(), 422,
       "edition label is too long\n"},
      {"/files/" + file + "/edition", R"({"edition":5})", 400, "invalid edition\n"},
      {"/files/00000000-0000-0000-0000-000000000000/edition", R"({"edition":"x"})", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = Do("PUT", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
  }
}
// Titles placed while the catalogue moved on are answered, but placed again by the next request:
// the database may have compared them with keys newer than the places kept for the others.
TEST(ListPageTest, TitlesPlacedWhileTheCatalogueMovedArePlacedAgain) {
  // Uses one text as id, title and sort title, so that the order by title can be read off the ids.
  auto title = [](const std::string& id) {
    store::GridTitle g;
    g.entry.id = id;
    g.entry.title = id;
    g.entry.sort_title = id;
    return g;
  };
  ListPage first(1, {title("a"), title("c")}, "title", "asc");
  // The second page is made from the first, which already has its order by title, plus the new
  // title "b". Its own order should therefore come from placing that one title and not from
  // reading everything again.
  ListPage second(first, 2, {"b"}, {store::ChangedTitle{.title = title("b")}});
  // Reading the whole order would also give the right answer and hide what is tested, so any call
  // to it fails the test.
  auto load = [](std::string_view,
                 std::string_view) -> base::Result<std::vector<store::GridPlace>> {
    ADD_FAILURE() << "the whole order was read again";
    return std::vector<store::GridPlace>{};
  };
  int asked = 0;
  // Stands in for the database: sorts the ids it is asked about and counts the calls. The count is
  // how the test tells a kept order from one that was worked out again.
  auto place =
      [&](std::string_view, std::string_view,
          const std::vector<std::string>& ids) -> base::Result<std::vector<store::GridPlace>> {
    ++asked;
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::vector<store::GridPlace> out;
    for (const auto& id : sorted) out.push_back({.id = id});
    return out;
  };
  // Places refer to titles by their index in the page, so they are turned back into ids to be
  // compared.
  auto ids = [&](const ListPage::Order& o) {
    std::string s;
    for (const auto& p : o) s += second.Titles()[p.title]->entry.id;
    return s;
  };
  bool settled = false;
  // Answers whether the catalogue is still as the page knows it. It starts as false, as if a
  // change had come in while the titles were being placed.
  auto still = [&] { return settled; };

  auto moved = second.OrderBy("title", "asc", load, place, still);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(ids(**moved), "abc");
  // The number of calls for one placement is not fixed by the test; only whether it grows
  // afterwards matters.
  int once = asked;
  EXPECT_GT(once, 0);

  // From now on the catalogue holds still. The order above must not have been kept, so this
  // request has to ask again, and its result is the one that may stay.
  settled = true;
  auto again = second.OrderBy("title", "asc", load, place, still);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ids(**again), "abc");
  EXPECT_GT(asked, once) << "a placement made while the catalogue moved was kept";

  // The third request asks nothing more, which shows that the settled order was kept and that the
  // page does not place titles on every call.
  int twice = asked;
  auto kept = second.OrderBy("title", "asc", load, place, still);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(ids(**kept), "abc");
  EXPECT_EQ(asked, twice) << "a settled placement was not kept";
}

}  // namespace
}  // namespace kavrin::handler
