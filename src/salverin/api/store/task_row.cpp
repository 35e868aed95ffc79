// The row of a step: its columns, the reader, the insert's values, and the record's JSON.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

namespace internal {

// Turns rows of the tasks table into Task values and back, and gives steps their JSON form.
// Reading has two stages: a scan puts plain columns straight into the Task and nullable or encoded
// ones into a Raw, then Finish decodes the Raw into the Task. Writing goes through InsertArgs,
// which fills defaults into the caller's Task and returns the values in placeholder order. The
// column list pairs with DestsOf, and the insert's columns with InsertArgs, by position alone, so
// a column must be added at the same place on both sides. ArchiveAndReset and ExecInTx serve the
// statements that send steps back to the queue.
const std::string_view kTaskColumns =
    "id, workflow_id, file_id, src_path, dst_path, ffmpeg_args_json, state, attempts, "
    "progress_json, error_msg, lease_until, worker_id, step_type, parent_task_id, params_json, "
    "pinned_worker_id, node_id, depends_on, run_id, hardware_policy, video_codec, "
    "no_capable_worker, required_capability, hw_fallback, slot, created_at, updated_at, "
    "started_at, source, external_id, title, priority, group_id, slot_policy, pause_mode, "
    "opens_group, pins_group, requeue_on_lease_loss, max_lease_retries, media_paths, inputs_json, "
    "submitted_params_json, after_json, waits_for_json, op_version, client_workflow_id, "
    "client_workflow_version, limits, content_version, min_memory_bytes";

// Ends right after the table name, so a caller appends its own WHERE, ORDER BY or LIMIT, beginning
// with a space.
const std::string kSelectTasks = "SELECT " + std::string(kTaskColumns) + " FROM tasks";

// The 45 columns pair with $1 to $45 and with the values of InsertArgs, in the same order.
// Progress, error text, lease, worker, start time and hw_fallback are not set here and take the
// table's defaults. The operation column is written here but is not among the columns read back.
const std::string kInsertTask =
    "INSERT INTO tasks (id, workflow_id, file_id, src_path, dst_path, ffmpeg_args_json, state, "
    "attempts, step_type, parent_task_id, params_json, pinned_worker_id, node_id, depends_on, "
    "run_id, hardware_policy, video_codec, no_capable_worker, required_capability, created_at, "
    "updated_at, slot, source, external_id, title, priority, group_id, slot_policy, pause_mode, "
    "opens_group, pins_group, requeue_on_lease_loss, max_lease_retries, media_paths, "
    "inputs_json, submitted_params_json, after_json, waits_for_json, op_version, operation, "
    "client_workflow_id, client_workflow_version, limits, content_version, min_memory_bytes) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
    "$19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, $34, $35, $36, "
    "$37, $38, $39, $40, $41, $42, $43, $44, $45)";

namespace {

// The columns of one row, as the reader takes them.
struct Raw {
  // These columns may be NULL, which a plain string could not tell from empty text. Finish decides
  // for each of them what NULL means.
  std::optional<std::string> workflow_id, file_id, progress_json, error_msg, lease_until, worker_id,
      step_type, parent_task_id, params_json, pinned_worker_id, run_id, started_at, after_json,
      waits_for_json, client_workflow_id;
  std::optional<int64_t> client_workflow_version;
  // These are scanned as plain text, so the reader counts on them being non-NULL. They wait here
  // because they still have to be parsed into times, lists or params.
  std::string ffmpeg_args_json, created_at, updated_at, inputs_json, submitted_params_json;
};

// Lists one target for each entry of kTaskColumns, in that order; two swapped entries of the same
// type would scan without an error and mix up the fields. The pointers lead into t and r, so both
// must outlive the scan, and r must reach Finish afterwards.
kdb::Dests DestsOf(Task& t, Raw& r) {
  return {&t.id,
          &r.workflow_id,
          &r.file_id,
          &t.src_path,
          &t.dst_path,
          &r.ffmpeg_args_json,
          &t.state,
          &t.attempts,
          &r.progress_json,
          &r.error_msg,
          &r.lease_until,
          &r.worker_id,
          &r.step_type,
          &r.parent_task_id,
          &r.params_json,
          &r.pinned_worker_id,
          &t.node_id,
          &t.depends_on,
          &r.run_id,
          &t.hardware_policy,
          &t.video_codec,
          &t.no_capable_worker,
          &t.required_capability,
          &t.hw_fallback,
          &t.slot,
          &r.created_at,
          &r.updated_at,
          &r.started_at,
          &t.source,
          &t.external_id,
          &t.title,
          &t.priority,
          &t.group_id,
          &t.slot_policy,
          &t.pause_mode,
          &t.opens_group,
          &t.pins_group,
          &t.requeue_on_lease_loss,
          &t.max_lease_retries,
          &t.media_paths,
          &r.inputs_json,
          &r.submitted_params_json,
          &r.after_json,
          &r.waits_for_json,
          &t.op_version,
          &r.client_workflow_id,
          &r.client_workflow_version,
          &t.limits,
          &t.content_version,
          &t.min_memory_bytes};
}

// Malformed text gives a discarded value instead of an exception. Such a value is neither an array
// nor an object, so callers that test for the kind they want cover bad input with the same test.
nlohmann::json ParseJson(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A JSON array of texts; none when the text is not one (elements that are not texts are left
// out).
std::optional<std::vector<std::string>> Strings(std::string_view text) {
  nlohmann::json j = ParseJson(text);
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    // For example, ["a", 1, "b"] gives a and b, while "[]" gives an empty list, which is different
    // from none.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<base::Time> OptionalTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ParseTime(*text);
}

// Params as read: empty text, "{}" and "null" are absent.
std::string ParamsOf(const std::optional<std::string>& text) {
  // The comparison is by exact text, so an empty object written with a space inside is kept as it
  // is; the JSON form of the step drops it later.
  if (!text || text->empty() || *text == "{}" || *text == "null") return "";
  return *text;
}

// Second stage of a read, after a successful scan. It expects a fresh Task: inputs are appended,
// and lists whose column is NULL are left untouched rather than cleared.
void Finish(Task& t, Raw& r) {
  t.workflow_id = r.workflow_id.value_or("");
  t.file_id = r.file_id.value_or("");
  t.progress_json = r.progress_json.value_or("");
  t.error_msg = r.error_msg.value_or("");
  t.lease_until = OptionalTime(r.lease_until);
  t.worker_id = r.worker_id.value_or("");
  // A row without a step type counts as a transcode, the same default that ArchiveAndReset and
  // OwnByRules apply.
  t.step_type = r.step_type.value_or("transcode");
  t.parent_task_id = r.parent_task_id.value_or("");
  // NULL is first turned into "{}", which ParamsOf maps to empty text, so NULL, "{}" and "null"
  // all read as no params.
  t.params = ParamsOf(r.params_json ? r.params_json : std::optional<std::string>("{}"));
  t.pinned_worker_id = r.pinned_worker_id.value_or("");
  t.run_id = r.run_id.value_or("");
  t.client_workflow_id = r.client_workflow_id.value_or("");
  t.client_workflow_version = r.client_workflow_version.value_or(0);
  t.created_at = ParseTime(r.created_at);
  t.updated_at = ParseTime(r.updated_at);
  t.started_at = OptionalTime(r.started_at);
  t.submitted_params = ParamsOf(r.submitted_params_json);
  // "null" is how MarshalArgs stores absent arguments, so the field stays unset. "[]" is a given
  // but empty list and is kept as one.
  if (r.ffmpeg_args_json != "null") t.ffmpeg_args = Strings(r.ffmpeg_args_json);
  nlohmann::json inputs = ParseJson(r.inputs_json);
  if (inputs.is_array()) {
    for (const auto& e : inputs) {
      // Elements that are not objects are skipped, and text that is not an array gives no inputs
      // at all; neither makes the read fail.
      if (!e.is_object()) continue;
      StepInput in;
      base::ReadMember(e, "from", in.from);
      base::ReadMember(e, "key", in.key);
      base::ReadMember(e, "as", in.as);
      t.inputs.push_back(std::move(in));
    }
  }
  // NULL leaves a list absent. As Edges stores "[]" for the list not given beside one that is, a
  // step inserted with only after reads back with an empty waits_for, not an absent one.
  if (r.after_json) t.after = Strings(*r.after_json);
  if (r.waits_for_json) t.waits_for = Strings(*r.waits_for_json);
}

// The encoding of the edge lists: both NULL when neither is given, else "[]" for the one not
// given.
kdb::Value Edges(const std::optional<std::vector<std::string>>& list, bool other_given) {
  // Called once for each list with the presence of the other. With after = ["a"] and waits_for
  // absent the columns get ["a"] and []; with both absent they get NULL twice.
  if (!list) {
    if (!other_given) return nullptr;
    return std::string("[]");
  }
  return base::JsonCompact(nlohmann::json(*list));
}

}  // namespace

// Reads a single-row query. No row is a success with an empty optional, so callers must test both
// the result and the optional inside it.
base::Result<std::optional<Task>> ReadTask(kdb::Row& row) {
  Task t;
  Raw r;
  if (auto st = row.Scan(DestsOf(t, r)); !st) {
    if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<Task>();
    return base::Wrap(st.error(), "task row");
  }
  Finish(t, r);
  return std::optional<Task>(std::move(t));
}

// Reads the row the cursor stands on, so Next must have returned true before. Here any scan
// failure is an error, as a row is known to exist.
base::Result<Task> ReadTask(kdb::Rows& rows) {
  Task t;
  Raw r;
  if (auto st = rows.Scan(DestsOf(t, r)); !st) return base::Wrap(st.error(), "task row");
  Finish(t, r);
  return t;
}

// For queries that select one more integer after the task columns. That column must come last in
// the SELECT, because its target is added behind all the others.
base::Result<Task> ReadTask(kdb::Rows& rows, int64_t& extra) {
  Task t;
  Raw r;
  kdb::Dests dests = DestsOf(t, r);
  dests.push_back(&extra);
  if (auto st = rows.Scan(dests); !st) return base::Wrap(st.error(), "task row");
  Finish(t, r);
  return t;
}

// The SQL must select exactly the columns of kTaskColumns, in their order. The action text is put
// on query and cursor failures, while a row that cannot be read keeps the wrapping of ReadTask.
base::Result<std::vector<Task>> QueryTasks(const base::Context& ctx, kdb::Querier& q,
                                           std::string_view sql, const kdb::Args& args,
                                           std::string_view action) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), action);
  std::vector<Task> out;
  while ((*rows)->Next()) {
    auto t = ReadTask(**rows);
    // One unreadable row ends the whole query: the cursor is closed and the rows read so far are
    // dropped, so a caller does not take a partial list for a full one.
    if (!t) {
      (*rows)->Close();
      return std::unexpected(t.error());
    }
    out.push_back(std::move(*t));
  }
  // Next returns false both at the end and on a failure. Without this test a result cut off midway
  // would be returned as complete.
  if (auto err = (*rows)->Err()) return base::Wrap(*err, action);
  return out;
}

