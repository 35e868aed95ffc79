// The coordinator's schema on PostgreSQL: one step that creates every table in its current form,
// with the two built-in clients.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

// Builds the base tables that the later steps alter and hang triggers on, and pairs them with a
// teardown. Tables come in dependency order, since PostgreSQL accepts a REFERENCES clause only
// when its target exists: `libraries`, `scans` and `files` first, then `workflows`, `jobs`, `runs`
// and `tasks`. Partial unique indexes hold rules that a plain key cannot: a workflow has at most
// one run per file outside 'succeeded' and 'cancelled', so a run in any other state blocks a
// second one, while finished ones may pile up. `tasks` is unique by (source, external_id), and the
// empty default counts as a value there.
const char* const kPostgresSchemaUp = R"sql(
CREATE TABLE libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL,
  excludes TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  auto_scan_enabled INTEGER NOT NULL DEFAULT 0,
  scan_interval_s INTEGER NOT NULL DEFAULT 0,
  last_scanned_at TEXT,
  client_workflows_opt_out BOOLEAN NOT NULL DEFAULT false,
  output_root TEXT NOT NULL DEFAULT '',
  default_output_root TEXT NOT NULL DEFAULT ''
);

CREATE TABLE scans (
  id TEXT PRIMARY KEY,
  root TEXT NOT NULL,
  library_id TEXT REFERENCES libraries (id),
  state TEXT NOT NULL DEFAULT 'pending',
  file_count INTEGER NOT NULL DEFAULT 0,
  error_msg TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  task_id TEXT,
  probe_total INTEGER NOT NULL DEFAULT 0,
  probe_done INTEGER NOT NULL DEFAULT 0,
  started_at TEXT,
  completed_at TEXT,
  detail TEXT NOT NULL DEFAULT '',
  folder TEXT
);
CREATE INDEX idx_scans_library_id ON scans (library_id);

CREATE TABLE files (
  id TEXT PRIMARY KEY,
  scan_id TEXT NOT NULL REFERENCES scans (id),
  library_id TEXT REFERENCES libraries (id),
  rel_path TEXT NOT NULL,
  size BIGINT NOT NULL,
  mtime TEXT NOT NULL,
  container TEXT,
  duration_s DOUBLE PRECISION,
  media_info_json TEXT,
  video_codec TEXT NOT NULL DEFAULT '',
  audio_codec TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  deleted_at TEXT,
  first_seen_scan_id TEXT REFERENCES scans (id),
  changed_scan_id TEXT,
  role TEXT NOT NULL DEFAULT 'original',
  group_key TEXT NOT NULL DEFAULT '',
  keeper_id TEXT,
  role_reason TEXT NOT NULL DEFAULT '',
  inode BIGINT NOT NULL DEFAULT 0,
  content_version INTEGER NOT NULL DEFAULT 1,
  signature TEXT NOT NULL DEFAULT '',
  sidecars TEXT,
  UNIQUE (library_id, rel_path)
);
CREATE INDEX idx_files_scan_id ON files (scan_id);
CREATE INDEX idx_files_library_id ON files (library_id);
CREATE INDEX idx_files_library_deleted ON files (library_id, deleted_at);
CREATE INDEX idx_files_library_video_codec ON files (library_id, video_codec);
CREATE INDEX idx_files_library_audio_codec ON files (library_id, audio_codec);
CREATE INDEX idx_files_first_seen_scan ON files (first_seen_scan_id);
CREATE INDEX idx_files_library_role ON files (library_id, role);
CREATE INDEX files_library_inode ON files (library_id, inode) WHERE inode <> 0;
CREATE INDEX files_library_signature ON files (library_id, signature) WHERE signature <> '';

CREATE TABLE file_events (
  seq BIGSERIAL PRIMARY KEY,
  library_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  at TEXT NOT NULL,
  client TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL DEFAULT ''
);
CREATE INDEX file_events_library_seq ON file_events (library_id, seq);
CREATE INDEX file_events_at ON file_events (at);
CREATE INDEX file_events_client_library_seq ON file_events (client, library_id, seq);

CREATE TABLE client_libraries (
  client TEXT NOT NULL,
  library_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (client, library_id)
);

