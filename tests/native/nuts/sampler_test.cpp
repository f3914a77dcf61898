// The no-U-turn sampler on targets with known answers: independent and
// correlated normals, a half-normal (log density -Inf outside its support),
// a banana with closed-form moments and a logistic-regression posterior
// whose moments come from grid integration of a separately written log
// posterior.  Then the run's mechanics: the warm-up schedule, exact
// continuation of a run split in pieces, the tree-depth cap, divergences,
// interrupts and a start outside the support.
//
// Moment checks: one chain per target, the standard error of each mean and
// of each second moment from 50 batch means; each check passes when
// |estimate - truth| < 4.5 standard errors, a false-failure rate of about
// 4e-5 per check (Student t, 49 degrees of freedom), about 1.5e-3 over the
// 36 checks of this file.  The seeds are fixed, so a pass is a pass.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "nuts/run.h"

namespace {

using namespace quorvel::nuts;

// ---- targets ---------------------------------------------------------

// N(0, Sigma) given by its precision P (n x n column-major).
struct Gaussian {
    std::vector<double> precision;
    idx n;
    idx dim() const { return n; }
    double log_density(const double* q, double* grad) {
        double lp = 0.0;
        for (idx i = 0; i < n; ++i) {
            double s = 0.0;
            for (idx j = 0; j < n; ++j) s += precision[i + j * n] * q[j];
            grad[i] = -s;
            lp -= 0.5 * q[i] * s;
        }
        return lp;
    }
};

Gaussian independent(idx n) {
    Gaussian g{std::vector<double>(n * n, 0.0), n};
    for (idx i = 0; i < n; ++i) g.precision[i + i * n] = 1.0;
    return g;
}

// Covariance: sd (1, 3, 0.2), correlations 0.9 (1,2), -0.5 (1,3), -0.3 (2,3).
const double kSigma3[9] = {1.0, 2.7, -0.1, 2.7, 9.0, -0.18, -0.1, -0.18, 0.04};

std::vector<double> inverse3(const double* a) {
    std::vector<double> r(9);
    const double det = a[0] * (a[4] * a[8] - a[7] * a[5]) - a[3] * (a[1] * a[8] - a[7] * a[2]) +
                       a[6] * (a[1] * a[5] - a[4] * a[2]);
    r[0] = (a[4] * a[8] - a[5] * a[7]) / det;
    r[3] = -(a[3] * a[8] - a[5] * a[6]) / det;
    r[6] = (a[3] * a[7] - a[4] * a[6]) / det;
    r[1] = -(a[1] * a[8] - a[2] * a[7]) / det;
    r[4] = (a[0] * a[8] - a[2] * a[6]) / det;
    r[7] = -(a[0] * a[7] - a[1] * a[6]) / det;
    r[2] = (a[1] * a[5] - a[2] * a[4]) / det;
    r[5] = -(a[0] * a[5] - a[2] * a[3]) / det;
    r[8] = (a[0] * a[4] - a[1] * a[3]) / det;
    return r;
}

// Half-normal on x > 0 (log density -Inf below 0), times N(0, 1) in y.
struct HalfNormal {
    idx dim() const { return 2; }
    double log_density(const double* q, double* grad) {
        grad[0] = -q[0];
        grad[1] = -q[1];
        if (!(q[0] > 0.0)) return -std::numeric_limits<double>::infinity();
        return -0.5 * (q[0] * q[0] + q[1] * q[1]);
    }
};

// x ~ N(0, 1), y | x ~ N(b x^2, 1): E y = b, Var y = 1 + 2 b^2.
struct Banana {
    double b = 0.5;
    idx dim() const { return 2; }
    double log_density(const double* q, double* grad) {
        const double r = q[1] - b * q[0] * q[0];
        grad[0] = -q[0] + 2.0 * b * q[0] * r;
        grad[1] = -r;
        return -0.5 * (q[0] * q[0] + r * r);
    }
};

// Logistic regression y_i ~ Bernoulli(logit^-1(a + b x_i)), prior N(0, 4)
// on each of a and b.
struct Logistic {
    std::vector<double> x;
    std::vector<int> y;
    idx dim() const { return 2; }
    double log_density(const double* q, double* grad) {
        double lp = -(q[0] * q[0] + q[1] * q[1]) / 8.0;
        grad[0] = -q[0] / 4.0;
        grad[1] = -q[1] / 4.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double eta = q[0] + q[1] * x[i];
            const double pr = 1.0 / (1.0 + std::exp(-eta));
            lp += y[i] * eta - (eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta)));
            grad[0] += y[i] - pr;
            grad[1] += (y[i] - pr) * x[i];
        }
        return lp;
    }
};

