// Where the catalogue's disk space goes: the live media files of each library split by file kind
// and by video codec, the largest files, the generated files kept for given files, and the size
// of the database itself. Read-only aggregates, one statement each.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// The live files of one library.
struct LibraryMediaTotal {
  std::string library_id;
  std::string library_name;  // the greatest name recorded on its file rows
  std::string library_kind;  // the greatest kind recorded on its file rows
  // Distinct titles: a film once, a series once however many episodes, any other file by itself.
  int64_t items = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const LibraryMediaTotal& t);

// The live files of one library that share a group (a file kind or a video codec).
struct LibraryMediaGroup {
  std::string library_id;
  std::string group;
  int64_t files = 0;
  int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const LibraryMediaGroup& g);

// One of the largest live files, with what it is and what was generated for it.
struct LargeFile {
  std::string file_id;
  std::string kind;
  std::string library_id;
  // The film's title, else the series', else the title parsed from the name, else the path.
  std::string title;
  std::optional<std::string> episode_title;
  std::optional<int64_t> season_number;
  std::optional<int64_t> episode_number;
  std::string item_kind;  // "episode", "movie", "show" or empty
  std::string item_id;    // the id of that item, or empty
  int64_t bytes = 0;
  int64_t generated_bytes = 0;  // all the file's generated files
};
void to_json(nlohmann::ordered_json& j, const LargeFile& f);

// The size of one generated kind of a file.
struct ArtifactSize {
  std::string kind;
  int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const ArtifactSize& s);

class Storage {
 public:
  explicit Storage(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Per library, by library id.
  base::Result<std::vector<LibraryMediaTotal>> LibraryMediaTotals(const base::Context& ctx);
  // Per library and file kind: by library id, then bytes descending, then kind.
  base::Result<std::vector<LibraryMediaGroup>> LibraryMediaByKind(const base::Context& ctx);
  // Per library and the codec of each file's first video stream ("" for a file without one): by
  // library id, then bytes descending, then codec.
  base::Result<std::vector<LibraryMediaGroup>> LibraryMediaByCodec(const base::Context& ctx);
  // The largest live files, ties by file id; at most limit.
  base::Result<std::vector<LargeFile>> LargestFiles(const base::Context& ctx, int64_t limit);
  // The generated files of the given files by file id, each list by kind. Ids that are not file
  // ids are passed over; a file without generated files is not in the map.
  base::Result<std::map<std::string, std::vector<ArtifactSize>>> ArtifactSizesFor(
      const base::Context& ctx, const std::vector<std::string>& file_ids);
  // The size of the database as its server reports it.
  base::Result<int64_t> DatabaseBytes(const base::Context& ctx);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
