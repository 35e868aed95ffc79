// Put before each source of a program of several benchmark sources (see quick.h): such a program
// has one main, bench/group_main.cpp, so a source's BENCHMARK_MAIN() adds none.
#pragma once

#include <benchmark/benchmark.h>

#include "children.h"
#include "quick.h"

#undef BENCHMARK_MAIN
#define BENCHMARK_MAIN() static_assert(true, "the program's main is bench/group_main.cpp")
