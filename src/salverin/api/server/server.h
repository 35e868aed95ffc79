// One farm coordinator's life: RunWith opens and migrates its database, attaches the database
// mover to the host's HostedDatabase, and serves the coordinator API until its context ends.
//
// The API is the route table of the handler package; until callers are identified every route
// but GET /healthz answers 401. Paths the API does not route go to the fallback handler when
// there is one, else answer 404 in plain text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "media/release/release.h"
#include "salverin/api/config/config.h"
#include "salverin/api/server/hosted.h"

namespace salverin::api::server {

// A credential a hosted coordinator issues to its host in-process, without a join key: the
// folder gets ca.pem, cert.pem and key.pem.
struct HostedCredential {
  std::string role;  // "client", "admin" or "worker"
  std::string name;
  std::string dir;
};

struct RunOptions {
  // Where to serve; null listens on the configuration's address.
  base::net::ListenerPtr listener;
  // Serves the paths the API does not route; may be empty.
  base::http::Handler fallback;
  // Skips the check that the folder of an SQLite database is on a volume that can hold one.
  bool skip_volume_check = false;
  // Skips the coordinator's own telemetry set-up and metrics listener.
  bool no_telemetry = false;
  // The host's view of the database; null runs the coordinator stand-alone.
  HostedDatabase* hosted = nullptr;
  // Issued at every hosted start when absent, unreadable, for another holder or authority, or
  // in the last third of their validity.
  std::vector<HostedCredential> credentials;
  // The admin whose calls may act for a worker (the host's worker node proxy); empty: none.
  std::string worker_proxy;
  // The folders every library folder, library output root and rule output root must lie in
  // (absolute, in the coordinator's view; the host's own media folders), asked at every check.
  // Empty: the media root alone bounds them, as for a stand-alone coordinator.
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> media_folders;
  // The folder a client's recordings are written to (absolute, in the coordinator's view), asked
  // at every record session's placement; none for a client refuses its record sessions. Empty:
  // every record session is refused.
  std::function<std::optional<std::string>(std::string_view client)> recordings_folder;
  // The key worker releases must be signed with; none: the built-in one. Set by tests only.
  std::optional<media::release::PublicKey> worker_release_key;
  // The worker release registry may be plain HTTP on a loopback address; else https only. Set
  // by tests only.
  bool insecure_registry = false;
};

// Blocks until the API server stopped: no error after an orderly stop (ctx cancelled), else
// "data dir: ...", "db open: ...", "db migrate: ...", the volume refusal, or the server's error.
base::Status RunWith(const base::Context& ctx, RunOptions opts, config::Config cfg);

// The body of the error envelope every coordinator endpoint answers failures with.
void WriteAPIError(base::http::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message);

}  // namespace salverin::api::server
