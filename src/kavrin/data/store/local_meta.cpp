// Local titles and their artwork.
#include "kavrin/data/store/local_meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "database/db/db.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// 32-bit FNV-1a. LocalArtPath puts the result into stored art paths, so a change here would give
// the same source a different path from the one already in the database.
uint32_t FNV1a(std::string_view s) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// 64-bit FNV-1a, the base of the film keys that LocalMovieKey derives. These are stored in
// movies.tmdb_id, so the result for a given text must stay the same.
uint64_t FNV1a64(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Keys tried for one source key before a local film is refused.
constexpr int kLocalKeyTries = 8;

// Ties the prefix of an art path to the table and column that hold the picture's source.
struct ArtColumn {
  std::string_view prefix;
  std::string_view table;
  std::string_view column;
};

// LocalImage formats these table and column names straight into SQL, so they must stay fixed names
// from this list. The array size must grow with the list. The prefix "lf" is absent because
// LocalImage answers it from media_files.
constexpr std::array<ArtColumn, 13> kArtColumns = {{
    {"ls", "shows", "art_poster"},
    {"lb", "shows", "art_backdrop"},
    {"lsl", "shows", "art_logo"},
    {"lsw", "shows", "art_landscape"},
    {"lsn", "shows", "art_banner"},
    {"lsk", "shows", "art_keyart"},
    {"lm", "movies", "art_poster"},
    {"lmb", "movies", "art_backdrop"},
    {"lml", "movies", "art_logo"},
    {"lmw", "movies", "art_landscape"},
    {"lmn", "movies", "art_banner"},
    {"lmk", "movies", "art_keyart"},
    {"lsp", "seasons", "art_poster"},
}};

// Compares the whole prefix, so "ls" does not catch "lsl" or "lsp". Null means the prefix is
// unknown, which callers must test for.
const ArtColumn* FindArtColumn(std::string_view prefix) {
  for (const ArtColumn& c : kArtColumns)
    if (c.prefix == prefix) return &c;
  return nullptr;
}

// The six art prefixes of a title in the order poster, backdrop, logo, landscape, banner, key art.
constexpr std::array<std::string_view, 6> kMovieArtPrefixes = {"lm",  "lmb", "lml",
                                                               "lmw", "lmn", "lmk"};
// SetArtPaths pairs these with its sources by position, so this order, the order given to
// CleanSources and the parameters of ArtPathStatement must change together.
constexpr std::array<std::string_view, 6> kShowArtPrefixes = {"ls",  "lb",  "lsl",
                                                              "lsw", "lsn", "lsk"};

// The columns treat a null path differently: poster and backdrop keep the path they have, the logo
// falls back to tmdb_logo_path, and landscape, banner and key art become null. The table name is
// formatted in and must be a fixed name.
std::string ArtPathStatement(std::string_view table) {
  return fmt::format(
      "update {} set poster_path = coalesce($2, poster_path), backdrop_path = coalesce($3, "
      "backdrop_path), logo_path = coalesce($4, tmdb_logo_path), landscape_path = $5, "
      "banner_path = $6, keyart_path = $7 where id = $1",
      table);
}

std::optional<std::string> ArtPath(std::string_view prefix, std::string_view id,
                                   const std::optional<std::string>& source) {
  // Null rather than an empty path, so that the coalesce calls in ArtPathStatement take effect.
  if (!source || source->empty()) return std::nullopt;
  return LocalArtPath(prefix, id, *source);
}

// The six art sources of a movie or a show, cleaned.
base::Result<std::vector<std::optional<std::string>>> CleanSources(
    std::initializer_list<const std::optional<std::string>*> sources) {
  // Results keep the order of the input, with null for an absent picture, so callers can index
  // them from 0 to 5. The first bad path fails the whole set.
  std::vector<std::optional<std::string>> out;
  for (const auto* s : sources) {
    auto clean = ShareRef(*s);
    if (!clean) return std::unexpected(clean.error());
    out.push_back(std::move(*clean));
  }
  return out;
}

// The media root joined with a share-relative path, links resolved; it must stay under the root.
base::Result<std::string> UnderRoot(std::string_view media_root, std::string_view rel) {
  namespace fs = std::filesystem;
  // ShareRef rejects absolute paths and paths that climb out by their text; links are dealt with
  // further down.
  auto clean = ShareRef(std::string(rel));
  if (!clean) return std::unexpected(clean.error());
  // An empty path would otherwise resolve to the media root itself.
  if (!*clean) return std::unexpected(ErrNotFound.ToError());
  std::error_code ec;
  // The root is resolved too, since a root reached through a link would not be a textual parent of
  // the resolved file.
  fs::path root = fs::weakly_canonical(fs::path(std::string(media_root)), ec);
  if (ec) return std::unexpected(base::Errorf("media root: {}", ec.message()));
  // weakly_canonical accepts a path whose last parts do not exist, so success here does not prove
  // that the file is there.
  fs::path full = fs::weakly_canonical(root / **clean, ec);
  if (ec) return std::unexpected(base::Errorf("resolve art source: {}", ec.message()));
  // Must come after resolving: a link inside the share can point elsewhere although its own path
  // looks fine.
  if (!base::path::Within(root.string(), full.string()))
    return std::unexpected(base::Errorf("art source {} leaves the media root", base::Quote(rel)));
  return full.string();
}

}  // namespace

