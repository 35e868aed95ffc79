// The media API's play routes: play information, master and media playlists, the relay of
// segments, subtitles and files, and the preview clips, which the preview service sends; a clip
// that is not there is answered with the API's JSON 404.
#include "kavrin/api/handler/playback.h"

#include <charconv>
#include <cmath>

#include "kavrin/api/handler/accounts.h"
#include "kavrin/api/handler/playback_routes.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Sends a finished playlist as a 200. The headers are set before WriteHeader, because they go out
// with the status. "no-cache" lets a player keep the text but makes it ask again before reusing
// it.
void WritePlaylist(ResponseWriter& w, const std::string& text) {
  w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(text);
}

// Each handler reads the path and query, hands the work to one of the dependencies and turns a
// refusal into an error reply. Which routes exist depends on which dependencies were given, so
// handlers call theirs without checking for null.
class PlaybackModule final : public Module {
 public:
  PlaybackModule(Gate& gate, PlaybackDeps deps) : gate_(gate), deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = PlaybackModule;
    using G = Gate;
    // An empty std::function throws when called, and HandlePreview and HandleHEVCPreview call
    // previews unchecked. This test is what keeps them from being reached without it; the two
    // tests below do the same for clip_files and playback.
    if (deps_.previews) {
      routes.Add<M>(this, {
                              {"GET", "/previews/{id}.mp4", {}, &M::HandlePreview},
                              {"GET", "/previews/{id}.hevc.mp4", {}, &M::HandleHEVCPreview},
                          });
    }
    if (deps_.clip_files) {
      routes.Add<M>(this, {
                              {"GET", "/clips/{id}.mp4", {}, &M::HandleClip},
                              {"GET", "/clips/{id}.hevc.mp4", {}, &M::HandleHEVCClip},
                              {"GET", "/clips/{id}.spot.mp4", {}, &M::HandleSpotlight},
                              {"GET", "/clips/{id}.spot.hevc.mp4", {}, &M::HandleHEVCSpotlight},
                          });
    }
    if (deps_.playback) {
      // The play information handler is the one here that reads the profile, and its route is the
      // one that names WithProfile. It is also the sole caller of DevicePhrase, so accounts is
      // needed just when this block runs.
      routes.Add<M>(this,
                    {
                        {"GET", "/files/{id}/playback", {&G::WithProfile}, &M::HandlePlayInfo},
                        {"GET", "/hls/{id}/master.m3u8", {}, &M::HandleMasterPlaylist},
                        {"GET", "/hls/{id}/{variant}/index.m3u8", {}, &M::HandleMediaPlaylist},
                        {"GET", "/hls/{id}/{variant}/{name}", {}, &M::HandleSegment},
                        {"GET", "/files/{id}/subtitles/{track}", {}, &M::HandleSubtitle},
                        {"GET", "/stream/{id}/{name}", {}, &M::HandleStream},
                    });
    }
  }

 private:
  // The phrase naming the paired device of the request; empty when nothing is known.
  std::string DevicePhrase(const Request& r);
  void HandlePlayInfo(ResponseWriter& w, Request& r);
  void HandleMasterPlaylist(ResponseWriter& w, Request& r);
  void HandleMediaPlaylist(ResponseWriter& w, Request& r);
  void HandleSegment(ResponseWriter& w, Request& r);
  void HandleSubtitle(ResponseWriter& w, Request& r);
  void HandleStream(ResponseWriter& w, Request& r);
  void HandlePreview(ResponseWriter& w, Request& r);
  void HandleHEVCPreview(ResponseWriter& w, Request& r);
  void HandleClip(ResponseWriter& w, Request& r) { ServeClip(w, r, "", ""); }
  void HandleHEVCClip(ResponseWriter& w, Request& r) { ServeClip(w, r, "hevc", ""); }
  void HandleSpotlight(ResponseWriter& w, Request& r) { ServeClip(w, r, "", "spotlight"); }
  void HandleHEVCSpotlight(ResponseWriter& w, Request& r) { ServeClip(w, r, "hevc", "spotlight"); }
  // The four clip handlers differ only in the two words they pass: HandleHEVCSpotlight gives
  // "hevc" and "spotlight", HandleClip two empty strings. The 404 can still be sent after a false
  // because the callback has written nothing by then.
  void ServeClip(ResponseWriter& w, Request& r, std::string_view codec, std::string_view kind) {
    if (!deps_.clip_files(w, r, r.PathValue("id"), codec, kind)) {
      WriteCode(w, 404, "not_found", "This clip has not been made.");
    }
  }

  Gate& gate_;
  PlaybackDeps deps_;
};

}  // namespace

