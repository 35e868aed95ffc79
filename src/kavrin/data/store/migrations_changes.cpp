// The catalogue change counter: one row whose generation moves on with every committed change of
// what the film and series lists show (titles, episodes, and which files are live), so a list
// can keep what it read while the number stays the same.

#include <fmt/format.h>

#include <string_view>

#include "kavrin/data/store/migrations.h"

namespace kavrin::store::internal {

// The counter moves at commit, once per transaction: a deferred trigger takes the row's lock only
// while its transaction commits, so writers of the catalogue never wait on each other for the
// whole of their transactions, and a reader that sees the new number also sees the change. A
// table emptied at once moves it too.
const char* const kPostgresCatalogueChangesUp = R"sql(
create table catalogue_changes (
  id integer primary key check (id = 1),
  generation bigint not null default 0,
  tx bigint
);
insert into catalogue_changes (id) values (1);

create function catalogue_changed() returns trigger language plpgsql as $$
begin
  update catalogue_changes set generation = generation + 1, tx = txid_current()
    where id = 1 and tx is distinct from txid_current();
  return null;
end
$$;

create constraint trigger movies_changed after insert or update or delete on movies
  deferrable initially deferred for each row execute function catalogue_changed();
create constraint trigger shows_changed after insert or update or delete on shows
  deferrable initially deferred for each row execute function catalogue_changed();
create constraint trigger episodes_changed
  after insert or delete or update of id, show_id, added_at on episodes
  deferrable initially deferred for each row execute function catalogue_changed();
create constraint trigger media_files_changed
  after insert or delete or update of kind, movie_id, show_id, episode_id, retired_at, created_at
  on media_files deferrable initially deferred for each row execute function catalogue_changed();

create trigger movies_emptied after truncate on movies
  for each statement execute function catalogue_changed();
create trigger shows_emptied after truncate on shows
  for each statement execute function catalogue_changed();
create trigger episodes_emptied after truncate on episodes
  for each statement execute function catalogue_changed();
create trigger media_files_emptied after truncate on media_files
  for each statement execute function catalogue_changed();
)sql";

// The triggers are dropped before the function because PostgreSQL refuses to drop a function that
// a trigger still calls. Each drop says "if exists", so the script also runs where some of the
// pieces are already gone.
const char* const kPostgresCatalogueChangesDown = R"sql(
drop trigger if exists movies_changed on movies;
drop trigger if exists shows_changed on shows;
drop trigger if exists episodes_changed on episodes;
drop trigger if exists media_files_changed on media_files;
drop trigger if exists movies_emptied on movies;
drop trigger if exists shows_emptied on shows;
drop trigger if exists episodes_emptied on episodes;
drop trigger if exists media_files_emptied on media_files;
drop function if exists catalogue_changed();
drop table if exists catalogue_changes;
)sql";

// SQLite has one writer at a time and row triggers only: each changed row moves the counter.
const char* const kSQLiteCatalogueChangesUp = R"sql(
create table catalogue_changes (
  id INTEGER primary key check (id = 1),
  generation INTEGER not null default 0,
  tx INTEGER
);
insert into catalogue_changes (id) values (1);

create trigger movies_inserted after insert on movies begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger movies_updated after update on movies begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger movies_deleted after delete on movies begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger shows_inserted after insert on shows begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger shows_updated after update on shows begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger shows_deleted after delete on shows begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger episodes_inserted after insert on episodes begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger episodes_updated after update of id, show_id, added_at on episodes begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger episodes_deleted after delete on episodes begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger media_files_inserted after insert on media_files begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger media_files_updated
  after update of kind, movie_id, show_id, episode_id, retired_at, created_at on media_files begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
create trigger media_files_deleted after delete on media_files begin
  update catalogue_changes set generation = generation + 1 where id = 1; end;
)sql";

}  // namespace kavrin::store::internal

