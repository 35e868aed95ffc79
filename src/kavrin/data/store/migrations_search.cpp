// The title index of the search box: each engine's own index for "the title contains this text",
// filled for the catalogue already there and kept current by the database on every write.
//
// SQLite: a trigram full-text table over the titles folded as ILIKE folds them (the registered
// lower()), so a match of its phrase is exactly a superset of the ILIKE matches; the search still
// applies ILIKE to what it finds. Each film, series and episode has a key row with an integer
// key, which stays the same through VACUUM (a table's own rowid need not).
//
// PostgreSQL: trigram GIN indexes, which serve ILIKE '%...%' as it stands; written through at
// once (a pending list of titles not yet merged would be read whole by every search). They need
// pg_trgm, created in the public schema where it can be (a schema of its own would take the
// extension, and every index that uses it, with it when dropped); where the extension cannot be
// created at all (no right to), the search reads every title as before.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kavrin/data/store/migrations.h"

namespace kavrin::store::internal {

namespace {

// The triggers that keep one kind's rows of the index current.
std::string SQLiteTitleTriggers(std::string_view table, std::string_view kind, bool original) {
  const std::string orig_new = original ? "lower(new.original_title)" : "null";
  const std::string columns = original ? "id, title, original_title" : "id, title";
  return fmt::format(
      "create trigger {0}_title_search_insert after insert on {0} begin\n"
      "  insert into title_search_keys (kind, ref) values ('{1}', new.id);\n"
      "  insert into title_search (rowid, title, original_title) values ((select n from "
      "title_search_keys where kind = '{1}' and ref = new.id), lower(new.title), {2});\n"
      "end;\n"
      "create trigger {0}_title_search_update after update of {3} on {0} begin\n"
      "  update title_search_keys set ref = new.id where kind = '{1}' and ref = old.id;\n"
      "  update title_search set title = lower(new.title), original_title = {2} where rowid = "
      "(select n from title_search_keys where kind = '{1}' and ref = new.id);\n"
      "end;\n"
      "create trigger {0}_title_search_delete after delete on {0} begin\n"
      "  delete from title_search where rowid = (select n from title_search_keys where kind = "
      "'{1}' and ref = old.id);\n"
      "  delete from title_search_keys where kind = '{1}' and ref = old.id;\n"
      "end;\n",
      table, kind, orig_new, columns);
}

}  // namespace

std::string SQLiteTitleSearchUp() {
  std::string sql =
      "create table title_search_keys (\n"
      "  n INTEGER primary key,\n"
      "  kind TEXT not null,\n"
      "  ref TEXT not null,\n"
      "  unique (kind, ref)\n"
      ");\n"
      "create virtual table title_search using fts5(title, original_title, tokenize = "
      "'trigram case_sensitive 1');\n"
      "insert into title_search_keys (kind, ref) select 'movie', id from movies;\n"
      "insert into title_search_keys (kind, ref) select 'show', id from shows;\n"
      "insert into title_search_keys (kind, ref) select 'episode', id from episodes;\n"
      "insert into title_search (rowid, title, original_title) select k.n, lower(m.title), "
      "lower(m.original_title) from title_search_keys k join movies m on k.kind = 'movie' and "
      "m.id = k.ref;\n"
      "insert into title_search (rowid, title, original_title) select k.n, lower(s.title), "
      "lower(s.original_title) from title_search_keys k join shows s on k.kind = 'show' and "
      "s.id = k.ref;\n"
      "insert into title_search (rowid, title, original_title) select k.n, lower(e.title), null "
      "from title_search_keys k join episodes e on k.kind = 'episode' and e.id = k.ref;\n";
  sql += SQLiteTitleTriggers("movies", "movie", true);
  sql += SQLiteTitleTriggers("shows", "show", true);
  sql += SQLiteTitleTriggers("episodes", "episode", false);
  return sql;
}

// The names of the people credited, each once, in a trigram full-text table over the name keys
// folded as ILIKE folds them, as the titles are (PostgreSQL's trigram index of the name keys
// came with the titles' indexes). A name's key row goes when the last credit naming it does.
const char* const kSQLitePeopleSearchUp = R"sql(
create table people_search_keys (
  n INTEGER primary key,
  name_key TEXT not null unique
);
create virtual table people_search using fts5(name_key, tokenize = 'trigram case_sensitive 1');
create trigger people_search_keys_insert after insert on people_search_keys begin
  insert into people_search (rowid, name_key) values (new.n, lower(new.name_key));
end;
create trigger people_search_keys_delete after delete on people_search_keys begin
  delete from people_search where rowid = old.n;
end;
insert into people_search_keys (name_key) select distinct name_key from people_credits;
create trigger people_credits_search_insert after insert on people_credits begin
  insert into people_search_keys (name_key) select new.name_key where not exists (select 1 from
    people_search_keys where name_key = new.name_key);
end;
create trigger people_credits_search_update after update of name_key on people_credits begin
  insert into people_search_keys (name_key) select new.name_key where not exists (select 1 from
    people_search_keys where name_key = new.name_key);
  delete from people_search_keys where name_key = old.name_key and not exists (select 1 from
    people_credits where name_key = old.name_key);
end;
create trigger people_credits_search_delete after delete on people_credits begin
  delete from people_search_keys where name_key = old.name_key and not exists (select 1 from
    people_credits where name_key = old.name_key);
end;
)sql";

