// Log posterior of the three model forms, typed over the forms.
//
// Reference values: the closed form of the model A worked example
// (l = 1.25 - log(1 + 2 e^0.5 + e^1.25), log prior = -log 2 pi), the normal
// log density written from its definition for a diagonal prior covariance,
// and the identities logpost - log prior = -negll (the negative
// log-likelihood routine of the same form) and "nobs = 0 gives the log prior
// alone" (exact: 0 + v = v).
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

using quorvel_test::LogPost;
using quorvel_test::NegLL;

constexpr double kLog2Pi = 1.8378770664093454836;  // log(2 pi)

// The values compared are sums of some hundred logs and exps grouped
// differently, good to a few ulps.
using quorvel_test::expect_close;

struct Problem {
    int m, n, p, nint;
    std::vector<int> y;
    std::vector<double> x, beta, pmean, pcov;
    int k() const { return static_cast<int>(pmean.size()); }
};

// Random data and a diagonal prior over the first k parameters.
template <class Form>
Problem make_problem(std::mt19937& gen, int m, int n, int p, int nint) {
    std::normal_distribution<double> normal(0.0, 0.8);
    std::bernoulli_distribution coin(0.4);
    std::uniform_real_distribution<double> variance(0.5, 3.0);
    const int params = Form::npar(m, p);
    const int k = Form::coefficients(m, p) + nint;
    Problem pr{m, n, p, nint, std::vector<int>(static_cast<std::size_t>(n) * m),
               std::vector<double>(static_cast<std::size_t>(n) * p),
               std::vector<double>(std::max(params, k)), std::vector<double>(k),
               std::vector<double>(static_cast<std::size_t>(k) * k, 0.0)};
    for (int& v : pr.y) v = coin(gen);
    for (double& v : pr.x) v = normal(gen);
    for (double& v : pr.beta) v = normal(gen);
    for (double& v : pr.pmean) v = normal(gen);
    for (int i = 0; i < k; ++i) pr.pcov[static_cast<std::size_t>(i) * k + i] = variance(gen);
    return pr;
}

double logpost(LogPost f, const Problem& pr) {
    const int rows = 1 << pr.m, k = pr.k();
    std::vector<int> patterns(static_cast<std::size_t>(rows) * pr.m), indx(k);
    permuta_(&pr.m, patterns.data());
    std::vector<double> vv(k), acopy(static_cast<std::size_t>(k) * k), ainv(acopy.size()),
        diff(k);
    double out = std::numeric_limits<double>::quiet_NaN();
    f(&pr.p, &pr.nint, pr.beta.data(), pr.pmean.data(), pr.pcov.data(), &pr.n, &pr.m,
      pr.y.data(), pr.x.data(), patterns.data(), &out, vv.data(), acopy.data(), ainv.data(),
      diff.data(), indx.data());
    return out;
}

double negll(NegLL f, const Problem& pr) {
    std::vector<int> patterns(static_cast<std::size_t>(1 << pr.m) * pr.m);
    double out = std::numeric_limits<double>::quiet_NaN();
    f(&pr.m, &pr.n, &pr.p, &pr.nint, pr.y.data(), pr.x.data(), pr.beta.data(), patterns.data(),
      &out);
    return out;
}

// The library's own prior density, for the exact identities.
double dmvn(const Problem& pr) {
    const int k = pr.k();
    std::vector<double> vv(k), acopy(static_cast<std::size_t>(k) * k), ainv(acopy.size()),
        diff(k);
    std::vector<int> indx(k);
    double out = std::numeric_limits<double>::quiet_NaN();
    dmvn_(&k, pr.beta.data(), pr.pmean.data(), pr.pcov.data(), &out, vv.data(), acopy.data(),
          ainv.data(), diff.data(), indx.data());
    return out;
}

// The diagonal normal log density from its definition.
double diagonal_log_prior(const Problem& pr) {
    const int k = pr.k();
    double s = 0.0;
    for (int i = 0; i < k; ++i) {
        const double v = pr.pcov[static_cast<std::size_t>(i) * k + i];
        const double d = pr.beta[i] - pr.pmean[i];
        s += -0.5 * (kLog2Pi + std::log(v) + d * d / v);
    }
    return s;
}

TEST(LogPosterior, WorkedExampleOfModelA) {
    const Problem pr{2, 1, 1, 1, {1, 1}, {1.0}, {0.5, 0.25}, {0.5, 0.25}, {1, 0, 0, 1}};
    const double loglik = 1.25 - std::log(1.0 + 2.0 * std::exp(0.5) + std::exp(1.25));
    const double got = logpost(logposta_, pr);
    expect_close(got, loglik - kLog2Pi, 1e-15);
    EXPECT_NEAR(got, -2.6404336, 5e-8);
}

TEST(LogPosterior, ModelCWithOneCovariateNeverReadsX) {
    // ncov = 1: intercepts and interactions only, k = m + nint.
    std::mt19937 gen(5);
    Problem pr = make_problem<quorvel_test::ModelC>(gen, 3, 12, 1, 3);
    ASSERT_EQ(pr.k(), 6);
    const double with_x = logpost(logpostc_, pr);
    for (double& v : pr.x) v = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(bits(logpost(logpostc_, pr)), bits(with_x));
    EXPECT_TRUE(std::isfinite(with_x));
}

