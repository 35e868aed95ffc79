// The farm playback engine: a rendition's segments come from a streaming session on a farm
// worker, opened at the coordinator and reached over the worker's session link.

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/data/hls/playlist.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace http = base::http;
namespace session = salverin::media::session;

namespace {

constexpr size_t kMaxReader = 128;
// How many sessions that fell back to the server's own workers are remembered.
constexpr size_t kLocalSessionsKept = 4096;

// Whether the farm has no worker for a session now: none linked, none placed, all busy, or the
// coordinator names none (no session endpoint yet, no capable worker).
bool NoFarmWorker(const base::Error& err) {
  if (farmsession::WorkerErrorOf(err) != nullptr) return false;
  if (farmsession::Moveable(err)) return true;
  const farmclient::StatusError* s = farmclient::StatusOf(err);
  return s != nullptr && (s->code == 503 || s->code == 409);
}

bool ReaderChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string ReaderOf(const http::Request& r) {
  std::string s = r.url.Query().Get("s");
  bool ok = !s.empty() && s.size() <= kMaxReader && s.front() != '.';
  for (char c : s) ok = ok && ReaderChar(c);
  return ok ? s : "anonymous";
}

void WriteSessionError(http::ResponseWriter& w, http::Request& r, const base::Error& err) {
  if (r.Ctx().Done()) {
    w.WriteHeader(499);
    return;
  }
  int status = 502;
  if (const auto* we = farmsession::WorkerErrorOf(err)) {
    status = we->status;
  } else if (base::Is(err, session::ErrBusy) || base::Is(err, sessionhub::ErrNoLink) ||
             base::Is(err, session::ErrNotPlaced)) {
    status = 503;
  } else if (base::Is(err, session::ErrNotReady)) {
    status = 504;
  }
  http::WriteError(w, err.Message(), status);
}

void Service::SetFarm(std::shared_ptr<FarmSessions> sessions, ToSalverinFunc to_salverin) {
  farm_ = std::move(sessions);
  to_salverin_ = std::move(to_salverin);
}

base::Result<session::Open> Service::SalverinOpen(const base::Context& ctx,
                                                  const hls::SessionSpec& spec,
                                                  std::string_view rendition,
                                                  std::string_view reader, int64_t index) {
  std::string farm_path = spec.path;
  if (to_salverin_) {
    auto mapped = to_salverin_(ctx, spec.path);
    if (!mapped) return mapped.error();
    farm_path = std::move(*mapped);
  }
  // The track takes the session description's members it knows; the spatial source and the
  // encodings' Dolby Vision flag have no place in it.
  session::Track track;
  try {
    nlohmann::ordered_json ordered = spec;
    track = nlohmann::json::parse(ordered.dump()).get<session::Track>();
  } catch (const std::exception& e) {
    return base::Errorf("farm track of {}: {}", spec.id, e.what());
  }
  track.id = std::string(rendition);
  track.path = std::move(farm_path);
  // Files whose first packet comes a little after 0 (Matroska files ffmpeg made, for one) have
  // their first cut there; the farm's first segment starts at 0 and takes in those first
  // milliseconds.
  if (!track.boundaries.empty() && track.boundaries[0] > 0) track.boundaries[0] = 0;

  session::Open open;
  open.kind = "vod";
  open.key = spec.id;
  open.reader = std::string(reader);
  if (index > 0 && index < static_cast<int64_t>(spec.boundaries.size())) {
    open.start_s = spec.boundaries[static_cast<size_t>(index)];
  }
  if (spec.video && !spec.video->encode.copy) {
    open.prefer = {"decode:" + spec.video->codec};
    if (spec.video->encode.codec == "hevc" && spec.video->encode.ten_bit) open.needs = {"hevc10"};
  }
  open.vod = session::VOD{.tracks = {std::move(track)}};
  return open;
}

bool Service::PlaysLocally(std::string_view session_id) {
  std::lock_guard lock(local_mu_);
  return local_sessions_.contains(session_id);
}

bool Service::ServeSalverinSegment(http::ResponseWriter& w, http::Request& r,
                                   const store::MediaFile& f, const hls::SessionSpec& spec,
                                   std::string_view rendition, std::string_view name) {
  const base::Context& ctx = r.Ctx();
  std::string reader = ReaderOf(r);
  int64_t index = hls::ParseSegmentName(name).value_or(0);
  auto open = SalverinOpen(ctx, spec, rendition, reader, index);
  if (!open) {
    WriteError(w, open.error());
    return true;
  }
  if (auto placed = farm_->Ensure(ctx, *open); !placed) {
    if (NoFarmWorker(placed.error())) {
      base::log::Info("no farm worker can take the session; the server's own workers play it",
                      {{"session", spec.id}, {"err", placed.error()}});
      std::lock_guard lock(local_mu_);
      // A bounded memory of fallen-back sessions; forgetting one only lets it try the farm again.
      if (local_sessions_.size() >= kLocalSessionsKept) local_sessions_.clear();
      local_sessions_.insert(spec.id);
      return false;
    }
    WriteSessionError(w, r, placed.error());
    return true;
  }
  auto start = std::chrono::steady_clock::now();
  // The name is the player's: escaped, it can only name a segment, never add a query.
  std::string path = session::SegmentPath(open->key, rendition, EscapeSegment(name), reader);
  auto resp = farm_->Get(ctx, open->key, path, {});
  if (!resp) {
    const auto* we = farmsession::WorkerErrorOf(resp.error());
    if (we != nullptr && we->status == 404) FileMissing(f);
    WriteSessionError(w, r, resp.error());
    return true;
  }
  auto ttfb = std::chrono::steady_clock::now() - start;
  int64_t n = Relay(w, *resp);
  if (resp->status >= 300) return true;
  std::optional<std::string> worker = farm_->Placement(open->key);
  if (!worker) return true;
  Observe(*worker, ttfb);
  if (opts_.live) {
    opts_.live->AddTransfer(r.url.Query().Get("s"),
                            Transfer{.variant = std::string(rendition),
                                     .user_agent = r.header.Get("User-Agent"),
                                     .worker = *worker,
                                     .bytes = n,
                                     .ttfb = ttfb,
                                     .total = std::chrono::steady_clock::now() - start});
  }
  return true;
}

void Service::CloseReader(const base::Context& ctx, std::string_view reader) {
  if (!farm_ || reader.empty()) return;
  if (auto st = farm_->CloseReader(ctx, reader); !st) {
    base::log::Warn("could not close a viewer's Salverin sessions",
                    {{"reader", reader}, {"err", st.error()}});
  }
}

}  // namespace kavrin::playback
