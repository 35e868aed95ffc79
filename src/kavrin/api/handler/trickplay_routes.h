// The trick-play routes: a file's trick-play and chapter-card sprite sheets, its BIF file and its
// I-frame playlist and track, each answered whole by the preview service, failures included.
#pragma once

#include <functional>
#include <string_view>

#include "base/http/http.h"
#include "kavrin/api/handler/hub.h"

namespace kavrin::handler {

struct TrickplayDeps {
  // Serves the file's sheet of the kind ("trickplay" or "chapters"); the routes exist only when
  // this is given.
  std::function<void(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id,
                     std::string_view kind)>
      sheet;
  // Serves the file's BIF file. Required with sheet.
  std::function<void(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id)>
      bif;
  // Serves "iframes.m3u8" or "iframes.mp4" of the file. Required with sheet.
  std::function<void(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id,
                     std::string_view name)>
      iframes;
};

ModuleFactory TrickplayRoutes(TrickplayDeps deps);

}  // namespace kavrin::handler
