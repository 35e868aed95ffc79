// The client routes: the client registry, a client's event stream and the clients' workflows.
#pragma once

#include <chrono>
#include <memory>

#include "base/time.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct ClientDeps {
  // The registry routes; none: not served.
  std::shared_ptr<clients::ClientService> clients;
  // The event stream; none: not served.
  std::shared_ptr<clients::ClientStreams> client_streams;
  // The client workflow routes; none: not served.
  std::shared_ptr<clientworkflows::ClientWorkflowService> client_workflows;
  // Fires client workflows: the run route.
  std::shared_ptr<clientworkflows::Firing> client_workflow_firing;
  // How often the event stream writes its keep-alive comment.
  base::Duration keepalive = std::chrono::seconds(15);
};

std::unique_ptr<Module> ClientRoutes(ClientDeps deps);

}  // namespace salverin::api::handler
