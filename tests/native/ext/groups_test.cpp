// Grouping of the data by distinct covariate row (engine.h: sort_rows,
// fill_groups, group_rows, prepare, group_stats) against independent
// computations: the order of std::stable_sort under the comparison of the
// columns' bits, the statistics summed row by row in that order, and the
// engine's evaluations of the dense form, which the compact form must give
// to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "ext/engine/engine.h"

namespace {

namespace eng = quorvel::engine;
using eng::Form;
using eng::index;

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Columns whose bits stress the sort: both zeros, NaNs of both signs,
// infinities, subnormals, values that differ in their lowest bit or only
// in their top digit, and many ties.
std::vector<double> awkward_values() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {0.0,   -0.0,  1.0,    std::nextafter(1.0, 2.0), -1.0, inf, -inf, nan, -nan,
            4e-320, -4e-320, 1e300, -1e300, 0x1p-1022, 2.0, 0.5, 1.0, 1.0};
}

struct Data {
    eng::Shape shape;
    index n;
    std::vector<int> y;
    std::vector<double> x, w;
};

// n rows of p columns: column 0 constant (an intercept) when asked, the
// others drawn from `pool` values (awkward ones, or normal draws), so rows
// repeat; weights 0 .. 3 or fractional, or all 1.
Data make_data(std::mt19937& gen, Form form, int m, index n, int p, bool awkward, int pool,
               int weights) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution coin(0.4);
    std::vector<double> values = awkward ? awkward_values() : std::vector<double>();
    while (static_cast<int>(values.size()) < pool) values.push_back(normal(gen));
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    std::uniform_int_distribution<int> count(0, 3);
    std::uniform_real_distribution<double> frac(0.0, 2.5);
    Data d{{form, m, p}, n, std::vector<int>(n * m), std::vector<double>(n * p),
           std::vector<double>(n)};
    for (index i = 0; i < n; ++i) {
        for (int c = 0; c < p; ++c) d.x[c * n + i] = c == 0 ? 1.0 : values[pick(gen)];
        for (int j = 0; j < m; ++j) d.y[j * n + i] = coin(gen) ? 1 : 0;
        d.w[i] = weights == 0 ? 1.0 : weights == 1 ? count(gen) : count(gen) == 0 ? 0.0 : frac(gen);
    }
    return d;
}

// The order sort_rows promises, by the comparison itself.
std::vector<index> reference_order(const Data& d) {
    std::vector<index> order;
    for (index i = 0; i < d.n; ++i)
        if (d.w[i] > 0.0) order.push_back(i);
    const int p = d.shape.ncov;
    std::stable_sort(order.begin(), order.end(), [&](index a, index b) {
        for (int c = 0; c < p; ++c) {
            const std::uint64_t u = bits(d.x[c * d.n + a]), v = bits(d.x[c * d.n + b]);
            if (u != v) return u < v;
        }
        return false;
    });
    return order;
}

struct Case {
    int m, p;
    index n;
    bool awkward;
    int pool, weights;  // weights: 0 all 1, 1 whole 0..3, 2 fractional with zeros
};

constexpr Case kCases[] = {
    {3, 0, 7, false, 1, 1},      {2, 1, 1, false, 1, 0},      {4, 3, 0, false, 4, 1},
    {3, 3, 200, true, 18, 1},    {3, 4, 500, true, 18, 2},    {5, 2, 3000, false, 40, 2},
    {6, 3, 5000, false, 100000, 0}, {6, 3, 5000, false, 100000, 2}, {2, 2, 4000, false, 3, 0},
    {4, 3, 2500, true, 60, 0},
};

// Enough rows for the sort in chunks on several threads (at least 65,536
// rows of positive weight), with ties, awkward bits and zero weights.
constexpr Case kManyRows[] = {
    {3, 3, 90000, true, 18, 2}, {2, 4, 150000, false, 3000, 0}, {2, 2, 131072, true, 40, 1}};

TEST(Groups, SortRowsGivesTheOrderOfTheBitwiseComparison) {
    std::mt19937 gen(31);
    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    cases.insert(cases.end(), std::begin(kManyRows), std::end(kManyRows));
    for (const Case& c : cases) {
        const Data d = make_data(gen, Form::B, c.m, c.n, c.p, c.awkward, c.pool, c.weights);
        const std::vector<index> want = reference_order(d);
        index groups = 0;
        for (std::size_t r = 0; r < want.size(); ++r) {
            bool same = r > 0;
            for (int col = 0; col < c.p && same; ++col)
                same = bits(d.x[col * d.n + want[r]]) == bits(d.x[col * d.n + want[r - 1]]);
            groups += same ? 0 : 1;
        }
        // the groups filled on one thread, for those filled on several
        struct Filled {
            std::vector<double> gx, gw, ow;
            std::vector<index> first;
            std::vector<std::uint32_t> code;
        };
        Filled one;
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "m " << c.m << " p " << c.p << " n " << c.n
                                            << ", " << threads << " threads");
            const eng::Threads t{threads, 0};
            std::vector<index> order(d.n), work(eng::sort_work_size(d.shape, d.n));
            index kept = -1;
            const index g = eng::sort_rows(d.shape, d.n, d.x.data(), d.w.data(), order.data(),
                                           &kept, work.data(), t);
            ASSERT_EQ(kept, static_cast<index>(want.size()));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), order.begin()));
            EXPECT_EQ(g, groups);
            Filled f{std::vector<double>(g * c.p), std::vector<double>(g),
                     std::vector<double>(kept), std::vector<index>(g + 1),
                     std::vector<std::uint32_t>(kept)};
            eng::fill_groups(d.shape, d.n, d.y.data(), d.w.data(), order.data(), kept,
                             work.data(), f.gx.data(), f.gw.data(), f.first.data(),
                             f.code.data(), f.ow.data(), t);
            if (threads == 1) {
                one = f;
                continue;
            }
            const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
                return a.size() == b.size() &&
                       (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 8) == 0);
            };
            EXPECT_TRUE(same(f.gx, one.gx));
            EXPECT_TRUE(same(f.gw, one.gw));
            EXPECT_TRUE(same(f.ow, one.ow));
            EXPECT_EQ(f.first, one.first);
            EXPECT_EQ(f.code, one.code);
        }
    }
}

