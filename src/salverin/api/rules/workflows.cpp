/*
 * Turns rules submitted by callers into stored workflow records, and builds the choices document
 * the rule editor reads. Create and Update both pass the rule through Canonical, which fills
 * defaults, validates and checks the output root, and they write only the text it returns. The
 * service keeps no records itself: each call goes to the workflow store, and Delete also asks the
 * task store for a count. The choices come from the vocabulary tables validation reads and are
 * built once per process, while the folders allowed for output are asked for again whenever an
 * absolute out_dir root is checked.
 */
#include "salverin/api/rules/workflows.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/uuid.h"

namespace salverin::api::rules {

// The count goes both into the text, for people, and into the payload, so a caller can read the
// number through AsWorkflowHasJobs without parsing the message.
base::Error MakeWorkflowHasJobs(int64_t job_count) {
  return base::Error::WithPayload(
      fmt::format("workflow has {} job(s) or run(s); delete them first or retry with purge=true",
                  job_count),
      WorkflowHasJobs{job_count});
}

const WorkflowHasJobs* AsWorkflowHasJobs(const base::Error& err) {
  return base::As<WorkflowHasJobs>(err);
}

// The choices document.

namespace {

using OJ = nlohmann::ordered_json;

// The ranges and defaults in these texts are written by hand, not taken from the codec table, so a
// change to a row's crf_range or default_crf needs the matching edit here. An id without a text
// gives an empty tooltip.
std::string CRFTooltip(std::string_view codec) {
  if (codec == "h264") {
    return "H.264 (libx264) — Constant Rate Factor\n"
           "Range: 1 (near lossless) to 51 (worst quality); 0 means use the default\n"
           "18 ≈ visually lossless · 23 = default · 28 = noticeably lossy\n"
           "\n"
           "Lower value means better quality and larger file.\n"
           "Higher value means more compression and smaller file.";
  }
  if (codec == "hevc") {
    return "H.265 (libx265) — Constant Rate Factor\n"
           "Range: 1 (near lossless) to 51 (worst quality); 0 means use the default\n"
           "24 ≈ very high quality · 28 = default · 32 = noticeably lossy\n"
           "\n"
           "H.265 CRF 28 is roughly similar to H.264 CRF 23 quality with smaller files.";
  }
  if (codec == "av1") {
    return "AV1 (libaom/libsvtav1) — Constant Rate Factor\n"
           "Range: 1 (near lossless) to 63 (worst quality); 0 means use the default\n"
           "23 ≈ very high quality · 30 = default · 40 = noticeably lossy\n"
           "\n"
           "AV1 usually yields smaller files at equivalent quality, with slower encodes.";
  }
  return "";
}

constexpr char kBitrateTooltip[] =
    "Sets a target average video bitrate. The encoder varies quality frame-to-frame to hit this "
    "rate.\n"
    "Examples: 4000k (4 Mbit/s), 8M (8 Mbit/s).";

// Copies the table's string views into owned strings and keeps the table's order, which is the
// order the editor shows.
std::vector<WorkflowOption> OptionsOf(const std::vector<Option>& table) {
  std::vector<WorkflowOption> out;
  for (const Option& o : table) out.push_back({std::string(o.id), std::string(o.label)});
  return out;
}

// Starting from an explicit array makes an empty list come out as [] rather than null.
OJ OptionsJSON(const std::vector<WorkflowOption>& list) {
  OJ a = OJ::array();
  for (const WorkflowOption& o : list) a.push_back(OJ{{"id", o.id}, {"label", o.label}});
  return a;
}

}  // namespace

std::vector<WorkflowVideoCodecCapability> VideoCodecCapabilities() {
  std::vector<WorkflowVideoCodecCapability> out;
  for (const VideoCodec& row : VideoCodecs()) {
    WorkflowVideoCodecCapability c;
    c.id = row.id;
    c.label = row.label;
    for (std::string_view m : row.quality_modes) c.quality_modes.emplace_back(m);
    for (std::string_view p : row.presets) c.supported_presets.emplace_back(p);
    c.bit_depths = row.bit_depths;
    c.default_bit_depth = row.default_bit_depth;
    // A row without a CRF range leaves crf unset, and to_json then omits the key altogether
    // instead of writing a range of 0 to 0.
    if (row.crf_range) {
      c.crf = WorkflowCRFCapability{.min = row.crf_range->first,
                                    .max = row.crf_range->second,
                                    .default_crf = row.default_crf,
                                    .tooltip = CRFTooltip(row.id)};
    }
    // The hint depends on the row having some quality mode, not on which one; a row with none gets
    // no bitrate entry.
    if (!row.quality_modes.empty()) c.bitrate = WorkflowBitrateHint{kBitrateTooltip};
    out.push_back(std::move(c));
  }
  return out;
}

const WorkflowCapabilities& Capabilities() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // const reference stays valid for later callers. The sample and rule defaults are not set here
  // because they come from the struct's member initialisers.
  static const WorkflowCapabilities k = [] {
    WorkflowCapabilities c;
    c.video_codecs = VideoCodecCapabilities();
    c.containers = OptionsOf(Containers());
    c.video_modes = OptionsOf(VideoModes());
    c.quality_modes = OptionsOf(QualityModes());
    c.hardware_policies = OptionsOf(HardwarePolicies());
    c.no_capable_worker_policies = OptionsOf(NoCapableWorkerPolicies());
    c.original_policies = OptionsOf(OriginalPolicies());
    c.collision_policies = OptionsOf(CollisionPolicies());
    c.placement_modes = OptionsOf(PlacementModes());
    c.max_heights = MaxHeights();
    return c;
  }();
  return k;
}

