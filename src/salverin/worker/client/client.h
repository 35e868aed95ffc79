// The farm worker's client of the coordinator: every call is a JSON POST under "/salverin/v1".
// Calls about one claimed step go to "/tasks/<id>/<call>" with the header X-Worker-ID; the ids
// are escaped as one path segment each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "media/catalogue/store.h"
#include "media/credential/credential.h"
#include "media/credential/transport.h"

namespace salverin::worker::client {

// The records that carry JSON values as the coordinator sent them (records.h).
struct Job;
struct Claim;

struct FreeSlots {
  int software = 0;
  int hardware = 0;
  int light = 0;
  // The free room for probes, which take no light slot: a probe waits on the file and on the
  // coordinator's claim and report for most of its time, so a worker keeps more of them in
  // flight than it has light slots. Below 0 the worker keeps none (probes take light slots),
  // and the claim request leaves the member out.
  int probe = -1;
};

struct LogLine {
  std::string level;
  std::string source;
  std::string message;
};
void to_json(nlohmann::json& j, const LogLine& v);

// The coordinator's answer to a call it refused: status, upper-case code and message.
struct APIError {
  int status = 0;
  std::string code;
  std::string message;
};
const APIError* AsAPIError(const base::Error& err);
// Whether err is the coordinator saying the step is no longer this worker's.
bool OwnershipLost(const base::Error& err);

inline constexpr std::string_view kOwnershipLost = "JOB_OWNERSHIP_LOST";
// The coordinator has no call for several completions at once.
inline const base::Sentinel ErrNoCompleteMany{"the coordinator completes one step per call"};

struct Options {
  std::shared_ptr<const base::net::TLSConfig> tls;
  // Signs every request with the held credential (none: unsigned).
  std::shared_ptr<const ::salverin::media::credential::Holder> credential;
  // The clock and the pause between completion attempts (tests replace them).
  base::NowFunc now;
  std::function<bool(const base::Context&, base::Duration)> sleep;
};

class Client {
 public:
  Client(std::string base, std::string worker_id, std::string hostname, Options opts = {});

  const std::string& WorkerID() const { return worker_id_; }

  base::Duration complete_wait = std::chrono::seconds(240);
  base::Duration complete_every = std::chrono::seconds(5);

  base::Result<Claim> ClaimJobs(const base::Context& ctx, const std::optional<FreeSlots>& free);
  base::Status Heartbeat(const base::Context& ctx, const std::string& id);
  base::Status ReportProgress(const base::Context& ctx, const std::string& id,
                              const nlohmann::json& progress);
  base::Status AppendLogs(const base::Context& ctx, const std::string& id,
                          const std::vector<LogLine>& lines);
  base::Status ReportScanEntries(const base::Context& ctx, const std::string& id,
                                 const nlohmann::json& entries);
  base::Result<std::vector<std::string>> ReportSweepEntries(const base::Context& ctx,
                                                            const std::string& id,
                                                            const nlohmann::json& entries);
  // Repeated every complete_every while the coordinator is unreachable or asks for it again
  // later (too many calls with this certificate at once), as long as the next try
  // falls within complete_wait of the first. The step's last log lines go with it, stored
  // together with the completion.
  base::Status Complete(const base::Context& ctx, const std::string& id, bool success,
                        const std::string& error, const nlohmann::json& result, bool hw_fallback,
                        const std::vector<LogLine>& logs = {});
  // Several completions in one call, one status each in their order (a step no longer this
  // worker's answers as Complete's does). The call's own failure fails it whole; then nothing
  // was completed, or it is unknown what was: the caller completes them one by one. An older
  // coordinator that has no such call answers ErrNoCompleteMany.
  struct Completion {
    std::string id;
    bool success = false;
    std::string error;
    nlohmann::json result;
    bool hw_fallback = false;
    std::vector<LogLine> logs;
  };
  base::Result<std::vector<base::Status>> CompleteMany(const base::Context& ctx,
                                                       const std::vector<Completion>& items);
  base::Status Release(const base::Context& ctx, const std::string& id);
  base::Status ReleaseForSoftware(const base::Context& ctx, const std::string& id);

  // One POST of body (none when null) to path under /salverin/v1; the reply is decoded into
  // *reply when given.
  base::Status Post(const base::Context& ctx, const std::string& path,
                    const std::optional<nlohmann::json>& body, nlohmann::json* reply, bool owned);

 private:
  std::string TaskPath(const std::string& id, std::string_view call) const;

  std::string base_;
  std::string worker_id_;
  std::string hostname_;
  // Until a claim is answered: the coordinator may take back what an earlier run held.
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<::salverin::media::credential::RoundTripper> transport_;
  base::NowFunc now_;
  std::function<bool(const base::Context&, base::Duration)> sleep_;
};

// Whether a failure means the coordinator could not be reached (a transport failure or a
// gateway status 502, 503, 504).
bool Unreachable(const base::Error& err);

}  // namespace salverin::worker::client