// The lambda keeps its own dependencies and copies them into each module it makes, so it can be
// called more than once. The module holds the gate by reference, so the gate must outlive it.
ModuleFactory PlaybackRoutes(PlaybackDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<PlaybackModule>(gate, deps);
  };
}

std::string PlaybackModule::DevicePhrase(const Request& r) {
  std::string id = Gate::DeviceFrom(r);
  if (id.empty()) return "";
  std::string name;
  // The lookup can fail or find no device. Both leave the name empty rather than failing the
  // request, and the phrase is then made from the User-Agent alone.
  if (auto d = deps_.accounts->GetDevice(r.Ctx(), id); d && *d) name = (*d)->name;
  std::string agent = r.header.Get("User-Agent");
  if (deps_.device_phrase) return deps_.device_phrase(name, agent);
  return name;
}

void PlaybackModule::HandlePlayInfo(ResponseWriter& w, Request& r) {
  auto q = r.url.Query();
  PlayViewer v{.user_id = gate_.UserID(r),
               .remote_addr = gate_.RemoteAddr(r),
               .user_agent = r.header.Get("User-Agent"),
               .device = DevicePhrase(r),
               .caps = q.Get("caps"),
               .device_id = Gate::DeviceFrom(r),
               .episode_id = q.Get("episode")};
  // Without a profile on the request, user_name keeps its default.
  if (auto p = Gate::ProfileFrom(r)) v.user_name = p->name;
  // Has tells an absent start_s from an empty one: without the parameter v.start_s keeps its
  // default, while "start_s=" is refused with a 400.
  if (q.Has("start_s")) {
    std::string text = q.Get("start_s");
    double at = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12abc". It also accepts "inf" and "nan", and a NaN would pass the "at < 0" test, hence
    // isfinite. "90.5" gives 90.5 and "-5" is refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(at) || at < 0) {
      return WriteError(w, base::WithDetail(ErrBadRequest, "start_s must be a number of seconds"));
    }
    v.start_s = at;
  }
  // PlayInfo returns the finished JSON text, which is sent as it stands.
  auto body = deps_.playback->PlayInfo(r.Ctx(), r.PathValue("id"), q.Get("source"), v);
  if (!body) return WriteError(w, body.error());
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

void PlaybackModule::HandleMasterPlaylist(ResponseWriter& w, Request& r) {
  // The whole text is made before any header is set, so a failure can still be answered with its
  // own status. The full query is passed on for the service to read.
  auto text = deps_.playback->MasterPlaylist(r.Ctx(), r.PathValue("id"), r.url.Query());
  if (!text) return WriteError(w, text.error());
  WritePlaylist(w, *text);
}

void PlaybackModule::HandleMediaPlaylist(ResponseWriter& w, Request& r) {
  auto text = deps_.playback->MediaPlaylist(r.Ctx(), r.PathValue("id"), r.PathValue("variant"),
                                            r.url.Query());
  if (!text) return WriteError(w, text.error());
  WritePlaylist(w, *text);
}

void PlaybackModule::HandleSegment(ResponseWriter& w, Request& r) {
  // The service gets the writer and makes the reply itself, so nothing may be written here before
  // or after the call. Subtitles and files work the same way.
  deps_.playback->ServeSegment(w, r, r.PathValue("id"), r.PathValue("variant"),
                               r.PathValue("name"));
}

void PlaybackModule::HandleSubtitle(ResponseWriter& w, Request& r) {
  deps_.playback->ServeSubtitle(w, r, r.PathValue("id"), r.PathValue("track"));
}

void PlaybackModule::HandleStream(ResponseWriter& w, Request& r) {
  // The {name} part of the route is not read: /stream/7/a.mkv and /stream/7/b.mkv both serve file
  // 7.
  deps_.playback->ServeFile(w, r, r.PathValue("id"));
}

void PlaybackModule::HandlePreview(ResponseWriter& w, Request& r) {
  // The empty codec asks for the plain copy; HandleHEVCPreview differs only in passing "hevc".
  if (!deps_.previews(w, r, r.PathValue("id"), "")) {
    WriteCode(w, 404, "not_found", "This preview clip has not been made.");
  }
}

void PlaybackModule::HandleHEVCPreview(ResponseWriter& w, Request& r) {
  if (!deps_.previews(w, r, r.PathValue("id"), "hevc")) {
    WriteCode(w, 404, "not_found", "This preview clip has not been made.");
  }
}

}  // namespace kavrin::handler
