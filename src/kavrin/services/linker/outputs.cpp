/*
 * Builds the report on where linked libraries keep their generated files and turns it into JSON.
 * Linker::Outputs joins the farm's storage answer with the server's own libraries by farm id,
 * translating folders to the server's view on the way. A failed call gives a result with only its
 * error set, which to_json writes beside empty lists.
 */
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "kavrin/services/linker/linker.h"

namespace kavrin::linker {

namespace {

// A farm folder in the server's view; as the farm gives it when the map cannot translate it.
std::string Local(const sharepath::Map& map, const std::string& farm) {
  if (farm.empty()) return "";
  auto p = map.ToKavrin(farm);
  return p ? *p : farm;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Outputs& o) {
  j = nlohmann::ordered_json::object();
  j["min_free_bytes"] = o.min_free_bytes;
  j["libraries"] = nlohmann::ordered_json::array();
  for (const auto& l : o.libraries) {
    j["libraries"].push_back({{"library_id", l.library_id},
                              {"name", l.name},
                              {"folder", l.folder},
                              {"bytes", l.bytes},
                              {"files", l.files}});
  }
  j["folders"] = nlohmann::ordered_json::array();
  for (const auto& f : o.folders) {
    nlohmann::ordered_json e = {{"folder", f.folder}, {"libraries", f.libraries}};
    // Sizes the farm did not give are left out rather than written as null or 0, so 0 still means
    // a full disk.
    if (f.free_bytes) e["free_bytes"] = *f.free_bytes;
    if (f.total_bytes) e["total_bytes"] = *f.total_bytes;
    e["bytes"] = f.bytes;
    e["files"] = f.files;
    if (f.hold) {
      e["hold"] = {{"need_bytes", f.hold->need_bytes}, {"free_bytes", f.hold->free_bytes}};
    }
    j["folders"].push_back(std::move(e));
  }
  if (o.saved) {
    j["saved"] = {{"runs", o.saved->runs},
                  {"source_bytes", o.saved->source_bytes},
                  {"saved_bytes", o.saved->saved_bytes}};
  }
  if (o.kept_originals) {
    j["kept_originals"] = {{"files", o.kept_originals->files}, {"bytes", o.kept_originals->bytes}};
  }
  if (!o.error.empty()) j["error"] = o.error;
}

std::optional<Outputs> Linker::Outputs(const base::Context& ctx) {
  // No value means no farm is configured, which callers can tell from a farm that failed to
  // answer.
  if (!opts_.api) return std::nullopt;
  // Inside this member the bare name finds the method, so the type needs its namespace.
  linker::Outputs out;
  auto storage = opts_.api->GetStorage(ctx);
  if (!storage) {
    out.error = "Salverin could not be reached, so its generated files are not listed.";
    return out;
  }
  auto libs = libraries_.ListLibraries(ctx);
  if (!libs) {
    out.error = "The libraries could not be read.";
    return out;
  }
  // Keyed by the farm's library id. The pointers lead into *libs, which must stay unchanged while
  // the map is used.
  std::map<std::string, const store::Library*> linked;
  for (const auto& l : *libs) {
    if (l.Linked()) linked.emplace(*l.salverin_id, &l);
  }
  sharepath::Map map = Map(ctx);
  out.min_free_bytes = storage->min_free_bytes;
  out.saved = storage->saved;
  out.kept_originals = storage->kept_originals;
  for (const auto& l : storage->libraries) {
    auto it = linked.find(l.library_id);
    // Farm libraries that no library here is linked to are not listed.
    if (it == linked.end()) continue;
    out.libraries.push_back({it->second->id, it->second->name, Local(map, l.effective_output_root),
                             l.output_bytes, l.outputs});
  }
  // Largest first; equal sizes keep the farm's order.
  std::stable_sort(
      out.libraries.begin(), out.libraries.end(),
      [](const OutputLibrary& a, const OutputLibrary& b) { return a.bytes > b.bytes; });
  for (const auto& r : storage->roots) {
    OutputStoreFolder f;
    f.folder = Local(map, r.root);
    // Only linked libraries are named, yet a folder without one is still listed, and its byte and
    // file totals are the farm's own.
    for (const auto& id : r.libraries) {
      if (auto it = linked.find(id); it != linked.end()) f.libraries.push_back(it->second->name);
    }
    f.free_bytes = r.free_bytes;
    f.total_bytes = r.total_bytes;
    f.bytes = r.output_bytes;
    f.files = r.outputs;
    f.hold = r.hold;
    out.folders.push_back(std::move(f));
  }
  return out;
}

}  // namespace kavrin::linker
