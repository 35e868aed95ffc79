// The job routes: jobs and the runs they own, and the step limits.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct JobDeps {
  // The job routes need both; without either they are not served.
  std::shared_ptr<store::AggregateJobStore> jobs;
  std::shared_ptr<store::RunStore> job_runs;
  // The limit routes; none: not served.
  std::shared_ptr<limits::LimitService> limits;
  // The clock the jobs' ages are reckoned on.
  std::function<base::Time()> clock = base::Now;
};

std::unique_ptr<Module> JobRoutes(JobDeps deps);

}  // namespace salverin::api::handler
