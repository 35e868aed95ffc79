// The file listings, the folder view and the statistics of the coordinator's libraries.
#include "salverin/api/store/listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "database/pgsqlite/pgsqlite.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {

// The keys come out in the order they are assigned, since ordered_json keeps insertion order.
// Absent values are recognised by being empty or zero, so a file with a duration of 0 loses
// "duration_s" just as a directory does.
void to_json(nlohmann::ordered_json& j, const BrowseItem& b) {
  j = nlohmann::ordered_json::object();
  j["name"] = b.name;
  j["type"] = b.type;
  j["size"] = b.size;
  if (!b.file_id.empty()) j["id"] = b.file_id;
  if (!b.container.empty()) j["container"] = b.container;
  if (b.duration_s != 0) j["duration_s"] = b.duration_s;
  if (!b.media_info_json.empty()) j["media_info_json"] = b.media_info_json;
}

void to_json(nlohmann::ordered_json& j, const CodecBucket& b) {
  j = nlohmann::ordered_json{
      {"name", b.name}, {"count", b.count}, {"total_size_bytes", b.total_size}};
}

namespace {

// The empty case returns early because the loop alone would give [] and not null. Each push_back
// converts its bucket through the CodecBucket overload of to_json above.
nlohmann::ordered_json Buckets(const std::vector<CodecBucket>& list) {
  if (list.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const CodecBucket& b : list) out.push_back(b);
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LibraryStats& s) {
  j = nlohmann::ordered_json::object();
  j["file_count"] = s.file_count;
  j["probed_count"] = s.probed_count;
  j["total_size_bytes"] = s.total_size_bytes;
  j["avg_size_bytes"] = s.avg_size_bytes;
  j["total_duration_s"] = s.total_duration_s;
  j["video_codecs"] = Buckets(s.video_codecs);
  j["audio_codecs"] = Buckets(s.audio_codecs);
  j["containers"] = Buckets(s.containers);
  j["resolutions"] = Buckets(s.resolutions);
}

void to_json(nlohmann::ordered_json& j, const LibraryQueueCounts& q) {
  j = nlohmann::ordered_json{{"waiting", q.waiting}, {"running", q.running}};
}

// The dominant codec is written even when it is empty, so a library without known codecs gives ""
// there and null for "video_codecs".
void to_json(nlohmann::ordered_json& j, const LibraryCompactStats& s) {
  j = nlohmann::ordered_json::object();
  j["file_count"] = s.file_count;
  j["probed_count"] = s.probed_count;
  j["total_size_bytes"] = s.total_size_bytes;
  j["dominant_video_codec"] = s.dominant_video_codec;
  j["video_codecs"] = Buckets(s.video_codecs);
  if (s.queue) j["queue"] = *s.queue;
}

// The bounds are tested from the widest down, so the first match decides: 1920 gives "FHD", 1919
// gives "HD", 1279 gives "SD". kResolutionClassSQL repeats these bounds and names for the
// database, and the two must change together.
std::string_view ResolutionClass(int64_t width) {
  if (width == 0) return "Unknown";
  if (width >= 3840) return "4K";
  if (width >= 1920) return "FHD";
  if (width >= 1280) return "HD";
  return "SD";
}

// A NULL width is caught by the first branch, so the later comparisons need no COALESCE. The names
// must also match kResolutionClasses: StatsByLibrary picks its buckets by those names, and a class
// spelled differently here would vanish from its result. The header's extern declaration gives
// this const external linkage.
const std::string_view kResolutionClassSQL =
    "CASE WHEN COALESCE(width, 0) = 0 THEN 'Unknown' WHEN width >= 3840 THEN '4K' WHEN width >= "
    "1920 THEN 'FHD' WHEN width >= 1280 THEN 'HD' ELSE 'SD' END";

// The result is a view into a static map, so it stays valid until the program ends. For the
// bitrate, a file of 1,000,000 bytes and 10 seconds gives 8,000,000 / 10 / 1000 = 800, and the
// CASE keeps a missing or zero duration from becoming a divisor.
std::string_view FileSortExpression(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> kSortKeys = {
      {"name", "rel_path"},
      {"codec", "COALESCE(video_codec, '')"},
      {"resolution", "COALESCE(width, 0)"},
      {"bitrate",
       "CASE WHEN COALESCE(duration_s, 0) > 0 THEN floor(size * 8 / duration_s / 1000)::bigint "
       "ELSE 0 END"},
      {"size", "size"},
  };
  // The transparent comparator std::less<> lets a string_view be looked up without building a
  // string. The fallback below needs the "name" entry to stay in the table, as its iterator is
  // dereferenced without another check.
  auto it = kSortKeys.find(key);
  if (it == kSortKeys.end()) it = kSortKeys.find("name");
  return it->second;
}

void to_json(nlohmann::ordered_json& j, const LibraryFileRow& r) {
  to_json(j, r.file);
  j["resolution"] = r.resolution;
  j["bitrate_kbps"] = r.bitrate_kbps;
  if (r.source_damaged) j["source_damaged"] = true;
}

// The backslash is escaped along with the two wildcards, or one in the text would change the
// meaning of the character after it: 50%_a becomes 50\%\_a. This relies on backslash being LIKE's
// escape character, which is PostgreSQL's default. Callers add their own wildcards afterwards, so
// those keep their effect.
std::string LikeEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

namespace {

namespace kdb = kavrin::db;

// The damage flag of a file's current content (a stored version of 0 counts as 1).
constexpr std::string_view kDamagedSQL =
    "EXISTS (SELECT 1 FROM file_health h WHERE h.file_id = files.id AND h.content_version = "
    "CASE WHEN files.content_version > 1 THEN files.content_version ELSE 1 END AND h.damaged)";

// The statement of ListFiles and its arguments, numbered in the order the filters are added.
std::pair<std::string, kdb::Args> ListFilesStatement(const LibraryFileQuery& q) {
  // The library takes $1. Each filter below first pushes its argument and then uses args.size() as
  // its placeholder number, so number and position agree whichever filters are set: a search is $2
  // on its own and $3 after a prefix. Formatting the text before the push would shift the number
  // by one.
  kdb::Args args{q.library_id};
  // ListFiles scans these 21 columns by position, so a column added or moved here needs the same
  // change there. The bitrate column reuses the sort expression, which keeps the shown value and
  // the order in step. The damage test names files.id, so the table must stay without an alias.
  std::string sql = fmt::format(
      "SELECT id, scan_id, library_id, rel_path, size, mtime, container, duration_s, "
      "video_codec, audio_codec, width, height, created_at, first_seen_scan_id, role, group_key, "
      "keeper_id, role_reason, {} AS resolution, {} AS bitrate_kbps, {} AS source_damaged FROM "
      "files WHERE library_id = $1 AND deleted_at IS NULL",
      kResolutionClassSQL, FileSortExpression("bitrate"), kDamagedSQL);
  if (!q.prefix.empty()) {
    // The closing "%" is added after escaping and so remains a wildcard: the prefix Show_1/
    // becomes Show\_1/%.
    args.push_back(LikeEscape(q.prefix) + "%");
    sql += fmt::format(" AND rel_path LIKE ${}", args.size());
  }
  if (!q.search.empty()) {
    args.push_back("%" + LikeEscape(q.search) + "%");
    // In the format string "$" is literal and {0} is the argument number, so all three comparisons
    // share one bound value; as the third argument it reads $3 each time.
    sql += fmt::format(
        " AND (rel_path ILIKE ${0} OR COALESCE(video_codec, '') ILIKE ${0} OR "
        "COALESCE(audio_codec, '') ILIKE ${0})",
        args.size());
  }
  if (!q.video_codecs.empty()) {
    args.push_back(q.video_codecs);
    // COALESCE lets an empty string in the list select files whose codec is NULL. Without it the
    // comparison would yield NULL for them and they would drop out.
    sql += fmt::format(" AND COALESCE(video_codec, '') = ANY(${}::text[])", args.size());
  }
  if (!q.resolutions.empty()) {
    args.push_back(q.resolutions);
    // The class is computed per row with the same expression as the resolution column, so a filter
    // on "HD" returns exactly the rows shown as "HD". A name outside the classes matches nothing.
    sql += fmt::format(" AND {} = ANY(${}::text[])", kResolutionClassSQL, args.size());
  }
  if (q.damaged) sql += fmt::format(" AND {}", kDamagedSQL);
  // The key comes from a fixed table: the request never reaches the statement's text.
  sql += fmt::format(" ORDER BY {} {}, rel_path ASC, id ASC", FileSortExpression(q.sort),
                     q.desc ? "DESC" : "ASC");
  return {std::move(sql), std::move(args)};
}

// The folder view cuts each path at its first "/" after the prefix; SQLite names PostgreSQL's
// strpos instr.
constexpr std::string_view kFirstSlash = "strpos(m.rest, '/')";
constexpr std::string_view kFirstSlashSQLite = "instr(m.rest, '/')";

// The SQLite spelling is registered under the exact text of kFirstSlash, and BrowseStatement
// builds its SQL from that same constant, so the two cannot drift apart. The once_flag keeps it to
// one registration however many stores are created.
void RegisterListingRewrites() {
  static std::once_flag once;
  std::call_once(once, [] {
    kavrin::pgsqlite::Named(db::kDialectSet)
        .RegisterVariant(std::string(kFirstSlash), std::string(kFirstSlashSQLite));
  });
}

const std::string& BrowseStatement() {
  static const std::string sql = [] {
    const std::string slash(kFirstSlash);
    return "SELECT e.name, e.type, COALESCE(SUM(e.size), 0)::bigint, MAX(e.id), "
           "MAX(e.container), MAX(e.duration_s), MAX(e.info) FROM (SELECT CASE WHEN " +
           slash + " > 0 THEN substr(m.rest, 1, " + slash +
           " - 1) ELSE m.rest END AS name, CASE WHEN " + slash +
           " > 0 THEN 'directory' ELSE 'file' END AS type, m.size, CASE WHEN " + slash +
           " > 0 THEN '' ELSE m.id END AS id, CASE WHEN " + slash +
           " > 0 THEN '' ELSE COALESCE(m.container, '') END AS container, CASE WHEN " + slash +
           " > 0 THEN 0 ELSE COALESCE(m.duration_s, 0) END AS duration_s, CASE WHEN " + slash +
           " > 0 THEN '' ELSE COALESCE(m.media_info_json, '') END AS info FROM (SELECT "
           "substr(rel_path, length($2::text) + 1) AS rest, id, size, container, duration_s, "
           "media_info_json FROM files WHERE library_id = $1 AND deleted_at IS NULL AND "
           "substr(rel_path, 1, length($2::text)) = $2::text AND rel_path <> $2::text) m) e "
           "GROUP BY e.name, e.type";
  }();
  return sql;
}

// Directories before files, each by name compared byte by byte, on either engine.
bool BrowseOrder(const BrowseItem& a, const BrowseItem& b) {
  // BrowseStatement yields just the two types, so when they differ exactly one side is the
  // directory.
  if (a.type != b.type) return a.type == "directory";
  return a.name < b.name;
}

// Most files first, then by name compared byte by byte.
bool BucketOrder(const CodecBucket& a, const CodecBucket& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.name < b.name;
}

// Every read goes through the shared pool and follows one pattern: run the query, scan row by row,
// then check Err(). That last check is needed because Next() also ends the loop when reading
// fails, and a partial list would otherwise pass for a complete one.
class FileListingStoreImpl : public FileListingStore {
 public:
  // The rewrites are registered in the constructor, before BrowseByLibrary can send the statement
  // that depends on them.
  explicit FileListingStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {
    RegisterListingRewrites();
  }

