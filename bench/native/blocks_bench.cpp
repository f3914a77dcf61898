// blocks_bench.cpp - the no-U-turn sampler's gradient (the engine's value
// and score, form B, n = 2000 distinct covariate rows, p = 3) on each team
// of the block loop (src/ext/engine/blocks.h), in wall time:
//
//   blocks/gradient/m/threads/team   team 1: the kept threads (the default),
//                                    team 2: std::thread's, started and
//                                    joined for every wave (what a forked
//                                    process runs)
//
// The results are the same bits on every row; the difference between the
// teams is the cost of starting the threads.
//
//   blocks/compute/threads           the block loop over 4000 rows of
//                                    arithmetic alone (about 0.07 ms a row
//                                    on one thread, a row's multiplies and
//                                    adds on 4 KiB of its thread's own, in
//                                    the first-level cache), on 1, 4 and
//                                    every thread: the scaling that the loop
//                                    and the machine give work that needs
//                                    no memory, beside the engine's
//                                    (engine/information/m:16/threads);
//                                    the counter thread_spread is the most
//                                    rows a thread took over the fewest
//                                    (1 when every core runs at one speed:
//                                    on a shared machine cores that give a
//                                    thread less of their time take fewer)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_data.h"
#include "ext/engine/blocks.h"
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

// Each row: 256 sweeps of x <- x * a + b over 512 doubles of the thread's
// own (the compiler's vector operations, no memory traffic beyond the
// first-level cache); the block's partial result is the sum of the rows'
// last entries.
void compute(benchmark::State& state) {
    constexpr eng::index kRows = 4000, kWidth = 512, kSweeps = 256;
    const eng::Threads t{static_cast<int>(state.range(0)), 0};
    const eng::BlockPlan plan = eng::plan_blocks(double(kWidth * kSweeps), 1, 1, t);
    std::vector<double> slots(static_cast<std::size_t>(plan.nslots));
    std::vector<double> own(static_cast<std::size_t>(plan.nthreads * kWidth));
    // rows taken by each thread, a 64-byte line apart
    constexpr eng::index kLine = 8;
    std::vector<eng::index> taken(static_cast<std::size_t>(plan.nthreads * kLine));
    double total = 0.0;
    for (auto _ : state) {
        total = 0.0;
        eng::for_each_block(plan, kRows, 1, &total, slots.data(), {},
                            [&](eng::index begin, eng::index end, double* partial, int thread) {
                                taken[thread * kLine] += end - begin;
                                double* x = own.data() + eng::index{thread} * kWidth;
                                for (eng::index r = begin; r < end; ++r) {
                                    for (eng::index i = 0; i < kWidth; ++i)
                                        x[i] = 1.0 + 1e-3 * double(i + r % 7);
                                    for (eng::index k = 0; k < kSweeps; ++k)
                                        for (eng::index i = 0; i < kWidth; ++i)
                                            x[i] = x[i] * 0.999 + 1e-3;
                                    *partial += x[kWidth - 1];
                                }
                            });
        benchmark::DoNotOptimize(total);
    }
    eng::index most = 0, fewest = 0;
    for (int t = 0; t < plan.nthreads; ++t) {
        const eng::index n = taken[t * kLine];
        most = t == 0 ? n : std::max(most, n);
        fewest = t == 0 ? n : std::min(fewest, n);
    }
    state.counters["thread_spread"] = fewest > 0 ? double(most) / double(fewest) : 0.0;
}

void compute_threads(benchmark::internal::Benchmark* b) {
    std::vector<int> counts = {1, 4};
    const int all = eng::available_threads();
    if (all != 1 && all != 4) counts.push_back(all);
    for (int threads : counts) b->Arg(threads);
    b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(compute)->Name("blocks/compute")->Apply(compute_threads);

}  // namespace
}  // namespace quorvel_bench
