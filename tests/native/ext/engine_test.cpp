// The derivative engine against independent computations: the library's own
// negative log-likelihood (cloga_, clogb_, clogc_) on the data with every
// row repeated as often as its weight says, its central differences for the
// score and its second differences for the information; closed forms where
// the library's raw exponentials overflow; the library's dmvn_ for the prior.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ext/engine/engine.h"
#include "quorvel.h"

namespace {

namespace eng = quorvel::engine;
using eng::Form;
using eng::index;

using NegLL = void (*)(const int*, const int*, const int*, const int*, const int*, const double*,
                       const double*, int*, double*);

NegLL library_negll(Form f) {
    switch (f) {
        case Form::A: return cloga_;
        case Form::B: return clogb_;
        case Form::C: return clogc_;
    }
    return cloga_;
}

// Data with weights; rows drawn from a small pool, so covariate rows repeat.
struct Problem {
    eng::Shape shape;
    int n;
    std::vector<int> y;     // n x m
    std::vector<double> x;  // n x p
    std::vector<double> w;  // n, whole numbers
    std::vector<double> beta;
};

Problem random_problem(std::mt19937& gen, Form form, int m, int n, int p, int pool,
                       double scale) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> pick(0, pool - 1), weight(0, 3);
    std::bernoulli_distribution coin(0.5);
    std::vector<double> rows(static_cast<std::size_t>(pool * p));
    for (int r = 0; r < pool; ++r)
        for (int k = 0; k < p; ++k) rows[r * p + k] = k == 0 ? 1.0 : normal(gen);
    Problem pr{{form, m, p}, n, std::vector<int>(n * m), std::vector<double>(n * p),
               std::vector<double>(n), {}};
    for (int i = 0; i < n; ++i) {
        const int r = pick(gen);
        for (int k = 0; k < p; ++k) pr.x[k * n + i] = rows[r * p + k];
        for (int j = 0; j < m; ++j) pr.y[j * n + i] = coin(gen) ? 1 : 0;
        pr.w[i] = weight(gen);
    }
    pr.beta.resize(static_cast<std::size_t>(eng::param_count(pr.shape)));
    for (double& b : pr.beta) b = scale * normal(gen);
    return pr;
}

// The library's negative log-likelihood of the data with row i repeated
// w_i times.
struct Expanded {
    Form form;
    int m, n, p;
    std::vector<int> y;
    std::vector<double> x;
    mutable std::vector<int> patterns;

    explicit Expanded(const Problem& pr)
        : form(pr.shape.form), m(pr.shape.nvar), n(0), p(pr.shape.ncov) {
        std::vector<int> rows;
        for (int i = 0; i < pr.n; ++i)
            for (int c = 0; c < static_cast<int>(pr.w[i]); ++c) rows.push_back(i);
        n = static_cast<int>(rows.size());
        y.resize(static_cast<std::size_t>(n * m));
        x.resize(static_cast<std::size_t>(n * p));
        for (int r = 0; r < n; ++r) {
            for (int j = 0; j < m; ++j) y[j * n + r] = pr.y[j * pr.n + rows[r]];
            for (int k = 0; k < p; ++k) x[k * n + r] = pr.x[k * pr.n + rows[r]];
        }
        patterns.resize(static_cast<std::size_t>((1 << m) * m));
    }

    double operator()(const std::vector<double>& beta) const {
        const int nint = m * (m - 1) / 2;
        double out = 0.0;
        library_negll(form)(&m, &n, &p, &nint, y.data(), x.data(), beta.data(), patterns.data(),
                            &out);
        return out;
    }
};

struct Evaluation {
    double value;
    std::vector<double> gradient, information;
};

Evaluation evaluate(const Problem& pr, const std::vector<double>& beta) {
    const eng::Prepared prep = eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data());
    const index k = eng::param_count(pr.shape);
    Evaluation e{0.0, std::vector<double>(k), std::vector<double>(k * k)};
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(pr.shape)));
    EXPECT_EQ(eng::log_likelihood(prep.view(), beta.data(), &e.value,
                                  {e.gradient.data(), e.information.data()}, work.data()),
              eng::Status::ok);
    return e;
}

