// The samplers mha_, mhb_, mhc_ against the literal chain of
// reference/literal_sampler.h, which refactorises propcov and recomputes the
// whole prior density at every iteration.  The samplers factorise and
// decompose once per run; on seeded random problems (proposal covariances
// positive definite, not positive definite at the first or the last pivot,
// semidefinite, with a NaN pivot; prior covariances positive definite, with
// a zero row (or zeros and a NaN), singular, indefinite, with a NaN entry; nobs = 0; nint = 0 so that the prior
// covers fewer parameters than the chain; every run-length rule) both are
// run from the same seeds on scratch arrays filled with the same garbage,
// and everything they leave must be the same bits: samples, beta, prop,
// zwork, ufac, acopy, ainv, vv, diff, indx, patterns, accrate, the seed
// block, every console line in its order and the place of every interrupt
// check among them.  Each problem is also left by a long jump from the
// interrupt check at a random iteration, and the arrays compared there.
//
// Doubles compare bit for bit, except that every NaN matches every NaN:
// which NaN a sum of two NaNs yields is left open by IEEE 754 and follows
// the operand order each compiled loop happens to take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "quorvel.h"
#include "reference/literal_sampler.h"
#include "support/forms.h"
#include "support/sampler.h"

namespace {

using quorvel_test::LogPost;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Form = quorvel_test::FormInfo;
using quorvel_test::kForms;

enum class Proposal { spd, fails_first, fails_last, semidefinite, nan_pivot };
enum class Prior { spd, zero_row, nan_row, singular, indefinite, nan_entry };
const char* name(Proposal q) {
    const char* n[] = {"spd", "not p.d. at pivot 1", "not p.d. at the last pivot",
                       "semidefinite (zero pivot)", "NaN pivot"};
    return n[static_cast<int>(q)];
}
const char* name(Prior q) {
    const char* n[] = {"spd",        "zero row",   "row of zeros and a NaN", "singular (zero pivots)",
                       "indefinite", "one NaN entry"};
    return n[static_cast<int>(q)];
}

struct Problem {
    int m = 0, n = 0, p = 0, nint = 0, npar = 0, k = 0;
    int niter = 0, nburn = 0, nthin = 1, nsave = 0;
    int seed1 = 1, seed2 = 2, seed3 = 3;
    Proposal proposal = Proposal::spd;
    Prior prior = Prior::spd;
    std::vector<int> y;
    std::vector<double> x, beta, propcov, pmean, pcov;
    std::string what() const {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "m %d nobs %d ncov %d nint %d npar %d k %d | niter %d nburn %d nthin %d "
                      "nsave %d | seeds %d %d %d | propcov %s | pcov %s",
                      m, n, p, nint, npar, k, niter, nburn, nthin, nsave, seed1, seed2, seed3,
                      name(proposal), name(prior));
        return buf;
    }
};

std::vector<double> normals(std::mt19937_64& gen, int count, double sd) {
    std::normal_distribution<double> normal(0.0, sd);
    std::vector<double> v(static_cast<std::size_t>(std::max(count, 0)));
    for (double& e : v) e = normal(gen);
    return v;
}

// B'B / n + I, scaled.
std::vector<double> spd(std::mt19937_64& gen, int n, double scale) {
    const std::vector<double> b = normals(gen, n * n, 1.0);
    std::vector<double> a(b.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int q = 0; q < n; ++q) s += b[q + i * n] * b[q + j * n];
            a[i + j * n] = scale * (s / n + (i == j ? 1.0 : 0.0));
        }
    return a;
}

int uniform_int(std::mt19937_64& gen, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(gen);
}

// Rows a run with these lengths stores, nsave not counted.
int rows_due(int niter, int nburn, int nthin) {
    int s = 0;
    for (long i = 1; i <= long{nburn} + niter; ++i) s += i > nburn && nthin != 0 && i % nthin == 0;
    return s;
}

