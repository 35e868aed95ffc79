#include "salverin/worker/sessions/engine.h"

namespace salverin::worker::sessions {
namespace {

class ManagerEngine final : public Engine, public std::enable_shared_from_this<ManagerEngine> {
 public:
  explicit ManagerEngine(std::unique_ptr<media::engine::Manager> m) : m_(std::move(m)) {}

  void SetLimits(int hardware, int software) override { m_->SetLimits(hardware, software); }
  void SetTuners(const std::vector<std::string>& tuners) override { m_->SetTuners(tuners); }
  base::http::Handler Handler(const std::string& client) override {
    base::http::Handler h = m_->Handler(client);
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
  std::unique_ptr<media::engine::Manager> m_;
};

}  // namespace

std::shared_ptr<Engine> Adapt(std::unique_ptr<media::engine::Manager> m) {
  return std::make_shared<ManagerEngine>(std::move(m));
}

base::Result<std::shared_ptr<Engine>> NewEngine(media::engine::Config cfg) {
  auto m = media::engine::Manager::New(std::move(cfg));
  if (!m) return std::unexpected(m.error());
  return Adapt(std::move(*m));
}

}  // namespace salverin::worker::sessions
