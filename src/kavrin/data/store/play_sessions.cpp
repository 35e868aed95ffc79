/*
 * Keeps playback sessions and the metric samples taken during them in PostgreSQL, and reads them
 * back as rows, history with averages, or JSON. A session is written repeatedly under one id,
 * while samples are only added and later pruned by age. Both history reads share one SQL template
 * and one row reader, so the column names in the query and in the reader must stay in step. The
 * JSON functions turn the rows into objects, and the title lookup supplies the text shown for a
 * media file.
 */
#include "kavrin/data/store/play_sessions.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// The list relies on the alias p for play_sessions, and ReadSession fetches the columns by these
// names. A column added here needs a matching read there.
constexpr std::string_view kSessionColumns =
    "p.id, p.user_id::text as user_id, p.file_id::text as file_id, p.title, p.subtitle, p.kind, "
    "p.mode, p.player, p.remote_addr, p.user_agent, p.started_at, p.last_seen_at, p.ended_at, "
    "p.position_s, p.duration_s, p.variant, p.worker, p.video, p.audio, p.summary";

// The history of sessions: {0} is the condition, {1} the group filter. A metric reported as 0
// means "not measured" where it goes through nullif.
constexpr std::string_view kHistory =
    "select {2}, u.name as user_name, coalesce(mv.poster_path, sh.poster_path) as poster_path, "
    "count(m.id)::int as samples, "
    "avg((m.metrics->'client'->>'bandwidth_kbps')::float) as avg_bandwidth_kbps, "
    "avg((m.metrics->'client'->>'buffer_s')::float) as avg_buffer_s, "
    "avg(nullif((m.metrics->'transcode'->>'speed')::float, 0)) as avg_speed, "
    "avg(nullif((m.metrics->'link'->>'api_to_client_kbps')::float, 0)) as "
    "avg_api_to_client_kbps, "
    "avg(nullif((m.metrics->'link'->>'worker_to_api_kbps')::float, 0)) as "
    "avg_worker_to_api_kbps, "
    "max((m.metrics->'client'->>'dropped_frames')::float)::bigint as max_dropped, "
    "max((m.metrics->'client'->>'stalls')::float)::bigint as stalls, "
    "sum((m.metrics->'client'->>'stall_ms')::float) as stall_ms, "
    "min(nullif((m.metrics->'client'->>'first_frame_ms')::float, 0)) as first_frame_ms, "
    "max((m.metrics->'link'->>'worker_ttfb_max_ms')::float) as max_worker_ttfb_ms, "
    "avg(nullif((m.metrics->'client'->>'fragment_ttfb_ms')::float, 0)) as "
    "avg_fragment_ttfb_ms, "
    "max((m.metrics->'client'->>'fragment_ttfb_max_ms')::float) as max_fragment_ttfb_ms, "
    "avg(nullif((m.metrics->'client'->>'rtt_ms')::float, 0)) as avg_rtt_ms, "
    "case when f.episode_id is not null then json_build_object('kind', 'episode', 'id', "
    "f.episode_id::text, 'show_id', e.show_id::text, 'season_number', e.season_number) "
    "when f.movie_id is not null then json_build_object('kind', 'movie', 'id', f.movie_id::text) "
    "when f.show_id is not null then json_build_object('kind', 'show', 'id', f.show_id::text) "
    "end as item "
    "from play_sessions p "
    "left join users u on u.id = p.user_id "
    "left join media_files f on f.id = p.file_id "
    "left join movies mv on mv.id = f.movie_id "
    "left join episodes e on e.id = f.episode_id "
    "left join shows sh on sh.id = e.show_id "
    "left join stream_samples m on m.session_id = p.id "
    "where {0} "
    "group by p.id, u.name, mv.poster_path, sh.poster_path, f.id, e.id "
    "{1} "
    "order by p.started_at desc "
    "limit $2";

// Both callers must bind two parameters, $1 for the condition and $2 for the limit. The left joins
// keep a session whose user, file or samples are absent. As avg skips nulls, nullif drops
// unmeasured zeros: speeds 0, 1 and 3 average to 2, not 1.33. The item case tests episode_id
// before show_id, so a file with both is reported as an episode.
std::string HistorySQL(std::string_view condition, std::string_view group_filter) {
  return fmt::format(fmt::runtime(kHistory), condition, group_filter, kSessionColumns);
}

