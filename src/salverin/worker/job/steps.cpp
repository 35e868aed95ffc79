/*
 * Holds the table of step kinds and the way a job gets from its kind to the code that runs it.
 * Dispatch looks the kind up in the runner's steps_, checks the version the job asks for, and then
 * either runs the operation directly or hands it to the share watcher with a time limit. The three
 * string sets classify kinds by plain name lookup, so a kind is in a class only if its spelling
 * there matches the job's step_type exactly.
 */
#include <set>

#include "salverin/worker/client/records.h"
#include "salverin/worker/job/job.h"

namespace salverin::worker::job {

namespace {

constexpr std::string_view kKinds[] = {"localize",
                                       "transcode",
                                       "verify",
                                       "score",
                                       "output_location",
                                       "preview",
                                       "finalize",
                                       "restore",
                                       "purge_backup",
                                       "trash_file",
                                       "restore_file",
                                       "purge_trash",
                                       "probe",
                                       "scan",
                                       "outputs.sweep",
                                       "trickplay",
                                       "chapter.cards",
                                       "audio.fingerprint",
                                       "intro.match",
                                       "credits.visual",
                                       "source.health",
                                       "crop.detect",
                                       "subtitle.extract",
                                       "subtitle.ocr",
                                       "preview.clip",
                                       "frame.still"};

// The transparent std::less<> lets contains take a string_view without building a std::string
// first; this holds for the other two sets as well.
const std::set<std::string, std::less<>> kWatched = {
    "localize",          "transcode",    "output_location",  "scan",
    "outputs.sweep",     "trickplay",    "chapter.cards",    "credits.visual",
    "audio.fingerprint", "preview.clip", "subtitle.extract", "source.health"};

const std::set<std::string, std::less<>> kDestructive = {
    "output_location", "preview",      "finalize",    "restore",      "purge_backup",
    "trash_file",      "restore_file", "purge_trash", "outputs.sweep"};

// The kinds whose src_path is a media file they read; a missing one is the file's matter.
const std::set<std::string, std::less<>> kSourceReaders = {
    "localize",          "transcode",      "probe",         "trickplay",   "chapter.cards",
    "audio.fingerprint", "credits.visual", "source.health", "crop.detect", "subtitle.extract",
    "subtitle.ocr",      "preview.clip",   "frame.still"};

StepResult NotBuilt(Runner&, const base::Context&, const client::Job& job,
                    const std::vector<std::string>&) {
  return base::Errorf("step {} is not built into this worker", job.step_type);
}

}  // namespace

const std::map<std::string, Operation, std::less<>>& Steps() {
  // Built once, on the first call, and deliberately not freed, so references to it stay valid even
  // while other statics are being destroyed at exit.
  static const auto* table = [] {
    auto* t = new std::map<std::string, Operation, std::less<>>();
    for (auto kind : kKinds) (*t)[std::string(kind)] = Operation{1, NotBuilt};
    return t;
  }();
  return *table;
}

bool ShareWatched(std::string_view kind) { return kWatched.contains(kind); }
bool Destructive(std::string_view kind) { return kDestructive.contains(kind); }
bool ReadsSource(std::string_view kind) { return kSourceReaders.contains(kind); }

nlohmann::json AdvertisedOperations() {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [kind, op] : Steps()) {
    // The version goes out as a one-element array, for example {"scan":[1]}; an operation with
    // version 0 would be left out.
    if (op.version > 0) out[kind] = nlohmann::json::array({op.version});
  }
  return out;
}

StepResult Runner::Dispatch(const base::Context& ctx, const std::vector<std::string>& roots,
                            const client::Job& job) {
  client::Job copy = job;
  auto it = steps_.find(copy.step_type);
  if (it == steps_.end()) return base::Errorf("unknown step type {}", base::Quote(copy.step_type));
  const Operation& op = it->second;
  // A job with op_version 0 accepts whatever version is here. A job asking for scan version 2 from
  // a table holding version 1 is refused with "step scan@2: this worker runs version 1".
  if (copy.op_version > 0 && copy.op_version != op.version) {
    return base::Errorf("step {}@{}: this worker runs version {}", copy.step_type, copy.op_version,
                        op.version);
  }
  if (!ShareWatched(copy.step_type) || shares == nullptr) return op.run(*this, ctx, copy, roots);
  // A zero or negative stall_after counts as unset and gives ten minutes.
  base::Duration limit = stall_after > base::Duration{} ? stall_after : std::chrono::minutes(10);
  // The watched function can only return a Status, so the step's result travels through this box.
  // It is shared because a late step may still write to it after Dispatch has returned; a local
  // variable would be gone by then.
  auto kept = std::make_shared<std::optional<nlohmann::json>>();
  auto s = shares->Watch(
      ctx, copy.step_type, copy.src_path, limit,
      [this, run = op.run, copy, roots, kept](const base::Context& step_ctx) -> base::Status {
        // Everything by value: a step abandoned by the watchdog may outlive
        // this call.
        auto r = run(*this, step_ctx, copy, roots);
        if (!r) return r.error();
        *kept = std::move(*r);
        return base::Ok();
      });
  // On an error kept is left unread, since an abandoned step might be writing it at that moment.
  if (!s) return s.error();
  return *kept;
}

}  // namespace salverin::worker::job