// Prefix "lm" and id "42" give "/lm-42-", eight hex digits of the source's hash, then ".jpg".
// Another source for the same title thus normally gets another path. The hash covers the path
// text, not the picture's content, so a file replaced in place keeps its art path.
std::string LocalArtPath(std::string_view prefix, std::string_view id, std::string_view source) {
  // The two logo prefixes get .png. The extension follows from the prefix and not from the source
  // file's own type.
  std::string_view ext = (prefix == "lml" || prefix == "lsl") ? ".png" : ".jpg";
  return fmt::format("/{}-{}-{:08x}{}", prefix, id, FNV1a(source), ext);
}

// Takes the hash suffix of LocalArtPath off again: "42-0a1b2c3d" has eight characters after its
// last dash and becomes "42". A plain UUID ends in a group of twelve, so it passes unchanged. Just
// the length is tested, not whether the characters are hex digits.
std::string LocalArtID(std::string_view prefix, std::string_view id) {
  // Ids under prefixes outside the table carry no known suffix and are returned as they came.
  if (FindArtColumn(prefix) == nullptr) return std::string(id);
  size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || id.size() - dash - 1 != 8)
    return std::string(id);
  return std::string(id.substr(0, dash));
}

// Maps a source key to a negative number, which cannot meet a positive catalogue id in tmdb_id.
// The shift leaves at most 2^63 - 1, so the cast fits. A hash of 0 or 1 gives -1, and the largest
// gives -2^63, the lowest int64_t, without overflow.
int64_t LocalMovieKey(std::string_view source_key) {
  return -static_cast<int64_t>(FNV1a64(source_key) >> 1) - 1;
}

// Turns a share-relative path into its cleaned form. Null and empty both become null, which is a
// success and means no picture. The check works on the text alone and does not touch the disk.
base::Result<std::optional<std::string>> ShareRef(const std::optional<std::string>& p) {
  if (!p || p->empty()) return std::optional<std::string>();
  if (base::path::IsAbs(*p) || !base::path::Within(".", *p))
    return std::unexpected(
        base::Errorf("art source {} must be a path inside the media share", base::Quote(*p)));
  // Within(".", p) also admits "." itself, which names no file.
  std::string clean = base::path::Clean(*p);
  if (clean == "." || clean == ".." || clean.starts_with("../"))
    return std::unexpected(
        base::Errorf("art source {} must be a path inside the media share", base::Quote(*p)));
  return std::optional<std::string>(std::move(clean));
}

