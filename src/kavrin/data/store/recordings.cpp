/*
 * Turns calls about recordings and their rules into SQL, and turns the rows back into structs and
 * JSON. Reads go through a fixed column list paired with a list of destination pointers, and
 * single-row calls add a step that reports an empty result as ErrNotFound. State changes carry
 * their status conditions in the where clause, so the check and the write are one statement and no
 * caller has to read first. Planning joins rules with the guide and inserts scheduled rows, which
 * the recorder then picks up as due and marks until they are finished. Rule changes that also
 * touch recordings run in one transaction.
 */
#include "kavrin/data/store/recordings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// Order matters: RecordingDests lists its 22 pointers in this same order, so a column added, moved
// or removed here needs the same edit there. The ids are cast to text because the struct holds
// them as strings.
constexpr std::string_view kRecordingColumns =
    "id::text, rule_id::text, channel, start_at, end_at, title, episode_title, description, "
    "season, episode, program_id, series_id, image, original_year, status, library_id::text, "
    "path, worker, bytes, error, started_at, updated_at";

// Ten columns for the eleven destinations of RuleDests. Each query that uses this list must append
// a value named upcoming as the last column.
constexpr std::string_view kRecordingRuleColumns =
    "id::text, series_id, title, channel, new_only, created_at, priority, keep_episodes, "
    "start_early_minutes, end_late_minutes";

// The programme columns a recording copies from the guide.
constexpr std::string_view kRecordedProgramColumns =
    "channel, start_at, end_at, title, episode_title, description, season, episode, program_id, "
    "series_id, image, original_year";

// The pointers refer into r, so r has to outlive the scan of its row. The item member is left out
// because no column feeds it.
db::Dests RecordingDests(Recording& r) {
  return {&r.id,         &r.rule_id,       &r.channel,     &r.start,  &r.end,
          &r.title,      &r.episode_title, &r.description, &r.season, &r.episode,
          &r.program_id, &r.series_id,     &r.image,       &r.year,   &r.status,
          &r.library_id, &r.path,          &r.worker,      &r.bytes,  &r.error,
          &r.started_at, &r.updated_at};
}

// The last pointer, upcoming, has no table column behind it; the queries compute or supply it
// after kRecordingRuleColumns.
db::Dests RuleDests(RecordingRule& r) {
  return {&r.id,
          &r.series_id,
          &r.title,
          &r.channel,
          &r.new_only,
          &r.created_at,
          &r.priority,
          &r.keep,
          &r.start_early_minutes,
          &r.end_late_minutes,
          &r.upcoming};
}

// A template so that the plain and the ordered JSON types share one body. With ordered_json the
// keys come out in the order of the assignments below, so moving a line changes that output. An
// absent optional leaves its key out instead of writing null.
template <typename J>
void RecordingJSON(J& j, const Recording& v) {
  j = J::object();
  j["id"] = v.id;
  if (v.rule_id) j["rule_id"] = *v.rule_id;
  j["channel"] = v.channel;
  j["start"] = base::FormatRFC3339(v.start);
  j["end"] = base::FormatRFC3339(v.end);
  j["title"] = v.title;
  if (v.episode_title) j["episode_title"] = *v.episode_title;
  if (v.description) j["description"] = *v.description;
  if (v.season) j["season"] = *v.season;
  if (v.episode) j["episode"] = *v.episode;
  if (v.program_id) j["program_id"] = *v.program_id;
  if (v.series_id) j["series_id"] = *v.series_id;
  if (v.image) j["image"] = *v.image;
  if (v.year) j["year"] = *v.year;
  j["status"] = v.status;
  if (v.library_id) j["library_id"] = *v.library_id;
  if (v.path) j["path"] = *v.path;
  if (v.worker) j["worker"] = *v.worker;
  j["bytes"] = v.bytes;
  if (v.error) j["error"] = *v.error;
  if (v.started_at) j["started_at"] = base::FormatRFC3339(*v.started_at);
  j["updated_at"] = base::FormatRFC3339(v.updated_at);
  // The nested object appears only when a caller has filled item; rows fresh from the table have
  // none.
  if (v.item) {
    J item = J::object();
    item["kind"] = v.item->kind;
    item["id"] = v.item->id;
    if (v.item->show_id) item["show_id"] = *v.item->show_id;
    if (v.item->season_number) item["season_number"] = *v.item->season_number;
    j["item"] = std::move(item);
  }
}

