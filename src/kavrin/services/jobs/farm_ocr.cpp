// Picture-subtitle recognition on the farm: a picture track of a farm-linked file is read by a
// single "subtitle.ocr" task on a worker that has tesseract and the track's language. Each task
// is recorded in `marker_tasks` before it is sent, so that none is lost, and a collector polls
// the farm every 5 s for the recorded tasks and takes each finished subtitle into the cache. A
// file has at most one recognition task at a time; one further track per file waits in memory.
#include <fmt/format.h>

#include <climits>
#include <cstdlib>

#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/jobs/jobs.h"
#include "kavrin/services/subtitles/subtitles.h"
#include "media/catalogue/params.h"
#include "media/catalogue/store.h"

namespace kavrin::jobs {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr std::string_view kOCRKind = "subtitles";
constexpr std::string_view kOCROp = "subtitle.ocr";
constexpr int kOCRVersion = 1;
// How long the worker view and a library's output root are trusted.
constexpr auto kOCRFresh = seconds(60);
// A worker not seen for this long does not count.
constexpr auto kWorkerGone = seconds(300);
// A task the farm no longer lists is given up after this long.
constexpr auto kLostAfter = hours(1);
constexpr auto kCollectEvery = seconds(5);
constexpr int64_t kWantedPriority = 20;

constexpr std::string_view kOutsideDst = "salverin returned a subtitle outside its output folder";

const media::Stream* PictureStream(const store::MediaFile& file, int64_t index) {
  if (!file.probe) return nullptr;
  for (const media::Stream& s : file.probe->streams) {
    if (s.kind == "subtitle" && s.index == index) return &s;
  }
  return nullptr;
}

std::string OCRFileName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string OCRTarget(std::string_view file_id, int64_t index) {
  return fmt::format("{}:{}", file_id, index);
}

// The path with every link resolved; empty when it cannot be resolved.
std::string ResolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Whether p lies strictly below dir, by their cleaned text.
bool StrictlyBelow(std::string_view dir, std::string_view p) {
  std::string d = base::path::Clean(dir);
  std::string c = base::path::Clean(p);
  return base::path::IsAbs(d) && base::path::IsAbs(c) && c != d && base::path::Within(d, c);
}

}  // namespace

std::string Service::ReadingLanguage(const media::Stream& stream) {
  if (subtitles::Untagged(stream) && settings_ != nullptr) {
    const std::vector<std::string>& wanted = settings_->Current().subtitles.languages;
    if (!wanted.empty()) return wanted.front();
  }
  return stream.language;
}

Service::OCRView Service::OCRWorkers(const base::Context& ctx) {
  if (!info_) return {};
  // The lock is held across the worker read: concurrent callers share one read.
  std::lock_guard l(remote_mu_);
  const base::Time now = Now();
  if (ocr_at_ != base::Time{} && now - ocr_at_ < kOCRFresh) return ocr_;
  auto workers = info_->Workers(ctx);
  if (!workers) {
    base::log::Warn("read salverin workers", {{"err", workers.error()}});
    return ocr_;
  }
  OCRView view;
  for (const farmclient::Worker& w : *workers) {
    if (!w.enabled || !w.last_seen_at || now - *w.last_seen_at >= kWorkerGone) continue;
    if (!w.capabilities.is_object() || !w.capabilities.contains("ocr")) continue;
    bool langs = false;
    for (const auto& [key, _] : w.capabilities.items()) {
      if (key.size() >= 4 && key.starts_with("ocr:")) {
        view.langs.insert(key);
        langs = true;
      }
    }
    if (!langs) view.plain = true;
  }
  ocr_ = view;
  ocr_at_ = now;
  return view;
}

bool Service::CanOCR(const base::Context& ctx, std::string_view language) {
  OCRView view = OCRWorkers(ctx);
  return view.plain ||
         view.langs.contains("ocr:" + ::salverin::catalogue::TesseractLanguage(language));
}

std::string Service::OCRCapability(const base::Context& ctx, std::string_view language) {
  std::string cap = "ocr:" + ::salverin::catalogue::TesseractLanguage(language);
  return OCRWorkers(ctx).langs.contains(cap) ? cap : "";
}

