// The coordinator's libraries, media root and storage report, the free space of a share, and the
// farm workers.
#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::farmclient {

using namespace std::chrono_literals;

namespace {

// ListLibraries sends this single request and asks for no second page, so 1000 is the most it
// requests.
constexpr std::string_view kLibrariesPage = "/libraries?limit=1000";
// How long AdmitWorker waits before it asks again for a worker the coordinator does not know.
constexpr base::Duration kAdmitRetry = 2s;

// Calls that put a library or worker id in the path build it with these two helpers, so that the
// id goes through PathSegment first.
std::string LibraryPath(std::string_view id) { return "/libraries/" + PathSegment(id); }
std::string WorkerPath(std::string_view id) { return "/workers/" + PathSegment(id); }

// The body of CreateLibrary and UpdateLibrary: these five members and nothing else, so neither
// call ever changes the output roots or the opt-out.
std::string LibraryBody(const Library& lib) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = lib.name;
  j["path"] = lib.path;
  // Set to an array before the loop so that a library without excludes sends []. Relying on
  // push_back alone would leave the member null when the list is empty.
  j["excludes"] = nlohmann::ordered_json::array();
  for (const std::string& e : lib.excludes) j["excludes"].push_back(e);
  j["auto_scan_enabled"] = lib.auto_scan_enabled;
  j["scan_interval_s"] = lib.scan_interval_s;
  return base::JsonCompact(j);
}

// The "items" list of a list answer; a missing or null member is the empty list.
template <typename T>
base::Result<std::vector<T>> Items(const nlohmann::json& page) {
  // A body that is not an object is an error, unlike an object without "items", which counts as an
  // empty list.
  if (!page.is_object()) return base::Error("decode the answer: not an object");
  std::vector<T> out;
  auto it = page.find("items");
  if (it == page.end() || it->is_null()) return out;
  try {
    // Runs the from_json of T for each entry. One entry that throws fails the whole call, so a
    // caller never gets a partial list.
    it->get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("decode the answer: {}", e.what());
  }
  return out;
}

// Gives callers one error, ErrNotFound, to test for when the library they named does not exist.
// Success and other failures pass through unchanged.
base::Status NotFoundAs404(base::Status st) {
  if (!st && HasStatus(st.error(), 404)) return base::Error(ErrNotFound.ToError());
  return st;
}

}  // namespace

// The id and the three output roots are left out when empty, while the other members are always
// written. Requests to create or update a library do not use this form but the narrower
// LibraryBody.
void to_json(nlohmann::ordered_json& j, const Library& l) {
  j = nlohmann::ordered_json::object();
  if (!l.id.empty()) j["id"] = l.id;
  j["name"] = l.name;
  j["path"] = l.path;
  j["excludes"] = l.excludes;
  j["auto_scan_enabled"] = l.auto_scan_enabled;
  j["scan_interval_s"] = l.scan_interval_s;
  if (!l.output_root.empty()) j["output_root"] = l.output_root;
  if (!l.default_output_root.empty()) j["default_output_root"] = l.default_output_root;
  if (!l.effective_output_root.empty()) j["effective_output_root"] = l.effective_output_root;
  j["client_workflows_opt_out"] = l.client_workflows_opt_out;
}

void from_json(const nlohmann::json& j, Library& l) {
  // Starts from the defaults so that nothing the object held before survives into the new value.
  // The decoders below begin the same way.
  l = Library{};
  base::ReadMember(j, "id", l.id);
  base::ReadMember(j, "name", l.name);
  base::ReadMember(j, "path", l.path);
  base::ReadMember(j, "excludes", l.excludes);
  base::ReadMember(j, "auto_scan_enabled", l.auto_scan_enabled);
  base::ReadMember(j, "scan_interval_s", l.scan_interval_s);
  base::ReadMember(j, "output_root", l.output_root);
  base::ReadMember(j, "default_output_root", l.default_output_root);
  base::ReadMember(j, "effective_output_root", l.effective_output_root);
  base::ReadMember(j, "client_workflows_opt_out", l.client_workflows_opt_out);
}

void from_json(const nlohmann::json& j, OutputHold& h) {
  h = OutputHold{};
  base::ReadMember(j, "need_bytes", h.need_bytes);
  base::ReadMember(j, "free_bytes", h.free_bytes);
}

