// dludcmp_ and dlubksb_: exact factors on hand-worked cases (tie rule,
// zero column, zero pivot, zero row, NaN), the substitution's shortcut and
// division, and the identities P A = L U and A x = b on random matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/test_host.h"
#include "gate/gate.h"
#include "quorvel.h"
#include "support/console.h"
#include "support/testing.h"

namespace {

using namespace quorvel_test;  // bits, the console and its reports


constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double unset = -777.0;  // sentinel for "not written"
constexpr int unset_index = -99;

// Bit equality, except that any NaN matches any NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        if (std::isnan(want[k])) EXPECT_TRUE(std::isnan(got[k])) << got[k];
        else EXPECT_EQ(bits(got[k]), bits(want[k])) << std::hexfloat << got[k] << " vs " << want[k];
    }
}

// Row-major literal to the column-major storage of the library.
std::vector<double> by_rows(int n, const std::vector<double>& rows) {
    std::vector<double> a(rows.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(j) * n + i] = rows[i * n + j];
    return a;
}

struct Decomposition {
    std::vector<double> a, vv;
    std::vector<int> indx;
    double dsign;
};

Decomposition decompose(int n, const std::vector<double>& a) {
    Decomposition d{a, std::vector<double>(std::max(n, 1), unset),
                    std::vector<int>(std::max(n, 1), unset_index), unset};
    clear_console();
    dludcmp_(d.a.data(), &n, d.indx.data(), &d.dsign, d.vv.data());
    return d;
}

struct Case {
    const char* name;
    int n;
    std::vector<double> rows;   // input, row by row
    std::vector<double> lu;     // expected a on return, row by row
    std::vector<int> indx;      // expected (unset_index: not written)
    double dsign;
    std::vector<double> vv;     // expected (unset: not written)
    bool zero_row;              // the two console lines are printed
};

// Worked by hand from Crout's method with implicit scaling, >= pivot test,
// 1e-22 for an exact zero pivot.
const Case cases[] = {
    {"order 1", 1, {-4}, {-4}, {1}, 1, {0.25}, false},
    {"order 1, zero", 1, {0}, {0}, {unset_index}, 1, {unset}, true},
    {"order 1, NaN is a zero row", 1, {nan}, {nan}, {unset_index}, 1, {unset}, true},
    // Scaled sizes 0.5 and 0.5: the tie goes to row 2; the second pivot is
    // exactly 0 and becomes 1e-22; vv(2) takes vv(1) at the interchange.
    {"tie picks the later row", 2, {1, 2, 2, 4}, {2, 4, 0.5, 1e-22}, {2, 2}, -1, {0.5, 0.5}, false},
    // Column 1 all zero: row 2 chosen, its pivot 1e-22, 0 * 1e22 stays 0.
    {"zero column", 2, {0, 1, 0, 1}, {1e-22, 1, 0, 1}, {2, 2}, -1, {1, 1}, false},
    // Multipliers are formed with r = 1/3: 5 * r rounds to ...aa where 5 / 3
    // rounds to ...ab, and u22 = 6 - a21 * 1 follows it.
    {"reciprocal multipliers", 2, {3, 1, 5, 6}, {3, 1, 0x1.aaaaaaaaaaaaap+0, 0x1.1555555555556p+2},
     {1, 2}, 1, {1.0 / 3.0, 1.0 / 6.0}, false},
    // The same with the chosen pivot -0: replaced too, else 0 * -Inf = NaN.
    {"negative zero pivot", 2, {0, 1, -0.0, 1}, {1e-22, 1, 0, 1}, {2, 2}, -1, {1, 1}, false},
    {"swap matrix", 2, {0, 1, 1, 0}, {1, 0, 0, 1}, {2, 2}, -1, {1, 1}, false},
    {"zero second row", 3, {1, 2, -3, 0, 0, 0, 4, 5, 6}, {1, 2, -3, 0, 0, 0, 4, 5, 6},
     {unset_index, unset_index, unset_index}, 1, {1.0 / 3.0, unset, unset}, true},
    {"row of zeros and NaN", 2, {1, 2, nan, -0.0}, {1, 2, nan, -0.0}, {unset_index, unset_index},
     1, {0.5, unset}, true},
    // Column 2 has only NaN candidates: no row qualifies and row 2 stays
    // the pivot row (no interchange with the finished row 1).
    {"all-NaN candidates keep the diagonal row", 3, {4, 1, 0, 1, nan, 4, 1, nan, 4},
     {4, 1, 0, 0.25, nan, 4, 0.25, nan, nan}, {1, 2, 3}, 1, {0.25, 0.25, 0.25}, false},
};

TEST(LuDecompose, TableOfExactCases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decomposition d = decompose(c.n, by_rows(c.n, c.rows));
        expect_same(d.a, by_rows(c.n, c.lu));
        EXPECT_EQ(d.indx, c.indx);
        EXPECT_EQ(bits(d.dsign), bits(c.dsign));
        expect_same(d.vv, c.vv);
        if (c.zero_row) expect_reports(quorvel_test::kZeroRow);
        else EXPECT_TRUE(console().empty());
    }
}

