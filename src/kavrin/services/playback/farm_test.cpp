/*
 * Drives the service's farm engine over loopback HTTP and checks what it asks of the farm and what
 * the player gets back. A request to the rig's api server goes through ServeSegment to the fake
 * farm, which records the open and fetches the segment from a small server that echoes the path
 * and query it received. Tests set an error on the fake before a request to make one step fail,
 * then read the recorded opens, paths and closes under the fake's mutex. Others call SalverinOpen,
 * ReaderOf or WriteSessionError directly, and the last one swaps the fake for the real farm
 * session client.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/fleet/farmsession/testing.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "kavrin/services/playback/film_testing.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/testing.h"
#include "kavrin/services/playback/wiring.h"

namespace kavrin::playback {
namespace {

namespace http = base::http;
namespace session = salverin::media::session;
using testing::FakeCatalogue;
using testing::FakeTracker;
using testing::FakeWorkers;
using testing::StandIn;

// The farm session client as the engine sees it: opens are recorded, segments come from a
// stand-in farm worker over loopback HTTP, and failures can be set per step.
class FakeFarm : public FarmSessions {
 public:
  explicit FakeFarm(std::string worker_url) : url_(std::move(worker_url)) {}

  // The reader is recorded before the configured error is returned, so a test can see that a
  // failing close was still attempted.
  base::Status CloseReader(const base::Context&, std::string_view reader) override {
    std::lock_guard lock(mu);
    closed.emplace_back(reader);
    if (close_err) return *close_err;
    return {};
  }
  // Like CloseReader, this records first and fails second. A failed call leaves placed untouched,
  // so Placement names no worker unless some Ensure has succeeded.
  base::Result<std::string> Ensure(const base::Context&, const session::Open& open) override {
    std::lock_guard lock(mu);
    opens.push_back(open);
    if (ensure_err) return *ensure_err;
    placed = true;
    return std::string("fw1");
  }
  // The lock covers just the bookkeeping and is released before the HTTP request, so a slow reply
  // does not block the other methods. The recorded path is the escaped form that goes on the wire.
  base::Result<http::Response> Get(const base::Context& ctx, std::string_view,
                                   std::string_view path, const http::Header&) override {
    {
      std::lock_guard lock(mu);
      paths.emplace_back(path);
      if (get_err) return *get_err;
    }
    return client_.Get(ctx, url_ + std::string(path));
  }
  // The service records latency and a transfer after a good reply only if this names a worker.
  std::optional<std::string> Placement(std::string_view) override {
    std::lock_guard lock(mu);
    if (!placed) return std::nullopt;
    return std::string("fw1");
  }

  // Held by the fake's methods and by tests while they read the records. A test must let go of it
  // before its next request, or Ensure would wait forever.
  std::mutex mu;
  std::vector<session::Open> opens;
  std::vector<std::string> closed;
  std::vector<std::string> paths;  // asked of the farm worker
  // An empty value lets the step succeed. A set error is returned on every call until the test
  // resets it.
  std::optional<base::Error> ensure_err, get_err, close_err;
  bool placed = false;

 private:
  std::string url_;
  http::Client client_;
};

// Member order matters here. The farm is built from farm_worker's address, so the worker comes
// first, and api is declared after service so that it is destroyed before the service its handler
// points to.
struct FarmRig {
  // Echoes the request, so a test reads from the reply body what reached the worker. The path is
  // echoed decoded and the query raw.
  StandIn farm_worker{[](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("Content-Type", "video/mp4");
    w.WriteHeader(200);
    (void)w.Write(r.url.path + "?" + r.url.raw_query);
  }};
  std::shared_ptr<FakeFarm> farm = std::make_shared<FakeFarm>(farm_worker.Url());
  FakeCatalogue catalogue;
  std::shared_ptr<FakeWorkers> workers = std::make_shared<FakeWorkers>();
  FakeTracker tracker;
  settings::Settings settings = settings::Defaults(std::chrono::hours(6));
  std::unique_ptr<Service> service;
  std::vector<std::pair<std::string, std::string>> rescans;
  std::unique_ptr<StandIn> api;
  http::Client client;

  FarmRig() {
    store::MediaFile f = testing::FilmFile(/*with_subtitle=*/false);
    // The key is the file id that the tests put in their URLs, as in /hls/f/...
    catalogue.files["f"] = f;
    // Settings are handed over as a function that reads the rig's member, so a test can change
    // them after the service exists.
    service = std::make_unique<Service>(Options{.catalogue = &catalogue,
                                                .workers = workers,
                                                .settings = [this] { return settings; },
                                                .live = &tracker});
    service->SetRescan([this](std::string_view lib, std::string_view folder) {
      rescans.emplace_back(lib, folder);
    });
    // Maps the server's media root to the farm's: "/m/Films/gen-1080.mp4" loses its first three
    // characters and becomes "/farm/Films/gen-1080.mp4". A path outside /m/ is an error, which
    // SalverinOpen passes on unchanged.
    service->SetFarm(farm,
                     [](const base::Context&, std::string_view path) -> base::Result<std::string> {
                       if (!path.starts_with("/m/")) return base::Error("not under the media root");
                       return "/farm/" + std::string(path.substr(3));
                     });
    Service* s = service.get();
    api = std::make_unique<StandIn>([s](http::ResponseWriter& w, http::Request& r) {
      // /hls/<file>/<rendition>/<name>
      std::string rest = r.url.path.substr(5);
      // Dropping the five characters of "/hls/" from "/hls/f/a1/seg1.m4s" leaves "f/a1/seg1.m4s",
      // so a is 1 and b is 4, and the parts are "f", "a1" and "seg1.m4s". The tests must send both
      // slashes, as nothing checks for them.
      size_t a = rest.find('/'), b = rest.find('/', a + 1);
      s->ServeSegment(w, r, rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1));
    });
  }
  // The destructor body runs before the members are destroyed, so whatever the service still waits
  // for can use the catalogue, workers and tracker.
  ~FarmRig() { service->WaitWarmups(); }

  // Works on a copy of the catalogue's current entry, so a call after a test has changed the file
  // reflects that change. Tests take rendition ids from here instead of spelling them out.
  hls::Manifest Full() {
    store::MediaFile f = catalogue.files["f"];
    return service->FileManifest(base::Context::Background(), f);
  }
  // Status 0 stands for a request that got no reply, with the error text as the body, so a failed
  // expectation shows the reason. A body that cannot be read comes back empty beside the real
  // status.
  std::pair<int, std::string> Get(const std::string& path) {
    auto resp = client.Get(base::Context::Background(), api->Url() + path);
    if (!resp) return {0, resp.error().Message()};
    auto body = resp->ReadBody();
    return {resp->status, body ? *body : ""};
  }
};

