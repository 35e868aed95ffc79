/*
 * Adds an empty operations group on the shared virtual StoreBase.
 */
#pragma once

#include "kavrin/store/base.h"

namespace kavrin::store {

class ProgressOps : public virtual StoreBase {};

}  // namespace kavrin::store
