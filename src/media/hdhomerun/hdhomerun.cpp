/*
 * Reads a tuner device's JSON documents over HTTP and turns them into lineups, scan states and
 * signal measurements. A document passes through GetJSON, which fetches it and hands the body to a
 * Parse function; that decodes one JSON value and copies its members into a plain struct. Discover
 * does this for two documents per device and merges the results, while StartScan reads the scan
 * state before it posts. Measure holds a channel stream open on a second thread and polls the
 * status document until the tuner reports a usable signal or the time is up. Only the two HTTP
 * clients outlive a call.
 */
#include "media/hdhomerun/hdhomerun.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/http/http.h"
#include "base/text.h"

namespace salverin::media::hdhomerun {
namespace {

namespace http = base::http;
using json = nlohmann::json;

// The most a device document may hold; a lineup of a few hundred channels is some 50 kB.
constexpr int64_t kMaxDocument = int64_t{8} << 20;

// The client of the documents and the scan start, every exchange bounded by kRequestTimeout.
http::Client& DocumentClient() {
  // Built on first use and shared by all later calls; C++ makes the initialisation of a local
  // static safe against concurrent first calls.
  static http::Client c(http::ClientOptions{.timeout = kRequestTimeout});
  return c;
}

// The client of measurement streams, which the measurement ends itself.
http::Client& StreamClient() {
  // Does not set kRequestTimeout, as a tune has to last for the limit the caller chose, which may
  // be longer.
  static http::Client c(http::ClientOptions{});
  return c;
}

std::string StatusLine(const http::Response& r) {
  return fmt::format("{} {}", r.status, r.status_text);
}

// The members of an object, looked up without regard to case; the last match wins, as the
// document's later member overrides an earlier one.
class Members {
 public:
  // Keeps a reference only, so the JSON value must outlive this object.
  explicit Members(const json& j) : j_(j) {}

  const json* Find(std::string_view name) const {
    const json* found = nullptr;
    for (const auto& [k, v] : j_.items()) {
      if (base::text::EqualFoldASCII(k, name)) found = &v;
    }
    return found;
  }

  base::Status Text(std::string_view name, std::string& out) const {
    const json* v = Find(name);
    // A missing or null member leaves out untouched, so the default in the caller's struct stands.
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_string()) return base::Errorf("member {}: not a string", name);
    out = v->get<std::string>();
    return base::Ok();
  }

  base::Status Int(std::string_view name, int& out) const {
    const json* v = Find(name);
    if (v == nullptr || v->is_null()) return base::Ok();
    // Unsigned comes first because the library's is_number_integer is also true for unsigned
    // values, and a very large one would turn negative when read as int64_t. 3000000000 is refused
    // here rather than wrapped.
    if (v->is_number_unsigned()) {
      auto n = v->get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        return base::Errorf("member {}: out of range", name);
      }
      out = static_cast<int>(n);
      return base::Ok();
    }
    if (v->is_number_integer()) {
      auto n = v->get<int64_t>();
      if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        return base::Errorf("member {}: out of range", name);
      }
      out = static_cast<int>(n);
      return base::Ok();
    }
    // Fractions, strings and booleans end here; even 1.0 is refused, since the library stores it
    // as a floating-point number.
    return base::Errorf("member {}: not an integer", name);
  }

 private:
  const json& j_;
};

// One JSON value from the start of the body; what follows it is not read.
base::Result<json> DecodeOne(std::string_view body) {
  std::istringstream in{std::string(body)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    // An empty or malformed body throws in the parser and leaves as an ordinary error, so callers
    // need not handle exceptions from it.
    return base::Errorf("decode: {}", e.what());
  }
  return j;
}

// Returns from the enclosing function on the first failure, so it fits only functions whose result
// can be made from an error. The do/while makes it a single statement that takes a semicolon, also
// under an unbraced if.
#define HDHR_TRY(expr)             \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return st_.error();          \
    }                              \
  } while (0)

base::Result<Discovery> DiscoveryOf(const json& j) {
  Discovery d;
  // A null document gives the defaults; the empty lineup_url then makes Fetch fall back to
  // "/lineup.json".
  if (j.is_null()) return d;
  if (!j.is_object()) return base::Error("decode: the discovery document is not an object");
  Members m(j);
  HDHR_TRY(m.Text("FriendlyName", d.friendly_name));
  HDHR_TRY(m.Text("ModelNumber", d.model_number));
  HDHR_TRY(m.Text("DeviceID", d.device_id));
  HDHR_TRY(m.Int("TunerCount", d.tuner_count));
  HDHR_TRY(m.Text("LineupURL", d.lineup_url));
  return d;
}

