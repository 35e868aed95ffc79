// A media worker stand-in for the tunnel tests: dials the hub given on the command line and
// serves a few routes until it is stopped.
//
//   tunnel_test_worker SERVER TOKEN NAME CAPABILITIES VERSION
//
// CAPABILITIES is split at "," as it stands (empty and blank parts kept), so the test controls
// the exact header the hub receives.
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/log.h"
#include "kavrin/fleet/tunnel/tunnel.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  base::log::SetFormat(base::log::Format::kText);
  kavrin::tunnel::Options opts;
  opts.name = argv[3];
  std::string caps = argv[4];
  for (size_t start = 0;;) {
    size_t comma = caps.find(',', start);
    opts.capabilities.push_back(caps.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  opts.version = argv[5];
  std::string name = opts.name;
  auto handler = [name](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.url.path == "/hello") {
      base::http::WriteText(w, 200, "hello from " + name);
      return;
    }
    if (r.url.path == "/slow") {
      // Starts the answer, then holds it open until the caller or the tunnel goes away.
      (void)w.Write("start");
      (void)w.Flush();
      r.Ctx().Sleep(std::chrono::seconds(60));
      return;
    }
    base::http::NotFound(w, r);
  };
  kavrin::tunnel::Serve(base::SignalContext(), argv[1], argv[2], handler, std::move(opts));
  return 0;
}