// Letters and digits within the length limit, so ReaderOf returns it unchanged.
const std::string kReader = "0123456789abcdef01234567";

TEST(FarmEngine, SegmentsOpenAtTheirBoundaryAndComeFromTheFarmWorker) {
  FarmRig rig;
  std::string audio = rig.Full().audio.front().id;
  struct Case {
    std::string name;
    // No value means the field must be missing from the request's JSON, not merely zero.
    std::optional<double> start_s;
  };
  // A start is sent for an index above 0 and below the number of boundaries: seg5 with
  // three-second segments starts at 5 * 3 = 15. Index 0 sends none, since the session starts there
  // anyway.
  std::vector<Case> cases = {
      {"init.mp4", std::nullopt},
      {"seg0.m4s", std::nullopt},
      {"seg5.m4s", 15},
      {"seg99.m4s", std::nullopt},  // past the last boundary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = rig.Get("/hls/f/" + audio + "/" + c.name + "?s=" + kReader);
    EXPECT_EQ(status, 200);
    // The body is the worker's echo, so this pins the whole address: the session key is the
    // session description's id, then come the track id and the segment name, with the reader as r.
    EXPECT_EQ(body, "/sessions/v1/f-" + audio + "/" + audio + "/" + c.name + "?r=" + kReader);
    // Released at the end of each pass, before the next request needs the same mutex in Ensure.
    std::lock_guard lock(rig.farm->mu);
    nlohmann::json open = rig.farm->opens.back();
    EXPECT_EQ(open["kind"], "vod");
    EXPECT_EQ(open["key"], "f-" + audio);
    EXPECT_EQ(open["reader"], kReader);
    if (c.start_s) {
      EXPECT_EQ(open["start_s"], *c.start_s);
    } else {
      EXPECT_FALSE(open.contains("start_s"));
    }
    ASSERT_EQ(open["vod"]["tracks"].size(), 1u);
    const auto& track = open["vod"]["tracks"][0];
    EXPECT_EQ(track["id"], audio);
    EXPECT_EQ(track["path"], "/farm/Films/gen-1080.mp4");
    EXPECT_EQ(track["segment_seconds"], 3);
    // The decode preference and the HEVC need are set from a re-encoded picture, and an audio
    // rendition has none.
    EXPECT_FALSE(open.contains("prefer"));
    EXPECT_FALSE(open.contains("needs"));
  }
  // No media worker was asked for anything; the farm worker's bytes were counted for the play.
  ASSERT_EQ(rig.tracker.transfers.size(), cases.size());
  // Transfers are filed under the s parameter of the player's URL, one for each successful reply.
  EXPECT_EQ(rig.tracker.transfers[0].first, kReader);
  EXPECT_EQ(rig.tracker.transfers[0].second.worker, "fw1");
  // The engine notes the time to the first byte under the worker that Placement names.
  EXPECT_TRUE(rig.service->Latency("fw1").has_value());

  // A re-encoded picture asks for a worker that decodes the source.
  for (const auto& v : rig.Full().variants) {
    if (v.video.copy) continue;
    // There is no s parameter here, so the reader sent to the farm falls back to "anonymous".
    auto [status, body] = rig.Get("/hls/f/" + v.id + "/seg1.m4s");
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("?r=anonymous"), std::string::npos);
    std::lock_guard lock(rig.farm->mu);
    nlohmann::json open = rig.farm->opens.back();
    EXPECT_EQ(open["prefer"], nlohmann::json::array({"decode:h264"}));
    EXPECT_EQ(open["reader"], "anonymous");
    break;
  }
}

