// The sort of hpd_: whatever path it takes, the sample must come back as
// the exchange sort leaves it (for i < j in lexicographic order, swap when
// sample(i) > sample(j)), bit for bit.  The reference is that exchange sort,
// written again here; hpd_ is called through the library on random samples
// of every shape the radix sort treats differently (sizes around its run
// limits, heavy duplicates, +-Inf, subnormals, values that agree in their
// leading 40 or more bits, exponents spread over the whole range, sorted,
// reversed and nearly sorted input), and on samples with
// NaN or with both zeros, which must take the exchange path.  The decision
// and the radix sort itself are compiled in from their source, so the
// radix sort is also compared on samples too long for the exchange sort
// with std::sort (equal when no two values compare equal with different
// bits, the decision's own condition).  The library hides them, so the
// test is linked with its own copy of sort.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mcmc/mcmc.h"
#include "quorvel.h"
#include "support/testing.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using quorvel_test::bits;

// The exchange sort as the interval summary defines it.
void reference_sort(std::vector<double>& s) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (s[i] > s[j]) std::swap(s[i], s[j]);
}

// Raw bits, NaN payloads included: a sort only moves values.
void expect_same_array(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < got.size(); ++t)
        if (bits(got[t]) != bits(want[t])) {
            ADD_FAILURE() << "element " << t << ": " << std::hexfloat << got[t] << " vs "
                          << want[t];
            return;
        }
}

// hpd_ through the library; its sorted sample.
std::vector<double> sorted_by_hpd(std::vector<double> s) {
    const int n = static_cast<int>(s.size());
    const double alpha = 0.1;
    double lower[2], upper[2];
    hpd_(&n, &alpha, s.data(), lower, upper);
    return s;
}

// hpd_ leaves s exactly as the exchange sort does.
void expect_sorted_as_the_exchange_sort(const std::vector<double>& s) {
    std::vector<double> want = s;
    reference_sort(want);
    expect_same_array(sorted_by_hpd(s), want);
}

enum class Shape {
    normal, pool, clustered, integers, sorted, reversed, tiny, wide, strided, nearly_sorted,
    reversed_integers
};
const char* name(Shape s) {
    const char* n[] = {"normal", "few distinct values", "values agreeing in 40+ leading bits",
                       "integers", "sorted", "reversed", "subnormals and huge",
                       "exponents over the whole range", "every tenth value far from the rest",
                       "sorted but for one swapped pair", "reversed integers"};
    return n[static_cast<int>(s)];
}

// A NaN-free sample of n values of the shape; zero_sign > 0 mixes in +0,
// < 0 mixes in -0, 0 leaves zeros out of the pool.
std::vector<double> sample_of(Shape shape, std::size_t n, int zero_sign, std::mt19937_64& gen) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> small(-20, 20);
    std::vector<double> v(n);
    const double pool[] = {kInf, -kInf, 1.0, -1.0, 0x1p-1074, -0x1p-1060, 1e300, -2.5, 3.0};
    for (std::size_t t = 0; t < n; ++t) {
        switch (shape) {
            case Shape::normal:
            case Shape::sorted:
            case Shape::reversed: v[t] = normal(gen); break;
            case Shape::pool: v[t] = pool[gen() % 9]; break;
            case Shape::clustered:  // 1 + j 2^-52 and -(2 + j 2^-51): deep digits only
                v[t] = (gen() & 1) ? 1.0 + static_cast<double>(gen() % 4096) * 0x1p-52
                                   : -(2.0 + static_cast<double>(gen() % 300) * 0x1p-51);
                break;
            case Shape::integers: v[t] = small(gen); break;
            case Shape::tiny:
                v[t] = normal(gen) * ((gen() & 1) ? 0x1p-1060 : 0x1p1000);
                break;
            case Shape::wide:  // more signs and exponents than the first split has buckets
                v[t] = std::ldexp(normal(gen), static_cast<int>(gen() % 2000) - 1000);
                break;
            case Shape::strided:  // a subsample of every tenth value sees one kind only
                v[t] = t % 10 == 0 ? normal(gen) : 0x1p200 * normal(gen);
                break;
            case Shape::nearly_sorted: v[t] = normal(gen); break;
            case Shape::reversed_integers: v[t] = small(gen); break;
        }
        if (v[t] == 0.0) v[t] = 0.5;  // zeros only where asked for
        if (zero_sign != 0 && gen() % 7 == 0) v[t] = zero_sign > 0 ? 0.0 : -0.0;
    }
    if (shape == Shape::sorted || shape == Shape::nearly_sorted) std::sort(v.begin(), v.end());
    if (shape == Shape::reversed || shape == Shape::reversed_integers)
        std::sort(v.begin(), v.end(), [](double a, double b) { return a > b; });
    if (shape == Shape::nearly_sorted && n > 1) std::swap(v[n / 3], v[n / 3 + 1]);
    return v;
}

