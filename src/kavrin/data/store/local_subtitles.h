// Subtitle files found beside the media files (provider "local"): which files of a library have
// them, and replacing a file's set with what the latest walk found.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/media_records.h"  // ExternalSubtitle

namespace kavrin::store {

// The largest subtitle file the server reads; a larger one is no subtitle it offers.
inline constexpr int64_t kMaxSubtitleBytes = int64_t{32} << 20;

// The file keys of the library's files that have subtitles of the provider.
base::Result<std::set<std::string>> FilesWithSubtitlesFrom(const base::Context& ctx, DB& db,
                                                           std::string_view library_id,
                                                           std::string_view provider);

// Makes the file's subtitles of the provider exactly subs (matched by ref), all or nothing; rows
// that already hold what subs says are not written. written, when given, gets the number of rows
// inserted, changed or removed. ErrNotFound when no file has the key.
base::Status SyncLocalSubtitles(const base::Context& ctx, DB& db, std::string_view file_key,
                                std::string_view provider,
                                const std::vector<ExternalSubtitle>& subs,
                                int64_t* written = nullptr);

// The file's subtitles of the provider, by ref.
base::Result<std::vector<ExternalSubtitle>> SubtitlesFrom(const base::Context& ctx, DB& db,
                                                          std::string_view file_id,
                                                          std::string_view provider);

}  // namespace kavrin::store
