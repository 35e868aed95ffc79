// The playback history: past play sessions with the figures of their stream samples, one session
// with its samples (as JSON or a CSV download), the load history of the media workers, and how
// plays were delivered per library and kind of device.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/play_sessions.h"

namespace kavrin::handler {

struct ActivityDeps {
  store::PlaySessions sessions;  // required; its database must outlive the hub
  base::NowFunc now;             // the system clock when absent
};

ModuleFactory ActivityRoutes(ActivityDeps deps);

// The CSV download of a session's samples: a header line and one line per sample whose metrics
// decode, each line ending with a line feed.
std::string SamplesCSVHeader();
// One sample's line, or "" when its metrics do not decode.
std::string SampleCSVLine(const store::StreamSampleRow& row);

// Every step-th element from the first, step = ceil(n / limit), so at most limit are kept.
template <typename T>
std::vector<T> Thinned(std::vector<T> all, size_t limit) {
  if (all.size() <= limit || limit == 0) return all;
  size_t step = (all.size() + limit - 1) / limit;
  std::vector<T> out;
  out.reserve(limit);
  for (size_t i = 0; i < all.size(); i += step) out.push_back(std::move(all[i]));
  return out;
}

}  // namespace kavrin::handler
