// The device client against the stand-in device on loopback, and against small servers that
// answer the way real devices do when they misbehave.
#include "media/hdhomerun/hdhomerun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "media/hdhomerun/testing.h"

namespace salverin::media::hdhomerun {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;
using testing::Device;
using testing::DeviceOptions;
using testing::FakeChannel;

// The context is built on the first call and then shared by the tests. Nothing cancels it, so a
// call made with it ends by its own limit or result; a test that needs a deadline derives its own
// context from it.
const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// The returned pointer owns the device: when it goes out of scope the device is unplugged, its
// streams end and its serving thread is joined. A test must keep it alive for as long as it uses
// the addresses.
std::unique_ptr<Device> StartDevice(DeviceOptions o) {
  auto d = Device::Start(std::move(o));
  EXPECT_TRUE(d) << d.error().Message();
  return std::move(*d);
}

// A server on loopback answering every request with the handler; stopped when it goes.
class Plain {
 public:
  // Port 0 lets the system pick a free port, so servers can run side by side. The address has to
  // be read before the listener moves into the thread, which then owns it for as long as Serve
  // runs.
  explicit Plain(http::Handler h) : server_(std::move(h)) {
    auto l = base::net::Listen("127.0.0.1:0");
    base_ = "http://" + (*l)->Addr();
    thread_ = std::thread([this, lis = std::move(*l)] { (void)server_.Serve(*lis); });
  }
  // Close comes first because it makes Serve return; join would otherwise wait forever. The join
  // also has to happen here, since destroying a std::thread that is still joinable terminates the
  // program.
  ~Plain() {
    server_.Close();
    thread_.join();
  }
  const std::string& BaseURL() const { return base_; }

