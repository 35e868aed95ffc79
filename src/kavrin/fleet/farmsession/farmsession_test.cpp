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

namespace kavrin::farmsession {
namespace {

namespace http = base::http;
using farmclient::testing::Coordinator;
using farmclient::testing::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// One request as a stand-in worker received it.
struct Got {
  std::string method;
  std::string uri;
  std::string body;
  std::string content_type;
  std::string range;
};

// A farm worker's session routes on loopback: records every request and answers through the
// test's function (204 for commands, 200 with a short body for reads, by default).
class StandInWorker {
 public:
  using Answer = std::function<void(http::ResponseWriter&, const Got&)>;

  explicit StandInWorker(std::string name)
      : name_(std::move(name)),
        server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::jthread([this] { (void)server_.Serve(*listener_); });
  }
  ~StandInWorker() { server_.Close(); }

  std::string Addr() const { return listener_->Addr(); }
  void SetAnswer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  std::vector<Got> Requests() const {
    std::lock_guard l(mu_);
    return got_;
  }
  // The requests with this method, as "METHOD uri".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Got& g : Requests()) out.push_back(g.method + " " + g.uri);
    return out;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Got g{r.method, r.url.RequestURI(), "", r.header.Get("Content-Type"), r.header.Get("Range")};
    auto body = http::ReadAll(*r.body, 1 << 20);
    g.body = body ? *body : "<unreadable>";
    Answer answer;
    {
      std::lock_guard l(mu_);
      got_.push_back(g);
      answer = answer_;
    }
    if (answer) return answer(w, g);
    if (g.method == "GET") return http::WriteText(w, 200, "from " + name_);
    w.WriteHeader(204);
  }

  std::string name_;
  mutable std::mutex mu_;
  std::vector<Got> got_;
  Answer answer_;
  http::Server server_;
  base::net::ListenerPtr listener_;
  std::jthread thread_;  // declared last: joined before the server goes
};

// Workers reached straight on loopback in place of session links; a name without a stand-in
// has no link.
class LoopbackWorkers : public Workers {
 public:
  void Add(const std::string& name, const StandInWorker& w) { addrs_[name] = w.Addr(); }
  base::Result<http::Response> Do(const base::Context& ctx, const std::string& worker,
                                  http::Request& req) override {
    auto it = addrs_.find(worker);
    if (it == addrs_.end()) return sessionhub::ErrNoLink.ToError();
    req.url.scheme = "http";
    req.url.host = it->second;
    return client_.Do(ctx, req);
  }

 private:
  std::map<std::string, std::string> addrs_;
  http::Client client_;
};

const base::Time kT0 = *base::ParseRFC3339("2026-03-01T12:00:00Z");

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
    coord_.SetAnswer(
        [this](http::ResponseWriter& w, const farmclient::testing::Seen& s) { Answer(w, s); });
    auto api = farmclient::Client::New(coord_.API());
    EXPECT_TRUE(api && *api);
    client_ = std::make_unique<Client>(ClientAPI(*api), links_, [this] { return now_.load(); });
  }

  Client& client() { return *client_; }
  StandInWorker& worker(const std::string& name) { return *workers_.at(name); }
  void SetNow(base::Time t) { now_ = t; }
  void Place(std::string worker) {
    std::lock_guard l(mu_);
    placing_ = std::move(worker);
  }
  void PlaceAgain(std::string worker) {
    std::lock_guard l(mu_);
    replacing_ = std::move(worker);
  }
  void GrantLasts(base::Duration d) {
    std::lock_guard l(mu_);
    grant_ = d;
  }
  void CloseAnswers(int status) {
    std::lock_guard l(mu_);
    close_status_ = status;
  }
  // The coordinator's requests as "METHOD uri body".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& s : coord_.Requests()) {
      out.push_back(s.method + " " + s.raw_uri + (s.body.empty() ? "" : " " + s.body));
    }
    return out;
  }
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
    if (s.method == "DELETE") {
      w.WriteHeader(close_status_);
      return;
    }
    json body = json::parse(s.body, nullptr, false);
    std::string worker;
    json open;
    if (s.raw_uri.ends_with("/replace")) {
      worker = replacing_;
      open = last_open_;
    } else {
      worker = placing_;
      open = body;
      last_open_ = body;
    }
    if (open.contains("vod")) {
      for (json& t : open["vod"]["tracks"]) t["path"] = "/farm" + t["path"].get<std::string>();
    }
    std::string key = open.value("key", "");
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
  mutable std::mutex mu_;
  std::string placing_ = "w1";
  std::string replacing_ = "w2";
  base::Duration grant_ = 1h;
  int close_status_ = 204;
  json last_open_;
  Coordinator coord_;  // after what its answers use: stopped before it goes
  std::unique_ptr<Client> client_;
};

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
  auto at = farm.client().Ensure(ctx, VodOpen("k/1", "r1", 12.5));
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->worker, "w1");
  EXPECT_EQ(at->expires, kT0 + 1h);

  auto got = farm.worker("w1").Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].uri, "/sessions/v1/k%2F1");
  EXPECT_EQ(got[0].content_type, "application/json");
  json prepare = json::parse(got[0].body);
  // The caller's reader and start, the coordinator's media paths, and the grant as it came.
  EXPECT_EQ(prepare["open"]["reader"], "r1");
  EXPECT_EQ(prepare["open"]["start_s"], 12.5);
  EXPECT_EQ(prepare["open"]["vod"]["tracks"][0]["path"], "/farm/media/film.mkv");
  EXPECT_EQ(prepare["grant"]["format"], "next");
  EXPECT_EQ(prepare["grant"]["signature"], "AQI=");
  auto placed = farm.client().Placement("k/1");
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->raw["grant"]["format"], "next");
}

