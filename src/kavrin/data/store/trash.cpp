// The trash and missing files.
#include "kavrin/data/store/trash.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/library_missing.h"

namespace kavrin::store {
namespace {

// Runs a guarded update that returns the entry's file id; ErrNotFound when it changed no row.
base::Result<std::string> UpdateEntry(const base::Context& ctx, db::Tx& tx, std::string_view sql,
                                      std::string_view raw_id) {
  // The statement must take the id as $1 and return exactly one text column, the file id. It runs
  // in the caller's transaction, so the caller decides whether the change is committed.
  const std::string id = NormalID(raw_id);
  std::string file_id;
  auto st = tx.QueryRow(ctx, sql, {id})->Scan({&file_id});
  if (!st) {
    // No row can mean an unknown id or an entry the guard in the statement excludes; callers
    // cannot tell the two apart. A malformed id is reported the same way, not as a database error.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  return file_id;
}

// Retired files without an active trash entry (restored and purged entries shelter nothing)
// whose bytes are not live under another name. The condition on the file row named table.
std::string Missing(std::string_view table) { return MissingCondition(table); }

// The columns of a trash entry, in the order EntryDests scans them.
constexpr std::string_view kEntryColumns =
    "id::text, file_id::text, library_id, path, trash_path, sidecars, title, kind, size_bytes, "
    "deleted_by::text, deleted_at, purge_after, restored_at, purged_at";

// The destinations point into e, so e must stay in place until the scan is done.
db::Dests EntryDests(TrashEntry& e) {
  return {&e.id,         &e.file_id,     &e.library_id,  &e.path,       &e.trash_path,
          &e.sidecars,   &e.title,       &e.kind,        &e.size_bytes, &e.deleted_by,
          &e.deleted_at, &e.purge_after, &e.restored_at, &e.purged_at};
}

// What the display title of a file is made of, joined to the file's row (alias f).
constexpr std::string_view kTitleColumns =
    "m.title, s.title, e.season_number, e.episode_number, e.title, f.parsed_title, f.path";
// Left joins keep files that have no movie, episode or show. The show is taken from the episode
// first and from the file otherwise, so an extra attached straight to a show still gets that
// show's title.
constexpr std::string_view kTitleJoins =
    "left join movies m on m.id = f.movie_id left join episodes e on e.id = f.episode_id left "
    "join shows s on s.id = coalesce(e.show_id, f.show_id)";

// Appends in the order of kTitleColumns. Both queries that use it therefore select their own
// columns first and the title columns last.
void AddTitleDests(db::Dests& d, TitleParts& t) {
  for (db::Dest x : db::Dests{&t.movie_title, &t.show_title, &t.season_number, &t.episode_number,
                              &t.episode_title, &t.parsed_title, &t.path}) {
    d.push_back(std::move(x));
  }
}

// Carries a record together with its title parts through the scan, since the display title can
// only be worked out once the whole row has been read.
template <typename T>
struct Titled {
  T rec;
  TitleParts title;
};

// Pads to at least two digits: 3 becomes "03", while 112 stays "112".
std::string TwoDigits(int64_t n) { return fmt::format("{:02d}", n); }

// An empty string counts as missing, so DisplayTitle moves on to its next choice instead of
// showing a blank.
bool Known(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Takes the first form that has what it needs. Show "Thrones", season 1, episode 2 and title
// "Pilot" give "Thrones · S01E02 Pilot"; without the episode title it is just "Thrones". The path
// is the last resort.
std::string DisplayTitle(const TitleParts& p) {
  if (Known(p.movie_title)) return *p.movie_title;
  if (Known(p.show_title) && p.season_number && p.episode_number && Known(p.episode_title)) {
    return *p.show_title + " · S" + TwoDigits(*p.season_number) + "E" +
           TwoDigits(*p.episode_number) + " " + *p.episode_title;
  }
  if (Known(p.show_title)) return *p.show_title;
  if (Known(p.parsed_title)) return *p.parsed_title;
  return p.path;
}

// The library's path and the season id are not written out; they serve callers inside the program.
void to_json(nlohmann::json& j, const DeleteCandidate& c) {
  j = nlohmann::json::object();
  j["id"] = c.id;
  j["path"] = c.path;
  j["size"] = c.size_bytes;
  j["kind"] = c.kind;
  j["title"] = c.title;
  j["library_id"] = c.library_id;
}

void to_json(nlohmann::json& j, const MissingFile& m) {
  j = nlohmann::json::object();
  j["id"] = m.id;
  j["path"] = m.path;
  j["size"] = m.size_bytes;
  j["kind"] = m.kind;
  j["title"] = m.title;
  j["library_id"] = m.library_id;
  j["library_name"] = m.library_name;
  j["missing_since"] = base::FormatRFC3339(m.missing_since);
}

// Unset optional fields are left out of the object and not written as null, so a reader must test
// whether the key is there.
void to_json(nlohmann::json& j, const TrashEntry& e) {
  j = nlohmann::json::object();
  j["id"] = e.id;
  j["file_id"] = e.file_id;
  if (e.library_id) j["library_id"] = *e.library_id;
  j["path"] = e.path;
  j["trash_path"] = e.trash_path;
  j["sidecars"] = e.sidecars;
  j["title"] = e.title;
  j["kind"] = e.kind;
  j["size"] = e.size_bytes;
  if (e.deleted_by) j["deleted_by"] = *e.deleted_by;
  j["deleted_at"] = base::FormatRFC3339(e.deleted_at);
  j["purge_after"] = base::FormatRFC3339(e.purge_after);
  if (e.restored_at) j["restored_at"] = base::FormatRFC3339(*e.restored_at);
  if (e.purged_at) j["purged_at"] = base::FormatRFC3339(*e.purged_at);
}

// Lists the live files a deletion of the given item would cover, ordered by path. An unknown kind
// is an error, but an id that matches nothing gives an empty list.
base::Result<std::vector<DeleteCandidate>> Trash::DeleteCandidates(const base::Context& ctx,
                                                                   std::string_view kind,
                                                                   std::string_view raw_id) {
  std::string_view where;
  // The condition is picked from fixed strings, so kind itself never becomes part of the SQL; the
  // id is bound as $1. A show matches through the file or through its episode, which brings in
  // extras that have no episode. A season matches through the episode only.
  if (kind == "file") {
    where = "f.id = $1";
  } else if (kind == "movie") {
    where = "f.movie_id = $1";
  } else if (kind == "show") {
    where = "(f.show_id = $1 or e.show_id = $1)";
  } else if (kind == "season") {
    where = "e.season_id = $1";
  } else if (kind == "episode") {
    where = "f.episode_id = $1";
  } else {
    return std::unexpected(ErrUnknownDeleteKind.ToError());
  }
  // Files keep the library id as text, hence the cast in the join. A file whose library row is
  // gone is still listed, with no library path.
  const std::string sql = fmt::format(
      "select f.id::text, f.size_bytes, f.kind, f.library_id, l.path, e.season_id::text, {} from "
      "media_files f {} left join libraries l on l.id::text = f.library_id where f.retired_at is "
      "null and {} order by f.path",
      kTitleColumns, kTitleJoins, where);
  using Row = Titled<DeleteCandidate>;
  auto rows = ScanAll<Row>(ctx, Db(), sql, {NormalID(raw_id)}, [](Row& r) {
    db::Dests d{&r.rec.id,         &r.rec.size_bytes,   &r.rec.kind,
                &r.rec.library_id, &r.rec.library_path, &r.rec.season_id};
    AddTitleDests(d, r.title);
    return d;
  });
  if (!rows) {
    // An id that cannot be parsed matches no file, so it gives an empty list, where GetTrash would
    // answer ErrNotFound.
    if (IsBadID(rows.error())) return std::vector<DeleteCandidate>();
    return std::unexpected(rows.error());
  }
  std::vector<DeleteCandidate> out;
  out.reserve(rows->size());
  for (Row& r : *rows) {
    // The path is selected only once, among the title columns, and has to be copied over before
    // the record is moved out.
    r.rec.path = r.title.path;
    r.rec.title = DisplayTitle(r.title);
    out.push_back(std::move(r.rec));
  }
  return out;
}

// Records the entry, retires the file and drops its queued work in one transaction, so the
// database never shows a trashed file as live. Nothing is moved on disk here: the caller supplies
// the entry complete with its id and trash path. A failing step returns before the commit.
base::Status Trash::TrashFile(const base::Context& ctx, const std::optional<std::string>& season_id,
                              const TrashEntry& entry) {
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::Tx& q = **tx;
  auto rec = q.Exec(ctx,
                    "insert into media_trash (id, file_id, library_id, path, trash_path, "
                    "sidecars, title, kind, size_bytes, deleted_by, purge_after) values ($1, $2, "
                    "$3, $4, $5, $6, $7, $8, $9, $10, $11)",
                    {entry.id, entry.file_id, db::Value(entry.library_id), entry.path,
                     entry.trash_path, db::Value(entry.sidecars), entry.title, entry.kind,
                     entry.size_bytes, db::Value(entry.deleted_by), entry.purge_after});
  if (!rec) return std::unexpected(base::Wrap(rec.error(), "record trash"));
  if (auto r =
          q.Exec(ctx, "update media_files set retired_at = now() where id = $1", {entry.file_id});
      !r)
    return std::unexpected(r.error());
  if (auto r = q.Exec(ctx, "delete from jobs where target = $1", {entry.file_id}); !r)
    return std::unexpected(r.error());
  if (auto r = q.Exec(ctx, "delete from job_state where target = $1", {entry.file_id}); !r)
    return std::unexpected(r.error());
  // Work queued for the season goes only when no live file is left in it. This has to follow the
  // update that retires the file: if that was the season's last one, the subquery now finds none
  // and the "season:" job is deleted; otherwise the job stays.
  if (season_id && !season_id->empty()) {
    auto r = q.Exec(ctx,
                    "delete from jobs where target = $1 and not exists (select 1 from "
                    "media_files f join episodes e on e.id = f.episode_id where e.season_id = $2 "
                    "and f.retired_at is null)",
                    {"season:" + *season_id, *season_id});
    if (!r) return std::unexpected(r.error());
  }
  return q.Commit(ctx);
}

// Shows only entries still in the trash, neither restored nor purged, with the latest deletion
// first.
base::Result<std::vector<TrashEntry>> Trash::ListTrash(const base::Context& ctx, int64_t limit) {
  static const std::string kSql = fmt::format(
      "select {} from media_trash where restored_at is null and purged_at is null order by "
      "deleted_at desc limit $1",
      kEntryColumns);
  return ScanAll<TrashEntry>(ctx, Db(), kSql, {limit}, EntryDests);
}

// Unlike the lists, this also finds entries already restored or purged, so a caller that needs an
// open entry must look at restored_at and purged_at.
base::Result<TrashEntry> Trash::GetTrash(const base::Context& ctx, std::string_view raw_id) {
  static const std::string kSql =
      fmt::format("select {} from media_trash where id = $1", kEntryColumns);
  TrashEntry e;
  auto st = Db().QueryRow(ctx, kSql, {NormalID(raw_id)})->Scan(EntryDests(e));
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  return e;
}

// An entry is due from the very moment of purge_after on. The longest overdue come first, so a
// small limit puts off the newer ones.
base::Result<std::vector<TrashEntry>> Trash::DueTrash(const base::Context& ctx, base::Time moment,
                                                      int64_t limit) {
  static const std::string kSql = fmt::format(
      "select {} from media_trash where restored_at is null and purged_at is null and "
      "purge_after <= $1 order by purge_after limit $2",
      kEntryColumns);
  return ScanAll<TrashEntry>(ctx, Db(), kSql, {moment, limit}, EntryDests);
}

// The guarded update comes first and settles whether the entry is still open; a second restore, or
// one after a purge, changes no row and ends as ErrNotFound. Marking the entry and reviving the
// file are committed together.
base::Status Trash::RestoreTrash(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto file_id = UpdateEntry(ctx, **tx,
                             "update media_trash set restored_at = now() where id = $1 and "
                             "restored_at is null and purged_at is null returning file_id::text",
                             id);
  if (!file_id) return std::unexpected(file_id.error());
  if (auto r =
          (*tx)->Exec(ctx, "update media_files set retired_at = null where id = $1", {*file_id});
      !r)
    return std::unexpected(r.error());
  return (*tx)->Commit(ctx);
}

// Marks the entry as purged and keeps it as a record, while the file's own row is deleted. A
// second purge of the same entry gives ErrNotFound.
base::Status Trash::PurgeTrash(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto file_id = UpdateEntry(ctx, **tx,
                             "update media_trash set purged_at = now() where id = $1 and "
                             "purged_at is null returning file_id::text",
                             id);
  if (!file_id) return std::unexpected(file_id.error());
  // The guard above looks at purged_at alone, so a restored entry gets this far too. Its file has
  // no retired_at any more, and this condition then keeps the live row.
  if (auto r = (*tx)->Exec(ctx, "delete from media_files where id = $1 and retired_at is not null",
                           {*file_id});
      !r)
    return std::unexpected(r.error());
  return (*tx)->Commit(ctx);
}

// Lists the most recently lost files first and breaks ties by path, which keeps the order stable
// for files retired at the same instant. retired_at is what is reported as missing_since.
base::Result<std::vector<MissingFile>> Trash::MissingFiles(const base::Context& ctx,
                                                           int64_t limit) {
  static const std::string kSql = fmt::format(
      "select f.id::text, f.size_bytes, f.kind, f.library_id, f.library_name, f.retired_at, {} "
      "from media_files f {} where {} order by f.retired_at desc, f.path limit $1",
      kTitleColumns, kTitleJoins, Missing("f"));
  using Row = Titled<MissingFile>;
  auto rows = ScanAll<Row>(ctx, Db(), kSql, {limit}, [](Row& r) {
    db::Dests d{&r.rec.id,         &r.rec.size_bytes,   &r.rec.kind,
                &r.rec.library_id, &r.rec.library_name, &r.rec.missing_since};
    AddTitleDests(d, r.title);
    return d;
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<MissingFile> out;
  out.reserve(rows->size());
  for (Row& r : *rows) {
    r.rec.path = r.title.path;
    r.rec.title = DisplayTitle(r.title);
    out.push_back(std::move(r.rec));
  }
  return out;
}

base::Result<std::map<std::string, int64_t>> Trash::MissingCounts(const base::Context& ctx) {
  // The namespace is needed: inside this method the bare name would find the method itself and not
  // the free function.
  return store::MissingCounts(ctx, Db());
}

// Deletes by the same condition that MissingFiles lists by, but without a limit, so it can remove
// more than a limited list showed. The ids of the deleted rows are returned.
base::Result<std::vector<std::string>> Trash::DeleteMissingFiles(const base::Context& ctx) {
  static const std::string kSql =
      fmt::format("delete from media_files where {} returning id::text", Missing("media_files"));
  auto rows = Db().Query(ctx, kSql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  while ((*rows)->Next()) {
    std::string id;
    if (auto st = (*rows)->Scan({&id}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    ids.push_back(std::move(id));
  }
  // Next also returns false when reading breaks off, so only this check tells a complete list of
  // ids from a partial one.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return ids;
}

}  // namespace kavrin::store
