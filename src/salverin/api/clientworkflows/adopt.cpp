// Adopting results a client made elsewhere: the workflow's steps are recorded as finished.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/pathmap/pathmap.h"

namespace salverin::api::clientworkflows {

namespace {

// Why one file is skipped; carried apart from the request's own failures.
struct Skip {
  std::string reason;
};

// Pairs a library with its folder so that a media path can be matched to its library without
// working out the folder again for each file.
struct Root {
  store::Library library;
  std::string root;
};

// The first failure among one step's result files, or none.
std::optional<std::string> CheckOutputs(const catalogue::Registry& cat, const std::string& step_id,
                                        const nlohmann::json& result, const queue::Step& step) {
  // A step that reports no files passes, because only a files member that is present is checked.
  if (!result.is_object() || !result.contains("files")) return std::nullopt;
  const nlohmann::json& files = result["files"];
  if (!files.is_array()) return fmt::format("Step {}: files must be an array.", step_id);
  struct Entry {
    std::string role, path;
    int64_t bytes = 0;
  };
  std::vector<Entry> kept;
  // At operation version 0 or below nothing is kept, so the count check after the loop refuses a
  // non-empty files array, while an empty one still passes.
  if (step.op_version > 0) {
    for (const nlohmann::json& f : files) {
      std::string role, rel;
      int64_t bytes = 0;
      if (f.is_object()) {
        if (f.contains("role") && f["role"].is_string()) role = f["role"].get<std::string>();
        if (f.contains("rel") && f["rel"].is_string()) rel = f["rel"].get<std::string>();
        // A missing or non-numeric size stays 0 and a fractional one is cut to a whole number, so
        // 0.5 becomes 0; the size check further down refuses both.
        if (f.contains("bytes") && f["bytes"].is_number()) {
          bytes = f["bytes"].is_number_integer() ? f["bytes"].get<int64_t>()
                                                 : static_cast<int64_t>(f["bytes"].get<double>());
        }
      }
      if (step.dst_path.empty() || rel.empty() || rel.starts_with("/")) continue;
      // Cleaning comes before the test for leaving the folder, since the dots may sit in the
      // middle: a/../../b cleans to ../b and is dropped, while a name such as ..x/b stays.
      const std::string clean = pathmap::Clean(rel);
      if (clean == ".." || clean.starts_with("../")) continue;
      kept.push_back({role, pathmap::Join(step.dst_path, clean), bytes});
    }
  }
  // Entries dropped above show up only as a shortfall in the count: three files of which one has
  // no rel keep two, and 2 < 3 fails the whole step.
  if (kept.size() < files.size()) {
    return fmt::format("Step {}: every file needs a role and a rel inside {}.", step_id,
                       step.dst_path);
  }
  // The version is clamped before the cast because it is 64 bits wide and the lookup takes an int.
  auto [op, found] = cat.Lookup(
      step.step_type, static_cast<int>(std::clamp<int64_t>(step.op_version, 0, INT32_MAX)));
  for (const Entry& e : kept) {
    // Roles are compared only when the catalogue knows the operation and it declares outputs;
    // otherwise any role passes and just the size is checked.
    if (found && !op.outputs.empty() &&
        std::none_of(op.outputs.begin(), op.outputs.end(),
                     [&](const catalogue::Output& o) { return o.role == e.role; })) {
      return fmt::format("Step {}: {} writes no {} file.", step_id, step.step_type,
                         base::Quote(e.role));
    }
    if (e.bytes <= 0) return fmt::format("Step {}: {} needs its size in bytes.", step_id, e.path);
  }
  return std::nullopt;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AdoptOutcome& o) {
  j = nlohmann::ordered_json::object();
  j["path"] = o.path;
  if (!o.file_id.empty()) j["file_id"] = o.file_id;
  j["status"] = o.status;
  if (!o.reason.empty()) j["reason"] = o.reason;
}

base::Result<std::vector<AdoptOutcome>> Firing::AdoptClientWorkflow(
    const base::Context& ctx, std::string_view client, std::string_view name, int64_t version,
    const std::vector<AdoptFile>& files) {
  auto c = st_.clients->Get(ctx, client);
  if (!c) return std::unexpected(c.error());
  if (c->builtin) return std::unexpected(ErrRulesClientHasNoWorkflows.ToError());
  // Problems with the request as a whole end it here with an error, whereas a problem with one
  // file becomes a skipped outcome in the loop.
  if (files.empty()) {
    return std::unexpected(rules::MakeValidationError("files must name at least one file"));
  }
  if (files.size() > kAdoptMaxFiles) {
    return std::unexpected(rules::MakeValidationError(
        fmt::format("files names {} files, more than {}", files.size(), kAdoptMaxFiles)));
  }
  auto wf = st_.client_workflows->Get(ctx, client, name);
  if (!wf) return std::unexpected(wf.error());
  if (!*wf) return std::unexpected(ErrClientWorkflowNotFound.ToError());
  auto def = DecodeClientWorkflow((*wf)->definition);
  if (!def) return base::Wrapf(def.error(), "client workflow {}/{}", client, name);
  // The definition has to be decoded before this line, which moves the stored workflow it was read
  // from.
  FiringWorkflow fw{std::move(**wf), std::move(*def), {}};
  if (st_.client_libraries) {
    auto followed = st_.client_libraries->ListFollowed(ctx, client);
    if (!followed) return base::Wrapf(followed.error(), "list the libraries {} follows", client);
    fw.followed.insert(followed->begin(), followed->end());
  }
  auto libs = st_.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "list libraries");
  std::vector<Root> roots;
  for (store::Library& l : *libs) {
    // The folder is worked out first because the next line moves the library away.
    std::string root = LibraryFolder(l);
    roots.push_back({std::move(l), std::move(root)});
  }
  // Longest folder first, so that a library nested in another wins: /media/tv/kids is tried before
  // /media/tv for a file in kids. Equal lengths keep the listed order.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const Root& a, const Root& b) { return a.root.size() > b.root.size(); });

