// Item management over loopback on both engines: the management view, edits, refresh and
// revert, matching, rescans, analysis requests, markers, saved subtitle files and audio labels.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/tmdb/testing.h"
#include "kavrin/localworker/worker/testing.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/metadata/registry.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::handler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Details answer for film 949, the id that Film() gives by default, so a refresh or revert of such
// a film finds it. The title differs from the edits the tests make, which shows whether a value
// was fetched or typed in.
constexpr const char* kHeat = R"({"id": 949, "title": "Heat", "release_date": "1995-12-15",
  "runtime": 170, "overview": "From the film database.", "genres": [{"id": 80, "name": "Crime"}]})";
// Search answer with one hit. Its id 949 leads on to kHeat when a test then matches by that id.
constexpr const char* kHeatSearch = R"({"results": [
  {"id": 949, "title": "Heat", "original_title": "Heat", "release_date": "1995-12-15"}]})";

// What is kept of a response after the connection is done with. When the request itself fails, Do
// returns the default with status 0, so a status check that follows fails too.
struct ItemReply {
  int status = 0;
  base::http::Header header;
  std::string body;
  // Exceptions are turned off: a body that is not JSON gives a discarded value, which a test can
  // check with is_discarded, instead of ending the test with a throw.
  json Json() const { return json::parse(body, nullptr, false); }
  // Reads error.message from the JSON envelope and gives "" when the object has no such member.
  // The body must be an object, as value() throws on anything else; the subtitle file and audio
  // routes answer errors in plain text, so their tests compare body instead.
  std::string Message() const { return Json().value("/error/message"_json_pointer, ""); }
};

// The job service's on-demand requests as the routes make them; a kind may be set to fail.
class RecordedJobs : public JobRequests {
 public:
  // The routes call this from the server's side while the test reads from its own thread, so all
  // access to the two containers goes through mu_.
  base::Status Request(const base::Context&, std::string_view kind,
                       const std::vector<std::string>& targets) override {
    std::lock_guard lock(mu_);
    // A failing kind returns before the push, so a refused request does not show up in Asked().
    // The error is copied and stays in the map, so the kind keeps failing on later requests.
    if (auto it = failing_.find(std::string(kind)); it != failing_.end()) {
      return std::unexpected(it->second);
    }
    asked_.push_back({std::string(kind), targets});
    return base::Ok();
  }
  // Setting the same kind again replaces its error. Nothing clears an entry; it lasts until the
  // recorder goes with its test.
  void Fail(const std::string& kind, base::Error err) {
    std::lock_guard lock(mu_);
    failing_.insert_or_assign(kind, std::move(err));
  }
  // Hands over the requests in the order they were made and leaves the list empty, so each check
  // sees only what was asked since the previous call. A test that skips a check carries those
  // requests into the next one.
  std::vector<std::pair<std::string, std::vector<std::string>>> Asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

 private:
  // Guards both containers below.
  std::mutex mu_;
  std::map<std::string, base::Error> failing_;
  std::vector<std::pair<std::string, std::vector<std::string>>> asked_;
};

