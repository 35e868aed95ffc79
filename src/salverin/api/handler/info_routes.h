// The information routes: health, configuration, the rule editor's capabilities, the operation
// catalogue and the Now summary.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/time.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct InfoDeps {
  std::string media_root;
  // The catalogue route; none: not served.
  std::shared_ptr<CatalogueService> catalogue;
  // The Now route; none: not served.
  std::shared_ptr<NowService> now;
  std::function<base::Time()> clock = base::Now;
};

std::unique_ptr<Module> InfoRoutes(InfoDeps deps);

// The rule editor's fixed capability document.
const nlohmann::ordered_json& WorkflowCapabilities();

}  // namespace salverin::api::handler
