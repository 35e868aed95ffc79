/*
 * Exercises the client registry's field checks, the fleet views and the live step streams. The
 * plain tests call free functions and compare text or lists; the rest run over a store, with a
 * service and a set of streams that share it. Service calls and progress reports reach a stream
 * directly, while changes made with raw SQL reach it only when its poll reads the store. Tests
 * about pushes therefore set the polls an hour apart, and tests about the feed leave them at 20
 * ms. Streams have to be opened after any Restart, and every subscription is released before the
 * store is torn down.
 */
#include "salverin/api/clients/clients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "media/session/session.h"
#include "media/session/tuners.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::clients {
namespace {

using nlohmann::json;
using store::Client;

// ---- pure checks ----

TEST(ClientChecksTest, SessionEndpoints) {
  struct Case {
    std::string in;
    std::string want;  // the stored text, or the error
  };
  const std::string bad =
      "invalid client: session_endpoint must be an http or https URL with a host and no query";
  const std::string plain =
      "invalid client: session_endpoint must use https unless it is on this computer (loopback)";
  const std::vector<Case> cases = {
      {"  ", ""},
      {"HTTPS://h:34201/l", "https://h:34201/l"},
      {" https://media.lan ", "https://media.lan"},
      {"http://127.0.0.1:8080/link", "http://127.0.0.1:8080/link"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      {"http://localhost:1", "http://localhost:1"},
      {"https://h:34201/l?q=1", bad},
      {"https://h/l#top", bad},
      {"https://user:pw@h/l", bad},
      {"https:///l", bad},
      {"ftp://h/l", bad},
      {"h:34201", bad},
      {"https://h:99999/", bad},
      {"http://10.0.0.2:34201/l", plain},
  };
  for (const Case& c : cases) {
    auto got = SessionEndpoint(c.in);
    // Success and refusal both become text, so one comparison covers either outcome and an
    // unexpected error shows its message in the failure.
    std::string text = got ? *got : got.error().Message();
    EXPECT_EQ(text, c.want) << c.in;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), identity::ErrInvalidClient));
    }
  }
}

TEST(ClientChecksTest, Tuners) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> allowed;
    std::string want;  // the stored list joined by " ", or the error
  };
  const std::vector<Case> cases = {
      {{" 10.0.0.5 ", "http://10.0.0.5:80/x", "HTTP://10.0.0.6"},
       {},
       "http://10.0.0.5 http://10.0.0.6"},
      {{"192.168.1.9:5004", "https://172.20.0.1:443", "169.254.3.4", "[fe80::1]", "HDHR.local"},
       {},
       "http://192.168.1.9:5004 https://172.20.0.1 http://169.254.3.4 http://[fe80::1] "
       "http://hdhr.local"},
      {{}, {}, ""},
      {{"8.8.8.8"},
       {},
       "invalid client: tuner host 8.8.8.8 is not on this computer or the local network (a "
       "loopback, private or link-local address, or a name ending in .local); add it to "
       "TUNER_HOSTS to use it"},
      {{"127.0.0.1:5004", "[::1]"}, {}, "http://127.0.0.1:5004 http://[::1]"},
      {{"tuner.example.com"}, {"Tuner.Example.com"}, "http://tuner.example.com"},
      {{"203.0.113.7", "[2001:db8::1]"},
       {"203.0.113.7", "2001:DB8::1"},
       "http://203.0.113.7 http://[2001:db8::1]"},
      {{"rtsp://10.0.0.5"},
       {},
       "invalid client: tuner address \"rtsp://10.0.0.5\" is not a host or http URL"},
      {{" "}, {}, "invalid client: empty tuner address"},
      {std::vector<std::string>(33, "10.0.0.5"), {}, "invalid client: at most 32 tuners"},
  };
  for (const Case& c : cases) {
    auto got = ClientTuners(c.in, c.allowed);
    std::string text;
    if (got) {
      for (const auto& t : *got) text += (text.empty() ? "" : " ") + t;
    } else {
      text = got.error().Message();
    }
    EXPECT_EQ(text, c.want) << (c.in.empty() ? "" : c.in[0]);
  }
  // The registry keeps and refuses a tuner as the media worker does, in the form the media worker
  // and the farm's workers take it in, so that a session naming it finds it in their lists.
  for (std::string t : {"HDHR.local:80", "http://u@10.0.0.5:5004/x", "[FE80::2]", "10.1.2.3",
                        "localhost", "172.32.0.1", "tuner.example.com"}) {
    auto kept = ClientTuners({t}, {"tuner.example.com"});
    auto worker = salverin::media::session::AllowedTunerURL(t, {"tuner.example.com"});
    // Stops the test on a disagreement, because the branches below read the value or the error of
    // one result according to the state of the other.
    ASSERT_EQ(kept.has_value(), worker.has_value()) << t;
    if (worker) {
      EXPECT_EQ(*kept, std::vector<std::string>{*worker}) << t;
    } else {
      // The worker's reason is passed on word for word behind the registry's prefix, so both
      // places tell the user the same thing.
      EXPECT_EQ(kept.error().Message(), "invalid client: " + worker.error().Message()) << t;
    }
  }
}

