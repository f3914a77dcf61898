// The interval summary hpd_.
//
// Reference values: the hand-worked cases of the routine's contract (ranks
// nint(h n), nint((1 - h) n) with halves away from zero, first window kept
// on ties), the exchange sort traced by hand where NaN and signed zeros make
// the order observable, and a brute-force computation from the definition
// (std::sort, then the narrowest window of w steps, the first on ties) on
// random samples with many ties.  Every array has its exact size, so a read
// outside the sample is an overrun under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "quorvel.h"
#include "support/testing.h"

namespace {

using quorvel_test::bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN equals NaN here; otherwise bit equality.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

struct Intervals {
    double hpd_lo, hpd_hi, et_lo, et_hi;
};

Intervals run_hpd(std::vector<double>& sample, double alpha) {
    const int n = static_cast<int>(sample.size());
    std::vector<double> lower(2, -555.0), upper(2, -555.0);
    hpd_(&n, &alpha, sample.data(), lower.data(), upper.data());
    return {lower[0], upper[0], lower[1], upper[1]};
}

std::vector<double> iota_shuffled(int n, unsigned seed) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 1.0);
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

void expect_intervals(const Intervals& got, const Intervals& want) {
    EXPECT_TRUE(same(got.hpd_lo, want.hpd_lo)) << got.hpd_lo << " vs " << want.hpd_lo;
    EXPECT_TRUE(same(got.hpd_hi, want.hpd_hi)) << got.hpd_hi << " vs " << want.hpd_hi;
    EXPECT_TRUE(same(got.et_lo, want.et_lo)) << got.et_lo << " vs " << want.et_lo;
    EXPECT_TRUE(same(got.et_hi, want.et_hi)) << got.et_hi << " vs " << want.et_hi;
}

