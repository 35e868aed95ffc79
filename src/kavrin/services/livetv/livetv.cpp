/*
 * Lists, plays, scans and measures live TV channels by passing the work to connected workers that
 * announce "livetv". A lineup goes from Tuners through Fetch to the store, which adds the
 * household's settings and the last signal reading to each channel. Playback enters at Serve,
 * which uses farm sessions once UseSalverin has set them and otherwise the worker WorkerFor picks.
 * A survey runs on one background thread and stores ratings that later lineups show. mu_ guards
 * the caches, placements, sessions pointer and survey state, and is not held during a worker
 * exchange, so a slow worker does not block other callers.
 */
#include "kavrin/services/livetv/livetv.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::livetv {
namespace {

namespace http = base::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Covers a whole exchange in Send, reading the body included. Serve does not go through Send, so a
// relayed stream is not cut at 20 seconds.
constexpr base::Duration kExchangeLimit = 20s;
constexpr base::Duration kLineupAge = 120s;
constexpr base::Duration kDetectAge = 300s;
// Counted from the latest request for the channel, as WorkerFor renews the time on each one.
constexpr base::Duration kPlacementAge = 120s;
// Bounds the whole survey, not one channel.
constexpr base::Duration kSurveyLimit = 30min;
// Tries per channel while the worker answers 409, with a wait before each but the first: six
// tries, five waits.
constexpr int kMeasureAttempts = 6;
// 16 << 20 is 16,777,216 bytes. It applies to the JSON replies read by Send, not to relayed media.
constexpr int64_t kMaxReply = 16 << 20;
constexpr std::string_view kSurveyTooLong = "The signal check took too long and stopped.";

// One JSON exchange with a worker: a request with no body; a reply outside 200-299 is a
// WorkerStatus error; with out, the reply is decoded into it.
base::Status Send(const base::Context& parent, const tunnel::Worker& w, std::string_view method,
                  std::string_view path_query, json* out) {
  // The context also bounds the body read below, so cancel is called only once the reply has been
  // dealt with, and on every return path.
  auto [ctx, cancel] = base::WithTimeout(parent, kExchangeLimit);
  auto url = http::ParseURL(std::string(tunnel::kWorkerURL) + std::string(path_query));
  if (!url) {
    cancel();
    return std::unexpected(url.error());
  }
  http::Request req;
  req.method = std::string(method);
  req.url = *url;
  auto resp = w.Client()->Do(ctx, req);
  if (!resp) {
    cancel();
    return std::unexpected(resp.error());
  }
  base::Status st = base::Ok();
  if (resp->status < 200 || resp->status > 299) {
    int status = resp->status;
    // The status travels as a typed payload so that a caller can act on the number without
    // searching the text; Measure uses it to recognise 409.
    st = std::unexpected(
        base::Error::WithPayload(workers::ReplyErrorText(*resp), WorkerStatus{status}));
  } else {
    // The body is read even when out is null, so a reply that breaks off fails the call although
    // nothing would be decoded.
    auto body = resp->ReadBody(kMaxReply);
    if (!body) {
      st = std::unexpected(body.error());
    } else if (out) {
      *out = json::parse(*body, nullptr, false);
      // Parsing with exceptions off marks bad input as discarded instead of throwing. After this
      // error *out holds that discarded value and is not to be used.
      if (out->is_discarded()) {
        st = std::unexpected(base::Errorf("worker {}: the answer is not JSON", w.name));
      }
    }
  }
  cancel();
  return st;
}

// The typed members of a worker's JSON object; a member of the wrong type reads as empty.
std::string Str(const json& j, const char* key) {
  // On a value that is not an object, find gives end(), so these readers need no type check of
  // their own first.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  // is_number also accepts fractions, which lose their decimals: 3.7 reads as 3.
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
bool Bool(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
const json& List(const json& j, const char* key) {
  // The result is a reference either into j or to this shared empty array, so j has to live as
  // long as the caller iterates.
  static const json kEmpty = json::array();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

// Only an answer that is not an object is an error. Missing lists give an empty lineup, and
// entries that are not objects are skipped, so one bad entry does not lose the rest.
base::Result<hdhomerun::Lineup> DecodeLineup(const json& j) {
  if (!j.is_object()) return base::Errorf("tuner lineup: the answer is not an object");
  hdhomerun::Lineup out;
  for (const auto& t : List(j, "tuners")) {
    if (!t.is_object()) continue;
    out.tuners.push_back({.id = Str(t, "id"),
                          .name = Str(t, "name"),
                          .model = Str(t, "model"),
                          .tuner_count = static_cast<int>(Int(t, "tuner_count")),
                          .base_url = Str(t, "base_url")});
  }
  for (const auto& c : List(j, "channels")) {
    if (!c.is_object()) continue;
    hdhomerun::Channel ch;
    ch.number = Str(c, "number");
    ch.name = Str(c, "name");
    ch.hd = Bool(c, "hd");
    ch.video_codec = Str(c, "video_codec");
    ch.audio_codec = Str(c, "audio_codec");
    ch.playable = Bool(c, "playable");
    ch.reason = Str(c, "reason");
    ch.tuner_id = Str(c, "tuner_id");
    out.channels.push_back(std::move(ch));
  }
  return out;
}

// Splits a channel number into major and minor parts for ordering: "5.10" gives {5, 10} and "7"
// gives {7, 0}. A part that is not wholly a number counts as 0, so "5.1.2" gives {5, 0}, since
// "1.2" does not parse to its end.
std::pair<int64_t, int64_t> SplitNumber(std::string_view n) {
  auto part = [](std::string_view s) -> int64_t {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
  };
  auto dot = n.find('.');
  if (dot == std::string_view::npos) return {part(n), 0};
  return {part(n.substr(0, dot)), part(n.substr(dot + 1))};
}

void WriteErr(http::ResponseWriter& w, int status, std::string_view text) {
  std::string body = json{{"error", {{"message", text}}}}.dump();
  body.push_back('\n');
  // Headers have to be set before WriteHeader, which commits them with the status.
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

namespace session = salverin::media::session;

// Copies the answer's headers and body to the player.
void Relay(http::ResponseWriter& w, http::Response& resp, std::string_view channel) {
  // A worker's refusal reaches the browser in the media API's error shape.
  if (resp.status >= 400) return WriteErr(w, resp.status, workers::ReplyErrorText(resp));
  // Just these three headers pass to the player; whatever else the worker sent is dropped.
  for (const char* h : {"Content-Type", "Content-Length", "Cache-Control"}) {
    auto v = resp.header.Get(h);
    if (!v.empty()) w.Headers().Set(h, v);
  }
  w.WriteHeader(resp.status);
  // A fixed 32 KiB buffer passes the body on piece by piece, so memory use does not grow with the
  // length of the stream.
  std::string buf(32 << 10, '\0');
  while (true) {
    auto n = resp.body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      // End of file is the normal finish. By now the status has gone out, so any other read error
      // can only be logged and the answer cut short.
      if (!base::Is(n.error(), http::ErrEOF)) {
        base::log::Debug("live relay interrupted",
                         {{"channel", std::string(channel)}, {"err", n.error().Message()}});
      }
      return;
    }
    if (auto st = w.Write(std::string_view(buf.data(), *n)); !st) {
      base::log::Debug("live relay interrupted",
                       {{"channel", std::string(channel)}, {"err", st.error().Message()}});
      return;
    }
  }
}

// The reader of a farm session: the request's "s", else its "r", when it names one.
std::string LiveReader(const http::Request& r) {
  auto q = r.url.Query();
  for (const char* key : {"s", "r"}) {
    std::string v = q.Get(key);
    // The check matters because the value comes from the request and goes on into the session's
    // Open and its segment path.
    if (session::IsName(v)) return v;
  }
  // Requests without a usable name all share this one reader.
  return "anonymous";
}

// Lets the service use a farmsession client through the Sessions interface. Ensure drops the
// placement the client returns and keeps only success or the error, as the service has no use for
// where a session landed.
class ClientSessions final : public Sessions {
 public:
  explicit ClientSessions(std::shared_ptr<farmsession::Client> c) : c_(std::move(c)) {}
  base::Status Ensure(const base::Context& ctx, const session::Open& open) override {
    auto placed = c_->Ensure(ctx, open);
    if (!placed) return std::unexpected(placed.error());
    return base::Ok();
  }
  base::Result<http::Response> Get(const base::Context& ctx, std::string_view key,
                                   std::string_view path, const http::Header& header) override {
    return c_->Get(ctx, key, path, header);
  }

 private:
  std::shared_ptr<farmsession::Client> c_;
};

// All three settings are needed; a postal code alone does not count as a configured guide.
bool GuideConfigured(const settings::Guide& g) {
  return !g.postal_code.empty() && !g.lineup_id.empty() && !g.headend_id.empty();
}

}  // namespace

std::shared_ptr<Sessions> FarmSessions(std::shared_ptr<farmsession::Client> client) {
  return std::make_shared<ClientSessions>(std::move(client));
}

base::Result<std::string> LiveKey(std::string_view channel) {
  // Channel "5.1" becomes "tv-5.1". The channel comes from the request path, so the result has to
  // pass the session name rule before it is used as a key.
  std::string key = "tv-" + std::string(channel);
  if (!session::IsName(key)) {
    return base::Errorf("channel {} cannot name a live session", base::Quote(channel));
  }
  return key;
}

int SessionStatus(const base::Error& err) {
  // A worker's own status wins over the mapping below. Otherwise a session that is not ready in
  // time gives 504, a lack of room or of a linked worker 503, and anything else 502.
  if (const auto* we = farmsession::WorkerErrorOf(err)) return we->status;
  if (base::Is(err, session::ErrNotReady)) return 504;
  if (base::Is(err, session::ErrBusy) || base::Is(err, session::ErrNotPlaced) ||
      base::Is(err, sessionhub::ErrNoLink)) {
    return 503;
  }
  return 502;
}

// A farm worker's refusal for want of a free tuner.
bool TunersBusy(const base::Error& err) {
  // Both wordings are matched, and only together with status 503, since a worker may answer 503
  // for other reasons.
  const auto* we = farmsession::WorkerErrorOf(err);
  return we != nullptr && we->status == 503 &&
         (we->body.find("every tuner is busy") != std::string::npos ||
          we->body.find("all tuners are busy") != std::string::npos);
}

// What the household reads of a farm worker's refusal; the worker's own reply goes to the log.
std::string RefusalSentence(const farmsession::WorkerError& we) {
  // Tested before the status, so a 503 whose body mentions "ac4:" still gets the sentence about
  // sound rather than the one about a busy computer.
  if (we.body.find("ac4:") != std::string::npos) {
    return "This channel's sound couldn't be converted for playing. Try another channel, or try "
           "this one again later.";
  }
  if (we.status == 409 || we.status == 503) {
    return "The computer that plays live TV is busy. Try again in a moment.";
  }
  return "The computer that plays live TV couldn't start this channel. Try again, or pick another "
         "channel.";
}

// A farm session's failure as the player is told it; a refusal for want of a tuner in the
// words of the server's own workers, another refusal of a worker as a sentence.
void WriteSessionErr(http::ResponseWriter& w, const base::Error& err) {
  // Has to come before the general case: a busy tuner is also a worker error with status 503, and
  // RefusalSentence would describe it as a busy computer.
  if (TunersBusy(err)) return WriteErr(w, 503, "all tuners are busy");
  if (const auto* we = farmsession::WorkerErrorOf(err)) {
    base::log::Warn("live tv: a worker refused the channel",
                    {{"worker", we->worker}, {"err", err.Message()}});
    return WriteErr(w, SessionStatus(err), RefusalSentence(*we));
  }
  // Errors that did not come from a worker are shown with their own message.
  WriteErr(w, SessionStatus(err), err.Message());
}

// Compares as number pairs, so "5.2" comes before "5.10" and "12" after both, where plain text
// order would put "12" first. "5" and "5.0" compare equal.
bool ChannelLess(std::string_view a, std::string_view b) { return SplitNumber(a) < SplitNumber(b); }

// Two tuners a and b give "tuner=a&tuner=b". There is no leading "?" or "&", so callers add their
// own, and an empty list gives an empty string.
std::string TunerQuery(const std::vector<std::string>& tuners) {
  std::string q;
  for (const auto& t : tuners) {
    if (!q.empty()) q += "&";
    q += "tuner=" + http::QueryEscape(t);
  }
  return q;
}

void to_json(json& j, const Channel& c) {
  // This assignment replaces the whole of j, so the base channel has to be written before the
  // members below are added.
  j = static_cast<const hdhomerun::Channel&>(c);
  if (c.signal) {
    j["signal"] = {{"rating", c.signal->rating},
                   {"strength", c.signal->strength},
                   {"quality", c.signal->quality},
                   {"symbol", c.signal->symbol},
                   {"checked_at", base::FormatRFC3339(c.signal->checked_at)}};
  }
  j["enabled"] = c.enabled;
  j["favorite"] = c.favorite;
  if (c.call_sign) j["call_sign"] = *c.call_sign;
  if (c.affiliate) j["affiliate"] = *c.affiliate;
  if (c.logo_url) j["logo_url"] = *c.logo_url;
}

void to_json(json& j, const Lineup& l) {
  // Both lists start as arrays so that an empty lineup is written as [] and not as null or a
  // missing key. Service::Lineup leaves last_channel unset, so that key appears only if the caller
  // fills it in.
  j = json{{"enabled", l.enabled},       {"source", l.source},
           {"tuner_urls", l.tuner_urls}, {"tuners", json::array()},
           {"channels", json::array()},  {"guide_configured", l.guide_configured}};
  for (const auto& t : l.tuners) j["tuners"].push_back(t);
  for (const auto& c : l.channels) j["channels"].push_back(c);
  if (!l.last_channel.empty()) j["last_channel"] = l.last_channel;
  if (!l.error.empty()) j["error"] = l.error;
}

void to_json(json& j, const ScanStatus& s) {
  j = json{{"scanning", s.scanning}, {"progress", s.progress}, {"found", s.found}};
}

void to_json(json& j, const Survey& s) {
  j = json{{"running", s.running}, {"done", s.done}, {"total", s.total}, {"skipped", s.skipped}};
  if (!s.current.empty()) j["current"] = s.current;
  if (!s.error.empty()) j["error"] = s.error;
  // Absent while a survey runs and before the first one has finished.
  if (s.finished_at) j["finished_at"] = base::FormatRFC3339(*s.finished_at);
}

Service::Service(Options opts)
    : opts_(std::move(opts)),
      now_(opts_.now ? opts_.now : base::Now),
      life_(base::Context::Background()) {
  // life_ is the parent of the survey's context, so calling stop_ ends a running survey.
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

Service::~Service() {
  // Cancelling comes first; without it the join could wait for the rest of the survey, up to
  // kSurveyLimit. The thread uses this object, so it has to end before the members go.
  stop_();
  if (survey_thread_.joinable()) survey_thread_.join();
}

std::vector<Service::WorkerPtr> Service::TunerWorkers() const {
  std::vector<WorkerPtr> out;
  if (!opts_.hub) return out;
  for (auto& w : opts_.hub->All()) {
    if (w->Live() && w->Has("livetv")) out.push_back(w);
  }
  // Sorted by name so that callers taking the first worker, such as StartScan and then ScanStatus,
  // reach the same one as long as the set of workers stays the same.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return out;
}

std::vector<Service::WorkerPtr> Service::AwaitTunerWorkers(const base::Context& ctx) const {
  auto out = TunerWorkers();
  // Waiting makes sense only when there is a hub and no tuner worker is connected yet.
  if (!out.empty() || !opts_.hub) return out;
  // Every worker reaches tuners: the first to connect ends the wait.
  http::WillWait();
  auto [wctx, cancel] = base::WithTimeout(ctx, opts_.worker_wait);
  (void)opts_.hub->Wait(wctx);
  // The list is read afresh whatever the wait returned; after a timeout it may still be empty, and
  // callers have to handle that.
  return TunerWorkers();
}

std::pair<std::vector<std::string>, std::string> Service::Tuners(const base::Context& ctx) {
  // Addresses from the settings win outright: detection is neither run nor merged in.
  auto configured = opts_.settings->Current().live_tv.tuners;
  if (!configured.empty()) return {std::move(configured), "settings"};
  return {Detected(ctx), "detected"};
}

std::vector<std::string> Service::Detected(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // checked_ separates "never asked" from "asked and found nothing"; an empty result is reused
    // for kDetectAge too.
    if (checked_ && Now() - checked_at_ < kDetectAge) return detected_;
  }
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (const auto& w : TunerWorkers()) {
    json reply;
    // A worker that fails is passed over, so the others can still contribute.
    if (!Send(ctx, *w, "GET", "/tv/detected", &reply)) continue;
    for (const auto& t : List(reply, "tuners")) {
      // Two workers may report the same tuner; seen keeps one copy.
      if (t.is_string() && seen.insert(t.get<std::string>()).second) {
        found.push_back(t.get<std::string>());
      }
    }
  }
  // A fixed order gives Fetch the same cache key whichever worker reported a tuner first.
  std::sort(found.begin(), found.end());
  std::lock_guard lock(mu_);
  detected_ = found;
  checked_at_ = Now();
  checked_ = true;
  return found;
}

base::Result<hdhomerun::Lineup> Service::Probe(const base::Context& ctx, std::string_view address) {
  auto url = settings::NormalizeTunerURL(address);
  if (!url) return std::unexpected(url.error());
  (void)AwaitTunerWorkers(ctx);
  // Goes through the shared cache, so an address asked for within kLineupAge may be answered
  // without a worker.
  auto lineup = Fetch(ctx, {*url});
  if (!lineup) return std::unexpected(lineup.error());
  return **lineup;
}

base::Result<std::shared_ptr<const hdhomerun::Lineup>> Service::Fetch(
    const base::Context& ctx, const std::vector<std::string>& tuners) {
  if (tuners.empty()) return std::unexpected(ErrNoTuner.ToError());
  std::string key;
  // Tuners a and b make the key "a,b"; the same tuners in another order would be a separate entry.
  for (const auto& t : tuners) key += (key.empty() ? "" : ",") + t;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Noted before the workers are asked, and compared again before the result is cached.
    generation = generation_;
    auto it = lineups_.find(key);
    // A cached lineup without channels is never reused, so channels found since then show up at
    // once.
    if (it != lineups_.end() && Now() - it->second.at < kLineupAge &&
        !it->second.lineup->channels.empty()) {
      return it->second.lineup;
    }
  }
  auto workers = TunerWorkers();
  if (workers.empty()) return std::unexpected(ErrNoTunerWorker.ToError());
  std::optional<base::Error> last;
  std::optional<hdhomerun::Lineup> got;
  // The first worker with a usable lineup ends the search; results of several workers are not
  // merged.
  for (const auto& w : workers) {
    json reply;
    auto st = Send(ctx, *w, "GET", "/tv/lineup?" + TunerQuery(tuners), &reply);
    if (st) {
      auto decoded = DecodeLineup(reply);
      if (decoded) {
        got = std::move(*decoded);
        break;
      }
      st = std::unexpected(decoded.error());
    }
    last = st.error();
  }
  // last is always set here: the worker list was not empty, and each pass that did not break
  // stored its error.
  if (!got) return std::unexpected(*last);
  // Stable, so channels whose numbers compare equal stay in the worker's order.
  std::stable_sort(got->channels.begin(), got->channels.end(),
                   [](const auto& a, const auto& b) { return ChannelLess(a.number, b.number); });
  // The const lineup is shared between the cache and its readers, so nobody can change it, and
  // Invalidate can drop the entry while a reader still holds it.
  auto shared = std::make_shared<const hdhomerun::Lineup>(std::move(*got));
  std::lock_guard lock(mu_);
  // A tuner change or a scan while the tuners were asked: what they answered may be from
  // before it, so it is not kept for the next reader.
  if (generation == generation_) lineups_[key] = CachedLineup{shared, Now()};
  return shared;
}

base::Result<Lineup> Service::Lineup(const base::Context& ctx) {
  auto live = opts_.settings->Current().live_tv;
  auto [tuners, source] = Tuners(ctx);
  livetv::Lineup out;
  out.enabled = live.enabled;
  out.source = source;
  out.tuner_urls = tuners;
  out.guide_configured = GuideConfigured(live.guide);
  if (!live.enabled) return out;
  auto fetched = Fetch(ctx, tuners);
  if (!fetched) {
    // A failed fetch is not an error result: the caller still gets the settings and tuner
    // addresses, with the reason in error and no channels. Failures of the store below do end the
    // call.
    out.error = fetched.error().Message();
    return out;
  }
  const hdhomerun::Lineup& lineup = **fetched;
  out.tuners = lineup.tuners;
  std::vector<store::TVChannelName> names;
  names.reserve(lineup.channels.size());
  for (const auto& c : lineup.channels) names.push_back({c.number, c.name});
  // The store learns the current names before it is listed, so that the rows read back can cover
  // channels first seen in this lineup.
  if (auto st = opts_.store.SyncTVChannels(ctx, names); !st) return std::unexpected(st.error());
  auto stored = opts_.store.ListTVChannels(ctx);
  if (!stored) return std::unexpected(stored.error());
  std::map<std::string, const store::TVChannel*, std::less<>> by_number;
  // These pointers lead into stored, which therefore has to stay alive and unchanged until the
  // loop below is done.
  for (const auto& s : *stored) by_number[s.number] = &s;
  for (const auto& c : lineup.channels) {
    Channel ch;
    static_cast<hdhomerun::Channel&>(ch) = c;
    // The tuner's stream address is blanked before the channel leaves the service.
    ch.stream_url.clear();
    auto it = by_number.find(c.number);
    if (it != by_number.end()) {
      const store::TVChannel& s = *it->second;
      ch.enabled = s.enabled;
      ch.favorite = s.favorite;
      ch.call_sign = s.call_sign;
      ch.affiliate = s.affiliate;
      ch.logo_url = s.logo_url;
      // A reading counts only with both a rating and a time; a missing strength, quality or symbol
      // is filled with 0.
      if (s.signal.rating && s.signal.checked_at) {
        ch.signal = livetv::Signal{.rating = *s.signal.rating,
                                   .strength = s.signal.strength.value_or(0),
                                   .quality = s.signal.quality.value_or(0),
                                   .symbol = s.signal.symbol.value_or(0),
                                   .checked_at = *s.signal.checked_at};
      }
    }
    out.channels.push_back(std::move(ch));
  }
  return out;
}

void Service::Invalidate() {
  std::lock_guard lock(mu_);
  // Makes a Fetch already in progress return its lineup without caching it. Clearing the map alone
  // would let that older answer back in.
  ++generation_;
  lineups_.clear();
  checked_ = false;
  checked_at_ = {};
}

base::Result<Service::WorkerPtr> Service::WorkerFor(std::string_view channel) {
  auto workers = TunerWorkers();
  if (workers.empty()) return std::unexpected(ErrNoTunerWorker.ToError());
  std::lock_guard lock(mu_);
  base::Time now = Now();
  std::map<std::string, int, std::less<>> counts;
  // Drops placements older than kPlacementAge and counts the rest per worker in the same pass, so
  // channels nobody asks for any more do not weigh on the choice.
  for (auto it = placement_.begin(); it != placement_.end();) {
    if (now - it->second.at > kPlacementAge) {
      it = placement_.erase(it);
    } else {
      ++counts[it->second.worker];
      ++it;
    }
  }
  std::string preferred;
  if (auto it = placement_.find(channel); it != placement_.end()) preferred = it->second.worker;
  WorkerPtr best;
  double best_cost = 0;
  for (const auto& w : workers) {
    // A channel stays with its worker while that worker is connected, whatever the load, so its
    // playlist and segments come from the same place.
    if (!preferred.empty() && w->name == preferred) {
      best = w;
      break;
    }
    // With two placed channels and a pressure of 0.5 the cost is (1 + 1) * (1 + 1) = 4, against 1
    // for an idle worker. Saturation raises that 4 to 200, which makes the worker a last resort
    // but still leaves it eligible when the others are no better.
    double cost = 1 + 0.5 * counts[w->name];
    if (opts_.load) {
      cost *= 1 + 2 * opts_.load->PressureOf(w->name);
      if (opts_.load->Saturated(w->name)) cost *= 50;
    }
    // On equal cost the worker earlier in name order is kept. The first pass always sets best, so
    // it is not null after the loop.
    if (!best || cost < best_cost) {
      best = w;
      best_cost = cost;
    }
  }
  // Written on each request, also when the worker is unchanged, which keeps a channel being
  // watched from ageing out.
  placement_[std::string(channel)] = Placement{best->name, now};
  return best;
}

void Service::Forget(std::string_view channel) {
  std::lock_guard lock(mu_);
  if (auto it = placement_.find(channel); it != placement_.end()) placement_.erase(it);
}

void Service::Serve(http::ResponseWriter& w, http::Request& r, std::string_view channel,
                    std::string_view name, std::string_view viewer) {
  if (!opts_.settings->Current().live_tv.enabled) return WriteErr(w, 404, "live TV is turned off");
  std::shared_ptr<Sessions> sessions;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the sessions alive for this request even if UseSalverin replaces
    // them meanwhile.
    sessions = sessions_;
  }
  if (sessions) return ServeSalverin(w, r, *sessions, channel, name);
  auto worker = WorkerFor(channel);
  if (!worker) return WriteErr(w, 503, worker.error().Message());
  std::string path = "/tv/live/" + http::PathEscape(channel) + "/" + http::PathEscape(name);
  // Only the playlist request carries the tuners and the viewer; requests for other names send the
  // path alone.
  if (name == "index.m3u8") {
    auto tuners = Tuners(r.Ctx()).first;
    if (tuners.empty()) return WriteErr(w, 503, ErrNoTuner.ToError().Message());
    path += "?" + TunerQuery(tuners);
    if (!viewer.empty()) path += "&viewer=" + http::QueryEscape(viewer);
  }
  auto url = http::ParseURL(std::string(tunnel::kWorkerURL) + path);
  if (!url) return WriteErr(w, 400, url.error().Message());
  http::Request req;
  req.url = *url;
  auto resp = (*worker)->Client()->Do(r.Ctx(), req);
  if (!resp) {
    // Only a failed exchange drops the placement, so the next request chooses afresh. A reply with
    // an error status goes through Relay and leaves it in place.
    Forget(channel);
    return WriteErr(w, 502, resp.error().Message());
  }
  Relay(w, *resp, channel);
}

base::Status Service::Leave(const base::Context& ctx, std::string_view channel,
                            std::string_view viewer) {
  if (viewer.empty()) return base::Ok();
  std::string placed;
  {
    std::lock_guard lock(mu_);
    // With farm sessions in use nothing is sent on leaving. A missing viewer, an unplaced channel
    // or a worker that has gone also counts as success, as there is nobody to tell.
    if (sessions_) return base::Ok();
    auto it = placement_.find(channel);
    if (it == placement_.end()) return base::Ok();
    placed = it->second.worker;
  }
  for (const auto& w : TunerWorkers()) {
    if (w->name != placed) continue;
    return Send(ctx, *w, "DELETE",
                "/tv/live/" + http::PathEscape(channel) + "/viewers/" + http::PathEscape(viewer),
                nullptr);
  }
  return base::Ok();
}

void Service::UseSalverin(std::shared_ptr<Sessions> sessions) {
  // Applies to requests that start afterwards; a null pointer sends them back to WorkerFor.
  std::lock_guard lock(mu_);
  sessions_ = std::move(sessions);
}

void Service::ServeSalverin(http::ResponseWriter& w, http::Request& r, Sessions& sessions,
                            std::string_view channel, std::string_view name) {
  auto key = LiveKey(channel);
  if (!key) return WriteErr(w, 400, key.error().Message());
  auto tuners = Tuners(r.Ctx()).first;
  if (tuners.empty()) return WriteErr(w, 503, ErrNoTuner.ToError().Message());
  // The same reader goes into the Open and the segment path, so both calls speak for one reader.
  std::string reader = LiveReader(r);
  session::Open open{.kind = std::string(session::kKindLive),
                     .key = *key,
                     .reader = reader,
                     .tuners = std::move(tuners),
                     .live = session::Live{.channel = std::string(channel),
                                           .rungs = {{720, "4M", "5M", "8M"},
                                                     {480, "1800k", "2200k", "3600k"},
                                                     {360, "900k", "1100k", "1800k"}}}};
  // Ensure runs on every request, segments included, so the session is in place before Get asks it
  // for a file.
  if (auto st = sessions.Ensure(r.Ctx(), open); !st) return WriteSessionErr(w, st.error());
  auto resp = sessions.Get(r.Ctx(), *key, session::SegmentPath(*key, "live", name, reader), {});
  if (!resp) return WriteSessionErr(w, resp.error());
  Relay(w, *resp, channel);
}

base::Result<std::pair<Service::WorkerPtr, std::vector<std::string>>> Service::ScanWorker(
    const base::Context& ctx) {
  auto tuners = Tuners(ctx).first;
  if (tuners.empty()) return std::unexpected(ErrNoTuner.ToError());
  auto workers = AwaitTunerWorkers(ctx);
  if (workers.empty()) return std::unexpected(ErrNoTunerWorker.ToError());
  // The first by name, so a scan and the later questions about it go to the same worker while the
  // set is stable.
  return std::pair{workers.front(), std::move(tuners)};
}

base::Status Service::StartScan(const base::Context& ctx) {
  auto sw = ScanWorker(ctx);
  if (!sw) return std::unexpected(sw.error());
  auto st = Send(ctx, *sw->first, "POST", "/tv/scan?" + TunerQuery(sw->second), nullptr);
  if (!st) return st;
  // Done only once the worker has accepted the scan, so a refused one leaves the caches as they
  // were.
  Invalidate();
  return base::Ok();
}

base::Result<ScanStatus> Service::ScanStatus(const base::Context& ctx) {
  auto sw = ScanWorker(ctx);
  if (!sw) return std::unexpected(sw.error());
  json reply;
  auto st = Send(ctx, *sw->first, "GET", "/tv/scan?" + TunerQuery(sw->second), &reply);
  if (!st) return std::unexpected(st.error());
  livetv::ScanStatus out;
  int64_t scanning = 0, progress = 0;
  for (const auto& d : List(reply, "tuners")) {
    if (!d.is_object()) continue;
    if (Bool(d, "scanning")) {
      ++scanning;
      // Progress is averaged over the tuners still scanning, while found adds up all of them.
      // Tuners at 40 and 70 with a third one finished give 110 / 2 = 55.
      progress += Int(d, "progress");
    }
    out.found += Int(d, "found");
  }
  if (scanning > 0) {
    out.scanning = true;
    out.progress = progress / scanning;
  } else {
    // No tuner is scanning, so the caches are dropped and the next lineup can show what the scan
    // found. This branch also avoids dividing by zero.
    Invalidate();
  }
  return out;
}

base::Status Service::StartSurvey(const base::Context& ctx) {
  // Called before mu_ is taken, because Lineup locks it itself further down.
  auto lineup = Lineup(ctx);
  if (!lineup) return std::unexpected(lineup.error());
  if (!lineup->error.empty()) return std::unexpected(base::Error(lineup->error));
  std::lock_guard lock(mu_);
  // Tested and set to running under one lock, so two calls at once cannot both start a survey.
  if (survey_.running) return std::unexpected(ErrSurveyRunning.ToError());
  std::vector<std::string> channels;
  for (const auto& c : lineup->channels) {
    // Channels that cannot be played are left out of the total as well.
    if (c.playable) channels.push_back(c.number);
  }
  survey_ = livetv::Survey{.running = true, .total = static_cast<int64_t>(channels.size())};
  // The previous survey has finished (running was false), so its thread ends at once.
  if (survey_thread_.joinable()) survey_thread_.join();
  // The join above is required: assigning to a std::thread that is still joinable ends the
  // program.
  survey_thread_ =
      std::thread([this, tuners = lineup->tuner_urls, channels = std::move(channels)]() mutable {
        RunSurvey(std::move(tuners), std::move(channels));
      });
  return base::Ok();
}

Survey Service::SurveyStatus() {
  std::lock_guard lock(mu_);
  return survey_;
}

void Service::FinishSurvey(std::string error) {
  std::lock_guard lock(mu_);
  // This is the last lock the survey thread takes. StartSurvey relies on that when it joins the
  // thread while holding mu_: once running reads false, the thread needs no lock to end.
  survey_.running = false;
  survey_.current.clear();
  survey_.error = std::move(error);
  survey_.finished_at = Now();
}

void Service::RunSurvey(std::vector<std::string> tuners, std::vector<std::string> channels) {
  auto [ctx, cancel] = base::WithTimeout(life_, kSurveyLimit);
  for (const auto& number : channels) {
    {
      std::lock_guard lock(mu_);
      survey_.current = number;
    }
    auto signal = Measure(ctx, tuners, number);
    // Checked before the signal is looked at, so a measurement cut off by the deadline or by
    // shutdown ends the survey and is not counted as a skipped channel.
    if (ctx.Done()) {
      cancel();
      // Both causes end ctx; only shutdown also ends life_, which picks the message.
      return FinishSurvey(life_.Done() ? std::string("the server is stopping")
                                       : std::string(kSurveyTooLong));
    }
    {
      std::lock_guard lock(mu_);
      // done includes skipped channels: ten channels with two unreadable ones finish at done 10,
      // skipped 2.
      ++survey_.done;
      if (!signal) ++survey_.skipped;
    }
    if (!signal) {
      base::log::Warn("live tv: signal check",
                      {{"channel", number}, {"err", signal.error().Message()}});
      continue;
    }
    auto st = opts_.store.SetTVSignal(ctx, number, signal->strength, signal->quality,
                                      signal->symbol, signal->rating, Now());
    // A channel that cannot be measured is passed over, but a store that cannot save ends the
    // survey.
    if (!st) {
      cancel();
      return FinishSurvey(st.error().Message());
    }
  }
  cancel();
  FinishSurvey("");
}

base::Result<hdhomerun::Signal> Service::Measure(const base::Context& ctx,
                                                 const std::vector<std::string>& tuners,
                                                 std::string_view channel) {
  std::string query = "channel=" + http::QueryEscape(channel);
  if (!tuners.empty()) query += "&" + TunerQuery(tuners);
  std::optional<base::Error> busy;
  for (int attempt = 0; attempt < kMeasureAttempts; ++attempt) {
    // Sleep gives false when the context ends during the wait, and its error is then returned in
    // place of the busy one.
    if (attempt > 0 && !ctx.Sleep(opts_.busy_wait)) return std::unexpected(*ctx.Err());
    // Listed again on each try, as workers may come and go during the waits.
    auto workers = TunerWorkers();
    if (workers.empty()) return std::unexpected(ErrNoTunerWorker.ToError());
    json reply;
    auto st = Send(ctx, *workers.front(), "GET", "/tv/signal?" + query, &reply);
    if (!st) {
      const auto* ws = base::As<WorkerStatus>(st.error());
      // Only a 409 is tried again; other statuses and failed exchanges return at once.
      if (ws && ws->status == 409) {
        busy = st.error();
        continue;
      }
      return std::unexpected(st.error());
    }
    if (!reply.is_object()) return base::Errorf("signal: the answer is not an object");
    return hdhomerun::Signal{.strength = static_cast<int>(Int(reply, "strength")),
                             .quality = static_cast<int>(Int(reply, "quality")),
                             .symbol = static_cast<int>(Int(reply, "symbol")),
                             .rating = Str(reply, "rating")};
  }
  // busy is always set here, since the loop runs out only when each try ended in a 409.
  return std::unexpected(*busy);
}

}  // namespace kavrin::livetv
