/*
 * Walks the files without artifact rows page by page, adds up what the sources report for each,
 * and stores the sums. The run is marked done only after the last page, so a run that stopped
 * early is taken up again by a later call, which no longer meets the files already seeded.
 */
#include "kavrin/services/outputs/backfill.h"

namespace kavrin::outputs {

namespace {
constexpr int64_t kPage = 500;
}

BackfillResult Backfill(const base::Context& ctx, store::Artifacts& artifacts,
                        const std::vector<SizeSource>& sources) {
  auto done = artifacts.MaintenanceDone(ctx, kArtifactSizesRun);
  if (!done) return {0, done.error()};
  if (*done) return {0, base::Ok()};
  int64_t seeded = 0;
  std::string after;
  for (;;) {
    auto page = artifacts.FilesWithoutArtifacts(ctx, after, kPage);
    if (!page) return {seeded, page.error()};
    for (const auto& id : *page) {
      if (auto err = ctx.Err()) return {seeded, *err};
      std::map<std::string, int64_t> sizes;
      for (const auto& source : sources) {
        // Kinds reported by several sources are summed: 10 and 5 bytes of one kind are stored as
        // 15.
        for (const auto& [kind, bytes] : source(id)) sizes[kind] += bytes;
      }
      // Such a file stays without rows and would be returned again, which is why paging moves on
      // by id.
      if (sizes.empty()) continue;
      if (auto st = artifacts.SeedFileArtifacts(ctx, id, sizes); !st) return {seeded, st};
      ++seeded;
    }
    // A full page may be the last one; the next is then empty and ends the loop here, before
    // back() is called on it.
    if (static_cast<int64_t>(page->size()) < kPage) break;
    after = page->back();
  }
  return {seeded, artifacts.MarkMaintenanceDone(ctx, kArtifactSizesRun)};
}

}  // namespace kavrin::outputs
