// The HDHomeRun tuners the coordinator gave this worker: which of them a session or request may
// use, the shared lineup cache, and the tuner routes of the session API (lineup, channel scan
// and signal).
#include "media/engine/tuners.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "media/engine/engine.h"
#include "media/engine/reply.h"

namespace salverin::media::engine {

namespace http = base::http;

// ---- the lineup cache ----

base::Result<hdhomerun::Lineup> Lineups::Get(const base::Context& ctx,
                                             const std::vector<std::string>& tuners) {
  // The key joins the tuners in the order given, so "a,b" and "b,a" are separate entries, each
  // with its own age.
  std::string key = fmt::format("{}", fmt::join(tuners, ","));
  {
    // The lock covers just the lookup and is released before the discovery below, so a slow tuner
    // does not hold up callers whose lineup is cached. Two callers that miss at once may both run
    // a discovery; the later one to finish overwrites the entry.
    std::lock_guard lock(mu_);
    auto it = sets_.find(key);
    // A lineup without channels is never a hit, however recent, so the tuners are asked again on
    // the next call.
    if (it != sets_.end() && now_() - it->second.at < kLineupFresh &&
        !it->second.lineup.channels.empty()) {
      return it->second.lineup;
    }
  }
  auto lineup = hdhomerun::Discover(ctx, tuners);
  if (!lineup) return lineup.error();
  std::lock_guard lock(mu_);
  // The age counts from the end of the discovery, not from when it was asked for.
  sets_[key] = Cached{*lineup, now_()};
  return lineup;
}

// Drops every set, because one tuner can be part of several keys.
void Lineups::Forget() {
  std::lock_guard lock(mu_);
  sets_.clear();
}

// ---- which tuners ----

std::vector<std::string> Manager::LiveTuners(const session::Open& open) {
  // Keeps the session's own order and quietly drops a tuner that does not parse or is not among
  // those given, so the result may be empty. RequestTuners refuses the request in the same cases.
  std::vector<std::string> given = Tuners();
  std::vector<std::string> out;
  for (const auto& t : open.tuners) {
    auto url = session::TunerURL(t);
    if (!url) continue;
    if (std::find(given.begin(), given.end(), *url) == given.end()) continue;
    if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(*url);
  }
  return out;
}

base::Result<std::vector<std::string>> Manager::RequestTuners(const http::Values& query) {
  std::vector<std::string> given = Tuners();
  std::vector<std::string> named = query.All("tuner");
  // A request that names no tuner means all those given; having none to fall back on is an error,
  // so a successful result is never empty.
  if (named.empty()) {
    if (given.empty()) {
      return base::WithDetail(session::ErrNotFound, "this worker was given no tuners");
    }
    return given;
  }
  std::vector<std::string> out;
  for (const auto& v : named) {
    auto url = session::TunerURL(v);
    if (!url) {
      return base::WithDetail(ErrInvalid,
                              fmt::format("tuner {}: {}", base::Quote(v), url.error().Message()));
    }
    // The comparison uses the form TunerURL returns, not the text of the query. One unknown tuner
    // refuses the whole request, before any tuner is contacted.
    if (std::find(given.begin(), given.end(), *url) == given.end()) {
      return base::WithDetail(session::ErrNotFound,
                              fmt::format("tuner {} is not one this worker was given", *url));
    }
    // A tuner named twice, as in tuner=A&tuner=A, is kept once, so StartScan and ScanStatus below
    // handle it once.
    if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(*url);
  }
  return out;
}

// ---- the tuner routes ----

namespace {

// Holds the manager by reference, so the manager must outlive the routes.
class TunerRoutes {
 public:
  TunerRoutes(Manager& m, std::string client) : m_(m), client_(std::move(client)) {}

  void Lineup(http::ResponseWriter& w, http::Request& r) {
    auto tuners = m_.RequestTuners(r.url.Query());
    if (!tuners) return Fail(w, tuners.error());
    auto lineup = m_.LineupCache().Get(r.Ctx(), *tuners);
    if (!lineup) return Fail(w, lineup.error());
    AnswerJSON(w, 200, *lineup);
  }

