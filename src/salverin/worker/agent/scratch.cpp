/*
 * Passes the agent's sweep on to scratch::SweepScratch, which takes env last instead of third, and
 * returns its result unchanged.
 */
#include "salverin/worker/scratch/scratch.h"

#include "salverin/worker/agent/agent.h"

namespace salverin::worker::agent {

int SweepScratch(const logger::Logger& log, const std::string& work_dir, const base::Env& env,
                 base::Duration max_age, base::Time now) {
  return scratch::SweepScratch(log, work_dir, max_age, now, env);
}

}  // namespace salverin::worker::agent
