/*
 * Drives the client routes end to end over HTTP, against a real store and with the caller's
 * identity chosen per request. The fixture wires the client service and the event streams to one
 * another, so a deletion through the API can end open streams. Steps are written straight into the
 * tasks table, standing in for work that clients have submitted. One test walks a table of
 * requests in order, one follows a client's settings into a worker's heartbeat answer, and one
 * reads the event stream through a reconnect to its end.
 */
#include "salverin/api/clients/clients.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/workers/testing.h"

namespace salverin::api::handler::clients_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::Reply;

class ClientRoutesTest : public testing::RoutesTest {
 protected:
  // Fills in only the services these routes and the heartbeat need; the rest of Services stays at
  // its defaults.
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Services svc;
    svc.credentials = creds_;
    svc.workers =
        std::make_shared<workers::WorkerService>(workers::TestRepos(S()), workers::Options{});
    // The short interval of 50 ms and the keep-alive of 200 ms below keep the stream test quick.
    svc.client_streams = std::make_shared<clients::ClientStreams>(
        store::NewClientStepStore(Database().pool), S().clients,
        clients::StreamOptions{50ms, base::Now});
    // Takes the streams object made just above, so the order of these two assignments matters: the
    // service and the events route must share one instance.
    svc.clients =
        std::make_shared<clients::ClientService>(S().clients, nullptr, svc.client_streams);
    Serve(std::move(svc), {.client_events_keepalive = 200ms});
  }

  // Sends as an administrator unless told otherwise, so a call that names a client or worker is
  // testing that caller's rights.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& as = "admin") {
    return Send(method, target, body, as);
  }

  // Uses the id as external_id too and ties the step to the client kavrin through source. Going
  // round the services means no call announces the step, so the stream has to find it in the
  // store.
  void AddStep(const std::string& id, const std::string& state) {
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, "
                         "updated_at, source, external_id, state) VALUES ($1, '', '', '[]', "
                         "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z', 'kavrin', $1, $2)",
                         {id, state});
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(r) << r.error().Message();
  }
};

// The cases run in order against one store and depend on each other: kavrin2 is created, refused
// as a duplicate, and deleted by the last case.
TEST_P(ClientRoutesTest, RegistrationAndDeletion) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"POST", "/clients", R"({"name":"kavrin2","display_name":"K2","step_prefix":"kavrin2."})",
       201, "", ""},
      {"POST", "/clients", R"({"name":"rules","display_name":"R","step_prefix":"rules."})", 400,
       "INVALID_REQUEST",
       "invalid client: \"rules\" is the builtin client for Salverin's own rules"},
      {"POST", "/clients", R"({"name":"kavrin2","display_name":"K2","step_prefix":"kavrin2."})",
       409, "CLIENT_EXISTS", "a client with that name is already registered"},
      {"POST", "/clients", R"({"name":7})", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"POST", "/clients", R"({"name":"media","display_name":"M"})", 400, "INVALID_REQUEST",
       "invalid client: step_prefix must be a lower-case word ending in a dot, such as "
       "\"media.\""},
      {"DELETE", "/clients/rules", "", 409, "CLIENT_BUILTIN",
       "the rules client is builtin and cannot be deleted"},
      {"DELETE", "/clients/kavrin", "", 409, "CLIENT_IN_USE",
       "the client has unfinished steps; cancel them or wait for them to finish first"},
      {"DELETE", "/clients/nobody", "", 404, "CLIENT_NOT_FOUND", "client not found"},
      {"PATCH", "/clients/kavrin", "{}", 400, "INVALID_REQUEST",
       "invalid client: nothing to change; send paused, display_name, session_endpoint or tuners"},
      {"PATCH", "/clients/kavrin", R"({"paused":"yes"})", 400, "INVALID_REQUEST",
       "invalid JSON body"},
      {"PATCH", "/clients/kavrin", R"({"session_endpoint":"https://h:34201/l?q=1"})", 400,
       "INVALID_REQUEST",
       "invalid client: session_endpoint must be an http or https URL with a host and no query"},
      {"PATCH", "/clients/nobody", R"({"display_name":"N"})", 404, "CLIENT_NOT_FOUND",
       "client not found"},
      {"DELETE", "/clients/kavrin2", "", 204, "", ""},
  };
  // Must come before the loop: the running step is what makes deleting kavrin answer 409
  // CLIENT_IN_USE.
  AddStep("run", "running");
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target, c.body);
    // Names the request and the answer in a failure, since all cases share the same three checks.
    std::string what = c.method + " " + c.target + " " + c.body + ": " + r.body;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.Code(), c.code) << what;
    EXPECT_EQ(r.Message(), c.message) << what;
  }
  json list = Do("GET", "/clients").Json();
  // With kavrin2 gone, only rules and kavrin remain, although the table never creates either. The
  // size is asserted first because the lines below index into the list.
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["name"], "rules");
  EXPECT_EQ(list["items"][1]["name"], "kavrin");
  EXPECT_EQ(list["items"][1]["tuners"], json::array());
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["limit"], 2);
  EXPECT_EQ(list["offset"], 0);
}