// Derives the six served paths from the sources and writes them to the title's row. sources must
// hold at least six entries in prefix order, because the loop indexes it without a check. An id
// that matches no row still gives Ok.
base::Status LocalMetadata::SetArtPaths(const base::Context& ctx, bool show, std::string_view id,
                                        const std::vector<std::optional<std::string>>& sources) {
  const auto& prefixes = show ? kShowArtPrefixes : kMovieArtPrefixes;
  // The id becomes $1 and the six paths follow as $2 to $7, as ArtPathStatement numbers them.
  db::Args args = {id};
  for (size_t i = 0; i < prefixes.size(); ++i) args.push_back(ArtPath(prefixes[i], id, sources[i]));
  auto r = Db().Exec(ctx, ArtPathStatement(show ? "shows" : "movies"), args);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// --- Films.

base::Result<int64_t> LocalMetadata::FreeLocalMovieKey(const base::Context& ctx,
                                                       const std::string& source_key) {
  // The first try hashes the source key itself, later ones the key with "#1" to "#7" added. The
  // sequence is the same on each pass, so a film that had to move to a later key finds it again.
  for (int i = 0; i < kLocalKeyTries; ++i) {
    int64_t key = LocalMovieKey(i == 0 ? source_key : fmt::format("{}#{}", source_key, i));
    std::optional<std::string> holder;
    auto st = Db().QueryRow(ctx, "select source_key from movies where tmdb_id = $1", {key})
                  ->Scan({&holder});
    if (!st) {
      // No film holds this key, so it is free.
      if (base::Is(st.error(), db::ErrNoRows)) return key;
      return std::unexpected(st.error());
    }
    // The film's own row, made by an earlier pass.
    if (holder == source_key) return key;
  }
  // Each of the eight keys belongs to a row with another source key or with none.
  return std::unexpected(
      base::Errorf("no free catalogue key for the local movie {}", base::Quote(source_key)));
}

base::Result<std::string> LocalMetadata::UpsertLocalMovie(const base::Context& ctx,
                                                          const Movie& m) {
  // The upsert recognises a film by its source key, and its conflict clause skips null keys.
  // Without one, each pass would add another row.
  if (!m.source_key || m.source_key->empty())
    return std::unexpected(base::Errorf("a local movie needs a source key"));
  // Checked before any statement runs, so a bad art path leaves the film untouched.
  auto art = CleanSources({&m.art_poster, &m.art_backdrop, &m.art_logo, &m.art_landscape,
                           &m.art_banner, &m.art_key_art});
  if (!art) return std::unexpected(art.error());
  // On a second pass, fields named in the row's locked list keep their value and the others take
  // the new one, even if it is null. Runtime is the exception and survives a null. Art sources are
  // replaced outright. tmdb_id is not in the update list, so an existing film keeps its key.
  static constexpr std::string_view kSQL = R"(insert into movies (tmdb_id, agent, source_key,
  title, sort_title, original_title, year, release_date, overview, tagline, runtime_min, genres,
  vote_average, certification, art_poster, art_backdrop, art_logo, art_landscape, art_banner,
  art_keyart)
values ($1, $2, $3, $4, $5, $6, $7, $8::date, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18,
  $19, $20)
on conflict (source_key) where source_key is not null do update set
  agent = excluded.agent,
  title = case when 'title' = any(movies.locked) then movies.title else excluded.title end,
  sort_title = case when 'sort_title' = any(movies.locked) then movies.sort_title
    else excluded.sort_title end,
  original_title = case when 'original_title' = any(movies.locked) then movies.original_title
    else excluded.original_title end,
  year = case when 'year' = any(movies.locked) then movies.year else excluded.year end,
  release_date = case when 'release_date' = any(movies.locked) then movies.release_date
    else excluded.release_date end,
  overview = case when 'overview' = any(movies.locked) then movies.overview
    else excluded.overview end,
  tagline = case when 'tagline' = any(movies.locked) then movies.tagline
    else excluded.tagline end,
  genres = case when 'genres' = any(movies.locked) then movies.genres else excluded.genres end,
  runtime_min = coalesce(excluded.runtime_min, movies.runtime_min),
  vote_average = excluded.vote_average,
  certification = excluded.certification,
  art_poster = excluded.art_poster,
  art_backdrop = excluded.art_backdrop,
  art_logo = excluded.art_logo,
  art_landscape = excluded.art_landscape,
  art_banner = excluded.art_banner,
  art_keyart = excluded.art_keyart,
  updated_at = now()
returning id::text)";
  // An insert needs a key of its own. For a film already stored this normally finds the key its
  // row holds.
  auto key = FreeLocalMovieKey(ctx, *m.source_key);
  if (!key) return std::unexpected(key.error());
  const auto& a = *art;
  std::string id;
  // Values are bound by position; the six art sources are $15 to $20.
  auto st = Db().QueryRow(ctx, kSQL, {*key,           m.agent,
                                      m.source_key,   m.title,
                                      m.sort_title,   m.original_title,
                                      m.year,         m.release_date,
                                      m.overview,     m.tagline,
                                      m.runtime_min,  db::Value(m.genres),
                                      m.vote_average, m.certification,
                                      a[0],           a[1],
                                      a[2],           a[3],
                                      a[4],           a[5]})
                ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  // A second step, since the art paths contain the row id, which a new film has only after the
  // insert.
  if (auto set = SetArtPaths(ctx, false, id, a); !set) return std::unexpected(set.error());
  return id;
}

// Lays optional values over an existing film. A null text, date or number leaves the stored value,
// and a locked field ignores the overlay. The six art sources are always written, so a null there
// clears the stored source.
base::Status LocalMetadata::OverlayMovie(const base::Context& ctx, std::string_view id,
                                         const MovieOverlay& o) {
  auto art = CleanSources({&o.art_poster, &o.art_backdrop, &o.art_logo, &o.art_landscape,
                           &o.art_banner, &o.art_keyart});
  if (!art) return std::unexpected(art.error());
  static constexpr std::string_view kSQL = R"(update movies set
  title = case when 'title' = any(locked) then title else coalesce($2, title) end,
  original_title = case when 'original_title' = any(locked) then original_title
    else coalesce($3, original_title) end,
  sort_title = case when 'sort_title' = any(locked) then sort_title
    else coalesce($4, sort_title) end,
  year = case when 'year' = any(locked) then year else coalesce($5, year) end,
  release_date = case when 'release_date' = any(locked) then release_date
    else coalesce($6::date, release_date) end,
  overview = case when 'overview' = any(locked) then overview else coalesce($7, overview) end,
  tagline = case when 'tagline' = any(locked) then tagline else coalesce($8, tagline) end,
  runtime_min = coalesce($9, runtime_min),
  genres = case when 'genres' = any(locked) or $10::text[] is null then genres
    else $10::text[] end,
  vote_average = coalesce($11, vote_average),
  certification = coalesce($12, certification),
  art_poster = $13, art_backdrop = $14, art_logo = $15, art_landscape = $16, art_banner = $17,
  art_keyart = $18, updated_at = now()
where id = $1)";
  const auto& a = *art;
  // No list at all binds null and leaves the genres alone, while an empty list is a value and
  // empties them.
  db::Value genres = o.genres ? db::Value(*o.genres) : db::Value();
  auto r = Db().Exec(
      ctx, kSQL,
      {id, o.title, o.original_title, o.sort_title, o.year, o.release_date, o.overview, o.tagline,
       o.runtime_min, genres, o.vote_average, o.certification, a[0], a[1], a[2], a[3], a[4], a[5]});
  if (!r) {
    // An id the database cannot read as one is treated like an id without a row: nothing to
    // update, no error.
    if (IsBadID(r.error())) return base::Ok();
    return std::unexpected(r.error());
  }
  // Without a row there are no art paths to set either.
  if (r->RowsAffected() == 0) return base::Ok();
  return SetArtPaths(ctx, false, id, a);
}

