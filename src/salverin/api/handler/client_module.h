// The client module as its own sources see it.
#pragma once

#include <vector>

#include "base/http/http.h"
#include "salverin/api/handler/client_routes.h"

namespace salverin::api::handler {

class ClientModule final : public Module {
 public:
  explicit ClientModule(ClientDeps deps) : deps_(std::move(deps)) {}
  std::vector<Route> Routes() override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // The client registry and event stream (clients.cpp).
  void HandleListClients(W& w, R& r);
  void HandleCreateClient(W& w, R& r);
  void HandleUpdateClient(W& w, R& r);
  void HandleDeleteClient(W& w, R& r);
  void HandleClientEvents(W& w, R& r);
  // The clients' workflows (client_workflows.cpp).
  void HandleListClientWorkflows(W& w, R& r);
  void HandleListAllClientWorkflows(W& w, R& r);
  void HandleGetClientWorkflow(W& w, R& r);
  void HandlePutClientWorkflow(W& w, R& r);
  void HandlePatchClientWorkflow(W& w, R& r);
  void HandleDeleteClientWorkflow(W& w, R& r);
  void HandleRunClientWorkflow(W& w, R& r);
  void HandleAdoptClientWorkflow(W& w, R& r);

  const ClientDeps deps_;
};

}  // namespace salverin::api::handler
