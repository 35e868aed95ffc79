// The compilation of a run's chain of steps.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "media/encode/encode.h"
#include "media/ffexec/ffexec.h"
#include "salverin/api/runs/runs.h"

namespace salverin::api::runs {

namespace {

namespace encode = media::encode;

// One row of the input wiring: an output of an earlier stage becomes a parameter of a later one.
struct Wire {
  std::string_view from;
  std::string_view key;
  std::string_view to;
  std::string_view as;
};

constexpr std::array<Wire, 8> kWiring = {{
    {"localize", "local_path", "transcode", "local_src"},
    {"transcode", "transcoded_path", "verify", "transcoded_path"},
    {"transcode", "source_duration_s", "verify", "measured_source_duration_s"},
    {"transcode", "transcoded_path", "score", "transcoded_path"},
    {"transcode", "transcoded_path", "place", "transcoded_path"},
    {"verify", "size_bytes", "finalize", "verified_size_bytes"},
    {"verify", "duration_s", "finalize", "verified_duration_s"},
    {"verify", "keep_original", "finalize", "keep_original"},
}};

void HardwareFields(queue::Step& s, const rules::RuleTranscode& t) {
  s.hardware_policy = t.hardware;
  s.video_codec = t.video_codec;
  s.no_capable_worker = t.no_capable_worker;
}

}  // namespace

std::string StepTypeOf(std::string_view stage) {
  if (stage == "place") return "output_location";
  if (stage == kStagePurge) return "purge_backup";
  return std::string(stage);
}

std::string StepID(std::string_view run_id, std::string_view stage) {
  return "run/" + std::string(run_id) + "/" + std::string(stage);
}

std::string RestoreID(std::string_view run_id, int64_t attempt) {
  std::string id = StepID(run_id, kStageRestore);
  if (attempt > 0) id += "/" + std::to_string(attempt);
  return id;
}

queue::Step RulesStep(std::string_view step_type, queue::Step base) {
  queue::Step s = std::move(base);
  s.source = store::kRulesSource;
  s.external_id = StepID(s.annotations.run_id, s.annotations.node_id);
  s.step_type = std::string(step_type);
  s.group = s.annotations.run_id;
  s.media_paths = true;
  s.max_lease_retries = 0;
  s.title.clear();
  s.slot = step_type == "transcode" ? "encode" : "light";
  if (step_type == "localize") {
    s.pause = "hold";
  } else if (step_type == "transcode" || step_type == "score") {
    s.pause = "freeze";
  } else {
    s.pause = "none";
  }
  // The run's later steps read what its transcode made, on the worker that made it: the worker
  // that localized the source, or any other when that one handed the run back.
  s.opens_group = step_type == "localize";
  s.pins_group = step_type == "localize" || step_type == "transcode";
  // Up to the place step a run whose lease ran out is recovered as a whole; the later steps are
  // put back in the queue.
  s.requeue_on_lease_loss = step_type == "preview" || step_type == "finalize" ||
                            step_type == "purge_backup" || step_type == "restore";
  return s;
}

std::optional<probe::MediaInfo> FileMediaInfo(const store::File& file) {
  if (file.media_info_json.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(file.media_info_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    return j.get<probe::MediaInfo>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> BuildTranscodeArgs(const probe::MediaInfo* info,
                                            const rules::RuleTranscode& transcode) {
  // The coordinator does not know which ffmpeg release the worker runs: the stored command suits
  // releases before 7 (the unknown release), and a worker that encodes from the spec builds its
  // own for its release.
  return encode::BuildArgs(info, media::ffexec::DefaultLogger(), transcode.Spec(),
                           encode::FFmpegVersion{});
}

media::verify::Expectations VerifyExpectations(const ChainInput& in) {
  media::verify::Expectations e;
  if (in.file.duration_s > 0) {
    e.duration_s = in.file.duration_s;
  } else if (in.media_info && in.media_info->duration_s > 0) {
    e.duration_s = in.media_info->duration_s;
  }
  if (in.media_info) {
    e.source_container = in.media_info->container;
    const encode::TrackCounts c =
        encode::ExpectedTrackCounts(&*in.media_info, in.rule.transcode.Spec());
    e.video_streams = c.video;
    e.audio_streams = c.audio;
    e.subtitle_streams = c.subtitle;
  }
  return e;
}

void CompileStage(queue::Step& s, std::string_view stage, const ChainInput& in) {
  const rules::RuleTranscode& t = in.rule.transcode;
  if (stage == "localize") {
    HardwareFields(s, t);
  } else if (stage == "transcode") {
    s.ffmpeg_args = BuildTranscodeArgs(in.media_info ? &*in.media_info : nullptr, t);
    nlohmann::json params = encode::Params(t.Spec());
    if (t.hardware_fallback && t.hardware != "software") params["hardware_fallback"] = true;
    s.params = params.dump();
    HardwareFields(s, t);
  } else if (stage == "verify") {
    s.params = media::verify::Params(VerifyExpectations(in)).dump();
  } else if (stage == "score") {
    s.params = nlohmann::json{{"vmaf_windows", 3}, {"vmaf_window_s", 4.0}}.dump();
  } else if (stage == "preview") {
    const rules::RuleSample sample = in.rule.review.sample.value_or(rules::RuleSample{});
    s.params = nlohmann::json{{"start_sec", sample.start_sec}, {"dur_sec", sample.dur_sec}}.dump();
  } else if (stage == "finalize") {
    // A result that is not smaller (by the rule's margin) never replaces the original, nor one
    // whose score falls below the rule's floor.
    nlohmann::json params = {{"original_policy", in.rule.original.policy},
                             {"keep_days", in.rule.original.keep_days},
                             {"collision_policy", in.rule.placement.collision_policy},
                             {"min_saving_percent", in.rule.original.min_saving_percent}};
    if (in.rule.review.min_vmaf > 0) params["min_vmaf"] = in.rule.review.min_vmaf;
    // Without a probe the verify expects no tracks and could not tell a result without its
    // sound: such a chain never replaces anything, whatever its worker's verify reports.
    if (!in.media_info) {
      params["keep_original"] =
          "kept original: the result could not be checked for the source's tracks, as the source "
          "had not been probed";
    }
    s.params = params.dump();
    s.hold = in.rule.review.hold;
  }
}

std::vector<queue::Step> CompileChain(const ChainInput& in) {
  std::vector<std::string_view> stages;
  for (std::string_view stage : kStages) {
    if (stage == "score") continue;
    if (stage == "preview" && !in.rule.review.sample) continue;
    stages.push_back(stage);
    if (stage == "verify" && in.vmaf_sampled) stages.push_back("score");
  }
  const bool big_software = in.rule.transcode.hardware == "software" && in.file.height > 1080;
  std::vector<queue::Step> chain;
  for (std::string_view stage : stages) {
    queue::Step base;
    base.priority = in.priority;
    base.src_path = in.source_path;
    base.dst_path = in.destination_path;
    for (const Wire& w : kWiring) {
      if (w.to != stage) continue;
      base.inputs.push_back({StepID(in.run_id, w.from), std::string(w.key), std::string(w.as)});
    }
    if (stage == "finalize" && in.vmaf_sampled) {
      for (const char* key : {"vmaf_score", "vmaf_method"}) {
        base.inputs.push_back({StepID(in.run_id, "score"), key, key});
      }
    }
    base.annotations.workflow_id = in.workflow_id;
    base.annotations.file_id = in.file.id;
    base.annotations.run_id = in.run_id;
    base.annotations.node_id = std::string(stage);
    queue::Step s = RulesStep(StepTypeOf(stage), std::move(base));
    // Verify and score both read only the result and the source: the score runs beside the
    // verify, after the transcode, and the step after them waits for both.
    if (stage == "score") {
      s.after = {StepID(in.run_id, "transcode")};
    } else if (!chain.empty() && chain.back().annotations.node_id == "score") {
      s.after = {StepID(in.run_id, "verify"), chain.back().external_id};
    } else if (!chain.empty()) {
      s.after = {chain.back().external_id};
    }
    CompileStage(s, stage, in);
    if (!in.share.empty() && (stage == "localize" || stage == "place")) s.limits = {in.share};
    s.min_memory_bytes = big_software ? kSoftwareUHDMemoryFloor : 0;
    if (in.vmaf_sampled && (stage == "localize" || stage == "score")) {
      s.required_capability = "vmaf";
    }
    chain.push_back(std::move(s));
  }
  return chain;
}

}  // namespace salverin::api::runs
