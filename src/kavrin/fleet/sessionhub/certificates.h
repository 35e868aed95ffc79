// The farm's word on which worker certificates still count, for the session hub. A certificate
// that verifies to the farm's authority may still have been revoked, or belong to a worker the
// farm removed: such a worker may not link, and its links close once the farm revokes it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::sessionhub {

class Hub;

// Every certificate the farm issued.
using ListCertificates = std::function<base::Result<std::vector<farmclient::CertificateRecord>>(
    const base::Context& ctx)>;

class FarmCertificates {
 public:
  struct Options {
    // The farm's list is asked for again after this.
    base::Duration refresh = std::chrono::seconds(60);
    // A certificate the list does not hold asks for the list again at most this often.
    base::Duration retry = std::chrono::seconds(5);
    // While the farm cannot answer, a list this old still decides.
    base::Duration stale = std::chrono::minutes(10);
  };
  explicit FarmCertificates(ListCertificates list) : FarmCertificates(std::move(list), Options{}) {}
  FarmCertificates(ListCertificates list, Options opts);

  // Ok when the farm records a live worker certificate with this serial for this worker name;
  // otherwise why not. When the farm refuses this server its certificate list (no admin access),
  // every certificate passes and that is logged once.
  base::Status Check(const base::Context& ctx, std::string_view serial, std::string_view name);
  // Asks the farm again and returns the workers that linked with a certificate it no longer
  // honours (each once).
  std::vector<std::string> Revoked(const base::Context& ctx);
  // Every refresh interval until ctx ends: closes the links of the workers Revoked names.
  void Run(const base::Context& ctx, Hub& hub);

 private:
  void Fetch(const base::Context& ctx, base::Time now);  // with mu_ held
  base::Status Decide(std::string_view serial, std::string_view name, base::Time now) const;
  bool Known(std::string_view serial) const;

  ListCertificates list_;
  Options opts_;
  std::mutex mu_;  // one decision or fetch at a time
  std::optional<std::map<std::string, farmclient::CertificateRecord, std::less<>>> certs_;
  base::Time fetched_at_{};
  base::Time tried_at_{};
  std::optional<base::Error> last_err_;
  bool unchecked_ = false;                                    // the farm refuses the list
  std::map<std::string, std::string, std::less<>> accepted_;  // serial → worker name
};

}  // namespace kavrin::sessionhub