TEST(Groups, CompactStatisticsAreTheDenseOnesToTheBit) {
    // The dense statistics from group_rows, against sums written here row by
    // row in the reference order, and the compact form's group_stats
    // against both; then every evaluation of the two forms, bit for bit,
    // on 1 and 3 threads.
    std::mt19937 gen(47);
    for (Form form : {Form::A, Form::B, Form::C}) {
        for (const Case& c : kCases) {
            if (form == Form::C && c.p < 1) continue;
            SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << " m " << c.m
                                            << " p " << c.p << " n " << c.n);
            const Data d = make_data(gen, form, c.m, c.n, c.p, c.awkward, c.pool, c.weights);
            const index q = eng::stat_count(c.m), n = d.n;
            std::vector<double> gx(n * c.p), gt(n * q), gw(n);
            std::vector<index> work(eng::group_work_size(d.shape, n));
            const index g = eng::group_rows(d.shape, n, d.y.data(), d.x.data(), d.w.data(),
                                            gx.data(), gt.data(), gw.data(), work.data());
            // sums of w_i t_a(y_i) in the reference order, a new group at
            // each change of the covariates' bits
            const std::vector<index> order = reference_order(d);
            std::vector<double> want;
            index h = -1;
            for (std::size_t r = 0; r < order.size(); ++r) {
                const index i = order[r];
                bool same = r > 0;
                for (int col = 0; col < c.p && same; ++col)
                    same = bits(d.x[col * n + i]) == bits(d.x[col * n + order[r - 1]]);
                if (!same) {
                    ++h;
                    want.resize(static_cast<std::size_t>((h + 1) * q), 0.0);
                }
                double* t = want.data() + h * q;
                index a = 0;
                for (int j = 0; j < c.m; ++j) t[a++] += d.w[i] * d.y[j * n + i];
                for (int j = 0; j < c.m; ++j)
                    for (int k = j + 1; k < c.m; ++k)
                        t[a++] += d.w[i] * (d.y[j * n + i] * d.y[k * n + i]);
            }
            ASSERT_EQ(g, h + 1);
            for (index e = 0; e < g * q; ++e) ASSERT_EQ(bits(gt[e]), bits(want[e])) << e;

            const eng::Prepared prep = eng::prepare(d.shape, n, d.y.data(), d.x.data(), d.w.data());
            ASSERT_EQ(prep.ngroups, g);
            const eng::Groups compact = prep.view();
            const eng::Groups dense{d.shape, g, gx.data(), gt.data(), gw.data()};
            EXPECT_EQ(compact.first == nullptr, g == static_cast<index>(order.size()));
            std::vector<double> t(q + 1);
            for (index grp = 0; grp < g; ++grp) {
                const double* s = eng::group_stats(compact, grp, t.data());
                for (index a = 0; a < q; ++a) ASSERT_EQ(bits(s[a]), bits(want[grp * q + a]));
                ASSERT_EQ(bits(prep.weight[grp]), bits(gw[grp]));
                for (int col = 0; col < c.p; ++col)
                    ASSERT_EQ(bits(prep.x[grp * c.p + col]), bits(gx[grp * c.p + col]));
            }
            const index k = eng::param_count(d.shape);
            std::normal_distribution<double> normal(0.0, 0.3);
            std::vector<double> beta(k);
            for (double& b : beta) b = normal(gen);
            for (int threads : {1, 3}) {
                const eng::Threads th{threads, 0};
                std::vector<double> work_e(eng::workspace_size(d.shape, th));
                double v1 = 0.0, v2 = 0.0;
                std::vector<double> g1(k), g2(k), i1(k * k), i2(k * k);
                ASSERT_EQ(eng::log_likelihood(dense, beta.data(), &v1, {g1.data(), i1.data()},
                                              work_e.data(), {}, th),
                          eng::Status::ok);
                ASSERT_EQ(eng::log_likelihood(compact, beta.data(), &v2, {g2.data(), i2.data()},
                                              work_e.data(), {}, th),
                          eng::Status::ok);
                EXPECT_EQ(bits(v1), bits(v2));
                for (index a = 0; a < k; ++a) EXPECT_EQ(bits(g1[a]), bits(g2[a]));
                for (index a = 0; a < k * k; ++a) EXPECT_EQ(bits(i1[a]), bits(i2[a]));
            }
        }
    }
}

}  // namespace