void from_json(const nlohmann::json& j, StorageRoot& r) {
  r = StorageRoot{};
  base::ReadMember(j, "root", r.root);
  base::ReadMember(j, "libraries", r.libraries);
  // Free and total space are read as optional values, so a share whose space was not reported can
  // be told from a full one with 0 bytes free.
  base::ReadOptional(j, "free_bytes", r.free_bytes);
  base::ReadOptional(j, "total_bytes", r.total_bytes);
  base::ReadMember(j, "output_bytes", r.output_bytes);
  base::ReadMember(j, "outputs", r.outputs);
  base::ReadOptional(j, "hold", r.hold);
}

void from_json(const nlohmann::json& j, StorageLibrary& l) {
  l = StorageLibrary{};
  base::ReadMember(j, "library_id", l.library_id);
  base::ReadMember(j, "effective_output_root", l.effective_output_root);
  base::ReadMember(j, "output_bytes", l.output_bytes);
  base::ReadMember(j, "outputs", l.outputs);
}

void from_json(const nlohmann::json& j, StorageSavings& s) {
  s = StorageSavings{};
  base::ReadMember(j, "runs", s.runs);
  base::ReadMember(j, "source_bytes", s.source_bytes);
  base::ReadMember(j, "saved_bytes", s.saved_bytes);
}

void from_json(const nlohmann::json& j, KeptOriginals& k) {
  k = KeptOriginals{};
  base::ReadMember(j, "files", k.files);
  base::ReadMember(j, "bytes", k.bytes);
}

void from_json(const nlohmann::json& j, Storage& s) {
  s = Storage{};
  base::ReadMember(j, "min_free_bytes", s.min_free_bytes);
  base::ReadMember(j, "roots", s.roots);
  base::ReadMember(j, "libraries", s.libraries);
  base::ReadOptional(j, "saved", s.saved);
  base::ReadOptional(j, "kept_originals", s.kept_originals);
}

void from_json(const nlohmann::json& j, Worker& w) {
  w = Worker{};
  base::ReadMember(j, "id", w.id);
  base::ReadMember(j, "hostname", w.hostname);
  base::ReadMember(j, "display_name", w.display_name);
  base::ReadMember(j, "enabled", w.enabled);
  base::ReadMember(j, "concurrency", w.concurrency);
  base::ReadMember(j, "hw_accel", w.hw_accel);
  base::ReadMember(j, "capabilities", w.capabilities);
  base::ReadMember(j, "disk_free_bytes", w.disk_free_bytes);
  // Read leniently: a missing or oddly typed part is skipped without an error. For example,
  // reasons of ["offline", 3] give just "offline", and an availability that is not an object
  // leaves the list empty, which reads as available.
  if (auto a = j.find("availability"); a != j.end() && a->is_object()) {
    if (auto r = a->find("reasons"); r != a->end() && r->is_array()) {
      for (const auto& reason : *r) {
        if (reason.is_string()) w.unavailable.push_back(reason.get<std::string>());
      }
    }
  }
  std::string seen;
  base::ReadMember(j, "last_seen_at", seen);
  if (!seen.empty()) {
    // A time stamp that cannot be parsed leaves last_seen_at unset, so one bad value does not fail
    // the whole worker list.
    if (auto t = base::ParseRFC3339(seen)) w.last_seen_at = *t;
  }
}

void from_json(const nlohmann::json& j, CertificateRecord& c) {
  c = CertificateRecord{};
  base::ReadMember(j, "serial", c.serial);
  base::ReadMember(j, "role", c.role);
  base::ReadMember(j, "name", c.name);
  std::string expires, revoked;
  base::ReadMember(j, "expires_at", expires);
  base::ReadMember(j, "revoked_at", revoked);
  // A time the answer does not give readably counts against the certificate.
  if (auto t = base::ParseRFC3339(expires)) c.expires_at = *t;
  // Being set is what marks a revocation. A text such as "soon" does not parse and gives the
  // default time, so the certificate still counts as revoked; an empty or missing member leaves
  // the field unset.
  if (!revoked.empty()) c.revoked_at = base::ParseRFC3339(revoked).value_or(base::Time{});
}

// The map is built on the first call and lives until the program ends, so the reference may be
// kept. It is const and holds only these codes, so look a code up with find and handle the case
// where it has no label.
const std::map<std::string, std::string>& AccelLabels() {
  static const std::map<std::string, std::string> kLabels = {
      {"nvenc", "NVIDIA"},
      {"vaapi", "VAAPI"},
      {"qsv", "Intel Quick Sync"},
      {"videotoolbox", "VideoToolbox"},
      {"amf", "AMD"},
  };
  return kLabels;
}