namespace kavrin::store::internal {
namespace {

// An SQLite trigger statement that names one title as changed under the counter's number.
std::string SQLiteRecord(std::string_view kind, std::string_view id) {
  // Both arguments are pasted into the statement as SQL text, so id must be an expression the
  // trigger can evaluate, such as new.id, and it is evaluated anew at each place it stands. A null
  // id adds nothing. The not exists test lets the same title be named twice under one number
  // without breaking the primary key: an update that keeps a film's id names it once from old and
  // finds it there again from new. An "or ignore" on the insert would not be dependable, because
  // SQLite lets the conflict handling of the firing statement override the trigger's.
  return fmt::format(
      "  insert into catalogue_title_changes (generation, kind, title_id) select c.generation, "
      "'{0}', {1} from catalogue_changes c where c.id = 1 and {1} is not null and not exists "
      "(select 1 from catalogue_title_changes t where t.generation = c.generation and t.kind = "
      "'{0}' and t.title_id = {1});\n",
      kind, id);
}

// The ids a changed row of each table names: its film or series, under the row image
// (new or old).
std::string SQLiteRecords(std::string_view table, std::string_view row) {
  // The view is copied into a string so that column names can be appended to it: with row "old"
  // the film branch passes "old.id".
  std::string r(row);
  // A film's own row names the film itself, whichever columns changed.
  if (table == "movies") return SQLiteRecord("movie", r + ".id");
  if (table == "shows") return SQLiteRecord("show", r + ".id");
  // An episode names a series rather than itself, so moving one from series 4 to series 9 records
  // 4 through old and 9 through new. The second insert needs its distinct because several live
  // files may name this episode with one and the same series. Two such files would otherwise offer
  // the same key twice within one statement, and the not exists test looks at what the table
  // already held.
  if (table == "episodes") {
    // The series of the live files that name the episode too, should they name another.
    return SQLiteRecord("show", r + ".show_id") +
           fmt::format(
               "  insert into catalogue_title_changes (generation, kind, title_id) select distinct "
               "c.generation, 'show', f.show_id from catalogue_changes c, media_files f where "
               "c.id = 1 and f.episode_id = {}.id and f.retired_at is null and f.show_id is not "
               "null and not exists (select 1 from catalogue_title_changes t where t.generation "
               "= c.generation and t.kind = 'show' and t.title_id = f.show_id);\n",
               r);
  }
  // Every table name not handled above ends here, and the columns used are those of media_files,
  // so a further table needs a branch of its own. One file can name a film, its series and the
  // series of its episode. The ids it lacks are null and SQLiteRecord skips them, as it does the
  // last when it equals show_id and is already recorded. Whether the file is retired is not asked:
  // retiring one changes what the lists show, so its titles have to be named then too.
  return SQLiteRecord("movie", r + ".movie_id") + SQLiteRecord("show", r + ".show_id") +
         SQLiteRecord("show",
                      "(select e.show_id from episodes e where e.id = " + r + ".episode_id)");
}

}  // namespace

// The films and series each change names, kept for the last kTitleChangesKept numbers of the
// counter, so that a kept list reads again only the titles that changed.
std::string SQLiteTitleChangesUp() {
  // The key begins with the generation, so pruning by number and the test for one title under one
  // number can both use its index. The table starts empty, with no rows for changes the counter
  // had already passed. The triggers below read catalogue_changes, which step 86 creates, so this
  // step has to come after it.
  std::string out =
      "create table catalogue_title_changes (\n"
      "  generation INTEGER not null,\n"
      "  kind TEXT not null,\n"
      "  title_id TEXT not null,\n"
      "  primary key (generation, kind, title_id)\n"
      ");\n";
  // With the counter at 5000 this deletes numbers up to 904 and leaves 905 to 5000, which is 4096
  // of them. A list kept at 904 can still learn everything it missed, while one kept at 903 has
  // lost what 904 named. Until the counter passes 4096 the limit is zero or less and nothing is
  // deleted.
  const std::string prune = fmt::format(
      "  delete from catalogue_title_changes where generation <= (select generation from "
      "catalogue_changes where id = 1) - {};\n",
      kTitleChangesKept);
  // There is no test for the transaction here as there is on PostgreSQL: one statement that
  // updates three films moves the counter by three, and each film is named under a number of its
  // own.
  const std::string bump =
      "  update catalogue_changes set generation = generation + 1 where id = 1;\n";
  // The views point at string literals, which outlive the table. The event is pasted into the
  // trigger as it stands, and its first word also decides which row images the body may use.
  struct Trigger {
    std::string_view table;
    std::string_view name;
    std::string_view event;
  };
  // The names are those kSQLiteCatalogueChangesUp gave its triggers, so each one here takes the
  // place of its forerunner. Under a new name both would stay, and every changed row would move
  // the counter twice. Films and series count any update, while episodes and files count just the
  // listed columns, so storing a file's probe leaves the counter still. SQLite fires on a listed
  // column that the statement sets, even when its value stays the same.
  const Trigger triggers[] = {
      {"movies", "movies_inserted", "insert"},
      {"movies", "movies_updated", "update"},
      {"movies", "movies_deleted", "delete"},
      {"shows", "shows_inserted", "insert"},
      {"shows", "shows_updated", "update"},
      {"shows", "shows_deleted", "delete"},
      {"episodes", "episodes_inserted", "insert"},
      {"episodes", "episodes_updated", "update of id, show_id, added_at"},
      {"episodes", "episodes_deleted", "delete"},
      {"media_files", "media_files_inserted", "insert"},
      {"media_files", "media_files_updated",
       "update of kind, movie_id, show_id, episode_id, retired_at, created_at"},
      {"media_files", "media_files_deleted", "delete"},
  };
  for (const auto& t : triggers) {
    std::string records;
    // An insert trigger has no old row and a delete trigger no new one, so naming the missing
    // image would be an error. An update matches neither test and records both: a file moved from
    // film 3 to film 8 names 3, which loses it, and 8, which gains it.
    if (!t.event.starts_with("insert")) records += SQLiteRecords(t.table, "old");
    if (!t.event.starts_with("delete")) records += SQLiteRecords(t.table, "new");
    // The drop comes first because step 86 has already taken the name, and create trigger fails on
    // a name in use.
    out += fmt::format("drop trigger if exists {0};\ncreate trigger {0} after {1} on {2} begin\n",
                       t.name, t.event, t.table);
    // The counter must move before the titles are recorded, since the records read their number
    // from it. In the other order a change would be filed under the number a list already holds,
    // and that list would not look for it. Pruning also reads the moved number.
    out += bump + records + prune + "end;\n";
  }
  return out;
}

// Each transaction's changes are named under the number it moved the counter to; the counter's
// row lock, held from the first change to the commit, keeps that number its own.
std::string PostgresTitleChangesUp() {
  // The function is replaced in place, so the triggers of step 86 call the new body without being
  // made again. The first change a transaction commits finds another tx in the counter's row,
  // moves it, say from 41 to 42, and prunes. Its later changes find their own tx, update no row
  // and read 42 back, so all of them share that number. The text goes through fmt::format for the
  // one number it takes, so a literal brace added to the SQL would have to be doubled.
  return fmt::format(R"sql(
create table catalogue_title_changes (
  generation bigint not null,
  kind text not null,
  title_id text not null,
  primary key (generation, kind, title_id)
);

create or replace function catalogue_changed() returns trigger language plpgsql as $$
declare
  g bigint;
begin
  update catalogue_changes set generation = generation + 1, tx = txid_current()
    where id = 1 and tx is distinct from txid_current() returning generation into g;
  if found then
    delete from catalogue_title_changes where generation <= g - {0};
  else
    select generation into g from catalogue_changes where id = 1;
  end if;
  if tg_level = 'STATEMENT' then
    -- A table emptied at once: every list reads the catalogue again.
    insert into catalogue_title_changes values (g, 'all', '') on conflict do nothing;
    return null;
  end if;
  if tg_table_name = 'movies' then
    if tg_op <> 'INSERT' then
      insert into catalogue_title_changes values (g, 'movie', old.id::text) on conflict do nothing;
    end if;
    if tg_op <> 'DELETE' then
      insert into catalogue_title_changes values (g, 'movie', new.id::text) on conflict do nothing;
    end if;
  elsif tg_table_name = 'shows' then
    if tg_op <> 'INSERT' then
      insert into catalogue_title_changes values (g, 'show', old.id::text) on conflict do nothing;
    end if;
    if tg_op <> 'DELETE' then
      insert into catalogue_title_changes values (g, 'show', new.id::text) on conflict do nothing;
    end if;
  elsif tg_table_name = 'episodes' then
    if tg_op <> 'INSERT' then
      insert into catalogue_title_changes values (g, 'show', old.show_id::text)
        on conflict do nothing;
      insert into catalogue_title_changes select g, 'show', f.show_id::text from media_files f
        where f.episode_id = old.id and f.retired_at is null and f.show_id is not null
        on conflict do nothing;
    end if;
    if tg_op <> 'DELETE' then
      insert into catalogue_title_changes values (g, 'show', new.show_id::text)
        on conflict do nothing;
      insert into catalogue_title_changes select g, 'show', f.show_id::text from media_files f
        where f.episode_id = new.id and f.retired_at is null and f.show_id is not null
        on conflict do nothing;
    end if;
  else
    if tg_op <> 'INSERT' then
      insert into catalogue_title_changes
        select g, v.kind, v.id::text from (values ('movie', old.movie_id), ('show', old.show_id),
          ('show', (select e.show_id from episodes e where e.id = old.episode_id))) v(kind, id)
        where v.id is not null on conflict do nothing;
    end if;
    if tg_op <> 'DELETE' then
      insert into catalogue_title_changes
        select g, v.kind, v.id::text from (values ('movie', new.movie_id), ('show', new.show_id),
          ('show', (select e.show_id from episodes e where e.id = new.episode_id))) v(kind, id)
        where v.id is not null on conflict do nothing;
    end if;
  end if;
  return null;
end
$$;
)sql",
                     kTitleChangesKept);
}

