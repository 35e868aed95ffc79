/*
 * Holds two tables that turn store SQL written for PostgreSQL into SQLite text and hands both to a
 * named pgsqlite set. The literal table pairs fragment constants from the header with fixed SQLite
 * strings, three of them built at run time by a helper for the title index. The pattern table
 * covers expressions whose parameter number varies, using RE2 with a captured placeholder.
 * Registration runs during static initialization through a namespace-level constant, and a once
 * flag makes further calls harmless. Both tables are function-local statics, so they are built on
 * first use and then live unchanged.
 */
#include "kavrin/data/store/rewrites.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>

#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::store {

namespace {

// The ids of the titles of one kind whose folded title (or original title) holds the text of the
// LIKE pattern $1, read from the title index: the full-text query runs once, and each row it
// finds gives its key row by its number (never every key row of the kind tested against the
// full-text rows).
std::string TitleIndexHits(std::string_view alias, std::string_view kind, bool original) {
  // Builds the deciding ILIKE test for the alias: "m" gives m.title ilike '%' || $1 || '%'. Alias
  // and kind are pasted into the SQL as they are, so they must be fixed identifiers from the code
  // and not input.
  std::string exact = fmt::format("{}.title ilike '%' || $1 || '%'", alias);
  if (original) {
    // The parentheses matter because this text is later joined with `and`, which binds tighter
    // than `or`; without them a match on the original title alone would bypass the index
    // condition.
    exact = fmt::format("({0} or {1}.original_title ilike '%' || $1 || '%')", exact, alias);
  }
  // The search text is lowered, its double quotes are doubled and the whole is wrapped in quotes,
  // so the full-text engine reads one phrase and not query operators: say "hi" becomes "say
  // ""hi""". The key row is joined by its number n to the full-text rowid. The kind test is needed
  // because the keys of films, series and episodes share one table, and ref alone would not tell
  // them apart.
  return fmt::format(
      "{0}.id in (select k.ref from title_search t cross join title_search_keys k where "
      "t.title_search match '\"' || replace(lower($1), '\"', '\"\"') || '\"' and k.n = "
      "t.rowid and k.kind = '{1}') and {2}",
      alias, kind, exact);
}

}  // namespace

