// The clients' side of the file-event journal: the libraries a client follows, their file lists
// and the stream of file events.
#pragma once

#include <chrono>
#include <memory>

#include "base/time.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct FileEventDeps {
  std::shared_ptr<journal::FileEventService> file_events;  // none: the routes are not served
  // How often the stream writes its keep-alive comment.
  base::Duration keepalive = std::chrono::seconds(15);
};

std::unique_ptr<Module> FileEventRoutes(FileEventDeps deps);

}  // namespace salverin::api::handler
