// A zero-size array may come as a null pointer (an empty std::vector's
// data(), malloc(0)): every routine must then neither read through it nor
// form an address from it (pointer arithmetic on a null pointer is
// undefined; clang's UndefinedBehaviorSanitizer reports it).  Each call
// below passes nullptr for every array whose documented size is zero and
// checks the defined result.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "quorvel.h"
#include "support/forms.h"

namespace {

using quorvel_test::LogPost;
using quorvel_test::NegLL;
using quorvel_test::Sampler;

TEST(MemGateNull, LinearAlgebraOfOrderZero) {
    const int n = 0;
    double dsign = 5.0, logdet = 5.0, logdens = 5.0;
    dludcmp_(nullptr, &n, nullptr, &dsign, nullptr);
    EXPECT_EQ(dsign, 1.0);
    dlubksb_(nullptr, &n, nullptr, nullptr);
    invdet_(nullptr, &n, nullptr, &logdet, nullptr, nullptr);
    EXPECT_EQ(logdet, 0.0);
    dmvn_(&n, nullptr, nullptr, nullptr, &logdens, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(logdens, 0.0);
    EXPECT_TRUE(quorvel_test::console().empty());
}

TEST(MemGateNull, VariatesOfOrderZeroOrBelow) {
    const int seed = 77;
    setrand_(&seed, &seed, &seed);
    for (int n : {0, -1}) {
        SCOPED_TRACE("ndim = " + std::to_string(n));
        normalvec_(&n, nullptr);
        mvnchol_(&n, nullptr, nullptr, nullptr, nullptr);
        rmvnorm_(&n, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(rrunif_.ix, 77);
    EXPECT_EQ(rrunif_.iy, 77);
    EXPECT_EQ(rrunif_.iz, 77);
}

TEST(MemGateNull, ModelWithEmptyArrays) {
    struct Case {
        int m, n, p;
    };
    // m = 0: y is n x 0 and the table 1 x 0; n = 0: y and x are empty;
    // p = 0 (models A and B): x is empty.
    const Case cases[] = {{0, 3, 0}, {0, 0, 0}, {2, 0, 0}, {1, 4, 0}};
    const NegLL negll[] = {cloga_, clogb_, clogc_};
    const LogPost logpost[] = {logposta_, logpostb_, logpostc_};
    for (int f = 0; f < 3; ++f)
        for (const Case& c : cases) {
            const int p = f == 2 ? 1 : c.p;  // model C needs a column of x
            SCOPED_TRACE("form " + std::to_string(f) + ", m = " + std::to_string(c.m) +
                         ", nobs = " + std::to_string(c.n) + ", ncov = " + std::to_string(p));
            const int nint = c.m * (c.m - 1) / 2;
            const std::size_t ny = static_cast<std::size_t>(c.n * c.m),
                              nx = static_cast<std::size_t>(c.n * p),
                              rows = std::size_t{1} << c.m,
                              nb = f == 0   ? p + nint
                                   : f == 1 ? c.m * p + nint
                                            : c.m + p - 1 + nint;
            std::vector<int> y(ny, 1), patterns(rows * c.m);
            std::vector<double> x(nx, 0.5), beta(nb, 0.25);
            auto at = [](auto& v) { return v.empty() ? nullptr : v.data(); };
            double out = -1.0;
            negll[f](&c.m, &c.n, &p, &nint, at(y), at(x), at(beta), at(patterns), &out);
            EXPECT_TRUE(std::isfinite(out));
            if (c.n == 0 || c.m == 0) EXPECT_EQ(out, 0.0);

            // Prior of dimension k = nb; with nb = 0 every prior array is empty.
            const std::size_t k = nb;
            std::vector<double> pmean(k, 0.0), pcov(k * k, 0.0), vv(k), acopy(k * k), ainv(k * k),
                diff(k);
            std::vector<int> indx(k);
            for (std::size_t i = 0; i < k; ++i) pcov[i * k + i] = 1.0;
            double lp = -1.0;
            logpost[f](&p, &nint, at(beta), at(pmean), at(pcov), &c.n, &c.m, at(y), at(x),
                       at(patterns), &lp, at(vv), at(acopy), at(ainv), at(diff), at(indx));
            EXPECT_TRUE(std::isfinite(lp));
        }
}

TEST(MemGateNull, SamplerWithNoParametersAndNoRows) {
    // Model A, m = 1, p = 0: no parameter at all (k = npar = 0); nsave = 0.
    const Sampler forms[] = {mha_, mhb_};
    for (Sampler run : forms) {
        const int niter = 3, nburn = 1, nthin = 1, nsave = 0, s1 = 5, s2 = 6, s3 = 7;
        const int ncov = 0, nint = 0, npar = 0, nvar = 1, nobs = 2;
        const int y[] = {1, 0};
        int patterns[2] = {9, 9};
        double accrate = -1.0;
        run(&niter, &nburn, &nthin, &nsave, &s1, &s2, &s3, nullptr, &ncov, &nint, &npar, &nvar,
            &nobs, y, nullptr, patterns, nullptr, nullptr, nullptr, nullptr, nullptr, &accrate,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(accrate, 1.0);  // L* = L every time: always accepted
        EXPECT_EQ(patterns[0], 0);
        EXPECT_EQ(patterns[1], 1);
    }
}

}  // namespace