// The function gets back its body from step 86 instead of being dropped, because that step's
// triggers stay in place and still call it. It is put back before the table goes: with the longer
// body left behind, a change to the catalogue would fail at commit on the missing table.
const char* const kPostgresTitleChangesDown = R"sql(
create or replace function catalogue_changed() returns trigger language plpgsql as $$
begin
  update catalogue_changes set generation = generation + 1, tx = txid_current()
    where id = 1 and tx is distinct from txid_current();
  return null;
end
$$;
drop table if exists catalogue_title_changes;
)sql";

}  // namespace kavrin::store::internal

namespace kavrin::store::internal {

// The live films and series (those with a live file) counted by kind, series source, genres,
// year and certification, what the lists' facets and totals and Home's genre chips read: a
// table of groups kept by the same transactions that change the titles and their files. Each
// title counted has a member row with its number of live files (moved by each file row's change,
// from the row as it was and as it is) and the group it is counted in; a title joins a group
// when it has a live file and leaves it when it has none, and moves when its row changes.
// PostgreSQL counts at commit, so a transaction holds the rows of its groups only while it
// commits.
const char* const kPostgresTitleGroupsUp = R"sql(
create table title_groups (
  kind text not null,
  source text not null,
  genres text[] not null,
  year integer,
  certification text,
  titles bigint not null
);
create unique index title_groups_key_idx on title_groups (kind, source, genres,
  coalesce(year, -2147483648), coalesce(certification, ''), (certification is null));
create table title_group_members (
  kind text not null,
  title_id uuid not null,
  files bigint not null,
  counted boolean not null,
  source text not null,
  genres text[] not null,
  year integer,
  certification text,
  primary key (kind, title_id)
);

create function title_group_move(k text, t uuid, d integer) returns void language plpgsql as $$
declare
  m title_group_members%rowtype;
  w_source text; w_genres text[]; w_year integer; w_cert text;
  live boolean;
begin
  if t is null then
    return;
  end if;
  if d = 0 then
    select * into m from title_group_members where kind = k and title_id = t for update;
    if not found then
      return;
    end if;
  else
    insert into title_group_members as x (kind, title_id, files, counted, source, genres)
      values (k, t, d, false, '', '{}')
      on conflict (kind, title_id) do update set files = x.files + d
      returning * into m;
  end if;
  if k = 'movie' then
    select '', genres, year, certification into w_source, w_genres, w_year, w_cert
      from movies where id = t;
  else
    select source, genres, year, certification into w_source, w_genres, w_year, w_cert
      from shows where id = t;
  end if;
  live := found and m.files > 0;
  if live and m.counted and m.source = w_source and m.genres = w_genres and
      m.year is not distinct from w_year and m.certification is not distinct from w_cert then
    return;
  end if;
  if m.counted then
    update title_groups set titles = titles - 1 where kind = k and source = m.source and
      genres = m.genres and coalesce(year, -2147483648) = coalesce(m.year, -2147483648) and
      coalesce(certification, '') = coalesce(m.certification, '') and
      (certification is null) = (m.certification is null);
    delete from title_groups where kind = k and source = m.source and genres = m.genres and
      coalesce(year, -2147483648) = coalesce(m.year, -2147483648) and
      coalesce(certification, '') = coalesce(m.certification, '') and
      (certification is null) = (m.certification is null) and titles <= 0;
  end if;
  if live then
    insert into title_groups as g values (k, w_source, w_genres, w_year, w_cert, 1)
      on conflict (kind, source, genres, coalesce(year, -2147483648), coalesce(certification, ''),
        (certification is null)) do update set titles = g.titles + 1;
    update title_group_members set counted = true, source = w_source, genres = w_genres,
      year = w_year, certification = w_cert where kind = k and title_id = t;
  elsif m.files > 0 then
    update title_group_members set counted = false where kind = k and title_id = t;
  else
    delete from title_group_members where kind = k and title_id = t;
  end if;
end
$$;

create function title_groups_recount() returns void language plpgsql as $$
begin
  delete from title_group_members;
  delete from title_groups;
  insert into title_group_members
    select 'movie', m.id, count(*), true, '', m.genres, m.year, m.certification
      from movies m join media_files f on f.movie_id = m.id and f.kind = 'movie' and
      f.retired_at is null group by m.id;
  insert into title_group_members
    select 'show', s.id, count(*), true, s.source, s.genres, s.year, s.certification
      from shows s join media_files f on f.show_id = s.id and f.kind = 'episode' and
      f.retired_at is null group by s.id;
  insert into title_groups
    select kind, source, genres, year, certification, count(*) from title_group_members
      group by kind, source, genres, year, certification;
end
$$;

create function title_groups_changed() returns trigger language plpgsql as $$
begin
  if tg_level = 'STATEMENT' then
    perform title_groups_recount();
  elsif tg_table_name = 'movies' then
    perform title_group_move('movie', old.id, 0);
  elsif tg_table_name = 'shows' then
    perform title_group_move('show', old.id, 0);
  else
    if tg_op <> 'INSERT' and old.retired_at is null then
      if old.kind = 'movie' then
        perform title_group_move('movie', old.movie_id, -1);
      elsif old.kind = 'episode' then
        perform title_group_move('show', old.show_id, -1);
      end if;
    end if;
    if tg_op <> 'DELETE' and new.retired_at is null then
      if new.kind = 'movie' then
        perform title_group_move('movie', new.movie_id, 1);
      elsif new.kind = 'episode' then
        perform title_group_move('show', new.show_id, 1);
      end if;
    end if;
  end if;
  return null;
end
$$;

create constraint trigger movies_grouped
  after delete or update of genres, year, certification on movies
  deferrable initially deferred for each row execute function title_groups_changed();
create constraint trigger shows_grouped
  after delete or update of source, genres, year, certification on shows
  deferrable initially deferred for each row execute function title_groups_changed();
create constraint trigger media_files_grouped
  after insert or delete or update of kind, movie_id, show_id, retired_at on media_files
  deferrable initially deferred for each row execute function title_groups_changed();
create trigger movies_regrouped after truncate on movies
  for each statement execute function title_groups_changed();
create trigger shows_regrouped after truncate on shows
  for each statement execute function title_groups_changed();
create trigger media_files_regrouped after truncate on media_files
  for each statement execute function title_groups_changed();

select title_groups_recount();
)sql";

