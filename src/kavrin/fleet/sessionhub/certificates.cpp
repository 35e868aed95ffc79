#include "kavrin/fleet/sessionhub/certificates.h"

#include "base/log.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"

namespace kavrin::sessionhub {

FarmCertificates::FarmCertificates(ListCertificates list, Options opts)
    : list_(std::move(list)), opts_(opts) {}

void FarmCertificates::Fetch(const base::Context& ctx, base::Time now) {
  tried_at_ = now;
  auto got = list_ ? list_(ctx)
                   : base::Result<std::vector<farmclient::CertificateRecord>>(
                         base::Error("no certificate list"));
  if (!got) {
    if (farmclient::HasStatus(got.error(), 401) || farmclient::HasStatus(got.error(), 403)) {
      if (!unchecked_) {
        base::log::Warn(
            "session links are not checked against revoked certificates: the farm does not "
            "give this server its certificate list",
            {{"err", got.error()}});
      }
      unchecked_ = true;
      return;
    }
    last_err_ = got.error();
    return;
  }
  unchecked_ = false;
  last_err_.reset();
  certs_.emplace();
  for (auto& c : *got) {
    std::string serial = c.serial;
    (*certs_)[std::move(serial)] = std::move(c);
  }
  fetched_at_ = now;
}

bool FarmCertificates::Known(std::string_view serial) const {
  return certs_ && certs_->find(serial) != certs_->end();
}

base::Status FarmCertificates::Decide(std::string_view serial, std::string_view name,
                                      base::Time now) const {
  if (unchecked_) return base::Ok();
  if (!certs_ || now - fetched_at_ > opts_.stale) {
    std::string why = last_err_ ? last_err_->Message() : "no answer yet";
    return base::Errorf("the farm cannot be asked about the worker's certificate: {}", why);
  }
  auto it = certs_->find(serial);
  if (it == certs_->end()) return base::Error("the farm has no record of this certificate");
  const auto& c = it->second;
  if (c.role != "worker" || c.name != name) {
    return base::Errorf("the farm recorded this certificate for the {} {}", c.role,
                        base::Quote(c.name));
  }
  if (c.revoked_at && *c.revoked_at <= now) {
    return base::Error("the farm revoked this certificate");
  }
  if (c.expires_at <= now) return base::Error("this certificate has expired");
  return base::Ok();
}

base::Status FarmCertificates::Check(const base::Context& ctx, std::string_view serial,
                                     std::string_view name) {
  std::lock_guard lock(mu_);
  base::Time now = base::Clock::now();
  if ((!certs_ && !unchecked_) || now - fetched_at_ >= opts_.refresh) Fetch(ctx, now);
  // A certificate issued since the last list (a worker that just joined or renewed).
  if (!unchecked_ && !Known(serial) && now - tried_at_ >= opts_.retry) Fetch(ctx, now);
  auto st = Decide(serial, name, now);
  if (st) accepted_[std::string(serial)] = std::string(name);
  return st;
}

std::vector<std::string> FarmCertificates::Revoked(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  base::Time now = base::Clock::now();
  Fetch(ctx, now);
  std::vector<std::string> out;
  // Only a fresh list closes links: a farm that cannot answer closes none.
  if (unchecked_ || !certs_ || fetched_at_ != now) return out;
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    if (Decide(it->first, it->second, now)) {
      ++it;
      continue;
    }
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    it = accepted_.erase(it);
  }
  return out;
}

void FarmCertificates::Run(const base::Context& ctx, Hub& hub) {
  while (ctx.Sleep(opts_.refresh)) {
    for (const auto& name : Revoked(ctx)) {
      base::log::Warn("session links closed: the farm no longer honours the worker's certificate",
                      {{"worker", name}});
      hub.CloseWorker(name);
    }
  }
}

}  // namespace kavrin::sessionhub
