// Covariate-dependent associations in the engine against literal sums in
// long double: each pattern's theta part summed pair by pair, the
// log-likelihood summed over all 2^m patterns of every row from the
// parameter layout of engine.h, and its central differences for the score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ext/engine/assoc_theta.h"
#include "ext/engine/engine.h"

namespace {

namespace eng = quorvel::engine;
using eng::Form;
using eng::index;

// sum over pairs j < k both in z of theta_jk, pairs in the order (0,1),
// (0,2), ..., (m-2,m-1).
long double literal_theta_part(int m, const std::vector<double>& theta, std::uint32_t z) {
    long double s = 0;
    index a = 0;
    for (int j = 0; j < m; ++j)
        for (int k = j + 1; k < m; ++k, ++a)
            if (((z >> j) & 1u) != 0 && ((z >> k) & 1u) != 0) s += theta[a];
    return s;
}

TEST(AssocTheta, SubsetWalksEqualTheLiteralPairSums) {
    struct Case {
        int m;
        double scale;
        bool products;  // sum |theta| within the products' bound
    };
    // scale 1: products; scale 40 at m = 8 (28 pairs): sum |theta| near
    // 900, beyond the bound of 512
    constexpr Case cases[] = {{0, 1, true}, {1, 1, true}, {2, 1, true}, {3, 2, true},
                              {5, 1, true}, {8, 1, true}, {8, 40, false}};
    std::mt19937 gen(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        std::normal_distribution<double> normal(0.0, c.scale);
        const index pairs = c.m * (c.m - 1) / 2, rows = index{1} << c.m;
        std::vector<double> theta(static_cast<std::size_t>(pairs));
        for (double& t : theta) t = normal(gen);
        std::vector<double> tp(rows), e(2 * rows, -1.0), scratch(rows + pairs + 1);
        eng::assoc::theta_sums(c.m, theta.data(), tp.data(), scratch.data());
        const bool used = eng::assoc::theta_products(c.m, theta.data(), e.data(), 2,
                                                     scratch.data());
        EXPECT_EQ(used, c.products);
        for (index z = 0; z < rows; ++z) {
            const long double want = literal_theta_part(c.m, theta, static_cast<std::uint32_t>(z));
            // sums of at most 28 terms of size ~40: error a few ulp of 1e3
            EXPECT_NEAR(tp[z], static_cast<double>(want), 1e-12) << z;
            if (used) {
                // a product of at most P rounded factors: below P ulp relative
                EXPECT_NEAR(e[2 * z] / static_cast<double>(std::exp(want)), 1.0,
                            (pairs + 2) * 2.3e-16)
                    << z;
                EXPECT_EQ(e[2 * z + 1], -1.0);  // the other lane untouched
            }
        }
    }
}

// The log-likelihood in long double from the layout of engine.h: eta of
// the form, theta_a = sum_c gamma[c P + a] u_c, log S by a shifted sum.
long double literal_loglik(const eng::Shape& s, int n, const std::vector<int>& y,
                           const std::vector<double>& x, const std::vector<double>& beta) {
    const int m = s.nvar, p = s.ncov, r = s.nassoc, pairs = m * (m - 1) / 2;
    const int base = s.form == Form::A ? p : s.form == Form::B ? m * p : m + p - 1;
    long double total = 0;
    for (int i = 0; i < n; ++i) {
        std::vector<long double> eta(m, 0), theta(pairs, 0);
        for (int j = 0; j < m; ++j)
            for (int t = 0; t < p; ++t) {
                const long double xv = x[t * n + i];
                switch (s.form) {
                    case Form::A: eta[j] += beta[t] * xv; break;
                    case Form::B: eta[j] += beta[j * p + t] * xv; break;
                    case Form::C: eta[j] += t == 0 ? beta[j] : beta[m + t - 1] * xv; break;
                }
            }
        for (int a = 0; a < pairs; ++a)
            for (int c = 0; c < r; ++c)
                theta[a] += beta[base + c * pairs + a] * static_cast<long double>(x[(p + c) * n + i]);
        std::vector<long double> sc(std::size_t{1} << m);
        long double top = -INFINITY;
        for (std::uint32_t z = 0; z < sc.size(); ++z) {
            long double v = 0;
            int a = 0;
            for (int j = 0; j < m; ++j) {
                if ((z >> j) & 1u) v += eta[j];
                for (int k = j + 1; k < m; ++k, ++a)
                    if (((z >> j) & 1u) && ((z >> k) & 1u)) v += theta[a];
            }
            sc[z] = v;
            top = std::max(top, v);
        }
        long double sum = 0;
        for (long double v : sc) sum += std::exp(v - top);
        std::uint32_t zy = 0;
        for (int j = 0; j < m; ++j) zy |= static_cast<std::uint32_t>(y[j * n + i]) << j;
        total += sc[zy] - (top + std::log(sum));
    }
    return total;
}

TEST(AssocTheta, EngineEqualsTheLiteralLikelihoodOnBothRoutes) {
    struct Case {
        Form form;
        int m;
        double gamma_scale;  // 60: many rows beyond the products' bound
    };
    constexpr Case cases[] = {{Form::A, 3, 0.5}, {Form::B, 4, 0.5}, {Form::C, 5, 0.5},
                              {Form::B, 4, 60.0}, {Form::C, 2, 400.0}};
    std::mt19937 gen(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.form) * 100 + c.m);
        const int n = 25, p = 2, r = 2;
        const eng::Shape s{c.form, c.m, p, r};
        std::normal_distribution<double> normal(0.0, 1.0);
        std::bernoulli_distribution coin(0.5);
        std::vector<double> x((p + r) * n);
        std::vector<int> y(c.m * n);
        for (int i = 0; i < n; ++i) {
            x[i] = 1.0;
            x[n + i] = normal(gen);
            x[2 * n + i] = 1.0;           // the association's intercept
            x[3 * n + i] = normal(gen);   // its covariate
            for (int j = 0; j < c.m; ++j) y[j * n + i] = coin(gen) ? 1 : 0;
        }
        const index k = eng::param_count(s), base = k - r * (c.m * (c.m - 1) / 2);
        std::vector<double> beta(k);
        for (index a = 0; a < k; ++a) beta[a] = (a >= base ? c.gamma_scale : 0.5) * normal(gen);
        const eng::Prepared prep = eng::prepare(s, n, y.data(), x.data(), nullptr);
        std::vector<double> work(eng::workspace_size(s)), grad(k);
        double value = 0;
        ASSERT_EQ(eng::log_likelihood(prep.view(), beta.data(), &value, {grad.data(), nullptr},
                                      work.data()),
                  eng::Status::ok);
        const long double want = literal_loglik(s, n, y, x, beta);
        EXPECT_NEAR(value, static_cast<double>(want), 1e-11 * std::max(1.0L, std::fabs(want)));
        for (index a = 0; a < k; ++a) {
            const double h = 1e-5 * std::max(1.0, std::fabs(beta[a]));
            std::vector<double> bp = beta, bm = beta;
            bp[a] += h;
            bm[a] -= h;
            const long double d = (literal_loglik(s, n, y, x, bp) - literal_loglik(s, n, y, x, bm)) / (2 * h);
            // long double differences: error ~1e-19 * |l| / h plus h^2 terms
            EXPECT_NEAR(grad[a], static_cast<double>(d), 1e-6 * std::max(1.0L, std::fabs(d))) << a;
        }
    }
}

