// The playback marker: one small file through which the processes of a computer that serve
// viewers tell background encoders to hold back.
//
// Writers publish their count of active playbacks every few seconds; readers look only at the
// file's age. A marker younger than 15 s means somebody is watching.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace salverin::media::playback {

// How long a publication keeps the marker fresh.
inline constexpr auto kFresh = std::chrono::seconds(15);

// Replaces the marker atomically with the count and a line feed (permission 0644); a count of 0
// or below removes it. An empty path does nothing.
base::Status Publish(const std::string& path, int64_t count);

// True when the marker exists and was published less than 15 s before now (a modification time
// in the future counts as fresh). False for an empty path.
bool Active(const std::string& path, base::Time now);

}  // namespace salverin::media::playback
