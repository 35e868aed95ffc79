/*
 * Builds operation views from scan records on demand: OpsOf shapes one record, Build adds the
 * library's name, and the reads, starts and change notices all go through Build, so they agree on
 * ids and states. Changes leave through Emit, which publishes one JSON snapshot on two topics.
 * Starting and cancelling are passed to the scan service, held weakly and locked per call, so
 * Attach has to come first. AutoScan uses that same service to start scans of due libraries.
 */
#include "salverin/api/scanops/scanops.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace salverin::api::scanops {

// Insertion order is output order in this JSON type, so moving a line changes the document.
// library_id and scan_id are written even when empty.
void to_json(nlohmann::ordered_json& j, const ScanOp& op) {
  j = nlohmann::ordered_json::object();
  j["id"] = op.id;
  j["type"] = op.type;
  j["state"] = op.state;
  j["title"] = op.title;
  if (!op.detail.empty()) j["detail"] = op.detail;
  j["library_id"] = op.library_id;
  if (!op.folder.empty()) j["folder"] = op.folder;
  j["scan_id"] = op.scan_id;
  if (!op.parent_task_id.empty()) j["parent_task_id"] = op.parent_task_id;
  j["progress"] = {
      {"current", op.progress.current}, {"total", op.progress.total}, {"unit", op.progress.unit}};
  if (!op.error_msg.empty()) j["error_msg"] = op.error_msg;
  j["created_at"] = base::FormatRFC3339(op.created_at);
  if (op.started_at) j["started_at"] = base::FormatRFC3339(*op.started_at);
  if (op.completed_at) j["completed_at"] = base::FormatRFC3339(*op.completed_at);
}

// Dumps the ordered form and parses it into the plain JSON type, which sorts its keys; the order
// set by to_json is not kept here.
nlohmann::json ToJSON(const ScanOp& op) {
  nlohmann::ordered_json j = op;
  return nlohmann::json::parse(j.dump());
}

// The walk always comes first and the probe, if there is one, second; callers rely on front() and
// index 1. With library "Films" and folder "2024" the walk is titled "Scan: Films / 2024".
std::vector<ScanOp> OpsOf(const store::Scan& scan, std::string_view library_name) {
  const std::string name = library_name.empty() ? scan.root : std::string(library_name);
  const std::string where = scan.folder.empty() ? name : name + " / " + scan.folder;
  std::vector<ScanOp> out;
  ScanOp op;
  op.id = scan.id;
  op.type = scans::kOpFileScan;
  // Just these four states pass through unchanged; anything else a record holds is shown as
  // pending.
  if (scan.state == store::kScanFailed || scan.state == store::kScanRunning ||
      scan.state == store::kScanCancelled || scan.state == store::kScanCompleted) {
    op.state = scan.state;
  } else {
    op.state = kPending;
  }
  op.title = "Scan: " + where;
  op.detail = scan.detail;
  op.library_id = scan.library_id;
  op.folder = scan.folder;
  op.scan_id = scan.id;
  // The walk sets no total, which therefore stays 0.
  op.progress.current = scan.file_count;
  op.error_msg = scan.error_msg;
  op.created_at = scan.created_at;
  op.started_at = scan.started_at;
  if (op.IsTerminal()) op.completed_at = scan.completed_at;
  out.push_back(op);
  // A failed or cancelled walk ends here too, so its scan never gets a probe operation.
  if (scan.state != store::kScanCompleted) return out;

  ScanOp probe;
  probe.id = scan.id + kProbeSuffix;
  probe.type = scans::kOpProbe;
  // 1 of 2 probed is running, 2 of 2 completed. A scan with nothing to probe, 0 of 0, is completed
  // at once.
  probe.state = scan.probe_done >= scan.probe_total ? kCompleted : kRunning;
  probe.title = "Probe: " + where;
  probe.library_id = scan.library_id;
  probe.folder = scan.folder;
  probe.scan_id = scan.id;
  probe.parent_task_id = scan.id;
  probe.progress.current = scan.probe_done;
  probe.progress.total = scan.probe_total;
  probe.created_at = scan.completed_at.value_or(scan.created_at);
  probe.started_at = scan.completed_at;
  if (probe.state == kCompleted) probe.completed_at = scan.updated_at;
  out.push_back(probe);
  return out;
}

ScanOpService::ScanOpService(Repos st)
    : st_(std::move(st)), broker_(std::make_shared<fleet::ScanOpBroker>()) {}

// An empty name covers a scan without a library, a null repository, a failed read and a missing
// library alike; OpsOf then titles the scan by its root.
std::string ScanOpService::LibraryName(const base::Context& ctx, const store::Scan& scan) {
  if (scan.library_id.empty() || !st_.libraries) return "";
  auto lib = st_.libraries->GetByID(ctx, scan.library_id);
  if (!lib || !*lib) return "";
  return (*lib)->name;
}

// Looks the library up on every call, so titles follow the name now stored.
std::vector<ScanOp> ScanOpService::Build(const base::Context& ctx, const store::Scan& scan) {
  return OpsOf(scan, LibraryName(ctx, scan));
}

