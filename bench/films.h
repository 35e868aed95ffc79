// The films the benchmarks measure on, made the way a household's are by the tests' own film
// maker (media/testfilms): H.264 at 24000/1001 frames a second with AAC stereo at 48 kHz, in
// Matroska. A benchmark starts from Film and changes what its measurement needs (the picture's
// size, the encoder's settings, no sound); the target links salverin_media_testfilms.
#pragma once

#include <string>

#include "base/context.h"
#include "media/testfilms/testfilms.h"

namespace bench {

// A 1080p film of `seconds`: H.264 at 8 Mb/s ("veryfast") with a keyframe every 48 frames and
// none at scene changes, AAC stereo at 48 kHz, in Matroska.
inline salverin::media::testfilms::Film Film(int seconds) {
  salverin::media::testfilms::Film f;
  f.size = "1920x1080";
  f.seconds = seconds;
  f.video_args = {"-preset",     "veryfast", "-b:v",          "8M", "-g", "48",
                  "-keyint_min", "48",       "-sc_threshold", "0"};
  return f;
}

// Writes the film at path: empty when it was made, else what went wrong.
inline std::string MakeFilm(const salverin::media::testfilms::Film& film, const std::string& path) {
  auto made = salverin::media::testfilms::Make(base::Context::Background(), film, path);
  return made ? "" : made.error().Message();
}

}  // namespace bench