// Gives the text for a params column, which is an object in every successful case: empty text and
// null become "{}", while malformed JSON, arrays and scalars are errors. The what text only names
// the value in the error message.
base::Result<std::string> MarshalParams(std::string_view params, std::string_view what) {
  if (params.empty()) return std::string("{}");
  nlohmann::json j = ParseJson(params);
  if (j.is_discarded())
    return base::Errorf("marshal {}: invalid JSON {}", what, base::Quote(params));
  if (j.is_null()) return std::string("{}");
  if (!j.is_object()) {
    return base::Errorf("marshal {}: not a JSON object: {}", what, base::Quote(params));
  }
  return base::JsonCompact(j);
}

// Keeps absent arguments apart from an empty list: "null" for the first, "[]" for the second.
// Finish relies on this when it reads the column.
std::string MarshalArgs(const std::optional<std::vector<std::string>>& args) {
  if (!args) return "null";
  return base::JsonCompact(nlohmann::json(*args));
}

// Changes the Task it is given, so after an insert the caller sees the defaults and times that
// were stored. An error may come after some defaults are already filled in.
base::Result<kdb::Args> InsertArgs(Task& t) {
  if (t.source.empty()) return std::unexpected(ErrTaskNoSource.ToError());
  if (t.slot_policy.empty()) t.slot_policy = "light";
  if (t.pause_mode.empty()) t.pause_mode = "freeze";
  // Must come before the params are encoded. A step without separately submitted params records
  // its own params as the submitted ones.
  if (t.submitted_params.empty()) t.submitted_params = t.params;
  base::Time zero{};
  if (t.created_at == zero || t.updated_at == zero) {
    // One clock reading, cut to whole seconds, serves both fields, so a step with neither time set
    // gets two equal ones. A time the caller did set is kept.
    base::Time now = std::chrono::floor<std::chrono::seconds>(base::Now());
    if (t.created_at == zero) t.created_at = now;
    if (t.updated_at == zero) t.updated_at = now;
  }
  // Params are checked before anything is sent, so invalid JSON shows up as an error here and not
  // as a row.
  auto params = MarshalParams(t.params);
  if (!params) return std::unexpected(params.error());
  auto submitted = MarshalParams(t.submitted_params, "submitted params");
  if (!submitted) return std::unexpected(submitted.error());
  nlohmann::json inputs = nlohmann::json::array();
  // Each input is converted by the to_json of StepInput; without inputs the column gets "[]".
  for (const StepInput& in : t.inputs) inputs.push_back(in);
  const std::string operation = TaskOperation(t);
  // The order is that of the placeholders in kInsertTask. Optional ids go in as NULL when empty,
  // which conditions such as run_id IS NULL depend on, and a client workflow version of 0 is
  // stored as NULL too.
  return kdb::Args{
      t.id,
      NullIfEmpty(t.workflow_id),
      NullIfEmpty(t.file_id),
      t.src_path,
      t.dst_path,
      MarshalArgs(t.ffmpeg_args),
      t.state,
      t.attempts,
      t.step_type,
      NullIfEmpty(t.parent_task_id),
      *params,
      NullIfEmpty(t.pinned_worker_id),
      t.node_id,
      kdb::Value(t.depends_on),
      NullIfEmpty(t.run_id),
      t.hardware_policy,
      t.video_codec,
      t.no_capable_worker,
      t.required_capability,
      FormatTime(t.created_at),
      FormatTime(t.updated_at),
      t.slot,
      t.source,
      t.external_id,
      t.title,
      t.priority,
      t.group_id,
      t.slot_policy,
      t.pause_mode,
      t.opens_group,
      t.pins_group,
      t.requeue_on_lease_loss,
      t.max_lease_retries,
      t.media_paths,
      base::JsonCompact(inputs),
      *submitted,
      Edges(t.after, t.waits_for.has_value()),
      Edges(t.waits_for, t.after.has_value()),
      t.op_version,
      operation,
      NullIfEmpty(t.client_workflow_id),
      t.client_workflow_version == 0 ? kdb::Value(nullptr) : kdb::Value(t.client_workflow_version),
      kdb::Value(t.limits),
      t.content_version,
      t.min_memory_bytes,
  };
}