Problem make_problem(const Form& f, std::mt19937_64& gen, int m, int n, int p, bool full_prior,
                     Proposal proposal, Prior prior) {
    Problem pr;
    pr.m = m, pr.n = n, pr.p = p;
    pr.nint = full_prior ? quorvel_test::pair_count(m) : 0;
    pr.npar = f.npar(m, p);
    pr.k = f.prior_dim(m, p, pr.nint);
    pr.proposal = proposal;
    pr.prior = prior;
    pr.niter = uniform_int(gen, 0, 30);
    pr.nburn = uniform_int(gen, -3, 8);
    const int thins[] = {1, 1, 1, 2, 3, 0, -2};
    pr.nthin = thins[uniform_int(gen, 0, 6)];
    pr.nsave = std::max(0, rows_due(pr.niter, pr.nburn, pr.nthin) + uniform_int(gen, -2, 2));
    pr.seed1 = uniform_int(gen, 1, 30000);
    pr.seed2 = uniform_int(gen, 1, 30000);
    pr.seed3 = uniform_int(gen, 1, 30000);

    pr.y.resize(static_cast<std::size_t>(n * m));
    for (int& v : pr.y) v = uniform_int(gen, 0, 1);
    pr.x = normals(gen, n * p, 1.0);
    for (int i = 0; i < n && p > 0; ++i) pr.x[i] = 1.0;
    pr.beta = normals(gen, pr.npar, 0.3);
    pr.pmean = normals(gen, pr.k, 0.3);

    const int np = pr.npar;
    pr.propcov = spd(gen, np, 0.02);
    if (np > 0) switch (proposal) {
            case Proposal::spd: break;
            case Proposal::fails_first: pr.propcov[0] = -0.01; break;
            case Proposal::fails_last: pr.propcov[np * np - 1] = -0.01; break;
            case Proposal::semidefinite:  // all 0.25: exact zero at pivot 2 (n >= 2)
                pr.propcov.assign(pr.propcov.size(), 0.25);
                break;
            case Proposal::nan_pivot: pr.propcov[(np / 2) * (np + 1)] = kNaN; break;
        }

    const int k = pr.k;
    pr.pcov = spd(gen, k, 4.0);
    if (k > 0) switch (prior) {
            case Prior::spd: break;
            case Prior::zero_row: {
                const int r = uniform_int(gen, 0, k - 1);
                for (int j = 0; j < k; ++j) pr.pcov[r + j * k] = 0.0;
                break;
            }
            case Prior::nan_row: {  // NaN never counts as the row's largest value
                const int r = uniform_int(gen, 0, k - 1);
                for (int j = 0; j < k; ++j) pr.pcov[r + j * k] = 0.0;
                pr.pcov[r + uniform_int(gen, 0, k - 1) * k] = kNaN;
                break;
            }
            case Prior::nan_entry: pr.pcov[uniform_int(gen, 0, k * k - 1)] = kNaN; break;
            case Prior::singular:  // all ones: every pivot after the first is an exact 0
                pr.pcov.assign(pr.pcov.size(), 1.0);
                break;
            case Prior::indefinite: pr.pcov[0] = -pr.pcov[0]; break;
        }
    return pr;
}

// What one run leaves behind.
struct Outcome {
    std::vector<double> samples, beta, prop, ufac, acopy, ainv, zwork, vv, diff;
    std::vector<int> patterns, indx;
    double accrate = 0.0;
    quorvel_seed_block seeds{};
    std::vector<quorvel_test::ConsoleLine> lines;
    std::vector<std::size_t> checks;  // console lines printed before each interrupt check
    bool interrupted = false;
};

std::jmp_buf g_jump;
long g_stop_at = 0;
std::vector<std::size_t> g_checks;

void record_check(long call) {
    g_checks.push_back(quorvel_test::console().size());
    if (call == g_stop_at) std::longjmp(g_jump, 1);
}

// Garbage that no result may depend on, the same for both runs.
template <class T>
std::vector<T> garbage(std::size_t n, unsigned salt) {
    static const double d[] = {kNaN, -1e308, 3.25, -0.0, 1e-310,
                               std::numeric_limits<double>::infinity()};
    static const int i[] = {-1, 0x7fffffff, 5, -77, 1 << 30};
    std::vector<T> v(n);
    for (std::size_t t = 0; t < n; ++t) {
        if constexpr (std::is_same_v<T, double>)
            v[t] = d[(t + salt) % 6];
        else
            v[t] = i[(t + salt) % 5];
    }
    return v;
}

