#include <cstdio>
#include <string>
#include <vector>

#include "base/net/net.h"
#include "kavrin/app/cmd/dispatch.h"

int main(int argc, char** argv) {
  // A service's default soft limit on open files (often 1,024) is far below what a server with
  // many clients needs; its own connection cap is the bound that matters.
  if (auto n = base::net::RaiseOpenFileLimit(); !n) {
    std::fprintf(stderr, "warning: %s\n", n.error().Message().c_str());
  }
  std::vector<std::string> args(argv, argv + argc);
  return kavrin::cmd::Main(args, kavrin::cmd::DefaultCommands());
}
