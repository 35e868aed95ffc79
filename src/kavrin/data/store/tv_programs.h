// The programme guide of live TV (`tv_programs`) and the station columns of the tuner channels it
// fills: the guide synchroniser replaces one block of time at a time and prunes what ended long
// ago; the guide endpoints read a window, its category sources, its coverage, one programme and
// a programme's upcoming showings; recording matching looks a programme up by its title.
//
// Titles are compared on their title key: lower case with every run of characters other than a
// to z and 0 to 9 removed. The lookups by key compare the given key as it is, so callers pass a
// key they reduced with TitleKey.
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

namespace kavrin::store {

// One row of the programme guide.
struct TVProgram {
  std::string channel;
  base::Time start{};
  base::Time end{};
  std::optional<std::string> station_id;  // never written to JSON
  std::string title;
  std::optional<std::string> episode_title;
  std::optional<std::string> description;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  std::optional<std::string> program_id;
  std::optional<std::string> series_id;
  std::optional<std::string> rating;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::optional<std::string> image;
  std::optional<int64_t> year;
  bool operator==(const TVProgram&) const = default;
};
void to_json(nlohmann::json& j, const TVProgram& v);
void to_json(nlohmann::ordered_json& j, const TVProgram& v);

// The listings service's facts of the station on a channel, written with a block of the guide.
struct TVStation {
  std::string number;
  std::string station_id;
  std::string call_sign;
  std::string affiliate;
  std::string logo_url;
};

// What the guide categories read of a programme.
struct TVCategorySource {
  std::string channel;
  std::optional<std::string> program_id;
  std::vector<std::string> genres;
};

// The programmes that end after a moment.
struct GuideCoverage {
  int64_t programs = 0;
  int64_t channels = 0;
  std::optional<base::Time> from;
  std::optional<base::Time> until;
};
void to_json(nlohmann::json& j, const GuideCoverage& v);
void to_json(nlohmann::ordered_json& j, const GuideCoverage& v);

// The title key of a title, as the queries below compute it in SQL.
std::string TitleKey(std::string_view title);

class TVPrograms {
 public:
  explicit TVPrograms(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  void BindTo(DB* db) { db_ = db; }

  // In one transaction: writes each station's facts to its channel (empty texts but the station
  // id stored as null; a number without a channel row changes nothing), deletes the programmes of
  // the stations' channels that start in [from, to), and upserts every programme by channel and
  // start. Any failure rolls back the whole block.
  base::Status ReplaceTVPrograms(const base::Context& ctx, base::Time from, base::Time to,
                                 const std::vector<TVStation>& stations,
                                 const std::vector<TVProgram>& programs);
  // Deletes every programme that ended before the moment; the number deleted.
  base::Result<int64_t> PruneTVPrograms(const base::Context& ctx, base::Time before);
  // The programmes of the channels that overlap [from, to), by channel and start.
  base::Result<std::vector<TVProgram>> GuidePrograms(const base::Context& ctx,
                                                     const std::vector<std::string>& channels,
                                                     base::Time from, base::Time to);
  // The programmes overlapping [from, to) on channels that are enabled or have no channel row,
  // by channel and start.
  base::Result<std::vector<TVCategorySource>> GuideCategorySources(const base::Context& ctx,
                                                                   base::Time from, base::Time to);
  base::Result<GuideCoverage> Coverage(const base::Context& ctx, base::Time moment);
  // The programme of the title key whose start lies within `within` of the moment (both ends
  // included), the nearest start first; none when there is no such row.
  base::Result<std::optional<TVProgram>> ProgramAiring(const base::Context& ctx,
                                                       std::string_view key, base::Time moment,
                                                       base::Duration within);
  // The latest programme of the title key, programmes with a series id first.
  base::Result<std::optional<TVProgram>> LatestProgramTitled(const base::Context& ctx,
                                                             std::string_view key);
  base::Result<std::optional<TVProgram>> GetTVProgram(const base::Context& ctx,
                                                      std::string_view channel, base::Time start);
  // Airings that end after the moment on enabled channels (or channels without a row) of the
  // programme's series, or of its title key when it has no series id; by start, then channel.
  base::Result<std::vector<TVProgram>> UpcomingShowings(const base::Context& ctx, base::Time moment,
                                                        int64_t limit, const TVProgram& program);

 private:
  base::Result<std::optional<TVProgram>> Program(const base::Context& ctx, std::string_view sql,
                                                 const db::Args& args);
  base::Result<std::vector<TVProgram>> Programs(const base::Context& ctx, std::string_view sql,
                                                const db::Args& args);

  DB* db_ = nullptr;
};

}  // namespace kavrin::store
