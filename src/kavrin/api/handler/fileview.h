// The one JSON description of a media file that title pages and the edition route answer with.
#pragma once

#include <string>
#include <string_view>

#include "kavrin/data/media/info.h"

namespace kavrin::handler {

// The last element of a "/"-separated path; "." for an empty path, "/" for slashes only.
std::string BaseName(std::string_view path);

// "1080p · H.264 · HDR": resolution label (always first, even when empty), the codec's display
// name in capitals, and the HDR kind when there is one.
std::string VideoDetail(const media::Stream& s);

}  // namespace kavrin::handler
