// A worker agent with its real session engine: a stand-in coordinator whose heartbeat reply
// names a media server's session hub, the server's own hub on loopback TLS, and sessions
// prepared and read through the link the worker dials.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/testing.h"
#include "base/process.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "media/credential/grant.h"
#include "media/credential/link.h"
#include "media/credential/testing.h"
#include "media/hdhomerun/testing.h"
#include "media/session/session.h"
#include "salverin/worker/agent/agent.h"
#include "salverin/worker/client/testing.h"

namespace salverin::worker::agent::linktest {
namespace {

namespace fs = std::filesystem;
namespace cred = media::credential;
namespace session = media::session;
namespace http = base::http;
using namespace std::chrono_literals;
using nlohmann::json;

// Polls cond on the calling thread, sleeping 100 ms between tries. The try after the loop catches
// a condition that came true during the last sleep, and makes cond run at least once even with a
// limit of zero. A slow cond can overrun limit, since the clock is read only between tries.
template <typename F>
bool Within(base::Duration limit, F cond) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// Reads the test authority's private key so that Placed can sign grants as the authority would.
// The memory BIO reads straight from pem without copying it, so pem must live until BIO_free; the
// parsed key has its own storage and outlives both.
cred::Key AuthorityKey(const cred::credtest::TestAuthority& ca) {
  auto pem = base::fs::ReadFile(ca.File("ca.key"));
  EXPECT_TRUE(pem);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cred::Key(key);
}

// Every byte tells its offset, so a wrong range shows.
std::string Movie() {
  // The letters repeat every 26 bytes: byte 100 is 'w', since 100 % 26 is 22. A range that starts
  // one byte off therefore differs from the first byte on.
  std::string s(64 * 1024, '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A six-second clip made by ffmpeg; false (and the on-demand checks skipped) without ffmpeg.
bool MakeClip(const std::string& path) {
  if (!base::LookPath("ffmpeg")) return false;
  // The picture comes from ffmpeg's own test source, so no input file is needed. A key frame
  // interval of 24 at 24 frames a second puts a key frame on each full second, and so on the
  // boundaries 0, 2 and 4 that the on-demand session cuts at.
  auto p = base::Process::Start(
      base::Context::Background(),
      base::Command{.program = "ffmpeg",
                    .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x180:rate=24:duration=6", "-c:v", "libx264",
                             "-preset", "ultrafast", "-g", "24", "-pix_fmt", "yuv420p", path}});
  // A failed start is turned into the same result type as a failed wait, so the one check below
  // reports both.
  auto st = p ? (*p)->Wait() : base::Result<base::ExitStatus>(p.error());
  EXPECT_TRUE(st && st->Success()) << "making the clip failed";
  return st && st->Success();
}

// The status stays 0 when no response came, which matches none of the codes the tests expect.
struct Answer {
  int status = 0;
  std::string body;
};

// Runs both ends in one process: the hub serves on hub_serving_, the worker on worker_, and the
// test body acts as coordinator and media server. A test calls SetReply if the default reply does
// not suit, then StartWorker and Linked, and after that Do with opens signed by Placed. The calls
// that take a worker name use "w1", the name in the worker's certificate.
class WorkerSessions : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs this writable copy.
    std::string tmpl = (fs::temp_directory_path() / "agent-sessions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    media_ = dir_ + "/media";
    fs::create_directories(media_);
    std::ofstream(media_ + "/Film.mkv") << Movie();

    // The skip leaves SetUp here, before the hub exists, which is why TearDown checks what was
    // made.
    auto ca = cred::credtest::TestAuthority::Make();
    if (!ca) GTEST_SKIP() << ca.error().Message();
    ca_ = std::move(*ca);
    // These names return elsewhere: "w1" in the hub calls and the grant, "kavrin" in the heartbeat
    // reply and the grant. A change here must be made there too.
    auto worker = ca_->NewMember("/OU=worker/CN=w1");
    auto client = ca_->NewMember("/OU=client/CN=kavrin");
    ASSERT_TRUE(worker && client);
    // The worker gets its credentials from disk, through PKI_DIR, while the hub side takes its own
    // from client_holder_ in memory.
    ASSERT_TRUE(cred::Dir(dir_ + "/pki").Save(*worker->cred));
    client_holder_.Set(client->cred);

    // The media server's hub, answering link upgrades over its farm TLS.
    auto hub_tls = cred::HubTLS(client_holder_);
    ASSERT_TRUE(hub_tls) << hub_tls.error().Message();
    hub_ = std::make_unique<kavrin::sessionhub::Hub>(cred::HubAuthorizer(client_holder_));
    hub_server_ = std::make_unique<http::Server>(hub_->Handler());
    // Port 0 lets the system pick a free port, so the address for hub_url_ can only be read once
    // the listener exists.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    hub_listener_ =
        std::make_unique<http::testing_tls::TLSListener>(std::move(*l), std::move(*hub_tls));
    hub_url_ = "https://" + hub_listener_->Addr() + "/link";
    // Serve holds its thread for as long as the hub is served, so it gets one of its own, which
    // TearDown joins after Close.
    hub_serving_ = std::thread([this] { (void)hub_server_->Serve(*hub_listener_); });

    // The reply is built anew for each heartbeat, so a change to reply_ reaches the worker with
    // its next beat. Requests to other paths get a default Reply.
    coordinator_.SetAnswer([this](const client::testing::Recorded& r) {
      if (!r.path.ends_with("/heartbeat")) return client::testing::Reply{};
      std::lock_guard lock(mu_);
      return client::testing::Reply{200, reply_.dump()};
    });
    SetReply({{"client", "kavrin"}, {"url", hub_url_}});
  }

  // The order matters. The worker goes first because it uses the hub, the coordinator and env_;
  // Close must precede the join, which waits for Serve to return; the hub is freed only when no
  // server thread can call its handler; and the folder goes last, since the worker logs into it.
  void TearDown() override {
    StopWorker();
    if (hub_server_) hub_server_->Close();
    if (hub_serving_.joinable()) hub_serving_.join();
    hub_.reset();
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Replaces the whole reply, so tuners given earlier are dropped unless passed again. Sessions
  // are expected to work although "enabled" is false here. The media root is the folder that holds
  // the test's files.
  void SetReply(const json& endpoint, std::vector<std::string> tuners = {}) {
    std::lock_guard lock(mu_);
    reply_ = {{"enabled", false},
              {"media_roots", {media_}},
              {"software_slots", 1},
              {"session_endpoints", json::array({endpoint})},
              {"tuners", tuners}};
  }

  // Call it once per test: assigning to worker_ while it still runs a thread would end the
  // process. The environment is filled before the thread starts because the worker reads env_
  // through a pointer, without a lock.
  void StartWorker() {
    env_.Set("API_URL", coordinator_.Url());
    // Each folder and file the worker is given lies under dir_, so tests do not share state and
    // TearDown removes it all. The log file is also what the refused-hub test reads.
    for (const auto& [k, v] :
         std::map<std::string, std::string>{{"PKI_DIR", dir_ + "/pki"},
                                            {"WORK_DIR", dir_ + "/work"},
                                            {"SESSION_DIR", dir_ + "/sessions"},
                                            {"LOG_FILE", dir_ + "/worker.log"},
                                            {"SLOTS_DIR", ""},
                                            {"TESSERACT_BIN", ""},
                                            {"VMAF_FFMPEG_BIN", ""},
                                            {"SELFUPDATE_DISABLED", "true"}}) {
      env_.Set(k, v);
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_worker_ = cancel;
    // ctx is captured by copy, as the thread outlives this call.
    worker_ = std::thread([this, ctx] {
      Options o;
      o.env = &env_;
      o.stop = ctx;
      o.tasks = DefaultTasks();
      // Written on the worker's thread, so a test may read run_status_ only after StopWorker has
      // joined it.
      run_status_ = agent::Run({}, o);
    });
  }
  // Tests call this themselves to check run_status_, and TearDown calls it again; the second time
  // the thread is no longer joinable and the join is skipped.
  void StopWorker() {
    if (stop_worker_) (*stop_worker_)();
    if (worker_.joinable()) worker_.join();
  }

  // Wraps an open in a grant for worker w1 and client kavrin. BindOpen ties the grant to this very
  // open, so each open needs its own call. The signature comes last, because it is made over the
  // payload of the grant as filled in by then.
  session::Prepare Placed(const session::Open& o) {
    session::Prepare p{o, {}};
    p.grant.key = o.key;
    p.grant.worker = "w1";
    p.grant.client = "kavrin";
    p.grant.expires = base::Now() + 1h;
    session::BindOpen(p.grant, o);
    auto sig = cred::SignGrant(AuthorityKey(*ca_), p.grant.Payload());
    EXPECT_TRUE(sig);
    if (sig) p.grant.signature = *sig;
    return p;
  }

  // Sends a request to the worker through the hub's client for "w1", so it travels over the link
  // that the worker dialled. A transport error is recorded as a test failure, and the test goes on
  // with status 0.
  Answer Do(const std::string& method, const std::string& path,
            std::optional<std::string> body = std::nullopt,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = method;
    r.url = *http::ParseURL("http://w1" + path);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    if (body) {
      r.content_length = static_cast<int64_t>(body->size());
      r.body = std::make_unique<http::StringReader>(*body);
    }
    // The 60 s cover reading the body as well as the headers, so cancel is called only after
    // ReadBody.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto resp = hub_->Client("w1").Do(ctx, r);
    Answer a;
    if (resp) {
      a.status = resp->status;
      auto data = resp->ReadBody();
      if (data) a.body = *data;
    } else {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().Message();
    }
    cancel();
    return a;
  }

  // True once w1 has linked to the hub; false if that takes more than 90 s. Requests through Do
  // make sense only after this.
  bool Linked() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
    bool ok = static_cast<bool>(hub_->Wait(ctx, "w1"));
    cancel();
    return ok;
  }

  // The heartbeat bodies as recorded so far. Parsing does not throw: a body that is not JSON
  // becomes a discarded value, for which contains() is false.
  std::vector<json> Beats() {
    std::vector<json> out;
    for (const auto& r : coordinator_.With("/heartbeat")) {
      out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }

  std::string dir_;
  std::string media_;
  std::unique_ptr<cred::credtest::TestAuthority> ca_;
  cred::Holder client_holder_;
  std::unique_ptr<kavrin::sessionhub::Hub> hub_;
  std::unique_ptr<http::Server> hub_server_;
  base::net::ListenerPtr hub_listener_;
  std::string hub_url_;
  std::thread hub_serving_;
  client::testing::FakeCoordinator coordinator_;
  // Guards reply_, which the test's thread changes while the coordinator's callback reads it.
  std::mutex mu_;
  json reply_;
  base::MapEnv env_;
  std::optional<base::CancelFunc> stop_worker_;
  std::thread worker_;
  base::Status run_status_ = base::Ok();
};

// Follows one link from the first beat to its end: a file session read whole and in part, an
// on-demand session, a refused grant, the load report, and the link's removal.
TEST_F(WorkerSessions, SessionsAreServedOverTheLinkTheHeartbeatNames) {
  StartWorker();
  ASSERT_TRUE(Linked()) << "the worker never linked to the hub";

  session::Open o;
  o.kind = "file";
  o.key = "k1";
  o.file = session::File{media_ + "/Film.mkv"};
  EXPECT_EQ(Do("PUT", "/sessions/v1/k1", session::EncodeJSON(Placed(o))).status, 204);

  const std::string movie = Movie();
  Answer whole = Do("GET", "/sessions/v1/k1/file?r=tv");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, movie);
  // Both ends of a byte range are included, so 100-199 is 100 bytes, the same as substr(100, 100).
  Answer part = Do("GET", "/sessions/v1/k1/file?r=tv", std::nullopt, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, movie.substr(100, 100));

  // An on-demand session: the worker's ffmpeg makes the segments the link asks for.
  if (MakeClip(media_ + "/Clip.mp4")) {
    session::Track t;
    t.id = "v";
    t.path = media_ + "/Clip.mp4";
    // The boundaries are start times in seconds: with a duration of 6, the last segment runs from
    // 4 to 6.
    t.boundaries = {0, 2, 4};
    t.duration_s = 6;
    t.container = "mp4";
    t.video = session::Video{.codec = "h264",
                             .height = 180,
                             .encode = {.codec = "h264", .height = 180, .bitrate_kbps = 400}};
    session::Open vod;
    vod.kind = "vod";
    vod.key = "k2";
    vod.vod = session::VOD{{t}};
    EXPECT_EQ(Do("PUT", "/sessions/v1/k2", session::EncodeJSON(Placed(vod))).status, 204);
    Answer init = Do("GET", session::SegmentPath("k2", "v", "init.mp4", "tv"));
    EXPECT_EQ(init.status, 200) << init.body;
    // "ftyp" is the box that opens an MP4 initialization segment, and "moof" heads a media
    // fragment. Finding them shows that real fragmented MP4 came back, not just a 200.
    EXPECT_NE(init.body.find("ftyp"), std::string::npos);
    Answer seg = Do("GET", session::SegmentPath("k2", "v", "seg1.m4s", "tv"));
    EXPECT_EQ(seg.status, 200) << seg.body;
    EXPECT_NE(seg.body.find("moof"), std::string::npos);
  }

  // A grant the authority did not sign prepares nothing.
  session::Prepare forged = Placed(o);
  // Only the signature differs from the grant accepted above for the same open, so the refusal can
  // only come from it. Dividing by 100 accepts any 4xx status.
  forged.grant.signature = "forged";
  EXPECT_EQ(Do("PUT", "/sessions/v1/k1", session::EncodeJSON(forged)).status / 100, 4);

  // The load report of a later beat names the linked client, the session and its reader.
  ASSERT_TRUE(Within(60s, [&] {
    // Only the newest beat counts, as earlier ones may predate the link or the session. The reader
    // is the "tv" of the ?r=tv requests, and a missing field falls back to a default that fails
    // the check.
    auto beats = Beats();
    if (beats.empty() || !beats.back().contains("sessions")) return false;
    const json& s = beats.back()["sessions"];
    json cached = s.value("cached", json::array());
    return s.value("linked", json::array()) == json::array({"kavrin"}) &&
           std::find(cached.begin(), cached.end(), "k1") != cached.end() &&
           s.value("readers", 0) >= 1;
  })) << (Beats().empty() ? "no beat" : Beats().back().dump());

  // Once the reply names no endpoint the link goes.
  {
    // The lock is held for this change only; kept during the wait below, it would block the
    // heartbeat callback that has to deliver the new reply.
    std::lock_guard lock(mu_);
    reply_["session_endpoints"] = json::array();
  }
  EXPECT_TRUE(Within(60s, [&] { return hub_->Workers().empty(); }));
  StopWorker();
  EXPECT_TRUE(run_status_) << run_status_.error().Message();
}

TEST_F(WorkerSessions, LiveSessionsPlayAChannelOfTheTunersTheHeartbeatGives) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  auto dev =
      media::hdhomerun::testing::Device::Start({.channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev) << dev.error().Message();
  // Set before the worker starts, so that its first beat already brings the tuner.
  SetReply({{"client", "kavrin"}, {"url", hub_url_}}, {(*dev)->BaseURL()});
  StartWorker();
  ASSERT_TRUE(Linked()) << "the worker never linked to the hub";

  session::Open live;
  live.kind = "live";
  live.key = "tv1";
  live.reader = "tv";
  live.tuners = {(*dev)->BaseURL()};
  live.live =
      session::Live{.channel = "5.1",
                    .rungs = {{.height = 180, .bitrate = "300k", .max = "400k", .buffer = "600k"}}};
  Answer put = Do("PUT", "/sessions/v1/tv1", session::EncodeJSON(Placed(live)));
  ASSERT_EQ(put.status, 204) << put.body;
  // A player asks again when the stream has not started in time (504): on a busy machine the
  // tuner's first segments can take longer than the wait of one request.
  Answer master = Do("GET", "/sessions/v1/tv1/live/index.m3u8?r=tv");
  // At most two repeats, so three requests in all, and only for a 504; any other status goes
  // straight to the check.
  for (int again = 0; again < 2 && master.status == 504; ++again) {
    master = Do("GET", "/sessions/v1/tv1/live/index.m3u8?r=tv");
  }
  ASSERT_EQ(master.status, 200) << master.body;
  // The playlists carry ?r=tv on to the addresses inside them, so a player that follows them stays
  // the same reader.
  EXPECT_NE(master.body.find("v0.m3u8?r=tv"), std::string::npos) << master.body;
  Answer variant = Do("GET", "/sessions/v1/tv1/live/v0.m3u8?r=tv");
  EXPECT_EQ(variant.status, 200) << variant.body;
  EXPECT_NE(variant.body.find(".ts?r=tv"), std::string::npos) << variant.body;
  // Several playlist requests have been made by now, yet the channel was opened once: they share a
  // single tuner read.
  EXPECT_EQ((*dev)->Requests("/auto/v5.1"), 1);

  // A recording placed beside it is taken, and the worker's end stops it too.
  session::Open rec;
  rec.kind = "record";
  rec.key = "rec1";
  rec.tuners = {(*dev)->BaseURL()};
  // The recording would run for another hour, so only the worker's stop can end it within this
  // test.
  rec.record = session::Record{
      .id = "rec1", .channel = "5.1", .path = media_ + "/rec1.ts", .until = base::Now() + 1h};
  Answer placed = Do("PUT", "/sessions/v1/rec1", session::EncodeJSON(Placed(rec)));
  EXPECT_EQ(placed.status / 100, 2) << placed.body;

  StopWorker();
  EXPECT_TRUE(run_status_) << run_status_.error().Message();
  // Polled, because the device may notice the closed connection a little after the worker has
  // returned.
  EXPECT_TRUE(Within(10s, [&] { return (*dev)->Streaming() == 0; }))
      << "the worker's end stops the tuner read";
}

TEST_F(WorkerSessions, NoLinkGoesToAHubThatIsNotTheNamedClient) {
  // The reply names the hub for another client: the hub's certificate is kavrin's, so the
  // worker breaks off and never links.
  SetReply({{"client", "other"}, {"url", hub_url_}});
  StartWorker();
  // The log line has to come first. Without it, an empty hub could just mean that the worker had
  // not yet received the endpoint.
  ASSERT_TRUE(Within(60s, [&] {
    auto log = base::fs::ReadFile(dir_ + "/worker.log");
    return log && log->find("session link started") != std::string::npos;
  }));
  // Here the timeout is the expected result: 3 s pass after the start of the link and w1 still has
  // not joined.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  EXPECT_FALSE(hub_->Wait(ctx, "w1"));
  cancel();
  EXPECT_TRUE(hub_->Workers().empty());
}

}  // namespace
}  // namespace salverin::worker::agent::linktest