// Same scheme as RecordingJSON. The two padding keys are missing when the rule has no padding of
// its own, which tells a reader apart "not set" from a padding of 0.
template <typename J>
void RecordingRuleJSON(J& j, const RecordingRule& v) {
  j = J::object();
  j["id"] = v.id;
  j["series_id"] = v.series_id;
  j["title"] = v.title;
  j["channel"] = v.channel;
  j["new_only"] = v.new_only;
  j["created_at"] = base::FormatRFC3339(v.created_at);
  j["priority"] = v.priority;
  j["keep"] = v.keep;
  if (v.start_early_minutes) j["start_early_minutes"] = *v.start_early_minutes;
  if (v.end_late_minutes) j["end_late_minutes"] = *v.end_late_minutes;
  j["upcoming"] = v.upcoming;
}

// Reduces a query result to its first row. A database error passes through unchanged and zero rows
// become ErrNotFound, so update statements with a returning clause can use it to report that their
// where clause matched nothing.
base::Result<Recording> OneRecording(base::Result<std::vector<Recording>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrNotFound.ToError());
  return std::move(rows->front());
}

}  // namespace

void to_json(nlohmann::json& j, const Recording& v) { RecordingJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Recording& v) { RecordingJSON(j, v); }
void to_json(nlohmann::json& j, const RecordingRule& v) { RecordingRuleJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const RecordingRule& v) { RecordingRuleJSON(j, v); }

base::Result<std::vector<Recording>> Recordings::Rows(const base::Context& ctx,
                                                      std::string_view sql, const db::Args& args) {
  return ScanAll<Recording>(ctx, Db(), sql, args, [](Recording& r) { return RecordingDests(r); });
}

base::Result<std::vector<RecordingRule>> Recordings::RuleRows(const base::Context& ctx,
                                                              std::string_view sql,
                                                              const db::Args& args) {
  return ScanAll<RecordingRule>(ctx, Db(), sql, args,
                                [](RecordingRule& r) { return RuleDests(r); });
}

// The column is cast to text and compared with the normalised id, so a malformed id simply matches
// no row and gives ErrNotFound instead of a failed cast in the database.
base::Result<Recording> Recordings::GetRecording(const base::Context& ctx, std::string_view id) {
  return OneRecording(
      Rows(ctx, fmt::format("select {} from recordings where id::text = $1", kRecordingColumns),
           {NormalID(id)}));
}

// The pair of channel and start time identifies an airing. On a conflict only status, error,
// rule_id and updated_at are written: a cancelled row becomes scheduled, while a completed or
// failed one keeps its status and error. The coalesce lets an existing rule win over the one
// passed in, so scheduling by hand never detaches a row from its rule.
base::Result<Recording> Recordings::ScheduleRecording(const base::Context& ctx,
                                                      const std::optional<std::string>& rule_id,
                                                      const TVProgram& p) {
  std::optional<std::string> rule;
  if (rule_id) rule = NormalID(*rule_id);
  // The thirteen placeholders are the rule id followed by the twelve columns of
  // kRecordedProgramColumns, in that order. The conflict branch is an update and not "do nothing"
  // because returning yields a row only for rows that were inserted or updated.
  auto row = OneRecording(Rows(
      ctx,
      fmt::format("insert into recordings (rule_id, {}) values ($1, $2, $3, $4, $5, $6, $7, $8, "
                  "$9, $10, $11, $12, $13) on conflict (channel, start_at) do update set status = "
                  "case when recordings.status = 'cancelled' then 'scheduled' else "
                  "recordings.status end, error = case when recordings.status = 'cancelled' then "
                  "null else recordings.error end, rule_id = coalesce(recordings.rule_id, "
                  "excluded.rule_id), updated_at = now() returning {}",
                  kRecordedProgramColumns, kRecordingColumns),
      {rule, p.channel, p.start, p.end, p.title, p.episode_title, p.description, p.season,
       p.episode, p.program_id, p.series_id, p.image, p.year}));
  // The upsert is expected to return a row, so an empty result is reported as an internal error.
  // Passing ErrNotFound on would read as if the caller had asked for something unknown.
  if (!row && base::Is(row.error(), ErrNotFound)) {
    return std::unexpected(base::Errorf("schedule recording: no row returned"));
  }
  return row;
}