const char* name_of(Form f) { return f == Form::A ? "A" : f == Form::B ? "B" : "C"; }

TEST(Engine, ScoreAndInformationEqualDifferencesOfTheLibraryLikelihood) {
    // Every form, m = 1..8, weights 0..3 on rows drawn from 6 distinct
    // covariate rows.  Value: the library's own sums on the expanded data,
    // to rounding.  Score: central differences (step 1e-5; truncation
    // ~1e-10, rounding ~1e-16 |negll| / 1e-5).  Information: second
    // differences (step 1e-3; truncation ~1e-6 |f''''|, rounding
    // ~1e-16 |negll| / 1e-6).
    std::mt19937 gen(20261222);
    for (Form form : {Form::A, Form::B, Form::C})
        for (int m = 1; m <= 8; ++m) {
            SCOPED_TRACE(std::string("form ") + name_of(form) + ", m = " + std::to_string(m));
            const Problem pr = random_problem(gen, form, m, 24, 3, 6, 0.5);
            const Expanded lib(pr);
            const Evaluation e = evaluate(pr, pr.beta);
            const double f0 = lib(pr.beta);
            EXPECT_NEAR(e.value, -f0, 1e-12 * std::max(1.0, std::fabs(f0)));
            const index k = static_cast<index>(pr.beta.size());
            const double scale = std::max(1.0, std::fabs(f0));
            for (index a = 0; a < k; ++a) {
                std::vector<double> up = pr.beta, down = pr.beta;
                const double h = 1e-5;
                up[a] += h;
                down[a] -= h;
                EXPECT_NEAR(e.gradient[a], -(lib(up) - lib(down)) / (2 * h), 1e-7 * scale)
                    << "score " << a;
            }
            for (index a = 0; a < k; ++a)
                for (index b = a; b < k; ++b) {
                    const double h = 1e-3;
                    auto at = [&](double da, double db) {
                        std::vector<double> v = pr.beta;
                        v[a] += da;
                        v[b] += db;
                        return lib(v);
                    };
                    const double hess =
                        (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
                    EXPECT_NEAR(e.information[b * k + a], hess, 1e-4 * scale)
                        << "information " << a << ", " << b;
                    EXPECT_EQ(e.information[b * k + a], e.information[a * k + b]);
                }
        }
}

TEST(Engine, ScoresNearTheRangeOfExpAgreeWithTheLibrary) {
    // Scores up to about 600: the library's raw exponentials still hold,
    // and the engine subtracts the maximum first; the two agree to rounding.
    std::mt19937 gen(11);
    for (Form form : {Form::A, Form::B, Form::C}) {
        SCOPED_TRACE(name_of(form));
        Problem pr = random_problem(gen, form, 3, 12, 2, 12, 1.0);
        std::fill(pr.w.begin(), pr.w.end(), 1.0);
        for (double& b : pr.beta) b *= 100.0;
        const Expanded lib(pr);
        const double f0 = lib(pr.beta);
        ASSERT_TRUE(std::isfinite(f0));
        const Evaluation e = evaluate(pr, pr.beta);
        EXPECT_NEAR(e.value, -f0, 1e-12 * std::max(1.0, std::fabs(f0)));
    }
}

TEST(Engine, ScoresBeyondTheRangeOfExpStayFinite) {
    // m = 2, one observation, form A with p = 1: eta = beta1, theta = beta2.
    // log S = log(1 + 2 e^eta + e^(2 eta + theta)) by hand, stable.
    for (const double eta : {800.0, -800.0, 1000.0, 30.0}) {
        const double theta = -0.5;
        const Problem pr{{Form::A, 2, 1}, 1, {1, 0}, {1.0}, {1.0}, {eta, theta}};
        const Evaluation e = evaluate(pr, pr.beta);
        const double s[4] = {0.0, eta, eta, 2 * eta + theta};
        const double top = *std::max_element(s, s + 4);
        double sum = 0.0;
        for (double v : s) sum += std::exp(v - top);
        const double log_s = top + std::log(sum);
        SCOPED_TRACE(eta);
        EXPECT_NEAR(e.value, eta - log_s, 1e-12 * std::max(1.0, std::fabs(eta)));
        // score: t(y) - E t, with E z1 = E z2 = (e^eta + e^(2eta+theta)) / S
        const double pz = (std::exp(s[1] - top) + std::exp(s[3] - top)) / sum;
        const double p12 = std::exp(s[3] - top) / sum;
        EXPECT_NEAR(e.gradient[0], 1.0 - 2.0 * pz, 1e-12);
        EXPECT_NEAR(e.gradient[1], 0.0 - p12, 1e-12);
        for (double v : e.information) EXPECT_TRUE(std::isfinite(v));
        if (eta > 710.0) {  // where the library's raw exponentials overflow
            const Expanded lib(pr);
            EXPECT_TRUE(std::isinf(lib(pr.beta)));
        }
    }
}

// Form A with p = 2 (eta_i = b0 + b1 x_i for every outcome) in long
// double, by enumerating the patterns: the log-likelihood and the score.
Evaluation long_double_form_a(const Problem& pr) {
    const int m = pr.shape.nvar, rows = 1 << m;
    const std::vector<double>& b = pr.beta;
    Evaluation e{0.0, std::vector<double>(b.size()), {}};
    long double value = 0, g0 = 0, g1 = 0;
    std::vector<long double> gp(b.size() - 2);
    for (int i = 0; i < pr.n; ++i) {
        const long double eta = static_cast<long double>(b[0]) + b[1] * pr.x[pr.n + i];
        auto score = [&](int z) {
            long double s = 0;
            for (int j = 0; j < m; ++j) s += (z >> j & 1) ? eta : 0;
            for (int j = 0, pair = 0; j < m; ++j)
                for (int k = j + 1; k < m; ++k, ++pair)
                    if ((z >> j & 1) && (z >> k & 1)) s += b[2 + pair];
            return s;
        };
        long double top = -INFINITY, sum = 0;
        for (int z = 0; z < rows; ++z) top = std::max(top, score(z));
        std::vector<long double> pz(rows);
        for (int z = 0; z < rows; ++z) sum += pz[z] = std::exp(score(z) - top);
        int yz = 0;
        for (int j = 0; j < m; ++j) yz |= pr.y[j * pr.n + i] << j;
        const long double w = pr.w[i];
        value += w * (score(yz) - top - std::log(sum));
        for (int z = 0; z < rows; ++z) {
            const long double q = pz[z] / sum;
            const int ones = __builtin_popcount(static_cast<unsigned>(z)) -
                             __builtin_popcount(static_cast<unsigned>(yz));
            g0 -= w * q * ones;
            g1 -= w * q * ones * pr.x[pr.n + i];
            for (int j = 0, pair = 0; j < m; ++j)
                for (int k = j + 1; k < m; ++k, ++pair) {
                    const int in_z = (z >> j & 1) && (z >> k & 1);
                    const int in_y = (yz >> j & 1) && (yz >> k & 1);
                    gp[pair] -= w * q * (in_z - in_y);
                }
        }
    }
    e.value = static_cast<double>(value);
    e.gradient[0] = static_cast<double>(g0);
    e.gradient[1] = static_cast<double>(g1);
    for (std::size_t a = 0; a < gp.size(); ++a) e.gradient[2 + a] = static_cast<double>(gp[a]);
    return e;
}

TEST(Engine, LargeScoresOnEitherRouteEqualALongDoubleSum) {
    // Scores up to about 2000 either way, an odd number of distinct rows,
    // and rows whose interactions work against their predictors (eta = 600
    // on both outcomes, theta = -1200: the pattern weights built from
    // per-outcome factors sum to about 2^-865, and the row is summed from
    // its scores instead).  Against the sums over the patterns in long
    // double; the score's rounding is that of exp of scores near 2000.
    std::mt19937 gen(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> weight(1, 3);
    std::bernoulli_distribution coin(0.5);
    struct Case {
        int m;
        double scale;
        std::vector<double> beta;  // empty: random at this scale
    };
    const Case cases[] = {{2, 1.0, {800.0, 0.0, -1600.0}}, {2, 1.0, {-300.0, 50.0, 900.0}},
                          {3, 1.0, {}}, {3, 60.0, {}}, {5, 300.0, {}}, {6, 100.0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("m = " + std::to_string(c.m) + ", scale " + std::to_string(c.scale));
        const int n = 7;
        Problem pr{{Form::A, c.m, 2}, n, std::vector<int>(n * c.m), std::vector<double>(2 * n),
                   std::vector<double>(n), c.beta};
        for (int i = 0; i < n; ++i) {
            pr.x[i] = 1.0;
            pr.x[n + i] = c.beta.empty() ? normal(gen) : 0.25 * i;
            pr.w[i] = weight(gen);
            for (int j = 0; j < c.m; ++j) pr.y[j * n + i] = coin(gen) ? 1 : 0;
        }
        if (pr.beta.empty()) {
            pr.beta.resize(static_cast<std::size_t>(eng::param_count(pr.shape)));
            for (double& b : pr.beta) b = c.scale * normal(gen);
        }
        const Evaluation e = evaluate(pr, pr.beta), ref = long_double_form_a(pr);
        EXPECT_NEAR(e.value, ref.value, 1e-13 * std::max(1.0, std::fabs(ref.value)));
        for (std::size_t a = 0; a < pr.beta.size(); ++a)
            EXPECT_NEAR(e.gradient[a], ref.gradient[a], 1e-10) << "score " << a;
        for (double v : e.information) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(Engine, ZeroWeightsAreDroppedRowsAndGroupsAreDistinctRows) {
    std::mt19937 gen(5);
    for (Form form : {Form::A, Form::B, Form::C}) {
        SCOPED_TRACE(name_of(form));
        Problem pr = random_problem(gen, form, 4, 40, 3, 5, 0.4);
        for (int i = 0; i < pr.n; i += 3) pr.w[i] = 0.0;
        // The same data with the zero-weight rows removed.
        Problem kept = pr;
        kept.n = 0;
        kept.y.clear();
        kept.x.clear();
        kept.w.clear();
        std::vector<int> rows;
        for (int i = 0; i < pr.n; ++i)
            if (pr.w[i] > 0) rows.push_back(i);
        kept.n = static_cast<int>(rows.size());
        kept.y.resize(kept.n * 4);
        kept.x.resize(kept.n * 3);
        for (int r = 0; r < kept.n; ++r) {
            for (int j = 0; j < 4; ++j) kept.y[j * kept.n + r] = pr.y[j * pr.n + rows[r]];
            for (int c = 0; c < 3; ++c) kept.x[c * kept.n + r] = pr.x[c * pr.n + rows[r]];
            kept.w.push_back(pr.w[rows[r]]);
        }
        const Evaluation a = evaluate(pr, pr.beta), b = evaluate(kept, pr.beta);
        EXPECT_EQ(a.value, b.value);
        EXPECT_EQ(a.gradient, b.gradient);
        EXPECT_EQ(a.information, b.information);
        const eng::Prepared prep = eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(),
                                                pr.w.data());
        EXPECT_LE(prep.ngroups, 5);
        double total = 0.0;
        for (double v : prep.weight) total += v;
        double want = 0.0;
        for (double v : pr.w) want += v;
        EXPECT_EQ(total, want);
    }
}

TEST(Engine, ObservationScoresSumToTheScore) {
    std::mt19937 gen(9);
    for (Form form : {Form::A, Form::B, Form::C}) {
        SCOPED_TRACE(name_of(form));
        const Problem pr = random_problem(gen, form, 3, 30, 3, 30, 0.5);
        const Evaluation e = evaluate(pr, pr.beta);
        const index k = static_cast<index>(pr.beta.size());
        std::vector<double> scores(static_cast<std::size_t>(pr.n * k), -1.0);
        std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(pr.shape)));
        ASSERT_EQ(eng::observation_scores(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data(),
                                          pr.beta.data(), scores.data(), work.data()),
                  eng::Status::ok);
        for (index a = 0; a < k; ++a) {
            double s = 0.0;
            for (int i = 0; i < pr.n; ++i) s += scores[a * pr.n + i];
            EXPECT_NEAR(s, e.gradient[a], 1e-10 * std::max(1.0, std::fabs(e.gradient[a])));
        }
        for (int i = 0; i < pr.n; ++i)
            if (pr.w[i] == 0.0)
                for (index a = 0; a < k; ++a) EXPECT_EQ(scores[a * pr.n + i], 0.0);
    }
}

TEST(Engine, NormalPriorEqualsTheLibraryDensity) {
    // The library's dmvn_ (LU, its own inverse) against the engine's
    // Cholesky-based density, gradient by central differences of dmvn_.
    const int k = 3;
    const std::vector<double> cov = {2.0, 0.3, -0.2, 0.3, 1.0, 0.1, -0.2, 0.1, 0.5};
    const std::vector<double> mean = {0.1, -0.4, 0.7}, beta = {0.5, 0.2, -0.3};
    std::vector<double> precision(9), work(9);
    double log_const = 0.0;
    ASSERT_TRUE(eng::make_normal_prior(k, cov.data(), precision.data(), &log_const, work.data()));
    const eng::NormalPrior prior{k, mean.data(), precision.data(), log_const};
    auto dmvn = [&](const std::vector<double>& b) {
        std::vector<double> vv(k), acopy(k * k), ainv(k * k), diff(k);
        std::vector<int> indx(k);
        double out = 0.0;
        dmvn_(&k, b.data(), mean.data(), cov.data(), &out, vv.data(), acopy.data(), ainv.data(),
              diff.data(), indx.data());
        return out;
    };
    std::vector<double> grad(k, 0.0), info(k * k, 0.0);
    const double lp = eng::add_log_prior(prior, beta.data(), {grad.data(), info.data()});
    EXPECT_NEAR(lp, dmvn(beta), 1e-13);
    for (int a = 0; a < k; ++a) {
        std::vector<double> up = beta, down = beta;
        up[a] += 1e-5;
        down[a] -= 1e-5;
        EXPECT_NEAR(grad[a], (dmvn(up) - dmvn(down)) / 2e-5, 1e-8);
    }
    for (int a = 0; a < k; ++a)  // P cov = I
        for (int b = 0; b < k; ++b) {
            double v = 0.0;
            for (int c = 0; c < k; ++c) v += precision[c * k + a] * cov[b * k + c];
            EXPECT_NEAR(v, a == b ? 1.0 : 0.0, 1e-14);
        }
    const std::vector<double> bad = {1.0, 2.0, 2.0, 1.0};
    EXPECT_FALSE(eng::make_normal_prior(2, bad.data(), precision.data(), &log_const,
                                        work.data()));
}

TEST(Engine, PollHookStopsTheEvaluation) {
    // m = 20 over 256 distinct rows, with the score: per row the 2^21
    // products of the pattern weights and the 10 * 2^20 additions of the
    // moments, about 1.7 s in all here (-O2), so the hook is called once 0.1 s
    // have passed (a failure would need the machine to run this 17
    // times faster), and a hook that asks to stop ends the evaluation
    // after that one call.
    std::mt19937 gen(3);
    const Problem pr = random_problem(gen, Form::B, 20, 256, 2, 256, 0.1);
    const eng::Prepared prep = eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(), nullptr);
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(pr.shape)));
    std::vector<double> grad(pr.beta.size());
    int calls = 0;
    const eng::Poll poll{[](void* ctx) {
                             ++*static_cast<int*>(ctx);
                             return true;
                         },
                         &calls};
    double value = 0.0;
    EXPECT_EQ(eng::log_likelihood(prep.view(), pr.beta.data(), &value, {grad.data(), nullptr},
                                  work.data(), poll),
              eng::Status::interrupted);
    EXPECT_EQ(calls, 1);
}

