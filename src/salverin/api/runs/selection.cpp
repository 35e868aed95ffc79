#include "salverin/api/runs/selection.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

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

// At most this many threads decode the probe data of one scan, each taking this many files at a
// time; a scan of fewer than two chunks is decoded on the calling thread.
constexpr size_t kMaxDecoders = 8;
constexpr size_t kDecodeChunk = 1000;

// The cores this process may run on.
size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

void DecodeMediaInfo(std::vector<ScannedFile>& files) {
  const size_t n = files.size();
  const size_t threads =
      std::min({kMaxDecoders, UsableCores(), (n + kDecodeChunk - 1) / kDecodeChunk});
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto decode = [&] {
    try {
      for (;;) {
        const size_t begin = next.fetch_add(kDecodeChunk);
        if (begin >= n) return;
        const size_t end = std::min(n, begin + kDecodeChunk);
        for (size_t i = begin; i < end; ++i) files[i].info = FileMediaInfo(files[i].file);
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
      next = n;
    }
  };
  {
    base::Tasks helpers;
    for (size_t i = 1; i < threads; ++i) helpers.Go(decode);
    decode();
  }
  if (failure) std::rethrow_exception(failure);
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
    std::string after;
    for (;;) {
      auto page = st.files->ListByScanAfter(ctx, ls.scan_id, after, kScanFilesPage);
      if (!page) return base::Wrap(page.error(), fmt::format("list files of scan {}", ls.scan_id));
      if (!page->empty()) after = page->back().rel_path;
      for (store::File& f : *page) ls.files.push_back({.file = std::move(f), .info = {}});
      if (static_cast<int64_t>(page->size()) < kScanFilesPage) break;
    }
    DecodeMediaInfo(ls.files);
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