// The row number is given after the where clause, so only airings that start after now compete.
// With EP1 at 20:00 and 23:00, the 20:00 airing is number 1 and is inserted; at 21:00 the later
// one becomes number 1, and then only a scheduled, running or completed row with that id holds it
// back. A failed or cancelled row does not, so a repeat can replace it.
base::Result<int64_t> Recordings::PlanRuleRecordings(const base::Context& ctx, base::Time now) {
  // One airing per episode or film id (the earliest), none for an id already recorded or on its
  // way; every other airing stands alone.
  auto r = Db().Exec(
      ctx,
      fmt::format(
          "insert into recordings (rule_id, {0}) select c.rule_id, c.channel, c.start_at, "
          "c.end_at, c.title, c.episode_title, c.description, c.season, c.episode, c.program_id, "
          "c.series_id, c.image, c.original_year from (select r.id as rule_id, p.channel, "
          "p.start_at, p.end_at, p.title, p.episode_title, p.description, p.season, p.episode, "
          "p.program_id, p.series_id, p.image, p.original_year, row_number() over (partition by "
          "case when coalesce(p.program_id, '') ~ '^(EP|MV)' then p.program_id else p.channel || "
          "'@' || p.start_at::text end order by p.start_at) as n from recording_rules r join "
          "tv_programs p on p.series_id = r.series_id and p.channel = r.channel where p.start_at "
          "> $1 and p.end_at > p.start_at and (not r.new_only or 'New' = any(p.tags))) c where c.n "
          "= 1 and not "
          "(coalesce(c.program_id, '') ~ '^(EP|MV)' and exists (select 1 from recordings x where "
          "x.program_id = c.program_id and x.status in ('scheduled', 'recording', 'completed'))) "
          "on conflict (channel, start_at) do nothing",
          kRecordedProgramColumns),
      {now});
  // Airings that already have a row fall under "do nothing" and are not counted, so a second run
  // over the same guide gives 0. A cancelled airing also keeps its row and is not scheduled again
  // by its rule.
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected();
}

// The cut-off limits only completed, failed and cancelled rows. A scheduled or running one is
// listed however old it is, and a finished one that ended exactly at the cut-off is left out.
base::Result<std::vector<Recording>> Recordings::ListRecordings(const base::Context& ctx,
                                                                base::Time cutoff) {
  return Rows(ctx,
              fmt::format("select {} from recordings where status in ('scheduled', 'recording') "
                          "or end_at > $1 order by start_at, channel",
                          kRecordingColumns),
              {cutoff});
}

// With a lead of 2 minutes a recording that starts at 10:02 is due from 10:00 on. There is no
// lower bound on the start, so a scheduled row whose time has passed stays due until its status
// changes.
base::Result<std::vector<Recording>> Recordings::DueRecordings(const base::Context& ctx,
                                                               base::Time now,
                                                               base::Duration lead) {
  return Rows(ctx,
              fmt::format("select {} from recordings where (status = 'scheduled' and start_at - "
                          "$2::interval <= $1) or status = 'recording' order by start_at, channel",
                          kRecordingColumns),
              {now, lead});
}

// Both comparisons are strict, so neighbours do not overlap: a recording from 10:00 to 10:30 is
// not returned for a range that begins at 10:30 or one that ends at 10:00. The stored airing times
// are compared, without any rule's padding.
base::Result<std::vector<Recording>> Recordings::ActiveBetween(const base::Context& ctx,
                                                               base::Time from, base::Time to) {
  return Rows(ctx,
              fmt::format("select {} from recordings where status in ('scheduled', 'recording') "
                          "and end_at > $1 and start_at < $2 order by start_at, channel",
                          kRecordingColumns),
              {from, to});
}

// Strictly after the moment, so a recording that starts exactly then is skipped. An empty optional
// means nothing is scheduled later, which is distinct from an error.
base::Result<std::optional<base::Time>> Recordings::NextStart(const base::Context& ctx,
                                                              base::Time after) {
  auto rows = ScanAll<base::Time>(
      ctx, Db(),
      "select start_at from recordings where status = 'scheduled' and start_at > $1 order by "
      "start_at limit 1",
      {after}, [](base::Time& t) { return db::Dests{&t}; });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return rows->front();
}

