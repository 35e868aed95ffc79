// The routes on single files of the libraries and on the disk below the media root: read a file
// row, delete files, report duplicates, move duplicates to the trash and back, browse folders,
// and answer a sweeping worker's listing of an output store.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/http/http.h"
#include "salverin/api/handler/file_routes.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/settle/settle.h"

namespace salverin::api::handler {

namespace http = base::http;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The body as JSON; discarded when it is missing or not JSON.
nlohmann::json ReadJSON(http::Request& r) {
  // No body, a failed read and a text that does not parse all give the same discarded value.
  // is_object() is false for it, so the handlers need a single check and no exception handling for
  // the parse.
  if (!r.body) return nlohmann::json(nlohmann::json::value_t::discarded);
  auto body = http::ReadAll(*r.body);
  if (!body) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
}

// The list of texts under key; none when it is there with another type.
std::optional<std::vector<std::string>> Strings(const nlohmann::json& j, const char* key) {
  // A missing key and null both give an empty list, so a caller can tell "nothing given" from
  // "wrong type": {"ids":null} yields an empty list, {"ids":["a",1]} yields none. One bad element
  // refuses the whole list. The handlers call this once they know that j is an object.
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The absolute, lexically clean form of p; none when the working folder cannot be read.
std::optional<std::string> Absolute(std::string_view p) {
  // An empty text is refused, as it would otherwise come to mean the working folder. A relative
  // path is taken from the working folder of the process: "media" started in /srv becomes
  // /srv/media.
  if (p.empty()) return std::nullopt;
  if (p.front() == '/') return pathmap::Clean(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return std::nullopt;
  return pathmap::Clean(std::string(cwd) + "/" + std::string(p));
}

// Compares whole path components and expects both sides clean, without a slash at the end. With
// root /media, /media/lib passes, but /mediax fails because the character at index 6 is x and not
// a slash. The root "/" needs its own case, since the general rule would look for a second slash
// at index 1.
bool Inside(std::string_view root, std::string_view path) {
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The path with every symbolic link resolved; the path itself when it does not exist.
std::string Resolved(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and freed
  // here. The browse handler resolves the root as well as the path: were /media a link to /data,
  // /media/lib would resolve to /data/lib and no longer match the unresolved root.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

// Shared by the trash and restore handlers. Errors the caller can act on get 404 or 409 with a
// code of their own; the rest become a 500 under the code in fallback, which tells the two routes
// apart.
void TrashError(http::ResponseWriter& w, const base::Error& err, std::string_view fallback) {
  if (base::Is(err, storage::ErrLibraryNotFound)) {
    return EncodeError(w, 404, "LIBRARY_NOT_FOUND", "library not found");
  }
  if (base::Is(err, storage::ErrTrashItemNotFound)) {
    return EncodeError(w, 404, "TRASH_ITEM_NOT_FOUND", err.Message());
  }
  if (base::Is(err, storage::ErrFileNotFound)) {
    return EncodeError(w, 404, "FILE_NOT_FOUND", err.Message());
  }
  if (base::Is(err, storage::ErrNotADuplicate)) {
    return EncodeError(w, 409, "NOT_A_DUPLICATE", err.Message());
  }
  if (base::Is(err, storage::ErrNotRestorable)) {
    return EncodeError(w, 409, "NOT_RESTORABLE", err.Message());
  }
  EncodeError(w, 500, fallback, err.Message());
}

// Keeps no state beyond the const deps_, so a request changes nothing in the module itself;
// changes happen in the services it calls.
class FileModule final : public Module {
 public:
  explicit FileModule(FileDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = FileModule;
    using C = RouteClass;
    std::vector<Route> t;
    // The third argument says whether the rows are served at all. The handlers dereference their
    // service without a null check, so a row has to stand under the condition of the very service
    // its handler uses.
    AddRows<M>(t, this, deps_.files != nullptr,
               {{"GET", "/files/{id}", C::kAdmin, 0, &M::HandleGetFile},
                {"POST", "/libraries/{id}/files/delete", C::kAdmin, 0, &M::HandleDeleteFiles}});
    AddRows<M>(t, this, deps_.file_rows != nullptr,
               {{"GET", "/libraries/{id}/duplicates", C::kAdmin, 0, &M::HandleListDuplicates}});
    AddRows<M>(t, this, deps_.trash != nullptr,
               {{"GET", "/libraries/{id}/trash", C::kAdmin, 0, &M::HandleListTrash},
                {"POST", "/libraries/{id}/trash", C::kAdmin, 0, &M::HandleTrashDuplicates},
                {"POST", "/trash/{id}/restore", C::kAdmin, 0, &M::HandleRestoreTrash}});
    // Needs just the media root and no service, so it is served unconditionally.
    AddRows<M>(t, this, true, {{"GET", "/fs/browse", C::kAdmin, 0, &M::HandleBrowseMediaRoot}});
    AddRows<M>(t, this, deps_.sweeps != nullptr,
               {{"POST", "/tasks/{id}/outputs", C::kWorkerSelf, 8 << 20, &M::HandleSweepEntries}});
    return t;
  }

 private:
  void HandleGetFile(http::ResponseWriter& w, http::Request& r);
  void HandleDeleteFiles(http::ResponseWriter& w, http::Request& r);
  void HandleListDuplicates(http::ResponseWriter& w, http::Request& r);
  void HandleListTrash(http::ResponseWriter& w, http::Request& r);
  void HandleTrashDuplicates(http::ResponseWriter& w, http::Request& r);
  void HandleRestoreTrash(http::ResponseWriter& w, http::Request& r);
  void HandleBrowseMediaRoot(http::ResponseWriter& w, http::Request& r);
  void HandleSweepEntries(http::ResponseWriter& w, http::Request& r);

  const FileDeps deps_;
};

}  // namespace

void FileModule::HandleGetFile(http::ResponseWriter& w, http::Request& r) {
  auto d = deps_.files->GetByID(r.Ctx(), r.PathValue("id"));
  // The result wraps an optional: a failed lookup gives 500, and a lookup that worked but found no
  // row gives 404.
  if (!d) return EncodeError(w, 500, "GET_FILE_FAILED", d.error().Message());
  if (!*d) return EncodeError(w, 404, "FILE_NOT_FOUND", "not found");
  ordered_json j = (*d)->file;
  // Without a health record the key is left out, not sent as null.
  if ((*d)->health) j["source_health"] = *(*d)->health;
  Encode(w, 200, j);
}

void FileModule::HandleDeleteFiles(http::ResponseWriter& w, http::Request& r) {
  nlohmann::json body = ReadJSON(r);
  // The checks run from the shape of the body to its content, and the service is called after all
  // of them have passed, so a refused request deletes nothing.
  if (!body.is_object()) return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  auto ids = Strings(body, "ids");
  auto mode_it = body.find("mode");
  // A missing or null mode passes here and fails further down with the message about soft and
  // hard. A mode of another type, such as 1, is answered as an invalid body.
  if (!ids || (mode_it != body.end() && !mode_it->is_string() && !mode_it->is_null())) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  if (ids->empty()) return EncodeError(w, 400, "INVALID_REQUEST", "ids must not be empty");
  std::string mode =
      mode_it != body.end() && mode_it->is_string() ? mode_it->get<std::string>() : "";
  // An exact comparison, so "Soft" is refused as well as the empty text that stands for a missing
  // mode.
  if (mode != libraries::kDeleteSoft && mode != libraries::kDeleteHard) {
    return EncodeError(w, 400, "INVALID_REQUEST", "mode must be 'soft' or 'hard'");
  }
  auto res = deps_.files->Delete(r.Ctx(), r.PathValue("id"), *ids, mode);
  if (!res) {
    const base::Error& err = res.error();
    if (base::Is(err, libraries::ErrFileNotInLibrary)) {
      return EncodeError(w, 400, "FILES_NOT_IN_LIBRARY", err.Message());
    }
    if (base::Is(err, libraries::ErrLibraryNotFound)) {
      return EncodeError(w, 404, "LIBRARY_NOT_FOUND", "library not found");
    }
    return EncodeError(w, 500, "DELETE_FILES_FAILED", err.Message());
  }
  ordered_json out;
  out["deleted"] = res->deleted;
  out["mode"] = mode;
  // The result is converted through its own JSON form and the two lists are picked from that, so
  // their shape follows the service's type while the reply keeps the order deleted, mode, failed,
  // missing.
  ordered_json full = *res;
  out["failed"] = full["failed"];
  out["missing"] = full["missing"];
  Encode(w, 200, out);
}

void FileModule::HandleListDuplicates(http::ResponseWriter& w, http::Request& r) {
  // The library itself is not looked up here, so an unknown id is answered with 200 and an empty
  // report instead of 404.
  auto report = settle::Duplicates(r.Ctx(), *deps_.file_rows, r.PathValue("id"));
  if (!report) return EncodeError(w, 500, "LIST_DUPLICATES_FAILED", report.error().Message());
  Encode(w, 200, ordered_json(*report));
}

void FileModule::HandleListTrash(http::ResponseWriter& w, http::Request& r) {
  auto items = deps_.trash->ListTrash(r.Ctx(), r.PathValue("id"));
  if (!items) return EncodeError(w, 500, "LIST_TRASH_FAILED", items.error().Message());
  // Starts as an array so that no items give []; a default-made JSON value would be sent as null.
  ordered_json list = ordered_json::array();
  for (const store::TrashItem& t : *items) list.push_back(t);
  Encode(w, 200, ordered_json{{"items", std::move(list)}});
}

void FileModule::HandleTrashDuplicates(http::ResponseWriter& w, http::Request& r) {
  nlohmann::json body = ReadJSON(r);
  std::optional<std::vector<std::string>> ids;
  // When the body is no object, ids stays unset. Broken JSON, a wrong type, a missing key and an
  // empty list then all end in the same answer.
  if (body.is_object()) ids = Strings(body, "file_ids");
  if (!ids || ids->empty()) return EncodeError(w, 400, "INVALID_REQUEST", "file_ids is required");
  auto items = deps_.trash->TrashDuplicates(r.Ctx(), r.PathValue("id"), *ids, deps_.clock());
  if (!items) return TrashError(w, items.error(), "TRASH_FAILED");
  ordered_json list = ordered_json::array();
  for (const store::TrashItem& t : *items) list.push_back(t);
  // 202 and not 200, because the items come back while the move is still to be done, in the state
  // "trashing".
  Encode(w, 202, ordered_json{{"items", std::move(list)}});
}

void FileModule::HandleRestoreTrash(http::ResponseWriter& w, http::Request& r) {
  // The id in this path is that of a trash item, not of a file or a library.
  auto item = deps_.trash->RestoreTrash(r.Ctx(), r.PathValue("id"), deps_.clock());
  if (!item) return TrashError(w, item.error(), "RESTORE_FAILED");
  Encode(w, 202, ordered_json(*item));
}

void FileModule::HandleBrowseMediaRoot(http::ResponseWriter& w, http::Request& r) {
  auto root = Absolute(deps_.media_root);
  if (!root) return EncodeError(w, 500, "CONFIG_ERROR", "media root is misconfigured");
  std::string asked = r.url.Query().Get("path");
  if (asked.empty()) asked = *root;
  // realpath and the other C calls stop at the first NUL, so they would check a shorter path than
  // the one the text comparison sees.
  if (asked.find('\0') != std::string::npos) {
    return EncodeError(w, 400, "INVALID_PATH", "invalid path");
  }
  // A relative path in the query is taken from the working folder of the process, not from the
  // media root, and then has to pass the checks like an absolute one.
  auto path = Absolute(asked);
  if (!path) return EncodeError(w, 400, "INVALID_PATH", "invalid path");
  // The lexical check first, then the same check with links resolved, so that a link below the
  // root never leads the listing out of it.
  if (!Inside(*root, *path) || !Inside(Resolved(*root), Resolved(*path))) {
    return EncodeError(w, 403, "PATH_NOT_ALLOWED", "path must be within media root");
  }
  std::error_code ec;
  // The overload with an error code does not throw. Opening fails here for a missing folder, which
  // becomes 404, and also for a plain file or an unreadable folder, which both become 500.
  fs::directory_iterator it(*path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return EncodeError(w, 404, "PATH_NOT_FOUND", "path does not exist");
    }
    return EncodeError(w, 500, "READ_ERROR", "cannot read directory");
  }
  struct Entry {
    std::string name;
    bool is_dir = false;
    int64_t size = 0;
  };
  std::vector<Entry> entries;
  // On an error, increment turns the iterator into the end iterator. The loop then stops as if it
  // were done, so ec has to be checked after it, or a cut-off listing would pass for a full one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    Entry e;
    e.name = it->path().filename().string();
    // Hides dot names, among them the .salverin-trash folder that trashed files move to.
    if (e.name.starts_with(".")) continue;
    // Separate from ec, so that one entry whose status cannot be read is still listed and does not
    // fail the whole folder.
    std::error_code sec;
    // Does not follow links: a link to a folder is listed with is_dir false and without a size.
    fs::file_status st = it->symlink_status(sec);
    e.is_dir = !sec && fs::is_directory(st);
    if (!e.is_dir && !sec && fs::is_regular_file(st)) {
      auto size = it->file_size(sec);
      if (!sec) e.size = static_cast<int64_t>(size);
    }
    entries.push_back(std::move(e));
  }
  if (ec) return EncodeError(w, 500, "READ_ERROR", "cannot read directory");
  // The file system returns entries in no set order. Names compare by byte, so capitals come
  // first: "Films" stands before "a.mkv".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  ordered_json items = ordered_json::array();
  for (const Entry& e : entries) {
    ordered_json j;
    j["name"] = e.name;
    j["path"] = pathmap::Join(*path, e.name);
    j["is_dir"] = e.is_dir;
    // A size of 0 is left out, which covers links and unreadable entries but also empty files.
    if (!e.is_dir && e.size > 0) j["size"] = e.size;
    items.push_back(std::move(j));
  }
  // Stays empty at the root, which tells the reader that there is no way up. Below it, with root
  // /media, the path /media/lib/Films gives /media/lib.
  std::string parent;
  if (*path != *root && *path != "/") {
    std::string up = pathmap::Clean(*path + "/..");
    if (Inside(*root, up)) parent = up;
  }
  ordered_json out;
  out["items"] = std::move(items);
  out["parent"] = parent;
  out["path"] = *path;
  out["root"] = *root;
  Encode(w, 200, out);
}

void FileModule::HandleSweepEntries(http::ResponseWriter& w, http::Request& r) {
  std::string worker;
  // When the caller is known its own name counts and the header is ignored. X-Worker-ID is read
  // just for requests that carry no caller.
  if (const identity::Caller* c = CallerOf(r)) {
    worker = c->identity.name;
  } else {
    worker = r.header.Get("X-Worker-ID");
  }
  if (worker.empty()) return EncodeError(w, 400, "INVALID_REQUEST", "X-Worker-ID header required");
  nlohmann::json body = ReadJSON(r);
  std::vector<storage::SweepEntry> entries;
  try {
    // Thrown to share the catch below with the conversion of the entries, so a body of the wrong
    // shape and a bad entry get the same 400. Missing or null entries are no error and count as an
    // empty list.
    if (!body.is_object()) throw std::invalid_argument("body");
    auto it = body.find("entries");
    if (it != body.end() && !it->is_null()) entries = it->get<std::vector<storage::SweepEntry>>();
  } catch (const std::exception&) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  // The worker's name goes along so that the service can refuse one that does not hold the task,
  // which is answered with 409.
  auto paths = deps_.sweeps->SweepOutputs(r.Ctx(), r.PathValue("id"), worker, entries);
  if (!paths) {
    const base::Error& err = paths.error();
    if (base::Is(err, storage::ErrSweepTaskNotFound)) {
      return EncodeError(w, 404, "TASK_NOT_FOUND", err.Message());
    }
    if (base::Is(err, storage::ErrJobNotOwned)) {
      return EncodeError(w, 409, "JOB_OWNERSHIP_LOST", err.Message());
    }
    return EncodeError(w, 500, "SWEEP_FAILED", err.Message());
  }
  // The paths the service picked from the listing go back under "delete"; nothing is removed from
  // disk in this handler.
  Encode(w, 200, nlohmann::json{{"delete", *paths}});
}

std::unique_ptr<Module> FileRoutes(FileDeps deps) {
  return std::make_unique<FileModule>(std::move(deps));
}

}  // namespace salverin::api::handler
