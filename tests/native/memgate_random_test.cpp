// Memory gate for the random variates: setrand_, runif_, ppnda_, rnorm_,
// normalvec_, mvnchol_, rmvnorm_ and the seed block rrunif_.  Seeds valid,
// zero, at the moduli, negative, huge and at the ends of the 32-bit range;
// orders -1 .. 10 with every array at exactly its documented size (gate.h);
// factors and covariances with the IEEE edge values, not positive definite
// or NaN.  Every case runs with zeroed and with garbage-filled outputs and
// must give bit-identical results and the same final seed block.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gate/gate.h"
#include "quorvel.h"

namespace {

using namespace quorvel_gate;

// Drives the Fortran-style random routines over tables of awkward seeds, orders and matrices, and
// checks ranges, array bounds and repeatability. The routines share one global generator state,
// rrunif_, so a case calls set before it draws, and a comparison of two runs reseeds each of them.
// Inputs are registered before a call and checked unchanged after it. Where outputs are arrays,
// the call sits in a lambda that takes a fill and returns an Outcome, so that leftovers in an
// unwritten element show up as a difference between runs.
struct Seeds {
    int s1, s2, s3;
};

std::vector<Seeds> gate_seeds() {
    std::vector<Seeds> out = {{1, 1, 1},
                              {0, 0, 0},
                              {30268, 30306, 30322},
                              {30269, 30307, 30323},
                              {-5, -6, -7},
                              {1000000000, 5, 7},
                              {INT_MAX, INT_MAX, INT_MAX},
                              {INT_MIN, INT_MIN, INT_MIN},
                              {INT_MIN, INT_MAX, -1},
                              {6443, 29299, 17181}};
    // The fixed generator seed gives the same six extra triples on every run. The remainder plus
    // one lies in 1 .. modulus - 1, so these triples always satisfy in_range.
    std::mt19937_64 gen(5);
    for (int i = 0; i < 6; ++i)
        out.push_back({static_cast<int>(gen() % 30268) + 1, static_cast<int>(gen() % 30306) + 1,
                       static_cast<int>(gen() % 30322) + 1});
    return out;
}

std::string trace(const Seeds& s) {
    return "seeds " + std::to_string(s.s1) + ", " + std::to_string(s.s2) + ", " +
           std::to_string(s.s3);
}

void set(const Seeds& s) { setrand_(&s.s1, &s.s2, &s.s3); }

// Each component must lie strictly between 0 and its own modulus. Zero and the modulus itself are
// both out: 30268 passes for ix, 30269 does not.
bool in_range(const quorvel_seed_block& b) {
    return b.ix >= 1 && b.ix < 30269 && b.iy >= 1 && b.iy < 30307 && b.iz >= 1 && b.iz < 30323;
}

TEST(MemGateRandom, UniformAndQuantileOnEverySeed) {
    for (const Seeds& s : gate_seeds()) {
        SCOPED_TRACE(trace(s));
        set(s);
        // setrand_ must store the seeds exactly as given, without reducing or rejecting them; even
        // 30269 or INT_MIN has to read back unchanged.
        EXPECT_EQ(rrunif_.ix, s.s1);
        EXPECT_EQ(rrunif_.iy, s.s2);
        EXPECT_EQ(rrunif_.iz, s.s3);
        for (int i = 0; i < 200; ++i) {
            // Judged before the draw, because runif_ advances the block. It is judged again on
            // each pass, so a sequence that starts from bad seeds is held to the stricter bounds
            // from the moment its state comes into range.
            const bool valid = in_range(rrunif_);
            Exact<float> u(1);
            u[0] = runif_();
            // These bounds hold for any state: a negative state may give a negative value, but the
            // magnitude stays below 1. Only a valid state promises 0 <= u < 1 and a valid
            // successor.
            EXPECT_GT(u[0], -1.0f);
            EXPECT_LT(u[0], 1.0f);
            if (valid) {
                EXPECT_GE(u[0], 0.0f);
                EXPECT_TRUE(in_range(rrunif_));
            }
            // Copied after the draw, so that the check below shows that ppnda_ leaves the
            // generator state alone.
            const quorvel_seed_block keep = rrunif_;
            Inputs in;
            in.keep("prob", u);
            const float z = ppnda_(u.data());
            in.expect_unchanged();
            EXPECT_EQ(rrunif_.ix, keep.ix);
            if (u[0] <= 0.0f) EXPECT_EQ(z, 99.9f);
        }
    }
    // Zero of either sign, 1 and everything outside (0, 1) must give the marker value 99.9. The
    // smallest denormal and the largest float below 1 are still inside the interval, so they must
    // give a finite quantile.
    for (float p : {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), 3e38f,
                    std::numeric_limits<float>::denorm_min(), std::nextafter(1.0f, 0.0f)}) {
        SCOPED_TRACE("prob = " + std::to_string(p));
        Exact<float> pv(std::vector<float>{p});
        const float z = ppnda_(pv.data());
        if (!(p > 0.0f && p < 1.0f)) EXPECT_EQ(z, 99.9f);
        else EXPECT_TRUE(std::isfinite(z));
    }
    // NaN is kept out of the loop above because it fails both comparisons there and would be
    // expected to give 99.9, whereas the quantile of NaN must be NaN.
    Exact<float> nan(std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
    EXPECT_TRUE(std::isnan(ppnda_(nan.data())));
}

TEST(MemGateRandom, NormalVariateReadsOnlyItsScalars) {
    for (const Seeds& s : gate_seeds()) {
        for (double mean : edge_values()) {
            for (double sd : {1.0, 0.0, -2.0, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
                SCOPED_TRACE(trace(s) + ", mean " + std::to_string(mean) + ", sd " +
                             std::to_string(sd));
                Exact<double> mv(std::vector<double>{mean}), sv(std::vector<double>{sd});
                set(s);
                (void)runif_();
                // The state after exactly one uniform draw. After reseeding, rnorm_ must end in
                // this same state, so it uses one draw whatever the mean and sd are, a zero,
                // negative, infinite or NaN sd included.
                const quorvel_seed_block after_one = rrunif_;
                set(s);
                Inputs in;
                in.keep("mean", mv);
                in.keep("sd", sv);
                (void)rnorm_(mv.data(), sv.data());
                in.expect_unchanged();
                EXPECT_EQ(rrunif_.ix, after_one.ix);
                EXPECT_EQ(rrunif_.iy, after_one.iy);
                EXPECT_EQ(rrunif_.iz, after_one.iz);
            }
        }
    }
}

TEST(MemGateRandom, NormalVectorStaysInsideItsArray) {
    for (const Seeds& s : gate_seeds()) {
        for (int n : {-3, -1, 0, 1, 2, 3, 17, 100}) {
            SCOPED_TRACE(trace(s) + ", ndim = " + std::to_string(n));
            expect_scratch_blind([&](Fill f) {
                set(s);
                Exact<double> z(n, f);
                normalvec_(&n, z.data());
                // The array is double, but each element must hold a value that single precision
                // can represent.
                for (idx i = 0; i < z.size(); ++i)
                    EXPECT_TRUE(is_single(z[i])) << "zvec(" << i + 1 << ") is not a Real";
                Outcome o;
                o.add("zvec", z);
                o.add_seed_block();
                return o;
            });
            // An order below 1 must draw nothing, so the block still holds the seeds that set
            // stored in the last run of the lambda.
            if (n <= 0) {
                EXPECT_EQ(rrunif_.ix, s.s1);
                EXPECT_EQ(rrunif_.iy, s.s2);
                EXPECT_EQ(rrunif_.iz, s.s3);
            }
        }
    }
}

struct Factor {
    std::string what;
    int n;
    std::vector<double> values;  // packed factor for mvnchol_, n x n matrix for rmvnorm_
};

std::vector<Factor> packed_factors() {
    std::mt19937_64 gen(8);
    std::vector<Factor> out = {{"order -1", -1, {}}, {"order 0", 0, {}}};
    for (int n : {1, 2, 3, 5, 10}) {
        // Length of a packed triangle, 6 for n = 3 and 55 for n = 10. Widening n to idx first
        // keeps the product out of int arithmetic.
        const idx len = idx{n} * (n + 1) / 2;
        out.push_back({"random", n, random_values(gen, len)});
        out.push_back({"edge values", n, random_values(gen, len, 1.0, 2)});
    }
    return out;
}

std::vector<Factor> covariances() {
    std::mt19937_64 gen(9);
    std::vector<Factor> out = {{"order -1", -1, {}}, {"order 0", 0, {}}};
    for (int n : {1, 2, 3, 5, 10}) {
        out.push_back({"spd", n, spd_matrix(gen, n)});
        std::vector<double> npd = spd_matrix(gen, n);
        // Overwrites the last diagonal entry, index 8 for n = 3. The leading block of order n - 1
        // stays positive definite, so the matrix goes bad only at its final pivot.
        npd[idx{n} * n - 1] = -1.0;
        out.push_back({"not positive definite", n, npd});
        std::vector<double> nan = spd_matrix(gen, n);
        // Index 0 is the first diagonal entry, so the NaN is met at the very first pivot.
        nan[0] = std::numeric_limits<double>::quiet_NaN();
        out.push_back({"NaN pivot", n, nan});
        out.push_back({"edge values", n, random_values(gen, idx{n} * n, 1.0, 2)});
    }
    // Both diagonal entries are positive, yet the determinant is 1 - 4 = -3, so a look at the
    // diagonal alone would not reveal that the matrix is indefinite.
    out.push_back({"rows (1,2),(2,1)", 2, {1.0, 2.0, 2.0, 1.0}});
    return out;
}

TEST(MemGateRandom, MultivariateFromFactorStaysInsideItsArrays) {
    std::mt19937_64 gen(10);
    for (const Seeds& s : {Seeds{1, 1, 1}, Seeds{-5, -6, -7}, Seeds{INT_MIN, INT_MAX, 3}}) {
        for (const Factor& fac : packed_factors()) {
            SCOPED_TRACE(trace(s) + ", " + fac.what + ", ndim = " + std::to_string(fac.n));
            const int n = fac.n;
            // Clamped because an order of -1 would turn into a huge length. The mean is drawn
            // outside the lambda so that every fill sees the same one.
            const std::vector<double> mu = random_values(gen, std::max(n, 0), 1.0, 3);
            expect_scratch_blind([&](Fill f) {
                set(s);
                Exact<double> ufac(fac.values), mv(mu), zwork(n, f), xvec(n, f);
                Inputs in;
                in.keep("ufac", ufac);
                in.keep("mu", mv);
                mvnchol_(&n, ufac.data(), mv.data(), zwork.data(), xvec.data());
                in.expect_unchanged();
                for (idx i = 0; i < zwork.size(); ++i)
                    EXPECT_TRUE(is_single(zwork[i])) << "zwork(" << i + 1 << ") is not a Real";
                Outcome o;
                o.add("zwork", zwork);
                o.add("xvec", xvec);
                o.add_seed_block();
                return o;
            });
        }
    }
}

TEST(MemGateRandom, MultivariateFromCovarianceStaysInsideItsArrays) {
    std::mt19937_64 gen(12);
    for (const Seeds& s : {Seeds{1, 1, 1}, Seeds{1000000000, 5, 7}}) {
        for (const Factor& cov : covariances()) {
            SCOPED_TRACE(trace(s) + ", " + cov.what + ", ndim = " + std::to_string(cov.n));
            const int n = cov.n;
            const std::vector<double> mu = random_values(gen, std::max(n, 0));
            expect_scratch_blind([&](Fill f) {
                set(s);
                // The factor's length is 0 for orders -1 and 0 alike, since n(n + 1) vanishes at
                // both.
                Exact<double> sigma(cov.values), mv(mu), ufac(idx{n} * (n + 1) / 2, f),
                    zwork(n, f), xvec(n, f);
                Inputs in;
                in.keep("sigma", sigma);
                in.keep("mu", mv);
                rmvnorm_(&n, mv.data(), sigma.data(), ufac.data(), zwork.data(), xvec.data());
                in.expect_unchanged();
                Outcome o;
                if (n >= 1) o.add("ufac", ufac);  // order < 1: the factor is not defined
                o.add("zwork", zwork);
                o.add("xvec", xvec);
                o.add_seed_block();
                o.add_console();
                return o;
            });
        }
    }
}

}  // namespace