// Runs the real item routes on a real HTTP server bound to loopback, over the store of the engine
// under test. Only the edges are replaced: the film database by tmdb_, the job service by jobs_
// and the scan trigger by a counter. Tests arrange data through the store, act through Do, and
// check both the reply and the stored rows.
class ItemTest : public store::testing::EngineTest, protected worker::testing::FleetWorker {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside a called function only returns from that function. Without
    // this check the set-up would go on to use a pool that may not be there; the same holds for
    // the folder check below.
    if (IsSkipped() || HasFatalFailure()) return;
    OpenWorkerFolder("kavrin-items");
    if (HasFatalFailure()) return;
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    store_->SetSecretKeyFile((dir_ / store::kSecretKeyFileName).string());
    settings_ = std::make_unique<settings::Service>(&store_->settings, settings::Defaults(6h));
    ASSERT_TRUE(settings_->Load(Ctx()));
    settings::Settings doc = settings_->Current();
    doc.server.trusted_networks = "127.0.0.0/8";
    ASSERT_TRUE(settings_->Update(Ctx(), doc));
    // Both callbacks read atomics when they are called rather than fixing a value here, so a test
    // can take the key away or switch to local files between two requests without building the
    // registry again.
    agents_ = metadata::NewRegistry(
        {.own_key = [this] { return key_available_.load() ? std::string("k") : std::string(); },
         .selected = [this] { return std::string(local_chosen_ ? "local" : "kavrin-own"); }},
        tmdb_.Url());
    // Holds plain pointers to agents_ and tasks_, so both must outlive it; they are declared
    // earlier in the class and TearDown resets the matcher before they go.
    matcher_ = std::make_unique<match::Service>(match::Repos{.files = store_->files,
                                                             .libraries = store_->libraries,
                                                             .titles = store_->titles,
                                                             .features = store_->features,
                                                             .lookups = store_->lookups},
                                                agents_.get(), &tasks_);
    auto subs = subtitles::Service::New(
        (dir_ / "subtitles").string(),
        subtitles::Repos{.files = store_->files, .derived = store_->derived}, nullptr,
        settings_.get());
    ASSERT_TRUE(subs) << subs.error().Message();
    subtitles_ = std::move(*subs);
    // The routes get plain pointers to the matcher, subtitle service and settings, so the hub must
    // go before them. jobs_ is shared with the test, which reads the recorded requests from the
    // same object, and kick only counts.
    hub_ = New({.gate = {.accounts = StoreAccounts(store_->profiles),
                         .settings = settings_.get(),
                         .require_devices = false}},
               {ItemRoutes({.repos = hubtest::CatalogueOf(*store_),
                            .matcher = matcher_.get(),
                            .subtitles = subtitles_.get(),
                            .settings = settings_.get(),
                            .jobs = jobs_,
                            .kick = [this] { ++kicks_; }})});
    server_ = std::make_unique<base::http::Server>(hub_->Router());
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The real port is known only after Listen, which is why url_ is built from Addr().
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // The listener is already open here, so a request sent before Serve starts accepting waits in
    // the queue instead of being refused. The thread ends when TearDown closes the server.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
    films_ = Library("Films", "movies");
  }

  // GoogleTest calls this even when SetUp stopped early or skipped, so each step must cope with
  // members that were never built.
  void TearDown() override {
    StopWorker();
    if (server_) {
      // Close must come before join, since the thread stays in Serve until then. The joinable
      // check covers a SetUp that failed between building the server and starting the thread.
      server_->Close();
      if (thread_.joinable()) thread_.join();
    }
    // Users go before what they use: the server holds the hub's router, the hub points at the
    // services, and the services work on the store. Another order would leave a live object with a
    // dangling pointer.
    server_.reset();
    hub_.reset();
    subtitles_.reset();
    matcher_.reset();
    settings_.reset();
    store_.reset();
    CloseWorkerFolder();
  }

  // Sends one request and waits at most 30 seconds for it. An empty body means no body and no
  // content type at all, which is how the tests send a revert or refresh without arguments; pass
  // "{}" for an empty JSON object.
  ItemReply Do(const std::string& method, const std::string& path, const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    base::http::Request req;
    req.method = method;
    // The parse result is used unchecked, so path must already be a valid, percent-encoded URL
    // path, as in "/match/search?q=%20%20".
    req.url = *base::http::ParseURL(url_ + "/kavrin/v1" + path);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<base::http::StringReader>(body);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto resp = client_.Do(ctx, req);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The early return
    // below takes its place.
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) {
      cancel();
      return {};
    }
    // The body is read in full before cancel(), since cancelling the context could cut off a body
    // still on its way.
    ItemReply reply{resp->status, resp->header, resp->ReadBody().value_or("")};
    cancel();
    return reply;
  }

  // Returns "" when the library could not be created, after recording the failure, so the test
  // goes on with an id that matches nothing.
  std::string Library(const std::string& name, const std::string& kind) {
    auto l = store_->libraries.CreateLibrary(Ctx(), name, kind, "/media/" + name, {}, {});
    EXPECT_TRUE(l) << l.error().Message();
    return l ? l->id : "";
  }

  // Writes the film straight to the store without asking the film database. No release date,
  // tagline or overview is set, which some tests rely on; a test that needs a second, distinct
  // film passes another tmdb_id, such as 5.
  std::string Film(const std::string& title, int64_t tmdb_id = 949) {
    store::Movie m;
    m.tmdb_id = tmdb_id;
    m.agent = "kavrin-own";
    m.title = m.sort_title = title;
    m.year = 1995;
    m.genres = {"Crime"};
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // A file of the library; with a title, matched to it.
  std::string File(const std::string& path, const std::string& kind = "movie",
                   store::MatchResult match = {}) {
    // The key joins library id and path, so two calls with different paths make two files. The
    // library is Films even for an episode file, whatever its path says.
    store::FileUpsert f{.file_key = films_ + ":" + path,
                        .library_id = films_,
                        .library_name = "Films",
                        .library_kind = "movies",
                        .path = path,
                        .size_bytes = 1000,
                        .kind = kind};
    EXPECT_TRUE(store_->files.UpsertFile(Ctx(), f));
    std::string id;
    // The upsert is only checked for success, so the generated id is read back through the unique
    // key just built.
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id}));
    // The status alone decides: a default MatchResult has an empty one and leaves the file as the
    // upsert made it. A status of "unmatched" with a note is stored like any other.
    if (!match.status.empty()) {
      EXPECT_TRUE(store_->files.SetMatch(Ctx(), id, match));
    }
    return id;
  }
  std::string FilmFile(const std::string& path, const std::string& movie,
                       const std::string& kind = "movie") {
    // The kind does not affect the link, so a trailer can belong to the film as well as the main
    // file does.
    return File(path, kind, store::MatchResult{.movie_id = movie, .status = "matched"});
  }

  // The ASSERT ends only this helper on failure; the calling test carries on with an unprobed
  // file.
  void Probe(const std::string& file, media::Info info) {
    ASSERT_TRUE(store_->files.SetProbe(Ctx(), file, info));
  }

  // Reads one column of one row as text, so counts are compared with "1" and not 1. A null comes
  // back as "", the same as an empty text.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("");
  }

  // The services and routes below are built on these repositories, so this goes last of them in
  // TearDown.
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<settings::Service> settings_;
  tmdb::testing::FakeTMDB tmdb_;
  // Atomic because the test writes it while the server's side may read it through the registry's
  // callback.
  std::atomic<bool> key_available_ = true;
  // The settings choose local files as the source of film information.
  std::atomic<bool> local_chosen_ = false;
  std::unique_ptr<metadata::Registry> agents_;
  // The matcher keeps this object's address, so it is declared before matcher_.
  progress::Tracker tasks_;
  std::unique_ptr<match::Service> matcher_;
  std::unique_ptr<subtitles::Service> subtitles_;
  std::shared_ptr<RecordedJobs> jobs_ = std::make_shared<RecordedJobs>();
  // Raised by the routes' kick callback, off the test's thread. Compare with a value read
  // beforehand rather than with a fixed number.
  std::atomic<int> kicks_ = 0;
  std::unique_ptr<Server> hub_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_, films_;
  base::http::Client client_;
};

