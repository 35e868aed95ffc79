// Transcode rules: the coordinator's own rules that select library files and say how each is
// converted. This header holds the rule record and its JSON form, the closed vocabularies of its
// values (read both by validation and by the rule editor's choices), the defaults that fill what a
// rule leaves out, the validation every stored, previewed or queued rule passes, the mismatch
// reasons that say why a file does not qualify and the output paths of a converted file.
//
// Everything here works on values and reads only fixed tables built when the process starts, so
// any number of tasks may call it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/encode/encode.h"
#include "media/probe/probe.h"

namespace salverin::api::store {
struct File;
struct Workflow;
}  // namespace salverin::api::store

namespace salverin::api::rules {

namespace encode = media::encode;
namespace probe = media::probe;

// The schema version of every rule written in the current form; lower versions are legacy
// graphs that need conversion before they can run.
inline constexpr int64_t kRuleSchemaVersion = 3;

using HardwarePolicy = std::string;
using NoCapableWorkerPolicy = std::string;
using OriginalPolicy = std::string;
using PlacementMode = std::string;
using CollisionPolicy = std::string;

// Which files qualify. Also the file filter of client workflow definitions.
struct RuleMatch {
  std::string library_id;  // empty: every library; matching does not test it
  std::vector<std::string> containers;
  std::vector<std::string> video_codecs;
  std::string glob;
  bool skip_target_codec = false;
  int64_t min_bitrate_kbps = 0;
  int64_t min_height = 0;
  int64_t max_height = 0;
  std::string dynamic_range;  // "hdr", "sdr" or empty
  std::vector<std::string> include_globs;
  std::vector<std::string> exclude_globs;
  bool operator==(const RuleMatch&) const = default;
};

// How the output is made.
struct RuleTranscode {
  std::string container;
  std::string video_codec;
  std::string video_mode;
  std::string quality_mode;
  int64_t crf = 0;
  std::string bitrate;
  std::string preset;
  int64_t max_height = 0;
  int64_t bit_depth = 0;
  HardwarePolicy hardware;
  NoCapableWorkerPolicy no_capable_worker;
  bool hardware_fallback = false;
  std::vector<std::string> audio_languages;
  bool drop_untagged_audio = false;
  bool no_downmix = false;
  std::vector<std::string> subtitle_languages;
  bool drop_untagged_subtitles = false;
  bool operator==(const RuleTranscode&) const = default;

