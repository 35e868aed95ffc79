// The clients of the store, and the check that a client's paths lie in the libraries it follows.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/queue/internal.h"
#include "salverin/api/queue/queue.h"

namespace salverin::api::queue {

base::Result<store::Client> StoreClients::Get(const base::Context& ctx, std::string_view name) {
  return clients_.Get(ctx, name);
}

base::Result<std::vector<FollowedLibrary>> StoreClients::Followed(const base::Context& ctx,
                                                                  std::string_view name) {
  std::vector<FollowedLibrary> out;
  if (follows_ == nullptr || libraries_ == nullptr) return out;
  auto ids = follows_->ListFollowed(ctx, name);
  if (!ids) return base::Wrap(ids.error(), "followed libraries");
  for (const std::string& id : *ids) {
    auto lib = libraries_->GetByID(ctx, id);
    if (!lib) return base::Wrap(lib.error(), "followed libraries");
    if (!*lib) continue;
    FollowedLibrary f;
    f.id = (*lib)->id;
    f.root = pathmap::Join(media_root_, (*lib)->path);
    const std::string& output = (*lib)->EffectiveOutputRoot();
    if (!output.empty()) f.output_root = pathmap::Join(media_root_, output);
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

base::Error OutsidePath(const Step& s, std::string_view key, std::string_view path,
                        std::string_view where) {
  return base::WithDetail(
      ErrInvalidStep,
      fmt::format("{}/{}: {} {} is not below {} of a library {} follows", s.source, s.external_id,
                  key, base::Quote(path), where, base::Quote(s.source)));
}

// The library whose folder holds the path (absolute, cleaned, without NUL), or none.
const FollowedLibrary* Holding(const std::vector<FollowedLibrary>& libs, std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return nullptr;
  const std::string clean = pathmap::Clean(path);
  for (const FollowedLibrary& l : libs) {
    if (!l.root.empty() && pathmap::Below(l.root, clean)) return &l;
  }
  return nullptr;
}

// The library whose output store holds the path (absolute, cleaned, without NUL), or none: the
// farm keeps there what it made from the library's files (fingerprints, sheets) for later steps
// to read.
const FollowedLibrary* StoreHolding(const std::vector<FollowedLibrary>& libs,
                                    std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return nullptr;
  const std::string clean = pathmap::Clean(path);
  for (const FollowedLibrary& l : libs) {
    if (!l.output_root.empty() && pathmap::Below(l.output_root, clean)) return &l;
  }
  return nullptr;
}

bool InOutputStore(const std::vector<FollowedLibrary>& libs, std::string_view path) {
  return StoreHolding(libs, path) != nullptr;
}

}  // namespace

base::Status CheckClientPaths(const Step& s, const catalogue::Operation* op,
                              const std::vector<FollowedLibrary>& libs) {
  // A NUL would cut the path short where a worker opens it: such a step never enters the queue.
  for (const auto& [key, path] :
       {std::pair<std::string_view, std::string_view>{"src_path", s.src_path},
        {"dst_path", s.dst_path}}) {
    if (path.find('\0') != std::string_view::npos) {
      return base::WithDetail(
          ErrInvalidStep, fmt::format("{}/{}: {} holds a NUL byte", s.source, s.external_id, key));
    }
  }
  const FollowedLibrary* src_lib = nullptr;
  if (!s.src_path.empty()) {
    // A step may also work on what the farm made earlier, as a marker step on a sheet.
    src_lib = Holding(libs, s.src_path);
    if (src_lib == nullptr) src_lib = StoreHolding(libs, s.src_path);
    if (src_lib == nullptr) {
      return OutsidePath(s, "src_path", s.src_path, "the folder or the output root");
    }
  }
  if (op != nullptr && !s.params.empty()) {
    auto params = nlohmann::json::parse(s.params, nullptr, false);
    if (params.is_object()) {
      std::vector<std::string> paths;
      catalogue::MapPaths(*op, params, [&](const std::string& p) {
        paths.push_back(p);
        return p;
      });
      for (const std::string& p : paths) {
        if (!p.empty() && Holding(libs, p) == nullptr && !InOutputStore(libs, p)) {
          return OutsidePath(s, "param path", p, "the folder or the output root");
        }
      }
    }
  }
  if (!s.dst_path.empty()) {
    const std::string clean = s.dst_path[0] == '/' ? pathmap::Clean(s.dst_path) : std::string();
    bool inside = false;
    for (const FollowedLibrary& l : libs) {
      if (src_lib != nullptr && l.id != src_lib->id) continue;
      if (!clean.empty() && !l.output_root.empty() && pathmap::Below(l.output_root, clean)) {
        inside = true;
        break;
      }
    }
    if (!inside) return OutsidePath(s, "dst_path", s.dst_path, "the output root");
  }
  return base::Ok();
}

}  // namespace salverin::api::queue
