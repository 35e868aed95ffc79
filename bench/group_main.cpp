// The one main of a program that holds the benchmarks of several sources (see quick.h).
#include "quick.h"

int main(int argc, char** argv) { return ::bench::RunGroup(argc, argv); }
