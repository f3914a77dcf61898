// The sampler's generator and its arithmetic: xoshiro256** against the
// reference implementation's published stream, jump() against the 2^128-th
// power of the generator's transition matrix over GF(2) computed here
// independently, the package's log and exp against the platform's libm in
// long double, and the polar normal transform against the same transform in
// long double and against the normal distribution function.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "nuts/qmath.h"
#include "nuts/xoshiro.h"

namespace {

using quorvel::nuts::exp_ieee;
using quorvel::nuts::log_ieee;
using quorvel::nuts::Xoshiro256;

// Distance in units in the last place between a double and a long double
// reference, measured in the double's ulp.
double ulps(double got, long double want) {
    const double w = static_cast<double>(want);
    if (got == w) return 0.0;
    const double ulp = std::nextafter(std::fabs(w), std::numeric_limits<double>::infinity()) - std::fabs(w);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / ulp);
}

TEST(Xoshiro, ReferenceStreamFromSeedsOneToFour) {
    // The first ten outputs of Blackman and Vigna's xoshiro256starstar.c
    // from the state {1, 2, 3, 4}, as published with the reference code's
    // ports (the test vectors of the rand_xoshiro crate).
    const std::uint64_t seeds[4] = {1, 2, 3, 4};
    const std::uint64_t want[10] = {11520ull,
                                    0ull,
                                    1509978240ull,
                                    1215971899390074240ull,
                                    1216172134540287360ull,
                                    607988272756665600ull,
                                    16172922978634559625ull,
                                    8476171486693032832ull,
                                    10595114339597558777ull,
                                    2904607092377533576ull};
    Xoshiro256 g;
    g.set_state(seeds);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g.next(), want[i]) << "output " << i;
}

// The generator as a 256 x 256 matrix over GF(2), row r a bit set of 256
// bits (4 words): new_state_bit_r = parity(row_r & state).
using Row = std::array<std::uint64_t, 4>;
using Matrix = std::vector<Row>;

bool bit(const Row& r, int i) { return (r[i / 64] >> (i % 64)) & 1u; }

Matrix transition_matrix() {
    // Column j of the matrix is the image of the unit state e_j.
    Matrix cols(256);
    for (int j = 0; j < 256; ++j) {
        std::uint64_t s[4] = {0, 0, 0, 0};
        s[j / 64] = std::uint64_t{1} << (j % 64);
        Xoshiro256 g;
        g.set_state(s);
        g.next();
        std::uint64_t out[4];
        g.state(out);
        for (int w = 0; w < 4; ++w) cols[j][w] = out[w];
    }
    Matrix rows(256, Row{0, 0, 0, 0});
    for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i)
            if (bit(cols[j], i)) rows[i][j / 64] |= std::uint64_t{1} << (j % 64);
    return rows;
}

Matrix multiply(const Matrix& a, const Matrix& b) {
    // (a b)_ij = xor_k a_ik b_kj: row i of the product is the xor of the rows
    // k of b with a_ik set.
    Matrix c(256, Row{0, 0, 0, 0});
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 256; ++k)
            if (bit(a[i], k))
                for (int w = 0; w < 4; ++w) c[i][w] ^= b[k][w];
    return c;
}