CREATE TABLE file_outputs (
  file_id TEXT NOT NULL,
  library_id TEXT NOT NULL,
  content_version INTEGER NOT NULL,
  operation TEXT NOT NULL,
  op_version INTEGER NOT NULL,
  output_root TEXT NOT NULL,
  bytes BIGINT NOT NULL DEFAULT 0,
  task_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  superseded_at TEXT,
  PRIMARY KEY (file_id, content_version, operation, op_version)
);
CREATE INDEX file_outputs_library ON file_outputs (library_id);
CREATE INDEX file_outputs_root ON file_outputs (output_root);

CREATE TABLE file_health (
  file_id TEXT NOT NULL,
  content_version INTEGER NOT NULL,
  op_version INTEGER NOT NULL,
  damaged BOOLEAN NOT NULL DEFAULT false,
  packets INTEGER NOT NULL DEFAULT 0,
  back_jumps INTEGER NOT NULL DEFAULT 0,
  gaps INTEGER NOT NULL DEFAULT 0,
  corrupt INTEGER NOT NULL DEFAULT 0,
  first_s DOUBLE PRECISION NOT NULL DEFAULT 0,
  last_s DOUBLE PRECISION NOT NULL DEFAULT 0,
  task_id TEXT NOT NULL DEFAULT '',
  checked_at TEXT NOT NULL,
  PRIMARY KEY (file_id, content_version, op_version)
);
CREATE INDEX file_health_damaged ON file_health (damaged, file_id);

CREATE TABLE trash_items (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  file_id TEXT NOT NULL DEFAULT '',
  rel_path TEXT NOT NULL,
  trash_rel_path TEXT NOT NULL,
  size BIGINT NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  created_ms BIGINT NOT NULL,
  trashed_ms BIGINT NOT NULL DEFAULT 0,
  purge_after_ms BIGINT NOT NULL DEFAULT 0,
  updated_ms BIGINT NOT NULL
);
CREATE INDEX idx_trash_items_library ON trash_items (library_id, created_ms);
CREATE INDEX idx_trash_items_state ON trash_items (state, purge_after_ms);

