// The live TV service of the server, built after the tunnel hub and the now-playing tracker.
#include "kavrin/services/livetv/livetv.h"

#include "base/path.h"
#include "kavrin/app/startup/assembly.h"
#include "kavrin/data/config/config.h"
#include "kavrin/services/index/service.h"
#include "kavrin/services/live/tracker.h"
#include "kavrin/services/recording/recorder.h"
#include "kavrin/services/trash/trash.h"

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
  // The recorder uses the tuners of live TV, and files what it recorded through indexing.
  recorder_ = std::make_shared<recording::Recorder>(recording::Options{
      .db = db_.pool.get(),
      .settings = settings_.get(),
      .hub = hub_,
      .tuners = [tv = tv_](const base::Context& ctx) { return tv->Tuners(ctx).first; },
      .tuner_count = [tv = tv_](const base::Context& ctx) -> int64_t {
        auto lineup = tv->Lineup(ctx);
        if (!lineup) return 0;
        int64_t n = 0;
        for (const auto& t : lineup->tuners) n += t.tuner_count;
        return n;
      },
      .scan =
          [this](std::string_view library_id, std::string_view path) {
            if (indexer_) indexer_->TriggerPath(library_id, path);
          },
      .discard = [this](const base::Context& ctx, std::string_view kind,
                        std::string_view id) -> base::Status {
        if (!trash_) return std::unexpected(base::Errorf("the trash is not available"));
        // The recorder is no profile: the entry names nobody as the one who deleted it.
        auto done = trash_->Delete(ctx, kind, id, std::nullopt);
        if (!done) return std::unexpected(done.error());
        // Every file must have gone: one left behind keeps the recording where it was.
        if (!done->failed.empty()) {
          const auto& f = done->failed.front();
          return std::unexpected(base::Errorf(
              "{} of {} files could not be moved to the trash: {}: {}", done->failed.size(),
              done->failed.size() + done->deleted.size(), f.path, f.error));
        }
        return base::Ok();
      },
      .media_root = cfg_.api.media_root,
      .watch_dir = base::path::Join({config::WorkDir(cfg_.api.data_dir), "recording-watch"})});
}

}  // namespace kavrin::startup
