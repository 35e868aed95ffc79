// Title pages, play information and playlists through the media API over loopback HTTP, on a real
// database with media made by ffmpeg.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/net/net.h"
#include "base/process.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/testing.h"
#include "kavrin/services/playback/wiring.h"
#include "media/probe/probe.h"
#include "media/testfilms/kept.h"

namespace kavrin::playback {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Status 0 means that no answer came at all, as Get returns an empty Reply then.
struct Reply {
  int status = 0;
  base::http::Header header;
  std::string body;
  // Exceptions are off, so a body that is not JSON gives a discarded value and the checks on it
  // fail, instead of the parser throwing.
  Json JSON() const { return Json::parse(body, nullptr, false); }
};

// Media made once for the whole suite: a 10 s H.264/AAC MP4 and a 2 s 10-bit HEVC MKV.
class Media {
 public:
  // Built on the first call and kept until the program ends, so the first test that needs media
  // pays for the encoding and the rest reuse it.
  static Media& Get() {
    static Media m;
    return m;
  }
  bool ok = false;
  // Why ok is false; it becomes the text of the skipped test.
  std::string why;
  media::Info h264, hevc10;

 private:
  // Leaves ok false on any failure and puts the cause in why, so a computer without the tools
  // skips the tests instead of failing them.
  Media() {
    if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe")) {
      why = "ffmpeg and ffprobe are not installed";
      return;
    }
    char tmpl[] = "/tmp/kavrin_playapi_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // At 24 frames a second, -g 48 allows at most 2 s between keyframes, the same spacing that
    // AddFile records for probed files.
    auto h = Make("clip.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x240:d=10:r=24", "-f", "lavfi",
                               "-i", "sine=d=10", "-c:v", "libx264", "-preset", "ultrafast",
                               "-pix_fmt", "yuv420p", "-g", "48", "-c:a", "aac", "-shortest"});
    // The 10-bit pixel format is what makes this the file that a player with only h264 and aac
    // cannot take directly.
    auto x = Make("hevc10.mkv",
                  {"-f", "lavfi", "-i", "testsrc=s=320x240:d=2:r=24", "-f", "lavfi", "-i",
                   "sine=d=2", "-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
                   "-x265-params", "log-level=error", "-c:a", "aac", "-shortest"});
    if (!h || !x) return;
    h264 = *h;
    hevc10 = *x;
    ok = true;
  }
  // The folder name is empty when the tools were missing, as nothing was made then.
  ~Media() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Encodes one clip and probes it with ffprobe, so the tests store what a real probe says and not
  // invented values. Returns nothing and sets why when a step fails.
  std::optional<media::Info> Make(const std::string& name, std::vector<std::string> args) {
    std::string path = dir_ + "/" + name;
    // Put in front of the caller's arguments, as ffmpeg takes its general options before the
    // inputs. -y replaces an existing file without asking.
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
    if (!salverin::media::testfilms::RunKept(base::Context::Background(), args, path)) {
      why = "ffmpeg could not make " + name;
      return std::nullopt;
    }
    auto probed = base::Run(
        base::Context::Background(),
        base::Command{.program = "ffprobe", .args = salverin::media::probe::JSONArgs(path)});
    // Covers both a program that could not be run and one that ended with an error.
    if (!probed || !probed->status.Success()) {
      why = "ffprobe could not read " + name;
      return std::nullopt;
    }
    auto info = media::ParseFFprobe(probed->out);
    if (!info) {
      why = info.error().Message();
      return std::nullopt;
    }
    return *info;
  }
  std::string dir_;
};

