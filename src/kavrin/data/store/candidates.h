// Which targets still need a kind of background work: one query per job kind that works on
// catalogue files or seasons, each giving a bounded list of candidates in the order the work
// should be queued. A query leaves out the libraries the caller excludes, targets whose outcome
// still holds, targets with an active or recently given-up job (a skipped job holds for good, a
// canceled one for a day), and targets a farm task is already working on.
//
// A usable file is live, probed and not in an excluded library. A file's title is its film's
// title and year, or its series' title with " · S01E02 " and the episode's title, or else its
// file name; a season's title is its series' title, " · Season " and its number. An eligible
// season is numbered above 0 and has at least two episodes with usable episode files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/subtitle_rows.h"

namespace kavrin::store {

// The library and title of one season.
struct SeasonLibraryTitle {
  std::optional<std::string> library_id;
  std::string title;
};

class Candidates {
 public:
  explicit Candidates(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // The largest usable file of each film without a preview that holds: ready or none, failed
  // within 7 days or asked for within 3 days, on any of the film's live files. Files whose own
  // preview is stale come last; newest first.
  base::Result<std::vector<JobCandidate>> PreviewCandidates(
      const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit);
  // Hover clips: films as for previews, then with the rest of the limit one file per series,
  // the largest of its first regular episode (a special when it has nothing else).
  base::Result<std::vector<JobCandidate>> ClipCandidates(const base::Context& ctx,
                                                         const std::vector<std::string>& excluded,
                                                         int64_t limit);
  // An episode's own clip for the episodes of series someone watches or listed: the series
  // watched last first, and in it the season being watched and later ones before earlier
  // seasons and specials.
  base::Result<std::vector<JobCandidate>> EpisodeClipCandidates(
      const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit);
  // Usable film (and, unless movies_only, episode) files without a current outcome of the kind:
  // none, one of an older version, or one that failed more than a day ago. Films first, newest
  // first.
  base::Result<std::vector<JobCandidate>> FileJobCandidates(
      const base::Context& ctx, std::string_view kind, int64_t version,
      const std::vector<std::string>& excluded, bool movies_only, int64_t limit);
  // Film files whose sheet is ready at thumbnails_version or later and whose credits are
  // missing, older than credits_version, older than the sheet, or failed more than a day ago.
  base::Result<std::vector<JobCandidate>> MovieCreditCandidates(
      const base::Context& ctx, int64_t credits_version, int64_t thumbnails_version,
      const std::vector<std::string>& excluded, int64_t limit);
  // Eligible seasons ("season:" and the season id) whose credits are missing, older than the
  // version, failed more than a day ago, or ready for fewer episodes than they now have.
  base::Result<std::vector<JobCandidate>> SeasonCreditCandidates(
      const base::Context& ctx, int64_t version, const std::vector<std::string>& excluded,
      int64_t limit);
  // Eligible seasons (the season id) without an intro run, asked for, building for more than
  // 2 hours, failed more than a day ago, or ready for fewer episodes than they now have.
  base::Result<std::vector<JobCandidate>> IntroCandidates(const base::Context& ctx,
                                                          const std::vector<std::string>& excluded,
                                                          int64_t limit);

  // The candidate of one file, whatever its state; db::ErrNoRows when there is no such file.
  base::Result<JobCandidate> FileJobCandidate(const base::Context& ctx, std::string_view file_id);
  // The smallest library of a season's live files (none without one) and its title;
  // db::ErrNoRows when there is no such season.
  base::Result<SeasonLibraryTitle> SeasonLibrary(const base::Context& ctx,
                                                 std::string_view season_id);

 private:
  base::Result<std::vector<JobCandidate>> Run(const base::Context& ctx, std::string_view sql,
                                              const db::Args& args);
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