const char* const kPostgresTitleSearchUp = R"sql(
do $$
begin
  create extension if not exists pg_trgm schema public;
exception when others then
  begin
    create extension if not exists pg_trgm;
  exception when others then
    raise notice 'title search reads every title: %', sqlerrm;
  end;
end
$$;
do $$
declare
  ns text;
begin
  select n.nspname into ns from pg_extension x join pg_namespace n on n.oid = x.extnamespace
    where x.extname = 'pg_trgm';
  if ns is null then
    return;
  end if;
  execute format('create index title_search_movies_title_idx on movies using gin (title %I.gin_trgm_ops) with (fastupdate = off)', ns);
  execute format('create index title_search_movies_original_idx on movies using gin (original_title %I.gin_trgm_ops) with (fastupdate = off)', ns);
  execute format('create index title_search_shows_title_idx on shows using gin (title %I.gin_trgm_ops) with (fastupdate = off)', ns);
  execute format('create index title_search_shows_original_idx on shows using gin (original_title %I.gin_trgm_ops) with (fastupdate = off)', ns);
  execute format('create index title_search_episodes_title_idx on episodes using gin (title %I.gin_trgm_ops) with (fastupdate = off)', ns);
  execute format('create index title_search_people_idx on people_credits using gin (name_key %I.gin_trgm_ops) with (fastupdate = off)', ns);
end
$$;
)sql";

const char* const kPostgresTitleSearchDown = R"sql(
drop index if exists title_search_movies_title_idx;
drop index if exists title_search_movies_original_idx;
drop index if exists title_search_shows_title_idx;
drop index if exists title_search_shows_original_idx;
drop index if exists title_search_episodes_title_idx;
drop index if exists title_search_people_idx;
)sql";

// A counter of its own for what an episode's card shows (the catalogue's counter leaves an
// episode's own texts out, as no list shows them), moved once per committed change, as the
// catalogue's is.
const char* const kPostgresEpisodeCardChangesUp = R"sql(
create table episode_card_changes (
  id integer primary key check (id = 1),
  generation bigint not null default 0,
  tx bigint
);
insert into episode_card_changes (id) values (1);

create function episode_card_changed() returns trigger language plpgsql as $$
begin
  update episode_card_changes set generation = generation + 1, tx = txid_current()
    where id = 1 and tx is distinct from txid_current();
  return null;
end
$$;

create constraint trigger episodes_card_changed
  after update of season_id, tmdb_id, season_number, episode_number, title, overview, air_date,
    still_path, runtime_min, vote_average, source_key on episodes
  deferrable initially deferred for each row execute function episode_card_changed();
)sql";

const char* const kPostgresEpisodeCardChangesDown = R"sql(
drop trigger if exists episodes_card_changed on episodes;
drop function if exists episode_card_changed();
drop table if exists episode_card_changes;
)sql";

const char* const kSQLiteEpisodeCardChangesUp = R"sql(
create table episode_card_changes (
  id INTEGER primary key check (id = 1),
  generation INTEGER not null default 0,
  tx INTEGER
);
insert into episode_card_changes (id) values (1);

create trigger episodes_card_changed
  after update of season_id, tmdb_id, season_number, episode_number, title, overview, air_date,
    still_path, runtime_min, vote_average, source_key on episodes begin
  update episode_card_changes set generation = generation + 1 where id = 1; end;
)sql";

}  // namespace kavrin::store::internal
