// engine_bench.cpp - the derivative engine (src/ext/engine), form B, p = 3:
// where an evaluation's time goes.
//
//   engine/value/m/threads        the log-likelihood alone (each row's 2^m
//                                 pattern weights from m exponentials, and
//                                 their sum)
//   engine/gradient/m/threads     and the score (the superset sums of the
//                                 sets of at most two outcomes too)
//   engine/information/m/threads  and the information (one Newton
//                                 iteration: the sets of at most four)
//   engine/clogb/m                the library's clogb_ on the same data,
//                                 for scale
// n = 2000 distinct covariate rows at m = 2 .. 16, n = 240 at m = 18 and
// 20 (a pattern array of 4 and 16 MiB a block of two rows); m = 16, 18 and
// 20 on 1 and 4 threads and on every core (threads = available_threads();
// --benchmark_filter='threads:[14]/' leaves those out on a shared machine).
// The counter ns_per_pattern (wall time per row and pattern) compares the
// sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_data.h"
#include "ext/engine/engine.h"
#include "quorvel.h"

namespace quorvel_bench {
namespace {

namespace eng = quorvel::engine;

constexpr int kP = 3;

int rows_at(int m) { return m <= 16 ? 2000 : 240; }

enum class What { value, gradient, information };

void engine(benchmark::State& state, What what) {
    const int m = static_cast<int>(state.range(0));
    const eng::Threads threads{static_cast<int>(state.range(1)), 0};
    const int n = rows_at(m);
    const Problem pr = make_problem(m, n, kP, quorvel_test::ModelB::npar(m, kP), 0, 20261222u + m);
    const eng::Shape s{eng::Form::B, m, kP};
    const eng::Prepared prep = eng::prepare(s, n, pr.y.data(), pr.x.data(), nullptr);
    const eng::index k = eng::param_count(s);
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(s, threads)));
    std::vector<double> grad(static_cast<std::size_t>(k)), info(static_cast<std::size_t>(k * k));
    eng::Derivatives d;
    if (what != What::value) d.gradient = grad.data();
    if (what == What::information) d.information = info.data();
    double value = 0.0;
    for (auto _ : state) {
        eng::log_likelihood(prep.view(), pr.beta.data(), &value, d, work.data(), {}, threads);
        benchmark::DoNotOptimize(value);
    }
    state.counters["rows"] = static_cast<double>(prep.ngroups);
    state.counters["ns_per_pattern"] = benchmark::Counter(
        static_cast<double>(prep.ngroups) * (1 << m),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void library(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    Problem pr = make_problem(m, 2000, kP, quorvel_test::ModelB::npar(m, kP), 0, 20261222u + m);
    double out = 0.0;
    for (auto _ : state) {
        clogb_(&pr.m, &pr.n, &pr.p, &pr.nint, pr.y.data(), pr.x.data(), pr.beta.data(),
               pr.patterns.data(), &out);
        benchmark::DoNotOptimize(out);
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int m : {2, 4, 6, 8, 10, 12, 14}) b->Args({m, 1});
    std::vector<int> counts = {1, 4};
    const int all = eng::available_threads();
    if (all != 1 && all != 4) counts.push_back(all);
    for (int m : {16, 18, 20})
        for (int threads : counts) b->Args({m, threads});
    b->ArgNames({"m", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

void register_engine() {
    benchmark::RegisterBenchmark("engine/value", engine, What::value)->Apply(sizes);
    benchmark::RegisterBenchmark("engine/gradient", engine, What::gradient)->Apply(sizes);
    benchmark::RegisterBenchmark("engine/information", engine, What::information)->Apply(sizes);
    benchmark::RegisterBenchmark("engine/clogb", library)->DenseRange(2, 12, 2)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace quorvel_bench