TEST_P(ItemTest, ManageViewOfAFilm) {
  std::string movie = Film("Heat");
  // The trailer is stored first as well as sorting first by path, so neither insertion order nor
  // path order can put the main file on top.
  std::string extra = FilmFile("/media/Films/Heat/a-trailer.mkv", movie, "trailer");
  std::string main = FilmFile("/media/Films/Heat/Heat.mkv", movie);
  media::Info info{{.container = "matroska", .duration_s = 6000}};
  // These values make up the label checked below: the codec in capitals, the size, and HDR because
  // smpte2084 is the PQ transfer curve, giving "HEVC 3840x2160 HDR".
  info.streams.push_back(media::Stream{.index = 0,
                                       .kind = "video",
                                       .codec = "hevc",
                                       .width = 3840,
                                       .height = 2160,
                                       .color_transfer = "smpte2084"});
  info.streams.push_back(
      media::Stream{.index = 1, .kind = "subtitle", .codec = "subrip", .language = "eng"});
  // PGS subtitles are pictures, not text, which makes this the track whose queued job must not
  // show in the view.
  info.streams.push_back(media::Stream{
      .index = 2, .kind = "subtitle", .codec = "hdmv_pgs_subtitle", .language = "deu"});
  Probe(main, info);
  ASSERT_TRUE(store_->derived.SetManualMarker(Ctx(), "intro", main, 10, 70));
  // Both tracks wait in the job queue; only the text track shows it.
  ASSERT_TRUE(store::Jobs(&GetPool())
                  .EnqueueJobs(Ctx(), "subtitles", "cpu", false,
                               {{.target = main + ":1", .library_id = films_},
                                {.target = main + ":2", .library_id = films_}}));

  auto r = Do("GET", "/items/movie/" + movie + "/manage");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.Json();
  ASSERT_FALSE(v.is_discarded()) << r.body;
  EXPECT_EQ(v["source"], "tmdb");
  EXPECT_EQ(v["agent"], "kavrin-own");
  EXPECT_EQ(v["tmdb_id"], 949);
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(v["item"], (json{{"kind", "movie"}, {"id", movie}}));
  EXPECT_EQ(v["values"]["genres"], json::array({"Crime"}));
  // Film() sets a year but no date. On a non-const json, operator[] yields null for a missing key
  // too, so this holds for both; where a key has to be absent, the test uses contains.
  EXPECT_EQ(v["values"]["release_date"], nullptr);
  EXPECT_TRUE(v["fields"].contains("tagline"));
  EXPECT_FALSE(v["fields"].contains("air_date"));
  EXPECT_TRUE(v["provider"]);
  ASSERT_EQ(v["files"].size(), 2u);
  // The main file comes before the trailer although the trailer's path sorts first.
  EXPECT_EQ(v["files"][0]["id"], main);
  EXPECT_EQ(v["files"][0]["video"], "HEVC 3840x2160 HDR");
  EXPECT_EQ(v["files"][0]["duration_s"], 6000);
  EXPECT_EQ(v["files"][0]["analysis"]["intro_source"], "manual");
  EXPECT_EQ(v["files"][0]["analysis"]["artifacts"], json::array());
  ASSERT_EQ(v["files"][0]["subtitles"].size(), 2u) << v["files"][0].dump();
  EXPECT_EQ(v["files"][0]["subtitles"][0]["status"], "queued");
  EXPECT_NE(v["files"][0]["subtitles"][1]["status"], "queued");
  EXPECT_EQ(v["files"][1]["id"], extra);
  // The trailer was never probed, so the members that come from a probe are left out altogether
  // instead of being null or zero.
  EXPECT_FALSE(v["files"][1].contains("video"));
  EXPECT_FALSE(v["files"][1].contains("duration_s"));
  EXPECT_EQ(v["files"][1]["subtitles"], json::array());

  // No online agent: no provider.
  key_available_ = false;
  EXPECT_FALSE(Do("GET", "/items/movie/" + movie + "/manage").Json()["provider"]);
}

// Show, season and episode are stored in that order because each needs the id of the one before.
TEST_P(ItemTest, ManageViewOfAnEpisodeAndUnknownItems) {
  auto show = store_->titles.UpsertShow(
      Ctx(), store::Show{.tmdb_id = 1399, .agent = "kavrin-own", .source = "tmdb", .title = "GoT"});
  ASSERT_TRUE(show);
  auto season =
      store_->titles.UpsertSeason(Ctx(), store::Season{.show_id = *show, .season_number = 2});
  ASSERT_TRUE(season);
  auto episode = store_->titles.UpsertEpisode(Ctx(), store::Episode{.show_id = *show,
                                                                    .season_id = *season,
                                                                    .tmdb_id = 77,
                                                                    .season_number = 2,
                                                                    .episode_number = 3,
                                                                    .title = "Three",
                                                                    .air_date = "2012-04-15"});
  ASSERT_TRUE(episode) << episode.error().Message();
  auto r = Do("GET", "/items/episode/" + *episode + "/manage");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.Json();
  EXPECT_EQ(v["tmdb_id"], 77);
  EXPECT_EQ(v["agent"], "kavrin-own");
  // The whole object is compared, so an added member would fail here. An episode also names its
  // show and season number, which a film's item does not.
  EXPECT_EQ(
      v["item"],
      (json{{"kind", "episode"}, {"id", *episode}, {"show_id", *show}, {"season_number", 2}}));
  // An episode has just these three values, and the overview that was never set is still listed,
  // as null.
  EXPECT_EQ(v["values"],
            (json{{"title", "Three"}, {"overview", nullptr}, {"air_date", "2012-04-15"}}));
  EXPECT_EQ(v["files"], json::array());

  // The id belongs to a real season, so the 400 comes from the kind and not from a failed lookup.
  auto season_kind = Do("GET", "/items/season/" + *season + "/manage");
  EXPECT_EQ(season_kind.status, 400);
  EXPECT_EQ(season_kind.Message(), "bad request: unknown item kind \"season\"");
  // A well-formed id that no row has, so the request gets as far as the lookup and is answered 404
  // and not 400.
  EXPECT_EQ(Do("GET", "/items/movie/00000000-0000-4000-8000-000000000001/manage").status, 404);
}

