/*
 * Reports how much space the library's media files, the artifacts kept for them and the database
 * take up. Grouping and summing happen in SQL, and the media file queries skip files with
 * retired_at set. Rows are scanned by position, so a change to a select list must be repeated in
 * its list of destinations. The to_json functions write the results with their keys in the order
 * given here.
 */
#include "kavrin/data/store/storage.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/uuid.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// Shared by the by-kind and by-codec queries, so both must select library, group, files and bytes
// in this order.
db::Dests GroupDests(LibraryMediaGroup& g) { return {&g.library_id, &g.group, &g.files, &g.bytes}; }

}  // namespace

void to_json(nlohmann::ordered_json& j, const LibraryMediaTotal& t) {
  j = nlohmann::ordered_json{{"library_id", t.library_id},
                             {"library_name", t.library_name},
                             {"library_kind", t.library_kind},
                             {"items", t.items},
                             {"files", t.files},
                             {"bytes", t.bytes}};
}

void to_json(nlohmann::ordered_json& j, const LibraryMediaGroup& g) {
  j = nlohmann::ordered_json{
      {"library_id", g.library_id}, {"group", g.group}, {"files", g.files}, {"bytes", g.bytes}};
}

void to_json(nlohmann::ordered_json& j, const LargeFile& f) {
  j = nlohmann::ordered_json{
      {"file_id", f.file_id}, {"kind", f.kind}, {"library_id", f.library_id}, {"title", f.title}};
  // Unset optionals and empty item fields are left out of the object, so a reader must expect
  // missing keys rather than null or "".
  if (f.episode_title) j["episode_title"] = *f.episode_title;
  if (f.season_number) j["season_number"] = *f.season_number;
  if (f.episode_number) j["episode_number"] = *f.episode_number;
  if (!f.item_kind.empty()) j["item_kind"] = f.item_kind;
  if (!f.item_id.empty()) j["item_id"] = f.item_id;
  j["bytes"] = f.bytes;
  j["generated_bytes"] = f.generated_bytes;
}

void to_json(nlohmann::ordered_json& j, const ArtifactSize& s) {
  j = nlohmann::ordered_json{{"kind", s.kind}, {"bytes", s.bytes}};
}

// An item is a movie, a show, or a file linked to neither. Ten episode files of one show plus two
// files of one movie and one unlinked file give 13 files but 3 items. Grouping is by library_id
// alone, so max picks one name and kind should the rows differ.
base::Result<std::vector<LibraryMediaTotal>> Storage::LibraryMediaTotals(const base::Context& ctx) {
  return ScanAll<LibraryMediaTotal>(
      ctx, Db(),
      "select library_id, max(library_name), max(library_kind), count(distinct "
      "coalesce(movie_id::text, show_id::text, id::text)), count(*), coalesce(sum(size_bytes), "
      "0)::bigint from media_files where retired_at is null group by library_id order by "
      "library_id",
      {}, [](LibraryMediaTotal& t) {
        return db::Dests{&t.library_id, &t.library_name, &t.library_kind,
                         &t.items,      &t.files,        &t.bytes};
      });
}

// The coalesce turns the null sum of a group without known sizes into 0, and the cast brings back
// to 64 bits a sum that PostgreSQL may widen to numeric. Ordering by grp last settles ties in
// size.
base::Result<std::vector<LibraryMediaGroup>> Storage::LibraryMediaByKind(const base::Context& ctx) {
  return ScanAll<LibraryMediaGroup>(
      ctx, Db(),
      "select library_id, kind as grp, count(*) as files, coalesce(sum(size_bytes), 0)::bigint "
      "as bytes from media_files where retired_at is null group by library_id, kind order by "
      "library_id, bytes desc, grp",
      {}, GroupDests);
}

base::Result<std::vector<LibraryMediaGroup>> Storage::LibraryMediaByCodec(
    const base::Context& ctx) {
  // The inner select gives the codec expression the name grp, so the outer query can group and
  // sort by it without repeating it.
  return ScanAll<LibraryMediaGroup>(
      ctx, Db(),
      std::string("select library_id, grp, count(*) as files, coalesce(sum(size_bytes), "
                  "0)::bigint as bytes from (select f.library_id as library_id, ") +
          std::string(kFirstVideoCodec) +
          " as grp, f.size_bytes as size_bytes from media_files f where f.retired_at is null) c "
          "group by library_id, grp order by library_id, bytes desc, grp",
      {}, GroupDests);
}

base::Result<std::vector<LargeFile>> Storage::LargestFiles(const base::Context& ctx,
                                                           int64_t limit) {
  // The case and the coalesce for the item test episode, movie and show in the same order, so kind
  // and id always agree: a file with both episode and show ids is an 'episode', titled by its
  // show. Left joins keep unlinked files, which fall back to the parsed title, then the path.
  // Artifacts are summed in a subquery because joining them would repeat a file once per artifact.
  // Sorting by id after size keeps the cut at the limit stable.
  return ScanAll<LargeFile>(
      ctx, Db(),
      "select f.id::text, f.kind, f.library_id, coalesce(m.title, s.title, f.parsed_title, "
      "f.path), e.title, e.season_number, e.episode_number, case when f.episode_id is not null "
      "then 'episode' when f.movie_id is not null then 'movie' when f.show_id is not null then "
      "'show' else '' end, coalesce(f.episode_id::text, f.movie_id::text, f.show_id::text, ''), "
      "f.size_bytes, coalesce((select sum(a.bytes) from file_artifacts a where a.file_id = "
      "f.id), 0)::bigint from media_files f left join movies m on m.id = f.movie_id left join "
      "shows s on s.id = f.show_id left join episodes e on e.id = f.episode_id where "
      "f.retired_at is null order by f.size_bytes desc, f.id limit $1",
      {limit}, [](LargeFile& f) {
        return db::Dests{&f.file_id,       &f.kind,          &f.library_id,     &f.title,
                         &f.episode_title, &f.season_number, &f.episode_number, &f.item_kind,
                         &f.item_id,       &f.bytes,         &f.generated_bytes};
      });
}

// Ids without artifacts get no entry in the map, so callers must handle a missing key.
base::Result<std::map<std::string, std::vector<ArtifactSize>>> Storage::ArtifactSizesFor(
    const base::Context& ctx, const std::vector<std::string>& file_ids) {
  std::map<std::string, std::vector<ArtifactSize>> out;
  std::vector<std::string> ids;
  for (const auto& id : file_ids) {
    // Drops ids that are not UUIDs; a single one would make the uuid[] cast fail the whole query.
    if (auto u = base::ParseUUID(id)) ids.push_back(std::move(*u));
  }
  if (ids.empty()) return out;
  auto rows = Db().Query(ctx,
                         "select file_id::text, kind, bytes from file_artifacts where file_id = "
                         "any($1::uuid[]) order by file_id, kind",
                         {ids});
  if (!rows) return std::unexpected(rows.error());
  while ((*rows)->Next()) {
    std::string id;
    ArtifactSize s;
    if (auto st = (*rows)->Scan({&id, &s.kind, &s.bytes}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    // The first row of a file creates its entry; the order by leaves each list sorted by kind.
    out[id].push_back(std::move(s));
  }
  // Next also returns false when reading breaks off, so Err must be checked before the map counts
  // as complete.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

base::Result<int64_t> Storage::DatabaseBytes(const base::Context& ctx) {
  int64_t bytes = 0;
  if (auto st = Db().QueryRow(ctx, kDatabaseBytes)->Scan({&bytes}); !st) {
    return std::unexpected(st.error());
  }
  return bytes;
}

}  // namespace kavrin::store