// Reduces a statement's result to its row count and passes an error on unchanged, so the caller
// can wrap it with its own action.
base::Result<int64_t> RowsOf(base::Result<kdb::CommandTag> tag) {
  if (!tag) return std::unexpected(tag.error());
  return tag->RowsAffected();
}

// The counterpart of Finish, which turns NULL back into empty text for these columns.
kdb::Value NullIfEmpty(std::string_view s) {
  if (s.empty()) return nullptr;
  return std::string(s);
}

// Builds one statement that copies the matching steps into step_attempts and then resets them. In
// PostgreSQL both parts see the same snapshot, so the copy holds the values from before the
// update: a step at attempt 2 is archived as 2 even when set raises it to 3. Steps that never
// started and have not failed are reset without a copy. All three texts go into the SQL as they
// are, so values belong in placeholders; where appears twice and shares their numbers.
std::string ArchiveAndReset(std::string_view reason, std::string_view where, std::string_view set) {
  return fmt::format(
      "WITH archived AS (INSERT INTO step_attempts (task_id, run_id, step_type, node_id, attempt, "
      "state, worker_id, error, reason, started_at) SELECT id, run_id, COALESCE(step_type, "
      "'transcode'), COALESCE(node_id, ''), attempts, state, COALESCE(worker_id, ''), "
      "COALESCE(error_msg, ''), '{}', started_at FROM tasks WHERE ({}) AND (started_at IS NOT "
      "NULL OR state = 'failed')) UPDATE tasks SET {} WHERE {}",
      reason, where, set, where);
}

