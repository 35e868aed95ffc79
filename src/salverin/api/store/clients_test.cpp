/*
 * Exercises the client and workflow stores against the fixture's database, from registering and
 * pausing to refused deletes and versioned replacement. The helpers write through the stores
 * themselves, and a few tests use raw SQL to set up or inspect what the stores do not expose.
 * Clients "rules" and "kavrin" are there without being created, and several tests build on them.
 * Each change is followed by a check of what should have stayed the same as well as of what should
 * have moved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

class StoreClientsTest : public testing::EngineTest {
 protected:
  ClientStore& Clients() { return *S().clients; }
  ClientWorkflowStore& Workflows() { return *S().client_workflows; }

  // Derives every field from the name: "tuner" gets the prefix "tuner." and the capability
  // "tuner-media". If the insert fails, the failure is recorded and an empty client returned, so
  // the error is never read as a value.
  Client Create(const std::string& name) {
    Client c;
    c.name = name;
    c.display_name = "Client " + name;
    c.step_prefix = name + ".";
    c.capability = name + "-media";
    auto got = Clients().Create(Ctx(), c);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : Client{};
  }

  // The source is what ties the step to a client, and together with the state it decides whether
  // that client can be deleted.
  void Step(const std::string& id, const std::string& source, const std::string& state) {
    Task t;
    t.id = id;
    t.source = source;
    t.external_id = "ext/" + id;
    t.state = state;
    t.created_at = t.updated_at = base::Now();
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Gives back what was sent, not what was stored, so tests can compare the two. Version 1 and
  // time 1000 are the starting points for the later checks.
  ClientWorkflow Workflow(const std::string& client, const std::string& name) {
    ClientWorkflow w;
    w.id = "cw-" + client + "-" + name;
    w.client = client;
    w.name = name;
    w.version = 1;
    w.definition = R"({"steps":[]})";
    w.windows = R"([{"start":"01:00","end":"05:00"}])";
    w.created_ms = 1000;
    w.updated_ms = 1000;
    auto st = Workflows().Insert(Ctx(), w);
    EXPECT_TRUE(st) << st.error().Message();
    return w;
  }
};

TEST_P(StoreClientsTest, CreateStoresTheRowAndRefusesATakenName) {
  // Cut to the second in case the creation time has no fraction: a row made at 12:00:05.7 may then
  // read 12:00:05, which is earlier than the uncut time.
  const base::Time before = std::chrono::floor<std::chrono::seconds>(base::Now());
  Client c = Create("tuner");
  const base::Time after = base::Now() + std::chrono::seconds(1);
  EXPECT_EQ(c.display_name, "Client tuner");
  EXPECT_EQ(c.step_prefix, "tuner.");
  EXPECT_EQ(c.capability, "tuner-media");
  EXPECT_FALSE(c.builtin || c.paused || c.yields || c.encodes || c.counts_worker_errors);
  EXPECT_FALSE(c.paused_at);
  // The database's default creation time (integer nanoseconds on SQLite) reads back as now.
  EXPECT_GE(c.created_at, before);
  EXPECT_LE(c.created_at, after);
  nlohmann::ordered_json j = c;
  // Empty stored text must come out as [], not as a list holding one empty string.
  EXPECT_EQ(j["tuners"], nlohmann::ordered_json::array());
  EXPECT_TRUE(j["paused_at"].is_null());

  Client again;
  again.name = "kavrin";
  again.display_name = "Another";
  auto dup = Clients().Create(Ctx(), again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrClientExists)) << dup.error().Message();
  EXPECT_EQ(dup.error().Message(), "client already registered");
  // The refused insert must not have changed the row that holds the name.
  auto kept = Clients().Get(Ctx(), "kavrin");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->display_name, "Kavrin");
}

TEST_P(StoreClientsTest, ListPutsBuiltinClientsFirst) {
  // By name alone "aardvark" would come before "rules", so finding "rules" in front shows that
  // builtin counts first.
  Create("aardvark");
  auto all = Clients().List(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& c : *all) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"rules", "aardvark", "kavrin"}));
  EXPECT_TRUE(all->front().builtin && all->front().yields && all->front().encodes &&
              all->front().counts_worker_errors);
}

TEST_P(StoreClientsTest, DeleteRefusals) {
  Create("busy");
  Workflow("busy", "nightly");
  // The finished step would not hold up the delete. The one awaiting approval does.
  Step("s1", "busy", kStateSucceeded);
  Step("s2", "busy", kStateAwaitingApproval);

  struct Case {
    std::string name;
    const base::Sentinel* want;
  } cases[] = {
      {"rules", &ErrClientBuiltin},
      {"nobody", &ErrClientNotFound},
      {"busy", &ErrClientBusy},
  };
  for (const auto& c : cases) {
    auto st = Clients().Delete(Ctx(), c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
  }
  // The first half of the condition catches a failed read, the second a missing workflow.
  auto kept = Workflows().Get(Ctx(), "busy", "nightly");
  ASSERT_TRUE(kept && *kept) << "a refused delete keeps the workflows";

  // Once every step has finished, the client goes with its workflows.
  auto n = Pool().Exec(Ctx(), "UPDATE tasks SET state = 'cancelled' WHERE id = 's2'");
  ASSERT_TRUE(n) << n.error().Message();
  auto st = Clients().Delete(Ctx(), "busy");
  ASSERT_TRUE(st) << st.error().Message();
  auto gone = Clients().Get(Ctx(), "busy");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrClientNotFound));
  auto wfs = Workflows().List(Ctx(), "busy");
  ASSERT_TRUE(wfs) << wfs.error().Message();
  EXPECT_TRUE(wfs->empty());
}

TEST_P(StoreClientsTest, UpdatePausesOnceAndResumes) {
  auto paused = Clients().Update(Ctx(), "kavrin", {.paused = true});
  ASSERT_TRUE(paused) << paused.error().Message();
  ASSERT_TRUE(paused->paused && paused->paused_at);
  const base::Time first = *paused->paused_at;
  EXPECT_EQ(first, std::chrono::floor<std::chrono::seconds>(first)) << "whole seconds";
  EXPECT_LE(base::Now() - first, std::chrono::minutes(1));

  // Back-date the pause so that a second stamp would show.
  auto r = Pool().Exec(Ctx(), "UPDATE clients SET paused_at = $1 WHERE name = 'kavrin'",
                       {first - std::chrono::hours(1)});
  ASSERT_TRUE(r) << r.error().Message();
  // The client is already paused, so the older stamp must survive, while the other values in the
  // same patch still take effect.
  auto again = Clients().Update(Ctx(), "kavrin",
                                {.paused = true,
                                 .display_name = "Media server",
                                 .tuners = std::vector<std::string>{"http://a:1", "http://b:2"}});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again->paused_at, first - std::chrono::hours(1));
  EXPECT_EQ(again->display_name, "Media server");
  EXPECT_EQ(again->tuners, (std::vector<std::string>{"http://a:1", "http://b:2"}));

  auto endpoint = Clients().Update(Ctx(), "kavrin", {.session_endpoint = "https://k:8"});
  ASSERT_TRUE(endpoint) << endpoint.error().Message();
  EXPECT_TRUE(endpoint->paused) << "no pause value leaves the pause";
  EXPECT_TRUE(endpoint->paused_at);
  EXPECT_EQ(endpoint->session_endpoint, "https://k:8");

  // Resuming clears the stamp along with the flag, and the name set two updates earlier must still
  // be there.
  auto resumed = Clients().Update(Ctx(), "kavrin", {.paused = false});
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_FALSE(resumed->paused);
  EXPECT_FALSE(resumed->paused_at);
  EXPECT_EQ(resumed->display_name, "Media server");

  auto missing = Clients().Update(Ctx(), "nobody", {.paused = true});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrClientNotFound));
}

TEST_P(StoreClientsTest, WorkflowInsertGetAndList) {
  Create("other");
  // Inserted against the name order, so "a-thumbs" coming first in the listing shows that the
  // store sorts.
  ClientWorkflow a = Workflow("kavrin", "b-previews");
  Workflow("kavrin", "a-thumbs");
  Workflow("other", "c");

  auto dup = Workflows().Insert(Ctx(), a);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrClientWorkflowExists)) << dup.error().Message();
  // The other kind of clash: the (client, name) pair is free, but the id is taken.
  ClientWorkflow same_id = a;
  same_id.name = "elsewhere";
  dup = Workflows().Insert(Ctx(), same_id);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrClientWorkflowExists)) << dup.error().Message();

  auto got = Workflows().Get(Ctx(), "kavrin", "b-previews");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, a.id);
  EXPECT_TRUE((*got)->enabled);
  EXPECT_EQ((*got)->definition, a.definition);
  EXPECT_EQ((*got)->windows, a.windows);
  auto none = Workflows().Get(Ctx(), "kavrin", "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto mine = Workflows().List(Ctx(), "kavrin");
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].name, "a-thumbs");
  // An empty client name lists every client's workflows. The two of "kavrin" come before the one
  // of "other", which puts it at index 2.
  auto all = Workflows().List(Ctx(), "");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].client, "other");

  auto deleted = Workflows().Delete(Ctx(), "kavrin", "a-thumbs");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  // Deleting again succeeds and answers false, because nothing was left to delete.
  deleted = Workflows().Delete(Ctx(), "kavrin", "a-thumbs");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

TEST_P(StoreClientsTest, WorkflowReplaceNeedsTheVersionLastRead) {
  ClientWorkflow w = Workflow("kavrin", "previews");
  // Leaves two traces, the switch set to off and the time 1500, by which the checks below can tell
  // whether a Replace wrote anything it should not.
  auto off = Workflows().SetEnabled(Ctx(), "kavrin", "previews", false, 1500);
  ASSERT_TRUE(off && *off) << (off ? "" : off.error().Message());
  EXPECT_FALSE((*off)->enabled);
  EXPECT_EQ((*off)->updated_ms, 1500);

  ClientWorkflow next = w;
  next.version = 2;
  next.definition = R"({"steps":[1]})";
  next.updated_ms = 2000;
  // The stored version is still 1, so expecting 5 matches no row. That is a successful call with
  // the answer false, not an error.
  auto stale = Workflows().Replace(Ctx(), next, /*expected=*/5);
  ASSERT_TRUE(stale) << stale.error().Message();
  EXPECT_FALSE(*stale);
  auto unchanged = Workflows().Get(Ctx(), "kavrin", "previews");
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->version, 1);
  EXPECT_EQ((*unchanged)->definition, w.definition);
  EXPECT_EQ((*unchanged)->updated_ms, 1500);

  // The same content goes in once the expected version is right. It also shows that SetEnabled did
  // not raise the version.
  auto ok = Workflows().Replace(Ctx(), next, /*expected=*/1);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  auto got = Workflows().Get(Ctx(), "kavrin", "previews");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->version, 2);
  EXPECT_EQ((*got)->definition, next.definition);
  EXPECT_EQ((*got)->updated_ms, 2000);
  // Id, switch, windows and creation are the workflow's own.
  EXPECT_EQ((*got)->id, w.id);
  EXPECT_FALSE((*got)->enabled);
  EXPECT_EQ((*got)->windows, w.windows);
  EXPECT_EQ((*got)->created_ms, 1000);
}

