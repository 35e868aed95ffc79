/*
 * Puts the media manager behind the worker's Engine interface and builds a grant check that
 * follows the worker's certificate. NewEngine makes a manager and hands it to Adapt, which wraps
 * it in a shared adapter that forwards each call. The grant check is a closure of its own, with a
 * cached verifier behind a mutex.
 */
#include "salverin/worker/sessions/engine.h"

#include <mutex>

namespace salverin::worker::sessions {
namespace {

class ManagerEngine final : public Engine, public std::enable_shared_from_this<ManagerEngine> {
 public:
  explicit ManagerEngine(std::unique_ptr<salverin::media::engine::Manager> m) : m_(std::move(m)) {}

  void SetLimits(int hardware, int software) override { m_->SetLimits(hardware, software); }
  void SetTuners(const std::vector<std::string>& tuners) override { m_->SetTuners(tuners); }
  base::http::Handler Handler(const std::string& client) override {
    base::http::Handler h = m_->Handler(client);
    // shared_from_this needs an adapter that a shared_ptr already owns, as Adapt arranges; on any
    // other it throws std::bad_weak_ptr.
    return [self = shared_from_this(), h](base::http::ResponseWriter& w, base::http::Request& r) {
      h(w, r);
    };
  }
  media::session::Report Report() override {
    media::session::Report r;
    m_->Report(r);
    return r;
  }
  int64_t Viewers() override { return m_->Viewers(); }
  void Janitor(const base::Context& ctx) override { m_->Janitor(ctx); }

 private:
  std::unique_ptr<salverin::media::engine::Manager> m_;
};

}  // namespace

salverin::media::engine::GrantCheck HolderGrantCheck(
    std::shared_ptr<const salverin::media::credential::Holder> holder,
    salverin::media::engine::Logger log) {
  if (!holder) return nullptr;
  struct Built {
    std::mutex mu;
    salverin::media::credential::CredentialPtr cred;
    salverin::media::engine::GrantCheck check;
  };
  // Shared, so that copies of the closure use one cache; a mutex held by value would make the
  // closure uncopyable.
  auto built = std::make_shared<Built>();
  return [holder, log = std::move(log), built](const media::session::Grant& g) -> base::Status {
    salverin::media::credential::CredentialPtr cred = holder->Get();
    if (!cred) return base::Error("the worker has no Salverin certificate");
    salverin::media::engine::GrantCheck check;
    {
      std::lock_guard lock(built->mu);
      // The first call with a credential builds the verifier, since built->cred starts null and
      // cred is not null here.
      if (built->cred != cred) {
        built->check = salverin::media::engine::GrantVerifier(&cred->CAPEM(), log);
        built->cred = cred;
      }
      // Copied out so that the check itself runs without the lock.
      check = built->check;
    }
    return check(g);
  };
}

std::shared_ptr<Engine> Adapt(std::unique_ptr<salverin::media::engine::Manager> m) {
  return std::make_shared<ManagerEngine>(std::move(m));
}

base::Result<std::shared_ptr<Engine>> NewEngine(salverin::media::engine::Config cfg) {
  auto m = media::engine::Manager::New(std::move(cfg));
  if (!m) return std::unexpected(m.error());
  return Adapt(std::move(*m));
}

}  // namespace salverin::worker::sessions