TEST(ClientChecksTest, FleetViews) {
  // Fills only the fields the views are derived from; the rest of the record keeps its defaults.
  auto client = [](std::string name, bool encodes, bool paused, std::vector<std::string> tuners,
                   std::string endpoint = "") {
    Client c;
    c.name = std::move(name);
    c.encodes = encodes;
    c.paused = paused;
    c.tuners = std::move(tuners);
    c.session_endpoint = std::move(endpoint);
    return c;
  };
  // Client "a" lends b and a, client "k" lends a again: the view sorts them and keeps one a,
  // giving a, b. Only "k" has an endpoint, so clients without one add no entry, not an empty one.
  FleetViews v = ViewsOf({client("rules", true, false, {}), client("a", false, true, {"b", "a"}),
                          client("k", false, false, {"a"}, "https://k")});
  EXPECT_EQ(v.tuners, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.paused_clients, (std::vector<std::string>{"a"}));
  ASSERT_EQ(v.session_endpoints.size(), 1u);
  EXPECT_EQ(v.session_endpoints[0].client, "k");
  EXPECT_EQ(v.session_endpoints[0].url, "https://k");

  struct Case {
    std::vector<Client> clients;
    bool want;
  };
  // The last two rows guard the case where no client encodes. "Every encoding client is paused"
  // would hold trivially there, yet the answer has to be false, also when the only client is
  // paused but does not encode.
  const std::vector<Case> cases = {
      {{client("x", true, true, {}), client("y", true, false, {})}, false},
      {{client("x", true, true, {}), client("y", true, true, {})}, true},
      {{client("x", false, true, {})}, false},
      {{}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ViewsOf(cases[i].clients).transcodes_paused, cases[i].want) << i;
  }
}

// ---- over a store ----

