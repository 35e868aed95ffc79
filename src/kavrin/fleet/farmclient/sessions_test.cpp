/*
 * Runs the real client over loopback HTTP against a stub coordinator and checks both the requests
 * it sends and what it makes of the answers. The two event tests run Follow on a second thread,
 * with Gate holding a stub answer at a chosen point, Received collecting events under a lock and
 * Eventually polling for the result. The session test is a table of calls, each with its own
 * coordinator, so that exactly one request is expected per row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::farmclient {
namespace {

namespace http = base::http;
using nlohmann::json;
using testing::Coordinator;
using testing::EventLog;
using testing::Eventually;
using testing::OpenStream;
using testing::Reply;
using testing::Seen;
using testing::Send;
using namespace std::chrono_literals;

// A one-shot gate a stub answer waits at (at most 20 s) until the test opens it.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter between its check and its sleep cannot miss the
  // notification. The gate stays open, and a later Wait returns at once.
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    // The result of the wait is not looked at: after 20 s the answer carries on even though the
    // gate never opened.
    cv_.wait_for(l, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The events a handler received, readable from the test's thread.
class Received {
 public:
  // The function holds a pointer to this object, so the object must outlive the thread that runs
  // Follow. The tests declare it before that thread.
  EventHandler Handler() {
    return [this](const Event& ev) {
      std::lock_guard l(mu_);
      events_.push_back(ev);
    };
  }
  // Returns a copy, so the test can look through it while the handler is still appending.
  std::vector<Event> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  size_t Count() const { return Events().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Server-sent event framing: one data line, and a blank line that ends the message.
std::string Data(std::string_view j) { return "data: " + std::string(j) + "\n\n"; }

// The first step is nearly full and carries "group", which from_json does not read. The second
// leaves out members such as "title" and has null for progress and worker, so both absent and null
// are covered.
const std::string kSnapshotJSON =
    R"({"type":"CLIENT_SNAPSHOT","client":{"name":"kavrin","display_name":"Kavrin",)"
    R"("step_prefix":"kavrin.","capability":"kavrin-media","builtin":true,"paused":false,)"
    R"("paused_at":null,"created_at":"2026-01-02T03:04:05Z"},"steps":[)"
    R"({"id":"s1","external_id":"job-1","step_type":"kavrin.job","title":"t","state":"running",)"
    R"("error":"","group":"g","progress":{"stage":"encode","done":3,"total":9,"pct":33.5},)"
    R"("held":false,"worker":{"id":"w1","hostname":"box"},"slot":"cpu","priority":5,)"
    R"("created_at":"2026-01-02T03:04:05Z","started_at":null,"updated_at":"2026-01-02T03:04:06Z"},)"
    R"({"id":"s2","external_id":"job-2","state":"failed","progress":null,"worker":null,)"
    R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"}],"cursor":"c7"})";

// An empty cursor leaves the member out altogether. Both arguments go in without JSON escaping, so
// they must not contain quotes or backslashes.
std::string StepJSON(std::string_view state, std::string_view cursor) {
  std::string out = R"({"type":"STEP_UPDATED","step":{"id":"s1","state":")" + std::string(state) +
                    R"(","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})";
  if (!cursor.empty()) out += R"(,"cursor":")" + std::string(cursor) + "\"";
  return out + "}";
}

std::shared_ptr<Client> EventsClient(const Coordinator& coord, base::Duration min_backoff,
                                     base::Duration max_backoff = 30s) {
  Options opts;
  opts.stream.min_backoff = min_backoff;
  opts.stream.max_backoff = max_backoff;
  auto c = Client::New(coord.API(), opts);
  EXPECT_TRUE(c && *c);
  return c ? *c : nullptr;
}

TEST(ClientEventsTest, ConnectedOnlyBetweenASnapshotAndTheEndOfItsConnection) {
  Coordinator coord;
  Gate snapshot, close;
  std::atomic<int> calls{0};
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    // A second connection would get a 500. The test expects none, because the first retry wait is
    // 60 s.
    if (++calls > 1) return Reply(w, 500, "{}");
    OpenStream(w);
    Send(w, Data(StepJSON("running", "c5")));
    snapshot.Wait();
    Send(w, Data(kSnapshotJSON));
    Send(w, Data(StepJSON("succeeded", "")));
    // The stream stays open while this waits. Returning from the answer ends it, which is what
    // Follow sees as a closed connection.
    close.Wait();
  });
  // A retry wait far longer than the test: Connected must turn false before it, not after it.
  auto client = EventsClient(coord, 60s);
  Received got;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread follow([&, ctx = ctx] { client->Follow(ctx, got.Handler()); });

  // The gate still holds the snapshot back here, so the check below sees a connection that is open
  // and has delivered an event, but no snapshot.
  ASSERT_TRUE(Eventually([&] { return got.Count() == 1; }));
  EXPECT_FALSE(client->Connected());  // a step update is not a snapshot
  snapshot.Open();
  // The client sets its connected flag before it hands the snapshot to the handler, so once three
  // events are counted the flag needs no polling.
  ASSERT_TRUE(Eventually([&] { return got.Count() == 3; }));
  EXPECT_TRUE(client->Connected());
  close.Open();
  EXPECT_TRUE(Eventually([&] { return !client->Connected(); }));
  EXPECT_EQ(coord.Requests().size(), 1u);  // still waiting to reconnect
  // Cancelling breaks the 60 s retry wait. The join then makes sure that no further request or
  // event can arrive while the results are read.
  cancel();
  follow.join();

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].raw_uri, "/salverin/v1/clients/kavrin/events");
  EXPECT_EQ(seen[0].accept, "text/event-stream");

  auto events = got.Events();
  ASSERT_EQ(events.size(), 3u);
  // No clock is set in the options, so the stamp comes from base::Now() and must differ from the
  // default time.
  EXPECT_NE(events[0].opened, base::Time{});
  EXPECT_EQ(events[1].opened, events[0].opened);  // one connection
  const Event& snap = events[1];
  EXPECT_EQ(snap.type, "CLIENT_SNAPSHOT");
  ASSERT_TRUE(snap.client.has_value());
  EXPECT_EQ(snap.client->step_prefix, "kavrin.");
  EXPECT_TRUE(snap.client->builtin);
  EXPECT_FALSE(snap.client->paused_at.has_value());
  ASSERT_EQ(snap.steps.size(), 2u);
  ASSERT_TRUE(snap.steps[0].progress.has_value());
  EXPECT_EQ(snap.steps[0].progress->total, 9);
  EXPECT_DOUBLE_EQ(snap.steps[0].progress->pct, 33.5);
  ASSERT_TRUE(snap.steps[0].worker.has_value());
  EXPECT_EQ(snap.steps[0].worker->hostname, "box");
  EXPECT_FALSE(snap.steps[0].started_at.has_value());
  EXPECT_FALSE(snap.steps[0].Terminal());
  EXPECT_FALSE(snap.steps[1].progress.has_value());
  EXPECT_TRUE(snap.steps[1].Terminal());
  ASSERT_TRUE(events[2].step.has_value());
  EXPECT_TRUE(events[2].step->Terminal());
}

// Scripts six connections by call number, then checks the "since" query of each and the retry
// waits taken from the log. The waits are compared as logged values, so a slow machine does not
// upset them.
TEST(ClientEventsTest, ReconnectsResumeAfterTheLastCursorAndBackOffWithoutASnapshot) {
  EventLog log;
  Coordinator coord;
  std::atomic<int> calls{0};
  Gate done;
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    int n = ++calls;
    switch (n) {
      case 1:
        OpenStream(w);
        Send(w, Data(StepJSON("running", "c5")));
        Send(w, Data(kSnapshotJSON));                      // cursor c7
        Send(w, "data: {\"type\":\"STEP_UPDATED\",\n\n");  // unreadable: skipped
        Send(w, Data(StepJSON("running", "")));            // no cursor: c7 stays
        return;
      case 2:
        OpenStream(w);
        Send(w, Data(StepJSON("running", "9:a b/c")));  // only step updates
        return;
      case 3:
        OpenStream(w);  // nothing at all
        return;
      case 4:
      case 5:
        return Reply(w, 404, R"({"error":{"code":"NOT_FOUND","message":"no such client"}})");
      default:
        OpenStream(w);
        // The sixth connection is held open so that the script stops here, without more reconnects
        // or log lines.
        done.Wait();
    }
  });
  auto client = EventsClient(coord, 100ms, 10s);
  Received got;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread follow([&, ctx = ctx] { client->Follow(ctx, got.Handler()); });
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 6; }));
  // Cancel before opening the gate: when connection 6 ends, Follow finds the context done and
  // returns without logging. In the other order a fourth "closed" line could appear and break the
  // count below.
  cancel();
  done.Open();
  follow.join();

  auto seen = coord.Requests();
  ASSERT_GE(seen.size(), 6u);
  // Connection 1 has no cursor yet. It leaves c7, which the unreadable event and the one without a
  // cursor do not change. Connection 2 moves it to "9:a b/c", sent escaped with the space as "+",
  // and connections 3 to 5 bring nothing newer.
  const char* want_queries[] = {"",
                                "since=c7",
                                "since=9%3Aa+b%2Fc",
                                "since=9%3Aa+b%2Fc",
                                "since=9%3Aa+b%2Fc",
                                "since=9%3Aa+b%2Fc"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i].raw_query, want_queries[i]) << i;
  // Connection 1 delivers three events, since its unreadable one is dropped, and connection 2
  // delivers one.
  EXPECT_EQ(got.Count(), 4u);
  EXPECT_EQ(log.With("salverin event stream: unreadable event").size(), 1u);

  // The waits before connections 2 to 6, in the order the log shows them.
  auto closed = log.With("salverin event stream closed");
  // Connections 1 to 3 end as "closed", while the 404 answers of 4 and 5 have their own message.
  // Both groups share one backoff, so the waits run on from one list to the other.
  auto unknown = log.With("salverin does not know kavrin as a client");
  ASSERT_EQ(closed.size(), 3u);
  ASSERT_EQ(unknown.size(), 2u);
  // The log carries retry_in in nanoseconds, so this is one millisecond.
  const int64_t ms = 1'000'000;
  EXPECT_EQ(closed[0].value("retry_in", int64_t{0}), 100 * ms);  // after a snapshot
  // Connection 2 had no snapshot, but doubling happens only after its wait, so it still shows the
  // minimum.
  EXPECT_EQ(closed[1].value("retry_in", int64_t{0}), 100 * ms);
  EXPECT_EQ(closed[2].value("retry_in", int64_t{0}), 200 * ms);  // step updates only: doubled
  EXPECT_EQ(unknown[0].value("retry_in", int64_t{0}), 400 * ms);
  EXPECT_EQ(unknown[1].value("retry_in", int64_t{0}), 800 * ms);  // a 404 is retried too
  EXPECT_NE(unknown[0].value("err", "").find("404"), std::string::npos) << unknown[0].dump();
}

TEST(SessionCallsTest, RequestsAndAnswers) {
  // Members such as "novel" and "hint" stand for fields the client has no type for. They must come
  // back from open and replace unchanged.
  const std::string placement =
      R"({"key":"k1","worker":"w1","hint":{"zone":2},)"
      R"("grant":{"key":"k1","worker":"w1","client":"kavrin","expires":"2026-01-02T03:04:05Z",)"
      R"("kind":"vod","open_sha256":"ab","signature":"AQI=","format":"future"},)"
      R"("open":{"kind":"vod","key":"k1","vod":{"tracks":[]},"novel":[1,2]}})";
  struct Case {
    std::string name;
    std::function<base::Result<json>(Client&)> call;
    int status;
    std::string answer;
    std::string want_method, want_uri, want_body;
    bool want_ok;
    std::string want_answer;  // the JSON text the call returns, when it returns one
  };
  auto ctx = base::Context::Background();
  // Turns a call that returns only a status into the table's common result type, with a null JSON
  // value for success.
  auto none = [](base::Status st) -> base::Result<json> {
    if (!st) return st.error();
    return json();
  };
  auto register_none = [&](Client& c) {
    return none(c.RegisterSessions(ctx, "", std::vector<std::string>{}));
  };
  auto register_some = [&](Client& c) {
    return none(c.RegisterSessions(ctx, "https://kavrin.lan:34201",
                                   std::vector<std::string>{"http://10.0.0.5", "http://10.0.0.6"}));
  };
  // The slash and the space show that each name is escaped as one path segment: "k/1" becomes
  // "k%2F1" and "r 1" becomes "r%201", with %20 where a query would have "+".
  auto close = [&](Client& c) { return none(c.CloseSessionReader(ctx, "k/1", "r 1")); };
  auto open = [&](Client& c) {
    return c.OpenSession(ctx, json::parse(R"({"kind":"vod","key":"k1","future":{"x":[1]}})"));
  };
  auto replace = [&](Client& c) { return c.ReplaceSession(ctx, "k/1", "w1"); };
  const std::string session_path = "/salverin/v1/clients/kavrin/sessions";
  const std::string reader_path = session_path + "/k%2F1/readers/r%201";
  // The members are in alphabetical order, unlike in the call above, because nlohmann::json keeps
  // object keys sorted. The unknown "future" member is sent along.
  const std::string open_body = R"({"future":{"x":[1]},"key":"k1","kind":"vod"})";
  const Case cases[] = {
      {"register nothing", register_none, 200, "{}", "PATCH", "/salverin/v1/clients/kavrin",
       R"({"session_endpoint":"","tuners":[]})", true, ""},
      {"register an endpoint and tuners", register_some, 200, "{}", "PATCH",
       "/salverin/v1/clients/kavrin",
       R"({"session_endpoint":"https://kavrin.lan:34201","tuners":["http://10.0.0.5","http://10.0.0.6"]})",
       true, ""},
      {"register refused", register_none, 403, "{}", "PATCH", "/salverin/v1/clients/kavrin",
       R"({"session_endpoint":"","tuners":[]})", false, ""},
      {"close a reader", close, 204, "", "DELETE", reader_path, "", true, ""},
      {"close an unknown reader", close, 404, "{}", "DELETE", reader_path, "", true, ""},
      {"close failed", close, 500, "{}", "DELETE", reader_path, "", false, ""},
      {"open", open, 200, placement, "POST", session_path, open_body, true, placement},
      {"open refused", open, 503, R"({"error":{"code":"NO_WORKER"}})", "POST", session_path,
       open_body, false, ""},
      {"open answered with a list", open, 200, "[]", "POST", session_path, open_body, false, ""},
      {"replace", replace, 200, placement, "POST", session_path + "/k%2F1/replace",
       R"({"failed_worker":"w1"})", true, placement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator for each row keeps its record of requests to that row alone. The answer
    // refers to c, which outlives it.
    Coordinator coord;
    coord.SetAnswer([&c](http::ResponseWriter& w, const Seen&) { Reply(w, c.status, c.answer); });
    auto client = Client::New(coord.API());
    ASSERT_TRUE(client && *client);
    auto got = c.call(**client);
    ASSERT_EQ(bool(got), c.want_ok) << (got ? "" : got.error().Message());
    if (!c.want_answer.empty()) {
      // Both sides are compared as JSON values, so member order does not matter, but a lost or
      // changed member fails the row.
      EXPECT_EQ(*got, json::parse(c.want_answer));
    }
    // The row answered with a list fails although its status is 200. Its error comes from
    // decoding, so only rows with an error status are checked for one.
    if (!got && c.status >= 400) {
      EXPECT_TRUE(HasStatus(got.error(), c.status));
    }
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want_method);
    EXPECT_EQ(seen[0].raw_uri, c.want_uri);
    // A call without a body must send none at all, and its content type is left unchecked.
    if (c.want_body.empty()) {
      EXPECT_EQ(seen[0].body, "");
    } else {
      EXPECT_EQ(seen[0].body, c.want_body);
      EXPECT_EQ(seen[0].content_type, "application/json");
    }
  }
}

}  // namespace
}  // namespace kavrin::farmclient
