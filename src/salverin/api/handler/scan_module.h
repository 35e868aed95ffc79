// The scan module as its own sources see it.
#pragma once

#include <vector>

#include "base/http/http.h"
#include "salverin/api/handler/scan_routes.h"

namespace salverin::api::handler {

// Routes binds the handlers to this object through its this pointer, so the module has to outlive
// the rows it hands out; Server keeps its modules as members.
class ScanModule final : public Module {
 public:
  explicit ScanModule(ScanDeps deps) : deps_(std::move(deps)) {}
  std::vector<Route> Routes() override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // Scans (scans.cpp).
  void HandleListScans(W& w, R& r);
  void HandleStartScan(W& w, R& r);
  void HandleGetScan(W& w, R& r);
  void HandleDeleteScan(W& w, R& r);
  void HandleListScanFiles(W& w, R& r);
  void HandleScanEvents(W& w, R& r);
  void HandleScanEntries(W& w, R& r);
  // Scans as operations (scan_ops.cpp).
  void HandleListScanOps(W& w, R& r);
  void HandleCreateScanOp(W& w, R& r);
  void HandleGetScanOp(W& w, R& r);
  void HandleCancelScanOp(W& w, R& r);
  void HandleScanOpEvents(W& w, R& r);
  void HandleAllScanOpEvents(W& w, R& r);

  // Either pointer may be null. Routes ties each group of rows to its own service, which is why
  // the handlers dereference theirs without a check.
  const ScanDeps deps_;
};

}  // namespace salverin::api::handler
