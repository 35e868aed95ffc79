// The session API served over a real session link on loopback: a hub on a loopback port, the
// worker's dialer serving the engine's handler for the client "srv", and requests sent through
// the hub as the media server sends them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/path.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "media/engine/engine.h"
#include "media/sessionlink/sessionlink.h"

namespace salverin::media::engine::apitest {
namespace {

namespace stdfs = std::filesystem;
namespace http = base::http;
namespace link = salverin::media::sessionlink;
using namespace std::chrono_literals;

// Stand-in segment runs: a segment is a file of its index's text, except that segment 7 fails
// the way a crashed encoder does and segment 8 finds the worker full.
class StubRuns final : public SegmentRuns {
 public:
  base::Result<std::string> Segment(const base::Context&, VODSession&, Track& t, int64_t index,
                                    const std::string&) override {
    // A plain error has no session meaning and reaches the client as 502, whereas ErrBusy becomes
    // 503. The two fixed indexes let one session show both outcomes.
    if (index == 7) return base::Error("encoder crashed");
    if (index == 8) return session::ErrBusy.ToError();
    std::string dir = base::path::Join({t.dir, "run-001"});
    stdfs::create_directories(dir);
    std::string path = base::path::Join({dir, "seg" + std::to_string(index) + ".m4s"});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path) << "segment " << index;
    return path;
  }
  base::Result<std::string> Init(const base::Context&, VODSession&, Track& t, const std::string&,
                                 int64_t) override {
    std::string path = base::path::Join({t.dir, "init.mp4"});
    std::ofstream(path) << "init";
    return path;
  }
  // Nothing runs in the background here, so there is nothing for the caller to wait for.
  Waiter CloseReader(VODSession&, const std::string&) override { return {}; }
  Waiter DropAll(VODSession&) override { return {}; }
};

struct Answer {
  // Stays 0 when no response came at all, which matches no expected status.
  int status = 0;
  http::Header header;
  std::string body;
  // Parsing is told not to throw: a body that is not JSON gives a discarded value, which is no
  // object, and the result is an empty string. Plain-text answers from the router therefore read
  // as "".
  std::string Error() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
};

struct Request {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Unset sends no body and no length, while an empty string sends a body of length 0.
  std::optional<std::string> body;
};

// The movie's bytes: every byte tells its offset, so a wrong range shows.
std::string Movie() {
  std::string s(5000, '\0');
  // Offset 1000, for instance, holds 'm', because 1000 % 26 is 12.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Owns the whole chain from hub to manager. Most requests go through Do() and the link, while the
// session tests further down call the manager directly to reach state that no route shows.
class LinkedAPI : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (stdfs::temp_directory_path() /
            ("engine-api-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Clears what an earlier process with the same id may have left, so that each test starts from
    // an empty folder.
    stdfs::remove_all(dir_);
    media_ = dir_ + "/media";
    stdfs::create_directories(media_ + "/Folder");
    stdfs::create_directories(dir_ + "/outside");
    // The upper-case extension makes the content type checks cover case as well.
    std::ofstream(media_ + "/Film.MKV") << Movie();
    std::ofstream(dir_ + "/outside/secret.mkv") << "secret";
    // The link lies inside the media root but its target does not, so a check of the path's text
    // alone would let it pass.
    stdfs::create_symlink(dir_ + "/outside/secret.mkv", media_ + "/escape.mkv");

    Config c;
    c.dir = dir_ + "/sessions";
    c.worker_id = "w1";
    // Looks at the signature only. The refusals for an expired grant or another client's grant
    // must therefore come from the manager itself.
    c.verify = [](const session::Grant& g) -> base::Status {
      if (g.signature != "signed") return base::Error("grant is not signed");
      return base::Ok();
    };
    c.runs = std::make_shared<StubRuns>();
    c.media_roots = [this] { return std::vector<std::string>{media_}; };
    c.logger = [this](base::log::Level, std::string_view msg, base::log::Attrs attrs) {
      std::string client;
      // Keeps just the client attribute, enough to tell whose request was logged.
      for (const auto& a : attrs) {
        if (a.key == "client") client = std::get<std::string>(a.value.Get());
      }
      // Requests are handled on the link's threads while the test thread reads the list.
      std::lock_guard lock(log_mu_);
      logged_.push_back(std::string(msg) + " " + client);
    };
    auto m = Manager::New(std::move(c));
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);

    // Names every connecting worker "w1", the same name the dialer uses and Do() asks for.
    hub_ = std::make_unique<kavrin::sessionhub::Hub>(
        [](const http::Request&) -> base::Result<std::string> { return "w1"; });
    server_ = std::make_unique<http::Server>(hub_->Handler());
    // Port 0 lets the system pick a free port; Addr() below gives the real one, so parallel runs
    // do not collide.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });

    link::DialerOptions o;
    o.url = "http://" + listener_->Addr() + "/link";
    o.name = "w1";
    o.links = 1;
    // Everything that comes over this link counts as the client "srv", whatever the request says.
    o.handler = m_->Handler("srv");
    dialer_ = std::make_unique<link::Dialer>(std::move(o));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_dialer_ = cancel;
    dialing_ = std::thread([this, ctx] { dialer_->Run(ctx); });
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 30s);
    // The dialer connects on its own thread. Without this wait the first request could reach the
    // hub before the worker has a link.
    ASSERT_TRUE(hub_->Wait(wctx, "w1"));
    wcancel();
  }

