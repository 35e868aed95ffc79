/*
 * Turns the bound listener address into a loopback URL and passes it, with the data folder, worker
 * token and media settings, to builtin::Start. A start failure ends here as a log line and is not
 * returned as an error.
 */
#include "kavrin/app/cli/children.h"

#include "base/log.h"
#include "kavrin/app/builtin/builtin.h"

namespace kavrin::cli {

std::string LoopbackURL(const std::string& listen_addr) {
  // The last colon is the one before the port, so the colons inside an IPv6 host such as "[::]"
  // are passed over. Text without a colon is taken whole as the port.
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
                       .inherited = cfg.inherited};
  auto started = builtin::Start(ctx, local);
  if (!started) {
    base::log::Error("local workers", {{"err", started.error()}});
    // An empty task set is returned after the failure, so the caller holds an object rather than
    // null.
    return std::make_unique<base::Tasks>();
  }
  return std::move(*started);
}

}  // namespace kavrin::cli
