// The Metropolis-Hastings samplers mha_, mhb_, mhc_, typed over the three
// model forms.
//
// Reference: the literal chain of reference/literal_sampler.h, written from
// the published algorithm with the exported building blocks (cholesky_,
// mvnchol_, the form's logpost routine, runif_), storing the state after
// every iteration; each run of the sampler must reproduce it bit for bit.  Row layouts are hand-counted
// (first stored iteration and step), the stream advance is T (npar + 1)
// runif_ calls from the same seeds, and the AS 183 step is inverted with
// Fermat's little theorem (the three moduli are prime) to place an exact 0.0
// variate at the acceptance test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "quorvel.h"
#include "reference/literal_sampler.h"
#include "support/console.h"
#include "support/forms.h"
#include "support/sampler.h"
#include "support/testing.h"

namespace {

using quorvel_test::bits;
using quorvel_test::Block;
using quorvel_test::block;

using quorvel_test::LogPost;
using quorvel_test::Sampler;

constexpr double kSentinel = -0x1.2345p+9;  // marks rows the run must not write

struct Seeds {
    int s1, s2, s3;
};

Block after_uniforms(Seeds s, long k) { return quorvel_test::after_uniforms({s.s1, s.s2, s.s3}, k); }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A small problem of one form: m = 2 outcomes, n = 15, p = 2, consistent
// counts (nint = 1, npar = k) unless a test changes them.
struct Problem {
    int m, n, p, nint, npar, k;
    std::vector<int> y;
    std::vector<double> x, beta, propcov, pmean, pcov;
};

template <class Form>
Problem make_problem(unsigned seed = 11) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution coin(0.45);
    Problem pr;
    pr.m = 2, pr.n = 15, pr.p = 2, pr.nint = 1;
    pr.k = Form::npar(pr.m, pr.p);
    pr.npar = pr.k;
    pr.y.resize(static_cast<std::size_t>(pr.n * pr.m));
    for (int& v : pr.y) v = coin(gen);
    pr.x.resize(static_cast<std::size_t>(pr.n * pr.p));
    for (int i = 0; i < pr.n; ++i) pr.x[i] = 1.0;  // intercept column
    for (int i = pr.n; i < pr.n * pr.p; ++i) pr.x[i] = normal(gen);
    pr.beta.resize(pr.npar);
    for (double& v : pr.beta) v = 0.25 + 0.1 * normal(gen);  // none is zero
    pr.propcov.assign(static_cast<std::size_t>(pr.npar * pr.npar), 0.0);
    for (int i = 0; i < pr.npar; ++i) pr.propcov[i * pr.npar + i] = 0.09;
    pr.propcov[1] = pr.propcov[pr.npar] = 0.02;  // one correlated pair
    pr.pmean.assign(pr.k, 0.0);
    pr.pcov.assign(static_cast<std::size_t>(pr.k * pr.k), 0.0);
    for (int i = 0; i < pr.k; ++i) pr.pcov[i * pr.k + i] = 4.0;
    return pr;
}

using Lengths = quorvel_test::RunLengths;

// Every array of one run at its exact size, and what the run leaves.
struct Result {
    std::vector<double> samples, beta, prop, zwork, ufac, acopy, ainv, vv, diff;
    std::vector<int> patterns, indx;
    double accrate = 12345.0;
    Block seeds{};
    long checks = 0;
};

// One call of the chain (a sampler, or the literal chain) on the problem;
// samples and prop start as sentinels.
template <class Chain>
Result run_chain(Chain&& chain, const Problem& pr, Lengths len, Seeds s) {
    Result r;
    r.samples.assign(static_cast<std::size_t>(std::max(len.nsave, 0)) * pr.npar, kSentinel);
    r.beta = pr.beta;
    r.prop.assign(pr.npar, kSentinel);
    r.zwork.assign(pr.npar, 0.0);
    r.ufac.assign(static_cast<std::size_t>(pr.npar * (pr.npar + 1) / 2), 0.0);
    r.acopy.assign(static_cast<std::size_t>(pr.k * pr.k), 0.0);
    r.ainv = r.acopy;
    r.vv.assign(pr.k, 0.0);
    r.diff.assign(pr.k, 0.0);
    r.patterns.assign(static_cast<std::size_t>((1 << pr.m) * pr.m), -9);
    r.indx.assign(pr.k, 0);
    const int seeds[3] = {s.s1, s.s2, s.s3};
    quorvel_test::reset_interrupts();
    quorvel_test::call_chain(chain, len, seeds, pr, pr, r, &r.accrate);
    r.seeds = block();
    r.checks = quorvel_test::interrupt_checks();
    return r;
}

