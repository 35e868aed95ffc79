// The folder view of a videos library: videos lie where they lie on disk.
#include <map>
#include <nlohmann/json.hpp>

#include "kavrin/api/handler/catalogue_module.h"
#include "kavrin/api/handler/folders.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

// Removes every slash at both ends and leaves inner ones, so "/media/clips/" gives "media/clips"
// and "/" gives an empty string. HandleLibraryVideos and FolderListingJSON both pass the library
// path through here, which keeps the path queried and the prefix matched in step.
std::string TrimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

namespace {

// Lexical clean of a relative path: no empty or "." elements, ".." resolved; ".." elements that
// climb above the start are kept at the front.
std::string CleanRelative(std::string_view p) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes p.size() so that the text after the last slash is handled too; with a
  // trailing slash that is an empty part, which is dropped. The last round sets j to p.size(), so
  // i passes the end and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string part(p.substr(i, j - i));
    if (part == "..") {
      // A ".." cancels the part before it unless there is none or that part is itself a kept "..":
      // "a/../../b" drops "a", keeps the second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

// Case-insensitive order, the exact text deciding ties.
bool LessFold(const std::string& a, const std::string& b) {
  auto lower = [](std::string s) {
    // The cast matters because std::tolower is undefined for negative values, which bytes above
    // 127 can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string la = lower(a), lb = lower(b);
  if (la != lb) return la < lb;
  return a < b;
}

}  // namespace

// An empty result stands for the library's root, and "a/.." cleans to it as well.
base::Result<std::string> CleanFolder(std::string_view folder) {
  if (folder.empty()) return std::string();
  if (folder.front() == '/') {
    return std::unexpected(base::WithDetail(ErrBadRequest, "folder path must be relative"));
  }
  std::string clean = CleanRelative(folder);
  // CleanRelative leaves ".." only at the front, so testing the start is enough. A name such as
  // "..extras" still passes.
  if (clean == ".." || clean.starts_with("../")) {
    return std::unexpected(base::WithDetail(ErrBadRequest, "folder path leaves the library"));
  }
  return clean;
}

// Expects a folder already cleaned by CleanFolder, since the crumbs are split at each slash
// without skipping empty parts.
nlohmann::json FolderListingJSON(std::string_view folder, const store::Library& lib,
                                 const std::vector<store::VideoFile>& files) {
  nlohmann::json crumbs = nlohmann::json::array();
  // Without this guard the loop would add one crumb with an empty name for the root. For "a/b" it
  // adds "a" with path "a", then "b" with path "a/b".
  if (!folder.empty()) {
    std::string acc;
    size_t i = 0;
    while (i <= folder.size()) {
      size_t j = folder.find('/', i);
      if (j == std::string_view::npos) j = folder.size();
      std::string name(folder.substr(i, j - i));
      acc = acc.empty() ? name : acc + "/" + name;
      crumbs.push_back({{"name", name}, {"path", acc}});
      i = j + 1;
    }
  }

  std::string root = TrimSlashes(lib.path);
  std::string prefix = root;
  if (!folder.empty())
    prefix = prefix.empty() ? std::string(folder) : prefix + "/" + std::string(folder);
  // The closing slash keeps a sibling out: "clips/a/" does not match "clips/ab/x.mp4".
  prefix += "/";

  struct Folder {
    std::string show_id;
    int64_t count = 0;
    std::optional<std::string> cover;
  };
  std::map<std::string, Folder> folders;
  std::vector<const store::VideoFile*> videos;
  for (const auto& f : files) {
    if (!f.path.starts_with(prefix) || f.path == prefix) continue;
    std::string_view rest = std::string_view(f.path).substr(prefix.size());
    size_t slash = rest.find('/');
    // With prefix "clips/", "clips/x.mp4" is a video of this folder, while "clips/b/c/y.mp4"
    // counts towards folder "b". A folder's count therefore covers its whole subtree.
    if (slash == std::string_view::npos) {
      videos.push_back(&f);
      continue;
    }
    if (slash + 1 == rest.size()) continue;
    std::string name(rest.substr(0, slash));
    auto [it, fresh] = folders.try_emplace(name);
    // The show id comes from the first file met in the folder, the cover from the first one with a
    // still, so they can come from different files and depend on the order of the input.
    if (fresh) it->second.show_id = f.show_id;
    it->second.count++;
    if (!it->second.cover && f.still_path) it->second.cover = f.still_path;
  }

  std::vector<std::string> names;
  for (const auto& [name, _] : folders) names.push_back(name);
  // The map iterates in byte order, which would put "Zoo" before "apple".
  std::sort(names.begin(), names.end(), LessFold);
  nlohmann::json jfolders = nlohmann::json::array();
  for (const auto& name : names) {
    const Folder& fo = folders[name];
    nlohmann::json jf = {{"name", name},
                         {"path", folder.empty() ? name : std::string(folder) + "/" + name},
                         {"show_id", fo.show_id},
                         {"count", fo.count}};
    if (fo.cover) jf["cover"] = *fo.cover;
    jfolders.push_back(std::move(jf));
  }

  // Stable, so videos with identical titles keep the order they were given in.
  std::stable_sort(videos.begin(), videos.end(),
                   [](const store::VideoFile* a, const store::VideoFile* b) {
                     return LessFold(a->title, b->title);
                   });
  nlohmann::json jvideos = nlohmann::json::array();
  for (const auto* v : videos) {
    nlohmann::json jv = {{"episode_id", v->episode_id},
                         {"show_id", v->show_id},
                         {"file_id", v->file_id},
                         {"title", v->title}};
    if (v->still_path) jv["still_path"] = *v->still_path;
    if (v->runtime_min) jv["runtime_min"] = *v->runtime_min;
    if (v->air_date) jv["air_date"] = *v->air_date;
    // Progress is written only when a position is stored; a missing duration then reads as 0 and a
    // missing completed mark as false.
    if (v->position_s) {
      store::WatchProgress p;
      p.episode_id = v->episode_id;
      p.position_s = *v->position_s;
      p.duration_s = v->duration_s.value_or(0);
      p.completed = v->completed.value_or(false);
      jv["progress"] = p;
    }
    jvideos.push_back(std::move(jv));
  }

  nlohmann::json body;
  body["library"] = {{"id", lib.id}, {"name", lib.name}};
  body["path"] = folder;
  body["crumbs"] = std::move(crumbs);
  body["folders"] = std::move(jfolders);
  body["videos"] = std::move(jvideos);
  return body;
}

void CatalogueModule::HandleLibraryVideos(ResponseWriter& w, Request& r) {
  auto lib = deps_.repos.libraries.GetLibrary(r.Ctx(), r.PathValue("id"));
  if (!lib) return WriteError(w, lib.error());
  if (lib->kind != "videos") {
    return WriteError(w,
                      base::WithDetail(store::ErrNotFound, lib->name + " is not a videos library"));
  }
  auto folder = CleanFolder(r.url.Query().Get("path"));
  if (!folder) return WriteError(w, folder.error());
  std::string below = TrimSlashes(lib->path);
  // Must build the same path as the prefix in FolderListingJSON, less its closing slash, because
  // files outside that prefix are dropped from the listing.
  if (!folder->empty()) below = below.empty() ? *folder : below + "/" + *folder;
  auto files = deps_.repos.lookups.LibraryVideoFiles(r.Ctx(), lib->id, below, gate_.UserID(r));
  if (!files) return WriteError(w, files.error());
  ReplyJSON(w, 200, FolderListingJSON(*folder, *lib, *files));
}

}  // namespace kavrin::handler
