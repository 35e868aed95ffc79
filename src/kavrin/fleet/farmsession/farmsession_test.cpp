/*
 * Runs the session client against a test coordinator and three test workers, then checks what it
 * returned and which requests each side received. The Farm fixture ties these together: a test
 * sets where sessions are placed, how the servers answer and what time it is, calls the client,
 * and reads the recorded requests back. Settings apply to later requests, so a test changes them
 * between client calls. The last test leaves the fixture aside and sends requests through a real
 * hub, HTTP server and dialer on the loopback interface.
 */
#include "kavrin/fleet/farmsession/farmsession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "kavrin/fleet/farmsession/testing.h"
#include "media/sessionlink/sessionlink.h"

namespace kavrin::farmsession {
namespace {

namespace http = base::http;
using farmclient::testing::Coordinator;
using farmclient::testing::Reply;
using nlohmann::json;
using testing::Got;
using testing::LoopbackWorkers;
using testing::StandInWorker;
using namespace std::chrono_literals;

// Grants expire relative to this fixed instant and the client's clock starts at it, so the grant
// time left is exact to the second, however long a test takes.
const base::Time kT0 = *base::ParseRFC3339("2026-03-01T12:00:00Z");

// Builds an open request that always names the same single track. Two calls with the same key
// therefore differ only in reader and start, and a test that needs another session description
// changes the result itself.
session::Open VodOpen(std::string key, std::string reader, double start) {
  session::Open o;
  o.kind = "vod";
  o.key = std::move(key);
  o.reader = std::move(reader);
  o.start_s = start;
  session::Track t;
  t.id = "v0";
  t.path = "/media/film.mkv";
  t.duration_s = 60;
  t.container = "mpegts";
  o.vod = session::VOD{{t}};
  return o;
}

// A stand-in coordinator that places every session on `placing` and moves it to `replacing`,
// with grants that expire `grant` after kT0 unless told otherwise, and whose copy of the open
// request names the media in the farm's view; three stand-in workers w1 to w3; and the client
// under test on the farm client, with a clock the test sets.
class Farm {
 public:
  Farm() {
    for (const char* name : {"w1", "w2", "w3"}) {
      workers_[name] = std::make_unique<StandInWorker>(name);
      links_->Add(name, *workers_[name]);
    }
    // The answer is worked out from the fields at each request, so Place, RefuseOpens and the
    // other setters also work after the client has been built.
    coord_.SetAnswer(
        [this](http::ResponseWriter& w, const farmclient::testing::Seen& s) { Answer(w, s); });
    auto api = farmclient::Client::New(coord_.API());
    EXPECT_TRUE(api && *api);
    // The clock is read through now_ on each call, so SetNow moves time for a client that already
    // exists.
    client_ = std::make_unique<Client>(ClientAPI(*api), links_, [this] { return now_.load(); });
  }

  Client& Sessions() { return *client_; }
  StandInWorker& Worker(const std::string& name) { return *workers_.at(name); }
  void SetNow(base::Time t) { now_ = t; }
  // Affects later opens only; a session already placed stays where it is. An empty name produces a
  // placement that names no worker.
  void Place(std::string worker) {
    std::lock_guard l(mu_);
    placing_ = std::move(worker);
  }
  // Sets the worker named in answers to /replace, separately from the one that opens get.
  void PlaceAgain(std::string worker) {
    std::lock_guard l(mu_);
    replacing_ = std::move(worker);
  }
  void GrantLasts(base::Duration d) {
    std::lock_guard l(mu_);
    grant_ = d;
  }
  // A status other than 200 refuses replace requests as well as opens. Closes are answered before
  // this is looked at and have their own status.
  void RefuseOpens(int status) {
    std::lock_guard l(mu_);
    open_status_ = status;
  }
  void CloseAnswers(int status) {
    std::lock_guard l(mu_);
    close_status_ = status;
  }
  // The coordinator's requests as "METHOD uri body".
  std::vector<std::string> Calls() const {
    // The body and the space before it are added only when there is one, so a close reads "DELETE
    // <uri>" with nothing after it.
    std::vector<std::string> out;
    for (const auto& s : coord_.Requests()) {
      out.push_back(s.method + " " + s.raw_uri + (s.body.empty() ? "" : " " + s.body));
    }
    return out;
  }
  // Counts exact matches of the collection's path. A replace or a reader's close has the key and
  // more after that path and is not counted.
  size_t Opens() const {
    size_t n = 0;
    for (const auto& s : coord_.Requests()) {
      n += s.raw_uri == "/salverin/v1/clients/kavrin/sessions" ? 1 : 0;
    }
    return n;
  }

