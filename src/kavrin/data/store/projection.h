// Farm files as catalogue rows: a library linked to a farm library gets its media_files rows
// from the farm's file-event stream. Each row carries the farm file's id, the file key stays
// unique while files move on the farm, and the place in the event stream is kept per stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"

namespace kavrin::store {

// The outcome of writing one farm file.
struct ProjectedUpsert {
  std::string id;         // the row's id
  bool inserted = false;  // no row held the file key before
  bool moved = false;     // the farm file's row changed its key
  // The row already held everything the write would store, so nothing was written; probe is
  // then the row's stored probe.
  bool unchanged = false;
  std::optional<media::Info> probe;
};

// Farm files projected into the catalogue, and the event stream cursors.
class Projection {
 public:
  explicit Projection(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Writes the farm file in one transaction. The row that carries the farm id takes the new
  // key (moved), after any other holder of that key is retired under "<key>#displaced-<id>";
  // without such a row the file is inserted, or the row already holding the key takes the farm
  // id. An existing row keeps a manual edition and its thumbnail, goes back to matching when
  // its kind changed, keeps its probe, keyframes and audio labels only while its size is
  // unchanged, and comes back to life. Any failure rolls everything back and is returned; a
  // concurrent writer of the same farm id or key makes one of the two fail with the database's
  // error. A live row of the farm id that already holds what the write would store is left as
  // it is (unchanged).
  base::Result<ProjectedUpsert> UpsertProjectedFile(const base::Context& ctx,
                                                    std::string_view salverin_file_id,
                                                    const FileUpsert& f);
  // The row, live or retired, that carries the farm id; ErrNotFound when there is none.
  base::Result<MediaFile> FileBySalverinID(const base::Context& ctx,
                                           std::string_view salverin_file_id);
  // Retires the live row that carries the farm id; false when there was none.
  base::Result<bool> RetireBySalverinID(const base::Context& ctx,
                                        std::string_view salverin_file_id);
  // The live rows of the library that carry a farm id.
  base::Result<int64_t> CountProjected(const base::Context& ctx, std::string_view library_id);
  // The library's live rows: file key to farm file id (empty for a row without one).
  base::Result<std::map<std::string, std::string>> LiveKeys(const base::Context& ctx,
                                                            std::string_view library_id);
  // Retires the library's live rows that hold these keys; gives how many.
  base::Result<int64_t> RetireKeys(const base::Context& ctx, std::string_view library_id,
                                   const std::vector<std::string>& file_keys);
  // Stores the library's count of live files and stamps it scanned without error; an unknown
  // library changes nothing.
  base::Status RecountLibrary(const base::Context& ctx, std::string_view library_id);

  // The last sequence number stored for the event stream; 0 when there is none.
  base::Result<int64_t> GetCursor(const base::Context& ctx, std::string_view stream);
  // Stores the stream's sequence number, stamped with the server's clock.
  base::Status SetCursor(const base::Context& ctx, std::string_view stream, int64_t seq);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