// Value, score, information and per-observation scores on `threads`.
struct Threaded {
    double value;
    std::vector<double> gradient, information, scores, rows;  // rows: per-row values
};

Threaded run_on(const Problem& pr, const eng::Threads& threads) {
    const eng::Prepared prep = eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data());
    const index k = eng::param_count(pr.shape);
    Threaded r{0.0, std::vector<double>(k), std::vector<double>(k * k),
          std::vector<double>(pr.n * k)};
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(pr.shape, threads)));
    EXPECT_EQ(eng::log_likelihood(prep.view(), pr.beta.data(), &r.value,
                                  {r.gradient.data(), r.information.data()}, work.data(), {},
                                  threads),
              eng::Status::ok);
    EXPECT_EQ(eng::observation_scores(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data(),
                                      pr.beta.data(), r.scores.data(), work.data(), {}, threads),
              eng::Status::ok);
    // the per-row values that need each row's pattern sums: the
    // log-likelihood and the marginal probabilities
    for (eng::RowValue what : {eng::RowValue::log_likelihood, eng::RowValue::marginal}) {
        const index cols = what == eng::RowValue::marginal ? pr.shape.nvar : 1;
        std::vector<double> v(static_cast<std::size_t>(pr.n * cols));
        EXPECT_EQ(eng::row_values(pr.shape, pr.n, pr.x.data(), pr.y.data(), pr.beta.data(), what,
                                  v.data(), 1, pr.n, work.data(), {}, threads, nullptr),
                  eng::Status::ok);
        r.rows.insert(r.rows.end(), v.begin(), v.end());
    }
    return r;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Engine, EveryThreadCountGivesTheSameBits) {
    // For a fixed block size the sums over rows are folded in block order,
    // so 1, 2, 3 and 8 threads give identical bits, in one wave of blocks or
    // several (the last two cases on 2 and 3 threads); per-observation
    // scores and per-row values, whose blocks are cut finer on several
    // threads, too.  Odd block sizes
    // leave a lane of the last pair of rows empty and a short last block; a block
    // size's own sums must still equal the default's to rounding (a row
    // dropped or counted twice would move the value by O(1)).
    struct Case {
        Form form;
        int m, n, p, pool;
        index block_rows;
    };
    constexpr Case cases[] = {
        {Form::A, 3, 101, 2, 101, 1}, {Form::B, 4, 97, 3, 40, 3},  {Form::C, 5, 64, 3, 64, 7},
        {Form::B, 2, 333, 2, 333, 0}, {Form::C, 7, 53, 2, 53, 5},  {Form::A, 6, 9, 3, 9, 11},
        {Form::B, 1, 20, 2, 20, 19},  {Form::A, 8, 31, 2, 31, 0},  {Form::C, 10, 301, 2, 301, 1},
        {Form::B, 12, 151, 2, 151, 3}, {Form::C, 15, 9, 2, 9, 3},  // two tiles of patterns
    };
    std::mt19937 gen(20261225);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.form)) + " m=" + std::to_string(c.m) +
                     " block_rows=" + std::to_string(c.block_rows));
        const Problem pr = random_problem(gen, c.form, c.m, c.n, c.p, c.pool, 0.4);
        const Threaded one = run_on(pr, {1, c.block_rows});
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            const Threaded r = run_on(pr, {threads, c.block_rows});
            EXPECT_EQ(std::memcmp(&r.value, &one.value, sizeof r.value), 0);
            EXPECT_TRUE(same_bits(r.gradient, one.gradient));
            EXPECT_TRUE(same_bits(r.information, one.information));
            EXPECT_TRUE(same_bits(r.scores, one.scores));
            EXPECT_TRUE(same_bits(r.rows, one.rows));
        }
        const Evaluation ref = evaluate(pr, pr.beta);
        EXPECT_NEAR(one.value, ref.value, 1e-11 * std::max(1.0, std::fabs(ref.value)));
        for (std::size_t a = 0; a < ref.gradient.size(); ++a)
            EXPECT_NEAR(one.gradient[a], ref.gradient[a], 1e-11 * std::max(1.0, std::fabs(ref.gradient[a])));
        for (std::size_t a = 0; a < ref.information.size(); ++a)
            EXPECT_NEAR(one.information[a], ref.information[a],
                        1e-11 * std::max(1.0, std::fabs(ref.information[a])));
    }
}

