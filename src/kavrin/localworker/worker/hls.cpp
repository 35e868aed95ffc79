// The two HLS session routes.
#include "base/log.h"
#include "kavrin/data/hls/playlist.h"
#include "kavrin/localworker/worker/server.h"

namespace kavrin::worker {

namespace http = base::http;

namespace {

constexpr auto kSegmentWait = std::chrono::seconds(90);

int SegmentStatus(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return 504;
  if (base::Is(err, ErrBusy)) return 503;
  if (base::Is(err, ErrRestarted)) return 409;
  if (base::Is(err, ErrUnknownSession)) return 404;
  return 502;
}

}  // namespace

void Server::HandlePutSession(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body, 16 << 20);
  if (!body) return WriteError(w, 400, body.error());
  auto spec = hls::DecodeSessionSpec(*body);
  if (!spec) return WriteError(w, 400, spec.error());
  spec->id = r.PathValue("id");
  auto path = Resolve(spec->path);
  if (!path) return WriteError(w, 400, path.error());
  // ffmpeg reads the file where its links lead: the same check as every route that opens one.
  // A link out of the media root is refused as a bad path, a file outside the library folders
  // as missing, and a missing file with the system's own words (the server rescans its folder).
  auto real = Confine(*path);
  if (!real) {
    if (base::Is(real.error(), ErrPathEscapes) && !base::Is(real.error(), ErrOutsideLibraries)) {
      return WriteError(w, 400, ErrPathEscapes.ToError());
    }
    return WriteError(w, 404, real.error());
  }
  spec->path = *real;
  if (spec->boundaries.empty()) return WriteError(w, 400, "boundaries are required");
  sessions_->Ensure(*spec);
  w.WriteHeader(204);
}

void Server::HandleSegment(http::ResponseWriter& w, http::Request& r) {
  auto session = sessions_->Get(r.PathValue("id"));
  if (!session) return WriteError(w, 404, ErrUnknownSession.ToError());
  const bool warm = r.url.Query().Get("warm") == "1";
  if (!warm) {
    session->Watched();
    sessions_->Playing(*session);
  }
  auto [ctx, cancel] = base::WithTimeout(r.Ctx(), kSegmentWait);
  std::string name = r.PathValue("name");
  base::Result<std::string> file = base::Error("unknown segment");
  if (name == "init.mp4") {
    auto next = sessions_->PlayingAt(*session);
    file = session->Init(ctx, next.index, next.lately);
  } else {
    auto index = hls::ParseSegmentName(name);
    if (!index || *index < 0 || *index >= static_cast<int64_t>(session->Spec().boundaries.size())) {
      cancel();
      return WriteError(w, 404, "unknown segment");
    }
    sessions_->Asked(*session, *index, warm);
    file = session->Segment(ctx, *index);
  }
  cancel();
  if (!file) return WriteError(w, SegmentStatus(file.error()), file.error());
  w.Headers().Set("Content-Type", "video/mp4");
  w.Headers().Set("Cache-Control", "private, max-age=3600");
  http::ServeFile(w, r, *file);
}

}  // namespace kavrin::worker