TEST_P(StoreClientsTest, SetWindowsEmptyStoresNull) {
  Workflow("kavrin", "previews");
  auto cleared = Workflows().SetWindows(Ctx(), "kavrin", "previews", "", 3000);
  ASSERT_TRUE(cleared && *cleared) << (cleared ? "" : cleared.error().Message());
  EXPECT_EQ((*cleared)->windows, "");
  EXPECT_EQ((*cleared)->updated_ms, 3000);
  // Starts with a value so that the check for an empty optional can pass only if the scan really
  // put NULL there.
  std::optional<std::string> stored = "x";
  // Reads the column directly, because through the store NULL and empty text would both appear as
  // an empty string.
  auto st = Pool()
                .QueryRow(Ctx(), "SELECT windows_json FROM client_workflows WHERE name = $1",
                          {"previews"})
                ->Scan({&stored});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(stored) << *stored;
  // The first star opens the result and the second the optional inside it.
  nlohmann::ordered_json j = **cleared;
  EXPECT_FALSE(j.contains("windows"));
  EXPECT_EQ(j["definition"], nlohmann::ordered_json::parse(R"({"steps":[]})"));

  // A name that matches no workflow gives success with an empty optional, for the windows and for
  // the switch alike.
  auto unknown = Workflows().SetWindows(Ctx(), "kavrin", "nothing", "[]", 1);
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_FALSE(*unknown);
  auto unknown_switch = Workflows().SetEnabled(Ctx(), "kavrin", "nothing", true, 1);
  ASSERT_TRUE(unknown_switch) << unknown_switch.error().Message();
  EXPECT_FALSE(*unknown_switch);
}

SALVERIN_STORE_ENGINES(StoreClientsTest);

}  // namespace
}  // namespace salverin::api::store
