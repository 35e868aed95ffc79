#include "kavrin/app/cli/children.h"

#include "base/log.h"
#include "kavrin/app/builtin/builtin.h"

namespace kavrin::cli {

std::string LoopbackURL(const std::string& listen_addr) {
  size_t colon = listen_addr.rfind(':');
  std::string port = colon == std::string::npos ? listen_addr : listen_addr.substr(colon + 1);
  return "http://127.0.0.1:" + port;
}

std::function<void()> StartLocalWorkers(const base::Context& ctx, const config::API& cfg,
                                        const std::string& listen_addr, bool media_worker) {
  builtin::Local local{.data_dir = cfg.data_dir,
                       .api_url = LoopbackURL(listen_addr),
                       .worker_token = cfg.worker_token,
                       .media_worker = media_worker,
                       .media_root = cfg.media_root};
  auto wait = builtin::Start(ctx, local);
  if (!wait) {
    base::log::Error("local workers", {{"err", wait.error()}});
    return [] {};
  }
  return *wait;
}

}  // namespace kavrin::cli
