/*
 * Drives the workflow service through create, update and delete on the store engines its fixture
 * is instantiated for, and checks the editor's capabilities document without any store. Each
 * service test starts from a fresh service built over the engine's stores, acts through that
 * service, then reads the outcome back through it or with plain SQL. Rows the service does not
 * write itself, such as libraries, tasks and runs, are put in by the fixture's helpers. Refusals
 * are compared by their full message, so rewording one in the service means changing it here too.
 */
#include "salverin/api/rules/workflows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::rules {
namespace {

class WorkflowServiceTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    // The base must run first: the pool and the stores used below come from it.
    EngineTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    workflows_ = store::NewWorkflowStore(Database().pool);
    // The output areas come from the library store and the media root: a library with the relative
    // path "Films" gives "/media/Films", while one given as "/srv/small" stands as it is.
    service_ = std::make_unique<WorkflowService>(
        workflows_, S().tasks,
        WorkflowService::Options{.output_areas =
                                     WorkflowService::LibraryFolders(S().libraries, "/media")});
  }

  void AddLibrary(const std::string& id, const std::string& path) {
    store::Library l;
    l.id = id;
    l.name = id;
    l.path = path;
    l.created_at = l.updated_at = base::Now();
    auto st = S().libraries->Insert(Ctx(), l);
    // A fatal assertion in a helper returns from the helper only; the test is marked as failed but
    // its next line still runs.
    ASSERT_TRUE(st) << st.error().Message();
  }

  void Exec(const std::string& sql, const kavrin::db::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }

  // Inserts a bare step straight into the store, tied to a workflow by id only, with no run or job
  // behind it. That is enough for the priority and delete tests, which look at the workflow id.
  void AddTask(const std::string& id, const std::string& workflow, int64_t priority) {
    store::Task t;
    t.id = id;
    t.external_id = id;
    t.source = "rules";
    t.workflow_id = workflow;
    t.priority = priority;
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Decodes without validating, so a rule with the container "avi" gets through here and its
  // refusal has to come from the service. Text that does not decode fails the test and yields a
  // default rule.
  static TranscodeRule Rule(std::string_view json) {
    auto r = DecodeRuleText(json);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : TranscodeRule{};
  }

  // Kept beside the service so that a test can build a second service with other options over the
  // same rows.
  std::shared_ptr<store::WorkflowStore> workflows_;
  std::unique_ptr<WorkflowService> service_;
};

TEST_P(WorkflowServiceTest, CreateStoresTheCanonicalRule) {
  auto w = service_->Create(Ctx(), "Shrink", true, 4, TranscodeRule{});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->id.size(), 36u);
  EXPECT_EQ(w->schema_version, 3);
  EXPECT_FALSE(w->auto_approve);
  EXPECT_EQ(w->created_at, w->updated_at);
  TranscodeRule empty;
  // The caller passes a default rule, and what is stored must be its canonical text, not an empty
  // document.
  EXPECT_EQ(w->config_json, *CanonicalRuleJSON(empty));
  auto got = service_->Get(Ctx(), w->id);
  // Two checks in one: the lookup itself succeeded, and it found a row.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->config_json, w->config_json);
  EXPECT_EQ((*got)->created_at, w->created_at);
  EXPECT_EQ((*got)->priority, 4);
}