TEST(Xoshiro, JumpIsTwoToThe128Steps) {
    Matrix m = transition_matrix();
    for (int i = 0; i < 128; ++i) m = multiply(m, m);  // M^(2^128)
    std::mt19937_64 seeder(20261222);
    for (int trial = 0; trial < 3; ++trial) {
        std::uint64_t s[4];
        for (auto& w : s) w = seeder();
        Row want{0, 0, 0, 0};
        for (int i = 0; i < 256; ++i) {
            int parity = 0;
            for (int w = 0; w < 4; ++w) parity ^= __builtin_parityll(m[i][w] & s[w]);
            if (parity) want[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        Xoshiro256 g;
        g.set_state(s);
        g.jump();
        std::uint64_t got[4];
        g.state(got);
        for (int w = 0; w < 4; ++w) EXPECT_EQ(got[w], want[w]) << "trial " << trial << " word " << w;
    }
}

TEST(Xoshiro, StateRoundTripContinuesTheStream) {
    Xoshiro256 a(99);
    for (int i = 0; i < 17; ++i) a.normal();
    std::uint64_t s[4];
    a.state(s);
    Xoshiro256 b;
    b.set_state(s);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
    Xoshiro256 c(5), d(6);
    EXPECT_NE(c.next(), d.next());  // different seeds, different streams
}

TEST(Qmath, LogWithinOneUlpOfLongDouble) {
    std::mt19937_64 r(1);
    std::vector<double> xs = {1.0, 2.0, 0.5, std::sqrt(2.0), std::nextafter(1.0, 2.0),
                              std::nextafter(1.0, 0.0), 1e-300, 4.9e-324, 2.2250738585072014e-308,
                              1e300, std::numeric_limits<double>::max(), 0.8, 10.0, 3.0};
    for (int i = 0; i < 200000; ++i) {
        // log-uniform over the whole range, and uniform near 1
        std::uint64_t b = (r() >> 1) & 0x7FEFFFFFFFFFFFFFull;
        double x;
        std::memcpy(&x, &b, sizeof x);
        xs.push_back(x);
        xs.push_back(0.5 + std::ldexp(static_cast<double>(r() >> 11), -53) * 1.5);
    }
    double worst = 0.0;
    for (double x : xs) {
        if (!(x > 0.0)) continue;
        worst = std::max(worst, ulps(log_ieee(x), std::log(static_cast<long double>(x))));
    }
    EXPECT_LE(worst, 1.0);
    EXPECT_EQ(log_ieee(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(log_ieee(-1.0)));
    EXPECT_TRUE(std::isnan(log_ieee(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(log_ieee(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    EXPECT_EQ(log_ieee(1.0), 0.0);
}

TEST(Qmath, ExpWithinOneUlpOfLongDouble) {
    std::mt19937_64 r(2);
    std::vector<double> xs = {0.0, -0.0, 1.0, -1.0, 0.3465, -0.3466, 709.7, -708.3, -745.0,
                              -740.0, 1e-10, -1e-10, 3.7e-9, 700.0, -1000.0, 1000.0};
    for (int i = 0; i < 200000; ++i) {
        xs.push_back((std::ldexp(static_cast<double>(r() >> 11), -53) - 0.5) * 1450.0);
        xs.push_back((std::ldexp(static_cast<double>(r() >> 11), -53) - 0.5) * 4.0);
    }
    double worst = 0.0;
    for (double x : xs) {
        const long double want = std::exp(static_cast<long double>(x));
        const double got = exp_ieee(x);
        if (want < static_cast<long double>(std::numeric_limits<double>::min())) {
            // subnormal results: absolute error within one subnormal step
            EXPECT_LE(std::fabs(static_cast<long double>(got) - want), 4.9e-324L) << x;
            continue;
        }
        if (want > static_cast<long double>(std::numeric_limits<double>::max())) {
            EXPECT_EQ(got, std::numeric_limits<double>::infinity()) << x;
            continue;
        }
        worst = std::max(worst, ulps(got, want));
    }
    EXPECT_LE(worst, 1.0);
    EXPECT_EQ(exp_ieee(0.0), 1.0);
    EXPECT_EQ(exp_ieee(-std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_TRUE(std::isnan(exp_ieee(std::numeric_limits<double>::quiet_NaN())));
}

TEST(PolarNormal, TransformWithinTwoUlpsOfLongDouble) {
    // The same pairs (u, v) replayed from a copy of the generator, the
    // transform evaluated in long double with the platform's logl.
    Xoshiro256 g(7);
    std::uint64_t s[4];
    g.state(s);
    Xoshiro256 replay;
    replay.set_state(s);
    double worst = 0.0;
    for (int i = 0; i < 100000; ++i) {
        const double got = g.normal();
        long double want = 0;
        for (;;) {
            // u, v and s = u^2 + v^2 are the transform's own doubles (near
            // s = 1 the rounding of s itself dominates, whatever the log);
            // what is compared is the log, the division and the root.
            const double u = 2.0 * replay.uniform() - 1.0;
            const double v = 2.0 * replay.uniform() - 1.0;
            const double s2 = Xoshiro256::to_double(Xoshiro256::to_double(u * u) +
                                                    Xoshiro256::to_double(v * v));
            const long double r2 = s2;
            if (s2 < 1.0 && s2 > 0.0) {
                want = u * std::sqrt(-2.0L * std::log(r2) / r2);
                break;
            }
        }
        worst = std::max(worst, ulps(got, want));
    }
    EXPECT_LE(worst, 2.0);
}

TEST(PolarNormal, DistributionIsStandardNormal) {
    // Kolmogorov-Smirnov over 200000 variates: the critical value 1.95 /
    // sqrt(n) has a false-failure rate of 0.1 %.  Plus mean, variance and
    // fourth moment at 4.5 standard errors (each about 7e-6).
    const int n = 200000;
    Xoshiro256 g(11);
    std::vector<double> z(n);
    double s1 = 0, s2 = 0, s4 = 0;
    for (auto& v : z) {
        v = g.normal();
        s1 += v;
        s2 += v * v;
        s4 += v * v * v * v;
    }
    std::sort(z.begin(), z.end());
    double d = 0;
    for (int i = 0; i < n; ++i) {
        const double f = 0.5 * std::erfc(-z[i] / std::sqrt(2.0));
        d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
    }
    EXPECT_LT(d, 1.95 / std::sqrt(static_cast<double>(n)));
    EXPECT_LT(std::fabs(s1 / n), 4.5 * std::sqrt(1.0 / n));
    EXPECT_LT(std::fabs(s2 / n - 1.0), 4.5 * std::sqrt(2.0 / n));
    EXPECT_LT(std::fabs(s4 / n - 3.0), 4.5 * std::sqrt(96.0 / n));
}

}  // namespace
