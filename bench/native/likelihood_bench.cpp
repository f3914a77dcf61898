// likelihood_bench.cpp - the negative log-likelihood of the three forms
// against its floor.
//
//   negll/<form>/m         cloga_ / clogb_ / clogc_, n = 500, p = 3, every
//                          covariate row distinct (column 1 all ones)
//   negll_grouped/<form>/m the same with n = 5000 drawn from 4 distinct rows
//   floor/<form>/m         n (2^m - 1) calls of exp and n of log on the very
//                          scores of negll/<form>/m, precomputed, summed as
//                          the normalising sums are
//   literal/<form>/m       the literal loop kept as the test reference
//   ratio/<form>/m         negll and floor timed alternately, call by call,
//                          in thread CPU time, so that both see the same load
//                          and preemption counts for neither: counter "ratio"
//                          is the sum of the negll times over the sum of the
//                          floor times
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <vector>

#include "bench_data.h"
#include "quorvel.h"
#include "reference/literal_likelihood.h"

namespace quorvel_bench {
namespace {

using quorvel::model::FormA;
using quorvel::model::FormB;
using quorvel::model::FormC;

constexpr int kN = 500, kP = 3, kGroupedN = 5000, kDistinct = 4, kMaxM = 12;

template <class Form>
struct Traits;
template <>
struct Traits<FormA> : quorvel_test::ModelA {
    static constexpr const char* name = "A";
};
template <>
struct Traits<FormB> : quorvel_test::ModelB {
    static constexpr const char* name = "B";
};
template <>
struct Traits<FormC> : quorvel_test::ModelC {
    static constexpr const char* name = "C";
};

template <class Form>
Problem problem(int m, int n, int distinct) {
    return make_problem(m, n, kP, Traits<Form>::npar(m, kP), distinct, 1000u + m);
}

template <class Form>
void negll(benchmark::State& state, int n, int distinct) {
    const int m = static_cast<int>(state.range(0));
    Problem pr = problem<Form>(m, n, distinct);
    double out = 0.0;
    for (auto _ : state) {
        Traits<Form>::negll()(&pr.m, &pr.n, &pr.p, &pr.nint, pr.y.data(), pr.x.data(),
                            pr.beta.data(), pr.patterns.data(), &out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["exps"] = static_cast<double>(n) * ((1 << m) - 1);
}

// The scores of every non-zero row, as the literal loop forms them.
template <class Form>
std::vector<double> scores(const Problem& pr) {
    const quorvel::model::Data d = pr.data();
    const std::ptrdiff_t rows = std::ptrdiff_t{1} << pr.m;
    const double* theta = pr.beta.data() + Form::interaction_base(pr.p, pr.m);
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(pr.n) * (rows - 1));
    for (int i = 0; i < pr.n; ++i)
        for (std::ptrdiff_t r = 1; r < rows; ++r) {
            double q = 0.0;
            for (int j = 0; j < pr.m; ++j)
                q = q + Form::eta(d, pr.beta.data(), i, j) * pr.patterns[j * rows + r];
            int pair = 0;
            for (int j = 0; j < pr.m; ++j)
                for (int k = j + 1; k < pr.m; ++k, ++pair)
                    q = q + theta[pair] * pr.patterns[j * rows + r] * pr.patterns[k * rows + r];
            out.push_back(q);
        }
    return out;
}

// The floor: every exponential and logarithm of one evaluation, nothing else.
double floor_sums(const std::vector<double>& q, int n, std::ptrdiff_t per) {
    double t = 0.0;
    for (int i = 0; i < n; ++i) {
        const double* qi = q.data() + i * per;
        double s = 1.0;
        for (std::ptrdiff_t r = 0; r < per; ++r) s = s + std::exp(qi[r]);
        t = t + std::log(s);
    }
    return t;
}

template <class Form>
void floor_of(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    Problem pr = problem<Form>(m, kN, 0);
    permuta_(&pr.m, pr.patterns.data());
    const std::vector<double> q = scores<Form>(pr);
    const std::ptrdiff_t per = (std::ptrdiff_t{1} << m) - 1;
    for (auto _ : state) benchmark::DoNotOptimize(floor_sums(q, kN, per));
    state.counters["exps"] = static_cast<double>(kN) * per;
}

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class Form>
void ratio(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    Problem pr = problem<Form>(m, kN, 0);
    permuta_(&pr.m, pr.patterns.data());
    const std::vector<double> q = scores<Form>(pr);
    const std::ptrdiff_t per = (std::ptrdiff_t{1} << m) - 1;
    double out = 0.0, t_negll = 0.0, t_floor = 0.0;
    for (auto _ : state) {
        const double t0 = cpu_seconds();
        Traits<Form>::negll()(&pr.m, &pr.n, &pr.p, &pr.nint, pr.y.data(), pr.x.data(),
                            pr.beta.data(), pr.patterns.data(), &out);
        benchmark::DoNotOptimize(out);
        const double t1 = cpu_seconds();
        benchmark::DoNotOptimize(floor_sums(q, kN, per));
        const double t2 = cpu_seconds();
        t_negll += t1 - t0;
        t_floor += t2 - t1;
    }
    state.counters["ratio"] = t_negll / t_floor;
    state.counters["negll_us"] = 1e6 * t_negll / static_cast<double>(state.iterations());
    state.counters["floor_us"] = 1e6 * t_floor / static_cast<double>(state.iterations());
}

template <class Form>
void literal(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    Problem pr = problem<Form>(m, kN, 0);
    permuta_(&pr.m, pr.patterns.data());
    for (auto _ : state) {
        const double v = quorvel_reference::literal_negative_log_likelihood<Form>(
            pr.data(), pr.beta.data());
        benchmark::DoNotOptimize(v);
    }
}

template <class Form>
void register_form() {
    const std::string f = Traits<Form>::name;
    benchmark::RegisterBenchmark(("negll/" + f).c_str(),
                                 [](benchmark::State& s) { negll<Form>(s, kN, 0); })
        ->DenseRange(1, kMaxM)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("negll_grouped/" + f).c_str(),
                                 [](benchmark::State& s) { negll<Form>(s, kGroupedN, kDistinct); })
        ->DenseRange(1, kMaxM)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("floor/" + f).c_str(), floor_of<Form>)
        ->DenseRange(1, kMaxM)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ratio/" + f).c_str(), ratio<Form>)
        ->DenseRange(1, kMaxM)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("literal/" + f).c_str(), literal<Form>)
        ->DenseRange(1, kMaxM)->Unit(benchmark::kMicrosecond);
}

}  // namespace

void register_likelihood() {
    register_form<FormA>();
    register_form<FormB>();
    register_form<FormC>();
}

}  // namespace quorvel_bench
