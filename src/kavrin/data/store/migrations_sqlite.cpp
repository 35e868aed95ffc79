// The catalogue schema on SQLite: one step that creates every table, with the engine's types
// (times as integer nanoseconds, arrays as array literals, JSON as text), and a later step that
// declares the JSON and array columns with their PostgreSQL types.

#include <string>

#include "kavrin/data/store/migrations.h"

namespace kavrin::store::internal {

// The long id default makes a version 4 UUID as text: the third group starts with 4, the fourth
// with 8, 9, a or b, picked by one random hex digit (A is at position 11 of the digit string, and
// character 11 of the repeated 89ab string is a). The time default multiplies the days since the
// Unix epoch by the nanoseconds in a day, so 1.5 days gives 129600000000000. Keep each column on
// its own indented line with the type right after the name, because SQLiteColumnTypesUp finds the
// JSON and array columns by that layout.
const char* const kSQLiteSchemaUp = R"sql(
create table movies (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  tmdb_id INTEGER not null unique,
  title TEXT not null,
  sort_title TEXT not null,
  original_title TEXT,
  year INTEGER,
  release_date DATE,
  overview TEXT,
  tagline TEXT,
  runtime_min INTEGER,
  poster_path TEXT,
  backdrop_path TEXT,
  genres TEXT not null default '{}',
  vote_average REAL,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  locked TEXT not null default '{}',
  certification TEXT,
  agent TEXT not null default 'kavrin',
  source_key TEXT,
  art_poster TEXT,
  art_backdrop TEXT,
  art_logo TEXT,
  art_landscape TEXT,
  art_banner TEXT,
  logo_path TEXT,
  landscape_path TEXT,
  banner_path TEXT,
  tmdb_logo_path TEXT,
  textless_poster_path TEXT,
  tmdb_art_version INTEGER not null default 0,
  art_keyart TEXT,
  keyart_path TEXT,
  added_at TIMESTAMP
);
create index movies_sort_title_idx on movies (sort_title);
create unique index movies_source_key_idx on movies (source_key) where source_key is not null;
create index movies_added_at_idx on movies (added_at);

create table shows (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  tmdb_id INTEGER unique,
  title TEXT not null,
  sort_title TEXT not null,
  original_title TEXT,
  year INTEGER,
  first_air_date DATE,
  overview TEXT,
  poster_path TEXT,
  backdrop_path TEXT,
  genres TEXT not null default '{}',
  vote_average REAL,
  status TEXT,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  source TEXT not null default 'tmdb',
  source_key TEXT,
  art_poster TEXT,
  art_backdrop TEXT,
  locked TEXT not null default '{}',
  certification TEXT,
  agent TEXT not null default 'kavrin',
  art_logo TEXT,
  art_landscape TEXT,
  art_banner TEXT,
  logo_path TEXT,
  landscape_path TEXT,
  banner_path TEXT,
  tmdb_logo_path TEXT,
  textless_poster_path TEXT,
  tmdb_art_version INTEGER not null default 0,
  art_keyart TEXT,
  keyart_path TEXT,
  trailer_key TEXT,
  vote_count INTEGER,
  tmdb_details_version INTEGER not null default 0
);
create index shows_sort_title_idx on shows (sort_title);
create unique index shows_source_key_idx on shows (source_key) where source_key is not null;

create table seasons (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  show_id TEXT not null references shows (id) on delete cascade,
  season_number INTEGER not null,
  name TEXT,
  overview TEXT,
  poster_path TEXT,
  air_date DATE,
  fetched_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  art_poster TEXT,
  unique (show_id, season_number)
);

create table episodes (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  show_id TEXT not null references shows (id) on delete cascade,
  season_id TEXT not null references seasons (id) on delete cascade,
  tmdb_id INTEGER,
  season_number INTEGER not null,
  episode_number INTEGER not null,
  title TEXT not null,
  overview TEXT,
  air_date DATE,
  still_path TEXT,
  runtime_min INTEGER,
  vote_average REAL,
  source_key TEXT,
  locked TEXT not null default '{}',
  added_at TIMESTAMP,
  unique (show_id, season_number, episode_number)
);
create unique index episodes_source_key_idx on episodes (source_key) where source_key is not null;
create index episodes_added_at_idx on episodes (added_at);

create table libraries (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  name TEXT not null unique,
  kind TEXT not null,
  path TEXT not null unique,
  enabled BOOLEAN not null default true,
  file_count INTEGER not null default 0,
  scanned_at TIMESTAMP,
  scan_error TEXT,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  options TEXT not null default '{}',
  "position" INTEGER not null default 0,
  sort TEXT not null default '{}',
  salverin_id TEXT,
  salverin_path TEXT,
  salverin_owned BOOLEAN not null default false
);
create unique index libraries_salverin_id on libraries (salverin_id) where salverin_id is not null;

create table media_files (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  file_key TEXT not null unique,
  library_id TEXT not null,
  library_name TEXT not null,
  path TEXT not null,
  size_bytes INTEGER not null default 0,
  mtime TIMESTAMP,
  probe TEXT,
  probe_error TEXT,
  probed_at TIMESTAMP,
  keyframes TEXT,
  keyframes_source TEXT,
  movie_id TEXT references movies (id) on delete set null,
  match_status TEXT not null default 'pending',
  match_note TEXT,
  parsed_title TEXT,
  parsed_year INTEGER,
  parsed_tmdb_id INTEGER,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  retired_at TIMESTAMP,
  kind TEXT not null default 'movie',
  show_id TEXT references shows (id) on delete set null,
  episode_id TEXT references episodes (id) on delete set null,
  extra_category TEXT,
  parent_folder TEXT,
  parsed_season INTEGER,
  parsed_episode INTEGER,
  edition TEXT,
  edition_source TEXT,
  library_kind TEXT not null default 'movies',
  thumb_path TEXT,
  pinned_tmdb_id INTEGER,
  crop TEXT,
  crop_version INTEGER not null default 0,
  audio_labels TEXT,
  salverin_file_id TEXT,
  content_version INTEGER not null default 0
);
create index media_files_movie_idx on media_files (movie_id) where retired_at is null;
create index media_files_match_idx on media_files (match_status) where retired_at is null;
create index media_files_episode_idx on media_files (episode_id) where retired_at is null;
create index media_files_show_idx on media_files (show_id) where retired_at is null;
create unique index media_files_salverin_file_id on media_files (salverin_file_id)
  where salverin_file_id is not null;

create table index_runs (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  started_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  finished_at TIMESTAMP,
  status TEXT not null default 'running',
  files_seen INTEGER not null default 0,
  files_added INTEGER not null default 0,
  files_retired INTEGER not null default 0,
  error TEXT
);

create table salverin_cursors (
  stream TEXT primary key,
  seq INTEGER not null default 0,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table salverin_workflows (
  name TEXT primary key,
  id TEXT not null,
  version INTEGER not null,
  registered_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table users (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  name TEXT not null,
  plex_id TEXT unique,
  plex_username TEXT,
  avatar_url TEXT,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  pin_hash TEXT,
  pin_version INTEGER not null default 0,
  preferences TEXT not null default '{}',
  role TEXT not null default 'member' check (role in ('admin', 'member')),
  password_hash TEXT,
  owner BOOLEAN not null default false
);
insert into users (name, role) values ('Home', 'admin');

create table media_trash (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  file_id TEXT not null,
  library_id TEXT,
  path TEXT not null,
  trash_path TEXT not null,
  sidecars TEXT not null default '{}',
  title TEXT not null default '',
  kind TEXT not null default '',
  size_bytes INTEGER not null default 0,
  deleted_by TEXT references users (id) on delete set null,
  deleted_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  purge_after TIMESTAMP not null,
  restored_at TIMESTAMP,
  purged_at TIMESTAMP
);
create index media_trash_pending on media_trash (purge_after)
  where restored_at is null and purged_at is null;
create index media_trash_file on media_trash (file_id);

create table fingerprints (
  file_id TEXT not null references media_files (id) on delete cascade,
  size_bytes INTEGER not null,
  mtime_ns INTEGER not null,
  audio_index INTEGER not null,
  from_s REAL not null,
  len_s REAL not null,
  rate INTEGER not null,
  ffmpeg_version TEXT not null,
  data BLOB not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (file_id, size_bytes, mtime_ns, audio_index, from_s, len_s, rate, ffmpeg_version)
);

create table user_editions (
  user_id TEXT not null references users (id) on delete cascade,
  title_id TEXT not null,
  kind TEXT not null,
  edition TEXT not null,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (user_id, title_id)
);

create table jobs (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  kind TEXT not null,
  resource TEXT not null,
  target TEXT not null,
  library_id TEXT,
  title TEXT not null default '',
  status TEXT not null default 'queued',
  rank REAL not null,
  forced BOOLEAN not null default false,
  worker TEXT,
  attempts INTEGER not null default 0,
  progress TEXT,
  error TEXT,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  started_at TIMESTAMP,
  heartbeat_at TIMESTAMP,
  progress_at TIMESTAMP,
  finished_at TIMESTAMP,
  dispatch_bounces INTEGER not null default 0,
  paused_since TIMESTAMP,
  paused_ms INTEGER not null default 0
);
create unique index jobs_active on jobs (kind, target) where (status in ('queued', 'running'));
create index jobs_queue on jobs (resource, status, forced desc, rank);
create index jobs_finished on jobs (finished_at) where (finished_at is not null);

create table job_state (
  kind TEXT not null,
  target TEXT not null,
  version INTEGER not null default 0,
  status TEXT not null,
  items INTEGER not null default 0,
  error TEXT,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (kind, target)
);

create table job_pauses (
  kind TEXT primary key,
  paused_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table job_dispatches (
  external_id TEXT primary key,
  job_id TEXT not null,
  resource TEXT not null,
  attempt INTEGER not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);
create index job_dispatches_job on job_dispatches (job_id);

create table marker_tasks (
  external_id TEXT primary key,
  kind TEXT not null,
  target TEXT not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);
create index marker_tasks_target on marker_tasks (kind, target);

create table previews (
  file_id TEXT primary key references media_files (id) on delete cascade,
  status TEXT not null,
  clips TEXT,
  size_bytes INTEGER not null default 0,
  error TEXT,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  priority INTEGER not null default 0,
  requested_at TIMESTAMP
);
create index previews_status_idx on previews (status);

create table hover_clips (
  file_id TEXT primary key references media_files (id) on delete cascade,
  status TEXT not null,
  start_s REAL,
  size_bytes INTEGER not null default 0,
  hevc BOOLEAN not null default false,
  error TEXT,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  spotlight BOOLEAN not null default false,
  spotlight_hevc BOOLEAN not null default false,
  episode BOOLEAN not null default false,
  requested_at TIMESTAMP
);
create index hover_clips_status_idx on hover_clips (status);

create table analyses (
  file_id TEXT primary key references media_files (id) on delete cascade,
  status TEXT not null,
  version INTEGER not null default 0,
  chapters TEXT,
  trickplay TEXT,
  error TEXT,
  priority INTEGER not null default 0,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  cards TEXT
);

create table intros (
  file_id TEXT primary key references media_files (id) on delete cascade,
  start_s REAL not null,
  end_s REAL not null,
  confidence REAL not null,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  source TEXT not null default 'detected'
);

create table credits (
  file_id TEXT primary key references media_files (id) on delete cascade,
  start_s REAL not null,
  end_s REAL not null,
  confidence REAL not null,
  source TEXT not null default 'detected',
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table intro_runs (
  season_id TEXT primary key references seasons (id) on delete cascade,
  status TEXT not null,
  files INTEGER not null default 0,
  error TEXT,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  priority INTEGER not null default 0
);

create table subtitles (
  file_id TEXT not null references media_files (id) on delete cascade,
  stream_index INTEGER not null,
  status TEXT not null default 'pending',
  error TEXT,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (file_id, stream_index)
);

create table external_subtitles (
  id TEXT primary key,
  file_id TEXT not null references media_files (id) on delete cascade,
  provider TEXT not null,
  ref TEXT not null,
  language TEXT not null,
  name TEXT not null,
  hearing_impaired BOOLEAN not null default false,
  format TEXT not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  forced boolean not null default false,
  source_size bigint not null default 0,
  source_mtime bigint not null default 0,
  unique (file_id, provider, ref)
);
create index external_subtitles_file on external_subtitles (file_id);

create table subtitle_searches (
  file_id TEXT not null references media_files (id) on delete cascade,
  provider TEXT not null,
  language TEXT not null,
  results TEXT not null,
  fetched_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (file_id, provider, language)
);

create table file_artifacts (
  file_id TEXT not null references media_files (id) on delete cascade,
  kind TEXT not null,
  bytes INTEGER not null default 0,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  remote_path TEXT not null default '',
  content_version INTEGER not null default 0,
  op_version INTEGER not null default 0,
  meta TEXT,
  primary key (file_id, kind)
);
create index file_artifacts_kind on file_artifacts (kind);

create table maintenance_runs (
  name TEXT primary key,
  finished_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table art_framing (
  name TEXT primary key,
  version INTEGER not null,
  frame TEXT not null,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table profile_keys (
  id INTEGER primary key default 1 check (id = 1),
  secret BLOB not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table devices (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  name TEXT not null,
  joined_by TEXT references users (id) on delete set null,
  refresh_hash TEXT not null unique,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  last_seen TIMESTAMP,
  prev_refresh_hash TEXT,
  rotated_at TIMESTAMP
);

create table device_admins (
  device_id TEXT not null references devices (id) on delete cascade,
  user_id TEXT not null references users (id) on delete cascade,
  verified_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (device_id, user_id)
);

create table api_keys (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  name TEXT not null,
  prefix TEXT not null,
  key_hash TEXT not null unique,
  scopes TEXT not null default '{}',
  created_by TEXT references users (id) on delete set null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  last_used_at TIMESTAMP,
  revoked_at TIMESTAMP
);

create table join_keys (
  id TEXT primary key,
  secret_hash TEXT not null,
  created_by TEXT references users (id) on delete set null,
  once BOOLEAN not null default false,
  uses INTEGER not null default 0,
  expires_at TIMESTAMP not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table nodes (
  id TEXT primary key,
  name TEXT not null,
  hostname TEXT not null default '',
  ip TEXT not null default '',
  cert_serial TEXT not null unique,
  key_id TEXT,
  joined_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  last_seen TIMESTAMP
);

create table plex_accounts (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  username TEXT,
  email TEXT,
  token TEXT not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table plex_links (
  user_id TEXT primary key references users (id) on delete cascade,
  plex_id TEXT not null,
  username TEXT,
  email TEXT,
  token TEXT not null,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table watch_progress (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  movie_id TEXT references movies (id) on delete cascade,
  episode_id TEXT references episodes (id) on delete cascade,
  file_id TEXT references media_files (id) on delete set null,
  position_s REAL not null default 0,
  duration_s REAL not null default 0,
  completed BOOLEAN not null default false,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  user_id TEXT not null references users (id) on delete cascade,
  check (movie_id is not null or episode_id is not null)
);
create unique index watch_progress_movie_idx on watch_progress (user_id, movie_id)
  where movie_id is not null;
create unique index watch_progress_episode_idx on watch_progress (user_id, episode_id)
  where episode_id is not null;
create index watch_progress_items_updated_idx on watch_progress (updated_at desc);

create table plays (
  id TEXT primary key,
  user_id TEXT references users (id) on delete set null,
  file_id TEXT references media_files (id) on delete set null,
  movie_id TEXT references movies (id) on delete set null,
  episode_id TEXT references episodes (id) on delete set null,
  show_id TEXT references shows (id) on delete set null,
  library_id TEXT,
  kind TEXT not null,
  title TEXT not null,
  subtitle TEXT,
  client TEXT,
  started_at TIMESTAMP not null,
  ended_at TIMESTAMP,
  watched_s REAL not null default 0,
  completed BOOLEAN not null default false
);
create index plays_started_idx on plays (started_at desc);
create index plays_user_idx on plays (user_id, started_at desc);

create table watchlist (
  user_id TEXT not null references users (id) on delete cascade,
  item_kind TEXT not null check (item_kind in ('movie', 'show')),
  item_id TEXT not null,
  added_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (user_id, item_kind, item_id)
);
create index watchlist_user_added on watchlist (user_id, added_at desc);

create table ratings (
  user_id TEXT not null references users (id) on delete cascade,
  item_kind TEXT not null,
  item_id TEXT not null,
  value INTEGER not null constraint ratings_value_check check (value in (-1, 1, 2)),
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (user_id, item_kind, item_id)
);

create table movie_features (
  movie_id TEXT primary key references movies (id) on delete cascade,
  keywords TEXT not null default '{}',
  cast_members TEXT not null default '{}',
  directors TEXT not null default '{}',
  collection TEXT,
  recommendations TEXT not null default '{}',
  fetched_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table continue_hidden (
  user_id TEXT not null references users (id) on delete cascade,
  item_kind TEXT not null check (item_kind in ('movie', 'show')),
  item_id TEXT not null,
  hidden_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (user_id, item_kind, item_id)
);

create table recommendation_snapshots (
  user_id TEXT not null references users (id) on delete cascade,
  kind TEXT not null,
  rows TEXT not null,
  built_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  primary key (user_id, kind)
);

create table settings (
  id BOOLEAN primary key default true check (id),
  data TEXT not null,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table metadata_cache (
  key TEXT primary key,
  body TEXT not null,
  fetched_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))
);

create table tv_channels (
  number TEXT primary key,
  name TEXT not null default '',
  enabled BOOLEAN not null default true,
  favorite BOOLEAN not null default false,
  station_id TEXT,
  call_sign TEXT,
  affiliate TEXT,
  logo_url TEXT,
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  signal_strength INTEGER,
  signal_quality INTEGER,
  signal_symbol INTEGER,
  signal_rating TEXT,
  signal_at TIMESTAMP
);

create table tv_programs (
  channel TEXT not null,
  start_at TIMESTAMP not null,
  end_at TIMESTAMP not null,
  station_id TEXT,
  title TEXT not null,
  episode_title TEXT,
  description TEXT,
  season INTEGER,
  episode INTEGER,
  program_id TEXT,
  series_id TEXT,
  rating TEXT,
  genres TEXT not null default '{}',
  tags TEXT not null default '{}',
  image TEXT,
  original_year INTEGER,
  primary key (channel, start_at)
);
create index tv_programs_window on tv_programs (start_at, end_at);
create index tv_programs_series on tv_programs (series_id);

create table recording_rules (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  series_id TEXT not null,
  title TEXT not null,
  channel TEXT not null,
  new_only BOOLEAN not null default false,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  unique (series_id, channel)
);

create table recordings (
  id TEXT primary key DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab89ab89ab89ab', instr('0123456789ABCDEF', substr(hex(randomblob(1)), 1, 1)), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))),
  rule_id TEXT references recording_rules (id) on delete set null,
  channel TEXT not null,
  start_at TIMESTAMP not null,
  end_at TIMESTAMP not null,
  title TEXT not null,
  episode_title TEXT,
  description TEXT,
  season INTEGER,
  episode INTEGER,
  program_id TEXT,
  series_id TEXT,
  image TEXT,
  original_year INTEGER,
  status TEXT not null default 'scheduled',
  library_id TEXT,
  path TEXT,
  worker TEXT,
  bytes INTEGER not null default 0,
  error TEXT,
  started_at TIMESTAMP,
  created_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  updated_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  unique (channel, start_at)
);
create index recordings_status on recordings (status, start_at);
create index recordings_program on recordings (program_id);

create table play_sessions (
  id TEXT primary key,
  user_id TEXT references users (id) on delete set null,
  file_id TEXT references media_files (id) on delete cascade,
  title TEXT not null,
  subtitle TEXT,
  kind TEXT not null,
  mode TEXT not null,
  player TEXT,
  remote_addr TEXT,
  user_agent TEXT,
  started_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  last_seen_at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  ended_at TIMESTAMP,
  position_s REAL not null default 0,
  duration_s REAL not null default 0,
  variant TEXT,
  worker TEXT,
  video TEXT not null default '{}',
  audio TEXT not null default '{}',
  summary TEXT not null default '{}'
);
create index play_sessions_started_idx on play_sessions (started_at desc);

create table stream_samples (
  id INTEGER PRIMARY KEY,
  session_id TEXT not null references play_sessions (id) on delete cascade,
  at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  metrics TEXT not null
);
create index stream_samples_session_idx on stream_samples (session_id, at);

create table worker_samples (
  id INTEGER PRIMARY KEY,
  worker TEXT not null,
  at TIMESTAMP not null DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER)),
  metrics TEXT not null
);
create index worker_samples_worker_idx on worker_samples (worker, at);
create index worker_samples_at_idx on worker_samples (at);
)sql";

namespace {

// The catalogue's JSON and array columns with their PostgreSQL types. The statement translation
// reads a column's declared type to write what PostgreSQL writes for it: an array or a JSON
// value inside JSON, a boolean inside JSON, the JSON equality of two documents.
struct TypedColumn {
  // Compared for equality with the name column of sqlite_schema, so it has to be spelt, case
  // included, as the create table statement spells it. A name that matches no table is not an
  // error: its update changes zero rows and the column keeps TEXT, so a typing mistake here shows
  // up only later, when something reads the declared type.
  const char* table;
  // Goes into a regular expression, where white space has to stand on both sides of it. That keeps
  // a short name from matching a longer one: in media_files, probe matches its own line but not
  // probe_error, and keyframes does not match keyframes_source.
  const char* column;
  // SQLite accepts text[] because a type name may be several identifiers and it reads the bracket
  // pair as a quoted one; a type it could not parse would leave the schema unreadable. The name
  // also sets the affinity: text[] contains TEXT and stays text, int[] contains INT and becomes
  // integer, jsonb matches no rule and becomes numeric. Values written later as '{1,2}' or
  // '{"a":1}' still stay text, as they do not read as numbers, while a bare '12' in a jsonb column
  // would be stored as an integer.
  const char* type;
};

// The value alone cannot tell the two families apart: libraries.options and movies.genres both
// default to '{}', which is an empty object in the first and an empty array in the second. Each
// pair here names a column that kSQLiteSchemaUp declares as TEXT, and each pair stands once. The
// order is free, since every entry edits a different line, even where several belong to one table.
// The cases differ in element type too: movie_features.recommendations holds integers, while the
// other arrays hold text.
constexpr TypedColumn kTypedColumns[] = {
    {"movies", "genres", "text[]"},
    {"movies", "locked", "text[]"},
    {"shows", "genres", "text[]"},
    {"shows", "locked", "text[]"},
    {"episodes", "locked", "text[]"},
    {"libraries", "options", "jsonb"},
    {"libraries", "sort", "jsonb"},
    {"media_files", "probe", "jsonb"},
    {"media_files", "keyframes", "jsonb"},
    {"media_files", "crop", "jsonb"},
    {"media_files", "audio_labels", "jsonb"},
    {"users", "preferences", "jsonb"},
    {"media_trash", "sidecars", "text[]"},
    {"jobs", "progress", "jsonb"},
    {"previews", "clips", "jsonb"},
    {"analyses", "chapters", "jsonb"},
    {"analyses", "trickplay", "jsonb"},
    {"analyses", "cards", "jsonb"},
    {"file_artifacts", "meta", "jsonb"},
    {"art_framing", "frame", "jsonb"},
    {"api_keys", "scopes", "text[]"},
    {"movie_features", "keywords", "text[]"},
    {"movie_features", "cast_members", "text[]"},
    {"movie_features", "directors", "text[]"},
    {"movie_features", "recommendations", "int[]"},
    {"recommendation_snapshots", "rows", "jsonb"},
    {"settings", "data", "jsonb"},
    {"metadata_cache", "body", "jsonb"},
    {"tv_programs", "genres", "text[]"},
    {"tv_programs", "tags", "text[]"},
    {"play_sessions", "video", "jsonb"},
    {"play_sessions", "audio", "jsonb"},
    {"play_sessions", "summary", "jsonb"},
    {"stream_samples", "metrics", "jsonb"},
    {"worker_samples", "metrics", "jsonb"},
};

}  // namespace

// SQLite cannot change a column's declared type, and rebuilding a table inside the migration's
// transaction would delete, through the foreign keys that cascade, every row that refers to it.
// The declared type is only text in the table's definition: the stored values and every index
// stay as they are (no JSON or array column is indexed), so the definition itself is edited,
// each "<column> TEXT" line given its type. The engine then reads the definitions again (without
// that, a later ALTER TABLE would edit the new text at the old offsets), and creating and dropping
// a table tells every other connection that the schema changed.
std::string SQLiteColumnTypesUp() {
  // SQLite refuses an update of sqlite_schema until this setting is on, so it has to come before
  // the first edit. It belongs to the connection, not to the database file, so the whole text must
  // run on one connection, up to the reset at the end.
  std::string sql = "pragma writable_schema = on;\n";
  // One update per column, not per table. The definition of movies is therefore rewritten twice,
  // first for genres and then for locked, and the second update works on the text the first one
  // left. That holds because the pattern looks for a line by its content and not by its offset, so
  // an earlier edit that lengthens the text does not disturb a later one. The updates touch only
  // rows of sqlite_schema, so none of them needs the new definitions to be in force yet.
  for (const TypedColumn& c : kTypedColumns) {
    // The doubled backslashes leave \n and \t in the SQL text, and since SQLite's string literals
    // have no backslash escapes, it is the regular expression that reads them as newline and tab.
    // The newline and indentation tie the match to the start of a column's line, so the same word
    // in a default, a check or a key list is not touched. SQLite has no regexp_replace of its own:
    // the connection must have the function registered before this runs, or the first update
    // fails.
    sql += "update sqlite_schema set sql = regexp_replace(sql, '(\\n[ \\t]+";
    // The name lands inside the capturing group together with the newline and the indentation, so
    // the replacement puts all of it back unchanged. It is not escaped for the expression or for
    // the SQL literal, which works because the names in the table are made of letters and
    // underscores; a name with a quote or a dot would need escaping first. The schema's one quoted
    // column, "position", would not match its bare name either.
    sql += c.column;
    // The group closes before TEXT, so only the type word is replaced, and whatever follows it on
    // the line, such as not null or a default, lies outside the match and survives. The \b makes
    // TEXT match as a whole word. The replacement starts with \1, the captured part, and the new
    // type follows at once; the types all begin with a letter, as a leading digit could be read as
    // part of the group's number.
    sql += "[ \\t]+)TEXT\\b', '\\1";
    // For movies.genres the line "  genres TEXT not null default '{}'," becomes "  genres text[]
    // not null default '{}',". The text grows with each edit: text[] is two characters longer than
    // TEXT, jsonb and int[] are one longer. After both edits of movies, everything behind the
    // locked line stands four characters further on than the connection's loaded schema still has
    // it, which is why the reset below cannot be left out.
    sql += c.type;
    // sqlite_schema also has rows for indexes, triggers and views, and a trigger may bear the same
    // name as a table. The test on type keeps the edit to the table's own definition. Together the
    // two conditions pick at most one row, and without them the pattern would run over every
    // definition: locked, for one, is a column of movies, shows and episodes, so one entry would
    // change all three.
    sql += "') where type = 'table' and name = '";
    // Placed between single quotes without escaping, so a table name with a quote in it would end
    // the literal early. The names used here are plain lower-case words joined by underscores.
    sql += c.table;
    // The semicolon ends one complete statement, so the entries stay independent of each other:
    // for settings.data the text reads update sqlite_schema set sql = regexp_replace(...) where
    // type = 'table' and name = 'settings'; and the next entry starts a fresh update. The line
    // break only separates them for reading.
    sql += "';\n";
  }
  // The order matters. Reset, unlike off, both forbids further edits and throws away the
  // connection's loaded schema, so the create table after it already works from the edited
  // definitions. Updating sqlite_schema directly does not move the schema version in the database
  // header, but creating and dropping a table does, and other connections compare that number
  // before they run a prepared statement. Inside a transaction they see the new definitions and
  // the new number together, at the commit. The table takes no rows and is gone again at the end,
  // but its name must be free when this runs.
  sql +=
      "pragma writable_schema = reset;\n"
      "create table column_types_changed (x);\n"
      "drop table column_types_changed;\n";
  // Nothing has been run at this point: the result is a script of several statements, which the
  // caller has to execute whole and in this order. It is built only from the constant table above,
  // without looking at the database, so every call returns the same text, and a column that is
  // missing from the database is simply not changed.
  return sql;
}

}  // namespace kavrin::store::internal