// The triggers go before title_groups_changed, which they depend on. title_group_move is named
// with its argument types, which are part of a function's identity in PostgreSQL. Dropping the
// tables loses nothing that cannot be had again, since title_groups_recount builds both from the
// films, series and files when the step is applied.
const char* const kPostgresTitleGroupsDown = R"sql(
drop trigger if exists movies_grouped on movies;
drop trigger if exists shows_grouped on shows;
drop trigger if exists media_files_grouped on media_files;
drop trigger if exists movies_regrouped on movies;
drop trigger if exists shows_regrouped on shows;
drop trigger if exists media_files_regrouped on media_files;
drop function if exists title_groups_changed();
drop function if exists title_groups_recount();
drop function if exists title_group_move(text, uuid, integer);
drop table if exists title_group_members;
drop table if exists title_groups;
)sql";

namespace {

// The statements of an SQLite trigger that move the live files of the title of kind k ("movie"
// or "show") whose id is t (a row expression of the trigger, possibly null) by d, and then count
// the title in the group its row names, or in none.
std::string SQLiteGroupMove(std::string_view k, std::string_view t, int d) {
  // An SQLite trigger body has no variables and no branches, so what title_group_move on
  // PostgreSQL keeps in variables is written out here as subqueries, repeated in each statement
  // that needs them. Each statement sees what the ones before it wrote, and for that reason their
  // order matters.
  std::string out;
  // Zero is passed when the title's own row changed or went: its number of files stays and just
  // its group is looked at again. A title without a member row has no live file counted, and then
  // the statements below find nothing to change.
  if (d != 0) {
    // The member row is made with zero files if it is missing, and the update then adds d in
    // either case, so a film's first file takes it from 0 to 1. The doubled braces come out as {},
    // the empty array, which fills a column that may not be null. The new row is not counted yet,
    // so its placeholder source and genres are not taken for a group it must leave. With a null id
    // the insert is skipped and the update matches no row.
    out += fmt::format(
        "  insert into title_group_members (kind, title_id, files, counted, source, genres) "
        "select '{0}', {1}, 0, 0, '', '{{}}' where {1} is not null and not exists (select 1 from "
        "title_group_members where kind = '{0}' and title_id = {1});\n"
        "  update title_group_members set files = files + {2} where kind = '{0}' and title_id = "
        "{1};\n",
        k, t, d);
  }
  // The group the title belongs in now: none without a live file or a row of its own.
  const std::string now =
      k == "movie"
          ? fmt::format(
                "select '' as source, m.genres, m.year, m.certification from movies m, "
                "title_group_members x where m.id = {0} and x.kind = 'movie' and x.title_id = "
                "{0} and x.files > 0",
                t)
          : fmt::format(
                "select s.source, s.genres, s.year, s.certification from shows s, "
                "title_group_members x where s.id = {0} and x.kind = 'show' and x.title_id = {0} "
                "and x.files > 0",
                t);
  // The primary key makes this at most one row. For a null id the comparison is never true, so the
  // group lookups built on it yield null, and a rowid compared with null matches nothing.
  const std::string member = fmt::format("h.kind = '{}' and h.title_id = {}", k, t);
  // True when the key stored in the member row is not the one the title has now, and also when it
  // has none because its row or its last live file is gone. Year and certification may be null and
  // are compared with "is", since with "=" a film without a year would look changed every time.
  // Genres are compared as whole values, so the same genres in another order make another group.
  const std::string stale = fmt::format(
      "not exists (select 1 from ({}) w where w.source = h.source and w.genres = h.genres and "
      "w.year is h.year and w.certification is h.certification)",
      now);
  // The group is found by the key stored in the member row, not by the title's row, which already
  // holds the new values when an after trigger runs.
  const std::string group_of_h =
      "g.kind = h.kind and g.source = h.source and g.genres = h.genres and g.year is h.year and "
      "g.certification is h.certification";
  // The rowid of the group to leave, or null when the title is not counted or is still in the
  // right place. Two statements look it up, the one that lowers the count and the one that deletes
  // an emptied group, so the counted flag must stay set until both have run.
  const std::string old_group = fmt::format(
      "(select g.rowid from title_group_members h, title_groups g where {} and h.counted and {} "
      "and {})",
      member, group_of_h, stale);
  // The rowid of the group to join, found by the key of the title's present row because the member
  // row does not hold that key yet. It is null while the title is still marked as counted, so a
  // title whose group did not change is not added a second time.
  const std::string new_group = fmt::format(
      "(select g.rowid from title_group_members h, ({}) w, title_groups g where {} and not "
      "h.counted and g.kind = '{}' and g.source = w.source and g.genres = w.genres and g.year is "
      "w.year and g.certification is w.certification)",
      now, member, k);
  // The counted flag carries the move from one half to the other. When a film's year goes from
  // 1999 to 2000, the 1999 group drops from 5 to 4, the film is marked uncounted, a 2000 group is
  // made with 0 titles if there is none and raised by one, and the member row takes the new key
  // and is counted again. The exists test on that last update matters: without a present group the
  // row of values would be null, and most of these columns refuse null.
  out += fmt::format(
      // Out of the group it no longer belongs in.
      "  update title_groups set titles = titles - 1 where rowid = {0};\n"
      "  delete from title_groups where titles <= 0 and rowid = {0};\n"
      "  update title_group_members set counted = 0 where kind = '{2}' and title_id = {3} and "
      "counted and not exists (select 1 from ({4}) w where w.source = title_group_members.source "
      "and w.genres = title_group_members.genres and w.year is title_group_members.year and "
      "w.certification is title_group_members.certification);\n"
      // Into the one it belongs in.
      "  insert into title_groups (kind, source, genres, year, certification, titles) select "
      "'{2}', w.source, w.genres, w.year, w.certification, 0 from ({4}) w, title_group_members "
      "h where {5} and not h.counted and not exists (select 1 from title_groups g where g.kind = "
      "'{2}' and g.source = w.source and g.genres = w.genres and g.year is w.year and "
      "g.certification is w.certification);\n"
      "  update title_groups set titles = titles + 1 where rowid = {1};\n"
      "  update title_group_members set (counted, source, genres, year, certification) = (select "
      "1, w.source, w.genres, w.year, w.certification from ({4}) w) where kind = '{2}' and "
      "title_id = {3} and not counted and exists ({4});\n"
      "  delete from title_group_members where kind = '{2}' and title_id = {3} and files <= 0 "
      "and not counted;\n",
      old_group, new_group, k, t, now, member);
  // After these statements a member row is counted under its title's present key, or is uncounted
  // but still has files because the title's row is gone, or has been deleted along with its last
  // file.
  return out;
}

// A file row's change as its live files: the row as it was (old) leaves, as it is (new) comes.
std::string SQLiteFileMove(std::string_view row, int d) {
  // The conditions sit inside the id expression, a select without a from that gives the id or
  // null. One trigger can so serve films and episodes alike: a live episode file passes null for
  // the film and its show_id for the series, and a retired file or one of another kind passes null
  // for both.
  const std::string r(row);
  // The finished SQL is passed as arguments and not as the format string, because it contains {}
  // for the empty array, which would be read as a placeholder.
  return fmt::format("{}{}",
                     SQLiteGroupMove("movie",
                                     "(select " + r + ".movie_id where " + r +
                                         ".kind = 'movie' and " + r + ".retired_at is null)",
                                     d),
                     SQLiteGroupMove("show",
                                     "(select " + r + ".show_id where " + r +
                                         ".kind = 'episode' and " + r + ".retired_at is null)",
                                     d));
}

}  // namespace

