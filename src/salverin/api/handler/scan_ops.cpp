// Scans as operations: list, start, read and cancel them, and follow one operation or all of
// them live.
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/scan_module.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

constexpr char kOpNotFound[] = "task not found";

// The opening snapshot and the live events are both wrapped here, so a client of either stream
// parses one shape: {"type": ..., "task": {...}}.
nlohmann::json OpFrame(std::string_view type, const nlohmann::json& op) {
  nlohmann::json j;
  j["type"] = type;
  j["task"] = op;
  return j;
}

}  // namespace

void ScanModule::HandleListScanOps(http::ResponseWriter& w, http::Request& r) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  std::vector<scanops::ScanOp> ops = deps_.scan_ops->List(r.Ctx());
  for (const scanops::ScanOp& op : ops) items.push_back(op);
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  // The list is sent whole: total counts the items just written, and offset and limit stay 0.
  out["total"] = ops.size();
  out["offset"] = 0;
  out["limit"] = 0;
  Encode(w, 200, out);
}

void ScanModule::HandleCreateScanOp(http::ResponseWriter& w, http::Request& r) {
  // Starts out discarded, so a missing body, a failed read and a parse error all fail the
  // is_object test below and share one 400.
  nlohmann::json body(nlohmann::json::value_t::discarded);
  if (r.body) {
    if (auto b = http::ReadAll(*r.body)) {
      body = nlohmann::json::parse(*b, nullptr, /*allow_exceptions=*/false);
    }
  }
  std::string type, library_id;
  nlohmann::json params = nlohmann::json::object();
  try {
    if (!body.is_object()) throw std::invalid_argument("body");
    // value() gives the empty string for an absent key but throws for one of another type:
    // {"type": 5} ends in the catch.
    type = body.value("type", std::string());
    library_id = body.value("library_id", std::string());
    if (auto it = body.find("params"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) throw std::invalid_argument("params");
      params = *it;
    }
  } catch (const std::exception&) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  if (type.empty()) return EncodeError(w, 400, "INVALID_REQUEST", "type is required");
  // With "library_id": "L" and no params, params becomes {"library_id": "L"}. With "M" already
  // inside params, "M" stays and "L" is dropped. A null or absent params counts as an empty
  // object.
  if (!library_id.empty() && !params.contains("library_id")) params["library_id"] = library_id;
  // The library inside params wins over the top-level one.
  std::string library;
  // A library_id in params that is not a string leaves library empty, while params still goes to
  // Create as it came.
  if (auto it = params.find("library_id"); it != params.end() && it->is_string()) {
    library = it->get<std::string>();
  }
  auto op = deps_.scan_ops->Create(r.Ctx(), type, library, params);
  if (!op) {
    const base::Error& err = op.error();
    if (base::Is(err, scans::ErrFolderNotScannable)) {
      return EncodeError(w, 400, "INVALID_FOLDER", err.Message());
    }
    if (base::Is(err, scans::ErrScanBusy)) return EncodeError(w, 409, "SCAN_BUSY", err.Message());
    if (base::Is(err, scans::ErrLibraryNotFound)) {
      return EncodeError(w, 404, "LIBRARY_NOT_FOUND", err.Message());
    }
    // Other failures answer 400 here, whereas starting a scan through /scans answers 500 for them.
    return EncodeError(w, 400, "TASK_CREATE_FAILED", err.Message());
  }
  nlohmann::ordered_json out = *op;
  Encode(w, 202, out);
}

void ScanModule::HandleGetScanOp(http::ResponseWriter& w, http::Request& r) {
  auto op = deps_.scan_ops->Get(r.Ctx(), r.PathValue("id"));
  if (!op) return EncodeError(w, 404, "TASK_NOT_FOUND", kOpNotFound);
  nlohmann::ordered_json out = *op;
  Encode(w, 200, out);
}

void ScanModule::HandleCancelScanOp(http::ResponseWriter& w, http::Request& r) {
  // Cancel gives one negative answer for an unknown id and for an operation that has already
  // ended, hence the wording of the message.
  if (!deps_.scan_ops->Cancel(r.Ctx(), r.PathValue("id"))) {
    return EncodeError(w, 404, "TASK_NOT_FOUND", "task not found or already terminal");
  }
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

void ScanModule::HandleScanOpEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  scanops::ScanOpService& ops = *deps_.scan_ops;
  // Subscribed before the operation is read, so that a change in between is not lost.
  auto sub = ops.SubscribeTask(id);
  // Drops the subscription on each way out, the 404 and a failed write included. It holds
  // references, so it is declared after id and sub and is destroyed before them.
  struct Drop {
    scanops::ScanOpService& s;
    const std::string& id;
    const fleet::ScanOpBroker::Subscription& sub;
    ~Drop() { s.UnsubscribeTask(id, sub); }
  } drop{ops, id, sub};
  auto op = ops.Get(r.Ctx(), id);
  if (!op) return EncodeError(w, 404, "TASK_NOT_FOUND", kOpNotFound);
  BeginEventStream(w);
  // The current state goes out first, marked as progress even when the operation is over; a
  // finished one gets this single frame and the stream ends.
  if (!WriteSSEFrame(w, "", OpFrame(scans::kOpProgress, scanops::ToJSON(*op)))) return;
  if (op->IsTerminal()) return;
  while (auto e = sub->Recv(r.Ctx())) {
    if (!WriteSSEFrame(w, "", OpFrame(e->type, *e->op))) return;
    // Guards the lookup below, since value() throws on JSON that is not an object. Such an event
    // is still passed on.
    if (!e->op->is_object()) continue;
    const std::string state = e->op->value("state", "");
    // Checked after the frame is written, so that the client sees the final state before the
    // stream closes.
    if (state == scanops::kCompleted || state == scanops::kFailed || state == scanops::kCancelled) {
      return;
    }
  }
}

void ScanModule::HandleAllScanOpEvents(http::ResponseWriter& w, http::Request& r) {
  scanops::ScanOpService& ops = *deps_.scan_ops;
  auto sub = ops.SubscribeAll();
  struct Drop {
    scanops::ScanOpService& s;
    const fleet::ScanOpBroker::Subscription& sub;
    ~Drop() { s.UnsubscribeAll(sub); }
  } drop{ops, sub};
  // The operations are read before the stream starts: a caller that sees the stream open knows
  // that every later change reaches it as an event.
  std::vector<scanops::ScanOp> current = ops.List(r.Ctx());
  BeginEventStream(w);
  // The subscription is older than this list, so a change made in between can show up in a
  // snapshot and again as an event.
  for (const scanops::ScanOp& op : current) {
    if (!WriteSSEFrame(w, "", OpFrame(scans::kOpProgress, scanops::ToJSON(op)))) return;
  }
  // No state ends this stream, as it covers all operations: it runs until Recv yields nothing or a
  // write fails.
  while (auto e = sub->Recv(r.Ctx())) {
    if (!WriteSSEFrame(w, "", OpFrame(e->type, *e->op))) return;
  }
}

}  // namespace salverin::api::handler
