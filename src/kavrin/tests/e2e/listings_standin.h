// A stand-in of the TV-listings service on loopback, as its client asks it: the lineups of one
// postal code, and the grid of a block (its "time" and "timespan" in hours) holding the
// programmes of channel 5-1 that start in it.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"
#include "base/time.h"

namespace kavrin::e2e {

inline std::string At(int64_t t) { return base::FormatRFC3339(base::FromUnix(t)); }

// One programme of the listings service's grid.
struct Airing {
  int64_t start = 0, end = 0;
  std::string title, series, tms, season, episode, episode_title = "null";
};

inline nlohmann::json Event(const Airing& a) {
  return {{"startTime", At(a.start)},
          {"endTime", At(a.end)},
          {"thumbnail", ""},
          {"seriesId", a.series},
          {"rating", "TV-PG"},
          {"filter", {"filter-drama"}},
          {"flag", {"New"}},
          {"tags", nlohmann::json::array()},
          {"program",
           {{"title", a.title},
            {"tmsId", a.tms},
            {"shortDesc", a.title + " tonight"},
            {"season", a.season},
            {"episode", a.episode},
            {"episodeTitle", a.episode_title},
            {"seriesId", a.series},
            {"releaseYear", nullptr}}}};
}

// The listings service on loopback, as its client asks it: the lineups of a postal code, and the
// grid of a block (its "time" and "timespan" in hours) holding the programmes that start in it.
class Listings {
 public:
  Listings()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Listings() {
    server_.Close();
    thread_.join();
  }
  const std::string& Url() const { return url_; }
  // The programmes of channel 5-1 from now on.
  void Set(std::vector<Airing> guide) {
    std::lock_guard l(mu_);
    guide_ = std::move(guide);
  }

 private:
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    int status = 200;
    nlohmann::json body;
    if (r.url.path ==
        "/gapzap_webapi/api/Providers/getPostalCodeProviders/USA/10001/gapzap/en-us") {
      body = {{"Providers",
               {{{"type", "OTA"},
                 {"device", ""},
                 {"lineupId", "USA-OTA10001"},
                 {"name", "Local Over the Air Broadcast"},
                 {"location", "New York"},
                 {"headendId", "lineupId"}}}}};
    } else if (r.url.path == "/api/grid") {
      auto q = r.url.Query();
      int64_t from = 0, hours = 6;
      try {
        from = std::stoll(q.Get("time"));
        if (!q.Get("timespan").empty()) hours = std::stoll(q.Get("timespan"));
      } catch (...) {
        status = 400;
      }
      nlohmann::json events = nlohmann::json::array();
      {
        std::lock_guard l(mu_);
        for (const Airing& a : guide_) {
          if (a.start >= from && a.start < from + hours * 3600) events.push_back(Event(a));
        }
      }
      body = {{"channels",
               {{{"callSign", "KFIV"},
                 {"affiliateName", ""},
                 {"channelId", "stKFIV"},
                 {"channelNo", "5-1"},
                 {"thumbnail", ""},
                 {"events", events}}}}};
    } else {
      status = 404;
      body = {{"error", "not here"}};
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body.dump());
  }

  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Airing> guide_;  // guarded by mu_
};

// The server's guide settings that choose the stand-in's one lineup.
inline nlohmann::json StandInGuide() {
  return {{"country", "USA"},
          {"postal_code", "10001"},
          {"days", 1},
          {"lineup_id", "USA-OTA10001"},
          {"headend_id", "lineupId"},
          {"device", ""},
          {"lineup_type", "ota"},
          {"lineup_name", "Local Over the Air Broadcast"}};
}

}  // namespace kavrin::e2e
