// Share limits of libraries, the output recorder of the queue, and updates of outdated workers.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::workers {

std::string EnsureShare(const base::Context& ctx, const ShareRepos& st, std::string_view media_root,
                        const store::Library& lib) {
  // The check comes first because step_limits is dereferenced below.
  if (!st.step_limits) return "";
  const std::string root = JoinRoot(media_root, lib.path);
  auto name = st.step_limits->EnsureShare(ctx, root);
  if (!name) {
    // The failure ends here as an empty name, so a caller cannot tell it from a missing
    // repository.
    base::log::Warn("library steps run without a share limit",
                    {{"library_id", lib.id}, {"root", root}, {"err", name.error().Message()}});
    return "";
  }
  return *name;
}

base::Status EnsureLibraryShares(const base::Context& ctx, const ShareRepos& st,
                                 std::string_view media_root) {
  auto libs = st.libraries->List(ctx);
  if (!libs) return std::unexpected(libs.error());
  // The name is dropped, since the call is made for its effect. One library that fails does not
  // stop the ones after it.
  for (const auto& l : *libs) EnsureShare(ctx, st, media_root, l);
  return base::Ok();
}

// Answers from by_library_ when it can; otherwise loads the library, ensures its share and
// remembers the name for the life of this object.
std::string ShareLookup::ForFile(const base::Context& ctx, const store::File& f) {
  if (f.library_id.empty()) return "";
  if (auto it = by_library_.find(f.library_id); it != by_library_.end()) return it->second;
  std::string name;
  auto lib = st_.libraries->GetByID(ctx, f.library_id);
  // Three outcomes: a failed load is logged, a found library gets its share, and an unknown id
  // leaves the name empty without a log line.
  if (!lib) {
    base::log::Warn("load library for its share",
                    {{"library_id", f.library_id}, {"err", lib.error().Message()}});
  } else if (*lib) {
    name = EnsureShare(ctx, st_, media_root_, **lib);
  }
  // Empty names are stored too, so a failed load is neither retried nor logged again for later
  // files of that library.
  by_library_[f.library_id] = name;
  return name;
}

// The queue's record and the store's are separate types, so a field added to both is not saved
// until it is copied here as well.
base::Status OutputRecorder::Upsert(const base::Context& ctx, const queue::Output& o) {
  store::FileOutput out;
  out.file_id = o.file_id;
  out.library_id = o.library_id;
  out.content_version = o.content_version;
  out.operation = o.operation;
  out.op_version = o.op_version;
  out.output_root = o.output_root;
  out.bytes = o.bytes;
  out.task_id = o.task_id;
  return outputs_->Upsert(ctx, out);
}

// One pass over List. An outdated worker ends up in requested or in skipped with a reason; a
// current one is in neither.
base::Result<UpdateOutdatedResult> WorkerService::UpdateOutdated(const base::Context& ctx) {
  auto ws = List(ctx);
  if (!ws) return std::unexpected(ws.error());
  UpdateOutdatedResult out;
  for (const auto& w : *ws) {
    if (!w.update_available) continue;
    // Set before the skip checks, so the answer names the release even when all outdated workers
    // are skipped. It stays empty when none is outdated.
    out.version = w.latest_version;
    if (w.docker) {
      out.skipped.push_back({w.id, "runs in Docker; update its image"});
      continue;
    }
    // Other states pass, so a worker whose last update ended as "failed" is asked again.
    if (w.update_state == "pending" || w.update_state == "draining" ||
        w.update_state == "updating") {
      out.skipped.push_back({w.id, "already updating"});
      continue;
    }
    // A refusal, such as a release without a build for the worker's platform, becomes that
    // worker's skip reason and the loop goes on.
    if (auto st = RequestUpdate(ctx, w.id, w.latest_version); !st) {
      out.skipped.push_back({w.id, st.error().Message()});
      continue;
    }
    out.requested.push_back(w.id);
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const UpdateOutdatedResult& r) {
  // Started as an array because a default-built value is null, which is what an empty list would
  // otherwise be written as.
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  // Both inner lists are pairs that begin with a string, so the outer list becomes an object and
  // not an array of arrays.
  for (const auto& s : r.skipped)
    skipped.push_back({{"worker_id", s.worker_id}, {"reason", s.reason}});
  j = nlohmann::ordered_json{
      {"version", r.version},
      {"requested",
       r.requested.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(r.requested)},
      {"skipped", std::move(skipped)}};
}

}  // namespace salverin::api::workers