base::Result<std::string> Service::OutputRoot(const base::Context& ctx,
                                              std::string_view library_id) {
  auto linked = LinkedLibraryIDs(ctx);
  auto it = linked.find(std::string(library_id));
  if (it == linked.end() || !info_) return base::Error("the library is not linked to salverin");
  const std::string& farm_id = it->second;
  {
    std::lock_guard l(remote_mu_);
    auto at = roots_at_.find(farm_id);
    if (at != roots_at_.end() && Now() - at->second < kOCRFresh) return roots_[farm_id];
  }
  auto lib = info_->GetLibrary(ctx, farm_id);
  if (!lib) return std::unexpected(lib.error());
  if (lib->effective_output_root.empty()) {
    return base::Error("salverin has no output folder for this library");
  }
  std::lock_guard l(remote_mu_);
  roots_[farm_id] = lib->effective_output_root;
  roots_at_[farm_id] = Now();
  return lib->effective_output_root;
}

base::Result<std::string> Service::OCRDir(const base::Context& ctx, const store::MediaFile& file) {
  auto root = OutputRoot(ctx, file.library_id);
  if (!root) return root;
  if (!file.salverin_file_id) return base::Error("salverin does not know the file");
  return ::salverin::catalogue::OutputDir(
      *root, *file.salverin_file_id, static_cast<int>(file.content_version), kOCROp, kOCRVersion);
}

base::Status Service::RequestOCR(const base::Context& ctx, const store::MediaFile& file,
                                 int64_t index, int64_t priority, bool force) {
  if (!FarmSubtitles() || !ops_) return base::Error("salverin is not set up");
  store::FarmTasks tasks(db_);
  auto rows = tasks.MarkerTasks(ctx, kOCRKind);
  if (!rows) return std::unexpected(rows.error());
  const std::string target = OCRTarget(file.id, index);
  for (const store::MarkerTask& row : *rows) {
    auto parsed = subtitles::ParseTarget(row.target);
    if (!parsed || parsed->first != file.id) continue;
    // One task per file: another track waits for it, and only a forced one is remembered.
    if (row.target == target || !force) return base::Ok();
    {
      std::lock_guard l(remote_mu_);
      want_ocr_[file.id] = index;
    }
    return linked_subs_->MarkRequested(ctx, file.id, index);
  }

  const media::Stream* found = PictureStream(file, index);
  const media::Stream stream = found ? *found : media::Stream{};
  const std::string language = ReadingLanguage(stream);
  if (!CanOCR(ctx, language)) {
    return linked_subs_->FailTrack(ctx, file.id, index, subtitles::NoOCRFor(language));
  }
  auto dst = OCRDir(ctx, file);
  if (!dst) return linked_subs_->FailTrack(ctx, file.id, index, dst.error().Message());
  auto src = SourcePath(ctx, file);
  if (!src) {
    return linked_subs_->FailTrack(ctx, file.id, index,
                                   "the file is outside the share salverin sees");
  }
  farmclient::Operation op{
      .external_id = fmt::format("subtitles/ocr/{}-{}/{}", file.id, index,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()),
      .op = std::string(kOCROp),
      .op_version = kOCRVersion,
      .src_path = *src,
      .dst_path = *dst,
      .priority = priority,
      .title = fmt::format("Subtitle text · {} track {}", OCRFileName(file.path), index),
      .params = {{"index", index}, {"language", language}},
      .required_capability = OCRCapability(ctx, language)};
  // The row comes first: a task the farm accepted is never left without one.
  if (auto st = tasks.AddMarkerTask(ctx, op.external_id, kOCRKind, target); !st) return st;
  if (auto sent = ops_->EnqueueOperation(ctx, op); !sent) {
    if (auto st = tasks.DeleteMarkerTask(base::Context::Background(), op.external_id); !st) {
      base::log::Warn("drop the record of an unsent subtitle task",
                      {{"task", op.external_id}, {"err", st.error()}});
    }
    return std::unexpected(sent.error());
  }
  base::log::Info(
      "asked salverin to read a subtitle",
      {{"file", file.id}, {"index", index}, {"priority", priority}, {"task", op.external_id}});
  return linked_subs_->MarkRequested(ctx, file.id, index);
}

void Service::CollectSubtitles(const base::Context& ctx) {
  while (ctx.Sleep(kCollectEvery)) {
    if (auto st = CollectSubtitlesOnce(ctx); !st && !ctx.Done()) {
      base::log::Warn("collect subtitles from salverin", {{"err", st.error()}});
    }
  }
}

