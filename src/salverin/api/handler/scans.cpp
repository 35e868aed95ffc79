// The scan routes: start scans, read them and the files they saw, delete them, follow one live;
// and the walk step's entries that a worker posts while it walks.
#include "salverin/api/scans/scans.h"

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/scan_module.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

// The whole body as JSON; none when it cannot be read or parsed.
std::optional<nlohmann::json> ScanBody(http::Request& r) {
  if (!r.body) return std::nullopt;
  auto body = http::ReadAll(*r.body);
  if (!body) return std::nullopt;
  // Without exceptions, text that does not parse comes back as a discarded value. A valid "null"
  // or "[]" does get through, so callers still test for an object.
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Maps the errors of StartFolder to answers: the known ones are the caller's to resolve (400, 409,
// 404), and what is left counts as a failure of the server.
void ScanStartFailure(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, scans::ErrFolderNotScannable)) {
    return EncodeError(w, 400, "INVALID_FOLDER", err.Message());
  }
  if (base::Is(err, scans::ErrScanBusy)) return EncodeError(w, 409, "SCAN_BUSY", err.Message());
  if (base::Is(err, scans::ErrLibraryNotFound)) {
    return EncodeError(w, 404, "LIBRARY_NOT_FOUND", err.Message());
  }
  EncodeError(w, 500, "SCAN_START_FAILED", err.Message());
}

// Says whether a scan's record can still change. HandleScanEvents uses it to close the stream
// after the first frame.
bool Final(std::string_view state) {
  return state == store::kScanCompleted || state == store::kScanFailed ||
         state == store::kScanCancelled;
}

}  // namespace

void ScanModule::HandleListScans(http::ResponseWriter& w, http::Request& r) {
  auto list = deps_.scans->List(r.Ctx());
  if (!list) return EncodeError(w, 500, "LIST_SCANS_FAILED", list.error().Message());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::Scan& s : *list) items.push_back(s);
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  // Not paged: total is the number of items sent, and offset and limit are 0.
  out["total"] = list->size();
  out["offset"] = 0;
  out["limit"] = 0;
  Encode(w, 200, out);
}

void ScanModule::HandleStartScan(http::ResponseWriter& w, http::Request& r) {
  auto body = ScanBody(r);
  if (!body || !body->is_object()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  std::string library_id, folder;
  try {
    // An absent key gives the empty string, while a value of another type, as in {"library_id":
    // 5}, throws and becomes the 400 below.
    library_id = body->value("library_id", std::string());
    folder = body->value("folder", std::string());
  } catch (const nlohmann::json::exception&) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  if (library_id.empty()) return EncodeError(w, 400, "INVALID_REQUEST", "library_id is required");
  // folder may be empty, which scans the library from its root. Inside a folder that a pending
  // scan already covers, the answer is that scan and no second one is made.
  auto scan = deps_.scans->StartFolder(r.Ctx(), library_id, folder);
  if (!scan) return ScanStartFailure(w, scan.error());
  nlohmann::ordered_json out = *scan;
  // 202, since the walk is still to come: the scan returned is normally pending and its progress
  // is read from the other routes.
  Encode(w, 202, out);
}

void ScanModule::HandleGetScan(http::ResponseWriter& w, http::Request& r) {
  auto scan = deps_.scans->Get(r.Ctx(), r.PathValue("id"));
  // Get has three outcomes: an error (500), a lookup that worked but found nothing (404), and the
  // scan, which is why it is dereferenced twice below.
  if (!scan) return EncodeError(w, 500, "GET_SCAN_FAILED", scan.error().Message());
  if (!*scan) return EncodeError(w, 404, "SCAN_NOT_FOUND", "scan not found");
  nlohmann::ordered_json out = **scan;
  Encode(w, 200, out);
}

void ScanModule::HandleDeleteScan(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.scans->Delete(r.Ctx(), r.PathValue("id")); !st) {
    // A scan the service still needs, such as the latest completed one, is a conflict and not a
    // server error.
    if (base::Is(st.error(), scans::ErrScanInUse)) {
      return EncodeError(w, 409, "SCAN_IN_USE", st.error().Message());
    }
    return EncodeError(w, 500, "DELETE_SCAN_FAILED", st.error().Message());
  }
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

void ScanModule::HandleListScanFiles(http::ResponseWriter& w, http::Request& r) {
  const Page page = ParsePagination(r);
  auto files = deps_.scans->ListFiles(r.Ctx(), r.PathValue("id"), page.limit, page.offset);
  if (!files) return EncodeError(w, 500, "LIST_FILES_FAILED", files.error().Message());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::File& f : files->files) items.push_back(f);
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  out["total"] = files->total;
  // The values applied are echoed, not those asked for: limit=500 comes back as 200.
  out["offset"] = page.offset;
  out["limit"] = page.limit;
  Encode(w, 200, out);
}