TEST_P(ItemTest, EditsAreCheckedCleanedAndLocked) {
  std::string movie = Film("Heat");
  struct Case {
    std::string body;
    std::string message;
  };
  // Each body breaks one rule. 2021 is no leap year, so 2021-02-29 shows that the calendar is
  // checked and not just the shape of the text. A year of 1799 is refused, while 2200 is accepted
  // further down.
  const Case refused[] = {
      {R"({"year": 1999.5})", "bad request: year must be a year"},
      {R"({"year": 1799})", "bad request: year must be a year"},
      {R"({"year": "1999"})", "bad request: year must be a year"},
      {R"({"release_date": "2020-13-01"})", "bad request: release_date must be YYYY-MM-DD"},
      {R"({"release_date": "2021-02-29"})", "bad request: release_date must be YYYY-MM-DD"},
      {R"({"release_date": 2020})", "bad request: release_date must be a date"},
      {R"({"air_date": "2020-01-01"})", "bad request: air_date cannot be edited"},
      {R"({"genres": null})", "bad request: genres cannot be empty"},
      {R"({"genres": ["Drama", 1]})", "bad request: genres must be a list of text"},
      {R"({"title": "   "})", "bad request: title cannot be empty"},
      {R"({"sort_title": null})", "bad request: sort_title cannot be empty"},
      {R"([1])", "bad request: invalid body"},
  };
  for (const Case& c : refused) {
    auto r = Do("PATCH", "/items/movie/" + movie + "/metadata", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
  }
  // A refused edit must not lock anything either, so after the whole table the list is still
  // empty.
  EXPECT_EQ(*store_->titles.Locked(Ctx(), "movie", movie), std::vector<std::string>{});

  // Covers the cleaning in one go: " Drama " is trimmed, the second "Drama" then repeats it, and
  // the empty entry is dropped, leaving one genre. The empty tagline becomes null. No sort title
  // is sent, so it follows from the title: "The Heat" loses its article and its capital and
  // becomes "heat".
  auto r = Do("PATCH", "/items/movie/" + movie + "/metadata",
              R"({"genres": [" Drama ", "Drama", ""], "title": "The Heat", "tagline": "",
                  "year": 2200, "release_date": "1995-12-15"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.Json();
  EXPECT_EQ(v["values"]["genres"], json::array({"Drama"}));
  EXPECT_EQ(v["values"]["title"], "The Heat");
  EXPECT_EQ(v["values"]["sort_title"], "heat");
  EXPECT_EQ(v["values"]["tagline"], nullptr);
  EXPECT_EQ(v["values"]["year"], 2200);
  EXPECT_EQ(v["values"]["release_date"], "1995-12-15");
  // Five fields were sent but six are locked, because the derived sort_title is locked along with
  // the title. The cleared tagline is locked too, and the names come back in alphabetical order.
  EXPECT_EQ(v["locked"],
            json::array({"genres", "release_date", "sort_title", "tagline", "title", "year"}));
  // The sort title is locked now: a new title leaves it alone.
  v = Do("PATCH", "/items/movie/" + movie + "/metadata", R"({"title": "A Heat"})").Json();
  EXPECT_EQ(v["values"]["sort_title"], "heat");
  // An empty edit changes nothing, and the title must exist.
  EXPECT_EQ(Do("PATCH", "/items/movie/" + movie + "/metadata", "{}").status, 200);
  EXPECT_EQ(Do("PATCH", "/items/movie/00000000-0000-4000-8000-000000000001/metadata", "{}").status,
            404);
}

TEST_P(ItemTest, RevertUnlocksTheNamedFieldsAndRefreshes) {
  tmdb_.Answer("/movie/949", 200, kHeat);
  std::string movie = Film("Heat");
  ASSERT_EQ(Do("PATCH", "/items/movie/" + movie + "/metadata",
               R"({"title": "Mine", "sort_title": "Mine", "overview": "Mine"})")
                .status,
            200);
  // The keys end in the database id. Two belong to film 949 and must go with the refresh; the one
  // for 950 is there to show that other films keep theirs.
  for (const std::string key : {"credits/movie/949", "related/movie/949", "credits/movie/950"}) {
    ASSERT_TRUE(
        GetPool().Exec(Ctx(), "insert into metadata_cache (key, body) values ($1, '{}')", {key}));
  }
  auto r = Do("POST", "/items/movie/" + movie + "/revert", R"({"fields": ["title"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.Json();
  // Only the title was named, so it alone is unlocked and takes "Heat" from the fetched answer.
  // The overview in that answer is ignored, because its lock still protects "Mine".
  EXPECT_EQ(v["locked"], json::array({"overview", "sort_title"}));
  EXPECT_EQ(v["values"]["title"], "Heat");
  EXPECT_EQ(v["values"]["overview"], "Mine");
  EXPECT_EQ(Scalar("select count(*) from metadata_cache"), "1");
  EXPECT_EQ(Scalar("select key from metadata_cache"), "credits/movie/950");

  // Without an online agent the refresh is refused, and the unlock stays done.
  key_available_ = false;
  // Without a body no field is named, and that unlocks all of them. The unlock is stored before
  // the refresh is tried, so the 409 does not bring the locks back.
  auto refused = Do("POST", "/items/movie/" + movie + "/revert");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(*store_->titles.Locked(Ctx(), "movie", movie), std::vector<std::string>{});
}

// An episode's refresh fetches its whole series again and forgets the series' cached lists.
TEST_P(ItemTest, EpisodeRefreshRefreshesTheSeries) {
  tmdb_.Answer("/tv/1399", 200,
               R"({"id": 1399, "name": "GoT", "first_air_date": "2011-04-17",
                   "seasons": [{"season_number": 1, "name": "Season 1"}]})");
  tmdb_.Answer("/tv/1399/season/1", 200,
               R"({"season_number": 1, "name": "Season 1", "episodes": [
                   {"id": 77, "season_number": 1, "episode_number": 1, "name": "Winter"}]})");
  // The show and the episode start out as "Old", so both new titles below can only come from the
  // fetched answers.
  auto show = store_->titles.UpsertShow(
      Ctx(), store::Show{.tmdb_id = 1399, .agent = "kavrin-own", .source = "tmdb", .title = "Old"});
  ASSERT_TRUE(show);
  auto season =
      store_->titles.UpsertSeason(Ctx(), store::Season{.show_id = *show, .season_number = 1});
  ASSERT_TRUE(season);
  auto episode = store_->titles.UpsertEpisode(Ctx(), store::Episode{.show_id = *show,
                                                                    .season_id = *season,
                                                                    .tmdb_id = 77,
                                                                    .season_number = 1,
                                                                    .episode_number = 1,
                                                                    .title = "Old"});
  ASSERT_TRUE(episode);
  // The third key has the same number, 1399, but under movie. It must survive: the kind is part of
  // what is forgotten, not the number alone.
  for (const std::string key : {"credits/show/1399", "related/show/1399", "credits/movie/1399"}) {
    ASSERT_TRUE(
        GetPool().Exec(Ctx(), "insert into metadata_cache (key, body) values ($1, '{}')", {key}));
  }
  auto r = Do("POST", "/items/episode/" + *episode + "/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply describes the episode that was asked for, although the refresh worked on the show
  // above it.
  EXPECT_EQ(r.Json()["values"]["title"], "Winter");
  EXPECT_EQ(store_->titles.GetShow(Ctx(), *show)->title, "GoT");
  EXPECT_EQ(Scalar("select count(*) from metadata_cache"), "1");
  EXPECT_EQ(Scalar("select key from metadata_cache"), "credits/movie/1399");
}

TEST_P(ItemTest, SearchAndMatch) {
  tmdb_.Answer("/search/movie", 200, kHeatSearch);
  tmdb_.Answer("/movie/949", 200, kHeat);
  // A missing query and one of two encoded spaces are refused alike, so blanks do not count as a
  // query.
  EXPECT_EQ(Do("GET", "/match/search").status, 400);
  EXPECT_EQ(Do("GET", "/match/search?q=%20%20").status, 400);
  // A year that is not a number does not refuse the search; the hit is still found.
  auto found = Do("GET", "/match/search?q=heat&year=x");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.Json()["items"][0]["tmdb_id"], 949);

  std::string wrong = Film("Wrong", 5);
  std::string file = FilmFile("/media/Films/Heat (1995).mkv", wrong);
  for (const std::string body : {R"({"tmdb_id": 0})", R"({"tmdb_id": -5})"}) {
    auto r = Do("POST", "/items/movie/" + wrong + "/match", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Message(), "bad request: tmdb_id must be positive");
  }
  // Matching a title applies the id to the files it holds. The one file moves from the film with
  // id 5 to the one with id 949, so both counts are 1.
  auto r = Do("POST", "/items/movie/" + wrong + "/match", R"({"tmdb_id": 949})");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.Json();
  EXPECT_EQ(v["matched"], 1);
  EXPECT_EQ(v["files"], 1);
  EXPECT_EQ(v["notes"], json::array());
  auto f = store_->files.GetFile(Ctx(), file);
  ASSERT_TRUE(f);
  // The reply names the film that holds the file now, not the one in the URL. The "?" stands in
  // for a missing link so that the comparison fails instead of reading an empty optional.
  EXPECT_EQ(v["id"], f->movie_id.value_or("?"));
  // The id chosen by hand is kept on the file itself as well as on the film.
  EXPECT_EQ(f->pinned_tmdb_id, 949);
  // The file went to the right film: the wrong one has nothing left to match.
  EXPECT_EQ(Do("POST", "/items/movie/" + wrong + "/rematch").status, 400);

  key_available_ = false;
  EXPECT_EQ(Do("GET", "/match/search?q=heat").status, 409);
}

