#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"

namespace kavrin::cli {

// Writes the table of data locations for this computer's data folder (DATA_DIR, else the
// per-user default) to *out. Changes nothing on disk: no folder or file is created.
base::Status PrintPaths(std::string* out, const base::Env& env = base::ProcessEnv());

// StandaloneHealthAddr with the port of the data folder's server settings.
std::string HealthAddr(const base::Env& env = base::ProcessEnv());

}  // namespace kavrin::cli
