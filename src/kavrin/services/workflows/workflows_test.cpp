/*
 * Runs Registrar and Sync through the real farm client against a small in-process farm, with
 * settings and libraries in a test store. Farm keeps workflows in a map and answers the client's
 * GET, PUT and PATCH requests, while its coordinator records them. The tests seed that map with
 * Hold, link a library, run one operation and then compare the recorded requests, the stored rows
 * and the settings. A library has to be linked first, since Pull, Push and EnsureLinked ask
 * nothing of the farm without one.
 */
#include "kavrin/services/workflows/workflows.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::workflows {
namespace {

namespace ft = farmclient::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// The names Ensure is expected to register. The first two are the sheet workflows, whose switches
// come from the settings.
const std::vector<std::string> kNames = {
    "kavrin-trickplay",     "kavrin-chapters",     "kavrin-previews",  "kavrin-hover-clips",
    "kavrin-episode-clips", "kavrin-fingerprints", "kavrin-subtitles",
};

// A coordinator that keeps the client workflows it is given and refuses to register the names
// in `refuse`.
class Farm {
 public:
  // The handler holds a pointer to this object, so a Farm must stay where it was built.
  Farm() {
    coord_.SetAnswer([this](base::http::ResponseWriter& w, const ft::Seen& s) { Serve(w, s); });
  }
  std::string API() const { return coord_.API(); }

  // Seeds or replaces a workflow directly, without a request, so it does not show up in Count or
  // Requests. The windows default to null, which means at any time.
  void Hold(const std::string& name, int64_t version, bool enabled, json windows = nullptr) {
    std::lock_guard l(mu_);
    held_[name] = {{"id", "wf-" + name},           {"name", name},
                   {"version", version},           {"enabled", enabled},
                   {"definition", json::object()}, {"windows", windows}};
  }
  // Runs before each GET is answered, on the farm's thread.
  void OnRead(std::function<void()> fn) {
    std::lock_guard l(mu_);
    on_read_ = std::move(fn);
  }
  // Affects PUT only; a GET of a refused name still gets its usual answer.
  void Refuse(const std::string& name) {
    std::lock_guard l(mu_);
    refuse_.insert(name);
  }
  // Counts since the farm was built, the requests of earlier steps in the same test included.
  int Count(const std::string& method) {
    int n = 0;
    for (const auto& s : coord_.Requests()) n += s.method == method;
    return n;
  }
  std::vector<ft::Seen> Requests() { return coord_.Requests(); }

 private:
  // Takes the workflow's name from what follows the marker in the path, then answers by method
  // from held_. Requests come in on the farm's thread while the test calls Hold or Refuse on its
  // own, hence the lock around the maps.
  void Serve(base::http::ResponseWriter& w, const ft::Seen& s) {
    std::string marker = "/clients/kavrin/workflows/";
    auto at = s.path.find(marker);
    if (at == std::string::npos) return ft::Reply(w, 404, R"({"error":"no route"})");
    std::string name = s.path.substr(at + marker.size());
    std::function<void()> on_read;
    {
      std::lock_guard l(mu_);
      // Copied under the lock but called after it is released, so the callback may take its time
      // or call Hold itself without a deadlock.
      on_read = on_read_;
    }
    if (s.method == "GET" && on_read) on_read();
    std::lock_guard l(mu_);
    auto it = held_.find(name);
    if (s.method == "GET") {
      // The client turns this 404 into an empty result rather than an error, which is what makes
      // EnsureOne register the workflow.
      if (it == held_.end()) return ft::Reply(w, 404, R"({"error":"not found"})");
      return ft::Reply(w, 200, it->second.dump());
    }
    if (s.method == "PUT") {
      if (refuse_.contains(name)) return ft::Reply(w, 500, R"({"error":"refused"})");
      json body = json::parse(s.body);
      // A registration replaces the whole entry and resets its windows to null.
      held_[name] = {{"id", "wf-" + name},         {"name", name},
                     {"version", body["version"]}, {"enabled", body["enabled"]},
                     {"definition", body},         {"windows", nullptr}};
      return ft::Reply(w, 200, held_[name].dump());
    }
    if (s.method == "PATCH") {
      if (it == held_.end()) return ft::Reply(w, 404, R"({"error":"not found"})");
      json body = json::parse(s.body);
      // A patch changes the switch and windows only; version and definition stay.
      it->second["enabled"] = body["enabled"];
      it->second["windows"] = body["windows"];
      return ft::Reply(w, 200, it->second.dump());
    }
    ft::Reply(w, 405, R"({"error":"method"})");
  }