base::Result<std::vector<LineupEntry>> LineupOf(const json& j) {
  std::vector<LineupEntry> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Error("decode: the lineup document is not an array");
  for (const auto& item : j) {
    LineupEntry e;
    if (!item.is_null()) {
      if (!item.is_object()) return base::Error("decode: a lineup entry is not an object");
      Members m(item);
      HDHR_TRY(m.Text("GuideNumber", e.guide_number));
      HDHR_TRY(m.Text("GuideName", e.guide_name));
      HDHR_TRY(m.Text("VideoCodec", e.video_codec));
      HDHR_TRY(m.Text("AudioCodec", e.audio_codec));
      HDHR_TRY(m.Int("HD", e.hd));
      HDHR_TRY(m.Int("DRM", e.drm));
      HDHR_TRY(m.Text("URL", e.url));
    }
    // A null entry is kept with all fields empty, so the output has as many entries as the
    // document. ChannelsOf then marks it "Audio only", as it has no video codec.
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<ScanStatus> ScanStatusOf(const json& j) {
  ScanStatus s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::Error("decode: the scan status is not an object");
  Members m(j);
  int scanning = 0;
  int possible = 0;
  HDHR_TRY(m.Int("ScanInProgress", scanning));
  HDHR_TRY(m.Int("ScanPossible", possible));
  HDHR_TRY(m.Int("Progress", s.progress));
  HDHR_TRY(m.Int("Found", s.found));
  HDHR_TRY(m.Text("Source", s.source));
  // Exactly 1 means true; 0, a missing member or any other number gives false.
  s.scanning = scanning == 1;
  s.possible = possible == 1;
  return s;
}

base::Result<std::vector<TunerStatus>> TunerStatusOf(const json& j) {
  std::vector<TunerStatus> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Error("decode: the tuner status is not an array");
  for (const auto& item : j) {
    TunerStatus t;
    if (!item.is_null()) {
      if (!item.is_object()) return base::Error("decode: a tuner status is not an object");
      Members m(item);
      HDHR_TRY(m.Text("Resource", t.resource));
      HDHR_TRY(m.Text("VctNumber", t.vct_number));
      HDHR_TRY(m.Int("SignalStrengthPercent", t.strength));
      HDHR_TRY(m.Int("SignalQualityPercent", t.quality));
      HDHR_TRY(m.Int("SymbolQualityPercent", t.symbol));
    }
    // A null entry is kept too, and with its empty vct_number CanMeasure counts it as free.
    out.push_back(std::move(t));
  }
  return out;
}

// Fetches one document and decodes it with parse; the address and status line on any status
// but 200.
template <typename Parse>
auto GetJSON(const base::Context& ctx, const std::string& address, Parse parse)
    -> decltype(parse(std::string_view{})) {
  // The return type is that of parse, a Result, so transport, status and decoding errors all reach
  // the caller the same way.
  auto resp = DocumentClient().Get(ctx, address);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    (void)resp->ReadBody(64 << 10);
    return base::Errorf("{}: {}", address, StatusLine(*resp));
  }
  auto body = resp->ReadBody(kMaxDocument);
  if (!body) return body.error();
  return parse(*body);
}

struct Device {
  Tuner tuner;
  std::vector<Channel> channels;
};

// The two requests must run in this order, since the discovery document may name the lineup's
// address. If either fails the whole device fails, so no tuner is reported without its channels.
base::Result<Device> Fetch(const base::Context& ctx, const std::string& base_url) {
  auto d = GetJSON(ctx, base_url + "/discover.json", ParseDiscovery);
  if (!d) return d.error();
  std::string lineup_url = d->lineup_url.empty() ? base_url + "/lineup.json" : d->lineup_url;
  auto entries = GetJSON(ctx, lineup_url, ParseLineup);
  if (!entries) return entries.error();
  Device dev;
  dev.tuner = Tuner{.id = d->device_id,
                    .name = d->friendly_name,
                    .model = d->model_number,
                    .tuner_count = d->tuner_count,
                    .base_url = base_url};
  dev.channels = ChannelsOf(*d, *entries);
  return dev;
}

}  // namespace

bool Channel::AC4() const { return base::text::EqualFoldASCII(audio_codec, "AC4"); }

void to_json(json& j, const Tuner& v) {
  j = json{{"id", v.id},
           {"name", v.name},
           {"model", v.model},
           {"tuner_count", v.tuner_count},
           {"base_url", v.base_url}};
}

void to_json(json& j, const Channel& v) {
  j = json{{"number", v.number},
           {"name", v.name},
           {"hd", v.hd},
           {"playable", v.playable},
           {"tuner_id", v.tuner_id}};
  // The codecs and the reason are left out when empty, so readers must expect these keys to be
  // missing.
  if (!v.video_codec.empty()) j["video_codec"] = v.video_codec;
  if (!v.audio_codec.empty()) j["audio_codec"] = v.audio_codec;
  if (!v.reason.empty()) j["reason"] = v.reason;
}

