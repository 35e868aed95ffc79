/*
 * Declares an empty class for file operations on the shared store base.
 */
#pragma once

#include "kavrin/store/base.h"

namespace kavrin::store {

class FileOps : public virtual StoreBase {};

}  // namespace kavrin::store