  void StartScan(http::ResponseWriter& w, http::Request& r) {
    auto tuners = m_.RequestTuners(r.url.Query());
    if (!tuners) return Fail(w, tuners.error());
    for (const auto& t : *tuners) {
      if (auto st = hdhomerun::StartScan(r.Ctx(), t); !st) return Fail(w, st.error());
    }
    // Without this, a lineup from before the scan could be served until it is no longer fresh. The
    // 202 says that the scan was started, not that it has ended.
    m_.LineupCache().Forget();
    w.WriteHeader(202);
  }

  void ScanStatus(http::ResponseWriter& w, http::Request& r) {
    auto tuners = m_.RequestTuners(r.url.Query());
    if (!tuners) return Fail(w, tuners.error());
    session::ScanReport report;
    // True if at least one tuner is scanning: with one busy and one idle, the cache below is left
    // alone.
    bool scanning = false;
    for (const auto& t : *tuners) {
      auto s = hdhomerun::Status(r.Ctx(), t);
      if (!s) return Fail(w, s.error());
      scanning = scanning || s->scanning;
      report.tuners.push_back(session::TunerScan{.tuner = t,
                                                 .scanning = s->scanning,
                                                 .possible = s->possible,
                                                 .progress = s->progress,
                                                 .found = s->found,
                                                 .source = s->source});
    }
    // The end of a scan is noticed only when a client asks for the status; the next lineup request
    // then discovers the channels found.
    if (!scanning) m_.LineupCache().Forget();
    AnswerJSON(w, 200, report);
  }

  void Signal(http::ResponseWriter& w, http::Request& r) {
    auto q = r.url.Query();
    auto tuners = m_.RequestTuners(q);
    if (!tuners) return Fail(w, tuners.error());
    std::string channel = q.Get("channel");
    auto lineup = m_.LineupCache().Get(r.Ctx(), *tuners);
    if (!lineup) return Fail(w, lineup.error());
    // The number is compared as text, so "5.1" does not match "5.10"; if several channels share a
    // number, the first in the lineup is measured.
    auto c = std::find_if(lineup->channels.begin(), lineup->channels.end(),
                          [&](const hdhomerun::Channel& c) { return c.number == channel; });
    if (c == lineup->channels.end()) {
      return Fail(
          w, base::WithDetail(session::ErrNotFound, fmt::format("channel {} is not in the lineup",
                                                                base::Quote(channel))));
    }
    // The channel carries just the id of its tuner; the base URL that Measure needs comes from the
    // lineup's tuner list.
    auto t = std::find_if(lineup->tuners.begin(), lineup->tuners.end(),
                          [&](const hdhomerun::Tuner& t) { return t.id == c->tuner_id; });
    if (t == lineup->tuners.end()) {
      return Fail(w, base::WithDetail(session::ErrNotFound,
                                      fmt::format("channel {} has no tuner", channel)));
    }
    auto s = hdhomerun::Measure(r.Ctx(), t->base_url, c->stream_url, channel, kMeasureFor);
    if (!s) {
      // Busy tuners are answered here with a 409 and a fixed text; other errors go through Fail.
      if (base::Is(s.error(), hdhomerun::ErrTunersBusy)) {
        return AnswerJSON(w, 409, {{"error", "every tuner is busy"}});
      }
      return Fail(w, s.error());
    }
    AnswerJSON(w, 200, *s);
  }

 private:
  void Fail(http::ResponseWriter& w, const base::Error& err) { AnswerError(m_, client_, w, err); }

  Manager& m_;
  std::string client_;
};

}  // namespace

void AddTunerRoutes(Manager& m, const std::string& client, http::Router& router) {
  // Each handler holds a copy of this shared pointer, which keeps the routes alive after this
  // function returns.
  auto routes = std::make_shared<TunerRoutes>(m, client);
  auto bind = [routes](void (TunerRoutes::*fn)(http::ResponseWriter&, http::Request&)) {
    return [routes, fn](http::ResponseWriter& w, http::Request& r) { ((*routes).*fn)(w, r); };
  };
  router.Get("/tuners/v1/lineup", bind(&TunerRoutes::Lineup));
  router.Post("/tuners/v1/scan", bind(&TunerRoutes::StartScan));
  router.Get("/tuners/v1/scan", bind(&TunerRoutes::ScanStatus));
  router.Get("/tuners/v1/signal", bind(&TunerRoutes::Signal));
}

}  // namespace salverin::media::engine