void to_json(json& j, const Lineup& v) {
  j = json::object();
  j["tuners"] = v.tuners;
  // Set by hand because the library would write an empty vector as [], not null.
  if (v.channels.empty()) {
    j["channels"] = nullptr;
  } else {
    j["channels"] = v.channels;
  }
}

void to_json(json& j, const ScanStatus& v) {
  j = json{{"scanning", v.scanning},
           {"possible", v.possible},
           {"progress", v.progress},
           {"found", v.found}};
  if (!v.source.empty()) j["source"] = v.source;
}

void to_json(json& j, const Signal& v) {
  j = json{
      {"strength", v.strength}, {"quality", v.quality}, {"symbol", v.symbol}, {"rating", v.rating}};
}

base::Result<Discovery> ParseDiscovery(std::string_view body) {
  auto j = DecodeOne(body);
  if (!j) return j.error();
  return DiscoveryOf(*j);
}

base::Result<std::vector<LineupEntry>> ParseLineup(std::string_view body) {
  auto j = DecodeOne(body);
  if (!j) return j.error();
  return LineupOf(*j);
}

base::Result<ScanStatus> ParseScanStatus(std::string_view body) {
  auto j = DecodeOne(body);
  if (!j) return j.error();
  return ScanStatusOf(*j);
}

base::Result<std::vector<TunerStatus>> ParseTunerStatus(std::string_view body) {
  auto j = DecodeOne(body);
  if (!j) return j.error();
  return TunerStatusOf(*j);
}

std::vector<Channel> ChannelsOf(const Discovery& d, const std::vector<LineupEntry>& entries) {
  std::vector<Channel> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    Channel c{.number = e.guide_number,
              .name = e.guide_name,
              .hd = e.hd == 1,
              .video_codec = e.video_codec,
              .audio_codec = e.audio_codec,
              .tuner_id = d.device_id,
              .stream_url = e.url};
    // Protection is tested first, so a protected entry without a video codec reads "Copy
    // protected", not "Audio only".
    if (e.drm == 1) {
      c.reason = "Copy protected";
    } else if (e.video_codec.empty()) {
      c.reason = "Audio only";
    }
    // Derived from the reason, so the two cannot disagree.
    c.playable = c.reason.empty();
    out.push_back(std::move(c));
  }
  return out;
}

std::string Rating(int quality, int symbol) {
  // Takes the weaker of the two, but a symbol quality of 0 counts as not reported. Quality 90 with
  // symbol 70 rates by 70, "good"; quality 85 with symbol 0 rates by 85, "excellent".
  int value = symbol > 0 && symbol < quality ? symbol : quality;
  if (value >= 80) return "excellent";
  if (value >= 60) return "good";
  return "poor";
}

bool CanMeasure(const std::vector<TunerStatus>& tuners) {
  size_t free = 0;
  for (const auto& t : tuners) {
    if (t.vct_number.empty()) free++;
  }
  // With one tuner, one free is enough; with two or more, two must be free, so one is left over
  // during the measurement. An empty list has none free and gives false.
  return free >= 1 && free >= std::min<size_t>(tuners.size(), 2);
}

base::Result<Lineup> Discover(const base::Context& ctx, const std::vector<std::string>& bases) {
  Lineup out;
  std::vector<std::string> failures;
  // Shared by all devices, so the order of the bases decides which device supplies a number they
  // both list.
  std::set<std::string> seen;
  bool answered = false;
  for (const auto& b : bases) {
    auto dev = Fetch(ctx, b);
    if (!dev) {
      failures.push_back(dev.error().Message());
      continue;
    }
    answered = true;
    out.tuners.push_back(std::move(dev->tuner));
    for (auto& c : dev->channels) {
      if (seen.insert(c.number).second) out.channels.push_back(std::move(c));
    }
  }
  // An empty list of bases has no failures and gives an empty lineup, not an error.
  if (!answered && !failures.empty()) {
    return base::Errorf("hdhomerun: {}", fmt::join(failures, "; "));
  }
  return out;
}

base::Result<ScanStatus> Status(const base::Context& ctx, std::string_view base_url) {
  return GetJSON(ctx, std::string(base_url) + "/lineup_status.json", ParseScanStatus);
}

