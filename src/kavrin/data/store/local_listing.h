// What the matcher keeps of the files it listed from the files beside the media: which files wait
// for the film database to answer, and the thumbnails found beside episode files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"

namespace kavrin::store {

// Live files of the library matched to a film or series the local-files agent made, except those
// whose note begins with the prefix (already asked), by id after the given one (empty: from the
// start), at most limit.
base::Result<std::vector<MediaFile>> FilesOfLocalTitles(const base::Context& ctx, DB& db,
                                                        std::string_view library_id,
                                                        std::string_view asked,
                                                        std::string_view after_id, int64_t limit);

// Records the image beside the file as its thumbnail unless the file has one already.
base::Status KeepFileThumb(const base::Context& ctx, DB& db, std::string_view file_id,
                           std::string_view path);

}  // namespace kavrin::store
