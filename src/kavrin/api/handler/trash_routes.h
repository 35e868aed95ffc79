// Deleting films, series, seasons, episodes and single files into the trash of the media share,
// and the trash itself: its listing (with the files that went missing without it), restoring
// one entry and emptying it.
#pragma once

#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/base.h"

namespace kavrin::trash {
class Service;
}

namespace kavrin::handler {

struct TrashDeps {
  // The trash service; the routes exist only when given. Must outlive the hub.
  trash::Service* trash = nullptr;
  // The catalogue's database, for the listing; must outlive the hub.
  store::DB* db = nullptr;
};

ModuleFactory TrashRoutes(TrashDeps deps);

}  // namespace kavrin::handler