// One run of the library sampler or of the literal chain on the problem,
// left at its stop_at-th interrupt check when stop_at > 0.
Outcome run(const Form& f, const Problem& pr, bool literal, long stop_at) {
    Outcome o;
    const std::size_t kk = static_cast<std::size_t>(pr.k) * pr.k;
    o.samples = garbage<double>(static_cast<std::size_t>(pr.nsave) * pr.npar, 1);
    o.beta = pr.beta;
    o.prop = garbage<double>(pr.npar, 2);
    o.ufac = garbage<double>(static_cast<std::size_t>(pr.npar) * (pr.npar + 1) / 2, 3);
    o.acopy = garbage<double>(kk, 4);
    o.ainv = garbage<double>(kk, 5);
    o.zwork = garbage<double>(pr.npar, 0);
    o.vv = garbage<double>(pr.k, 1);
    o.diff = garbage<double>(pr.k, 2);
    o.patterns = garbage<int>((std::size_t{1} << pr.m) * pr.m, 3);
    o.indx = garbage<int>(pr.k, 4);
    o.accrate = -5.5;
    rrunif_ = quorvel_seed_block{9, 8, 7};

    quorvel_test::clear_console();
    quorvel_test::reset_interrupts();
    g_checks.clear();
    g_stop_at = stop_at;
    quorvel_test::set_interrupt_hook(record_check);
    if (setjmp(g_jump) == 0) {
        const quorvel_test::RunLengths len{pr.niter, pr.nburn, pr.nthin, pr.nsave};
        const int seeds[3] = {pr.seed1, pr.seed2, pr.seed3};
        if (literal)
            quorvel_test::call_chain(
                [&f](auto... args) { quorvel_literal_sampler::literal_chain(f.logpost, args...); },
                len, seeds, pr, pr, o, &o.accrate);
        else
            quorvel_test::call_chain(f.sampler, len, seeds, pr, pr, o, &o.accrate);
    } else {
        o.interrupted = true;
    }
    quorvel_test::reset_interrupts();
    o.seeds = rrunif_;
    o.lines = quorvel_test::console();
    o.checks = g_checks;
    quorvel_test::clear_console();
    return o;
}

std::uint64_t canonical(double v) {
    if (std::isnan(v)) v = kNaN;
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

void expect_same(const char* what, const std::vector<double>& got,
                 const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t t = 0; t < got.size(); ++t)
        if (canonical(got[t]) != canonical(want[t])) {
            ADD_FAILURE() << what << "[" << t << "]: " << std::hexfloat << got[t] << " vs "
                          << want[t];
            return;
        }
}

void expect_same(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.interrupted, want.interrupted);
    expect_same("samples", got.samples, want.samples);
    expect_same("beta", got.beta, want.beta);
    expect_same("prop", got.prop, want.prop);
    expect_same("zwork", got.zwork, want.zwork);
    expect_same("ufac", got.ufac, want.ufac);
    expect_same("acopy", got.acopy, want.acopy);
    expect_same("ainv", got.ainv, want.ainv);
    expect_same("vv", got.vv, want.vv);
    expect_same("diff", got.diff, want.diff);
    EXPECT_EQ(got.indx, want.indx);
    EXPECT_EQ(got.patterns, want.patterns);
    EXPECT_EQ(canonical(got.accrate), canonical(want.accrate))
        << std::hexfloat << got.accrate << " vs " << want.accrate;
    EXPECT_EQ(got.seeds.ix, want.seeds.ix);
    EXPECT_EQ(got.seeds.iy, want.seeds.iy);
    EXPECT_EQ(got.seeds.iz, want.seeds.iz);
    ASSERT_EQ(got.lines.size(), want.lines.size());
    for (std::size_t t = 0; t < got.lines.size(); ++t) {
        EXPECT_EQ(got.lines[t].text, want.lines[t].text) << "line " << t;
        EXPECT_EQ(got.lines[t].nchar, want.lines[t].nchar) << "line " << t;
        EXPECT_EQ(got.lines[t].ndata, want.lines[t].ndata) << "line " << t;
        EXPECT_EQ(got.lines[t].length, want.lines[t].length) << "line " << t;
        EXPECT_EQ(got.lines[t].data, want.lines[t].data) << "line " << t;
    }
    EXPECT_EQ(got.checks, want.checks);
}