  base::Result<std::vector<BrowseItem>> BrowseByLibrary(const base::Context& ctx,
                                                        std::string_view library_id,
                                                        std::string_view prefix) override {
    auto rows = pool_->Query(ctx, BrowseStatement(), {library_id, prefix});
    if (!rows) return base::Wrap(rows.error(), "browse files by library");
    std::vector<BrowseItem> out;
    while ((*rows)->Next()) {
      BrowseItem b;
      std::optional<std::string> id, container, info;
      std::optional<double> duration;
      if (auto st = (*rows)->Scan({&b.name, &b.type, &b.size, &id, &container, &duration, &info});
          !st) {
        return std::unexpected(st.error());
      }
      b.file_id = id.value_or("");
      b.container = container.value_or("");
      b.duration_s = duration.value_or(0);
      b.media_info_json = info.value_or("");
      out.push_back(std::move(b));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    // The statement has no ORDER BY, so the order of the entries comes entirely from this sort.
    std::sort(out.begin(), out.end(), BrowseOrder);
    return out;
  }

  // The whole result is held in memory, as the statement has no LIMIT. Rows with equal sort keys
  // are ordered by path and then id, which gives a caller that cuts pages from repeated calls a
  // fixed order among ties.
  base::Result<std::vector<LibraryFileRow>> ListFiles(const base::Context& ctx,
                                                      const LibraryFileQuery& query) override {
    auto [sql, args] = ListFilesStatement(query);
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), "list library files");
    std::vector<LibraryFileRow> out;
    while ((*rows)->Next()) {
      LibraryFileRow r;
      File& f = r.file;
      // Columns that may be NULL are read into optionals and become empty or zero below. Both
      // timestamps are read as text and go through ParseTime.
      std::optional<std::string> library, container, video, audio, first_seen, keeper;
      std::optional<double> duration;
      std::optional<int64_t> width, height;
      std::string mtime, created;
      if (auto st = (*rows)->Scan({&f.id,         &f.scan_id,      &library,
                                   &f.rel_path,   &f.size,         &mtime,
                                   &container,    &duration,       &video,
                                   &audio,        &width,          &height,
                                   &created,      &first_seen,     &f.role,
                                   &f.group_key,  &keeper,         &f.role_reason,
                                   &r.resolution, &r.bitrate_kbps, &r.source_damaged});
          !st) {
        return base::Wrap(st.error(), "library file row");
      }
      f.library_id = library.value_or("");
      f.mtime = ParseTime(mtime);
      f.container = container.value_or("");
      f.duration_s = duration.value_or(0);
      f.video_codec = video.value_or("");
      f.audio_codec = audio.value_or("");
      f.width = width.value_or(0);
      f.height = height.value_or(0);
      f.created_at = ParseTime(created);
      f.first_seen_scan_id = first_seen.value_or("");
      f.keeper_id = keeper.value_or("");
      f.content_version = 0;  // not read by the listing
      out.push_back(std::move(r));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list library files");
    return out;
  }

