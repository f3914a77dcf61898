// Negative log-likelihood of the three model forms against independent
// computations: the closed form of the worked example, a logistic
// log-likelihood written from its definition, and identities between forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quorvel.h"
#include "support/forms.h"
#include "support/testing.h"

namespace {

using quorvel_test::bits;

using quorvel_test::NegLL;

struct Problem {
    int m, n, p;
    std::vector<int> y;
    std::vector<double> x, beta;
};

double negll(NegLL f, const Problem& pr, int nint = -1) {
    if (nint < 0) nint = pr.m * (pr.m - 1) / 2;
    const std::ptrdiff_t rows = (pr.m >= 0 && pr.m <= 30) ? (std::ptrdiff_t{1} << pr.m) : 1;
    std::vector<int> patterns(rows * std::max(pr.m, 1) + 1, 0);
    double out = std::numeric_limits<double>::quiet_NaN();
    f(&pr.m, &pr.n, &pr.p, &nint, pr.y.data(), pr.x.data(), pr.beta.data(), patterns.data(), &out);
    return out;
}

// Relative tolerance away from zero, absolute near it: the values compared
// are sums of a few hundred logs, accurate to a few ulps each.
void expect_close(double got, double want, double tol = 1e-12) {
    quorvel_test::expect_close(got, want, tol);
}

Problem random_problem(std::mt19937& gen, int m, int n, int p, int k) {
    std::normal_distribution<double> normal(0.0, 0.7);
    std::bernoulli_distribution coin(0.4);
    Problem pr{m, n, p, std::vector<int>(static_cast<std::size_t>(n) * m),
               std::vector<double>(static_cast<std::size_t>(n) * p), std::vector<double>(k)};
    for (auto& v : pr.y) v = coin(gen);
    for (auto& v : pr.x) v = normal(gen);
    for (auto& v : pr.beta) v = normal(gen);
    return pr;
}

TEST(NegLogLik, WorkedExampleOfModelA) {
    // m = 2, n = 1, p = 1: S = 1 + 2 e^0.5 + e^1.25, T_lin = 1, T_int = 0.25.
    const Problem pr{2, 1, 1, {1, 1}, {1.0}, {0.5, 0.25}};
    const double want = std::log(1.0 + 2.0 * std::exp(0.5) + std::exp(1.25)) - 1.25;
    expect_close(negll(cloga_, pr), want, 1e-15);
    EXPECT_NEAR(negll(cloga_, pr), 0.8025565, 5e-8);
}

TEST(NegLogLik, EmptyCountsGiveZeroAndStillFillTheTable) {
    const int m = 2, n = 0, p = 1, nint = 1;
    const int y = 0;
    const double x = 0.0, beta[] = {0.5, 0.25};
    std::vector<int> patterns(8, -7);
    double out = -1.0;
    cloga_(&m, &n, &p, &nint, &y, &x, beta, patterns.data(), &out);
    EXPECT_EQ(bits(out), bits(0.0));
    EXPECT_EQ(patterns, (std::vector<int>{0, 0, 1, 1, 0, 1, 0, 1}));

    const Problem none{0, 3, 1, {}, {1.0, 2.0, 3.0}, {0.7}};  // m = 0
    for (NegLL f : {cloga_, clogb_, clogc_}) EXPECT_EQ(bits(negll(f, none)), bits(0.0));
}

TEST(NegLogLik, OneOutcomeIsTheLogisticLikelihood) {
    std::mt19937 gen(20261222);
    const Problem pr = random_problem(gen, 1, 200, 3, 3);
    double want = 0.0;  // sum_i log(1 + e^eta) - eta y, written from the definition
    for (int i = 0; i < pr.n; ++i) {
        double eta = 0.0;
        for (int k = 0; k < pr.p; ++k) eta += pr.beta[k] * pr.x[k * pr.n + i];
        want += std::log1p(std::exp(eta)) - eta * pr.y[i];
    }
    expect_close(negll(cloga_, pr), want);
    // Model B with one outcome has the same parameters as model A.
    EXPECT_EQ(bits(negll(clogb_, pr)), bits(negll(cloga_, pr)));
    // Model C with one outcome: the intercept replaces column 1, which is
    // then all ones in the model A problem.
    Problem ones = pr;
    for (int i = 0; i < pr.n; ++i) ones.x[i] = 1.0;
    Problem garbage = pr;  // model C never reads column 1
    for (int i = 0; i < pr.n; ++i) garbage.x[i] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(bits(negll(clogc_, garbage)), bits(negll(cloga_, ones)));
}

TEST(NegLogLik, NoCovariatesLeavesOnlyTheInteractions) {
    // p = 0 in models A and B: every eta is 0 and theta starts at position 1.
    const Problem pr{2, 2, 0, {1, 0, 1, 1}, {}, {0.3}};
    // obs 1: y = (1, 1), obs 2: y = (0, 1); S = 3 + e^0.3 for both.
    const double want = 2.0 * std::log(3.0 + std::exp(0.3)) - 0.3;
    for (NegLL f : {cloga_, clogb_}) expect_close(negll(f, pr), want, 1e-15);
}

TEST(NegLogLik, InteractionCountArgumentIsNotRead) {
    std::mt19937 gen(7);
    const Problem pr = random_problem(gen, 3, 20, 2, 2 * 3 + 3);
    for (NegLL f : {cloga_, clogb_, clogc_}) {
        const double ref = negll(f, pr);
        for (const int nint : {0, 1, 3, 1000}) EXPECT_EQ(bits(negll(f, pr, nint)), bits(ref));
    }
}

TEST(NegLogLik, OutcomesOutsideZeroOneAreUsedAsNumbers) {
    // y = (2, -1): T_lin = 2 eta - eta, T_int = theta * 2 * -1.
    const Problem pr{2, 1, 1, {2, -1}, {1.0}, {0.5, 0.25}};
    const double s = 1.0 + 2.0 * std::exp(0.5) + std::exp(1.25);
    expect_close(negll(cloga_, pr), std::log(s) - (0.5 + (-0.5)), 1e-15);
}

TEST(NegLogLik, OverflowAndNaNPropagate) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<double> beta;
        bool want_nan;
    };
    const Case cases[] = {
        {"score above the overflow limit of exp", {800.0, 0.0}, false},
        {"NaN coefficient", {std::nan(""), 0.25}, true},
        {"NaN interaction", {0.5, std::nan("")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Problem pr{2, 1, 1, {0, 0}, {1.0}, c.beta};
        const double v = negll(cloga_, pr);
        if (c.want_nan) {
            EXPECT_TRUE(std::isnan(v));
        } else {
            EXPECT_EQ(v, inf);
        }
    }
}

TEST(NegLogLik, ProbabilitiesOfAllPatternsSumToOne) {
    // One observation: exp(-negll) is the model's probability of its outcome
    // vector, so over all 2^m vectors (the covariates and parameters fixed)
    // the values sum to 1, and each lies in (0, 1).  Each term carries a few
    // ulps of its logs and exps: 1e-13.
    std::mt19937 gen(99);
    for (const quorvel_test::FormInfo& form : quorvel_test::kForms)
        for (int m = 1; m <= 5; ++m) {
            SCOPED_TRACE(::testing::Message() << "model " << form.name << ", m = " << m);
            const int p = 2;
            Problem pr = random_problem(gen, m, 1, p, form.npar(m, p));
            double total = 0.0;
            for (int r = 0; r < (1 << m); ++r) {
                for (int j = 0; j < m; ++j) pr.y[j] = (r >> (m - 1 - j)) & 1;
                const double v = negll(form.negll, pr);
                EXPECT_GT(v, 0.0);
                total += std::exp(-v);
            }
            expect_close(total, 1.0, 1e-13);
        }
}

TEST(NegLogLik, TableOnEntryDoesNotMatter) {
    std::mt19937 gen(3);
    const Problem pr = random_problem(gen, 3, 10, 2, 2 * 3 + 3);
    const int nint = 3;
    std::vector<int> clean(24, 0), dirty(24);
    for (std::size_t i = 0; i < dirty.size(); ++i) dirty[i] = static_cast<int>(i) * 31 - 200;
    double a = 0.0, b = 1.0;
    clogb_(&pr.m, &pr.n, &pr.p, &nint, pr.y.data(), pr.x.data(), pr.beta.data(), clean.data(), &a);
    clogb_(&pr.m, &pr.n, &pr.p, &nint, pr.y.data(), pr.x.data(), pr.beta.data(), dirty.data(), &b);
    EXPECT_EQ(bits(a), bits(b));
    EXPECT_EQ(clean, dirty);
}

TEST(NegLogLik, TooManyOutcomesGiveMinusInfinity) {
    // No pattern table exists for m = 31: every normalising sum is empty.
    const int m = 31, n = 1, p = 0, nint = 0;
    std::vector<int> y(31, 0);
    std::vector<double> beta(31 * 30 / 2, 0.0);
    int patterns = -3;
    double out = 0.0;
    cloga_(&m, &n, &p, &nint, y.data(), nullptr, beta.data(), &patterns, &out);
    EXPECT_EQ(out, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(patterns, -3);
}

}  // namespace
