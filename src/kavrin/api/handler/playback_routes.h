// The play routes: play information, the HLS playlists, the relay of segments, subtitles and
// files, and the preview clips.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/playback.h"

namespace kavrin::handler {

class Accounts;

struct PlaybackDeps {
  // The playback service; the play routes exist only with it.
  std::shared_ptr<Playback> playback;
  // Serves a preview clip of the file ("hevc" codec: the HEVC copy); false, with nothing
  // written, when there is none, which the route answers with the API's 404. The preview routes
  // exist only when given.
  std::function<bool(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id,
                     std::string_view codec)>
      previews;
  // Serves a hover or spotlight clip of the file (codec "hevc" or empty, kind "spotlight" or
  // empty), or redirects to the clip mirror; false, with nothing written, when there is none. The
  // clip routes exist only when given.
  std::function<bool(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id,
                     std::string_view codec, std::string_view kind)>
      clip_files;
  // The paired device's stored name, for the play information. Required with playback.
  std::shared_ptr<Accounts> accounts;
  // The phrase naming a device from its stored name and the request's User-Agent. Absent: the
  // device name itself.
  std::function<std::string(std::string_view name, std::string_view user_agent)> device_phrase;
};

ModuleFactory PlaybackRoutes(PlaybackDeps deps);

}  // namespace kavrin::handler