// Puts a real database, settings, playback service and HTTP server together for each test.
// Requests go over loopback and are handled on other threads than the test's own, while the
// helpers write rows straight into the database.
class PlayAPITest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base class's SetUp returns only from that function, so it
    // has to be asked for here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    settings_ = std::make_unique<settings::Service>(&store_->settings, settings::Defaults(6h));
    ASSERT_TRUE(settings_->Load(Ctx()));
    catalogue_ = StoreCatalogue({.files = store_->files,
                                 .titles = store_->titles,
                                 .progress = store_->progress,
                                 .play_sessions = store_->play_sessions,
                                 .profile_state = store_->profile_state,
                                 .derived = store_->derived});
    // A stand-in worker that can encode 10-bit HEVC and accepts every session and segment.
    worker_ = std::make_unique<testing::StandIn>(
        [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); });
    workers_->workers = {worker_->AsWorker("w1")};
    workers_->caps = {"hevc10"};
    // Takes the catalogue as a plain pointer and reads the settings through a function at each
    // use. It owns neither, so both have to outlive it.
    service_ = std::make_unique<Service>(Options{
        .catalogue = catalogue_.get(),
        .workers = workers_,
        .settings = [this] { return settings_->Current(); },
    });

    auto accounts = handler::StoreAccounts(store_->profiles);
    // One set of routes serves both the title pages and the play requests, so both work on the
    // same service.
    std::shared_ptr<handler::Playback> playback = Routes(service_.get());
    // The title pages offer the next episode and warm the sheets; the play routes answer.
    handler::CatalogueDeps titles{.repos = handler::hubtest::CatalogueOf(*store_),
                                  .settings = settings_.get(),
                                  .playback = playback,
                                  .warm_sheets = [this](const std::vector<std::string>& ids) {
                                    // Called while the server handles a request, so the list is
                                    // shared with the test's thread and needs the lock.
                                    std::lock_guard lock(mu_);
                                    warmed_.insert(warmed_.end(), ids.begin(), ids.end());
                                  }};
    // Devices are not required because Get sends nothing that would identify one.
    hub_ = handler::New(
        {.gate = {.accounts = accounts, .settings = settings_.get(), .require_devices = false}},
        {handler::CatalogueRoutes(std::move(titles)),
         handler::PlaybackRoutes({.playback = playback, .accounts = accounts})});
    server_ = std::make_unique<base::http::Server>(hub_->Router());
    // Port 0 lets the system pick a free port, so test programs can run side by side. The address
    // is read back from the listener.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Serve blocks until the server is closed, so it has a thread of its own, started when
    // everything it uses is in place.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  // Stops the requests first, then the background work, then frees the parts from the outermost
  // inwards. The parts hold plain pointers to one another, so freeing the catalogue or settings
  // before the service would leave it with dangling ones.
  void TearDown() override {
    // Null when SetUp returned early. The thread is checked as well, because joining one that was
    // never started throws.
    if (server_) {
      server_->Close();
      if (thread_.joinable()) thread_.join();
    }
    // Has to follow the closing of the server, after which no request can start another warm-up,
    // and to precede the freeing of what the warm-ups use.
    if (service_) service_->WaitWarmups();
    server_.reset();
    hub_.reset();
    service_.reset();
    worker_.reset();
    catalogue_.reset();
    settings_.reset();
    store_.reset();
  }

  // Takes the path and query after /kavrin/v1. When the request fails the test is marked as failed
  // and goes on with an empty reply.
  Reply Get(const std::string& path) {
    base::http::Request req;
    req.method = "GET";
    req.url = *base::http::ParseURL(url_ + "/kavrin/v1" + path);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, resp->header, resp->ReadBody().value_or("")};
  }

  // The first column of the first row as text. A null gives "", and so does an error, which also
  // fails the test. The queries cast ids to text for this.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("");
  }

  // The counter gives each film its own tmdb_id, so a test can make several without one updating
  // another.
  std::string Film(const std::string& title) {
    store::Movie m;
    m.tmdb_id = ++n_;
    m.title = m.sort_title = title;
    m.agent = "tmdb";
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // Written as plain SQL so that source and agent can be set apart from each other, as the guide
  // series needs.
  std::string Series(const std::string& source, const std::string& agent) {
    return Scalar(
        "insert into shows (title, sort_title, source, agent) values ('Show', 'Show', $1, $2) "
        "returning id::text",
        {source, agent});
  }

  // Makes the season on first use and shares it afterwards: Episode(show, 1, 1) and Episode(show,
  // 1, 2) end up in the same season.
  std::string Episode(const std::string& show, int season, int number) {
    // Setting the name to itself changes nothing but makes the existing row count as updated. With
    // "do nothing" the query would return no row, and so no id, for a season that is already
    // there.
    std::string season_id = Scalar(
        "insert into seasons (show_id, season_number) values ($1, $2) on conflict (show_id, "
        "season_number) do update set name = seasons.name returning id::text",
        {show, season});
    return Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, $3, $4, 'e') returning id::text",
        {show, season_id, season, number});
  }

  // A live file; probed with info when given, with keyframes every 2 s.
  std::string AddFile(const std::string& kind, db::Value movie, db::Value show, db::Value episode,
                      const std::string& name, const media::Info* info, int64_t size = 1000,
                      db::Value edition = {}) {
    // Part of both the key and the path, so two files of the same name stay apart: the third gets
    // /m/3/ or similar in front.
    int n = ++n_;
    std::string id = Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, movie_id, "
        "show_id, episode_id, size_bytes, edition) values ($1, 'L1', 'Lib', $2, $3, $4, $5, $6, "
        "$7, $8) returning id::text",
        {"L1:" + std::to_string(n), "/m/" + std::to_string(n) + "/" + name, kind, movie, show,
         episode, size, edition});
    // With no info the file stays unprobed, which the play requests answer with 409 and the
    // next-episode offer passes over.
    if (info != nullptr) {
      EXPECT_TRUE(store_->files.SetProbe(Ctx(), id, *info));
      std::vector<double> keyframes;
      // The end is left out: a duration of 10 gives 0, 2, 4, 6 and 8.
      for (double t = 0; t < info->duration_s; t += 2) keyframes.push_back(t);
      EXPECT_TRUE(store_->files.SetKeyframes(Ctx(), id, keyframes, "ffprobe"));
    }
    return id;
  }

  // Requests without a sign-in count as this user, so progress saved for it shows up in the
  // replies.
  std::string User() { return *store_->profiles.DefaultUserID(Ctx()); }

  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<testing::StandIn> worker_;
  // Shared with the service, so a test can still change the workers after the service was built.
  std::shared_ptr<testing::FakeWorkers> workers_ = std::make_shared<testing::FakeWorkers>();
  std::unique_ptr<Service> service_;
  std::unique_ptr<handler::Server> hub_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
  base::http::Client client_;
  // Guards warmed_ only.
  std::mutex mu_;
  std::vector<std::string> warmed_;
  // One counter for films and files; it is unique within a test, not per kind.
  int n_ = 0;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on.
