// invdet_ and dmvn_: exact values on hand-worked cases, the zero-row
// result (logdet -Inf, NaN inverse, NaN density, the caller's indx never
// used), A * Ainv = I and the density against an independent Cholesky-based
// evaluation on random matrices, and the stated order of operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/test_host.h"
#include "linalg/linalg.h"
#include "quorvel.h"
#include "support/console.h"
#include "support/testing.h"

namespace {

using namespace quorvel_test;  // bits, the console and its reports
using quorvel::linalg::packed_offset;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double unset = -777.0;
constexpr int unset_index = 1 << 30;  // far outside any array if used as an index
constexpr double log_two_pi = 1.8378770664093453;  // the Double nearest log(2 pi)

void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(bits(got[k]), bits(want[k])) << k << ": " << std::hexfloat << got[k];
}

// Relative away from zero, absolute near it: the random comparisons below
// are between two backward-stable evaluations of well-conditioned problems,
// agreeing to ~1e-14; 1e-11 leaves room for conditioning while catching any
// wrong term.
void expect_close(double got, double want, double tol = 1e-11) {
    quorvel_test::expect_close(got, want, tol);
}

std::vector<double> by_rows(int n, const std::vector<double>& rows) {
    std::vector<double> a(rows.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(j) * n + i] = rows[i * n + j];
    return a;
}

std::vector<double> identity(int n) {
    std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i) * n + i] = 1.0;
    return a;
}

struct Inverse {
    std::vector<double> lu, ainv, vv;
    std::vector<int> indx;
    double logdet;
};

Inverse invert(int n, const std::vector<double>& a) {
    const std::size_t nn = static_cast<std::size_t>(std::max(n, 1));
    Inverse r{a, std::vector<double>(nn * nn, unset), std::vector<double>(nn, unset),
              std::vector<int>(nn, unset_index), unset};
    clear_console();
    invdet_(r.lu.data(), &n, r.ainv.data(), &r.logdet, r.indx.data(), r.vv.data());
    return r;
}

struct Density {
    double logdens;
    std::vector<double> acopy, ainv, diff, vv;
    std::vector<int> indx;
};

Density density(int n, const std::vector<double>& x, const std::vector<double>& mu,
                const std::vector<double>& sigma) {
    const std::size_t nn = static_cast<std::size_t>(std::max(n, 1));
    Density d{unset, std::vector<double>(nn * nn, unset), std::vector<double>(nn * nn, unset),
              std::vector<double>(nn, unset), std::vector<double>(nn, unset),
              std::vector<int>(nn, unset_index)};
    clear_console();
    dmvn_(&n, x.data(), mu.data(), sigma.data(), &d.logdens, d.vv.data(), d.acopy.data(),
          d.ainv.data(), d.diff.data(), d.indx.data());
    return d;
}

struct InverseCase {
    const char* name;
    int n;
    std::vector<double> rows, lu_rows, ainv_rows;
    std::vector<int> indx;
    double logdet;  // expected, formed by the stated running sum
};

// Worked by hand; logdet written as the running sum 0 + log|u11| + ... .
const InverseCase inverse_cases[] = {
    {"order 1", 1, {4}, {4}, {0.25}, {1}, 0.0 + std::log(4.0)},
    {"negative order 1", 1, {-0.5}, {-0.5}, {-2}, {1}, 0.0 + std::log(0.5)},
    // Determinant -1, reported as logdet 0: the sign is dropped.
    {"swap matrix", 2, {0, 1, 1, 0}, {1, 0, 0, 1}, {0, 1, 1, 0}, {2, 2}, 0.0},
    {"diagonal", 3, {2, 0, 0, 0, -4, 0, 0, 0, 0.5}, {2, 0, 0, 0, -4, 0, 0, -0.0, 0.5},
     {0.5, 0, 0, 0, -0.25, 0, 0, 0, 2}, {1, 2, 3},
     ((0.0 + std::log(2.0)) + std::log(4.0)) + std::log(0.5)},
};

TEST(Inverse, TableOfExactCases) {
    for (const InverseCase& c : inverse_cases) {
        SCOPED_TRACE(c.name);
        const Inverse r = invert(c.n, by_rows(c.n, c.rows));
        expect_bits(r.lu, by_rows(c.n, c.lu_rows));
        // Every element is an exact value; compare numerically so that the
        // sign of a zero produced by 0 / u_ii does not matter.
        const std::vector<double> want = by_rows(c.n, c.ainv_rows);
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(r.ainv[k], want[k]) << k;
        EXPECT_EQ(r.indx, c.indx);
        EXPECT_EQ(bits(r.logdet), bits(c.logdet));
        EXPECT_TRUE(console().empty());
    }
}

TEST(Inverse, ReplacedZeroPivotEntersTheLogDeterminant) {
    // Rows (1, 2), (2, 4): pivots 2 and 1e-22 (the replaced zero).
    const Inverse r = invert(2, by_rows(2, {1, 2, 2, 4}));
    EXPECT_EQ(bits(r.logdet), bits((0.0 + std::log(2.0)) + std::log(1e-22)));
    EXPECT_NEAR(r.logdet, std::log(2.0) - 50.657, 1e-3);
    for (double v : r.ainv) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(console().empty());
}