  base::Result<FilePage> ListByScan(const base::Context& ctx, std::string_view scan_id,
                                    int64_t limit, int64_t offset) override {
    // The total counts all files of the scan, whatever the limit and offset: with 120 files, limit
    // 50 and offset 100 give 20 files and a total of 120. An offset past the end gives an empty
    // page with the total still set. Both statements must keep the same WHERE condition, or the
    // total would no longer describe the pages.
    FilePage page;
    if (auto st = pool_->QueryRow(ctx, "SELECT count(*) FROM files WHERE scan_id = $1", {scan_id})
                      ->Scan({&page.total});
        !st) {
      return base::Wrap(st.error(), "count files");
    }
    auto files = Files(
        ctx,
        internal::SelectFiles() + " WHERE scan_id = $1 ORDER BY rel_path, id LIMIT $2 OFFSET $3",
        {scan_id, limit, offset}, "list files");
    if (!files) return std::unexpected(files.error());
    page.files = std::move(*files);
    return page;
  }

  // Paging goes by id and not by offset: the caller passes the last id it received as `after_id`,
  // so files that leave the result between calls do not shift the next page. A file at version 3
  // whose tasks stop at version 2 is listed again; one at version 1 is covered by a task at 1 or
  // 0. The state of a task is not looked at, so a failed one covers its file too. The arguments
  // are bound by number, not in the order the text mentions them.
  base::Result<std::vector<File>> ListMissingClientWorkflow(
      const base::Context& ctx, std::string_view workflow_id, int64_t version,
      std::string_view library_id, std::string_view prefix, std::string_view after_id,
      int64_t limit) override {
    return Files(
        ctx,
        internal::SelectFiles() +
            " f WHERE f.library_id = $3 AND f.deleted_at IS NULL AND f.role = 'original' AND "
            "substr(f.rel_path, 1, length($4::text)) = $4::text AND f.id > $5::text AND NOT "
            "EXISTS (SELECT 1 FROM tasks t WHERE t.client_workflow_id = $1 AND "
            "t.client_workflow_version = $2 AND t.file_id = f.id AND (t.content_version = "
            "f.content_version OR (f.content_version = 1 AND t.content_version = 0))) ORDER BY "
            "f.id LIMIT $6",
        {workflow_id, version, library_id, prefix, after_id, limit},
        fmt::format("list files missing client workflow {} v{}", workflow_id, version));
  }