const Shape kShapes[] = {Shape::normal,   Shape::pool,          Shape::clustered,
                         Shape::integers, Shape::sorted,        Shape::reversed,
                         Shape::tiny,     Shape::wide,          Shape::strided,
                         Shape::nearly_sorted, Shape::reversed_integers};
// Around the insertion-sort limit (8), the buffered runs' limit (2048), the
// slot counts' steps (powers of two), and a few plain sizes.
const std::size_t kSizes[] = {0, 1, 2, 3, 8, 9, 17, 33, 127, 128, 129, 500, 1023, 1024, 1025,
                              2047, 2048, 2049, 4097};

TEST(HpdSort, FastPathGivesTheExchangeSortArray) {
    std::mt19937_64 gen(31);
    for (Shape shape : kShapes)
        for (std::size_t n : kSizes)
            for (int zero_sign : {0, 1, -1}) {
                SCOPED_TRACE(std::string(name(shape)) + ", n = " + std::to_string(n) +
                             (zero_sign > 0 ? ", with +0" : zero_sign < 0 ? ", with -0" : ""));
                const std::vector<double> s = sample_of(shape, n, zero_sign, gen);
                ASSERT_TRUE(quorvel::mcmc::fast_sort_is_exact(static_cast<std::ptrdiff_t>(n), s.data()));
                expect_sorted_as_the_exchange_sort(s);
            }
}

TEST(HpdSort, NaNOrBothZerosTakeTheExchangeSort) {
    // The exchange sort moves a NaN only when it is exchanged past it, and
    // leaves +0 and -0 in an order that depends on the pairs it compares:
    // no sort into ascending order reproduces either in general.
    struct Mix {
        const char* what;
        int nans, plus_zeros, minus_zeros;
    };
    const Mix mixes[] = {{"one NaN", 1, 0, 0},
                         {"several NaNs", 5, 0, 0},
                         {"+0 and -0", 0, 3, 3},
                         {"one of each zero", 0, 1, 1},
                         {"NaN and both zeros", 2, 2, 2}};
    std::mt19937_64 gen(32);
    for (const Mix& mix : mixes)
        for (Shape shape : {Shape::normal, Shape::pool, Shape::integers})
            for (std::size_t n : {2, 7, 33, 300, 2100}) {
                SCOPED_TRACE(std::string(mix.what) + ", " + name(shape) + ", n = " +
                             std::to_string(n));
                std::vector<double> s = sample_of(shape, n, 0, gen);
                std::size_t at = 0;
                auto place = [&](double v, int count) {
                    for (int c = 0; c < count && at < n; ++c, ++at) s[gen() % n] = v;
                };
                place(kNaN, mix.nans);
                place(-kNaN, mix.nans > 1 ? 1 : 0);
                place(0.0, mix.plus_zeros);
                place(-0.0, mix.minus_zeros);
                const bool nan = std::any_of(s.begin(), s.end(), [](double v) { return v != v; });
                const bool plus = std::any_of(s.begin(), s.end(), [](double v) { return bits(v) == 0; });
                const bool minus = std::any_of(s.begin(), s.end(), [](double v) { return bits(v) == bits(-0.0); });
                if (!nan && !(plus && minus)) continue;  // the placements overwrote each other
                EXPECT_FALSE(quorvel::mcmc::fast_sort_is_exact(static_cast<std::ptrdiff_t>(n), s.data()));
                expect_sorted_as_the_exchange_sort(s);
            }
}

TEST(HpdSort, DecisionTable) {
    // Hand-made samples: the scan must see a NaN or the two zeros anywhere.
    struct Case {
        const char* what;
        std::vector<double> s;
        bool fast;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"+-Inf, +0", {kInf, 0.0, -kInf, 1.0}, true},
        {"-0 alone", {-0.0, -0.0, 2.0}, true},
        {"+0 first, -0 last", {0.0, 1.0, 2.0, -0.0}, false},
        {"-0 first, +0 last", {-0.0, 5.0, 0.0}, false},
        {"NaN last", {1.0, 2.0, kNaN}, false},
        {"negative NaN first", {-kNaN, 1.0}, false},
        {"signalling NaN", {1.0, std::numeric_limits<double>::signaling_NaN()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quorvel::mcmc::fast_sort_is_exact(static_cast<std::ptrdiff_t>(c.s.size()), c.s.data()),
                  c.fast);
    }
}

TEST(HpdSort, RadixSortOfLongSamplesEqualsStdSort) {
    // Too long for the exchange sort; NaN-free and with one kind of zero, so
    // any ascending sort gives the same array.
    std::mt19937_64 gen(33);
    for (Shape shape : kShapes)
        for (std::size_t n : {std::size_t{100000}, std::size_t{150000}, std::size_t{1000000}}) {
            SCOPED_TRACE(std::string(name(shape)) + ", n = " + std::to_string(n));
            std::vector<double> s = sample_of(shape, n, 1, gen);
            std::vector<double> want = s;
            std::sort(want.begin(), want.end());
            quorvel::mcmc::radix_sort(static_cast<std::ptrdiff_t>(n), s.data());
            expect_same_array(s, want);
        }
}

}  // namespace
