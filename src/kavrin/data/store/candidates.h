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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/subtitle_rows.h"

namespace kavrin::store {

// The library and title of one season.
struct SeasonLibraryTitle {
  std::optional<std::string> library_id;
  std::string title;
};

// What a pass of a candidate query found, for the next pass to read again only the films (or
// files) that may have changed since: those it offered, and those whose files, derived rows or
// jobs of the kind changed or whose hold ran out by time after `since`. A pass reads everything
// again when the last one did not know every candidate, when the excluded libraries differ, and
// once kFullPassEvery.
struct Carry {
  // Whether `keys` names every candidate of the last pass.
  bool known = false;
  // The database's time of the last pass less kCarryMargin: writes stamped from then on are read
  // again.
  base::Time since{};
  // The database's time of the last pass that read everything.
  base::Time full_at{};
  std::vector<std::string> excluded;
  // The films (or files) the last pass offered.
  std::vector<std::string> keys;
};

// How far before a pass its changes are read again at the next: a write stamps its rows with the
// time its transaction began, and may commit after the pass read.
inline constexpr auto kCarryMargin = std::chrono::minutes(1);
// How often a carried pass reads every film anyway: a file restored from the trash, a deleted row
// or a purged job leaves no time behind.
inline constexpr auto kFullPassEvery = std::chrono::minutes(5);

class Candidates {
 public:
  explicit Candidates(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // The largest usable file of each film without a preview that holds: ready or none, failed
  // within 7 days or asked for within 3 days, on any of the film's live files. Files whose own
  // preview is stale come last; newest first.
  // With a carry, the pass reads what the carry says and leaves its own findings in it.
  base::Result<std::vector<JobCandidate>> PreviewCandidates(
      const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit,
      Carry* carry = nullptr);
  // Hover clips: films as for previews, then with the rest of the limit one file per series,
  // the largest of its first regular episode (a special when it has nothing else). A carry
  // serves the films as for previews.
  base::Result<std::vector<JobCandidate>> ClipCandidates(const base::Context& ctx,
                                                         const std::vector<std::string>& excluded,
                                                         int64_t limit, Carry* carry = nullptr);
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
  // A carry serves the files as the films of previews (the versions must stay the same).
  base::Result<std::vector<JobCandidate>> MovieCreditCandidates(
      const base::Context& ctx, int64_t credits_version, int64_t thumbnails_version,
      const std::vector<std::string>& excluded, int64_t limit, Carry* carry = nullptr);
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
  // The films' part of previews and clips: `table` holds the clips, `kind` names their jobs.
  base::Result<std::vector<JobCandidate>> FilmClips(const base::Context& ctx,
                                                    std::string_view table, std::string_view kind,
                                                    const std::vector<std::string>& excluded,
                                                    int64_t limit, Carry* carry);
  // The films whose files, `table` rows or `kind` jobs changed from since on, or whose hold ran
  // out by time between since and now.
  base::Result<std::vector<std::string>> ChangedFilms(const base::Context& ctx,
                                                      std::string_view table, std::string_view kind,
                                                      base::Time since, base::Time now);
  // The film files whose row, sheet or credits changed from since on, whose credits job ended or
  // whose failed credits' day ran out by now.
  base::Result<std::vector<std::string>> ChangedCreditFiles(const base::Context& ctx,
                                                            base::Time since, base::Time now);
  // The targets of the kind's jobs that ended from since on, or were canceled a day before a
  // time between since and now, in the form ids are stored.
  base::Result<std::vector<std::string>> EndedJobFiles(const base::Context& ctx,
                                                       std::string_view kind, base::Time since,
                                                       base::Time now);
  // A candidate query whose rows are the target, library, title and the key it is carried by.
  // `sql(among)` is the query, over every key or over the keys of the last parameter; `args`
  // gives its parameters for a limit; `changed` the keys that changed between two times.
  using ChangedFunc =
      std::function<base::Result<std::vector<std::string>>(base::Time since, base::Time now)>;
  base::Result<std::vector<JobCandidate>> RunCarried(
      const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit,
      Carry* carry, const std::function<std::string(bool among)>& sql,
      const std::function<db::Args(int64_t limit)>& args, const ChangedFunc& changed);
  base::Result<std::vector<JobCandidate>> Run(const base::Context& ctx, std::string_view sql,
                                              const db::Args& args);
  DB* db_ = nullptr;
};

namespace internal {
// The films' clip query of the clips' table and their jobs' kind, over every film or, when
// among, over the films of $3; tests look at its plan.
std::string FilmClipsSQL(std::string_view table, std::string_view kind, bool among);
}  // namespace internal

}  // namespace kavrin::store
