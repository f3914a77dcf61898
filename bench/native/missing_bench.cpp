// missing_bench.cpp - the observed-data likelihood of partly observed
// outcomes (src/ext/engine/missing.h) beside the complete-data engine on
// the same rows: form B, n = 2000, p = 3, m = 4, 8, 12, 30% of the outcome
// cells missing completely at random, on 1 and 4 threads.
//
//   missing/complete/m     value, score and information of the complete data
//   missing/observed/m     the same of the data with 30% of the cells missing
//   missing/distinct/m     the same, the covariate rows drawn from 40 (many
//                          partial groups a covariate row)
//   missing/obs_scores/m   the per-observation scores of the missing data
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench_data.h"
#include "ext/engine/engine.h"
#include "ext/engine/missing.h"

namespace quorvel_bench {
namespace {

namespace eng = quorvel::engine;

constexpr int kN = 2000, kP = 3;

enum class What { complete, observed, distinct, obs_scores };

void missing(benchmark::State& state, What what) {
    const int m = static_cast<int>(state.range(0));
    const eng::Threads threads{static_cast<int>(state.range(1)), 0};
    Problem pr = make_problem(m, kN, kP, quorvel_test::ModelB::npar(m, kP),
                              what == What::distinct ? 40 : 0, 20261226u + m);
    const eng::Shape s{eng::Form::B, m, kP};
    if (what != What::complete) {
        std::mt19937 gen(7u + m);
        std::bernoulli_distribution lost(0.3);
        for (int& v : pr.y)
            if (lost(gen)) v = eng::kMissing;
    }
    const eng::index k = eng::param_count(s);
    std::vector<double> grad(static_cast<std::size_t>(k)), info(static_cast<std::size_t>(k * k)),
        full(static_cast<std::size_t>(k * k));
    double value = 0.0;
    if (what == What::obs_scores) {
        std::vector<double> scores(static_cast<std::size_t>(kN * k));
        std::vector<double> work(static_cast<std::size_t>(
            eng::partial_observation_workspace_size(s, kN, threads)));
        for (auto _ : state) {
            eng::partial_observation_terms(s, kN, pr.y.data(), pr.x.data(), nullptr,
                                           pr.beta.data(), nullptr, scores.data(), work.data(), {},
                                           threads);
            benchmark::DoNotOptimize(scores.data());
        }
        return;
    }
    const eng::PreparedPartial prep = eng::prepare_partial(s, kN, pr.y.data(), pr.x.data(), nullptr);
    std::vector<double> work(
        static_cast<std::size_t>(eng::partial_workspace_size(prep.view(), threads)));
    for (auto _ : state) {
        eng::partial_log_likelihood(prep.view(), pr.beta.data(), &value,
                                    {grad.data(), info.data()}, full.data(), work.data(), {},
                                    threads);
        benchmark::DoNotOptimize(value);
    }
    state.counters["partial_groups"] = static_cast<double>(prep.npart);
}

}  // namespace

// The least time of the repetitions beside the median: on a shared machine
// the other loads only ever add time.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void register_missing() {
    const struct {
        const char* name;
        What what;
    } cases[] = {{"missing/complete", What::complete},
                 {"missing/observed", What::observed},
                 {"missing/distinct", What::distinct},
                 {"missing/obs_scores", What::obs_scores}};
    for (const auto& c : cases)
        benchmark::RegisterBenchmark(c.name, missing, c.what)
            ->ArgsProduct({{4, 8, 12}, {1, 4}})
            ->ArgNames({"m", "threads"})
            ->Unit(benchmark::kMillisecond)
            ->ComputeStatistics("min", least);
}

}  // namespace quorvel_bench
