/*
 * Tests the path from rule JSON to a validated rule and its canonical text. Two helpers carry much
 * of it: RuleFrom decodes without defaults, and Problems adds defaults and validation and returns
 * the message. Table-driven cases cover the defaults and the exact wording of validation messages,
 * so a change to a vocabulary row or to the order of checks shows up here. Other tests cover the
 * round trip through canonical text, type errors in decoding, and the three ways a stored workflow
 * can be refused.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/rules/rules.h"
#include "salverin/api/store/workflows_repo.h"

namespace salverin::api::rules {
namespace {

// A failed decode is recorded but does not stop the test; the caller gets an empty rule and
// carries on. error() is evaluated only when the expectation fails, so it is not called on a good
// result.
TranscodeRule RuleFrom(std::string_view json) {
  auto r = DecodeRuleText(json);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : TranscodeRule{};
}

// The validation message of a rule after its defaults, or "" when it is valid.
std::string Problems(std::string_view json) {
  TranscodeRule r = RuleFrom(json);
  // Same order as ParseWorkflowRule. Without this step "{}" would fail on its empty container.
  ApplyRuleDefaults(r);
  auto st = ValidateRule(r);
  if (st) return "";
  // Besides the text, each refusal must carry the ValidationError payload by which callers
  // recognise it.
  EXPECT_NE(AsValidationError(st.error()), nullptr);
  return st.error().Message();
}

TEST(RuleTest, EmptyRuleCanonicalForm) {
  TranscodeRule r = RuleFrom("{}");
  auto text = CanonicalRuleJSON(r);
  ASSERT_TRUE(text) << text.error().Message();
  // Pins the key order and which members are left out. max_height is missing because it is 0, and
  // no_capable_worker because hardware is "auto"; crf 23, preset "slow" and depth 8 come from the
  // h264 defaults.
  EXPECT_EQ(*text, R"({"match":{"skip_target_codec":false},"transcode":{"container":"mkv",)"
                   R"("video_codec":"h264","video_mode":"reencode","quality_mode":"crf","crf":23,)"
                   R"("preset":"slow","bit_depth":8,"hardware":"auto"},"original":{"policy":)"
                   R"("keep_backup"},"review":{"hold":false},"placement":{"mode":"in_place",)"
                   R"("collision_policy":"skip"}})");
  // Reading the canonical text back and writing it again changes nothing.
  TranscodeRule again = RuleFrom(*text);
  // r already has its defaults, because CanonicalRuleJSON fills them in place. The freshly decoded
  // rule therefore equals it only if the text left nothing out that matters.
  EXPECT_EQ(again, r);
  EXPECT_EQ(*CanonicalRuleJSON(again), *text);
}

// Each case decodes a small rule, applies the defaults and checks the members concerned.
// Validation is not run, which is why a value it would refuse, such as the mode "IN_PLACE", can be
// shown to pass through unchanged.
TEST(RuleTest, Defaults) {
  struct Case {
    std::string name;
    std::string json;
    std::function<void(const TranscodeRule&)> check;
  };
  const std::vector<Case> cases = {
      {"hevc bit depth", R"({"transcode":{"video_codec":"hevc"}})",
       [](const TranscodeRule& r) {
         // Both numbers come from the hevc row; the h264 row would give 8 and 23.
         EXPECT_EQ(r.transcode.bit_depth, 10);
         EXPECT_EQ(r.transcode.crf, 28);
       }},
      {"h264 bit depth", R"({"transcode":{"video_codec":"h264"}})",
       [](const TranscodeRule& r) { EXPECT_EQ(r.transcode.bit_depth, 8); }},
      {"av1 crf", R"({"transcode":{"video_codec":"av1","quality_mode":"crf","crf":0}})",
       [](const TranscodeRule& r) { EXPECT_EQ(r.transcode.crf, 30); }},
      {"bitrate without crf", R"({"transcode":{"bitrate":"8M"}})",
       [](const TranscodeRule& r) {
         // With a bitrate and no crf the mode is inferred as bitrate, and crf is then not raised
         // to the codec default.
         EXPECT_EQ(r.transcode.quality_mode, "bitrate");
         EXPECT_EQ(r.transcode.crf, 0);
       }},
      {"bitrate with crf", R"({"transcode":{"bitrate":"8M","crf":20}})",
       [](const TranscodeRule& r) {
         // A non-zero crf decides the mode, and the bitrate stays in the rule instead of being
         // cleared.
         EXPECT_EQ(r.transcode.quality_mode, "crf");
         EXPECT_EQ(r.transcode.crf, 20);
         EXPECT_EQ(r.transcode.bitrate, "8M");
       }},
      {"copy clears the encoder fields",
       R"({"transcode":{"video_mode":"copy","video_codec":"hevc","crf":18,"hardware":"require",
           "preset":"fast","max_height":720,"bit_depth":10,"bitrate":"1M","hardware_fallback":true,
           "no_capable_worker":"wait","audio_languages":["eng"]}})",
       [](const TranscodeRule& r) {
         // want starts as an empty RuleTranscode, so comparing whole structs shows that the
         // encoder members not set here were cleared. The audio languages survive, as copying
         // concerns the video only.
         RuleTranscode want;
         want.container = "mkv";
         want.video_codec = "hevc";
         want.video_mode = "copy";
         want.audio_languages = {"eng"};
         EXPECT_EQ(r.transcode, want);
       }},
      {"prefer drops the no-capable-worker policy",
       R"({"transcode":{"hardware":"prefer","no_capable_worker":"fallback"}})",
       [](const TranscodeRule& r) { EXPECT_EQ(r.transcode.no_capable_worker, ""); }},
      {"require waits", R"({"transcode":{"hardware":"require"}})",
       [](const TranscodeRule& r) { EXPECT_EQ(r.transcode.no_capable_worker, "wait"); }},
      {"languages", R"({"transcode":{"audio_languages":[" ENG","eng","","fre"]}})",
       [](const TranscodeRule& r) {
         // " ENG" is trimmed and lower-cased first, so "eng" is its duplicate; the empty entry is
         // dropped.
         EXPECT_EQ(r.transcode.audio_languages, (std::vector<std::string>{"eng", "fre"}));
       }},
      {"empty language list clears the untagged flag",
       R"({"transcode":{"audio_languages":[" "],"drop_untagged_audio":true,
           "subtitle_languages":[],"drop_untagged_subtitles":true}})",
       [](const TranscodeRule& r) {
         // The single space trims to nothing, so the audio list counts as empty just like the
         // subtitle list, and both flags are turned off.
         EXPECT_TRUE(r.transcode.audio_languages.empty());
         EXPECT_FALSE(r.transcode.drop_untagged_audio);
         EXPECT_FALSE(r.transcode.drop_untagged_subtitles);
       }},
      {"out_root reads as out_dir", R"({"placement":{"mode":"out_root","out_root":"/out"}})",
       [](const TranscodeRule& r) {
         // The mode is rewritten before members of other modes are cleared, so "/out" is still
         // there.
         EXPECT_EQ(r.placement.mode, "out_dir");
         EXPECT_EQ(r.placement.out_root, "/out");
       }},
      {"in_place drops out_root",
       R"({"placement":{"mode":"in_place","out_root":"/out","preserve_structure":true}})",
       [](const TranscodeRule& r) {
         EXPECT_EQ(r.placement.out_root, "");
         EXPECT_FALSE(r.placement.preserve_structure);
       }},
      {"upper-case mode is kept", R"({"placement":{"mode":"IN_PLACE"}})",
       [](const TranscodeRule& r) { EXPECT_EQ(r.placement.mode, "IN_PLACE"); }},
      {"days only with keep_for_days", R"({"original":{"policy":"delete","keep_days":5}})",
       [](const TranscodeRule& r) { EXPECT_EQ(r.original.keep_days, 0); }},
      {"preview id trimmed", R"({"preview_file_id":"  f1 "})",
       [](const TranscodeRule& r) { EXPECT_EQ(r.preview_file_id, "f1"); }},
  };
  for (const Case& c : cases) {
    // The checks run inside lambdas, so the trace is what ties a failure to its case.
    SCOPED_TRACE(c.name);
    TranscodeRule r = RuleFrom(c.json);
    ApplyRuleDefaults(r);
    c.check(r);
    // Defaults are applied when a rule is saved and again when it is read, so a second pass must
    // leave the rule equal.
    TranscodeRule twice = r;
    ApplyRuleDefaults(twice);
    EXPECT_EQ(twice, r) << "applying the defaults again changed the rule";
  }
}

TEST(RuleTest, Validation) {
  // Pairs of rule JSON and the full message expected, with "" for a valid rule. Defaults run
  // first, which explains some results: "English" is quoted as "english", and a copy rule with crf
  // 99 is valid because crf is cleared. "vp9" with crf 99 gives one message, since the range check
  // needs a known codec. av1 accepts crf 60, as its range ends at 63 and not 51.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {R"({"match":{"containers":["mkv"," "]}})", "match.containers[1] must not be empty"},
      {R"({"match":{"video_codecs":[""]}})", "match.video_codecs[0] must not be empty"},
      {R"({"match":{"glob":"Movies/[a"}})", R"(match.glob "Movies/[a" is not a valid pattern)"},
      {R"({"match":{"include_globs":["ok/**","{a,b"]}})",
       R"(match.include_globs[1] "{a,b" is not a valid pattern)"},
      {R"({"match":{"exclude_globs":["x\\"]}})",
       R"(match.exclude_globs[0] "x\\" is not a valid pattern)"},
      {R"({"match":{"min_bitrate_kbps":-1}})", "match.min_bitrate_kbps must not be negative"},
      {R"({"match":{"min_height":-1,"max_height":-2}})",
       "match.min_height and match.max_height must not be negative"},
      {R"({"match":{"min_height":1080,"max_height":720}})",
       "match.min_height 1080 is greater than match.max_height 720"},
      {R"({"match":{"dynamic_range":"HDR"}})", R"(match.dynamic_range "HDR" must be hdr or sdr)"},
      {R"({"transcode":{"container":"avi"}})",
       R"(transcode.container "avi" is not supported (allowed: mkv, mp4, mov))"},
      {R"({"transcode":{"video_codec":"vp9","crf":99}})",
       R"(transcode.video_codec "vp9" is not supported (allowed: h264, hevc, av1, copy))"},
      {R"({"transcode":{"audio_languages":["English"]}})",
       R"(transcode.audio_languages "english" must be a three-letter language code such as eng)"},
      {R"({"transcode":{"subtitle_languages":["e1g"]}})",
       R"(transcode.subtitle_languages "e1g" must be a three-letter language code such as eng)"},
      {R"({"transcode":{"video_mode":"remux"}})",
       R"(transcode.video_mode "remux" is not supported (allowed: reencode, copy))"},
      {R"({"transcode":{"quality_mode":"cq"}})",
       R"(transcode.quality_mode "cq" is not supported for h264 (allowed: crf, bitrate))"},
      {R"({"transcode":{"crf":52}})", "transcode.crf 52 is out of range for h264 (allowed: 0-51)"},
      {R"({"transcode":{"video_codec":"av1","crf":60}})", ""},
      {R"({"transcode":{"quality_mode":"bitrate"}})",
       "transcode.bitrate is required when quality_mode is bitrate"},
      {R"({"transcode":{"crf":20,"bitrate":"8 M"}})",
       R"(transcode.bitrate "8 M" must look like 4000k or 8M)"},
      {R"({"transcode":{"preset":"placebo"}})",
       R"(transcode.preset "placebo" is not supported for h264 (allowed: ultrafast, superfast, )"
       R"(veryfast, faster, fast, medium, slow, slower, veryslow))"},
      {R"({"transcode":{"bit_depth":10}})",
       "transcode.bit_depth 10 is not supported for h264 (allowed: 8)"},
      {R"({"transcode":{"max_height":900}})",
       "transcode.max_height 900 is not supported (allowed: 0, 2160, 1440, 1080, 720, 480)"},
      {R"({"transcode":{"hardware":"gpu"}})",
       R"(transcode.hardware "gpu" is not supported (allowed: auto, prefer, require, software))"},
      {R"({"transcode":{"hardware":"require","no_capable_worker":"queue"}})",
       R"(transcode.no_capable_worker "queue" is not supported (allowed: wait, fallback))"},
      {R"({"transcode":{"video_mode":"copy","crf":99,"max_height":900}})", ""},
      {R"({"original":{"policy":"archive"}})",
       R"(original.policy "archive" is not supported (allowed: keep_backup, keep_for_days, )"
       R"(delete, leave))"},
      {R"({"original":{"policy":"keep_for_days"}})",
       "original.keep_days must be at least 1 when policy is keep_for_days"},
      {R"({"review":{"sample":{"start_sec":-1,"dur_sec":0}}})",
       "review.sample.start_sec must not be negative; review.sample.dur_sec must be at least 1"},
      {R"({"review":{"hold":true}})", ""},
      {R"({"original":{"min_saving_percent":10},"review":{"min_vmaf":90}})", ""},
      {R"({"original":{"min_saving_percent":100},"review":{"min_vmaf":101}})",
       "original.min_saving_percent must be between 0 and 99; review.min_vmaf must be between 0 "
       "and 100"},
      {R"({"original":{"min_saving_percent":-1},"review":{"min_vmaf":-5}})",
       "original.min_saving_percent must be between 0 and 99; review.min_vmaf must be between 0 "
       "and 100"},
      {R"({"placement":{"mode":"IN_PLACE"}})",
       R"(placement.mode "IN_PLACE" is not supported (allowed: in_place, out_dir))"},
      {R"({"placement":{"mode":"out_dir"}})",
       "placement.out_root is required when mode is out_dir"},
      {R"({"placement":{"mode":"out_dir","out_root":"out"}})",
       R"(placement.out_root "out" must be an absolute path)"},
      {R"({"placement":{"collision_policy":"merge"}})",
       R"(placement.collision_policy "merge" is not supported (allowed: skip, rename, overwrite))"},
  };
  for (const auto& [json, want] : cases) {
    // The text is compared in full, so an unexpected second problem fails the case as well. The
    // JSON is streamed to identify it.
    EXPECT_EQ(Problems(json), want) << json;
  }
}

// The input lists its sections in reverse, and crf before container, yet the message follows the
// order of the checks in ValidateRule: match, transcode, original, placement. Five problems in one
// string also show that the first does not end the run.
TEST(RuleTest, EveryProblemInTableOrder) {
  EXPECT_EQ(
      Problems(R"({"placement":{"collision_policy":"x"},"original":{"policy":"y"},
      "transcode":{"crf":52,"container":"avi"},"match":{"min_bitrate_kbps":-5}})"),
      "match.min_bitrate_kbps must not be negative; "
      R"(transcode.container "avi" is not supported (allowed: mkv, mp4, mov); )"
      "transcode.crf 52 is out of range for h264 (allowed: 0-51); "
      R"(original.policy "y" is not supported (allowed: keep_backup, keep_for_days, )"
      "delete, leave); "
      R"(placement.collision_policy "x" is not supported (allowed: skip, rename, overwrite))");
}

TEST(RuleTest, MarginAndFloorAreKept) {
  TranscodeRule r = RuleFrom(R"({"original":{"min_saving_percent":15},"review":{"min_vmaf":88}})");
  auto text = CanonicalRuleJSON(r);
  ASSERT_TRUE(text) << text.error().Message();
  // keep_days is 0 and left out, so min_saving_percent follows the policy directly.
  EXPECT_NE(text->find(R"("original":{"policy":"keep_backup","min_saving_percent":15})"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("review":{"hold":false,"min_vmaf":88})"), std::string::npos) << *text;
  // Equality holds because r received its defaults inside CanonicalRuleJSON; the text read back
  // has them written out.
  EXPECT_EQ(RuleFrom(*text), r);
}

TEST(RuleTest, CanonicalRefusesAnInvalidRule) {
  TranscodeRule r = RuleFrom(R"({"transcode":{"container":"avi"}})");
  auto text = CanonicalRuleJSON(r);
  ASSERT_FALSE(text);
  ASSERT_NE(AsValidationError(text.error()), nullptr);
  // The message is stored twice, in the payload and as the error's own text, and the two must
  // agree.
  EXPECT_EQ(AsValidationError(text.error())->message, text.error().Message());
}

TEST(RuleTest, DecodeRefusesWrongTypes) {
  // Values are not converted: a quoted "23" is no integer, 2.5 is not rounded, and a lone string
  // is not taken as a list. The last entry is cut-off JSON, which has to come back as an error and
  // not as an exception.
  for (std::string_view json :
       {R"([])", R"({"match":[]})", R"({"transcode":{"crf":"23"}})", R"({"transcode":{"crf":2.5}})",
        R"({"match":{"containers":"mkv"}})", R"({"review":{"sample":1}})", "{"}) {
    EXPECT_FALSE(DecodeRuleText(json)) << json;
  }
  // Unknown keys are ignored and nulls read as zero values.
  auto r = DecodeRuleText(R"({"extra":1,"match":{"glob":null},"transcode":{"crf":null}})");
  ASSERT_TRUE(r);
  // Compared with an untouched TranscodeRule, which shows that decoding alone fills in no
  // defaults.
  EXPECT_EQ(*r, TranscodeRule{});
}

// Goes through the three refusals in the order ParseWorkflowRule can meet them: version,
// unreadable text, failed validation.
TEST(RuleTest, ParseWorkflowRule) {
  store::Workflow w;
  w.name = "Shrink";
  // The text "{}" would decode without trouble, so the refusal can only come from the version.
  w.schema_version = 2;
  w.config_json = "{}";
  auto [rule, st] = ParseWorkflowRule(w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            R"(workflow "Shrink" uses schema_version 2 and needs migration to the transcode rule )"
            "format (schema_version 3) before it can run");

  w.schema_version = 3;
  w.config_json = "not json";
  auto [rule2, st2] = ParseWorkflowRule(w);
  ASSERT_FALSE(st2);
  // Only the prefix is compared, leaving the wording of the decode error after it open.
  EXPECT_TRUE(st2.error().Message().starts_with(R"(workflow "Shrink" has an unreadable rule: )"))
      << st2.error().Message();
  // Defaults are not applied when decoding fails, so the rule is an empty one.
  EXPECT_EQ(rule2, TranscodeRule{});

  // An invalid rule comes back with its defaults and the validation error.
  w.config_json = R"({"transcode":{"container":"avi","video_codec":"hevc"}})";
  auto [rule3, st3] = ParseWorkflowRule(w);
  ASSERT_FALSE(st3);
  EXPECT_NE(AsValidationError(st3.error()), nullptr);
  // A depth of 10 is the hevc default, so the defaults were filled in and the rule was returned
  // although its container was refused.
  EXPECT_EQ(rule3.transcode.bit_depth, 10);
}

}  // namespace
}  // namespace salverin::api::rules
