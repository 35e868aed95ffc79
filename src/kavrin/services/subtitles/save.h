// The cache writer the extraction, the batch and the farm adoption share: every answer goes to a
// temporary file beside its track's cache file and is moved into place only when it is whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::subtitles {

// The most bytes of SRT text kept for one track; more is a failure, never a silent cut.
inline constexpr int64_t kSRTLimit = 32LL << 20;

using WriteFunc = std::function<base::Status(std::string_view)>;
// Runs once the whole answer has been copied.
using Check = std::function<base::Status()>;

// "<file id>:<index>".
std::string TrackKey(std::string_view file_id, int64_t index);

// Counts the bytes written and follows the start of the last SRT cue, also when its timing line
// is split between two writes.
WriteFunc CueWriter(WriteFunc dest, std::string stage, std::string worker, ProgressFunc report);

// Copies r into a temporary file beside dest and moves it into place when the copy is whole, the
// check passes and something was written ("worker returned no subtitle data" otherwise). More
// than limit bytes is a failure. Returns the bytes written.
base::Result<int64_t> Save(const std::string& dest, base::http::Reader& r, int64_t limit,
                           const std::function<WriteFunc(WriteFunc)>& wrap, const Check& check);

}  // namespace kavrin::subtitles