// A file replaced under an open farm session (a run put a new version in its place): the next
// segment opens the session on the new file, which the farm takes as another session.
TEST(FarmEngine, AReplacedFileIsOpenedAgainOnTheNewFile) {
  FarmRig rig;
  std::string audio = rig.Full().audio.front().id;
  ASSERT_EQ(rig.Get("/hls/f/" + audio + "/seg0.m4s?s=" + kReader).first, 200);
  // Only the catalogue entry changes; the player's URL keeps the same file and rendition ids.
  rig.catalogue.files["f"].path = "/m/Films/gen-1080.mkv";
  rig.catalogue.files["f"].content_version += 1;
  auto [status, body] = rig.Get("/hls/f/" + audio + "/seg1.m4s?s=" + kReader);
  EXPECT_EQ(status, 200) << body;
  std::lock_guard lock(rig.farm->mu);
  // Ensure is called for every segment and not just the first, which is how the new path reaches
  // the farm without the player starting over.
  ASSERT_EQ(rig.farm->opens.size(), 2u);
  nlohmann::json before = rig.farm->opens.front(), after = rig.farm->opens.back();
  EXPECT_EQ(before["vod"]["tracks"][0]["path"], "/farm/Films/gen-1080.mp4");
  EXPECT_EQ(after["vod"]["tracks"][0]["path"], "/farm/Films/gen-1080.mkv");
}

// The source is always HEVC, while codec and ten_bit describe the encode's target. Dolby Vision is
// always switched on, so that its absence from the farm track proves it was dropped. The path lies
// under /m/, which the rig's path mapping accepts.
hls::SessionSpec VideoSpec(bool copy, std::string codec, bool ten_bit) {
  hls::SessionSpec spec;
  spec.id = "f-v";
  spec.path = "/m/a.mkv";
  spec.boundaries = {0, 1, 3, 6};
  spec.segment_seconds = 1;
  spec.duration_s = 8;
  spec.container = "matroska";
  spec.video = hls::VideoSource{.index = 0, .codec = "hevc"};
  spec.video->encode.copy = copy;
  spec.video->encode.codec = std::move(codec);
  spec.video->encode.ten_bit = ten_bit;
  spec.video->encode.dolby_vision = true;
  return spec;
}