TEST(Engine, AWorkspaceAtAnyOffsetGivesTheSameBits) {
    // The engine aligns its arena inside the caller's array: the same
    // evaluation from workspaces starting 0..7 doubles into one buffer
    // (an array that R or malloc aligns to 8 bytes only) gives one result.
    std::mt19937 gen(77);
    const Problem pr = random_problem(gen, Form::B, 6, 40, 3, 40, 0.4);
    const eng::Prepared prep = eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data());
    const index k = eng::param_count(pr.shape);
    const eng::Threads threads{2, 3};
    const index size = eng::workspace_size(pr.shape, threads);
    std::vector<double> buffer(static_cast<std::size_t>(size + 8));
    std::vector<double> first_info;
    double first_value = 0.0;
    for (index offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        std::vector<double> grad(k), info(k * k);
        double value = 0.0;
        ASSERT_EQ(eng::log_likelihood(prep.view(), pr.beta.data(), &value,
                                      {grad.data(), info.data()}, buffer.data() + offset, {},
                                      threads),
                  eng::Status::ok);
        if (offset == 0) {
            first_info = info;
            first_value = value;
        }
        EXPECT_EQ(std::memcmp(&value, &first_value, sizeof value), 0);
        EXPECT_TRUE(same_bits(info, first_info));
    }
}

