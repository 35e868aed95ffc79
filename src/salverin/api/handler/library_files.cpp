// The coordinator's file browser: one page of a library's files with their state among the
// transcode rules, and the history of one file.
#include "salverin/api/runs/library_files.h"

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/text.h"
#include "salverin/api/handler/library_module.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

// Shared by both handlers, which answer 503 with it when the module was built without a file
// service.
constexpr char kBrowserNotReady[] =
    "this route is not available in this version of the coordinator";

// Every entry of a list parameter: it may be repeated and each value may hold several entries
// separated by commas; entries are trimmed and empty ones dropped.
std::vector<std::string> FileListParam(const http::Values& q, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& value : q.All(key)) {
    size_t start = 0;
    // The bound is inclusive, so an empty value still gets one pass and substr never starts beyond
    // the end. For "h264, " the first pass takes "h264" and sets start to 5, the second trims " "
    // to nothing and drops it, and start 7 ends the loop.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string_view entry =
          base::text::TrimSpace(std::string_view(value).substr(start, comma - start));
      if (!entry.empty()) out.emplace_back(entry);
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace

// Turns the query string into one list request. The search text is trimmed while the prefix is
// passed on as given.
void LibraryModule::HandleListLibraryFiles(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.library_files) return EncodeError(w, 503, "NOT_READY", kBrowserNotReady);
  const http::Values q = r.url.Query();
  runs::LibraryFileListRequest req;
  req.query.library_id = r.PathValue("id");
  req.query.prefix = q.Get("prefix");
  req.query.search = std::string(base::text::TrimSpace(q.Get("q")));
  req.query.video_codecs = FileListParam(q, "codec");
  req.query.resolutions = FileListParam(q, "resolution");
  req.query.damaged = q.Get("damaged") == "true";
  std::string sort = q.Get("sort");
  // "size.desc" becomes the key "size" with desc set. The key itself is not checked here, so an
  // unknown one is no error at this point.
  if (sort.ends_with(".desc")) {
    sort.resize(sort.size() - 5);
    req.query.desc = true;
  }
  req.query.sort = sort;
  req.flat = q.Get("view") == "flat";
  req.states = FileListParam(q, "state");
  // States are checked before the service is called, so a bad state answers 400 even when the
  // library doesn't exist.
  for (const std::string& s : req.states) {
    if (!runs::ValidFileState(s)) {
      return EncodeError(w, 400, "INVALID_STATE", "unknown file state " + s);
    }
  }
  const Page page = ParsePagination(r);
  req.limit = page.limit;
  req.offset = page.offset;
  // The result has two layers: a failed call gives 500, a successful one without a value means
  // there is no such library and gives 404.
  auto listed = deps_.library_files->List(r.Ctx(), base::Now(), std::move(req));
  if (!listed) return EncodeError(w, 500, "LIST_LIBRARY_FILES_FAILED", listed.error().Message());
  if (!*listed) return EncodeError(w, 404, "LIBRARY_NOT_FOUND", "library not found");
  Encode(w, 200, ordered_json(**listed));
}

void LibraryModule::HandleGetFileHistory(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.library_files) return EncodeError(w, 503, "NOT_READY", kBrowserNotReady);
  // Read in the same two layers as the list: error 500, no value 404.
  auto history = deps_.library_files->History(r.Ctx(), r.PathValue("id"));
  if (!history) return EncodeError(w, 500, "GET_FILE_HISTORY_FAILED", history.error().Message());
  if (!*history) return EncodeError(w, 404, "FILE_NOT_FOUND", "not found");
  Encode(w, 200, ordered_json(**history));
}

}  // namespace salverin::api::handler
