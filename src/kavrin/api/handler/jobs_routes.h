// The background-job views: the local job queue with the queue actions of administrators, the
// jobs overview, and the server's long-running progress tasks.
#pragma once

#include <memory>

#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/item_routes.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::jobs {
class Service;
}
namespace kavrin::progress {
class Tracker;
}

namespace kavrin::handler {

struct JobDeps {
  // Required; their database must outlive the hub.
  store::Jobs store;
  store::Titles titles;
  // The job service; absent: the job routes are not served. Must outlive the hub.
  jobs::Service* jobs = nullptr;
  // The progress tracker; absent: /tasks is not served. Must outlive the hub.
  progress::Tracker* tasks = nullptr;
};

ModuleFactory JobRoutes(JobDeps deps);

// The job service's on-demand requests as the item analysis route makes them.
std::shared_ptr<JobRequests> ServiceRequests(jobs::Service* jobs);

}  // namespace kavrin::handler
