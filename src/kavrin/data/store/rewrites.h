// The store's own SQLite forms of PostgreSQL constructs that the general translation cannot
// carry over (lateral joins, unnest of array parameters, with ordinality, generate_series, xmax,
// JSONB path updates, the database size function, regular expressions over arrays).
//
// Each literal rewrite replaces one exact fragment. The statements that need one embed the
// fragment constant below, so statement and rewrite are always written from the same text.
#pragma once

#include <string_view>
#include <vector>

namespace kavrin::store {

// Saving one page's browse state of a profile ($1 profile, $2 page, $3 state or null).
inline constexpr std::string_view kBrowseStateUpdate =
    "update users set preferences = case when $3::jsonb is null then preferences #- "
    "array['browse', $2] else jsonb_set(preferences || jsonb_build_object('browse', "
    "coalesce(preferences->'browse', '{}'::jsonb)), array['browse', $2], $3::jsonb) end "
    "where id = $1";
// Merging a JSON object into a profile's preferences.
inline constexpr std::string_view kPreferencesMerge =
    "update users set preferences = preferences || $2 where id = $1";
// The sorted distinct non-empty genres of the item set `items`.
inline constexpr std::string_view kFacetGenres =
    "(select array_agg(g order by g) from (select distinct unnest(genres) as g from items) gs "
    "where g <> '')";
// One row per genre of each item of `items`, as `gs`.
inline constexpr std::string_view kItemGenres = "(select unnest(genres) as g from items) gs";
// One row per genre of each genre list of `lists`, with the list's count n, as `gs`.
inline constexpr std::string_view kListGenres = "(select unnest(genres) as g, n from lists) gs";
// Removing a rule's ($1) scheduled recordings of airings not tagged "New".
inline constexpr std::string_view kDeleteUntaggedRecordings =
    "delete from recordings x using tv_programs p where x.rule_id = $1 and x.status = "
    "'scheduled' and p.channel = x.channel and p.start_at = x.start_at and not ('New' = "
    "any(p.tags))";
// A live file by path ($1) with its duration and whether a video stream is HDR.
inline constexpr std::string_view kLocalImageLookup =
    "select id::text, (probe->>'duration_s')::float, exists (select 1 from "
    "jsonb_array_elements(probe->'streams') st where st->>'kind' = 'video' and "
    "(st->>'color_transfer' in ('smpte2084', 'arib-std-b67') or st->>'dolby_vision' = "
    "'true')) from media_files where path = $1 and retired_at is null limit 1";
// The codec of the first video stream of file `f`, '' when none.
inline constexpr std::string_view kFirstVideoCodec =
    "coalesce((select st->>'codec' from jsonb_array_elements(case when "
    "jsonb_typeof(f.probe->'streams') = 'array' then f.probe->'streams' else '[]'::jsonb end) "
    "st where st->>'kind' = 'video' limit 1), '')";
// The size of the database in bytes.
inline constexpr std::string_view kDatabaseBytes =
    "select pg_database_size(current_database())::bigint";
// Rows of targets, libraries and titles from three parallel text arrays ($3, $4, $5) as `c`.
inline constexpr std::string_view kEnqueueRows =
    "from unnest($3::text[], $4::text[], $5::text[]) with ordinality as c(target, library_id, "
    "title, n)";
// Library ids ($1) with their 1-based position, as `ordered`.
inline constexpr std::string_view kOrderedIDs =
    "from unnest($1::uuid[]) with ordinality as ordered(id, position)";
// The added time `a.added_at` of each film of `movies` with live files in library $1.
inline constexpr std::string_view kLibraryMovieAdded =
    "join lateral (select coalesce(movies.added_at, min(f.created_at)) as added_at from "
    "media_files f where f.movie_id = movies.id and f.kind = 'movie' and f.retired_at is null "
    "and f.library_id = $1 having count(*) > 0) a on true";
// The latest added time `a.added_at` of each series of `shows` with live files in library $1.
inline constexpr std::string_view kLibraryShowAdded =
    "join lateral (select max(coalesce(e.added_at, f.created_at)) as added_at from media_files "
    "f left join episodes e on e.id = f.episode_id where f.show_id = shows.id and f.kind = "
    "'episode' and f.retired_at is null and f.library_id = $1) a on a.added_at is not null";
// The added time `a.added_at` of each episode `e` with a live file.
inline constexpr std::string_view kEpisodeAdded =
    "join lateral (select coalesce(e.added_at, min(f.created_at)) as added_at from media_files "
    "f where f.episode_id = e.id and f.retired_at is null having count(*) > 0) a on true";
// Whether an upsert inserted its row.
inline constexpr std::string_view kReturningInserted = "returning (xmax = 0)";
// Per series `s`: episodes with a live file, their own or one that holds them besides its own
// episode (`w.total`), and those profile $1 completed (`w.done`).
inline constexpr std::string_view kShowEpisodeCounts =
    "left join lateral (select count(*) as total, count(*) filter (where exists (select 1 from "
    "watch_progress p where p.user_id = $1 and p.episode_id = e.id and p.completed)) as done "
    "from episodes e where e.show_id = s.id and (exists (select 1 from media_files f where "
    "f.episode_id = e.id and f.retired_at is null) or exists (select 1 from media_file_episodes "
    "l join media_files g on g.id = l.file_id where l.episode_id = e.id and g.retired_at is "
    "null))) w on true";
// Per series (`show_id`, with rows of one series to be added up): the episodes with a live file,
// their own or one that holds them besides its own episode, that profile $1 completed; of every
// series, or of the series among the ids of $2. The two kinds of file are counted apart, so that
// each part is a plain semi-join of the profile's finished episodes; on SQLite each part walked
// all of them, so its form walks them once and tests each for either kind.
inline constexpr std::string_view kCompletedEpisodes =
    "select e.show_id, count(*) from episodes e where e.id in (select p.episode_id from "
    "watch_progress p where p.user_id = $1 and p.completed and p.episode_id is not null) and "
    "exists (select 1 from media_files f where f.episode_id = e.id and f.retired_at is null) "
    "group by e.show_id union all select e.show_id, count(*) from episodes e where e.id in "
    "(select p.episode_id from watch_progress p where p.user_id = $1 and p.completed and "
    "p.episode_id is not null) and not exists (select 1 from media_files f where f.episode_id "
    "= e.id and f.retired_at is null) and exists (select 1 from media_file_episodes l join "
    "media_files g on g.id = l.file_id where l.episode_id = e.id and g.retired_at is null) "
    "group by e.show_id";
inline constexpr std::string_view kCompletedEpisodesAmong =
    "select e.show_id, count(*) from episodes e where e.show_id = any($2::uuid[]) and e.id in "
    "(select p.episode_id from watch_progress p where p.user_id = $1 and p.completed and "
    "p.episode_id is not null) and exists (select 1 from media_files f where f.episode_id = "
    "e.id and f.retired_at is null) group by e.show_id union all select e.show_id, count(*) "
    "from episodes e where e.show_id = any($2::uuid[]) and e.id in (select p.episode_id from "
    "watch_progress p where p.user_id = $1 and p.completed and p.episode_id is not null) and "
    "not exists (select 1 from media_files f where f.episode_id = e.id and f.retired_at is "
    "null) and exists (select 1 from media_file_episodes l join media_files g on g.id = "
    "l.file_id where l.episode_id = e.id and g.retired_at is null) group by e.show_id";
// Per series `s`: first and last added time over its live episode files (`a`).
inline constexpr std::string_view kShowAddedRange =
    "left join lateral (select min(coalesce(e.added_at, f.created_at)) as added_at, "
    "max(coalesce(e.added_at, f.created_at)) as updated_at from media_files f left join "
    "episodes e on e.id = f.episode_id where f.show_id = s.id and f.kind = 'episode' and "
    "f.retired_at is null) a on true";
// Per film `m`: added and updated time over its live files (`a`).
inline constexpr std::string_view kMovieAdded =
    "left join lateral (select coalesce(m.added_at, min(f.created_at)) as added_at, "
    "coalesce(m.added_at, min(f.created_at)) as updated_at from media_files f where f.movie_id "
    "= m.id and f.kind = 'movie' and f.retired_at is null) a on true";
// The three statistics periods in days, as `d(days)`.
inline constexpr std::string_view kStatsPeriods = "from unnest(array[7, 30, 365]) as d(days)";
// The starts of this month and the eleven before it in zone $2, as `m(month)`.
inline constexpr std::string_view kStatsMonths =
    "from generate_series(date_trunc('month', now() at time zone $2) - interval '11 months', "
    "date_trunc('month', now() at time zone $2), interval '1 month') as m(month)";
// Plays and watched seconds per genre over the plays `p`, at most $2 genres.
inline constexpr std::string_view kStatsGenres =
    "select g as name, count(*)::int as plays, sum(p.watched_s) as watched_s from p left join "
    "movies m on m.id = p.movie_id left join shows sh on sh.id = p.show_id cross join lateral "
    "unnest(coalesce(m.genres, sh.genres, '{}')) as g group by g order by watched_s desc, "
    "plays desc limit $2";
// The valid UUIDs of the text-array parameter $1.
inline constexpr std::string_view kValidUUIDs =
    "array(select x::uuid from unnest($1::text[]) x where x ~* "
    "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$')";

// Films `m`, series `s` and episodes `e` whose title (or original title) contains the text of
// the LIKE pattern $1, for a text of at least three characters with no LIKE wildcard or escape
// in it. PostgreSQL serves them from its trigram indexes; SQLite from its title index.
inline constexpr std::string_view kMovieTitleHits =
    "m.id in (select hit.id from movies hit where hit.title ilike '%' || $1 || '%' or "
    "hit.original_title ilike '%' || $1 || '%')";
inline constexpr std::string_view kShowTitleHits =
    "s.id in (select hit.id from shows hit where hit.title ilike '%' || $1 || '%' or "
    "hit.original_title ilike '%' || $1 || '%')";
inline constexpr std::string_view kEpisodeTitleHits =
    "e.id in (select hit.id from episodes hit where hit.title ilike '%' || $1 || '%')";

// The credits `c` whose name key contains the text of the LIKE pattern $1, for a text of at
// least three characters with no LIKE wildcard or escape in it: PostgreSQL serves them from its
// trigram index, SQLite from its index of names.
inline constexpr std::string_view kPersonNameHits = "(c.name_key ilike '%' || $1 || '%')";

// One literal rewrite: every occurrence of `postgres` becomes `sqlite`.
struct LiteralRewrite {
  std::string_view name;
  std::string_view postgres;
  std::string_view sqlite;
};

// One pattern rewrite: every match of `pattern` (RE2) becomes `replacement`, in which \1 stands
// for the first group (a parameter placeholder).
struct PatternRewrite {
  std::string_view name;
  std::string_view pattern;
  std::string_view replacement;
};

// The literal rewrites in the order they are registered.
const std::vector<LiteralRewrite>& LiteralRewrites();
// The pattern rewrites, registered after every literal one, in this order.
const std::vector<PatternRewrite>& PatternRewrites();

// Registers the literal and then the pattern rewrites with the catalogue's dialect set "kavrin".
// Runs once per process; later calls do nothing. Call before the first SQLite database opens.
void RegisterRewrites();

}  // namespace kavrin::store
