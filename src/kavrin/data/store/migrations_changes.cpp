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
  std::string r(row);
  if (table == "movies") return SQLiteRecord("movie", r + ".id");
  if (table == "shows") return SQLiteRecord("show", r + ".id");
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
  return SQLiteRecord("movie", r + ".movie_id") + SQLiteRecord("show", r + ".show_id") +
         SQLiteRecord("show",
                      "(select e.show_id from episodes e where e.id = " + r + ".episode_id)");
}

}  // namespace

// The films and series each change names, kept for the last kTitleChangesKept numbers of the
// counter, so that a kept list reads again only the titles that changed.
std::string SQLiteTitleChangesUp() {
  std::string out =
      "create table catalogue_title_changes (\n"
      "  generation INTEGER not null,\n"
      "  kind TEXT not null,\n"
      "  title_id TEXT not null,\n"
      "  primary key (generation, kind, title_id)\n"
      ");\n";
  const std::string prune = fmt::format(
      "  delete from catalogue_title_changes where generation <= (select generation from "
      "catalogue_changes where id = 1) - {};\n",
      kTitleChangesKept);
  const std::string bump =
      "  update catalogue_changes set generation = generation + 1 where id = 1;\n";
  struct Trigger {
    std::string_view table;
    std::string_view name;
    std::string_view event;
  };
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
    if (!t.event.starts_with("insert")) records += SQLiteRecords(t.table, "old");
    if (!t.event.starts_with("delete")) records += SQLiteRecords(t.table, "new");
    out += fmt::format("drop trigger if exists {0};\ncreate trigger {0} after {1} on {2} begin\n",
                       t.name, t.event, t.table);
    out += bump + records + prune + "end;\n";
  }
  return out;
}

// Each transaction's changes are named under the number it moved the counter to; the counter's
// row lock, held from the first change to the commit, keeps that number its own.
std::string PostgresTitleChangesUp() {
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
