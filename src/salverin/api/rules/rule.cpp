/*
 * Holds the fixed vocabularies of a transcode rule and turns rule JSON into a checked
 * TranscodeRule and back. Text goes through DecodeRuleText, which checks types only, then
 * ApplyRuleDefaults, which fills and clears members, then ValidateRule, which gathers the problems
 * it finds into one ValidationError. The defaults have to come before validation, because an unset
 * container or policy would otherwise be refused. ParseWorkflowRule runs that chain for a stored
 * workflow, and CanonicalRuleJSON runs its last two steps before writing compact JSON in a fixed
 * key order. The vocabulary tables are the shared state: defaults, checks and the "allowed" lists
 * in messages read the same rows.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/workflows_repo.h"

namespace salverin::api::rules {

// The vocabularies. Built once at start-up and only read afterwards.

const std::vector<Option>& Containers() {
  // A function-local static is built on the first call and is not rebuilt, so the reference handed
  // out stays good for later callers. Row order shows: Allowed() prints the ids in this order,
  // here "mkv, mp4, mov".
  static const std::vector<Option> k = {
      {"mkv", "Matroska (.mkv)"}, {"mp4", "MPEG-4 (.mp4)"}, {"mov", "QuickTime (.mov)"}};
  return k;
}

const std::vector<Option>& VideoModes() {
  static const std::vector<Option> k = {{"reencode", "Re-encode"}, {"copy", "Copy"}};
  return k;
}

const std::vector<Option>& QualityModes() {
  // ValidateRule does not read this table for quality_mode; it uses the quality_modes list of the
  // codec's row. A new mode therefore has to be added to the rows in VideoCodecs() as well.
  static const std::vector<Option> k = {{"crf", "CRF (quality target)"},
                                        {"bitrate", "Bitrate (size target)"}};
  return k;
}

const std::vector<Option>& HardwarePolicies() {
  static const std::vector<Option> k = {
      {"auto", "No preference — use the worker's software/hardware setting"},
      {"prefer",
       "Prefer hardware — use a hardware encoder when available, otherwise fall back to "
       "software"},
      {"require", "Require hardware — only run on a worker with a matching hardware encoder"},
      {"software",
       "Require software — always use the software encoder, even on a worker with hardware "
       "switched on"}};
  return k;
}

const std::vector<Option>& NoCapableWorkerPolicies() {
  // Consulted only when hardware is "require"; for the other policies ApplyRuleDefaults clears
  // no_capable_worker.
  static const std::vector<Option> k = {
      {"wait", "Wait — hold the run until a capable worker is free"},
      {"fallback", "Fall back — run in software if no capable worker is free"}};
  return k;
}

const std::vector<Option>& OriginalPolicies() {
  // The ids are what rules store and what the code compares, while the labels are display text.
  // "keep_for_days" is the one id that uses keep_days.
  static const std::vector<Option> k = {{"keep_backup", "Keep original as .bak"},
                                        {"keep_for_days", "Keep original as .bak for N days"},
                                        {"delete", "Delete original"},
                                        {"leave", "Leave original untouched"}};
  return k;
}

const std::vector<Option>& CollisionPolicies() {
  static const std::vector<Option> k = {{"skip", "Skip when the destination exists"},
                                        {"rename", "Rename with a numeric suffix"},
                                        {"overwrite", "Overwrite the destination"}};
  return k;
}

const std::vector<Option>& PlacementModes() {
  // ApplyRuleDefaults also takes "out_root" as a mode and rewrites it to "out_dir" before
  // validation, so that spelling needs no row here.
  static const std::vector<Option> k = {{"in_place", "Next to the original"},
                                        {"out_dir", "Under an output directory"}};
  return k;
}

const std::vector<VideoCodec>& VideoCodecs() {
  // One list shared by the encoding rows. Each row takes its own copy of the vector, and the views
  // point at string literals, which live as long as the program.
  static const std::vector<std::string_view> presets = {"ultrafast", "superfast", "veryfast",
                                                        "faster",    "fast",      "medium",
                                                        "slow",      "slower",    "veryslow"};
  // After id and label a row gives the quality modes, the inclusive CRF range, the default CRF,
  // the presets, the bit depths and the default bit depth. A default has to lie within its own
  // row's range or list, or a rule that leaves the member out would fail validation. The "copy"
  // row has no range and empty lists.
  static const std::vector<VideoCodec> k = {
      {"h264",
       "H.264",
       {"crf", "bitrate"},
       std::pair<int64_t, int64_t>{0, 51},
       23,
       presets,
       {8},
       8},
      {"hevc",
       "H.265 / HEVC",
       {"crf", "bitrate"},
       std::pair<int64_t, int64_t>{0, 51},
       28,
       presets,
       {8, 10},
       10},
      {"av1",
       "AV1",
       {"crf", "bitrate"},
       std::pair<int64_t, int64_t>{0, 63},
       30,
       presets,
       {8, 10},
       10},
      {"copy", "Copy stream", {}, std::nullopt, 0, {}, {}, 0},
  };
  return k;
}

const std::vector<int64_t>& MaxHeights() {
  // The leading 0 is what a rule without a height limit holds, so it has to stay in the list or
  // such rules would be refused.
  static const std::vector<int64_t> k = {0, 2160, 1440, 1080, 720, 480};
  return k;
}

// Compares ids exactly, case included, and returns a pointer into the static table, so the caller
// must not free it. An unknown id gives null, which both ApplyRuleDefaults and ValidateRule test
// before using the row.
const VideoCodec* FindVideoCodec(std::string_view id) {
  for (const VideoCodec& c : VideoCodecs()) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// nlohmann finds this overload by argument-dependent lookup. ordered_json keeps insertion order,
// so the order of the assignments is the key order in the output. Members are written even when
// empty.
void to_json(nlohmann::ordered_json& j, const WorkflowDefaults& d) {
  j = nlohmann::ordered_json::object();
  j["container"] = d.container;
  j["video_codec"] = d.video_codec;
  j["video_mode"] = d.video_mode;
  j["quality_mode"] = d.quality_mode;
  j["crf"] = d.crf;
  j["preset"] = d.preset;
  j["hardware"] = d.hardware;
  j["no_capable_worker"] = d.no_capable_worker;
  j["original_policy"] = d.original_policy;
  j["collision_policy"] = d.collision_policy;
  j["placement_mode"] = d.placement_mode;
  j["skip_target_codec"] = d.skip_target_codec;
}

base::Error MakeValidationError(std::string message) {
  // The message is needed twice, as the error's text and inside the payload, so it is copied
  // before either string is moved.
  std::string text = message;
  return base::Error::WithPayload(std::move(text), ValidationError{std::move(message)});
}

// Tells a refused rule from other failures. ValidateRule and ParseWorkflowRule return errors with
// this payload, while DecodeRule and DecodeRuleText return plain ones.
const ValidationError* AsValidationError(const base::Error& err) {
  return base::As<ValidationError>(err);
}

// Copies the encoding members into the form the encode module takes. hardware, no_capable_worker
// and hardware_fallback are not carried over, so a caller that needs them must read them from the
// rule itself.
encode::TranscodeSpec RuleTranscode::Spec() const {
  encode::TranscodeSpec s;
  s.container = container;
  s.video_codec = video_codec;
  s.video_mode = video_mode;
  s.quality_mode = quality_mode;
  // The rule holds its numbers as int64_t and the spec as int. The cast does no checking, so the
  // value has to fit already.
  s.crf = static_cast<int>(crf);
  s.bitrate = bitrate;
  s.preset = preset;
  s.max_height = static_cast<int>(max_height);
  s.bit_depth = static_cast<int>(bit_depth);
  s.audio_languages = audio_languages;
  s.drop_untagged_audio = drop_untagged_audio;
  s.no_downmix = no_downmix;
  s.subtitle_languages = subtitle_languages;
  s.drop_untagged_subtitles = drop_untagged_subtitles;
  return s;
}

// JSON form.

namespace {

using OJ = nlohmann::ordered_json;

// omit_empty is false for members that appear even when empty. Leaving a member out loses nothing,
// because ReadText keeps the empty string for a missing key, so a rule reads back equal.
void PutText(OJ& j, const char* key, const std::string& v, bool omit_empty) {
  if (!omit_empty || !v.empty()) j[key] = v;
}
// With omit_empty set, 0 counts as "not given". A min_height of 0 leaves no key, and ReadInt gives
// 0 again on the way back.
void PutInt(OJ& j, const char* key, int64_t v, bool omit_empty) {
  if (!omit_empty || v != 0) j[key] = v;
}
void PutBool(OJ& j, const char* key, bool v, bool omit_empty) {
  if (!omit_empty || v) j[key] = v;
}
// There is no flag here: an empty list is left out in every case, so a missing list and [] end up
// as the same rule.
void PutList(OJ& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Readers of one member: a missing or null member leaves the zero value; a member of another type
// is an error naming its path.
base::Status ReadText(const nlohmann::json& j, const char* key, std::string_view path,
                      std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errorf("{}.{} must be a string", path, key);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadInt(const nlohmann::json& j, const char* key, std::string_view path,
                     int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  // is_number_integer() is true for signed and unsigned values but false for floats, so 2.5 and
  // also 23.0 fall through to the error below.
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as uint64_t. Without this test 9223372036854775808,
    // one above INT64_MAX, would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
      return base::Errorf("{}.{} is out of range", path, key);
    }
    out = it->get<int64_t>();
    return base::Ok();
  }
  return base::Errorf("{}.{} must be an integer", path, key);
}

base::Status ReadBool(const nlohmann::json& j, const char* key, std::string_view path, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Errorf("{}.{} must be true or false", path, key);
  out = it->get<bool>();
  return base::Ok();
}

base::Status ReadList(const nlohmann::json& j, const char* key, std::string_view path,
                      std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Errorf("{}.{} must be a list of strings", path, key);
  // The list replaces what out held. If a later element is not a string, out is left partly
  // filled; the callers here return the error and drop the whole result.
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_string()) return base::Errorf("{}.{} must be a list of strings", path, key);
    out.push_back(e.get<std::string>());
  }
  return base::Ok();
}

// The object under key, or null when missing or null; an error when it is not an object.
base::Result<const nlohmann::json*> ReadObject(const nlohmann::json& j, const char* key,
                                               std::string_view path) {
  auto it = j.find(key);
  // Success with a null pointer means the section is absent, which is not a failure. Callers
  // therefore test twice: first the Result for an error, then the pointer for a section to read.
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    // An empty path stands for the top level, so the message reads "match must be an object",
    // while a nested one reads "review.sample must be an object".
    if (path.empty()) return base::Errorf("{} must be an object", key);
    return base::Errorf("{}.{} must be an object", path, key);
  }
  // The pointer leads into j, so j has to outlive its use.
  return &*it;
}

// Returns from the enclosing function at the first failed read. It works in functions with
// different Result types because the bare error is returned and converted there. The do/while
// makes it a single statement, so it can be followed by a semicolon anywhere a statement fits.
#define RULES_TRY(expr)            \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return st_.error();          \
    }                              \
  } while (0)

}  // namespace

// The order of the calls is the key order of the canonical text, so moving a line changes the
// output for existing rules. skip_target_codec is the one member written even at its zero value;
// an empty match gives {"skip_target_codec":false}.
void to_json(OJ& j, const RuleMatch& m) {
  j = OJ::object();
  PutText(j, "library_id", m.library_id, true);
  PutList(j, "containers", m.containers);
  PutList(j, "video_codecs", m.video_codecs);
  PutText(j, "glob", m.glob, true);
  PutBool(j, "skip_target_codec", m.skip_target_codec, false);
  PutInt(j, "min_bitrate_kbps", m.min_bitrate_kbps, true);
  PutInt(j, "min_height", m.min_height, true);
  PutInt(j, "max_height", m.max_height, true);
  PutText(j, "dynamic_range", m.dynamic_range, true);
  PutList(j, "include_globs", m.include_globs);
  PutList(j, "exclude_globs", m.exclude_globs);
}

// Writes the five sections even when they hold little, in a fixed order, and preview_file_id last
// if it is set. A member added here also needs a line in DecodeRule, or it is lost when the text
// is read back.
void to_json(OJ& j, const TranscodeRule& r) {
  j = OJ::object();
  j["match"] = r.match;
  OJ t = OJ::object();
  const RuleTranscode& x = r.transcode;
  // The first five members and hardware are written even when empty. A rule that copies video
  // therefore shows "quality_mode":"", "crf":0 and "hardware":"", since ApplyRuleDefaults clears
  // them.
  PutText(t, "container", x.container, false);
  PutText(t, "video_codec", x.video_codec, false);
  PutText(t, "video_mode", x.video_mode, false);
  PutText(t, "quality_mode", x.quality_mode, false);
  PutInt(t, "crf", x.crf, false);
  PutText(t, "bitrate", x.bitrate, true);
  PutText(t, "preset", x.preset, true);
  PutInt(t, "max_height", x.max_height, true);
  PutInt(t, "bit_depth", x.bit_depth, true);
  PutText(t, "hardware", x.hardware, false);
  PutText(t, "no_capable_worker", x.no_capable_worker, true);
  PutBool(t, "hardware_fallback", x.hardware_fallback, true);
  PutList(t, "audio_languages", x.audio_languages);
  PutBool(t, "drop_untagged_audio", x.drop_untagged_audio, true);
  PutBool(t, "no_downmix", x.no_downmix, true);
  PutList(t, "subtitle_languages", x.subtitle_languages);
  PutBool(t, "drop_untagged_subtitles", x.drop_untagged_subtitles, true);
  j["transcode"] = std::move(t);
  OJ o = OJ::object();
  PutText(o, "policy", r.original.policy, false);
  PutInt(o, "keep_days", r.original.keep_days, true);
  PutInt(o, "min_saving_percent", r.original.min_saving_percent, true);
  j["original"] = std::move(o);
  OJ rv = OJ::object();
  rv["hold"] = r.review.hold;
  // An absent sample is different from one that starts at 0, so the key depends on the optional
  // and not on the numbers; once present, both numbers are written.
  if (r.review.sample) {
    rv["sample"] =
        OJ{{"start_sec", r.review.sample->start_sec}, {"dur_sec", r.review.sample->dur_sec}};
  }
  PutInt(rv, "min_vmaf", r.review.min_vmaf, true);
  j["review"] = std::move(rv);
  OJ p = OJ::object();
  PutText(p, "mode", r.placement.mode, false);
  PutText(p, "out_root", r.placement.out_root, true);
  PutBool(p, "preserve_structure", r.placement.preserve_structure, true);
  PutText(p, "collision_policy", r.placement.collision_policy, false);
  j["placement"] = std::move(p);
  PutText(j, "preview_file_id", r.preview_file_id, true);
}

// Checks for an object itself because it can be called on its own, not only through DecodeRule,
// which has already checked. It stops at the first member of a wrong type, unlike ValidateMatch,
// which goes on and reports further problems.
base::Result<RuleMatch> DecodeMatch(const nlohmann::json& j) {
  RuleMatch m;
  if (!j.is_object()) return base::Error("match must be an object");
  const std::string_view p = "match";
  RULES_TRY(ReadText(j, "library_id", p, m.library_id));
  RULES_TRY(ReadList(j, "containers", p, m.containers));
  RULES_TRY(ReadList(j, "video_codecs", p, m.video_codecs));
  RULES_TRY(ReadText(j, "glob", p, m.glob));
  RULES_TRY(ReadBool(j, "skip_target_codec", p, m.skip_target_codec));
  RULES_TRY(ReadInt(j, "min_bitrate_kbps", p, m.min_bitrate_kbps));
  RULES_TRY(ReadInt(j, "min_height", p, m.min_height));
  RULES_TRY(ReadInt(j, "max_height", p, m.max_height));
  RULES_TRY(ReadText(j, "dynamic_range", p, m.dynamic_range));
  RULES_TRY(ReadList(j, "include_globs", p, m.include_globs));
  RULES_TRY(ReadList(j, "exclude_globs", p, m.exclude_globs));
  return m;
}

// Checks shape and types only: an unknown codec id or a negative height passes here and is left to
// ValidateRule. Missing sections keep what a new TranscodeRule holds, keys that are not asked for
// are ignored, and no defaults are filled in.
base::Result<TranscodeRule> DecodeRule(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error("a rule must be a JSON object");
  TranscodeRule r;
  auto match = ReadObject(j, "match", "");
  if (!match) return match.error();
  if (*match) {
    auto m = DecodeMatch(**match);
    if (!m) return m.error();
    r.match = std::move(*m);
  }
  auto t = ReadObject(j, "transcode", "");
  if (!t) return t.error();
  if (*t) {
    const nlohmann::json& x = **t;
    RuleTranscode& y = r.transcode;
    const std::string_view p = "transcode";
    RULES_TRY(ReadText(x, "container", p, y.container));
    RULES_TRY(ReadText(x, "video_codec", p, y.video_codec));
    RULES_TRY(ReadText(x, "video_mode", p, y.video_mode));
    RULES_TRY(ReadText(x, "quality_mode", p, y.quality_mode));
    RULES_TRY(ReadInt(x, "crf", p, y.crf));
    RULES_TRY(ReadText(x, "bitrate", p, y.bitrate));
    RULES_TRY(ReadText(x, "preset", p, y.preset));
    RULES_TRY(ReadInt(x, "max_height", p, y.max_height));
    RULES_TRY(ReadInt(x, "bit_depth", p, y.bit_depth));
    RULES_TRY(ReadText(x, "hardware", p, y.hardware));
    RULES_TRY(ReadText(x, "no_capable_worker", p, y.no_capable_worker));
    RULES_TRY(ReadBool(x, "hardware_fallback", p, y.hardware_fallback));
    RULES_TRY(ReadList(x, "audio_languages", p, y.audio_languages));
    RULES_TRY(ReadBool(x, "drop_untagged_audio", p, y.drop_untagged_audio));
    RULES_TRY(ReadBool(x, "no_downmix", p, y.no_downmix));
    RULES_TRY(ReadList(x, "subtitle_languages", p, y.subtitle_languages));
    RULES_TRY(ReadBool(x, "drop_untagged_subtitles", p, y.drop_untagged_subtitles));
  }
  auto o = ReadObject(j, "original", "");
  if (!o) return o.error();
  if (*o) {
    RULES_TRY(ReadText(**o, "policy", "original", r.original.policy));
    RULES_TRY(ReadInt(**o, "keep_days", "original", r.original.keep_days));
    RULES_TRY(ReadInt(**o, "min_saving_percent", "original", r.original.min_saving_percent));
  }
  auto rv = ReadObject(j, "review", "");
  if (!rv) return rv.error();
  if (*rv) {
    RULES_TRY(ReadBool(**rv, "hold", "review", r.review.hold));
    RULES_TRY(ReadInt(**rv, "min_vmaf", "review", r.review.min_vmaf));
    auto s = ReadObject(**rv, "sample", "review");
    if (!s) return s.error();
    // Any object here, even an empty one, makes the optional present, so ValidateRule will check
    // its start and length. A missing or null sample leaves it unset.
    if (*s) {
      RuleSample sample;
      RULES_TRY(ReadInt(**s, "start_sec", "review.sample", sample.start_sec));
      RULES_TRY(ReadInt(**s, "dur_sec", "review.sample", sample.dur_sec));
      r.review.sample = sample;
    }
  }
  auto pl = ReadObject(j, "placement", "");
  if (!pl) return pl.error();
  if (*pl) {
    RULES_TRY(ReadText(**pl, "mode", "placement", r.placement.mode));
    RULES_TRY(ReadText(**pl, "out_root", "placement", r.placement.out_root));
    RULES_TRY(ReadBool(**pl, "preserve_structure", "placement", r.placement.preserve_structure));
    RULES_TRY(ReadText(**pl, "collision_policy", "placement", r.placement.collision_policy));
  }
  RULES_TRY(ReadText(j, "preview_file_id", "", r.preview_file_id));
  return r;
}

base::Result<TranscodeRule> DecodeRuleText(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which has to be
  // tested before the value is used. The rule is built from copies of the strings, so it does not
  // depend on j after the return.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error("the rule is not valid JSON");
  return DecodeRule(j);
}

// Defaults.

std::vector<std::string> NormalizedLanguages(const std::vector<std::string>& list) {
  // Trims and lower-cases before looking for duplicates, so spellings that differ only in case or
  // outer spaces merge. The first occurrence keeps its place: " ENG", "eng", "", "fre" becomes
  // "eng", "fre".
  std::vector<std::string> out;
  for (const std::string& e : list) {
    std::string v = base::text::ToLower(base::text::TrimSpace(e));
    if (v.empty()) continue;
    if (std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Fills empty members, clears those the chosen modes do not use, and normalises the lists. Values
// it does not know are kept as they are, so ValidateRule can quote them. A second run must change
// nothing, because a rule that was saved with its defaults passes through here again when it is
// read.
void ApplyRuleDefaults(TranscodeRule& rule) {
  RuleTranscode& t = rule.transcode;
  if (t.container.empty()) t.container = "mkv";
  if (t.video_codec.empty()) t.video_codec = "h264";
  if (t.video_mode.empty()) t.video_mode = "reencode";
  t.audio_languages = NormalizedLanguages(t.audio_languages);
  // Has to follow the normalisation: a list such as [" "] is only seen to be empty after trimming.
  // Without a language list the flag is turned off.
  if (t.audio_languages.empty()) t.drop_untagged_audio = false;
  t.subtitle_languages = NormalizedLanguages(t.subtitle_languages);
  if (t.subtitle_languages.empty()) t.drop_untagged_subtitles = false;
  rule.preview_file_id = std::string(base::text::TrimSpace(rule.preview_file_id));

  // A copied stream is not encoded, so leftover encoder settings are wiped rather than checked. A
  // copy rule with crf 99 and max_height 900 is therefore accepted, and copy rules that differ
  // only in such leftovers get the same canonical text.
  if (t.CopiesVideo()) {
    t.quality_mode.clear();
    t.crf = 0;
    t.bitrate.clear();
    t.preset.clear();
    t.max_height = 0;
    t.bit_depth = 0;
    t.hardware.clear();
    t.no_capable_worker.clear();
    t.hardware_fallback = false;
  } else {
    if (t.quality_mode.empty()) {
      // An explicit mode is kept. Otherwise a bitrate alone selects "bitrate", while any non-zero
      // crf wins: "8M" with no crf gives bitrate, "8M" with crf 20 gives crf, and neither gives
      // crf.
      t.quality_mode = (!t.bitrate.empty() && t.crf == 0) ? "bitrate" : "crf";
    }
    // For an unknown codec there is no row to take defaults from, so crf, preset and bit_depth
    // stay as given and ValidateRule reports the codec.
    if (const VideoCodec* row = FindVideoCodec(t.video_codec)) {
      // Zero counts as unset, so an explicit crf of 0 is replaced too: av1 ends at 30, h264 at 23.
      // In bitrate mode it stays 0.
      if (t.quality_mode == "crf" && t.crf == 0 && row->crf_range) t.crf = row->default_crf;
      if (t.preset.empty() && !row->presets.empty()) t.preset = "slow";
      if (t.bit_depth == 0) t.bit_depth = row->default_bit_depth;
    }
    if (t.hardware.empty()) t.hardware = "auto";
    // Waiting or falling back only matters when hardware is required, so "prefer" with "fallback"
    // loses the policy, while a bare "require" gets "wait".
    if (t.hardware != "require") {
      t.no_capable_worker.clear();
    } else if (t.no_capable_worker.empty()) {
      t.no_capable_worker = "wait";
    }
  }

  if (rule.original.policy.empty()) rule.original.policy = "keep_backup";
  // A stale number is dropped, so "delete" with keep_days 5 ends with 0. For keep_for_days the
  // value is left alone, and a missing one is refused later.
  if (rule.original.policy != "keep_for_days") rule.original.keep_days = 0;

  RulePlacement& p = rule.placement;
  if (p.mode.empty()) {
    p.mode = "in_place";
  } else if (p.mode == "out_root") {
    // This rewrite must come before the out_dir test below; otherwise the output directory given
    // with "out_root" would be cleared.
    p.mode = "out_dir";
  }
  if (p.collision_policy.empty()) p.collision_policy = "skip";
  if (p.mode != "out_dir") {
    p.out_root.clear();
    p.preserve_structure = false;
  }
}

// Validation.

namespace {

// Both arguments must deduce the same T, which is why callers wrap a std::string in a
// std::string_view when the list holds views.
template <typename T>
bool Has(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool HasOption(const std::vector<Option>& table, std::string_view id) {
  for (const Option& o : table) {
    if (o.id == id) return true;
  }
  return false;
}

// Joins the ids, not the labels, for the "(allowed: ...)" part of a message.
std::string Allowed(const std::vector<Option>& table) {
  std::string out;
  for (const Option& o : table) {
    if (!out.empty()) out += ", ";
    out += o.id;
  }
  return out;
}

std::string JoinViews(const std::vector<std::string_view>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// The codec table has its own row type, so Allowed() cannot take it. "copy" is a row like the
// others and is listed too.
std::string AllowedCodecs() {
  std::vector<std::string_view> ids;
  for (const VideoCodec& c : VideoCodecs()) ids.push_back(c.id);
  return JoinViews(ids);
}

// Checks the form only, so any three lower-case letters pass. Upper case fails, which relies on
// ApplyRuleDefaults having lower-cased the list.
bool IsLanguageCode(std::string_view s) {
  if (s.size() != 3) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

bool IsBitrate(std::string_view s) {
  // Takes digits and then at most one suffix letter: "500", "4000k" and "8M" pass, while "8 M",
  // "8MB", "1.5M" and "M" do not.
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return false;
  std::string_view rest = s.substr(digits);
  return rest.empty() || rest == "k" || rest == "K" || rest == "m" || rest == "M";
}

}  // namespace

std::string JoinInts(const std::vector<int64_t>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// Hands each problem to report and carries on, so one call can give several. Zero numbers and
// empty strings mean the criterion is not set and pass. Match values are not normalised by
// ApplyRuleDefaults, so they are judged as written.
void ValidateMatch(const std::function<void(std::string)>& report, const RuleMatch& m) {
  for (size_t i = 0; i < m.containers.size(); ++i) {
    if (base::text::TrimSpace(m.containers[i]).empty()) {
      report(fmt::format("match.containers[{}] must not be empty", i));
    }
  }
  for (size_t i = 0; i < m.video_codecs.size(); ++i) {
    if (base::text::TrimSpace(m.video_codecs[i]).empty()) {
      report(fmt::format("match.video_codecs[{}] must not be empty", i));
    }
  }
  // An empty glob means none was given, so it is skipped here; entries of the two glob lists go to
  // ValidGlob without that exception.
  if (!m.glob.empty() && !ValidGlob(m.glob)) {
    report(fmt::format("match.glob {} is not a valid pattern", base::Quote(m.glob)));
  }
  for (size_t i = 0; i < m.include_globs.size(); ++i) {
    if (!ValidGlob(m.include_globs[i])) {
      report(fmt::format("match.include_globs[{}] {} is not a valid pattern", i,
                         base::Quote(m.include_globs[i])));
    }
  }
  for (size_t i = 0; i < m.exclude_globs.size(); ++i) {
    if (!ValidGlob(m.exclude_globs[i])) {
      report(fmt::format("match.exclude_globs[{}] {} is not a valid pattern", i,
                         base::Quote(m.exclude_globs[i])));
    }
  }
  if (m.min_bitrate_kbps < 0) report("match.min_bitrate_kbps must not be negative");
  if (m.min_height < 0 || m.max_height < 0) {
    report("match.min_height and match.max_height must not be negative");
  }
  // Both limits have to be set, since 0 means no limit. Negative values are thus not reported a
  // second time here, and equal limits such as 1080 and 1080 are allowed.
  if (m.min_height > 0 && m.max_height > 0 && m.max_height < m.min_height) {
    report(fmt::format("match.min_height {} is greater than match.max_height {}", m.min_height,
                       m.max_height));
  }
  if (!m.dynamic_range.empty() && m.dynamic_range != "hdr" && m.dynamic_range != "sdr") {
    report(fmt::format("match.dynamic_range {} must be hdr or sdr", base::Quote(m.dynamic_range)));
  }
}

// Expects a rule that has been through ApplyRuleDefaults. Problems are collected instead of
// stopping at the first, and the order of the checks is the order of the message, so moving a
// check changes the text callers see.
base::Status ValidateRule(const TranscodeRule& rule) {
  std::vector<std::string> problems;
  auto report = [&](std::string p) { problems.push_back(std::move(p)); };
  ValidateMatch(report, rule.match);

  const RuleTranscode& t = rule.transcode;
  if (!HasOption(Containers(), t.container)) {
    report(fmt::format("transcode.container {} is not supported (allowed: {})",
                       base::Quote(t.container), Allowed(Containers())));
  }
  const VideoCodec* row = FindVideoCodec(t.video_codec);
  if (row == nullptr) {
    report(fmt::format("transcode.video_codec {} is not supported (allowed: {})",
                       base::Quote(t.video_codec), AllowedCodecs()));
  }
  for (const std::string& l : t.audio_languages) {
    if (!IsLanguageCode(l)) {
      report(fmt::format(
          "transcode.audio_languages {} must be a three-letter language code such as eng",
          base::Quote(l)));
    }
  }
  for (const std::string& l : t.subtitle_languages) {
    if (!IsLanguageCode(l)) {
      report(fmt::format(
          "transcode.subtitle_languages {} must be a three-letter language code such as eng",
          base::Quote(l)));
    }
  }
  if (!HasOption(VideoModes(), t.video_mode)) {
    report(fmt::format("transcode.video_mode {} is not supported (allowed: {})",
                       base::Quote(t.video_mode), Allowed(VideoModes())));
  }
  // These limits depend on the codec's row, so an unknown codec gives only its own message: "vp9"
  // with crf 99 is reported once. The height and hardware checks sit inside as well, because a
  // copied stream has had those members cleared.
  if (row != nullptr && !t.CopiesVideo()) {
    const std::string codec(row->id);
    if (!Has(row->quality_modes, std::string_view(t.quality_mode))) {
      report(fmt::format("transcode.quality_mode {} is not supported for {} (allowed: {})",
                         base::Quote(t.quality_mode), codec, JoinViews(row->quality_modes)));
    }
    // Both ends of the range are allowed, so h264 takes 51 and refuses 52. Codecs without a range
    // skip the comparison.
    if (t.quality_mode == "crf" && row->crf_range &&
        (t.crf < row->crf_range->first || t.crf > row->crf_range->second)) {
      report(fmt::format("transcode.crf {} is out of range for {} (allowed: {}-{})", t.crf, codec,
                         row->crf_range->first, row->crf_range->second));
    } else if (t.quality_mode == "bitrate" && t.bitrate.empty()) {
      report("transcode.bitrate is required when quality_mode is bitrate");
    }
    // The form is checked in crf mode too, because a bitrate given alongside a crf is kept in the
    // rule.
    if (!t.bitrate.empty() && !IsBitrate(t.bitrate)) {
      report(
          fmt::format("transcode.bitrate {} must look like 4000k or 8M", base::Quote(t.bitrate)));
    }
    if (!t.preset.empty() && !row->presets.empty() &&
        !Has(row->presets, std::string_view(t.preset))) {
      report(fmt::format("transcode.preset {} is not supported for {} (allowed: {})",
                         base::Quote(t.preset), codec, JoinViews(row->presets)));
    }
    if (t.bit_depth != 0 && !row->bit_depths.empty() && !Has(row->bit_depths, t.bit_depth)) {
      report(fmt::format("transcode.bit_depth {} is not supported for {} (allowed: {})",
                         t.bit_depth, codec, JoinInts(row->bit_depths)));
    }
    if (!Has(MaxHeights(), t.max_height)) {
      report(fmt::format("transcode.max_height {} is not supported (allowed: {})", t.max_height,
                         JoinInts(MaxHeights())));
    }
    if (!HasOption(HardwarePolicies(), t.hardware)) {
      report(fmt::format("transcode.hardware {} is not supported (allowed: {})",
                         base::Quote(t.hardware), Allowed(HardwarePolicies())));
    }
    if (t.hardware == "require" && !t.no_capable_worker.empty() &&
        !HasOption(NoCapableWorkerPolicies(), t.no_capable_worker)) {
      report(fmt::format("transcode.no_capable_worker {} is not supported (allowed: {})",
                         base::Quote(t.no_capable_worker), Allowed(NoCapableWorkerPolicies())));
    }
  }

  if (!HasOption(OriginalPolicies(), rule.original.policy)) {
    report(fmt::format("original.policy {} is not supported (allowed: {})",
                       base::Quote(rule.original.policy), Allowed(OriginalPolicies())));
  }
  // ApplyRuleDefaults leaves keep_days alone for this policy, so a missing value arrives as 0 and
  // is caught here, as is a negative one.
  if (rule.original.policy == "keep_for_days" && rule.original.keep_days < 1) {
    report("original.keep_days must be at least 1 when policy is keep_for_days");
  }
  if (rule.original.min_saving_percent < 0 || rule.original.min_saving_percent > 99) {
    report("original.min_saving_percent must be between 0 and 99");
  }
  if (rule.review.min_vmaf < 0 || rule.review.min_vmaf > 100) {
    report("review.min_vmaf must be between 0 and 100");
  }
  if (rule.review.sample) {
    if (rule.review.sample->start_sec < 0) report("review.sample.start_sec must not be negative");
    if (rule.review.sample->dur_sec < 1) report("review.sample.dur_sec must be at least 1");
  }
  const RulePlacement& p = rule.placement;
  if (!HasOption(PlacementModes(), p.mode)) {
    report(fmt::format("placement.mode {} is not supported (allowed: {})", base::Quote(p.mode),
                       Allowed(PlacementModes())));
  }
  if (p.mode == "out_dir" && p.out_root.empty()) {
    report("placement.out_root is required when mode is out_dir");
  }
  // The emptiness test keeps a missing directory from being reported twice, once as required and
  // once as not absolute.
  if (p.mode == "out_dir" && !p.out_root.empty() && p.out_root[0] != '/') {
    report(fmt::format("placement.out_root {} must be an absolute path", base::Quote(p.out_root)));
  }
  if (!HasOption(CollisionPolicies(), p.collision_policy)) {
    report(fmt::format("placement.collision_policy {} is not supported (allowed: {})",
                       base::Quote(p.collision_policy), Allowed(CollisionPolicies())));
  }

  if (problems.empty()) return base::Ok();
  // The problems become one line joined by "; ", which serves as both the error text and the
  // payload's message.
  return MakeValidationError(fmt::format("{}", fmt::join(problems, "; ")));
}

// Returns a pair rather than a Result because a rule that fails validation is still handed back,
// with its defaults, beside the error. For a wrong version or unreadable text the rule is an empty
// one without defaults. Callers have to look at the status before relying on the rule.
std::pair<TranscodeRule, base::Status> ParseWorkflowRule(const store::Workflow& w) {
  // Only the exact version is accepted, newer ones included in the refusal, and this is settled
  // before the text is parsed, so an outdated rule is not misread as the present format.
  if (w.schema_version != kRuleSchemaVersion) {
    return {TranscodeRule{},
            MakeValidationError(fmt::format(
                "workflow {} uses schema_version {} and needs migration to the transcode rule "
                "format (schema_version {}) before it can run",
                base::Quote(w.name), w.schema_version, kRuleSchemaVersion))};
  }
  auto rule = DecodeRuleText(w.config_json);
  if (!rule) {
    return {TranscodeRule{},
            MakeValidationError(fmt::format("workflow {} has an unreadable rule: {}",
                                            base::Quote(w.name), rule.error().Message()))};
  }
  ApplyRuleDefaults(*rule);
  // Validation has to finish before the rule is moved into the pair below.
  base::Status st = ValidateRule(*rule);
  return {std::move(*rule), std::move(st)};
}

// Changes the caller's rule in place by filling its defaults, and does so even when validation
// then fails. Rules that are equal after their defaults give the same text, whatever the key order
// they were read from.
base::Result<std::string> CanonicalRuleJSON(TranscodeRule& rule) {
  ApplyRuleDefaults(rule);
  if (auto st = ValidateRule(rule); !st) return st.error();
  try {
    OJ j = rule;
    // An indent of -1 gives compact text, and false leaves UTF-8 characters unescaped. The strict
    // handler throws on invalid UTF-8 instead of replacing it, which the catch turns into an
    // error.
    return j.dump(-1, ' ', false, OJ::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return base::Wrap(base::Error(e.what()), "marshal transcode rule");
  }
}

}  // namespace salverin::api::rules