// The entries are string views, so the text behind them must live as long as the list: string
// literals and header constants do, and the three built strings are kept alive below. Being built
// inside the function, the list is complete even when the first call comes during static
// initialization. The SQLite side must keep the aliases, output columns and parameter numbers of
// its PostgreSQL side, since the rest of the statement is written against those.
const std::vector<LiteralRewrite>& LiteralRewrites() {
  // Allocated once and never freed, so the views taken from it in the list stay valid to the end
  // of the process, static destruction included. It must be initialized before the list, which
  // dereferences it.
  static const auto* movie_hits = new std::string(TitleIndexHits("m", "movie", true));
  static const auto* show_hits = new std::string(TitleIndexHits("s", "show", true));
  // Passes false because the PostgreSQL fragment for episodes compares only the title; films and
  // series also compare original_title.
  static const auto* episode_hits = new std::string(TitleIndexHits("e", "episode", false));
  // Array parameters become rows through json_each, whose key counts from 0, so key + 1 gives the
  // 1-based ordinality: the second target has key 1, reads '$[1]' of the other arrays and gets n =
  // 2. The `where true` there lets an `on conflict` clause follow without SQLite taking its `on`
  // for a join condition. Lateral joins become grouped subqueries; an inner join drops rows
  // without a group, as `having count(*) > 0` did, and a left join keeps them with nulls. The
  // months recursion runs n from 0 to 11, twelve rows. Page names pass through json_quote, so a.b
  // stays one key.
  static const std::vector<LiteralRewrite> kList = {
      {"browse state", kBrowseStateUpdate,
       "update users set preferences = case when $3 is null then json_remove(preferences, "
       "'$.browse.' || json_quote($2)) else json_set(json_set(preferences, '$.browse', "
       "json(coalesce(preferences->'browse', '{}'))), '$.browse.' || json_quote($2), json($3)) "
       "end where id = $1"},
      {"preferences merge", kPreferencesMerge,
       "update users set preferences = jsonb_concat(preferences, $2) where id = $1"},
      {"facet genres", kFacetGenres,
       // The aggregate reads an ordered subquery: this SQLite has no ORDER BY inside aggregates.
       "(select array_agg(g) from (select distinct j.value as g from items, "
       "json_each(pg_array_json(items.genres)) j where j.value <> '' order by g) gs)"},
      {"item genres", kItemGenres,
       "(select j.value as g from items, json_each(pg_array_json(items.genres)) j) gs"},
      {"list genres", kListGenres,
       "(select j.value as g, lists.n from lists, json_each(pg_array_json(lists.genres)) j) gs"},
      {"untagged recordings", kDeleteUntaggedRecordings,
       "delete from recordings where rule_id = $1 and status = 'scheduled' and exists (select 1 "
       "from tv_programs p where p.channel = recordings.channel and p.start_at = "
       "recordings.start_at and not ('New' = any(p.tags)))"},
      {"local image", kLocalImageLookup,
       "select id::text, (probe->>'duration_s')::float, exists (select 1 from "
       "json_each(probe->'streams') st where st.value->>'kind' = 'video' and "
       "(st.value->>'color_transfer' in ('smpte2084', 'arib-std-b67') or "
       "st.value->'dolby_vision' = 'true')) from media_files where path = $1 and retired_at is "
       "null limit 1"},
      {"first video codec", kFirstVideoCodec,
       "coalesce((select st.value->>'codec' from json_each(case when json_type(f.probe, "
       "'$.streams') = 'array' then f.probe->'streams' else '[]' end) st where "
       "st.value->>'kind' = 'video' limit 1), '')"},
      {"database bytes", kDatabaseBytes,
       "select (select page_count from pragma_page_count()) * (select page_size from "
       "pragma_page_size())"},
      // Walks the targets and looks the library and title of each up by its index: a join of
      // the three walks would pair every element with every other. An array's JSON form reads an
      // absent element as empty text; no library has an empty id, so that is an absent library.
      {"enqueue rows", kEnqueueRows,
       "from (select t.value as target, nullif(json_extract(pg_array_json($4), '$[' || t.key "
       "|| ']'), '') as library_id, json_extract(pg_array_json($5), '$[' || t.key || ']') as "
       "title, t.key + 1 as n from json_each(pg_array_json($3)) t) as c where true"},
      {"ordered ids", kOrderedIDs,
       "from (select value as id, key + 1 as position from json_each(pg_array_json($1))) as "
       "ordered"},
      {"library movie added", kLibraryMovieAdded,
       "join (select f.movie_id, coalesce(mv.added_at, min(f.created_at)) as added_at from "
       "media_files f join movies mv on mv.id = f.movie_id where f.kind = 'movie' and "
       "f.retired_at is null and f.library_id = $1 group by f.movie_id) a on a.movie_id = "
       "movies.id"},
      {"library show added", kLibraryShowAdded,
       "join (select f.show_id, max(coalesce(ep.added_at, f.created_at)) as added_at from "
       "media_files f left join episodes ep on ep.id = f.episode_id where f.kind = 'episode' "
       "and f.retired_at is null and f.library_id = $1 group by f.show_id) a on a.show_id = "
       "shows.id"},
      {"episode added", kEpisodeAdded,
       "join (select f.episode_id, coalesce(ep.added_at, min(f.created_at)) as added_at from "
       "media_files f join episodes ep on ep.id = f.episode_id where f.retired_at is null "
       "group by f.episode_id) a on a.episode_id = e.id"},
      {"returning inserted", kReturningInserted, "returning (created_at = updated_at)"},
      {"show episode counts", kShowEpisodeCounts,
       "left join (select e.show_id, count(*) as total, count(*) filter (where p.completed) as "
       "done from episodes e left join watch_progress p on p.episode_id = e.id and p.user_id = "
       "$1 where exists (select 1 from media_files f where f.episode_id = e.id and "
       "f.retired_at is null) or exists (select 1 from media_file_episodes l join media_files g "
       "on g.id = l.file_id where l.episode_id = e.id and g.retired_at is null) group by "
       "e.show_id) w on w.show_id = s.id"},
      {"show added range", kShowAddedRange,
       "left join (select f.show_id, min(coalesce(ep.added_at, f.created_at)) as added_at, "
       "max(coalesce(ep.added_at, f.created_at)) as updated_at from media_files f left join "
       "episodes ep on ep.id = f.episode_id where f.show_id is not null and f.kind = 'episode' "
       "and f.retired_at is null group by f.show_id) a on a.show_id = s.id"},
      {"movie added", kMovieAdded,
       "left join (select f.movie_id, coalesce(mv.added_at, min(f.created_at)) as added_at, "
       "coalesce(mv.added_at, min(f.created_at)) as updated_at from media_files f join movies "
       "mv on mv.id = f.movie_id where f.kind = 'movie' and f.retired_at is null group by "
       "f.movie_id) a on a.movie_id = m.id"},
      {"stats periods", kStatsPeriods,
       "from (select 7 as days union all select 30 union all select 365) as d"},
      {"stats months", kStatsMonths,
       "from (with recursive months(month, n) as (select date_trunc('month', now() at time "
       "zone $2), 0 union all select pg_add_months(month, -1), n + 1 from months where n < 11) "
       "select month from months) as m"},
      {"stats genres", kStatsGenres,
       "select g.value as name, count(*)::int as plays, sum(p.watched_s) as watched_s from p "
       "left join movies m on m.id = p.movie_id left join shows sh on sh.id = p.show_id cross "
       "join json_each(pg_array_json(coalesce(m.genres, sh.genres, '{}'))) as g group by "
       "g.value order by watched_s desc, plays desc limit $2"},
      {"valid uuids", kValidUUIDs,
       "(select array_agg(value) from json_each(pg_array_json($1)) where value REGEXP "
       "'(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$')"},
      // The profile's finished episodes are read once, each tested for either kind of file.
      {"completed episodes", kCompletedEpisodes,
       "select e.show_id, count(*) from episodes e where e.id in (select p.episode_id from "
       "watch_progress p where p.user_id = $1 and p.completed and p.episode_id is not null) and "
       "(exists (select 1 from media_files f where f.episode_id = e.id and f.retired_at is null) "
       "or exists (select 1 from media_file_episodes l join media_files g on g.id = l.file_id "
       "where l.episode_id = e.id and g.retired_at is null)) group by e.show_id"},
      {"completed episodes among", kCompletedEpisodesAmong,
       "select e.show_id, count(*) from episodes e where e.show_id = any($2::uuid[]) and e.id in "
       "(select p.episode_id from watch_progress p where p.user_id = $1 and p.completed and "
       "p.episode_id is not null) and (exists (select 1 from media_files f where f.episode_id = "
       "e.id and f.retired_at is null) or exists (select 1 from media_file_episodes l join "
       "media_files g on g.id = l.file_id where l.episode_id = e.id and g.retired_at is null)) "
       "group by e.show_id"},
      // The title index finds the candidates (its phrase folds as ILIKE does, so none is
      // missed); ILIKE then decides as it does everywhere else.
      {"movie title hits", kMovieTitleHits, *movie_hits},
      {"show title hits", kShowTitleHits, *show_hits},
      {"episode title hits", kEpisodeTitleHits, *episode_hits},
      // The names' index finds the candidates (folded as ILIKE folds), and ILIKE decides.
      {"person name hits", kPersonNameHits,
       "(c.name_key in (select k.name_key from people_search t cross join people_search_keys k "
       "where t.people_search match '\"' || replace(lower($1), '\"', '\"\"') || '\"' and k.n = "
       "t.rowid) and c.name_key ilike '%' || $1 || '%')"},
  };
  return kList;
}

