// The preview clip routes: the preview service answers them whole, failures included.
#include "kavrin/api/handler/handler.h"

namespace kavrin::handler {

void Server::HandlePreview(base::http::ResponseWriter& w, base::http::Request& r) {
  opts_.previews(w, r, r.PathValue("id"), "");
}

void Server::HandleHEVCPreview(base::http::ResponseWriter& w, base::http::Request& r) {
  opts_.previews(w, r, r.PathValue("id"), "hevc");
}

}  // namespace kavrin::handler
