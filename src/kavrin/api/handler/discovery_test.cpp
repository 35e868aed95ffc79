// Search, the watchlist, continue-watching removal, ratings and the online subtitle routes over
// loopback HTTP on a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "base/url.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/people.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/subtitles/provider.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::handler {
namespace {

using namespace std::chrono_literals;
namespace prov = subtitles::provider;

// A subtitle source in the process: answers set by the test, every search counted.
class ScriptedProvider : public prov::Provider {
 public:
  std::pair<bool, std::string> Available() const override { return {true, ""}; }
  // The result asked for is ignored: whichever one is chosen, the answer is the same one-cue SRT
  // text, or download_error while a test has that set. A test that cares which result was fetched
  // therefore checks the reply of the route, not the text.
  base::Result<prov::Fetched> Download(const base::Context&, const prov::Result&) override {
    std::lock_guard l(mu);
    if (download_error) return std::unexpected(*download_error);
    return prov::Fetched{.data = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n", .format = "srt"};
  }
  std::string ID() const override { return "scripted"; }
  std::string Name() const override { return "Scripted"; }
  // The query is recorded before the scripted results are returned whole, without filtering by
  // language or title. A search answered from the service's cache does not get here, so the length
  // of queries tells a cached answer from a fresh one.
  base::Result<std::vector<prov::Result>> Search(const base::Context&,
                                                 const prov::Query& q) override {
    std::lock_guard l(mu);
    queries.push_back(q);
    return results;
  }
  prov::Caps Supports() const override { return {.title = true}; }

  // Download and Search hold this while they touch the fields below, since they are called from
  // the server's side while the test owns the object too.
  std::mutex mu;
  std::vector<prov::Result> results;
  // While set, every download fails with this error; a test must reset it before a download can
  // succeed again.
  std::optional<base::Error> download_error;
  std::vector<prov::Query> queries;
};

// Fixture that puts a subtitle service with one scripted provider on top of the store, settings
// and server members it inherits from HubTest. The helpers build catalogue rows directly in the
// store, and Do then reads them back through the HTTP routes.
class DiscoveryTest : public hubtest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before settings_ and store_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    settings::Settings doc = settings_->Current();
    // The tests' requests arrive over loopback, which this range covers.
    doc.server.trusted_networks = "127.0.0.0/8";
    doc.subtitles.pre_extract = false;
    // No language is configured, and OnlineSubtitleSearchAndDownload expects a search that names
    // none to be answered with 400.
    doc.subtitles.languages = {};
    auto updated = settings_->Update(Ctx(), doc);
    ASSERT_TRUE(updated) << updated.error().Message();
    auto subs = subtitles::Service::New((key_dir_ / "subs").string(),
                                        {store_->files, store_->derived}, nullptr, settings_.get());
    ASSERT_TRUE(subs) << subs.error().Message();
    subs_ = std::move(*subs);
    // Shared between the registry and the fixture, so a test can still change the answers and
    // count the queries after the service has taken the registry.
    provider_ = std::make_shared<ScriptedProvider>();
    subs_->SetProviders(
        std::make_shared<prov::Registry>(std::vector<std::shared_ptr<prov::Provider>>{provider_}));
    // The settings show the subtitle service's providers.
    AdminDeps admin = Admin();
    // The admin routes and the subtitle routes both get a raw pointer to the one service, while
    // subs_ keeps ownership. That is why TearDown must stop the server before it resets subs_.
    admin.subtitles = subs_.get();
    Serve({AdminRoutes(std::move(admin)), HomeRoutes(HomeScreen()),
           OnlineSubtitleRoutes(
               {.files = store_->files, .subtitles = subs_.get(), .settings = settings_.get()})},
          false);
    // Requests sent without a profile header act as this profile: the watchlist tests look up the
    // rows such requests wrote under this id.
    user_ = *store_->profiles.DefaultUserID(Ctx());
  }

  // The hub goes before the subtitle service it uses, and that before the store.
  void TearDown() override {
    // gtest runs TearDown even when SetUp was skipped or failed part way, so server_ and subs_ may
    // be null here. The thread is joined before server_ is destroyed, so it cannot still be using
    // it.
    if (server_) {
      server_->Close();
      if (thread_.joinable()) thread_.join();
    }
    server_.reset();
    hub_.reset();
    if (subs_) subs_->Close();
    subs_.reset();
    HubTest::TearDown();
  }