void ScanModule::HandleScanEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // Subscribing before reading the record: a final event published in between is not lost.
  auto sub = deps_.scans->SubscribeScan(id);
  // Unsubscribes on each return below, including the error answers. It refers to id and sub, so it
  // has to be declared after them.
  struct Drop {
    scans::ScanService& s;
    const std::string& id;
    const scans::ScanBroker::Subscription& sub;
    ~Drop() { s.UnsubscribeScan(id, sub); }
  } drop{*deps_.scans, id, sub};
  auto scan = deps_.scans->Get(r.Ctx(), id);
  if (!scan) return EncodeError(w, 500, "GET_SCAN_FAILED", scan.error().Message());
  if (!*scan) return EncodeError(w, 404, "SCAN_NOT_FOUND", "scan not found");
  // A snapshot: later changes reach the client through sub, not through this record.
  const store::Scan& s = **scan;
  BeginEventStream(w);
  scans::ScanEvent first{.scan_id = s.id, .state = s.state, .file_count = s.file_count};
  if (s.state == store::kScanFailed) {
    first.type = scans::kScanError;
    first.error = s.error_msg;
  } else if (s.state == store::kScanCompleted) {
    first.type = scans::kScanComplete;
  } else {
    // A cancelled scan is reported as progress too; its state field tells the client, and the
    // Final check then ends the stream.
    first.type = scans::kScanProgress;
  }
  if (!WriteSSEFrame(w, "", first)) return;
  // The stream of a finished scan is this one frame. Waiting on sub here could hold the connection
  // open for an event that was published long ago.
  if (Final(s.state)) return;
  while (auto e = sub->Recv(r.Ctx())) {
    if (!WriteSSEFrame(w, "", *e)) return;
    // The closing event is written before the loop is left, so the client gets to see how the scan
    // ended.
    if (e->type == scans::kScanComplete || e->type == scans::kScanError) return;
  }
}

void ScanModule::HandleScanEntries(http::ResponseWriter& w, http::Request& r) {
  std::string worker;
  if (const identity::Caller* c = CallerOf(r)) {
    // The name from the token wins over the header. When the worker proxy made the call, ActFor
    // has already replaced it with the worker acted for.
    worker = c->identity.name;
  } else {
    worker = r.header.Get("X-Worker-ID");
  }
  if (worker.empty()) return EncodeError(w, 400, "INVALID_REQUEST", "X-Worker-ID header required");
  auto body = ScanBody(r);
  std::vector<scans::ScanEntry> entries;
  try {
    // Thrown to share the catch below with the conversion of the entries, so that a bad body and a
    // malformed entry get the same 400.
    if (!body || !body->is_object()) throw std::invalid_argument("body");
    auto it = body->find("entries");
    // Absent or null entries make an empty batch. It still goes to RecordEntries, so a worker that
    // does not hold the task gets its 409 even with nothing to report.
    if (it != body->end() && !it->is_null()) {
      entries = it->get<std::vector<scans::ScanEntry>>();
    }
  } catch (const std::exception&) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  // worker is passed along because a batch is taken only from the task's current holder. One bad
  // entry refuses the whole batch, and nothing of it is stored.
  auto st = deps_.scans->RecordEntries(r.Ctx(), r.PathValue("id"), worker, entries);
  if (!st) {
    const base::Error& err = st.error();
    if (base::Is(err, scans::ErrTaskNotFound)) {
      return EncodeError(w, 404, "TASK_NOT_FOUND", err.Message());
    }
    if (base::Is(err, scans::ErrJobNotOwned)) {
      return EncodeError(w, 409, "JOB_OWNERSHIP_LOST", err.Message());
    }
    if (base::Is(err, scans::ErrUnsafeEntry)) {
      return EncodeError(w, 400, "INVALID_ENTRIES", err.Message());
    }
    return EncodeError(w, 500, "RECORD_ENTRIES_FAILED", err.Message());
  }
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

std::vector<Route> ScanModule::Routes() {
  using M = ScanModule;
  using C = RouteClass;
  std::vector<Route> t;
  const bool scans = deps_.scans != nullptr;
  // A cap of 0 means the server's default, which Guard fills in. The entries route sets its own, 8
  // << 20 = 8388608 bytes (8 MiB), because a batch of files can be large.
  AddRows<M>(t, this, scans,
             {{"GET", "/scans", C::kAdmin, 0, &M::HandleListScans},
              {"POST", "/scans", C::kAdmin, 0, &M::HandleStartScan},
              {"GET", "/scans/{id}", C::kAdmin, 0, &M::HandleGetScan},
              {"DELETE", "/scans/{id}", C::kAdmin, 0, &M::HandleDeleteScan},
              {"GET", "/scans/{id}/files", C::kAdmin, 0, &M::HandleListScanFiles},
              {"GET", "/scans/{id}/events", C::kAdmin, 0, &M::HandleScanEvents},
              {"POST", "/tasks/{id}/entries", C::kWorkerSelf, 8 << 20, &M::HandleScanEntries}});
  // Depends on its own service, so the operations can be served without the scans and the other
  // way round. "/scan-ops/events" also fits "/scan-ops/{id}"; the router prefers the literal one
  // for GET.
  AddRows<M>(t, this, deps_.scan_ops != nullptr,
             {{"GET", "/scan-ops", C::kAdmin, 0, &M::HandleListScanOps},
              {"POST", "/scan-ops", C::kAdmin, 0, &M::HandleCreateScanOp},
              {"GET", "/scan-ops/events", C::kAdmin, 0, &M::HandleAllScanOpEvents},
              {"GET", "/scan-ops/{id}", C::kAdmin, 0, &M::HandleGetScanOp},
              {"DELETE", "/scan-ops/{id}", C::kAdmin, 0, &M::HandleCancelScanOp},
              {"GET", "/scan-ops/{id}/events", C::kAdmin, 0, &M::HandleScanOpEvents}});
  return t;
}

std::unique_ptr<Module> ScanRoutes(ScanDeps deps) {
  return std::make_unique<ScanModule>(std::move(deps));
}

}  // namespace salverin::api::handler
