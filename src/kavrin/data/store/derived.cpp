// Derived-media state and the settings row.
#include "kavrin/data/store/derived.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/foundation/db/db.h"

namespace kavrin::store {
namespace {

db::Value OptionalJSON(const std::optional<std::string>& text) {
  if (!text) return db::Value();
  return db::Json{*text};
}

base::Result<std::optional<Intro>> ReadMarker(const base::Context& ctx, DB& db,
                                              std::string_view table, std::string_view file_id) {
  Intro m;
  auto st = db.QueryRow(ctx,
                        fmt::format("select file_id::text, start_s, end_s, confidence from {} "
                                    "where file_id = $1 and end_s > start_s",
                                    table),
                        {file_id})
                ->Scan({&m.file_id, &m.start_s, &m.end_s, &m.confidence});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return std::optional<Intro>();
    return std::unexpected(st.error());
  }
  return std::optional<Intro>(std::move(m));
}

}  // namespace

base::Result<std::string_view> MarkerTable(std::string_view kind) {
  if (kind == "intro") return std::string_view("intros");
  if (kind == "credits") return std::string_view("credits");
  return std::unexpected(base::WithDetail(ErrUnknownField, "marker " + base::Quote(kind)));
}

void to_json(nlohmann::json& j, const Subtitle& s) {
  j = nlohmann::json::object();
  j["file_id"] = s.file_id;
  j["stream_index"] = s.stream_index;
  j["status"] = s.status;
  if (s.error && !s.error->empty()) j["error"] = *s.error;
  j["updated_at"] = base::FormatRFC3339(s.updated_at);
}

void to_json(nlohmann::json& j, const PreviewCounts& c) {
  j = nlohmann::json::object();
  j["total"] = c.total;
  j["ready"] = c.ready;
  j["failed"] = c.failed;
  j["building"] = c.building;
}

void to_json(nlohmann::json& j, const Intro& m) {
  j = nlohmann::json::object();
  j["file_id"] = m.file_id;
  j["start_s"] = m.start_s;
  j["end_s"] = m.end_s;
  j["confidence"] = m.confidence;
}

void to_json(nlohmann::json& j, const IntroCounts& c) {
  j = nlohmann::json::object();
  j["seasons"] = c.seasons;
  j["ready"] = c.ready;
  j["failed"] = c.failed;
  j["building"] = c.building;
  j["episodes"] = c.episodes;
}

// Subtitle streams.

base::Result<std::optional<Subtitle>> DerivedOps::GetSubtitle(const base::Context& ctx,
                                                              std::string_view raw_file_id,
                                                              int64_t stream_index) {
  const std::string file_id = NormalID(raw_file_id);
  Subtitle s;
  auto st = Db().QueryRow(ctx,
                          "select file_id::text, stream_index, status, error, updated_at from "
                          "subtitles where file_id = $1 and stream_index = $2",
                          {file_id, stream_index})
                ->Scan({&s.file_id, &s.stream_index, &s.status, &s.error, &s.updated_at});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::optional<Subtitle>();
    return std::unexpected(st.error());
  }
  return std::optional<Subtitle>(std::move(s));
}

