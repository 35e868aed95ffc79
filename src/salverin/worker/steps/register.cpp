/*
 * Binds step names to handlers on a job runner, so that a job reaches the function that does its
 * work. Register runs once per runner and only stores handlers; the binaries, the output roots and
 * the coordinator client are read from the runner when a job arrives. Small adapters bridge the
 * differing signatures of the step functions, and Answer turns what they return into the runner's
 * result type. Steps that work on media frames also get a SheetEnv from EnvFor, whose callbacks
 * lead back to the same runner.
 */
#include "base/time.h"
#include "media/playback/playback.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/scratch/scratch.h"
#include "salverin/worker/steps/analysis.h"
#include "salverin/worker/steps/chain.h"
#include "salverin/worker/steps/scan.h"
#include "salverin/worker/steps/steps.h"
#include "salverin/worker/steps/storage.h"

namespace salverin::worker::steps {

namespace {

using job::StepResult;

// An error passes through unchanged, while a success is moved into an engaged optional, so even an
// empty JSON object counts as an answer given.
StepResult Answer(base::Result<nlohmann::json> r) {
  if (!r) return r.error();
  return std::optional<nlohmann::json>(std::move(*r));
}

// A step of this package that takes its source, destination, parameters and environment.
using SheetStep = base::Result<nlohmann::json> (*)(const base::Context&, const std::string&,
                                                   const std::string&, const nlohmann::json&,
                                                   const SheetEnv&);

// Captures only the function pointer. The environment is built inside the lambda, once per run,
// because it carries that job's id, slot, attempt and probe and cannot be shared between jobs.
job::StepFunc WithEnv(SheetStep step) {
  return [step](job::Runner& r, const base::Context& ctx, const client::Job& job,
                const std::vector<std::string>&) -> StepResult {
    return Answer(step(ctx, job.src_path, job.dst_path, job.params, EnvFor(r, job)));
  };
}

// The scan step's reporter over the worker's coordinator client.
class ClientReporter : public ScanReporter {
 public:
  explicit ClientReporter(client::Client& api) : api_(api) {}
  base::Status ReportProgress(const base::Context& ctx, const std::string& id,
                              const nlohmann::json& progress) override {
    return api_.ReportProgress(ctx, id, progress);
  }
  base::Status ReportScanEntries(const base::Context& ctx, const std::string& id,
                                 const nlohmann::json& entries) override {
    return api_.ReportScanEntries(ctx, id, entries);
  }

 private:
  // Held by reference, not owned. The handlers build the reporter on their stack from the runner's
  // client, so it must not be kept beyond the step call.
  client::Client& api_;
};

// The sweep's reporter over the worker's coordinator client.
class ClientSweepReporter : public SweepReporter {
 public:
  explicit ClientSweepReporter(client::Client& api) : api_(api) {}
  base::Status ReportProgress(const base::Context& ctx, const std::string& id,
                              const nlohmann::json& progress) override {
    return api_.ReportProgress(ctx, id, progress);
  }
  base::Result<std::vector<std::string>> ReportSweepEntries(
      const base::Context& ctx, const std::string& id, const nlohmann::json& entries) override {
    return api_.ReportSweepEntries(ctx, id, entries);
  }