// id, label and quality_modes are written even when empty; the remaining keys appear only when
// they hold something, so a reader must treat a missing key as "does not apply".
void to_json(OJ& j, const WorkflowVideoCodecCapability& c) {
  j = OJ::object();
  j["id"] = c.id;
  j["label"] = c.label;
  j["quality_modes"] = c.quality_modes;
  if (c.crf) {
    j["crf"] = OJ{{"min", c.crf->min},
                  {"max", c.crf->max},
                  {"default", c.crf->default_crf},
                  {"tooltip", c.crf->tooltip}};
  }
  if (c.bitrate) j["bitrate"] = OJ{{"tooltip", c.bitrate->tooltip}};
  if (!c.supported_presets.empty()) j["supported_presets"] = c.supported_presets;
  if (!c.bit_depths.empty()) j["bit_depths"] = c.bit_depths;
  // Zero stands for no default bit depth, so it is left out rather than offered as a value.
  if (c.default_bit_depth != 0) j["default_bit_depth"] = c.default_bit_depth;
}

void to_json(OJ& j, const WorkflowCapabilities& c) {
  j = OJ::object();
  // The list is converted element by element through the overload above, and the defaults further
  // down through the one declared in rules.h. WorkflowOption has no such overload, hence
  // OptionsJSON for the other lists.
  j["video_codecs"] = c.video_codecs;
  j["containers"] = OptionsJSON(c.containers);
  j["video_modes"] = OptionsJSON(c.video_modes);
  j["quality_modes"] = OptionsJSON(c.quality_modes);
  j["hardware_policies"] = OptionsJSON(c.hardware_policies);
  j["no_capable_worker_policies"] = OptionsJSON(c.no_capable_worker_policies);
  j["original_policies"] = OptionsJSON(c.original_policies);
  j["collision_policies"] = OptionsJSON(c.collision_policies);
  j["placement_modes"] = OptionsJSON(c.placement_modes);
  j["max_heights"] = c.max_heights;
  j["review"] = OJ{{"sample_defaults", OJ{{"start_sec", c.sample_defaults.start_sec},
                                          {"dur_sec", c.sample_defaults.dur_sec}}}};
  j["defaults"] = c.defaults;
}

// The records.

WorkflowService::WorkflowService(std::shared_ptr<store::WorkflowStore> workflows,
                                 std::shared_ptr<store::TaskStore> tasks, Options options)
    : workflows_(std::move(workflows)), tasks_(std::move(tasks)), options_(std::move(options)) {}

WorkflowService::Areas WorkflowService::LibraryFolders(
    std::shared_ptr<store::LibraryStore> libraries, std::string media_root) {
  // The returned function shares ownership of the library store and lists it on each call, so a
  // library added or moved later counts at the next check without rebuilding the service.
  return [libraries = std::move(libraries), media_root = std::move(media_root)](
             const base::Context& ctx) -> base::Result<std::vector<std::string>> {
    auto libs = libraries->List(ctx);
    if (!libs) return base::Wrap(libs.error(), "list libraries");
    std::vector<std::string> out;
    for (const store::Library& l : *libs) {
      // Testing for empty first also makes the front() call below valid. With a media root of
      // "/media", a path of "." gives "/media", "tv" gives "/media/tv", and an absolute path is
      // used without the root.
      if (l.path.empty() || l.path == ".") {
        out.push_back(media_root);
      } else if (l.path.front() == '/') {
        out.push_back(base::path::Clean(l.path));
      } else {
        out.push_back(base::path::Clean(media_root + "/" + l.path));
      }
    }
    return out;
  };
}

WorkflowService::Areas WorkflowService::FixedAreas(std::vector<std::string> folders) {
  return [folders = std::move(folders)](const base::Context&) { return folders; };
}