Logistic logistic_data() {
    Logistic t;
    std::uint64_t s = 12345;
    for (int i = 0; i < 40; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double xi = -2.0 + 4.0 * static_cast<double>(s >> 11) * 0x1.0p-53;
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(s >> 11) * 0x1.0p-53;
        t.x.push_back(xi);
        t.y.push_back(u < 1.0 / (1.0 + std::exp(-(0.3 + 1.2 * xi))) ? 1 : 0);
    }
    return t;
}

// ---- running a chain -------------------------------------------------

struct Chain {
    std::vector<double> draws, stats, state;
    idx rows = 0;
    Status status = Status::ok;
    double at(idx r, idx j) const { return draws[r + j * rows]; }
    double stat(idx r, int s) const { return stats[r + s * rows]; }
};

template <class Metric, class Target>
Chain new_chain(Target& t, const std::vector<double>& q0, double eps0, std::uint64_t seed) {
    Chain c;
    c.state.assign(Layout<Metric>::size(t.dim()), 0.0);
    init_state<Metric>(t.dim(), q0.data(), nullptr, eps0, seed, 0, c.state.data());
    return c;
}

// Runs n_iter more iterations, keeping draws into c (sized for `rows`).
template <class Metric, class Target>
void advance(Target& t, const Settings& s, Chain& c, idx n_iter, idx rows,
             double garbage = 0.0) {
    if (c.rows == 0) {
        c.rows = rows;
        c.draws.assign(rows * t.dim(), std::numeric_limits<double>::quiet_NaN());
        c.stats.assign(rows * stat_count, std::numeric_limits<double>::quiet_NaN());
    }
    std::vector<double> work(run_work_size<Metric, Target>(t.dim(), s.max_depth), garbage);
    Interrupt none;
    Output out{c.draws.data(), c.stats.data(), c.rows, 0};
    // resume storing after the rows already filled
    while (out.stored < c.rows && !std::isnan(c.draws[out.stored])) ++out.stored;
    c.status = run<Metric>(t, s, c.state.data(), n_iter, out, none, work.data());
}

// Checks by batch means that the draws of coordinate j have mean `mean`
// and variance `var`: the mean deviation from `mean` is 0 and the mean
// squared deviation is `var`.
void expect_moments(const Chain& c, idx j, double mean, double var, const std::string& what) {
    const idx n = c.rows;
    const idx batches = 50;
    const idx len = n / batches;
    std::vector<double> m1(batches, 0.0), m2(batches, 0.0);
    for (idx b = 0; b < batches; ++b) {
        for (idx r = b * len; r < (b + 1) * len; ++r) {
            const double d = c.at(r, j) - mean;
            m1[b] += d;
            m2[b] += d * d;
        }
        m1[b] /= static_cast<double>(len);
        m2[b] /= static_cast<double>(len);
    }
    auto check = [&](const std::vector<double>& v, double truth, const char* name) {
        double avg = 0.0;
        for (double x : v) avg += x;
        avg /= static_cast<double>(batches);
        double ss = 0.0;
        for (double x : v) ss += (x - avg) * (x - avg);
        const double se = std::sqrt(ss / static_cast<double>(batches - 1) / static_cast<double>(batches));
        EXPECT_LT(std::fabs(avg - truth), 4.5 * se)
            << what << " coordinate " << j << " " << name << ": " << avg << " vs " << truth << " (se " << se << ")";
    };
    check(m1, 0.0, "mean");
    check(m2, var, "second central moment");
}

idx count_divergent(const Chain& c) {
    idx k = 0;
    for (idx r = 0; r < c.rows; ++r) k += c.stat(r, stat_divergent) != 0.0;
    return k;
}

// ---- moments ---------------------------------------------------------

