// Memory gate for the samplers mha_, mhb_, mhc_ and the interval summary
// hpd_.  Short runs over m = 0 .. 4 (and 8 with few observations), nobs =
// 0, 1 and more, ncov = 0, 1, 2 (model C: >= 1), the run lengths of the
// contract's edge cases (no iteration, burn-in only, thinning that does not
// divide the burn-in, nthin = 0 and negative, fewer rows than the run
// would store, a negative total), seeds valid, huge and negative, proposal covariances
// that are not positive definite and priors with a zero row.  Every array
// at exactly its documented size (gate.h); zeroed and garbage-filled
// scratch must give bit-identical results; read-only arguments keep every
// byte; rows of `samples` the run does not store stay untouched; the seed
// block ends T(npar + 1) steps on.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gate/gate.h"
#include "quorvel.h"
#include "support/forms.h"

namespace {

using namespace quorvel_gate;

using Form = quorvel_test::FormInfo;
using quorvel_test::kForms;

struct RunLength {
    int niter, nburn, nthin, nsave_extra;  // nsave = rows stored + nsave_extra (>= 0)
};

// Rows the run stores when nsave is large enough: i > nburn with the
// remainder of i by nthin zero (nthin = 0 stores nothing; nthin = -3
// stores as 3 does).
int rows_stored(const RunLength& r) {
    int s = 0;
    for (int i = 1; i <= r.nburn + r.niter; ++i) s += (i > r.nburn && r.nthin != 0 && i % r.nthin == 0);
    return s;
}

const RunLength kRuns[] = {{5, 0, 1, 0},  {12, 4, 3, 1}, {0, 4, 1, 0},  {0, 0, 1, 0}, {6, 2, 0, 0},
                     {9, 3, 2, -2}, {2, -5, 1, 0}, {7, -2, 2, 0}, {4, 1, 1, -4},
                     {8, 1, -3, 0}};

struct Seeds {
    int s1, s2, s3;
};
const Seeds kSeeds[] = {{123, 456, 789}, {-5, -6, -7}, {INT_MAX, INT_MIN, 1000000000}};

TEST(MemGateMcmc, SamplersStayInsideTheirArrays) {
    std::mt19937_64 gen(99);
    struct Counts {
        int m, n, p;
    };
    const Counts grid[] = {{0, 3, 1}, {1, 0, 1}, {1, 1, 0}, {2, 5, 2}, {3, 4, 1},
                           {4, 3, 2}, {2, 1, 1}, {8, 2, 1}};
    int serial = 0;
    for (const Form& form : kForms)
        for (const Counts& c : grid) {
            if (c.p < form.min_ncov) continue;
            for (const RunLength& run : kRuns) {
                ++serial;
                const Seeds& seed = kSeeds[serial % 3];
                const int pairs = c.m * (c.m - 1) / 2;
                const int nint = pairs;
                const int k = form.prior_dim(c.m, c.p, nint), npar = k;
                const int stored = rows_stored(run);
                const int nsave = std::max(0, stored + run.nsave_extra);
                const int total = run.nburn + run.niter;
                const bool bad_proposal = serial % 5 == 0, bad_prior = serial % 7 == 0;
                SCOPED_TRACE(std::string("model ") + form.name + ", m = " + std::to_string(c.m) +
                             ", nobs = " + std::to_string(c.n) + ", ncov = " +
                             std::to_string(c.p) + ", niter " + std::to_string(run.niter) +
                             ", nburn " + std::to_string(run.nburn) + ", nthin " +
                             std::to_string(run.nthin) + ", nsave " + std::to_string(nsave) +
                             (bad_proposal ? ", proposal not p.d." : "") +
                             (bad_prior ? ", prior with a zero row" : ""));
                std::vector<int> y(static_cast<std::size_t>(c.n * c.m));
                for (int& v : y) v = static_cast<int>(gen() % 2);
                const std::vector<double> x = random_values(gen, idx{c.n} * c.p, 1.0,
                                                            serial % 3 == 0 ? 3 : 0);
                const std::vector<double> beta0 = random_values(gen, npar, 0.3);
                std::vector<double> propcov = spd_matrix(gen, npar);
                for (double& v : propcov) v *= 0.04;
                if (bad_proposal && npar > 0) propcov[0] = -1.0;
                const std::vector<double> pmean = random_values(gen, k, 0.3);
                std::vector<double> pcov = spd_matrix(gen, k);
                if (bad_prior && k > 0)
                    for (int j = 0; j < k; ++j) pcov[0 + j * k] = 0.0;

                // Where the seed block must end.
                setrand_(&seed.s1, &seed.s2, &seed.s3);
                for (long s = 0; s < static_cast<long>(std::max(total, 0)) * (npar + 1); ++s)
                    (void)runif_();
                const quorvel_seed_block end = rrunif_;

                expect_scratch_blind([&](Fill f) {
                    Exact<int> yv(y), patterns((idx{1} << c.m) * c.m, f), indx(k, f);
                    Exact<double> xv(x), pc(propcov), beta(beta0), prop(npar, f), pm(pmean),
                        pv(pcov), samples(idx{nsave} * npar, Fill::garbage),
                        ufac(idx{npar} * (npar + 1) / 2, f), acopy(idx{k} * k, f),
                        ainv(idx{k} * k, f), zwork(npar, f), vv(k, f), diff(k, f);
                    double accrate = -3.0;
                    Inputs in;
                    in.keep("y", yv);
                    in.keep("x", xv);
                    in.keep("propcov", pc);
                    in.keep("pmean", pm);
                    in.keep("pcov", pv);
                    form.sampler(&run.niter, &run.nburn, &run.nthin, &nsave, &seed.s1, &seed.s2,
                             &seed.s3, pc.data(), &c.p, &nint, &npar, &c.m, &c.n, yv.data(),
                             xv.data(), patterns.data(), beta.data(), prop.data(), pm.data(),
                             pv.data(), samples.data(), &accrate, ufac.data(), acopy.data(),
                             ainv.data(), zwork.data(), vv.data(), diff.data(), indx.data());
                    in.expect_unchanged();
                    EXPECT_EQ(rrunif_.ix, end.ix);
                    EXPECT_EQ(rrunif_.iy, end.iy);
                    EXPECT_EQ(rrunif_.iz, end.iz);
                    // Rows past the stored ones keep the caller's garbage.
                    const Exact<double> untouched(idx{nsave} * npar, Fill::garbage);
                    for (idx j = 0; j < npar; ++j)
                        for (idx r = std::min(stored, nsave); r < nsave; ++r)
                            EXPECT_EQ(std::memcmp(&samples[j * nsave + r],
                                                  &untouched[j * nsave + r], sizeof(double)),
                                      0)
                                << "row " << r + 1 << " of samples written";
                    if (total <= 0) EXPECT_TRUE(beta.values() == beta0 || npar == 0);
                    Outcome o;
                    o.add("beta", beta);
                    o.add("samples", samples);
                    o.add_value("accrate", accrate);
                    o.add("patterns", patterns);
                    o.add_seed_block();
                    o.add_console();
                    if (total >= 1) {
                        o.add("prop", prop);
                        o.add("zwork", zwork);
                        o.add("ufac", ufac);
                    }
                    return o;
                });
            }
        }
}

TEST(MemGateMcmc, IntervalStaysInsideItsSample) {
    std::mt19937_64 gen(5);
    struct Case {
        int n;
        double alpha;
        int edge_every;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {{1, 0.05, 0},   {1, 1.0, 0},   {2, 0.5, 0},    {3, 1.0, 0},
                          {5, 0.4, 0},    {20, 0.05, 0}, {20, 0.2, 3},   {100, 0.05, 0},
                          {100, 0.05, 4}, {17, 0.0, 0},  {17, -0.5, 0},  {17, 1.5, 0},
                          {17, 2.5, 0},   {17, nan, 0},  {17, 1e300, 0}, {300, 0.1, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + ", alpha = " + std::to_string(c.alpha));
        const std::vector<double> sample = random_values(gen, c.n, 2.0, c.edge_every);
        expect_scratch_blind([&](Fill f) {
            Exact<double> sv(sample), lower(2, f), upper(2, f);
            const int n = c.n;
            const double alpha = c.alpha;
            hpd_(&n, &alpha, sv.data(), lower.data(), upper.data());
            std::vector<double> a = sv.values(), b = sample;
            auto bits_less = [](double p, double q) {
                std::uint64_t u, v;
                std::memcpy(&u, &p, 8);
                std::memcpy(&v, &q, 8);
                return u < v;
            };
            std::sort(a.begin(), a.end(), bits_less);
            std::sort(b.begin(), b.end(), bits_less);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 8), 0)
                << "the sample is not a permutation of itself";
            Outcome o;
            o.add("sample", sv);
            o.add("lower", lower);
            o.add("upper", upper);
            return o;
        });
    }
}