// The braced list runs all the reads before the loop looks at them, and the first failure in list
// order is returned. After an error the session may be partly filled and should not be used.
base::Status ReadSession(const RowView& row, PlaySession* s) {
  for (auto st : {
           row.Get("id", &s->id),
           row.Get("user_id", &s->user_id),
           row.Get("file_id", &s->file_id),
           row.Get("title", &s->title),
           row.Get("subtitle", &s->subtitle),
           row.Get("kind", &s->kind),
           row.Get("mode", &s->mode),
           row.Get("player", &s->player),
           row.Get("remote_addr", &s->remote_addr),
           row.Get("user_agent", &s->user_agent),
           row.Get("started_at", &s->started_at),
           row.Get("last_seen_at", &s->last_seen_at),
           row.Get("ended_at", &s->ended_at),
           row.Get("position_s", &s->position_s),
           row.Get("duration_s", &s->duration_s),
           row.Get("variant", &s->variant),
           row.Get("worker", &s->worker),
           row.Get("video", &s->video),
           row.Get("audio", &s->audio),
           row.Get("summary", &s->summary),
       }) {
    if (!st) return st;
  }
  return base::Ok();
}

// The session part goes through ReadSession, which works because the history query selects
// kSessionColumns next to its own aggregates.
base::Status ReadHistory(const RowView& row, PlaySessionHistory* h) {
  if (auto st = ReadSession(row, h); !st) return st;
  // The query gives a null item for a file with no episode, movie or show, so the text is read as
  // optional and h->item then stays unset.
  std::optional<std::string> item;
  for (auto st : {
           row.Get("user_name", &h->user_name),
           row.Get("poster_path", &h->poster_path),
           row.Get("samples", &h->samples),
           row.Get("avg_bandwidth_kbps", &h->avg_bandwidth_kbps),
           row.Get("avg_buffer_s", &h->avg_buffer_s),
           row.Get("avg_speed", &h->avg_speed),
           row.Get("avg_api_to_client_kbps", &h->avg_api_to_client),
           row.Get("avg_worker_to_api_kbps", &h->avg_worker_to_api),
           row.Get("max_dropped", &h->max_dropped),
           row.Get("stalls", &h->stalls),
           row.Get("stall_ms", &h->stall_ms),
           row.Get("first_frame_ms", &h->first_frame_ms),
           row.Get("max_worker_ttfb_ms", &h->max_worker_ttfb_ms),
           row.Get("avg_fragment_ttfb_ms", &h->avg_fragment_ttfb),
           row.Get("max_fragment_ttfb_ms", &h->max_fragment_ttfb),
           row.Get("avg_rtt_ms", &h->avg_rtt_ms),
           row.Get("item", &item),
       }) {
    if (!st) return st;
  }
  if (item && !item->empty()) {
    // With exceptions turned off, bad text yields a discarded value instead of a throw, which the
    // next check turns into an ordinary error. That check also guards value(), which throws when
    // called on anything but an object.
    auto j = nlohmann::json::parse(*item, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::Errorf("column item: not a JSON object");
    PlayedItem it;
    it.kind = j.value("kind", "");
    // The ids are taken only when they are strings, since json_build_object writes a null column
    // as a JSON null.
    if (auto id = j.find("id"); id != j.end() && id->is_string()) it.id = id->get<std::string>();
    if (auto v = j.find("show_id"); v != j.end() && v->is_string())
      it.show_id = v->get<std::string>();
    // Only episodes carry a season number; for a movie item such as {"kind": "movie", "id": "7"}
    // both show_id and season_number stay unset.
    if (auto v = j.find("season_number"); v != j.end() && v->is_number_integer())
      it.season_number = v->get<int64_t>();
    h->item = std::move(it);
  }
  return base::Ok();
}

// A JSON document as stored, or {} when the column was empty or is unreadable.
nlohmann::json RawJSON(const std::string& text) {
  if (text.empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Any valid document passes through as it is, even an array or a number, so the result need not
  // be an object.
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// An empty string is not valid JSON, so it is written as {}. Other text is passed on without being
// parsed here.
db::Json DocOrEmpty(const std::string& text) { return db::Json{text.empty() ? "{}" : text}; }

// An absent value leaves its key out of the object instead of writing null, so readers of the JSON
// must expect missing keys.
template <typename T>
void PutOpt(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

// "/media/a.mkv" and "/media/a.mkv/" both give "a.mkv", a bare name comes back unchanged, and an
// empty path gives ".". Trailing slashes are cut only while more than one character remains, so
// "///" ends as "/".
std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The text is meant for a cast to interval in SQL. Fractions are cut off, not rounded: 1500 ms
// gives "1 seconds", and anything positive below a second gives "0 seconds".
std::string AgeInterval(base::Duration max_age) {
  return fmt::format("{} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(max_age).count());
}

// The JSON library finds these overloads by argument type, so they must stay in the namespace of
// the types they convert.
void to_json(nlohmann::json& j, const PlaySession& s) {
  j = nlohmann::json::object();
  j["id"] = s.id;
  PutOpt(j, "user_id", s.user_id);
  PutOpt(j, "file_id", s.file_id);
  j["title"] = s.title;
  PutOpt(j, "subtitle", s.subtitle);
  j["kind"] = s.kind;
  j["mode"] = s.mode;
  PutOpt(j, "player", s.player);
  PutOpt(j, "remote_addr", s.remote_addr);
  PutOpt(j, "user_agent", s.user_agent);
  j["started_at"] = base::FormatRFC3339(s.started_at);
  j["last_seen_at"] = base::FormatRFC3339(s.last_seen_at);
  // A session without an end time has no ended_at key at all.
  if (s.ended_at) j["ended_at"] = base::FormatRFC3339(*s.ended_at);
  j["position_s"] = s.position_s;
  j["duration_s"] = s.duration_s;
  PutOpt(j, "variant", s.variant);
  PutOpt(j, "worker", s.worker);
  // The stored texts are parsed so that they nest as JSON values; assigning the strings directly
  // would put quoted text in the output.
  j["video"] = RawJSON(s.video);
  j["audio"] = RawJSON(s.audio);
  j["summary"] = RawJSON(s.summary);
}

void to_json(nlohmann::json& j, const PlaySessionHistory& h) {
  // The cast selects the overload for the base type; without it this function would call itself
  // without end. It must come first, because that overload resets j to an empty object.
  to_json(j, static_cast<const PlaySession&>(h));
  PutOpt(j, "user", h.user_name);
  PutOpt(j, "poster_path", h.poster_path);
  j["samples"] = h.samples;
  PutOpt(j, "avg_bandwidth_kbps", h.avg_bandwidth_kbps);
  PutOpt(j, "avg_buffer_s", h.avg_buffer_s);
  PutOpt(j, "avg_speed", h.avg_speed);
  PutOpt(j, "avg_api_to_client_kbps", h.avg_api_to_client);
  PutOpt(j, "avg_worker_to_api_kbps", h.avg_worker_to_api);
  PutOpt(j, "max_dropped", h.max_dropped);
  PutOpt(j, "stalls", h.stalls);
  PutOpt(j, "stall_ms", h.stall_ms);
  PutOpt(j, "first_frame_ms", h.first_frame_ms);
  PutOpt(j, "max_worker_ttfb_ms", h.max_worker_ttfb_ms);
  PutOpt(j, "avg_fragment_ttfb_ms", h.avg_fragment_ttfb);
  PutOpt(j, "max_fragment_ttfb_ms", h.max_fragment_ttfb);
  PutOpt(j, "avg_rtt_ms", h.avg_rtt_ms);
  // The item's kind and id are written even when empty, while the show and season appear only when
  // set.
  if (h.item) {
    nlohmann::json it = {{"kind", h.item->kind}, {"id", h.item->id}};
    PutOpt(it, "show_id", h.item->show_id);
    PutOpt(it, "season_number", h.item->season_number);
    j["item"] = std::move(it);
  }
}

void to_json(nlohmann::json& j, const StreamSampleRow& r) {
  j = {{"at", base::FormatRFC3339(r.at)}, {"metrics", RawJSON(r.metrics)}};
}

void to_json(nlohmann::json& j, const WorkerSampleRow& r) {
  j = {{"worker", r.worker}, {"at", base::FormatRFC3339(r.at)}, {"metrics", RawJSON(r.metrics)}};
}

// On a repeated id only the columns in the update list change; user, file, title, subtitle, kind,
// mode, address, user agent and start time keep their first values. The listed columns are
// overwritten even with null, so a later write without ended_at clears an end stored earlier.
base::Status PlaySessions::UpsertPlaySession(const base::Context& ctx, const PlaySession& s) {
  auto tag = Db().Exec(
      ctx,
      "insert into play_sessions (id, user_id, file_id, title, subtitle, kind, mode, player, "
      "remote_addr, user_agent, started_at, last_seen_at, ended_at, position_s, duration_s, "
      "variant, worker, video, audio, summary) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
      "$11, $12, $13, $14, $15, $16, $17, $18, $19, $20) "
      "on conflict (id) do update set player = excluded.player, "
      "last_seen_at = excluded.last_seen_at, ended_at = excluded.ended_at, "
      "position_s = excluded.position_s, duration_s = excluded.duration_s, "
      "variant = excluded.variant, worker = excluded.worker, video = excluded.video, "
      "audio = excluded.audio, summary = excluded.summary",
      {s.id,
       s.user_id,
       s.file_id,
       s.title,
       s.subtitle,
       s.kind,
       s.mode,
       s.player,
       s.remote_addr,
       s.user_agent,
       s.started_at,
       s.last_seen_at,
       s.ended_at,
       s.position_s,
       s.duration_s,
       s.variant,
       s.worker,
       DocOrEmpty(s.video),
       DocOrEmpty(s.audio),
       DocOrEmpty(s.summary)});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// The metrics must already be a JSON document: unlike the session's documents, an empty text is
// not replaced with {}. The history query reads the nested keys under client, transcode and link.
base::Status PlaySessions::InsertStreamSample(const base::Context& ctx, std::string_view session_id,
                                              base::Time at, std::string_view metrics) {
  auto tag =
      Db().Exec(ctx, "insert into stream_samples (session_id, at, metrics) values ($1, $2, $3)",
                {session_id, at, db::Json{std::string(metrics)}});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// These samples belong to a worker and a time, not to a session, so the session history does not
// use them.
base::Status PlaySessions::InsertWorkerSample(const base::Context& ctx, std::string_view worker,
                                              base::Time at, std::string_view metrics) {
  auto tag = Db().Exec(ctx, "insert into worker_samples (worker, at, metrics) values ($1, $2, $3)",
                       {worker, at, db::Json{std::string(metrics)}});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// Removes old sessions as well as old samples, each by its own time: samples by when they were
// taken, sessions by when they started. A max_age of one hour becomes "3600 seconds", counted back
// from the database's clock.
base::Status PlaySessions::PruneStreamSamples(const base::Context& ctx, base::Duration max_age) {
  const std::string age = AgeInterval(max_age);
  auto tag = Db().Exec(ctx, "delete from stream_samples where at < now() - $1::interval", {age});
  if (!tag) return std::unexpected(tag.error());
  // This runs only after the samples were deleted without error, and a failure here is reported
  // although the first statement had succeeded.
  tag = Db().Exec(ctx, "delete from play_sessions where started_at < now() - $1::interval", {age});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

base::Status PlaySessions::PruneWorkerSamples(const base::Context& ctx, base::Duration max_age) {
  auto tag = Db().Exec(ctx, "delete from worker_samples where at < now() - $1::interval",
                       {AgeInterval(max_age)});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// Sorting by worker first keeps each worker's samples together and in time order. A sample taken
// exactly at since is included.
base::Result<std::vector<WorkerSampleRow>> PlaySessions::WorkerSamples(const base::Context& ctx,
                                                                       base::Time since) {
  return Collect<WorkerSampleRow>(
      ctx, Db(),
      "select worker, at, metrics from worker_samples where at >= $1 order by worker, at", {since},
      [](const RowView& row, WorkerSampleRow* r) -> base::Status {
        for (auto st : {row.Get("worker", &r->worker), row.Get("at", &r->at),
                        row.Get("metrics", &r->metrics)})
          if (!st) return st;
        return base::Ok();
      });
}

// A session id with no samples gives an empty list, not an error.
base::Result<std::vector<StreamSampleRow>> PlaySessions::StreamSamples(
    const base::Context& ctx, std::string_view session_id) {
  return Collect<StreamSampleRow>(
      ctx, Db(), "select at, metrics from stream_samples where session_id = $1 order by at",
      {session_id}, [](const RowView& row, StreamSampleRow* r) -> base::Status {
        for (auto st : {row.Get("at", &r->at), row.Get("metrics", &r->metrics)})
          if (!st) return st;
        return base::Ok();
      });
}

// The group filter drops sessions without a single sample, for which the left join gives a count
// of 0. The limit applies after that filter, to the latest starts first.
base::Result<std::vector<PlaySessionHistory>> PlaySessions::RecentPlaySessions(
    const base::Context& ctx, base::Time since, int limit) {
  return Collect<PlaySessionHistory>(ctx, Db(),
                                     HistorySQL("p.started_at >= $1", "having count(m.id) > 0"),
                                     {since, limit}, ReadHistory);
}

// No group filter is given, so a session without samples is found too, with 0 samples and no
// averages. The 1 is bound because the shared query expects a limit as $2.
base::Result<PlaySessionHistory> PlaySessions::GetPlaySession(const base::Context& ctx,
                                                              std::string_view id) {
  auto rows =
      Collect<PlaySessionHistory>(ctx, Db(), HistorySQL("p.id = $1", ""), {id, 1}, ReadHistory);
  if (!rows) return std::unexpected(rows.error());
  // An unknown id is told apart from a failed query by this error.
  if (rows->empty()) return std::unexpected(ErrNotFound.ToError());
  return std::move(rows->front());
}

// Sessions are counted per distinct combination of the first eight columns, so two plays that
// differ only in user agent make two rows. The inner join leaves out sessions whose file row is
// gone. The library join is a left one, so a library without a row falls back to the name kept on
// the file, then to an empty string. Missing JSON keys also become empty strings, which groups
// them together.
base::Result<std::vector<DeliveryRow>> PlaySessions::PlaybackDeliveries(const base::Context& ctx,
                                                                        base::Time since) {
  return Collect<DeliveryRow>(
      ctx, Db(),
      "select f.library_id::text as library_id, coalesce(l.name, f.library_name, '') as "
      "library_name, p.mode as mode, coalesce(p.video->>'mode', '') as video_mode, "
      "coalesce(p.audio->>'mode', '') as audio_mode, "
      "coalesce(p.summary->>'delivery', '') as delivery, "
      "coalesce(p.summary->>'device_kind', '') as device_kind, "
      "coalesce(p.user_agent, '') as user_agent, count(*)::int as plays "
      "from play_sessions p join media_files f on f.id = p.file_id "
      "left join libraries l on l.id::text = f.library_id "
      "where p.started_at >= $1 and f.library_id is not null and f.library_id <> '' "
      "group by 1, 2, 3, 4, 5, 6, 7, 8 order by 1, 3, 4, 5, 6, 7, 8",
      {since}, [](const RowView& row, DeliveryRow* r) -> base::Status {
        for (auto st :
             {row.Get("library_id", &r->library_id), row.Get("library_name", &r->library_name),
              row.Get("mode", &r->mode), row.Get("video_mode", &r->video_mode),
              row.Get("audio_mode", &r->audio_mode), row.Get("delivery", &r->delivery),
              row.Get("device_kind", &r->device_kind), row.Get("user_agent", &r->user_agent),
              row.Get("plays", &r->plays)})
          if (!st) return st;
        return base::Ok();
      });
}

// Lookup errors are not reported: the caller then gets the file's base name as the title. The
// movie is tried before the episode, so a file with both ids is titled as a movie.
PlayableTitle PlaySessions::TitleFor(const base::Context& ctx, const MediaFile& f) {
  PlayableTitle fallback{.title = PathBase(f.path)};
  if (f.movie_id && !f.movie_id->empty()) {
    std::string title;
    std::optional<int64_t> year;
    std::optional<std::string> poster;
    auto st = Db().QueryRow(ctx, "select title, year, poster_path from movies where id = $1",
                            {*f.movie_id})
                  ->Scan({&title, &year, &poster});
    if (!st) return fallback;
    PlayableTitle t{.title = title};
    // A movie without a year keeps the subtitle unset unless it is an extra.
    if (year) t.subtitle = std::to_string(*year);
    if (poster) t.poster_path = *poster;
    if (f.kind == "extra" && f.extra_category && !f.extra_category->empty())
      t.subtitle = *f.extra_category + " \u00b7 " + PathBase(f.path);
    return t;
  }
  if (f.episode_id && !f.episode_id->empty()) {
    std::string show_title, episode_title;
    std::optional<std::string> poster, ep_title;
    int64_t season = 0, episode = 0;
    auto st = Db().QueryRow(ctx,
                            "select sh.title, sh.poster_path, e.season_number, e.episode_number, "
                            "e.title from episodes e join shows sh on sh.id = e.show_id "
                            "where e.id = $1",
                            {*f.episode_id})
                  ->Scan({&show_title, &poster, &season, &episode, &ep_title});
    if (!st) return fallback;
    PlayableTitle t{.title = show_title};
    // Season 1, episode 5 titled "Pilot" starts with "S01E05" and ends with "Pilot". Two digits
    // are a minimum, so episode 120 gives "E120". An episode without a title still gets the
    // separator, with nothing after it.
    t.subtitle = fmt::format("S{:02d}E{:02d} \u00b7 {}", season, episode, ep_title.value_or(""));
    if (poster) t.poster_path = *poster;
    return t;
  }
  // Reached when the file has neither a movie nor an episode id, which includes a file tied only
  // to a show.
  return fallback;
}

}  // namespace kavrin::store
