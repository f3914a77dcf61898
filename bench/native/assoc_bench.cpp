// assoc_bench.cpp - the derivative engine with associations that depend on
// a covariate against constant ones: form B, n = 2000 distinct rows, an
// intercept and one normal covariate x, m = 6, 10, 14, one thread.
//
//   engine_assoc/constant/m  value, score and information with constant
//                            theta (the product form: m exponentials a row)
//   engine_assoc/by_x/m      the same with theta_jk = gamma_jk0 + gamma_jk x
//                            (each row's theta part by subset products:
//                            m(m-1)/2 exponentials a row, and twice the
//                            interaction parameters)
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ext/engine/engine.h"

namespace quorvel_bench {
namespace {

namespace eng = quorvel::engine;

constexpr int kN = 2000, kP = 2;

void assoc_case(benchmark::State& state, int nassoc) {
    const int m = static_cast<int>(state.range(0));
    std::mt19937 gen(20261225u + m);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int width = kP + nassoc;
    std::vector<double> x(static_cast<std::size_t>(kN) * width);
    std::vector<int> y(static_cast<std::size_t>(kN) * m);
    for (int i = 0; i < kN; ++i) {
        const double xi = normal(gen);
        x[i] = 1.0;
        x[kN + i] = xi;
        if (nassoc > 0) {
            x[2 * kN + i] = 1.0;
            x[3 * kN + i] = xi;
        }
        for (int j = 0; j < m; ++j) y[static_cast<std::size_t>(j) * kN + i] = static_cast<int>(gen() & 1u);
    }
    const eng::Shape s{eng::Form::B, m, kP, nassoc};
    const eng::Prepared prep = eng::prepare(s, kN, y.data(), x.data(), nullptr);
    const eng::index k = eng::param_count(s);
    std::vector<double> beta(static_cast<std::size_t>(k));
    for (double& b : beta) b = 0.2 * normal(gen);
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(s)));
    std::vector<double> grad(static_cast<std::size_t>(k)), info(static_cast<std::size_t>(k * k));
    double value = 0.0;
    for (auto _ : state) {
        eng::log_likelihood(prep.view(), beta.data(), &value, {grad.data(), info.data()},
                            work.data());
        benchmark::DoNotOptimize(value);
    }
    state.counters["params"] = static_cast<double>(k);
}

}  // namespace

void register_assoc() {
    benchmark::RegisterBenchmark("engine_assoc/constant", assoc_case, 0)
        ->Arg(6)->Arg(10)->Arg(14)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("engine_assoc/by_x", assoc_case, 2)
        ->Arg(6)->Arg(10)->Arg(14)->Unit(benchmark::kMillisecond);
}

}  // namespace quorvel_bench