TEST(AssocTheta, EveryThreadCountGivesTheSameBits) {
    // Rows per block 6 and 1 (many blocks), and the default; the value,
    // score and information on 1 thread against 2, 3 and 8, bit for bit,
    // on rows of both routes.
    const int n = 301, m = 5, p = 2, r = 3;
    const eng::Shape s{Form::C, m, p, r};
    std::mt19937 gen(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution coin(0.4);
    std::vector<double> x((p + r) * n);
    std::vector<int> y(m * n);
    for (int i = 0; i < n; ++i) {
        x[i] = 1.0;
        x[n + i] = normal(gen);
        x[2 * n + i] = 1.0;
        x[3 * n + i] = normal(gen);
        x[4 * n + i] = i % 3 == 0 ? 1.0 : 0.0;
        for (int j = 0; j < m; ++j) y[j * n + i] = coin(gen) ? 1 : 0;
    }
    const index k = eng::param_count(s);
    std::vector<double> beta(k);
    for (index a = 0; a < k; ++a) beta[a] = 0.6 * normal(gen);
    beta[k - 1] = 700.0;  // rows with u_3 = 1 beyond the products' bound
    const eng::Prepared prep = eng::prepare(s, n, y.data(), x.data(), nullptr);
    struct Out {
        double value;
        std::vector<double> grad, info;
    };
    const auto run = [&](const eng::Threads& t) {
        Out o{0.0, std::vector<double>(k), std::vector<double>(k * k)};
        std::vector<double> work(eng::workspace_size(s, t));
        EXPECT_EQ(eng::log_likelihood(prep.view(), beta.data(), &o.value,
                                      {o.grad.data(), o.info.data()}, work.data(), {}, t),
                  eng::Status::ok);
        return o;
    };
    for (const index rows : {index{0}, index{1}, index{6}}) {
        const Out one = run({1, rows});
        EXPECT_TRUE(std::isfinite(one.value));
        for (const int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads * 100 + rows);
            const Out o = run({threads, rows});
            EXPECT_EQ(o.value, one.value);
            EXPECT_EQ(o.grad, one.grad);
            EXPECT_EQ(o.info, one.info);
        }
    }
}

}  // namespace
