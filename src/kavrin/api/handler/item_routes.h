// The item management routes: a title's management view, metadata edits, refresh and revert,
// matching and rescans, analysis requests, and the per-file markers, saved subtitle files and
// audio labels.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/api/handler/catalogue_routes.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/services/jobs/overview.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::match {
class Service;
}
namespace kavrin::subtitles {
class Service;
}

namespace kavrin::handler {

// A kind that runs on the farm was asked only for files of libraries not linked to it.
using jobs::ErrNotLinked;

// On-demand work asked of the background job service: one request per job kind with the
// targets that kind works on. The service decides where each target runs; a kind that runs on
// the farm asked only for files of libraries not linked to it fails with ErrNotLinked. The job
// service itself serves it (ServiceRequests); tests record the requests instead.
class JobRequests {
 public:
  virtual ~JobRequests() = default;
  virtual base::Status Request(const base::Context& ctx, std::string_view kind,
                               const std::vector<std::string>& targets) = 0;
};

struct ItemDeps {
  // Required; their database must outlive the hub.
  CatalogueRepos repos;
  // The matcher behind refresh, matching and the agent's availability; absent: no agent is
  // available. Must outlive the hub.
  match::Service* matcher = nullptr;
  // The subtitle tracks of the view and the saved subtitle files; absent: no tracks, and no
  // saved-file route. Must outlive the hub.
  subtitles::Service* subtitles = nullptr;
  // The audio detection switches; the defaults when absent. Must outlive the hub.
  kavrin::settings::Service* settings = nullptr;
  // Absent: the analysis route is not served and a deleted marker is not detected again.
  std::shared_ptr<JobRequests> jobs;
  // Wakes matching, probing and the job queue; may be absent.
  std::function<void()> kick;
};

ModuleFactory ItemRoutes(ItemDeps deps);

}  // namespace kavrin::handler
