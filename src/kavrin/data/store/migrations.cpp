#include "kavrin/data/store/migrations.h"

#include <fmt/format.h>

#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {

const db::MigrationSets& Migrations() {
  RegisterRewrites();
  static const db::MigrationSets kSets = [] {
    db::MigrationSets s;
    s.postgres.push_back(
        {kSchemaVersion, "catalogue", internal::kPostgresSchemaUp, internal::kPostgresSchemaDown});
    s.sqlite.push_back({kSchemaVersion, "catalogue", internal::kSQLiteSchemaUp, ""});
    // The live film files of each film, oldest first, and the live episode files of each series:
    // the lists' one probe per title for "has a live file" and a film's "added".
    for (auto* set : {&s.postgres, &s.sqlite}) {
      set->push_back({71, "list indexes",
                      "create index media_files_live_movie_idx on media_files (movie_id, "
                      "created_at) where retired_at is null and kind = 'movie';\ncreate index "
                      "media_files_live_episode_idx on media_files (show_id) where retired_at is "
                      "null and kind = 'episode';",
                      "drop index if exists media_files_live_episode_idx;\ndrop index if exists "
                      "media_files_live_movie_idx;"});
    }
    // Each work list reads its page from an index of just the rows it holds, in its order.
    const char* queues_up =
        "create index media_files_probe_queue_idx on media_files (created_at) where retired_at "
        "is null and probe is null and salverin_file_id is null;\n"
        "create index media_files_keyframes_queue_idx on media_files (created_at) where "
        "retired_at is null and probe is not null and keyframes is null;\n"
        "create index media_files_match_queue_idx on media_files ((kind = 'extra'), created_at) "
        "where retired_at is null and match_status = 'pending';\n";
    const char* queues_down =
        "drop index if exists media_files_probe_queue_idx;\n"
        "drop index if exists media_files_keyframes_queue_idx;\n"
        "drop index if exists media_files_match_queue_idx;\n";
    s.postgres.push_back({72, "work queue indexes", queues_up, queues_down});
    s.sqlite.push_back({72, "work queue indexes", queues_up, ""});
    // PostgreSQL's columns have had their types from the start.
    s.sqlite.push_back({73, "json and array column types", internal::SQLiteColumnTypesUp(), ""});
    // Local films are filed under negative keys from a 63-bit hash of their source keys.
    // SQLite's integers are 64 bits wide already.
    s.postgres.push_back({74, "wide film keys",
                          "alter table movies alter column tmdb_id type bigint;",
                          "alter table movies alter column tmdb_id type integer;"});
    // The episodes of one season: a series' page asks which of its seasons have a live file,
    // which without this index read every episode of the catalogue once per season.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      set->push_back({75, "episodes by season",
                      "create index episodes_season_idx on episodes (season_id);",
                      "drop index if exists episodes_season_idx;"});
    }
    // A counter every change of what the film and series lists show moves on, so the lists can
    // keep what they read until it moves.
    s.postgres.push_back({86, "catalogue changes", internal::kPostgresCatalogueChangesUp,
                          internal::kPostgresCatalogueChangesDown});
    s.sqlite.push_back({86, "catalogue changes", internal::kSQLiteCatalogueChangesUp, ""});
    // Which films and series each change of the counter names, so a kept list reads again only
    // those.
    s.postgres.push_back({88, "catalogue title changes", internal::PostgresTitleChangesUp(),
                          internal::kPostgresTitleChangesDown});
    s.sqlite.push_back({88, "catalogue title changes", internal::SQLiteTitleChangesUp(), ""});
    // Every refresh token a device rotated away, not only the last one: any of them sent again
    // after the grace revokes the device.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      bool pg = set == &s.postgres;
      set->push_back(
          {89, "retired refresh tokens",
           fmt::format("create table device_refresh_retired (\n"
                       "  hash text primary key,\n"
                       "  device_id {} not null references devices (id) on delete cascade,\n"
                       "  retired_at {} not null\n"
                       ");\n"
                       "create index device_refresh_retired_device_idx on "
                       "device_refresh_retired (device_id);\n"
                       "insert into device_refresh_retired (hash, device_id, retired_at) "
                       "select prev_refresh_hash, id, rotated_at from devices "
                       "where prev_refresh_hash is not null and rotated_at is not null;\n",
                       pg ? "uuid" : "TEXT", pg ? "timestamptz" : "TIMESTAMP"),
           pg ? "drop table if exists device_refresh_retired;" : ""});
    }
    // The cast and crew the files beside the media name, by title, and who is named where.
    s.postgres.push_back({90, "people credits",
                          "create table people_credits (\n"
                          "  movie_id uuid references movies (id) on delete cascade,\n"
                          "  show_id uuid references shows (id) on delete cascade,\n"
                          "  position integer not null,\n"
                          "  name text not null,\n"
                          "  name_key text not null,\n"
                          "  department text not null,\n"
                          "  role text\n"
                          ");\n"
                          "create index people_credits_movie_idx on people_credits (movie_id);\n"
                          "create index people_credits_show_idx on people_credits (show_id);\n"
                          "create index people_credits_name_idx on people_credits (name_key);",
                          "drop table if exists people_credits;"});
    s.sqlite.push_back({90, "people credits",
                        "create table people_credits (\n"
                        "  movie_id TEXT references movies (id) on delete cascade,\n"
                        "  show_id TEXT references shows (id) on delete cascade,\n"
                        "  position INTEGER not null,\n"
                        "  name TEXT not null,\n"
                        "  name_key TEXT not null,\n"
                        "  department TEXT not null,\n"
                        "  role TEXT\n"
                        ");\n"
                        "create index people_credits_movie_idx on people_credits (movie_id);\n"
                        "create index people_credits_show_idx on people_credits (show_id);\n"
                        "create index people_credits_name_idx on people_credits (name_key);",
                        ""});
    // A series rule's own choices: which recording gets a tuner first, how many finished
    // episodes it keeps and its padding (null uses the recorder's settings).
    for (auto* set : {&s.postgres, &s.sqlite}) {
      bool pg = set == &s.postgres;
      set->push_back(
          {91, "recording rule choices",
           "alter table recording_rules add column priority integer not null default 0;\n"
           "alter table recording_rules add column keep_episodes integer not null "
           "default 0;\n"
           "alter table recording_rules add column start_early_minutes integer;\n"
           "alter table recording_rules add column end_late_minutes integer;\n",
           pg ? "alter table recording_rules drop column if exists priority, drop column "
                "if exists keep_episodes, drop column if exists start_early_minutes, "
                "drop column if exists end_late_minutes;"
              : ""});
    }
    // The search box's index of titles: which films, series and episodes contain a text.
    s.postgres.push_back(
        {92, "title search", internal::kPostgresTitleSearchUp, internal::kPostgresTitleSearchDown});
    s.sqlite.push_back({92, "title search", internal::SQLiteTitleSearchUp(), ""});
    // A counter that moves with every change of what an episode's card shows.
    s.postgres.push_back({93, "episode card changes", internal::kPostgresEpisodeCardChangesUp,
                          internal::kPostgresEpisodeCardChangesDown});
    s.sqlite.push_back({93, "episode card changes", internal::kSQLiteEpisodeCardChangesUp, ""});
    // The libraries that hold a live file of each series, read from the index alone: the search
    // asks it of every series it shows. SQLite reads a partial index alone only when it holds the
    // columns of the index's own condition too.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      set->push_back(
          {94, "series libraries index",
           "create index media_files_show_library_idx on media_files (show_id, "
           "library_id, retired_at) where retired_at is null;",
           set == &s.postgres ? "drop index if exists media_files_show_library_idx;" : ""});
    }
    // The libraries' list counts each library's missing files and those waiting for a match, and
    // reads the note of the latest that has one, from indexes of just those files (read alone,
    // for the count of the waiting ones).
    for (auto* set : {&s.postgres, &s.sqlite}) {
      set->push_back(
          {95, "library count indexes",
           "create index media_files_missing_idx on media_files (library_id) where retired_at is "
           "not null;\n"
           "create index media_files_pending_idx on media_files (match_status, library_id, "
           "retired_at) where retired_at is null and match_status = 'pending';\n"
           "create index media_files_pending_note_idx on media_files (library_id, updated_at) "
           "where retired_at is null and match_status = 'pending' and match_note is not null and "
           "match_note <> '';",
           set == &s.postgres ? "drop index if exists media_files_missing_idx;\ndrop index if "
                                "exists media_files_pending_idx;\ndrop index if exists "
                                "media_files_pending_note_idx;"
                              : ""});
    }
    // The search box's index of the people's names on SQLite; PostgreSQL's came with the title
    // search's indexes, so its step changes nothing but keeps both engines at one schema
    // version (a database move compares them).
    s.sqlite.push_back({96, "people search", internal::kSQLitePeopleSearchUp, ""});
    s.postgres.push_back({96, "people search", "select 1", ""});
    // The further episodes a file holds when it holds several (S01E01-E02): the file lists and
    // plays under each of them as under the episode of its own row.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      bool pg = set == &s.postgres;
      set->push_back(
          {97, "files of several episodes",
           fmt::format("create table media_file_episodes (\n"
                       "  file_id {0} not null references media_files (id) on delete cascade,\n"
                       "  episode_id {0} not null references episodes (id) on delete cascade,\n"
                       "  primary key (file_id, episode_id)\n"
                       ");\n"
                       "create index media_file_episodes_episode_idx on media_file_episodes "
                       "(episode_id);\n",
                       pg ? "uuid" : "TEXT"),
           pg ? "drop table if exists media_file_episodes;" : ""});
    }
    // When a device was signed out because a copy of its refresh token was used: the device
    // stays listed, and none of its tokens works again.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      bool pg = set == &s.postgres;
      set->push_back({98, "device sign-out",
                      pg ? "alter table devices add column revoked_at timestamptz;"
                         : "alter table devices add column revoked_at TIMESTAMP;",
                      pg ? "alter table devices drop column if exists revoked_at;" : ""});
    }
    // The farm's files still waiting for their probe in an index of their own: the probe loops
    // and the job planner ask for their libraries often, and without it each asking read every
    // file's row, its probe with it.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      bool pg = set == &s.postgres;
      set->push_back({99, "files awaiting probes",
                      "create index media_files_awaiting_probe_idx on media_files (created_at) "
                      "where retired_at is null and probe is null and probe_error is null and "
                      "salverin_file_id is not null;",
                      pg ? "drop index if exists media_files_awaiting_probe_idx;" : ""});
    }
    // The live film files by the time they came: Home's row of a library's newest films reads
    // the newest of them instead of every file of the library. Without the library in it, the
    // lookups of one film's files keep to the film's own index.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      bool pg = set == &s.postgres;
      set->push_back({100, "newest film files",
                      "create index media_files_movie_time_idx on media_files (created_at) "
                      "where retired_at is null and kind = 'movie';",
                      pg ? "drop index if exists media_files_movie_time_idx;" : ""});
    }
    // The times the job planner reads its changes by: what was written to the files, their clip
    // rows and their recorded outcomes since its last pass, and the holds that run out by time.
    // Without them each pass read every usable film of the catalogue. And the jobs that hold a
    // film or series back are looked up on any of its files, retired ones too, and by target:
    // without indexes of every file's film and episode SQLite read the whole table for each film.
    for (auto* set : {&s.postgres, &s.sqlite}) {
      bool pg = set == &s.postgres;
      set->push_back({103, "planner change times",
                      "create index media_files_updated_idx on media_files (updated_at);\n"
                      "create index previews_updated_idx on previews (updated_at);\n"
                      "create index previews_requested_idx on previews (requested_at);\n"
                      "create index hover_clips_updated_idx on hover_clips (updated_at);\n"
                      "create index hover_clips_requested_idx on hover_clips (requested_at);\n"
                      "create index job_state_updated_idx on job_state (updated_at);\n"
                      "create index media_files_any_movie_idx on media_files (movie_id);\n"
                      "create index media_files_any_episode_idx on media_files (episode_id);\n"
                      "create index jobs_target_idx on jobs (kind, target);",
                      pg ? "drop index if exists media_files_updated_idx;\ndrop index if exists "
                           "previews_updated_idx;\ndrop index if exists "
                           "previews_requested_idx;\ndrop index if exists "
                           "hover_clips_updated_idx;\ndrop index if exists "
                           "hover_clips_requested_idx;\ndrop index if exists "
                           "job_state_updated_idx;\ndrop index if exists "
                           "media_files_any_movie_idx;\ndrop index if exists "
                           "media_files_any_episode_idx;\ndrop index if exists jobs_target_idx;"
                         : ""});
    }
    // The live titles counted by what the lists' facets and totals and Home's genre chips read,
    // kept by the transactions that change them: those no longer read every title.
    s.postgres.push_back({106, "title groups", internal::kPostgresTitleGroupsUp,
                          internal::kPostgresTitleGroupsDown});
    s.sqlite.push_back({106, "title groups", internal::SQLiteTitleGroupsUp(), ""});
    return s;
  }();
  return kSets;
}

}  // namespace kavrin::store