base::Result<ScanOp> ScanOpService::Create(const base::Context& ctx, std::string_view type,
                                           std::string_view library_id,
                                           const nlohmann::json& params) {
  if (type != scans::kOpFileScan) {
    return base::Errorf("a {} op cannot be started on its own; probes follow a scan", type);
  }
  // The argument wins: params' "library_id" counts only when the argument is empty and the value
  // is text. Params that are not an object are ignored.
  std::string library(library_id);
  std::string folder;
  if (params.is_object()) {
    if (auto it = params.find("library_id");
        library.empty() && it != params.end() && it->is_string()) {
      library = it->get<std::string>();
    }
    if (auto it = params.find("folder"); it != params.end() && it->is_string()) {
      folder = it->get<std::string>();
    }
  }
  // Fails to lock both before Attach and after the scan service is gone.
  auto svc = scans_.lock();
  if (!svc) return ErrScansUnavailable;
  // The scan outlives the request that asked for it.
  auto scan = svc->StartFolder(base::Context::Background(), library, folder);
  if (!scan) return std::unexpected(scan.error());
  // The walk even when the scan service hands back a scan already under way, so the state may be
  // past pending.
  return Build(ctx, *scan).front();
}

std::optional<ScanOp> ScanOpService::Get(const base::Context& ctx, std::string_view id) {
  // "S1:probe" is looked up as "S1", and the flag remembers which operation to return. A bare
  // ":probe" leaves an empty id and ends before the store is read.
  const bool probe = id.ends_with(kProbeSuffix);
  if (probe) id.remove_suffix(std::string_view(kProbeSuffix).size());
  if (id.empty()) return std::nullopt;
  auto scan = st_.scans->GetByID(ctx, id);
  if (!scan || !*scan) return std::nullopt;
  std::vector<ScanOp> ops = Build(ctx, **scan);
  if (!probe) return ops.front();
  if (ops.size() < 2) return std::nullopt;
  return ops[1];
}

std::vector<ScanOp> ScanOpService::List(const base::Context& ctx) {
  std::vector<ScanOp> out;
  auto recent = st_.scans->ListRecent(ctx, kListScans);
  if (!recent) return out;
  for (const store::Scan& s : *recent) {
    // Keeps a scan's walk and probe next to each other; 50 scans give at most 100 operations.
    for (ScanOp& op : Build(ctx, s)) out.push_back(std::move(op));
  }
  return out;
}

std::optional<ScanOp> ScanOpService::ActiveForLibrary(const base::Context& ctx,
                                                      std::string_view library_id) {
  auto scan = st_.scans->ActiveForLibrary(ctx, library_id);
  if (!scan || !*scan) return std::nullopt;
  return Build(ctx, **scan).front();
}

bool ScanOpService::Cancel(const base::Context& ctx, std::string_view id) {
  if (id.ends_with(kProbeSuffix)) id.remove_suffix(std::string_view(kProbeSuffix).size());
  auto svc = scans_.lock();
  if (!svc || id.empty()) return false;
  return svc->Cancel(ctx, id);
}

// Rereads the record, so the event carries what is stored now; the caller must store a change
// before announcing it.
void ScanOpService::Changed(const base::Context& ctx, std::string_view scan_id, std::string_view op,
                            std::string_view change) {
  if (change.empty()) return;
  auto scan = st_.scans->GetByID(ctx, scan_id);
  if (!scan || !*scan) return;
  std::vector<ScanOp> ops = Build(ctx, **scan);
  if (op == scans::kOpFileScan) return Emit(change, ops.front());
  // A probe notice is dropped while the scan has no probe operation yet.
  if (op == scans::kOpProbe && ops.size() > 1) Emit(change, ops[1]);
}

// Both topics share one immutable JSON object, so it is built once per event.
void ScanOpService::Emit(std::string_view change, const ScanOp& op) {
  fleet::ScanOpEvent e{.type = std::string(change),
                       .op = std::make_shared<const nlohmann::json>(ToJSON(op))};
  broker_->Publish(op.id, e);
  broker_->Publish(events::kAllTopic, e);
  // Closing comes after publishing, so the final event is queued before the topic ends. The common
  // topic stays open for other operations.
  if (op.IsTerminal()) broker_->CloseAll(op.id);
}

void AutoScan::Tick(const base::Context& ctx) {
  // Read once per tick: switching the pause on during CheckDue does not stop the remaining
  // libraries.
  if (pause_ && pause_->On()) return;
  CheckDue(ctx, now_());
}

std::vector<std::string> AutoScan::CheckDue(const base::Context& ctx, base::Time now) {
  std::vector<std::string> asked;
  auto due = libraries_->ListDueForAutoScan(ctx, now);
  if (!due) {
    base::log::Warn("auto-scan: list due libraries", {{"error", due.error().Message()}});
    return asked;
  }
  auto svc = scans_.lock();
  if (!svc) return asked;
  for (const store::Library& lib : *due) {
    // Recorded before the start is tried, so the result also names libraries whose start failed.
    asked.push_back(lib.id);
    auto scan = svc->StartFolder(ctx, lib.id, "");
    if (scan) continue;
    // Busy is expected while a folder scan walks, hence a debug line rather than a warning.
    if (base::Is(scan.error(), scans::ErrScanBusy)) {
      base::log::Debug("auto-scan: a folder scan is walking; trying next tick",
                       {{"library_id", lib.id}});
      continue;
    }
    base::log::Warn("auto-scan: start scan",
                    {{"library_id", lib.id}, {"error", scan.error().Message()}});
  }
  return asked;
}

// Ticks run one after another in this loop, so they never overlap, and the interval counts from
// the end of the previous tick.
void AutoScan::Run(const base::Context& ctx, base::Duration interval) {
  while (ctx.Sleep(interval)) Tick(ctx);
}

}  // namespace salverin::api::scanops