class ClientsTest : public store::testing::EngineTest {
 protected:
  // The base fixture goes first because it provides the store. When it skips or fails there may be
  // no database to reach, so nothing further is built; subs_ is then empty and TearDown does not
  // touch the null streams_.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    steps_ = store::NewClientStepStore(Database().pool);
    streams_ = std::make_shared<ClientStreams>(
        steps_, S().clients, StreamOptions{std::chrono::milliseconds(20), base::Now});
    // Subscribed before the service exists, so the tests that count or drain fleet events miss
    // none.
    fleet_sub_ = fleet_->Subscribe(events::kAllTopic);
    svc_ = std::make_shared<ClientService>(S().clients, fleet_, streams_);
  }
  // The service still shares the streams after the reset, so it is the unsubscribing that stops
  // the poll tasks before the store they read goes away. Some tests have already released a
  // subscription that is still listed here, so Unsubscribe has to accept the same one twice.
  void TearDown() override {
    for (auto& s : subs_) streams_->Unsubscribe(s);
    streams_.reset();
    EngineTest::TearDown();
  }

  // Streams that poll at this interval over these reads.
  void Restart(base::Duration interval, std::shared_ptr<store::ClientStepStore> steps = nullptr) {
    // Call this before the first Open: TearDown releases every subscription through the current
    // streams_, not through the one that handed it out.
    streams_ = std::make_shared<ClientStreams>(steps ? steps : steps_, S().clients,
                                               StreamOptions{interval, base::Now});
    // The service keeps its own pointer to the streams, so it is rebuilt too; otherwise updates
    // and deletions would be announced to the old streams and no reader would hear of them.
    svc_ = std::make_shared<ClientService>(S().clients, fleet_, streams_);
  }
  // A progress report as the task protocol makes it: stored, then pushed.
  void Report(const std::string& id, const std::string& progress) {
    // The worker "w1" is the one AddStep gives to assigned and running steps, so the report comes
    // from the step's holder. A failed assertion leaves only this helper, and the calling test
    // goes on.
    ASSERT_TRUE(S().tasks->UpdateProgress(Ctx(), id, "w1", progress));
    streams_->Progress(id, progress);
  }

  void Exec(const std::string& sql, const kavrin::db::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  void AddStep(const std::string& id, const std::string& state,
               const std::string& pause_mode = "hold", const std::string& source = "kavrin") {
    // One id serves as id, external_id and title. The worker is set only for steps in a held
    // state: "assigned" gets w1, "pending" gets NULL. The source names the client the step belongs
    // to.
    Exec(
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, updated_at, "
        "source, external_id, state, title, pause_mode, worker_id) VALUES ($1, '', '', '[]', "
        "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z', $2, $1, $3, $1, $4, "
        "CASE WHEN $3 IN ('assigned', 'running') THEN 'w1' ELSE NULL END)",
        {id, source, state, pause_mode});
  }
  // Writes past the task protocol and the streams, so nothing is pushed and a reader learns of the
  // change only from a poll.
  void SetState(const std::string& id, const std::string& state) {
    Exec("UPDATE tasks SET state = $2 WHERE id = $1", {id, state});
  }

  // Gives the result back by value, so it cannot use the ASSERT macros, which return nothing. A
  // failed open is recorded and yields an Opened whose sub is null; a good one is listed for
  // release in TearDown.
  ClientStreams::Opened Open(const std::string& since = "") {
    auto o = streams_->Subscribe(Ctx(), "kavrin", since);
    EXPECT_TRUE(o) << o.error().Message();
    if (!o) return {};
    subs_.push_back(o->sub);
    return std::move(*o);
  }

  // The next event, waiting at most 20 s; null at the end of the subscription or the wait.
  ClientEventPtr Next(const ClientSubscriptionPtr& sub) {
    auto e = sub->C().RecvUntil(Ctx(), base::Now() + std::chrono::seconds(20));
    return e ? *e : nullptr;
  }
  // Events until one matches, at most 20 s.
  ClientEventPtr Until(const ClientSubscriptionPtr& sub,
                       const std::function<bool(const ClientEvent&)>& want) {
    // Each Next starts a wait of its own, so the 20 s count per event. Events that do not match
    // are consumed and cannot be looked at afterwards.
    for (;;) {
      ClientEventPtr e = Next(sub);
      if (!e || want(*e)) return e;
    }
  }
  // Reduces a snapshot to "id:state" texts in its own order, so comparing them checks the order of
  // the steps as well.
  static std::vector<std::string> Steps(const ClientEvent& snap) {
    std::vector<std::string> out;
    for (const auto& s : snap.steps) out.push_back(s.id + ":" + s.state);
    return out;
  }

  std::shared_ptr<store::ClientStepStore> steps_;
  std::shared_ptr<ClientStreams> streams_;
  std::shared_ptr<FleetBroker> fleet_ = std::make_shared<FleetBroker>();
  FleetBroker::Subscription fleet_sub_;
  std::shared_ptr<ClientService> svc_;
  std::vector<ClientSubscriptionPtr> subs_;
};