Result run_sampler(Sampler run, const Problem& pr, Lengths len, Seeds s) {
    return run_chain(run, pr, len, s);
}

// The literal chain (reference/literal_sampler.h) run for `total`
// iterations with every state stored: states[i - 1] is beta after the
// decision of iteration i.
struct Trace {
    std::vector<std::vector<double>> states;
    std::vector<double> last_prop;
    long accepted = 0;
    Block seeds{};
};

Trace reference_chain(LogPost logpost, const Problem& pr, long total, Seeds s) {
    const int niter = static_cast<int>(total);
    const Result r = run_chain(
        [logpost](auto... args) { quorvel_literal_sampler::literal_chain(logpost, args...); }, pr,
        {niter, 0, 1, niter}, s);
    Trace t;
    for (int i = 0; i < niter; ++i) {
        std::vector<double> state(pr.npar);
        for (int j = 0; j < pr.npar; ++j) state[j] = r.samples[static_cast<std::size_t>(j) * niter + i];
        t.states.push_back(state);
    }
    if (total > 0) t.accepted = std::lround(r.accrate * static_cast<double>(total));
    t.last_prop = r.prop;
    t.seeds = r.seeds;
    return t;
}

double row_value(const Result& r, int nsave, int row, int j) {
    return r.samples[static_cast<std::size_t>(j) * nsave + row];
}

template <class Form>
class Sampler_ : public ::testing::Test {};
TYPED_TEST_SUITE(Sampler_, quorvel_test::AllModels);

// Every run-length case against the reference chain: which rows are
// written (hand-counted first iteration and step), the final state, the
// rate, the seed block and the number of interrupt checks.
TYPED_TEST(Sampler_, RowsStateRateAndStreamFollowTheReferenceChain) {
    struct Case {
        const char* what;
        Lengths len;
        int rows, first, step;  // rows stored: iterations first, first + step, ...
    };
    const Case cases[] = {
        {"burn-in 10, thin 3: iterations 12 .. 108", {100, 10, 3, 40}, 33, 12, 3},
        {"no burn-in, every iteration", {5, 0, 1, 5}, 5, 1, 1},
        {"burn-in only: nothing stored", {0, 4, 1, 3}, 0, 0, 0},
        {"burn-in only: thinning interval never used", {0, 4, 0, 3}, 0, 0, 0},
        {"nthin 0 stores nothing, runs unchanged", {10, 2, 0, 12}, 0, 0, 0},
        {"negative nthin thins by its magnitude", {10, 2, -3, 12}, 4, 3, 3},
        {"more rows due than nsave: rows 1 .. nsave", {100, 10, 3, 5}, 5, 12, 3},
        {"nsave 0: nothing stored", {10, 0, 1, 0}, 0, 0, 0},
        {"negative burn-in: every iteration counts", {5, -2, 1, 6}, 3, 1, 1},
    };
    const Problem pr = make_problem<TypeParam>();
    const Seeds seeds{1234, 5678, 9012};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Lengths len = c.len;
        const long total = long{len.nburn} + len.niter;
        const Trace ref = reference_chain(TypeParam::logpost(), pr, total, seeds);
        const Result got = run_sampler(TypeParam::sampler(), pr, len, seeds);

        for (int row = 0; row < len.nsave; ++row)
            for (int j = 0; j < pr.npar; ++j) {
                const double want =
                    row < c.rows ? ref.states[c.first + row * c.step - 1][j] : kSentinel;
                ASSERT_EQ(bits(row_value(got, len.nsave, row, j)), bits(want))
                    << "row " << row + 1 << ", column " << j + 1;
            }
        EXPECT_TRUE(same_bits(got.beta, ref.states.back()));
        EXPECT_TRUE(same_bits(got.prop, ref.last_prop));
        EXPECT_EQ(bits(got.accrate),
                  bits(static_cast<double>(ref.accepted) / static_cast<double>(total)));
        EXPECT_EQ(got.seeds, ref.seeds);
        EXPECT_EQ(got.checks, total);
        if (total >= 50) {  // the long case must really move and really reject
            EXPECT_GT(ref.accepted, 0);
            EXPECT_LT(ref.accepted, total);
        }
    }
}