#define REQUIRE_MEDIA()                                     \
  do {                                                      \
    if (!Media::Get().ok) GTEST_SKIP() << Media::Get().why; \
  } while (0)

TEST_P(PlayAPITest, MovieDetails) {
  REQUIRE_MEDIA();
  std::string film = Film("Heat");
  std::string file = AddFile("movie", film, {}, {}, "heat.mp4", &Media::Get().h264);

  auto r = Get("/movies/" + film);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["movie"]["id"], film);
  ASSERT_EQ(j["files"].size(), 1u);
  EXPECT_EQ(j["files"][0]["id"], file);
  // A film says null when nothing was watched; an episode in a show's page leaves the key out
  // instead.
  EXPECT_TRUE(j["progress"].is_null());
  EXPECT_EQ(j["preview_url"], "");
  EXPECT_EQ(j["preview_hevc_url"], "");
  // The one file has no edition, so there is nothing to choose from.
  EXPECT_EQ(j["editions"], Json::array());
  EXPECT_EQ(j["edition_selected"], "");
  EXPECT_EQ(j["agent_name"], "");  // present even when the agent is unknown
  EXPECT_EQ(j["in_watchlist"], false);
  {
    // The inner block gives the lock back before the next request, whose handler may need the same
    // mutex.
    std::lock_guard lock(mu_);
    EXPECT_EQ(warmed_, std::vector<std::string>{file});
  }

  // A well-formed id that no film has, so this is the answer for a missing title and not for a
  // malformed id.
  EXPECT_EQ(Get("/movies/00000000-0000-0000-0000-000000000000").status, 404);
}

