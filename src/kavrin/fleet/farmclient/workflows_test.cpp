/*
 * Pins down the workflow definitions, the comparison of schedule windows, and what the workflow
 * calls send and accept. The builders and Equal are checked as plain values. The calls go through
 * a Client pointed at a Coordinator from the testing helpers, which replies as the test tells it
 * and records the requests it sees. Request bodies are compared as text, so the order of members
 * counts there, while single steps are compared as parsed JSON, where it does not.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::farmclient {
namespace {

namespace http = base::http;
using nlohmann::json;
using testing::Coordinator;
using testing::Reply;
using testing::Seen;

base::Context Bg() { return base::Context::Background(); }

// Both a failed result and a null pointer fail the expectation. It is an EXPECT because gtest's
// ASSERT macros work only in functions that return void, so the tests have to check for nullptr
// before they use the client.
std::shared_ptr<Client> NewClient(const std::string& url) {
  auto c = Client::New(url);
  EXPECT_TRUE(c && *c);
  return c ? *c : nullptr;
}

// The definition as it goes out in a registration body.
json StepOf(const Workflow& wf) {
  // A failed expectation does not end the function. With no steps, at(0) then throws and the test
  // fails there instead of reading past the end.
  EXPECT_EQ(wf.definition.steps.size(), 1u);
  // to_json for a step is written for ordered JSON. Dumping and parsing it again gives plain json,
  // whose comparison ignores the order of members.
  nlohmann::ordered_json j = wf.definition.steps.at(0);
  return json::parse(j.dump());
}

TEST(WorkflowDefinitionsTest, SheetAndClipWorkflows) {
  struct Case {
    std::string kind;
    // Picks the builder that must know the kind; the same kind is later given to the other
    // builder, which must refuse it.
    bool clip;
    std::string name, trigger, step, op;
    int64_t version;
    json params;
  };
  const Case cases[] = {
      {"trickplay", false, "kavrin-trickplay", "probed", "trickplay", "trickplay", 4,
       json{{"width", 160}, {"interval_s", 10}, {"detect_crop", true}, {"name", "trickplay.jpg"}}},
      {"chapters", false, "kavrin-chapters", "probed", "chapters", "chapter.cards", 4,
       json{{"width", 320}, {"detect_crop", true}, {"name", "chapters.jpg"}}},
      {"previews", true, "kavrin-previews", "on-request", "clip", "preview.clip", 1,
       json{{"count", 3},
            {"seconds", 4},
            {"height", 540},
            {"detect_crop", true},
            {"name", "preview.mp4"}}},
      {"hover-clips", true, "kavrin-hover-clips", "on-request", "clip", "preview.clip", 1,
       json{{"count", 1},
            {"seconds", 30},
            {"height", 540},
            {"audio", true},
            {"candidates", 12},
            {"spotlight_height", 1080},
            {"detect_crop", true},
            {"name", "hover.mp4"}}},
      {"episode-clips", true, "kavrin-episode-clips", "on-request", "clip", "preview.clip", 1,
       json{{"count", 1},
            {"seconds", 30},
            {"height", 540},
            {"audio", true},
            {"candidates", 12},
            {"reach", 0.45},
            {"detect_crop", true},
            {"name", "episode.mp4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto [wf, ok] = c.clip ? ClipWorkflow(c.kind) : SheetWorkflow(c.kind);
    // Stops here for an unknown kind, since the checks below need a workflow with a step.
    ASSERT_TRUE(ok);
    EXPECT_EQ(wf.name, c.name);
    EXPECT_EQ(wf.version, c.version);
    EXPECT_EQ(wf.definition.trigger.kind, c.trigger);
    EXPECT_EQ(wf.definition.match, json({{"followed_libraries", true}}));
    json step = StepOf(wf);
    // The comparison covers the whole object, so it also proves that the empty after list is left
    // out: an extra member would make the two sides differ.
    EXPECT_EQ(step, json({{"id", c.step}, {"op", c.op}, {"op_version", 1}, {"params", c.params}}));
    // Integers stay integers; the reach alone is a floating-point number.
    for (const auto& [k, v] : step["params"].items()) {
      // nlohmann treats 160 and 160.0 as equal, so the comparison above would not notice a changed
      // number type; this loop does. Booleans and strings are not numbers and pass through both
      // branches unchecked.
      if (k == "reach") {
        EXPECT_TRUE(v.is_number_float());
      } else if (v.is_number()) {
        EXPECT_TRUE(v.is_number_integer()) << k;
      }
    }
    // The other builder knows no such kind.
    auto [none, other] = c.clip ? SheetWorkflow(c.kind) : ClipWorkflow(c.kind);
    EXPECT_FALSE(other);
    EXPECT_TRUE(none.name.empty());
  }
  // Callers may change what they receive.
  auto [a, ok_a] = SheetWorkflow("trickplay");
  a.definition.steps[0].params["width"] = 1;
  auto [b, ok_b] = SheetWorkflow("trickplay");
  // If both calls shared one definition, the width would read 1 here, as set on the first copy.
  EXPECT_EQ(b.definition.steps[0].params["width"], 160);
}

TEST(WorkflowWindowsTest, Equal) {
  // Has a zone but no weekly entries, so it must compare equal to absent windows.
  Windows zone_only{.time_zone = "Europe/Paris", .weekly = {}};
  // The three values below each change one thing about this one: the order of the days, the zone
  // or the start. A failing case therefore points at the comparison that broke.
  Windows night{.time_zone = "Europe/Paris", .weekly = {{{1, 2}, "22:00", "06:00"}}};
  Windows night_swapped{.time_zone = "Europe/Paris", .weekly = {{{2, 1}, "22:00", "06:00"}}};
  Windows night_utc{.time_zone = "UTC", .weekly = {{{1, 2}, "22:00", "06:00"}}};
  Windows late{.time_zone = "Europe/Paris", .weekly = {{{1, 2}, "23:00", "06:00"}}};
  struct Case {
    std::string name;
    std::optional<Windows> a, b;
    bool want;
  };
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent and zone only", std::nullopt, zone_only, true},
      {"absent and weekly", std::nullopt, night, false},
      {"same", night, night, true},
      {"days in another order", night, night_swapped, false},
      {"other zone", night, night_utc, false},
      {"other start", night, late, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Equal(c.a, c.b), c.want);
    // Repeated with the sides swapped, because Equal treats an unrestricted side separately and
    // must give the same answer whichever side that is.
    EXPECT_EQ(Equal(c.b, c.a), c.want);
  }
}

TEST(WorkflowCallsTest, RequestsAndAnswers) {
  struct Case {
    std::string name;
    std::function<base::Status(Client&)> call;
    int status;
    std::string answer;
    // An empty want_body means that the body is not checked, not that it must be empty.
    std::string want_method, want_uri, want_body;
    // A null sentinel together with a want_status of 0 means that the call must succeed. If either
    // is set, the call must fail with that error.
    const base::Sentinel* want_sentinel;
    int want_status;
  };
  // Succeeds only when the optional comes back empty. The same call serves two rows: a 404 must
  // give success, a 500 must stay an error.
  auto get_missing = [](Client& c) -> base::Status {
    auto r = c.GetWorkflow(Bg(), "kavrin-trickplay");
    if (!r) return r.error();
    if (r->has_value()) return base::Error("a workflow came back");
    return base::Ok();
  };
  // Registers a definition from the builder instead of a handmade one, so the expected body below
  // also covers what SheetWorkflow produces.
  auto reg = [](Client& c) -> base::Status {
    auto r = c.RegisterWorkflow(Bg(), SheetWorkflow("chapters").first, false);
    if (!r) return r.error();
    return base::Ok();
  };
  auto patch_none = [](Client& c) -> base::Status {
    auto r = c.PatchWorkflow(Bg(), "kavrin-trickplay", true, std::nullopt);
    if (!r) return r.error();
    return base::Ok();
  };
  auto patch_windows = [](Client& c) -> base::Status {
    auto r = c.PatchWorkflow(Bg(), "kavrin-trickplay", false,
                             Windows{.time_zone = "UTC", .weekly = {{{0, 6}, "01:00", "05:00"}}});
    if (!r) return r.error();
    return base::Ok();
  };
  auto run_all = [](Client& c) -> base::Status {
    auto r = c.RunWorkflow(Bg(), "kavrin-previews", std::nullopt, 5, false);
    if (!r) return r.error();
    return base::Ok();
  };
  auto run_some = [](Client& c) -> base::Status {
    auto r = c.RunWorkflow(Bg(), "kavrin-previews", std::vector<std::string>{"f1", "f2"}, 0, true);
    if (!r) return r.error();
    return base::Ok();
  };
  auto adopt = [](Client& c) -> base::Status {
    // The null inside the result has to reach the body as "sprite":null; dropping it would change
    // what is reported for the step.
    AdoptFile f{.path = "/media/a.mkv", .steps = {{"trickplay", json{{"sprite", nullptr}}}}};
    auto r = c.Adopt(Bg(), "kavrin-trickplay", 4, {f});
    if (!r) return r.error();
    return base::Ok();
  };
  const std::string wf = "/salverin/v1/clients/kavrin/workflows/";
  // The two 409 rows differ in their answer's code: WORKFLOW_DISABLED must become ErrWorkflowOff
  // and BUSY must stay a plain 409. In the registration row the chapters params appear sorted by
  // name (detect_crop, name, width), while the members around them keep the order in which the
  // client sets them.
  const Case cases[] = {
      {"get missing", get_missing, 404, "{}", "GET", wf + "kavrin-trickplay", "", nullptr, 0},
      {"get failed", get_missing, 500, "{}", "GET", wf + "kavrin-trickplay", "", nullptr, 500},
      {"register", reg, 201, "{}", "PUT", wf + "kavrin-chapters",
       R"({"version":4,"enabled":false,"match":{"followed_libraries":true},)"
       R"("trigger":{"kind":"probed"},"steps":[{"id":"chapters","op":"chapter.cards",)"
       R"("op_version":1,"params":{"detect_crop":true,"name":"chapters.jpg","width":320}}]})",
       nullptr, 0},
      {"patch without windows", patch_none, 200, "{}", "PATCH", wf + "kavrin-trickplay",
       R"({"enabled":true,"windows":null})", nullptr, 0},
      {"patch windows", patch_windows, 200, "{}", "PATCH", wf + "kavrin-trickplay",
       R"({"enabled":false,"windows":{"time_zone":"UTC","weekly":[{"days":[0,6],)"
       R"("start":"01:00","end":"05:00"}]}})",
       nullptr, 0},
      {"patch unknown", patch_none, 404, "{}", "PATCH", wf + "kavrin-trickplay", "", &ErrNotFound,
       0},
      {"run every file", run_all, 200, R"({"queued":[]})", "POST", wf + "kavrin-previews/run",
       R"({"file_ids":null,"priority":5,"force":false})", nullptr, 0},
      {"run some", run_some, 200, "{}", "POST", wf + "kavrin-previews/run",
       R"({"file_ids":["f1","f2"],"priority":0,"force":true})", nullptr, 0},
      {"run switched off", run_all, 409,
       R"({"error":{"code":"WORKFLOW_DISABLED","message":"off"}})", "POST",
       wf + "kavrin-previews/run", "", &ErrWorkflowOff, 0},
      {"run conflict", run_all, 409, R"({"error":{"code":"BUSY"}})", "POST",
       wf + "kavrin-previews/run", "", nullptr, 409},
      {"adopt", adopt, 200, R"({"items":[]})", "POST", wf + "kavrin-trickplay/adopt",
       R"({"version":4,"files":[{"path":"/media/a.mkv","steps":{"trickplay":)"
       R"({"result":{"sprite":null}}}}]})",
       nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own coordinator, so the recorded requests belong to this case alone.
    Coordinator coord;
    coord.SetAnswer([&c](http::ResponseWriter& w, const Seen&) { Reply(w, c.status, c.answer); });
    auto client = NewClient(coord.API());
    ASSERT_TRUE(client);
    auto st = c.call(*client);
    auto seen = coord.Requests();
    // Exactly one request may arrive, so a repeated call after a 404, 409 or 500 would fail here.
    // The assertion also guards the reads of seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want_method);
    EXPECT_EQ(seen[0].raw_uri, c.want_uri);
    if (!c.want_body.empty()) {
      EXPECT_EQ(seen[0].body, c.want_body);
    }
    if (c.want_sentinel == nullptr && c.want_status == 0) {
      EXPECT_TRUE(st) << st.error().Message();
      // The remaining checks are for failures and read the error, which a successful status does
      // not have.
      continue;
    }
    ASSERT_FALSE(st);
    if (c.want_sentinel != nullptr) {
      EXPECT_TRUE(base::Is(st.error(), *c.want_sentinel)) << st.error().Message();
    }
    if (c.want_status != 0) {
      EXPECT_TRUE(HasStatus(st.error(), c.want_status)) << st.error().Message();
      // Matters for the BUSY row: a 409 with another code must not be taken for a switched-off
      // workflow.
      EXPECT_FALSE(base::Is(st.error(), ErrWorkflowOff));
    }
  }
}

TEST(WorkflowCallsTest, AnswersAreDecoded) {
  Coordinator coord;
  // One handler serves the three calls and tells them apart by the end of the path; whatever is
  // neither a run nor an adoption gets the workflow answer.
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) {
    if (s.path.ends_with("/run")) {
      Reply(w, 200,
            R"({"queued":[{"file_id":"f1","task_ids":["t1","t2"]}],"raised":["f2"],)"
            R"("skipped":[{"file_id":"f3","reason":"retired"}]})");
    } else if (s.path.ends_with("/adopt")) {
      Reply(w, 200,
            R"({"items":[{"path":"/m/a.mkv","file_id":"f1","status":"adopted"},)"
            R"({"path":"/m/b.mkv","status":"skipped","reason":"unknown file"}]})");
    } else {
      Reply(w, 200,
            R"({"id":"w1","name":"kavrin-trickplay","version":4,"enabled":true,)"
            R"("definition":{"steps":[]},"windows":{"time_zone":"UTC","weekly":[)"
            R"({"days":[1],"start":"02:00","end":"04:00"}]}})");
    }
  });
  auto client = NewClient(coord.API());
  ASSERT_TRUE(client);

  auto got = client->GetWorkflow(Bg(), "kavrin-trickplay");
  ASSERT_TRUE(got && got->has_value());
  // The first star opens the result and the second the optional. r refers into got, which
  // therefore has to stay alive and unchanged while r is used.
  const RegisteredWorkflow& r = **got;
  EXPECT_EQ(r.id, "w1");
  EXPECT_EQ(r.version, 4);
  EXPECT_TRUE(r.enabled);
  // The definition must come back as the JSON that was sent, here with an empty list of steps.
  EXPECT_EQ(r.definition, json::parse(R"({"steps":[]})"));
  ASSERT_TRUE(r.windows);
  EXPECT_TRUE(Equal(r.windows, Windows{.time_zone = "UTC", .weekly = {{{1}, "02:00", "04:00"}}}));

  auto run = client->RunWorkflow(Bg(), "kavrin-previews", std::nullopt, 0, false);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->queued.size(), 1u);
  EXPECT_EQ(run->queued[0].task_ids, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(run->raised, std::vector<std::string>{"f2"});
  ASSERT_EQ(run->skipped.size(), 1u);
  EXPECT_EQ(run->skipped[0].reason, "retired");

  // The file list is empty because the handler answers by path alone; the two items come from its
  // fixed reply. The first has no reason and the second no file_id, so the decoder must accept
  // items with missing members.
  auto adopted = client->Adopt(Bg(), "kavrin-trickplay", 4, {});
  ASSERT_TRUE(adopted);
  ASSERT_EQ(adopted->size(), 2u);
  EXPECT_EQ((*adopted)[0].file_id, "f1");
  EXPECT_EQ((*adopted)[1].reason, "unknown file");
}

}  // namespace
}  // namespace kavrin::farmclient