TEST_P(ClientsTest, CreationChecks) {
  struct Case {
    std::string name, display, prefix, capability;
    std::string want;  // "" when created
  };
  // 1 + 62 = 63 characters, the longest name accepted. One more is refused with the same message
  // as a wrong character, so the text does not tell the two apart.
  const std::string n63 = "a" + std::string(62, 'b');
  // The order of the rows matters: the last one repeats the name the first one created. Its error
  // comes from the store and so lacks the "invalid client" prefix of the registry's own refusals.
  const std::vector<Case> cases = {
      {"kavrin2", " Kavrin two ", "kavrin2.", "", ""},
      {n63, "Long", "long.", "cap-1", ""},
      {n63 + "c", "Long", "long.", "",
       "invalid client: name must be lower-case letters, digits and hyphens, starting with a "
       "letter"},
      {"2x", "X", "x.", "",
       "invalid client: name must be lower-case letters, digits and hyphens, starting with a "
       "letter"},
      {"Media", "X", "x.", "",
       "invalid client: name must be lower-case letters, digits and hyphens, starting with a "
       "letter"},
      {"a_b", "X", "x.", "",
       "invalid client: name must be lower-case letters, digits and hyphens, starting with a "
       "letter"},
      {"rules", "Rules", "rules.", "",
       "invalid client: \"rules\" is the builtin client for Salverin's own rules"},
      {"media", "   ", "media.", "", "invalid client: display_name is required"},
      {"media", "Media", "media", "",
       "invalid client: step_prefix must be a lower-case word ending in a dot, such as "
       "\"media.\""},
      {"media", "Media", "media.", "Cap",
       "invalid client: capability must be lower-case letters, "
       "digits and hyphens"},
      {"kavrin2", "Again", "kavrin2.", "", "client already registered"},
  };
  for (const Case& c : cases) {
    auto got = svc_->Create(Ctx(), c.name, c.display, c.prefix, c.capability);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.name;
  }
  // Read back from the store, not taken from the answer of Create, to show that the display name
  // was trimmed before it was stored.
  auto k2 = S().clients->Get(Ctx(), "kavrin2");
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->display_name, "Kavrin two");
  EXPECT_FALSE(k2->paused);
  // The fleet feed heard of each creation with the whole list.
  int seen = 0;
  // TryRecv does not wait, so the event has to be queued by the time Create returns. Of the eleven
  // rows two create a client, hence two events; a refused creation publishes nothing.
  while (auto e = fleet_sub_->TryRecv()) {
    EXPECT_EQ(e->type, "CLIENTS_UPDATED");
    EXPECT_EQ(e->clients.front().name, "rules");
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

TEST_P(ClientsTest, UpdatesAndDeletes) {
  auto none = svc_->Update(Ctx(), "kavrin", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "invalid client: nothing to change; send paused, display_name, session_endpoint or "
            "tuners");
  // A tuner the farm cannot lend is left out alone; the rest of the update is still checked.
  ClientUpdate both;
  // This address alone would make ClientTuners refuse a list. The error expected here is the one
  // about display_name, which shows that the refused tuner did not end the update and that a blank
  // name counts as empty.
  both.tuners = std::vector<std::string>{"8.8.8.8"};
  both.display_name = " ";
  auto first = svc_->Update(Ctx(), "kavrin", both);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "invalid client: display_name cannot be empty");
  ClientUpdate partly;
  partly.tuners = std::vector<std::string>{"8.8.8.8", "10.0.0.7", "rtsp://10.0.0.8"};
  partly.session_endpoint = "https://h:34201/first";
  auto kept = svc_->Update(Ctx(), "kavrin", partly);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->tuners, (std::vector<std::string>{"http://10.0.0.7"}));
  EXPECT_EQ(kept->session_endpoint, "https://h:34201/first");
  ClientUpdate too_many;
  // Too many addresses still refuse the whole update; leaving out single entries applies to
  // refused addresses, not to the length of the list.
  too_many.tuners = std::vector<std::string>(33, "10.0.0.5");
  EXPECT_FALSE(svc_->Update(Ctx(), "kavrin", too_many));

  ClientUpdate u;
  u.tuners = std::vector<std::string>{" 10.0.0.5 ", "http://10.0.0.5:80/x", "HTTP://10.0.0.6"};
  u.session_endpoint = "HTTPS://h:34201/l";
  u.paused = true;
  auto c = svc_->Update(Ctx(), "kavrin", u);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->tuners, (std::vector<std::string>{"http://10.0.0.5", "http://10.0.0.6"}));
  EXPECT_EQ(c->session_endpoint, "https://h:34201/l");
  ASSERT_TRUE(c->paused_at);
  ClientUpdate again;
  // Pausing a paused client succeeds but keeps the time of the first pause, so a repeated request
  // does not make the pause look newer.
  again.paused = true;
  auto still = svc_->Update(Ctx(), "kavrin", again);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->paused_at, c->paused_at);
  ClientUpdate resume;
  resume.paused = false;
  // An optional that holds an empty list is a change and clears the tuners; an optional without a
  // value is no change.
  resume.tuners = std::vector<std::string>{};
  auto resumed = svc_->Update(Ctx(), "kavrin", resume);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->paused_at);
  EXPECT_TRUE(resumed->tuners.empty());
  EXPECT_FALSE(svc_->Update(Ctx(), "nobody", again));

  EXPECT_TRUE(base::Is(svc_->Delete(Ctx(), "rules").error(), store::ErrClientBuiltin));
  EXPECT_TRUE(base::Is(svc_->Delete(Ctx(), "nobody").error(), store::ErrClientNotFound));
  AddStep("r1", "running");
  EXPECT_TRUE(base::Is(svc_->Delete(Ctx(), "kavrin").error(), store::ErrClientBusy));
  SetState("r1", "succeeded");
  EXPECT_TRUE(svc_->Delete(Ctx(), "kavrin"));
  // The earlier updates in this test have queued events too, so the queue is drained and only the
  // last event, the one of the deletion, is checked. It lists the builtin client alone.
  FleetEvent last;
  while (auto e = fleet_sub_->TryRecv()) last = *e;
  EXPECT_EQ(last.type, "CLIENTS_UPDATED");
  ASSERT_EQ(last.clients.size(), 1u);
  EXPECT_EQ(last.clients[0].name, "rules");
}

