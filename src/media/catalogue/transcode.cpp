// The built-in file steps the coordinator chains when a transcode rule converts a library file,
// and the three moves of its library trash. None of them may be submitted by an outside client.
#include <nlohmann/json.hpp>

#include "media/catalogue/entries.h"
#include "media/catalogue/params.h"

namespace salverin::catalogue {

// Maps parameter keys to fields whose names differ, for example "expected_duration_s" to
// duration_s. The keys must stay the same as the parameter names registered for "verify", whose
// text also promises that an absent stream count is unchecked and a duration of 0 skips that
// check.
void Read(Reader& r, media::verify::Expectations& p) {
  r.Number("expected_duration_s", p.duration_s);
  r.Number("measured_source_duration_s", p.measured_source_duration_s);
  r.Text("source_container", p.source_container);
  r.Int("expected_video_streams", p.video_streams);
  r.Int("expected_audio_streams", p.audio_streams);
  r.Int("expected_subtitle_streams", p.subtitle_streams);
}

// These keys appear in three places that must change together: here, in the matching to_json and
// in the parameters registered for "score".
void Read(Reader& r, ScoreParams& p) {
  r.Int("vmaf_windows", p.windows);
  r.Number("vmaf_window_s", p.window_s);
}

void Read(Reader& r, PreviewParams& p) {
  r.Number("start_sec", p.start_sec);
  r.Number("dur_sec", p.dur_sec);
}

void Read(Reader& r, FinalizeParams& p) {
  r.Text("original_policy", p.original_policy);
  r.Number("keep_days", p.keep_days);
  r.Text("collision_policy", p.collision_policy);
}

// Leaves out zero values, so windows of 5 with no window length gives {"vmaf_windows":5}. After
// writing, a zero and a value never given look the same.
void to_json(nlohmann::json& j, const ScoreParams& p) {
  // Starting from an object makes a record with nothing set come out as {}; a default json value
  // would be null.
  j = nlohmann::json::object();
  if (p.windows != 0) j["vmaf_windows"] = p.windows;
  if (p.window_s != 0) j["vmaf_window_s"] = p.window_s;
}

// Writes only what was set. The defaults of 120 and 30 seconds named in the registered text are
// not filled in here.
void to_json(nlohmann::json& j, const PreviewParams& p) {
  j = nlohmann::json::object();
  if (p.start_sec != 0) j["start_sec"] = p.start_sec;
  if (p.dur_sec != 0) j["dur_sec"] = p.dur_sec;
}

// Empty policies are omitted rather than written as empty strings, so a record with only keep_days
// set has that single key.
void to_json(nlohmann::json& j, const FinalizeParams& p) {
  j = nlohmann::json::object();
  if (!p.original_policy.empty()) j["original_policy"] = p.original_policy;
  if (p.keep_days != 0) j["keep_days"] = p.keep_days;
  if (!p.collision_policy.empty()) j["collision_policy"] = p.collision_policy;
}

// Registers the whole set in one call, each step at version 1. Values pass between steps under
// different names: localize's local_path corresponds to transcode's local_src, and transcode's
// source_duration_s to verify's measured_source_duration_s, so results cannot be handed on by key
// alone. The designated initializers must follow the declaration order of the struct's members,
// and those not named keep their defaults.
void RegisterTranscodeRun(Registry& r) {
  const std::string run_source = "the media file the run transcodes";
  // Shared by each step except transcode, which takes the encode slot.
  const std::string light(kSlotLight);
  // The resulting path is on one worker's scratch disk, so it means something only to a step that
  // runs on that same worker.
  r.Register({
      .name = "localize",
      .version = 1,
      .summary = "Copies the source onto the worker's scratch disk so the rest of the run reads a "
                 "local file.",
      .slot = light,
      .source = run_source,
      .results = {{"local_path", "string", false, "the scratch copy, on this worker"},
                  {"source_bytes", "integer", false, "the source's size"}},
  });
  // The encode's path is local to the worker as well, and the scratch copy is an optional input.
  r.Register({
      .name = "transcode",
      .version = 1,
      .summary = "Encodes the source with the rule's transcode settings, on hardware when the "
                 "worker has it.",
      .slot = std::string(kSlotEncode),
      .source = run_source,
      .destination = "where the encode is written on the worker",
      .params = {{"transcode_spec", "object", false,
                  "the rule's transcode settings, from which a hardware worker builds its encode"},
                 {"hardware_fallback", "boolean", false,
                  "retry a failed hardware encode once in software"},
                 {"local_src", "string", false, "the localize step's scratch copy"}},
      .results = {{"transcoded_path", "string", false, "the encode, on this worker"},
                  {"source_duration_s", "number", false,
                   "the source's packet-level duration, when measured"}},
  });
  // A failed check shows as a failed step, so a caller must look at the step's status and not wait
  // for verified to be false. The encode's size is reported under two names, and both have to stay
  // while anything reads either one.
  r.Register({
      .name = "verify",
      .version = 1,
      .summary = "Checks the encode's structure, track counts, duration and decodability against "
                 "what the rule expects.",
      .slot = light,
      .params = {{"expected_duration_s", "number", false,
                  "the source's duration; 0 skips the duration check"},
                 {"measured_source_duration_s", "number", false,
                  "the source's packet-level duration, when measured"},
                 {"source_container", "string", false,
                  "the source's container, which widens the tolerance for MPEG-TS"},
                 {"expected_video_streams", "integer", false,
                  "video streams the encode must have; absent is unchecked"},
                 {"expected_audio_streams", "integer", false,
                  "audio streams the encode must have; absent is unchecked"},
                 {"expected_subtitle_streams", "integer", false,
                  "subtitle streams the encode must have; absent is unchecked"}},
      .results = {{"verified", "boolean", false, "always true; a failed check fails the step"},
                  {"size_bytes", "integer", false, "the encode's size"},
                  {"output_bytes", "integer", false, "the encode's size, as the run records it"},
                  {"duration_s", "number", false, "the encode's duration"},
                  {"video_codec", "string", false, "the encode's video codec"}},
      .record = RecordOf<media::verify::Expectations>(),
  });
  // This is the one step here that asks for a worker capability. "vmaf_windows" has two meanings:
  // as a parameter it is the number requested, as a result the number scored. Since a scoring
  // failure still lets the step succeed, success alone does not mean there is a score; vmaf_error
  // tells the two apart.
  r.Register({
      .name = "score",
      .version = 1,
      .summary = "Scores sampled windows of the encode against the source with VMAF.",
      .slot = light,
      .required_capability = "vmaf",
      .params = {{"vmaf_windows", "integer", false, "how many windows to score"},
                 {"vmaf_window_s", "number", false, "each window's length in seconds"}},
      .results = {{"vmaf_score", "number", false, "the mean score across scored windows"},
                  {"vmaf_min", "number", false, "the lowest window's score"},
                  {"vmaf_windows", "integer", false, "how many windows were scored"},
                  {"vmaf_failed_windows", "integer", false, "windows that could not be scored"},
                  {"vmaf_error", "string", false,
                   "why scoring failed, when it did; the step still succeeds"}},
      .record = RecordOf<ScoreParams>(),
  });
  // Works on an encode that has already been verified, so it belongs after verify. Its dst_path is
  // the placed file that preview and finalize then take as their destination.
  r.Register({
      .name = "output_location",
      .version = 1,
      .summary = "Places the verified encode at its destination beside the original.",
      .slot = light,
      .destination = "the encode's final path",
      .results = {{"dst_path", "string", false, "where the encode was placed"}},
  });
  // The destination is an existing file here, used to find where the clip goes. No results are
  // declared, so the clip's path is not reported back.
  r.Register({
      .name = "preview",
      .version = 1,
      .summary = "Renders a short review clip of the placed encode next to it.",
      .slot = light,
      .destination = "the placed encode; the clip is written beside it",
      .params = {{"start_sec", "number", false, "where the clip starts (default 120)"},
                 {"dur_sec", "number", false, "the clip's length (default 30)"}},
      .record = RecordOf<PreviewParams>(),
  });
  // The source is the original and the destination is the encode already placed beside it, so
  // output_location has to come first. The already_finalized outcome lets a repeated attempt
  // report that the work was done before. The outcome names are listed only in the description
  // text, so a new one must be added there too.
  r.Register({
      .name = "finalize",
      .version = 1,
      .summary = "Swaps the encode in for the original and keeps, backs up or removes the "
                 "original as the rule says.",
      .slot = light,
      .source = "the original",
      .destination = "the placed encode",
      .params = {{"original_policy", "string", false, "what happens to the original"},
                 {"keep_days", "number", false, "how long a kept original is retained"},
                 {"collision_policy", "string", false,
                  "what to do when the destination already exists"}},
      .results = {{"final_path", "string", false, "where the finished file now is"},
                  {"outcome", "string", false,
                   "placed, replaced, kept_original, skipped_collision or already_finalized"},
                  {"backup_path", "string", false, "where a kept original was moved"},
                  {"retention_expires_at", "string", false, "when a kept original may be purged"}},
      .record = RecordOf<FinalizeParams>(),
  });
  // Undoes a run, and declares neither parameters nor results.
  r.Register({
      .name = "restore",
      .version = 1,
      .summary = "Puts a run's original back and removes its encode and review clip.",
      .slot = light,
  });
  // Acts on the backup that finalize reports, once the time in its retention_expires_at has
  // passed.
  r.Register({
      .name = "purge_backup",
      .version = 1,
      .summary = "Deletes a kept original once its retention has run out.",
      .slot = light,
      .results = {{"purged", "boolean", false, "always true on success"}},
  });
  // One definition serves both trash moves, so their results stay alike. False is not a failure:
  // on a retry it says the file was already in its new place.
  const Field moved{"moved", "boolean", false,
                    "false when an earlier attempt had already moved it"};
  const std::string in_trash = "the file in the trash folder";
  r.Register({
      .name = "trash_file",
      .version = 1,
      .summary = "Moves a library file into the library's trash folder.",
      .slot = light,
      .source = "the library file",
      .destination = "its place in the trash folder",
      .results = {moved},
  });
  // The reverse of trash_file, with source and destination exchanged.
  r.Register({
      .name = "restore_file",
      .version = 1,
      .summary = "Moves a trashed file back to where it was.",
      .slot = light,
      .source = in_trash,
      .destination = "its original place in the library",
      .results = {moved},
  });
  // Has no destination and no way back: after it, restore_file has nothing left to move.
  r.Register({
      .name = "purge_trash",
      .version = 1,
      .summary = "Deletes a file from the trash folder for good.",
      .slot = light,
      .source = in_trash,
      .results = {{"purged", "boolean", false, "always true on success"}},
  });
}

}  // namespace salverin::catalogue
