/*
 * Declares an empty operations group over the shared virtual StoreBase.
 */
#pragma once

#include "kavrin/store/base.h"

namespace kavrin::store {

class TitleOps : public virtual StoreBase {};

}  // namespace kavrin::store
