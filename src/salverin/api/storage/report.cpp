// Assembling the storage report.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "salverin/api/storage/storage.h"

namespace salverin::api::storage {

namespace {

using OJson = nlohmann::ordered_json;

// A counter the sweep step recorded with its parameters: whole numbers as they are, fractional
// ones cut off, anything else 0.
int64_t Counter(const nlohmann::json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  // The cast cuts toward zero, so a recorded 2.7 counts as 2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

}  // namespace

// The ordered JSON type writes keys in the order they are assigned here, so moving an assignment
// changes the output text. Optional values that are absent leave their key out instead of writing
// null.
void to_json(OJson& j, const StorageReport& r) {
  j = OJson::object();
  j["min_free_bytes"] = r.min_free_bytes;
  OJson roots = OJson::array();
  for (const StorageRoot& x : r.roots) {
    OJson o = OJson::object();
    o["root"] = x.root;
    o["libraries"] = x.libraries;
    // Free and total bytes appear together or not at all, which lets a reader tell an unknown
    // space from a full root with 0 bytes free.
    if (x.space) {
      o["free_bytes"] = x.space->free_bytes;
      o["total_bytes"] = x.space->total_bytes;
    }
    o["output_bytes"] = x.output_bytes;
    o["outputs"] = x.outputs;
    if (x.hold) o["hold"] = *x.hold;
    roots.push_back(std::move(o));
  }
  j["roots"] = std::move(roots);
  // Starting from an array makes a report without libraries write [] and not null; the roots and
  // by_operation lists do the same.
  OJson libs = OJson::array();
  for (const StorageLibrary& l : r.libraries) {
    OJson o = OJson::object();
    o["library_id"] = l.library_id;
    o["effective_output_root"] = l.effective_output_root;
    o["output_bytes"] = l.output_bytes;
    o["outputs"] = l.outputs;
    OJson ops = OJson::array();
    for (const StorageOperation& op : l.by_operation) {
      ops.push_back(OJson{{"operation", op.operation},
                          {"op_version", op.op_version},
                          {"bytes", op.bytes},
                          {"count", op.count}});
    }
    o["by_operation"] = std::move(ops);
    if (l.last_sweep) {
      o["last_sweep"] = OJson{{"at", base::FormatRFC3339(l.last_sweep->at)},
                              {"listed", l.last_sweep->listed},
                              {"deleted", l.last_sweep->deleted},
                              {"freed_bytes", l.last_sweep->freed_bytes}};
    }
    libs.push_back(std::move(o));
  }
  j["libraries"] = std::move(libs);
  if (r.saved) j["saved"] = *r.saved;
  if (r.kept_originals) j["kept_originals"] = *r.kept_originals;
}

// Reads everything first, then joins it by library id and by root name. A failed store read ends
// the report with its error, while missing space or hold figures just leave those fields out.
base::Result<StorageReport> StorageService::Report(const base::Context& ctx) {
  auto libs = st_.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "list libraries");
  auto by_library = st_.file_outputs->SumByLibrary(ctx);
  if (!by_library) return std::unexpected(by_library.error());
  auto by_root = st_.file_outputs->SumByRoot(ctx);
  if (!by_root) return std::unexpected(by_root.error());
  auto by_op = st_.file_outputs->SumByLibraryOperation(ctx);
  if (!by_op) return std::unexpected(by_op.error());
  auto sweeps = st_.tasks->LatestSucceededByStepType(ctx, "outputs.sweep");
  if (!sweeps) return std::unexpected(sweeps.error());
  std::map<std::string, RootSpace> space;
  // Two checks are needed: calling an empty std::function throws, and a set one may still have no
  // figures to give.
  if (space_) {
    if (auto s = space_()) space = std::move(*s);
  }
  std::map<std::string, OutputHold> holds;
  if (holds_) {
    if (auto h = holds_()) holds = std::move(*h);
  }

  std::map<std::string, SweepSummary> last_sweep;
  for (const store::Task& t : *sweeps) {
    // Parsing without exceptions yields a value that is no object when the text is broken; it is
    // replaced by {} so the sweep still shows its time, with all counters 0.
    auto params = nlohmann::json::parse(t.params.empty() ? "{}" : t.params, nullptr, false);
    if (!params.is_object()) params = nlohmann::json::object();
    // Keyed by the swept root, which a sweep task keeps in src_path. A second task for the same
    // root would overwrite the first.
    last_sweep[t.src_path] =
        SweepSummary{t.updated_at, Counter(params, "listed"), Counter(params, "deleted"),
                     Counter(params, "freed_bytes")};
  }
  std::map<std::string, std::vector<StorageOperation>> ops;
  for (const store::OperationTotals& o : *by_op) {
    ops[o.library_id].push_back({o.operation, o.op_version, o.bytes, o.count});
  }
  std::map<std::string, StorageRoot> roots;
  // Roots that hold outputs are entered before the libraries are read, so a root no library uses
  // any more still gets a row, with an empty library list.
  for (const auto& [root, totals] : *by_root) roots[root].root = root;

  // Sorting here fixes the order of the library rows and also of the ids listed under each root:
  // B, A, C come out as A, B, C.
  std::sort(libs->begin(), libs->end(),
            [](const store::Library& a, const store::Library& b) { return a.id < b.id; });
  StorageReport r;
  for (const store::Library& l : *libs) {
    StorageLibrary out;
    out.library_id = l.id;
    out.effective_output_root = l.EffectiveOutputRoot();
    // A library without an output root keeps its own row but must not create a root named by the
    // empty string.
    if (!out.effective_output_root.empty()) {
      StorageRoot& root = roots[out.effective_output_root];
      root.root = out.effective_output_root;
      root.libraries.push_back(l.id);
      // A sweep covers a whole root, so libraries that share the root show the same last sweep.
      if (auto it = last_sweep.find(out.effective_output_root); it != last_sweep.end()) {
        out.last_sweep = it->second;
      }
    }
    if (auto it = by_library->find(l.id); it != by_library->end()) {
      out.output_bytes = it->second.bytes;
      out.outputs = it->second.count;
    }
    // The index operator gives an empty list for a library without outputs. The list is moved out,
    // so it can be read just once per library.
    out.by_operation = std::move(ops[l.id]);
    std::sort(out.by_operation.begin(), out.by_operation.end(),
              [](const StorageOperation& a, const StorageOperation& b) {
                return std::tie(a.operation, a.op_version) < std::tie(b.operation, b.op_version);
              });
    r.libraries.push_back(std::move(out));
  }
  // The map yields roots sorted by name. A root that a library uses but that holds no outputs
  // keeps totals of 0, and space or hold figures for a root outside this map are dropped.
  for (auto& [name, root] : roots) {
    if (auto it = by_root->find(name); it != by_root->end()) {
      root.output_bytes = it->second.bytes;
      root.outputs = it->second.count;
    }
    if (auto it = space.find(name); it != space.end()) root.space = it->second;
    if (auto it = holds.find(name); it != holds.end()) root.hold = it->second;
    r.roots.push_back(std::move(root));
  }
  r.min_free_bytes = min_free_bytes_;
  // Without this store both figures stay absent; with it, a failed read fails the whole report.
  if (st_.run_stats) {
    auto saved = st_.run_stats->TotalSavings(ctx);
    if (!saved) return std::unexpected(saved.error());
    auto kept = st_.run_stats->KeptOriginalsNow(ctx);
    if (!kept) return std::unexpected(kept.error());
    r.saved = *saved;
    r.kept_originals = *kept;
  }
  return r;
}

}  // namespace salverin::api::storage
