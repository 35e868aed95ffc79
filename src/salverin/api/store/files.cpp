// The file repository.
#include "salverin/api/store/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

void to_json(nlohmann::json& j, const Sidecar& s) {
  j = nlohmann::json{{"name", s.name}, {"size", s.size}, {"mtime", s.mtime}};
}

// value() fills a missing key with its default but throws when the key holds another type, such as
// "size": "12"; DecodeSidecars catches that.
void from_json(const nlohmann::json& j, Sidecar& s) {
  s.name = j.value("name", std::string());
  s.size = j.value("size", int64_t{0});
  s.mtime = j.value("mtime", int64_t{0});
}

// Ordered JSON keeps the keys in the order written here. Several fields are left out when empty,
// while the probe fields are written even as "" or 0, so a reader cannot take their presence as a
// sign that the file was probed.
void to_json(nlohmann::ordered_json& j, const File& f) {
  j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["scan_id"] = f.scan_id;
  if (!f.library_id.empty()) j["library_id"] = f.library_id;
  j["rel_path"] = f.rel_path;
  j["size"] = f.size;
  j["mtime"] = base::FormatRFC3339(f.mtime);
  j["container"] = f.container;
  j["duration_s"] = f.duration_s;
  j["media_info_json"] = f.media_info_json;
  j["video_codec"] = f.video_codec;
  j["audio_codec"] = f.audio_codec;
  j["width"] = f.width;
  j["height"] = f.height;
  j["created_at"] = base::FormatRFC3339(f.created_at);
  if (f.deleted_at) j["deleted_at"] = base::FormatRFC3339(*f.deleted_at);
  if (!f.first_seen_scan_id.empty()) j["first_seen_scan_id"] = f.first_seen_scan_id;
  if (!f.role.empty()) j["role"] = f.role;
  if (!f.group_key.empty()) j["group_key"] = f.group_key;
  if (!f.keeper_id.empty()) j["keeper_id"] = f.keeper_id;
  if (!f.role_reason.empty()) j["role_reason"] = f.role_reason;
  if (f.inode != 0) j["inode"] = f.inode;
  j["content_version"] = f.content_version;
  if (!f.signature.empty()) j["signature"] = f.signature;
  // A list that was not recorded and a recorded empty one look the same in this output, though the
  // database keeps them apart.
  if (f.sidecars && !f.sidecars->empty()) {
    auto& list = j["sidecars"] = nlohmann::ordered_json::array();
    for (const Sidecar& s : *f.sidecars) {
      list.push_back({{"name", s.name}, {"size", s.size}, {"mtime", s.mtime}});
    }
  }
}

namespace {

namespace kdb = kavrin::db;
using internal::NullIfEmpty;
using internal::RowsOf;

// Lists of values are matched in chunks of at most this many placeholders, well inside what
// either engine takes in one statement.
constexpr size_t kFileChunk = 1000;

// The columns of a file row in the order ReadFile reads them; kSelectFilesNoInfo selects the
// empty text for the probe JSON.
#define SALVERIN_FILE_COLUMNS(info)                                                         \
  "id, scan_id, library_id, rel_path, size, mtime, container, duration_s, " info            \
  ", video_codec, audio_codec, width, height, created_at, deleted_at, first_seen_scan_id, " \
  "role, group_key, keeper_id, role_reason, inode, content_version, signature, sidecars "
// Neither text ends with a space, so what is appended starts with one, as in " WHERE id = $1".
// Both select 24 columns in one order, which lets ReadFile serve them both; a column added to the
// macro needs its place in that Scan as well.
const std::string kSelectFiles = "SELECT " SALVERIN_FILE_COLUMNS("media_info_json") "FROM files";
const std::string kSelectFilesNoInfo = "SELECT " SALVERIN_FILE_COLUMNS("''") "FROM files";
#undef SALVERIN_FILE_COLUMNS

// The walk's scope of a folder, $3 (see FileStore).
constexpr std::string_view kInScope =
    " AND ($3::text = '' OR rel_path = $3::text OR substr(rel_path, 1, length($3::text) + 1) = "
    "$3::text || '/')";

// "$first,$first+1,...": n numbered placeholders.
std::string Placeholders(size_t n, size_t first) {
  // For example n = 3 and first = 2 give "$2,$3,$4". With n = 0 the text is empty; the chunk loops
  // that call this run while values are left, so n is at least 1 there.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '$';
    out += std::to_string(first + i);
  }
  return out;
}

