// engine_bench.cpp - the derivative engine (src/ext/engine), form B,
// n = 2000 distinct covariate rows, p = 3, m = 2..12: where an evaluation's
// time goes.
//
//   engine/value/m        the log-likelihood alone (each row's 2^m pattern
//                         weights from m exponentials, and their sum)
//   engine/gradient/m     and the score (the superset-sum transform too)
//   engine/information/m  and the information (one Newton iteration)
//   engine/clogb/m        the library's clogb_ on the same data, for scale
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_data.h"
#include "ext/engine/engine.h"
#include "quorvel.h"

namespace quorvel_bench {
namespace {

namespace eng = quorvel::engine;

constexpr int kN = 2000, kP = 3;

enum class What { value, gradient, information };

void engine(benchmark::State& state, What what) {
    const int m = static_cast<int>(state.range(0));
    const Problem pr = make_problem(m, kN, kP, quorvel_test::ModelB::npar(m, kP), 0, 20261222u + m);
    const eng::Shape s{eng::Form::B, m, kP};
    const eng::Prepared prep = eng::prepare(s, kN, pr.y.data(), pr.x.data(), nullptr);
    const eng::index k = eng::param_count(s);
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(s)));
    std::vector<double> grad(static_cast<std::size_t>(k)), info(static_cast<std::size_t>(k * k));
    eng::Derivatives d;
    if (what != What::value) d.gradient = grad.data();
    if (what == What::information) d.information = info.data();
    double value = 0.0;
    for (auto _ : state) {
        eng::log_likelihood(prep.view(), pr.beta.data(), &value, d, work.data());
        benchmark::DoNotOptimize(value);
    }
    state.counters["rows"] = static_cast<double>(prep.ngroups);
    state.counters["ns_per_pattern"] = benchmark::Counter(
        static_cast<double>(prep.ngroups) * (1 << m),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void library(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    Problem pr = make_problem(m, kN, kP, quorvel_test::ModelB::npar(m, kP), 0, 20261222u + m);
    double out = 0.0;
    for (auto _ : state) {
        clogb_(&pr.m, &pr.n, &pr.p, &pr.nint, pr.y.data(), pr.x.data(), pr.beta.data(),
               pr.patterns.data(), &out);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

void register_engine() {
    benchmark::RegisterBenchmark("engine/value", engine, What::value)->DenseRange(2, 12, 2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("engine/gradient", engine, What::gradient)->DenseRange(2, 12, 2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("engine/information", engine, What::information)
        ->DenseRange(2, 12, 2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("engine/clogb", library)->DenseRange(2, 12, 2)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace quorvel_bench