 private:
  http::Server server_;
  std::string base_;
  std::thread thread_;
};

// An address where nothing listens.
std::string Closed() {
  // The listener is only borrowed to obtain a port that was free a moment ago; it goes away with
  // the function, and connections to the address are then refused.
  auto l = base::net::Listen("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  return "http://" + addr;
}

TEST(Parse, DocumentsAreReadLooselyButTyped) {
  struct Case {
    std::string name, body;
    bool ok;
    std::string device_id;
    int tuner_count;
  };
  // A null member counts as an absent one and leaves the default, while a member of the wrong type
  // fails the whole document. The last two columns matter only where ok is true, because failing
  // rows leave the loop before they are compared.
  std::vector<Case> cases = {
      {"exact names", R"({"DeviceID":"A1","TunerCount":4})", true, "A1", 4},
      {"names in another case", R"({"deviceid":"A1","TUNERCOUNT":2})", true, "A1", 2},
      {"unknown members and nulls", R"({"DeviceID":null,"Other":[1],"TunerCount":3})", true, "", 3},
      {"what follows the value is not read", R"({"DeviceID":"A1"} trailing)", true, "A1", 0},
      {"null document", "null", true, "", 0},
      {"a number as text", R"({"TunerCount":"2"})", false, "", 0},
      {"a fraction", R"({"TunerCount":1.5})", false, "", 0},
      {"out of range", R"({"TunerCount":99999999999})", false, "", 0},
      {"an array", R"([{"DeviceID":"A1"}])", false, "", 0},
      {"not JSON", "<html>", false, "", 0},
      {"empty", "", false, "", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDiscovery(c.body);
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->device_id, c.device_id) << c.name;
    EXPECT_EQ(d->tuner_count, c.tuner_count) << c.name;
  }
  // The lineup must be an array of objects, so a lone object and an array holding a number are
  // both refused. A guide number in the tuner status has to be text: 5 is an error, not "5".
  EXPECT_FALSE(ParseLineup(R"({"GuideNumber":"5.1"})"));
  EXPECT_FALSE(ParseLineup(R"([7])"));
  EXPECT_FALSE(ParseTunerStatus(R"([{"VctNumber":5}])"));
  // Only the number 1 sets a flag: ScanInProgress 2 reads as not scanning, while ScanPossible 1
  // reads as possible.
  auto s = ParseScanStatus(R"({"ScanInProgress":2,"ScanPossible":1,"Progress":40,"Found":3})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ScanStatus{.scanning = false, .possible = true, .progress = 40, .found = 3}));
}

TEST(Parse, ChannelsTakeTheirReasonAndDevice) {
  // Channel 3.1 names no video codec either, yet its reason must be the copy protection. 4.1 has
  // an audio codec alone and becomes audio only, its DRM 0 counting as unprotected. On 6.1, HD 2
  // is not high definition, "ac4" is recognised in lower case, and AC-4 audio leaves the channel
  // playable.
  auto entries = ParseLineup(R"([
    {"GuideNumber":"2.1","GuideName":"Two","VideoCodec":"MPEG2","AudioCodec":"AC3","HD":1,"URL":"u2"},
    {"GuideNumber":"3.1","GuideName":"Pay","DRM":1,"URL":"u3"},
    {"GuideNumber":"4.1","GuideName":"Radio","AudioCodec":"AAC","DRM":0},
    {"GuideNumber":"6.1","VideoCodec":"H264","AudioCodec":"ac4","HD":2}])");
  ASSERT_TRUE(entries);
  auto cs = ChannelsOf(Discovery{.device_id = "D1"}, *entries);
  // The size is asserted, not just expected, because the loop below indexes cs by the positions of
  // want.
  ASSERT_EQ(cs.size(), 4u);
  struct Want {
    std::string number;
    bool hd, playable;
    std::string reason;
    bool ac4;
  };
  std::vector<Want> want = {{"2.1", true, true, "", false},
                            {"3.1", false, false, "Copy protected", false},
                            {"4.1", false, false, "Audio only", false},
                            {"6.1", false, true, "", true}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(cs[i].number, want[i].number);
    EXPECT_EQ(cs[i].hd, want[i].hd) << want[i].number;
    EXPECT_EQ(cs[i].playable, want[i].playable) << want[i].number;
    EXPECT_EQ(cs[i].reason, want[i].reason) << want[i].number;
    EXPECT_EQ(cs[i].AC4(), want[i].ac4) << want[i].number;
    EXPECT_EQ(cs[i].tuner_id, "D1");
  }
  EXPECT_EQ(cs[0].stream_url, "u2");
}

TEST(JSON, LineupLeavesOutEmptyMembersAndTheStreamAddress) {
  // An empty channel list is written as null, but a tuner keeps its empty texts and its zero
  // count. The dumps can be compared as text because nlohmann::json keeps object members sorted by
  // name.
  Lineup empty{.tuners = {Tuner{.id = "D1", .base_url = "http://h"}}};
  EXPECT_EQ(
      nlohmann::json(empty).dump(),
      R"({"channels":null,"tuners":[{"base_url":"http://h","id":"D1","model":"","name":"","tuner_count":0}]})");
  // The stream address is set here so that its absence from the output proves something; the empty
  // reason and codecs are left out as well.
  Channel c{.number = "5.1", .name = "Five", .playable = true, .tuner_id = "D1", .stream_url = "x"};
  EXPECT_EQ(nlohmann::json(c).dump(),
            R"({"hd":false,"name":"Five","number":"5.1","playable":true,"tuner_id":"D1"})");
  EXPECT_EQ(nlohmann::json(ScanStatus{.possible = true}).dump(),
            R"({"found":0,"possible":true,"progress":0,"scanning":false})");
}

TEST(Discover, ReadsTheLineupFromTheDeviceOrItsAddress) {
  // With named false the discovery document carries no LineupURL, and Discover has to derive the
  // lineup's address from the device's. Each round has a fresh device, so the request count starts
  // at zero and must be exactly one either way.
  for (bool named : {true, false}) {
    auto dev = StartDevice({.id = "AA",
                            .name = "Den",
                            .model = "HDHR5",
                            .tuners = 4,
                            .channels = {{.number = "5.1", .name = "Five"}},
                            .lineup_url = named});
    auto l = Discover(Bg(), {dev->BaseURL()});
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_EQ(l->tuners.size(), 1u);
    EXPECT_EQ(l->tuners[0], (Tuner{.id = "AA",
                                   .name = "Den",
                                   .model = "HDHR5",
                                   .tuner_count = 4,
                                   .base_url = dev->BaseURL()}));
    ASSERT_EQ(l->channels.size(), 1u);
    EXPECT_EQ(l->channels[0].stream_url, dev->StreamURL("5.1"));
    EXPECT_EQ(dev->Requests("/lineup.json"), 1) << named;
  }
}

TEST(Discover, LineupAddressOnAnotherHostIsFollowed) {
  Plain lineup([](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(R"([{"GuideNumber":"8.1","GuideName":"Elsewhere","VideoCodec":"H264"}])");
  });
  std::string at = lineup.BaseURL() + "/other/lineup";
  // This device answers any path with its discovery object, which is not an array. Asking it for
  // the lineup would therefore fail, and the channel can only come from the other server.
  Plain device([at](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(nlohmann::json{{"DeviceID", "BB"}, {"LineupURL", at}}.dump());
  });
  auto l = Discover(Bg(), {device.BaseURL()});
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->channels.size(), 1u);
  EXPECT_EQ(l->channels[0].name, "Elsewhere");
}

TEST(Discover, FirstDeviceKeepsASharedNumberAndFailuresAreDroppedWhileOneAnswers) {
  auto a = StartDevice(
      {.id = "A",
       .channels = {{.number = "5.1", .name = "A5"}, {.number = "5.1", .name = "A5 again"}}});
  auto b = StartDevice(
      {.id = "B", .channels = {{.number = "5.1", .name = "B5"}, {.number = "6.1", .name = "B6"}}});
  Plain broken([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(500); });
  std::string closed = Closed();

  // The order of the addresses decides who keeps a number. Of the three 5.1 entries the first one
  // of A stays, dropping both A's repeat and B's, and B still contributes 6.1. The closed and the
  // broken address add neither a tuner nor an error.
  auto l = Discover(Bg(), {closed, a->BaseURL(), broken.BaseURL(), b->BaseURL()});
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->tuners.size(), 2u);
  ASSERT_EQ(l->channels.size(), 2u);
  EXPECT_EQ(l->channels[0].name, "A5");
  EXPECT_EQ(l->channels[0].tuner_id, "A");
  EXPECT_EQ(l->channels[1].tuner_id, "B");

  // When no device answers, the failures are joined in address order with "; ", so two failures
  // give exactly one semicolon. The text for the closed address is not compared.
  auto none = Discover(Bg(), {broken.BaseURL(), closed});
  ASSERT_FALSE(none);
  std::string want =
      "hdhomerun: " + broken.BaseURL() + "/discover.json: 500 Internal Server Error; ";
  EXPECT_TRUE(none.error().Message().starts_with(want)) << none.error().Message();
  EXPECT_EQ(std::count(none.error().Message().begin(), none.error().Message().end(), ';'), 1);

  // No addresses at all is a success with an empty lineup, unlike addresses that all fail.
  auto empty = Discover(Bg(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tuners.empty() && empty->channels.empty());
}

TEST(Scan, StartsOnlyWhenIdleWithTheDeviceSource) {
  struct Case {
    std::string name;
    ScanStatus status;
    std::vector<std::string> posted;  // the raw query values of "source"
  };
  // Without a source in the status, the start falls back to "Antenna". A source is form-encoded:
  // the space becomes + and the & becomes %26, which keeps it from starting a new parameter.
  // During a running scan nothing is posted and StartScan still succeeds.
  std::vector<Case> cases = {
      {"idle without a source", {.possible = true}, {"Antenna"}},
      {"idle with a source", {.possible = true, .source = "Cable TV&more"}, {"Cable+TV%26more"}},
      {"already scanning", {.scanning = true, .possible = true, .progress = 30}, {}},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> posted;
    ScanStatus st = c.status;
    // The handler runs on the server's side and captures by reference, so mu, posted and st must
    // be declared before the server. They are then destroyed after it has stopped, and posted is
    // touched only under mu.
    Plain dev([&](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/lineup_status.json") {
        nlohmann::json j{{"ScanInProgress", st.scanning ? 1 : 0}, {"ScanPossible", 1}};
        if (!st.source.empty()) j["Source"] = st.source;
        (void)w.Write(j.dump());
        return;
      }
      std::lock_guard l(mu);
      EXPECT_EQ(r.method, "POST");
      // The 8 is the length of "&source=". The source is the last parameter, so the rest of the
      // query is its value, taken raw so that the encoding itself is compared.
      auto at = r.url.raw_query.find("&source=");
      posted.push_back(r.url.raw_query.substr(at + 8));
      EXPECT_TRUE(r.url.raw_query.starts_with("scan=start&source=")) << r.url.raw_query;
    });
    auto err = StartScan(Bg(), dev.BaseURL());
    EXPECT_TRUE(err) << c.name << ": " << err.error().Message();
    std::lock_guard l(mu);
    EXPECT_EQ(posted, c.posted) << c.name;
  }
}

TEST(Scan, ReportsTheDeviceStatusAndARefusedStart) {
  auto dev = StartDevice({});
  dev->SetScan(
      {.scanning = true, .possible = true, .progress = 55, .found = 9, .source = "Antenna"});
  auto s = Status(Bg(), dev->BaseURL());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(
      *s,
      (ScanStatus{
          .scanning = true, .possible = true, .progress = 55, .found = 9, .source = "Antenna"}));

  // An empty status object reads as idle, which lets StartScan go on to its post; the 403 given
  // there must come back as the error.
  Plain refusing([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/lineup_status.json") return (void)w.Write("{}");
    w.WriteHeader(403);
  });
  auto err = StartScan(Bg(), refusing.BaseURL());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "hdhomerun: scan: 403 Forbidden");
}