template <class Form>
class LogPosterior_ : public ::testing::Test {};
TYPED_TEST_SUITE(LogPosterior_, quorvel_test::AllModels);

TYPED_TEST(LogPosterior_, NoObservationsGiveTheLogPriorAlone) {
    std::mt19937 gen(17);
    for (const int m : {1, 2, 3}) {
        SCOPED_TRACE(m);
        Problem pr = make_problem<TypeParam>(gen, m, 0, 2, quorvel_test::pair_count(m));
        const double got = logpost(TypeParam::logpost(), pr);
        EXPECT_EQ(bits(got), bits(dmvn(pr)));
        expect_close(got, diagonal_log_prior(pr), 1e-14);
    }
}

TYPED_TEST(LogPosterior_, BetaAtThePriorMeanAddsTheNormalisingConstant) {
    // log prior = -(k log 2 pi + log det pcov) / 2 at beta = pmean.
    std::mt19937 gen(23);
    Problem pr = make_problem<TypeParam>(gen, 3, 20, 2, 3);
    for (int i = 0; i < pr.k(); ++i) pr.beta[i] = pr.pmean[i];
    double log_det = 0.0;
    for (int i = 0; i < pr.k(); ++i) log_det += std::log(pr.pcov[i * pr.k() + i]);
    const double want = -negll(TypeParam::negll(), pr) - 0.5 * (pr.k() * kLog2Pi + log_det);
    expect_close(logpost(TypeParam::logpost(), pr), want, 1e-13);
}

TYPED_TEST(LogPosterior_, MinusTheLogPriorIsMinusTheNegativeLogLikelihood) {
    std::mt19937 gen(29);
    struct Case {
        int m, n, p;
    };
    const Case cases[] = {{1, 40, 3}, {2, 30, 2}, {3, 25, 2}, {4, 10, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << ", n " << c.n << ", p " << c.p);
        Problem pr = make_problem<TypeParam>(gen, c.m, c.n, c.p, c.m * (c.m - 1) / 2);
        // A full, non-diagonal prior covariance: A A' + I.
        const int k = pr.k();
        std::vector<double> a(static_cast<std::size_t>(k) * k);
        std::normal_distribution<double> normal(0.0, 0.5);
        for (double& v : a) v = normal(gen);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < k; ++j) {
                double s = i == j ? 1.0 : 0.0;
                for (int t = 0; t < k; ++t) s += a[t * k + i] * a[t * k + j];
                pr.pcov[static_cast<std::size_t>(j) * k + i] = s;
            }
        const double ll = -negll(TypeParam::negll(), pr);
        const double got = logpost(TypeParam::logpost(), pr) - dmvn(pr);
        expect_close(got, ll, 1e-13);
    }
}

TYPED_TEST(LogPosterior_, NoInteractionPriorStillUsesEveryInteraction) {
    // nint = 0 with m = 3: k covers the coefficients only; the likelihood
    // reads all three interaction parameters, so moving one of them moves
    // logpost by exactly the likelihood's change.
    std::mt19937 gen(31);
    Problem pr = make_problem<TypeParam>(gen, 3, 18, 2, 0);
    ASSERT_EQ(pr.k(), TypeParam::coefficients(3, 2));
    ASSERT_EQ(static_cast<int>(pr.beta.size()), pr.k() + 3);
    const double base = logpost(TypeParam::logpost(), pr);
    expect_close(base, -negll(TypeParam::negll(), pr) + diagonal_log_prior(pr), 1e-13);
    pr.beta.back() += 0.75;  // theta_23
    const double moved = logpost(TypeParam::logpost(), pr);
    EXPECT_NE(bits(moved), bits(base));
    expect_close(moved, -negll(TypeParam::negll(), pr) + diagonal_log_prior(pr), 1e-13);
}

TYPED_TEST(LogPosterior_, ReadsTheTableItDoesNotFillIt) {
    // The caller fills the table; logpost only reads it.  A table left at
    // zeros (every pattern the empty one) gives another value.
    std::mt19937 gen(37);
    const Problem pr = make_problem<TypeParam>(gen, 2, 8, 2, 1);
    const int k = pr.k();
    std::vector<int> patterns(8, 0), indx(k);
    std::vector<double> vv(k), acopy(static_cast<std::size_t>(k) * k), ainv(acopy.size()),
        diff(k);
    double zeroed = 0.0;
    TypeParam::logpost()(&pr.p, &pr.nint, pr.beta.data(), pr.pmean.data(), pr.pcov.data(),
                         &pr.n, &pr.m, pr.y.data(), pr.x.data(), patterns.data(), &zeroed,
                         vv.data(), acopy.data(), ainv.data(), diff.data(), indx.data());
    EXPECT_EQ(patterns, std::vector<int>(8, 0));
    EXPECT_NE(bits(zeroed), bits(logpost(TypeParam::logpost(), pr)));
}

}  // namespace