  // Takes a path that starts with a slash and puts the API prefix before it. With an empty profile
  // id the header is left out altogether rather than sent empty, and the default profile acts.
  hubtest::Reply Do(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& as = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!as.empty()) headers.emplace_back("X-Kavrin-User", as);
    return HubTest::Do(method, "/kavrin/v1" + path, body, headers);
  }

  // A column name can't be a bound parameter, so it is spliced into the statement and must be a
  // literal from the test, here movie_id or episode_id. The counter keeps keys and paths distinct:
  // the second file of a test gets the key k2 and the path /m/2.mkv.
  std::string AddFile(const std::string& library, const std::string& column, const std::string& id,
                      const std::string& kind = "movie") {
    int n = ++files_;
    return Scalar("insert into media_files (file_key, library_id, library_name, path, kind, " +
                      column + ") values ($1, $2, 'Lib', $3, $4, $5) returning id::text",
                  {"k" + std::to_string(n), library, "/m/" + std::to_string(n) + ".mkv", kind, id});
  }

  // A film with a live file in the library; its file id in file_of_.
  std::string Film(const std::string& title, const std::string& library) {
    store::Movie m;
    // A fresh number for each title, so that films made with the same title, year and genre still
    // differ in their tmdb id.
    m.tmdb_id = ++tmdb_;
    m.title = m.sort_title = title;
    m.agent = "tmdb";
    m.year = 2000;
    m.genres = {"Drama"};
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    // The ASSERT macros return without a value and so can't be used in a function that returns a
    // string; the helpers report with EXPECT instead.
    EXPECT_TRUE(id) << id.error().Message();
    // An empty library gives a film without a file, which the people search uses for a title no
    // library holds. A second file added later through AddFile is not recorded in file_of_.
    if (!library.empty()) file_of_[*id] = AddFile(library, "movie_id", *id);
    return *id;
  }

  // A series of the source with one episode of that title, its file in the library.
  std::string Series(const std::string& title, const std::string& source,
                     const std::string& library, const std::string& episode = "Pilot") {
    store::Show s;
    s.source = source;
    // A series from another source, such as the folder one in WatchlistPage, keeps no tmdb id.
    if (source == "tmdb") s.tmdb_id = ++tmdb_;
    s.source_key = title;
    s.title = s.sort_title = title;
    auto id = store_->titles.UpsertShow(Ctx(), s);
    EXPECT_TRUE(id) << id.error().Message();
    // Writes the source straight to the row, so the row holds it whatever the upsert stored. The
    // statement returns the id because Scalar reads a value back.
    Scalar("update shows set source = $1 where id = $2 returning id::text", {source, *id});
    auto season = store_->titles.UpsertSeason(Ctx(), {.show_id = *id, .season_number = 1});
    EXPECT_TRUE(season) << season.error().Message();
    // The numbers are fixed at season 1, episode 2, which is where the S01E02 expected by the
    // search test comes from. A second episode of the same series can't be made with this helper.
    store::Episode e{.show_id = *id,
                     .season_id = *season,
                     .season_number = 1,
                     .episode_number = 2,
                     .title = episode,
                     .source_key = title + "e"};
    auto ep = store_->titles.UpsertEpisode(Ctx(), e);
    EXPECT_TRUE(ep) << ep.error().Message();
    // AddFile fills a single title column, here episode_id, so the show is set on the new file in
    // a second step. The inner call runs first and supplies the id being updated.
    Scalar("update media_files set show_id = $1 where id = $2 returning id::text",
           {*id, AddFile(library, "episode_id", *ep, "episode")});
    return *id;
  }

  // The id of a film that no longer exists, and of its file.
  std::pair<std::string, std::string> Gone() {
    // Both names are built before Film raises the counter, so they agree: with tmdb_ at 1, film
    // and library are both called Gone 1 and the film gets the tmdb id 2.
    std::string film =
        Film("Gone " + std::to_string(tmdb_), Library("Gone " + std::to_string(tmdb_)));
    std::string file = file_of_[film];
    // The file goes before the film, as its row names the film in movie_id. What is left are two
    // ids of the right form that match nothing, so a 404 for them comes from the lookup and not
    // from a malformed id.
    EXPECT_TRUE(GetPool().Exec(Ctx(), "delete from media_files where id = $1", {file}));
    EXPECT_TRUE(GetPool().Exec(Ctx(), "delete from movies where id = $1", {film}));
    return {film, file};
  }

  // Keeps the order of the items, so comparing with a vector checks the ranking as well as which
  // titles are there.
  std::vector<std::string> Titles(const nlohmann::json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["title"].get<std::string>());
    return out;
  }

  std::unique_ptr<subtitles::Service> subs_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::string user_;
  // From film id to the id of the file Film made for it; films made without a library have no
  // entry.
  std::map<std::string, std::string> file_of_;
  int files_ = 0;
  // Shared by films and series, so a film and a series of one test don't get the same tmdb id.
  // gtest builds a new fixture for each test, so both counters start at zero again.
  int64_t tmdb_ = 0;
};