// Returns the row count only after the commit succeeded. For a statement from ArchiveAndReset it
// is the count of the UPDATE, not of the archived copies.
base::Result<int64_t> ExecInTx(const base::Context& ctx, kdb::Pool& pool, const std::string& sql,
                               const kdb::Args& args) {
  auto tx = pool.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto tag = (*tx)->Exec(ctx, sql, args);
  if (!tag) {
    (void)(*tx)->Rollback(ctx);
    // The error of the statement is the one reported; the outcome of the rollback is dropped so
    // that it cannot hide the cause.
    return std::unexpected(tag.error());
  }
  if (auto st = (*tx)->Commit(ctx); !st) return std::unexpected(st.error());
  return tag->RowsAffected();
}

}  // namespace internal

// Negative counts add nothing, so they cannot eat into the room of another kind: software 2,
// hardware 1, light 3 and probe -1 give 6.
int64_t FreeRoom(const FreeSlots& f) {
  return std::max<int64_t>(f.software, 0) + std::max<int64_t>(f.hardware, 0) +
         std::max<int64_t>(f.light, 0) + std::max<int64_t>(f.probe, 0);
}

// Books one step against the free room. A software or hardware step uses up both of those counts
// at once, whatever they were. With light 3, a probe step leaves light at 3 if probe is 0 or more,
// and lowers it to 2 if probe is -1.
void TakeRoom(FreeSlots& f, const Task& t) {
  if (t.slot == "software" || t.slot == "hardware") {
    f.software = f.hardware = 0;
  } else if (t.step_type == "probe" && f.probe >= 0) {
    f.probe = std::max<int64_t>(f.probe - 1, 0);
  } else {
    f.light = std::max<int64_t>(f.light - 1, 0);
  }
}

