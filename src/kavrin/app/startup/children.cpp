#include "kavrin/app/startup/children.h"

#include "base/log.h"
#include "kavrin/app/builtin/builtin.h"
#include "kavrin/data/config/config.h"
#include "kavrin/fleet/workers/local_files.h"
#include "media/credential/credential.h"
#include "media/credential/transport.h"
#include "salverin/worker/identity/identity.h"

namespace kavrin::startup {

namespace {

namespace credential = salverin::media::credential;

constexpr std::string_view kAPIPath = "/salverin/v1";

// With the built-in coordinator: its address, this computer's farm worker id and the signed
// client that enables the worker there, so the farm worker child starts beside the media worker.
base::Status UseBuiltinFarm(const base::Context& ctx, const config::API& api,
                            builtin::Local& local) {
  if (!api.salverin_builtin) return base::Ok();
  if (!api.salverin_api_url.ends_with(kAPIPath)) {
    return base::Errorf("the built-in salverin's address {} does not end in {}",
                        api.salverin_api_url, kAPIPath);
  }
  // The coordinator issued this computer's worker credential to the farm worker child under the
  // id computed here, and knows the child by that certificate alone; the server enables it with
  // its own admin credential.
  auto admin = credential::Dir(config::FarmAdminCredentialDir(api.data_dir)).Load();
  if (!admin) return base::Wrap(admin.error(), "the server's salverin admin credential");
  local.salverin_base =
      api.salverin_api_url.substr(0, api.salverin_api_url.size() - kAPIPath.size());
  local.farm_worker_id = salverin::worker::identity::Wait(ctx, base::Duration::zero());
  local.farm_client = std::make_shared<credential::Transport>(
      std::make_shared<const credential::Holder>(*admin),
      std::make_shared<credential::ClientTransport>(std::make_shared<base::http::Client>()));
  return base::Ok();
}

}  // namespace

std::string LoopbackURL(const std::string& listen_addr) {
  size_t colon = listen_addr.rfind(':');
  std::string port = colon == std::string::npos ? listen_addr : listen_addr.substr(colon + 1);
  return "http://127.0.0.1:" + port;
}

std::unique_ptr<base::Tasks> StartLocalWorkers(const base::Context& ctx, const Config& cfg,
                                               const std::string& listen_addr, bool media_worker) {
  builtin::Local local{.data_dir = cfg.api.data_dir,
                       .api_url = LoopbackURL(listen_addr),
                       .worker_token = cfg.api.worker_token,
                       .media_worker = media_worker,
                       .media_root = cfg.api.media_root,
                       .work_dir = cfg.work_dir,
                       .file_socket = workers::LocalFilesSocket(cfg.api.data_dir),
                       .inherited = cfg.inherited};
  // Without what the farm worker needs, the media worker still runs.
  if (auto st = UseBuiltinFarm(ctx, cfg.api, local); !st) {
    base::log::Error("local salverin worker", {{"err", st.error()}});
  }
  auto started = builtin::Start(ctx, local);
  if (!started) {
    base::log::Error("local workers", {{"err", started.error()}});
    return std::make_unique<base::Tasks>();
  }
  return std::move(*started);
}

}  // namespace kavrin::startup
