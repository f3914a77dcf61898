// bench_host.cpp - the two host routines for the benchmark executable:
// intpr_ counts console lines, rchkusr_ returns at once.
#include <cstddef>

long quorvel_bench_console_lines = 0;

extern "C" void intpr_(const char*, const int*, const int*, const int*, std::size_t) {
    ++quorvel_bench_console_lines;
}

extern "C" void rchkusr_(void) {}
