// The links between the server's libraries and the farm's: the link report, repairing links,
// linking one library, and the folder in which the farm writes the files it generates for a
// library.
#pragma once

#include <memory>

#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/library_routes.h"

namespace kavrin::linker {
class Linker;
}

namespace kavrin::handler {

struct LibraryLinkDeps {
  // The library routes' collaborators: the libraries (the routes exist only with them) and what
  // a library's view shows.
  LibraryDeps library;
  // The linker; absent: the report shows no farm and linking is refused. Must outlive the hub.
  std::shared_ptr<linker::Linker> links;
  base::NowFunc now;  // the system clock when absent
};

ModuleFactory LibraryLinkRoutes(LibraryLinkDeps deps);

}  // namespace kavrin::handler
