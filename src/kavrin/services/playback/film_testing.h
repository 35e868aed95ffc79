// For tests of playback: the film both the local and the farm playback tests serve.
#pragma once

#include "kavrin/data/media/info.h"
#include "kavrin/data/store/files.h"

namespace kavrin::playback::testing {

// A 20-second 1080p H.264 film in MP4 with stereo AAC, and with an English SubRip track when asked.
inline media::Info Film(bool with_subtitle) {
  media::Info info;
  info.container = "mp4";
  info.duration_s = 20;
  info.size_bytes = 5 << 20;
  media::Stream v{.index = 0,
                  .kind = "video",
                  .codec = "h264",
                  .profile = "High",
                  .level = 40,
                  .width = 1920,
                  .height = 1080,
                  .frame_rate = 24,
                  .pix_fmt = "yuv420p",
                  .bit_depth = 8};
  media::Stream a{.index = 1, .kind = "audio", .codec = "aac", .channels = 2, .is_default = true};
  info.streams = {v, a};
  if (with_subtitle) {
    info.streams.push_back({.index = 2, .kind = "subtitle", .codec = "subrip", .language = "eng"});
  }
  return info;
}

// The film as file "f" of library "lib" at /m/Films/gen-1080.mp4, with a keyframe every 4 s.
inline store::MediaFile FilmFile(bool with_subtitle) {
  store::MediaFile f;
  f.id = "f";
  f.library_id = "lib";
  f.path = "/m/Films/gen-1080.mp4";
  f.kind = "movie";
  f.probe = Film(with_subtitle);
  f.keyframes = {0, 4, 8, 12, 16};
  f.keyframes_source = "ffprobe";
  return f;
}

}  // namespace kavrin::playback::testing
