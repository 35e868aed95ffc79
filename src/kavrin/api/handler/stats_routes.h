// Watch statistics of the whole server and of the profile that asks, reckoned in a time zone the
// client names.
#pragma once

#include <optional>
#include <string>

#include "base/http/http.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/viewing.h"

namespace kavrin::handler {

struct StatsDeps {
  store::Viewing viewing;  // required; its database must outlive the hub
};

ModuleFactory StatsRoutes(StatsDeps deps);

// The zone of the request's "tz": the name as given when the zone database knows it, else "UTC".
std::string StatsZone(const base::http::Request& r);

// Answers the statistics of the profile (400 "no profile" when the id is empty) or, for no
// profile, of the whole server.
void ServeStats(store::Viewing& viewing, base::http::ResponseWriter& w, base::http::Request& r,
                std::optional<std::string> profile_id);

}  // namespace kavrin::handler