TEST_P(WorkflowServiceTest, RefusedRulesStoreNothing) {
  AddLibrary("films", "Films");
  auto refusal = [](std::string_view root) {
    return fmt::format(
        "placement.out_root \"{}\" must be a clean path inside one of the libraries' folders",
        root);
  };
  // Pairs of rule text and the exact message expected. "/media/Filmsx" begins with the same
  // characters as the library's folder without lying in it, so a plain prefix comparison would
  // wrongly accept it; the path with ".." starts inside the folder and climbs out to "/etc".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"transcode":{"container":"avi"}})",
       R"(transcode.container "avi" is not supported (allowed: mkv, mp4, mov))"},
      {R"({"placement":{"mode":"out_dir","out_root":"/etc"}})", refusal("/etc")},
      {R"({"placement":{"mode":"out_dir","out_root":"/media/Films/../../etc"}})",
       refusal("/media/Films/../../etc")},
      {R"({"placement":{"mode":"out_dir","out_root":"/media/Filmsx"}})", refusal("/media/Filmsx")},
      // Beside the libraries but below the media root: no worker is given that folder, so every
      // run of the rule would fail there.
      {R"({"placement":{"mode":"out_dir","out_root":"/media/converted"}})",
       refusal("/media/converted")},
      {R"({"placement":{"mode":"out_dir","out_root":"/media"}})", refusal("/media")},
      // Said with the rule's other problems, in one message.
      {R"({"transcode":{"container":"avi"},"placement":{"mode":"out_root","out_root":"/x"}})",
       R"(transcode.container "avi" is not supported (allowed: mkv, mp4, mov); )" + refusal("/x")},
      {R"({"placement":{"mode":"out_dir","out_root":"x"}})",
       R"(placement.out_root "x" must be an absolute path)"},
  };
  for (const auto& [json, want] : cases) {
    auto w = service_->Create(Ctx(), "bad", true, 0, Rule(json));
    ASSERT_FALSE(w) << json;
    ASSERT_NE(AsValidationError(w.error()), nullptr) << json;
    EXPECT_EQ(w.error().Message(), want);
  }
  // Counted once after all the cases, so a single refused rule that left a row behind would show
  // here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows"), 0);

  // The library's own folder is accepted as well as a folder below it. The doubled braces in the
  // text are format escapes for single ones.
  for (const char* root : {"/media/Films", "/media/Films/converted"}) {
    auto ok = service_->Create(
        Ctx(), "out", true, 0,
        Rule(fmt::format(R"({{"placement":{{"mode":"out_dir","out_root":"{}"}}}})", root)));
    EXPECT_TRUE(ok) << root << ": " << ok.error().Message();
  }
  // The libraries are read at every save: a library added later, and one given by an absolute
  // folder, take outputs at once.
  AddLibrary("small", "/srv/small");
  auto later = service_->Create(
      Ctx(), "out", true, 0, Rule(R"({"placement":{"mode":"out_dir","out_root":"/srv/small/x"}})"));
  EXPECT_TRUE(later) << later.error().Message();

  // Without any known area every output root is refused.
  WorkflowService closed(workflows_, S().tasks, {});
  auto refused = closed.Create(
      Ctx(), "out", true, 0, Rule(R"({"placement":{"mode":"out_dir","out_root":"/media/Films"}})"));
  EXPECT_FALSE(refused);
}

