/*
 * Answers two questions from the environment and the server's settings: where data is kept, and
 * which address the health check uses. Both functions leave the lookups to the startup and config
 * code.
 */
#include "kavrin/app/cli/paths.h"

#include <fmt/format.h>

#include "base/tabwriter.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/config/server.h"

namespace kavrin::cli {

base::Status PrintPaths(std::string* out, const base::Env& env) {
  std::string dir = env.Get("DATA_DIR");
  // An empty DATA_DIR is treated like an unset one.
  if (dir.empty()) {
    auto def = startup::DefaultDataDir(env);
    if (!def) return def.error();
    dir = *def;
  }
  auto rows = config::StorePaths(dir, env);
  if (!rows) return rows.error();
  base::TabWriter tw(out, 0, 8, 2, ' ');
  for (const auto& r : *rows) {
    tw.Write(
        fmt::format("{}\t{}\t{} ({})\n", r.label, r.path, r.variable, r.set ? "set" : "default"));
  }
  tw.Flush();
  return base::Ok();
}

std::string HealthAddr(const base::Env& env) {
  return startup::StandaloneHealthAddr(env,
                                       [&env](const std::string& data_dir) -> base::Result<int> {
                                         auto s = config::ResolveServer(data_dir, 0, env);
                                         if (!s) return s.error();
                                         return s->port;
                                       });
}

}  // namespace kavrin::cli
