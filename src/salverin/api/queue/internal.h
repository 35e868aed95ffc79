// Helpers shared by the queue's own files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "salverin/api/queue/queue.h"

namespace salverin::api::queue {

// The name a step goes by in cascade texts: its node id, else its external id.
std::string NameOf(const store::Task& t);

// The stop handling of a step that failed, was cancelled or rejected: its not-yet-started
// dependents along after (and bare) edges are cancelled with the reason, and the steps that only
// wait for it, or for one of them, are released. Gives the steps cancelled, in order.
base::Result<std::vector<store::Task>> StopDependents(const base::Context& ctx, store::QueueTx& tx,
                                                      const store::Task& s,
                                                      std::string_view reason);

// The source's step with that external id, locked; ErrStepNotFound when there is none.
base::Result<store::Task> FindStep(const base::Context& ctx, store::QueueTx& tx,
                                   std::string_view source, std::string_view external_id);

// Whether an outside client's step keeps to the libraries it follows: src_path and the paths
// inside the params of a catalogue operation below a library's folder, dst_path below the output
// root of that library (of any followed library when there is no src_path). ErrInvalidStep
// otherwise; with no library followed, every path is refused.
base::Status CheckClientPaths(const Step& s, const catalogue::Operation* op,
                              const std::vector<FollowedLibrary>& libs);

}  // namespace salverin::api::queue
