// The library module as its own sources see it.
#pragma once

#include <vector>

#include "base/http/http.h"
#include "salverin/api/handler/library_routes.h"

namespace salverin::api::handler {

class LibraryModule final : public Module {
 public:
  explicit LibraryModule(LibraryDeps deps) : deps_(std::move(deps)) {}
  std::vector<Route> Routes() override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // The libraries, their statistics and sweeps, the storage report (libraries.cpp).
  void HandleListLibraries(W& w, R& r);
  void HandleCreateLibrary(W& w, R& r);
  void HandleLibraryStatsAll(W& w, R& r);
  void HandleGetLibrary(W& w, R& r);
  void HandleReplaceLibrary(W& w, R& r);
  void HandlePatchLibrary(W& w, R& r);
  void HandleDeleteLibrary(W& w, R& r);
  void HandleBrowseLibrary(W& w, R& r);
  void HandleLibraryStats(W& w, R& r);
  void HandleSweepLibraryOutputs(W& w, R& r);
  void HandleStorageReport(W& w, R& r);
  // The file browser (library_files.cpp).
  void HandleListLibraryFiles(W& w, R& r);
  void HandleGetFileHistory(W& w, R& r);

  const LibraryDeps deps_;
};

}  // namespace salverin::api::handler