// Titles taken from the files themselves: a search says what it needs, and where to give it.
TEST_P(ItemTest, SearchWithLocalTitlesSaysWhatItNeeds) {
  local_chosen_ = true;
  struct Case {
    bool key;
    std::string kind, message;
  };
  // Local files are the chosen source in all three cases. Without a key the message asks for the
  // key, whatever the kind; only once there is a key does it name the choice of source as what
  // stands in the way.
  const Case cases[] = {
      {false, "movie",
       "no metadata agent is available for this item: searching for a title needs a TMDB key: "
       "add yours in Administration, under Server › Metadata, then search again"},
      {false, "show",
       "no metadata agent is available for this item: searching for a title needs a TMDB key: "
       "add yours in Administration, under Server › Metadata, then search again"},
      {true, "show",
       "no metadata agent is available for this item: titles come from your local files: choose "
       "TMDB as the source of film and TV information in Administration, under Server › "
       "Metadata, to search for a title"},
  };
  for (const Case& c : cases) {
    key_available_ = c.key;
    auto r = Do("GET", "/match/search?q=heat&kind=" + c.kind);
    EXPECT_EQ(r.status, 409) << c.kind << " " << r.body;
    EXPECT_EQ(r.Message(), c.message) << c.kind;
  }
}

// A file no title holds, matched by hand from the library page.
TEST_P(ItemTest, AnUnmatchedFileMatchedByHand) {
  tmdb_.Answer("/movie/949", 200, kHeat);
  std::string file = File("/media/Films/Hitze (1995).mkv", "movie",
                          store::MatchResult{.status = "unmatched", .note = "no TMDB result"});
  std::string extra = File("/media/Films/Heat-trailer.mkv", "extra",
                           store::MatchResult{.status = "unmatched", .note = "no parent"});
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;
  };
  // Each case must leave the file unmatched. The text "949" is refused just like 0 or a missing
  // id, so the number is not read out of a string. An id that is not even well formed, "nope",
  // still counts as an unknown file and gives 404.
  const Case refused[] = {
      {"no id", "/files/" + file + "/match", "{}", 400,
       "bad request: tmdb_id must be a positive number"},
      {"id not a whole number", "/files/" + file + "/match", R"({"tmdb_id": "949"})", 400,
       "bad request: tmdb_id must be a positive number"},
      {"id not positive", "/files/" + file + "/match", R"({"tmdb_id": 0})", 400,
       "bad request: tmdb_id must be a positive number"},
      {"body not an object", "/files/" + file + "/match", "[949]", 400,
       "bad request: invalid body"},
      {"unknown file", "/files/nope/match", R"({"tmdb_id": 949})", 404, "file not found"},
      {"an extra", "/files/" + extra + "/match", R"({"tmdb_id": 949})", 400,
       "bad request: only a film or an episode is matched"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Message(), c.message);
  }
  // Checked after the whole table: none of the refusals changed the file.
  EXPECT_EQ(store_->files.GetFile(Ctx(), file)->match_status, "unmatched");

  auto r = Do("POST", "/files/" + file + "/match", R"({"tmdb_id": 949})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto f = store_->files.GetFile(Ctx(), file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->match_status, "matched");
  EXPECT_EQ(f->pinned_tmdb_id, 949);
  EXPECT_EQ(r.Json()["kind"], "movie");
  EXPECT_EQ(r.Json()["status"], "matched");
  EXPECT_EQ(r.Json()["id"], f->movie_id.value_or("?"));
  // No film was stored by this test, so the row and its title come from the details answer fetched
  // during the match.
  EXPECT_EQ(store_->titles.GetMovie(Ctx(), *f->movie_id)->title, "Heat");
}

