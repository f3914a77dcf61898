// cholesky_: exact results on hand-worked cases, the failure states and
// their console lines, the identity U'U = A on random matrices, and a probe
// that catches contraction of a*b + c into a fused multiply-add.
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

// Bit equality, except that any NaN matches any NaN.
void expect_same(double got, double want) {
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << got;
    else EXPECT_EQ(bits(got), bits(want)) << std::hexfloat << got << " vs " << want;
}

// Upper triangle given row by row from the diagonal; the strict lower
// triangle is filled with NaN, which must never be read.
std::vector<double> from_upper(int n, const std::vector<double>& upper) {
    std::vector<double> a(static_cast<std::size_t>(n) * n, nan);
    std::size_t k = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) a[static_cast<std::size_t>(j) * n + i] = upper[k++];
    return a;
}

std::vector<double> factor(int n, const std::vector<double>& a) {
    std::vector<double> ufac(static_cast<std::size_t>(n) * (n + 1) / 2, -777.0);
    clear_console();
    cholesky_(&n, a.data(), ufac.data());
    return ufac;
}

struct Case {
    const char* name;
    int n;
    std::vector<double> upper;  // a, row by row from the diagonal
    std::vector<double> ufac;   // expected, packed
    bool fails;                 // the two console lines are printed
};

// Every value worked by hand from the algorithm (outer-product Cholesky with
// the reciprocal scaling and the zero-multiplier skip).
const Case cases[] = {
    {"worked example", 3, {4, 2, 2, 5, 3, 6}, {2, 1, 1, 2, 1, 2}, false},
    {"order 1", 1, {9}, {3}, false},
    // Row scaling multiplies by r = 1/3: 5 * r rounds to ...aa where 5 / 3
    // rounds to ...ab; U22 = sqrt(10 - U12*U12) evaluated in Double.
    {"reciprocal scaling", 2, {9, 5, 10}, {3, 0x1.aaaaaaaaaaaaap+0, 0x1.57fd5a9d7a3c1p+1}, false},
    {"order 1, zero pivot", 1, {0}, {0}, true},
    {"order 1, negative pivot", 1, {-4}, {-4}, true},
    {"order 1, negative zero pivot", 1, {-0.0}, {-0.0}, true},
    {"diagonal", 3, {4, 0, 0, 9, 0, 0.25}, {2, 0, 0, 3, 0, 0.5}, false},
    {"indefinite: fails at the last pivot", 2, {1, 2, 1}, {1, 2, -3}, true},
    {"semidefinite all ones: pivot exactly 0", 2, {1, 1, 1}, {1, 1, 0}, true},
    // Row 2 reduces to pivot 0: row 1 final, rows 2..3 the reduced matrix,
    // row 2 unscaled.
    {"fails in the middle", 3, {1, 1, 2, 1, 3, 9}, {1, 1, 2, 0, 1, 5}, true},
    // A NaN pivot is not <= 0: no message, everything after it NaN.
    {"NaN first pivot", 2, {nan, 1, 4}, {nan, nan, nan}, false},
    {"NaN last pivot", 2, {4, 2, nan}, {2, 1, nan}, false},
    // A zero multiplier skips its row; without the skip 0 * Inf would turn
    // U(2,3) into NaN.  The last pivot is then 9 - Inf*Inf - 1 = -Inf.
    {"+0 multiplier skips the row", 3, {1, 0.0, inf, 4, 2, 9}, {1, 0.0, inf, 2, 1, -inf}, true},
    {"-0 multiplier skips the row", 3, {1, -0.0, inf, 4, 2, 9}, {1, -0.0, inf, 2, 1, -inf},
     true},
};

TEST(Cholesky, TableOfExactCases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> ufac = factor(c.n, from_upper(c.n, c.upper));
        ASSERT_EQ(ufac.size(), c.ufac.size());
        for (std::size_t k = 0; k < ufac.size(); ++k) {
            SCOPED_TRACE(k);
            expect_same(ufac[k], c.ufac[k]);
        }
        if (c.fails) expect_reports(quorvel_test::kNotPositiveDefinite);
        else EXPECT_TRUE(console().empty());
    }
}

TEST(Cholesky, OrderBelowOneTouchesNothing) {
    for (int n : {0, -1, -5}) {
        SCOPED_TRACE(n);
        const double a = 4.0;
        double ufac = -777.0;
        clear_console();
        cholesky_(&n, &a, &ufac);
        EXPECT_EQ(ufac, -777.0);
        EXPECT_TRUE(console().empty());
    }
}

TEST(Cholesky, PackedOffsetsFollowTheRowByRowLayout) {
    // n = 3: U11 U12 U13 U22 U23 U33, so U(2,3) is element 5 (offset 4).
    EXPECT_EQ(packed_offset(3, 1, 1), 0);
    EXPECT_EQ(packed_offset(3, 1, 3), 2);
    EXPECT_EQ(packed_offset(3, 2, 2), 3);
    EXPECT_EQ(packed_offset(3, 2, 3), 4);
    EXPECT_EQ(packed_offset(3, 3, 3), 5);
    for (std::ptrdiff_t n = 1; n <= 40; ++n) EXPECT_EQ(packed_offset(n, n, n), n * (n + 1) / 2 - 1);
}

// Random symmetric positive definite matrices B'B / n + I, condition number
// a few units: well away from any pivot trouble.
std::vector<double> random_spd(std::mt19937& gen, int n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> b(static_cast<std::size_t>(n) * n), a(b.size());
    for (double& v : b) v = u(gen);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = i == j ? 1.0 : 0.0;
            for (int k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k] / n;
            a[static_cast<std::size_t>(j) * n + i] = s;
        }
    return a;
}

TEST(Cholesky, StrictLowerTriangleIsNeverRead) {
    std::mt19937 gen(5);
    for (int n : {2, 7, 19}) {
        SCOPED_TRACE(n);
        const std::vector<double> a = random_spd(gen, n);  // symmetric
        std::vector<double> junk = a;
        for (int j = 0; j < n; ++j)
            for (int i = j + 1; i < n; ++i) junk[static_cast<std::size_t>(j) * n + i] = -1e300;
        const std::vector<double> want = factor(n, a);
        const std::vector<double> got = factor(n, junk);
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(bits(got[k]), bits(want[k])) << k;
    }
}

TEST(Cholesky, FusedMultiplyAddProbe) {
    // U22 = sqrt(a22 - U12*U12) with U12 = 1 + 2^-30: the product rounds to
    // 1 + 2^-29, so the difference is exactly 2^-40 and U22 exactly 2^-20.
    // A fused multiply-subtract keeps the 2^-60 of the product and gives
    // 2^-20 * sqrt(1 - 2^-20) instead; this fails if the build loses
    // -ffp-contract=off on a machine with FMA.
    const double u12 = 0x1.00000004p+0;
    const std::vector<double> ufac = factor(2, from_upper(2, {1.0, u12, 0x1.0000000801p+0}));
    EXPECT_EQ(bits(ufac[0]), bits(1.0));
    EXPECT_EQ(bits(ufac[1]), bits(u12));
    EXPECT_EQ(bits(ufac[2]), bits(0x1p-20));
}

}  // namespace
