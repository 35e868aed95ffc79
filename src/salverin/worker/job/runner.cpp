/*
 * Runs claimed steps from claim to completion and tells the coordinator how each one ended. Claim
 * fetches steps and folder roots; Execute logs the claim, holds the scratch folders, and has
 * RunSteps check the paths and dispatch the step while Heartbeat runs beside it. A failed step is
 * then either handed back to the queue or completed as failed. Roots and settings sit behind mu_,
 * per-step bookkeeping behind busy_mu_, and the queue of completions behind complete_mu_.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/names.h"
#include "base/path.h"
#include "base/tasks.h"
#include "media/ffexec/ffexec.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/job/job.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/mediacheck/share.h"

namespace salverin::worker::job {

namespace {

// BusyDirs holds the folders these parameters lie in, and CleanupFailedJob deletes what they name.
// dst_path, which kPathParams does list, is therefore not among them.
constexpr const char* kScratchParams[] = {"local_src", "local_path", "transcoded_path",
                                          "input_path"};
// OutOfMemory spells out the same words at the head of its message and IsOutOfMemory looks for
// them there, so the two texts must change together.
constexpr std::string_view kOOMPrefix = "out of memory: ";

std::string ParamText(const client::Job& job, const char* key) {
  // A missing key, a value that is not a string and params that are not an object all read as
  // empty text, which callers treat as "not given".
  if (!job.params.is_object()) return "";
  auto it = job.params.find(key);
  return it != job.params.end() && it->is_string() ? it->get<std::string>() : "";
}

// The parameters that name files the steps open.
constexpr const char* kPathParams[] = {"local_src", "local_path", "transcoded_path", "input_path",
                                       "dst_path"};

std::vector<std::string> OnDisk(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(base::UnescapeName(p));
  return out;
}

// The step with its paths as the bytes on disk.
client::Job OnDisk(const client::Job& text) {
  // Works on a copy, so the caller's job keeps the text form that goes into log lines and
  // messages.
  client::Job job = text;
  job.src_path = base::UnescapeName(job.src_path);
  job.dst_path = base::UnescapeName(job.dst_path);
  if (job.params.is_object()) {
    for (const char* key : kPathParams) {
      auto it = job.params.find(key);
      if (it != job.params.end() && it->is_string()) {
        *it = base::UnescapeName(it->get<std::string>());
      }
    }
  }
  return job;
}

// The texts of a step's answer that are not UTF-8 (names a step read from disk) in the text form
// of names, so that they keep their exact bytes on the way to the coordinator. Valid text stays
// as it is: a step may pass on names it was given in that form.
void EscapeStrings(nlohmann::json& j) {
  if (j.is_string()) {
    if (!base::ValidText(j.get_ref<const std::string&>())) {
      j = base::EscapeName(j.get_ref<const std::string&>());
    }
  } else if (j.is_array()) {
    for (auto& e : j) EscapeStrings(e);
  } else if (j.is_object()) {
    // Keys may need escaping too and cannot be changed in place, so the object is built anew and
    // swapped in at the end.
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, v] : j.items()) {
      EscapeStrings(v);
      out[base::ValidText(k) ? k : base::EscapeName(k)] = std::move(v);
    }
    j = std::move(out);
  }
}

// Lowers the first letter so that the text fits inside a sentence: "No such file or directory"
// becomes "no such file or directory".
std::string ErrnoName(int code) {
  std::string r = std::strerror(code);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace

// Finds out whether the file itself is at fault by opening it once. Returns the system's error
// text if so, and nothing when the path is empty, the open succeeds or the failure has another
// kind of cause. Expects the text form of the name and unescapes it itself.
std::optional<std::string> SourceProblem(std::string_view src_path) {
  if (src_path.empty()) return std::nullopt;
  const std::string raw = base::UnescapeName(src_path);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
  const int fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // errno is saved at once, since later calls may overwrite it.
  const int code = errno;
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
      return std::string(std::strerror(code));
    // Other codes, such as EIO or EMFILE, can come from the disk, the share or this process, so
    // they are not blamed on the file.
    default:
      return std::nullopt;
  }
}

// Reads how many processes the kernel has killed for lack of memory in this process's cgroup.
// Nothing is returned when the count cannot be read, which is different from zero: OutOfMemory
// draws no conclusion without two real numbers. The root argument is put before both paths, so
// another directory tree can stand in for "/".
std::optional<uint64_t> ServiceOOMKills(const std::string& root) {
  auto cg = base::fs::ReadFile(base::path::Join({root, "proc/self/cgroup"}));
  if (!cg) return std::nullopt;
  std::istringstream lines(*cg);
  std::string line, group;
  bool found = false;
  while (std::getline(lines, line)) {
    // The cgroup v2 entry has the form "0::/some/group"; cutting three characters leaves
    // "/some/group", the path below sys/fs/cgroup.
    if (line.starts_with("0::")) {
      group = line.substr(3);
      found = true;
      break;
    }
  }
  if (!found || group.empty()) return std::nullopt;
  auto ev = base::fs::ReadFile(base::path::Join({root, "sys/fs/cgroup", group, "memory.events"}));
  if (!ev) return std::nullopt;
  std::istringstream evl(*ev);
  while (std::getline(evl, line)) {
    size_t sp = line.find(' ');
    // The key must match in full, because the file also has lines such as "oom 5". From "oom_kill
    // 3" the part after the space gives 3.
    if (line.substr(0, sp) != "oom_kill" || sp == std::string::npos) continue;
    std::string num = line.substr(sp + 1);
    // stoull would accept a leading sign or blanks and ignore trailing letters, so anything but
    // digits is refused first. A number too large for it throws and also ends as no count.
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    try {
      return std::stoull(num);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<base::Error> OutOfMemory(const base::Error& err, std::optional<uint64_t> before,
                                       std::optional<uint64_t> after) {
  // Both signs are needed. The count covers the whole cgroup, so a rise from 3 to 4 alone may
  // belong to another process, and a kill signal alone may have come from elsewhere.
  if (!before || !after || *before >= *after) return std::nullopt;
  const std::string text = err.Message();
  if (text.find("signal: killed") == std::string::npos) return std::nullopt;
  // The cause in a few words: ffmpeg's error output stays in the step's log lines.
  return base::Error(
      "out of memory: the step used all the memory this worker allows and was stopped (" +
          text.substr(0, text.find('\n')) + ")",
      err);
}

// Only a message that begins with the prefix counts, so the test fails once other words are put in
// front of it.
bool IsOutOfMemory(const base::Error& err) { return err.Message().starts_with(kOOMPrefix); }

Runner::Runner(client::Client* api, std::string work_dir, logger::Logger log)
    : api_(api), work_dir_(std::move(work_dir)), log_(std::move(log)), steps_(Steps()) {
  // Execute skips the memory check when this function is empty, and it can be replaced to supply
  // other counts.
  oom_kills = [] { return ServiceOOMKills("/"); };
}

// Replaces only the function of a kind already in the table; an unknown kind is ignored and no new
// entry is made.
void Runner::SetStep(std::string_view kind, StepFunc run) {
  auto it = steps_.find(kind);
  if (it != steps_.end()) it->second.run = std::move(run);
}

void Runner::SetOutputRoots(const std::vector<std::string>& roots) {
  // An empty list leaves the present roots alone. The paths are stored as given, without the
  // unescaping Claim does, and a later Claim that brings output roots replaces them.
  if (roots.empty()) return;
  std::unique_lock lock(mu_);
  output_roots_ = roots;
}

void Runner::SetToneMapSIMD(bool simd) {
  std::unique_lock lock(mu_);
  tone_map_simd_ = simd;
}

bool Runner::ToneMapSIMD() const {
  std::shared_lock lock(mu_);
  return tone_map_simd_;
}

void Runner::SetPausedClients(std::vector<std::string> names) {
  // The list is swapped as a whole and never edited, so a reader needs no lock and finishes its
  // search on the list it loaded.
  paused_clients_.store(std::make_shared<const std::vector<std::string>>(std::move(names)));
}

bool Runner::ClientPaused(std::string_view source) const {
  if (source.empty()) return false;
  auto names = paused_clients_.load();
  return names && std::find(names->begin(), names->end(), source) != names->end();
}

std::vector<std::string> Runner::MediaRoots() const {
  std::shared_lock lock(mu_);
  return media_roots_;
}

std::vector<std::string> Runner::OutputRoots() const {
  std::shared_lock lock(mu_);
  return output_roots_;
}

base::Result<std::vector<client::Job>> Runner::Claim(const base::Context& ctx,
                                                     const std::optional<client::FreeSlots>& free) {
  auto c = api_->ClaimJobs(ctx, free);
  // Set before the error return, so a failed claim clears the flag instead of leaving the answer
  // of an earlier one.
  last_claim_drained_.store(c && c->drained);
  if (!c) return base::Wrap(c.error(), "claim");
  {
    std::unique_lock lock(mu_);
    // The coordinator speaks of folders in their text form; the file system wants the bytes.
    if (!c->roots.empty()) media_roots_ = OnDisk(c->roots);
    // As with the media roots, an empty list in the answer keeps the roots known so far.
    if (!c->output_roots.empty()) output_roots_ = OnDisk(c->output_roots);
  }
  return std::move(c->jobs);
}

// Gives the channel that closes when the step's ownership is lost. Whichever of Lost and MarkLost
// comes first creates it, so a caller arriving after the loss still gets the closed channel, until
// ForgetLost drops the entry.
std::shared_ptr<base::Chan<bool>> Runner::Lost(const std::string& id) {
  std::lock_guard lock(busy_mu_);
  auto& ch = lost_[id];
  if (!ch) ch = std::make_shared<base::Chan<bool>>();
  return ch;
}

void Runner::MarkLost(const std::string& id) {
  std::lock_guard lock(busy_mu_);
  auto& ch = lost_[id];
  if (!ch) ch = std::make_shared<base::Chan<bool>>();
  // The flag makes sure the channel is closed only once, however often the loss is reported.
  if (!lost_closed_[id]) {
    lost_closed_[id] = true;
    ch->Close();
  }
}

bool Runner::IsLost(const std::string& id) const {
  std::lock_guard lock(busy_mu_);
  auto it = lost_closed_.find(id);
  return it != lost_closed_.end() && it->second;
}

// Removes the channel and the flag together; if the flag stayed behind, a later run of the same id
// would count as lost from its start. Anyone still holding the channel keeps it alive through the
// shared pointer.
void Runner::ForgetLost(const std::string& id) {
  std::lock_guard lock(busy_mu_);
  lost_.erase(id);
  lost_closed_.erase(id);
}

HeldCounts Runner::Held() const {
  std::lock_guard lock(busy_mu_);
  auto get = [&](const char* k) {
    auto it = held_.find(k);
    return it == held_.end() ? 0 : it->second;
  };
  return {get("software"), get("hardware"), get("")};
}

void Runner::AddHeld(const std::string& slot, int n) {
  std::lock_guard lock(busy_mu_);
  // A negative n gives slots back. An entry that falls to zero is erased, and Held reads a missing
  // entry as 0.
  if ((held_[slot] += n) < 1) held_.erase(slot);
}

// Marks folders as in use and returns the function that frees them. Folders are counted, not
// flagged: if two steps hold the same one, it stays busy until both have let go. The returned
// function uses this Runner, which must outlive it.
std::function<void()> Runner::HoldDirs(const std::vector<std::string>& dirs) {
  {
    std::lock_guard lock(busy_mu_);
    for (const auto& d : dirs) busy_dirs_[d]++;
  }
  // Copies of the returned function share this flag, so the counts go down once even if several
  // copies are called.
  auto once = std::make_shared<std::once_flag>();
  return [this, dirs, once] {
    std::call_once(*once, [&] {
      std::lock_guard lock(busy_mu_);
      for (const auto& d : dirs) {
        if (--busy_dirs_[d] < 1) busy_dirs_.erase(d);
      }
    });
  };
}

CleanReport Runner::CleanScratch() {
  // The folders in use are taken as a snapshot; the removal runs without the lock so that steps
  // ending meanwhile are not held up by a slow disk.
  std::map<std::string, int> busy;
  int running = 0;
  {
    std::lock_guard lock(busy_mu_);
    busy = busy_dirs_;
    running = running_;
  }
  auto counts = scratch::CleanScratch(log_, work_dir_, [&](const std::string& dir) {
    auto it = busy.find(dir);
    return it != busy.end() && it->second > 0;
  });
  return {counts, running};
}

// Writes the line to the worker's log and to the step's log at the coordinator. The background
// context lets it go out even after the step was cancelled; a failure to send is only noted.
void Runner::JobLog(const std::string& id, std::string_view level, const std::string& text) {
  log_.Info(text, {{"job_id", id}});
  auto s = api_->AppendLogs(base::Context::Background(), id,
                            WithClaimLine(id, {{std::string(level), "worker", text}}));
  if (!s) log_.Warn("failed to append log line", {{"error", s.error()}});
}

// Puts the stored "claimed" line, if there is one, ahead of the given lines and removes it from
// the store. The first call that sends lines for the step thus carries it, and later ones do not
// repeat it.
std::vector<client::LogLine> Runner::WithClaimLine(const std::string& id,
                                                   std::vector<client::LogLine> lines) {
  std::lock_guard lock(busy_mu_);
  auto it = claim_lines_.find(id);
  if (it == claim_lines_.end()) return lines;
  lines.insert(lines.begin(), std::move(it->second));
  claim_lines_.erase(it);
  return lines;
}

std::vector<std::string> Runner::BusyDirs(const client::Job& job) const {
  std::vector<std::string> dirs;
  // The folder depends on the attempt number as well as the id. The scratch parameters add the
  // folders of the inputs the step reads, which may belong to another step.
  if (auto own = scratch::JobDir(work_dir_, job.id, job.attempts)) dirs.push_back(*own);
  for (const char* key : kScratchParams) {
    std::string v = ParamText(job, key);
    if (v.empty()) continue;
    if (auto owner = scratch::Owner(work_dir_, v)) dirs.push_back(*owner);
  }
  return dirs;
}

void Runner::CleanupFailedJob(const client::Job& job) {
  for (const char* key : kScratchParams) {
    std::string v = ParamText(job, key);
    // A path that scratch::Owner ties to no folder under the work directory is left alone, so a
    // parameter pointing at a library file does not get that file deleted.
    if (v.empty() || !scratch::Owner(work_dir_, v)) continue;
    scratch::Remove(log_, work_dir_, v);
  }
  if (job.step_type == "localize") {
    if (auto own = scratch::JobDir(work_dir_, job.id, job.attempts)) {
      scratch::Remove(log_, work_dir_, *own);
    }
  }
}

void Runner::Heartbeat(const base::Context& ctx, const std::string& id,
                       const base::CancelFunc& cancel) {
  // The first beat is sent after one full interval, and the loop ends when the context does.
  // Failures other than lost ownership are logged and tried again at the next interval.
  while (ctx.Sleep(heartbeat_every)) {
    auto s = api_->Heartbeat(ctx, id);
    if (s) continue;
    if (client::OwnershipLost(s.error())) {
      log_.Warn("heartbeat: job ownership lost, aborting", {{"job_id", id}});
      // The loss is recorded before the cancel: the step may end at once, and Execute must then
      // already see IsLost as true to leave the scratch inputs in place.
      MarkLost(id);
      cancel();
      return;
    }
    // A call that failed because the step has just ended is not worth a warning.
    if (ctx.Done()) return;
    log_.Warn("heartbeat failed", {{"job_id", id}, {"error", s.error()}});
  }
}

StepResult Runner::RunSteps(const base::Context& ctx, const client::Job& text_job) {
  // Steps work on the bytes of the names on disk; their answers go back in the text form.
  const client::Job job = OnDisk(text_job);
  std::vector<std::string> media, safety;
  {
    // The roots are copied under the lock, so a Claim during a long step does not change them
    // midway. Steps receive the media roots only; the path check also accepts the output roots.
    std::shared_lock lock(mu_);
    media = media_roots_;
    safety = media_roots_;
    safety.insert(safety.end(), output_roots_.begin(), output_roots_.end());
  }
  if (safety.empty()) {
    // Without roots no path can be checked: steps that change files refuse to run.
    if (Destructive(job.step_type)) return base::Error(std::string(media::ErrNoRoots.Text()));
    log_.Warn(
        "no media roots configured; skipping path safety check — configure libraries via the UI");
  } else {
    if (!job.src_path.empty()) {
      if (auto s = media::SafePath(safety, job.src_path); !s) {
        return base::Wrap(s.error(), "src path unsafe");
      }
    }
    if (!job.dst_path.empty()) {
      if (auto s = media::SafePath(safety, job.dst_path); !s) {
        return base::Wrap(s.error(), "dst path unsafe");
      }
    }
  }
  // The heartbeat cancels this inner context only. The outer one stays open when ownership is
  // lost, so HandBackReason does not take that for a stopping worker.
  auto [step_ctx, cancel] = base::WithCancel(ctx);
  StepResult out = std::optional<nlohmann::json>();
  {
    base::Tasks beat;
    beat.Go([this, step_ctx = step_ctx, cancel = cancel, id = job.id] {
      Heartbeat(step_ctx, id, cancel);
    });
    out = Dispatch(step_ctx, media, job);
    // Heartbeat loops until its context ends, so the cancel has to come before beat goes out of
    // scope.
    cancel();
  }
  if (out && out->has_value()) EscapeStrings(**out);
  return out;
}

// Decides whether a failure is due to the worker or its surroundings rather than the step; a
// returned text means the step goes back to the queue. The first match wins, so a stopping worker
// hides whatever error the stop caused.
std::optional<std::string> Runner::HandBackReason(const base::Context& ctx, const base::Error& err,
                                                  const client::Job& job) const {
  if (ctx.Done()) return "worker stopping";
  if (base::Is(err, ErrSoftwareSlotBusy)) return std::string(ErrSoftwareSlotBusy.Text());
  if (const auto* st = mediacheck::AsStalled(err)) return st->Text();
  if (auto code = mediacheck::ShareDropped(err)) {
    return "connection to the media share dropped (" + ErrnoName(*code) + ")";
  }
  // Asked last, when the error itself names no outside cause. An empty answer from the gate means
  // the media is available.
  if (media_gate) {
    if (std::string r = media_gate(job.src_path); !r.empty()) {
      return "media unavailable (" + r + ")";
    }
  }
  return std::nullopt;
}

// Sends a batch and returns one status per entry in the same order, which CompleteStep relies on
// when it pairs them by index. one_per_call_ has no lock here: CompleteStep lets only one thread
// send at a time.
std::vector<base::Status> Runner::SendCompletions(
    const std::vector<client::Client::Completion>& batch) {
  const base::Context& ctx = base::Context::Background();
  if (batch.size() > 1 && !one_per_call_) {
    auto many = api_->CompleteMany(ctx, batch);
    if (many) return std::move(*many);
    if (base::Is(many.error(), client::ErrNoCompleteMany)) {
      // Remembered for later batches, so the unsupported call is not tried again. Any other
      // failure sends just this batch one by one.
      one_per_call_ = true;
    } else {
      log_.Warn("completing several steps in one call failed; completing them one by one",
                {{"count", static_cast<int64_t>(batch.size())}, {"error", many.error()}});
    }
  }
  std::vector<base::Status> out;
  out.reserve(batch.size());
  for (const client::Client::Completion& c : batch) {
    out.push_back(api_->Complete(ctx, c.id, c.success, c.error, c.result, c.hw_fallback, c.logs));
  }
  return out;
}

void Runner::CompleteStep(const std::string& id, bool success, const std::string& error,
                          const nlohmann::json& result, bool hw_fallback,
                          std::vector<client::LogLine> lines) {
  // Completions that end while another is being sent wait and go together in the next call:
  // one call and one transaction for many quick steps, none held back while nothing is sent.
  constexpr size_t kMaxBatch = 64;
  // This record lives on the stack and the queue holds a pointer to it, so the function must not
  // return before its status is set.
  PendingCompletion mine{
      {id, success, error, result, hw_fallback, WithClaimLine(id, std::move(lines))}, {}};
  std::unique_lock lock(complete_mu_);
  complete_queue_.push_back(&mine);
  while (!mine.status) {
    // A waiting thread wakes either to find its status filled in or to become the next sender
    // itself.
    if (completing_) {
      complete_cv_.wait(lock);
      continue;
    }
    completing_ = true;
    // The sender takes from the front, and its own entry need not be included. With 100 entries
    // waiting, one thread sends 64, and whichever waiting thread goes next sends the other 36.
    const size_t n = std::min(kMaxBatch, complete_queue_.size());
    std::vector<PendingCompletion*> taken(complete_queue_.begin(), complete_queue_.begin() + n);
    complete_queue_.erase(complete_queue_.begin(), complete_queue_.begin() + n);
    // The lock is released during the call so that other steps can queue up meanwhile; completing_
    // keeps them from sending.
    lock.unlock();
    std::vector<client::Client::Completion> batch;
    batch.reserve(taken.size());
    for (const PendingCompletion* p : taken) batch.push_back(p->completion);
    std::vector<base::Status> sent = SendCompletions(batch);
    lock.lock();
    for (size_t i = 0; i < taken.size(); ++i) taken[i]->status = std::move(sent[i]);
    completing_ = false;
    // All are woken because the finished threads and the next sender wait on the same condition.
    complete_cv_.notify_all();
  }
  const base::Status s = std::move(*mine.status);
  lock.unlock();
  if (s) return;
  if (client::OwnershipLost(s.error())) {
    log_.Warn("job ownership lost before complete", {{"job_id", id}});
  } else {
    log_.Error("complete failed", {{"job_id", id}, {"error", s.error()}});
  }
}

void Runner::HandBack(const std::string& reason, const base::Error& err, const client::Job& job) {
  log_.Warn("handing the step back", {{"job_id", job.id}, {"reason", reason}, {"error", err}});
  // The step's own context may already be cancelled when the worker stops, so a fresh one is used.
  // Its time limit covers the log line and the release together.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), release_limit);
  if (auto s = api_->AppendLogs(
          ctx, job.id,
          WithClaimLine(job.id,
                        {{"warn", "worker", reason + "; handing the step back to the queue"}}));
      !s) {
    log_.Warn("failed to append log line", {{"error", s.error()}});
  }
  // A step that found no free software slot is released through its own call; every other reason
  // uses the plain release.
  auto s = base::Is(err, ErrSoftwareSlotBusy) ? api_->ReleaseForSoftware(ctx, job.id)
                                              : api_->Release(ctx, job.id);
  cancel();
  if (s) return;
  // If the step is no longer ours, there is nothing left to give back, so this is not an error.
  if (client::OwnershipLost(s.error())) {
    log_.Info("step already handed back", {{"job_id", job.id}});
    return;
  }
  log_.Error("release failed", {{"job_id", job.id}, {"error", s.error()}});
}

// Counts the kills per step and returns a reason while the step may still be handed back. Once the
// tries are used up it returns nothing, and unless memory was the cause it rewrites err to say so.
std::optional<std::string> Runner::KilledHandBack(base::Error& err, const client::Job& job) {
  const bool oom = IsOutOfMemory(err);
  if (!oom && !::salverin::media::ffexec::KilledFromOutside(err)) return std::nullopt;
  // Steps handed back and then run elsewhere are never heard of here again: the list is
  // emptied when it grows long, which at worst gives a step its tries here once more.
  constexpr size_t kRemembered = 1024;
  int before = 0;
  {
    std::lock_guard lock(busy_mu_);
    if (killed_.size() >= kRemembered && !killed_.contains(job.id)) killed_.clear();
    // Takes the count before this kill. If kKilledHandBacks were 2, the first two kills would see
    // 0 and 1 and be handed back; the third would see 2 and fail, with a message speaking of 3
    // times.
    before = killed_[job.id]++;
    if (before >= kKilledHandBacks) killed_.erase(job.id);
  }
  if (before < kKilledHandBacks) {
    // Nothing the film did: the step is tried again, here or on another worker.
    return oom ? std::string("ffmpeg used all the memory this worker allows and was killed")
               : std::string("ffmpeg was killed on this worker (signal: killed)");
  }
  // An out-of-memory error already names its cause and keeps its text.
  if (!oom) {
    err = base::Error(fmt::format("ffmpeg was killed (signal: killed) each of the {} times this "
                                  "worker ran the step; it is not tried again",
                                  kKilledHandBacks + 1),
                      err);
  }
  return std::nullopt;
}

void Runner::Execute(const base::Context& ctx, const client::Job& job) {
  // Clears the step's bookkeeping on every way out of Execute, including an unsent "claimed" line.
  // The kill count survives only a hand-back, since the step may return here and its tries must
  // add up.
  struct Forget {
    Runner* r;
    std::string id;
    bool handed_back = false;
    ~Forget() {
      r->ForgetLost(id);
      (void)r->WithClaimLine(id, {});
      if (handed_back) return;
      std::lock_guard lock(r->busy_mu_);
      r->killed_.erase(id);
    }
  } forget{this, job.id};

  log_.Info("job claimed", {{"job_id", job.id},
                            {"step", job.step_type},
                            {"slot", job.slot},
                            {"src", job.src_path},
                            {"dst", job.dst_path}});
  std::string what = !job.src_path.empty() ? job.src_path : job.title;
  std::string line = what.empty() ? fmt::format("claimed {} job", job.step_type)
                                  : fmt::format("claimed {} job for {}", job.step_type, what);
  if (job.step_type == "probe") {
    // A probe takes milliseconds: its "claimed" line goes with its last one, in one call of the
    // coordinator's instead of two (a library's first scan makes one probe per file).
    std::lock_guard lock(busy_mu_);
    claim_lines_[job.id] = {"info", "worker", line};
  } else if (auto s = api_->AppendLogs(ctx, job.id, {{"info", "worker", line}}); !s) {
    log_.Warn("failed to append log line", {{"error", s.error()}});
  }
  auto start = std::chrono::steady_clock::now();

  std::function<void()> release;
  {
    auto dirs = BusyDirs(job);
    {
      std::lock_guard lock(busy_mu_);
      running_++;
    }
    // Held before the step starts, so that a CleanScratch running at the same time sees these
    // folders as busy.
    auto release_dirs = HoldDirs(dirs);
    // release_dirs takes busy_mu_ itself and so runs before the lock here. The running count has
    // no guard against a second call, so release must be called once.
    release = [this, release_dirs] {
      release_dirs();
      std::lock_guard lock(busy_mu_);
      running_--;
    };
  }
  // Read before the step starts; a kill during the step shows as a higher number afterwards.
  std::optional<uint64_t> before = oom_kills ? oom_kills() : std::nullopt;

  StepResult result = base::Error("step did not run");
  if (!scratch::ValidID(job.id)) {
    result = base::Errorf("step id {} is not a plain name", base::Quote(job.id));
  } else {
    result = RunSteps(ctx, job);
  }

  std::optional<base::Error> err;
  if (!result) err = result.error();
  // When the worker is stopping, a killed process is expected, so the memory counter is not
  // consulted.
  if (err && !ctx.Done() && oom_kills) {
    if (auto oom = OutOfMemory(*err, before, oom_kills())) err = *oom;
  }
  std::optional<std::string> reason;
  // Running out of memory skips these reasons, so that KilledHandBack counts it and the step is
  // not handed back without end.
  if (err && !IsOutOfMemory(*err)) reason = HandBackReason(ctx, *err, job);
  // A killed ffmpeg is the worker's matter, not the file's.
  if (err && !reason && !IsLost(job.id)) reason = KilledHandBack(*err, job);
  // A step the coordinator took back keeps its scratch inputs for whoever runs it next.
  if (err && !reason && !IsLost(job.id)) CleanupFailedJob(job);
  // Comes after the cleanup, so the folders stay marked while they are being deleted, and before
  // the calls to the coordinator, so a slow answer does not keep them busy.
  release();

  if (reason) {
    // Set before the call so that the destructor keeps the kill count.
    forget.handed_back = true;
    HandBack(*reason, *err, job);
    return;
  }
  if (err) {
    // Only steps that read their source are checked; for others, a missing source would say
    // nothing about the failure.
    if (auto missing = ReadsSource(job.step_type) ? SourceProblem(job.src_path) : std::nullopt) {
      // The file's own fault, whatever the step made of it: the coordinator does not hold it
      // against this worker.
      err = base::Errorf("open source: {}: {} ({})", job.src_path, *missing, err->Message());
    }
    log_.Error("job failed", {{"job_id", job.id}, {"error", *err}});
    // The step's last lines go with its completion, stored in the same transaction.
    std::vector<client::LogLine> lines = {{"error", "worker", "job failed: " + err->Message()}};
    if (job.step_type == "transcode") {
      const auto* ff = base::As<::salverin::media::ffexec::Error>(*err);
      // ffmpeg's error output is added as a separate line, and only when there is some.
      if (ff != nullptr && !ff->stderr_text.empty()) {
        lines.push_back({"error", "ffmpeg", ff->stderr_text});
      }
    }
    CompleteStep(job.id, false, err->Message(), nlohmann::json::object(), false, std::move(lines));
    return;
  }

  // An answer that is absent or not an object is sent as an empty object.
  nlohmann::json res =
      result->has_value() && (*result)->is_object() ? **result : nlohmann::json::object();
  bool hw_fallback = false;
  // The step reports a hardware fallback inside its answer. The key is taken out and sent as its
  // own argument, and a value that is not a boolean counts as false.
  if (auto it = res.find("__hw_fallback"); it != res.end()) {
    hw_fallback = it->is_boolean() && it->get<bool>();
    res.erase(it);
  }
  // Rounded to the nearest second, so 1.6 s is reported as 2 s and 0.4 s as zero.
  auto elapsed = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string done =
      fmt::format("completed {} in {}", job.step_type, base::FormatDuration(elapsed));
  log_.Info(done, {{"job_id", job.id}});
  CompleteStep(job.id, true, "", res, hw_fallback, {{"info", "worker", done}});
  log_.Info("job complete", {{"job_id", job.id}});
}

}  // namespace salverin::worker::job
