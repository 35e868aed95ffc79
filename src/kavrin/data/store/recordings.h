// The recorder's rows: one-off recordings of a guide airing, series rules that plan a recording of
// every upcoming airing of a series on a channel (optionally only new ones), the due list the
// recorder works from, the state changes it reports, and the lookup of an existing show folder to
// record into. Tables `recordings` and `recording_rules`, with `tv_programs` and `media_files`
// read.
//
// A rule also carries the household's choices for its recordings: a priority (which recording
// gets a tuner when there are more recordings than tuners), how many finished episodes to keep
// (0 keeps all) and its own padding (absent uses the recorder's settings).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/tv_programs.h"

namespace kavrin::store {

inline constexpr std::string_view kRecordingScheduled = "scheduled";
inline constexpr std::string_view kRecordingRecording = "recording";
inline constexpr std::string_view kRecordingCompleted = "completed";
inline constexpr std::string_view kRecordingFailed = "failed";
inline constexpr std::string_view kRecordingCancelled = "cancelled";

inline const base::Sentinel ErrNotASeries{"this program is not part of a series"};

// The catalogue item a recorded file belongs to, filled by the media API.
struct RecordingItem {
  std::string kind;  // "episode", "movie" or "show"
  std::string id;
  std::optional<std::string> show_id;
  std::optional<int64_t> season_number;
};

struct Recording {
  std::string id;
  std::optional<std::string> rule_id;
  std::string channel;
  base::Time start{};
  base::Time end{};
  std::string title;
  std::optional<std::string> episode_title;
  std::optional<std::string> description;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  std::optional<std::string> program_id;
  std::optional<std::string> series_id;
  std::optional<std::string> image;
  std::optional<int64_t> year;
  std::string status;
  std::optional<std::string> library_id;
  std::optional<std::string> path;
  std::optional<std::string> worker;
  int64_t bytes = 0;
  std::optional<std::string> error;
  std::optional<base::Time> started_at;
  base::Time updated_at{};
  std::optional<RecordingItem> item;  // never read from the table
};
void to_json(nlohmann::json& j, const Recording& v);
void to_json(nlohmann::ordered_json& j, const Recording& v);

struct RecordingRule {
  std::string id;
  std::string series_id;
  std::string title;
  std::string channel;
  bool new_only = false;
  base::Time created_at{};
  int64_t priority = 0;  // higher wins a tuner
  int64_t keep = 0;      // finished episodes kept; 0 keeps all
  std::optional<int64_t> start_early_minutes;
  std::optional<int64_t> end_late_minutes;
  int64_t upcoming = 0;  // the rule's scheduled recordings
};
void to_json(nlohmann::json& j, const RecordingRule& v);
void to_json(nlohmann::ordered_json& j, const RecordingRule& v);

// A change of a rule's choices; absent members stay. A padding of -1 returns it to the
// recorder's settings.
struct RuleChange {
  std::optional<bool> new_only;
  std::optional<int64_t> priority;
  std::optional<int64_t> keep;
  std::optional<int64_t> start_early_minutes;
  std::optional<int64_t> end_late_minutes;
};

// What the recorder writes after each look at a recording; absent worker, library and path keep
// the stored ones, the byte count never decreases and the error is always replaced.
struct RecordingMark {
  std::string status;
  std::optional<std::string> worker;
  std::optional<std::string> library_id;
  std::optional<std::string> path;
  int64_t bytes = 0;
  std::optional<std::string> error;
};

class Recordings {
 public:
  explicit Recordings(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }

  base::Result<Recording> GetRecording(const base::Context& ctx, std::string_view id);
  // Inserts the airing as "scheduled"; an airing already there keeps its row, a cancelled one
  // is scheduled again with its error cleared, and a row without a rule takes the given one.
  base::Result<Recording> ScheduleRecording(const base::Context& ctx,
                                            const std::optional<std::string>& rule_id,
                                            const TVProgram& program);
  // Inserts a "scheduled" recording of every future airing a rule selects; the number inserted.
  base::Result<int64_t> PlanRuleRecordings(const base::Context& ctx, base::Time now);
  // The scheduled and running recordings, and the others that end after the cut-off, by start.
  base::Result<std::vector<Recording>> ListRecordings(const base::Context& ctx, base::Time cutoff);
  // The scheduled recordings that start within the lead of now, and every running one, by start.
  base::Result<std::vector<Recording>> DueRecordings(const base::Context& ctx, base::Time now,
                                                     base::Duration lead);
  // The recordings that are scheduled or running and overlap [from, to), by start.
  base::Result<std::vector<Recording>> ActiveBetween(const base::Context& ctx, base::Time from,
                                                     base::Time to);
  // The earliest start of a scheduled recording after the moment; none when there is none.
  base::Result<std::optional<base::Time>> NextStart(const base::Context& ctx, base::Time after);
  // A missing id changes nothing, and a cancelled recording changes only to "completed" (the
  // data of a recording stopped early), so a look at the worker that crossed the user's cancel
  // does not bring it back.
  base::Status MarkRecording(const base::Context& ctx, std::string_view id,
                             const RecordingMark& mark);
  // Scheduled or running to "cancelled"; ErrNotFound for any other row.
  base::Result<Recording> CancelRecording(const base::Context& ctx, std::string_view id);
  // Deletes a finished or cancelled row; ErrNotFound for any other. The file stays.
  base::Status DeleteRecording(const base::Context& ctx, std::string_view id);
  // The finished recordings of a rule that lie beyond its newest `keep`, oldest first.
  base::Result<std::vector<Recording>> BeyondKeep(const base::Context& ctx,
                                                  std::string_view rule_id, int64_t keep);

  // Creates the rule of the programme's series on its channel, or gives an existing one the new
  // flag and title. ErrNotASeries for a programme without a series id.
  base::Result<RecordingRule> CreateRecordingRule(const base::Context& ctx, bool new_only,
                                                  const TVProgram& program);
  base::Result<std::vector<RecordingRule>> ListRecordingRules(const base::Context& ctx);
  // In one transaction: the rule's new choices and, when new-only is turned on, the removal of
  // its scheduled recordings of airings not tagged "New". ErrNotFound for an unknown rule.
  base::Status ChangeRecordingRule(const base::Context& ctx, std::string_view id,
                                   const RuleChange& change);
  // Deletes the rule and its scheduled recordings; ErrNotFound for an unknown rule.
  base::Status DeleteRecordingRule(const base::Context& ctx, std::string_view id);

  // The path of the newest live episode file of the library whose parsed title has the key;
  // empty when there is none.
  base::Result<std::string> ShowFolder(const base::Context& ctx, std::string_view library_id,
                                       std::string_view key);

 private:
  base::Result<std::vector<Recording>> Rows(const base::Context& ctx, std::string_view sql,
                                            const db::Args& args);
  base::Result<std::vector<RecordingRule>> RuleRows(const base::Context& ctx, std::string_view sql,
                                                    const db::Args& args);

  DB* db_ = nullptr;
};

}  // namespace kavrin::store