void to_json(nlohmann::json& j, const FreeSlots& f) {
  j = nlohmann::json{{"software", f.software}, {"hardware", f.hardware}, {"light", f.light}};
  // A negative probe count means probes have no room of their own, and the key is then left out.
  if (f.probe >= 0) j["probe"] = f.probe;
}

void from_json(const nlohmann::json& j, FreeSlots& f) {
  base::ReadMember(j, "software", f.software);
  base::ReadMember(j, "hardware", f.hardware);
  base::ReadMember(j, "light", f.light);
  base::ReadMember(j, "probe", f.probe);
  // Every negative number is brought to -1, so there is one form for "no separate probe room".
  if (f.probe < 0) f.probe = -1;
}

void to_json(nlohmann::json& j, const StepInput& in) {
  j = nlohmann::json{{"from", in.from}, {"key", in.key}, {"as", in.as}};
}

void from_json(const nlohmann::json& j, StepInput& in) {
  base::ReadMember(j, "from", in.from);
  base::ReadMember(j, "key", in.key);
  base::ReadMember(j, "as", in.as);
}

// Joins type and version, so "score" at version 3 gives "score@3". A version of 0 or less gives
// empty text.
std::string TaskOperation(const Task& t) {
  if (t.op_version <= 0) return "";
  return t.step_type + "@" + std::to_string(t.op_version);
}