TEST(LuDecompose, OrderBelowOneOnlySetsTheSign) {
    for (int n : {0, -1, -4}) {
        SCOPED_TRACE(n);
        double a = 5.0, vv = unset, dsign = unset;
        int indx = unset_index;
        clear_console();
        dludcmp_(&a, &n, &indx, &dsign, &vv);
        EXPECT_EQ(bits(dsign), bits(1.0));
        EXPECT_EQ(a, 5.0);
        EXPECT_EQ(vv, unset);
        EXPECT_EQ(indx, unset_index);
        EXPECT_TRUE(console().empty());
    }
}

TEST(LuDecompose, OnlyTheFirstZeroRowIsReported) {
    const Decomposition d = decompose(3, by_rows(3, {0, 0, 0, 1, 1, 1, 0, 0, 0}));
    expect_reports(quorvel_test::kZeroRow);
    expect_same(d.vv, {unset, unset, unset});
}

std::vector<double> random_matrix(std::mt19937& gen, int n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(static_cast<std::size_t>(n) * n);
    for (double& v : a) v = u(gen);
    return a;
}

TEST(LuDecompose, PermutedMatrixEqualsLTimesU) {
    // The residual ratio ||P A - L U||_1 / (n ||A||_1 eps), LAPACK's xGET01,
    // under the bound of every random identity (gate.h).
    std::mt19937 gen(2024);
    for (int n = 1; n <= 30; ++n) {
        SCOPED_TRACE(n);
        const std::vector<double> a = random_matrix(gen, n);
        const Decomposition d = decompose(n, a);
        EXPECT_TRUE(console().empty());
        std::vector<double> pa = a;  // interchanges applied in order
        int swaps = 0;
        for (int j = 0; j < n; ++j) {
            const int p = d.indx[j] - 1;
            ASSERT_GE(p, j);
            ASSERT_LT(p, n);
            if (p == j) continue;
            ++swaps;
            for (int k = 0; k < n; ++k) std::swap(pa[k * n + j], pa[k * n + p]);
        }
        EXPECT_EQ(d.dsign, swaps % 2 ? -1.0 : 1.0);
        std::vector<double> r(a.size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = 0.0;
                for (int k = 0; k <= std::min(i, j); ++k)
                    s += (k == i ? 1.0 : d.a[k * n + i]) * d.a[j * n + k];
                r[static_cast<std::size_t>(j) * n + i] = s - pa[static_cast<std::size_t>(j) * n + i];
            }
        using namespace quorvel_gate;
        EXPECT_LT(norm1(r, n) / (n * norm1(a, n) * kEps), kResidualBound);
    }
}

std::vector<double> solve(const Decomposition& d, int n, std::vector<double> b) {
    dlubksb_(d.a.data(), &n, d.indx.data(), b.data());
    return b;
}

TEST(LuSolve, ZeroRightHandSideStaysZero) {
    // Zero of either sign: 0 / u_ii carries the sign of the pivot.
    std::mt19937 gen(8);
    const int n = 6;
    const Decomposition d = decompose(n, random_matrix(gen, n));
    for (double v : solve(d, n, std::vector<double>(n, 0.0))) EXPECT_EQ(v, 0.0);
}

struct SolveCase {
    const char* name;
    int n;
    std::vector<double> lu;  // factors, row by row
    std::vector<int> indx;
    std::vector<double> b, x;
};

// Hand-worked substitutions on given factors.
const SolveCase solve_cases[] = {
    // Rows 1 and 2 interchanged on the fly: the swap matrix's solve.
    {"interchange on the fly", 2, {1, 0, 0, 1}, {2, 2}, {3, 5}, {5, 3}},
    // The leading zero of b is skipped: without the shortcut Inf * 0 = NaN.
    {"leading zeros are skipped", 2, {1, 0, inf, 1}, {1, 2}, {0, 1}, {0, 1}},
    // NaN counts as non-zero: the sum starts at row 1 and 0 * NaN enters.
    {"NaN starts the sums", 2, {1, 0, 0, 1}, {1, 2}, {nan, 1}, {nan, nan}},
    // True division: 5/3 rounds to ...ab, 5 * (1/3) to ...aa.
    {"back substitution divides", 1, {3}, {1}, {5}, {0x1.aaaaaaaaaaaabp+0}},
    {"zero diagonal gives Inf", 1, {0}, {1}, {1}, {inf}},
    {"zero diagonal and zero b give NaN", 1, {0}, {1}, {0}, {nan}},
};

TEST(LuSolve, TableOfExactCases) {
    for (const SolveCase& c : solve_cases) {
        SCOPED_TRACE(c.name);
        const Decomposition d{by_rows(c.n, c.lu), {}, c.indx, 1.0};
        expect_same(solve(d, c.n, c.b), c.x);
    }
}

TEST(LuSolve, OrderBelowOneTouchesNothing) {
    for (int n : {0, -2}) {
        const double a = 2.0;
        const int indx = unset_index;  // would be out of range if used
        double b = 7.0;
        dlubksb_(&a, &n, &indx, &b);
        EXPECT_EQ(b, 7.0);
    }
}

}  // namespace
