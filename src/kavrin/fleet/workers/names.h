// File names between the worker and the server travel in the text form of base/names.h.
#pragma once

#include "base/names.h"

namespace kavrin::workers {

using base::DisplayName;
using base::EscapeName;
using base::UnescapeName;

}  // namespace kavrin::workers