base::Result<ShareSpace> ShareFreeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    // Copied at once, because later library calls may overwrite errno before the message is built.
    int err = errno;
    return base::Errorf("free space of {}: {}", folder, std::strerror(err));
  }
  // statvfs counts f_bavail and f_blocks in units of f_frsize, not f_bsize. With a unit of 4096
  // and 1000 available blocks the result is 4096000 bytes. f_bavail leaves out the blocks reserved
  // for privileged processes, so it is what an ordinary process can still write.
  const auto block = static_cast<int64_t>(st.f_frsize);
  return ShareSpace{static_cast<int64_t>(st.f_bavail) * block,
                    static_cast<int64_t>(st.f_blocks) * block};
}

base::Result<std::vector<Library>> Client::ListLibraries(const base::Context& ctx) {
  nlohmann::json page;
  // The list arrives wrapped in an object, so this takes the raw JSON from Do and lets Items
  // unwrap it; calls that answer with a single record use DoInto. The braces at the end hold the
  // statuses that count as success.
  if (auto st = Do(Via::kCall, ctx, "GET", kLibrariesPage, std::nullopt, &page, {200}); !st) {
    return st.error();
  }
  return Items<Library>(page);
}

base::Result<Library> Client::GetLibrary(const base::Context& ctx, std::string_view id) {
  Library out;
  auto st =
      NotFoundAs404(DoInto(Via::kCall, ctx, "GET", LibraryPath(id), std::nullopt, out, {200}));
  if (!st) return st.error();
  return out;
}

base::Result<Library> Client::CreateLibrary(const base::Context& ctx, const Library& lib) {
  Library out;
  // A 404 is passed on as it is here: no library was named, so ErrNotFound would mislead the
  // caller.
  auto st = DoInto(Via::kCall, ctx, "POST", "/libraries", LibraryBody(lib), out, {201, 200});
  if (!st) return st.error();
  return out;
}

base::Result<Library> Client::UpdateLibrary(const base::Context& ctx, const Library& lib) {
  Library out;
  // The id must be set in lib, since it goes into the path and not into the body. The result is
  // the record from the answer, not a copy of lib.
  auto st = NotFoundAs404(
      DoInto(Via::kCall, ctx, "PUT", LibraryPath(lib.id), LibraryBody(lib), out, {200}));
  if (!st) return st.error();
  return out;
}

base::Status Client::SetLibraryOptOut(const base::Context& ctx, std::string_view id, bool opt_out) {
  // Sends the one member that LibraryBody leaves out, which makes this the call that changes the
  // opt-out.
  nlohmann::ordered_json body = {{"client_workflows_opt_out", opt_out}};
  return NotFoundAs404(
      Do(Via::kCall, ctx, "PATCH", LibraryPath(id), base::JsonCompact(body), nullptr, {200}));
}

base::Result<Library> Client::SetLibraryOutputRoot(const base::Context& ctx, std::string_view id,
                                                   std::string_view folder) {
  nlohmann::ordered_json body = {{"output_root", std::string(folder)}};
  Library out;
  auto st = NotFoundAs404(
      DoInto(Via::kCall, ctx, "PATCH", LibraryPath(id), base::JsonCompact(body), out, {200}));
  // A 400 here means that the coordinator turned the folder down. It becomes ErrRefused, with the
  // details of the original error attached as the payload. StatusOf may be dereferenced only
  // because HasStatus has just found a status in the same error.
  if (!st && HasStatus(st.error(), 400)) {
    return base::Error::WithPayload(std::string(ErrRefused.Text()), *StatusOf(st.error()),
                                    ErrRefused.ToError());
  }
  if (!st) return st.error();
  return out;
}

base::Status Client::DeleteLibrary(const base::Context& ctx, std::string_view id) {
  auto st = Do(Via::kCall, ctx, "DELETE", LibraryPath(id), std::nullopt, nullptr, {204, 200});
  // A library that is already gone counts as deleted, so repeating the call after a lost answer
  // succeeds.
  if (!st && HasStatus(st.error(), 404)) return base::Ok();
  return st;
}

base::Status Client::RescanLibrary(const base::Context& ctx, std::string_view id,
                                   std::string_view folder) {
  nlohmann::ordered_json body = {{"library_id", std::string(id)}};
  // An empty folder is left out of the request instead of being sent as an empty string.
  if (!folder.empty()) body["folder"] = std::string(folder);
  // The accepted statuses include 202, which means that the request was taken but not yet carried
  // out. Success therefore does not say that the scan has finished.
  return Do(Via::kCall, ctx, "POST", "/scans", base::JsonCompact(body), nullptr, {202, 200, 201});
}