  // Takes the chain down from the outside in. The dialer is cancelled and joined, then the server
  // is closed so that Serve returns and its thread can be joined. Only then do the hub, whose
  // handler the server used, and the manager, whose handler the dialer used, go away. The folder
  // is last, as the manager keeps its sessions in it.
  void TearDown() override {
    stop_dialer_();
    if (dialing_.joinable()) dialing_.join();
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    hub_.reset();
    if (m_) m_->Close();
    stdfs::remove_all(dir_);
  }

  // Sends one request through the hub to the worker "w1" and reads the answer in full. A transport
  // failure is reported as a test failure and returns status 0, so callers can go on to their own
  // checks.
  Answer Do(const Request& q) {
    http::Request r;
    r.method = q.method;
    auto url = http::ParseURL("http://w1" + q.path);
    EXPECT_TRUE(url) << q.path;
    r.url = *url;
    for (const auto& [k, v] : q.headers) r.header.Set(k, v);
    if (q.body) {
      r.content_length = static_cast<int64_t>(q.body->size());
      r.body = std::make_unique<http::StringReader>(*q.body);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto resp = hub_->Client("w1").Do(ctx, r);
    Answer a;
    if (!resp) {
      ADD_FAILURE() << q.method << " " << q.path << ": " << resp.error().Message();
      cancel();
      return a;
    }
    a.status = resp->status;
    a.header = resp->header;
    auto body = resp->ReadBody();
    EXPECT_TRUE(body) << body.error().Message();
    if (body) a.body = *body;
    // Cancelled only after the body was read, so the 60 s cover the reading as well.
    cancel();
    return a;
  }

  // Wraps an open in a grant that this worker accepts; tests then spoil one field at a time. A
  // negative validity, such as -1s, gives a grant that has already expired.
  static session::Prepare Placed(const session::Open& o,
                                 base::Duration valid = std::chrono::hours(1)) {
    session::Prepare p{o, {}};
    p.grant.key = o.key;
    p.grant.worker = "w1";
    p.grant.client = "srv";
    p.grant.expires = base::Now() + valid;
    p.grant.signature = "signed";
    session::BindOpen(p.grant, o);
    return p;
  }
  // An empty reader leaves the new session without readers until someone opens the file or moves.
  static session::Open FileOpen(std::string key, std::string path, std::string reader = "") {
    session::Open o;
    o.kind = "file";
    o.key = std::move(key);
    o.reader = std::move(reader);
    o.file = session::File{std::move(path)};
    return o;
  }
  session::Open VodOpen(std::string key) const {
    session::Track t;
    t.id = "v";
    t.path = media_ + "/Film.MKV";
    // Gives the starts 0, 2, up to 18, and with a length of 20 s that makes ten segments, 0 to 9.
    // The stub's indexes 7 and 8 are thus real ones, and seg10 is the first past the end.
    for (int i = 0; i < 10; i++) t.boundaries.push_back(2.0 * i);
    t.duration_s = 20;
    t.container = "matroska";
    t.video = session::Video{.codec = "h264", .encode = {.codec = "h264", .bitrate_kbps = 4000}};
    session::Open o;
    o.kind = "vod";
    o.key = std::move(key);
    o.vod = session::VOD{{t}};
    return o;
  }
  // Prepares over the link; the status.
  int PutPrepare(const session::Prepare& p) {
    // The path is built from the open's own key, so this helper cannot cause a key mismatch.
    return Do({.method = "PUT",
               .path = "/sessions/v1/" + p.open.key,
               .body = session::EncodeJSON(p)})
        .status;
  }
  std::vector<std::string> Logged() {
    // Returns a copy, so the caller compares it without holding the lock.
    std::lock_guard lock(log_mu_);
    return logged_;
  }

  std::string dir_;
  std::string media_;
  std::unique_ptr<Manager> m_;
  std::unique_ptr<kavrin::sessionhub::Hub> hub_;
  std::unique_ptr<http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread serving_;
  std::unique_ptr<link::Dialer> dialer_;
  base::CancelFunc stop_dialer_;
  std::thread dialing_;
  // Guards logged_, which the logger fills from other threads.
  std::mutex log_mu_;
  std::vector<std::string> logged_;
};

TEST_F(LinkedAPI, PrepareRefusesBadRequestsBeforePreparingAnything) {
  std::string film = media_ + "/Film.MKV";
  session::Prepare wrong_key = Placed(FileOpen("b", film));
  std::string big = session::EncodeJSON(Placed(FileOpen("a", film)));
  // Goes in just before the closing brace, so the body stays well-formed JSON and its size is the
  // reason it is refused. 9 << 20 is 9,437,184 characters of padding.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(9 << 20, 'x') + "\"");
  session::Prepare expired = Placed(FileOpen("a", film), -1s);
  session::Prepare unsigned_grant = Placed(FileOpen("a", film));
  unsigned_grant.grant.signature = "forged";
  // The grant is signed and current, but names a client other than the one this link belongs to.
  session::Prepare other_client = Placed(FileOpen("a", film));
  other_client.grant.client = "another";
  // The request path carries the same dotted key, so the comparison of keys passes and the open
  // itself is what gets refused.
  session::Open bad_key = FileOpen(".a", film);

  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string error;  // the whole message, or a prefix ending in "…"
  };
  std::vector<Case> cases = {
      {"open for another key", "/sessions/v1/a", session::EncodeJSON(wrong_key), 400,
       "invalid session request: the open's key is not the path's"},
      {"9 MiB body", "/sessions/v1/a", big, 400, "invalid session request: …"},
      {"not JSON", "/sessions/v1/a", "{\"open\":", 400, "invalid session request: …"},
      {"wrong member type", "/sessions/v1/a", R"({"open":{"kind":1}})", 400,
       "invalid session request: …"},
      {"invalid open", "/sessions/v1/.a", session::EncodeJSON(Placed(bad_key)), 400,
       "invalid session request: …"},
      {"expired grant", "/sessions/v1/a", session::EncodeJSON(expired), 421,
       "this session is not placed on this worker"},
      {"forged grant", "/sessions/v1/a", session::EncodeJSON(unsigned_grant), 421,
       "this session is not placed on this worker: grant is not signed"},
      {"another client's grant", "/sessions/v1/a", session::EncodeJSON(other_client), 421,
       "this session is not placed on this worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do({.method = "PUT", .path = c.path, .body = c.body});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    ASSERT_FALSE(a.body.empty());
    EXPECT_EQ(a.body.back(), '\n');
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off below to get the prefix.
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(a.Error().starts_with(c.error.substr(0, c.error.size() - 3))) << a.Error();
    } else {
      EXPECT_EQ(a.Error(), c.error);
    }
  }
  // Pins the exact bytes: no spaces after the colon and one newline at the end.
  EXPECT_EQ(
      Do({.method = "PUT", .path = "/sessions/v1/a", .body = session::EncodeJSON(wrong_key)}).body,
      "{\"error\":\"invalid session request: the open's key is not the path's\"}\n");
  // The mismatched request named "a" in its path and "b" in its body, so neither may exist now.
  EXPECT_FALSE(m_->HasFile("srv", "a"));
  EXPECT_FALSE(m_->HasFile("srv", "b"));
}