// Only status, bytes and error come straight from the mark; an absent error clears the stored one.
// Bytes take the larger value, so 50 after 100 leaves 100. The start moment is set by the first
// mark with "recording" and later ones keep it.
base::Status Recordings::MarkRecording(const base::Context& ctx, std::string_view id,
                                       const RecordingMark& m) {
  std::optional<std::string> library;
  if (m.library_id) library = NormalID(*m.library_id);
  // A where clause that matches no row is not treated as a failure: RowsAffected is not looked at,
  // so marking a deleted or cancelled recording returns Ok.
  auto r = Db().Exec(ctx,
                     "update recordings set status = $2, worker = coalesce($3, worker), "
                     "library_id = coalesce($4, library_id), path = coalesce($5, path), bytes = "
                     "greatest(bytes, $6), error = $7, started_at = case when $2 = 'recording' "
                     "and started_at is null then now() else started_at end, updated_at = now() "
                     "where id::text = $1 and (status <> 'cancelled' or $2 = 'completed')",
                     {NormalID(id), m.status, m.worker, library, m.path, m.bytes, m.error});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// The status test in the update means that a recording finished in the meantime is not turned into
// a cancelled one. An unknown id and a finished or already cancelled row give the same
// ErrNotFound.
base::Result<Recording> Recordings::CancelRecording(const base::Context& ctx, std::string_view id) {
  return OneRecording(
      Rows(ctx,
           fmt::format("update recordings set status = 'cancelled', updated_at = now() "
                       "where id::text = $1 and status in ('scheduled', 'recording') "
                       "returning {}",
                       kRecordingColumns),
           {NormalID(id)}));
}

// Scheduled and running rows are protected by the status list; they have to be cancelled first.
// The affected count is the only sign that nothing matched.
base::Status Recordings::DeleteRecording(const base::Context& ctx, std::string_view id) {
  auto r = Db().Exec(ctx,
                     "delete from recordings where id::text = $1 and status in ('completed', "
                     "'failed', 'cancelled')",
                     {NormalID(id)});
  if (!r) return std::unexpected(r.error());
  if (r->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// Sorting newest first and skipping `keep` rows leaves the surplus: with completed starts at
// 11:00, 12:00 and 13:00 and a keep of 2, the offset passes 13:00 and 12:00 and returns 11:00. The
// id breaks ties between equal starts, so the same rows are skipped on each call.
base::Result<std::vector<Recording>> Recordings::BeyondKeep(const base::Context& ctx,
                                                            std::string_view rule_id,
                                                            int64_t keep) {
  // Zero means keep everything. Without this return an offset of 0 would list all of the rule's
  // completed recordings as surplus.
  if (keep <= 0) return std::vector<Recording>{};
  return Rows(ctx,
              fmt::format("select {} from recordings where rule_id::text = $1 and status = "
                          "'completed' order by start_at desc, id limit 100000 offset $2",
                          kRecordingColumns),
              {NormalID(rule_id), keep});
}

// A rule is unique per series and channel. Creating it again keeps its id, priority, keep count
// and padding and replaces only the flag and the title. Nothing is planned or removed here; that
// takes PlanRuleRecordings or ChangeRecordingRule.
base::Result<RecordingRule> Recordings::CreateRecordingRule(const base::Context& ctx, bool new_only,
                                                            const TVProgram& program) {
  if (!program.series_id || program.series_id->empty()) {
    return std::unexpected(ErrNotASeries.ToError());
  }
  // The literal 0 fills the eleventh destination of RuleDests. The real count comes from
  // ListRecordingRules.
  auto rows = RuleRows(
      ctx,
      fmt::format("insert into recording_rules (series_id, title, channel, new_only) values ($1, "
                  "$2, $3, $4) on conflict (series_id, channel) do update set new_only = "
                  "excluded.new_only, title = excluded.title returning {}, 0 as upcoming",
                  kRecordingRuleColumns),
      {*program.series_id, program.title, program.channel, new_only});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(base::Errorf("create recording rule: no row returned"));
  return std::move(rows->front());
}

// The subquery counts only rows still scheduled, so running and finished recordings do not add to
// upcoming. The cast to int settles the type of the count, which is bigint in PostgreSQL.
base::Result<std::vector<RecordingRule>> Recordings::ListRecordingRules(const base::Context& ctx) {
  return RuleRows(ctx,
                  fmt::format("select {}, (select count(*) from recordings x where x.rule_id = "
                              "r.id and x.status = 'scheduled')::int as upcoming from "
                              "recording_rules r order by title, created_at",
                              kRecordingRuleColumns),
                  {});
}

// The update and the clean-up commit together, so no reader sees a new-only rule that still has
// its untagged recordings scheduled.
base::Status Recordings::ChangeRecordingRule(const base::Context& ctx, std::string_view raw_id,
                                             const RuleChange& c) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Rolls back with a background context so that the rollback is still attempted when ctx is
  // cancelled or past its deadline, a likely reason for being here. Its own result is dropped so
  // that the caller gets the first error.
  auto fail = [&](base::Error err) -> base::Status {
    (void)(*tx)->Rollback(base::Context::Background());
    return std::unexpected(std::move(err));
  };
  // A padding of -1 (or below) clears the rule's own, so the recorder's settings apply again.
  auto padding = [](const std::optional<int64_t>& v) -> std::optional<int64_t> {
    if (!v) return std::nullopt;
    return *v < 0 ? -1 : *v;
  };
  // For the padding, null keeps the stored value, a negative number stores null and anything else
  // is stored: absent keeps 4, -5 is passed as -1 and clears it, 0 sets a real padding of zero. A
  // plain coalesce could not express the clearing. An empty change still matches the row, so an
  // unknown id is noticed.
  auto r = (*tx)->Exec(
      ctx,
      "update recording_rules set new_only = coalesce($2, new_only), priority = coalesce($3, "
      "priority), keep_episodes = coalesce($4, keep_episodes), start_early_minutes = case when "
      "$5::bigint is null then start_early_minutes when $5::bigint < 0 then null else "
      "$5::bigint end, end_late_minutes = case when $6::bigint is null then end_late_minutes "
      "when $6::bigint < 0 then null else $6::bigint end where id::text = $1",
      {id, c.new_only, c.priority, c.keep, padding(c.start_early_minutes),
       padding(c.end_late_minutes)});
  if (!r) return fail(r.error());
  if (r->RowsAffected() == 0) return fail(ErrNotFound.ToError());
  // Runs only when the change itself asks for new-only; a change of other choices on a rule that
  // is already new-only removes nothing.
  if (c.new_only && *c.new_only) {
    auto d = (*tx)->Exec(ctx, kDeleteUntaggedRecordings, {id});
    if (!d) return fail(d.error());
  }
  return (*tx)->Commit(ctx);
}

// The scheduled recordings go first, while they can still be found by the rule's id. Rows in other
// states are not touched by that statement.
base::Status Recordings::DeleteRecordingRule(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto fail = [&](base::Error err) -> base::Status {
    (void)(*tx)->Rollback(base::Context::Background());
    return std::unexpected(std::move(err));
  };
  auto d = (*tx)->Exec(
      ctx, "delete from recordings where rule_id::text = $1 and status = 'scheduled'", {id});
  if (!d) return fail(d.error());
  auto r = (*tx)->Exec(ctx, "delete from recording_rules where id::text = $1", {id});
  if (!r) return fail(r.error());
  // Checked after both deletes; for an unknown rule the rollback undoes whatever the first
  // statement removed.
  if (r->RowsAffected() == 0) return fail(ErrNotFound.ToError());
  return (*tx)->Commit(ctx);
}

// The result is the path of one file, not of a directory. The key must already be in the compared
// form, lower case with only a-z and 0-9: a parsed title "Night Shift" is compared as
// "nightshift". Lowering comes before the replacement, which would otherwise strip capital
// letters.
base::Result<std::string> Recordings::ShowFolder(const base::Context& ctx,
                                                 std::string_view library_id,
                                                 std::string_view key) {
  auto rows = ScanAll<std::string>(
      ctx, Db(),
      "select path from media_files where library_id::text = $1 and kind = 'episode' and "
      "retired_at is null and regexp_replace(lower(parsed_title), '[^a-z0-9]+', '', 'g') = $2 "
      "order by created_at desc limit 1",
      {NormalID(library_id), key}, [](std::string& s) { return db::Dests{&s}; });
  if (!rows) return std::unexpected(rows.error());
  // No match is a normal answer, given as an empty string, so callers must test for it and not
  // wait for ErrNotFound.
  if (rows->empty()) return std::string();
  return std::move(rows->front());
}

}  // namespace kavrin::store
