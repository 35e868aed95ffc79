// The media API's play routes: play information, master and media playlists, and the relay of
// segments, subtitles and files.
#include "kavrin/api/handler/playback.h"

#include "base/net/net.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

void WritePlaylist(ResponseWriter& w, const std::string& text) {
  w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(text);
}

}  // namespace

std::string Server::DevicePhrase(const Request& r) {
  std::string id = DeviceFrom(r);
  if (id.empty()) return "";
  std::string name;
  if (auto d = opts_.accounts->GetDevice(r.Ctx(), id); d && *d) name = (*d)->name;
  std::string agent = r.header.Get("User-Agent");
  if (opts_.device_phrase) return opts_.device_phrase(name, agent);
  return name;
}

void Server::HandlePlayInfo(ResponseWriter& w, Request& r) {
  auto q = r.url.Query();
  PlayViewer v{.user_id = UserID(r),
               .remote_addr = RemoteAddr(r),
               .user_agent = r.header.Get("User-Agent"),
               .device = DevicePhrase(r),
               .caps = q.Get("caps"),
               .device_id = DeviceFrom(r)};
  if (auto p = ProfileFrom(r)) v.user_name = p->name;
  auto body = opts_.playback->PlayInfo(r.Ctx(), r.PathValue("id"), q.Get("source"), v);
  if (!body) return WriteError(w, body.error());
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

void Server::HandleMasterPlaylist(ResponseWriter& w, Request& r) {
  auto text = opts_.playback->MasterPlaylist(r.Ctx(), r.PathValue("id"), r.url.Query());
  if (!text) return WriteError(w, text.error());
  WritePlaylist(w, *text);
}

void Server::HandleMediaPlaylist(ResponseWriter& w, Request& r) {
  auto text = opts_.playback->MediaPlaylist(r.Ctx(), r.PathValue("id"), r.PathValue("variant"),
                                            r.url.Query());
  if (!text) return WriteError(w, text.error());
  WritePlaylist(w, *text);
}

void Server::HandleSegment(ResponseWriter& w, Request& r) {
  opts_.playback->ServeSegment(w, r, r.PathValue("id"), r.PathValue("variant"),
                               r.PathValue("name"));
}

void Server::HandleSubtitle(ResponseWriter& w, Request& r) {
  opts_.playback->ServeSubtitle(w, r, r.PathValue("id"), r.PathValue("track"));
}

void Server::HandleStream(ResponseWriter& w, Request& r) {
  opts_.playback->ServeFile(w, r, r.PathValue("id"));
}

}  // namespace kavrin::handler
