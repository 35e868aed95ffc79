// The media API's trick-play routes, handed to the preview service with the file id.
#include "kavrin/api/handler/trickplay_routes.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Binds five GET paths under a file id to the three callbacks in TrickplayDeps. Each handler
// passes the path's id on and lets the callback write the answer, so none of them has a result to
// check. The two sheets share one callback and the two I-frame files another, told apart by the
// fixed last argument, so "chapters" and "iframes.mp4" must match what the service expects.
class TrickplayModule final : public Module {
 public:
  explicit TrickplayModule(TrickplayDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = TrickplayModule;
    routes.Add<M>(this, {
                            {"GET", "/files/{id}/trickplay.jpg", {}, &M::HandleTrickplaySheet},
                            {"GET", "/files/{id}/trickplay.bif", {}, &M::HandleBIF},
                            {"GET", "/files/{id}/chapters.jpg", {}, &M::HandleChapterSheet},
                            {"GET", "/files/{id}/iframes.m3u8", {}, &M::HandleIFramePlaylist},
                            {"GET", "/files/{id}/iframes.mp4", {}, &M::HandleIFrameTrack},
                        });
  }

 private:
  void HandleTrickplaySheet(ResponseWriter& w, Request& r) {
    deps_.sheet(w, r, r.PathValue("id"), "trickplay");
  }
  void HandleChapterSheet(ResponseWriter& w, Request& r) {
    deps_.sheet(w, r, r.PathValue("id"), "chapters");
  }
  void HandleBIF(ResponseWriter& w, Request& r) { deps_.bif(w, r, r.PathValue("id")); }
  void HandleIFramePlaylist(ResponseWriter& w, Request& r) {
    deps_.iframes(w, r, r.PathValue("id"), "iframes.m3u8");
  }
  void HandleIFrameTrack(ResponseWriter& w, Request& r) {
    deps_.iframes(w, r, r.PathValue("id"), "iframes.mp4");
  }

  TrickplayDeps deps_;
};

}  // namespace

ModuleFactory TrickplayRoutes(TrickplayDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    // Copies deps instead of moving it: the captured value is const inside this lambda, and the
    // factory keeps its own for a further call.
    return std::make_unique<TrickplayModule>(deps);
  };
}

}  // namespace kavrin::handler