TEST(EnsureTest, ARememberedPlacementIsUsedOnlyWhileItServesTheRequest) {
  struct Case {
    std::string name;
    session::Open second;
    base::Duration later;  // after kT0, with grants of one hour
    size_t want_opens;
  };
  session::Open other_tracks = VodOpen("k1", "r1", 10);
  other_tracks.vod->tracks[0].transcode.target_vmaf = 93;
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
    ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "r1", 10)));
    farm.SetNow(kT0 + c.later);
    auto at = farm.client().Ensure(ctx, c.second);
    ASSERT_TRUE(at) << at.error().Message();
    EXPECT_EQ(farm.Opens(), c.want_opens);
    EXPECT_EQ(Only(farm.worker("w1").Lines(), "PUT").size(), c.want_opens);
  }
}

TEST(EnsureTest, APrepareRefusedOtherwiseIsReturnedAndNothingIsRemembered) {
  Farm farm;
  farm.worker("w1").SetAnswer(
      [](http::ResponseWriter& w, const Got&) { http::WriteText(w, 400, "bad open"); });
  auto at = farm.client().Ensure(base::Context::Background(), VodOpen("k1", "r1", 0));
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Message(), "worker w1: 400 bad open");
  EXPECT_FALSE(farm.client().Placement("k1").has_value());
  EXPECT_EQ(farm.Calls().size(), 1u);  // no replace
}

TEST(MoveTest, ALostOrFullWorkerHandsTheSessionAndItsReadersToAnother) {
  Farm farm;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "r1", 10)));
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "r2", 20)));
  auto moved = farm.client().Move(ctx, "k1", "r2", 25);
  ASSERT_TRUE(moved) << moved.error().Message();

  // w1 has no room for the next prepare: the session moves to w2 with every other reader at the
  // start it last asked for.
  farm.worker("w1").SetAnswer([](http::ResponseWriter& w, const Got&) { w.WriteHeader(503); });
  auto at = farm.client().Ensure(ctx, VodOpen("k1", "r3", 30));
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->worker, "w2");
  EXPECT_EQ(farm.client().Placement("k1")->worker, "w2");
  auto calls = farm.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3],
            R"(POST /salverin/v1/clients/kavrin/sessions/k1/replace {"failed_worker":"w1"})");
  auto w2 = farm.worker("w2").Requests();
  ASSERT_EQ(w2.size(), 3u);
  EXPECT_EQ(w2[0].method + " " + w2[0].uri, "PUT /sessions/v1/k1");
  EXPECT_EQ(json::parse(w2[0].body)["open"]["reader"], "r3");
  std::map<std::string, std::string> moves;
  for (size_t i = 1; i < w2.size(); ++i) moves[w2[i].method + " " + w2[i].uri] = w2[i].body;
  EXPECT_EQ(moves, (std::map<std::string, std::string>{
                       {"PUT /sessions/v1/k1/readers/r1", R"({"start_s":10})"},
                       {"PUT /sessions/v1/k1/readers/r2", R"({"start_s":25})"}}));

  // w2 no longer holds the session when a segment is asked for: one more move, to w3, and the
  // request goes there with its headers; the reader of the last open is not moved.
  farm.PlaceAgain("w3");
  farm.worker("w2").SetAnswer([](http::ResponseWriter& w, const Got& g) {
    if (g.method == "GET") return http::WriteText(w, 421, "not here");
    w.WriteHeader(204);
  });
  http::Header h;
  h.Set("Range", "bytes=0-9");
  auto resp = farm.client().Get(ctx, "k1", "/sessions/v1/k1/v0/seg3.m4s?r=r3", h);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*resp->ReadBody(), "from w3");
  auto w3 = farm.worker("w3").Requests();
  ASSERT_EQ(w3.size(), 4u);
  EXPECT_EQ(w3[0].method + " " + w3[0].uri, "PUT /sessions/v1/k1");
  EXPECT_EQ(Only(farm.worker("w3").Lines(), "PUT /sessions/v1/k1/readers/").size(), 2u);
  EXPECT_EQ(w3[3].method + " " + w3[3].uri, "GET /sessions/v1/k1/v0/seg3.m4s?r=r3");
  EXPECT_EQ(w3[3].range, "bytes=0-9");
  EXPECT_EQ(farm.Calls().back(),
            R"(POST /salverin/v1/clients/kavrin/sessions/k1/replace {"failed_worker":"w2"})");
}