  // True when the video is copied rather than re-encoded.
  bool CopiesVideo() const { return video_mode == "copy" || video_codec == "copy"; }
  // The toolkit's transcode settings: the same values, without the hardware fields.
  encode::TranscodeSpec Spec() const;
};

struct RuleOriginal {
  OriginalPolicy policy;
  int64_t keep_days = 0;
  // A result replaces the original only when it is smaller by at least this many percent of it
  // (0 to 99); 0: any smaller result does.
  int64_t min_saving_percent = 0;
  bool operator==(const RuleOriginal&) const = default;
};

struct RuleSample {
  int64_t start_sec = 0;
  int64_t dur_sec = 0;
  bool operator==(const RuleSample&) const = default;
};

struct RuleReview {
  bool hold = false;
  std::optional<RuleSample> sample;
  // A scored result below this quality (0 to 100, VMAF's scale) replaces nothing; 0: no floor.
  int64_t min_vmaf = 0;
  bool operator==(const RuleReview&) const = default;
};

struct RulePlacement {
  PlacementMode mode;
  std::string out_root;
  bool preserve_structure = false;
  CollisionPolicy collision_policy;
  bool operator==(const RulePlacement&) const = default;
};

struct TranscodeRule {
  RuleMatch match;
  RuleTranscode transcode;
  RuleOriginal original;
  RuleReview review;
  RulePlacement placement;
  std::string preview_file_id;
  bool operator==(const TranscodeRule&) const = default;
};

// The JSON form: keys in the record's order, the optional ones left out when empty.
void to_json(nlohmann::ordered_json& j, const RuleMatch& m);
void to_json(nlohmann::ordered_json& j, const TranscodeRule& r);
// A rule read from JSON: missing keys give zero values, unknown keys are ignored, a value of the
// wrong type is an error.
base::Result<TranscodeRule> DecodeRuleText(std::string_view text);
base::Result<TranscodeRule> DecodeRule(const nlohmann::json& j);
base::Result<RuleMatch> DecodeMatch(const nlohmann::json& j);

// One entry of a closed vocabulary.
struct Option {
  std::string_view id;
  std::string_view label;
};

// A row of the video codec table.
struct VideoCodec {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> quality_modes;
  std::optional<std::pair<int64_t, int64_t>> crf_range;
  int64_t default_crf = 0;
  std::vector<std::string_view> presets;
  std::vector<int64_t> bit_depths;
  int64_t default_bit_depth = 0;
};

// The vocabularies, each in its fixed order (also the order of "allowed" lists and of the rule
// editor's choices).
const std::vector<Option>& Containers();
const std::vector<Option>& VideoModes();
const std::vector<Option>& QualityModes();
const std::vector<Option>& HardwarePolicies();
const std::vector<Option>& NoCapableWorkerPolicies();
const std::vector<Option>& OriginalPolicies();
const std::vector<Option>& CollisionPolicies();
const std::vector<Option>& PlacementModes();
const std::vector<VideoCodec>& VideoCodecs();
const std::vector<int64_t>& MaxHeights();
// The codec row of an id, or null.
const VideoCodec* FindVideoCodec(std::string_view id);

// The values a new rule starts from in the editor.
struct WorkflowDefaults {
  std::string container = "mkv";
  std::string video_codec = "h264";
  std::string video_mode = "reencode";
  std::string quality_mode = "crf";
  int64_t crf = 23;
  std::string preset = "slow";
  std::string hardware = "auto";
  std::string no_capable_worker = "wait";
  std::string original_policy = "keep_backup";
  std::string collision_policy = "skip";
  std::string placement_mode = "in_place";
  bool skip_target_codec = true;
};
void to_json(nlohmann::ordered_json& j, const WorkflowDefaults& d);

// An error in what a person or client supplied; its message is meant to be shown as it stands.
// Carried as the payload of a base::Error whose text is the message.
struct ValidationError {
  std::string message;
};
base::Error MakeValidationError(std::string message);
// The validation error err is or wraps, or null.
const ValidationError* AsValidationError(const base::Error& err);

// Fills and clears fields so the rule is complete; applying it twice equals applying it once.
void ApplyRuleDefaults(TranscodeRule& rule);
// Each entry trimmed and lower-cased; empty entries and later repeats dropped; order kept.
std::vector<std::string> NormalizedLanguages(const std::vector<std::string>& list);
// Checks a match block, calling report once per problem text, in the order of the checks.
void ValidateMatch(const std::function<void(std::string)>& report, const RuleMatch& match);
// Every check on a rule that has its defaults; one ValidationError naming all problems in order,
// joined by "; ", or success.
base::Status ValidateRule(const TranscodeRule& rule);
// "1, 2, 3".
std::string JoinInts(const std::vector<int64_t>& list);
// The rule of a stored workflow, with its defaults, and the validation result; the rule is given
// also when it is invalid (empty when it cannot be read).
std::pair<TranscodeRule, base::Status> ParseWorkflowRule(const store::Workflow& w);
// Defaults, validation, then the JSON text a workflow record stores.
base::Result<std::string> CanonicalRuleJSON(TranscodeRule& rule);

// Path patterns: "/" is the only separator, "*" and "?" stay within one folder level, "**" as a
// whole element spans any number of levels, "[...]" classes (with "!" or "^" to negate) and
// "{a,b}" alternatives are accepted, "\" escapes the next character.
class Glob {
 public:
  // The compiled pattern, or an error when it cannot be parsed.
  static base::Result<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view path) const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> compiled_;
};
// True when the pattern can be parsed.
bool ValidGlob(std::string_view pattern);
// Whether the path matches; a pattern that cannot be parsed matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view path);

// Why a file does not qualify, as a sentence; empty when it qualifies.
std::string RoleMismatch(const store::File& file);
std::string MatchMismatch(const store::File& file, const probe::MediaInfo* info,
                          const RuleMatch& match);
// A file without a stored probe (info null) never qualifies: its tracks are unknown, so no
// command could keep them nor a check count them. The tests that read only its record (role,
// path patterns) still come first, so a file the rule would never take says why.
std::string RuleMismatch(const store::File& file, const probe::MediaInfo* info,
                         const TranscodeRule& rule);
inline constexpr std::string_view kNotProbedReason = "It has not been probed yet.";
std::string CopyRuleMismatch(const probe::MediaInfo* info, const RuleTranscode& transcode);
// The file's video bitrate in kbit/s (0 when unknown).
int64_t SourceBitrateKbps(const store::File& file, const probe::MediaInfo* info);

// Output paths ("/" separated, in the coordinator's view of the media).
// The final output path of a source; errors for a placement that gives no place.
base::Result<std::string> FinalPath(std::string_view source_path, std::string_view rel_path,
                                    std::string_view container, const RulePlacement& placement);
// The final path moved aside (".transcoded" before the extension) when the original is left and
// the output would take its place.
std::string PredictedFinalPath(std::string_view source_path, std::string_view final_path,
                               std::string_view original_policy);
// ".staged" before the extension.
std::string StagedPath(std::string_view final_path);
// The inverse of StagedPath: the final path and true, or empty and false.
std::pair<std::string, bool> FinalPathFromStaged(std::string_view staged_path);

}  // namespace salverin::api::rules
