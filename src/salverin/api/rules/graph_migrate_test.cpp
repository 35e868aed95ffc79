/*
 * Checks the conversion at two levels. The first test feeds graph texts straight to ConvertGraph
 * and compares the notes and the resulting rule, with no store involved. The second seeds a store
 * with old and current records, runs MigrateGraphWorkflows over it and reads each record back. It
 * then runs the migration again to show that converted records are left alone. The link between
 * the two levels is the notes: a record whose conversion leaves any must end up disabled.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/rules/workflows.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::rules {
namespace {

TEST(ConvertGraphTest, Graphs) {
  struct Case {
    std::string name;
    std::string graph;
    std::vector<std::string> notes;
    // Runs for every row, also when notes are expected, because a rule comes back even from a
    // graph that could not be read.
    std::function<void(const TranscodeRule&)> check;
  };
  const std::vector<Case> cases = {
      {"full graph",
       R"({"nodes":[{"id":"1","type":"InputFileNode","data":{"containers":[" ","avi "],"glob":"**"}},
                    {"id":"2","type":"TranscodeNode","data":{"video_codec":"H.265","crf":24}},
                    {"id":"3","type":"OutputLocationNode","data":{"mode":"out_root","out_root":"/out"}}]})",
       {},
       [](const TranscodeRule& r) {
         // The blank entry is dropped and "avi " is trimmed.
         EXPECT_EQ(r.match.containers, std::vector<std::string>{"avi"});
         EXPECT_EQ(r.match.glob, "");
         EXPECT_TRUE(r.match.skip_target_codec);
         EXPECT_EQ(r.transcode.video_codec, "hevc");
         EXPECT_EQ(r.transcode.crf, 24);
         // The stored mode "out_root" is renamed, while the directory under the key of the same
         // name is taken over as it is.
         EXPECT_EQ(r.placement.mode, "out_dir");
         EXPECT_EQ(r.placement.out_root, "/out");
       }},
      {"no nodes",
       R"({"nodes":[]})",
       {"no input step; the rule matches every file in the library",
        "no transcode step; encoder defaults were applied",
        "no output step; the result is placed in place"},
       [](const TranscodeRule& r) {
         EXPECT_TRUE(r.match.skip_target_codec);
         // No step set a codec here, so this value comes from the rule defaults.
         EXPECT_EQ(r.transcode.video_codec, "h264");
         EXPECT_EQ(r.placement.mode, "in_place");
       }},
      {"repeats, localize and an unknown step",
       R"({"nodes":[{"type":"LocalizeNode"},{"type":"LocalizeNode"},{"type":"InputFileNode"},
                    {"type":"TranscodeNode","data":{"video_codec":"x264","crf":20}},
                    {"type":"TranscodeNode","data":{"video_codec":"av1"}},
                    {"type":"MagicNode"},{"type":"MagicNode"},
                    {"type":"OutputLocationNode","data":null}]})",
       {"duplicate TranscodeNode step; the first one was used",
        "step MagicNode has no equivalent in a transcode rule and was dropped",
        "duplicate MagicNode step; the first one was used"},
       [](const TranscodeRule& r) {
         // The first transcode step wins as a whole: neither the codec nor any other setting of
         // the av1 step is mixed in. The two LocalizeNode steps appear in no note.
         EXPECT_EQ(r.transcode.video_codec, "h264");
         EXPECT_EQ(r.transcode.crf, 20);
       }},
      {"preview, approval and archive",
       R"({"nodes":[{"type":"InputFileNode","data":{"video_codecs":["h264"],"glob":" Movies/** "}},
                    {"type":"TranscodeNode","data":{}},{"type":"OutputLocationNode","data":""},
                    {"type":"PreviewNode","data":{"start_sec":0,"dur_sec":45}},
                    {"type":"ApprovalGateNode"},{"type":"ArchiveNode"}]})",
       {},
       [](const TranscodeRule& r) {
         EXPECT_EQ(r.match.glob, "Movies/**");
         EXPECT_EQ(r.match.video_codecs, std::vector<std::string>{"h264"});
         ASSERT_TRUE(r.review.sample);
         // The stored start of 0 is not positive, so the default of 120 stays, while the stored 45
         // replaces the default duration.
         EXPECT_EQ(r.review.sample->start_sec, 120);
         EXPECT_EQ(r.review.sample->dur_sec, 45);
         EXPECT_TRUE(r.review.hold);
         EXPECT_EQ(r.original.policy, "keep_backup");
       }},
      {"unknown codec spelling is kept and refused",
       R"({"nodes":[{"type":"InputFileNode"},{"type":"TranscodeNode","data":{"video_codec":"VP9"}},
                    {"type":"OutputLocationNode"}]})",
       {"converted rule is not valid: transcode.video_codec \"VP9\" is not supported (allowed: "
        "h264, hevc, av1, copy)"},
       [](const TranscodeRule& r) { EXPECT_EQ(r.transcode.video_codec, "VP9"); }},
      {"settings of the wrong type are read as far as they go",
       R"({"nodes":[{"type":"InputFileNode","data":{"containers":"mkv","glob":"a/*"}},
                    {"type":"TranscodeNode"},{"type":"OutputLocationNode"}]})",
       {"InputFileNode step settings could not be read: containers must be a list of text"},
       [](const TranscodeRule& r) {
         // The text "mkv" where a list belongs is skipped, yet the glob after it is still read.
         EXPECT_TRUE(r.match.containers.empty());
         EXPECT_EQ(r.match.glob, "a/*");
       }},
      {"not JSON",
       "{nodes: [",
       {"could not read the stored graph: the text is not valid JSON"},
       [](const TranscodeRule& r) {
         // Parsing fails before the flag is switched on, unlike in the row with an empty node
         // list, where it is true.
         EXPECT_FALSE(r.match.skip_target_codec);
         EXPECT_EQ(r.match.glob, "");
         EXPECT_EQ(r.transcode.video_codec, "h264");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphConversion got = ConvertGraph(c.graph);
    // For a validation note only the start is compared, up to the field name, so the list of
    // allowed codecs can grow without breaking this row.
    if (c.notes.size() == 1 && c.notes[0].starts_with("converted rule is not valid")) {
      ASSERT_EQ(got.notes.size(), 1u);
      EXPECT_TRUE(got.notes[0].starts_with("converted rule is not valid: transcode.video_codec"))
          << got.notes[0];
    } else {
      EXPECT_EQ(got.notes, c.notes);
    }
    c.check(got.rule);
  }
}

class GraphMigrationTest : public store::testing::EngineTest {};

TEST_P(GraphMigrationTest, ConvertsLegacyRecordsOnce) {
  auto workflows = store::NewWorkflowStore(Database().pool);
  // Whole seconds keep the later comparison of times independent of how finely an engine stores
  // them. Lying a day back, the seeded times cannot be mistaken for a time set during the test.
  const base::Time t0 =
      std::chrono::floor<std::chrono::seconds>(base::Now() - std::chrono::hours(24));
  struct Seed {
    std::string id;
    std::string config;
    int64_t version;
    bool enabled;
  };
  const std::string clean =
      R"({"nodes":[{"type":"InputFileNode","data":{"containers":["avi"]}},
                   {"type":"TranscodeNode","data":{"video_codec":"H.265","crf":24}},
                   {"type":"OutputLocationNode","data":{"mode":"in_place"}}]})";
  TranscodeRule current;
  const std::string current_json = *CanonicalRuleJSON(current);
  // Three records are below version 3 and one is at it, so three conversions are expected. Only
  // w-broken is both enabled and left with notes: w-clean converts without any, and w-off was
  // already off. That gives a disabled count of 1.
  const std::vector<Seed> seeds = {
      {"w-clean", clean, 2, true},
      {"w-broken", "not json", 2, true},
      {"w-off", R"({"nodes":[]})", 1, false},
      {"w-current", current_json, 3, true},
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    store::Workflow w;
    w.id = seeds[i].id;
    w.name = "rule " + seeds[i].id;
    w.config_json = seeds[i].config;
    w.schema_version = seeds[i].version;
    w.enabled = seeds[i].enabled;
    w.priority = 3;
    // The offset follows the index, so w-current, at index 3, is created and updated at t0 plus
    // three minutes.
    w.created_at = t0 + std::chrono::minutes(i);
    w.updated_at = w.created_at;
    ASSERT_TRUE(workflows->Insert(Ctx(), w));
  }

  auto done = MigrateGraphWorkflows(Ctx(), *workflows);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->converted, 3);
  EXPECT_EQ(done->disabled, 1);

  // Returns a copy of the stored record, so each check below sees what was written and not what
  // the migration held in memory.
  auto get = [&](const std::string& id) {
    auto w = workflows->GetByID(Ctx(), id);
    EXPECT_TRUE(w && *w);
    return **w;
  };
  store::Workflow w = get("w-clean");
  EXPECT_EQ(w.schema_version, 3);
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.migration_note, "");
  // Priority and name are not part of the graph and must survive the rewrite of the record.
  EXPECT_EQ(w.priority, 3);
  EXPECT_EQ(w.name, "rule w-clean");
  auto [rule, valid] = ParseWorkflowRule(w);
  EXPECT_TRUE(valid) << valid.error().Message();
  EXPECT_EQ(rule.transcode.video_codec, "hevc");
  EXPECT_EQ(rule.transcode.crf, 24);
  EXPECT_EQ(rule.match.containers, std::vector<std::string>{"avi"});

  w = get("w-broken");
  EXPECT_EQ(w.schema_version, 3);
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.migration_note, "could not read the stored graph: the text is not valid JSON");
  auto parsed = ParseWorkflowRule(w);
  // The default rule stored for an unreadable graph is itself valid; the workflow is off because
  // of the note, not because of the rule.
  EXPECT_TRUE(parsed.second) << parsed.second.error().Message();
  EXPECT_EQ(parsed.first.match, RuleMatch{});

  w = get("w-off");
  EXPECT_EQ(w.schema_version, 3);
  EXPECT_FALSE(w.enabled);
  // An empty graph leaves three notes, joined with "; ", of which only the first is checked here.
  EXPECT_TRUE(w.migration_note.starts_with("no input step;")) << w.migration_note;

  w = get("w-current");
  EXPECT_EQ(w.config_json, current_json);
  EXPECT_TRUE(w.enabled);
  // An unchanged update time shows that the current record was not written at all, not merely
  // written with the same text.
  EXPECT_EQ(w.updated_at, t0 + std::chrono::minutes(3));

  // Every record is now at version 3, so the second run finds nothing to convert or disable.
  auto again = MigrateGraphWorkflows(Ctx(), *workflows);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->converted, 0);
  EXPECT_EQ(again->disabled, 0);
}

SALVERIN_STORE_ENGINES(GraphMigrationTest);

}  // namespace
}  // namespace salverin::api::rules
