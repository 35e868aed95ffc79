// The media API's play routes: play information, master and media playlists, and the relay of
// segments, subtitles and files.
#include "kavrin/handler/playback.h"

#include "base/net/net.h"
#include "kavrin/handler/handler.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Headers go in before WriteHeader sends them. The no-cache value makes a client check again
// before it reuses a stored playlist.
void WritePlaylist(ResponseWriter& w, const std::string& text) {
  w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(text);
}

}  // namespace

// Gathers who is asking into a PlayViewer and lets the playback service build the answer. Nothing
// is written until the result is known, so WriteError can still choose its own status. The body
// arrives as finished JSON text and goes out unchanged.
void Server::HandlePlayInfo(ResponseWriter& w, Request& r) {
  auto q = r.url.Query();
  PlayViewer v{.user_id = UserID(r),
               .remote_addr = RemoteAddr(r),
               .user_agent = r.header.Get("User-Agent"),
               .device = DeviceFrom(r),
               .caps = q.Get("caps"),
               .device_id = DeviceFrom(r)};
  // Without a profile on the request, user_name keeps its default.
  if (auto p = ProfileFrom(r)) v.user_name = p->name;
  auto body = opts_.playback->PlayInfo(r.Ctx(), r.PathValue("id"), q.Get("source"), v);
  if (!body) return opts_.playback->WriteError(w, body.error());
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

// The whole query is passed on, so the service reads its own parameters.
void Server::HandleMasterPlaylist(ResponseWriter& w, Request& r) {
  auto text = opts_.playback->MasterPlaylist(r.Ctx(), r.PathValue("id"), r.url.Query());
  if (!text) return opts_.playback->WriteError(w, text.error());
  WritePlaylist(w, *text);
}

void Server::HandleMediaPlaylist(ResponseWriter& w, Request& r) {
  auto text = opts_.playback->MediaPlaylist(r.Ctx(), r.PathValue("id"), r.PathValue("variant"),
                                            r.url.Query());
  if (!text) return opts_.playback->WriteError(w, text.error());
  WritePlaylist(w, *text);
}

// The service gets the writer and writes the answer itself, so no result comes back here to turn
// into an error.
void Server::HandleSegment(ResponseWriter& w, Request& r) {
  opts_.playback->ServeSegment(w, r, r.PathValue("id"), r.PathValue("variant"),
                               r.PathValue("name"));
}

void Server::HandleSubtitle(ResponseWriter& w, Request& r) {
  opts_.playback->ServeSubtitle(w, r, r.PathValue("id"), r.PathValue("track"));
}

// The route also has a {name} part, which isn't read here; id alone names the file.
void Server::HandleStream(ResponseWriter& w, Request& r) {
  opts_.playback->ServeFile(w, r, r.PathValue("id"));
}

}  // namespace kavrin::handler
