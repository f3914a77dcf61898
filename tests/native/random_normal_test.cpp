// The normal quantile and normal variates: ppnda_, rnorm_, normalvec_.
//
// Reference values: the documented quantiles and variates (to the digits
// shown), and their exact Reals computed independently in R (AS 111 in
// double arithmetic with the published coefficients rounded to single by
// writeBin(size = 4), the tail logarithm rounded the same way).  Identities:
// Z(1 - p) = -Z(p), rnorm_(0, 1) and normalvec_ are ppnda_ of the uniform
// stream, and every drawing routine leaves the seed block where as many
// runif_ calls would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel.h"
#include "support/testing.h"

namespace {

using namespace quorvel_test;  // the seed block as a value, bits, as_shown

float quantile(float p) { return ppnda_(&p); }

// 99.9 held as a Real, widened: 99.9000015258789...
constexpr double kOutOfRange = 0x1.8f999ap+6;

class Normal : public quorvel_test::KeepsSeedBlock {};

struct QuantileCase {
    const char* name;
    float p;
    float z;            // exact, from R
    const char* shown;  // documented digits, nullptr when none are given
};

constexpr float kInf = std::numeric_limits<float>::infinity();

const QuantileCase kQuantiles[] = {
    {"median", 0.5f, 0.0f, nullptr},
    {"upper 2.5%", 0.975f, 0x1.f5c03ap+0f, "1.959964"},
    {"lower 2.5%", 0.025f, -0x1.f5c032p+0f, "-1.959964"},
    {"central region, |q| = 0.4", 0.9f, 0x1.4813cp+0f, "1.281551"},
    {"tail region", 0.92f, 0x1.67b2c6p+0f, "1.405072"},
    {"|q| equal to the split stays central", 0x1.47ae18p-4f, -0x1.67b2cp+0f, nullptr},
    {"one step below the split is tail", 0x1.47ae16p-4f, -0x1.67b2c2p+0f, nullptr},
    {"far tail", 0x1.4484cp-100f, -0x1.6ee934p+3f, nullptr},
    {"p = 1e-10", 0x1.b7cdfep-34f, -0x1.972242p+2f, nullptr},
    {"p = 0.001", 0x1.0624dep-10f, -0x1.8b8cbap+1f, nullptr},
    {"p = 0.01", 0x1.47ae14p-7f, -0x1.29c5c4p+1f, nullptr},
    {"lower tail, p near 0.046", 0x1.78d4fep-5f, -0x1.af5846p+0f, nullptr},
    {"central, p near 0.081", 0x1.4bc6a8p-4f, -0x1.65fcp+0f, nullptr},
    {"p = 0.2", 0x1.99999ap-3f, -0x1.aee8fcp-1f, nullptr},
    {"p = 0.3", 0x1.333334p-2f, -0x1.0c7e38p-1f, nullptr},
    {"p = 0.45", 0x1.ccccccp-2f, -0x1.015acp-3f, nullptr},
    {"p = 0.6", 0x1.333334p-1f, 0x1.036d7p-2f, nullptr},
    {"p = 0.75", 0x1.8p-1f, 0x1.5956bap-1f, nullptr},
    {"upper tail, p near 0.964", 0x1.ed9168p-1f, 0x1.cc92fcp+0f, nullptr},
    {"p = 0.999", 0x1.ff7ceep-1f, 0x1.8b8cdap+1f, nullptr},
    {"zero", 0.0f, 99.9f, nullptr},
    {"minus zero", -0.0f, 99.9f, nullptr},
    {"one", 1.0f, 99.9f, nullptr},
    {"below zero", -0.5f, 99.9f, nullptr},
    {"above one", 1.5f, 99.9f, nullptr},
    {"minus infinity", -kInf, 99.9f, nullptr},
    {"plus infinity", kInf, 99.9f, nullptr},
};

TEST_F(Normal, QuantileAtDocumentedPoints) {
    set_block({11, 22, 33});
    for (const auto& c : kQuantiles) {
        SCOPED_TRACE(c.name);
        const float z = quantile(c.p);
        EXPECT_EQ(bits(z), bits(c.z)) << std::hexfloat << z << " vs " << c.z;
        if (c.shown) EXPECT_EQ(as_shown(z, c.shown), c.shown);
    }
    EXPECT_TRUE(std::isnan(quantile(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(block(), (Block{11, 22, 33}));  // ppnda_ draws nothing
}

TEST_F(Normal, QuantileIsOddAboutOneHalfAndNonDecreasing) {
    // For p in [1/2, 1) the Real 1 - p is exact, so q changes sign exactly.
    int odd_failures = 0, order_failures = 0;
    float previous = quantile(0.5f);
    for (std::int32_t k = 1; k < (1 << 20); ++k) {
        const float p = 0.5f + static_cast<float>(k) * 0x1p-21f;
        const float z = quantile(p);
        if (quantile(1.0f - p) != -z && ++odd_failures <= 5)
            ADD_FAILURE() << std::hexfloat << "not odd at p = " << p;
        if (z < previous && ++order_failures <= 5)
            ADD_FAILURE() << std::hexfloat << "decreases at p = " << p;
        previous = z;
    }
    EXPECT_EQ(odd_failures, 0);
    EXPECT_EQ(order_failures, 0);
}

struct StreamCase {
    const char* name;
    Block seeds;
    int n;
    double z[3];  // exact, from R
    const char* shown[3];
};

const StreamCase kStreams[] = {
    {"seeds 1, 1, 1", {1, 1, 1}, 3,
     {-0x1.0f944ep+1, 0x1.41454p+0, -0x1.37f89cp+0}, {"-2.121713", "1.254963", "-1.218637"}},
    {"no seed set: every variate is +99.9", {0, 0, 0}, 3,
     {kOutOfRange, kOutOfRange, kOutOfRange}, {nullptr, nullptr, nullptr}},
    {"a uniform of exactly 0.0 first", {6443, 29299, 17181}, 2,
     {kOutOfRange, 0x1.b8adb8p+0, 0}, {nullptr, nullptr, nullptr}},
};

TEST_F(Normal, NormalvecFromFixedSeeds) {
    for (const auto& c : kStreams) {
        SCOPED_TRACE(c.name);
        const Block want_block = after_uniforms(c.seeds, c.n);
        set_block(c.seeds);
        std::vector<double> z(c.n + 1, -1.0);
        normalvec_(&c.n, z.data());
        for (int i = 0; i < c.n; ++i) {
            SCOPED_TRACE("element " + std::to_string(i + 1));
            EXPECT_EQ(bits(z[i]), bits(c.z[i])) << std::hexfloat << z[i] << " vs " << c.z[i];
            if (c.shown[i]) EXPECT_EQ(as_shown(z[i], c.shown[i]), c.shown[i]);
        }
        EXPECT_EQ(z[c.n], -1.0);  // nothing written past ndim
        EXPECT_EQ(block(), want_block);
    }
    EXPECT_EQ(after_uniforms({1, 1, 1}, 3), (Block{5826, 27179, 674}));
}

TEST_F(Normal, NormalvecWithoutElementsChangesNothing) {
    for (int n : {0, -1, -1000}) {
        SCOPED_TRACE(n);
        set_block({7, 8, 9});
        double z[2] = {-3.5, -3.5};
        normalvec_(&n, z);
        EXPECT_EQ(z[0], -3.5);
        EXPECT_EQ(z[1], -3.5);
        EXPECT_EQ(block(), (Block{7, 8, 9}));
    }
}

struct RnormCase {
    const char* name;
    Block seeds;
    double mean, sd;
    float value;  // exact, from R
    const char* shown;
};

const RnormCase kRnorm[] = {
    {"seeds 1, 1, 1: 10 + 2 Z(u)", {1, 1, 1}, 10.0, 2.0, 0x1.706bb2p+2f, "5.756573"},
    {"no seed set: 1 + 3 * 99.9f", {0, 0, 0}, 1.0, 3.0, 0x1.2cb334p+8f, nullptr},
    {"sd zero gives the mean rounded", {1, 1, 1}, 0.1, 0.0, 0.1f, nullptr},
    // Z(u) is held in Double: rounding it to Real first would give
    // -0x1.775e74p+2 and -0x1.93f4eap+1.
    {"0.5 + 3 Z(u), first draw", {1, 1, 1}, 0.5, 3.0, -0x1.775e76p+2f, nullptr},
    {"0.5 + 3 Z(u), third draw", {29241, 29584, 28900}, 0.5, 3.0, -0x1.93f4e8p+1f, nullptr},
};

TEST_F(Normal, RnormFromFixedSeeds) {
    for (const auto& c : kRnorm) {
        SCOPED_TRACE(c.name);
        const Block want_block = after_uniforms(c.seeds, 1);
        set_block(c.seeds);
        const float v = rnorm_(&c.mean, &c.sd);
        EXPECT_EQ(bits(v), bits(c.value)) << std::hexfloat << v << " vs " << c.value;
        if (c.shown) EXPECT_EQ(as_shown(v, c.shown), c.shown);
        EXPECT_EQ(block(), want_block);
    }
}

// Over long streams from several seeds: normalvec_ element i and
// rnorm_(0, 1) are ppnda_ of the i-th runif_ variate, a negative sd mirrors
// the variate, and the block ends where the runif_ calls left it.
TEST_F(Normal, VariatesAreTheQuantileOfTheUniformStream) {
    constexpr Block kSeeds[] = {{1, 1, 1}, {30000, 17, 2024}, {-5, -6, -7}};
    constexpr int n = 5000;
    for (const auto& s : kSeeds) {
        SCOPED_TRACE(::testing::PrintToString(s));
        set_block(s);
        std::vector<float> u(n);
        for (auto& v : u) v = runif_();
        const Block end = block();

        set_block(s);
        std::vector<double> z(n);
        normalvec_(&n, z.data());
        EXPECT_EQ(block(), end);

        int failures = 0;
        const double zero = 0.0, one = 1.0, mean = 0.75, sd = 1.5, minus_mean = -0.75,
                     minus_sd = -1.5;
        for (int i = 0; i < n && failures < 5; ++i) {
            const double want = static_cast<double>(quantile(u[i]));
            if (bits(z[i]) != bits(want)) {
                ++failures;
                ADD_FAILURE() << "normalvec element " << i + 1;
            }
        }
        set_block(s);
        for (int i = 0; i < n && failures < 5; ++i) {
            const Block before = block();
            const float std_normal = rnorm_(&zero, &one);
            set_block(before);
            const float mirrored = rnorm_(&mean, &minus_sd);
            set_block(before);
            const float direct = rnorm_(&minus_mean, &sd);
            if (bits(std_normal) != bits(quantile(u[i])) || bits(mirrored) != bits(-direct)) {
                ++failures;
                ADD_FAILURE() << "rnorm draw " << i + 1;
            }
        }
        EXPECT_EQ(block(), end);
    }
}

}  // namespace