TEST_P(ClientsTest, SnapshotThenChanges) {
  auto empty = Open();
  EXPECT_TRUE(empty.snapshot.steps.empty());
  EXPECT_EQ(empty.snapshot.cursor, "");
  // An empty list of steps still has to be sent as an array, unlike the fleet feed, which leaves
  // out an empty "clients".
  json j = json::parse(nlohmann::ordered_json(empty.snapshot).dump());
  EXPECT_TRUE(j["steps"].is_array());
  streams_->Unsubscribe(empty.sub);

  AddStep("b", "pending");
  AddStep("a", "running");
  AddStep("f", "failed");
  AddStep("o", "pending", "hold", "other");
  auto o = Open();
  EXPECT_EQ(Steps(o.snapshot), (std::vector<std::string>{"b:pending", "a:running", "f:failed"}));
  // The cursor stands at "f", the last of this client's steps to be added; "o" came later but
  // belongs to another source and does not move it.
  auto cursor = store::ParseCursor(o.snapshot.cursor);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->id, "f");

  // A priority change alone shows nothing; a state change does.
  Exec("UPDATE tasks SET priority = 5 WHERE id = 'b'");
  // If the priority change made an event of its own, the first one could still show "b" as
  // pending, and the check for "cancelled" would fail.
  SetState("b", "cancelled");
  auto e = Next(o.sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, kStepUpdated);
  EXPECT_EQ(e->step.id, "b");
  EXPECT_EQ(e->step.state, "cancelled");
  EXPECT_FALSE(e->cursor.empty());

  // A second reader gets its own snapshot and then the same events.
  auto second = Open();
  // "b" led the first snapshot as an active step. Now cancelled, it comes after the active "a" and
  // after "f", which finished before it.
  EXPECT_EQ(Steps(second.snapshot),
            (std::vector<std::string>{"a:running", "f:failed", "b:cancelled"}));
  SetState("a", "succeeded");
  for (const auto& sub : {o.sub, second.sub}) {
    auto got = Until(sub, [](const ClientEvent& ev) { return ev.step.id == "a"; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->step.state, "succeeded");
  }
  // Two readers but one stream: the count is of clients being polled, not of subscriptions.
  EXPECT_EQ(streams_->Running(), 1u);
}

