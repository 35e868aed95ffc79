// Where a recording's file goes inside a shows library: a show folder (the folder of the show's
// newest episode file when the library already holds the show, else one named after the title
// and year), a season folder, and a file name that carries the season and episode, or the air
// date when there are none. Recordings are always MPEG-TS files (".ts").
#pragma once

#include <date/tz.h>

#include <string>
#include <string_view>

#include "kavrin/data/store/recordings.h"

namespace kavrin::recording {

// A title as a name in a path: characters that file systems refuse become spaces, control
// characters go, runs of white space become one space, leading and trailing dots and spaces go,
// at most 120 characters stay; "Recording" when nothing is left.
std::string CleanName(std::string_view title);

// The title key the store compares with episodes' parsed titles: lower case, only a to z and 0
// to 9 kept.
std::string MatchKey(std::string_view title);

// The recording's file path. episode is the path of the show's newest episode file in the
// library (empty when there is none); zone names the time zone of the air date in the name.
std::string RecordingPath(std::string_view library_path, std::string_view episode,
                          const date::time_zone* zone, const store::Recording& r);

}  // namespace kavrin::recording