TEST(Hpd, WorkedCases) {
    std::vector<double> heavy(20);
    std::iota(heavy.begin(), heavy.end() - 1, 1.0);
    heavy.back() = 1000.0;
    std::vector<double> twenty = iota_shuffled(20, 5);
    for (double& v : twenty) v = v * 0.5 - 3.0;  // -2.5 .. 7
    struct Case {
        const char* what;
        std::vector<double> sample;
        double alpha;
        Intervals want;
    };
    const Case cases[] = {
        {"1..100, alpha 0.05: lo 3, hi 98, five tied windows", iota_shuffled(100, 1), 0.05,
         {1, 96, 3, 98}},
        {"1..19 and 1000, alpha 0.2: three tied windows, the fourth 996 wide", heavy, 0.2,
         {1, 17, 2, 18}},
        {"n 20, alpha 0.05: h n = 0.5 gives lo 1, one window", twenty, 0.05,
         {-2.5, 7, -2.5, 7}},
        {"5 1 4 2 3, alpha 0.4: two tied windows", {5, 1, 4, 2, 3}, 0.4, {1, 4, 1, 4}},
        {"n 3, alpha 1: width 0, first window", {9, -4, 2}, 1.0, {-4, -4, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> sample = c.sample;
        expect_intervals(run_hpd(sample, c.alpha), c.want);
        std::vector<double> sorted = c.sample;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sample, sorted);
    }
}

TEST(Hpd, OutsideTheRankLimitsNothingOutsideTheSampleIsRead) {
    // 1..10 shuffled unless stated.  Ranks by hand: h = alpha / 2,
    // lo = nint(10 h), hi = nint(10 (1 - h)).
    struct Case {
        const char* what;
        std::vector<double> sample;
        double alpha;
        Intervals want;
    };
    const std::vector<double> ten = iota_shuffled(10, 3);
    const Case cases[] = {
        {"alpha 1.5: lo 8 > hi 3, negative width", ten, 1.5, {kNaN, kNaN, 8, 3}},
        {"alpha 2: lo 10, hi 0", ten, 2.0, {kNaN, kNaN, 10, kNaN}},
        {"alpha NaN: no ranks", ten, kNaN, {kNaN, kNaN, kNaN, kNaN}},
        {"alpha 0: lo 0, hi 10, width 10 leaves no window", ten, 0.0, {0, 0, kNaN, 10}},
        {"alpha -0.5: lo -3 (-2.5 away from zero), hi 13", ten, -0.5, {0, 0, kNaN, kNaN}},
        {"alpha 1e300: ranks beyond the Integer range", ten, 1e300, {kNaN, kNaN, kNaN, kNaN}},
        {"alpha -1e300: ranks beyond the Integer range", ten, -1e300,
         {kNaN, kNaN, kNaN, kNaN}},
        // n = 1, h = 2147483647.25: lo = 2^31 - 1 is an Integer, hi = 1 - h
        // rounds to -2147483646; their difference needs more than 32 bits.
        {"ranks at the Integer limit", {4.5}, 4294967294.5, {kNaN, kNaN, kNaN, kNaN}},
        // h n = 2147483647.5 rounds to 2^31, one past the Integer range.
        {"rank one past the Integer range", {4.5}, 4294967295.0, {kNaN, kNaN, kNaN, kNaN}},
        {"empty sample: width 0, no window", {}, 0.05, {0, 0, kNaN, kNaN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> sample = c.sample;
        expect_intervals(run_hpd(sample, c.alpha), c.want);
        EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
    }
}

TEST(Hpd, ExchangeSortLeavesNaNAndEqualValuesWhereComparisonsLeaveThem) {
    // Traced by hand: every comparison with NaN is false, and equal values
    // (0.0 and -0.0 among them) are never exchanged.
    struct Case {
        const char* what;
        std::vector<double> in, out;
    };
    const Case cases[] = {
        {"NaN stays in place", {3, kNaN, 1, 2}, {1, kNaN, 2, 3}},
        {"NaN first stays first", {kNaN, 2, 1}, {kNaN, 1, 2}},
        {"0.0 before -0.0 kept", {0.0, -0.0, -1.0}, {-1.0, -0.0, 0.0}},
        {"-0.0 before 0.0 kept", {-0.0, 0.0, -1.0}, {-1.0, 0.0, -0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> sample = c.in;
        run_hpd(sample, 0.5);
        ASSERT_EQ(sample.size(), c.out.size());
        for (std::size_t i = 0; i < sample.size(); ++i)
            EXPECT_EQ(bits(sample[i]), bits(c.out[i])) << "position " << i + 1;
    }
}

TEST(Hpd, AgreesWithTheDefinitionOnRandomSamples) {
    std::mt19937 gen(2024);
    int checked = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + static_cast<int>(gen() % 120);
        const int distinct = 1 + static_cast<int>(gen() % 30);  // few values: many ties
        std::vector<double> sample(n);
        for (double& v : sample) v = static_cast<double>(gen() % distinct) * 0.375 - 2.0;
        const double alpha = std::uniform_real_distribution<double>(0.0, 1.0)(gen);

        std::vector<double> sorted = sample;
        std::sort(sorted.begin(), sorted.end());
        const double h = alpha * 0.5;
        const long lo = std::lround(h * n), hi = std::lround((1.0 - h) * n);
        if (lo < 1 || hi > n || lo > hi) continue;
        const long w = hi - lo;
        long best = 0;
        for (long t = 1; t + w < n; ++t)
            if (sorted[t + w] - sorted[t] < sorted[best + w] - sorted[best]) best = t;

        SCOPED_TRACE(testing::Message() << "trial " << trial << ", n " << n << ", alpha "
                                        << alpha);
        const Intervals got = run_hpd(sample, alpha);
        expect_intervals(got, {sorted[best], sorted[best + w], sorted[lo - 1], sorted[hi - 1]});
        EXPECT_EQ(sample, sorted);
        ++checked;
    }
    EXPECT_GT(checked, 200);
}

}  // namespace