 private:
  void Answer(http::ResponseWriter& w, const farmclient::testing::Seen& s) {
    std::lock_guard l(mu_);
    // Closes come first because they carry no open request to parse and must not be affected by
    // open_status_.
    if (s.method == "DELETE") {
      w.WriteHeader(close_status_);
      return;
    }
    if (open_status_ != 200) return Reply(w, open_status_, R"({"error":{"code":"NO_WORKER"}})");
    // With exceptions turned off, a malformed body gives a discarded JSON value instead of
    // throwing inside the server's handler.
    json body = json::parse(s.body, nullptr, false);
    std::string worker;
    json open;
    // A replace request carries only the failed worker, so the open request comes from the last
    // open received, whatever key the path names. A test that moves a session must therefore have
    // opened that session last.
    if (s.raw_uri.ends_with("/replace")) {
      worker = replacing_;
      open = last_open_;
    } else {
      worker = placing_;
      open = body;
      // Kept before the paths below are rewritten. A later replace then prefixes the original path
      // once, giving /farm/media/film.mkv and not /farm/farm/media/film.mkv.
      last_open_ = body;
    }
    if (open.contains("vod")) {
      for (json& t : open["vod"]["tracks"]) t["path"] = "/farm" + t["path"].get<std::string>();
    }
    std::string key = open.value("key", "");
    // The grant includes a "format" member so that tests can see whether the client passes the
    // whole grant on, and not just the members Placement has fields for.
    json placement = {{"key", key},
                      {"worker", worker},
                      {"grant",
                       {{"key", key},
                        {"worker", worker},
                        {"client", "kavrin"},
                        {"expires", base::FormatRFC3339(kT0 + grant_)},
                        {"kind", "vod"},
                        {"open_sha256", "ab12"},
                        {"signature", "AQI="},
                        {"format", "next"}}},
                      {"open", open}};
    Reply(w, 200, placement.dump());
  }

  std::map<std::string, std::unique_ptr<StandInWorker>> workers_;
  std::shared_ptr<LoopbackWorkers> links_ = std::make_shared<LoopbackWorkers>();
  std::atomic<base::Time> now_{kT0};
  // Guards the settings below it and last_open_, which the tests write and Answer reads. The clock
  // is atomic instead, since the client reads it without this lock.
  mutable std::mutex mu_;
  std::string placing_ = "w1";
  std::string replacing_ = "w2";
  base::Duration grant_ = 1h;
  int open_status_ = 200;
  int close_status_ = 204;
  json last_open_;
  Coordinator coord_;  // after what its answers use: stopped before it goes
  // Declared last and so destroyed first, while the coordinator and the links it uses are still
  // there.
  std::unique_ptr<Client> client_;
};

// Keeps the lines in order. The match is a plain prefix, so a caller can pass a method with the
// start of a path, such as "PUT /sessions/v1/k1/readers/".
std::vector<std::string> Only(const std::vector<std::string>& lines, std::string_view method) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.starts_with(method)) out.push_back(l);
  }
  return out;
}

TEST(EnsureTest, TheFirstEnsureOpensAndPreparesWithTheCoordinatorsCopy) {
  Farm farm;
  auto ctx = base::Context::Background();
  auto at = farm.Sessions().Ensure(ctx, VodOpen("k/1", "r1", 12.5));
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->worker, "w1");
  EXPECT_EQ(at->expires, kT0 + 1h);

  auto got = farm.Worker("w1").Requests();
  // A single request shows that the prepare itself brings the reader and its start; no separate
  // reader request follows it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  // The slash in "k/1" must be escaped, or the key would become two path segments.
  EXPECT_EQ(got[0].uri, "/sessions/v1/k%2F1");
  EXPECT_EQ(got[0].content_type, "application/json");
  json prepare = json::parse(got[0].body);
  // The caller's reader and start, the coordinator's media paths, and the grant as it came.
  EXPECT_EQ(prepare["open"]["reader"], "r1");
  EXPECT_EQ(prepare["open"]["start_s"], 12.5);
  // The caller asked for /media/film.mkv, so the /farm prefix proves that the worker was given the
  // coordinator's copy of the tracks.
  EXPECT_EQ(prepare["open"]["vod"]["tracks"][0]["path"], "/farm/media/film.mkv");
  EXPECT_EQ(prepare["grant"]["format"], "next");
  EXPECT_EQ(prepare["grant"]["signature"], "AQI=");
  auto placed = farm.Sessions().Placement("k/1");
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->raw["grant"]["format"], "next");
}

