// The tuners of the session engine: the lineup cache that live sessions, recordings and the
// tuner routes share, so that within kLineupFresh they ask the devices of one tuner list once.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "media/hdhomerun/hdhomerun.h"

namespace salverin::media::engine {

// How long a cached lineup is used before the devices are asked again.
inline constexpr base::Duration kLineupFresh = std::chrono::seconds(300);

// The lineups of tuner lists, by the list in its order. A lineup without any channel is never
// used from the cache, so a device that has not scanned yet is asked again on every use.
class Lineups {
 public:
  explicit Lineups(base::NowFunc now = base::Now) : now_(std::move(now)) {}

  // The lineup of the tuners: the cached one while fresh, else the devices' (cached on
  // success). The devices are asked without the lock, so two misses at once both ask and the
  // later answer stays.
  base::Result<hdhomerun::Lineup> Get(const base::Context& ctx,
                                      const std::vector<std::string>& tuners);
  // Empties the cache (after a scan).
  void Forget();

 private:
  struct Cached {
    hdhomerun::Lineup lineup;
    base::Time at{};
  };
  base::NowFunc now_;
  std::mutex mu_;
  std::map<std::string, Cached> sets_;
};

class Manager;

// The tuner routes of the client's session API: "GET /tuners/v1/lineup", "POST /tuners/v1/scan",
// "GET /tuners/v1/scan" and "GET /tuners/v1/signal", each on the tuners its "tuner" values name
// (all of the worker's when none is given).
void AddTunerRoutes(Manager& m, const std::string& client, base::http::Router& router);

// How long a signal measurement tunes the channel.
inline constexpr base::Duration kMeasureFor = std::chrono::seconds(4);

}  // namespace salverin::media::engine
