// The catalogue change counter: one row whose generation moves on with every committed change of
// what the film and series lists show (titles, episodes, and which files are live), so a list
// can keep what it read while the number stays the same.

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
