// The programme guide's background work and its categories. The synchroniser fills the
// catalogue's guide from the TV-listings service for the lineup chosen in the settings, as the
// job kind "epg" with the one target "guide": six-hour blocks from the current hour for the
// number of days set, each block replaced in its own transaction, then programmes that ended
// more than 14 days ago deleted. The outcome is kept in the job state, from which the next due
// date follows.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/listings/listings.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/tv_programs.h"
#include "kavrin/services/jobs/jobs.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::guide {

inline constexpr std::string_view kJobKind = "epg";
inline constexpr std::string_view kJobTarget = "guide";

// The readiness notes of the guide.
inline constexpr std::string_view kLiveTVOff = "Live TV is turned off";
inline constexpr std::string_view kNotSetUp = "Set up guide data in Settings › Live TV";

// The number that names the guide settings whose data is in the store: the CRC-32 of their
// fingerprint with the top bit cleared.
int64_t GuideVersion(const settings::Guide& g);

// Whether guide work may run, and why not ("" when it may).
std::pair<bool, std::string> Readiness(const settings::LiveTV& live_tv);

// One category of the guide and the channels with a matching programme in a window.
struct Category {
  std::string id;
  std::string name;
  std::vector<std::string> channels;
  bool operator==(const Category&) const = default;
};
void to_json(nlohmann::json& j, const Category& v);
void to_json(nlohmann::ordered_json& j, const Category& v);

// The five fixed categories (films, sport, news, children's, talk) that have a channel, each with
// its channels in first-seen order of the sources.
std::vector<Category> Categories(const std::vector<store::TVCategorySource>& sources);

// The listings stations of one block as the store's station and programme records.
std::pair<std::vector<store::TVStation>, std::vector<store::TVProgram>> Convert(
    const std::vector<listings::Station>& stations);

struct SyncOptions {
  base::NowFunc now = base::Now;
  // The zone the progress and error texts write block starts in; null: the server's own.
  std::function<const date::time_zone*()> zone;
  base::Duration retry_wait = std::chrono::seconds(3);
  base::Duration block_pause = std::chrono::milliseconds(400);
};

class GuideSync final : public jobs::Guide {
 public:
  // db, settings and client outlive the synchroniser.
  GuideSync(store::DB* db, settings::Service* settings, listings::Client* client,
            SyncOptions opts = {});

  bool Configured() override;
  std::pair<bool, std::string> State() override;
  base::Result<std::vector<store::JobCandidate>> Due(const base::Context& ctx) override;
  base::Status Sync(const base::Context& ctx, std::string_view target,
                    const jobs::ProgressFunc& report) override;

 private:
  base::Status Run(const base::Context& ctx, const jobs::ProgressFunc& report,
                   const settings::Guide& g);
  const date::time_zone* Zone() const;

  store::DB* db_;
  settings::Service* settings_;
  listings::Client* client_;
  SyncOptions opts_;
};

}  // namespace kavrin::guide