CREATE TABLE workflows (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1,
  enabled BOOLEAN NOT NULL DEFAULT false,
  auto_approve BOOLEAN NOT NULL DEFAULT false,
  migration_note TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL REFERENCES workflows (id),
  scan_id TEXT REFERENCES scans (id),
  triggered_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  file_count INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX idx_jobs_workflow_id ON jobs (workflow_id);
CREATE INDEX idx_jobs_triggered_at ON jobs (triggered_at DESC);

CREATE TABLE runs (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  file_id TEXT NOT NULL REFERENCES files (id),
  src_path TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  dst_path TEXT,
  workflow_id TEXT NOT NULL REFERENCES workflows (id),
  source_bytes BIGINT NOT NULL DEFAULT 0,
  output_bytes BIGINT NOT NULL DEFAULT 0,
  vmaf_sampled BOOLEAN NOT NULL DEFAULT false,
  vmaf_score DOUBLE PRECISION,
  vmaf_min DOUBLE PRECISION,
  vmaf_error TEXT NOT NULL DEFAULT '',
  retention_expires_at TEXT
);
CREATE INDEX idx_runs_job_id ON runs (job_id);
CREATE INDEX idx_runs_file_id ON runs (file_id);
CREATE INDEX idx_runs_state ON runs (state);
CREATE INDEX idx_runs_workflow_id ON runs (workflow_id);
CREATE INDEX idx_runs_updated_at ON runs (updated_at);
CREATE INDEX idx_runs_retention_expires_at ON runs (retention_expires_at)
  WHERE retention_expires_at IS NOT NULL;
CREATE UNIQUE INDEX idx_runs_active_workflow_file ON runs (workflow_id, file_id)
  WHERE state NOT IN ('succeeded', 'cancelled');

CREATE TABLE run_recovery_events (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  worker_id TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  attempt INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX idx_run_recovery_events_run_id ON run_recovery_events (run_id);

CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  workflow_id TEXT REFERENCES workflows (id),
  file_id TEXT REFERENCES files (id),
  src_path TEXT NOT NULL,
  dst_path TEXT NOT NULL,
  ffmpeg_args_json TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  progress_json TEXT,
  error_msg TEXT,
  lease_until TEXT,
  worker_id TEXT,
  step_type TEXT NOT NULL DEFAULT 'transcode',
  parent_task_id TEXT REFERENCES tasks (id),
  params_json TEXT NOT NULL DEFAULT '{}',
  pinned_worker_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  depends_on TEXT[] NOT NULL DEFAULT '{}',
  node_id TEXT NOT NULL DEFAULT '',
  started_at TEXT,
  run_id TEXT REFERENCES runs (id),
  hardware_policy TEXT NOT NULL DEFAULT '',
  video_codec TEXT NOT NULL DEFAULT '',
  no_capable_worker TEXT NOT NULL DEFAULT '',
  hw_fallback BOOLEAN NOT NULL DEFAULT false,
  required_capability TEXT NOT NULL DEFAULT '',
  slot TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 0,
  group_id TEXT NOT NULL DEFAULT '',
  slot_policy TEXT NOT NULL DEFAULT 'light',
  pause_mode TEXT NOT NULL DEFAULT 'freeze',
  opens_group BOOLEAN NOT NULL DEFAULT false,
  pins_group BOOLEAN NOT NULL DEFAULT false,
  requeue_on_lease_loss BOOLEAN NOT NULL DEFAULT true,
  max_lease_retries INTEGER NOT NULL DEFAULT 0,
  media_paths BOOLEAN NOT NULL DEFAULT false,
  inputs_json TEXT NOT NULL DEFAULT '[]',
  submitted_params_json TEXT NOT NULL DEFAULT '{}',
  after_json TEXT,
  waits_for_json TEXT,
  op_version INTEGER NOT NULL DEFAULT 0,
  operation TEXT NOT NULL DEFAULT '',
  client_workflow_id TEXT,
  client_workflow_version INTEGER,
  limits TEXT[] NOT NULL DEFAULT '{}',
  content_version INTEGER NOT NULL DEFAULT 0,
  min_memory_bytes BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX idx_tasks_state ON tasks (state);
CREATE INDEX idx_tasks_workflow_id ON tasks (workflow_id);
CREATE INDEX idx_tasks_file_id ON tasks (file_id);
CREATE INDEX idx_tasks_worker_id ON tasks (worker_id);
CREATE INDEX idx_tasks_parent_task_id ON tasks (parent_task_id);
CREATE INDEX idx_tasks_pinned_worker ON tasks (pinned_worker_id) WHERE pinned_worker_id IS NOT NULL;
CREATE INDEX idx_tasks_updated_at ON tasks (updated_at);
CREATE INDEX idx_tasks_run_id ON tasks (run_id);
CREATE UNIQUE INDEX idx_tasks_run_node ON tasks (run_id, node_id)
  WHERE run_id IS NOT NULL AND node_id <> '';
CREATE UNIQUE INDEX idx_tasks_external ON tasks (source, external_id);
CREATE INDEX idx_tasks_source_updated_at ON tasks (source, updated_at);
CREATE INDEX idx_tasks_group ON tasks (source, group_id) WHERE group_id <> '';
CREATE INDEX idx_tasks_client_workflow_file ON tasks (client_workflow_id, client_workflow_version,
  file_id) WHERE client_workflow_id IS NOT NULL;
CREATE INDEX idx_tasks_claimable ON tasks (state) WHERE cardinality(depends_on) = 0;
CREATE INDEX idx_tasks_limited ON tasks (state) WHERE cardinality(limits) > 0;
CREATE INDEX idx_tasks_depends_on ON tasks USING GIN (depends_on);

CREATE TABLE task_logs (
  id BIGSERIAL PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
  ts TIMESTAMPTZ NOT NULL DEFAULT now(),
  level TEXT NOT NULL CHECK (level IN ('info', 'warn', 'error')),
  source TEXT NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX idx_job_logs_job_id ON task_logs (task_id, id);

CREATE TABLE step_attempts (
  id BIGSERIAL PRIMARY KEY,
  task_id TEXT NOT NULL,
  run_id TEXT REFERENCES runs (id) ON DELETE CASCADE,
  step_type TEXT NOT NULL DEFAULT '',
  node_id TEXT NOT NULL DEFAULT '',
  attempt INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT '',
  worker_id TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  started_at TEXT,
  ended_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX idx_step_attempts_run_id ON step_attempts (run_id);

CREATE TABLE step_limits (
  name TEXT PRIMARY KEY,
  max_running INTEGER NOT NULL CHECK (max_running >= 1),
  path TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE client_workflows (
  id TEXT PRIMARY KEY,
  client TEXT NOT NULL,
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  enabled BOOLEAN NOT NULL DEFAULT true,
  definition_json TEXT NOT NULL,
  created_ms BIGINT NOT NULL,
  updated_ms BIGINT NOT NULL,
  windows_json TEXT,
  UNIQUE (client, name)
);

CREATE TABLE workers (
  id TEXT PRIMARY KEY,
  hostname TEXT NOT NULL DEFAULT '',
  last_seen_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  display_name TEXT NOT NULL DEFAULT '',
  concurrency INTEGER NOT NULL DEFAULT 2,
  hw_accel TEXT NOT NULL DEFAULT '',
  abort_pending INTEGER NOT NULL DEFAULT 0,
  net_rx_bps BIGINT NOT NULL DEFAULT 0,
  net_tx_bps BIGINT NOT NULL DEFAULT 0,
  stats_updated_at TEXT,
  cpu_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  mem_rss_bytes BIGINT NOT NULL DEFAULT 0,
  disk_free_bytes BIGINT NOT NULL DEFAULT 0,
  disk_total_bytes BIGINT NOT NULL DEFAULT 0,
  uncleared_error_count INTEGER NOT NULL DEFAULT 0,
  mem_total_bytes BIGINT NOT NULL DEFAULT 0,
  api_url TEXT NOT NULL DEFAULT '',
  capabilities JSONB NOT NULL DEFAULT '{}',
  version TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  arch TEXT NOT NULL DEFAULT '',
  paused INTEGER NOT NULL DEFAULT 0,
  schedule_enabled INTEGER NOT NULL DEFAULT 0,
  schedule_days TEXT NOT NULL DEFAULT '0,1,2,3,4,5,6',
  schedule_start TEXT NOT NULL DEFAULT '00:00',
  schedule_end TEXT NOT NULL DEFAULT '23:59',
  version_outdated BOOLEAN NOT NULL DEFAULT false,
  docker BOOLEAN NOT NULL DEFAULT false,
  target_version TEXT NOT NULL DEFAULT '',
  update_state TEXT NOT NULL DEFAULT '',
  update_error TEXT NOT NULL DEFAULT '',
  update_requested_at TEXT,
  schedule_timezone TEXT NOT NULL DEFAULT '',
  software_slots INTEGER NOT NULL DEFAULT 1,
  hardware_slots INTEGER NOT NULL DEFAULT 2,
  kavrin_reserve INTEGER NOT NULL DEFAULT 1 CHECK (kavrin_reserve >= 0),
  render_nodes JSONB NOT NULL DEFAULT '[]',
  media_error TEXT NOT NULL DEFAULT '',
  sessions TEXT NOT NULL DEFAULT '',
  operations JSONB NOT NULL DEFAULT '[]'
);

CREATE TABLE worker_errors (
  id BIGSERIAL PRIMARY KEY,
  worker_id TEXT NOT NULL REFERENCES workers (id) ON DELETE CASCADE,
  task_id TEXT NOT NULL DEFAULT '',
  run_id TEXT NOT NULL DEFAULT '',
  step_type TEXT NOT NULL DEFAULT '',
  src_path TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX idx_worker_errors_worker_id ON worker_errors (worker_id, created_at DESC);

CREATE TABLE worker_path_mappings (
  worker_id TEXT NOT NULL REFERENCES workers (id) ON DELETE CASCADE,
  from_path TEXT NOT NULL,
  to_path TEXT NOT NULL,
  PRIMARY KEY (worker_id, from_path)
);

CREATE TABLE worker_unreachable_libraries (
  worker_id TEXT NOT NULL REFERENCES workers (id) ON DELETE CASCADE,
  library_id TEXT NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  api_root TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (worker_id, library_id)
);

CREATE TABLE worker_unreachable_output_roots (
  worker_id TEXT NOT NULL REFERENCES workers (id) ON DELETE CASCADE,
  api_root TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (worker_id, api_root)
);

CREATE TABLE media_checks (
  worker_id TEXT NOT NULL REFERENCES workers (id) ON DELETE CASCADE,
  at_ms BIGINT NOT NULL,
  outcome TEXT NOT NULL,
  wait_ms BIGINT NOT NULL DEFAULT 0,
  probe_ms BIGINT NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  running_jobs INTEGER NOT NULL DEFAULT 0,
  net_rx_bps BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX idx_media_checks_at ON media_checks (at_ms);
CREATE INDEX idx_media_checks_worker_at ON media_checks (worker_id, at_ms);

CREATE TABLE worker_releases (
  id TEXT PRIMARY KEY,
  component TEXT NOT NULL DEFAULT 'worker',
  version TEXT NOT NULL,
  published_at TIMESTAMPTZ NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  UNIQUE (component, version)
);

CREATE TABLE worker_release_assets (
  id TEXT PRIMARY KEY,
  release_id TEXT NOT NULL REFERENCES worker_releases (id) ON DELETE CASCADE,
  os TEXT NOT NULL,
  arch TEXT NOT NULL,
  url TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  UNIQUE (release_id, os, arch)
);

CREATE TABLE clients (
  name TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  step_prefix TEXT NOT NULL DEFAULT '',
  capability TEXT NOT NULL DEFAULT '',
  builtin BOOLEAN NOT NULL DEFAULT false,
  paused BOOLEAN NOT NULL DEFAULT false,
  paused_at TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  yields BOOLEAN NOT NULL DEFAULT false,
  encodes BOOLEAN NOT NULL DEFAULT false,
  counts_worker_errors BOOLEAN NOT NULL DEFAULT false,
  session_endpoint TEXT NOT NULL DEFAULT '',
  tuners TEXT NOT NULL DEFAULT ''
);
INSERT INTO clients (name, display_name, step_prefix, capability, builtin, paused, yields,
                     encodes, counts_worker_errors)
VALUES ('rules', 'Rules', '', '', true, false, true, true, true),
       ('kavrin', 'Kavrin', '', '', false, false, false, false, false);

CREATE TABLE session_placements (
  client TEXT NOT NULL REFERENCES clients (name) ON DELETE CASCADE,
  key TEXT NOT NULL,
  kind TEXT NOT NULL,
  worker_id TEXT NOT NULL REFERENCES workers (id) ON DELETE CASCADE,
  open TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL,
  last_access TIMESTAMPTZ NOT NULL,
  PRIMARY KEY (client, key)
);
CREATE INDEX session_placements_worker ON session_placements (worker_id);

CREATE TABLE session_readers (
  client TEXT NOT NULL,
  key TEXT NOT NULL,
  reader TEXT NOT NULL,
  opened_at TIMESTAMPTZ NOT NULL,
  PRIMARY KEY (client, key, reader),
  FOREIGN KEY (client, key) REFERENCES session_placements (client, key) ON DELETE CASCADE
);

CREATE TABLE pki_authority (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert_pem TEXT NOT NULL,
  key_pem TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL
);

CREATE TABLE join_keys (
  id TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  once BOOLEAN NOT NULL DEFAULT false,
  uses INTEGER NOT NULL DEFAULT 0,
  expires_at TIMESTAMPTZ NOT NULL,
  created_at TIMESTAMPTZ NOT NULL
);

CREATE TABLE certificates (
  serial TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  name TEXT NOT NULL,
  join_key TEXT NOT NULL DEFAULT '',
  issued_at TIMESTAMPTZ NOT NULL,
  expires_at TIMESTAMPTZ NOT NULL,
  revoked_at TIMESTAMPTZ
);
CREATE INDEX certificates_holder ON certificates (role, name);
)sql";

// One statement drops the whole list, so foreign keys between the listed tables, even the one from
// `tasks` to itself, do not block it and no CASCADE is needed. A table outside the list that
// references one of these would make it fail, so a table added to the step above belongs here too.
// Indexes and the sequences behind the BIGSERIAL columns go with their tables, but trigger
// functions do not. The later steps must be undone first: their own teardowns drop those
// functions, and some alter `tasks`, which must still exist then.
const char* const kPostgresSchemaDown = R"sql(
DROP TABLE IF EXISTS certificates, join_keys, pki_authority, session_readers, session_placements,
  clients, worker_release_assets, worker_releases, media_checks, worker_unreachable_output_roots,
  worker_unreachable_libraries, worker_path_mappings, worker_errors, workers, client_workflows,
  step_limits, step_attempts, task_logs, tasks, run_recovery_events, runs, jobs, workflows,
  trash_items, file_health, file_outputs, client_libraries, file_events, files, scans, libraries;
)sql";

}  // namespace salverin::api::db::internal
