/*
 * Hands the arguments after argv[0] and both output descriptors to Main.
 */
#include <unistd.h>

#include "salverin/tools/call/call.h"

int main(int argc, char** argv) {
  return salverin::tools::call::Main(std::vector<std::string>(argv + 1, argv + argc), STDOUT_FILENO,
                                     STDERR_FILENO);
}