// One measurement: the device to start, the tuners held by others as index and guide number, the
// time allowed, and either the signal wanted or the exact error text.
struct MeasureCase {
  std::string name;
  DeviceOptions device;
  std::vector<std::pair<int, std::string>> occupied;
  base::Duration limit;
  std::optional<Signal> want;
  std::string error;  // when want is empty
};

TEST(Measure, TunesAndRatesOrRefuses) {
  // Each case's channel gets the number 5.1, which the loop tunes. Streams run 30 seconds, longer
  // than the longest limit of 4 s, so a measurement is not cut short by its stream ending.
  auto one = [](FakeChannel c, int tuners) {
    c.number = "5.1";
    return DeviceOptions{.tuners = tuners, .channels = {c}, .seconds = 30};
  };
  std::vector<MeasureCase> cases = {
      {"symbol below quality rates by symbol at once",
       one({.quality = 95, .symbol = 70}, 2),
       {},
       4s,
       Signal{91, 95, 70, "good"},
       ""},
      {"excellent",
       one({.strength = 100, .quality = 90, .symbol = 100}, 2),
       {},
       4s,
       Signal{100, 90, 100, "excellent"},
       ""},
      {"no symbol quality waits for the deadline",
       one({.quality = 75, .symbol = 0}, 2),
       {},
       600ms,
       Signal{91, 75, 0, "good"},
       ""},
      {"weak signal",
       one({.quality = 59, .symbol = 0}, 2),
       {},
       300ms,
       Signal{91, 59, 0, "poor"},
       ""},
      {"seen once with zeros",
       one({.strength = 0, .quality = 0, .symbol = 0}, 2),
       {},
       300ms,
       Signal{0, 0, 0, "poor"},
       ""},
      {"one idle tuner of one", one({}, 1), {}, 4s, Signal{91, 95, 100, "excellent"}, ""},
      {"one idle tuner of four",
       one({}, 4),
       {{0, "2.1"}, {1, "3.1"}, {2, "4.1"}},
       4s,
       std::nullopt,
       "hdhomerun: every tuner is busy"},
      {"no tuners listed", one({}, 0), {}, 4s, std::nullopt, "hdhomerun: every tuner is busy"},
      {"refused 805",
       one({.refuse = "805 All Tuners In Use"}, 2),
       {},
       4s,
       std::nullopt,
       "hdhomerun: every tuner is busy"},
      {"refused 815",
       one({.refuse = "815 Tuner Lost"}, 2),
       {},
       4s,
       std::nullopt,
       "hdhomerun: every tuner is busy"},
      {"refused 807", one({.refuse = "807 No Video Data"}, 2), {}, 4s, Signal{0, 0, 0, "poor"}, ""},
      {"refused otherwise",
       one({.refuse = "811 Content Protection Required"}, 2),
       {},
       4s,
       std::nullopt,
       "hdhomerun: tune 5.1: 811 Content Protection Required"},
      {"never reported",
       one({.hidden = true}, 2),
       {},
       300ms,
       std::nullopt,
       "hdhomerun: channel 5.1 did not tune"},
  };
  for (auto& c : cases) {
    auto dev = StartDevice(c.device);
    for (const auto& [i, n] : c.occupied) dev->Occupy(i, n);
    auto s = Measure(Bg(), dev->BaseURL(), dev->StreamURL("5.1"), "5.1", c.limit);
    if (c.want) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      EXPECT_EQ(*s, *c.want) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.error) << c.name;
    }
    // The last idle tuner of several is left alone, and that must be decided from the status
    // document without trying a tune. The check is picked by the start of the case's name, so
    // renaming "one idle tuner of four" would switch it off.
    if (c.error == "hdhomerun: every tuner is busy" && c.name.starts_with("one idle")) {
      EXPECT_EQ(dev->Requests("/auto/v5.1"), 0) << c.name << ": tuned anyway";
    }
    // The measurement's tune ends with it.
    for (int i = 0; i < 100 && dev->Streaming() > 0; i++) std::this_thread::sleep_for(20ms);
    // The device frees a tuner only once its stream handler has finished, a little after the
    // client hangs up. The loop above allows up to 100 waits of 20 ms, about two seconds.
    EXPECT_EQ(dev->Streaming(), 0) << c.name;
  }
}