// --- Series.

base::Result<std::string> LocalMetadata::UpsertLocalShow(const base::Context& ctx, const Show& s) {
  auto art = CleanSources({&s.art_poster, &s.art_backdrop, &s.art_logo, &s.art_landscape,
                           &s.art_banner, &s.art_key_art});
  if (!art) return std::unexpected(art.error());
  // Unlike the film upsert, a null art source keeps the one stored, and a null overview keeps the
  // old text. Locked fields stay as they are. The source column is written on insert and not
  // changed later. The final art sources come back with the id.
  static constexpr std::string_view kSQL = R"(insert into shows (source, source_key, title,
  sort_title, year, first_air_date, overview, art_poster, art_backdrop, genres, agent, art_logo,
  art_landscape, art_banner, art_keyart)
values ($1, $2, $3, $4, $5, $6::date, $7, $8, $9, $10, $11, $12, $13, $14, $15)
on conflict (source_key) where source_key is not null do update set
  agent = excluded.agent,
  genres = case when 'genres' = any(shows.locked) then shows.genres else excluded.genres end,
  title = case when 'title' = any(shows.locked) then shows.title else excluded.title end,
  sort_title = case when 'sort_title' = any(shows.locked) then shows.sort_title
    else excluded.sort_title end,
  year = case when 'year' = any(shows.locked) then shows.year else excluded.year end,
  first_air_date = case when 'first_air_date' = any(shows.locked) then shows.first_air_date
    else excluded.first_air_date end,
  overview = case when 'overview' = any(shows.locked) then shows.overview
    else coalesce(excluded.overview, shows.overview) end,
  art_poster = coalesce(excluded.art_poster, shows.art_poster),
  art_backdrop = coalesce(excluded.art_backdrop, shows.art_backdrop),
  art_logo = coalesce(excluded.art_logo, shows.art_logo),
  art_landscape = coalesce(excluded.art_landscape, shows.art_landscape),
  art_banner = coalesce(excluded.art_banner, shows.art_banner),
  art_keyart = coalesce(excluded.art_keyart, shows.art_keyart),
  updated_at = now()
returning id::text, art_poster, art_backdrop, art_logo, art_landscape, art_banner, art_keyart)";
  const auto& a = *art;
  // FilesOfLocalTitles looks for agent 'local', so a show without an agent must be stored under
  // that name to be found there.
  std::string agent = s.agent.empty() ? "local" : s.agent;
  std::string id;
  // Receives the sources the row ended up with. If the new poster is null and the row had one, the
  // old poster wins, and its path must be derived from that and not from the null in a.
  std::vector<std::optional<std::string>> stored(6);
  auto st =
      Db().QueryRow(ctx, kSQL,
                    {s.source, s.source_key, s.title, s.sort_title, s.year, s.first_air_date,
                     s.overview, a[0], a[1], db::Value(s.genres), agent, a[2], a[3], a[4], a[5]})
          ->Scan({&id, &stored[0], &stored[1], &stored[2], &stored[3], &stored[4], &stored[5]});
  if (!st) return std::unexpected(st.error());
  if (auto set = SetArtPaths(ctx, true, id, stored); !set) return std::unexpected(set.error());
  return id;
}

