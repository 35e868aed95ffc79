// Where the server's disk space goes: the storage report of the administrators, computed in the
// background one at a time and served from memory.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "kavrin/api/handler/admin_routes.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/storage.h"

namespace kavrin::handler {

// The server's database as its mover reports it: kind "sqlite" with the database file's path,
// or "postgres" with a label.
struct DatabaseInfo {
  std::string kind;
  std::string location;
};

// The preview service's local sprite-sheet cache.
struct SheetCacheStats {
  std::string dir;
  int64_t entries = 0;
  int64_t bytes = 0;
};

struct StorageDeps {
  // Required; their database must outlive the hub.
  store::Storage storage;
  store::Artifacts artifacts;
  store::Libraries libraries;
  // The data folders (image, preview, subtitle and log folders) and the store paths shown.
  handler::Environment env;
  // The database mover's status; absent when the hub has no mover, and then the database's size
  // is not known.
  std::function<DatabaseInfo()> database;
  // The sheet cache of the preview service; absent when the hub has none.
  std::function<SheetCacheStats()> sheet_cache;
  // The artwork cache's own folder, counted when the environment names no image folder; empty
  // when the hub has no artwork cache.
  std::string artwork_dir;
  // The farm's output stores, asked at every request; none when the server has no farm link.
  // Absent: never any.
  std::function<std::optional<nlohmann::ordered_json>(const base::Context&)> salverin_outputs;
  base::NowFunc now;  // the system clock when absent
};

ModuleFactory StorageRoutes(StorageDeps deps);

}  // namespace kavrin::handler
