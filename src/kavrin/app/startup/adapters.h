// The small pieces the assembly puts between services: each shows one service to another in the
// shape the other asks for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/framing/crops.h"
#include "kavrin/services/index/service.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/recommend/frames.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::startup {

// The subtitle service as playback sees it: embedded tracks extracted through the workers,
// downloaded and sidecar tracks read from the cache.
class PlaybackSubtitles : public playback::Subtitles {
 public:
  explicit PlaybackSubtitles(subtitles::Service* svc) : svc_(svc) {}
  std::vector<hls::SubtitleTrack> ExternalTracks(const base::Context& ctx,
                                                 std::string_view file_id) override;
  std::string State(const base::Context& ctx, std::string_view file_id, int64_t index) override;
  base::Result<Extraction> Ensure(const base::Context& ctx, int64_t index,
                                  const store::MediaFile& f) override;
  base::Result<std::string> VTT(const base::Context& ctx, std::string_view file_id,
                                int64_t index) override;
  base::Result<std::string> ExternalVTT(const base::Context& ctx, std::string_view id,
                                        const store::MediaFile& f) override;

 private:
  subtitles::Service* svc_;
};

// Probes a file a viewer asked to play on a connected media worker at once, outside the
// background-work gate, and records the result.
class PlaybackProber : public playback::Prober {
 public:
  PlaybackProber(std::shared_ptr<tunnel::Hub> hub, store::Files files)
      : hub_(std::move(hub)), files_(std::move(files)) {}
  base::Result<media::Info> ProbeNow(const base::Context& ctx, const store::MediaFile& f) override;

 private:
  std::shared_ptr<tunnel::Hub> hub_;
  store::Files files_;
};

// Lists a folder of the media share on a connected media worker; with none connected, waits up
// to `wait` for one (the server's own worker connects a moment after the server starts).
base::Result<handler::FolderListing> ListFolder(const base::Context& ctx, tunnel::Hub& hub,
                                                std::string_view path,
                                                base::Duration wait = base::Duration::zero());

// Renders still frames on a connected media worker; "no worker connected" when none is.
recommend::RenderFunc WorkerFrames(std::shared_ptr<tunnel::Hub> hub);

// The stored framing of the artwork as the spotlight reads it: the horizontal focus of each
// analysed picture, read under ctx, and the background analysis of the others.
handler::Framing SpotlightFraming(framing::Crops* crops, base::Context ctx);

// The library folders, which the local media worker may read; none while the libraries cannot
// be read (the next poll pushes anew).
std::vector<std::string> LibraryRoots(const base::Context& ctx, store::Libraries& libraries);

// The farm's workers as the node routes see them: listed with their farm facts, admitted when a
// computer joins and deleted when its node is removed, through the farm's admin client.
class NodeFarm : public handler::FarmWorkers {
 public:
  explicit NodeFarm(std::shared_ptr<farmclient::Client> admin) : admin_(std::move(admin)) {}
  base::Result<std::vector<handler::FarmWorker>> Workers(const base::Context& ctx) override;
  base::Status DeleteWorker(const base::Context& ctx, std::string_view id) override;
  base::Status AdmitWorker(const base::Context& ctx, std::string_view id,
                           std::string_view name) override;

 private:
  std::shared_ptr<farmclient::Client> admin_;
};

// The name the local media worker connects under: this machine's host name.
std::string LocalWorkerName();

// Where the database lives, shown with the settings: the SQLite file, or the PostgreSQL
// server's host and database ("configured" without a host); never the password.
std::string DatabaseLabel(const std::string& address);

}  // namespace kavrin::startup