TEST_F(LinkedAPI, FileRouteServesRangesLikeAStaticFileServer) {
  ASSERT_EQ(PutPrepare(Placed(FileOpen("K", media_ + "/Film.MKV", "p1"))), 204);
  const std::string movie = Movie();
  const std::string size = std::to_string(movie.size());

  // Fetched first because its Last-Modified value feeds the conditional request in the table.
  Answer whole = Do({.path = "/sessions/v1/K/file?r=p1"});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, movie);
  std::string modified = whole.header.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());

  struct Case {
    std::string name;
    Request req;
    int status;
    // An empty prefix matches anything, so the 416 and 304 rows do not check the type. The
    // multipart row stops at "boundary=", as what follows is not known beforehand.
    std::string content_type;  // prefix
    std::string content_range;
    std::string body;  // "*": not checked
  };
  // The movie has 5000 bytes. "bytes=-7" counts from the end, 5000 - 7 = 4993, and so covers 4993
  // to 4999. A range that starts at 9000 lies wholly outside and gets 416 with just the size.
  std::vector<Case> cases = {
      {"first 100 bytes",
       {.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=0-99"}}},
       206,
       "video/x-matroska",
       "bytes 0-99/" + size,
       movie.substr(0, 100)},
      {"a range inside",
       {.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=1000-1009"}}},
       206,
       "video/x-matroska",
       "bytes 1000-1009/" + size,
       movie.substr(1000, 10)},
      {"the last bytes",
       {.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=-7"}}},
       206,
       "video/x-matroska",
       "bytes 4993-4999/" + size,
       movie.substr(4993)},
      {"past the end",
       {.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=9000-9100"}}},
       416,
       "",
       "bytes */" + size,
       "*"},
      {"two ranges",
       {.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=0-9,100-109"}}},
       206,
       "multipart/byteranges; boundary=",
       "",
       "*"},
      {"not modified since",
       {.path = "/sessions/v1/K/file?r=p1", .headers = {{"If-Modified-Since", modified}}},
       304,
       "",
       "",
       ""},
      {"head",
       {.method = "HEAD", .path = "/sessions/v1/K/file?r=p1"},
       200,
       "video/x-matroska",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.header.Get("Content-Type").starts_with(c.content_type))
        << a.header.Get("Content-Type");
    EXPECT_EQ(a.header.Get("Content-Range"), c.content_range);
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
  }
  Answer two =
      Do({.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=0-9,100-109"}}});
  // Searches for each part's range header, the blank line and its ten bytes together, which ties
  // the right bytes to the right header without knowing the boundary.
  EXPECT_NE(two.body.find("Content-Range: bytes 0-9/" + size + "\r\n\r\n" + movie.substr(0, 10)),
            std::string::npos);
  EXPECT_NE(
      two.body.find("Content-Range: bytes 100-109/" + size + "\r\n\r\n" + movie.substr(100, 10)),
      std::string::npos);
  Answer head = Do({.method = "HEAD", .path = "/sessions/v1/K/file?r=p1"});
  // A HEAD answer has no body but still states the length a GET would send.
  EXPECT_EQ(head.header.Get("Content-Length"), size);
  EXPECT_EQ(head.header.Get("Accept-Ranges"), "bytes");
}

TEST_F(LinkedAPI, FileRouteRefusals) {
  // The link must point inside the roots at first, or preparing it would already be refused.
  stdfs::create_symlink(media_ + "/Film.MKV", media_ + "/later.mkv");
  // Preparing a folder, a missing file or a pipe succeeds with 204; the refusal comes when the
  // file is opened.
  ASSERT_EQ(PutPrepare(Placed(FileOpen("dir", media_ + "/Folder"))), 204);
  ASSERT_EQ(PutPrepare(Placed(FileOpen("gone", media_ + "/missing.mkv"))), 204);
  // Opening a named pipe for reading normally blocks until a writer appears, and none ever does
  // here. An answer of 404 shows that the request was not held up.
  ASSERT_EQ(::mkfifo((media_ + "/pipe.mkv").c_str(), 0600), 0);
  ASSERT_EQ(PutPrepare(Placed(FileOpen("pipe", media_ + "/pipe.mkv"))), 204);
  ASSERT_EQ(PutPrepare(Placed(FileOpen("later", media_ + "/later.mkv"))), 204);
  // The link is turned out of the media roots after the session was prepared.
  stdfs::remove(media_ + "/later.mkv");
  // The session stays prepared while its path now leads elsewhere, so this passes only if the
  // roots are checked again at each open.
  stdfs::create_symlink(dir_ + "/outside/secret.mkv", media_ + "/later.mkv");

  struct Case {
    std::string name;
    Request req;
    int status;
    std::string error;  // a part of the message
    std::string allow;
  };
  std::vector<Case> cases = {
      {"a folder", {.path = "/sessions/v1/dir/file?r=p1"}, 404, media_ + "/Folder is not a file"},
      {"a named pipe (never waited on)",
       {.path = "/sessions/v1/pipe/file?r=p1"},
       404,
       media_ + "/pipe.mkv is not a file"},
      {"a missing file",
       {.path = "/sessions/v1/gone/file?r=p1"},
       404,
       "no such session, track or segment: open " + media_ + "/missing.mkv: No such file"},
      {"a link now leading out of the roots",
       {.path = "/sessions/v1/later/file?r=p1"},
       404,
       "is not inside the worker's media roots"},
      {"no session",
       {.path = "/sessions/v1/none/file?r=p1"},
       404,
       "no such session, track or segment"},
      {"no reader", {.path = "/sessions/v1/dir/file"}, 400, "invalid session request: reader \"\""},
      {"a dotted reader", {.path = "/sessions/v1/dir/file?r=.p"}, 400, "reader \".p\""},
      {"a wrong method",
       {.method = "POST", .path = "/sessions/v1/dir/file?r=p1", .body = ""},
       405,
       "",
       "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.req);
    EXPECT_EQ(a.status, c.status);
    // The router's 405 is plain text rather than the JSON error, so the raw body is searched in
    // that case.
    std::string text = a.status == 405 ? a.body : a.Error();
    EXPECT_NE(text.find(c.error), std::string::npos) << a.body;
    // The word is both the outside file's content and part of its name, so an answer may neither
    // serve the file nor name the link's target.
    EXPECT_EQ(a.body.find("secret"), std::string::npos);
    EXPECT_EQ(a.header.Get("Allow"), c.allow);
  }
  // Looks at the raw body: the empty reader is quoted first and those quotes are then escaped by
  // the JSON.
  EXPECT_TRUE(Do({.path = "/sessions/v1/dir/file"}).body.ends_with("reader \\\"\\\"\"}\n"));

  // Paths out of the media roots are refused when the session is prepared.
  for (const std::string& path :
       {dir_ + "/outside/secret.mkv", media_ + "/escape.mkv", media_ + "/../outside/secret.mkv"}) {
    SCOPED_TRACE(path);
    // Tries the path in three forms: directly, through a link and through "..". The answer is 400
    // here, since the open itself is wrong, where the link that changed after preparing gave 404.
    Answer a = Do({.method = "PUT",
                   .path = "/sessions/v1/out",
                   .body = session::EncodeJSON(Placed(FileOpen("out", path)))});
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.Error().find("is not inside the worker's media roots"), std::string::npos)
        << a.Error();
    EXPECT_FALSE(m_->HasFile("srv", "out"));
  }
}

// An expired session refuses its readers with 421, and a new grant for the same open makes the
// same key work again.
TEST_F(LinkedAPI, ExpiredGrantAnswers421UntilPreparedAgain) {
  session::Open o = FileOpen("K", media_ + "/Film.MKV");
  ASSERT_EQ(PutPrepare(Placed(o, 5s)), 204);
  // Waits for the grant to run out (a condition, not a fixed sleep).
  bool refused = false;
  for (auto until = base::Clock::now() + 60s; !refused && base::Clock::now() < until;) {
    // Asks for a single byte, which keeps each round of the polling small.
    Answer a = Do({.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=0-0"}}});
    refused = a.status == 421;
    if (refused) {
      EXPECT_EQ(a.Error(), "this session is not placed on this worker");
    }
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  // Fails if 60 s passed without a refusal, well over the grant's 5 s.
  ASSERT_TRUE(refused);
  ASSERT_EQ(PutPrepare(Placed(o)), 204);
  Answer a = Do({.path = "/sessions/v1/K/file?r=p1", .headers = {{"Range", "bytes=0-99"}}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, Movie().substr(0, 100));
}

// Runs the route against the stub, so statuses, headers and name parsing are tested without an
// encoder.
TEST_F(LinkedAPI, SegmentRoute) {
  ASSERT_EQ(PutPrepare(Placed(VodOpen("K"))), 204);
  struct Case {
    std::string name;
    Request req;
    int status;
    std::string body;  // the file, or a part of the error
  };
  std::vector<Case> cases = {
      {"init", {.path = "/sessions/v1/K/v/init.mp4?r=p1"}, 200, "init"},
      {"segment 3", {.path = "/sessions/v1/K/v/seg3.m4s?r=p1"}, 200, "segment 3"},
      {"a range of it",
       {.path = "/sessions/v1/K/v/seg3.m4s?r=p1", .headers = {{"Range", "bytes=0-6"}}},
       206,
       "segment"},
      {"head", {.method = "HEAD", .path = "/sessions/v1/K/v/seg3.m4s?r=p1"}, 200, ""},
      {"leading zero", {.path = "/sessions/v1/K/v/seg03.m4s?r=p1"}, 404, "no such session"},
      {"negative", {.path = "/sessions/v1/K/v/seg-1.m4s?r=p1"}, 404, "no such session"},
      {"another name", {.path = "/sessions/v1/K/v/part3.m4s?r=p1"}, 404, "no such session"},
      {"past the last", {.path = "/sessions/v1/K/v/seg10.m4s?r=p1"}, 404, "no such session"},
      {"unknown track", {.path = "/sessions/v1/K/a/seg1.m4s?r=p1"}, 404, "no such session"},
      {"unknown session", {.path = "/sessions/v1/Q/v/seg1.m4s?r=p1"}, 421, "not placed"},
      {"no reader", {.path = "/sessions/v1/K/v/seg3.m4s"}, 400, "reader \\\"\\\""},
      {"a dotted reader", {.path = "/sessions/v1/K/v/seg3.m4s?r=.p1"}, 400, "reader \\\".p1\\\""},
      {"a reader with markup",
       {.path = "/sessions/v1/K/v/seg3.m4s?r=%3Cb%3E%26"},
       400,
       "reader \\\"\\u003cb\\u003e\\u0026\\\""},
      {"a crashed encoder", {.path = "/sessions/v1/K/v/seg7.m4s?r=p1"}, 502, "encoder crashed"},
      {"a full worker", {.path = "/sessions/v1/K/v/seg8.m4s?r=p1"}, 503, "no room"},
      {"a wrong method", {.method = "DELETE", .path = "/sessions/v1/K/v/seg3.m4s"}, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.req);
    EXPECT_EQ(a.status, c.status);
    // Takes in the 206 row too, so a partial answer must carry the same type and cache headers as
    // a whole one.
    if (c.status < 300) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.header.Get("Content-Type"), "video/mp4");
      EXPECT_EQ(a.header.Get("Cache-Control"), "private, max-age=3600");
      EXPECT_FALSE(a.header.Get("Last-Modified").empty());
    } else {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    }
  }
  // The path has only a GET route, which answers HEAD as well, so both are listed.
  EXPECT_EQ(Do({.method = "DELETE", .path = "/sessions/v1/K/v/seg3.m4s"}).header.Get("Allow"),
            "GET, HEAD");
  // Only the failure that is the worker's own fault is logged, with the client's name.
  EXPECT_EQ(Logged(), std::vector<std::string>{"session request failed srv"});
  // An unknown path gets the router's plain 404.
  EXPECT_EQ(Do({.path = "/elsewhere"}).status, 404);
}

TEST_F(LinkedAPI, ReaderRoutes) {
  ASSERT_EQ(PutPrepare(Placed(FileOpen("F", media_ + "/Film.MKV", "p1"))), 204);
  // Opened without a reader, so moving "p1" on this session also shows that a move does not need
  // the reader to be known already.
  ASSERT_EQ(PutPrepare(Placed(VodOpen("V"))), 204);
  struct Case {
    std::string name;
    Request req;
    int status;
    std::string error;
  };
  // The start given as the string "1" is refused rather than converted. Moving or closing on a key
  // with no session answers 421, the same as an unplaced one.
  std::vector<Case> cases = {
      {"move a file reader",
       {.method = "PUT", .path = "/sessions/v1/F/readers/p1", .body = R"({"start_s":30})"},
       204,
       ""},
      {"move a vod reader",
       {.method = "PUT", .path = "/sessions/v1/V/readers/p1", .body = R"({"start_s":4.5})"},
       204,
       ""},
      {"negative start",
       {.method = "PUT", .path = "/sessions/v1/V/readers/p1", .body = R"({"start_s":-1})"},
       400,
       "invalid session request: start_s is negative"},
      {"start not a number",
       {.method = "PUT", .path = "/sessions/v1/V/readers/p1", .body = R"({"start_s":"1"})"},
       400,
       "invalid session request: "},
      {"bad reader name",
       {.method = "PUT", .path = "/sessions/v1/V/readers/.p", .body = R"({"start_s":1})"},
       400,
       "invalid session request: reader \".p\""},
      {"move on no session",
       {.method = "PUT", .path = "/sessions/v1/Q/readers/p1", .body = R"({"start_s":1})"},
       421,
       "this session is not placed on this worker"},
      {"close a file reader", {.method = "DELETE", .path = "/sessions/v1/F/readers/p1"}, 204, ""},
      {"close a vod reader", {.method = "DELETE", .path = "/sessions/v1/V/readers/p1"}, 204, ""},
      {"close on no session",
       {.method = "DELETE", .path = "/sessions/v1/Q/readers/p1"},
       421,
       "this session is not placed on this worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.req);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 204) {
      EXPECT_TRUE(a.body.empty());
    } else {
      EXPECT_TRUE(a.Error().starts_with(c.error)) << a.Error();
    }
  }
  // Closing the file reader keeps the session.
  EXPECT_TRUE(m_->HasFile("srv", "F"));
  // Another reader can still use the session after "p1" was closed, so closing a reader does not
  // end it.
  EXPECT_EQ(Do({.path = "/sessions/v1/F/file?r=p2", .headers = {{"Range", "bytes=0-0"}}}).status,
            206);
}

// ---- file sessions in the engine ----

TEST_F(LinkedAPI, FileSessionLifecycle) {
  std::string film = media_ + "/Film.MKV";
  std::string other = media_ + "/Other.mp4";
  std::ofstream(other) << "other";

  // The same path keeps the session (and its readers); another path replaces it.
  auto readers = [](const std::shared_ptr<FileSession>& s) {
    std::lock_guard lock(s->mu);
    std::vector<std::string> out;
    for (const auto& [name, at] : s->readers) out.push_back(name);
    return out;
  };
  auto expires = [](const std::shared_ptr<FileSession>& s) {
    std::lock_guard lock(s->mu);
    return s->expires;
  };
  ASSERT_TRUE(m_->Prepare("srv", Placed(FileOpen("K", film, "p1"), 2h)));
  // Opening as "p2" adds that reader, which the check after the second prepare relies on. The open
  // file is kept for the read after the replacement.
  auto first = m_->OpenFile("srv", "K", "p2");
  ASSERT_TRUE(first) << first.error().Message();
  auto session = m_->FileSessionOf("srv", "K");
  ASSERT_NE(session, nullptr);
  // About two hours ahead. The next grant ends after one hour, and the expiry must stay exactly as
  // it is.
  base::Time until = expires(session);
  // A later grant that ends sooner does not shorten the session.
  ASSERT_TRUE(m_->Prepare("srv", Placed(FileOpen("K", film), 1h)));
  // Compares pointers: the session object itself has to be the same, not just an equal one.
  EXPECT_EQ(m_->FileSessionOf("srv", "K"), session);
  EXPECT_EQ(readers(session), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(expires(session), until);
  // The manager accepts an empty reader here, while the HTTP route refuses one.
  auto same = m_->OpenFile("srv", "K", "");
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->Name(), "Film.MKV");
  ASSERT_TRUE(m_->Prepare("srv", Placed(FileOpen("K", other))));
  auto replacement = m_->FileSessionOf("srv", "K");
  // The old session is still held by this test, so its address cannot be reused and the inequality
  // really means a new object.
  ASSERT_NE(replacement, session);
  // The second open named no reader, and those of the old session must not carry over.
  EXPECT_TRUE(readers(replacement).empty());
  auto replaced = m_->OpenFile("srv", "K", "");
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)->Name(), "Other.mp4");
  EXPECT_EQ((*replaced)->Size(), 5);
  // A file still open keeps working after its session was replaced.
  std::string buf(4, '\0');
  auto n = (*first)->ReadAt(buf, 0);
  ASSERT_TRUE(n);
  // The bytes come from the film, "abcd", although the key now stands for the other file.
  EXPECT_EQ(buf, Movie().substr(0, 4));

  // Preparing the key as "vod" drops the file session, and "file" drops the vod session.
  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen("K"))));
  EXPECT_FALSE(m_->HasFile("srv", "K"));
  EXPECT_TRUE(base::Is(m_->OpenFile("srv", "K", "").error(), session::ErrNotFound));
  EXPECT_NE(m_->Session("srv", "K"), nullptr);
  ASSERT_TRUE(m_->Prepare("srv", Placed(FileOpen("K", film))));
  EXPECT_EQ(m_->Session("srv", "K"), nullptr);
  // Dropping the on-demand session must also remove its cache folder, which lies under the
  // client's name and the key.
  EXPECT_FALSE(stdfs::exists(base::path::Join({m_->CacheDir(), "srv", "K"})));
  EXPECT_TRUE(m_->HasFile("srv", "K"));

  // Sessions belong to their client.
  EXPECT_FALSE(m_->HasFile("other", "K"));
  EXPECT_TRUE(base::Is(m_->OpenFile("other", "K", "").error(), session::ErrNotFound));
  // Returns false because this client has no such session. On the next line "p1" was never added
  // to the new session, yet the result is true: it tells whether the session exists, not the
  // reader.
  EXPECT_FALSE(m_->CloseFileReader("other", "K", "p1"));
  EXPECT_TRUE(m_->CloseFileReader("srv", "K", "p1"));
  EXPECT_TRUE(m_->HasFile("srv", "K"));
}

// Passes made-up times to the sweep, so hours of idleness are tested without waiting. The 24 h
// grants outlast all of them, which leaves idle time as the only reason for something to go.
TEST_F(LinkedAPI, SweepForgetsIdleReadersAndSessions) {
  std::string film = media_ + "/Film.MKV";
  ASSERT_TRUE(m_->Prepare("srv", Placed(FileOpen("K", film, "p1"), 24h)));
  ASSERT_TRUE(m_->Prepare("srv", Placed(FileOpen("R", film, "p1"), 24h)));
  auto k = m_->FileSessionOf("srv", "K");
  auto r = m_->FileSessionOf("srv", "R");
  ASSERT_TRUE(k && r);
  auto readers = [](FileSession& s) {
    std::lock_guard lock(s.mu);
    std::vector<std::string> out;
    for (const auto& [name, at] : s.readers) out.push_back(name);
    return out;
  };
  // Taken after both sessions were prepared, so their last use lies at or before it.
  base::Time now = base::Now();

  // Readers served within 10 minutes stay; older ones go, their sessions stay.
  m_->SweepFiles(now + 9min);
  // Nine minutes is within the limit of ten, so the reader stays; eleven, below, is past it.
  EXPECT_EQ(readers(*k), std::vector<std::string>{"p1"});
  m_->SweepFiles(now + 11min);
  EXPECT_TRUE(readers(*k).empty());
  EXPECT_TRUE(m_->HasFile("srv", "K"));

  // A transfer's first read refreshes its session and its reader, even long after the open.
  auto f = m_->OpenFile("srv", "R", "p2");
  ASSERT_TRUE(f);
  {
    std::lock_guard lock(r->mu);
    // Undoes what the open has just recorded, so that only the read below can bring the access
    // time and the reader back.
    r->last_access = now - 2h;
    r->readers.clear();
  }
  std::string buf(10, '\0');
  ASSERT_TRUE((*f)->ReadAt(buf, 0));
  {
    std::lock_guard lock(r->mu);
    // The time had been set two hours back, so a value from now on can only come from the read.
    EXPECT_GE(r->last_access, now);
    EXPECT_TRUE(r->readers.contains("p2"));
  }

  // Past the keep time (1 h) without use a session goes and its next open is 404; one read
  // since stays. The grant's expiry plays no part.
  base::Time later = base::Now() + 61min;
  {
    std::lock_guard lock(r->mu);
    // Puts R's last use one minute before the sweep. K was last used when it was prepared, more
    // than 61 minutes before it, and so is past the hour.
    r->last_access = later - 1min;
  }
  m_->SweepFiles(later);
  EXPECT_FALSE(m_->HasFile("srv", "K"));
  // The grant for K is still valid, yet the session is gone, so the answer is "not found".
  EXPECT_TRUE(base::Is(m_->OpenFile("srv", "K", "p1").error(), session::ErrNotFound));
  EXPECT_TRUE(m_->HasFile("srv", "R"));
}

TEST(FileContentType, ByExtension) {
  struct Case {
    std::string name;
    std::string type;
  };
  // Case does not matter, and only the last extension of the last path part counts:
  // "film.mkv.part" and "dir.mp4/file" both get the general type, as do unknown extensions and
  // names without one.
  for (const Case& c : std::vector<Case>{
           {"Film.MKV", "video/x-matroska"},
           {"a.M4V", "video/mp4"},
           {"b.mp4", "video/mp4"},
           {"c.Mov", "video/quicktime"},
           {"clip.avi", "application/octet-stream"},
           {"README", "application/octet-stream"},
           {"dir.mp4/file", "application/octet-stream"},
           {"film.mkv.part", "application/octet-stream"},
       }) {
    EXPECT_EQ(ContentType(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace salverin::media::engine::apitest
