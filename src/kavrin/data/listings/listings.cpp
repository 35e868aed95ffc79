/*
 * Builds the requests to the listings service and the geocoder, and turns their JSON answers into
 * plain structs. Lineups, Grid and Series go through Fetch, which adds the headers and size limits
 * and hands back the body; Locate makes its own request with another address and agent. Each body
 * then goes to a Decode* function, which parses it and reads it through Members objects that share
 * one status. A wrong type gives an empty value and is recorded there, so a decoder must check
 * that status before it returns its result.
 */
#include "kavrin/data/listings/listings.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/http/http.h"
#include "base/text.h"

namespace kavrin::listings {

namespace http = base::http;
using nlohmann::json;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0 "
    "Safari/537.36";
// Locate sends this name, while the requests made by Fetch carry kUserAgent.
constexpr std::string_view kGeocoderAgent = "Kavrin media server";
constexpr int64_t kErrorBodyLimit = 64 << 10;
// In bytes, 64 MiB. Fetch prints it in MiB by shifting right by 20, so a value that is not a whole
// number of MiB would be reported rounded down.
constexpr int64_t kBodyLimit = 64 << 20;

// Reads the members of one JSON object, remembering the first member of a wrong type.
class Members {
 public:
  // Keeps a reference to the object and a pointer to the caller's status, so both must outlive
  // this reader. The text in where is put before each key in errors and brings its own closing
  // dot, as in "channels[0].".
  Members(const json& obj, std::string where, base::Status* first)
      : obj_(obj), where_(std::move(where)), first_(first) {}

