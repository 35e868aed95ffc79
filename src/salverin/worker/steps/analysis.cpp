/*
 * Registers the analysis steps with a job runner, each under its own step name. Each step is a
 * small lambda that takes the paths and parameters it needs from the job, builds the environment
 * for its kind of work, calls the function that does the work and passes the outcome through
 * AnalysisAnswer, so errors and JSON answers leave in one form.
 */
#include "salverin/worker/steps/analysis.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "salverin/worker/client/records.h"

namespace salverin::worker::steps {

namespace {

// An error is passed on as it is. A value goes into a filled optional, so the step counts as
// having an answer even if the JSON itself is null.
job::StepResult AnalysisAnswer(base::Result<nlohmann::json> r) {
  if (!r) return r.error();
  return std::optional<nlohmann::json>(std::move(*r));
}

}  // namespace

void RegisterAnalysis(job::Runner& runner) {
  runner.SetStep("audio.fingerprint",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> job::StepResult {
                   return AnalysisAnswer(AudioFingerprint(ctx, job.src_path, job.dst_path,
                                                          job.params, EnvFor(r, job)));
                 });
  runner.SetStep("intro.match",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>& roots) -> job::StepResult {
                   // Fingerprints lie in an output store; the media roots are allowed as well.
                   std::vector<std::string> allowed = roots;
                   // Added to a copy, because roots is const and must stay as the runner passed
                   // it.
                   for (auto& o : r.OutputRoots()) allowed.push_back(std::move(o));
                   return AnalysisAnswer(IntroMatch(ctx, job.params, allowed, EnvFor(r, job)));
                 });
  runner.SetStep(
      "credits.visual",
      [](job::Runner& r, const base::Context& ctx, const client::Job& job,
         const std::vector<std::string>&) -> job::StepResult {
        // No destination path is passed; what this step finds goes back in its JSON answer.
        return AnalysisAnswer(CreditsVisual(ctx, job.src_path, job.params, EnvFor(r, job)));
      });
  runner.SetStep("subtitle.extract",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> job::StepResult {
                   // Both subtitle steps take their environment from SubtitleEnvFor instead of
                   // EnvFor.
                   return AnalysisAnswer(SubtitleExtract(ctx, job.src_path, job.dst_path,
                                                         job.params, SubtitleEnvFor(r, job)));
                 });
  runner.SetStep("subtitle.ocr",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> job::StepResult {
                   return AnalysisAnswer(SubtitleOCR(ctx, job.src_path, job.dst_path, job.params,
                                                     SubtitleEnvFor(r, job)));
                 });
  runner.SetStep("preview.clip",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> job::StepResult {
                   return AnalysisAnswer(PreviewClip(ctx, job.src_path, job.dst_path, job.params,
                                                     ClipEnvFor(r, job)));
                 });
}

}  // namespace salverin::worker::steps
