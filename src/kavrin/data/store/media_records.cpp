// Clip, crop, sheet, artwork frame and external subtitle records.
#include "kavrin/data/store/media_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/local_subtitles.h"

namespace kavrin::store {
namespace {

// The canonical form of a file or subtitle id, or none when it is not a UUID.
std::optional<std::string> ValidID(std::string_view id) {
  // Returning none lets the subtitle methods answer a malformed id as "no such row" before any SQL
  // runs, instead of passing it to the database and having to tell a cast error from a real
  // failure.
  auto u = base::ParseUUID(id);
  if (!u) return std::nullopt;
  return *u;
}

// The order here must match SubtitleDests, because Scan fills its destinations by position. A
// column added to one must be added at the same place in the other.
constexpr std::string_view kSubtitleColumns =
    "id::text, file_id::text, provider, ref, language, name, hearing_impaired, format, forced, "
    "source_size, source_mtime, created_at";

// The result holds pointers into s, so s must stay alive and unmoved until the Scan has finished.
db::Dests SubtitleDests(ExternalSubtitle& s) {
  return {&s.id,       &s.file_id,     &s.provider,         &s.ref,
          &s.language, &s.name,        &s.hearing_impaired, &s.format,
          &s.forced,   &s.source_size, &s.source_mtime,     &s.created_at};
}

}  // namespace

// A cut of 140 rows at the top of a 1920-wide picture with 800 rows left becomes
// {"w":1920,"h":800,"x":0,"y":140}. SetFileCrop stores this text and FileCrop reads it back
// through from_json.
void to_json(nlohmann::json& j, const Crop& c) {
  j = nlohmann::json{{"w", c.width}, {"h", c.height}, {"x", c.x}, {"y", c.y}};
}

// The reset makes an absent key read as zero, whatever c held before, so "{}" yields an all-zero
// crop. FileCrop relies on this to recognise "no bars". A key that is present with a non-numeric
// value throws, and FileCrop catches that.
void from_json(const nlohmann::json& j, Crop& c) {
  c = Crop{};
  if (auto it = j.find("w"); it != j.end()) it->get_to(c.width);
  if (auto it = j.find("h"); it != j.end()) it->get_to(c.height);
  if (auto it = j.find("x"); it != j.end()) it->get_to(c.x);
  if (auto it = j.find("y"); it != j.end()) it->get_to(c.y);
}

// source_size and source_mtime are deliberately absent from the keys. A field added to the struct
// reaches the JSON only when it is also listed here.
void to_json(nlohmann::json& j, const ExternalSubtitle& s) {
  j = nlohmann::json::object();
  j["id"] = s.id;
  j["file_id"] = s.file_id;
  j["provider"] = s.provider;
  j["ref"] = s.ref;
  j["language"] = s.language;
  j["name"] = s.name;
  j["hearing_impaired"] = s.hearing_impaired;
  j["format"] = s.format;
  j["forced"] = s.forced;
  j["created_at"] = base::FormatRFC3339(s.created_at);
}

// --- Clips.

base::Status MediaRecords::MarkClipsRequested(const base::Context& ctx,
                                              const std::vector<std::string>& ids, bool episode) {
  // Each id is its own statement and the first failure ends the loop. Ids handled before it stay
  // marked unless Db() is a transaction that the caller rolls back. An empty list succeeds without
  // touching the database.
  for (const std::string& id : ids) {
    // The conflict branch leaves status and the episode flag alone, so a ready clip remains
    // selectable by Clips while its replacement is pending.
    auto r = Db().Exec(ctx,
                       "insert into hover_clips (file_id, status, episode, requested_at) values "
                       "($1, 'requested', $2, now()) on conflict (file_id) do update set "
                       "requested_at = now()",
                       {id, episode});
    if (!r) return std::unexpected(r.error());
  }
  return base::Ok();
}

base::Status MediaRecords::SetClipResult(const base::Context& ctx, std::string_view file_id,
                                         const ClipResult& c) {
  // Both branches store the full result, so a retry that succeeds also replaces the error and
  // start time of an earlier failure. requested_at is not in the update list and survives.
  // updated_at has to be set by hand because a column default does not apply to an update.
  auto r = Db().Exec(ctx,
                     "insert into hover_clips (file_id, status, episode, start_s, size_bytes, "
                     "hevc, spotlight, spotlight_hevc, error) values ($1, $2, $3, $4, $5, $6, "
                     "$7, $8, $9) on conflict (file_id) do update set status = excluded.status, "
                     "episode = excluded.episode, start_s = excluded.start_s, size_bytes = "
                     "excluded.size_bytes, hevc = excluded.hevc, spotlight = excluded.spotlight, "
                     "spotlight_hevc = excluded.spotlight_hevc, error = excluded.error, "
                     "updated_at = now()",
                     {file_id, c.status, c.episode, c.start_s, c.size_bytes, c.hevc, c.spotlight,
                      c.spotlight_hevc, c.error});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<int64_t> MediaRecords::MarkClipsStale(const base::Context& ctx) {
  // Rows that are requested, failed or of another status are left as they are. Stale clips are
  // still returned by Clips, so titles keep a clip until a new result is stored. A second call
  // straight afterwards changes no rows and returns 0.
  auto r = Db().Exec(ctx,
                     "update hover_clips set status = 'stale', updated_at = now() where status = "
                     "'ready'");
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected();
}

base::Result<ClipIndex> MediaRecords::Clips(const base::Context& ctx) {
  ClipIndex out;
  // "distinct on" keeps the first row of each (owner, scope), so the sort must begin with those
  // two columns. After them, false sorts before true, which puts ready ahead of stale, and then
  // the larger media file wins; the size is that of media_files, not of the clip. With ready files
  // of 100 and 500 and a stale one of 900, the 500 is chosen. The left joins keep film files,
  // which have no episode, and the owner check drops rows for which no series was found.
  auto rows = Db().Query(
      ctx,
      "select distinct on (owner, scope) owner, scope, file_id, hevc, spotlight, spotlight_hevc "
      "from ("
      // Film clips and series-level clips of episode files.
      "select coalesce(f.movie_id::text, s.show_id::text) as owner, case when f.movie_id is not "
      "null then 'movie' else 'show' end as scope, c.file_id::text as file_id, c.hevc, "
      "c.spotlight, c.spotlight_hevc, c.status, f.size_bytes from hover_clips c join "
      "media_files f on f.id = c.file_id left join episodes e on e.id = f.episode_id left join "
      "seasons s on s.id = e.season_id where c.status in ('ready', 'stale') and not c.episode "
      "and f.retired_at is null and (f.movie_id is not null or f.episode_id is not null) "
      "union all "
      // Every clip of an episode file, for that episode.
      "select f.episode_id::text, 'episode', c.file_id::text, c.hevc, false, false, c.status, "
      "f.size_bytes from hover_clips c join media_files f on f.id = c.file_id where c.status in "
      "('ready', 'stale') and f.retired_at is null and f.episode_id is not null"
      ") clips where owner is not null order by owner, scope, status = 'stale', size_bytes desc");
  if (!rows) return std::unexpected(rows.error());
  // Next returns false both at the end of the rows and on a failure. The Err check after the loop
  // tells them apart, so a partly filled index is never returned as a success.
  while ((*rows)->Next()) {
    std::string owner, scope;
    ClipFile f;
    if (auto st =
            (*rows)->Scan({&owner, &scope, &f.file_id, &f.hevc, &f.spotlight, &f.spotlight_hevc});
        !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    // The scope literals come from the query above; anything other than "movie" or "show" lands in
    // the episodes map. The query yields one row per owner and scope, so the assignment never
    // replaces an earlier choice.
    auto& into = scope == "movie" ? out.movies : scope == "show" ? out.shows : out.episodes;
    into[owner] = std::move(f);
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// --- Crops.

base::Result<FileCropState> MediaRecords::FileCrop(const base::Context& ctx,
                                                   std::string_view file_id) {
  // Optional because the column is null for a file whose crop was never stored.
  std::optional<std::string> crop;
  int64_t version = 0;
  auto st = Db().QueryRow(ctx, "select crop::text, crop_version from media_files where id = $1",
                          {file_id})
                ->Scan({&crop, &version});
  if (!st) {
    // 22P02 is PostgreSQL's code for text that cannot be read as the column's type, here an id
    // that is not a UUID. It is reported just like an id with no row.
    if (base::Is(st.error(), db::ErrNoRows) || db::HasCode(st.error(), "22P02"))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  // A crop stored under version 2 while kCropVersion is 3 comes back as undecided, which lets
  // AdoptFileCrop replace it.
  if (!crop || version != kCropVersion) return FileCropState{};
  // Parsing with exceptions off gives a discarded value for bad text. The object check matters
  // too: find on an array or null simply finds nothing, so such a value would otherwise pass as
  // "no bars".
  auto j = nlohmann::json::parse(*crop, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(base::Errorf("decode crop of file {}", file_id));
  Crop c;
  // get_to throws when a key holds the wrong type, such as a string for "w". Catching it here
  // keeps the exception from leaving a method that reports errors by value.
  try {
    j.get_to(c);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Errorf("decode crop of file {}: {}", file_id, e.what()));
  }
  // Either dimension being zero means there is no usable rectangle, so "{}" gives decided without
  // a crop, while w 1920 and h 800 gives decided with one.
  if (c.width != 0 && c.height != 0) return FileCropState{.crop = c, .decided = true};
  return FileCropState{.decided = true};
}

base::Status MediaRecords::SetFileCrop(const base::Context& ctx, std::string_view file_id,
                                       const std::optional<Crop>& crop) {
  // No crop is written as "{}" rather than null, because FileCrop reads null as "not decided yet"
  // and the file would be detected again.
  std::string body = crop ? nlohmann::json(*crop).dump() : "{}";
  // The version is written together with the crop; without it FileCrop would ignore the new value.
  // This overwrites any decided crop, so callers that must keep one go through AdoptFileCrop.
  auto r = Db().Exec(ctx, "update media_files set crop = $2, crop_version = $3 where id = $1",
                     {file_id, db::Json{body}, kCropVersion});
  if (!r) {
    if (db::HasCode(r.error(), "22P02")) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(r.error());
  }
  // A well-formed id without a row is no SQL error, so only the row count reveals it.
  if (r->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

base::Result<bool> MediaRecords::AdoptFileCrop(const base::Context& ctx, std::string_view file_id,
                                               const std::optional<Crop>& crop, bool detected) {
  std::optional<Crop> rect;
  // A rectangle without a positive width and height is treated as no rectangle, so it can only be
  // stored as "no bars", and only when detection ran.
  if (crop && crop->width > 0 && crop->height > 0) rect = crop;
  // With neither a rectangle nor a finished detection there is nothing to record. This returns
  // before the file is looked up, so even an unknown file gives false here rather than
  // ErrNotFound.
  if (!rect && !detected) return false;
  auto current = FileCrop(ctx, file_id);
  if (!current) return std::unexpected(current.error());
  // Decided includes the stored "no bars" answer, so a later rectangle does not replace it while
  // the version stays the same.
  if (current->decided) return false;
  if (auto st = SetFileCrop(ctx, file_id, rect); !st) return std::unexpected(st.error());
  return true;
}

// --- Sheets.

base::Status MediaRecords::SetTrickplay(const base::Context& ctx, std::string_view file_id,
                                        std::string_view sheet_json) {
  // The update names only the trickplay sheet, so chapters and cards written by SetChapters
  // survive, as does the row's version.
  auto r = Db().Exec(ctx,
                     "insert into analyses (file_id, status, version, trickplay) values ($1, "
                     "'ready', 0, $2) on conflict (file_id) do update set status = 'ready', "
                     "trickplay = excluded.trickplay, error = null, updated_at = now()",
                     {NormalID(file_id), db::Json{std::string(sheet_json)}});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status MediaRecords::SetChapters(const base::Context& ctx, std::string_view file_id,
                                       std::string_view chapters_json,
                                       std::string_view cards_json) {
  // Chapters and cards are replaced in one statement so that they stay a matching pair. The
  // trickplay sheet of an existing row is not touched.
  auto r = Db().Exec(
      ctx,
      "insert into analyses (file_id, status, version, chapters, cards) values "
      "($1, 'ready', 0, $2, $3) on conflict (file_id) do update set status = "
      "'ready', chapters = excluded.chapters, cards = excluded.cards, error = "
      "null, updated_at = now()",
      {NormalID(file_id), db::Json{std::string(chapters_json)}, db::Json{std::string(cards_json)}});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// --- Artwork framing.

base::Result<std::optional<std::string>> MediaRecords::ArtFrame(const base::Context& ctx,
                                                                std::string_view name,
                                                                int64_t version) {
  std::string frame;
  auto st =
      Db().QueryRow(ctx, "select frame::text from art_framing where name = $1 and version = $2",
                    {name, version})
          ->Scan({&frame});
  if (!st) {
    // A missing row is an ordinary answer, not a failure: an empty optional inside a successful
    // result. A frame of another version takes the same path, since the version is part of the
    // condition.
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return std::unexpected(st.error());
  }
  return std::optional<std::string>(std::move(frame));
}

base::Result<std::map<std::string, std::string>> MediaRecords::ArtFrames(
    const base::Context& ctx, const std::vector<std::string>& names, int64_t version) {
  std::map<std::string, std::string> out;
  // An empty request is answered without a query.
  if (names.empty()) return out;
  using Row = std::pair<std::string, std::string>;
  // Names with no frame at this version are simply absent from the map, so callers must look up
  // each name rather than expect one entry per request. A name requested twice still matches its
  // row once.
  auto rows = ScanAll<Row>(
      ctx, Db(),
      "select name, frame::text from art_framing where name = any($1::text[]) and version = $2",
      {db::Value(names), version}, [](Row& r) {
        return db::Dests{&r.first, &r.second};
      });
  if (!rows) return std::unexpected(rows.error());
  for (auto& [name, frame] : *rows) out.emplace(std::move(name), std::move(frame));
  return out;
}

base::Status MediaRecords::SetArtFrame(const base::Context& ctx, std::string_view name,
                                       int64_t version, std::string_view frame_json) {
  // The conflict key is the name alone, so one version is kept per name. Storing version 2
  // replaces version 1, and ArtFrame asked for version 1 then finds none.
  auto r = Db().Exec(ctx,
                     "insert into art_framing (name, version, frame, updated_at) values ($1, $2, "
                     "$3, now()) on conflict (name) do update set version = excluded.version, "
                     "frame = excluded.frame, updated_at = excluded.updated_at",
                     {name, version, db::Json{std::string(frame_json)}});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// --- External subtitles.

base::Result<ExternalSubtitle> MediaRecords::AddExternalSubtitle(const base::Context& ctx,
                                                                 const ExternalSubtitle& s) {
  ExternalSubtitle out;
  // The new UUID is used only if the row is inserted. On a conflict the update leaves id and
  // created_at alone, and "returning" delivers the stored values, so callers must use the result
  // and not s. The id, created_at, forced and source fields of s are not written.
  auto st =
      Db().QueryRow(ctx,
                    fmt::format("insert into external_subtitles (id, file_id, provider, ref, "
                                "language, name, hearing_impaired, format) values ($1, $2, $3, "
                                "$4, $5, $6, $7, $8) on conflict (file_id, provider, ref) do "
                                "update set language = excluded.language, name = excluded.name, "
                                "hearing_impaired = excluded.hearing_impaired, format = "
                                "excluded.format returning {}",
                                kSubtitleColumns),
                    {base::NewUUID(), s.file_id, s.provider, s.ref, s.language, s.name,
                     s.hearing_impaired, s.format})
          .get()
          ->Scan(SubtitleDests(out));
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<std::vector<ExternalSubtitle>> MediaRecords::ExternalSubtitles(
    const base::Context& ctx, std::string_view file_id) {
  auto id = ValidID(file_id);
  // A malformed file id gives the same empty list as a file without subtitles.
  if (!id) return std::vector<ExternalSubtitle>{};
  // The id breaks ties between rows with the same created_at, which keeps the order stable from
  // call to call.
  return ScanAll<ExternalSubtitle>(
      ctx, Db(),
      fmt::format("select {} from external_subtitles where file_id = $1 order by created_at, id",
                  kSubtitleColumns),
      {*id}, SubtitleDests);
}

base::Result<std::optional<ExternalSubtitle>> MediaRecords::GetExternalSubtitle(
    const base::Context& ctx, std::string_view file_id, std::string_view id) {
  auto sid = ValidID(id);
  auto fid = ValidID(file_id);
  if (!sid || !fid) return std::optional<ExternalSubtitle>();
  ExternalSubtitle s;
  // Matching on the file as well as the id means that a subtitle belonging to another file is
  // reported as none.
  auto st = Db().QueryRow(ctx,
                          fmt::format("select {} from external_subtitles where id = $1 and "
                                      "file_id = $2",
                                      kSubtitleColumns),
                          {*sid, *fid})
                ->Scan(SubtitleDests(s));
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<ExternalSubtitle>();
    return std::unexpected(st.error());
  }
  return std::optional<ExternalSubtitle>(std::move(s));
}

base::Result<bool> MediaRecords::DeleteExternalSubtitle(const base::Context& ctx,
                                                        std::string_view file_id,
                                                        std::string_view id) {
  auto sid = ValidID(id);
  auto fid = ValidID(file_id);
  // False covers every case in which nothing was removed: a malformed id, a subtitle of another
  // file, or a row already deleted. An error is returned only when the statement itself fails.
  if (!sid || !fid) return false;
  auto r =
      Db().Exec(ctx, "delete from external_subtitles where id = $1 and file_id = $2", {*sid, *fid});
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected() > 0;
}

base::Status MediaRecords::SyncLocalSubtitles(const base::Context& ctx, std::string_view file_key,
                                              std::string_view provider,
                                              const std::vector<ExternalSubtitle>& subs,
                                              int64_t* written) {
  // Set first so that a caller reads 0, not its old value, when the file key turns out to be
  // unknown.
  if (written != nullptr) *written = 0;
  // The qualifier is required: inside this class the bare name would find this method instead of
  // the free function.
  auto st = store::SyncLocalSubtitles(ctx, Db(), file_key, provider, subs, written);
  // An unknown file key counts as success with nothing to do; other errors are passed on.
  if (!st && base::Is(st.error(), ErrNotFound)) return base::Ok();
  return st;
}

}  // namespace kavrin::store