TEST_P(DiscoveryTest, SettingsShowTheSubtitleProviders) {
  auto r = Do("GET", "/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  // SetUp installs a registry with one provider after creating the service, and exactly that one
  // must show here.
  auto providers = r.Json()["environment"]["subtitle_providers"];
  ASSERT_EQ(providers.size(), 1u) << providers.dump();
  EXPECT_EQ(providers[0]["id"], "scripted");
  EXPECT_EQ(providers[0]["name"], "Scripted");
  EXPECT_EQ(providers[0]["available"], true);
}

TEST_P(DiscoveryTest, SearchGroupsHitsByEnabledLibrary) {
  // No q, an empty q and one of two spaces all come down to an empty text, which is answered with
  // empty lists and status 200, not with an error.
  for (const char* q : {"", "?q=", "?q=%20%20"}) {
    auto r = Do("GET", std::string("/search") + q);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json(), nlohmann::json::parse(R"({"query":"","sections":[],"people":[]})")) << q;
  }

  std::string films = Library("Films");
  std::string more = Library("More films");
  std::string off = Library("Hidden films");
  std::string shows = Library("Shows", "shows");
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update libraries set enabled = false where id = $1", {off}));
  // For the text "star", the first film is equal to it; Starman (7 characters) and Star Wars (9)
  // start with it; Dark Star and Lone Star match on their second word. The last two are equally
  // long and expected in alphabetical order, though Lone Star is inserted first.
  Film("Star Wars", films);
  Film("Star", films);
  Film("Lone Star", films);
  Film("Starman", films);
  // Held by two libraries through the extra file below, so it has to appear in the sections of
  // both.
  std::string twice = Film("Dark Star", films);
  AddFile(more, "movie_id", twice);
  // Would match, but its library is disabled: a fourth section in the reply would mean that it
  // leaked through.
  Film("Star Hidden", off);
  // The series title doesn't match; only its episode does, so the episode must be listed without
  // its series.
  Series("Space", "tmdb", shows, "Star Night");
  Series("Stargate", "tmdb", shows, "Other");

  auto r = Do("GET", "/search?q=%20star%20");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["query"], "star");
  // The order expected is Films, Shows, More films, although More films was created before Shows.
  // It agrees with the best hit of each: an equal title, then one that starts with the text, then
  // one with a later word that does.
  ASSERT_EQ(j["sections"].size(), 3u) << r.body;
  EXPECT_EQ(j["sections"][0]["library_id"], films);
  EXPECT_EQ(j["sections"][0]["name"], "Films");
  EXPECT_EQ(j["sections"][0]["kind"], "movies");
  // Equal, then starts with (shorter first), then a word starting with it.
  EXPECT_EQ(Titles(j["sections"][0]["items"]),
            (std::vector<std::string>{"Star", "Starman", "Star Wars", "Dark Star", "Lone Star"}));
  // Series before episodes; the episode names its show, season and number.
  EXPECT_EQ(j["sections"][1]["library_id"], shows);
  auto items = j["sections"][1]["items"];
  ASSERT_EQ(Titles(items), (std::vector<std::string>{"Stargate", "Star Night"}));
  EXPECT_EQ(items[1]["kind"], "episode");
  EXPECT_EQ(items[1]["subtitle"], "Space · S01E02");
  EXPECT_EQ(items[1]["season_number"], 1);
  // The section already carries the library id, and neither that nor a rank may appear on the item
  // itself.
  EXPECT_FALSE(items[1].contains("library_id"));
  EXPECT_FALSE(items[1].contains("rank"));
  // The film held by two libraries is in each.
  EXPECT_EQ(Titles(j["sections"][2]["items"]), (std::vector<std::string>{"Dark Star"}));
  EXPECT_EQ(j["people"], nlohmann::json::array());
}