// The series counterpart of OverlayMovie, with the same rules for null, locked and art values. It
// also sets status and has no tagline or runtime.
base::Status LocalMetadata::OverlayShow(const base::Context& ctx, std::string_view id,
                                        const ShowOverlay& o) {
  auto art = CleanSources({&o.art_poster, &o.art_backdrop, &o.art_logo, &o.art_landscape,
                           &o.art_banner, &o.art_keyart});
  if (!art) return std::unexpected(art.error());
  static constexpr std::string_view kSQL = R"(update shows set
  title = case when 'title' = any(locked) then title else coalesce($2, title) end,
  original_title = case when 'original_title' = any(locked) then original_title
    else coalesce($3, original_title) end,
  sort_title = case when 'sort_title' = any(locked) then sort_title
    else coalesce($4, sort_title) end,
  year = case when 'year' = any(locked) then year else coalesce($5, year) end,
  first_air_date = case when 'first_air_date' = any(locked) then first_air_date
    else coalesce($6::date, first_air_date) end,
  overview = case when 'overview' = any(locked) then overview else coalesce($7, overview) end,
  genres = case when 'genres' = any(locked) or $8::text[] is null then genres
    else $8::text[] end,
  status = coalesce($9, status),
  vote_average = coalesce($10, vote_average),
  certification = coalesce($11, certification),
  art_poster = $12, art_backdrop = $13, art_logo = $14, art_landscape = $15, art_banner = $16,
  art_keyart = $17, updated_at = now()
where id = $1)";
  const auto& a = *art;
  // As with films, null keeps the stored genres and an empty list clears them.
  db::Value genres = o.genres ? db::Value(*o.genres) : db::Value();
  auto r = Db().Exec(
      ctx, kSQL,
      {id, o.title, o.original_title, o.sort_title, o.year, o.first_air_date, o.overview, genres,
       o.status, o.vote_average, o.certification, a[0], a[1], a[2], a[3], a[4], a[5]});
  if (!r) {
    if (IsBadID(r.error())) return base::Ok();
    return std::unexpected(r.error());
  }
  // Either no series has this id or the row is gone, so the art paths are skipped.
  if (r->RowsAffected() == 0) return base::Ok();
  return SetArtPaths(ctx, true, id, a);
}

// Tells whether an art source needs replacing. A picture file never counts as gone, a video does
// once no live media_files row has its path, and for an absent source the caller decides through
// absent_is_gone.
base::Result<bool> LocalMetadata::VideoGone(const base::Context& ctx,
                                            const std::optional<std::string>& source,
                                            bool absent_is_gone) {
  if (!source || source->empty()) return absent_is_gone;
  if (!IsVideoPath(*source)) return false;
  bool live = false;
  // A select exists returns one row in either case, so a failed Scan is a real error and not a
  // missing file.
  auto st = Db().QueryRow(ctx,
                          "select exists (select 1 from media_files where path = $1 and "
                          "retired_at is null)",
                          {*source})
                ->Scan({&live});
  if (!st) return std::unexpected(st.error());
  return !live;
}

// Replaces the poster and backdrop sources that VideoGone reports as gone, and leaves the other
// one alone. Returns true if the row was changed. The poster and backdrop passed in must be the
// values now stored, as both are written back.
base::Result<bool> LocalMetadata::RepointShowArt(
    const base::Context& ctx, std::string_view show_id, const std::optional<std::string>& poster,
    const std::optional<std::string>& backdrop, bool absent_is_gone,
    const std::function<base::Result<std::optional<std::string>>()>& video) {
  auto poster_gone = VideoGone(ctx, poster, absent_is_gone);
  if (!poster_gone) return std::unexpected(poster_gone.error());
  auto backdrop_gone = VideoGone(ctx, backdrop, absent_is_gone);
  if (!backdrop_gone) return std::unexpected(backdrop_gone.error());
  // Leaves before calling video, which may run a query of its own.
  if (!*poster_gone && !*backdrop_gone) return false;
  auto v = video();
  if (!v) return std::unexpected(v.error());
  // If video finds nothing the new source is null, so a gone source is cleared instead of kept.
  std::optional<std::string> new_poster = *poster_gone ? *v : poster;
  std::optional<std::string> new_backdrop = *backdrop_gone ? *v : backdrop;
  // The served path that belonged to the gone source. For a source that stays this is null, and
  // comparing with null in the update below matches nothing, so its path survives.
  std::optional<std::string> old_poster_path =
      *poster_gone ? ArtPath("ls", show_id, poster) : std::nullopt;
  std::optional<std::string> old_backdrop_path =
      *backdrop_gone ? ArtPath("lb", show_id, backdrop) : std::nullopt;
  // Nothing to write, for example when both sources were absent and no video was found, or when
  // the replacement is the same path.
  if (new_poster == poster && new_backdrop == backdrop) return false;
  std::vector<std::optional<std::string>> stored(6);
  // The old served path has to be cleared here, because the coalesce in ArtPathStatement would
  // keep it when the new source is null. A path made from something else does not match $4 or $5
  // and stays.
  auto st = Db().QueryRow(ctx,
                          "update shows set art_poster = $2, art_backdrop = $3, poster_path = "
                          "case when poster_path = $4 then null else poster_path end, "
                          "backdrop_path = case when backdrop_path = $5 then null else "
                          "backdrop_path end where id = $1 returning art_poster, art_backdrop, "
                          "art_logo, art_landscape, art_banner, art_keyart",
                          {show_id, new_poster, new_backdrop, old_poster_path, old_backdrop_path})
                ->Scan({&stored[0], &stored[1], &stored[2], &stored[3], &stored[4], &stored[5]});
  if (!st) {
    // The series was removed in the meantime, so nothing changed.
    if (base::Is(st.error(), db::ErrNoRows)) return false;
    return std::unexpected(st.error());
  }
  // All six paths are written together, which is why the update returns all six sources and not
  // just the two it set.
  if (auto set = SetArtPaths(ctx, true, show_id, stored); !set) return std::unexpected(set.error());
  return true;
}

