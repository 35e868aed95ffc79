// Metrics of a process: a process-wide registry of gauges read at collection time and of
// request-duration histograms, written in the Prometheus text format or as one OTLP/JSON metrics
// request. The server, the media worker and the farm's coordinator share it (telemetry.h sets up
// where the figures go).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"

namespace base::telemetry {

using Labels = std::map<std::string, std::string>;

struct Point {
  Labels labels;
  double value = 0;
};

// Durations in seconds, counted into fixed buckets per label set.
class Histogram {
 public:
  Histogram(std::string name, std::string description, std::string unit,
            std::vector<double> bounds);
  void Record(double value, const Labels& labels);

  struct Series {
    Labels labels;
    std::vector<uint64_t> buckets;  // Bounds().size() + 1 counts, the last one above every bound
    uint64_t count = 0;
    double sum = 0;
  };
  std::vector<Series> Snapshot() const;
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  const std::string& Unit() const { return unit_; }
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::string name_, description_, unit_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<Labels, Series> series_;  // guarded by mu_
};

class Registry;

// Gauges registered together, removed from their registry when this is destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  ~Registration();

 private:
  friend class Registry;
  // Removes the gauges from their registry and forgets them.
  void Release();
  Registry* registry_ = nullptr;
  std::vector<std::string> names_;
};

class Registry {
 public:
  Registry();
  // The process's registry.
  static Registry& Default();

  // A gauge read through read whenever metrics are collected, until the registration is
  // destroyed; an integer gauge sends its points as whole numbers. Fails when the name is taken.
  base::Status ObserveGauge(Registration& into, std::string name, std::string description,
                            std::function<std::vector<Point>()> read, bool integer = false);
  void Remove(const std::string& name);
  // The duration of HTTP requests ("http.server.request.duration", seconds) by method, status
  // and route.
  Histogram& RequestDuration() { return *requests_; }

  // Everything in the Prometheus text format (names with "_" for ".").
  std::string Prometheus() const;
  // Everything as one OTLP/JSON metrics request from the resource, under the scope.
  std::string OTLP(const Labels& resource, const std::string& scope, base::Time start,
                   base::Time now) const;

 private:
  struct Gauge {
    std::string name, description;
    std::function<std::vector<Point>()> read;
    bool integer = false;
  };
  mutable std::mutex mu_;
  std::vector<Gauge> gauges_;  // guarded by mu_
  std::unique_ptr<Histogram> requests_;
};

// The coordinator's gauges: "salverin.runs", "salverin.workers" and "salverin.db.connections",
// each by "state", read through the callbacks.
using Counts = std::function<std::map<std::string, int64_t>()>;
base::Result<Registration> Observe(Counts runs, Counts workers, Counts connections,
                                   Registry& registry = Registry::Default());

// The process's own figures ("process.memory.usage", "process.cpu.time" by "cpu.mode",
// "process.threads"), while the registration lives.
Registration ObserveProcess(Registry& registry = Registry::Default());

// How long a count fetched for the gauges is answered again without a new query.
inline constexpr base::Duration kCountCacheTTL = std::chrono::seconds(5);

// A count function behind a cache: within the time to live of the last successful fetch the
// cached map is answered without a query; a failed fetch answers the older map (or none), keeps
// its time, and is logged, so that the next collection queries again. Concurrent collections
// wait for one query.
class CachedCounts {
 public:
  using Fetch = std::function<base::Result<std::map<std::string, int64_t>>()>;
  explicit CachedCounts(Fetch fetch, base::Duration ttl = kCountCacheTTL,
                        base::NowFunc now = base::Now)
      : fetch_(std::move(fetch)), ttl_(ttl), now_(std::move(now)) {}
  std::map<std::string, int64_t> operator()();

 private:
  const Fetch fetch_;
  const base::Duration ttl_;
  const base::NowFunc now_;
  std::mutex mu_;
  std::optional<base::Time> fetched_;    // guarded by mu_
  std::map<std::string, int64_t> last_;  // guarded by mu_
};
// The cache as a count function for Observe.
Counts Cached(CachedCounts::Fetch fetch, base::Duration ttl = kCountCacheTTL,
              base::NowFunc now = base::Now);

// Outermost middleware: records each request's duration, method, status and route.
base::http::Middleware HTTPMetrics(Registry& registry = Registry::Default());
// Middleware of one route: labels its requests with the route's pattern.
base::http::Middleware Route(std::string pattern);

}  // namespace base::telemetry
