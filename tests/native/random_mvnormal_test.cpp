// Multivariate normal variates: mvnchol_ and rmvnorm_.
//
// Reference values: the worked factorisations (the 3 x 3 matrix with upper
// triangle 4, 2, 2 / 5, 3 / 6 has the exact factor 2, 1, 1 / 2, 1 / 2; the
// 2 x 2 matrix 1, 2 / 1 fails at the last pivot leaving 1, 2, -3), and the
// identities x = mu + U'z with the terms of x(j) added in increasing i, z
// equal to what normalvec_ draws from the same seeds, and the seed block
// left where n calls of runif_ would leave it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/test_host.h"
#include "quorvel.h"
#include "support/console.h"
#include "support/testing.h"

namespace {

using namespace quorvel_test;  // the seed block as a value, bits, as_shown

// What normalvec_ draws from the seeds.
std::vector<double> standard_normals(const Block& seeds, int n) {
    // The draw moves the seed block on, so a later draw that should match z must set the same
    // seeds again, as both draw helpers below do.
    set_block(seeds);
    std::vector<double> z(n);
    normalvec_(&n, z.data());
    return z;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, and a NaN equals
// a NaN with the same payload. Lengths are compared too, since the results are vectors.
std::vector<std::uint64_t> bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> out(v.size());
    std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
    return out;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOutOfRange = 0x1.8f999ap+6;  // 99.9f widened

// The console is cleared on both sides of each test, so a check for an empty console sees just
// that test's output and a reported message does not carry over to the next one.
class MvNormal : public quorvel_test::KeepsSeedBlock {
protected:
    void SetUp() override {
        KeepsSeedBlock::SetUp();
        quorvel_test::clear_console();
    }
    void TearDown() override {
        KeepsSeedBlock::TearDown();
        quorvel_test::clear_console();
    }
};

// For order n, ufac holds the upper triangle packed by rows in n(n+1)/2 elements, while zwork and
// xvec hold n each.
struct Draw {
    std::vector<double> ufac, zwork, xvec;
};

// The order comes from mu, so ufac must already have the matching packed length. The outputs start
// at -1.0 so that an element left unwritten shows up, and the seeds are set right before the call
// so that no other draw comes between.
Draw draw_from_factor(const Block& seeds, const std::vector<double>& ufac,
                      const std::vector<double>& mu) {
    const int n = static_cast<int>(mu.size());
    Draw d{ufac, std::vector<double>(n, -1.0), std::vector<double>(n, -1.0)};
    set_block(seeds);
    mvnchol_(&n, d.ufac.data(), mu.data(), d.zwork.data(), d.xvec.data());
    return d;
}

// Here sigma is a full n x n array, while ufac is output and starts at -1.0 like the other two.
// For n = 3 that is 9 elements in and 6 packed elements out.
Draw draw_from_cov(const Block& seeds, const std::vector<double>& sigma,
                   const std::vector<double>& mu) {
    const int n = static_cast<int>(mu.size());
    Draw d{std::vector<double>(n * (n + 1) / 2, -1.0), std::vector<double>(n, -1.0),
           std::vector<double>(n, -1.0)};
    set_block(seeds);
    rmvnorm_(&n, mu.data(), sigma.data(), d.ufac.data(), d.zwork.data(), d.xvec.data());
    return d;
}

// x = mu + U'z, x(j) = mu(j) + sum_{i <= j} z(i) U(i, j) in increasing i.
std::vector<double> transform(const std::vector<double>& ufac, const std::vector<double>& mu,
                              const std::vector<double>& z) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(mu.size());
    std::vector<double> x(mu);
    // Row i of the packed factor starts so that U(i, j) sits at i(2n - i - 1)/2 + j, counting from
    // 0. With n = 3, U(1, 1) is at 1 * 4 / 2 + 1 = 3 and U(2, 2) at 2 * 3 / 2 + 2 = 5. The sum
    // starts from mu(j), and regrouping the terms could change the last bit, which the callers
    // compare.
    for (std::ptrdiff_t j = 0; j < n; ++j)
        for (std::ptrdiff_t i = 0; i <= j; ++i)
            x[j] = x[j] + z[i] * ufac[i * (2 * n - i - 1) / 2 + j];
    return x;
}

struct FactorCase {
    const char* name;
    Block seeds;
    std::vector<double> ufac, mu;
};

TEST_F(MvNormal, MvncholIsMuPlusUTransposeZ) {
    const std::vector<FactorCase> cases = {
        {"order 1", {1, 1, 1}, {1.5}, {0.25}},
        {"identity factor", {3, 4, 5}, {1, 0, 0, 0, 1, 0, 0, 1, 0, 1}, {-1, 0.5, 2, -0.0}},
        {"worked factor 2,1,1 / 2,1 / 2", {1, 1, 1}, {2, 1, 1, 2, 1, 2}, {0.1, 0.2, 0.3}},
        {"general factor", {29000, 11, 30000}, {1.1, -0.3, 0.7, 0.9, 0.25, 1.3}, {5, -5, 0}},
        {"a uniform of 0.0 gives +99.9", {6443, 29299, 17181}, {2, 0.5, 3}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.mu.size());
        const Block want_block = after_uniforms(c.seeds, n);
        const std::vector<double> z = standard_normals(c.seeds, n);
        const Draw d = draw_from_factor(c.seeds, c.ufac, c.mu);
        EXPECT_EQ(bits(d.zwork), bits(z));
        EXPECT_EQ(bits(d.xvec), bits(transform(c.ufac, c.mu, z)));
        EXPECT_EQ(block(), want_block);
        EXPECT_TRUE(quorvel_test::console().empty());
    }
}

TEST_F(MvNormal, SpecialFactorsInClosedForm) {
    const Block seeds{1, 1, 1};
    // Identity factor: x = mu + z, element by element.
    const std::vector<double> mu = {-1, 0.5, 2};
    Draw d = draw_from_factor(seeds, {1, 0, 0, 1, 0, 1}, mu);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(d.xvec[j], mu[j] + d.zwork[j]) << j;
    // Worked factor, written out.
    d = draw_from_factor(seeds, {2, 1, 1, 2, 1, 2}, mu);
    // This is a reference into d, so it follows d: once d is assigned again below, z would read
    // the new draw.
    const auto& z = d.zwork;
    // A factor of 1 is left out because that product is exact. The parentheses keep the order of
    // addition, which the exact comparison depends on.
    EXPECT_EQ(d.xvec[0], mu[0] + z[0] * 2);
    EXPECT_EQ(d.xvec[1], (mu[1] + z[0]) + z[1] * 2);
    EXPECT_EQ(d.xvec[2], ((mu[2] + z[0]) + z[1]) + z[2] * 2);
    // The first uniform of these seeds is 0.0.
    d = draw_from_factor({6443, 29299, 17181}, {2, 0.5, 3}, {0, 1});
    // A uniform of 0.0 lies outside the open interval of the quantile, so the variate is 99.9f. It
    // is used like any other value, and doubling it is exact.
    EXPECT_EQ(d.zwork[0], kOutOfRange);
    EXPECT_EQ(d.xvec[0], kOutOfRange * 2);
}

struct CovCase {
    const char* name;
    int n;
    std::vector<double> sigma;  // column-major, n x n
    std::vector<double> factor;  // the expected packed factor
};

// The worked factor follows by hand: sqrt(4) = 2, then 2/2 = 1 twice, sqrt(5 - 1) = 2, (3 - 1)/2 =
// 1 and sqrt(6 - 1 - 1) = 2. Each step is exact, so the factor can be compared bit for bit. NaN
// and huge values below the diagonal would spoil the result if they were read.
TEST_F(MvNormal, RmvnormFactorisesThenDraws) {
    const double s2 = std::sqrt(2.0), s3 = std::sqrt(3.0);
    const std::vector<CovCase> cases = {
        {"order 1", 1, {2.0}, {s2}},
        {"diagonal", 3, {2, kNaN, kNaN, 0, 3, kNaN, 0, 0, 4}, {s2, 0, 0, s3, 0, 2}},
        {"worked example, lower triangle ignored", 3, {4, kNaN, -7, 2, 5, 1e300, 2, 3, 6},
         {2, 1, 1, 2, 1, 2}},
    };
    const Block seeds{1, 1, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.n;
        const std::vector<double> mu(n, 0.5);
        const Block want_block = after_uniforms(seeds, n);
        const std::vector<double> z = standard_normals(seeds, n);
        const Draw d = draw_from_cov(seeds, c.sigma, mu);
        EXPECT_EQ(bits(d.ufac), bits(c.factor));
        EXPECT_EQ(bits(d.zwork), bits(z));
        EXPECT_EQ(bits(d.xvec), bits(transform(c.factor, mu, z)));
        EXPECT_EQ(block(), want_block);
        EXPECT_TRUE(quorvel_test::console().empty());
        // The same draw from the factor it produced.
        const Draw again = draw_from_factor(seeds, d.ufac, mu);
        EXPECT_EQ(bits(again.xvec), bits(d.xvec));
    }
    // Diagonal: x(j) = mu(j) + sqrt(sigma(j, j)) z(j).
    const Draw d = draw_from_cov(seeds, cases[1].sigma, {0.5, 0.5, 0.5});
    EXPECT_EQ(d.xvec[0], 0.5 + s2 * d.zwork[0]);
    EXPECT_EQ(d.xvec[1], 0.5 + s3 * d.zwork[1]);
    EXPECT_EQ(d.xvec[2], 0.5 + 2.0 * d.zwork[2]);
}

TEST_F(MvNormal, StrictLowerTriangleOfSigmaHasNoEffect) {
    const std::vector<double> a = {2.0, 0.3, -0.1, 0.3, 1.5, 0.2, -0.1, 0.2, 1.0};
    std::vector<double> b = a;
    // In column-major order, elements 1, 2 and 5 are the three entries below the diagonal of a 3 x
    // 3 matrix.
    b[1] = kNaN;
    b[2] = 1e308;
    b[5] = -4.0;
    const Draw da = draw_from_cov({5, 6, 7}, a, {1, 2, 3});
    const Draw db = draw_from_cov({5, 6, 7}, b, {1, 2, 3});
    EXPECT_EQ(bits(da.ufac), bits(db.ufac));
    EXPECT_EQ(bits(da.zwork), bits(db.zwork));
    EXPECT_EQ(bits(da.xvec), bits(db.xvec));
}

// The first row gives 1 and 2, and the last pivot is 1 - 2 * 2 = -3, which stays in the factor
// without a square root. The draw then uses it as U(2, 2), so x(2) contains z(2) * -3.
TEST_F(MvNormal, NotPositiveDefiniteReportsAndStillDraws) {
    const Block seeds{1, 1, 1};
    const std::vector<double> sigma = {1, kNaN, 2, 1};  // upper triangle 1, 2 / 1
    const std::vector<double> mu = {0.25, -0.5};
    const std::vector<double> z = standard_normals(seeds, 2);
    const Draw d = draw_from_cov(seeds, sigma, mu);

    quorvel_test::expect_reports(quorvel_test::kNotPositiveDefinite);
    EXPECT_EQ(bits(d.ufac), bits(std::vector<double>{1, 2, -3}));
    EXPECT_EQ(bits(d.zwork), bits(z));
    EXPECT_EQ(d.xvec[0], mu[0] + z[0]);
    EXPECT_EQ(d.xvec[1], (mu[1] + z[0] * 2) + z[1] * -3);
    EXPECT_EQ(block(), after_uniforms(seeds, 2));
}

// A NaN pivot is expected to give no message, unlike a negative one. The normals do not depend on
// sigma, so zwork stays a number and the seed block still moves by two uniforms.
TEST_F(MvNormal, NaNPivotIsSilentAndGivesNaNDraws) {
    const Draw d = draw_from_cov({1, 1, 1}, {kNaN, 0, 0, 1}, {0, 0});
    EXPECT_TRUE(quorvel_test::console().empty());
    EXPECT_TRUE(std::isnan(d.xvec[0]));
    EXPECT_TRUE(std::isnan(d.xvec[1]));
    EXPECT_FALSE(std::isnan(d.zwork[0]));
    EXPECT_EQ(block(), after_uniforms({1, 1, 1}, 2));
}

// Plain arrays are used because the draw helpers take n from the size of mu and so cannot pass a
// negative order. Distinct fill values show whether zwork or xvec was touched.
TEST_F(MvNormal, NoElementsChangeNothing) {
    for (int n : {0, -1, -50}) {
        SCOPED_TRACE(n);
        double ufac[3] = {1, 2, 3}, mu[2] = {4, 5}, sigma[4] = {1, 0, 0, 1};
        double zwork[2] = {-7, -7}, xvec[2] = {-8, -8};
        set_block({9, 10, 11});
        mvnchol_(&n, ufac, mu, zwork, xvec);
        rmvnorm_(&n, mu, sigma, ufac, zwork, xvec);
        EXPECT_EQ(zwork[0], -7);
        EXPECT_EQ(zwork[1], -7);
        EXPECT_EQ(xvec[0], -8);
        EXPECT_EQ(xvec[1], -8);
        EXPECT_EQ(block(), (Block{9, 10, 11}));
        EXPECT_TRUE(quorvel_test::console().empty());
    }
}

}  // namespace