TEST_P(WorkflowServiceTest, UpdateKeepsFlagsAndClearsTheNote) {
  // An unknown id is no error: the result holds an empty optional, which callers must tell apart
  // from a failure.
  auto none = service_->Update(Ctx(), "missing", "x", true, 0, TranscodeRule{});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // Written with SQL to get a row in an older state: schema version 2, approval on and a migration
  // note set, none of which Create takes as an argument.
  Exec(
      "INSERT INTO workflows (id, name, config_json, created_at, updated_at, schema_version, "
      "enabled, auto_approve, migration_note, priority) VALUES ('W', 'old', '{}', "
      "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 2, false, true, 'converted', 0)");
  auto w =
      service_->Update(Ctx(), "W", "new", true, 0, Rule(R"({"transcode":{"video_codec":"hevc"}})"));
  ASSERT_TRUE(w && *w) << (w ? "none" : w.error().Message());
  EXPECT_EQ((*w)->name, "new");
  EXPECT_EQ((*w)->schema_version, 3);
  EXPECT_TRUE((*w)->auto_approve);
  EXPECT_EQ((*w)->migration_note, "");
  EXPECT_EQ((*w)->created_at, store::ParseTime("2024-05-01T10:00:00Z"));
  // The rule named only the codec; the bit depth of 10 is the default for hevc, filled in before
  // the text was stored.
  EXPECT_NE((*w)->config_json.find(R"("bit_depth":10)"), std::string::npos);

  // An invalid rule is refused before anything is read or written.
  auto bad =
      service_->Update(Ctx(), "W", "newer", true, 0, Rule(R"({"transcode":{"container":"avi"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ((*service_->Get(Ctx(), "W"))->name, "new");
}

TEST_P(WorkflowServiceTest, PriorityChangeMovesTheSteps) {
  auto w = service_->Create(Ctx(), "r", true, 5, TranscodeRule{});
  ASSERT_TRUE(w);
  AddTask("t1", w->id, 1);
  // One step shares the workflow's priority of 5 and the other has its own of 1, so a needless
  // rewrite on the next update would be seen on the first.
  AddTask("t2", w->id, 5);

  // Same priority: the steps are left alone.
  ASSERT_TRUE(service_->Update(Ctx(), w->id, "r", true, 5, TranscodeRule{}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE priority = 1"), 1);

  auto moved = service_->Update(Ctx(), w->id, "r", true, 8, TranscodeRule{});
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->priority, 8);
  // Both steps end at 8, including the one that had differed from the workflow's old priority.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE priority = 8"), 2);
}

TEST_P(WorkflowServiceTest, DeleteAndPurge) {
  auto w = service_->Create(Ctx(), "r", true, 0, TranscodeRule{});
  auto other = service_->Create(Ctx(), "other", true, 0, TranscodeRule{});
  ASSERT_TRUE(w && other);
  // Holds its own SQL quotes, as it is pasted into the statements below. Rows go in from library
  // to scan, file, job and run, so that each one exists before another names it.
  const std::string now = "'2024-05-01T10:00:00Z'";
  Exec(
      "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
      "'/m', " +
      now + ", " + now + ")");
  Exec("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', " + now + ", " +
       now + ")");
  Exec(
      "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
      "('F', 'S', 'L', 'a.mkv', 1, " +
      now + ", " + now + ")");
  // The run is the workflow's own; its job belongs to the other workflow.
  Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', $1)", {other->id});
  Exec(
      "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id) VALUES ('R', 'J', 'F', "
      "'/m/a.mkv', $1)",
      {w->id});
  AddTask("t1", w->id, 0);
  AddTask("t2", w->id, 0);

  auto st = service_->Delete(Ctx(), w->id, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "workflow has 3 job(s) or run(s); delete them first or retry with purge=true");
  ASSERT_NE(AsWorkflowHasJobs(st.error()), nullptr);
  // One run and two tasks make 3. The job is left out, since it belongs to the other workflow.
  EXPECT_EQ(AsWorkflowHasJobs(st.error())->job_count, 3);
  EXPECT_TRUE(*service_->Get(Ctx(), w->id));

  // With purge the same call succeeds and takes the workflow's tasks and run along.
  ASSERT_TRUE(service_->Delete(Ctx(), w->id, true));
  EXPECT_FALSE(*service_->Get(Ctx(), w->id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runs"), 0);

  // Nothing refers to a fresh workflow; deleting an unknown id succeeds.
  auto lone = service_->Create(Ctx(), "lone", true, 0, TranscodeRule{});
  ASSERT_TRUE(lone);
  EXPECT_TRUE(service_->Delete(Ctx(), lone->id, false));
  EXPECT_FALSE(*service_->Get(Ctx(), lone->id));
  EXPECT_TRUE(service_->Delete(Ctx(), "unknown", false));
}

// The parameterised tests above run only through an instantiation of their suite, so this line
// must stay.
SALVERIN_STORE_ENGINES(WorkflowServiceTest);

TEST(CapabilitiesTest, Document) {
  // The ordered type keeps keys as they were inserted, so the comparisons below pin the order of
  // the document as well as its content.
  nlohmann::ordered_json j = Capabilities();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"video_codecs", "containers", "video_modes", "quality_modes",
                                      "hardware_policies", "no_capable_worker_policies",
                                      "original_policies", "collision_policies", "placement_modes",
                                      "max_heights", "review", "defaults"}));
  std::vector<std::string> codecs;
  for (const auto& c : j["video_codecs"]) codecs.push_back(c["id"]);
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "hevc", "av1", "copy"}));
  // A copied stream is not encoded, so its list of quality modes is empty.
  EXPECT_EQ(j["video_codecs"][3].dump(),
            R"({"id":"copy","label":"Copy stream","quality_modes":[]})");
  const auto& hevc = j["video_codecs"][1];
  EXPECT_EQ(hevc["crf"]["min"], 0);
  EXPECT_EQ(hevc["crf"]["max"], 51);
  EXPECT_EQ(hevc["crf"]["default"], 28);
  EXPECT_TRUE(hevc["crf"]["tooltip"].get<std::string>().starts_with(
      "H.265 (libx265) — Constant Rate Factor\n"));
  EXPECT_EQ(hevc["bit_depths"].dump(), "[8,10]");
  EXPECT_EQ(hevc["default_bit_depth"], 10);
  EXPECT_EQ(j["max_heights"].dump(), "[0,2160,1440,1080,720,480]");
  EXPECT_EQ(j["review"].dump(), R"({"sample_defaults":{"start_sec":120,"dur_sec":30}})");
  EXPECT_EQ(j["defaults"].dump(),
            R"({"container":"mkv","video_codec":"h264","video_mode":"reencode",)"
            R"("quality_mode":"crf","crf":23,"preset":"slow","hardware":"auto",)"
            R"("no_capable_worker":"wait","original_policy":"keep_backup",)"
            R"("collision_policy":"skip","placement_mode":"in_place","skip_target_codec":true})");
  EXPECT_EQ(j["containers"][0].dump(), R"j({"id":"mkv","label":"Matroska (.mkv)"})j");

  // Every choice the editor offers passes validation.
  for (const auto& c : j["containers"]) {
    TranscodeRule r;
    r.transcode.container = c["id"];
    // Only the field under test is set; the defaults complete the rest first, as validation is
    // meant to judge a whole rule.
    ApplyRuleDefaults(r);
    EXPECT_TRUE(ValidateRule(r)) << c["id"];
  }
  for (const auto& c : j["video_codecs"]) {
    TranscodeRule r;
    r.transcode.video_codec = c["id"];
    ApplyRuleDefaults(r);
    EXPECT_TRUE(ValidateRule(r)) << c["id"];
  }
}

}  // namespace
}  // namespace salverin::api::rules