TEST_P(DiscoveryTest, SearchFindsThePeopleOfLibraryTitles) {
  std::string films = Library("Films");
  std::string matrix = Film("The Matrix", films);
  std::string speed = Film("Speed", films);
  std::string away = Film("Away", "");  // no file in any library
  for (const auto& [id, name] :
       std::vector<std::pair<std::string, std::string>>{{matrix, "Keanu Reeves"},
                                                        {speed, "Keanu Reeves"},
                                                        {speed, "Sandra Bullock"},
                                                        {away, "Keanu Charles"},
                                                        {matrix, "Carrie-Anne Moss"},
                                                        {speed, "Zoë Saldaña"}}) {
    // ReplaceTitleCredits writes the whole list of a title, so the present credits are read first
    // and the new name is appended. Writing just the new name would drop Keanu Reeves from Speed
    // as soon as Sandra Bullock is added.
    auto list = store::TitleCredits(Ctx(), GetPool(), "movie", id);
    ASSERT_TRUE(list);
    list->push_back({name, "Acting", ""});
    ASSERT_TRUE(store::ReplaceTitleCredits(Ctx(), GetPool(), "movie", id, *list));
  }
  // The titles field counts library titles: The Matrix and Speed make 2 for Keanu Reeves. Keanu
  // Charles is credited on Away alone, which has no file, so KEANU must not find him. The text is
  // matched as one run, so the reversed "reeves keanu" finds nobody, and an encoded percent sign
  // is an ordinary character, not a wildcard.
  struct Case {
    std::string q;
    nlohmann::json people;
  } cases[] = {
      {"keanu%20reeves", R"([{"id":"name:keanu reeves","name":"Keanu Reeves","titles":2}])"_json},
      {"KEANU", R"([{"id":"name:keanu reeves","name":"Keanu Reeves","titles":2}])"_json},
      {"moss", R"([{"id":"name:carrie-anne moss","name":"Carrie-Anne Moss","titles":1}])"_json},
      {"reeves%20keanu", nlohmann::json::array()},
      // Folded as ILIKE folds, through the names' index and, under three characters, without.
      {"SALDA%C3%91A", R"([{"id":"name:zoë saldaña","name":"Zoë Saldaña","titles":1}])"_json},
      {"%C3%AB%20s", R"([{"id":"name:zoë saldaña","name":"Zoë Saldaña","titles":1}])"_json},
      {"OS", R"([{"id":"name:carrie-anne moss","name":"Carrie-Anne Moss","titles":1}])"_json},
      {"ann", R"([{"id":"name:carrie-anne moss","name":"Carrie-Anne Moss","titles":1}])"_json},
      {"%25", nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    auto r = Do("GET", "/search?q=" + c.q);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["people"], c.people) << c.q;
  }
}

TEST_P(DiscoveryTest, SearchMatchesPatternCharactersLiterallyAndCapsSections) {
  std::string films = Library("Films");
  // The titles come in pairs that an unescaped LIKE pattern would confuse: "100%" would also take
  // 1000 Days, "a_b" would also take axb, and a lone percent sign would take all four.
  Film("100% Love", films);
  Film("1000 Days", films);
  Film("a_b", films);
  Film("axb", films);
  struct Case {
    std::string q;
    std::vector<std::string> titles;
  } cases[] = {{"100%25", {"100% Love"}}, {"a_b", {"a_b"}}, {"%25", {"100% Love"}}};
  for (const auto& c : cases) {
    auto j = Do("GET", "/search?q=" + c.q).Json();
    ASSERT_EQ(j["sections"].size(), 1u) << c.q << j.dump();
    EXPECT_EQ(Titles(j["sections"][0]["items"]), c.titles) << c.q;
  }

  std::string many = Library("Many");
  // Makes 30 films, Many 100 to Many 129, all matching, of which the section may show 24.
  for (int i = 0; i < 30; ++i) Film("Many " + std::to_string(100 + i), many);
  auto j = Do("GET", "/search?q=many").Json();
  ASSERT_EQ(j["sections"].size(), 1u);
  EXPECT_EQ(j["sections"][0]["items"].size(), 24u);
}

