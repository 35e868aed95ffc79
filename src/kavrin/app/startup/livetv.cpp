// The live TV service of the server, built after the tunnel hub and the now-playing tracker.
#include "kavrin/services/livetv/livetv.h"

#include "kavrin/app/startup/assembly.h"
#include "kavrin/services/live/tracker.h"

namespace kavrin::startup {
namespace {

// The tracker's view of a worker's load, as live channel placement weighs it. The tracker takes
// its own lock and never calls the live TV service.
class TrackerLoad final : public livetv::LoadView {
 public:
  explicit TrackerLoad(live::Tracker* t) : t_(t) {}
  double PressureOf(std::string_view worker) override { return t_->PressureOf(worker); }
  bool Saturated(std::string_view worker) override { return t_->Saturated(worker); }

 private:
  live::Tracker* t_;
};

}  // namespace

void App::BuildLiveTV() {
  tv_ = std::make_shared<livetv::Service>(
      livetv::Options{.hub = hub_,
                      .store = store::TVChannels(db_.pool.get()),
                      .settings = settings_.get(),
                      .load = std::make_shared<TrackerLoad>(tracker_.get())});
}

}  // namespace kavrin::startup