// A fuzz finding: 5000 values in [1, 2) of which 200 share all but their
// two lowest bits.  Sorted by most-significant digits (12, then 8, then 6
// bits at a time) those 200 reach a bucket with 2 bits left, where a 4-bit
// digit was taken with a negative shift; the digits then never ran out and
// the recursion overflowed the stack.  The sample must come back sorted,
// the intervals from the sorted sample.
TEST(MemGateMcmc, IntervalOfValuesThatDifferInTheirLastBits) {
    std::vector<double> sample;
    for (int i = 0; i < 4800; ++i) sample.push_back(1.0 + i * 1e-5);  // top bits 0000 00..
    std::uint64_t base;
    const double one_and_a_half = 1.5;
    std::memcpy(&base, &one_and_a_half, sizeof base);
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t u = base + static_cast<std::uint64_t>((i * 7) % 4);
        double v;
        std::memcpy(&v, &u, sizeof v);
        sample.push_back(v);
    }
    std::vector<double> want = sample;
    std::sort(want.begin(), want.end());
    Exact<double> sv(sample), lower(2), upper(2);
    const int n = static_cast<int>(sample.size());
    const double alpha = 0.05;
    hpd_(&n, &alpha, sv.data(), lower.data(), upper.data());
    EXPECT_TRUE(sv.values() == want);
    EXPECT_EQ(lower[1], want[124]);  // lo = nint(0.025 * 5000) = 125
    EXPECT_EQ(upper[1], want[4874]);  // hi = nint(0.975 * 5000) = 4875
}

}  // namespace
