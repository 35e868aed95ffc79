// The runs of library files as the file browser reads them: the latest run of every file of a
// library (with its place in the queue) and all runs of one file.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/runs.h"

namespace salverin::api::store {

class FileRunStore {
 public:
  virtual ~FileRunStore() = default;
  // Per file of the library, its newest run that is not cancelled (by creation, then the greater
  // id), with its current step and derived status at `now`, library_id set to the library and
  // position set to its place in the queue (0 when it does not wait). Three statements whatever
  // the number of files.
  virtual base::Result<std::map<std::string, Run>> LatestRunsByFile(const base::Context& ctx,
                                                                    std::string_view library_id,
                                                                    base::Time now) = 0;
  // Every run of the file, of any state, newest first (creation, then id, descending).
  virtual base::Result<std::vector<Run>> ListByFile(const base::Context& ctx,
                                                    std::string_view file_id) = 0;
  // The letterbox answer of the file's current content when a rule's run put that content there
  // without touching its picture, carried over from the run's source: {"crop": the rectangle or
  // null for no bars, "width", "height"}. The source's answer is the one its trick-play or
  // chapter sheets found on the content version before, with the detector version given. None
  // wherever there is doubt: the content is not the newest replacing run's result (outcome,
  // size or path differ), that run's command filters the video or sets its aspect, the source
  // had no answer, an answer of another detector version, or one of a picture of another size.
  virtual base::Result<std::optional<nlohmann::json>> CarriedLetterbox(const base::Context& ctx,
                                                                       const File& file,
                                                                       int detector_version) = 0;
};

std::shared_ptr<FileRunStore> NewFileRunStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store