// Calls SalverinOpen directly, with no HTTP and no farm, to check how each kind of encode turns
// into worker preferences, needs and track fields.
TEST(FarmEngine, OpenRequestFollowsTheEncode) {
  FarmRig rig;
  auto ctx = base::Context::Background();
  struct Case {
    std::string what;
    hls::SessionSpec spec;
    nlohmann::json prefer, needs;  // null: left out
  };
  hls::SessionSpec spatial = VideoSpec(true, "", false);
  spatial.spatial = hls::SpatialSource{.audio_index = 2};
  hls::SessionSpec audio;
  audio.id = "f-a1";
  audio.path = "/m/a.mkv";
  audio.boundaries = {0, 3, 6};
  audio.duration_s = 7.5;
  audio.audio = hls::AudioSource{.index = 1};
  // A Matroska file whose first packet is at 0.021 s.
  hls::SessionSpec late = VideoSpec(false, "h264", false);
  late.boundaries = {0.021, 1, 3, 6};
  // The preference names the source's codec, hence "decode:hevc" even for an H.264 encode. The
  // hevc10 need takes both an HEVC target and ten bits, so the ten-bit H.264 case has none.
  std::vector<Case> cases = {
      {"copied picture", VideoSpec(true, "", false), nullptr, nullptr},
      {"first packet after 0", late, {"decode:hevc"}, nullptr},
      {"ten-bit HEVC encode", VideoSpec(false, "hevc", true), {"decode:hevc"}, {"hevc10"}},
      {"eight-bit HEVC encode", VideoSpec(false, "hevc", false), {"decode:hevc"}, nullptr},
      {"H.264 encode", VideoSpec(false, "h264", true), {"decode:hevc"}, nullptr},
      {"spatial source dropped", spatial, nullptr, nullptr},
      {"audio", audio, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Index 2 lies inside every boundary list above, so each case gets a start: 3 for the video
    // specs and 6 for the audio one.
    auto open = rig.service->SalverinOpen(ctx, c.spec, "r1", "me", 2);
    ASSERT_TRUE(open.has_value()) << open.error().Message();
    ASSERT_TRUE(open->Validate()) << open->Validate().error().Message();
    nlohmann::json j = *open;
    // A field left out of the JSON reads as null here and so matches the null in the case table.
    EXPECT_EQ(j.value("prefer", nlohmann::json()), c.prefer);
    EXPECT_EQ(j.value("needs", nlohmann::json()), c.needs);
    EXPECT_EQ(j["start_s"], c.spec.boundaries[2]);
    const auto& track = j["vod"]["tracks"][0];
    // The first boundary is 0 in every track. For the late file 0.021 is replaced by 0, while the
    // following boundaries stay as they were.
    EXPECT_EQ(track["boundaries"][0], 0);
    EXPECT_EQ(track["boundaries"][1], c.spec.boundaries[1]);
    EXPECT_EQ(track["id"], "r1");
    EXPECT_EQ(track["path"], "/farm/a.mkv");
    EXPECT_FALSE(track.contains("spatial"));
    // The audio track has no video member to look into.
    if (track.contains("video")) {
      EXPECT_FALSE(track["video"]["encode"].contains("dolby_vision"));
    }
  }
  // When the path cannot be mapped, no open request is built and the mapping's own error comes
  // back.
  hls::SessionSpec outside = VideoSpec(true, "", false);
  outside.path = "/elsewhere/a.mkv";
  auto refused = rig.service->SalverinOpen(ctx, outside, "r1", "me", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "not under the media root");
}

// A farm worker tone-maps a 4K HDR10 film by its peak, as the server's own worker does.
TEST(FarmEngine, TheTrackCarriesTheFilmsPeak) {
  FarmRig rig;
  auto ctx = base::Context::Background();
  hls::SessionSpec spec = VideoSpec(false, "h264", false);
  // These two fields reach the track through the JSON round trip in SalverinOpen, so they survive
  // only while both types use the same member names.
  spec.video->is_hdr = true;
  spec.video->tone_map_peak = 10;
  auto open = rig.service->SalverinOpen(ctx, spec, "r1", "me", 0);
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  // Stops the test before the lines below dereference a missing vod or video.
  ASSERT_TRUE(open->vod && open->vod->tracks.size() == 1 && open->vod->tracks[0].video);
  EXPECT_TRUE(open->vod->tracks[0].video->is_hdr);
  EXPECT_EQ(open->vod->tracks[0].video->tone_map_peak, 10);
}

TEST(FarmEngine, FarmFailuresGetTheirOwnStatus) {
  struct Case {
    std::string what;
    // Selects the failing step: Ensure when true, otherwise Get, after the session has been
    // placed.
    bool at_ensure;
    base::Error err;
    int status;
    std::string body;
    bool rescan;
  };
  // A worker's own 409 from Ensure goes to the player, although a 409 or 503 from the coordinator
  // would make the server play the session itself. Busy and no-link errors give 503 here because
  // they come from Get, where there is no fallback. Of these cases, only the worker's 404 from Get
  // reports the file as missing.
  std::vector<Case> cases = {
      {"the farm worker's own status", true,
       farmsession::MakeWorkerError("fw1", 409, "session superseded"), 409,
       "worker fw1: 409 session superseded", false},
      {"no link after placing", false, sessionhub::ErrNoLink.ToError(), 503,
       "worker has no open session link", false},
      {"full after placing", false, session::ErrBusy.ToError(), 503,
       "the worker has no room for another transcode", false},
      {"late segment", false, session::ErrNotReady.ToError(), 504,
       "the segment was not ready in time", false},
      {"the file is gone on the farm", false,
       farmsession::MakeWorkerError("fw1", 404, "no such file"), 404,
       "worker fw1: 404 no such file", true},
      {"anything else", false, base::Error("coordinator down"), 502, "coordinator down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig for each case keeps errors, rescans and transfers from carrying over.
    FarmRig rig;
    std::string audio = rig.Full().audio.front().id;
    (c.at_ensure ? rig.farm->ensure_err : rig.farm->get_err) = c.err;
    auto [status, body] = rig.Get("/hls/f/" + audio + "/seg1.m4s?s=" + kReader);
    EXPECT_EQ(status, c.status);
    // Cuts trailing newlines: for "abc\n" the last other character is at 2, so 3 characters are
    // kept. A body with nothing else in it gives npos + 1, which wraps to 0 and leaves an empty
    // string.
    EXPECT_EQ(body.substr(0, body.find_last_not_of('\n') + 1), c.body);
    EXPECT_EQ(rig.rescans.size(), c.rescan ? 1u : 0u);
    if (c.rescan) {
      // The rescan is given the server's own path, not the one mapped for the farm.
      EXPECT_EQ(rig.rescans[0],
                (std::pair<std::string, std::string>{"lib", "/m/Films/gen-1080.mp4"}));
    }
    // These replies fail before anything is relayed, so no bytes are counted for the play.
    EXPECT_TRUE(rig.tracker.transfers.empty());
  }
}

// Records a reply without a connection.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  // The first status wins and later calls are ignored. Zero means that none has been set.
  void WriteHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  // A write without an earlier status implies 200; after one, the call to WriteHeader changes
  // nothing.
  base::Status Write(std::string_view d) override {
    WriteHeader(200);
    body += d;
    return {};
  }
  base::Status Flush() override { return {}; }
  int StatusCode() const override { return status_; }
  int64_t Written() const override { return static_cast<int64_t>(body.size()); }
  std::string body;

 private:
  http::Header header_;
  int status_ = 0;
};

TEST(FarmEngine, APlayerThatLeftGets499WithoutBody) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, because WriteSessionError looks at the context first. That is why
  // the worker error's 409 does not show up.
  cancel();
  http::Request r;
  r.SetContext(ctx);
  Recorder w;
  WriteSessionError(w, r, farmsession::MakeWorkerError("fw1", 409, "x"));
  EXPECT_EQ(w.StatusCode(), 499);
  EXPECT_TRUE(w.body.empty());
}

