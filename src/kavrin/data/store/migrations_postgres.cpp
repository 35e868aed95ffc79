// The catalogue schema on PostgreSQL: one step that creates every table in its current form.

#include <string>

#include "kavrin/data/store/migrations.h"

namespace kavrin::store::internal {

// The statements run top to bottom, and a table has to exist before another can reference it:
// media_files points at movies, shows and episodes, and media_trash points at users, so each comes
// after its targets. pgcrypto comes first because the gen_random_uuid() defaults are resolved when
// a table is created, and older servers get that function only from the extension. The tables
// carry no "if not exists", so the script needs a schema without them; a second run stops with an
// error at movies.
const char* const kPostgresSchemaUp = R"sql(
-- Concurrent migrations of separate schemas may race to create the extension.
do $$ begin
  create extension if not exists pgcrypto;
exception when unique_violation then null;
end $$;

create table movies (
  id uuid primary key default gen_random_uuid(),
  tmdb_id integer not null unique,
  title text not null,
  sort_title text not null,
  original_title text,
  year integer,
  release_date date,
  overview text,
  tagline text,
  runtime_min integer,
  poster_path text,
  backdrop_path text,
  genres text[] not null default '{}',
  vote_average numeric(3,1),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  locked text[] not null default '{}',
  certification text,
  agent text not null default 'kavrin',
  source_key text,
  art_poster text,
  art_backdrop text,
  art_logo text,
  art_landscape text,
  art_banner text,
  logo_path text,
  landscape_path text,
  banner_path text,
  tmdb_logo_path text,
  textless_poster_path text,
  tmdb_art_version integer not null default 0,
  art_keyart text,
  keyart_path text,
  added_at timestamptz
);
create index movies_sort_title_idx on movies (sort_title);
create unique index movies_source_key_idx on movies (source_key) where source_key is not null;
create index movies_added_at_idx on movies (added_at);

create table shows (
  id uuid primary key default gen_random_uuid(),
  tmdb_id integer unique,
  title text not null,
  sort_title text not null,
  original_title text,
  year integer,
  first_air_date date,
  overview text,
  poster_path text,
  backdrop_path text,
  genres text[] not null default '{}',
  vote_average numeric(3,1),
  status text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  source text not null default 'tmdb',
  source_key text,
  art_poster text,
  art_backdrop text,
  locked text[] not null default '{}',
  certification text,
  agent text not null default 'kavrin',
  art_logo text,
  art_landscape text,
  art_banner text,
  logo_path text,
  landscape_path text,
  banner_path text,
  tmdb_logo_path text,
  textless_poster_path text,
  tmdb_art_version integer not null default 0,
  art_keyart text,
  keyart_path text,
  trailer_key text,
  vote_count integer,
  tmdb_details_version integer not null default 0
);
create index shows_sort_title_idx on shows (sort_title);
create unique index shows_source_key_idx on shows (source_key) where source_key is not null;

create table seasons (
  id uuid primary key default gen_random_uuid(),
  show_id uuid not null references shows (id) on delete cascade,
  season_number integer not null,
  name text,
  overview text,
  poster_path text,
  air_date date,
  fetched_at timestamptz not null default now(),
  art_poster text,
  unique (show_id, season_number)
);

create table episodes (
  id uuid primary key default gen_random_uuid(),
  show_id uuid not null references shows (id) on delete cascade,
  season_id uuid not null references seasons (id) on delete cascade,
  tmdb_id integer,
  season_number integer not null,
  episode_number integer not null,
  title text not null,
  overview text,
  air_date date,
  still_path text,
  runtime_min integer,
  vote_average numeric(3,1),
  source_key text,
  locked text[] not null default '{}',
  added_at timestamptz,
  unique (show_id, season_number, episode_number)
);
create unique index episodes_source_key_idx on episodes (source_key) where source_key is not null;
create index episodes_added_at_idx on episodes (added_at);

create table libraries (
  id uuid primary key default gen_random_uuid(),
  name text not null unique,
  kind text not null,
  path text not null unique,
  enabled boolean not null default true,
  file_count integer not null default 0,
  scanned_at timestamptz,
  scan_error text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  options jsonb not null default '{}',
  position integer not null default 0,
  sort jsonb not null default '{}',
  salverin_id text,
  salverin_path text,
  salverin_owned boolean not null default false
);
create unique index libraries_salverin_id on libraries (salverin_id) where salverin_id is not null;

create table media_files (
  id uuid primary key default gen_random_uuid(),
  file_key text not null unique,
  library_id text not null,
  library_name text not null,
  path text not null,
  size_bytes bigint not null default 0,
  mtime timestamptz,
  probe jsonb,
  probe_error text,
  probed_at timestamptz,
  keyframes jsonb,
  keyframes_source text,
  movie_id uuid references movies (id) on delete set null,
  match_status text not null default 'pending',
  match_note text,
  parsed_title text,
  parsed_year integer,
  parsed_tmdb_id integer,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  retired_at timestamptz,
  kind text not null default 'movie',
  show_id uuid references shows (id) on delete set null,
  episode_id uuid references episodes (id) on delete set null,
  extra_category text,
  parent_folder text,
  parsed_season integer,
  parsed_episode integer,
  edition text,
  edition_source text,
  library_kind text not null default 'movies',
  thumb_path text,
  pinned_tmdb_id integer,
  crop jsonb,
  crop_version integer not null default 0,
  audio_labels jsonb,
  salverin_file_id text,
  content_version integer not null default 0
);
create index media_files_movie_idx on media_files (movie_id) where retired_at is null;
create index media_files_match_idx on media_files (match_status) where retired_at is null;
create index media_files_episode_idx on media_files (episode_id) where retired_at is null;
create index media_files_show_idx on media_files (show_id) where retired_at is null;
create unique index media_files_salverin_file_id on media_files (salverin_file_id)
  where salverin_file_id is not null;

create table index_runs (
  id uuid primary key default gen_random_uuid(),
  started_at timestamptz not null default now(),
  finished_at timestamptz,
  status text not null default 'running',
  files_seen integer not null default 0,
  files_added integer not null default 0,
  files_retired integer not null default 0,
  error text
);

create table salverin_cursors (
  stream text primary key,
  seq bigint not null default 0,
  updated_at timestamptz not null default now()
);

create table salverin_workflows (
  name text primary key,
  id text not null,
  version integer not null,
  registered_at timestamptz not null default now()
);

create table users (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  plex_id text unique,
  plex_username text,
  avatar_url text,
  created_at timestamptz not null default now(),
  pin_hash text,
  pin_version integer not null default 0,
  preferences jsonb not null default '{}',
  role text not null default 'member' check (role in ('admin', 'member')),
  password_hash text,
  owner boolean not null default false
);
insert into users (name, role) values ('Home', 'admin');

create table media_trash (
  id uuid primary key default gen_random_uuid(),
  file_id uuid not null,
  library_id text,
  path text not null,
  trash_path text not null,
  sidecars text[] not null default '{}',
  title text not null default '',
  kind text not null default '',
  size_bytes bigint not null default 0,
  deleted_by uuid references users (id) on delete set null,
  deleted_at timestamptz not null default now(),
  purge_after timestamptz not null,
  restored_at timestamptz,
  purged_at timestamptz
);
create index media_trash_pending on media_trash (purge_after)
  where restored_at is null and purged_at is null;
create index media_trash_file on media_trash (file_id);

create table fingerprints (
  file_id uuid not null references media_files (id) on delete cascade,
  size_bytes bigint not null,
  mtime_ns bigint not null,
  audio_index int not null,
  from_s double precision not null,
  len_s double precision not null,
  rate int not null,
  ffmpeg_version text not null,
  data bytea not null,
  created_at timestamptz not null default now(),
  primary key (file_id, size_bytes, mtime_ns, audio_index, from_s, len_s, rate, ffmpeg_version)
);

create table user_editions (
  user_id uuid not null references users (id) on delete cascade,
  title_id uuid not null,
  kind text not null,
  edition text not null,
  updated_at timestamptz not null default now(),
  primary key (user_id, title_id)
);

create table jobs (
  id uuid primary key default gen_random_uuid(),
  kind text not null,
  resource text not null,
  target text not null,
  library_id text,
  title text not null default '',
  status text not null default 'queued',
  rank double precision not null,
  forced boolean not null default false,
  worker text,
  attempts integer not null default 0,
  progress jsonb,
  error text,
  created_at timestamptz not null default now(),
  started_at timestamptz,
  heartbeat_at timestamptz,
  progress_at timestamptz,
  finished_at timestamptz,
  dispatch_bounces integer not null default 0,
  paused_since timestamptz,
  paused_ms bigint not null default 0
);
create unique index jobs_active on jobs (kind, target) where status in ('queued', 'running');
create index jobs_queue on jobs (resource, status, forced desc, rank);
create index jobs_finished on jobs (finished_at) where finished_at is not null;

create table job_state (
  kind text not null,
  target text not null,
  version integer not null default 0,
  status text not null,
  items integer not null default 0,
  error text,
  updated_at timestamptz not null default now(),
  primary key (kind, target)
);

create table job_pauses (
  kind text primary key,
  paused_at timestamptz not null default now()
);

create table job_dispatches (
  external_id text primary key,
  job_id uuid not null,
  resource text not null,
  attempt integer not null,
  created_at timestamptz not null default now()
);
create index job_dispatches_job on job_dispatches (job_id);

create table marker_tasks (
  external_id text primary key,
  kind text not null,
  target text not null,
  created_at timestamptz not null default now()
);
create index marker_tasks_target on marker_tasks (kind, target);

create table previews (
  file_id uuid primary key references media_files (id) on delete cascade,
  status text not null,
  clips jsonb,
  size_bytes bigint not null default 0,
  error text,
  updated_at timestamptz not null default now(),
  priority integer not null default 0,
  requested_at timestamptz
);
create index previews_status_idx on previews (status);

create table hover_clips (
  file_id uuid primary key references media_files (id) on delete cascade,
  status text not null,
  start_s double precision,
  size_bytes bigint not null default 0,
  hevc boolean not null default false,
  error text,
  updated_at timestamptz not null default now(),
  spotlight boolean not null default false,
  spotlight_hevc boolean not null default false,
  episode boolean not null default false,
  requested_at timestamptz
);
create index hover_clips_status_idx on hover_clips (status);

create table analyses (
  file_id uuid primary key references media_files (id) on delete cascade,
  status text not null,
  version integer not null default 0,
  chapters jsonb,
  trickplay jsonb,
  error text,
  priority integer not null default 0,
  updated_at timestamptz not null default now(),
  cards jsonb
);

create table intros (
  file_id uuid primary key references media_files (id) on delete cascade,
  start_s double precision not null,
  end_s double precision not null,
  confidence double precision not null,
  updated_at timestamptz not null default now(),
  source text not null default 'detected'
);

create table credits (
  file_id uuid primary key references media_files (id) on delete cascade,
  start_s double precision not null,
  end_s double precision not null,
  confidence double precision not null,
  source text not null default 'detected',
  updated_at timestamptz not null default now()
);

create table intro_runs (
  season_id uuid primary key references seasons (id) on delete cascade,
  status text not null,
  files integer not null default 0,
  error text,
  updated_at timestamptz not null default now(),
  priority integer not null default 0
);

create table subtitles (
  file_id uuid not null references media_files (id) on delete cascade,
  stream_index integer not null,
  status text not null default 'pending',
  error text,
  updated_at timestamptz not null default now(),
  primary key (file_id, stream_index)
);

create table external_subtitles (
  id uuid primary key,
  file_id uuid not null references media_files (id) on delete cascade,
  provider text not null,
  ref text not null,
  language text not null,
  name text not null,
  hearing_impaired boolean not null default false,
  format text not null,
  created_at timestamptz not null default now(),
  forced boolean not null default false,
  source_size bigint not null default 0,
  source_mtime bigint not null default 0,
  unique (file_id, provider, ref)
);
create index external_subtitles_file on external_subtitles (file_id);

create table subtitle_searches (
  file_id uuid not null references media_files (id) on delete cascade,
  provider text not null,
  language text not null,
  results text not null,
  fetched_at timestamptz not null default now(),
  primary key (file_id, provider, language)
);

create table file_artifacts (
  file_id uuid not null references media_files (id) on delete cascade,
  kind text not null,
  bytes bigint not null default 0,
  updated_at timestamptz not null default now(),
  remote_path text not null default '',
  content_version integer not null default 0,
  op_version integer not null default 0,
  meta jsonb,
  primary key (file_id, kind)
);
create index file_artifacts_kind on file_artifacts (kind);

create table maintenance_runs (
  name text primary key,
  finished_at timestamptz not null default now()
);

create table art_framing (
  name text primary key,
  version integer not null,
  frame jsonb not null,
  updated_at timestamptz not null default now()
);

create table profile_keys (
  id smallint primary key default 1 check (id = 1),
  secret bytea not null,
  created_at timestamptz not null default now()
);

create table devices (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  joined_by uuid references users (id) on delete set null,
  refresh_hash text not null unique,
  created_at timestamptz not null default now(),
  last_seen timestamptz,
  prev_refresh_hash text,
  rotated_at timestamptz
);

create table device_admins (
  device_id uuid not null references devices (id) on delete cascade,
  user_id uuid not null references users (id) on delete cascade,
  verified_at timestamptz not null default now(),
  primary key (device_id, user_id)
);

create table api_keys (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  prefix text not null,
  key_hash text not null unique,
  scopes text[] not null default '{}',
  created_by uuid references users (id) on delete set null,
  created_at timestamptz not null default now(),
  last_used_at timestamptz,
  revoked_at timestamptz
);

create table join_keys (
  id text primary key,
  secret_hash text not null,
  created_by uuid references users (id) on delete set null,
  once boolean not null default false,
  uses integer not null default 0,
  expires_at timestamptz not null,
  created_at timestamptz not null default now()
);

create table nodes (
  id text primary key,
  name text not null,
  hostname text not null default '',
  ip text not null default '',
  cert_serial text not null unique,
  key_id text,
  joined_at timestamptz not null default now(),
  last_seen timestamptz
);

create table plex_accounts (
  id uuid primary key default gen_random_uuid(),
  username text,
  email text,
  token text not null,
  created_at timestamptz not null default now()
);

create table plex_links (
  user_id uuid primary key references users (id) on delete cascade,
  plex_id text not null,
  username text,
  email text,
  token text not null,
  created_at timestamptz not null default now()
);

create table watch_progress (
  id uuid primary key default gen_random_uuid(),
  movie_id uuid references movies (id) on delete cascade,
  episode_id uuid references episodes (id) on delete cascade,
  file_id uuid references media_files (id) on delete set null,
  position_s double precision not null default 0,
  duration_s double precision not null default 0,
  completed boolean not null default false,
  updated_at timestamptz not null default now(),
  user_id uuid not null references users (id) on delete cascade,
  check (movie_id is not null or episode_id is not null)
);
create unique index watch_progress_movie_idx on watch_progress (user_id, movie_id)
  where movie_id is not null;
create unique index watch_progress_episode_idx on watch_progress (user_id, episode_id)
  where episode_id is not null;
create index watch_progress_items_updated_idx on watch_progress (updated_at desc);

create table plays (
  id text primary key,
  user_id uuid references users (id) on delete set null,
  file_id uuid references media_files (id) on delete set null,
  movie_id uuid references movies (id) on delete set null,
  episode_id uuid references episodes (id) on delete set null,
  show_id uuid references shows (id) on delete set null,
  library_id text,
  kind text not null,
  title text not null,
  subtitle text,
  client text,
  started_at timestamptz not null,
  ended_at timestamptz,
  watched_s double precision not null default 0,
  completed boolean not null default false
);
create index plays_started_idx on plays (started_at desc);
create index plays_user_idx on plays (user_id, started_at desc);

create table watchlist (
  user_id uuid not null references users (id) on delete cascade,
  item_kind text not null check (item_kind in ('movie', 'show')),
  item_id uuid not null,
  added_at timestamptz not null default now(),
  primary key (user_id, item_kind, item_id)
);
create index watchlist_user_added on watchlist (user_id, added_at desc);

create table ratings (
  user_id uuid not null references users (id) on delete cascade,
  item_kind text not null,
  item_id uuid not null,
  value smallint not null constraint ratings_value_check check (value in (-1, 1, 2)),
  updated_at timestamptz not null default now(),
  primary key (user_id, item_kind, item_id)
);

create table movie_features (
  movie_id uuid primary key references movies (id) on delete cascade,
  keywords text[] not null default '{}',
  cast_members text[] not null default '{}',
  directors text[] not null default '{}',
  collection text,
  recommendations int[] not null default '{}',
  fetched_at timestamptz not null default now()
);

create table continue_hidden (
  user_id uuid not null references users (id) on delete cascade,
  item_kind text not null check (item_kind in ('movie', 'show')),
  item_id uuid not null,
  hidden_at timestamptz not null default now(),
  primary key (user_id, item_kind, item_id)
);

create table recommendation_snapshots (
  user_id uuid not null references users (id) on delete cascade,
  kind text not null,
  rows jsonb not null,
  built_at timestamptz not null default now(),
  primary key (user_id, kind)
);

create table settings (
  id boolean primary key default true check (id),
  data jsonb not null,
  updated_at timestamptz not null default now()
);

create table metadata_cache (
  key text primary key,
  body jsonb not null,
  fetched_at timestamptz not null default now()
);

create table tv_channels (
  number text primary key,
  name text not null default '',
  enabled boolean not null default true,
  favorite boolean not null default false,
  station_id text,
  call_sign text,
  affiliate text,
  logo_url text,
  updated_at timestamptz not null default now(),
  signal_strength integer,
  signal_quality integer,
  signal_symbol integer,
  signal_rating text,
  signal_at timestamptz
);

create table tv_programs (
  channel text not null,
  start_at timestamptz not null,
  end_at timestamptz not null,
  station_id text,
  title text not null,
  episode_title text,
  description text,
  season integer,
  episode integer,
  program_id text,
  series_id text,
  rating text,
  genres text[] not null default '{}',
  tags text[] not null default '{}',
  image text,
  original_year integer,
  primary key (channel, start_at)
);
create index tv_programs_window on tv_programs (start_at, end_at);
create index tv_programs_series on tv_programs (series_id);

create table recording_rules (
  id uuid primary key default gen_random_uuid(),
  series_id text not null,
  title text not null,
  channel text not null,
  new_only boolean not null default false,
  created_at timestamptz not null default now(),
  unique (series_id, channel)
);

create table recordings (
  id uuid primary key default gen_random_uuid(),
  rule_id uuid references recording_rules (id) on delete set null,
  channel text not null,
  start_at timestamptz not null,
  end_at timestamptz not null,
  title text not null,
  episode_title text,
  description text,
  season integer,
  episode integer,
  program_id text,
  series_id text,
  image text,
  original_year integer,
  status text not null default 'scheduled',
  library_id text,
  path text,
  worker text,
  bytes bigint not null default 0,
  error text,
  started_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  unique (channel, start_at)
);
create index recordings_status on recordings (status, start_at);
create index recordings_program on recordings (program_id);

create table play_sessions (
  id text primary key,
  user_id uuid references users (id) on delete set null,
  file_id uuid references media_files (id) on delete cascade,
  title text not null,
  subtitle text,
  kind text not null,
  mode text not null,
  player text,
  remote_addr text,
  user_agent text,
  started_at timestamptz not null default now(),
  last_seen_at timestamptz not null default now(),
  ended_at timestamptz,
  position_s double precision not null default 0,
  duration_s double precision not null default 0,
  variant text,
  worker text,
  video jsonb not null default '{}',
  audio jsonb not null default '{}',
  summary jsonb not null default '{}'
);
create index play_sessions_started_idx on play_sessions (started_at desc);

create table stream_samples (
  id bigserial primary key,
  session_id text not null references play_sessions (id) on delete cascade,
  at timestamptz not null default now(),
  metrics jsonb not null
);
create index stream_samples_session_idx on stream_samples (session_id, at);

create table worker_samples (
  id bigserial primary key,
  worker text not null,
  at timestamptz not null default now(),
  metrics jsonb not null
);
create index worker_samples_worker_idx on worker_samples (worker, at);
create index worker_samples_at_idx on worker_samples (at);
)sql";

// Undoes the step above by dropping its tables in one statement, listed in reverse order of
// creation. Indexes and the sequences behind the bigserial ids go with their tables. "if exists"
// skips a missing name with a notice, so the script also works on a partly built or empty schema.
// The pgcrypto extension stays, because it belongs to the database and other schemas may rely on
// it.
const char* const kPostgresSchemaDown = R"sql(
drop table if exists worker_samples, stream_samples, play_sessions, recordings, recording_rules,
  tv_programs, tv_channels, metadata_cache, settings, recommendation_snapshots, continue_hidden,
  movie_features, ratings, watchlist, plays, watch_progress, plex_links, plex_accounts, nodes,
  join_keys, api_keys, device_admins, devices, profile_keys, art_framing, maintenance_runs,
  file_artifacts, subtitle_searches, external_subtitles, subtitles, intro_runs, credits, intros,
  analyses, hover_clips, previews, marker_tasks, job_dispatches, job_pauses, job_state, jobs,
  user_editions, fingerprints, media_trash, users, salverin_workflows, salverin_cursors,
  index_runs, media_files, libraries, episodes, seasons, shows, movies cascade;
)sql";

}  // namespace kavrin::store::internal