TEST_P(PlayAPITest, ShowDetailsAndNextEpisode) {
  REQUIRE_MEDIA();
  const media::Info* probe = &Media::Get().h264;
  std::string show = Series("tmdb", "tmdb");
  // Season 0 holds the specials. It is listed first by number, yet must not be offered first to
  // someone who has watched nothing.
  std::string special = Episode(show, 0, 1);
  std::string e1 = Episode(show, 1, 1);
  std::string e2 = Episode(show, 1, 2);
  AddFile("episode", {}, show, special, "s00e01.mp4", probe);
  // The smaller file is added first, so the expected order can come only from the sizes and not
  // from the order of adding.
  std::string small = AddFile("episode", {}, show, e1, "small.mp4", probe, 100);
  std::string large = AddFile("episode", {}, show, e1, "large.mp4", probe, 900);
  std::string f2 = AddFile("episode", {}, show, e2, "s01e02.mp4", probe);

  auto r = Get("/shows/" + show);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  ASSERT_EQ(j["seasons"].size(), 2u);
  EXPECT_EQ(j["seasons"][0]["season_number"], 0);  // specials first in ascending seasons
  EXPECT_EQ(j["seasons"][1]["season_number"], 1);
  Json files = j["seasons"][1]["episodes"][0]["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["id"], large);
  EXPECT_EQ(files[1]["id"], small);
  EXPECT_FALSE(j["seasons"][1]["episodes"][0].contains("progress"));
  // Nothing watched: the first regular episode, its largest file; specials come last.
  EXPECT_EQ(j["next_episode"]["id"], e1);
  EXPECT_EQ(j["next_episode"]["file_id"], large);
  EXPECT_EQ(j["next_episode"]["show_source"], "tmdb");
  EXPECT_FALSE(j["next_episode"].contains("resume_s"));
  EXPECT_TRUE(j.contains("agent_name"));
  EXPECT_FALSE(j.contains("trailer"));

  // 5 s into the second episode makes it the one in progress.
  auto f = store_->files.GetFile(Ctx(), f2);
  ASSERT_TRUE(f);
  // Position 5 of a duration of 10 s: far enough to count as begun and not as finished.
  ASSERT_TRUE(store_->progress.SaveProgress(Ctx(), User(), 5, 10, *f));
  j = Get("/shows/" + show).JSON();
  EXPECT_EQ(j["next_episode"]["id"], e2);
  EXPECT_EQ(j["next_episode"]["resume_s"], 5);

  // The play information of the first episode offers the second as "next".
  Json info = Get("/files/" + large + "/playback?caps=h264,aac,mp4").JSON();
  EXPECT_EQ(info["item"]["kind"], "episode");
  EXPECT_EQ(info["item"]["id"], e1);
  EXPECT_EQ(info["next"]["id"], e2);
  EXPECT_EQ(info["next"]["resume_s"], 5);

  // A guide series whose agent is not local names no agent; unprobed files give no next episode.
  std::string guide = Series("guide", "tmdb");
  AddFile("episode", {}, guide, Episode(guide, 1, 1), "raw.mp4", nullptr);
  j = Get("/shows/" + guide).JSON();
  EXPECT_FALSE(j.contains("agent_name"));
  EXPECT_TRUE(j["next_episode"].is_null());
}

// The player's caps decide the mode: the MP4 plays as it is, the 10-bit HEVC file goes through
// HLS. The rest are refusals: an unprobed file, an unknown or retired one, and a bad start time.
TEST_P(PlayAPITest, PlayInformation) {
  REQUIRE_MEDIA();
  std::string film = Film("Clip");
  std::string direct = AddFile("movie", film, {}, {}, "clip.mp4", &Media::Get().h264);
  std::string hevc = AddFile("movie", film, {}, {}, "hevc10.mkv", &Media::Get().hevc10);
  std::string raw = AddFile("movie", film, {}, {}, "raw.mkv", nullptr);

  auto r = Get("/files/" + direct + "/playback?caps=h264,aac,mp4");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["mode"], "direct");
  EXPECT_EQ(j["qualities"], Json::array());
  // This key explains why a file cannot play directly, so it is absent when it can.
  EXPECT_FALSE(j.contains("direct"));
  std::string sid = j["session_id"];
  // FullMatch covers the whole text, so the id is exactly 24 lower-case hex digits.
  EXPECT_TRUE(RE2::FullMatch(sid, "[0-9a-f]{24}")) << sid;
  EXPECT_EQ(j["direct_url"], "/kavrin/v1/stream/" + direct + "/clip.mp4?s=" + sid);
  EXPECT_EQ(j["title"], "Clip");
  // This JSON type keeps the order of its keys and compares it too, so "kind" has to come before
  // "id" in the reply.
  EXPECT_EQ(j["item"], (Json{{"kind", "movie"}, {"id", film}}));
  EXPECT_EQ(j["up_next"], (Json{{"autoplay", true}, {"countdown_s", 10}}));

  r = Get("/files/" + hevc + "/playback?caps=h264,aac");
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.JSON();
  EXPECT_EQ(j["mode"], "hls");
  // value falls back to "" when the reason is missing, so a missing and an empty reason both fail.
  EXPECT_FALSE(j["direct"].value("reason", "").empty()) << j["direct"].dump();
  ASSERT_FALSE(j["qualities"].empty());
  std::set<std::string> ids;
  for (const auto& q : j["qualities"]) {
    std::string id = q["id"];
    EXPECT_TRUE(ids.insert(id).second) << "duplicate quality " << id;
    // The player named only h264 and aac, so no quality in another video codec may be offered.
    EXPECT_FALSE(id.ends_with("-hevc") || id.ends_with("-av1")) << id;
  }
  sid = j["session_id"];
  // The request said h264,aac; the link has the caps sorted and the comma escaped as %2C.
  EXPECT_EQ(j["master_url"], "/kavrin/v1/hls/" + hevc + "/master.m3u8?caps=aac%2Ch264&s=" + sid);
  // Two plays are two sessions.
  EXPECT_NE(Get("/files/" + hevc + "/playback?caps=h264,aac").JSON()["session_id"], sid);

  r = Get("/files/" + raw + "/playback");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JSON()["error"]["message"], "file has not been probed yet");
  EXPECT_EQ(Get("/files/00000000-0000-0000-0000-000000000000/playback").status, 404);
  // A file its library no longer holds (replaced by another, or gone) offers nothing to play.
  std::string gone = AddFile("movie", film, {}, {}, "gone.mp4", &Media::Get().h264);
  // Set directly in the table. The film and the row remain, so the 404 comes from the retirement
  // alone.
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update media_files set retired_at = now() where id = $1", {gone}));
  r = Get("/files/" + gone + "/playback?caps=h264,aac,mp4");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_FALSE(r.body.find("direct_url") != std::string::npos) << r.body;

  // Where the player starts: seconds from the film's start, else the request is refused.
  struct Start {
    std::string value;
    int status;
  };
  // 0 is allowed and an empty value is not taken for it. "5s" has text after the number, and "inf"
  // and "nan" are refused though many number parsers accept them. 12.5 passes although the clip
  // lasts 2 s, so the value is not held against the length.
  for (const Start& c : std::vector<Start>{{"0", 200},
                                           {"12.5", 200},
                                           {"", 400},
                                           {"-1", 400},
                                           {"ten", 400},
                                           {"5s", 400},
                                           {"inf", 400},
                                           {"nan", 400}}) {
    r = Get("/files/" + hevc + "/playback?caps=h264,aac&start_s=" + c.value);
    EXPECT_EQ(r.status, c.status) << c.value << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.JSON()["error"]["message"], "bad request: start_s must be a number of seconds")
          << c.value;
    }
  }
}

