// mcmc_linalg_bench.cpp - one sampler iteration, the interval summary and
// the linear algebra under the prior density.
//
//   sampler/<form>/m       mha_ / mhb_ / mhc_, n = 500, p = 3 (m = 1 for A:
//                          n = 1000, p = 5), time per iteration
//   hpd/n                  hpd_ on n standard normal draws (the copy of the
//                          unsorted draws into the sorted argument included)
//   cholesky/k, invdet/k, dmvn/k   order k = 5 ... 100
// Routines that the library does not define yet are skipped (weak
// references), so the benchmarks build at every stage of the library.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "quorvel.h"

#pragma weak cholesky_
#pragma weak invdet_
#pragma weak dmvn_
#pragma weak hpd_
#pragma weak mha_
#pragma weak mhb_
#pragma weak mhc_

namespace quorvel_bench {
namespace {

using quorvel_test::Sampler;

// Symmetric positive definite k x k: B'B / k + I, B with N(0, 1) entries.
std::vector<double> spd(int k, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> b(static_cast<std::size_t>(k) * k), a(b.size());
    for (double& v : b) v = normal(gen);
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            double s = i == j ? 1.0 : 0.0;
            for (int l = 0; l < k; ++l) s += b[i * k + l] * b[j * k + l] / k;
            a[static_cast<std::size_t>(j) * k + i] = s;
        }
    return a;
}

void cholesky(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const std::vector<double> a = spd(k, 11u);
    std::vector<double> u(static_cast<std::size_t>(k) * (k + 1) / 2);
    for (auto _ : state) {
        cholesky_(&k, a.data(), u.data());
        benchmark::DoNotOptimize(u.data());
    }
}

void invdet(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const std::vector<double> a = spd(k, 12u);
    std::vector<double> work(a.size()), ainv(a.size()), vv(k);
    std::vector<int> indx(k);
    double logdet = 0.0;
    for (auto _ : state) {
        work = a;  // invdet_ destroys its matrix
        invdet_(work.data(), &k, ainv.data(), &logdet, indx.data(), vv.data());
        benchmark::DoNotOptimize(logdet);
    }
}

void dmvn(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const std::vector<double> sigma = spd(k, 13u);
    std::vector<double> x(k, 0.5), mu(k, 0.0), vv(k), acopy(sigma.size()), ainv(sigma.size()),
        diff(k);
    std::vector<int> indx(k);
    double out = 0.0;
    for (auto _ : state) {
        dmvn_(&k, x.data(), mu.data(), sigma.data(), &out, vv.data(), acopy.data(), ainv.data(),
              diff.data(), indx.data());
        benchmark::DoNotOptimize(out);
    }
}

void hpd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 gen(14u);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> draws(n), sample(n);
    for (double& v : draws) v = normal(gen);
    const double alpha = 0.05;
    double lower[2], upper[2];
    for (auto _ : state) {
        sample = draws;  // hpd_ sorts its argument in place
        hpd_(&n, &alpha, sample.data(), lower, upper);
        benchmark::DoNotOptimize(lower);
    }
}

// Seconds of one hpd_ call on n draws.
double time_hpd(int n) {
    std::mt19937 gen(15u);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> sample(n);
    for (double& v : sample) v = normal(gen);
    const double alpha = 0.05;
    double lower[2], upper[2];
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    hpd_(&n, &alpha, sample.data(), lower, upper);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
}

// Prior N(0, 4 I), proposal 0.01 I over every parameter.
void sampler(benchmark::State& state, const quorvel_test::FormInfo& form, int m, int n, int p) {
    const Sampler run = form.sampler;
    Problem pr = make_problem(m, n, p, form.npar(m, p), 0, 2000u + m);
    const int npar = pr.npar, k = npar, niter = 100, nburn = 0, nthin = 1, nsave = niter;
    const int s1 = 101, s2 = 202, s3 = 303;
    std::vector<double> propcov(static_cast<std::size_t>(npar) * npar, 0.0),
        pcov(static_cast<std::size_t>(k) * k, 0.0), pmean(k, 0.0);
    for (int i = 0; i < npar; ++i) propcov[static_cast<std::size_t>(i) * npar + i] = 0.01;
    for (int i = 0; i < k; ++i) pcov[static_cast<std::size_t>(i) * k + i] = 4.0;
    std::vector<double> beta, prop(npar), samples(static_cast<std::size_t>(nsave) * npar),
        ufac(static_cast<std::size_t>(npar) * (npar + 1) / 2), acopy(pcov.size()),
        ainv(pcov.size()), zwork(npar), vv(k), diff(k);
    std::vector<int> indx(k);
    double accrate = 0.0;
    for (auto _ : state) {
        beta = pr.beta;
        run(&niter, &nburn, &nthin, &nsave, &s1, &s2, &s3, propcov.data(), &pr.p, &pr.nint, &npar,
            &pr.m, &pr.n, pr.y.data(), pr.x.data(), pr.patterns.data(), beta.data(), prop.data(),
            pmean.data(), pcov.data(), samples.data(), &accrate, ufac.data(), acopy.data(),
            ainv.data(), zwork.data(), vv.data(), diff.data(), indx.data());
        benchmark::DoNotOptimize(accrate);
    }
    state.counters["per_iteration"] = benchmark::Counter(
        niter, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

void register_mcmc_linalg() {
    if (&cholesky_ != nullptr)
        benchmark::RegisterBenchmark("cholesky", cholesky)
            ->Arg(5)->Arg(10)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
    if (&invdet_ != nullptr)
        benchmark::RegisterBenchmark("invdet", invdet)
            ->Arg(5)->Arg(10)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
    if (&dmvn_ != nullptr)
        benchmark::RegisterBenchmark("dmvn", dmvn)
            ->Arg(5)->Arg(10)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
    if (&hpd_ != nullptr) {
        // An exchange sort quadruples when n doubles; at 1e6 draws it would
        // take many minutes, so that size is left out (and said so).
        const bool quadratic = time_hpd(40000) > 3.0 * time_hpd(20000);
        auto* b = benchmark::RegisterBenchmark("hpd", hpd)->Arg(10000)->Arg(100000);
        if (quadratic)
            std::fprintf(stderr, "hpd_ grows as n^2: hpd/1000000 left out\n");
        else
            b->Arg(1000000);
        b->Unit(benchmark::kMillisecond);
    }
    for (const quorvel_test::FormInfo& f : quorvel_test::kForms) {
        const quorvel_test::FormInfo* form = &f;
        benchmark::RegisterBenchmark((std::string("sampler/") + f.name + "/4").c_str(),
                                     [=](benchmark::State& s) { sampler(s, *form, 4, 500, 3); })
            ->Unit(benchmark::kMicrosecond);
        if (f.name[0] == 'A')
            benchmark::RegisterBenchmark("sampler/A/1",
                                         [=](benchmark::State& s) { sampler(s, *form, 1, 1000, 5); })
                ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace quorvel_bench