// Texts of three characters and more are looked up in the title index, shorter ones read every
// title: both find what ILIKE finds, whatever the case, accents or punctuation, and the index
// follows renames and new titles.
TEST_P(DiscoveryTest, SearchFindsTheSameTitlesThroughTheTitleIndex) {
  std::string films = Library("Films");
  std::string shows = Library("Shows", "shows");
  Film("Amélie", films);
  Film("ÉCOLE des Femmes", films);
  Film("Straße", films);
  Film("Ocean's Eleven", films);
  Film("Se7en", films);
  Film("M*A*S*H", films);
  Film("Say \"Yes\"", films);
  std::string renamed = Film("Heat", films);
  std::string foreign = Film("Spirited Away", films);
  Series("Ωmega Station", "tmdb", shows, "Fire and Ice");
  // Renamed by plain SQL, past the store's own methods, so the index has to follow the row itself.
  // Afterwards "heat" must find nothing and "cold" must find the film.
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "update movies set title = 'Cold', sort_title = 'Cold' "
                             "where id = $1",
                             {renamed}));
  // A hit on the original title is listed under the film's ordinary title, so "chihiro" is
  // expected to give Spirited Away.
  ASSERT_TRUE(GetPool().Exec(
      Ctx(), "update movies set original_title = 'Sen to Chihiro' where id = $1", {foreign}));
  Film("Later Amélie", films);
  struct Case {
    std::string q;
    std::vector<std::string> titles;
  } cases[] = {
      {"amélie", {"Amélie", "Later Amélie"}},
      {"AMÉLIE", {"Amélie", "Later Amélie"}},
      {"amelie", {}},  // accents are letters of their own, as ILIKE reads them
      {"école", {"ÉCOLE des Femmes"}},
      {"des fem", {"ÉCOLE des Femmes"}},
      {"STRAßE", {"Straße"}},
      {"ocean's", {"Ocean's Eleven"}},
      {"n's e", {"Ocean's Eleven"}},
      {"m*a*s", {"M*A*S*H"}},
      {"\"yes\"", {"Say \"Yes\""}},
      {"y \"", {"Say \"Yes\""}},
      {"chihiro", {"Spirited Away"}},
      {"heat", {}},
      {"cold", {"Cold"}},
      {"ωmega", {"Ωmega Station"}},
      {"ice", {"Fire and Ice"}},
      // Under three characters: no trigram to look up.
      {"e7", {"Se7en"}},
      {"é", {"ÉCOLE des Femmes", "Amélie", "Later Amélie"}},
      {"ΩM", {"Ωmega Station"}},
      {"'s", {"Ocean's Eleven"}},
  };
  for (const Case& c : cases) {
    // The texts contain quotes, asterisks, spaces and letters outside ASCII, so they must be
    // escaped to survive in a URL.
    auto r = Do("GET", "/search?q=" + base::url::QueryEscape(c.q));
    ASSERT_EQ(r.status, 200) << c.q << " " << r.body;
    std::vector<std::string> got;
    // Kept in a variable because the loop below refers into it: looping straight over a member of
    // the temporary that Json returns would leave a dangling reference.
    const nlohmann::json j = r.Json();
    for (const auto& s : j["sections"]) {
      // Titles of all sections go into one list in reply order, so a case need not name the
      // library, and an empty list means no hit anywhere.
      for (const auto& t : Titles(s["items"])) got.push_back(t);
    }
    EXPECT_EQ(got, c.titles) << c.q;
  }
}

TEST_P(DiscoveryTest, WatchlistAndContinueWatching) {
  std::string films = Library("Films");
  std::string film = Film("Alpha", films);
  const std::string gone = Gone().first;
  // The kind is checked before the id, so even "x" gets the 400 about kinds. The id is then looked
  // up under the kind named, which is why a film's id sent as a show is not found. Adding
  // something that doesn't exist is a 404, while removing it succeeds with 204.
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  } cases[] = {
      {"PUT", "/watchlist/season/x", 400, "bad request: only movies and shows can be watchlisted"},
      {"DELETE", "/watchlist/episode/x", 400,
       "bad request: only movies and shows can be watchlisted"},
      {"PUT", "/continue-watching/season/x", 400,
       "bad request: only movies and shows can be removed from Continue Watching"},
      {"PUT", "/watchlist/movie/" + gone, 404, "not found"},
      {"PUT", "/watchlist/show/" + film, 404, "not found"},
      {"PUT", "/continue-watching/movie/" + gone, 404, "not found"},
      {"DELETE", "/watchlist/movie/" + gone, 204, ""},
      {"DELETE", "/continue-watching/movie/" + gone, 204, ""},
      // An id that is no catalogue id at all is simply not listed.
      {"PUT", "/watchlist/movie/999999", 404, "not found"},
      {"DELETE", "/watchlist/movie/999999", 204, ""},
      {"PUT", "/continue-watching/movie/999999", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // The 204 cases carry no message, and their replies are not parsed as JSON.
    if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["error"]["message"], c.message) << c.path;
    }
  }

  ASSERT_EQ(Do("PUT", "/watchlist/movie/" + film).status, 204);
  const std::string added_sql =
      "select cast(added_at as text) from watchlist where user_id = $1 and item_id = $2";
  std::string first = Scalar(added_sql, {user_, film});
  // Moved two days back so that a second PUT which wrote the time anew would be noticed; straight
  // after the first one the difference could be too small to see.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update watchlist set added_at = $1", {base::Now() - 48h}));
  first = Scalar(added_sql, {user_, film});
  // Adding a listed film again succeeds but neither moves its date nor makes a second row.
  ASSERT_EQ(Do("PUT", "/watchlist/movie/" + film).status, 204);
  EXPECT_EQ(Scalar(added_sql, {user_, film}), first);
  EXPECT_EQ(Scalar("select cast(count(*) as text) from watchlist"), "1");
  ASSERT_EQ(Do("DELETE", "/watchlist/movie/" + film).status, 204);
  EXPECT_EQ(Scalar("select cast(count(*) as text) from watchlist"), "0");

  const std::string hidden_sql =
      "select cast(hidden_at as text) from continue_hidden where user_id = $1 and item_id = $2";
  ASSERT_EQ(Do("PUT", "/continue-watching/movie/" + film).status, 204);
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update continue_hidden set hidden_at = $1", {base::Now() - 48h}));
  std::string old = Scalar(hidden_sql, {user_, film});
  // Unlike the watchlist, a repeated PUT here must renew the time, so the value has to differ from
  // the backdated one.
  ASSERT_EQ(Do("PUT", "/continue-watching/movie/" + film).status, 204);
  EXPECT_NE(Scalar(hidden_sql, {user_, film}), old);
  ASSERT_EQ(Do("DELETE", "/continue-watching/movie/" + film).status, 204);
  EXPECT_EQ(Scalar("select cast(count(*) as text) from continue_hidden"), "0");
}

