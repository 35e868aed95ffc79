// The failures the media API's collaborators report and the API maps to its replies.
#pragma once

#include "base/error.h"

namespace kavrin::contract {

// A file whose media description is missing, or has no picture stream where one is needed.
inline const base::Sentinel ErrNotProbed{"file has not been probed yet"};
// No media worker is connected to answer for the media share.
inline const base::Sentinel ErrNoWorker{"no worker connected"};

}  // namespace kavrin::contract