TYPED_TEST(Sampler_, NoIterationsLeaveStateAndRowsButSetSeedsAndTable) {
    // pcov with a zero row: the start evaluation announces itself through
    // the decomposition's two lines, once.
    Problem pr = make_problem<TypeParam>();
    for (int i = 0; i < pr.k; ++i) pr.pcov[i * pr.k] = 0.0;  // row 1 of pcov
    const Seeds seeds{17, 23, 31};
    struct Case {
        const char* what;
        Lengths len;
        std::uint64_t rate_bits;  // 0/T
        bool rate_nan;
    };
    const Case cases[] = {
        {"T = 0: 0/0 is NaN", {0, 0, 1, 3}, 0, true},
        {"T < 0: 0/T is -0.0", {2, -5, 1, 3}, bits(-0.0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quorvel_test::clear_console();
        const Result got = run_sampler(TypeParam::sampler(), pr, c.len, Seeds{seeds});
        if (c.rate_nan) {
            EXPECT_TRUE(std::isnan(got.accrate));
        } else {
            EXPECT_EQ(bits(got.accrate), c.rate_bits);
        }
        EXPECT_TRUE(same_bits(got.beta, pr.beta));
        EXPECT_TRUE(same_bits(got.samples, std::vector<double>(got.samples.size(), kSentinel)));
        EXPECT_TRUE(same_bits(got.prop, std::vector<double>(pr.npar, kSentinel)));
        EXPECT_EQ(got.seeds, (Block{17, 23, 31}));
        EXPECT_EQ(got.patterns, (std::vector<int>{0, 0, 1, 1, 0, 1, 0, 1}));
        EXPECT_EQ(got.checks, 0);
        quorvel_test::expect_reports(quorvel_test::kZeroRow);
    }
}

TYPED_TEST(Sampler_, EachIterationDrawsNparPlusOneUniforms) {
    // npar above k: the extra parameter is proposed and drawn for, but is in
    // neither the prior nor the likelihood.
    for (const int extra : {0, 1}) {
        SCOPED_TRACE(extra ? "npar = k + 1" : "npar = k");
        Problem pr = make_problem<TypeParam>();
        if (extra) {
            pr.npar = pr.k + 1;
            pr.beta.push_back(0.5);
            pr.propcov.assign(static_cast<std::size_t>(pr.npar * pr.npar), 0.0);
            for (int i = 0; i < pr.npar; ++i) pr.propcov[i * pr.npar + i] = 0.04;
        }
        const Seeds seeds{3001, 4002, 5003};
        const Lengths len{30, 7, 2, 15};
        const Result got = run_sampler(TypeParam::sampler(), pr, len, seeds);
        EXPECT_EQ(got.seeds, after_uniforms(seeds, 37L * (pr.npar + 1)));
        const Trace ref = reference_chain(TypeParam::logpost(), pr, 37, seeds);
        EXPECT_TRUE(same_bits(got.beta, ref.states.back()));
    }
}

TYPED_TEST(Sampler_, SameSeedsGiveIdenticalRunsOtherSeedsDiffer) {
    const Problem pr = make_problem<TypeParam>();
    const Lengths len{40, 5, 2, 20};
    const Result a = run_sampler(TypeParam::sampler(), pr, len, {77, 88, 99});
    const Result b = run_sampler(TypeParam::sampler(), pr, len, {77, 88, 99});
    EXPECT_TRUE(same_bits(a.samples, b.samples));
    EXPECT_TRUE(same_bits(a.beta, b.beta));
    EXPECT_TRUE(same_bits(a.prop, b.prop));
    EXPECT_TRUE(same_bits(a.zwork, b.zwork));
    EXPECT_EQ(bits(a.accrate), bits(b.accrate));
    EXPECT_EQ(a.seeds, b.seeds);
    const Result c = run_sampler(TypeParam::sampler(), pr, len, {77, 88, 100});
    EXPECT_FALSE(same_bits(a.samples, c.samples));
}

TYPED_TEST(Sampler_, EqualPosteriorIsAlwaysAccepted) {
    // U = sqrt(1e-300) I: every step U'z (|z| <= 99.9) is far below half an
    // ulp of the state, so prop == beta bit for bit, L* == L, r = 1, and
    // every variate from a valid seed block is below 1.
    Problem pr = make_problem<TypeParam>();
    pr.propcov.assign(static_cast<std::size_t>(pr.npar * pr.npar), 0.0);
    for (int i = 0; i < pr.npar; ++i) pr.propcov[i * pr.npar + i] = 1e-300;
    const Result got = run_sampler(TypeParam::sampler(), pr, {25, 0, 5, 5}, {101, 202, 303});
    EXPECT_EQ(got.accrate, 1.0);
    EXPECT_TRUE(same_bits(got.prop, pr.beta));
    EXPECT_TRUE(same_bits(got.beta, pr.beta));
}

// m^(e) mod p by squaring.
long long pow_mod(long long a, long long e, long long p) {
    long long r = 1;
    a %= p;
    for (; e > 0; e >>= 1, a = a * a % p)
        if (e & 1) r = r * a % p;
    return r;
}

// The seed that `steps` AS 183 steps carry to `target`: target * a^-steps.
int steps_back(int target, long long a, long long p, int steps) {
    const long long inverse = pow_mod(a, p - 2, p);  // p prime
    return static_cast<int>(target * pow_mod(inverse, steps, p) % p);
}

TYPED_TEST(Sampler_, AcceptanceIsStrict) {
    // From (6443, 29299, 17181) the next variate is exactly 0.0 (the sum
    // rounds to 1.0f).  Seeds npar steps before it put that 0.0 at the test
    // of iteration 1; a prior of variance 1e-8 centred on beta makes any
    // real move give r = exp(-huge) = 0.  0 < 0 is false: rejected.
    Problem pr = make_problem<TypeParam>();
    pr.pmean = pr.beta;
    for (double& v : pr.pcov) v = v != 0.0 ? 1e-8 : 0.0;
    pr.propcov.assign(static_cast<std::size_t>(pr.npar * pr.npar), 0.0);
    for (int i = 0; i < pr.npar; ++i) pr.propcov[i * pr.npar + i] = 1.0;
    const Seeds seeds{steps_back(6443, 171, 30269, pr.npar),
                      steps_back(29299, 172, 30307, pr.npar),
                      steps_back(17181, 170, 30323, pr.npar)};
    ASSERT_EQ(after_uniforms(seeds, pr.npar), (Block{6443, 29299, 17181}));
    ASSERT_EQ(runif_(), 0.0f);

    const Result got = run_sampler(TypeParam::sampler(), pr, {1, 0, 1, 1}, seeds);
    EXPECT_EQ(bits(got.accrate), bits(0.0));
    EXPECT_TRUE(same_bits(got.beta, pr.beta));
    EXPECT_FALSE(same_bits(got.prop, pr.beta));  // a real move was proposed
    EXPECT_TRUE(same_bits(got.samples, pr.beta));
}

TYPED_TEST(Sampler_, NonPositiveDefiniteProposalPrintsTwoLinesPerIteration) {
    // propcov = 0 fails at the first pivot; ufac is left all zero, so every
    // proposal equals the state and is accepted.
    Problem pr = make_problem<TypeParam>();
    for (double& v : pr.propcov) v = 0.0;
    quorvel_test::clear_console();
    const Result got = run_sampler(TypeParam::sampler(), pr, {4, 3, 1, 4}, {5, 6, 7});
    quorvel_test::expect_reports(quorvel_test::kNotPositiveDefinite, 7);
    EXPECT_EQ(got.accrate, 1.0);
    EXPECT_EQ(got.seeds, after_uniforms({5, 6, 7}, 7L * (pr.npar + 1)));
}

}  // namespace