// Used where a fixed fragment cannot match because the placeholder number differs between
// statements. For example x.genres && $4::text[] becomes pg_overlap(x.genres, $4), the group
// having captured $4 without its cast.
const std::vector<PatternRewrite>& PatternRewrites() {
  // Patterns match the statement text exactly, including spaces and case, so rewording such a
  // statement means changing its pattern too. Pieces holding \1 are raw strings, since in an
  // ordinary literal \1 would be an octal escape. With locked {title,year} and a parameter
  // {year,genres}, locking gives {genres,title,year} because `union` drops duplicates, and
  // unlocking leaves {title}. The coalesce yields an empty array where no element remains, as
  // PostgreSQL's array(select ...) does.
  static const std::vector<PatternRewrite> kList = {
      {"genre overlap", R"(x\.genres && (\$\d+)::text\[\])", R"(pg_overlap(x.genres, \1))"},
      {"lock fields",
       R"(array\(select distinct unnest\(locked \|\| (\$\d+)::text\[\]\) order by 1\))",
       "(select coalesce(array_agg(value), '{}') from (select value from "
       "json_each(pg_array_json(locked)) union select value from "
       R"(json_each(pg_array_json(\1)) order by value)))"},
      {"unlock fields",
       R"(array\(select unnest\(locked\) except select unnest\((\$\d+)::text\[\]\)\))",
       "(select coalesce(array_agg(value), '{}') from (select value from "
       "json_each(pg_array_json(locked)) except select value from "
       R"(json_each(pg_array_json(\1)))))"},
  };
  return kList;
}

// Safe to call from several threads: one runs the registration and the others wait until it has
// finished, so no caller returns with only part of the rewrites in place.
void RegisterRewrites() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Bound by reference, so the registrations land in the set that Named returns and not in a
    // copy.
    pgsqlite::Set& set = pgsqlite::Named("kavrin");
    // Literals go first and in list order. Each text is copied into a string of its own for the
    // call.
    for (const LiteralRewrite& r : LiteralRewrites())
      set.RegisterVariant(std::string(r.postgres), std::string(r.sqlite));
    for (const PatternRewrite& r : PatternRewrites()) {
      // Compiled once per pattern and not once per statement. RE2 objects cannot be copied, so a
      // shared pointer lets the lambda that holds one be copied, and keeps the expression alive as
      // long as any copy exists.
      auto re = std::make_shared<const RE2>(r.pattern);
      // The lambda owns its replacement text and a share of the expression, so it refers to
      // nothing in the loop and can run long after registration ends.
      set.RegisterRewrite([re, repl = std::string(r.replacement)](std::string_view sql) {
        // GlobalReplace edits a string in place, so it works on a copy of the incoming view.
        std::string out(sql);
        // Replaces every non-overlapping match, filling \1 from that match's own placeholder, so
        // two overlap tests on $2 and $5 in one statement each keep their number. The returned
        // count is not needed: a statement without a match comes back unchanged.
        RE2::GlobalReplace(&out, *re, repl);
        return out;
      });
    }
  });
}

// The rewrites are in place before any database of this process is opened.
[[maybe_unused]] const bool kRegistered = (RegisterRewrites(), true);

}  // namespace kavrin::store
