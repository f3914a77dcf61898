// Statistical gate of the generators: the Dvoretzky-Kiefer-Wolfowitz bound
// (with Massart's constant) on the largest distance between the empirical
// distribution function of N draws and the target one,
//     P(sup |F_N - F| > eps) <= 2 exp(-2 N eps^2),
// at level 0.001, so eps = sqrt(log(2 / 0.001) / (2 N)), about 0.00195 for
// N = 10^6.  The draws come from fixed seeds, so the outcome is
// deterministic; a faulty stream (a wrong multiplier, a lost rounding, a
// wrong quantile branch) moves the distance far past eps.
//
// Allowances added to eps, both far below it:
//   - uniforms are Reals: the fraction of a Real sum below 3 is a multiple
//     of 2^-22, so F is met only to within 2^-22;
//   - normals come from AS 111 with single-precision coefficients, rounded
//     to Real: against R's qnorm the quantile is off by at most about 3e-7
//     for 0.001 <= p <= 0.999 and by 1.5e-5 in the far tail (p = 1 - 1e-6),
//     where the normal density is below 1e-5; either moves the distribution
//     function by less than 2e-7.  The allowance taken is 1e-5.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

constexpr long kDraws = 1000000;
constexpr double kLevel = 0.001;

double dkw_eps(long n) { return std::sqrt(std::log(2.0 / kLevel) / (2.0 * static_cast<double>(n))); }

// sup |F_N - F| for the sample v (sorted here) and the distribution function F.
template <class Cdf>
double ks_distance(std::vector<double>& v, Cdf cdf) {
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    double d = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double f = cdf(v[i]);
        d = std::max({d, (static_cast<double>(i) + 1.0) / n - f, f - static_cast<double>(i) / n});
    }
    return d;
}

double uniform_cdf(double u) { return std::min(1.0, std::max(0.0, u)); }
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

constexpr double kUniformGrid = 0x1p-22;
constexpr double kQuantileAllowance = 1e-5;

void random_valid_seeds(std::mt19937_64& gen) {
    const int s1 = static_cast<int>(gen() % 30268) + 1, s2 = static_cast<int>(gen() % 30306) + 1,
              s3 = static_cast<int>(gen() % 30322) + 1;
    setrand_(&s1, &s2, &s3);
}

TEST(GeneratorDkw, UniformsFromOneStreamAndFromManySeeds) {
    std::mt19937_64 gen(2024);
    for (int many = 0; many < 2; ++many) {
        SCOPED_TRACE(many ? "1000 random valid seeds, 1000 draws each" : "one stream of 10^6");
        std::vector<double> u;
        u.reserve(kDraws);
        random_valid_seeds(gen);
        for (long i = 0; i < kDraws; ++i) {
            if (many && i % 1000 == 0) random_valid_seeds(gen);
            u.push_back(runif_());
        }
        EXPECT_LT(ks_distance(u, uniform_cdf), dkw_eps(kDraws) + kUniformGrid);
    }
}

TEST(GeneratorDkw, NormalsFromRnormAndNormalvec) {
    std::mt19937_64 gen(2025);
    const double bound = dkw_eps(kDraws) + kUniformGrid + kQuantileAllowance;
    {
        SCOPED_TRACE("rnorm_(10, 2), standardised");
        random_valid_seeds(gen);
        const double mean = 10.0, sd = 2.0;
        std::vector<double> z;
        z.reserve(kDraws);
        for (long i = 0; i < kDraws; ++i) z.push_back((rnorm_(&mean, &sd) - 10.0) / 2.0);
        EXPECT_LT(ks_distance(z, normal_cdf), bound);
    }
    {
        SCOPED_TRACE("normalvec_, blocks of 1000 from random valid seeds");
        std::vector<double> z(kDraws);
        const int block = 1000;
        for (long i = 0; i < kDraws; i += block) {
            random_valid_seeds(gen);
            normalvec_(&block, z.data() + i);
        }
        EXPECT_LT(ks_distance(z, normal_cdf), bound);
    }
}

// The bound has teeth: the same variates shifted by 0.01 (a distribution
// function moved by about 0.004) fail it.
TEST(GeneratorDkw, TheBoundRejectsASlightlyWrongStream) {
    const int s = 1;
    setrand_(&s, &s, &s);
    std::vector<double> z(kDraws);
    const int n = static_cast<int>(kDraws);
    normalvec_(&n, z.data());
    for (double& v : z) v += 0.01;
    EXPECT_GT(ks_distance(z, normal_cdf), dkw_eps(kDraws) + kUniformGrid + kQuantileAllowance);
}

}  // namespace
