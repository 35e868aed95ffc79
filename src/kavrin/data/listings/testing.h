// A stand-in of the TV-listings service and of the reverse-geocoding service on loopback for
// tests: one lineup for one postal code, a guide of hour-long programmes for its channels on any
// block asked for, a series record, and one place; every request recorded, any path answerable
// with a chosen status and body instead.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"
#include "base/time.h"

namespace kavrin::listings::testing {

struct Seen {
  std::string method;
  std::string path;  // decoded
  base::http::Values query;
  std::string body;
  base::http::Header header;
};

struct FakeChannel {
  std::string number;  // as the service writes it ("2-1")
  std::string call_sign;
};

class FakeListings {
 public:
  // The lineup the stand-in knows, at this postal code of the USA.
  static constexpr const char* kPostalCode = "10001";
  static constexpr const char* kLineupID = "USA-OTA10001";
  static constexpr const char* kHeadendID = "lineupId";

  explicit FakeListings(std::vector<FakeChannel> channels = {{"2-1", "KTWO"}, {"4-1", "KFOR"}})
      : channels_(std::move(channels)),
        server_([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~FakeListings() {
    server_.Close();
    thread_.join();
  }
  FakeListings(const FakeListings&) = delete;
  FakeListings& operator=(const FakeListings&) = delete;

  // The base address of both services.
  const std::string& Url() const { return url_; }

  // Answers every request of the path with this status and body from now on.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  // Answers the next n grid requests with this status before answering as usual again.
  void FailGrid(int n, int status = 503) {
    std::lock_guard l(mu_);
    grid_failures_ = n;
    grid_status_ = status;
  }
  // Answers the next grid request with this status and body, then as before.
  void NextGrid(int status, std::string body) {
    std::lock_guard l(mu_);
    next_grid_ = {{status, std::move(body)}};
  }
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<Seen> Requests(const std::string& path) const {
    std::vector<Seen> out;
    for (Seen& s : Requests()) {
      if (s.path == path) out.push_back(std::move(s));
    }
    return out;
  }

  // The programme of the channel at the hour that starts at t: the title names the channel and the
  // hour, every third hour is a film, every fourth the news.
  static nlohmann::json Event(const FakeChannel& c, int64_t hour_start) {
    int64_t hour = (hour_start / 3600) % 24;
    std::string title = "Show " + c.call_sign + " " + std::to_string(hour);
    std::vector<std::string> filter{"filter-drama"};
    std::string tms = "EP" + std::to_string(hour_start);
    if (hour % 3 == 0) {
      filter = {"filter-movie"};
      tms = "MV" + std::to_string(hour_start);
      title = "Film " + c.call_sign + " " + std::to_string(hour);
    } else if (hour % 4 == 0) {
      filter = {"filter-news"};
      title = "News " + c.call_sign;
    }
    return {{"startTime", base::FormatRFC3339(base::FromUnix(hour_start))},
            {"endTime", base::FormatRFC3339(base::FromUnix(hour_start + 3600))},
            {"thumbnail", "p" + std::to_string(hour)},
            {"seriesId", "SH" + c.call_sign},
            {"rating", "TV-PG"},
            {"filter", filter},
            {"flag", hour % 2 == 0 ? std::vector<std::string>{"New"} : std::vector<std::string>{}},
            {"tags", std::vector<std::string>{"CC"}},
            {"program",
             {{"title", title},
              {"tmsId", tms},
              {"shortDesc", "About " + title},
              {"season", "1"},
              {"episode", std::to_string(hour)},
              {"episodeTitle", "null"},
              {"seriesId", ""},
              {"releaseYear", hour % 3 == 0 ? nlohmann::json(1999) : nlohmann::json(nullptr)}}}};
  }

 private:
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    Seen s{.method = r.method, .path = r.url.path, .query = r.url.Query(), .header = r.header};
    if (r.body) {
      auto b = base::http::ReadAll(*r.body, 1 << 20);
      if (b) s.body = std::move(*b);
    }
    std::pair<int, std::string> answer{404, R"({"error":"not here"})"};
    bool fixed = false;
    {
      std::lock_guard l(mu_);
      seen_.push_back(s);
      if (auto it = answers_.find(s.path); it != answers_.end()) {
        answer = it->second;
        fixed = true;
      } else if (s.path == "/api/grid" && next_grid_) {
        answer = std::move(*next_grid_);
        next_grid_.reset();
        fixed = true;
      } else if (s.path == "/api/grid" && grid_failures_ > 0) {
        --grid_failures_;
        answer = {grid_status_, "busy"};
        fixed = true;
      }
    }
    if (!fixed) answer = Answer(s);
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(answer.first);
    (void)w.Write(answer.second);
  }

  std::pair<int, std::string> Answer(const Seen& s) const {
    using nlohmann::json;
    const std::string lineups = "/gapzap_webapi/api/Providers/getPostalCodeProviders/";
    if (s.path.starts_with(lineups)) {
      json providers = json::array();
      if (s.path == lineups + "USA/" + kPostalCode + "/gapzap/en-us") {
        providers.push_back({{"type", "OTA"},
                             {"device", ""},
                             {"lineupId", kLineupID},
                             {"name", "Local Over the Air Broadcast"},
                             {"location", "New York"},
                             {"headendId", kHeadendID}});
        providers.push_back({{"type", "CABLE"},
                             {"device", "X"},
                             {"lineupId", "USA-NY00001-X"},
                             {"name", "Cable Co"},
                             {"location", ""},
                             {"headendId", "NY00001"}});
        providers.push_back({{"type", "IPTV"}, {"lineupId", "dropped"}});
      }
      return {200, json{{"Providers", providers}}.dump()};
    }
    if (s.path == "/api/grid") {
      int64_t start = 0;
      try {
        start = std::stoll(s.query.Get("time"));
      } catch (...) {
        return {400, "bad time"};
      }
      json channels = json::array();
      for (const FakeChannel& c : channels_) {
        json events = json::array();
        int64_t first = start - start % 3600;
        for (int64_t t = first; t < start + 6 * 3600; t += 3600) events.push_back(Event(c, t));
        channels.push_back({{"callSign", c.call_sign},
                            {"affiliateName", "NET" + c.call_sign},
                            {"channelId", "st" + c.call_sign},
                            {"channelNo", c.number},
                            {"thumbnail", "//logos.invalid/" + c.call_sign + ".png"},
                            {"events", events}});
      }
      return {200, json{{"channels", channels}}.dump()};
    }
    if (s.path == "/api/program/overviewDetails") {
      return {200, json{{"seriesTitle", "Series"},
                        {"seriesDescription", "A series of " + s.body},
                        {"seriesImage", "poster1"},
                        {"backgroundImage", "null"},
                        {"seriesGenres", "Drama, Comedy,,"}}
                       .dump()};
    }
    if (s.path == "/reverse") {
      return {200, json{{"address",
                         {{"postcode", "10001-1234"},
                          {"country_code", "US"},
                          {"town", "Manhattan"},
                          {"county", "New York County"}}}}
                       .dump()};
    }
    return {404, R"({"error":"not here"})"};
  }

  std::vector<FakeChannel> channels_;
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;  // guarded by mu_
  int grid_failures_ = 0;                                       // guarded by mu_
  int grid_status_ = 503;                                       // guarded by mu_
  std::optional<std::pair<int, std::string>> next_grid_;        // guarded by mu_
  std::vector<Seen> seen_;                                      // guarded by mu_
};

}  // namespace kavrin::listings::testing
