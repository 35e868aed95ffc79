/*
 * Declares an empty class for library operations on the shared store base.
 */
#pragma once

#include "kavrin/store/base.h"

namespace kavrin::store {

class LibraryOps : public virtual StoreBase {};

}  // namespace kavrin::store