TEST_P(DiscoveryTest, WatchlistPage) {
  std::string films = Library("Films");
  std::string second = Library("Second films");
  std::string shows = Library("Shows", "shows");
  std::string videos = Library("Home videos", "videos");
  std::string a = Film("Alpha", films);
  std::string b = Film("Beta", second);
  std::string retired = Film("Gone", films);
  // The file row stays but is marked retired, which must hide the film from the page even though
  // its watchlist entry remains.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set retired_at = $1 where movie_id = $2",
                             {base::Now(), retired}));
  std::string deleted = Film("Deleted", films);
  std::string show = Series("Space", "tmdb", shows);
  // A folder series in a videos library can be put on the watchlist, as the 204 below shows, yet
  // gets no row on the page.
  std::string folder = Series("Camping", "folder", videos);
  for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{{"movie", a},
                                                                                 {"show", show},
                                                                                 {"show", folder},
                                                                                 {"movie", retired},
                                                                                 {"movie", deleted},
                                                                                 {"movie", b}}) {
    ASSERT_EQ(Do("PUT", "/watchlist/" + kind + "/" + id).status, 204) << id;
  }
  // Deleted only after it was listed, since a PUT for a film that no longer exists is refused with
  // 404. The page must cope with the entry left behind.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from media_files where movie_id = $1", {deleted}));
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from movies where id = $1", {deleted}));

  auto r = Do("GET", "/watchlist");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // Of the six entries, the retired film, the deleted film and the folder series drop out. Beta
  // and Alpha share one row and Space has the other. Alpha was added first and Beta last, so
  // newest first puts Beta ahead.
  ASSERT_EQ(j["rows"].size(), 2u) << r.body;
  EXPECT_FALSE(j.contains("spotlight"));
  EXPECT_FALSE(j.contains("browse"));
  EXPECT_EQ(j["rows"][0]["id"], "library-" + films);
  EXPECT_EQ(j["rows"][0]["title"], "Films");
  // Newest first, both film libraries in the first one's row.
  EXPECT_EQ(Titles(j["rows"][0]["items"]), (std::vector<std::string>{"Beta", "Alpha"}));
  EXPECT_EQ(j["rows"][0]["items"][0]["watchlisted"], true);
  EXPECT_EQ(j["rows"][1]["id"], "library-" + shows);
  EXPECT_EQ(Titles(j["rows"][1]["items"]), (std::vector<std::string>{"Space"}));

  // With a kind the reply is a flat list of items, not rows.
  auto one = Do("GET", "/watchlist?kind=shows");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Titles(one.Json()["items"]), (std::vector<std::string>{"Space"}));
  // A known kind with nothing listed is an empty list with 200, whereas videos and the singular
  // movie are refused as unknown.
  auto none = Do("GET", "/watchlist?kind=youtube");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.Json(), nlohmann::json::parse(R"({"items":[]})"));
  for (const char* kind : {"videos", "movie"}) {
    auto bad = Do("GET", std::string("/watchlist?kind=") + kind);
    EXPECT_EQ(bad.status, 400) << kind;
    EXPECT_EQ(bad.Json()["error"]["message"],
              std::string("bad request: unknown kind \"") + kind + "\"");
  }
}

