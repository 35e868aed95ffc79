/*
 * Passes the command-line arguments, program name included, to the command dispatcher.
 */
#include <string>
#include <vector>

#include "kavrin/cmd/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kavrin::cmd::Main(args, kavrin::cmd::DefaultCommands());
}