TEST(EnsureTest, ARememberedPlacementIsUsedOnlyWhileItServesTheRequest) {
  struct Case {
    std::string name;
    session::Open second;
    base::Duration later;  // after kT0, with grants of one hour
    // Includes the first Ensure: 1 means the remembered placement was used, 2 that the session was
    // opened again.
    size_t want_opens;
  };
  session::Open other_tracks = VodOpen("k1", "r1", 10);
  other_tracks.vod->tracks[0].transcode.target_vmaf = 93;
  // The limit is inclusive. With a one-hour grant, 30 minutes later leaves exactly 30:00 and the
  // placement is reused; one second more leaves 29:59 and it is not. A different start for a known
  // reader does not open the session again, but a changed transcode target does.
  const Case cases[] = {
      {"the same request", VodOpen("k1", "r1", 10), 0s, 1},
      {"the same reader from another start", VodOpen("k1", "r1", 40), 0s, 1},
      {"no reader", VodOpen("k1", "", 0), 0s, 1},
      {"a new reader", VodOpen("k1", "r2", 10), 0s, 2},
      {"another transcode target", other_tracks, 0s, 2},
      {"30:00 of grant left", VodOpen("k1", "r1", 10), 30min, 1},
      {"29:59 of grant left", VodOpen("k1", "r1", 10), 30min + 1s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm;
    auto ctx = base::Context::Background();
    ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "r1", 10)));
    // The coordinator still dates grants from kT0, so in the 29:59 case the new grant is no longer
    // than the old one. Ensure returns it all the same: the time limit applies to remembered
    // placements, not to one just received.
    farm.SetNow(kT0 + c.later);
    auto at = farm.Sessions().Ensure(ctx, c.second);
    ASSERT_TRUE(at) << at.error().Message();
    EXPECT_EQ(farm.Opens(), c.want_opens);
    // Each open brings one prepare, and reusing a placement sends the worker no PUT at all.
    EXPECT_EQ(Only(farm.Worker("w1").Lines(), "PUT").size(), c.want_opens);
  }
}

TEST(EnsureTest, FailuresBeforeASessionIsPreparedLeaveNothingRemembered) {
  struct Case {
    std::string name;
    std::function<void(Farm&)> arrange;
    std::string want_error;
    size_t want_worker_requests;
  };
  // The cases fail one step later each time: at the coordinator's answer, at decoding it, and at
  // the worker's prepare. Only the last reaches a worker, and its 400 is not a reason to try
  // another one.
  const Case cases[] = {
      {"the coordinator refuses", [](Farm& f) { f.RefuseOpens(503); },
       "open a playback session: Salverin refused (503): no worker", 0},
      {"the placement names no worker", [](Farm& f) { f.Place(""); },
       "decode the placement: it names no worker", 0},
      {"the worker refuses the prepare",
       [](Farm& f) {
         f.Worker("w1").SetAnswer(
             [](http::ResponseWriter& w, const Got&) { http::WriteText(w, 400, "bad open"); });
       },
       "worker w1: 400 bad open", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm;
    c.arrange(farm);
    auto at = farm.Sessions().Ensure(base::Context::Background(), VodOpen("k1", "r1", 0));
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().Message(), c.want_error);
    EXPECT_FALSE(farm.Sessions().Placement("k1").has_value());
    EXPECT_EQ(farm.Calls().size(), 1u);  // no replace
    EXPECT_EQ(farm.Worker("w1").Requests().size(), c.want_worker_requests);
  }
}