TEST(Measure, RefusedWithoutAHeaderCarriesTheStatus) {
  // The status lists one tuner without a guide number, thus idle, so Measure goes on to tune. The
  // 404 carries no X-HDHomeRun-Error, and the message falls back to the HTTP status.
  Plain dev([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/status.json") return (void)w.Write(R"([{"Resource":"tuner0"}])");
    w.WriteHeader(404);
  });
  auto s = Measure(Bg(), dev.BaseURL(), dev.BaseURL() + "/auto/v9.9", "9.9", 1s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "hdhomerun: tune 9.9: 404 Not Found");
}

TEST(Measure, EndsWithTheCallersCancellation) {
  // The hidden channel streams but is never reported, so Measure keeps waiting. Its own limit of
  // 30 s is far beyond the context's 400 ms; the context must end it, with the context's error
  // instead of "did not tune".
  auto dev = StartDevice({.channels = {{.number = "5.1", .hidden = true}}, .seconds = 30});
  auto [ctx, cancel] = base::WithTimeout(Bg(), 400ms);
  auto s = Measure(ctx, dev->BaseURL(), dev->StreamURL("5.1"), "5.1", 30s);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded) ||
              base::Is(s.error(), base::ErrCanceled))
      << s.error().Message();
}

// The stand-in's streams are what the sessions read: real transport streams with the codecs
// the lineup names, each holding a tuner while it runs.
TEST(StandIn, StreamsTheLineupsCodecsAndEndsWhenUnplugged) {
  struct Case {
    FakeChannel channel;
    std::string video, audio;
  };
  // The lineup's codec names differ from those ffprobe prints: "MPEG2" must show up as mpeg2video.
  std::vector<Case> cases = {
      {{.number = "2.1", .video = "H264", .audio = "AC3"}, "h264", "ac3"},
      {{.number = "3.1", .video = "MPEG2", .audio = "AAC"}, "mpeg2video", "aac"}};
  for (const auto& c : cases) {
    auto dev = StartDevice({.tuners = 1, .channels = {c.channel}, .seconds = 3});
    auto out = base::Run(Bg(), {.program = "ffprobe",
                                .args = {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                         "csv=p=0", dev->StreamURL(c.channel.number)}});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_NE(out->out.find(c.video), std::string::npos) << out->out << out->err_tail;
    EXPECT_NE(out->out.find(c.audio), std::string::npos) << out->out << out->err_tail;
  }

  // The single tuner makes the second request collide with the first. The 60 seconds keep the
  // stream from running out by itself, so its end below is the work of Unplug.
  auto dev = StartDevice({.tuners = 1, .channels = {{.number = "2.1"}}, .seconds = 60});
  http::Client client;
  auto resp = client.Get(Bg(), dev->StreamURL("2.1"));
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 200);
  std::vector<char> buf(4096);
  ASSERT_TRUE(resp->body->Read(buf));
  EXPECT_EQ(dev->Streaming(), 1);
  auto busy = client.Get(Bg(), dev->StreamURL("2.1"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header.Get("X-HDHomeRun-Error"), "805 All Tuners In Use");
  dev->Unplug();
  // The loop drains what was already under way and leaves once Read gives an error, which is how
  // the cut stream shows itself to the client.
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) break;
  }
  EXPECT_FALSE(Discover(Bg(), {dev->BaseURL()}));
}