TEST_P(ClientsTest, ProgressIsPushedOnceAndOnlyForHeldSteps) {
  AddStep("p", "pending");
  AddStep("r", "assigned");
  auto o = Open();
  // A pending step has no worker, so progress for it is dropped even though the snapshot contains
  // the step.
  streams_->Progress("p", R"({"pct":1})");
  Report("r", R"({"stage":"encode","done":3,"pct":12.5,"paused":false})");
  // The same values with the keys in another order and 3.0 for 3. No event may follow, so reports
  // are compared by what they say and not by their text.
  Report("r", R"({"pct":12.5,"stage":"encode","done":3.0,"paused":false})");
  Report("r", "not json");
  auto e = Next(o.sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->step.id, "r");
  // The step was added as assigned; a progress report is enough to show it as running.
  EXPECT_EQ(e->step.state, "running");
  EXPECT_EQ(nlohmann::ordered_json(e->step)["progress"].dump(),
            R"({"stage":"encode","done":3,"pct":12.5,"paused":false})");
  // The unreadable progress shows as none: one more event, and nothing for the pending step.
  auto next = Next(o.sub);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->step.id, "r");
  EXPECT_FALSE(next->step.progress);
  // Four reports made two events. Polls ran meanwhile over the stored progress, and they too must
  // not repeat what a push has already shown.
  EXPECT_EQ(o.sub->C().Size(), 0u);
}

TEST_P(ClientsTest, AProgressPushNeedsNoPoll) {
  Restart(std::chrono::hours(1));
  AddStep("r", "assigned");
  auto o = Open();
  Report("r", R"({"pct":5})");
  Report("r", R"({"pct":5})");
  // Taken without waiting: with polls an hour apart, the event is there only if Progress queued it
  // before returning.
  auto e = o.sub->C().TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->step.state, "running");
  EXPECT_EQ((*e)->cursor, "");
  // The second, identical report added nothing.
  EXPECT_FALSE(o.sub->C().TryRecv());
}

TEST_P(ClientsTest, PausingHoldsPendingStepsInIdOrder) {
  AddStep("c", "pending");
  AddStep("a", "pending");
  AddStep("n", "pending", "none");
  AddStep("r", "running");
  auto o = Open();
  ClientUpdate pause;
  pause.paused = true;
  ASSERT_TRUE(svc_->Update(Ctx(), "kavrin", pause));
  auto updated = Next(o.sub);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->type, kClientUpdated);
  EXPECT_TRUE(updated->client.paused);
  std::vector<std::string> held;
  // Two events for four steps: "n" has pause mode none and "r" is already running, so pausing
  // holds neither. "c" was added before "a", yet the events come in id order.
  for (int i = 0; i < 2; ++i) {
    auto e = Next(o.sub);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->step.held);
    EXPECT_FALSE(e->cursor.empty());
    held.push_back(e->step.id);
  }
  EXPECT_EQ(held, (std::vector<std::string>{"a", "c"}));
  pause.paused = false;
  ASSERT_TRUE(svc_->Update(Ctx(), "kavrin", pause));
  // Resuming mirrors pausing: first the client's own event, then one for each step that is no
  // longer held.
  EXPECT_EQ(Next(o.sub)->type, kClientUpdated);
  EXPECT_FALSE(Next(o.sub)->step.held);
  EXPECT_FALSE(Next(o.sub)->step.held);
}

// A step that runs and finishes between two polls, after the reader saw it running, reaches the
// reader live and on a reconnect from the cursor it held; a reconnect repeats nothing it saw.
TEST_P(ClientsTest, FinishedStepsReachReadersLiveAndOnReconnect) {
  AddStep("s", "assigned");
  AddStep("done", "succeeded");
  auto o = Open();
  ASSERT_EQ(Steps(o.snapshot), (std::vector<std::string>{"s:assigned", "done:succeeded"}));
  std::string seen_running;
  Exec("UPDATE tasks SET state = 'running' WHERE id = 's'");
  auto running = Until(o.sub, [](const ClientEvent& e) { return e.step.state == "running"; });
  ASSERT_TRUE(running);
  // This cursor predates the finish, as if the connection had broken while the step was running.
  seen_running = running->cursor;
  SetState("s", "succeeded");
  auto live = Until(o.sub, [](const ClientEvent& e) { return e.step.state == "succeeded"; });
  ASSERT_TRUE(live);
  streams_->Unsubscribe(o.sub);
  // With the stream gone, the reconnects below start without any memory of this reader; what they
  // show follows from the cursor alone.
  EXPECT_EQ(streams_->Running(), 0u);

  auto from_running = Open(seen_running);
  // "done" finished before the cursor and is not repeated; "s" finished after it and is shown.
  EXPECT_EQ(Steps(from_running.snapshot), (std::vector<std::string>{"s:succeeded"}));
  streams_->Unsubscribe(from_running.sub);
  auto from_last = Open(live->cursor);
  EXPECT_TRUE(from_last.snapshot.steps.empty());
  // With nothing new, the snapshot hands back the cursor it was given, so the reader can reconnect
  // from the same place again.
  EXPECT_EQ(from_last.snapshot.cursor, live->cursor);
}