TEST(Engine, ThreadedEvaluationsPollFromTheCallingThreadOnly) {
    // As PollHookStopsTheEvaluation, on 1 and 3 threads: the hook runs on
    // the thread that called the engine, once (it asks to stop), and the
    // call returns with every thread of the loop finished (the workspace is
    // then freed while nothing can still write to it; ASan and TSan builds
    // would see a late write).
    std::mt19937 gen(3);
    const Problem pr = random_problem(gen, Form::B, 20, 256, 2, 256, 0.1);
    const eng::Prepared prep = eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(), nullptr);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::vector<double> work(
            static_cast<std::size_t>(eng::workspace_size(pr.shape, {threads, 0})));
        std::vector<double> grad(pr.beta.size());
        struct Seen {
            int calls = 0;
            bool other_thread = false;
            std::thread::id caller = std::this_thread::get_id();
        } seen;
        const eng::Poll poll{[](void* ctx) {
                                 auto* s = static_cast<Seen*>(ctx);
                                 ++s->calls;
                                 s->other_thread |= std::this_thread::get_id() != s->caller;
                                 return true;
                             },
                             &seen};
        double value = 0.0;
        EXPECT_EQ(eng::log_likelihood(prep.view(), pr.beta.data(), &value,
                                      {grad.data(), nullptr}, work.data(), poll, {threads, 0}),
                  eng::Status::interrupted);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_FALSE(seen.other_thread);
    }
}