TEST(MoveTest, ALostOrFullWorkerHandsTheSessionAndItsReadersToAnother) {
  Farm farm;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "r1", 10)));
  // r2 is new to the session, so this opens it a second time; both readers are now remembered, r1
  // at 10 and r2 at 20.
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "r2", 20)));
  // Changes the remembered start of r2 from 20 to 25. The 25 expected on w2 below shows that a
  // move replays the latest start and not the one in the open request.
  auto moved = farm.Sessions().Move(ctx, "k1", "r2", 25);
  ASSERT_TRUE(moved) << moved.error().Message();

  // w1 has no room for the next prepare: the session moves to w2 with every other reader at the
  // start it last asked for.
  farm.Worker("w1").SetAnswer([](http::ResponseWriter& w, const Got&) { w.WriteHeader(503); });
  auto at = farm.Sessions().Ensure(ctx, VodOpen("k1", "r3", 30));
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->worker, "w2");
  EXPECT_EQ(farm.Sessions().Placement("k1")->worker, "w2");
  auto calls = farm.Calls();
  // Three opens, one for each reader, and one replace. Moving r2 went to the worker alone.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3],
            R"(POST /salverin/v1/clients/kavrin/sessions/k1/replace {"failed_worker":"w1"})");
  auto w2 = farm.Worker("w2").Requests();
  // One prepare, which already carries r3, and one request for each of the two other readers.
  ASSERT_EQ(w2.size(), 3u);
  EXPECT_EQ(w2[0].method + " " + w2[0].uri, "PUT /sessions/v1/k1");
  EXPECT_EQ(json::parse(w2[0].body)["open"]["reader"], "r3");
  // Collected in a map because the order in which the readers are moved does not matter, only that
  // both come after the prepare.
  std::map<std::string, std::string> moves;
  for (size_t i = 1; i < w2.size(); ++i) moves[w2[i].method + " " + w2[i].uri] = w2[i].body;
  EXPECT_EQ(moves, (std::map<std::string, std::string>{
                       {"PUT /sessions/v1/k1/readers/r1", R"({"start_s":10})"},
                       {"PUT /sessions/v1/k1/readers/r2", R"({"start_s":25})"}}));

  // w2 no longer holds the session when a segment is asked for: one more move, to w3, and the
  // request goes there with its headers; the reader of the last open is not moved.
  farm.PlaceAgain("w3");
  // Only the GET is refused, and with 421, the answer that makes the client move the session.
  farm.Worker("w2").SetAnswer([](http::ResponseWriter& w, const Got& g) {
    if (g.method == "GET") return http::WriteText(w, 421, "not here");
    w.WriteHeader(204);
  });
  http::Header h;
  h.Set("Range", "bytes=0-9");
  auto resp = farm.Sessions().Get(ctx, "k1", "/sessions/v1/k1/v0/seg3.m4s?r=r3", h);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*resp->ReadBody(), "from w3");
  auto w3 = farm.Worker("w3").Requests();
  // The prepare, two reader moves and the GET. The GET comes last, so the new worker knows the
  // session and its readers before it is asked for a segment.
  ASSERT_EQ(w3.size(), 4u);
  EXPECT_EQ(w3[0].method + " " + w3[0].uri, "PUT /sessions/v1/k1");
  EXPECT_EQ(Only(farm.Worker("w3").Lines(), "PUT /sessions/v1/k1/readers/").size(), 2u);
  EXPECT_EQ(w3[3].method + " " + w3[3].uri, "GET /sessions/v1/k1/v0/seg3.m4s?r=r3");
  EXPECT_EQ(w3[3].range, "bytes=0-9");
  // The replace must name w2, where the session was at the time, and not w1, where it was first
  // placed.
  EXPECT_EQ(farm.Calls().back(),
            R"(POST /salverin/v1/clients/kavrin/sessions/k1/replace {"failed_worker":"w2"})");
}

TEST(GetTest, WorkerAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error;  // empty: the answer reaches the caller as a response
    // Null when the test expects no particular contract error for the status.
    const base::Sentinel* want_is;
  };
  const std::string long_body = std::string(600, 'x');
  // Surrounding white space is trimmed, an empty body is replaced by the contract's error text,
  // and 600 characters are cut to 512. A 500 has no contract error here and falls back to the
  // standard status text. None of these statuses moves the session, not even 404, whereas 421
  // does.
  const Case cases[] = {
      {"range not satisfiable", 416, "", "", nullptr},
      {"superseded with a reason", 409, "  restarted at 30 s \n",
       "worker w1: 409 restarted at 30 s", &session::ErrSuperseded},
      {"superseded without one", 409, "",
       "worker w1: a newer request restarted this transcode elsewhere in the file",
       &session::ErrSuperseded},
      {"not ready", 504, "", "worker w1: the segment was not ready in time", &session::ErrNotReady},
      {"a long answer is cut", 404, long_body, "worker w1: 404 " + std::string(512, 'x'),
       &session::ErrNotFound},
      {"another status", 500, "", "worker w1: Internal Server Error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm;
    auto ctx = base::Context::Background();
    ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "r1", 0)));
    // Set after Ensure so that the prepare succeeds and only the GET meets the status under test.
    farm.Worker("w1").SetAnswer([&c](http::ResponseWriter& w, const Got& g) {
      if (g.method != "GET") return w.WriteHeader(204);
      http::WriteText(w, c.status, c.body);
    });
    auto resp = farm.Sessions().Get(ctx, "k1", "/sessions/v1/k1/v0/seg0.m4s", {});
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, c.status);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.want_error);
    const WorkerError* we = WorkerErrorOf(resp.error());
    ASSERT_NE(we, nullptr);
    EXPECT_EQ(we->worker, "w1");
    EXPECT_EQ(we->status, c.status);
    if (c.want_is != nullptr) {
      // The contract's error must still be found although the returned error carries a WorkerError
      // and a message of its own.
      EXPECT_TRUE(base::Is(resp.error(), *c.want_is));
    }
    EXPECT_EQ(farm.Calls().size(), 1u);  // not moved
  }
}

