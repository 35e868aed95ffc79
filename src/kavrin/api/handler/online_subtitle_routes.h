// The online subtitle routes: the providers and their accounts, a file's search at the
// providers, downloading a result and removing a downloaded subtitle.
#pragma once

#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/files.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::subtitles {
class Service;
}

namespace kavrin::handler {

struct OnlineSubtitleDeps {
  // Required; its database must outlive the hub.
  store::Files files;
  // Required; must outlive the hub.
  subtitles::Service* subtitles = nullptr;
  // The subtitle languages searched before the request's own; none when absent.
  kavrin::settings::Service* settings = nullptr;
};

ModuleFactory OnlineSubtitleRoutes(OnlineSubtitleDeps deps);

}  // namespace kavrin::handler
