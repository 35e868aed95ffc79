#pragma once

#include "kavrin/store/base.h"

namespace kavrin::store {

class DerivedOps : public virtual StoreBase {};

}  // namespace kavrin::store