TEST(CloseTest, ReadersSessionsAndUnknownKeys) {
  Farm farm;
  auto ctx = base::Context::Background();
  const std::string not_placed = "session k9: this session is not placed on this worker";
  // Get, Move and Stop need a remembered placement to know which worker to ask. Without one they
  // fail before sending anything, as the list of calls below confirms.
  EXPECT_EQ(farm.Sessions().Get(ctx, "k9", "/x", {}).error().Message(), not_placed);
  EXPECT_EQ(farm.Sessions().Move(ctx, "k9", "r1", 5).error().Message(), not_placed);
  EXPECT_EQ(farm.Sessions().Stop(ctx, "k9").error().Message(), not_placed);

  // A key this server does not remember is still closed at the coordinator.
  ASSERT_TRUE(farm.Sessions().Close(ctx, "k9", "r1"));
  EXPECT_EQ(farm.Calls(),
            std::vector<std::string>{"DELETE /salverin/v1/clients/kavrin/sessions/k9/readers/r1"});
  EXPECT_TRUE(farm.Worker("w1").Requests().empty());

  // A worker that no longer knows the reader has nothing to close; the session goes with its
  // last reader.
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "r1", 0)));
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "r2", 0)));
  // The workers answer 404 to every DELETE from here on, and Close must treat that as done.
  farm.Worker("w1").SetAnswer([](http::ResponseWriter& w, const Got& g) {
    w.WriteHeader(g.method == "DELETE" ? 404 : 204);
  });
  ASSERT_TRUE(farm.Sessions().Close(ctx, "k1", "r1"));
  // r2 still uses the session, so closing r1 must not forget it.
  EXPECT_TRUE(farm.Sessions().Placement("k1").has_value());
  ASSERT_TRUE(farm.Sessions().Close(ctx, "k1", "r2"));
  EXPECT_FALSE(farm.Sessions().Placement("k1").has_value());
  EXPECT_EQ(Only(farm.Worker("w1").Lines(), "DELETE"),
            (std::vector<std::string>{"DELETE /sessions/v1/k1/readers/r1",
                                      "DELETE /sessions/v1/k1/readers/r2"}));

  // The coordinator's failure to close is the caller's to know.
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k2", "r1", 0)));
  farm.CloseAnswers(500);
  // The worker's 404 counts as success, so the error can only come from the coordinator's 500.
  auto st = farm.Sessions().Close(ctx, "k2", "r1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(farmclient::HasStatus(st.error(), 500)) << st.error().Message();
  // A failed close still forgets the session; otherwise the server would keep a placement that has
  // no readers.
  EXPECT_FALSE(farm.Sessions().Placement("k2").has_value());
}

