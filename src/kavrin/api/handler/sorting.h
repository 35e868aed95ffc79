// The sort settings every library keeps: the item order of its kind's list page, and the season
// and episode order of its series. Empty settings fall back to the defaults of the kind.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavrin/data/store/libraries.h"

namespace kavrin::sorting {

// The defaults of a library kind; "youtube" has its own, every other kind shares one set.
store::LibrarySort Defaults(std::string_view kind);

// The stored settings with every empty value replaced by the kind's default.
store::LibrarySort Resolve(std::string_view kind, const store::LibrarySort& stored);

// The first setting that holds a value it does not know ("unknown item sort \"size\""); empty
// values pass.
base::Status Validate(const store::LibrarySort& s);

// The resolved settings of the first library of the kind, else the kind's defaults.
store::LibrarySort ForKind(const std::vector<store::Library>& libraries, std::string_view kind);

}  // namespace kavrin::sorting