TEST_P(ItemTest, RematchAndRescanOfATitle) {
  std::string movie = Film("Heat");
  // Sent before the film has a file: with nothing to match again, the request is refused instead
  // of answered with zero counts.
  EXPECT_EQ(Do("POST", "/items/movie/" + movie + "/rematch").Message(),
            "bad request: this item has no files to match");
  std::string file = FilmFile("/media/Films/Heat.mkv", movie);
  // Gives the file a duration, so that the loss of the probe can be seen in the reply.
  Probe(file, media::Info{{.container = "matroska", .duration_s = 60}});
  int before = kicks_.load();
  auto r = Do("POST", "/items/movie/" + movie + "/rescan");
  ASSERT_EQ(r.status, 200) << r.body;
  // A rescan forgets the stored probe, so the duration is gone from the view at once, and the kick
  // is sent once to have the file read again.
  EXPECT_FALSE(r.Json()["files"][0].contains("duration_s"));
  EXPECT_FALSE(store_->files.GetFile(Ctx(), file)->probe);
  EXPECT_EQ(kicks_.load(), before + 1);
}

// With the local agent a rematch and a refresh read the metadata files beside the video again,
// through a real media worker.
TEST_P(ItemTest, RematchAndRefreshWithTheLocalAgent) {
  const std::filesystem::path root = root_;
  // An ofstream does not create folders, so they are made first. The stream is a temporary and
  // closes at the end of its statement, so the text is on disk before the next request. Writing to
  // the same path again replaces the content.
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("Film (2000)/Film (2000).mkv", "video");
  write("Film (2000)/movie.nfo", "<movie><title>The Film</title></movie>");
  OpenFleet();
  ASSERT_FALSE(HasFatalFailure());
  // The matcher gets the fleet's hub here and not in SetUp, as only this test opens a fleet.
  matcher_->SetWorkers(fleet_->SharedHub());
  ASSERT_NO_FATAL_FAILURE(StartWorker());

  // The choice is made on the library: local_chosen_ is still false, so the general setting names
  // another agent and the library's own option has to win.
  store::LibraryOptions opts;
  opts.metadata = store::MetadataOptions{.agent = "local"};
  auto lib = store_->libraries.CreateLibrary(Ctx(), "Local", "movies", "Local", opts, {});
  ASSERT_TRUE(lib) << lib.error().Message();
  // The path is the one write used below root, and the size of 5 is the length of the text
  // "video".
  store::FileUpsert f{.file_key = lib->id + ":film",
                      .library_id = lib->id,
                      .library_name = lib->name,
                      .library_kind = lib->kind,
                      .path = "Film (2000)/Film (2000).mkv",
                      .size_bytes = 5,
                      .kind = "movie"};
  ASSERT_TRUE(store_->files.UpsertFile(Ctx(), f));
  std::string file = Scalar("select id::text from media_files where file_key = $1", {f.file_key});
  std::string wrong = Film("Wrong", 5);
  // The file starts out linked to an unrelated film, so a successful rematch has to move it and
  // not just confirm it.
  ASSERT_TRUE(store_->files.SetMatch(Ctx(), file,
                                     store::MatchResult{.movie_id = wrong, .status = "matched"}));

  auto r = Do("POST", "/items/movie/" + wrong + "/rematch");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = r.Json();
  EXPECT_EQ(v["kind"], "movie");
  EXPECT_EQ(v["matched"], 1);
  EXPECT_EQ(v["files"], 1);
  EXPECT_EQ(v["notes"], json::array());
  const std::string film = v["id"];
  ASSERT_NE(film, wrong);
  auto m = store_->titles.GetMovie(Ctx(), film);
  ASSERT_TRUE(m) << m.error().Message();
  // The title "The Film" stands only in the nfo; the folder and the video are called "Film". So
  // the text was really read through the worker.
  EXPECT_EQ(m->agent, "local");
  EXPECT_EQ(m->title, "The Film");
  // A key is available here, yet the film has no provider, because the agent recorded on it is the
  // local one.
  EXPECT_FALSE(Do("GET", "/items/movie/" + film + "/manage").Json()["provider"]);

  // A refresh of a film from local files reads them again.
  write("Film (2000)/movie.nfo", "<movie><title>The Film, Cut</title></movie>");
  r = Do("POST", "/items/movie/" + film + "/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["values"]["title"], "The Film, Cut");
}

TEST_P(ItemTest, AnalysisRequests) {
  std::string movie = Film("Heat");
  // b is stored before a, yet the lists below have a first, so targets do not follow the order of
  // insertion. The trailer belongs to the film too but must not appear in any of the lists.
  std::string b = FilmFile("/media/Films/Heat/b.mkv", movie);
  std::string a = FilmFile("/media/Films/Heat/a.mkv", movie);
  FilmFile("/media/Films/Heat/a-trailer.mkv", movie, "trailer");
  std::string other = FilmFile("/media/Films/Other.mkv", Film("Other", 5));
  const std::string path = "/items/movie/" + movie + "/analyze";

  // A body that selects nothing is a success and asks for nothing.
  EXPECT_EQ(Do("POST", path, "{}").status, 200);
  EXPECT_TRUE(jobs_->Asked().empty());

  // Markers of films whose sheets are not ready ask for the sheets first.
  ASSERT_TRUE(store::Jobs(&GetPool()).SetJobState(Ctx(), "thumbnails", b, 1, "ready", 0, {}));
  ASSERT_EQ(Do("POST", path, R"({"markers": true, "previews": true})").status, 200);
  using Asked = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Previews ask for a preview and a clip of the first file, a, alone. For the markers b has its
  // sheets ready and goes straight to credits, while a has none and is sent to thumbnails first.
  EXPECT_EQ(jobs_->Asked(),
            (Asked{{"preview", {a}}, {"clip", {a}}, {"credits", {b}}, {"thumbnails", {a}}}));

  // A subtitle target of another title is refused; the other kinds are still asked for.
  auto r = Do("POST", path, json{{"thumbnails", true}, {"subtitles", {other + ":2"}}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Message(), "bad request: " + other + ":2 is not part of this item");
  // Asking for thumbnails brings the chapters along, each for both files. The earlier refusal of
  // the subtitle target did not hold them back, although the reply as a whole is a 400.
  EXPECT_EQ(jobs_->Asked(), (Asked{{"thumbnails", {a, b}}, {"chapters", {a, b}}}));
  r = Do("POST", path, R"({"subtitles": ["nonsense"]})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(jobs_->Asked().empty());
  // File a was never probed, so stream 3 is not checked against known tracks; belonging to this
  // item is enough.
  ASSERT_EQ(Do("POST", path, json{{"subtitles", {a + ":3"}}}.dump()).status, 200);
  EXPECT_EQ(jobs_->Asked(), (Asked{{"subtitles", {a + ":3"}}}));

  // Markers of a series: its numbered seasons' intros and credits; the specials are left out.
  auto show = store_->titles.UpsertShow(
      Ctx(), store::Show{.tmdb_id = 1399, .agent = "kavrin-own", .source = "tmdb", .title = "S"});
  ASSERT_TRUE(show);
  auto specials =
      store_->titles.UpsertSeason(Ctx(), store::Season{.show_id = *show, .season_number = 0});
  auto first =
      store_->titles.UpsertSeason(Ctx(), store::Season{.show_id = *show, .season_number = 1});
  ASSERT_TRUE(specials && first);
  ASSERT_EQ(Do("POST", "/items/show/" + *show + "/analyze", R"({"markers": true})").status, 200);
  // The two kinds name a season differently: intros take the bare id, credits take it with
  // "season:" in front.
  EXPECT_EQ(jobs_->Asked(), (Asked{{"intros", {*first}}, {"credits", {"season:" + *first}}}));

  // A library not linked to the farm: one line per refused kind.
  jobs_->Fail("preview", ErrNotLinked.ToError());
  jobs_->Fail("clip", ErrNotLinked.ToError());
  r = Do("POST", path, R"({"previews": true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Message(),
            "link the library to Salverin to run this\nlink the library to Salverin to run this");
}

TEST_P(ItemTest, HandSetMarkers) {
  std::string movie = Film("Heat");
  std::string file = FilmFile("/media/Films/Heat.mkv", movie);
  std::string unprobed = FilmFile("/media/Films/Heat2.mkv", movie);
  Probe(file, media::Info{{.duration_s = 3600}});
  struct Case {
    std::string file, marker, body;
    int status;
  };
  // The probed file lasts 3600 seconds. An end of 3601 passes and 3601.5 does not, which leaves a
  // second for rounding. The start must not be negative and must lie before the end; 1e999 is too
  // large for a double. The unprobed file has no duration to compare with, so 99999 passes, and an
  // empty object is accepted.
  const Case cases[] = {
      {file, "credits", R"({"start_s": 3500, "end_s": 3601})", 204},
      {file, "credits", R"({"start_s": 3500, "end_s": 3601.5})", 400},
      {file, "intro", R"({"start_s": 10, "end_s": 10})", 400},
      {file, "intro", R"({"start_s": -1, "end_s": 10})", 400},
      {file, "intro", R"({})", 204},
      {file, "intro", R"({"start_s": "10", "end_s": 20})", 400},
      {file, "intro", R"({"start_s": 1e999, "end_s": 20})", 400},
      {unprobed, "intro", R"({"start_s": 10, "end_s": 99999})", 204},
      {file, "outro", R"({"start_s": 10, "end_s": 20})", 400},
      {"00000000-0000-4000-8000-000000000001", "intro", R"({"start_s": 1, "end_s": 2})", 404},
  };
  for (const Case& c : cases) {
    auto r = Do("PUT", "/files/" + c.file + "/markers/" + c.marker, c.body);
    EXPECT_EQ(r.status, c.status) << c.marker << " " << c.body << " " << r.body;
  }
  // One row, from the accepted first case; the refused second one neither added a row nor removed
  // the first.
  EXPECT_EQ(Scalar("select count(*) from credits where file_id = $1", {file}), "1");
  EXPECT_EQ(
      Do("PUT", "/files/" + file + "/markers/outro", R"({"start_s": 1, "end_s": 2})").Message(),
      "unknown field: marker \"outro\"");

  // Deleting a film's intro asks for nothing; its credits ask for the sheets first.
  EXPECT_EQ(Do("DELETE", "/files/" + file + "/markers/intro").status, 204);
  EXPECT_TRUE(jobs_->Asked().empty());
  EXPECT_EQ(Do("DELETE", "/files/" + file + "/markers/credits").status, 204);
  using Asked = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // No sheets were marked ready for this film, so its credits cannot be looked for yet and the
  // request goes to thumbnails instead.
  EXPECT_EQ(jobs_->Asked(), (Asked{{"thumbnails", {file}}}));
  EXPECT_EQ(Scalar("select count(*) from credits where file_id = $1", {file}), "0");

  // An episode's markers are detected again for its whole season.
  auto show = store_->titles.UpsertShow(
      Ctx(), store::Show{.tmdb_id = 1399, .agent = "kavrin-own", .source = "tmdb", .title = "S"});
  ASSERT_TRUE(show);
  auto season =
      store_->titles.UpsertSeason(Ctx(), store::Season{.show_id = *show, .season_number = 1});
  ASSERT_TRUE(season);
  auto episode = store_->titles.UpsertEpisode(Ctx(), store::Episode{.show_id = *show,
                                                                    .season_id = *season,
                                                                    .season_number = 1,
                                                                    .episode_number = 1,
                                                                    .title = "One"});
  ASSERT_TRUE(episode);
  std::string episode_file =
      File("/media/Shows/S01E01.mkv", "episode",
           store::MatchResult{.show_id = *show, .episode_id = *episode, .status = "matched"});
  EXPECT_EQ(Do("DELETE", "/files/" + episode_file + "/markers/intro").status, 204);
  EXPECT_EQ(Do("DELETE", "/files/" + episode_file + "/markers/credits").status, 204);
  // Neither request names the file: both kinds go to the season, in the same two forms of target
  // that a series' analysis uses.
  EXPECT_EQ(jobs_->Asked(), (Asked{{"intros", {*season}}, {"credits", {"season:" + *season}}}));

  // A request that fails after the marker went answers success with a warning.
  ASSERT_TRUE(store_->derived.SetManualMarker(Ctx(), "credits", file, 3500, 3600));
  // Thumbnails is the kind that deleting this film's credits asks for, so this makes the second
  // half of the delete fail.
  jobs_->Fail("thumbnails", ErrNotLinked.ToError());
  auto r = Do("DELETE", "/files/" + file + "/markers/credits");
  // 200 and not the usual 204, since a 204 cannot carry the warning. The marker stays deleted
  // although the new request failed.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["warning"], "link the library to Salverin to run this");
  EXPECT_EQ(Scalar("select count(*) from credits where file_id = $1", {file}), "0");
}

TEST_P(ItemTest, SavedSubtitleFiles) {
  std::string file = FilmFile("/media/Films/Film.mkv", Film("Film"));
  media::Info info;
  // Stream index 2 is the 2 in "s2.srt", and the language goes into the download name.
  info.streams.push_back(
      media::Stream{.index = 2, .kind = "subtitle", .codec = "subrip", .language = "eng"});
  Probe(file, info);
  auto r = Do("GET", "/files/" + file + "/subtitle-files/s2.srt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "this subtitle has not been saved yet\n");
  EXPECT_EQ(Do("GET", "/files/" + file + "/subtitle-files/s2.txt").status, 404);

  const std::string text = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
  // The test writes the file where the service expects it, so no extraction has to run. The folder
  // for this video may not exist yet and is created first.
  std::string path = subtitles_->Path(file, 2);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  r = Do("GET", "/files/" + file + "/subtitle-files/s2.srt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, text);
  // Built from the video's name without its extension, the track's language and the format:
  // Film.mkv and eng give Film.eng.srt.
  EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"Film.eng.srt\"");
  // Both ends of a byte range are inclusive, so 0-1 is two bytes: the "1" and the line break after
  // it.
  r = Do("GET", "/files/" + file + "/subtitle-files/s2.srt", "", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "1\n");
}

TEST_P(ItemTest, AudioLabels) {
  std::string file = FilmFile("/media/Films/Film.mkv", Film("Film"));
  // Before the probe no streams are known; the answer is an empty list and not an error.
  EXPECT_EQ(Do("GET", "/files/" + file + "/audio").Json()["tracks"], json::array());
  media::Info info;
  info.streams.push_back(media::Stream{.index = 0, .kind = "video", .codec = "h264"});
  // The spaces in the title are there on purpose: the reply further down must show it trimmed.
  info.streams.push_back(media::Stream{.index = 1,
                                       .kind = "audio",
                                       .codec = "aac",
                                       .channels = 2,
                                       .language = "fra",
                                       .title = " Main ",
                                       .is_default = true});
  info.streams.push_back(media::Stream{.index = 2, .kind = "subtitle", .codec = "subrip"});
  Probe(file, info);
  const std::string put = "/files/" + file + "/audio/1";
  struct Case {
    std::string path, body;
    int status;
    std::string text;
  };
  // Text that cannot be read gives 400, a value that breaks a rule gives 422. Purposes are
  // case-sensitive, so "Main" is unknown. The name's limit is 80 bytes: 79 + 2 = 81 is refused and
  // 78 + 2 = 80 passes. Streams 0 and 2 exist but are video and subtitle, hence 404.
  const Case refused[] = {
      {put, "nonsense", 400, "invalid audio label"},
      {"/files/" + file + "/audio/x", "{}", 400, "invalid stream"},
      {put, R"({"language": "en-US"})", 422, "language must be an ISO 639 code"},
      {put, R"({"language": "e"})", 422, "language must be an ISO 639 code"},
      {put, R"({"purpose": "Main"})", 422, "unknown purpose \"Main\""},
      // Bytes count, not characters: "é" takes two.
      {put, json{{"name", std::string(79, 'x') + "\u00e9"}}.dump(), 422, "track name is too long"},
      {put, json{{"name", std::string(78, 'x') + "\u00e9"}}.dump(), 200, ""},
      {"/files/" + file + "/audio/2", R"({"language": "en"})", 404, "no such audio track"},
      {"/files/" + file + "/audio/0", R"({"language": "en"})", 404, "no such audio track"},
  };
  for (const Case& c : refused) {
    auto r = Do("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty text marks the accepted case, whose body is the track list and is not compared
    // here.
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text + "\n") << c.body;
    }
  }
  // The accepted case in the table stored a label. It is cleared so that the count of one below
  // stands for the next edit alone.
  ASSERT_TRUE(store_->files.SetAudioLabels(Ctx(), file, {}));

  auto r = Do("PUT", put, R"({"language": " EN ", "purpose": "commentary", "name": "Director"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The video stream comes first in the file, yet the first track is stream 1, as the list is of
  // audio tracks. " EN " is trimmed and lower-cased before it is checked and stored.
  json t = r.Json()["tracks"][0];
  EXPECT_EQ(t["language"], "en");
  EXPECT_EQ(t["purpose"], "commentary");
  EXPECT_EQ(t["source"], "manual");
  EXPECT_EQ(t["custom_name"], "Director");
  EXPECT_EQ(t["title"], "Main");
  EXPECT_EQ(t["default"], true);
  EXPECT_EQ(r.Json()["purposes"],
            json::array({"main", "description", "commentary", "effects", "score"}));
  auto stored = store_->files.GetFile(Ctx(), file);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->audio_labels.size(), 1u);
  EXPECT_EQ(stored->audio_labels[0].language, "en");

  // All empty: the detected label is back and nothing is stored.
  t = Do("PUT", put, R"({"language": "", "purpose": "", "name": " "})").Json()["tracks"][0];
  // A name of one space counts as empty after trimming. With nothing set by hand the entry is
  // removed and not stored blank, so the source falls back to the detected one.
  EXPECT_EQ(t["source"], t["detected_source"]);
  EXPECT_FALSE(t.contains("custom_name"));
  EXPECT_TRUE(store_->files.GetFile(Ctx(), file)->audio_labels.empty());
}

// Parameterised tests run only once they are instantiated; this line does so for the store
// engines, and each test above then runs once per engine.
KAVRIN_STORE_ENGINES(ItemTest);

}  // namespace
}  // namespace kavrin::handler