TEST_P(ClientsTest, AReconnectPagesThroughEveryFinishedStep) {
  auto o = Open();
  // A cursor text is a time, a bar and a step id. This one lies before every step, and being
  // non-empty it asks for all that followed, where a fresh snapshot would stop at 500 finished
  // steps.
  const std::string since = "2000-01-01T00:00:00Z|";
  streams_->Unsubscribe(o.sub);
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx);
  // 520 rows exceed one page of 500, so a second read has to fetch the last 20. The padded number
  // keeps text order equal to the order of insertion (f0099 before f0100), which fixes the first
  // and last id expected below.
  for (int i = 1; i <= 520; ++i) {
    ASSERT_TRUE((*tx)->Exec(Ctx(),
                            "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, "
                            "created_at, updated_at, source, external_id, state) VALUES ($1, '', "
                            "'', '[]', '2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z', 'kavrin', "
                            "$1, 'succeeded')",
                            {fmt::format("f{:04d}", i)}));
  }
  ASSERT_TRUE((*tx)->Commit(Ctx()));
  auto again = Open(since);
  ASSERT_EQ(again.snapshot.steps.size(), 520u);
  EXPECT_EQ(again.snapshot.steps.front().id, "f0001");
  EXPECT_EQ(again.snapshot.steps.back().id, "f0520");
}

TEST_P(ClientsTest, ASlowReaderIsClosedAtThe65thEvent) {
  // The reports below go to the stream alone and are not stored; polls an hour apart leave one
  // event per report to count.
  Restart(std::chrono::hours(1));
  AddStep("r", "running");
  auto slow = Open();
  auto quick = Open();
  for (int i = 1; i <= 65; ++i) {
    // Each report needs a new value, since a repeated one makes no event. The quick reader empties
    // its buffer every round, while the slow one fills up at 64 and is closed by the 65th.
    streams_->Progress("r", fmt::format(R"({{"done":{}}})", i));
    ASSERT_TRUE(Next(quick.sub)) << i;
  }
  size_t got = 0;
  while (slow.sub->C().TryRecv()) ++got;
  // The 64 events queued before the close can still be read; the 65th is not among them.
  EXPECT_EQ(got, 64u);
  EXPECT_TRUE(slow.sub->C().Closed());
  EXPECT_FALSE(quick.sub->C().Closed());
}

// Counts the reads of the feed.
class CountingSteps : public store::ClientStepStore {
 public:
  explicit CountingSteps(std::shared_ptr<store::ClientStepStore> in) : in_(std::move(in)) {}
  base::Result<std::vector<store::ClientStepRow>> ListActive(const base::Context& ctx,
                                                             std::string_view c) override {
    // Counted before the call is passed on, so a read that fails counts as well.
    ++reads;
    return in_->ListActive(ctx, c);
  }
  base::Result<std::vector<store::ClientStepRow>> ListChangedSince(const base::Context& ctx,
                                                                   std::string_view c,
                                                                   const store::Cursor& a,
                                                                   int64_t n) override {
    ++reads;
    return in_->ListChangedSince(ctx, c, a, n);
  }
  base::Result<std::vector<store::ClientStepRow>> ListFinishedSince(const base::Context& ctx,
                                                                    std::string_view c,
                                                                    const store::Cursor& a,
                                                                    int64_t n) override {
    ++reads;
    return in_->ListFinishedSince(ctx, c, a, n);
  }
  // Atomic because the poll task adds to it while the test thread reads it.
  std::atomic<int64_t> reads{0};

 private:
  std::shared_ptr<store::ClientStepStore> in_;
};