base::Result<std::string> Client::MediaRoot(const base::Context& ctx) {
  nlohmann::json answer;
  if (auto st = Do(Via::kCall, ctx, "GET", "/config", std::nullopt, &answer, {200}); !st) {
    return st.error();
  }
  // Checked before the member is read, so that a list or a bare value gives a clear error. An
  // object without media_root gives an empty string, which callers must be ready for.
  if (!answer.is_object()) return base::Error("decode the answer: not an object");
  std::string root;
  try {
    base::ReadMember(answer, "media_root", root);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("decode the answer: {}", e.what());
  }
  return root;
}

base::Result<Storage> Client::GetStorage(const base::Context& ctx) {
  Storage out;
  if (auto st = DoInto(Via::kCall, ctx, "GET", "/storage", std::nullopt, out, {200}); !st) {
    return st.error();
  }
  return out;
}

base::Result<std::vector<Worker>> Client::Workers(const base::Context& ctx) {
  nlohmann::json page;
  if (auto st = Do(Via::kCall, ctx, "GET", "/workers", std::nullopt, &page, {200}); !st) {
    return st.error();
  }
  return Items<Worker>(page);
}

base::Result<std::vector<CertificateRecord>> Client::Certificates(const base::Context& ctx) {
  nlohmann::json page;
  if (auto st = Do(Via::kCall, ctx, "GET", "/certificates", std::nullopt, &page, {200}); !st) {
    return st.error();
  }
  return Items<CertificateRecord>(page);
}

base::Result<std::optional<Worker>> Client::GetWorker(const base::Context& ctx,
                                                      std::string_view id) {
  Worker out;
  auto st = DoInto(Via::kCall, ctx, "GET", WorkerPath(id), std::nullopt, out, {200});
  // An unknown worker is a normal outcome here: the call succeeds with an empty optional, where
  // GetLibrary would return ErrNotFound. Callers must check both the result and the optional
  // inside it.
  if (!st && HasStatus(st.error(), 404)) return std::optional<Worker>();
  if (!st) return st.error();
  return std::optional<Worker>(std::move(out));
}

base::Status Client::EnableWorker(const base::Context& ctx, std::string_view id) {
  return Do(Via::kCall, ctx, "POST", WorkerPath(id) + "/enable", std::nullopt, nullptr, {200, 204});
}

base::Status Client::NameWorker(const base::Context& ctx, std::string_view id,
                                std::string_view display_name) {
  nlohmann::ordered_json body = {{"display_name", std::string(display_name)}};
  return Do(Via::kCall, ctx, "PATCH", WorkerPath(id), base::JsonCompact(body), nullptr, {200, 204});
}

base::Status Client::DeleteWorker(const base::Context& ctx, std::string_view id) {
  auto st = Do(Via::kCall, ctx, "DELETE", WorkerPath(id), std::nullopt, nullptr, {200, 204});
  // As in DeleteLibrary, a worker that no longer exists counts as deleted.
  if (!st && HasStatus(st.error(), 404)) return base::Ok();
  return st;
}

base::Status Client::AdmitWorker(const base::Context& ctx, std::string_view id,
                                 std::string_view display_name) {
  while (true) {
    // A worker that has just joined may not have reached the coordinator yet, and a lookup that
    // fails now may succeed later: both wait and ask again until the caller's context ends.
    auto found = GetWorker(ctx, id);
    // The first test asks whether the lookup worked, the second whether the coordinator knows the
    // worker.
    if (found && *found) {
      const Worker& w = **found;
      // The name is set before the worker is enabled, so a failed rename returns with the worker
      // still in its former state. An empty or unchanged name sends nothing, and for a worker
      // already enabled the whole call then makes no change. Failures of these two steps go
      // straight to the caller; only the lookup is repeated.
      if (!display_name.empty() && display_name != w.display_name) {
        if (auto st = NameWorker(ctx, id, display_name); !st) return st;
      }
      if (w.enabled) return base::Ok();
      return EnableWorker(ctx, id);
    }
    // The first lookup is made at once and the next ones follow after pauses of 2 s each. Sleep
    // returns false when the context ends, and only then is Err() dereferenced. With a context
    // that never ends, this waits as long as the worker stays unknown.
    if (!ctx.Sleep(kAdmitRetry)) return *ctx.Err();
  }
}

}  // namespace kavrin::farmclient
