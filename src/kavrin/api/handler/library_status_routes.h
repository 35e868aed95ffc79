// How far the server has come with the libraries, and the passes an administrator may start at
// once instead of waiting for their timers: an index pass, a scan of one library (or of one
// folder of a library the farm scans), a new matching attempt for everything unmatched, and a
// re-render of every preview clip. No handler waits for a pass.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/wire/worker.h"

namespace kavrin::metadata {
class Registry;
}
namespace kavrin::linker {
class Linker;
}
namespace kavrin::match {
class Service;
}

namespace kavrin::handler {

// One part of the status that a service reports as a JSON object.
using StatusPart = std::function<base::Result<nlohmann::json>(const base::Context&)>;

struct LibraryStatusDeps {
  // The catalogue's files: counts, the last index run, the unmatched files. The routes exist
  // only when given; its database must outlive the hub.
  std::optional<store::Files> files;
  // The artwork cache, the preview clips and the intro detection; a failure of any of them
  // fails the status. Absent parts answer an empty object.
  StatusPart artwork;
  StatusPart previews;
  StatusPart intros;
  // The subtitle pre-extraction; never fails. Absent: an empty object.
  std::function<nlohmann::json()> subtitles;
  // Whether an index or a matching pass runs now; absent: false.
  std::function<bool()> indexing;
  std::function<bool()> matching;
  // The default metadata agent: the matcher's when given, else the registry's default.
  match::Service* matcher = nullptr;
  metadata::Registry* agents = nullptr;
  std::shared_ptr<wire::WorkerHub> workers;  // may be absent: no worker
  // Why no library is scanned now, a sentence for people ("" when they are); absent: "".
  std::function<std::string(const base::Context&)> scan_held;
  // Asks for an index pass over every library; absent: nothing is asked.
  std::function<void()> index_all;
  // Wakes the matching and probing loops and the job planner; may be absent.
  std::function<void()> kick;
  // Marks every ready preview and hover clip stale; the number marked. Absent: the route is not
  // served.
  std::function<base::Result<int64_t>(const base::Context&)> rerender;
  base::NowFunc now;  // the system clock when absent
};

ModuleFactory LibraryStatusRoutes(LibraryStatusDeps deps);

// The linker's word on why the farm scans nothing now, as LibraryStatusDeps::scan_held; none
// without a linker.
std::function<std::string(const base::Context&)> ScanHeld(std::shared_ptr<linker::Linker> links);

// The scan of one library, for POST "/libraries/{id}/scan".
struct LibraryScanDeps {
  store::Libraries libraries;
  // Whether the farm feeds the library (its scans are then the farm's); absent: never.
  std::function<bool(const store::Library&)> projected;
  // Asks the farm to rescan a folder of the linked library ("" the whole library).
  std::function<base::Status(const base::Context&, const store::Library&, std::string_view)> rescan;
  // Asks the indexer for a pass that includes the library at once.
  std::function<void(std::string_view library_id)> trigger_library;
};

// A farm-fed library is rescanned by the farm, the whole of it or the folder the query names
// (relative to the library, never leaving it); any other library is scanned by the next index
// pass, which starts at once when none runs. 202 without waiting.
base::http::Handler LibraryScan(LibraryScanDeps deps);

// The folder of a farm scan, relative to the library: "" for the whole library; refused with
// ErrBadRequest when absolute or leaving the library.
base::Result<std::string> ScanFolder(std::string_view raw);

}  // namespace kavrin::handler
