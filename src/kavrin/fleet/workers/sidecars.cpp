/*
 * Asks a worker for a folder's sidecars in one request and decodes the JSON reply into a
 * SidecarListing. A 404 whose text does not mention a folder is taken as a worker without the
 * route, and the listing is then put together from List and ReadFile. The listing can therefore be
 * filled although err is set, and callers have to check which error it is.
 */
#include "kavrin/fleet/workers/sidecars.h"

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/text.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::workers {

namespace http = base::http;
using nlohmann::json;

namespace {

constexpr int64_t kFallbackReadLimit = 1 << 20;
constexpr int64_t kListingLimit = 32 << 20;

SidecarsReply Fallback(const base::Context& ctx, const tunnel::Worker& w, std::string_view folder) {
  SidecarsReply out;
  auto l = List(ctx, w, folder);
  if (!l) {
    out.err = l.error();
    return out;
  }
  out.listing.path = l->path;
  for (const std::string& name : l->files) {
    out.listing.files.push_back({.name = name, .size = 0});
    // The lower-case copy serves this test alone: "A.NFO" is read too, and keeps its own spelling
    // in the path and as the key.
    if (!base::text::ToLowerASCII(name).ends_with(".nfo")) continue;
    std::string path = folder.empty() ? name : std::string(folder) + "/" + name;
    auto text = ReadFile(ctx, w, path, kFallbackReadLimit);
    // A file that cannot be read, or is larger than 1 MiB, stays in files but gets no entry in
    // contents.
    if (text) out.listing.contents[name] = std::move(*text);
  }
  out.err = base::WithDetail(ErrNoSidecarRoute, folder);
  return out;
}

}  // namespace

void to_json(json& j, const SidecarListing& l) {
  j = json::object();
  j["path"] = l.path;
  j["files"] = json::array();
  for (const SidecarFile& f : l.files) j["files"].push_back({{"name", f.name}, {"size", f.size}});
  j["contents"] = l.contents;
}

void from_json(const json& j, SidecarListing& l) {
  l.path = j.value("path", "");
  l.files.clear();
  l.contents.clear();
  if (auto it = j.find("files"); it != j.end() && it->is_array()) {
    for (const json& f : *it) {
      // The typed default decides the type that is read: with a plain 0 the size would come back
      // as an int.
      l.files.push_back({.name = f.value("name", ""), .size = f.value("size", int64_t{0})});
    }
  }
  if (auto it = j.find("contents"); it != j.end() && it->is_object()) {
    l.contents = it->get<std::map<std::string, std::string>>();
  }
}

SidecarsReply Sidecars(const base::Context& ctx, const tunnel::Worker& w, std::string_view folder) {
  SidecarsReply out;
  auto resp = w.Client()->Get(
      ctx, std::string(tunnel::kWorkerURL) + "/sidecars?path=" + http::QueryEscape(folder));
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  if (resp->status != 200) {
    std::string text = ReplyErrorText(*resp);
    // "folder not found" is the route's own answer about a missing folder, so it is reported and
    // not retried over /ls.
    if (resp->status == 404 && text.find("folder") == std::string::npos) {
      return Fallback(ctx, w, folder);
    }
    out.err = base::Error::WithPayload(text, ReplyStatus{resp->status});
    return out;
  }
  auto body = resp->ReadBody(kListingLimit);
  if (!body) {
    out.err = body.error();
    return out;
  }
  try {
    // The assignment happens after the whole conversion, so a reply that throws leaves the listing
    // empty.
    out.listing = json::parse(*body).get<SidecarListing>();
  } catch (const json::exception& e) {
    out.err = base::Error::WithPayload(fmt::format("decode /sidecars reply: {}", e.what()),
                                       ReplyStatus{200});
  }
  return out;
}

}  // namespace kavrin::workers
