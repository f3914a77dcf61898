// blocks_bench.cpp - the no-U-turn sampler's gradient (the engine's value
// and score, form B, n = 2000 distinct covariate rows, p = 3) on each team
// of the block loop (src/ext/engine/blocks.h), in wall time:
//
//   blocks/gradient/m/threads/team   team 1: OpenMP's (the default),
//                                    team 2: std::thread's, started and
//                                    joined for every wave (what a forked
//                                    process runs)
//
// The results are the same bits on every row; the difference between the
// teams is the cost of starting the threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_data.h"
#include "ext/engine/engine.h"

namespace quorvel_bench {
namespace {

namespace eng = quorvel::engine;

constexpr int kN = 2000, kP = 3;

void gradient_on_team(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const eng::Threads t{static_cast<int>(state.range(1)), 0,
                         static_cast<eng::Team>(state.range(2))};
    const Problem pr = make_problem(m, kN, kP, quorvel_test::ModelB::npar(m, kP), 0, 20261226u + m);
    const eng::Shape s{eng::Form::B, m, kP};
    const eng::Prepared prep = eng::prepare(s, kN, pr.y.data(), pr.x.data(), nullptr);
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(s, t)));
    std::vector<double> grad(static_cast<std::size_t>(eng::param_count(s)));
    double value = 0.0;
    for (auto _ : state) {
        eng::log_likelihood(prep.view(), pr.beta.data(), &value, {grad.data(), nullptr},
                            work.data(), {}, t);
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(gradient_on_team)
    ->Name("blocks/gradient")
    ->ArgsProduct({{8, 10, 12}, {1, 3}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel_bench