  ft::Coordinator coord_;
  std::mutex mu_;
  std::map<std::string, json> held_;
  std::set<std::string> refuse_;
  std::function<void()> on_read_;
};

class WorkflowsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base set-up does not stop this function by itself, and the
    // rest builds on the pool.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_store_ = std::make_unique<store::Settings>(&GetPool());
    settings_ = std::make_unique<settings::Service>(settings_store_.get(),
                                                    settings::Defaults(std::chrono::hours(6)));
    auto client = farmclient::Client::New(farm_.API());
    ASSERT_TRUE(client) << client.error().Message();
    api_ = ClientAPI(*client);
  }

  // Creating a library does not link it; the second call does, and only then does Linked return
  // true.
  void Link() {
    store::Libraries libs(&GetPool());
    auto lib = libs.CreateLibrary(Ctx(), "films", "movies", "/media/films", {}, {});
    ASSERT_TRUE(lib) << lib.error().Message();
    ASSERT_TRUE(libs.SetLibraryLink(Ctx(), lib->id, "farm-films", "/mnt/films", false));
  }

  std::optional<store::WorkflowRegistration> Row(const std::string& name) {
    store::Files files(&GetPool());
    auto got = files.SalverinWorkflow(Ctx(), name);
    EXPECT_TRUE(got) << got.error().Message();
    // Flattens the two layers: a missing row and a failed read both give an empty optional, the
    // latter after a recorded test failure.
    return got.value_or(std::nullopt);
  }

  // Changes a copy of the current settings and saves it through the service, so the change reaches
  // the store as well.
  void Set(const std::function<void(settings::Settings&)>& change) {
    settings::Settings s = settings_->Current();
    change(s);
    auto st = settings_->Update(Ctx(), s);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Members are destroyed in reverse order, so the service goes before the store it points to, and
  // the client before the farm it talks to.
  Farm farm_;
  std::shared_ptr<API> api_;
  std::unique_ptr<store::Settings> settings_store_;
  std::unique_ptr<settings::Service> settings_;
};

TEST_P(WorkflowsTest, NothingIsRegisteredBeforeALibraryIsLinked) {
  Registrar reg(api_, &GetPool(), settings_.get(), nullptr);
  ASSERT_TRUE(reg.EnsureLinked(Ctx()));
  EXPECT_TRUE(farm_.Requests().empty());
  Sync sync(api_, &GetPool(), settings_.get());
  Outcome pulled = sync.Pull(Ctx());
  EXPECT_FALSE(pulled.linked);
  settings::Settings after = settings_->Current();
  after.analysis.chapters = false;
  // With a linked library this would send a PATCH, as the chapters switch differs; the empty
  // request list shows that the link check comes first.
  Outcome pushed = sync.Push(Ctx(), settings_->Current(), after);
  EXPECT_FALSE(pushed.linked);
  EXPECT_TRUE(farm_.Requests().empty());
}

TEST_P(WorkflowsTest, EveryWorkflowIsRegisteredOnceAndRecorded) {
  Link();
  Set([](settings::Settings& s) { s.analysis.chapters = false; });
  Registrar reg(api_, &GetPool(), settings_.get(), nullptr);
  auto st = reg.EnsureLinked(Ctx());
  ASSERT_TRUE(st) << st.error().Message();
  // One GET and one PUT for each name. No Sync is given, so no read-back adds further GETs.
  EXPECT_EQ(farm_.Count("GET"), 7);
  EXPECT_EQ(farm_.Count("PUT"), 7);
  for (const std::string& name : kNames) {
    auto row = Row(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->id, "wf-" + name);
    bool sheet = name == "kavrin-trickplay" || name == "kavrin-chapters";
    // The sheet definitions from the farm client are at version 4, the other five at version 1.
    EXPECT_EQ(row->version, sheet ? 4 : 1) << name;
  }
  // The sheet workflows carry their settings switch; the rest are on.
  for (const auto& s : farm_.Requests()) {
    if (s.method != "PUT") continue;
    json body = json::parse(s.body);
    // Only chapters was switched off above, so it is the one workflow registered with false.
    EXPECT_EQ(body["enabled"], !s.path.ends_with("/kavrin-chapters")) << s.path;
    EXPECT_EQ(body["match"], json({{"followed_libraries", true}})) << s.path;
    if (s.path.ends_with("/kavrin-fingerprints")) {
      EXPECT_EQ(body["steps"][0]["params"], json({{"head_s", 720}, {"tail_s", 360}}));
    }
  }

  // The farm now holds each workflow at the same version, so a second pass reads them all but
  // sends nothing.
  ASSERT_TRUE(reg.EnsureLinked(Ctx()));
  EXPECT_EQ(farm_.Count("PUT"), 7);
}

