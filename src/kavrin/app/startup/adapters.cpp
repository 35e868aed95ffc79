/*
 * Passes calls from one service to another and reshapes what comes back into the types the caller
 * declares. The calls that need a media worker first pick one from the hub and give a no-worker
 * error when there is none. Errors of the inner services are handed on, except that an unreadable
 * library list is logged and becomes an empty one. The host name and database label fall back to a
 * plain string instead of failing.
 */
#include "kavrin/app/startup/adapters.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include "base/log.h"
#include "database/db/open.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::startup {

std::vector<hls::SubtitleTrack> PlaybackSubtitles::ExternalTracks(const base::Context& ctx,
                                                                  std::string_view file_id) {
  return svc_->ExternalTracks(ctx, file_id);
}

std::string PlaybackSubtitles::State(const base::Context& ctx, std::string_view file_id,
                                     int64_t index) {
  return svc_->State(ctx, file_id, index);
}

base::Result<playback::Subtitles::Extraction> PlaybackSubtitles::Ensure(const base::Context& ctx,
                                                                        int64_t index,
                                                                        const store::MediaFile& f) {
  auto rec = svc_->Ensure(ctx, index, f);
  if (!rec) return rec.error();
  // An error kept in the extraction's record is not an error of this call: it travels in the
  // result's error field, empty when there is none, so a caller has to look at both.
  return Extraction{.status = rec->status, .error = rec->error.value_or("")};
}

// The service's VTT takes no context, so cancelling the caller's does not reach this read.
base::Result<std::string> PlaybackSubtitles::VTT(const base::Context&, std::string_view file_id,
                                                 int64_t index) {
  return svc_->VTT(file_id, index);
}

base::Result<std::string> PlaybackSubtitles::ExternalVTT(const base::Context& ctx,
                                                         std::string_view id,
                                                         const store::MediaFile& f) {
  return svc_->ExternalVTT(ctx, id, f);
}

base::Result<media::Info> PlaybackProber::ProbeNow(const base::Context& ctx,
                                                   const store::MediaFile& f) {
  auto w = hub_->Pick();
  if (!w) return playback::ErrNoWorker.ToError();
  auto info = workers::Probe(ctx, **w, f.path);
  if (!info) return info.error();
  // A probe that reports no size takes the one already known for the file, so that 0 is neither
  // stored nor returned in its place.
  if (info->size_bytes == 0) info->size_bytes = f.size_bytes;
  // A probe that cannot be stored counts as failed, even though its result is at hand.
  if (auto st = files_.SetProbe(ctx, f.id, *info); !st) return st.error();
  base::log::Info("probed for play", {{"file", f.id}, {"worker", (*w)->name}});
  return info;
}

base::Result<handler::FolderListing> ListFolder(const base::Context& ctx, tunnel::Hub& hub,
                                                std::string_view path, base::Duration wait) {
  auto w = hub.Pick();
  if (!w && wait > base::Duration::zero()) {
    // The time limit covers only the wait for a worker. The listing below runs under the caller's
    // own context, so a long wait does not shorten it.
    auto [waiting, cancel] = base::WithTimeout(ctx, wait);
    w = hub.Wait(waiting);
    cancel();
  }
  if (!w) return handler::ErrNoWorker.ToError();
  auto l = workers::List(ctx, **w, path);
  if (!l) return std::unexpected(l.error());
  return handler::FolderListing{
      .path = std::move(l->path), .dirs = std::move(l->dirs), .files = std::move(l->files)};
}

recommend::RenderFunc WorkerFrames(std::shared_ptr<tunnel::Hub> hub) {
  // The worker is picked at each call, not when the function is made, so one that connects later
  // is used. The function shares ownership of the hub and keeps it alive.
  return [hub = std::move(hub)](const base::Context& ctx,
                                const recommend::FrameRequest& req) -> base::Result<std::string> {
    auto w = hub->Pick();
    if (!w) return handler::ErrNoWorker.ToError();
    return workers::Frame(ctx, **w, req.path, req.hdr, req.width, req.crop, req.t);
  };
}

// Both functions hold crops as a bare pointer, so it must outlive the returned value. The context
// is copied in and serves every later focus read.
handler::Framing SpotlightFraming(framing::Crops* crops, base::Context ctx) {
  return handler::Framing{
      .focus =
          [crops, ctx](const std::vector<std::string>& names) {
            std::map<std::string, double> focus;
            for (auto& [name, frame] : crops->Frames(ctx, names)) focus[name] = frame.focus_x;
            return focus;
          },
      .warm = [crops](const std::vector<std::string>& names) { crops->WarmFrames(names); },
  };
}

std::vector<std::string> LibraryRoots(const base::Context& ctx, store::Libraries& libraries) {
  auto libs = libraries.ListLibraries(ctx);
  if (!libs) {
    base::log::Warn("library folders for the local worker", {{"err", libs.error()}});
    return {};
  }
  std::vector<std::string> roots;
  for (const auto& lib : *libs) roots.push_back(lib.path);
  std::sort(roots.begin(), roots.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it: "/b", "/a", "/b"
  // becomes "/a", "/b".
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

std::string LocalWorkerName() {
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut short.
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

std::string DatabaseLabel(const std::string& address) {
  auto [path, lite] = db::SQLitePath(address);
  if (lite) return path;
  auto u = base::http::ParseURL(address);
  // An address that does not parse or has no host is not echoed, since it could contain the
  // password.
  if (!u || u->host.empty()) return "configured";
  std::string host = u->host;
  // Cuts at the last "@", so a password containing one is dropped whole: "me:p@w@db" leaves "db".
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return host + u->path;
}

base::Result<std::vector<handler::FarmWorker>> NodeFarm::Workers(const base::Context& ctx) {
  auto workers = admin_->Workers(ctx);
  if (!workers) return std::unexpected(workers.error());
  std::vector<handler::FarmWorker> out;
  out.reserve(workers->size());
  for (const auto& w : *workers) {
    handler::FarmWorker f{.id = w.id,
                          .hw_accel = w.hw_accel,
                          .concurrency = static_cast<int>(w.concurrency),
                          .last_seen = w.last_seen_at};
    // The capabilities the worker reports: the members that are not false, null or empty.
    if (w.capabilities.is_object()) {
      // For example, {"a": true, "b": false, "c": []} gives just "a".
      for (auto it = w.capabilities.begin(); it != w.capabilities.end(); ++it) {
        const auto& v = it.value();
        if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_array() && v.empty())) {
          continue;
        }
        f.capabilities.push_back(it.key());
      }
    } else if (w.capabilities.is_array()) {
      // A list names its capabilities directly. Other entries are skipped, because
      // get<std::string> throws on a value that is not a string.
      for (const auto& c : w.capabilities) {
        if (c.is_string()) f.capabilities.push_back(c.get<std::string>());
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

base::Status NodeFarm::DeleteWorker(const base::Context& ctx, std::string_view id) {
  return admin_->DeleteWorker(ctx, id);
}

base::Status NodeFarm::AdmitWorker(const base::Context& ctx, std::string_view id,
                                   std::string_view name) {
  return admin_->AdmitWorker(ctx, id, name);
}

}  // namespace kavrin::startup
