// The farm result applier: turns the results of the server's client workflows, as they come on
// the farm's file-event stream, into catalogue rows (analyses, job state, previews and clips,
// artifact records, subtitle tracks and the letterbox crop).
//
// A result is applied only while it still fits the file (a live row of at least its content
// version) and the registered workflow (no newer version registered). A result of an older
// content version than the file's (its step was under way when the file changed) makes the
// server ask the farm again for the file's current version, so the new content is never left
// without what the workflow makes. A result file is taken
// only when, mapped into the server's view and with symbolic links resolved, it is a regular
// file inside the library's output store or the share's server folder; a result whose file
// fails that check is recorded as failed and nothing is taken from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/sharepath/sharepath.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/projection.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/services/projector/projector.h"

namespace kavrin::farmresults {

// Where extracted subtitle tracks go (the subtitle service).
class Subtitles {
 public:
  virtual ~Subtitles() = default;
  virtual base::Status Adopt(const base::Context& ctx, std::string_view file_id, int64_t index,
                             std::string_view path) = 0;
  virtual base::Status FailRequested(const base::Context& ctx, std::string_view file_id,
                                     std::string_view sentence) = 0;
  virtual base::Status FailTrack(const base::Context& ctx, std::string_view file_id, int64_t index,
                                 std::string_view sentence) = 0;
};

// The catalogue repositories the applier writes through, all over one database.
struct Repos {
  explicit Repos(store::DB* db)
      : projection(db), files(db), jobs(db), media(db), artifacts(db), derived(db) {}
  store::Projection projection;
  store::Files files;
  store::Jobs jobs;
  store::MediaRecords media;
  store::Artifacts artifacts;
  store::Derived derived;
};

struct Options {
  // The share map in force; null: farm paths are the server's paths.
  std::function<sharepath::Map(const base::Context&)> share;
  // The effective output store of the file's library as the server sees it. Null or empty: only
  // the share's server folder holds acceptable result files. An error is taken as passing: the
  // event is refused and so applied again later.
  std::function<base::Result<std::string>(const base::Context&, const store::MediaFile&)>
      output_root;
  // Drops what was derived from an older trick-play sheet; may be null.
  std::function<void(std::string_view file_id)> forget;
  // May be null: subtitle results are then passed over.
  std::shared_ptr<Subtitles> subtitles;
  // Asks the farm to run the workflow on the farm's file for its current content version, not
  // forced (a step the farm holds for that version stands); may be null. Not used for subtitle
  // tracks, which the subtitle service asks for one by one.
  std::function<base::Status(const base::Context& ctx, std::string_view workflow,
                             std::string_view farm_file_id)>
      ask_again;
};

// The failure text of a result whose file lies outside what the server accepts.
inline constexpr std::string_view kOutsideText = "the result file is outside the output store";

class Applier : public projector::ResultApplier {
 public:
  Applier(store::DB* db, Options opts);

  // Success for every event that is only passed over; a store error is returned, so the
  // projector replays the event later.
  base::Status Apply(const base::Context& ctx, const farmclient::FileEvent& event) override;

 private:
  struct Job;
  void AskAgain(const base::Context& ctx, const farmclient::WorkflowResult& result,
                std::string_view farm_file_id, int64_t current);
  base::Result<std::string> LocalPath(Job& job, std::string_view farm_path);
  bool InsideStepDir(Job& job, const std::string& local);
  base::Status Trickplay(Job& job);
  base::Status Chapters(Job& job);
  base::Status Clip(Job& job);
  base::Status Fingerprints(Job& job);
  base::Status SubtitleTracks(Job& job);

  Repos repos_;
  Options opts_;
};

}  // namespace kavrin::farmresults