// The failure lines a complete literal run must print: the prior's at the
// start and at every iteration, the proposal's at every iteration.  Checks
// that the problem generator makes the failures it names.
std::size_t lines_expected(const Problem& pr) {
    const long total = std::max(0L, long{pr.nburn} + pr.niter);
    const bool prior_fails =  // a lone NaN entry is a whole row when k = 1
        pr.k > 0 && (pr.prior == Prior::zero_row || pr.prior == Prior::nan_row ||
                     (pr.prior == Prior::nan_entry && pr.k == 1));
    const bool proposal_fails =
        pr.npar > 0 && (pr.proposal == Proposal::fails_first ||
                        pr.proposal == Proposal::fails_last ||
                        (pr.proposal == Proposal::semidefinite && pr.npar >= 2));
    return static_cast<std::size_t>((prior_fails ? 2 * (total + 1) : 0) +
                                    (proposal_fails ? 2 * total : 0));
}

void compare_runs(const Form& f, const Problem& pr, std::mt19937_64& gen) {
    SCOPED_TRACE(pr.what());
    const Outcome want = run(f, pr, true, 0);
    const Outcome got = run(f, pr, false, 0);
    EXPECT_EQ(want.lines.size(), lines_expected(pr));
    EXPECT_EQ(want.checks.size(), static_cast<std::size_t>(std::max(0, pr.nburn + pr.niter)));
    expect_same(got, want);

    const int total = pr.nburn + pr.niter;
    if (total >= 1) {
        const long stop = uniform_int(gen, 1, total);
        SCOPED_TRACE("left by a long jump at interrupt check " + std::to_string(stop));
        const Outcome want_cut = run(f, pr, true, stop);
        const Outcome got_cut = run(f, pr, false, stop);
        EXPECT_TRUE(want_cut.interrupted);
        expect_same(got_cut, want_cut);
    }
}

TEST(SamplerBitIdentity, EveryFailureKindOfEitherCovariance) {
    // Every pair of covariance kinds, with and without observations, at
    // sizes where each kind fails where it says.
    const Proposal proposals[] = {Proposal::spd, Proposal::fails_first, Proposal::fails_last,
                                  Proposal::semidefinite, Proposal::nan_pivot};
    const Prior priors[] = {Prior::spd,      Prior::zero_row,   Prior::nan_row,
                            Prior::singular, Prior::indefinite, Prior::nan_entry};
    std::mt19937_64 gen(2024);
    for (const Form& f : kForms) {
        SCOPED_TRACE(std::string("model ") + f.name);
        for (Proposal q : proposals)
            for (Prior r : priors)
                for (int n : {0, 9}) {
                    Problem pr = make_problem(f, gen, 3, n, 2, true, q, r);
                    if (pr.nburn + pr.niter < 3) pr.niter = 3 - pr.nburn;  // repeats to see
                    pr.nsave = rows_due(pr.niter, pr.nburn, pr.nthin);
                    compare_runs(f, pr, gen);
                }
    }
}

TEST(SamplerBitIdentity, RandomProblems) {
    std::mt19937_64 gen(77);
    for (const Form& f : kForms) {
        SCOPED_TRACE(std::string("model ") + f.name);
        for (int serial = 0; serial < 150; ++serial) {
            const int m = uniform_int(gen, 0, 4);
            const int n = uniform_int(gen, 0, 3) == 0 ? 0 : uniform_int(gen, 1, 25);
            const int p = uniform_int(gen, f.min_ncov, 3);
            const bool full_prior = uniform_int(gen, 0, 5) != 0;
            const Proposal q = uniform_int(gen, 0, 2) == 0
                                   ? static_cast<Proposal>(uniform_int(gen, 1, 4))
                                   : Proposal::spd;
            const Prior r = uniform_int(gen, 0, 2) == 0 ? static_cast<Prior>(uniform_int(gen, 1, 5))
                                                        : Prior::spd;
            compare_runs(f, make_problem(f, gen, m, n, p, full_prior, q, r), gen);
        }
    }
}

}  // namespace