base::Status DerivedOps::SetSubtitle(const base::Context& ctx, std::string_view raw_file_id,
                                     int64_t stream_index, std::string_view status,
                                     const std::optional<std::string>& error) {
  const std::string file_id = NormalID(raw_file_id);
  auto r = Db().Exec(ctx,
                     "insert into subtitles (file_id, stream_index, status, error) values ($1, "
                     "$2, $3, $4) on conflict (file_id, stream_index) do update set status = "
                     "excluded.status, error = excluded.error, updated_at = now()",
                     {file_id, stream_index, status, db::Value(error)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::vector<int64_t>> DerivedOps::FailExtractingSubtitles(const base::Context& ctx,
                                                                       std::string_view raw_file_id,
                                                                       std::string_view error) {
  const std::string file_id = NormalID(raw_file_id);
  auto rows = Db().Query(ctx,
                         "update subtitles set status = 'failed', error = $2, updated_at = now() "
                         "where file_id = $1 and status = 'extracting' returning stream_index",
                         {file_id, error});
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  while ((*rows)->Next()) {
    int64_t index = 0;
    if (auto st = (*rows)->Scan({&index}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    out.push_back(index);
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  std::sort(out.begin(), out.end());
  return out;
}

// Previews.

base::Status DerivedOps::SetPreview(const base::Context& ctx, std::string_view raw_file_id,
                                    std::string_view status, int64_t size_bytes,
                                    const std::optional<std::string>& error,
                                    const std::optional<std::string>& clips) {
  const std::string file_id = NormalID(raw_file_id);
  auto r = Db().Exec(ctx,
                     "insert into previews (file_id, status, clips, size_bytes, error) values "
                     "($1, $2, $3, $4, $5) on conflict (file_id) do update set status = "
                     "excluded.status, clips = excluded.clips, size_bytes = excluded.size_bytes, "
                     "error = excluded.error, priority = case when excluded.status = 'building' "
                     "then previews.priority else 0 end, updated_at = now()",
                     {file_id, status, OptionalJSON(clips), size_bytes, db::Value(error)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status DerivedOps::MarkPreviewsRequested(const base::Context& ctx,
                                               const std::vector<std::string>& ids) {
  for (const std::string& raw_id : ids) {
    auto r = Db().Exec(ctx,
                       "insert into previews (file_id, status, requested_at) values ($1, "
                       "'requested', now()) on conflict (file_id) do update set requested_at = "
                       "now()",
                       {NormalID(raw_id)});
    if (!r) return std::unexpected(r.error());
  }
  return base::Ok();
}

base::Result<int64_t> DerivedOps::MarkPreviewsStale(const base::Context& ctx) {
  auto r = Db().Exec(
      ctx, "update previews set status = 'stale', updated_at = now() where status = 'ready'");
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected();
}

base::Result<std::string> DerivedOps::MoviePreviewFile(const base::Context& ctx,
                                                       std::string_view raw_movie_id) {
  const std::string movie_id = NormalID(raw_movie_id);
  std::string id;
  auto st = Db().QueryRow(ctx,
                          "select f.id::text from media_files f join previews p on p.file_id = "
                          "f.id where f.movie_id = $1 and f.retired_at is null and p.status in "
                          "('ready', 'stale') order by p.status, f.size_bytes desc limit 1",
                          {movie_id})
                ->Scan({&id});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return std::string();
    return std::unexpected(st.error());
  }
  return id;
}

base::Result<store::PreviewCounts> DerivedOps::PreviewCounts(const base::Context& ctx) {
  store::PreviewCounts c;
  auto st =
      Db().QueryRow(
              ctx,
              "select (select count(distinct movie_id) from media_files where retired_at is "
              "null and probe is not null and kind = 'movie' and movie_id is not null) as total, "
              "(select count(distinct f.movie_id) from media_files f join previews p on "
              "p.file_id = f.id where f.retired_at is null and p.status = 'ready' and "
              "f.movie_id is not null) as ready, "
              "(select count(*) from previews p join media_files f on f.id = p.file_id where "
              "f.retired_at is null and p.status = 'failed' and p.updated_at > now() - "
              "interval '7 days') as failed, "
              "(select count(*) from previews p join media_files f on f.id = p.file_id where "
              "f.retired_at is null and p.status = 'building' and p.updated_at > now() - "
              "interval '2 hours') as building")
          ->Scan({&c.total, &c.ready, &c.failed, &c.building});
  if (!st) return std::unexpected(st.error());
  return c;
}

base::Result<std::vector<MediaFile>> DerivedOps::SeasonEpisodeFiles(
    const base::Context& ctx, std::string_view raw_season_id) {
  const std::string season_id = NormalID(raw_season_id);
  auto out = Files(ctx, Db(),
                   fmt::format("select distinct on (f.episode_id) {} from media_files f join "
                               "episodes e on e.id = f.episode_id where e.season_id = $1 and "
                               "f.retired_at is null and f.probe is not null and f.kind = "
                               "'episode' order by f.episode_id, f.size_bytes desc",
                               kPrefixedFileColumns),
                   {season_id});
  if (!out && IsBadID(out.error())) return std::vector<MediaFile>();
  return out;
}

// Markers.

base::Status DerivedOps::SetMarkers(const base::Context& ctx, std::string_view raw_season_id,
                                    const std::vector<Intro>& intros,
                                    const std::vector<Intro>& credits) {
  const std::string season_id = NormalID(raw_season_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [table, markers] : {std::pair{std::string_view("intros"), &intros},
                                       std::pair{std::string_view("credits"), &credits}}) {
    const std::string sql = fmt::format(
        "insert into {0} (file_id, start_s, end_s, confidence) values ($1, $2, $3, $4) on "
        "conflict (file_id) do update set start_s = excluded.start_s, end_s = excluded.end_s, "
        "confidence = excluded.confidence, updated_at = now() where {0}.source <> 'manual'",
        table);
    for (const Intro& m : *markers) {
      if (auto r = (*tx)->Exec(ctx, sql, {m.file_id, m.start_s, m.end_s, m.confidence}); !r)
        return std::unexpected(r.error());
    }
  }
  if (!season_id.empty()) {
    auto r = (*tx)->Exec(ctx,
                         "update intro_runs set status = 'ready', priority = 0, error = null, "
                         "updated_at = now() where season_id = $1",
                         {season_id});
    if (!r) return std::unexpected(r.error());
  }
  return (*tx)->Commit(ctx);
}

base::Status DerivedOps::SetManualMarker(const base::Context& ctx, std::string_view kind,
                                         std::string_view raw_file_id, double start_s,
                                         double end_s) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  if (!table) return std::unexpected(table.error());
  auto r = Db().Exec(ctx,
                     fmt::format("insert into {} (file_id, start_s, end_s, confidence, source) "
                                 "values ($1, $2, $3, 1, 'manual') on conflict (file_id) do "
                                 "update set start_s = excluded.start_s, end_s = excluded.end_s, "
                                 "confidence = 1, source = 'manual', updated_at = now()",
                                 *table),
                     {file_id, start_s, end_s});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status DerivedOps::ResetMarker(const base::Context& ctx, std::string_view kind,
                                     std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  if (!table) return std::unexpected(table.error());
  auto r = Db().Exec(ctx, fmt::format("delete from {} where file_id = $1", *table), {file_id});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status DerivedOps::ClearDetectedMarker(const base::Context& ctx, std::string_view kind,
                                             std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  if (!table) return std::unexpected(table.error());
  auto r = Db().Exec(
      ctx, fmt::format("delete from {} where file_id = $1 and source <> 'manual'", *table),
      {file_id});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::optional<Intro>> DerivedOps::GetMarker(const base::Context& ctx,
                                                         std::string_view kind,
                                                         std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  if (!table) return std::unexpected(table.error());
  return ReadMarker(ctx, Db(), *table, file_id);
}

base::Result<std::optional<Intro>> DerivedOps::GetIntro(const base::Context& ctx,
                                                        std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  return ReadMarker(ctx, Db(), "intros", file_id);
}

base::Result<store::IntroCounts> DerivedOps::IntroCounts(const base::Context& ctx) {
  store::IntroCounts c;
  auto st =
      Db().QueryRow(
              ctx,
              "select (select count(*) from seasons s where s.season_number > 0 and (select "
              "count(distinct f.episode_id) from media_files f join episodes e on e.id = "
              "f.episode_id where e.season_id = s.id and f.retired_at is null and f.probe is not "
              "null and f.kind = 'episode') >= 2) as seasons, "
              "(select count(*) from intro_runs where status = 'ready') as ready, "
              "(select count(*) from intro_runs where status = 'failed' and updated_at > now() "
              "- interval '7 days') as failed, "
              "(select count(*) from intro_runs where status = 'building' and updated_at > "
              "now() - interval '2 hours') as building, "
              "(select count(*) from intros i join media_files f on f.id = i.file_id where "
              "f.retired_at is null) as episodes")
          ->Scan({&c.seasons, &c.ready, &c.failed, &c.building, &c.episodes});
  if (!st) return std::unexpected(st.error());
  return c;
}

// The settings row.
//
// The secrets of the document (the film-database key, the subtitle account's password and API
// key) are kept sealed: each non-empty secret string becomes {"sealed": base64}, encrypted under
// the secret-key file and bound to this column and to the member's place in the document, so a
// sealed value can't be moved to another member or row. Reading opens them in memory; a row
// written before secrets were sealed holds them as plain strings, which read as they are and are
// sealed by the next save.

namespace {

constexpr std::string_view kSettingsPurpose = "settings.data";
constexpr char kSealedMember[] = "sealed";

bool IsSecretMember(std::string_view key) {
  auto fold_eq = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  };
  return fold_eq(key, "tmdb_key") || fold_eq(key, "password") || fold_eq(key, "api_key");
}

std::string SecretPurpose(const std::string& path) {
  return fmt::format("{}:{}", kSettingsPurpose, path);
}

// Calls fn(value, path) for every secret member of the document, at any depth.
template <typename Fn>
base::Status EachSecret(nlohmann::ordered_json& j, const std::string& path, Fn&& fn) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      const std::string at = path + "/" + key;
      if (IsSecretMember(key)) {
        if (auto st = fn(value, at); !st) return st;
      } else if (auto st = EachSecret(value, at, fn); !st) {
        return st;
      }
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      if (auto st = EachSecret(j[i], fmt::format("{}/{}", path, i), fn); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<std::string>> DerivedOps::LoadSettings(const base::Context& ctx) {
  std::string data;
  auto st = Db().QueryRow(ctx, "select data::text from settings where id = true")->Scan({&data});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return std::unexpected(st.error());
  }
  auto doc = nlohmann::ordered_json::parse(data, nullptr, false);
  if (doc.is_discarded()) return std::optional<std::string>(std::move(data));
  bool opened = false;
  (void)EachSecret(doc, "", [&](nlohmann::ordered_json& value, const std::string& path) {
    if (!value.is_object()) return base::Ok();  // a plain secret from an older row
    opened = true;
    const auto it = value.find(kSealedMember);
    base::Result<std::string> plain = std::unexpected(base::Error("not a sealed value"));
    if (it != value.end() && it->is_string()) {
      auto sealed = base::Base64Decode(it->get<std::string>());
      plain = sealed ? OpenSecret(*sealed, SecretPurpose(path)) : std::unexpected(sealed.error());
    }
    if (plain) {
      value = std::move(*plain);
      return base::Ok();
    }
    // The secret-key file was lost or replaced: the secret can't be read again. The server
    // still starts, with the secret empty until someone enters it anew.
    base::log::Error(
        "a settings secret can't be read with the secret-key file; it is left empty and must be "
        "entered again",
        {{"member", path}, {"err", plain.error()}});
    value = "";
    return base::Ok();
  });
  if (!opened) return std::optional<std::string>(std::move(data));
  return std::optional<std::string>(doc.dump());
}

base::Status DerivedOps::SaveSettings(const base::Context& ctx, std::string_view data) {
  std::string stored(data);
  auto doc = nlohmann::ordered_json::parse(data, nullptr, false);
  if (!doc.is_discarded()) {
    bool sealed_any = false;
    auto st = EachSecret(doc, "", [&](nlohmann::ordered_json& value, const std::string& path) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) return base::Ok();
      auto sealed = SealSecret(value.get_ref<const std::string&>(), SecretPurpose(path));
      if (!sealed) return base::Status(std::unexpected(base::Wrap(sealed.error(), "settings")));
      value = nlohmann::ordered_json{{kSealedMember, base::Base64Encode(*sealed)}};
      sealed_any = true;
      return base::Ok();
    });
    if (!st) return st;
    if (sealed_any) stored = doc.dump();
  }
  auto r = Db().Exec(ctx,
                     "insert into settings (id, data) values (true, $1::jsonb) "
                     "on conflict (id) do update set data = excluded.data, updated_at = now()",
                     {db::Json{std::move(stored)}});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store