TEST_P(DiscoveryTest, Ratings) {
  std::string film = Film("Alpha", Library("Films"));
  std::string path = "/movies/" + film + "/rating";
  // A film without a rating reads as 0, not as 404.
  auto unrated = Do("GET", path);
  ASSERT_EQ(unrated.status, 200) << unrated.body;
  EXPECT_EQ(unrated.Json(), nlohmann::json::parse(R"({"value":0})"));
  // Zero can be read but not written: clearing a rating goes through DELETE. A number in quotes, a
  // fraction, an absent value and a body that isn't JSON all get the same plain-text refusal.
  for (const char* body : {R"({"value":0})", R"({"value":3})", R"({"value":"2"})",
                           R"({"value":1.5})", R"({})", "nope"}) {
    auto r = Do("PUT", path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "value must be 2, 1 or -1\n") << body;
  }
  // Each value is written over the one before and read back by a separate request, so the reply to
  // the PUT alone doesn't have to be believed.
  for (int v : {2, -1, 1}) {
    auto r = Do("PUT", path, nlohmann::json{{"value", v}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["value"], v);
    EXPECT_EQ(Do("GET", path).Json()["value"], v);
  }
  auto cleared = Do("DELETE", path);
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.Json(), nlohmann::json::parse(R"({"value":0})"));
  EXPECT_EQ(Do("GET", path).Json()["value"], 0);
}

TEST_P(DiscoveryTest, OnlineSubtitleSearchAndDownload) {
  std::string film = Film("Alpha", Library("Films"));
  std::string file = file_of_[film];
  provider_->results = {{.provider = "scripted", .ref = "r1", .language = "en", .downloads = 3},
                        {.provider = "scripted", .ref = "r2", .language = "en", .downloads = 9}};

  auto none = Do("GET", "/files/" + file + "/subtitle-search");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(none.Json()["error"]["message"], "pick at least one language");
  const std::string gone = Gone().second;
  EXPECT_EQ(Do("GET", "/files/" + gone + "/subtitle-search?languages=en").status, 404);

  // EN and en fold into one language and off is dropped, leaving a single group and a single query
  // to the provider.
  auto first = Do("GET", "/files/" + file + "/subtitle-search?languages=EN,en,off");
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = first.Json();
  ASSERT_EQ(j["groups"].size(), 1u) << first.body;
  EXPECT_EQ(j["groups"][0]["language"], "en");
  EXPECT_EQ(j["groups"][0]["cached"], false);
  EXPECT_EQ(j["groups"][0]["results"].size(), 2u);
  EXPECT_EQ(j["saved"], nlohmann::json::array());
  EXPECT_EQ(j["providers"][0]["id"], "scripted");
  ASSERT_EQ(provider_->queries.size(), 1u);

  // Only refresh=1 asks the provider again; refresh=true is treated like no refresh and answered
  // from the cache.
  struct Case {
    std::string refresh;
    bool asks;
  } cases[] = {{"", false}, {"&refresh=true", false}, {"&refresh=1", true}};
  for (const auto& c : cases) {
    size_t before = provider_->queries.size();
    auto r = Do("GET", "/files/" + file + "/subtitle-search?languages=en" + c.refresh);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(provider_->queries.size(), before + (c.asks ? 1 : 0)) << c.refresh;
    EXPECT_EQ(r.Json()["groups"][0]["cached"], !c.asks) << c.refresh;
  }

  std::string fetch = "/files/" + file + "/external-subtitles";
  // One body has no ref, one is not an object and one has an empty language; all three are refused
  // before any download.
  for (const char* body : {R"({"provider":"scripted","language":"en"})", "[]",
                           R"({"provider":"scripted","language":"","ref":"r1"})"}) {
    auto r = Do("POST", fetch, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Json()["error"]["message"], "bad request") << body;
  }
  // A download is picked by ref out of the cached search results, so a ref that isn't among them
  // is a 409 asking for a new search, while a provider that doesn't exist is a 400.
  struct Refused {
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {R"({"provider":"scripted","language":"en","ref":"nope"})", 409,
       "that result is no longer cached, search again"},
      {R"({"provider":"other","language":"en","ref":"r1"})", 400, "unknown subtitle provider"},
  };
  for (const auto& c : refused) {
    auto r = Do("POST", fetch, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(r.Json()["error"]["message"], c.message);
  }
  EXPECT_EQ(Do("POST", "/files/" + gone + "/external-subtitles",
               R"({"provider":"scripted","language":"en","ref":"r1"})")
                .status,
            404);

  auto got = Do("POST", fetch, R"({"provider":"scripted","language":"en","ref":"r2"})");
  ASSERT_EQ(got.status, 201) << got.body;
  std::string sid = got.Json()["id"];
  EXPECT_EQ(got.Json()["ref"], "r2");
  // The groups may come from the cache, but the saved list has to include the subtitle fetched a
  // moment ago.
  auto listed = Do("GET", "/files/" + file + "/subtitle-search?languages=en").Json();
  ASSERT_EQ(listed["saved"].size(), 1u);
  EXPECT_EQ(listed["saved"][0]["id"], sid);

  ASSERT_EQ(Do("DELETE", fetch + "/" + sid).status, 204);
  // A second removal is a 404 in plain text, unlike the 204 that the watchlist gives for something
  // not there.
  auto again = Do("DELETE", fetch + "/" + sid);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "no such subtitle\n");
}