base::Status StartScan(const base::Context& ctx, std::string_view base_url) {
  auto st = Status(ctx, base_url);
  if (!st) return st.error();
  // A running scan counts as success and nothing is posted.
  if (st->scanning) return base::Ok();
  // The device's own source name is sent back to it, escaped because it goes into a query string.
  std::string source = st->source.empty() ? "Antenna" : st->source;
  auto resp = DocumentClient().Post(
      ctx, std::string(base_url) + "/lineup.post?scan=start&source=" + http::QueryEscape(source),
      "", "");
  if (!resp) return resp.error();
  (void)resp->ReadBody(64 << 10);
  if (resp->status != 200) return base::Errorf("hdhomerun: scan: {}", StatusLine(*resp));
  return base::Ok();
}

base::Result<Signal> Measure(const base::Context& ctx, std::string_view base_url,
                             std::string_view stream_url, std::string_view channel,
                             base::Duration limit) {
  std::string status_url = std::string(base_url) + "/status.json";
  auto tuners = GetJSON(ctx, status_url, ParseTunerStatus);
  if (!tuners) return tuners.error();
  // Refuses before any stream is opened, so a measurement does not take the last free tuner of a
  // larger device. The count can be out of date by the time of the tune, so a refusal by the
  // device is handled below as well.
  if (!CanMeasure(*tuners)) return ErrTunersBusy.ToError();

  // The stream gets a context of its own, so it can be ended while ctx still serves the polls.
  // Until the Ending guard exists, each early return has to call cancel_tune itself.
  auto [tune_ctx, cancel_tune] = base::WithCancel(ctx);
  http::Request req;
  req.method = "GET";
  auto u = http::ParseURL(stream_url);
  if (!u) {
    cancel_tune();
    return base::Errorf("hdhomerun: tune {}: {}", channel, u.error().Message());
  }
  req.url = *u;
  auto resp = StreamClient().Do(tune_ctx, req);
  if (!resp) {
    cancel_tune();
    return resp.error();
  }
  if (resp->status != 200) {
    // The device's own reason is preferred to the HTTP status line, which is used only when the
    // header is empty.
    std::string refusal = resp->header.Get("X-HDHomeRun-Error");
    cancel_tune();
    if (refusal.starts_with("805") || refusal.starts_with("815")) return ErrTunersBusy.ToError();
    // This refusal is a result, not an error: a Signal with all values 0 and the rating "poor".
    if (refusal.starts_with("807")) return Signal{.rating = "poor"};
    if (!refusal.empty()) return base::Errorf("hdhomerun: tune {}: {}", channel, refusal);
    return base::Errorf("hdhomerun: tune {}: {}", channel, StatusLine(*resp));
  }

  // The tune lasts while the stream is read; its bytes are of no use here.
  std::thread discard([body = resp->body.get()] {
    std::vector<char> buf(32 << 10);
    // Reads until the body ends or fails; cancelling the tune is what stops it early.
    while (body->Read(buf)) {
    }
  });
  // Ends the stream on every way out of the polling loop. The cancel has to precede the join,
  // which would otherwise wait for a stream that keeps running. Being declared after resp and
  // discard, the guard is destroyed before them: the thread has finished with the borrowed body
  // pointer before the response goes, and std::thread is not destroyed while joinable, which would
  // end the program.
  struct Ending {
    base::CancelFunc& cancel;
    std::thread& discard;
    ~Ending() {
      cancel();
      discard.join();
    }
  } ending{cancel_tune, discard};

  base::Time deadline = base::Now() + limit;
  std::optional<TunerStatus> measured;
  for (;;) {
    auto poll = GetJSON(ctx, status_url, ParseTunerStatus);
    // One failed poll ends the measurement, even if an earlier one had found the channel.
    if (!poll) return poll.error();
    for (const auto& t : *poll) {
      // Matched by guide number, as the stream does not say which tuner serves it. The value
      // outlives the poll, so the last report still counts if the channel is missing from a later
      // one.
      if (t.vct_number == channel) measured = t;
    }
    // Stops early once both qualities are above 0; after the deadline it takes what there is.
    // Quality 65 with symbol 0 keeps polling, and at the deadline is returned as it stands, rated
    // "good". The test follows the poll, so even a limit of 0 reads the status once.
    bool complete =
        (measured && measured->symbol > 0 && measured->quality > 0) || base::Now() > deadline;
    if (complete) {
      // Reached only after the deadline, when no poll showed a tuner on this channel.
      if (!measured) return base::Errorf("hdhomerun: channel {} did not tune", channel);
      return Signal{.strength = measured->strength,
                    .quality = measured->quality,
                    .symbol = measured->symbol,
                    .rating = Rating(measured->quality, measured->symbol)};
    }
    // A false return means that ctx ended during the wait, and its error becomes the result.
    if (!ctx.Sleep(kPollEvery)) return *ctx.Err();
  }
}

}  // namespace salverin::media::hdhomerun