TEST(CloseTest, AReaderOfTwoSessionsIsClosedInBothWithBothFailures) {
  Farm farm;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "r1", 0)));
  // Puts k2 and k3 on w2 while k1 stays on w1, so the two failures come from different workers and
  // can be told apart in the message.
  farm.Place("w2");
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k2", "r1", 0)));
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k3", "r2", 0)));
  for (const char* name : {"w1", "w2"}) {
    farm.Worker(name).SetAnswer([name](http::ResponseWriter& w, const Got& g) {
      if (g.method != "DELETE") return w.WriteHeader(204);
      http::WriteText(w, 500, std::string(name) + " broke");
    });
  }
  auto st = farm.Sessions().CloseReader(ctx, "r1");
  ASSERT_FALSE(st);
  std::string msg = st.error().Message();
  // Two failures are joined by one line break; a second break would mean an extra error.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
  EXPECT_NE(msg.find("worker w1: 500 w1 broke"), std::string::npos) << msg;
  EXPECT_NE(msg.find("worker w2: 500 w2 broke"), std::string::npos) << msg;
  EXPECT_FALSE(farm.Sessions().Placement("k1").has_value());
  EXPECT_FALSE(farm.Sessions().Placement("k2").has_value());
  EXPECT_TRUE(farm.Sessions().Placement("k3").has_value());  // not a session of r1
  // A worker's failure must not keep the client from telling the coordinator: both sessions of r1
  // are closed there, and k3 is left alone.
  EXPECT_EQ(Only(farm.Calls(), "DELETE").size(), 2u);

  // A reader in no session sends nothing.
  size_t calls = farm.Calls().size();
  ASSERT_TRUE(farm.Sessions().CloseReader(ctx, "r9"));
  EXPECT_EQ(farm.Calls().size(), calls);
}

TEST(CloseTest, StopForgetsTheSessionEvenWhenTheWorkerRefuses) {
  Farm farm;
  auto ctx = base::Context::Background();
  // Opened without a reader, which is allowed. Stop addresses the whole session, so its DELETE has
  // no reader in the path.
  ASSERT_TRUE(farm.Sessions().Ensure(ctx, VodOpen("k1", "", 0)));
  farm.Worker("w1").SetAnswer(
      [](http::ResponseWriter& w, const Got&) { http::WriteText(w, 500, "stuck"); });
  auto resp = farm.Sessions().Stop(ctx, "k1");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "worker w1: 500 stuck");
  EXPECT_FALSE(farm.Sessions().Placement("k1").has_value());
  EXPECT_EQ(Only(farm.Worker("w1").Lines(), "DELETE"),
            std::vector<std::string>{"DELETE /sessions/v1/k1"});
  EXPECT_EQ(Only(farm.Calls(), "DELETE").size(), 0u);  // the coordinator is not told
}

TEST(HubWorkersTest, RequestsTravelOverTheWorkersSessionLink) {
  namespace link = salverin::media::sessionlink;
  // The callback names the worker behind an incoming link; here every link belongs to "w1".
  sessionhub::Hub hub([](const http::Request&) -> base::Result<std::string> { return "w1"; });
  http::Server endpoint(hub.Handler());
  // Port 0 lets the system choose a free port, which the dialer's URL then takes from Addr().
  auto listener = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Serve blocks until the endpoint is closed, so it gets its own thread, which is joined when the
  // test ends.
  std::jthread serving([&] { (void)endpoint.Serve(**listener); });

  link::DialerOptions o;
  o.url = "http://" + (*listener)->Addr() + "/link";
  o.name = "w1";
  o.links = 1;
  // Echoes the method and path, so the response shows what arrived at the worker's end of the
  // link.
  o.handler = [](http::ResponseWriter& w, http::Request& r) {
    http::WriteText(w, 200, r.method + " " + r.url.RequestURI());
  };
  link::Dialer dialer(o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread dialing([&, ctx = ctx] { dialer.Run(ctx); });
  // The link comes up on another thread. Without this wait the first request could be sent before
  // it exists and fail as if the worker were lost; the 20 seconds only bound a broken run.
  auto [waiting, stop_waiting] = base::WithTimeout(ctx, 20s);
  ASSERT_TRUE(hub.Wait(waiting, "w1"));

  auto workers = HubWorkers(hub);
  http::Request req;
  // The host in the URL is never looked up: the name given to Do picks the link, and only the path
  // and query matter to the worker.
  req.url = *http::ParseURL("http://salverin-worker/sessions/v1/k1/v0/seg0.m4s");
  auto resp = workers->Do(ctx, "w1", req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*resp->ReadBody(), "GET /sessions/v1/k1/v0/seg0.m4s");

  http::Request lost;
  lost.url = *http::ParseURL("http://salverin-worker/sessions/v1/k1");
  // No link was ever opened for w9, and the error must count as Moveable, because that is what
  // makes the client ask for another worker.
  auto none = workers->Do(ctx, "w9", lost);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Moveable(none.error())) << none.error().Message();

  // Cancelling first lets the dialer's Run return, so the join finishes. Closing the endpoint then
  // ends Serve; without it the serving thread would block the end of the test.
  cancel();
  dialing.join();
  hub.Close();
  endpoint.Close();
}

}  // namespace
}  // namespace kavrin::farmsession
