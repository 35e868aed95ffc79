// Publishing an analysis step's files into a library's output store.
//
// The step's producer writes into its scratch folder; Publish checks that the destination is an
// output folder of a store, copies everything the producer wrote into a staging folder of the
// worker's beside the destination (one per publication, ".tmp-<worker id>.<random>"), records
// "source.json" in the version folder, swaps the staging folder in as the output folder, keeps
// the store root's markers and files a journal marker. Readers of the store see the old output or
// the complete new one, never a part of either. A publication that loses a race (its staging or
// version folder removed by a clean-up, or the output put in place or taken away by another
// publication between the look and the swap) is made again, a bounded number of times. An
// operation whose runs share one output folder publishes file by file instead (Shared).
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/catalogue/store.h"

namespace salverin::worker::publish {

inline const base::Sentinel ErrNotOutputStore{"dst_path is not an output store directory"};

// Writes the step's files into the scratch folder it is given and returns the step's result;
// files it wants the coordinator to know about go under "files" (File records, rel relative to
// the scratch folder).
using Producer = std::function<base::Result<nlohmann::json>(const std::string& scratch)>;

// Puts the staging folder in place of the destination: exchanges the two when the destination
// exists (renameat2 RENAME_EXCHANGE), renames otherwise (RENAME_NOREPLACE).
base::Status Swap(const std::string& staging, const std::string& dst, bool exists);

// An output folder that several publications share, each owning some of its files: the clip
// step writes a film's preview, hover and episode clips under names of their own into the one
// folder of its operation version. Each listed file is put in place on its own (written beside
// its name, then renamed over it), the other files of the folder stay, and the owned files this
// publication did not make again are removed.
struct Shared {
  std::vector<std::string> owns;  // plain file names
};

struct Options {
  // Replaces Swap; tests use it to step in between the look and the swap.
  std::function<base::Status(const std::string& staging, const std::string& dst, bool exists)> swap;
  // Set: the publication shares its output folder instead of replacing it whole; only the listed
  // files are published, and each must be a plain name.
  std::optional<Shared> shared;
};

// The store root of an output folder, or an error that Is ErrNotOutputStore.
base::Result<std::string> OutputRoot(const std::string& dst);

// Publishes the producer's files to dst; the scratch folder is removed on every way out.
base::Result<nlohmann::json> Publish(const std::string& scratch, const std::string& dst,
                                     const std::string& worker_id, const nlohmann::json& params,
                                     const Producer& produce, const Options& opts = {});

// The journal marker of a published file, when the record has a library id that is one path
// element and a created time.
std::optional<std::string> JournalMarkerOf(const std::string& root, const std::string& file_id,
                                           const catalogue::Source& src);

}  // namespace salverin::worker::publish