TEST_P(PlayAPITest, EpisodeCarriesMarkersSheetsAndNextButAnExtraNone) {
  REQUIRE_MEDIA();
  const media::Info* probe = &Media::Get().h264;
  std::string show = Series("tmdb", "tmdb");
  std::string e1 = Episode(show, 1, 1);
  std::string e2 = Episode(show, 1, 2);
  std::string f1 = AddFile("episode", {}, show, e1, "s01e01.mp4", probe);
  std::string f2 = AddFile("episode", {}, show, e2, "s01e02.mp4", probe);
  // Hangs on the same episode and gets the same markers and sheet as f1 below, so what its reply
  // lacks is due to its kind and not to missing data.
  std::string extra = AddFile("extra", {}, show, e1, "behind.mp4", probe);
  for (const std::string& f : {f1, extra}) {
    ASSERT_TRUE(store_->derived.SetManualMarker(Ctx(), "intro", f, 1, 4));
    ASSERT_TRUE(store_->derived.SetManualMarker(Ctx(), "credits", f, 8, 10));
    // Stands for a finished analysis: the sheet's layout is in the row, and no image is needed
    // because only the links are checked.
    ASSERT_TRUE(GetPool().Exec(
        Ctx(), "insert into analyses (file_id, status, trickplay) values ($1, 'ready', $2)",
        {f, R"({"width":160,"height":90,"columns":10,"count":5,"interval_s":2})"}));
  }

  Json j = Get("/files/" + f1 + "/playback?caps=h264,aac,mp4").JSON();
  EXPECT_EQ(j["intro"]["start_s"], 1);
  EXPECT_EQ(j["intro"]["end_s"], 4);
  EXPECT_EQ(j["credits"]["start_s"], 8);
  EXPECT_EQ(j["credits"]["auto_skip"], false);
  EXPECT_EQ(j["trickplay"]["url"], "/kavrin/v1/files/" + f1 + "/trickplay.jpg");
  // Only the beginning is fixed, so the link may carry more after the file name.
  EXPECT_TRUE(j["trickplay"]["bif_url"].get<std::string>().starts_with("/kavrin/v1/files/" + f1 +
                                                                       "/trickplay.bif"))
      << j["trickplay"].dump();
  EXPECT_EQ(j["next"]["id"], e2);
  EXPECT_EQ(j["next"]["file_id"], f2);

  j = Get("/files/" + extra + "/playback?caps=h264,aac,mp4").JSON();
  for (const char* key : {"intro", "credits", "about"}) EXPECT_FALSE(j.contains(key)) << key;
}

