// The client of the outside TV-listings service and of the reverse-geocoding service: the channel
// lineups of a postal code, a six-hour block of a lineup's guide, a series record, and the postal
// code at a position. It only reads: it keeps no state between calls, caches nothing and retries
// nothing. Guide data is offered for the USA and Canada only.
//
// The answers are decoded by the Decode* functions below, which take the body as it came and
// return an error for anything that is not the expected shape; they never throw.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavrin::listings {

// The addresses of the outside services: scheme and host, no trailing slash.
inline constexpr std::string_view kListingsURL = "https://tvlistings.gracenote.com";
inline constexpr std::string_view kImagesURL = "https://zap2it.tmsimg.com";
inline constexpr std::string_view kGeocoderURL = "https://nominatim.openstreetmap.org";

// The affiliate id the listings service knows this client by.
inline constexpr std::string_view kAffiliate = "qtzuwk";

// The lineup a grid request is for, from the guide settings.
struct Query {
  std::string country;
  std::string postal_code;
  std::string lineup_id;
  std::string headend_id;
  std::string device;
};

struct Lineup {
  std::string id;
  std::string headend_id;
  std::string device;  // "-" when the service gives none
  std::string name;
  std::string type;  // "ota", "cable" or "satellite"
  std::string location;
  bool operator==(const Lineup&) const = default;
};
void to_json(nlohmann::json& j, const Lineup& v);
void to_json(nlohmann::ordered_json& j, const Lineup& v);

struct Program {
  base::Time start{};
  base::Time end{};
  std::string title;
  std::string episode_title;
  std::string description;
  int64_t season = 0;  // 0: unknown
  int64_t episode = 0;
  std::string program_id;
  std::string series_id;
  std::string rating;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::string image;  // full address; empty when none
  int64_t year = 0;
  bool operator==(const Program&) const = default;
};

struct Station {
  std::string id;
  std::string number;  // the tuner's channel number ("7.1")
  std::string call_sign;
  std::string affiliate;
  std::string logo;
  std::vector<Program> programs;
  bool operator==(const Station&) const = default;
};

struct Series {
  std::string title;
  std::string description;
  std::string image;
  std::string backdrop;
  std::vector<std::string> genres;
};

struct Place {
  std::string country;  // "USA" or "CAN"
  std::string postal_code;
  std::string locality;
};
void to_json(nlohmann::json& j, const Place& v);
void to_json(nlohmann::ordered_json& j, const Place& v);

// Where the client sends its requests; empty members take the constants above.
struct Addresses {
  std::string listings;
  std::string images;
  std::string geocoder;
};

// The decoders of the services' answers (a 200 body), the picture addresses made on images.
base::Result<std::vector<Lineup>> DecodeLineups(std::string_view body);
base::Result<std::vector<Station>> DecodeGrid(std::string_view body, std::string_view images);
base::Result<Series> DecodeSeries(std::string_view body, std::string_view images);
base::Result<Place> DecodePlace(std::string_view body);

// A coordinate as the geocoder query writes it: the shortest digits that read back, plain
// decimal, exponent form below 0.0001 ("5e-05").
std::string FormatCoordinate(double v);

class Client {
 public:
  explicit Client(Addresses addresses = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<std::vector<Lineup>> Lineups(const base::Context& ctx, std::string_view country,
                                            std::string_view postal_code);
  // The lineup's stations with their programmes of the six hours from start.
  base::Result<std::vector<Station>> Grid(const base::Context& ctx, base::Time start,
                                          const Query& query);
  base::Result<listings::Series> Series(const base::Context& ctx, std::string_view series_id);
  base::Result<Place> Locate(const base::Context& ctx, double lat, double lon);

  const Addresses& Where() const { return addresses_; }

 private:
  struct Impl;
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view method,
                                  std::string_view path_and_query, std::string form);

  Addresses addresses_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrin::listings