TEST(Engine, ResultsDoNotDependOnWhatTheWorkspaceHeld) {
    // Each evaluation keeps only the superset sums its reader reads (the
    // sets of at most 1 to 4 outcomes) and leaves the other entries of the
    // pattern arrays unspecified.  At m = 15 (two tiles of 2^14 patterns,
    // and a pass over the high bit) every entry point, on one and two
    // threads, gives the same bits from a workspace of NaNs as from one that
    // another evaluation left behind: a read of an entry the order does not
    // keep would show as a NaN or as a value of the other evaluation.  One
    // row's interactions work against its predictors (the direct route).
    struct Case {
        Form form;
        int nassoc;
    };
    constexpr Case cases[] = {{Form::B, 0}, {Form::C, 1}};
    const int m = 15, n = 5;
    std::mt19937 gen(151);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c.form));
        const eng::Shape s{c.form, m, 2, c.nassoc};
        const index width = eng::row_width(s), k = eng::param_count(s);
        std::vector<double> x(static_cast<std::size_t>(n * width));
        std::vector<int> y(static_cast<std::size_t>(n * m));
        for (int i = 0; i < n; ++i) {
            x[i] = 1.0;
            for (index col = 1; col < width; ++col) x[col * n + i] = normal(gen);
            for (int j = 0; j < m; ++j) y[j * n + i] = (gen() & 1u) != 0;
        }
        std::vector<double> beta(static_cast<std::size_t>(k)), other(beta.size());
        for (double& b : beta) b = 0.3 * normal(gen);
        for (double& b : other) b = 0.3 * normal(gen);
        if (c.nassoc == 0) {
            // eta_j = 300 (1 + x): 600 in row 0, near 0 in the others,
            // against theta -80 on every pair
            for (int j = 0; j < m; ++j) beta[j * 2] = beta[j * 2 + 1] = 300.0;
            for (index a = m * 2; a < k; ++a) beta[a] = -80.0;
            for (int i = 0; i < n; ++i) x[n + i] = i == 0 ? 1.0 : -1.0 + 1e-3 * normal(gen);
        }
        std::vector<double> w = {1.0, 2.0, 1.0, 3.0, 1.0};
        const eng::Prepared prep = eng::prepare(s, n, y.data(), x.data(), w.data());
        std::vector<double> vcov(static_cast<std::size_t>(k * k), 0.0);
        for (index a = 0; a < k; ++a) vcov[a * k + a] = 1.0;
        std::vector<index> first = {0, 2, 2, 5, 6, 9};
        std::vector<double> u(9);
        for (double& v : u) v = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
        // every result of beta on the workspace `work`, as one vector
        const auto all_results = [&](const std::vector<double>& b, std::vector<double>& work,
                                     const eng::Threads& threads) {
            std::vector<double> out;
            for (int what = 0; what < 3; ++what) {
                double value = 0.0;
                std::vector<double> grad(k), info(k * k);
                eng::Derivatives d;
                if (what >= 1) d.gradient = grad.data();
                if (what == 2) d.information = info.data();
                EXPECT_EQ(eng::log_likelihood(prep.view(), b.data(), &value, d, work.data(), {},
                                              threads),
                          eng::Status::ok);
                out.push_back(value);
                out.insert(out.end(), grad.begin(), grad.end());
                out.insert(out.end(), info.begin(), info.end());
            }
            std::vector<double> scores(static_cast<std::size_t>(n * k));
            EXPECT_EQ(eng::observation_scores(s, n, y.data(), x.data(), w.data(), b.data(),
                                              scores.data(), work.data(), {}, threads),
                      eng::Status::ok);
            out.insert(out.end(), scores.begin(), scores.end());
            for (int what = 0; what <= 6; ++what) {
                const auto rv = static_cast<eng::RowValue>(what);
                const index cols = rv == eng::RowValue::log_likelihood ? 1
                                   : rv == eng::RowValue::pattern      ? index{1} << m
                                                                       : m;
                std::vector<double> values(static_cast<std::size_t>(n * cols));
                EXPECT_EQ(eng::row_values(s, n, x.data(), y.data(), b.data(), rv, values.data(),
                                          1, n, work.data(), {}, threads, vcov.data()),
                          eng::Status::ok);
                out.insert(out.end(), values.begin(), values.end());
            }
            std::vector<int> drawn(9);
            EXPECT_EQ(eng::row_draws(s, n, x.data(), b.data(), first.data(), u.data(),
                                     drawn.data(), work.data(), {}, threads),
                      eng::Status::ok);
            out.insert(out.end(), drawn.begin(), drawn.end());
            return out;
        };
        for (int threads : {1, 2}) {
            SCOPED_TRACE(threads);
            const eng::Threads th{threads, 0};
            std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(s, th)),
                                     std::numeric_limits<double>::quiet_NaN());
            const std::vector<double> fresh = all_results(beta, work, th);
            all_results(other, work, th);
            EXPECT_TRUE(same_bits(all_results(beta, work, th), fresh));
            index finite = 0;
            for (double v : fresh) finite += std::isfinite(v) ? 1 : 0;
            EXPECT_EQ(finite, static_cast<index>(fresh.size()));
        }
    }
}

TEST(Engine, NothingInTheLibraryIncludesThePackageCode) {
    // The five library folders include only one another and quorvel.h.
    namespace fs = std::filesystem;
    int files = 0;
    for (const char* dir : {"host", "random", "linalg", "model", "mcmc"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / "src" / dir)) {
            std::ifstream in(entry.path());
            std::string line;
            ++files;
            while (std::getline(in, line)) {
                if (line.rfind("#include", 0) != 0) continue;
                const bool local = line.find('"') != std::string::npos;
                if (!local) continue;
                const bool allowed =
                    line.find("\"quorvel.h\"") != std::string::npos ||
                    line.find("\"host/") != std::string::npos ||
                    line.find("\"random/") != std::string::npos ||
                    line.find("\"linalg/") != std::string::npos ||
                    line.find("\"model/") != std::string::npos ||
                    line.find("\"mcmc/") != std::string::npos;
                EXPECT_TRUE(allowed) << entry.path() << ": " << line;
            }
        }
    }
    EXPECT_GE(files, 15);
}

}  // namespace
