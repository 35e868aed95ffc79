/*
 * Connects the functions of the transcode chain to a job runner's step table, and reads the
 * loosely typed parameters and the paths that jobs carry. Each registered lambda picks what its
 * step needs from the runner, the context, the job and the roots, then turns the outcome into a
 * StepResult: an error, a JSON answer, or success without an answer. The lambdas capture nothing
 * and read tool paths and the work folder when a step runs, so a change to the runner after
 * registration still counts.
 */
#include "salverin/worker/steps/chain.h"

#include "base/time.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/scratch/scratch.h"

namespace salverin::worker::steps {

namespace {

namespace ffexec = ::salverin::media::ffexec;
using job::StepResult;

// The optional is built explicitly, so even a JSON null from a step counts as an answer and stays
// distinct from the empty optional of Nothing.
StepResult ChainAnswer(base::Result<nlohmann::json> r) {
  if (!r) return r.error();
  return std::optional<nlohmann::json>(std::move(*r));
}

StepResult Nothing(base::Status st) {
  if (!st) return st.error();
  return std::optional<nlohmann::json>();
}

}  // namespace

// The type is tested before get, which would throw on a mismatch: {"a": 5} read as text gives an
// empty string.
std::string ParamText(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whole numbers and fractions both count, so 3 gives 3.0, while the text "3" gives 0. A caller
// cannot tell a missing value from a real 0.
double ParamNumber(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return 0;
  auto it = params.find(key);
  return it != params.end() && it->is_number() ? it->get<double>() : 0;
}

// There is no conversion: 1 and "true" both read as false.
bool ParamFlag(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

base::Status ScratchOrSafe(const std::string& work_dir, const std::vector<std::string>& roots,
                           const std::string& key, const std::string& path) {
  // Scratch paths are accepted first, since they need not lie under a library root; other paths
  // must pass SafePath.
  if (scratch::Owner(work_dir, path)) return base::Ok();
  if (auto st = media::SafePath(roots, path); !st) {
    return base::Wrapf(st.error(), "{} path unsafe", key);
  }
  return base::Ok();
}

// The names are the step types that jobs carry, so a rename here must be matched by whoever
// creates the jobs.
void RegisterChain(job::Runner& runner) {
  runner.SetStep(
      "localize",
      [](job::Runner& r, const base::Context& ctx, const client::Job& job,
         const std::vector<std::string>&) -> StepResult {
        return ChainAnswer(Localize(ctx, r.API(), r.WorkDir(), r.activity, r.Log(), job));
      });
  runner.SetStep("transcode",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>& roots) -> StepResult {
                   return ChainAnswer(Transcode(r, ctx, job, roots));
                 });
  runner.SetStep(
      "output_location",
      [](job::Runner& r, const base::Context& ctx, const client::Job& job,
         const std::vector<std::string>& roots) -> StepResult {
        return ChainAnswer(OutputLocation(ctx, r.Log(), roots, r.activity, r.WorkDir(), job));
      });
  // IdleDecodeRuns hands over a function, not a number, so the count can be taken when decoding
  // begins: two idle slots allow three runs, none allows one.
  runner.SetStep("verify",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>& roots) -> StepResult {
                   // The built-in decode check, which compares the result's decode errors with the
                   // source's; its windows decode side by side while encode slots are idle.
                   return ChainAnswer(Verify(ffexec::WithNiceness(ctx, kCheckNice), r.ffmpeg_bin,
                                             r.ffprobe_bin, ProbeMedia, {}, r.WorkDir(), roots, job,
                                             IdleDecodeRuns(r)));
                 });
  // Uses the runner's VMAF binary instead of its usual ffmpeg. SlotBatch is made per job and
  // handles the pause and the slots.
  runner.SetStep(
      "score",
      [](job::Runner& r, const base::Context& ctx, const client::Job& job,
         const std::vector<std::string>& roots) -> StepResult {
        // Its runs go side by side while encode slots are idle, as the verify's do.
        return ChainAnswer(Score(ffexec::WithNiceness(ctx, kCheckNice), r.VMAFBin(), r.ffprobe_bin,
                                 ProbeMedia, SlotBatch(r, job), r.WorkDir(), roots, job,
                                 r.VMAFEstimated(), IdleDecodeRuns(r)));
      });
  runner.SetStep("preview",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>& roots) -> StepResult {
                   return Nothing(Preview(ctx, r.ffmpeg_bin, roots, job));
                 });
  runner.SetStep(
      "finalize",
      [](job::Runner& r, const base::Context& ctx, const client::Job& job,
         const std::vector<std::string>& roots) -> StepResult {
        // The time is taken as each job starts, not once at registration.
        return ChainAnswer(Finalize(ctx, r.ffprobe_bin, roots, ProbeMedia, job, base::Now()));
      });
  // Restore needs only the roots and the job; the unnamed parameters keep the signature the table
  // expects.
  runner.SetStep("restore",
                 [](job::Runner&, const base::Context&, const client::Job& job,
                    const std::vector<std::string>& roots) -> StepResult {
                   return Nothing(Restore(roots, job));
                 });
  runner.SetStep("purge_backup",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>& roots) -> StepResult {
                   return ChainAnswer(PurgeBackup(ctx, r.ffprobe_bin, roots, ProbeMedia, job));
                 });
}

}  // namespace salverin::worker::steps