base::Result<std::string> WorkflowService::Canonical(const base::Context& ctx,
                                                     TranscodeRule& rule) const {
  // Fills in the defaults (the placement mode among them) whether or not the rule passes.
  auto text = CanonicalRuleJSON(rule);
  // An output root comes from outside: it must name a folder the workers are given to write
  // media in, never an arbitrary place on their disks. A folder beside the libraries would be
  // accepted here only to fail every run on the worker. An empty or relative root is already
  // the rule's own problem.
  const std::string& root = rule.placement.out_root;
  std::string problem;
  // The default placement mode is already filled in at this point, so the test sees the final
  // mode. The root is left unexamined for every other mode.
  if (rule.placement.mode == "out_dir" && !root.empty() && root.front() == '/') {
    std::vector<std::string> areas;
    if (options_.output_areas) {
      auto got = options_.output_areas(ctx);
      // A failure to list the folders is returned at once, ahead of any problem found in the rule,
      // since the root can be neither accepted nor refused without them.
      if (!got) return base::Wrap(got.error(), "output areas");
      areas = std::move(*got);
    }
    bool below = false;
    // A root that cleaning would change is refused, not rewritten, so the stored rule never
    // differs silently from what was typed. With no hook or no folders the loop finds nothing and
    // the root is refused too.
    if (base::path::Clean(root) == root) {
      for (const std::string& area : areas) {
        if (!area.empty() && base::path::Within(area, root)) {
          below = true;
          break;
        }
      }
    }
    if (!below) {
      problem = fmt::format(
          "placement.out_root {} must be a clean path inside one of the libraries' folders",
          base::Quote(root));
    }
  }
  if (problem.empty()) return text;
  // Said together with the rule's other problems, so the editor shows them all at once.
  if (!text && AsValidationError(text.error()) != nullptr) {
    // If the rule's own message is "A; B", the caller gets "A; B; placement.out_root ...", the
    // same separator ValidateRule uses.
    return MakeValidationError(text.error().Message() + "; " + problem);
  }
  // An error that is not a validation error takes precedence, and the folder problem is dropped.
  if (!text) return text;
  return MakeValidationError(std::move(problem));
}

base::Result<std::optional<store::Workflow>> WorkflowService::Get(const base::Context& ctx,
                                                                  std::string_view id) {
  // A missing record is a success holding an empty optional; only a store failure becomes an
  // error. Update relies on this difference.
  auto w = workflows_->GetByID(ctx, id);
  if (!w) return base::Wrap(w.error(), "get workflow");
  return w;
}

base::Result<std::vector<store::Workflow>> WorkflowService::List(const base::Context& ctx) {
  auto list = workflows_->List(ctx);
  if (!list) return base::Wrap(list.error(), "list workflows");
  return list;
}

base::Result<store::Workflow> WorkflowService::Create(const base::Context& ctx,
                                                      std::string_view name, bool enabled,
                                                      int64_t priority, TranscodeRule rule) {
  // Canonical fills defaults into its argument, which is why the rule is taken by value: the
  // caller's copy stays as it was.
  auto text = Canonical(ctx, rule);
  if (!text) return text.error();
  store::Workflow w;
  w.id = base::NewUUID();
  w.name = name;
  w.config_json = std::move(*text);
  w.schema_version = kRuleSchemaVersion;
  w.enabled = enabled;
  w.auto_approve = false;
  w.priority = priority;
  // Stored to the whole second; the record given back equals the one stored.
  w.created_at = std::chrono::floor<std::chrono::seconds>(Now());
  w.updated_at = w.created_at;
  if (auto st = workflows_->Insert(ctx, w); !st) return st.error();
  return w;
}

base::Result<std::optional<store::Workflow>> WorkflowService::Update(const base::Context& ctx,
                                                                     std::string_view id,
                                                                     std::string_view name,
                                                                     bool enabled, int64_t priority,
                                                                     TranscodeRule rule) {
  // The rule is checked before the record is looked up, so an invalid rule for an unknown id
  // reports the rule's problems, not a missing workflow.
  auto text = Canonical(ctx, rule);
  if (!text) return text.error();
  auto stored = Get(ctx, id);
  if (!stored) return stored.error();
  if (!*stored) return std::optional<store::Workflow>();
  store::Workflow w;
  w.id = id;
  w.name = name;
  w.config_json = std::move(*text);
  w.schema_version = kRuleSchemaVersion;
  w.enabled = enabled;
  w.priority = priority;
  // Neither auto_approve nor created_at is a parameter, so both are carried over from the stored
  // record; otherwise an edit would reset them.
  w.auto_approve = (*stored)->auto_approve;
  w.created_at = (*stored)->created_at;
  w.updated_at = Now();
  // The record and its steps' new priority are written together, so a failure leaves neither.
  const base::Status st = priority != (*stored)->priority
                              ? workflows_->UpdateAndReprioritize(ctx, w)
                              : workflows_->Update(ctx, w);
  if (!st) return st.error();
  // Reads the record back so the caller gets what the store now holds, not the local copy with its
  // unrounded update time.
  return Get(ctx, id);
}

base::Status WorkflowService::Delete(const base::Context& ctx, std::string_view id, bool purge) {
  // Purging skips both counts, so existing jobs and runs do not hold it back.
  if (purge) return workflows_->Purge(ctx, id);
  auto tasks = tasks_->CountByWorkflow(ctx, id);
  if (!tasks) return base::Wrap(tasks.error(), "check workflow jobs");
  auto runs = workflows_->CountRuns(ctx, id);
  if (!runs) return base::Wrap(runs.error(), "check workflow runs");
  // The two counts are added into one number: 3 tasks and 2 runs are reported as 5. Either count
  // failing ends the call before anything is deleted.
  if (*tasks + *runs > 0) return MakeWorkflowHasJobs(*tasks + *runs);
  return workflows_->Delete(ctx, id);
}

}  // namespace salverin::api::rules