  // Since the scan is the only scope, files of different libraries may share a relative path; the
  // id then settles their order.
  base::Result<std::vector<File>> ListNewInScan(const base::Context& ctx,
                                                std::string_view scan_id) override {
    return Files(ctx,
                 internal::SelectFiles() +
                     " WHERE first_seen_scan_id = $1 AND deleted_at IS NULL AND role = "
                     "'original' ORDER BY rel_path, id",
                 {scan_id}, "list new files in scan");
  }

  // The container decides here, while the statistics count a file as probed by its video codec. A
  // file with a container but no video codec is therefore neither listed here nor part of
  // probed_count.
  base::Result<std::vector<File>> ListUnprobedByLibrary(const base::Context& ctx,
                                                        std::string_view library_id) override {
    return Files(ctx,
                 internal::SelectFiles() +
                     " WHERE library_id = $1 AND deleted_at IS NULL AND COALESCE(container, '') "
                     "= '' ORDER BY rel_path",
                 {library_id}, "list unprobed files");
  }

  // The first statement gives the totals and decides which libraries appear; the second adds the
  // codec mix for just those. Both read live files only.
  base::Result<std::map<std::string, LibraryCompactStats>> StatsByLibraries(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    // The text ends in "AND " because each branch below appends its own library condition and the
    // grouping.
    constexpr std::string_view head =
        "SELECT library_id, count(*), COALESCE(SUM(size), 0)::bigint, COALESCE(SUM(CASE WHEN "
        "COALESCE(video_codec, '') <> '' THEN 1 ELSE 0 END), 0)::bigint FROM files WHERE "
        "deleted_at IS NULL AND ";
    // An empty list widens the read to all libraries, so a caller that has no libraries to ask
    // about must not pass its empty list on. Duplicate ids do no harm, as ANY only tests
    // membership and each library still forms one group.
    const bool all = ids.empty();
    auto rows =
        all ? pool_->Query(ctx,
                           std::string(head) +
                               "library_id IS NOT NULL AND library_id <> '' GROUP BY "
                               "library_id",
                           {})
            : pool_->Query(ctx,
                           std::string(head) + "library_id = ANY($1::text[]) GROUP BY library_id",
                           {ids});
    std::string_view action = all ? "compact stats all libraries" : "compact stats libraries";
    if (!rows) return base::Wrap(rows.error(), action);
    std::map<std::string, LibraryCompactStats> out;
    while ((*rows)->Next()) {
      std::string id;
      LibraryCompactStats s;
      if (auto st = (*rows)->Scan({&id, &s.file_count, &s.total_size_bytes, &s.probed_count});
          !st) {
        return std::unexpected(st.error());
      }
      out.emplace(std::move(id), std::move(s));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    // Without totals there is nothing to attach a codec mix to, so the second statement is
    // skipped.
    if (out.empty()) return out;

    // Binding the ids just found lets both cases share the second statement.
    std::vector<std::string> present;
    present.reserve(out.size());
    for (const auto& [id, s] : out) present.push_back(id);
    auto mix = pool_->Query(ctx,
                            "SELECT library_id, video_codec, count(*), COALESCE(SUM(size), "
                            "0)::bigint FROM files WHERE deleted_at IS NULL AND "
                            "COALESCE(video_codec, '') <> '' AND library_id = ANY($1::text[]) "
                            "GROUP BY library_id, video_codec ORDER BY library_id, count(*) "
                            "DESC, video_codec",
                            {present});
    if (!mix) return base::Wrap(mix.error(), "library codec mix");
    while ((*mix)->Next()) {
      std::string id;
      CodecBucket b;
      if (auto st = (*mix)->Scan({&id, &b.name, &b.count, &b.total_size}); !st) {
        return std::unexpected(st.error());
      }
      // The two statements run one after the other, so the second may see changes the first did
      // not. Looking the id up, and not using operator[], keeps a library without totals from
      // gaining an entry made of zeros.
      auto it = out.find(id);
      if (it != out.end()) it->second.video_codecs.push_back(std::move(b));
    }
    if (auto err = (*mix)->Err()) return std::unexpected(*err);
    // The engines order names by their own collations; equal counts go by bytes on both.
    for (auto& [id, s] : out) {
      // The front bucket is the dominant codec only after this sort: with h264 and hevc at 5 files
      // each, h264 comes first by name. A library with no known codec keeps an empty dominant
      // codec.
      std::stable_sort(s.video_codecs.begin(), s.video_codecs.end(), BucketOrder);
      if (!s.video_codecs.empty()) s.dominant_video_codec = s.video_codecs.front().name;
    }
    return out;
  }

  // One statement reads the totals, three more group by codec or container, and a last one groups
  // by resolution class. If any of them fails, the call returns that error and the figures
  // gathered so far are dropped.
  base::Result<LibraryStats> StatsByLibrary(const base::Context& ctx,
                                            std::string_view library_id) override {
    LibraryStats s;
    // All five statements append this condition, so their figures cover the same selection of
    // files. It begins with a space and uses $1 for the library.
    constexpr std::string_view live = " FROM files WHERE library_id = $1 AND deleted_at IS NULL";
    // An aggregate without GROUP BY returns one row even when no file matches, so an unknown or
    // empty library gives zeros and not an error. SUM and AVG are NULL in that case, hence the
    // COALESCE around each. The average is rounded to whole bytes: sizes 3 and 4 give 4.
    if (auto st = pool_
                      ->QueryRow(ctx,
                                 "SELECT count(*), COALESCE(SUM(size), 0)::bigint, "
                                 "COALESCE(ROUND(AVG(size)), 0)::bigint, "
                                 "COALESCE(SUM(duration_s), 0)::float8, COALESCE(SUM(CASE WHEN "
                                 "COALESCE(video_codec, '') <> '' THEN 1 ELSE 0 END), "
                                 "0)::bigint" +
                                     std::string(live),
                                 {library_id})
                      ->Scan({&s.file_count, &s.total_size_bytes, &s.avg_size_bytes,
                              &s.total_duration_s, &s.probed_count});
        !st) {
      return base::Wrap(st.error(), "library stats totals");
    }
    // A column name cannot be a bound parameter and is spliced into the SQL, so `column` must hold
    // only literals written in the code, as it does in the list below.
    struct Group {
      std::string_view column;
      std::vector<CodecBucket>* into;
      std::string_view action;
    };
    for (const Group& g : {Group{"video_codec", &s.video_codecs, "video codec buckets"},
                           Group{"audio_codec", &s.audio_codecs, "audio codec buckets"},
                           Group{"container", &s.containers, "container buckets"}}) {
      const std::string col(g.column);
      // Files with a NULL or empty value are left out, so the counts of one list may add up to
      // less than file_count.
      auto list = BucketQuery(ctx,
                              "SELECT " + col + ", count(*), COALESCE(SUM(size), 0)::bigint" +
                                  std::string(live) + " AND COALESCE(" + col + ", '') <> '' " +
                                  "GROUP BY " + col + " ORDER BY count(*) DESC, " + col,
                              library_id, g.action);
      if (!list) return std::unexpected(list.error());
      std::stable_sort(list->begin(), list->end(), BucketOrder);
      *g.into = std::move(*list);
    }
    // Nothing is filtered out here: files without a width fall into "Unknown", so every live file
    // lands in exactly one class.
    auto res = BucketQuery(ctx,
                           "SELECT " + std::string(kResolutionClassSQL) +
                               " AS res, count(*), COALESCE(SUM(size), 0)::bigint" +
                               std::string(live) + " GROUP BY res",
                           library_id, "resolution buckets");
    if (!res) return std::unexpected(res.error());
    // The outer loop over the fixed classes sets the order, which is why the query needs none. A
    // class without files has no row and so gets no bucket. Grouping makes the names unique, so
    // each bucket is moved at most once.
    for (std::string_view cls : kResolutionClasses) {
      for (CodecBucket& b : *res) {
        if (b.name == cls) s.resolutions.push_back(std::move(b));
      }
    }
    return s;
  }

 private:
  // The statement must select name, count and summed size in that order and take the library as
  // its only parameter. The name is scanned into a plain string, so callers must filter NULL names
  // out or map them to a value.
  base::Result<std::vector<CodecBucket>> BucketQuery(const base::Context& ctx,
                                                     const std::string& sql,
                                                     std::string_view library_id,
                                                     std::string_view action) {
    auto rows = pool_->Query(ctx, sql, {library_id});
    if (!rows) return base::Wrap(rows.error(), action);
    std::vector<CodecBucket> out;
    while ((*rows)->Next()) {
      CodecBucket b;
      if (auto st = (*rows)->Scan({&b.name, &b.count, &b.total_size}); !st) {
        return std::unexpected(st.error());
      }
      out.push_back(std::move(b));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  // Callers build their SQL on internal::SelectFiles(), whose columns internal::ReadFileRow reads;
  // a statement with another column list does not belong here. `action` labels only a failure to
  // start the query, while row and read errors are passed on unchanged. One bad row discards the
  // whole list.
  base::Result<std::vector<File>> Files(const base::Context& ctx, const std::string& sql,
                                        const kdb::Args& args, std::string_view action) {
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), action);
    std::vector<File> out;
    while ((*rows)->Next()) {
      auto f = internal::ReadFileRow(**rows);
      if (!f) return std::unexpected(f.error());
      out.push_back(std::move(*f));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

class LibraryQueueStoreImpl : public LibraryQueueStore {
 public:
  explicit LibraryQueueStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // Ended runs are excluded in SQL, and the counting happens here because the status depends on
  // the step and on `now` as well as on the stored state. Runs of files without a library are
  // skipped, as there is no entry to count them under. kRunCurrentStep supplies the `cs` columns.
  base::Result<std::map<std::string, LibraryQueueCounts>> QueueCountsByLibrary(
      const base::Context& ctx, base::Time now) override {
    // The active runs of library files with their current steps; the status is derived here as
    // every run read derives it.
    auto rows = pool_->Query(ctx,
                             "SELECT f.library_id, r.state, cs.state, cs.updated_at FROM runs r "
                             "JOIN files f ON f.id = r.file_id" +
                                 std::string(kRunCurrentStep) +
                                 " WHERE r.state NOT IN ('succeeded', 'failed', 'cancelled') AND "
                                 "COALESCE(f.library_id, '') <> ''",
                             {});
    if (!rows) return base::Wrap(rows.error(), "queue counts by library");
    std::map<std::string, LibraryQueueCounts> out;
    while ((*rows)->Next()) {
      std::string library, state;
      std::optional<std::string> step_state, step_updated;
      if (auto st = (*rows)->Scan({&library, &state, &step_state, &step_updated}); !st) {
        return base::Wrap(st.error(), "queue counts by library row");
      }
      // The step stays unset when the row has no step state, so DeriveRunStatus can tell a run
      // without a current step from one that has a step.
      std::optional<RunStep> step;
      if (step_state) {
        step.emplace();
        step->state = *step_state;
        step->last_activity_at = ParseTime(step_updated.value_or(""));
      }
      // All rows are judged against the same `now`, so the counts describe one moment however long
      // the reading takes.
      const RunStatus status = DeriveRunStatus(state, step, now);
      // operator[] creates a library's entry with zeros on its first counted run, so two queued
      // runs and one stalled give waiting 2 and running 1. Any other status touches nothing, which
      // keeps libraries without such runs out of the map.
      if (status == kStatusQueued) {
        ++out[library].waiting;
      } else if (status == kStatusStarting || status == kStatusRunning ||
                 status == kStatusStalled) {
        ++out[library].running;
      }
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "queue counts by library");
    return out;
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// Callers see only the interface, as the implementation sits in the unnamed namespace. The store
// shares ownership of the pool, which therefore lives at least as long as the store.
std::shared_ptr<FileListingStore> NewFileListingStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<FileListingStoreImpl>(std::move(pool));
}

std::shared_ptr<LibraryQueueStore> NewLibraryQueueStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<LibraryQueueStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