TEST(Inverse, ZeroRowGivesMinusInfinityAndNoInverse) {
    // The determinant of a matrix with a zero row is exactly 0 and no inverse
    // exists.  indx holds values far out of range: using them as indices
    // would be caught by the address sanitizer.
    for (const std::vector<double>& rows :
         {std::vector<double>{1, 2, 0, 0}, std::vector<double>{0, 0, 0, 0},
          std::vector<double>{3, 1, 2, nan, nan, 0, 1, 1, 1}}) {
        const int n = rows.size() == 4 ? 2 : 3;
        SCOPED_TRACE(n);
        const std::vector<double> a = by_rows(n, rows);
        const Inverse r = invert(n, a);
        expect_reports(quorvel_test::kZeroRow);
        EXPECT_EQ(r.logdet, -inf);
        for (double v : r.ainv) EXPECT_TRUE(std::isnan(v));
        expect_bits(r.lu, a);
        EXPECT_EQ(r.indx, std::vector<int>(n, unset_index));
    }
}

TEST(Inverse, OrderBelowOneSetsLogdetToZeroOnly) {
    for (int n : {0, -3}) {
        SCOPED_TRACE(n);
        const Inverse r = invert(n, {5.0});
        EXPECT_EQ(bits(r.logdet), bits(0.0));
        EXPECT_EQ(r.lu, std::vector<double>{5.0});
        EXPECT_EQ(r.ainv, std::vector<double>{unset});
        EXPECT_EQ(r.vv, std::vector<double>{unset});
        EXPECT_EQ(r.indx, std::vector<int>{unset_index});
        EXPECT_TRUE(console().empty());
    }
}

std::vector<double> random_matrix(std::mt19937& gen, int n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(static_cast<std::size_t>(n) * n);
    for (double& v : a) v = u(gen);
    return a;
}

TEST(Inverse, ColumnsAreTheSolvesOfTheUnitVectors) {
    // Identity with dlubksb_: column c of the inverse is the solve of e_c
    // with the same factors, bit for bit.
    std::mt19937 gen(17);
    for (int n : {1, 2, 5, 12}) {
        SCOPED_TRACE(n);
        const Inverse r = invert(n, random_matrix(gen, n));
        for (int c = 0; c < n; ++c) {
            std::vector<double> b(n, 0.0);
            b[c] = 1.0;
            dlubksb_(r.lu.data(), &n, r.indx.data(), b.data());
            expect_bits(b, std::vector<double>(r.ainv.begin() + c * n, r.ainv.begin() + (c + 1) * n));
        }
    }
}

TEST(Inverse, LogDeterminantOfTwiceAndOfTheTranspose) {
    // A A^-1 = I itself is checked by its residual ratio (memgate_linalg_test).
    std::mt19937 gen(4711);
    for (int n = 1; n <= 30; ++n) {
        SCOPED_TRACE(n);
        const std::vector<double> a = random_matrix(gen, n);
        const Inverse r = invert(n, a);
        // log|det(2A)| = n log 2 + log|det A|: scaling by 2 scales U exactly.
        std::vector<double> twice = a;
        for (double& v : twice) v *= 2.0;
        expect_close(invert(n, twice).logdet, r.logdet + n * std::log(2.0), 1e-13);
        // log|det A'| = log|det A|, reached through different pivots.
        std::vector<double> at(a.size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) at[j * n + i] = a[i * n + j];
        expect_close(invert(n, at).logdet, r.logdet);
    }
}

// ---- dmvn_ -----------------------------------------------------------

TEST(Density, IdentityAtTheMean) {
    // -(3 L) / 2, about -2.7568; diff = 0 and ainv = I.
    const std::vector<double> x{0.5, -1.0, 2.0};
    const Density d = density(3, x, x, identity(3));
    EXPECT_EQ(bits(d.logdens), bits(((-(3.0 * log_two_pi) - 0.0) - 0.0) * 0.5));
    EXPECT_NEAR(d.logdens, -2.7568156, 1e-7);
    expect_bits(d.diff, {0.0, 0.0, 0.0});
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(d.ainv[k], identity(3)[k]) << k;
    EXPECT_TRUE(console().empty());
}

TEST(Density, OrderOne) {
    // ((-L - log 4) - (0.25 * 1) * 1) * 0.5: -(1/2) log 2pi - (1/2) log 4 - 1/8.
    const Density d = density(1, {1.0}, {0.0}, {4.0});
    EXPECT_EQ(bits(d.logdens), bits(((-log_two_pi - std::log(4.0)) - 0.25) * 0.5));
    expect_close(d.logdens, -0.5 * std::log(2 * M_PI) - 0.5 * std::log(4.0) - 0.125, 1e-15);
    expect_bits(d.diff, {1.0});
    expect_bits(d.ainv, {0.25});
    expect_bits(d.acopy, {4.0});
}