TEST(FarmEngine, ReaderNames) {
  struct Case {
    std::string query;
    std::string reader;
  };
  // A name may have 1 to 128 characters from letters, digits, '-', '.' and '_', and must not begin
  // with a dot. The check sees the decoded value, so "a%2Fb" is refused for its slash. A refused
  // name becomes "anonymous" as a whole and is not trimmed or repaired.
  std::vector<Case> cases = {
      {"s=" + kReader, kReader},
      {"s=tv-1.a_b", "tv-1.a_b"},
      {"", "anonymous"},
      {"s=", "anonymous"},
      {"s=.x", "anonymous"},
      {"s=a%2Fb", "anonymous"},
      {"s=a%20b", "anonymous"},
      {"s=" + std::string(128, 'a'), std::string(128, 'a')},
      {"s=" + std::string(129, 'a'), "anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r;
    r.url = *http::ParseURL("http://k/hls/f/a/seg1.m4s?" + c.query);
    EXPECT_EQ(ReaderOf(r), c.reader);
  }
}

TEST(FarmEngine, ClosingAReaderNeverFailsItsCaller) {
  FarmRig rig;
  auto ctx = base::Context::Background();
  // An empty reader returns before the farm is asked, so it is missing from the closes expected
  // below.
  rig.service->CloseReader(ctx, "");
  rig.service->CloseReader(ctx, kReader);
  rig.farm->close_err = base::Error("coordinator down");
  // The farm's error is logged and goes no further, and the attempt is still recorded.
  rig.service->CloseReader(ctx, "other");
  std::lock_guard lock(rig.farm->mu);
  EXPECT_EQ(rig.farm->closed, (std::vector<std::string>{kReader, "other"}));
}

TEST(FarmEngine, ASegmentNameCannotChangeTheReaderSentToTheFarm) {
  FarmRig rig;
  std::string audio = rig.Full().audio.front().id;
  // The api server decodes %3F, so the service sees the segment name "x?r=other" and has to escape
  // it again before building the farm path.
  auto [status, body] = rig.Get("/hls/f/" + audio + "/x%3Fr=other?s=" + kReader);
  EXPECT_EQ(status, 200);
  // The echo shows the decoded path, so the first question mark belongs to the segment name and
  // the second begins the real query.
  EXPECT_EQ(body, "/sessions/v1/f-" + audio + "/" + audio + "/x?r=other?r=" + kReader);
  std::lock_guard lock(rig.farm->mu);
  // This is the form on the wire: the name's question mark is still %3F, which leaves the player's
  // reader as the only r parameter.
  EXPECT_EQ(rig.farm->paths, std::vector<std::string>{"/sessions/v1/f-" + audio + "/" + audio +
                                                      "/x%3Fr=other?r=" + kReader});
}

// When no farm worker can take a session, the server's own media worker plays it, and keeps
// playing it: one stream never mixes the two.
TEST(FarmEngine, NoFarmWorkerLeavesTheSessionToTheServersOwnWorker) {
  struct Case {
    std::string what;
    base::Error err;
  };
  // The first three are session errors, and the last is the coordinator's own HTTP status carried
  // as the error's payload. None is a worker's error, which would go to the player instead.
  const std::vector<Case> cases = {
      {"no link", sessionhub::ErrNoLink.ToError()},
      {"all busy", session::ErrBusy.ToError()},
      {"none placed", session::ErrNotPlaced.ToError()},
      {"no capable worker", base::Error::WithPayload("salverin: 503 no session worker",
                                                     farmclient::StatusError{503, "{}"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FarmRig rig;
    // Answers PUT with an empty 204 and other methods with the path, so the body tells which
    // session and segment were asked for.
    StandIn media([](http::ResponseWriter& w, http::Request& r) {
      if (r.method == "PUT") return w.WriteHeader(204);
      http::WriteText(w, 200, "media " + r.url.path);
    });
    rig.workers->workers = {media.AsWorker("m1")};
    std::string audio = rig.Full().audio.front().id;
    rig.farm->ensure_err = c.err;
    auto [status, body] = rig.Get("/hls/f/" + audio + "/seg1.m4s?s=" + kReader);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body, "media /hls/sessions/f-" + audio + "/seg1.m4s");
    // A farm worker that turns up later does not take over the stream.
    rig.farm->ensure_err.reset();
    std::tie(status, body) = rig.Get("/hls/f/" + audio + "/seg2.m4s?s=" + kReader);
    EXPECT_EQ(body, "media /hls/sessions/f-" + audio + "/seg2.m4s");
    std::lock_guard lock(rig.farm->mu);
    // The second segment did not reach Ensure at all: the service remembers the session id from
    // the first fallback and skips the farm, even though Ensure would now succeed.
    EXPECT_EQ(rig.farm->opens.size(), 1u);
  }
}

TEST(FarmEngine, SpatialAudioStaysOnAMediaWorkerThatHasIt) {
  FarmRig rig;
  // Takes effect although the service is already built, as it reads the settings through the rig's
  // function.
  rig.settings.transcoder.spatial_audio = true;
  media::Stream atmos{.index = 2,
                      .kind = "audio",
                      .codec = "truehd",
                      .profile = "Dolby TrueHD + Dolby Atmos",
                      .channels = 8};
  rig.catalogue.files["f"].probe->streams.push_back(atmos);
  StandIn media([](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "PUT") return w.WriteHeader(204);
    http::WriteText(w, 200, "media " + r.url.path);
  });
  // Only m1 lists the spatial capability, and it comes second, so simply taking the first worker
  // would fail the test.
  rig.workers->workers = {media.AsWorker("plain"), media.AsWorker("m1", {"spatial"})};
  rig.workers->workers[0].base_url = "http://127.0.0.1:9";  // never asked
  auto [status, body] = rig.Get("/hls/f/a2-spatial/seg1.m4s?s=" + kReader);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "media /hls/sessions/f-a2-spatial/seg1.m4s");
  std::lock_guard lock(rig.farm->mu);
  // The fake farm would have accepted the session, so an empty list shows that the engine did not
  // offer it.
  EXPECT_TRUE(rig.farm->opens.empty());
}

// The coordinator as the farm session client sees it: every session goes to fw1.
class Coordinator : public farmsession::API {
 public:
  // The grant runs for two hours, long enough not to expire during the test. The key is taken from
  // the request, and at() throws if it is missing.
  base::Result<nlohmann::json> OpenSession(const base::Context&,
                                           const nlohmann::json& open) override {
    session::Placement p;
    p.key = open.at("key").get<std::string>();
    p.worker = "fw1";
    p.grant.key = p.key;
    p.grant.worker = "fw1";
    p.grant.expires = base::Now() + std::chrono::hours(2);
    std::lock_guard lock(mu);
    lines.push_back("open " + p.key);
    return nlohmann::json(p);
  }
  // Always fails, so a session cannot be moved and has to be served by fw1.
  base::Result<nlohmann::json> ReplaceSession(const base::Context&, std::string_view,
                                              std::string_view) override {
    return base::Error("no other worker");
  }
  base::Status CloseSessionReader(const base::Context&, std::string_view key,
                                  std::string_view reader) override {
    std::lock_guard lock(mu);
    lines.push_back("close " + std::string(key) + " " + std::string(reader));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(FarmEngine, TheFarmSessionClientServesSegmentsAndClosesTheViewersReaders) {
  FarmRig rig;
  farmsession::testing::StandInWorker fw1("fw1");
  auto workers = std::make_shared<farmsession::testing::LoopbackWorkers>();
  workers->Add("fw1", fw1);
  auto coordinator = std::make_shared<Coordinator>();
  // Replaces the fake farm and the path mapping from the rig's constructor; paths now go through
  // unchanged. The rig's farm records stay empty in this test.
  rig.service->SetFarm(
      ClientSessions(std::make_shared<farmsession::Client>(coordinator, workers)),
      [](const base::Context&, std::string_view path) -> base::Result<std::string> {
        return std::string(path);
      });
  std::string audio = rig.Full().audio.front().id;
  auto [status, body] = rig.Get("/hls/f/" + audio + "/seg2.m4s?s=" + kReader);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "from fw1");
  ASSERT_EQ(rig.tracker.transfers.size(), 1u);
  EXPECT_EQ(rig.tracker.transfers[0].second.worker, "fw1");

  rig.service->CloseReader(base::Context::Background(), kReader);
  std::string key = "f-" + audio;
  std::lock_guard lock(coordinator->mu);
  // One open and one close in this order: the client remembers which sessions the reader opened,
  // so CloseReader needs just the reader's name.
  EXPECT_EQ(coordinator->lines,
            (std::vector<std::string>{"open " + key, "close " + key + " " + kReader}));
  auto seen = fw1.Lines();
  ASSERT_FALSE(seen.empty());
  // Closing also reaches the worker itself, whose last request is a DELETE that names the reader.
  EXPECT_EQ(seen.back().substr(0, 7), "DELETE ");
  EXPECT_NE(seen.back().find(kReader), std::string::npos);
}

}  // namespace
}  // namespace kavrin::playback