// Separates "not recorded" from "none": NULL, empty or unreadable text gives nullopt, while "[]"
// gives an empty list. One entry that is no object or has a field of the wrong type voids the
// whole list, so a part of it is not taken for the whole.
std::optional<std::vector<Sidecar>> DecodeSidecars(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return std::nullopt;
  std::vector<Sidecar> out;
  for (const auto& e : j) {
    if (!e.is_object()) return std::nullopt;
    try {
      out.push_back(e.get<Sidecar>());
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

// No list is written as NULL, which the COALESCE in UpsertStatement turns into keeping the stored
// list; an empty list is written as "[]" and replaces it.
kdb::Value EncodeSidecars(const std::optional<std::vector<Sidecar>>& list) {
  if (!list) return kdb::Value();
  return base::JsonCompact(nlohmann::json(*list));
}

// Scan fills by position, so its order must be that of SALVERIN_FILE_COLUMNS. Columns read through
// optionals come out as "" or 0 when NULL, so callers cannot tell NULL from empty there;
// deleted_at and sidecars stay optional.
base::Result<File> ReadFile(kdb::Rows& rows) {
  File f;
  std::optional<std::string> library, container, info, deleted, first_seen, keeper, sidecars;
  std::optional<double> duration;
  std::optional<int64_t> width, height;
  std::optional<std::string> video, audio;
  std::string mtime, created;
  int64_t inode = 0;
  if (auto st = rows.Scan({&f.id,        &f.scan_id,
                           &library,     &f.rel_path,
                           &f.size,      &mtime,
                           &container,   &duration,
                           &info,        &video,
                           &audio,       &width,
                           &height,      &created,
                           &deleted,     &first_seen,
                           &f.role,      &f.group_key,
                           &keeper,      &f.role_reason,
                           &inode,       &f.content_version,
                           &f.signature, &sidecars});
      !st) {
    return base::Wrap(st.error(), "file row");
  }
  f.library_id = library.value_or("");
  f.mtime = ParseTime(mtime);
  f.container = container.value_or("");
  f.duration_s = duration.value_or(0);
  f.media_info_json = info.value_or("");
  f.video_codec = video.value_or("");
  f.audio_codec = audio.value_or("");
  f.width = width.value_or(0);
  f.height = height.value_or(0);
  f.created_at = ParseTime(created);
  if (deleted) f.deleted_at = ParseTime(*deleted);
  f.first_seen_scan_id = first_seen.value_or("");
  f.keeper_id = keeper.value_or("");
  // The column is signed: an inode above the signed range is stored as a negative number by the
  // casts in UpsertFileOn and MoveFileOn, and this cast turns it back into the same value.
  f.inode = static_cast<uint64_t>(inode);
  // Rows recorded before content versions were kept hold 0: their content is the first.
  if (f.content_version == 0) f.content_version = 1;
  f.sidecars = DecodeSidecars(sidecars);
  return f;
}

// The seven columns a probe fills, with the value each is cleared to.
constexpr std::pair<std::string_view, std::string_view> kProbeColumns[] = {
    {"container", "''"},   {"duration_s", "0"}, {"media_info_json", "''"}, {"video_codec", "''"},
    {"audio_codec", "''"}, {"width", "0"},      {"height", "0"},
};

// The insert of a file, or the update of the row of its library and path. In the update the
// stored values are those of the row before it ("files."), the new ones "excluded.".
const std::string& UpsertStatement() {
  static const std::string sql = [] {
    // Same size and modification time count as the same content. The time is compared as text, so
    // this relies on FormatTime writing one moment the same way each time.
    constexpr std::string_view unchanged =
        "files.size = excluded.size AND files.mtime = excluded.mtime";
    // On a conflict the row keeps what the SET list does not name, such as its id, created_at,
    // first_seen_scan_id, role, signature and content_version. $2 fills both scan_id and
    // changed_scan_id of a new row. ON CONFLICT needs a unique index over (library_id, rel_path).
    // A new inode of 0 and missing sidecars leave the stored values alone.
    std::string s =
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, container, "
        "duration_s, media_info_json, video_codec, audio_codec, width, height, created_at, "
        "first_seen_scan_id, changed_scan_id, inode, sidecars) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7, $8, $9, $10, $11, $12, $13, $14, $15, $2, $16, $17) ON CONFLICT (library_id, "
        "rel_path) DO UPDATE SET scan_id = excluded.scan_id, size = excluded.size, mtime = "
        "excluded.mtime, inode = CASE WHEN excluded.inode = 0 THEN files.inode ELSE "
        "excluded.inode END, sidecars = COALESCE(excluded.sidecars, files.sidecars), "
        "changed_scan_id = CASE WHEN ";
    s += unchanged;
    s += " THEN files.changed_scan_id ELSE excluded.scan_id END";
    // A probe column keeps its stored value when the content is unchanged and the new row brings
    // no probe, told by its empty container. With size and time equal and container '', a stored
    // width of 1920 stays; with a new size and container '', the row takes the new width, 0 if the
    // file was not probed. A new row with a container wins in either case.
    for (const auto& [col, empty] : kProbeColumns) {
      s += fmt::format(
          ", {0} = CASE WHEN {1} AND COALESCE(excluded.container, '') = '' THEN files.{0} ELSE "
          "excluded.{0} END",
          col, unchanged);
    }
    // A retired file found again at its path becomes live.
    s += ", deleted_at = NULL";
    return s;
  }();
  return sql;
}

// The move of the row $1 to a new place: path $2, size $3, time $4, scan $5, inode $6.
const std::string& MoveStatement() {
  // Size and time still mean the stored ones in each CASE, although the same statement sets them:
  // SQL computes the right-hand sides from the row as it was. The casts give a placeholder used in
  // several places one type.
  static const std::string sql = [] {
    constexpr std::string_view unchanged = "size = $3::bigint AND mtime = $4::text";
    std::string s =
        "UPDATE files SET rel_path = $2, size = $3::bigint, mtime = $4::text, scan_id = "
        "$5::text, inode = CASE WHEN $6::bigint = 0 THEN inode ELSE $6::bigint END, "
        "changed_scan_id = CASE WHEN ";
    s += unchanged;
    s += " THEN changed_scan_id ELSE $5::text END";
    // The move takes no probe values, so on a changed size or time the column is cleared to the
    // value in kProbeColumns, where the upsert would take the new row's.
    for (const auto& [col, empty] : kProbeColumns) {
      s += fmt::format(", {0} = CASE WHEN {1} THEN {0} ELSE {2} END", col, unchanged, empty);
    }
    s += ", deleted_at = NULL WHERE id = $1";
    return s;
  }();
  return sql;
}

}  // namespace

namespace internal {

// Takes a Querier so that it runs on the pool or inside a caller's open transaction. The 17 values
// follow the placeholder numbers of UpsertStatement.
base::Status UpsertFileOn(const base::Context& ctx, kdb::Querier& q, const File& f) {
  // The library is half of the conflict key; without it, files of equal path from different places
  // would fall onto one row.
  if (f.library_id.empty()) return base::Wrap(ErrFileNoLibrary.ToError(), "upsert file");
  if (auto r =
          q.Exec(ctx, UpsertStatement(),
                 {f.id, f.scan_id, f.library_id, f.rel_path, f.size, FormatTime(f.mtime),
                  f.container, f.duration_s, f.media_info_json, f.video_codec, f.audio_codec,
                  f.width, f.height, FormatTime(f.created_at), NullIfEmpty(f.first_seen_scan_id),
                  static_cast<int64_t>(f.inode), EncodeSidecars(f.sidecars)});
      !r) {
    return base::Wrap(r.error(), "upsert file");
  }
  return base::Ok();
}

// Moves a row within its library: to.library_id is not read, and the id, first_seen_scan_id,
// signature and content_version stay. Another row that already holds the new path, retired or not,
// breaks the unique key and makes the update fail. An unknown keep_id changes nothing and still
// returns Ok, as the count of rows is not looked at.
base::Status MoveFileOn(const base::Context& ctx, kdb::Querier& q, std::string_view keep_id,
                        const File& to) {
  if (auto r = q.Exec(ctx, MoveStatement(),
                      {keep_id, to.rel_path, to.size, FormatTime(to.mtime), to.scan_id,
                       static_cast<int64_t>(to.inode)});
      !r) {
    return base::Wrap(r.error(), "move file");
  }
  return base::Ok();
}

}  // namespace internal

namespace {

using internal::MoveFileOn;
using internal::UpsertFileOn;

// A row with deleted_at set is retired but kept, and scan_id names the last scan that took the
// file in. The lists by library or scan leave retired rows out, while the lookups by id or path
// return them too, so a caller of those must look at deleted_at itself.
class FileStoreImpl : public FileStore {
 public:
  explicit FileStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // Puts the library's live files under this scan without a look at the disk, so RetireUnseen for
  // the same scan then finds none of them to retire. changed_scan_id stays as it was.
  base::Status AdoptIntoScan(const base::Context& ctx, std::string_view library_id,
                             std::string_view scan_id) override {
    if (auto r = pool_->Exec(ctx,
                             "UPDATE files SET scan_id = $2 WHERE library_id = $1 AND "
                             "deleted_at IS NULL AND scan_id <> $2",
                             {library_id, scan_id});
        !r) {
      return base::Wrap(r.error(), "adopt files into scan");
    }
    return base::Ok();
  }

  base::Status DeleteRow(const base::Context& ctx, std::string_view id) override {
    if (auto r = pool_->Exec(ctx, "DELETE FROM files WHERE id = $1", {id}); !r) {
      return base::Wrap(r.error(), "delete file row");
    }
    return base::Ok();
  }

  // Relies on first_seen_scan_id being set by the insert and left alone by later upserts and
  // moves.
  base::Result<std::vector<File>> FreshInScan(const base::Context& ctx, std::string_view library_id,
                                              std::string_view scan_id) override {
    return Query(ctx,
                 kSelectFiles +
                     " WHERE library_id = $1 AND first_seen_scan_id = $2 AND deleted_at IS NULL "
                     "ORDER BY rel_path",
                 {library_id, scan_id}, "select files");
  }

  base::Result<std::optional<File>> GetByID(const base::Context& ctx,
                                            std::string_view id) override {
    return One(ctx, kSelectFiles + " WHERE id = $1", {id});
  }

  base::Result<std::optional<File>> GetByPath(const base::Context& ctx, std::string_view library_id,
                                              std::string_view rel_path) override {
    return One(ctx, kSelectFiles + " WHERE library_id = $1 AND rel_path = $2",
               {library_id, rel_path});
  }

  // Paths without a row are missing from the map, and a path given twice yields one entry. The
  // library takes $1, so the paths start at $2; 2500 paths make three statements of 1000, 1000 and
  // 500.
  base::Result<std::map<std::string, File>> GetByPaths(
      const base::Context& ctx, std::string_view library_id,
      const std::vector<std::string>& rel_paths) override {
    std::map<std::string, File> out;
    for (size_t at = 0; at < rel_paths.size(); at += kFileChunk) {
      const size_t n = std::min(kFileChunk, rel_paths.size() - at);
      kdb::Args args = {library_id};
      for (size_t i = 0; i < n; ++i) args.emplace_back(rel_paths[at + i]);
      auto files = Query(
          ctx, kSelectFiles + " WHERE library_id = $1 AND rel_path IN (" + Placeholders(n, 2) + ")",
          args, "get files by paths");
      if (!files) return std::unexpected(files.error());
      for (File& f : *files) {
        std::string path = f.rel_path;
        out.insert_or_assign(std::move(path), std::move(f));
      }
    }
    return out;
  }

  // The result does not follow the order of ids. Ids of another library are dropped without an
  // error, and an id repeated in two chunks comes back twice, though once when both fall in the
  // same chunk.
  base::Result<std::vector<File>> GetManyByIDs(const base::Context& ctx,
                                               std::string_view library_id,
                                               const std::vector<std::string>& ids) override {
    std::vector<File> out;
    for (size_t at = 0; at < ids.size(); at += kFileChunk) {
      const size_t n = std::min(kFileChunk, ids.size() - at);
      kdb::Args args = {library_id};
      for (size_t i = 0; i < n; ++i) args.emplace_back(ids[at + i]);
      // The library test is written so that no index on library_id can serve it: SQLite would
      // otherwise walk the whole library for every chunk instead of looking the ids up.
      auto files = Query(
          ctx, kSelectFiles + " WHERE id IN (" + Placeholders(n, 2) + ") AND library_id || '' = $1",
          args, "get files by ids");
      if (!files) return std::unexpected(files.error());
      for (File& f : *files) out.push_back(std::move(f));
    }
    return out;
  }

  base::Result<int64_t> HardDelete(const base::Context& ctx,
                                   const std::vector<std::string>& ids) override {
    return InChunks(ctx, ids, {}, "DELETE FROM files WHERE id IN (", ")", "hard delete files");
  }

  // The total counts the library's live files whatever the limit and offset. Page and total come
  // from two statements without a transaction, so a change between them can make them disagree.
  base::Result<FilePage> ListByLibrary(const base::Context& ctx, std::string_view library_id,
                                       int64_t limit, int64_t offset) override {
    FilePage page;
    auto files = Query(ctx,
                       kSelectFiles +
                           " WHERE library_id = $1 AND deleted_at IS NULL ORDER BY rel_path "
                           "LIMIT $2 OFFSET $3",
                       {library_id, limit, offset}, "list library files");
    if (!files) return std::unexpected(files.error());
    page.files = std::move(*files);
    if (auto st = pool_
                      ->QueryRow(ctx,
                                 "SELECT count(*) FROM files WHERE library_id = $1 AND "
                                 "deleted_at IS NULL",
                                 {library_id})
                      ->Scan({&page.total});
        !st) {
      return base::Wrap(st.error(), "count library files");
    }
    return page;
  }

  base::Result<std::vector<File>> ListByScan(const base::Context& ctx, std::string_view scan_id,
                                             int64_t limit, int64_t offset) override {
    return Query(ctx,
                 kSelectFiles +
                     " WHERE scan_id = $1 AND deleted_at IS NULL ORDER BY rel_path LIMIT $2 "
                     "OFFSET $3",
                 {scan_id, limit, offset}, "list scan files");
  }

  // Pages by the last path read instead of an offset: pass "" first, then the rel_path of the last
  // file received. Rows added or retired before that point do not shift the next page, as they
  // would with ListByScan.
  base::Result<std::vector<File>> ListByScanAfter(const base::Context& ctx,
                                                  std::string_view scan_id, std::string_view after,
                                                  int64_t limit) override {
    return Query(ctx,
                 kSelectFiles +
                     " WHERE scan_id = $1 AND deleted_at IS NULL AND rel_path > $2 ORDER BY "
                     "rel_path LIMIT $3",
                 {scan_id, after, limit}, "list scan files");
  }

  // Lists a scan after later scans have taken over some of its files. For scan s1 with later {s2},
  // a file now under s2 belongs if s2 did not see it first; one first seen by s2 stays out. An
  // unset first_seen_scan_id counts as seen before. InScanView applies the same rule in memory,
  // and the two must change together.
  base::Result<std::vector<File>> ListScanViewAfter(const base::Context& ctx, const ScanView& view,
                                                    std::string_view after,
                                                    int64_t limit) override {
    if (view.later.empty()) return ListByScanAfter(ctx, view.scan_id, after, limit);
    return Query(ctx,
                 kSelectFiles +
                     " WHERE library_id = $1 AND deleted_at IS NULL AND rel_path > $3 AND "
                     "(scan_id = $2 OR (scan_id = ANY($4::text[]) AND "
                     "COALESCE(first_seen_scan_id, '') <> scan_id)) ORDER BY rel_path LIMIT $5",
                 {view.library_id, view.scan_id, after, view.later, limit}, "list scan files");
  }

  // Returns whole groups, so members with another role come along as long as one live member has
  // the role 'duplicate'. The order keeps a group's files next to each other. The probe JSON is
  // left empty.
  base::Result<std::vector<File>> ListDuplicateGroups(const base::Context& ctx,
                                                      std::string_view library_id) override {
    return Query(ctx,
                 kSelectFilesNoInfo +
                     " WHERE library_id = $1 AND deleted_at IS NULL AND group_key IN (SELECT "
                     "d.group_key FROM files d WHERE d.library_id = $1 AND d.deleted_at IS NULL "
                     "AND d.role = 'duplicate') ORDER BY group_key, rel_path",
                 {library_id}, "list duplicate groups");
  }

  base::Result<std::vector<ClassifyFile>> ListForClassify(const base::Context& ctx,
                                                          std::string_view library_id) override {
    auto rows = pool_->Query(ctx,
                             "SELECT id, rel_path, size, mtime, container, duration_s, height, "
                             "created_at, changed_scan_id, role, group_key, keeper_id, "
                             "role_reason FROM files WHERE library_id = $1 AND deleted_at IS "
                             "NULL ORDER BY rel_path",
                             {library_id});
    if (!rows) return base::Wrap(rows.error(), "list files for classify");
    std::vector<ClassifyFile> out;
    while ((*rows)->Next()) {
      ClassifyFile c;
      std::string mtime, created;
      std::optional<std::string> container, changed, keeper;
      std::optional<double> duration;
      std::optional<int64_t> height;
      if (auto st =
              (*rows)->Scan({&c.id, &c.rel_path, &c.size, &mtime, &container, &duration, &height,
                             &created, &changed, &c.role, &c.group_key, &keeper, &c.role_reason});
          !st) {
        return base::Wrap(st.error(), "classify row");
      }
      c.mtime = ParseTime(mtime);
      // A filled container is the mark of a probed file, the same sign the upsert goes by.
      c.probed = container && !container->empty();
      c.duration_s = duration.value_or(0);
      c.height = height.value_or(0);
      c.created_at = ParseTime(created);
      c.changed_scan_id = changed.value_or("");
      c.keeper_id = keeper.value_or("");
      out.push_back(std::move(c));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  base::Status MoveFile(const base::Context& ctx, std::string_view keep_id,
                        const File& to) override {
    return MoveFileOn(ctx, *pool_, keep_id, to);
  }

  // Retired files count too. max() returns one row even for an empty library, with NULL in it,
  // which becomes a default time rather than an error.
  base::Result<base::Time> NewestCreatedAt(const base::Context& ctx,
                                           std::string_view library_id) override {
    std::optional<std::string> newest;
    if (auto st = pool_
                      ->QueryRow(ctx, "SELECT max(created_at) FROM files WHERE library_id = $1",
                                 {library_id})
                      ->Scan({&newest});
        !st) {
      return base::Wrap(st.error(), "newest file in library");
    }
    if (!newest) return base::Time{};
    auto t = base::ParseRFC3339(*newest);
    if (!t) return base::Wrap(t.error(), "newest file in library");
    return *t;
  }

  // Call it after the scan has written the files it met, because a file still under another
  // scan_id is taken for gone. The ids come from the update itself, so they are the rows this call
  // retired and not those retired before.
  base::Result<std::vector<std::string>> RetireUnseen(const base::Context& ctx,
                                                      std::string_view library_id,
                                                      std::string_view scan_id,
                                                      std::string_view folder) override {
    // The scope compares a prefix with its slash: folder "a/b" takes "a/b" and "a/b/c" but not
    // "a/bc", and "" takes the whole library. Since substr is used and not LIKE, a '%' or '_' in a
    // folder name has no special meaning. kInScope reads $3, so the folder must stay the third
    // argument.
    auto rows = pool_->Query(ctx,
                             "UPDATE files SET deleted_at = $4 WHERE library_id = $1 AND "
                             "deleted_at IS NULL AND scan_id <> $2" +
                                 std::string(kInScope) + " RETURNING id",
                             {library_id, scan_id, folder, NowRFC3339()});
    if (!rows) return base::Wrap(rows.error(), "retire unseen files");
    std::vector<std::string> ids;
    while ((*rows)->Next()) {
      std::string id;
      if (auto st = (*rows)->Scan({&id}); !st) return base::Wrap(st.error(), "retire unseen files");
      ids.push_back(std::move(id));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "retire unseen files");
    return ids;
  }

  base::Result<std::vector<File>> RetiredBySignature(const base::Context& ctx,
                                                     std::string_view library_id,
                                                     std::string_view signature,
                                                     base::Time since) override {
    return Query(ctx,
                 kSelectFiles +
                     " WHERE library_id = $1 AND signature = $2 AND deleted_at IS NOT NULL AND "
                     "deleted_at >= $3 ORDER BY deleted_at DESC, id",
                 {library_id, signature, FormatTime(since)}, "select files");
  }

  base::Status SetRoles(const base::Context& ctx,
                        const std::vector<FileRoleUpdate>& updates) override {
    if (updates.empty()) return base::Ok();
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "begin set roles");
    std::unique_ptr<kdb::Tx> tx = std::move(*begun);
    // One statement text for every update: the database layer prepares it once.
    for (const FileRoleUpdate& u : updates) {
      if (auto r = tx->Exec(ctx,
                            "UPDATE files SET role = $2, group_key = $3, keeper_id = $4, "
                            "role_reason = $5 WHERE id = $1",
                            {u.id, u.role, u.group_key, NullIfEmpty(u.keeper_id), u.role_reason});
          !r) {
        return base::Wrap(r.error(), fmt::format("set role {}", u.id));
      }
    }
    // The roles take effect here: an error above returns before this point, so a failed update
    // leaves none of the batch committed.
    if (auto c = tx->Commit(ctx); !c) return base::Wrap(c.error(), "commit set roles");
    return base::Ok();
  }

  // Upserts and moves leave both columns alone, so a file whose content changed keeps its old
  // signature and version through them until the new ones are set here.
  base::Status SetSignature(const base::Context& ctx, std::string_view id,
                            std::string_view signature, int64_t content_version) override {
    if (auto r =
            pool_->Exec(ctx, "UPDATE files SET signature = $2, content_version = $3 WHERE id = $1",
                        {id, signature, content_version});
        !r) {
      return base::Wrap(r.error(), "set file signature");
    }
    return base::Ok();
  }

  // The time takes $1 and the ids follow from $2. Rows already retired keep their first deletion
  // time and are not in the count.
  base::Result<int64_t> SoftDelete(const base::Context& ctx,
                                   const std::vector<std::string>& ids) override {
    return InChunks(ctx, ids, {NowRFC3339()},
                    "UPDATE files SET deleted_at = $1 WHERE deleted_at IS NULL AND id IN (", ")",
                    "soft delete files");
  }

  base::Status Upsert(const base::Context& ctx, const File& f) override {
    return UpsertFileOn(ctx, *pool_, f);
  }

  // Same condition as RetireUnseen but without the change, so called before it with the same
  // arguments it shows the files that would be retired.
  base::Result<std::vector<File>> VanishedBeforeScan(const base::Context& ctx,
                                                     std::string_view library_id,
                                                     std::string_view scan_id,
                                                     std::string_view folder) override {
    return Query(ctx,
                 kSelectFiles + " WHERE library_id = $1 AND deleted_at IS NULL AND scan_id <> $2" +
                     std::string(kInScope) + " ORDER BY rel_path",
                 {library_id, scan_id, folder}, "select files");
  }

 private:
  // Every row of a query of files; a failed row ends the list with its error.
  base::Result<std::vector<File>> Query(const base::Context& ctx, const std::string& sql,
                                        const kdb::Args& args, std::string_view action) {
    // The statement must start from kSelectFiles or kSelectFilesNoInfo, since ReadFile reads by
    // position.
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), action);
    std::vector<File> out;
    while ((*rows)->Next()) {
      auto f = ReadFile(**rows);
      if (!f) return std::unexpected(f.error());
      out.push_back(std::move(*f));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  base::Result<std::optional<File>> One(const base::Context& ctx, const std::string& sql,
                                        const kdb::Args& args) {
    auto list = Query(ctx, sql, args, "file row");
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::optional<File>();
    return std::optional<File>(std::move(list->front()));
  }

  // Runs `head` + placeholders + `tail` over the ids in chunks, the fixed arguments first, in one
  // transaction so that the change is whole or none; the rows changed.
  base::Result<int64_t> InChunks(const base::Context& ctx, const std::vector<std::string>& ids,
                                 const kdb::Args& fixed, std::string_view head,
                                 std::string_view tail, std::string_view action) {
    if (ids.empty()) return int64_t{0};
    std::unique_ptr<kdb::Tx> tx;
    kdb::Querier* q = pool_.get();
    // One statement is whole or none by itself, so a transaction is opened just for more than 1000
    // ids; q then points at it and otherwise at the pool.
    if (ids.size() > kFileChunk) {
      auto begun = pool_->Begin(ctx);
      if (!begun) return base::Wrap(begun.error(), action);
      tx = std::move(*begun);
      q = tx.get();
    }
    int64_t total = 0;
    for (size_t at = 0; at < ids.size(); at += kFileChunk) {
      const size_t n = std::min(kFileChunk, ids.size() - at);
      kdb::Args args = fixed;
      for (size_t i = 0; i < n; ++i) args.emplace_back(ids[at + i]);
      auto changed = RowsOf(q->Exec(
          ctx, std::string(head) + Placeholders(n, fixed.size() + 1) + std::string(tail), args));
      // Returning here leaves the transaction uncommitted, so the chunks before this one do not
      // take effect either.
      if (!changed) return base::Wrap(changed.error(), action);
      total += *changed;
    }
    if (tx) {
      if (auto c = tx->Commit(ctx); !c) return base::Wrap(c.error(), action);
    }
    return total;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// A file under the view's own scan is in even when that scan saw it first; the first-seen test
// applies to files that later scans took over.
bool InScanView(const File& f, const ScanView& view) {
  if (f.library_id != view.library_id || f.deleted_at) return false;
  if (f.scan_id == view.scan_id) return true;
  return f.first_seen_scan_id != f.scan_id &&
         std::find(view.later.begin(), view.later.end(), f.scan_id) != view.later.end();
}

std::shared_ptr<FileStore> NewFileStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<FileStoreImpl>(std::move(pool));
}

namespace internal {

// These hand the column list and its reader to other store code as a pair: a row selected with
// either text is read by ReadFileRow, which goes by position. The texts are filled during static
// initialisation, so another source's static initialisers must not rely on them.
const std::string& SelectFilesNoInfo() { return kSelectFilesNoInfo; }
const std::string& SelectFiles() { return kSelectFiles; }
base::Result<File> ReadFileRow(kdb::Rows& rows) { return ReadFile(rows); }

}  // namespace internal

}  // namespace salverin::api::store