// Gives a series the video as source for its poster, its backdrop or both, where one is absent or
// names a video that is no longer live. Picture files and live videos are left alone. An unknown
// series id is not an error.
base::Status LocalMetadata::SetShowArtIfMissing(const base::Context& ctx, std::string_view show_id,
                                                std::string_view video_path) {
  auto clean = ShareRef(std::string(video_path));
  if (!clean) return std::unexpected(clean.error());
  std::optional<std::string> poster, backdrop;
  auto st =
      Db().QueryRow(ctx, "select art_poster, art_backdrop from shows where id = $1", {show_id})
          ->Scan({&poster, &backdrop});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return base::Ok();
    return std::unexpected(st.error());
  }
  // Passing true makes an absent source count as gone, which is what fills the empty ones. The
  // callback just hands over the path cleaned above.
  auto changed =
      RepointShowArt(ctx, show_id, poster, backdrop, true,
                     [&]() -> base::Result<std::optional<std::string>> { return *clean; });
  if (!changed) return std::unexpected(changed.error());
  return base::Ok();
}

// Goes through the series whose poster or backdrop is taken from a video and moves those whose
// video is no longer live to another of their videos. Returns how many series changed.
base::Result<int64_t> LocalMetadata::RepointStaleShowArt(const base::Context& ctx) {
  struct Row {
    std::string id;
    std::optional<std::string> poster, backdrop;
  };
  auto rows = Db().Query(ctx,
                         "select id::text, art_poster, art_backdrop from shows where art_poster "
                         "is not null or art_backdrop is not null");
  if (!rows) return std::unexpected(rows.error());
  // Candidates are collected first, so this result set is read to its end before the queries and
  // updates of the second loop begin.
  std::vector<Row> shows;
  while ((*rows)->Next()) {
    Row r;
    if (auto st = (*rows)->Scan({&r.id, &r.poster, &r.backdrop}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    // Series with picture files alone need no check, as VideoGone would never report those as
    // gone.
    if ((r.poster && IsVideoPath(*r.poster)) || (r.backdrop && IsVideoPath(*r.backdrop)))
      shows.push_back(std::move(r));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);

  int64_t changed = 0;
  for (const Row& r : shows) {
    // The series' first remaining video: its episodes' files first, in episode order.
    auto video = [&]() -> base::Result<std::optional<std::string>> {
      // The left join keeps files tied to the series without an episode. False sorts before true,
      // so files with an episode come first, by season and number, and the path settles ties.
      auto list = Db().Query(ctx,
                             "select f.path from media_files f left join episodes e on e.id = "
                             "f.episode_id where f.retired_at is null and (f.show_id = $1 or "
                             "e.show_id = $1) order by f.episode_id is null, e.season_number, "
                             "e.episode_number, f.path",
                             {r.id});
      if (!list) return std::unexpected(list.error());
      std::optional<std::string> found;
      while ((*list)->Next()) {
        std::string path;
        if (auto st = (*list)->Scan({&path}); !st) {
          (*list)->Close();
          return std::unexpected(st.error());
        }
        // The list may hold other files too; the first path that counts as a video is taken.
        if (IsVideoPath(path)) {
          found = path;
          (*list)->Close();
          break;
        }
      }
      if (auto err = (*list)->Err()) return std::unexpected(*err);
      // Null when no video remains, which makes RepointShowArt clear the stale source.
      return found;
    };
    // Passing false leaves an absent poster or backdrop absent; this pass repairs stale sources
    // and does not fill gaps.
    auto done = RepointShowArt(ctx, r.id, r.poster, r.backdrop, false, video);
    // The message carries the number of series changed before the failure, since the count itself
    // is lost with the error.
    if (!done) return std::unexpected(base::Wrapf(done.error(), "after {} changed", changed));
    if (*done) ++changed;
  }
  return changed;
}

// --- Seasons and episodes.

base::Result<std::string> LocalMetadata::UpsertLocalSeason(const base::Context& ctx,
                                                           std::string_view show_id, int season,
                                                           const std::optional<std::string>& name) {
  // Show and season number identify a season. A repeated call overwrites its name, even with null,
  // and renews fetched_at. Because the conflict updates the row instead of doing nothing, the id
  // is returned for old and new seasons alike.
  std::string id;
  auto st = Db().QueryRow(ctx,
                          "insert into seasons (show_id, season_number, name) values ($1, $2, "
                          "$3) on conflict (show_id, season_number) do update set name = "
                          "excluded.name, fetched_at = now() returning id::text",
                          {show_id, season, name})
                ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

// The name must match exactly. If several seasons of the show share it, the one with the lowest
// number is returned. No match and an unreadable show id both give an empty result and no error.
base::Result<std::optional<Season>> LocalMetadata::SeasonByName(const base::Context& ctx,
                                                                std::string_view show_id,
                                                                std::string_view name) {
  Season s;
  auto st = Db().QueryRow(ctx,
                          "select id::text, show_id::text, season_number, name, overview, "
                          "poster_path, art_poster, air_date, fetched_at from seasons where "
                          "show_id = $1 and name = $2 order by season_number limit 1",
                          {show_id, name})
                ->Scan({&s.id, &s.show_id, &s.season_number, &s.name, &s.overview, &s.poster_path,
                        &s.art_poster, &s.air_date, &s.fetched_at});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return std::optional<Season>();
    return std::unexpected(st.error());
  }
  return std::optional<Season>(std::move(s));
}

// max over no rows is null, which coalesce turns into 0. A result of 0 therefore means either no
// seasons or just season 0.
base::Result<int64_t> LocalMetadata::MaxSeasonNumber(const base::Context& ctx,
                                                     std::string_view show_id) {
  int64_t n = 0;
  auto st =
      Db().QueryRow(ctx, "select coalesce(max(season_number), 0) from seasons where show_id = $1",
                    {show_id})
          ->Scan({&n});
  if (!st) return std::unexpected(st.error());
  return n;
}

// Sets a season's poster source and its served path together. An empty source clears both, since
// there is no coalesce here. A season that does not exist is passed over without an error.
base::Status LocalMetadata::SetSeasonArt(const base::Context& ctx, std::string_view show_id,
                                         int season, std::string_view source) {
  auto clean = ShareRef(std::string(source));
  if (!clean) return std::unexpected(clean.error());
  // The id is read first because the art path is built from it and not from the season number.
  std::string id;
  auto st =
      Db().QueryRow(ctx, "select id::text from seasons where show_id = $1 and season_number = $2",
                    {show_id, season})
          ->Scan({&id});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return base::Ok();
    return std::unexpected(st.error());
  }
  auto r = Db().Exec(ctx, "update seasons set art_poster = $2, poster_path = $3 where id = $1",
                     {id, *clean, ArtPath("lsp", id, *clean)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Inserts an episode or refreshes the one with the same source key, and returns its id either way.
base::Result<std::string> LocalMetadata::UpsertLocalEpisode(const base::Context& ctx,
                                                            const Episode& e) {
  // The update leaves out show_id and episode_number, so a known episode keeps the number it was
  // first given. Locked title, overview and air date stay. A null runtime keeps the old one, while
  // still_path is replaced even by null.
  static constexpr std::string_view kSQL = R"(insert into episodes (show_id, season_id,
  season_number, episode_number, title, overview, air_date, still_path, runtime_min, source_key)
values ($1, $2, $3, $4, $5, $6, $7::date, $8, $9, $10)
on conflict (source_key) where source_key is not null do update set
  season_id = excluded.season_id,
  season_number = excluded.season_number,
  title = case when 'title' = any(episodes.locked) then episodes.title else excluded.title end,
  overview = case when 'overview' = any(episodes.locked) then episodes.overview
    else excluded.overview end,
  air_date = case when 'air_date' = any(episodes.locked) then episodes.air_date
    else excluded.air_date end,
  still_path = excluded.still_path,
  runtime_min = coalesce(excluded.runtime_min, episodes.runtime_min)
returning id::text)";
  std::string id;
  auto st = Db().QueryRow(ctx, kSQL,
                          {e.show_id, e.season_id, e.season_number, e.episode_number, e.title,
                           e.overview, e.air_date, e.still_path, e.runtime_min, e.source_key})
                ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

// Null values keep what is stored, and locked title, overview and air date ignore the overlay.
// With 'title' locked, for example, a new title is dropped while a new runtime still goes in.
// Unlike the title overlays, a null still_path keeps the old picture.
base::Status LocalMetadata::OverlayEpisode(const base::Context& ctx, std::string_view id,
                                           const EpisodeOverlay& o) {
  auto r = Db().Exec(ctx,
                     "update episodes set title = case when 'title' = any(locked) then title "
                     "else coalesce($2, title) end, overview = case when 'overview' = "
                     "any(locked) then overview else coalesce($3, overview) end, air_date = case "
                     "when 'air_date' = any(locked) then air_date else coalesce($4::date, "
                     "air_date) end, runtime_min = coalesce($5, runtime_min), still_path = "
                     "coalesce($6, still_path) where id = $1",
                     {id, o.title, o.overview, o.air_date, o.runtime_min, o.still_path});
  // An unreadable id counts as no such episode, and an id without a row also ends in Ok, as the
  // affected rows are not looked at.
  if (!r) {
    if (IsBadID(r.error())) return base::Ok();
    return std::unexpected(r.error());
  }
  return base::Ok();
}

// Finds the row that UpsertLocalEpisode wrote under this key. An unknown key gives an empty
// result. There is no IsBadID case because the lookup is by source key and not by row id.
base::Result<std::optional<Episode>> LocalMetadata::EpisodeBySourceKey(
    const base::Context& ctx, std::string_view source_key) {
  Episode e;
  auto st = Db().QueryRow(ctx,
                          "select id::text, show_id::text, season_id::text, tmdb_id, "
                          "season_number, episode_number, title, overview, air_date, still_path, "
                          "runtime_min, vote_average, source_key from episodes where source_key "
                          "= $1",
                          {source_key})
                ->Scan({&e.id, &e.show_id, &e.season_id, &e.tmdb_id, &e.season_number,
                        &e.episode_number, &e.title, &e.overview, &e.air_date, &e.still_path,
                        &e.runtime_min, &e.vote_average, &e.source_key});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<Episode>();
    return std::unexpected(st.error());
  }
  return std::optional<Episode>(std::move(e));
}

// One more than the highest number in the season; gaps are not filled. Episodes 1, 2 and 5 give 6,
// and a season without episodes gives 1. The number is not reserved, so the episode must be stored
// before asking for the next.
base::Result<int64_t> LocalMetadata::NextEpisodeNumber(const base::Context& ctx,
                                                       std::string_view season_id) {
  int64_t n = 1;
  auto st = Db().QueryRow(ctx,
                          "select coalesce(max(episode_number), 0) + 1 from episodes where "
                          "season_id = $1",
                          {season_id})
                ->Scan({&n});
  if (!st) return std::unexpected(st.error());
  return n;
}

// --- Serving local art.

base::Result<store::LocalImage> LocalMetadata::LocalImage(const base::Context& ctx,
                                                          std::string_view media_root,
                                                          std::string_view prefix,
                                                          std::string_view id) {
  store::LocalImage img;
  // This prefix asks for the picture of a media file, and its id is bound as it is, without
  // LocalArtID.
  if (prefix == "lf") {
    std::string path;
    std::optional<std::string> thumb;
    std::optional<std::string> probe;
    auto st = Db().QueryRow(ctx,
                            "select id::text, path, thumb_path, probe::text from media_files "
                            "where id = $1",
                            {id})
                  ->Scan({&img.file_id, &path, &thumb, &probe});
    if (!st) {
      // Unknown and unreadable ids look the same to the caller: not found.
      if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
        return std::unexpected(ErrNotFound.ToError());
      return std::unexpected(st.error());
    }
    // A stored thumbnail wins over the video. The fresh result carries the path alone, so file_id
    // stays unset and the probe is not read.
    if (thumb && !thumb->empty()) {
      auto full = UnderRoot(media_root, *thumb);
      if (!full) return std::unexpected(full.error());
      return store::LocalImage{.path = *full};
    }
    img.path = path;
    img.video = true;
    if (probe && !probe->empty()) {
      // With the last argument false, parse reports bad JSON as a discarded value and does not
      // throw. Valid JSON with unexpected types can still throw in get_to, hence the try below.
      auto j = nlohmann::json::parse(*probe, nullptr, false);
      media::Info info;
      try {
        if (!j.is_discarded()) j.get_to(info);
      } catch (const nlohmann::json::exception&) {
        info = media::Info{};  // an unreadable probe gives no duration and no HDR flag
      }
      img.duration_s = info.duration_s;
      // A probe without a video stream leaves hdr as it was. The two transfer names are those of
      // PQ and HLG, and Dolby Vision counts as HDR whatever the transfer.
      if (const media::Stream* v = info.Video()) {
        img.hdr = v->color_transfer == "smpte2084" || v->color_transfer == "arib-std-b67" ||
                  v->dolby_vision;
      }
    }
    return img;
  }
  // Prefixes outside the table end here, before any SQL is built from them.
  const ArtColumn* col = FindArtColumn(prefix);
  if (col == nullptr) return std::unexpected(ErrNotFound.ToError());
  std::optional<std::string> source;
  // Table and column come from kArtColumns, so just the id is bound as a parameter. LocalArtID
  // takes off the hash, which is not compared with the current source, so an older art path still
  // gets the present picture.
  auto st =
      Db().QueryRow(ctx, fmt::format("select {} from {} where id = $1", col->column, col->table),
                    {LocalArtID(prefix, id)})
          ->Scan({&source});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  // The row exists but has no such picture, which is also not found.
  if (!source || source->empty()) return std::unexpected(ErrNotFound.ToError());
  // Resolved on each request, because links on disk can change after the source was stored.
  auto full = UnderRoot(media_root, *source);
  if (!full) return std::unexpected(full.error());
  img.path = *full;
  // Marks a source that is itself a video and not a finished picture.
  img.video = IsVideoPath(*source);
  if (img.video) {
    // The file row of the video, by the path as the share names it; a failed lookup leaves the
    // picture without duration and HDR flag.
    std::optional<double> duration;
    bool hdr = false;
    std::string file_id;
    // The lookup uses the stored source and not the resolved full path. All its columns go into
    // locals first, so a failed read leaves img untouched.
    auto found =
        Db().QueryRow(ctx, kLocalImageLookup, {*source})->Scan({&file_id, &duration, &hdr});
    if (found) {
      img.file_id = file_id;
      // A file without a known duration reports 0.
      img.duration_s = duration.value_or(0);
      img.hdr = hdr;
    }
  }
  return img;
}

}  // namespace kavrin::store
