#include "salverin/api/runs/selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <span>

#include "base/cpus.h"
#include "base/tasks.h"
#include "salverin/api/runs/runs.h"

namespace salverin::api::runs {

void SortByClaimOrder(std::vector<store::Workflow>& workflows) {
  std::stable_sort(workflows.begin(), workflows.end(),
                   [](const store::Workflow& a, const store::Workflow& b) {
                     if (a.priority != b.priority) return a.priority > b.priority;
                     return a.name < b.name;
                   });
}

namespace {

// At most this many threads decode probe data; DecodeMediaInfo hands them this many files at a
// time, and decodes fewer than two such chunks on the calling thread.
constexpr size_t kMaxDecoders = 8;
constexpr size_t kDecodeChunk = 1000;

void DecodeAll(std::span<ScannedFile> files) {
  for (ScannedFile& f : files) f.info = FileMediaInfo(f.file);
}

// Decodes the spans handed to it on a few threads (the usable cores, at most kMaxDecoders),
// started as work comes, while the caller goes on; the spans must stay valid until Finish.
class MediaInfoDecoder {
 public:
  MediaInfoDecoder() : threads_(std::min(kMaxDecoders, base::UsableCPUs())) {}
  MediaInfoDecoder(const MediaInfoDecoder&) = delete;
  MediaInfoDecoder& operator=(const MediaInfoDecoder&) = delete;
  ~MediaInfoDecoder() { Close(); }

  void Add(std::span<ScannedFile> files) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(files);
      if (started_ < threads_ && started_ < queue_.size() + busy_) {
        ++started_;
        start = true;
      }
    }
    if (start) tasks_.Go([this] { Run(); });
    cv_.notify_one();
  }

  // Returns once every span handed in is decoded; rethrows what a decode threw.
  void Finish() {
    Close();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    tasks_.Wait();
  }

  void Run() {
    for (;;) {
      std::span<ScannedFile> files;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        files = queue_.front();
        queue_.pop_front();
        ++busy_;
      }
      try {
        DecodeAll(files);
      } catch (...) {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
        queue_.clear();
      }
      std::lock_guard lock(mu_);
      --busy_;
    }
  }

  const size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::span<ScannedFile>> queue_;  // guarded by mu_
  size_t started_ = 0;                        // guarded by mu_
  size_t busy_ = 0;                           // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  std::exception_ptr failure_;                // guarded by mu_; read after the threads end
  base::Tasks tasks_;                         // last: joined before the rest goes
};

}  // namespace

void DecodeMediaInfo(std::vector<ScannedFile>& files) {
  if (files.size() < 2 * kDecodeChunk) return DecodeAll(files);
  MediaInfoDecoder decoder;
  for (size_t begin = 0; begin < files.size(); begin += kDecodeChunk) {
    decoder.Add(std::span(files).subspan(begin, std::min(kDecodeChunk, files.size() - begin)));
  }
  decoder.Finish();
}

base::Result<std::vector<LibraryScan>> LoadLibraryScans(const base::Context& ctx,
                                                        const LibraryScanRepos& st,
                                                        std::string_view library_id) {
  auto libs = st.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "list libraries");
  std::vector<LibraryScan> out;
  for (store::Library& lib : *libs) {
    if (!library_id.empty() && lib.id != library_id) continue;
    auto scan = st.scans->GetLatestCompletedForLibrary(ctx, lib.id);
    if (!scan) return base::Wrap(scan.error(), fmt::format("find scan for library {}", lib.id));
    if (!*scan) continue;
    LibraryScan ls;
    ls.scan_id = (*scan)->id;
    // Each page is decoded while the next ones are read; a scan of one page is decoded here.
    std::list<std::vector<ScannedFile>> pages;
    MediaInfoDecoder decoder;
    std::string after;
    size_t total = 0;
    for (;;) {
      auto page = st.files->ListByScanAfter(ctx, ls.scan_id, after, kScanFilesPage);
      if (!page) return base::Wrap(page.error(), fmt::format("list files of scan {}", ls.scan_id));
      if (!page->empty()) after = page->back().rel_path;
      const bool last = static_cast<int64_t>(page->size()) < kScanFilesPage;
      std::vector<ScannedFile>& files = pages.emplace_back();
      files.reserve(page->size());
      for (store::File& f : *page) files.push_back({.file = std::move(f), .info = {}});
      total += files.size();
      if (last && pages.size() == 1) {
        DecodeAll(files);
      } else {
        decoder.Add(files);
      }
      if (last) break;
    }
    decoder.Finish();
    ls.files.reserve(total);
    for (std::vector<ScannedFile>& files : pages) {
      std::move(files.begin(), files.end(), std::back_inserter(ls.files));
    }
    ls.library = std::move(lib);
    out.push_back(std::move(ls));
  }
  return out;
}

namespace {

std::string LibraryFilePath(std::string_view folder, std::string_view rel) {
  if (folder.empty()) return std::string(rel);
  if (folder.back() == '/') return fmt::format("{}{}", folder, rel);
  return fmt::format("{}/{}", folder, rel);
}

}  // namespace

bool MatchesFile(const store::File& file, const media::probe::MediaInfo* info,
                 std::string_view library_path, const rules::TranscodeRule& rule) {
  if (!rules::RuleMismatch(file, info, rule).empty()) return false;
  const std::string source = LibraryFilePath(library_path, file.rel_path);
  return rules::FinalPath(source, file.rel_path, rule.transcode.container, rule.placement)
      .has_value();
}

NotYetRunCount NotYetRun(const store::Library& library, std::string_view /*scan_id*/,
                         const std::vector<ScannedFile>& files, const std::set<std::string>* ran,
                         const rules::TranscodeRule& rule) {
  NotYetRunCount out;
  for (const ScannedFile& sf : files) {
    if (!MatchesFile(sf.file, sf.info ? &*sf.info : nullptr, library.path, rule)) continue;
    ++out.matches;
    if (ran != nullptr && ran->contains(sf.file.id)) continue;
    out.file_ids.push_back(sf.file.id);
    out.bytes += sf.file.size;
  }
  return out;
}

}  // namespace salverin::api::runs