// A client changes where its sessions go; only an administrator pauses it; every worker's
// heartbeat answer then carries the fleet's tuners, endpoints and paused clients.
TEST_P(ClientRoutesTest, ChangesReachTheHeartbeatAnswer) {
  // Sent as the client itself, which may change its own record. The scheme comes back in lower
  // case, while the host, port and path are kept.
  Reply own = Do("PATCH", "/clients/kavrin",
                 R"({"tuners":["10.0.0.6","HTTP://10.0.0.5:80/x"],)"
                 R"("session_endpoint":"HTTPS://kavrin.lan:34201/link"})",
                 "client kavrin");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Json()["session_endpoint"], "https://kavrin.lan:34201/link");
  // Two different refusals: here the client may reach its record but not pause it, and on the next
  // line another client may not reach the record at all.
  EXPECT_EQ(Do("PATCH", "/clients/kavrin", R"({"paused":true})", "client kavrin").status, 403);
  EXPECT_EQ(Do("PATCH", "/clients/kavrin", R"({"tuners":[]})", "client other").status, 403);
  // A tuner off the local network is left out alone: the client's endpoint and its other tuners
  // stay.
  Reply partly = Do("PATCH", "/clients/kavrin",
                    R"({"tuners":["1.1.1.1","10.0.0.6","HTTP://10.0.0.5:80/x"],)"
                    R"("session_endpoint":"HTTPS://kavrin.lan:34201/link"})",
                    "client kavrin");
  ASSERT_EQ(partly.status, 200) << partly.body;
  EXPECT_EQ(partly.Json()["tuners"], json::parse(R"(["http://10.0.0.6","http://10.0.0.5"])"));
  // The same body that gave the client 403 succeeds for an administrator.
  Reply paused = Do("PATCH", "/clients/kavrin", R"({"paused":true})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_TRUE(paused.Json()["paused_at"].is_string());

  Reply hb = Do("POST", "/workers/w1/heartbeat", R"({"hostname":"box","version":"1.0.0"})", "w1");
  ASSERT_EQ(hb.status, 200) << hb.body;
  json cfg = hb.Json();
  EXPECT_EQ(cfg["tuners"], json::parse(R"(["http://10.0.0.5","http://10.0.0.6"])"));
  EXPECT_EQ(cfg["session_endpoints"],
            json::parse(R"([{"client":"kavrin","url":"https://kavrin.lan:34201/link"}])"));
  EXPECT_EQ(cfg["paused_clients"], json::parse(R"(["kavrin"])"));
  // Pausing one client names it in paused_clients but leaves the fleet-wide switch off.
  EXPECT_EQ(cfg["transcodes_paused"], false);
}

TEST_P(ClientRoutesTest, EventStream) {
  EXPECT_EQ(Do("GET", "/clients/kavrin/events?since=bad", "", "client kavrin").Message(),
            "since must be a cursor this stream sent");
  Reply unknown = Do("GET", "/clients/nobody/events");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Code(), "CLIENT_NOT_REGISTERED");
  EXPECT_EQ(unknown.Message(), "no client named \"nobody\" is registered");

  // Opened before any step exists, so the first frame is an empty snapshot with no cursor and
  // hence no id line.
  auto s = Open("/clients/kavrin/events");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Status(), 200);
  auto [none, snapshot] = s->Frame();
  EXPECT_EQ(none, "");
  EXPECT_EQ(snapshot["type"], "CLIENT_SNAPSHOT");
  EXPECT_EQ(snapshot["steps"], json::array());
  EXPECT_EQ(snapshot["client"]["name"], "kavrin");

  AddStep("s1", "pending");
  auto [id, step] = s->Frame();
  EXPECT_EQ(step["type"], "STEP_UPDATED");
  EXPECT_EQ(step["step"]["id"], "s1");
  EXPECT_EQ(step["cursor"], id);
  // A cursor is a time with microseconds, a bar and the step id: 27 + 1 + 2 = 30 characters for
  // s1. Only its shape is checked, not the digits of the time.
  EXPECT_TRUE(id.ends_with("Z|s1")) << id;
  EXPECT_EQ(id.size(), std::string("2025-03-01T12:00:00.000000Z|s1").size()) << id;

  // A reconnect from that frame repeats nothing; deleting the client ends the streams.
  auto again = Open("/clients/kavrin/events?since=" + base::url::QueryEscape(id));
  ASSERT_TRUE(again);
  auto [again_id, resumed] = again->Frame();
  // With nothing newer than since, the snapshot hands back the same cursor.
  EXPECT_EQ(again_id, id);
  ASSERT_EQ(resumed["steps"].size(), 1u);  // the pending step is active, so it is shown
  // Ends the step first; while it is pending the DELETE below would be refused with 409.
  auto r = Pool().Exec(Ctx(), "UPDATE tasks SET state = 'cancelled' WHERE id = 's1'");
  ASSERT_TRUE(r);
  ASSERT_EQ(Do("DELETE", "/clients/kavrin").status, 204);
  // Reads each stream to its end, skipping frames still on the way, such as the cancelled step. A
  // null frame marks the end, so this loop finishes only if the deletion closed the stream.
  for (testing::EventStream* st : {s.get(), again.get()}) {
    for (;;) {
      auto [fid, data] = st->Frame();
      if (data.is_null()) break;
    }
  }
}

// Parameterised tests run only once the suite is instantiated; without this line none of the cases
// above would run.
SALVERIN_STORE_ENGINES(ClientRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::clients_test