TEST_P(WorkflowsTest, ANewerOrEqualFarmVersionIsKeptAndAnOlderOneReplaced) {
  Link();
  // One case each: equal (4 against 4), newer (5 against 1) and older (3 against 4). Only the
  // older one may be replaced.
  farm_.Hold("kavrin-trickplay", 4, false);
  farm_.Hold("kavrin-subtitles", 5, true);
  farm_.Hold("kavrin-chapters", 3, true);
  Registrar reg(api_, &GetPool(), settings_.get(), nullptr);
  ASSERT_TRUE(reg.Ensure(Ctx()));
  std::set<std::string> put;
  for (const auto& s : farm_.Requests()) {
    if (s.method == "PUT") put.insert(s.path.substr(s.path.rfind('/') + 1));
  }
  EXPECT_FALSE(put.contains("kavrin-trickplay"));
  EXPECT_FALSE(put.contains("kavrin-subtitles"));
  EXPECT_TRUE(put.contains("kavrin-chapters"));
  EXPECT_EQ(Row("kavrin-subtitles")->version, 5);
  EXPECT_EQ(Row("kavrin-trickplay")->version, 4);
  EXPECT_EQ(Row("kavrin-chapters")->version, 4);
}

TEST_P(WorkflowsTest, OneFailingWorkflowLeavesTheOthersRegistered) {
  Link();
  farm_.Refuse("kavrin-previews");
  // Held at the current version, so it is not sent again and stays off at the farm while the
  // settings have it on. A read-back would copy that false into the settings, where the last check
  // would see it.
  farm_.Hold("kavrin-chapters", 4, false);
  Sync sync(api_, &GetPool(), settings_.get());
  Registrar reg(api_, &GetPool(), settings_.get(), &sync);
  auto st = reg.Ensure(Ctx());
  ASSERT_FALSE(st);
  // The prefix comes from EnsureOne, which shows that the PUT failed and not the GET before it.
  EXPECT_NE(st.error().Message().find("register workflow kavrin-previews"), std::string::npos)
      << st.error().Message();
  for (const std::string& name : kNames) {
    EXPECT_EQ(Row(name).has_value(), name != "kavrin-previews") << name;
  }
  // No read-back after a failed pass: the farm's switched-off chapters did not reach the settings.
  EXPECT_TRUE(settings_->Current().analysis.chapters);
}

TEST_P(WorkflowsTest, APullTakesTheFarmsSwitchesAtMostEvery30Seconds) {
  Link();
  // The farm's window covers five weekdays. The settings have no place for days, so only its start
  // and end are expected back.
  farm_.Hold("kavrin-trickplay", 4, true,
             {{"time_zone", "UTC"},
              {"weekly",
               json::array({{{"days", {1, 2, 3, 4, 5}}, {"start", "01:00"}, {"end", "05:00"}}})}});
  farm_.Hold("kavrin-chapters", 4, false);
  base::Time now = base::Now();
  // The clock reads now by reference, so moving the variable on moves the sync's time without
  // waiting.
  Sync sync(api_, &GetPool(), settings_.get(), [&now] { return now; });

  Outcome o = sync.Pull(Ctx());
  ASSERT_TRUE(o.status) << o.status.error().Message();
  EXPECT_TRUE(o.linked);
  settings::Settings s = settings_->Current();
  EXPECT_TRUE(s.analysis.thumbnails);
  EXPECT_EQ(s.schedule.thumbnails, (settings::Window{"window", "01:00", "05:00"}));
  EXPECT_FALSE(s.analysis.chapters);
  EXPECT_EQ(s.schedule.chapters.mode, "always");  // only the switch follows a switched-off farm
  size_t asked = farm_.Requests().size();
  EXPECT_EQ(asked, 2u);

  // At 10 s the pull is still answered from the cached link state; at 31 s the interval is over
  // and both sheet workflows are read again, two more requests.
  now += 10s;
  EXPECT_TRUE(sync.Pull(Ctx()).linked);
  EXPECT_EQ(farm_.Requests().size(), asked);
  now += 21s;
  sync.Pull(Ctx());
  EXPECT_EQ(farm_.Requests().size(), asked + 2);
}

