/*
 * Forwards status and move requests to the attached mover, or returns an error while none is
 * attached; the mutex guards only the pointer, so a long move does not hold it.
 */
#include "salverin/api/server/hosted.h"

namespace salverin::api::server {

base::Result<std::shared_ptr<Mover>> HostedDatabase::Current() const {
  std::lock_guard lock(mu_);
  if (!mover_) return base::Errorf("Salverin has not started");
  return mover_;
}

base::Result<DatabaseStatus> HostedDatabase::Status() const {
  auto m = Current();
  if (!m) return std::unexpected(m.error());
  return (*m)->Status();
}

base::Result<std::vector<kavrin::db::CopiedTable>> HostedDatabase::Move(const base::Context& ctx,
                                                                        const std::string& url) {
  auto m = Current();
  if (!m) return std::unexpected(m.error());
  return (*m)->MoveHosted(ctx, url);
}

void HostedDatabase::Attach(std::shared_ptr<Mover> mover) {
  std::lock_guard lock(mu_);
  // The first mover stays; a later call changes nothing.
  if (!mover_) mover_ = std::move(mover);
}

}  // namespace salverin::api::server