TEST(NutsMoments, IndependentNormalDiagonalMetric) {
    Gaussian t = independent(5);
    Settings s;
    s.num_warmup = 500;
    Chain c = new_chain<DiagMetric>(t, {3, -3, 2, 0, 1}, 1.0, 101);
    advance<DiagMetric>(t, s, c, 500 + 10000, 10000);
    ASSERT_EQ(c.status, Status::ok);
    for (idx j = 0; j < 5; ++j) expect_moments(c, j, 0.0, 1.0, "N(0, I5)");
    EXPECT_EQ(count_divergent(c), 0);
}

TEST(NutsMoments, CorrelatedNormalBothMetrics) {
    Gaussian t{inverse3(kSigma3), 3};
    Settings s;
    s.num_warmup = 1000;
    Chain dense = new_chain<DenseMetric>(t, {1, 1, 1}, 1.0, 202);
    advance<DenseMetric>(t, s, dense, 1000 + 10000, 10000);
    Chain diag = new_chain<DiagMetric>(t, {1, 1, 1}, 1.0, 203);
    advance<DiagMetric>(t, s, diag, 1000 + 10000, 10000);
    ASSERT_EQ(dense.status, Status::ok);
    ASSERT_EQ(diag.status, Status::ok);
    for (idx j = 0; j < 3; ++j) {
        expect_moments(dense, j, 0.0, kSigma3[j * 4], "correlated normal, dense metric");
        expect_moments(diag, j, 0.0, kSigma3[j * 4], "correlated normal, diagonal metric");
    }
    // The adapted dense metric is the covariance estimate of the last slow
    // window, 500 draws, which NUTS under a metric already near the
    // covariance makes nearly independent (lag-one autocorrelation near 0):
    // a variance then has relative standard error sqrt(2 / 500) = 0.063 and
    // the correlation 0.9 standard error (1 - 0.81) / sqrt(500) = 0.0085.
    // 4.5 standard errors each: 0.285 and 0.038, a false-failure rate of
    // about 7e-6 per check (the shrinkage towards the previous metric, 8
    // draws' weight against 500, moves them by under 2%).
    const double* inv = dense.state.data() + Layout<DenseMetric>::inverse(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(inv[i * 4] / kSigma3[i * 4], 1.0, 0.285) << "variance " << i;
    EXPECT_NEAR(inv[1] / std::sqrt(inv[0] * inv[4]), 0.9, 0.038);
    // With the covariance as metric the trajectories are short.
    double leap_dense = 0, leap_diag = 0, acc = 0;
    for (idx r = 0; r < dense.rows; ++r) {
        leap_dense += dense.stat(r, stat_n_leapfrog);
        leap_diag += diag.stat(r, stat_n_leapfrog);
        acc += dense.stat(r, stat_accept_stat);
    }
    EXPECT_LT(leap_dense, leap_diag);
    // Dual averaging aims at a mean acceptance statistic of 0.8 during
    // warm-up; the averaged step size kept afterwards is a little smaller
    // than the last iterates, so the statistic then lies somewhat above.
    EXPECT_GT(acc / static_cast<double>(dense.rows), 0.7);
    EXPECT_LT(acc / static_cast<double>(dense.rows), 0.97);
}

TEST(NutsMoments, HalfNormalOutsideItsSupport) {
    HalfNormal t;
    Settings s;
    s.num_warmup = 500;
    Chain c = new_chain<DiagMetric>(t, {1, 0}, 1.0, 303);
    advance<DiagMetric>(t, s, c, 500 + 10000, 10000);
    ASSERT_EQ(c.status, Status::ok);
    const double pi = 3.14159265358979323846;
    // Moments about the true mean sqrt(2 / pi): variance 1 - 2 / pi.
    const double mu = std::sqrt(2.0 / pi);
    expect_moments(c, 0, mu, 1.0 - 2.0 / pi, "half-normal");
    expect_moments(c, 1, 0.0, 1.0, "half-normal, free coordinate");
    for (idx r = 0; r < c.rows; ++r) ASSERT_GT(c.at(r, 0), 0.0);
}

TEST(NutsMoments, BananaClosedForm) {
    Banana t;
    Settings s;
    s.num_warmup = 1000;
    Chain c = new_chain<DiagMetric>(t, {0, 0}, 1.0, 404);
    advance<DiagMetric>(t, s, c, 1000 + 20000, 20000);
    ASSERT_EQ(c.status, Status::ok);
    expect_moments(c, 0, 0.0, 1.0, "banana x");
    expect_moments(c, 1, t.b, 1.0 + 2.0 * t.b * t.b, "banana y");
}

TEST(NutsMoments, LogisticPosteriorAgainstGridIntegration) {
    Logistic t = logistic_data();
    // The grid: the log posterior written again, from the Bernoulli
    // probabilities, on 601 x 601 points over +-6 posterior sds around a
    // rough centre; midpoint sums.
    auto logpost = [&](double a, double b) {
        double lp = std::log(1.0 / (2.0 * 3.14159265358979323846 * 4.0)) - (a * a + b * b) / 8.0;
        for (std::size_t i = 0; i < t.x.size(); ++i) {
            const double pr = 1.0 / (1.0 + std::exp(-(a + b * t.x[i])));
            lp += std::log(t.y[i] ? pr : 1.0 - pr);
        }
        return lp;
    };
    const int g = 601;
    const double a0 = -2.5, a1 = 3.5, b0 = -1.5, b1 = 4.5;
    double z = 0, ma = 0, mb = 0, maa = 0, mbb = 0, lmax = -1e300;
    std::vector<double> lp(static_cast<std::size_t>(g) * g);
    for (int i = 0; i < g; ++i)
        for (int j = 0; j < g; ++j) {
            const double a = a0 + (a1 - a0) * (i + 0.5) / g, b = b0 + (b1 - b0) * (j + 0.5) / g;
            lp[static_cast<std::size_t>(i) * g + j] = logpost(a, b);
            lmax = std::max(lmax, lp[static_cast<std::size_t>(i) * g + j]);
        }
    for (int i = 0; i < g; ++i)
        for (int j = 0; j < g; ++j) {
            const double a = a0 + (a1 - a0) * (i + 0.5) / g, b = b0 + (b1 - b0) * (j + 0.5) / g;
            const double w = std::exp(lp[static_cast<std::size_t>(i) * g + j] - lmax);
            z += w;
            ma += w * a;
            mb += w * b;
            maa += w * a * a;
            mbb += w * b * b;
        }
    ma /= z;
    mb /= z;
    const double va = maa / z - ma * ma, vb = mbb / z - mb * mb;
    // The grid reaches far into both tails (the mass at its edge is
    // negligible when the range spans many sds).
    ASSERT_GT((a1 - a0) / std::sqrt(va), 10.0);
    ASSERT_GT((b1 - b0) / std::sqrt(vb), 10.0);

    Settings s;
    s.num_warmup = 500;
    Chain c = new_chain<DenseMetric>(t, {0, 0}, 1.0, 505);
    advance<DenseMetric>(t, s, c, 500 + 10000, 10000);
    ASSERT_EQ(c.status, Status::ok);
    expect_moments(c, 0, ma, va, "logistic intercept");
    expect_moments(c, 1, mb, vb, "logistic slope");
}

// ---- mechanics -------------------------------------------------------

TEST(NutsMetric, ShortWindowsShrinkTowardsTheMetricInUse) {
    // Three draws in six dimensions, all in the plane of the first two
    // coordinates: their covariance is singular.  The learnt metric is
    // c / (c + n + 5) of it plus the rest of the metric in use (dense), or
    // c / (c + 5) (diagonal), so the directions the window never saw keep
    // a share of their variance and the metric stays positive definite.
    const idx n = 6;
    const double draws[3][n] = {{1, 0, 0, 0, 0, 0}, {0, 2, 0, 0, 0, 0}, {-1, -2, 0, 0, 0, 0}};
    double cov[n * n] = {};  // the sample covariance, by its definition
    double mean[n] = {};
    for (const auto& d : draws)
        for (idx i = 0; i < n; ++i) mean[i] += d[i] / 3.0;
    for (const auto& d : draws)
        for (idx i = 0; i < n; ++i)
            for (idx j = 0; j < n; ++j) cov[i + j * n] += (d[i] - mean[i]) * (d[j] - mean[j]) / 2.0;
    std::vector<double> inv(n * n, 0.0), work(n * n), est(n + n * n, 0.0), scratch(n);
    for (idx i = 0; i < n; ++i) inv[i + i * n] = 4.0;
    DenseMetric dense(n, inv.data(), work.data());
    double count = 0.0;
    for (const auto& d : draws) DenseMetric::estimator_add(n, count, est.data(), d, scratch.data());
    dense.learn(count, est.data());
    const double w = 3.0 / (3.0 + n + 5.0);
    for (idx i = 0; i < n; ++i)
        for (idx j = 0; j < n; ++j)
            EXPECT_NEAR(inv[i + j * n], w * cov[i + j * n] + (1 - w) * (i == j ? 4.0 : 0.0), 1e-14)
                << i << ", " << j;
    EXPECT_TRUE(dense.refresh());

    std::vector<double> dinv(n, 4.0), dwork(n), dest(2 * n, 0.0);
    DiagMetric diag(n, dinv.data(), dwork.data());
    count = 0.0;
    for (const auto& d : draws) DiagMetric::estimator_add(n, count, dest.data(), d, nullptr);
    diag.learn(count, dest.data());
    const double wd = 3.0 / (3.0 + 5.0);
    for (idx i = 0; i < n; ++i)
        EXPECT_NEAR(dinv[i], wd * cov[i + i * n] + (1 - wd) * 4.0, 1e-14) << i;
    EXPECT_TRUE(diag.refresh());
}

TEST(NutsWindows, ScheduleAsDocumented) {
    // (warm-up length, initial buffer, 0-based iterations at which a slow
    // window ends): 1000 -> windows 25, 50, 100, 200 and 500 (stretched to
    // the terminal buffer of 50) after a buffer of 75; 150 -> exactly the
    // default buffers and one window; 149 -> buffers of 15 % and 10 % and
    // one window; 300 -> 25, 50, 100; below 20 no metric adaptation.
    struct Case {
        idx warmup;
        idx init_buffer;
        std::vector<idx> ends;
    };
    const Case cases[] = {{1000, 75, {99, 149, 249, 449, 949}},
                          {150, 75, {99}},
                          {149, 22, {134}},
                          {300, 75, {99, 149, 249}},
                          {19, 0, {}}};
    for (const Case& c : cases) {
        double w[3];
        Windows win(w, c.warmup);
        win.restart();
        std::vector<idx> ends;
        idx in_window = 0;
        for (idx i = 0; i < c.warmup; ++i) {
            in_window += win.in_window();
            if (win.window_ends()) {
                ends.push_back(i);
                win.next_window();
            }
            win.step();
        }
        EXPECT_EQ(ends, c.ends) << "warm-up " << c.warmup;
        // Every draw from the initial buffer to the last window's end, and
        // none after it, feeds an estimator.
        const idx want = c.ends.empty() ? 0 : c.ends.back() + 1 - c.init_buffer;
        EXPECT_EQ(in_window, want) << "draws inside slow windows, warm-up " << c.warmup;
    }
}

template <class Metric>
void expect_split_equals_whole(idx split) {
    Gaussian t{inverse3(kSigma3), 3};
    Settings s;
    s.num_warmup = 200;
    s.thin = 3;
    const idx total = 200 + 300;
    const idx rows = 100;
    Chain whole = new_chain<Metric>(t, {0.5, -1, 0.1}, 1.0, 77);
    advance<Metric>(t, s, whole, total, rows);
    Chain parts = new_chain<Metric>(t, {0.5, -1, 0.1}, 1.0, 77);
    advance<Metric>(t, s, parts, split, rows);
    // The second piece gets a fresh, garbage-filled workspace: only the
    // state vector carries the chain.
    advance<Metric>(t, s, parts, total - split, rows, -1.5e300);
    ASSERT_EQ(whole.status, Status::ok);
    ASSERT_EQ(parts.status, Status::ok);
    ASSERT_EQ(whole.draws.size(), parts.draws.size());
    EXPECT_EQ(0, std::memcmp(whole.draws.data(), parts.draws.data(), whole.draws.size() * sizeof(double)))
        << "draws differ, split at " << split;
    EXPECT_EQ(0, std::memcmp(whole.stats.data(), parts.stats.data(), whole.stats.size() * sizeof(double)))
        << "statistics differ, split at " << split;
    EXPECT_EQ(0, std::memcmp(whole.state.data(), parts.state.data(), whole.state.size() * sizeof(double)))
        << "final states differ, split at " << split;
}

TEST(NutsContinuation, SplitRunEqualsOneRunBitForBit) {
    // Splits: before anything (an empty first piece), after the first draw,
    // inside the initial buffer, at a window's
    // end, inside the terminal buffer, at the end of warm-up, just after it,
    // and one before the end.
    for (idx split : {0, 1, 40, 50, 99, 100, 180, 199, 200, 201, 499, 500}) {
        expect_split_equals_whole<DiagMetric>(split);
        expect_split_equals_whole<DenseMetric>(split);
    }
}

TEST(NutsMechanics, TreeDepthCapAndLeapfrogCount) {
    // No warm-up, a step far below the scale: no U-turn within 2^4 steps,
    // so every tree stops at the cap with 2^4 - 1 leapfrog steps.
    Gaussian t = independent(2);
    Settings s;
    s.num_warmup = 0;
    s.max_depth = 4;
    Chain c = new_chain<DiagMetric>(t, {0.3, 0.2}, 0.001, 9);
    advance<DiagMetric>(t, s, c, 200, 200);
    ASSERT_EQ(c.status, Status::ok);
    for (idx r = 0; r < c.rows; ++r) {
        ASSERT_EQ(c.stat(r, stat_tree_depth), 4.0);
        ASSERT_EQ(c.stat(r, stat_n_leapfrog), 15.0);
        ASSERT_EQ(c.stat(r, stat_step_size), 0.001);
    }
}

TEST(NutsMechanics, DivergencesFromAnUnstableStep) {
    // The leapfrog on N(0, 1) with a step of 100 multiplies the energy by
    // about 10^8 per step: the first step already exceeds the threshold of
    // 1000 unless the start is within about 0.003 of the mode with a
    // momentum as small.  A divergent first step leaves the chain where it
    // was.  A tuned run on the same target has no divergence.
    Gaussian t = independent(1);
    Settings s;
    s.num_warmup = 0;
    Chain c = new_chain<DiagMetric>(t, {0.5}, 100.0, 10);
    advance<DiagMetric>(t, s, c, 300, 300);
    ASSERT_EQ(c.status, Status::ok);
    EXPECT_GE(count_divergent(c), 290);
    EXPECT_EQ(c.state[Layout<DiagMetric>::divergences], static_cast<double>(count_divergent(c)));
    for (idx r = 0; r < c.rows; ++r) {
        if (c.stat(r, stat_divergent) != 0.0 && c.stat(r, stat_n_leapfrog) == 1.0) {
            EXPECT_EQ(c.at(r, 0), r == 0 ? 0.5 : c.at(r - 1, 0)) << "draw " << r;
        }
    }
    Settings tuned;
    tuned.num_warmup = 300;
    Chain ok = new_chain<DiagMetric>(t, {0.5}, 100.0, 10);
    advance<DiagMetric>(t, tuned, ok, 600, 300);
    EXPECT_EQ(ok.status, Status::ok);
    EXPECT_EQ(count_divergent(ok), 0);
}

// The host's interrupt check leaves by a long jump (as R's does): the run
// stops at the check's second call, and the chain's frames, holding nothing
// with a destructor, are simply abandoned.  Everything the run touches is
// owned here, above the jump's target.
std::jmp_buf g_interrupt_jump;

TEST(NutsMechanics, InterruptLeavesTheRunByALongJump) {
    Gaussian t = independent(3);
    Settings s;
    s.num_warmup = 100;
    static int calls;
    calls = 0;
    auto jump_at_second = [](void*) {
        if (++calls >= 2) std::longjmp(g_interrupt_jump, 1);
    };
    Interrupt intr(jump_at_second, nullptr, 0.0);
    Chain c = new_chain<DiagMetric>(t, {0, 0, 0}, 1.0, 3);
    std::vector<double> work(run_work_size<DiagMetric, Gaussian>(t.dim(), s.max_depth));
    std::vector<double> draws(900 * 3), stats(900 * stat_count);
    static Output out;  // static: read after the jump
    out = {draws.data(), stats.data(), 900, 0};
    volatile bool jumped = false;
    if (setjmp(g_interrupt_jump) == 0) {
        c.status = run<DiagMetric>(t, s, c.state.data(), 1000, out, intr, work.data());
    } else {
        jumped = true;
    }
    EXPECT_TRUE(jumped);
    EXPECT_EQ(calls, 2);
    EXPECT_LT(out.stored, 900);
}

TEST(NutsMechanics, StartOutsideTheSupportIsRefused) {
    HalfNormal t;
    Settings s;
    Chain c = new_chain<DiagMetric>(t, {-1, 0}, 1.0, 3);
    advance<DiagMetric>(t, s, c, 10, 10);
    EXPECT_EQ(c.status, Status::bad_start);
}

TEST(NutsMechanics, DamagedStatesAreRefused) {
    // Generator words that are not 32-bit whole numbers (or all zero),
    // counters that are not whole numbers in [0, 2^53), a step size that is
    // not positive and finite.
    using L = Layout<DiagMetric>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        idx at;
        double value;
    };
    const Case cases[] = {{L::rng, 0.5},          {L::rng + 1, 4294967296.0}, {L::rng + 2, -1.0},
                          {L::iteration, nan},    {L::iteration, -1.0},       {L::iteration, 1e300},
                          {L::windows + 2, 2.5},  {L::est_count, nan},        {L::dual + 3, -3.0},
                          {L::step_size, 0.0},    {L::step_size, nan},        {L::divergences, 0.5}};
    HalfNormal t;
    Settings s;
    for (const Case& c : cases) {
        Chain d = new_chain<DiagMetric>(t, {1, 0}, 1.0, 3);
        d.state[c.at] = c.value;
        advance<DiagMetric>(t, s, d, 10, 10);
        EXPECT_EQ(d.status, Status::bad_state) << "offset " << c.at << " value " << c.value;
    }
    Chain z = new_chain<DiagMetric>(t, {1, 0}, 1.0, 3);
    for (int i = 0; i < 8; ++i) z.state[L::rng + i] = 0.0;
    advance<DiagMetric>(t, s, z, 10, 10);
    EXPECT_EQ(z.status, Status::bad_state);
}