base::Status Service::CollectSubtitlesOnce(const base::Context& ctx) {
  if (!FarmSubtitles() || !ops_) return base::Ok();
  store::FarmTasks tasks(db_);
  auto rows = tasks.MarkerTasks(ctx, kOCRKind);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return base::Ok();
  std::vector<std::string> ids;
  for (const store::MarkerTask& row : *rows) ids.push_back(row.external_id);
  auto listed = ops_->List(ctx, ids);
  if (!listed) return std::unexpected(listed.error());
  store::Files files(db_);
  for (const store::MarkerTask& row : *rows) {
    auto parsed = subtitles::ParseTarget(row.target);
    if (!parsed) {
      (void)tasks.DeleteMarkerTask(ctx, row.external_id);
      continue;
    }
    const auto& [file_id, index] = *parsed;
    auto task = listed->find(row.external_id);
    base::Status done = base::Ok();
    if (task == listed->end()) {
      if (Now() - row.created_at < kLostAfter) continue;
      done = linked_subs_->FailTrack(ctx, file_id, index, "salverin lost the task");
    } else if (task->second.state == "succeeded") {
      auto file = files.GetFile(ctx, file_id);
      if (!file && !base::Is(file.error(), store::ErrNotFound))
        return std::unexpected(file.error());
      // A file removed meanwhile has no track to take the subtitle.
      if (file) done = AdoptOCR(ctx, *file, index, task->second.params);
    } else if (task->second.state == "failed" || task->second.state == "cancelled") {
      std::string why = task->second.error_msg;
      if (why.empty()) why = "the salverin task " + task->second.state;
      done = linked_subs_->FailTrack(ctx, file_id, index, why);
    } else {
      continue;
    }
    if (!done) return done;
    if (auto st = tasks.DeleteMarkerTask(ctx, row.external_id); !st) return st;

    std::optional<int64_t> next;
    {
      std::lock_guard l(remote_mu_);
      if (auto w = want_ocr_.find(file_id); w != want_ocr_.end()) {
        next = w->second;
        want_ocr_.erase(w);
      }
    }
    if (next && *next != index) {
      auto file = files.GetFile(ctx, file_id);
      base::Status sent = file ? RequestOCR(ctx, *file, *next, kWantedPriority, true)
                               : base::Status(std::unexpected(file.error()));
      // A remembered track that cannot be sent fails, so that it is asked for again later;
      // nothing else would pick it up once the file has no task.
      if (!sent) {
        if (auto st = linked_subs_->FailTrack(ctx, file_id, *next, sent.error().Message()); !st) {
          return st;
        }
      }
    }
  }
  return base::Ok();
}

base::Status Service::AdoptOCR(const base::Context& ctx, const store::MediaFile& file,
                               int64_t index, const nlohmann::json& params) {
  std::string farm_path;
  if (params.is_object()) {
    if (auto list = params.find("files"); list != params.end() && list->is_array()) {
      for (const nlohmann::json& f : *list) {
        if (!f.is_object()) continue;
        auto role = f.find("role");
        auto path = f.find("path");
        if (role == f.end() || path == f.end() || !role->is_string() || !path->is_string()) {
          continue;
        }
        if (*role == "subtitle" && !path->get<std::string>().empty()) {
          farm_path = path->get<std::string>();
          break;
        }
      }
    }
  }
  if (farm_path.empty()) {
    return linked_subs_->FailTrack(ctx, file.id, index, "salverin returned no subtitle");
  }
  // The subtitle must lie inside the folder this very task was given, by its text and again
  // with every link resolved on the server's side.
  auto dst = OCRDir(ctx, file);
  if (!dst) return linked_subs_->FailTrack(ctx, file.id, index, dst.error().Message());
  if (!StrictlyBelow(*dst, farm_path))
    return linked_subs_->FailTrack(ctx, file.id, index, kOutsideDst);
  auto local = LocalPath(ctx, farm_path);
  auto local_dst = LocalPath(ctx, *dst);
  if (!local || !local_dst) {
    return linked_subs_->FailTrack(ctx, file.id, index,
                                   "the subtitle is outside the share kavrin sees");
  }
  const std::string real = ResolvedPath(*local);
  if (real.empty()) {
    return linked_subs_->FailTrack(ctx, file.id, index,
                                   fmt::format("save the subtitle: {} is missing", *local));
  }
  const std::string real_dst = ResolvedPath(*local_dst);
  if (real_dst.empty() || !StrictlyBelow(real_dst, real)) {
    return linked_subs_->FailTrack(ctx, file.id, index, kOutsideDst);
  }
  if (auto st = linked_subs_->Adopt(ctx, file.id, index, real); !st) {
    return linked_subs_->FailTrack(ctx, file.id, index,
                                   "save the subtitle: " + st.error().Message());
  }
  return base::Ok();
}

}  // namespace kavrin::jobs
