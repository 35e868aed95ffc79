// The walk of a library folder: the "scan" step reports every media file beneath the folder to
// the coordinator in batches of 500, with size, time, inode and subtitle sidecars, and, when
// asked, the outputs the library's output store already holds for it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/catalogue/store.h"
#include "media/subtitle/subtitle.h"
#include "salverin/worker/client/client.h"

namespace salverin::worker::steps {

// One media file the walk found. JSON as the coordinator's entries route reads it.
struct WalkEntry {
  std::string rel_path;  // relative to the walked folder, "/"-separated, composed
  int64_t size = 0;
  int64_t mtime = 0;
  uint64_t inode = 0;
  std::optional<catalogue::Prior> prior;
  std::vector<::salverin::media::subtitle::Sidecar> sidecars;
};
void to_json(nlohmann::json& j, const WalkEntry& e);

// Where the walk sends what it finds.
class ScanReporter {
 public:
  virtual ~ScanReporter() = default;
  virtual base::Status ReportProgress(const base::Context& ctx, const std::string& id,
                                      const nlohmann::json& progress) = 0;
  virtual base::Status ReportScanEntries(const base::Context& ctx, const std::string& id,
                                         const nlohmann::json& entries) = 0;
};

// The media extensions the walk reports, lower case with the dot.
bool IsMediaName(std::string_view name);

// One identity's newest usable manifest in an output store.
struct Manifest {
  std::string id;
  int version = 0;
  std::string dir;  // the version folder
  catalogue::Source source;
  bool claimed = false;
};

// The manifests of an output store, and the look-ups of a match.
struct ManifestIndex {
  std::vector<Manifest> all;
  std::map<uint64_t, std::vector<size_t>> by_inode;
  std::map<std::string, std::vector<size_t>> by_path;
  void Add(Manifest m);
  // Gives matching entries their prior: by inode and size, by path and size, then by path within
  // a library already matched. Each manifest goes to one entry at most. How many matched.
  int64_t Match(const base::Context& ctx, std::vector<WalkEntry>& entries);
};

// The newest version folder of the identity folder with a readable manifest naming a path.
std::optional<Manifest> LatestManifest(const std::string& dir, const std::string& id);
// Every identity of the store at root, which must lie inside one of the output roots.
base::Result<ManifestIndex> ReadManifests(const base::Context& ctx, const std::string& root,
                                          const std::vector<std::string>& output_roots);
// The identities the store's journal names for the library after `since`; the index holds
// those whose manifest names the library, the count every distinct identity named.
base::Result<std::pair<ManifestIndex, int64_t>> ReadJournal(
    const base::Context& ctx, const std::string& root, const std::string& library_id, int64_t since,
    const std::vector<std::string>& output_roots);

// The step. Fails with "scan: no src_path", "scan: params: ...", "scan: read library root ...",
// "scan: report entries: ...".
base::Result<nlohmann::json> ScanStep(const base::Context& ctx, ScanReporter& reporter,
                                      const std::vector<std::string>& output_roots,
                                      const client::Job& job);

}  // namespace salverin::worker::steps