 private:
  client::Client& api_;
};

using PathStep = base::Result<nlohmann::json> (*)(const std::vector<std::string>&,
                                                  const client::Job&);
// For steps that need neither runner nor context: they get the output roots handed to the handler,
// plus the job.
job::StepFunc WithRoots(PathStep step) {
  return [step](job::Runner&, const base::Context&, const client::Job& job,
                const std::vector<std::string>& roots) -> StepResult {
    return Answer(step(roots, job));
  };
}

}  // namespace

// The callbacks keep raw pointers to the runner and its client, so both must outlive the returned
// environment. What they need from the job is copied into the captures, so they hold no reference
// to the job itself.
SheetEnv EnvFor(job::Runner& runner, const client::Job& job) {
  job::Runner* r = &runner;
  SheetEnv env;
  env.ffmpeg = r->ffmpeg_bin;
  env.ffprobe = r->ffprobe_bin;
  env.simd = r->ToneMapSIMD();
  env.probe = StoredProbe(job.probe, job.src_path, ProbeMedia);
  env.chapters = KnownChapters;
  env.known_crop = [handed = job.probe](const std::string& path, int width, int height) {
    return HandedCrop(handed, path, width, height);
  };
  // Evaluated afresh at each call, since playback and the pause state change while the step runs.
  // Either condition alone is enough to hold.
  env.held = [r, source = job.source] {
    return ::salverin::media::playback::Active(r->playback_signal, base::Now()) ||
           r->ClientPaused(source);
  };
  // Calls must come in pairs, true then false: the first adds 1 to the slot's held count and the
  // second takes it off again. A repeated true would leave the count at 1 after one release.
  env.on_hold = [r, id = job.id, slot = job.slot](bool held) {
    r->AddHeld(slot, held ? 1 : -1);
    r->JobLog(id, "info",
              held ? "a viewer is watching on this host or the client is paused; frame grabs held"
                   : "frame grabs resumed");
  };
  if (client::Client* api = r->API(); api != nullptr) {
    // Reports under a background context, so cancelling the job does not cancel the report, and
    // drops a failure because progress is not worth failing a step for. Without a client, both
    // this callback and worker_id stay at their defaults.
    env.progress = [api, id = job.id](const nlohmann::json& p) {
      (void)api->ReportProgress(base::Context::Background(), id, p);
    };
    env.worker_id = api->WorkerID();
  }
  env.poll = r->hold_poll;
  // The attempt number is part of the request, so a retry asks for its own folder. If none can be
  // had, scratch keeps its default value and the job still goes on.
  if (auto dir = scratch::JobDir(r->WorkDir(), job.id, job.attempts)) env.scratch = *dir;
  return env;
}

void Register(job::Runner& runner) {
  runner.SetStep("scan",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> StepResult {
                   client::Client* api = r.API();
                   // The client is looked up at run time, so a runner without one can still
                   // register the step; the job then fails here instead of dereferencing null.
                   if (api == nullptr) return base::Errorf("scan: no coordinator to report to");
                   ClientReporter reporter(*api);
                   return Answer(ScanStep(ctx, reporter, r.OutputRoots(), job));
                 });
  runner.SetStep("trickplay", WithEnv(Trickplay));
  runner.SetStep("chapter.cards", WithEnv(ChapterCards));
  // Has its own lambda because CropDetect takes no destination path and so does not fit SheetStep.
  runner.SetStep("crop.detect",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> StepResult {
                   return Answer(CropDetect(ctx, job.src_path, job.params, EnvFor(r, job)));
                 });
  runner.SetStep("probe",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> StepResult {
                   return Answer(ProbeStep(ctx, r.ffprobe_bin, job));
                 });
  runner.SetStep("frame.still",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> StepResult {
                   return Answer(FrameStill(ctx, r.ffmpeg_bin, r.ffprobe_bin, r.ToneMapSIMD(),
                                            StoredProbe(job.probe, job.src_path, ProbeMedia), job));
                 });
  runner.SetStep("source.health",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> StepResult {
                   return Answer(SourceHealth(ctx, r.ffprobe_bin, job));
                 });
  runner.SetStep("trash_file", WithRoots(TrashFile));
  runner.SetStep("restore_file", WithRoots(RestoreFile));
  runner.SetStep("purge_trash", WithRoots(PurgeTrash));
  runner.SetStep("outputs.sweep",
                 [](job::Runner& r, const base::Context& ctx, const client::Job& job,
                    const std::vector<std::string>&) -> StepResult {
                   client::Client* api = r.API();
                   if (api == nullptr) return base::Errorf("sweep: no coordinator to report to");
                   ClientSweepReporter reporter(*api);
                   return Answer(SweepStep(ctx, reporter, r.OutputRoots(), job));
                 });
  RegisterChain(runner);
  RegisterAnalysis(runner);
}

}  // namespace salverin::worker::steps
