// Derived-media state and the settings row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/store/base.h"

namespace kavrin::store {

class DerivedOps : public virtual StoreBase {
 public:
  // The stored settings document exactly as the row holds it; nullopt when there is no row.
  base::Result<std::optional<std::string>> LoadSettings(const base::Context& ctx);
  // Writes the settings document to the single row, replacing what it held.
  base::Status SaveSettings(const base::Context& ctx, std::string_view data);
};

}  // namespace kavrin::store