TEST_P(DiscoveryTest, OnlineSubtitleQuotaLocalAndAdmin) {
  std::string film = Film("Alpha", Library("Films"));
  std::string file = file_of_[film];
  provider_->results = {{.provider = "scripted", .ref = "r1", .language = "en"}};
  // This search puts r1 in the cache. Without it the downloads below would stop at the 409 for an
  // uncached result and the provider's quota error would not be reached.
  ASSERT_EQ(Do("GET", "/files/" + file + "/subtitle-search?languages=en").status, 200);
  std::string fetch = "/files/" + file + "/external-subtitles";
  const std::string body = R"({"provider":"scripted","language":"en","ref":"r1"})";

  auto reset = base::ParseRFC3339("2030-01-02T03:04:05Z");
  ASSERT_TRUE(reset);
  // With a reset time the message is built from it and the time is also given as a field. A
  // message from the provider is passed on as it is, and with neither a default text is used.
  struct Case {
    prov::QuotaError quota;
    std::string want;
  } cases[] = {
      {{.reset = *reset},
       R"({"error":{"message":"the download limit resets at 2030-01-02T03:04:05Z",)"
       R"("code":"quota","reset":"2030-01-02T03:04:05Z"}})"},
      {{.message = "come back tomorrow"},
       R"({"error":{"message":"come back tomorrow","code":"quota"}})"},
      {{},
       R"({"error":{"message":"subtitles: the provider's download limit is used up",)"
       R"("code":"quota"}})"},
  };
  for (const auto& c : cases) {
    provider_->download_error = prov::MakeQuotaError(c.quota);
    auto r = Do("POST", fetch, body);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.body, c.want + "\n");
  }
  provider_->download_error.reset();
  // None of the refused downloads may have left a row behind.
  EXPECT_EQ(Scalar("select cast(count(*) as text) from external_subtitles"), "0");

  // A subtitle found beside the media is never removed.
  auto local = store_->media_records.AddExternalSubtitle(
      Ctx(), {.file_id = file, .provider = "local", .ref = "Alpha.en.srt", .language = "en"});
  ASSERT_TRUE(local) << local.error().Message();
  // The reply is the same as for an id that doesn't exist, and the count below confirms that the
  // row is still there.
  auto r = Do("DELETE", fetch + "/" + local->id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such subtitle\n");
  EXPECT_EQ(Scalar("select cast(count(*) as text) from external_subtitles"), "1");

  // Every route is for administrators.
  auto member = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(member);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/subtitle-providers"},
           {"GET", "/files/" + file + "/subtitle-search?languages=en"},
           {"POST", fetch},
           {"DELETE", fetch + "/" + local->id}}) {
    // The POST carries a body that is valid for an administrator, so the 403 can't be put down to
    // a bad request.
    EXPECT_EQ(Do(method, path, method == "POST" ? body : "", *member).status, 403) << path;
  }
  // The default profile gets through on the same route, which shows that the refusals above depend
  // on the profile.
  auto providers = Do("GET", "/subtitle-providers");
  ASSERT_EQ(providers.status, 200) << providers.body;
  ASSERT_EQ(providers.Json()["items"].size(), 1u);
  EXPECT_EQ(providers.Json()["items"][0]["name"], "Scripted");
  EXPECT_EQ(providers.Json()["items"][0]["available"], true);
}

// Parameterized tests run only once their fixture is instantiated, so a new fixture in this style
// needs such a line too.
KAVRIN_STORE_ENGINES(DiscoveryTest);

}  // namespace
}  // namespace kavrin::handler
