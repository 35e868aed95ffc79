// The tuner channel list of live TV: the channels a tuner lineup named, each with its own flags
// (shown, favourite), the station data the guide stored and the last signal measured.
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

// The last signal survey of a channel; every member is absent until one was stored.
struct TVSignal {
  std::optional<int64_t> strength;
  std::optional<int64_t> quality;
  std::optional<int64_t> symbol;
  std::optional<std::string> rating;
  std::optional<base::Time> checked_at;
  bool operator==(const TVSignal&) const = default;
};

// One row of tv_channels. Its JSON carries the signal's keys at the top level.
struct TVChannel {
  std::string number;  // compared as text
  std::string name;
  bool enabled = true;
  bool favorite = false;
  std::optional<std::string> station_id;
  std::optional<std::string> call_sign;
  std::optional<std::string> affiliate;
  std::optional<std::string> logo_url;
  TVSignal signal;
  bool operator==(const TVChannel&) const = default;
};
void to_json(nlohmann::json& j, const TVChannel& c);

// A channel as a tuner lineup names it.
struct TVChannelName {
  std::string number;
  std::string name;
};

class TVChannels {
 public:
  explicit TVChannels(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }

  // Every stored channel, in no defined order.
  base::Result<std::vector<TVChannel>> ListTVChannels(const base::Context& ctx);
  // Adds the channels not stored yet (shown, not favourite) and renames those whose name
  // changed; channels missing from the list keep their rows and flags.
  base::Status SyncTVChannels(const base::Context& ctx, const std::vector<TVChannelName>& channels);
  // Stores a channel's last signal; an unknown number changes nothing.
  base::Status SetTVSignal(const base::Context& ctx, std::string_view number, int64_t strength,
                           int64_t quality, int64_t symbol, std::string_view rating, base::Time at);
  // Sets the flags given and keeps the others; ErrNotFound for an unknown number.
  base::Status SetTVChannel(const base::Context& ctx, std::string_view number,
                            std::optional<bool> enabled, std::optional<bool> favorite);
  // Shows or hides every listed channel that exists; unknown numbers are ignored.
  base::Status SetTVChannelsEnabled(const base::Context& ctx,
                                    const std::vector<std::string>& numbers, bool enabled);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
