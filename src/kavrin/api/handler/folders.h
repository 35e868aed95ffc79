// The folder view of a videos library: videos lie where they lie on disk.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/lookups.h"

namespace kavrin::handler {

// p without the slashes at its start and end.
std::string TrimSlashes(std::string_view p);

// The folder relative to the library: "" for the top; a bad request when it is absolute or
// leads out of the library.
base::Result<std::string> CleanFolder(std::string_view folder);

// The view of one folder of the library from every video below it: breadcrumbs, the direct
// subfolders that hold videos, and the videos of the folder itself.
nlohmann::json FolderListingJSON(std::string_view folder, const store::Library& lib,
                                 const std::vector<store::VideoFile>& files);

}  // namespace kavrin::handler
