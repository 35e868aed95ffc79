/*
 * Turns workers' old media roots and library paths into folder mappings and stores them. The
 * conversion first looks for the old table and stops if it is absent, then reads the workers into
 * memory, and only then opens the transaction that inserts the mappings. Working out the mappings
 * touches no database: a library gets its own entry only where the root mapping would send it to
 * another place.
 */
#include "salverin/api/server/legacy.h"

#include <algorithm>

#include "base/log.h"
#include "base/path.h"

namespace salverin::api::server {

namespace {

// A library path joined to the media root: empty or "." is the root, an absolute path stands
// alone.
std::string JoinRoot(const std::string& root, const std::string& library) {
  if (library.empty() || library == ".") return base::path::Clean(root);
  if (base::path::IsAbs(library)) return base::path::Clean(library);
  return base::path::Join({root, library});
}

// The path through the longest mapping whose from is the path or a folder above it.
std::string Map(const std::vector<PathMapping>& mappings, const std::string& p) {
  const PathMapping* best = nullptr;
  for (const PathMapping& m : mappings) {
    if (m.from.empty() || m.to.empty()) continue;
    // The character after the prefix must be a slash, so "/media" covers "/media/films" but not
    // "/mediaold"; p is longer than from at that point, so the index is in range.
    bool under =
        p == m.from || (p.starts_with(m.from) && (m.from == "/" || p[m.from.size()] == '/'));
    if (under && (!best || m.from.size() > best->from.size())) best = &m;
  }
  if (!best) return p;
  // Cutting "/" off "/films" would leave "films" and glue it on as "/datafilms", so this case
  // joins the two paths instead.
  if (best->from == "/") return base::path::Join({best->to, p});
  return base::path::Clean(best->to + p.substr(best->from.size()));
}

base::Result<bool> HasLegacyTables(const base::Context& ctx, kavrin::db::Pool& pool, bool sqlite) {
  std::string sql = sqlite ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                             "'worker_library_paths'"
                           : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                             "current_schema() AND table_name = 'worker_library_paths'";
  int64_t n = 0;
  if (auto st = pool.QueryRow(ctx, sql)->Scan({&n}); !st) {
    return base::Wrap(st.error(), "look for legacy worker paths");
  }
  return n > 0;
}

base::Result<std::vector<LegacyWorkerPaths>> ListLegacyWorkerPaths(const base::Context& ctx,
                                                                   kavrin::db::Pool& pool) {
  // The left joins keep a worker that has only a media root, as one row with an empty path.
  // Ordering by id puts a worker's rows together, which the grouping below relies on.
  auto rows = pool.Query(
      ctx,
      "SELECT w.id, COALESCE(w.media_root, ''), COALESCE(l.path, ''), COALESCE(p.path, '') "
      "FROM workers w LEFT JOIN worker_library_paths p ON p.worker_id = w.id "
      "LEFT JOIN libraries l ON l.id = p.library_id "
      "WHERE COALESCE(w.media_root, '') <> '' OR EXISTS "
      "(SELECT 1 FROM worker_library_paths x WHERE x.worker_id = w.id) "
      "ORDER BY w.id");
  if (!rows) return base::Wrap(rows.error(), "list legacy worker paths");
  std::vector<LegacyWorkerPaths> out;
  while ((*rows)->Next()) {
    std::string id, root, library, path;
    if (auto st = (*rows)->Scan({&id, &root, &library, &path}); !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), "legacy worker path row");
    }
    if (out.empty() || out.back().worker_id != id) out.push_back({id, root, {}});
    if (!path.empty()) out.back().libraries[library] = path;
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

}  // namespace

std::vector<PathMapping> LegacyMappings(const LegacyWorkerPaths& w, const std::string& media_root) {
  std::vector<PathMapping> out;
  std::string root = base::path::Clean(media_root);
  if (!w.media_root.empty() && base::path::Clean(w.media_root) != root) {
    out.push_back({root, base::path::Clean(w.media_root)});
  }
  // Libraries are compared with the root mapping alone, not with one another: with no own root, ""
  // at "/data" and "films" at "/data/films" both get an entry.
  const std::vector<PathMapping> by_root = out;
  for (const auto& [library, path] : w.libraries) {
    std::string from = JoinRoot(media_root, library);
    std::string to = base::path::Clean(path);
    // With "/media" mapped to "/mnt/nas", "films" comes out as "/mnt/nas/films" and needs no entry
    // if that is its old path. Without a root mapping, Map returns the path unchanged.
    if (Map(by_root, from) != to) out.push_back({from, to});
  }
  return out;
}

base::Status ConvertLegacyWorkerPaths(const base::Context& ctx, kavrin::db::Pool& pool, bool sqlite,
                                      const std::string& media_root) {
  auto legacy = HasLegacyTables(ctx, pool, sqlite);
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) return base::Ok();
  auto workers = ListLegacyWorkerPaths(ctx, pool);
  if (!workers) return std::unexpected(workers.error());
  auto tx = pool.Begin(ctx);
  if (!tx) return base::Wrap(tx.error(), "begin tx");
  for (const LegacyWorkerPaths& w : *workers) {
    auto mappings = LegacyMappings(w, media_root);
    for (const PathMapping& m : mappings) {
      // A folder already mapped for the worker is skipped, so the root mapping, inserted first,
      // wins over a library at the same folder.
      auto r = (*tx)->Exec(ctx,
                           "INSERT INTO worker_path_mappings (worker_id, from_path, to_path) "
                           "VALUES ($1, $2, $3) ON CONFLICT (worker_id, from_path) DO NOTHING",
                           {w.worker_id, m.from, m.to});
      if (!r) return base::Wrapf(r.error(), "insert path mapping for worker {}", w.worker_id);
    }
    base::log::Info(
        "worker paths converted to path mappings",
        {{"worker_id", w.worker_id}, {"mappings", static_cast<int64_t>(mappings.size())}});
  }
  return (*tx)->Commit(ctx);
}

}  // namespace salverin::api::server