TEST(StandIn, LoopsTheAC4SampleBesideItsVideo) {
  std::string sample = HDHOMERUN_AC4_SAMPLE;
  // The sample's path is set at build time and the file may be absent; the test is then skipped,
  // not failed.
  if (sample.empty() || !std::filesystem::exists(sample)) GTEST_SKIP() << "no AC-4 sample";
  auto size = static_cast<size_t>(std::filesystem::file_size(sample));
  auto dev = StartDevice(
      {.channels = {{.number = "9.1", .audio = "AC4"}}, .ac4_sample = sample, .seconds = 5});
  http::Client client;
  auto resp = client.Get(Bg(), dev->StreamURL("9.1"));
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 200);
  std::string got;
  std::vector<char> buf(64 << 10);
  // More than the sample's 0.76 s: it is looped.
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) break;
    got.append(buf.data(), *n);
  }
  ASSERT_GT(got.size(), 2 * size);
  std::map<int, int> packets;
  bool marked = false;
  // A transport stream is a run of 188-byte packets, each starting with the sync byte 0x47.
  // Checking it at every step shows that marking the packets on the way neither lost nor added
  // bytes. A cut packet at the end is not looked at.
  for (size_t at = 0; at + 188 <= got.size(); at += 188) {
    ASSERT_EQ(got[at], 0x47) << at;
    const auto* p = reinterpret_cast<const uint8_t*>(got.data() + at);
    // The packet identifier has 13 bits: the low five of the second byte, then the whole third.
    // Bytes 0x50 0x00 give 0x10 << 8, or 0x1000. Reading them as unsigned keeps high bytes from
    // turning negative.
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    packets[pid]++;
    // This is the PMT's identifier, and the search is for a registration descriptor: tag 5, length
    // 4, then "AC-4". The literal is split because a \x escape swallows all hex digits after it,
    // and A and C are hex digits.
    if (pid == 0x1000)
      marked = marked || got.substr(at, 188).find(
                             "\x05\x04"
                             "AC-4") != std::string::npos;
  }
  EXPECT_TRUE(marked);
  // RunFFmpeg maps the video first, so it gets 0x100 and the AC-4 data 0x101. A packet holds at
  // most 184 bytes after its 4-byte header; the bound below, 4 * 7594 = 30376, thus needs at least
  // 166 AC-4 packets.
  EXPECT_GT(packets[0x100], 100);  // video
  // The AC-4 frames of five seconds: the sample's 19 frames of 40 ms, about six times over.
  EXPECT_GT(packets[0x101] * 184, static_cast<int>(4 * 7594));
}

}  // namespace
}  // namespace salverin::media::hdhomerun
