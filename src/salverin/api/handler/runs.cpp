// The run routes: the sectioned run list, one run with its steps, retry and cancel of one run or
// of a view, and a run's preview clip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/path.h"
#include "base/text.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/run_module.h"
#include "salverin/api/pathmap/pathmap.h"

namespace salverin::api::handler {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

// The only bound on a bulk cancellation, whose context is detached from the request.
constexpr auto kBulkCancelLimit = std::chrono::minutes(5);
constexpr char kBadSection[] = "section must be one of running, needs_you, queued, done, failed";
constexpr char kNoPreview[] = "this run has no preview clip to watch";
// Also the answer for a clip reached through a symbolic link and for one inside the media root but
// in no library folder.
constexpr char kPreviewOutside[] = "the preview clip is outside the media root";
constexpr char kPreviewMissing[] = "the preview clip is missing";

// Every occurrence of the key, split on ",", trimmed, empty pieces dropped, in order.
std::vector<std::string> QueryList(const http::Values& q, std::string_view key) {
  // For "library=L,%20x&library=" the result is {"L", "x"}; a key that is absent gives an empty
  // list.
  std::vector<std::string> out;
  for (const std::string& value : q.All(key)) {
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      // On the last piece comma is npos, and substr then takes all that remains.
      std::string_view t = base::text::TrimSpace(rest.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The run-list filter of the query; false after answering 400 for an unreadable done_since.
bool ParseRunListFilter(http::ResponseWriter& w, const http::Request& r, store::RunListFilter& f) {
  const http::Values q = r.url.Query();
  // Taken as it stands: the list and retry handlers each check it against the sections they
  // accept.
  f.section = q.Get("section");
  f.library_ids = QueryList(q, "library");
  f.workflow_ids = QueryList(q, "rule");
  f.worker_ids = QueryList(q, "worker");
  f.step_types = QueryList(q, "step");
  f.job_ids = QueryList(q, "batch");
  f.category = q.Get("category");
  // Any other value, or none, leaves this false without an error.
  f.newest = q.Get("sort") == "newest";
  // Tests for presence, not for a value, so "done_since=" is parsed as well instead of passing for
  // absent.
  if (q.Has("done_since")) {
    auto t = base::ParseRFC3339(q.Get("done_since"));
    if (!t) {
      EncodeError(w, 400, "INVALID_DONE_SINCE", "done_since must be RFC 3339");
      // f is already partly filled here; the caller must drop it and return, as the reply is
      // written.
      return false;
    }
    f.done_since = *t;
  }
  return true;
}

void RunNotFound(http::ResponseWriter& w) { EncodeError(w, 404, "RUN_NOT_FOUND", "run not found"); }

void PreviewNotFound(http::ResponseWriter& w, std::string_view message) {
  EncodeError(w, 404, "PREVIEW_NOT_FOUND", message);
}

// The resolved path with every symbolic link followed; none when it does not exist.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // Any failure of realpath gives none, including a directory on the way that may not be searched.
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether path lies strictly below root ("/" holds every other absolute path).
bool StrictlyBelow(std::string_view root, std::string_view path) {
  // The general test below would look for a second "/" at index 1 and so refuse "/a" under "/".
  if (root == "/") return path.size() > 1 && path.front() == '/';
  // The separator test keeps "/media2/x" from counting as below "/media", and the length test
  // refuses "/media/" itself. Only text is compared, so both paths must be cleaned or resolved
  // beforehand.
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

// The common ending of the get, retry and cancel handlers. Everything is read before anything is
// encoded, so a read that fails part way still gives a proper error reply.
void RunModule::WriteRunDetail(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  runs::RunService& svc = *deps_.runs;
  auto run = svc.Store().runs->GetByID(r.Ctx(), id);
  if (!run) return EncodeError(w, 500, "GET_RUN_FAILED", run.error().Message());
  // Two levels: an error of the read was handled above, while a successful read that holds nothing
  // means there is no such run.
  if (!*run) return RunNotFound(w);
  auto steps = svc.Tasks().GetByRunID(r.Ctx(), id);
  if (!steps) return EncodeError(w, 500, "GET_RUN_TASKS_FAILED", steps.error().Message());
  auto events = svc.Store().runs->ListRecoveryEvents(r.Ctx(), id);
  if (!events) {
    return EncodeError(w, 500, "GET_RUN_RECOVERY_EVENTS_FAILED", events.error().Message());
  }
  auto attempts = svc.Store().runs->ListStepAttempts(r.Ctx(), id);
  if (!attempts) return EncodeError(w, 500, "GET_RUN_ATTEMPTS_FAILED", attempts.error().Message());
  ordered_json j = **run;
  // Set before the loop so that a run without steps shows [] and not a missing key; the same holds
  // for the two lists below.
  j["tasks"] = ordered_json::array();
  for (const store::Task& t : *steps) {
    // The task is built as a plain json, which sorts its keys, and carried over as text. Task keys
    // thus appear in alphabetical order inside the otherwise ordered reply.
    nlohmann::json tj = t;
    j["tasks"].push_back(ordered_json::parse(tj.dump()));
  }
  j["recovery_events"] = ordered_json::array();
  for (const auto& e : *events) j["recovery_events"].push_back(e);
  j["attempts"] = ordered_json::array();
  for (const auto& a : *attempts) j["attempts"].push_back(a);
  Encode(w, 200, j);
}

void RunModule::HandleListRuns(http::ResponseWriter& w, http::Request& r) {
  store::RunListFilter f;
  if (!ParseRunListFilter(w, r, f)) return;
  // Comes after the filter is parsed, so a request with both a bad done_since and no section is
  // answered with INVALID_DONE_SINCE.
  if (!store::ValidRunSection(f.section))
    return EncodeError(w, 400, "INVALID_SECTION", kBadSection);
  const Page page = ParsePagination(r);
  f.limit = page.limit;
  f.offset = page.offset;
  auto list = deps_.runs->ListSection(r.Ctx(), f);
  if (!list) return EncodeError(w, 500, "LIST_RUNS_FAILED", list.error().Message());
  Encode(w, 200, ordered_json(*list));
}

void RunModule::HandleRetryRuns(http::ResponseWriter& w, http::Request& r) {
  store::RunListFilter f;
  if (!ParseRunListFilter(w, r, f)) return;
  // Narrower than the list: an empty section is refused too, so a bare POST retries nothing. The
  // paging parameters are not read here.
  if (f.section != store::kSectionNeedsYou && f.section != store::kSectionFailed) {
    return EncodeError(w, 400, "INVALID_SECTION", "section must be needs_you or failed");
  }
  auto n = deps_.runs->RetryFailedRuns(r.Ctx(), f);
  if (!n) return EncodeError(w, 500, "RETRY_RUNS_FAILED", n.error().Message());
  Encode(w, 200, ordered_json{{"retried", n->done}, {"skipped", n->skipped}});
}

void RunModule::HandleCancelRuns(http::ResponseWriter& w, http::Request& r) {
  store::RunListFilter f;
  if (!ParseRunListFilter(w, r, f)) return;
  // A caller that goes away does not stop the cancellation; the time limit does.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBulkCancelLimit);
  auto n = deps_.runs->CancelRuns(ctx, f);
  // Frees the timeout as soon as the work ends, ahead of the error check so that both outcomes
  // pass through it.
  cancel();
  if (!n) return EncodeError(w, 500, "CANCEL_RUNS_FAILED", n.error().Message());
  Encode(w, 200, ordered_json{{"cancelled", n->done}, {"skipped", n->skipped}});
}

void RunModule::HandleGetRun(http::ResponseWriter& w, http::Request& r) {
  WriteRunDetail(w, r, r.PathValue("id"));
}

void RunModule::HandleRetryRun(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // Refusals that depend on the run's state become 404 or 409, and what matches none of them
  // becomes a 500. After a success the run is read again, so the reply shows its state after the
  // retry.
  if (auto st = deps_.runs->RetryRun(r.Ctx(), id); !st) {
    const base::Error& e = st.error();
    if (base::Is(e, runs::ErrRunNotFound)) return RunNotFound(w);
    if (base::Is(e, runs::ErrRunNotFailed)) {
      return EncodeError(w, 409, "RUN_NOT_FAILED", "run is not failed");
    }
    if (base::Is(e, runs::ErrRunRestoreInProgress)) {
      return EncodeError(w, 409, "RUN_RESTORE_PENDING", "run has a restore still in progress");
    }
    if (base::Is(e, runs::ErrAnotherRunReplaced)) {
      return EncodeError(w, 409, "RUN_FILE_REPLACED", runs::ErrAnotherRunReplaced.Text());
    }
    if (base::Is(e, runs::ErrRunFileNotProbed)) {
      return EncodeError(w, 409, "RUN_FILE_NOT_PROBED", runs::ErrRunFileNotProbed.Text());
    }
    return EncodeError(w, 500, "RETRY_RUN_FAILED", e.Message());
  }
  WriteRunDetail(w, r, id);
}

void RunModule::HandleCancelRun(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // As with a retry, success is answered with the run read afresh; a run that has already ended
  // gives 409.
  if (auto st = deps_.runs->CancelRun(r.Ctx(), id); !st) {
    const base::Error& e = st.error();
    if (base::Is(e, runs::ErrRunNotFound)) return RunNotFound(w);
    if (base::Is(e, runs::ErrRunFinished)) {
      return EncodeError(w, 409, "RUN_FINISHED", runs::ErrRunFinished.Text());
    }
    return EncodeError(w, 500, "CANCEL_RUN_FAILED", e.Message());
  }
  WriteRunDetail(w, r, id);
}

// Works through a series of gates: the run and its steps, the path as text, the path as resolved,
// the library folders, then the file itself. Each gate answers and returns, so ServeContent is
// reached only when all have passed.
void RunModule::HandleGetRunPreview(http::ResponseWriter& w, http::Request& r) {
  runs::RunService& svc = *deps_.runs;
  const std::string id = r.PathValue("id");
  auto run = svc.Store().runs->GetByID(r.Ctx(), id);
  if (!run) return EncodeError(w, 500, "GET_RUN_FAILED", run.error().Message());
  if (!*run) return RunNotFound(w);
  auto steps = svc.Tasks().GetByRunID(r.Ctx(), id);
  if (!steps) return EncodeError(w, 500, "GET_RUN_TASKS_FAILED", steps.error().Message());
  // Should there be several preview steps, the last one in the list is used. A finalize step that
  // succeeded ends the search wherever it stands, because a finalized run offers no preview.
  const store::Task* preview = nullptr;
  for (const store::Task& t : *steps) {
    if (t.step_type == "preview") preview = &t;
    if (t.step_type == "finalize" && t.state == store::kStateSucceeded) {
      return PreviewNotFound(w, kNoPreview);
    }
  }
  // Covers a run without a preview step, one whose step has not succeeded, and one that recorded
  // no destination.
  if (preview == nullptr || preview->state != store::kStateSucceeded || preview->dst_path.empty()) {
    return PreviewNotFound(w, kNoPreview);
  }
  // A dst_path of "lib/a.staged.mkv" gives "lib/a.staged.mkv.preview.mp4", relative to the media
  // root.
  const std::string clip_rel = preview->dst_path + ".preview.mp4";

  std::error_code ec;
  const std::filesystem::path abs_root = std::filesystem::absolute(deps_.media_root, ec);
  // The explicit test refuses an empty media_root whatever absolute() makes of it.
  if (ec || deps_.media_root.empty()) {
    return EncodeError(w, 500, "CONFIG_ERROR", "media root is misconfigured");
  }
  const std::string root = base::path::Clean(abs_root.string());
  // Cleaned before the comparison, which looks at text only: "/media/../etc/x" as it stands would
  // pass as lying below "/media".
  const std::string clip = base::path::Clean(pathmap::Join(root, clip_rel));
  if (!StrictlyBelow(root, clip)) return PreviewNotFound(w, kPreviewOutside);

  // The clip must be the file its path names, without a symbolic link on the way below the
  // media root, and lie inside a library folder or a library's output root.
  auto real_root = RealPath(root);
  auto real = RealPath(clip);
  if (!real_root) return EncodeError(w, 500, "CONFIG_ERROR", "media root is misconfigured");
  // When the clip does not resolve, lstat, which does not follow a final link, tells the cases
  // apart: an entry that is there, such as a dangling link, counts as outside, and no entry as
  // missing.
  if (!real) {
    struct stat st {};
    if (::lstat(clip.c_str(), &st) == 0) return PreviewNotFound(w, kPreviewOutside);
    return PreviewNotFound(w, kPreviewMissing);
  }
  // The media root itself may be a link. With root "/m" leading to "/data/m", the clip
  // "/m/lib/a.mp4" must resolve to "/data/m/lib/a.mp4"; a link anywhere below the root makes the
  // two differ. The "/" cases avoid a doubled or a lost slash.
  const std::string expected =
      (*real_root == "/" ? std::string() : *real_root) + clip.substr(root == "/" ? 0 : root.size());
  if (*real != expected) return PreviewNotFound(w, kPreviewOutside);
  auto libraries = svc.Store().libraries->List(r.Ctx());
  if (!libraries) return EncodeError(w, 500, "PREVIEW_READ_FAILED", libraries.error().Message());
  bool inside = false;
  for (const store::Library& lib : *libraries) {
    for (const std::string& folder : {lib.path, lib.EffectiveOutputRoot()}) {
      // An unset folder must not turn the whole media root into a permitted place.
      if (folder.empty()) continue;
      // The folder is resolved as well, because real is a resolved path. A folder that does not
      // exist admits nothing.
      auto real_folder = RealPath(base::path::Clean(pathmap::Join(root, folder)));
      if (real_folder && StrictlyBelow(*real_folder, *real)) inside = true;
    }
  }
  if (!inside) return PreviewNotFound(w, kPreviewOutside);

  const int fd = ::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The clip may vanish after it was resolved, which is still a 404; other failures to open are
    // the server's and give 500.
    if (errno == ENOENT) return PreviewNotFound(w, kPreviewMissing);
    return EncodeError(w, 500, "PREVIEW_READ_FAILED", std::strerror(errno));
  }
  struct stat st {};
  // A directory can be opened for reading too, hence the check of the type. The st filled here
  // also supplies the modification time below.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return PreviewNotFound(w, kPreviewMissing);
  auto source = http::OpenFileSource(*real);
  if (!source) return PreviewNotFound(w, kPreviewMissing);
  // Set only after the last refusal, so no error reply carries the no-store header.
  w.Headers().Set("Content-Type", "video/mp4");
  w.Headers().Set("Cache-Control", "no-store");
  http::ContentInfo info;
  info.name = *real;
  // Seconds and nanoseconds are added first and then cast to the clock's own precision.
  info.mod_time = base::Time(std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  http::ServeContent(w, r, info, **source);
}

// Builds the table from the services present in deps_. The rows name member functions to be run on
// this module, so it must outlive the table.
std::vector<Route> RunModule::Routes() {
  using M = RunModule;
  using C = RouteClass;
  std::vector<Route> t;
  const bool runs = deps_.runs != nullptr;
  // The rule records alone are not enough: without the run service these rows are left out as
  // well.
  const bool rules = runs && deps_.workflows != nullptr;
  // Depends on the rule service alone, so these pages can be present while the rows under rules
  // are not.
  const bool pages = deps_.rule_service != nullptr;
  AddRows<M>(t, this, runs,
             {{"GET", "/runs", C::kAdmin, 0, &M::HandleListRuns},
              {"POST", "/runs/retry", C::kAdmin, 0, &M::HandleRetryRuns},
              {"POST", "/runs/cancel", C::kAdmin, 0, &M::HandleCancelRuns},
              {"GET", "/runs/{id}", C::kAdmin, 0, &M::HandleGetRun},
              {"POST", "/runs/{id}/retry", C::kAdmin, 0, &M::HandleRetryRun},
              {"POST", "/runs/{id}/cancel", C::kAdmin, 0, &M::HandleCancelRun},
              {"GET", "/runs/{id}/preview", C::kAdmin, 0, &M::HandleGetRunPreview}});
  AddRows<M>(t, this, rules,
             {{"POST", "/workflows", C::kAdmin, 0, &M::HandleCreateWorkflow},
              {"PUT", "/workflows/{id}", C::kAdmin, 0, &M::HandleUpdateWorkflow},
              {"DELETE", "/workflows/{id}", C::kAdmin, 0, &M::HandleDeleteWorkflow},
              {"POST", "/workflows/{id}/run", C::kAdmin, 0, &M::HandleRunWorkflow}});
  // Served always: without the preview service they answer that it is not ready.
  AddRows<M>(t, this, true,
             {{"POST", "/workflows/preview-matches/files", C::kAdmin, 0, &M::HandleMatchingFiles},
              {"POST", "/workflows/preview-file", C::kAdmin, 0, &M::HandlePreviewFile}});
  AddRows<M>(t, this, rules, {{"GET", "/workflows", C::kAdmin, 0, &M::HandleListWorkflows}});
  // The fixed path /workflows/stats is listed ahead of GET /workflows/{id}, whose pattern would
  // fit it too.
  AddRows<M>(
      t, this, pages,
      {{"GET", "/workflows/stats", C::kAdmin, 0, &M::HandleWorkflowStats},
       {"POST", "/workflows/preview-matches", C::kAdmin, 0, &M::HandlePreviewWorkflowMatches}});
  AddRows<M>(
      t, this, rules,
      {{"GET", "/workflows/{id}", C::kAdmin, 0, &M::HandleGetWorkflow},
       {"POST", "/workflows/{id}/retry-failed", C::kAdmin, 0, &M::HandleRetryWorkflowFailures}});
  AddRows<M>(
      t, this, pages,
      {{"GET", "/workflows/{id}/pending-files", C::kAdmin, 0, &M::HandleGetWorkflowPendingFiles},
       {"POST", "/workflows/{id}/queue", C::kAdmin, 0, &M::HandleQueueWorkflow}});
  return t;
}

// The services are moved into a const member, so the handlers see the same set that Routes()
// tested.
std::unique_ptr<Module> RunRoutes(RunDeps deps) {
  return std::make_unique<RunModule>(std::move(deps));
}

}  // namespace salverin::api::handler
