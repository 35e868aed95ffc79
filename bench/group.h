// Put before each source of a program of several benchmark sources (see quick.h): such a program
// has one main, bench/group_main.cpp, so a source's BENCHMARK_MAIN() only adds
// the source to its list.
#pragma once

#include <benchmark/benchmark.h>

#include "children.h"
#include "quick.h"

#undef BENCHMARK_MAIN
#define BENCHMARK_MAIN() KAVRIN_BENCHMARK_MAIN("", "")
