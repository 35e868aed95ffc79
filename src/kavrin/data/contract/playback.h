// What the media API needs of the playback service: play information, the HLS playlists and the
// byte relay of segments, subtitles and files. The service writes its own failure replies.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/data/contract/errors.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::contract {

// Who asks for play information.
struct PlayViewer {
  std::string user_id;
  std::string remote_addr;
  std::string user_agent;
  std::string device;  // the phrase naming the device; empty when nothing is known
  std::string caps;    // the "caps" query value; empty: no player description
  std::string user_name;
  std::string device_id;  // the paired device that asks; empty without one
  // Where the player starts, in seconds (the "start_s" query value); absent: where the profile
  // left off.
  std::optional<double> start_s;
  // The episode played, for a file that holds several (the "episode" query value); empty: the
  // file's own.
  std::string episode_id;
};

class Playback {
 public:
  virtual ~Playback() = default;
  // The reply of the play-information route as JSON text.
  virtual base::Result<std::string> PlayInfo(const base::Context& ctx, std::string_view file_id,
                                             std::string_view source, const PlayViewer& v) = 0;
  virtual base::Result<std::string> MasterPlaylist(const base::Context& ctx,
                                                   std::string_view file_id,
                                                   const base::http::Values& query) = 0;
  virtual base::Result<std::string> MediaPlaylist(const base::Context& ctx,
                                                  std::string_view file_id,
                                                  std::string_view variant,
                                                  const base::http::Values& query) = 0;
  virtual void ServeSegment(base::http::ResponseWriter& w, base::http::Request& r,
                            std::string_view file_id, std::string_view variant,
                            std::string_view name) = 0;
  virtual void ServeSubtitle(base::http::ResponseWriter& w, base::http::Request& r,
                             std::string_view file_id, std::string_view track) = 0;
  virtual void ServeFile(base::http::ResponseWriter& w, base::http::Request& r,
                         std::string_view file_id) = 0;
  // The plain-text failure reply with the status the error maps to.
  virtual void WriteError(base::http::ResponseWriter& w, const base::Error& err) = 0;
  // The episode a profile should watch next when it opens a series, as the series page writes
  // it with "show_source"; null when no episode can be played. Episodes in play order, files
  // largest first.
  virtual nlohmann::ordered_json NextUp(const std::vector<store::Episode>& episodes,
                                        const std::vector<store::MediaFile>& files,
                                        const std::map<std::string, store::WatchProgress>& progress,
                                        std::string_view edition,
                                        const std::vector<store::EditionOption>& options,
                                        std::string_view show_source) = 0;
};

}  // namespace kavrin::contract