TEST_P(ClientsTest, TheLastReaderStopsThePollAndDeletionEndsStreams) {
  auto counting = std::make_shared<CountingSteps>(steps_);
  Restart(std::chrono::milliseconds(20), counting);
  auto o = Open();
  // Polls run while someone reads.
  int64_t start = counting->reads;
  while (counting->reads < start + 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  streams_->Unsubscribe(o.sub);
  EXPECT_EQ(streams_->Running(), 0u);
  // Taken right after Unsubscribe returns, so a poll still under way must not read the feed any
  // more. The 200 ms that follow would have room for about ten polls.
  int64_t stopped = counting->reads;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counting->reads, stopped);

  ASSERT_TRUE(svc_->Create(Ctx(), "gone", "Gone", "gone.", ""));
  // Subscribed directly because Open is tied to the client "kavrin".
  auto g = streams_->Subscribe(Ctx(), "gone", "");
  ASSERT_TRUE(g);
  subs_.push_back(g->sub);
  ASSERT_TRUE(svc_->Delete(Ctx(), "gone"));
  EXPECT_FALSE(Next(g->sub));
  // Next gives null both at the end of a subscription and after 20 s of silence; this tells that
  // the stream was really closed.
  EXPECT_TRUE(g->sub->C().Closed());

  EXPECT_TRUE(base::Is(streams_->Subscribe(Ctx(), "gone", "").error(), store::ErrClientNotFound));
  EXPECT_TRUE(
      base::Is(streams_->Subscribe(Ctx(), "kavrin", "abc").error(), store::ErrInvalidCursor));
}

// The task protocol's own answer to a progress report, nothing else.
class RefusingTasks : public workers::TaskProtocol {
 public:
  base::Result<workers::Claimed> Claim(const base::Context&, int64_t, std::string_view,
                                       std::string_view,
                                       const std::optional<store::FreeSlots>&) override {
    return workers::Claimed{};
  }
  base::Result<std::vector<std::string>> OutputRoots(const base::Context&,
                                                     std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Status Heartbeat(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Status UpdateProgress(const base::Context&, std::string_view id, std::string_view,
                              std::string_view) override {
    // The id alone decides the answer. Both steps in the test are running, so the stream would
    // take progress for either, and only this refusal can keep the first report from it.
    if (id == "refused") return std::unexpected(store::ErrJobNotOwned.ToError());
    return base::Ok();
  }
  base::Status Complete(const base::Context&, std::string_view, std::string_view,
                        const queue::Outcome&) override {
    return base::Ok();
  }
  base::Status Release(const base::Context&, std::string_view, std::string_view, bool) override {
    return base::Ok();
  }
  base::Status TakeBack(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Result<std::optional<store::Task>> Get(const base::Context&, std::string_view) override {
    return std::optional<store::Task>();
  }
  base::Status AppendLogs(const base::Context&, std::string_view,
                          std::vector<store::LogLine>&) override {
    return base::Ok();
  }
  void PublishLog(std::string_view, const std::vector<store::LogLine>&) override {}
};

// A report the task protocol stored reaches the stream at once; a refused one does not.
TEST_P(ClientsTest, ReportsThroughTheTaskProtocolArePushed) {
  Restart(std::chrono::hours(1));
  AddStep("refused", "running");
  AddStep("ok", "running");
  auto o = Open();
  auto tasks = ReportingProgress(std::make_shared<RefusingTasks>(), streams_);
  EXPECT_FALSE(tasks->UpdateProgress(Ctx(), "refused", "w1", R"({"pct":1})"));
  EXPECT_TRUE(tasks->UpdateProgress(Ctx(), "ok", "w1", R"({"pct":2})"));
  // The first event is already the one for "ok", and none follows: the refused report, though made
  // earlier, left nothing in the queue.
  auto e = o.sub->C().TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->step.id, "ok");
  EXPECT_FALSE(o.sub->C().TryRecv());
}

// GoogleTest runs a TEST_P test only for the parameters its suite is instantiated with, so another
// fixture of this kind needs a line of its own.
SALVERIN_STORE_ENGINES(ClientsTest);

}  // namespace
}  // namespace salverin::api::clients
