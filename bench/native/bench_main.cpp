// bench_main.cpp - registers every benchmark and runs them.
#include <benchmark/benchmark.h>

namespace quorvel_bench {
// No header declares these, so each signature must match its definition or the link fails.
void register_likelihood();
void register_mcmc_linalg();
void register_engine();
void register_assoc();
void register_missing();
}  // namespace quorvel_bench

int main(int argc, char** argv) {
    // Registration has to precede RunSpecifiedBenchmarks, which runs only what is registered by
    // then.
    quorvel_bench::register_likelihood();
    quorvel_bench::register_mcmc_linalg();
    quorvel_bench::register_engine();
    quorvel_bench::register_assoc();
    quorvel_bench::register_missing();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
