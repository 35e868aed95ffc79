// The database routes: where the coordinator's database lives, a check of a PostgreSQL database
// and the move into it.
#pragma once

#include <memory>

#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct DatabaseDeps {
  std::shared_ptr<DatabaseMover> database;  // none: the routes are not served
};

std::unique_ptr<Module> DatabaseRoutes(DatabaseDeps deps);

}  // namespace salverin::api::handler