// Going on with a film or coming from the previous one is not a choice of edition, so only a start
// from elsewhere, here "home", is stored for the user.
TEST_P(PlayAPITest, EditionIsRememberedUnlessResumed) {
  REQUIRE_MEDIA();
  std::string film = Film("Cuts");
  AddFile("movie", film, {}, {}, "std.mp4", &Media::Get().h264);
  std::string ext =
      AddFile("movie", film, {}, {}, "ext.mp4", &Media::Get().h264, 1000, std::string("Extended"));
  // A failed lookup and no stored choice both come out as nothing.
  auto chosen = [&] {
    return store_->titles.UserEdition(Ctx(), User(), film).value_or(std::nullopt);
  };

  // The two sources that must not store come first. After "home" has stored the edition they could
  // no longer be told apart from it.
  Json j = Get("/files/" + ext + "/playback?source=continue").JSON();
  EXPECT_EQ(j["edition"], "Extended");
  EXPECT_EQ(chosen(), std::nullopt);
  (void)Get("/files/" + ext + "/playback?source=upnext");
  EXPECT_EQ(chosen(), std::nullopt);
  (void)Get("/files/" + ext + "/playback?source=home");
  EXPECT_EQ(chosen(), std::optional<std::string>("Extended"));
}

TEST_P(PlayAPITest, Playlists) {
  REQUIRE_MEDIA();
  std::string film = Film("Clip");
  std::string hevc = AddFile("movie", film, {}, {}, "hevc10.mkv", &Media::Get().hevc10);
  std::string raw = AddFile("movie", film, {}, {}, "raw.mkv", nullptr);
  // Has the form of a session id but comes from the test, not from a play request: the playlists
  // take the id in the link and pass it on.
  std::string sid(24, 'a');

  // An unknown quality is refused whether it comes in the query, as here, or as part of the path,
  // as at the end.
  auto r = Get("/hls/" + hevc + "/master.m3u8?quality=nope&s=" + sid);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JSON()["error"]["message"], "unknown quality: \"nope\"");
  r = Get("/hls/" + raw + "/master.m3u8");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JSON()["error"]["message"], "file has not been probed yet");

  r = Get("/hls/" + hevc + "/master.m3u8?caps=h264,aac&s=" + sid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  // The first variant line: "<variant>/index.m3u8?s=<id>".
  std::string variant;
  std::istringstream lines(r.body);
  // Lines beginning with # are tags in a playlist, so the first other line with an index.m3u8
  // names a variant. For "x/index.m3u8?s=..." the variant is "x".
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#' && line.find("/index.m3u8") != std::string::npos) {
      variant = line.substr(0, line.find('/'));
      EXPECT_EQ(line, variant + "/index.m3u8?s=" + sid);
      break;
    }
  }
  // Has to stop the test here, because the next request is built from this name.
  ASSERT_FALSE(variant.empty()) << r.body;

  r = Get("/hls/" + hevc + "/" + variant + "/index.m3u8?s=" + sid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  // The start segment and the media segments must carry the session id as well, since a player
  // asks for them by these links alone.
  EXPECT_NE(r.body.find("init.mp4?s=" + sid), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("seg0.m4s?s=" + sid), std::string::npos) << r.body;

  r = Get("/hls/" + hevc + "/nope/index.m3u8?s=" + sid);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JSON()["error"]["message"], "unknown quality: \"nope\"");
}

// TEST_P only defines the tests; they run when the suite is instantiated with its parameters, so
// this line belongs to the tests above.
KAVRIN_STORE_ENGINES(PlayAPITest);

}  // namespace
}  // namespace kavrin::playback