  // Absent, null and "the parent is not an object" all give nullptr and record nothing. A caller
  // that needs an object must therefore check for it and call Fail itself.
  const json* Find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // An empty result can mean absent, null, empty or of a wrong type; only the shared status tells
  // the last one apart.
  std::string Text(std::string_view key) {
    const json* v = Find(key);
    if (v == nullptr) return "";
    if (!v->is_string()) {
      Fail(key, "is not a text");
      return "";
    }
    return v->get<std::string>();
  }
  std::vector<std::string> Texts(std::string_view key) {
    std::vector<std::string> out;
    const json* v = Find(key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      Fail(key, "is not a list");
      return out;
    }
    for (const json& e : *v) {
      if (!e.is_string()) {
        // One bad element voids the whole list, so the texts gathered before it are not returned.
        Fail(key, "holds a value that is not a text");
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The member as a list of objects (absent or null: none).
  const json* List(std::string_view key) {
    const json* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      Fail(key, "is not a list");
      return nullptr;
    }
    return v;
  }
  // The member as an object (absent or null: an empty one).
  const json& Object(std::string_view key) {
    // Static because the function returns a reference: the empty object has to live on after the
    // call, also inside a Members built on it.
    static const json kEmpty = json::object();
    const json* v = Find(key);
    if (v == nullptr) return kEmpty;
    if (!v->is_object()) {
      Fail(key, "is not an object");
      return kEmpty;
    }
    return *v;
  }
  void Fail(std::string_view key, std::string_view what) {
    // A status that already holds an error is left alone, so the message names the first wrong
    // member in reading order, whatever fails after it.
    if (*first_) *first_ = base::Errorf("decode answer: {}{} {}", where_, key, what);
  }
  const std::string& Where() const { return where_; }

 private:
  const json& obj_;
  std::string where_;
  base::Status* first_;
};

base::Result<json> Parse(std::string_view body) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Errorf("decode answer: not JSON");
  if (!j.is_object()) return base::Errorf("decode answer: not an object");
  return j;
}

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// Trimmed, and the text "null" read as empty.
std::string NullableClean(std::string_view s) {
  std::string t = Trimmed(s);
  if (t == "null") t.clear();
  return t;
}

std::string AssetURL(std::string_view images, std::string_view id) {
  std::string clean = NullableClean(id);
  if (clean.empty()) return "";
  return std::string(images) + "/assets/" + clean + ".jpg";
}

// "7-1" becomes "7.1".
std::string NormalizeNumber(std::string_view n) {
  std::string out(n);
  for (char& c : out) {
    if (c == '-') c = '.';
  }
  return Trimmed(out);
}

// The trimmed text as a decimal integer; 0 when it is not one.
int64_t Atoi(std::string_view s) {
  std::string_view t = base::text::TrimSpace(s);
  // std::from_chars takes a minus sign but no plus sign, so the plus is removed first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up, so "12a" gives 0 like "x1" does. A number too large for
  // int64_t sets ec and gives 0 too.
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return 0;
  return v;
}

// "filter-sports" becomes "Sports"; entries with nothing left are dropped.
std::vector<std::string> Genres(const std::vector<std::string>& filters) {
  std::vector<std::string> out;
  for (std::string_view f : filters) {
    // f is a view, so cutting the prefix leaves the caller's string as it was. The bare entry
    // "filter-" becomes empty here and is dropped by the next line.
    if (f.starts_with("filter-")) f.remove_prefix(7);
    if (f.empty()) continue;
    std::string g(f);
    if (g[0] >= 'a' && g[0] <= 'z') g[0] = static_cast<char>(g[0] - 'a' + 'A');
    out.push_back(std::move(g));
  }
  return out;
}

// Takes the year as an integer, a float or a text: 1999, 1999.0 and "1999" all give 1999. Other
// types and a missing member give 0.
int64_t YearOf(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Converting a double that does not fit int64_t is undefined behaviour, so NaN, infinities and
    // huge values are turned away before the cast.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return 0;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) return Atoi(v->get<std::string>());
  return 0;
}

std::optional<base::Time> TimeOf(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// A template so that json and ordered_json share one body. With ordered_json the keys come out in
// the order they are set here; plain json sorts them.
template <typename J>
void LineupJSON(J& j, const Lineup& v) {
  j = J::object();
  j["lineup_id"] = v.id;
  j["headend_id"] = v.headend_id;
  j["device"] = v.device;
  j["name"] = v.name;
  j["type"] = v.type;
  // The key is left out, not written as an empty text, when there is no location.
  if (!v.location.empty()) j["location"] = v.location;
}

template <typename J>
void PlaceJSON(J& j, const Place& v) {
  j = J::object();
  j["country"] = v.country;
  j["postal_code"] = v.postal_code;
  if (!v.locality.empty()) j["locality"] = v.locality;
}

// Postal codes are kept with their space and lose it only in a request: "K1A 0B1" is sent as
// "K1A0B1".
std::string WithoutSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::string Or(const std::string& given, std::string_view fallback) {
  std::string out = given.empty() ? std::string(fallback) : given;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of Lineup and Place.
void to_json(nlohmann::json& j, const Lineup& v) { LineupJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Lineup& v) { LineupJSON(j, v); }
void to_json(nlohmann::json& j, const Place& v) { PlaceJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Place& v) { PlaceJSON(j, v); }

base::Result<std::vector<Lineup>> DecodeLineups(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return std::unexpected(doc.error());
  base::Status first = base::Ok();
  Members top(*doc, "", &first);
  std::vector<Lineup> out;
  if (const json* providers = top.List("Providers")) {
    for (size_t i = 0; i < providers->size(); ++i) {
      // Made before the object check so that its Fail can name the index. Reading members of a
      // non-object would record nothing.
      Members p((*providers)[i], fmt::format("Providers[{}].", i), &first);
      if (!(*providers)[i].is_object()) {
        p.Fail("", "is not an object");
        break;
      }
      // Upper-cased first, so the comparisons below ignore the case of the service's answer.
      std::string type = base::text::ToUpperASCII(p.Text("type"));
      Lineup l{.id = p.Text("lineupId"),
               .headend_id = p.Text("headendId"),
               .device = p.Text("device"),
               .name = p.Text("name"),
               .location = p.Text("location")};
      if (type == "OTA") {
        l.type = "ota";
      } else if (type == "CABLE" || type == "VMVPD") {
        l.type = "cable";
      } else if (type == "SATELLITE") {
        l.type = "satellite";
      } else {
        // A provider of another type is skipped, not reported. Its members have been read by now,
        // though, so a wrong type among them still fails the whole answer.
        continue;
      }
      if (l.device.empty()) l.device = "-";
      out.push_back(std::move(l));
    }
  }
  if (!first) return std::unexpected(first.error());
  return out;
}

base::Result<std::vector<Station>> DecodeGrid(std::string_view body, std::string_view images) {
  auto doc = Parse(body);
  if (!doc) return std::unexpected(doc.error());
  base::Status first = base::Ok();
  Members top(*doc, "", &first);
  std::vector<Station> out;
  const json* channels = top.List("channels");
  // Testing first in the condition stops the walk after the channel that failed; the stations
  // gathered so far are then dropped in favour of the error.
  for (size_t i = 0; channels != nullptr && i < channels->size() && first; ++i) {
    const json& cj = (*channels)[i];
    Members c(cj, fmt::format("channels[{}].", i), &first);
    if (!cj.is_object()) {
      c.Fail("", "is not an object");
      break;
    }
    Station s{.id = c.Text("channelId"),
              .number = NormalizeNumber(c.Text("channelNo")),
              .call_sign = c.Text("callSign"),
              .affiliate = NullableClean(c.Text("affiliateName")),
              .logo = c.Text("thumbnail")};
    if (s.logo.starts_with("//")) s.logo = "https:" + s.logo;
    const json* events = c.List("events");
    for (size_t k = 0; events != nullptr && k < events->size() && first; ++k) {
      const json& ej = (*events)[k];
      Members e(ej, fmt::format("{}events[{}].", c.Where(), k), &first);
      if (!ej.is_object()) {
        e.Fail("", "is not an object");
        break;
      }
      // A missing programme reads as an empty object. Its title is then empty, so the event is
      // dropped below without an error.
      const json& pj = e.Object("program");
      Members p(pj, e.Where() + "program.", &first);
      std::string start_text = e.Text("startTime"), end_text = e.Text("endTime");
      Program prog{.title = p.Text("title"),
                   .episode_title = NullableClean(p.Text("episodeTitle")),
                   .description = NullableClean(p.Text("shortDesc")),
                   .season = Atoi(p.Text("season")),
                   .episode = Atoi(p.Text("episode")),
                   .program_id = p.Text("tmsId"),
                   .series_id = p.Text("seriesId"),
                   .rating = NullableClean(e.Text("rating")),
                   .genres = Genres(e.Texts("filter")),
                   .image = AssetURL(images, e.Text("thumbnail")),
                   .year = YearOf(p.Find("releaseYear"))};
      // Read even when the programme has its own series id, so that a wrong type here is noticed
      // either way.
      std::string event_series = e.Text("seriesId");
      if (prog.series_id.empty()) prog.series_id = event_series;
      // The flags come first and the tags are added after them, with duplicates kept.
      prog.tags = e.Texts("flag");
      for (std::string& t : e.Texts("tags")) prog.tags.push_back(std::move(t));
      auto start = TimeOf(start_text), end = TimeOf(end_text);
      // Events without a title, with an unreadable time or with no length are left out quietly.
      // This comes after all the reads, so a member of a wrong type is an error even in an event
      // that would be dropped.
      if (!start || !end || *end <= *start || prog.title.empty()) continue;
      prog.start = *start;
      prog.end = *end;
      s.programs.push_back(std::move(prog));
    }
    // A station is kept even when none of its programmes were.
    out.push_back(std::move(s));
  }
  if (!first) return std::unexpected(first.error());
  return out;
}

base::Result<Series> DecodeSeries(std::string_view body, std::string_view images) {
  auto doc = Parse(body);
  if (!doc) return std::unexpected(doc.error());
  base::Status first = base::Ok();
  Members m(*doc, "", &first);
  Series s{.title = NullableClean(m.Text("seriesTitle")),
           .description = NullableClean(m.Text("seriesDescription")),
           .image = AssetURL(images, m.Text("seriesImage")),
           .backdrop = AssetURL(images, m.Text("backgroundImage"))};
  std::string genres = m.Text("seriesGenres");
  size_t pos = 0;
  // Splits at commas. For "Drama, Comedy" (13 characters) the parts are 0 to 5 and 6 to 13; pos
  // then becomes 14 and ends the loop. An empty text takes one pass and adds nothing, and pos
  // never goes beyond the size when substr is called.
  while (pos <= genres.size()) {
    size_t comma = genres.find(',', pos);
    if (comma == std::string::npos) comma = genres.size();
    std::string part = Trimmed(std::string_view(genres).substr(pos, comma - pos));
    if (!part.empty()) s.genres.push_back(std::move(part));
    pos = comma + 1;
  }
  if (!first) return std::unexpected(first.error());
  return s;
}

base::Result<Place> DecodePlace(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return std::unexpected(doc.error());
  base::Status first = base::Ok();
  Members top(*doc, "", &first);
  Members a(top.Object("address"), "address.", &first);
  Place p{.postal_code = base::text::ToUpperASCII(Trimmed(a.Text("postcode")))};
  std::string country = base::text::ToLowerASCII(a.Text("country_code"));
  // Ordered by preference: the first name that is not empty wins. The loop still reads the
  // remaining keys, so a wrong type in any of them is reported.
  for (const char* key : {"city", "town", "village", "suburb", "county"}) {
    std::string v = a.Text(key);
    if (!v.empty() && p.locality.empty()) p.locality = std::move(v);
  }
  // Type errors are returned before the country and postal code are judged, so a malformed answer
  // is not reported as an unsupported country.
  if (!first) return std::unexpected(first.error());
  if (country == "ca") {
    p.country = "CAN";
  } else if (country == "us") {
    p.country = "USA";
    // Cuts a US code at the dash, "10001-1234" to "10001". Canadian codes are not cut. The empty
    // check below has to follow, since a code that begins with a dash ends up empty.
    if (size_t dash = p.postal_code.find('-'); dash != std::string::npos) {
      p.postal_code.resize(dash);
    }
  } else {
    return base::Errorf("guide data is only available in the USA and Canada");
  }
  if (p.postal_code.empty()) return base::Errorf("no postal code was found for that location");
  return p;
}

std::string FormatCoordinate(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it would otherwise be written in exponent form. Exactly 0.0001 is not
  // below the limit and stays plain.
  bool exp = a != 0 && a < 1e-4;
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Defined here so that the header needs nothing from the HTTP library. All requests of one Client
// share this HTTP client and its 30-second timeout.
struct Client::Impl {
  http::Client http{http::ClientOptions{.timeout = std::chrono::seconds(30)}};
};

Client::Client(Addresses addresses)
    : addresses_{.listings = Or(addresses.listings, kListingsURL),
                 .images = Or(addresses.images, kImagesURL),
                 .geocoder = Or(addresses.geocoder, kGeocoderURL)},
      impl_(std::make_unique<Impl>()) {}

// Must stay in this file, where Impl is complete; unique_ptr cannot delete an incomplete type.
Client::~Client() = default;

// Sends one request to the listings address and returns the body of a 200 answer. The form is used
// for POST only; with any other method it is ignored.
base::Result<std::string> Client::Fetch(const base::Context& ctx, std::string_view method,
                                        std::string_view path_and_query, std::string form) {
  auto url = http::ParseURL(addresses_.listings + std::string(path_and_query));
  if (!url) return std::unexpected(url.error());
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.header.Set("User-Agent", kUserAgent);
  req.header.Set("Accept", "application/json");
  req.header.Set("Referer",
                 addresses_.listings + "/grid-affiliates.html?aid=" + std::string(kAffiliate));
  if (method == "POST") {
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The length must be taken before the next line moves the form away.
    req.content_length = static_cast<int64_t>(form.size());
    req.body = std::make_unique<http::StringReader>(std::move(form));
  }
  auto resp = impl_->http.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // Any other status is an error, other 2xx ones included. The message carries the status alone;
  // the body read here is thrown away.
  if (resp->status != 200) {
    (void)resp->ReadBody(kErrorBodyLimit);
    return base::Errorf("guide provider: {} {}", resp->status, resp->status_text);
  }
  auto body = resp->ReadBody(kBodyLimit);
  // Only the size error gets a message of its own; other read errors go back unchanged through the
  // last return.
  if (!body && base::Is(body.error(), http::ErrBodyTooLarge)) {
    return base::Errorf("guide provider: the answer is larger than {} MiB", kBodyLimit >> 20);
  }
  return body;
}

base::Result<std::vector<Lineup>> Client::Lineups(const base::Context& ctx,
                                                  std::string_view country,
                                                  std::string_view postal_code) {
  std::string path =
      fmt::format("/gapzap_webapi/api/Providers/getPostalCodeProviders/{}/{}/gapzap/en-us",
                  http::PathEscape(country), http::PathEscape(WithoutSpaces(postal_code)));
  auto body = Fetch(ctx, "GET", path, "");
  if (!body) return std::unexpected(body.error());
  auto lineups = DecodeLineups(*body);
  if (!lineups) return std::unexpected(lineups.error());
  // An answer without usable lineups is an error here, while DecodeLineups returns it as an empty
  // list.
  if (lineups->empty()) return base::Errorf("no TV lineups were found for that postal code");
  return lineups;
}

base::Result<std::vector<Station>> Client::Grid(const base::Context& ctx, base::Time start,
                                                const Query& query) {
  http::Values q;
  q.Set("aid", kAffiliate);
  q.Set("country", query.country);
  q.Set("device", query.device);
  q.Set("headendId", query.headend_id);
  q.Set("isOverride", "true");
  q.Set("languagecode", "en-us");
  q.Set("lineupId", query.lineup_id);
  q.Set("postalCode", WithoutSpaces(query.postal_code));
  q.Set("pref", "16,128");
  // The start goes out in Unix seconds just as given; nothing here rounds it to an hour or half
  // hour.
  q.Set("time", std::to_string(base::UnixSeconds(start)));
  q.Set("timespan", "6");
  q.Set("timezone", "");
  q.Set("userId", "-");
  auto body = Fetch(ctx, "GET", "/api/grid?" + q.Encode(), "");
  if (!body) return std::unexpected(body.error());
  return DecodeGrid(*body, addresses_.images);
}

// The return type is the struct Series, since it stands before "Client::". Inside the class the
// method hides that name, which is why the header writes listings::Series.
base::Result<Series> Client::Series(const base::Context& ctx, std::string_view series_id) {
  http::Values form;
  form.Set("programSeriesID", series_id);
  auto body = Fetch(ctx, "POST", "/api/program/overviewDetails", form.Encode());
  if (!body) return std::unexpected(body.error());
  return DecodeSeries(*body, addresses_.images);
}

// Does not use Fetch, so the geocoder gets neither the Referer nor the browser-like agent of the
// listings requests.
base::Result<Place> Client::Locate(const base::Context& ctx, double lat, double lon) {
  http::Values q;
  q.Set("addressdetails", "1");
  q.Set("format", "jsonv2");
  q.Set("lat", FormatCoordinate(lat));
  q.Set("lon", FormatCoordinate(lon));
  q.Set("zoom", "16");
  auto url = http::ParseURL(addresses_.geocoder + "/reverse?" + q.Encode());
  if (!url) return std::unexpected(url.error());
  http::Request req;
  req.url = std::move(*url);
  req.header.Set("User-Agent", kGeocoderAgent);
  auto resp = impl_->http.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    (void)resp->ReadBody(kErrorBodyLimit);
    return base::Errorf("reverse geocode: {} {}", resp->status, resp->status_text);
  }
  auto body = resp->ReadBody(kBodyLimit);
  // A body over the limit comes back with the HTTP library's own error, not the worded one Fetch
  // gives.
  if (!body) return std::unexpected(body.error());
  return DecodePlace(*body);
}

}  // namespace kavrin::listings