TEST(GetTest, WorkerAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error;  // empty: the answer reaches the caller as a response
    const base::Sentinel* want_is;
  };
  const std::string long_body = std::string(600, 'x');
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
    ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "r1", 0)));
    farm.worker("w1").SetAnswer([&c](http::ResponseWriter& w, const Got& g) {
      if (g.method != "GET") return w.WriteHeader(204);
      http::WriteText(w, c.status, c.body);
    });
    auto resp = farm.client().Get(ctx, "k1", "/sessions/v1/k1/v0/seg0.m4s", {});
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
      EXPECT_TRUE(base::Is(resp.error(), *c.want_is));
    }
    EXPECT_EQ(farm.Calls().size(), 1u);  // not moved
  }
}

TEST(CloseTest, ReadersSessionsAndUnknownKeys) {
  Farm farm;
  auto ctx = base::Context::Background();
  const std::string not_placed = "session k9: this session is not placed on this worker";
  EXPECT_EQ(farm.client().Get(ctx, "k9", "/x", {}).error().Message(), not_placed);
  EXPECT_EQ(farm.client().Move(ctx, "k9", "r1", 5).error().Message(), not_placed);
  EXPECT_EQ(farm.client().Stop(ctx, "k9").error().Message(), not_placed);

  // A key this server does not remember is still closed at the coordinator.
  ASSERT_TRUE(farm.client().Close(ctx, "k9", "r1"));
  EXPECT_EQ(farm.Calls(),
            std::vector<std::string>{"DELETE /salverin/v1/clients/kavrin/sessions/k9/readers/r1"});
  EXPECT_TRUE(farm.worker("w1").Requests().empty());

  // A worker that no longer knows the reader has nothing to close; the session goes with its
  // last reader.
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "r1", 0)));
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "r2", 0)));
  farm.worker("w1").SetAnswer([](http::ResponseWriter& w, const Got&) { w.WriteHeader(404); });
  ASSERT_TRUE(farm.client().Close(ctx, "k1", "r1"));
  EXPECT_TRUE(farm.client().Placement("k1").has_value());
  ASSERT_TRUE(farm.client().Close(ctx, "k1", "r2"));
  EXPECT_FALSE(farm.client().Placement("k1").has_value());
  EXPECT_EQ(Only(farm.worker("w1").Lines(), "DELETE"),
            (std::vector<std::string>{"DELETE /sessions/v1/k1/readers/r1",
                                      "DELETE /sessions/v1/k1/readers/r2"}));
}

TEST(CloseTest, AReaderOfTwoSessionsIsClosedInBothWithBothFailures) {
  Farm farm;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "r1", 0)));
  farm.Place("w2");
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k2", "r1", 0)));
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k3", "r2", 0)));
  for (const char* name : {"w1", "w2"}) {
    farm.worker(name).SetAnswer([name](http::ResponseWriter& w, const Got& g) {
      if (g.method != "DELETE") return w.WriteHeader(204);
      http::WriteText(w, 500, std::string(name) + " broke");
    });
  }
  auto st = farm.client().CloseReader(ctx, "r1");
  ASSERT_FALSE(st);
  std::string msg = st.error().Message();
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
  EXPECT_NE(msg.find("worker w1: 500 w1 broke"), std::string::npos) << msg;
  EXPECT_NE(msg.find("worker w2: 500 w2 broke"), std::string::npos) << msg;
  EXPECT_FALSE(farm.client().Placement("k1").has_value());
  EXPECT_FALSE(farm.client().Placement("k2").has_value());
  EXPECT_TRUE(farm.client().Placement("k3").has_value());  // not a session of r1
  EXPECT_EQ(Only(farm.Calls(), "DELETE").size(), 2u);

  // A reader in no session sends nothing.
  size_t calls = farm.Calls().size();
  ASSERT_TRUE(farm.client().CloseReader(ctx, "r9"));
  EXPECT_EQ(farm.Calls().size(), calls);
}

TEST(CloseTest, StopForgetsTheSessionEvenWhenTheWorkerRefuses) {
  Farm farm;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(farm.client().Ensure(ctx, VodOpen("k1", "", 0)));
  farm.worker("w1").SetAnswer(
      [](http::ResponseWriter& w, const Got&) { http::WriteText(w, 500, "stuck"); });
  auto resp = farm.client().Stop(ctx, "k1");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "worker w1: 500 stuck");
  EXPECT_FALSE(farm.client().Placement("k1").has_value());
  EXPECT_EQ(Only(farm.worker("w1").Lines(), "DELETE"),
            std::vector<std::string>{"DELETE /sessions/v1/k1"});
  EXPECT_EQ(Only(farm.Calls(), "DELETE").size(), 0u);  // the coordinator is not told
}

}  // namespace
}  // namespace kavrin::farmsession