  std::vector<AdoptOutcome> out;
  for (const AdoptFile& file : files) {
    AdoptOutcome o{file.path, "", "", ""};
    auto skip = [&](std::string reason) {
      o.status = kAdoptSkipped;
      o.reason = std::move(reason);
    };
    // A stale version skips every file with the same reason instead of failing the request, so the
    // caller still gets one outcome per file.
    if (version != fw.wf.version) {
      skip(fmt::format("Version {} is not the workflow's current version, {}.", version,
                       fw.wf.version));
      out.push_back(std::move(o));
      continue;
    }
    // Three results are possible: an error ends the whole request, a Skip marks this file alone,
    // and nullopt means the status has been set.
    auto result = [&]() -> base::Result<std::optional<Skip>> {
      if (!file.path.starts_with("/") || pathmap::Clean(file.path) != file.path) {
        return Skip{"The path must be a clean absolute path as Salverin's API sees the media."};
      }
      const Root* in = nullptr;
      std::string rel;
      for (const Root& r : roots) {
        auto [relative, inside] = pathmap::Relativize(r.root, file.path);
        // A path that is the library folder itself names no file, so it does not count as inside.
        if (inside && relative != "." && !relative.empty()) {
          in = &r;
          rel = relative;
          break;
        }
      }
      if (!in) return Skip{"The path is in no library."};
      const store::Library& l = in->library;
      if (l.client_workflows_opt_out) {
        return Skip{fmt::format("The library {} has opted out of client workflows.", l.name)};
      }
      const Scope scope = Reaches(fw, l);
      if (!scope.in) {
        return Skip{fmt::format("The workflow's match does not reach the library {}.", l.name)};
      }
      auto found = st_.files->GetByPath(ctx, l.id, rel);
      if (!found) return base::Wrapf(found.error(), "look up {}", file.path);
      if (!*found) return Skip{"Salverin has no file at this path; scan the library first."};
      const store::File& f = **found;
      // Set before the remaining checks, so a file skipped from here on still reports its id.
      o.file_id = f.id;
      if (auto why = WorkflowMismatch(scope, f, fw.def); !why.empty()) return Skip{why};
      std::vector<std::string> missing;
      // This check and the next one together make the given step ids match the definition's
      // exactly, which is why the at() lookup below cannot throw.
      for (const Step& s : fw.def.steps) {
        if (!file.steps.contains(s.id)) missing.push_back(s.id);
      }
      if (!missing.empty()) {
        return Skip{fmt::format("Every step of the workflow needs its result; missing {}.",
                                fmt::join(missing, ", "))};
      }
      std::vector<std::string> unknown;
      for (const auto& [id, _] : file.steps) {
        if (std::none_of(fw.def.steps.begin(), fw.def.steps.end(),
                         [&](const Step& s) { return s.id == id; })) {
          unknown.push_back(id);
        }
      }
      if (!unknown.empty()) {
        return Skip{fmt::format("The workflow has no step {}.", fmt::join(unknown, ", "))};
      }
      auto steps =
          ClientWorkflowSteps(fw.wf, l, in->root, OutputRootOf(l), f, 0, fw.def, *opt_.catalogue);
      if (!steps) {
        // Failing to build the steps concerns this file's library or workflow, so it becomes a
        // skip, unlike the store and queue failures, which are returned as errors.
        if (base::Is(steps.error(), ErrOutputRootMissing)) {
          return Skip{fmt::format(
              "The library {} has no output store yet; a worker must report where its media is "
              "mounted first.",
              l.name)};
        }
        return Skip{steps.error().Message()};
      }
      std::vector<std::string> results;
      // Steps and results are parallel lists in the definition's order, so index i must mean the
      // same step in both. Every step is checked before anything is recorded; one bad result
      // leaves the whole file unrecorded.
      for (size_t i = 0; i < fw.def.steps.size(); ++i) {
        const std::string& id = fw.def.steps[i].id;
        const nlohmann::json& r = file.steps.at(id);
        if (auto bad = CheckOutputs(*opt_.catalogue, id, r, (*steps)[i])) return Skip{*bad};
        results.push_back(r.dump());
      }
      auto recorded = q_.Record(ctx, *steps, results);
      if (!recorded) return base::Wrapf(recorded.error(), "record {}", file.path);
      o.status = *recorded ? kAdoptAdopted : kAdoptExists;
      return std::nullopt;
    }();
    // Returning here discards the outcomes gathered so far, but nothing in this function undoes
    // what was recorded for earlier files.
    if (!result) return std::unexpected(result.error());
    if (*result) skip(std::move((*result)->reason));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace salverin::api::clientworkflows