TEST(NutsMechanics, ChainStreamsDiffer) {
    // Streams 0 and 1 of one seed: the generator words differ, and so do
    // the draws.
    Gaussian t = independent(2);
    std::vector<double> s0(Layout<DiagMetric>::size(2)), s1(s0.size());
    const double q0[2] = {0, 0};
    init_state<DiagMetric>(2, q0, nullptr, 1.0, 42, 0, s0.data());
    init_state<DiagMetric>(2, q0, nullptr, 1.0, 42, 1, s1.data());
    Xoshiro256 a(42), b(42);
    b.jump();
    Xoshiro256 ra, rb;
    ASSERT_TRUE(get_rng(ra, s0.data() + Layout<DiagMetric>::rng));
    ASSERT_TRUE(get_rng(rb, s1.data() + Layout<DiagMetric>::rng));
    EXPECT_EQ(ra.next(), a.next());
    EXPECT_EQ(rb.next(), b.next());
}

}  // namespace

namespace {

TEST(NutsAdaptation, DualAveragingStaysFiniteAndPositive) {
    // A log step size far outside the double range (a mu of +-1e6, or an
    // acceptance statistic stuck at 0 for long) still gives a positive,
    // finite step size, so the state stays one a later run accepts.
    using quorvel::nuts::DualAveraging;
    for (double mu : {1e6, -1e6, std::numeric_limits<double>::quiet_NaN()}) {
        double s[4] = {0, 0, 0, 0};
        DualAveraging d(s, 0.8);
        d.set_mu(mu);
        d.restart();
        for (int t = 0; t < 50; ++t) {
            const double eps = d.learn(t % 2 ? 0.0 : 1.0);
            ASSERT_TRUE(eps > 0.0 && std::isfinite(eps)) << "mu " << mu << " update " << t;
        }
        const double last = d.final_step_size();
        EXPECT_TRUE(last > 0.0 && std::isfinite(last)) << "mu " << mu;
    }
    // In range, the updates are those of Hoffman and Gelman's algorithm 5:
    // after one update with statistic a from mu, x = mu - (delta - a) / (1 + t0)
    // * sqrt(1) / gamma.
    double s[4] = {0, 0, 0, 0};
    DualAveraging d(s, 0.8);
    d.set_mu(std::log(10.0));
    d.restart();
    const double eps = d.learn(0.5);
    EXPECT_NEAR(std::log(eps), std::log(10.0) - (0.8 - 0.5) / 11.0 / 0.05, 1e-12);
    EXPECT_NEAR(std::log(d.final_step_size()), std::log(eps), 1e-12);  // weight 1^-kappa = 1
}

}  // namespace