// Fills in the fields that follow from what the step is. The id, run_id, node_id and step_type
// must be set before the call, and values already in the derived fields are overwritten.
void Task::OwnByRules() {
  source = kRulesSource;
  // Run r1 with node n2 gives "run/r1/n2"; if either is missing, the step's own id makes the
  // external id, as in "task/t5".
  if (!run_id.empty() && !node_id.empty()) {
    external_id = "run/" + run_id + "/" + node_id;
  } else {
    external_id = "task/" + id;
  }
  group_id = run_id;
  media_paths = true;
  // 0 means no limit: ReleaseExpiredLeases fails a step for its attempts only when this number is
  // above 0.
  max_lease_retries = 0;
  // The default is used for the choices below only; step_type itself stays empty.
  const std::string type = step_type.empty() ? "transcode" : step_type;
  if (type == "transcode") {
    slot_policy = "encode";
    pause_mode = "freeze";
  } else if (type == "score") {
    slot_policy = "light";
    pause_mode = "freeze";
  } else if (type == "localize") {
    slot_policy = "light";
    pause_mode = "hold";
  } else {
    slot_policy = "light";
    pause_mode = "none";
  }
  opens_group = type == "localize";
  pins_group = type == "localize";
  const bool run_bound = type == "localize" || type == "transcode" || type == "verify" ||
                         type == "score" || type == "output_location";
  // False only for one of the listed types inside a run. A verify step of run r1 is not requeued
  // when its lease is lost, but the same step without a run is, and so is a probe step within a
  // run.
  requeue_on_lease_loss = !(run_bound && !run_id.empty());
}

// Some keys are present even when empty, such as worker_id and run_id, while others are left out
// when empty, zero or false. Moving a key between the two groups changes what readers of the JSON
// receive.
void to_json(nlohmann::json& j, const Task& t) {
  j = nlohmann::json::object();
  j["id"] = t.id;
  j["workflow_id"] = t.workflow_id;
  j["file_id"] = t.file_id;
  j["src_path"] = t.src_path;
  j["dst_path"] = t.dst_path;
  // Absent arguments become null and an empty list becomes [], the same distinction the column
  // keeps.
  j["ffmpeg_args"] = t.ffmpeg_args ? nlohmann::json(*t.ffmpeg_args) : nlohmann::json(nullptr);
  j["state"] = t.state;
  j["attempts"] = t.attempts;
  j["progress_json"] = t.progress_json;
  j["error_msg"] = t.error_msg;
  if (t.lease_until) j["lease_until"] = base::FormatRFC3339(*t.lease_until);
  j["worker_id"] = t.worker_id;
  j["step_type"] = t.step_type;
  // The key differs from the field name here, so a search for parent_task_id does not find it in
  // the JSON.
  j["parent_job_id"] = t.parent_task_id;
  j["node_id"] = t.node_id;
  if (!t.depends_on.empty()) j["depends_on"] = t.depends_on;
  if (!t.params.empty()) {
    nlohmann::json p = internal::ParseJson(t.params);
    // Params go out as a nested object, not as text. Unparsable text, other kinds of JSON and an
    // empty object leave the key out.
    if (p.is_object() && !p.empty()) j["params"] = std::move(p);
  }
  if (!t.pinned_worker_id.empty()) j["pinned_worker_id"] = t.pinned_worker_id;
  j["run_id"] = t.run_id;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Zero and absent look the same to a reader: a step of priority 0 has no priority key.
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("hardware_policy", t.hardware_policy);
  text("video_codec", t.video_codec);
  text("no_capable_worker", t.no_capable_worker);
  text("required_capability", t.required_capability);
  number("op_version", t.op_version);
  text("client_workflow_id", t.client_workflow_id);
  number("client_workflow_version", t.client_workflow_version);
  number("content_version", t.content_version);
  if (t.hw_fallback) j["hw_fallback"] = true;
  text("slot", t.slot);
  text("source", t.source);
  text("external_id", t.external_id);
  text("title", t.title);
  number("priority", t.priority);
  if (!t.limits.empty()) j["limits"] = t.limits;
  number("min_memory_bytes", t.min_memory_bytes);
  j["created_at"] = base::FormatRFC3339(t.created_at);
  j["updated_at"] = base::FormatRFC3339(t.updated_at);
  if (t.started_at) j["started_at"] = base::FormatRFC3339(*t.started_at);
}

void to_json(nlohmann::json& j, const TaskMetrics& m) {
  j = nlohmann::json{{"completed_last_hour", m.completed_last_hour},
                     {"avg_queue_wait_ms", m.avg_queue_wait_ms},
                     {"hardware_requested_last_hour", m.hardware_requested_last_hour},
                     {"hardware_fallback_last_hour", m.hardware_fallback_last_hour},
                     {"hardware_requested_24h", m.hardware_requested_24h},
                     {"hardware_fallback_24h", m.hardware_fallback_24h}};
}

}  // namespace salverin::api::store