// The tables are filled from the rows already there before any trigger exists, and from then on
// the triggers adjust the counts. Unlike the PostgreSQL step, which counts at commit, each changed
// row is counted as soon as it is written.
std::string SQLiteTitleGroupsUp() {
  // The joins keep titles with a live file, so each row copied in has at least one and starts as
  // counted. SQLite's unique index lets rows with a null in the key repeat, so for groups without
  // a year or certification it is the not exists test in SQLiteGroupMove that keeps them single.
  // The line breaks matter as well: the pattern at the end finds the genres column by the newline
  // and blanks before it.
  std::string out =
      "create table title_groups (\n"
      "  kind TEXT not null,\n"
      "  source TEXT not null,\n"
      "  genres TEXT not null,\n"
      "  year INTEGER,\n"
      "  certification TEXT,\n"
      "  titles INTEGER not null\n"
      ");\n"
      "create unique index title_groups_key_idx on title_groups (kind, source, genres, year, "
      "certification);\n"
      "create table title_group_members (\n"
      "  kind TEXT not null,\n"
      "  title_id TEXT not null,\n"
      "  files INTEGER not null,\n"
      "  counted BOOLEAN not null,\n"
      "  source TEXT not null,\n"
      "  genres TEXT not null,\n"
      "  year INTEGER,\n"
      "  certification TEXT,\n"
      "  primary key (kind, title_id)\n"
      ");\n"
      "insert into title_group_members select 'movie', m.id, count(*), 1, '', m.genres, m.year, "
      "m.certification from movies m join media_files f on f.movie_id = m.id and f.kind = "
      "'movie' and f.retired_at is null group by m.id;\n"
      "insert into title_group_members select 'show', s.id, count(*), 1, s.source, s.genres, "
      "s.year, s.certification from shows s join media_files f on f.show_id = s.id and f.kind = "
      "'episode' and f.retired_at is null group by s.id;\n"
      "insert into title_groups select kind, source, genres, year, certification, count(*) from "
      "title_group_members group by kind, source, genres, year, certification;\n";
  // The body is an owned string because it is assembled at run time, while the other members view
  // literals.
  struct Trigger {
    std::string_view name;
    std::string_view event;
    std::string_view table;
    std::string body;
  };
  // Inserting a film or series needs no trigger, since it is the arrival of a live file that makes
  // the member row. An updated file first leaves as it was and then comes as it is. Retiring one
  // thus takes 1 away and adds nothing, and moving it between films changes both. When a film's
  // single file is updated but stays with it, the film leaves its group and joins it again, with
  // the same counts in the end.
  const Trigger triggers[] = {
      {"movies_grouped", "update of genres, year, certification", "movies",
       SQLiteGroupMove("movie", "new.id", 0)},
      {"movies_ungrouped", "delete", "movies", SQLiteGroupMove("movie", "old.id", 0)},
      {"shows_grouped", "update of source, genres, year, certification", "shows",
       SQLiteGroupMove("show", "new.id", 0)},
      {"shows_ungrouped", "delete", "shows", SQLiteGroupMove("show", "old.id", 0)},
      {"media_files_grouped", "insert", "media_files", SQLiteFileMove("new", 1)},
      {"media_files_regrouped", "update of kind, movie_id, show_id, retired_at", "media_files",
       SQLiteFileMove("old", -1) + SQLiteFileMove("new", 1)},
      {"media_files_ungrouped", "delete", "media_files", SQLiteFileMove("old", -1)},
  };
  for (const Trigger& t : triggers) {
    // The body goes in as an argument for the same reason as in SQLiteFileMove: its braces must
    // not be parsed again.
    out += fmt::format("create trigger {} after {} on {} begin\n{}end;\n", t.name, t.event, t.table,
                       t.body);
  }
  // The genres as an array column, as the catalogue's other array columns.
  out +=
      "pragma writable_schema = on;\n"
      "update sqlite_schema set sql = regexp_replace(sql, '(\\n[ \\t]+genres[ \\t]+)TEXT\\b', "
      "'\\1text[]') where type = 'table' and name in ('title_groups', 'title_group_members');\n"
      "pragma writable_schema = reset;\n"
      "create table column_types_changed (x);\n"
      "drop table column_types_changed;\n";
  // SQLite has no regexp_replace of its own, so the connection that runs this step must have one
  // registered. The type text[] still contains TEXT, so the column keeps its text affinity and the
  // values already stored stay as they are. The table made and dropped at the end leaves behind
  // just a higher schema version, which makes connections that had read the old schema read it
  // again.
  return out;
}

}  // namespace kavrin::store::internal