// A save made while a pull waits for the farm stays: the pull applies the farm's switches to the
// settings as they are once the farm answered, not to those it started from.
TEST_P(WorkflowsTest, APullKeepsASaveMadeWhileTheFarmAnswered) {
  Link();
  farm_.Hold("kavrin-trickplay", 4, true);
  farm_.Hold("kavrin-chapters", 4, false);
  bool saved = false;
  farm_.OnRead([&] {
    // Both sheet reads call this, but one save is enough. It runs on the farm's thread while the
    // pull waits, and can finish because the pull reads from the farm before it starts its own
    // settings change.
    if (saved) return;
    saved = true;
    Set([](settings::Settings& s) { s.server.name = "Den"; });
  });
  Sync sync(api_, &GetPool(), settings_.get());
  ASSERT_TRUE(sync.Pull(Ctx()).status);
  ASSERT_TRUE(saved);
  EXPECT_EQ(settings_->Current().server.name, "Den");
  EXPECT_FALSE(settings_->Current().analysis.chapters);
  // And so does the stored row.
  settings::Service reread(settings_store_.get(), settings::Defaults(std::chrono::hours(6)));
  // A second service starts from the defaults, so the name and the switch can only have come from
  // the store.
  ASSERT_TRUE(reread.Load(Ctx()));
  EXPECT_EQ(reread.Current().server.name, "Den");
  EXPECT_FALSE(reread.Current().analysis.chapters);
}

TEST_P(WorkflowsTest, APushSendsOnlyWhatTheSaveChanged) {
  Link();
  farm_.Hold("kavrin-trickplay", 4, true);
  farm_.Hold("kavrin-chapters", 4, false);
  Sync sync(api_, &GetPool(), settings_.get());
  // Puts the settings in line with the farm first: thumbnails on at any time, chapters off. The
  // cases below are changes from there.
  ASSERT_TRUE(sync.Pull(Ctx()).status);
  settings::Settings before = settings_->Current();
  ASSERT_FALSE(before.analysis.chapters);

  struct Case {
    std::string name;
    std::function<void(settings::Settings&)> change;
    std::string workflow;  // empty: nothing is sent
    json body;
  };
  const std::vector<Case> cases = {
      {"chapters back on",
       [](settings::Settings& s) { s.analysis.chapters = true; },
       "kavrin-chapters",
       {{"enabled", true}, {"windows", nullptr}}},
      {"a trickplay window",
       [](settings::Settings& s) {
         // The mode changes along with the times; the times alone would leave the farm form
         // without windows.
         s.schedule.thumbnails = {"window", "01:00", "05:00"};
       },
       "kavrin-trickplay",
       {{"enabled", true},
        {"windows",
         {{"time_zone", "UTC"},
          {"weekly",
           json::array(
               {{{"days", {0, 1, 2, 3, 4, 5, 6}}, {"start", "01:00"}, {"end", "05:00"}}})}}}}},
      {"trickplay off",
       [](settings::Settings& s) { s.analysis.thumbnails = false; },
       "kavrin-trickplay",
       {{"enabled", false}, {"windows", nullptr}}},
      {"nothing", [](settings::Settings&) {}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the same settings. Push does not save them, so one case's
    // change does not leak into the next.
    settings::Settings after = before;
    c.change(after);
    size_t seen = farm_.Requests().size();
    Outcome o = sync.Push(Ctx(), before, after);
    ASSERT_TRUE(o.status) << o.status.error().Message();
    auto all = farm_.Requests();
    // Drops the requests made before this push, such as those of the pull and of earlier cases.
    std::vector<ft::Seen> sent(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    if (c.workflow.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_TRUE(sent[0].path.ends_with("/" + c.workflow)) << sent[0].path;
    // Compares the whole body, so a field sent in addition would fail as well.
    EXPECT_EQ(json::parse(sent[0].body), c.body);
  }
}

KAVRIN_STORE_ENGINES(WorkflowsTest);

}  // namespace
}  // namespace kavrin::workflows