TEST(Density, OrderZeroTouchesNoElement) {
    // C = -(0 * L) = -0, so ((C - 0) - 0) * 0.5 is a zero (negative).
    const Density d = density(0, {9.0}, {1.0}, {3.0});
    EXPECT_EQ(d.logdens, 0.0);
    EXPECT_EQ(bits(d.logdens), bits(-0.0));
    EXPECT_EQ(d.acopy, std::vector<double>{unset});
    EXPECT_EQ(d.ainv, std::vector<double>{unset});
    EXPECT_EQ(d.diff, std::vector<double>{unset});
    EXPECT_EQ(d.vv, std::vector<double>{unset});
    EXPECT_EQ(d.indx, std::vector<int>{unset_index});
}

TEST(Density, DiagonalIsTheSumOfOneDimensionalDensities) {
    const std::vector<double> var{0.5, 2.0, 9.0, 1e-3}, x{1.0, -2.0, 0.3, 0.01},
        mu{0.0, 1.0, 0.3, 0.0};
    std::vector<double> sigma(16, 0.0);
    double want = 0.0;
    for (int i = 0; i < 4; ++i) {
        sigma[i * 4 + i] = var[i];
        const double z = x[i] - mu[i];
        want += -0.5 * std::log(2 * M_PI * var[i]) - 0.5 * z * z / var[i];
    }
    expect_close(density(4, x, mu, sigma).logdens, want, 1e-14);
}

TEST(Density, ZeroRowGivesNaN) {
    const std::vector<double> sigma = by_rows(2, {2, 1, 0, 0});
    const Density d = density(2, {1.0, 2.0}, {0.5, 0.5}, sigma);
    expect_reports(quorvel_test::kZeroRow);
    EXPECT_TRUE(std::isnan(d.logdens));
    expect_bits(d.acopy, sigma);
    for (double v : d.ainv) EXPECT_TRUE(std::isnan(v));
    expect_bits(d.diff, {0.5, 1.5});
    EXPECT_EQ(d.indx, std::vector<int>(2, unset_index));
}

// Random symmetric positive definite B'B / n + c I.
std::vector<double> random_spd(std::mt19937& gen, int n, double c) {
    const std::vector<double> b = random_matrix(gen, n);
    std::vector<double> a(b.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = i == j ? c : 0.0;
            for (int k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k] / n;
            a[j * n + i] = s;
        }
    return a;
}

TEST(Density, AgreesWithACholeskyEvaluation) {
    // Independent route: Sigma = U'U, log|det| = 2 sum log u_ii, and
    // Q = |z|^2 with U'z = x - mu solved by forward substitution.
    std::mt19937 gen(123);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int n = 1; n <= 30; ++n) {
        SCOPED_TRACE(n);
        const std::vector<double> sigma = random_spd(gen, n, 0.5);
        std::vector<double> x(n), mu(n);
        for (int i = 0; i < n; ++i) x[i] = u(gen), mu[i] = u(gen);
        std::vector<double> ufac(n * (n + 1) / 2);
        cholesky_(&n, sigma.data(), ufac.data());
        double logdet = 0.0, q = 0.0;
        std::vector<double> z(n);
        for (int i = 1; i <= n; ++i) {
            logdet += 2.0 * std::log(ufac[packed_offset(n, i, i)]);
            double s = x[i - 1] - mu[i - 1];
            for (int k = 1; k < i; ++k) s -= ufac[packed_offset(n, k, i)] * z[k - 1];
            z[i - 1] = s / ufac[packed_offset(n, i, i)];
            q += z[i - 1] * z[i - 1];
        }
        expect_close(density(n, x, mu, sigma).logdens, -0.5 * (n * log_two_pi + logdet + q));
    }
}

TEST(Density, FollowsTheStatedOrderOfOperations) {
    // Composition of invdet_ on a copy with the full n^2 quadratic form,
    // rows outer, terms (ainv(i,j) diff(i)) diff(j): a form that doubled one
    // triangle, or summed columns first, differs in the last bits.  The
    // unsymmetric sigma makes the two triangles of the inverse differ, and
    // x far from mu lets Q dominate so that its last bits reach logdens.
    std::mt19937 gen(55);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    for (int n : {1, 2, 3, 5, 8, 13, 21, 30}) {
        SCOPED_TRACE(n);
        std::vector<double> sigma = random_spd(gen, n, 1.0);
        if (n > 1) sigma[n * (n - 1)] += 0.25;  // element (1, n) only
        std::vector<double> x(n), mu(n);
        for (int i = 0; i < n; ++i) x[i] = u(gen), mu[i] = u(gen);
        const Inverse r = invert(n, sigma);
        double q = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                q = q + (r.ainv[j * n + i] * (x[i] - mu[i])) * (x[j] - mu[j]);
        const Density d = density(n, x, mu, sigma);
        EXPECT_EQ(bits(d.logdens), bits(((-(n * log_two_pi) - r.logdet) - q) * 0.5));
        expect_bits(d.ainv, r.ainv);
        expect_bits(d.acopy, r.lu);
        EXPECT_EQ(d.indx, r.indx);
    }
}

}  // namespace
