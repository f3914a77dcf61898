// The seed block and the uniform stream: setrand_, runif_ and rrunif_.
//
// Reference values: the documented streams from fixed seeds (block states
// and the variates to the digits shown), and the exact Reals of the same
// steps computed independently in R (the double sum ix/30269 + iy/30307 +
// iz/30323 rounded to single with writeBin(size = 4), then its fractional
// part).  Identities: each Schrage step is the modular product, multiples of
// a modulus stay multiples, and setrand_ stores its arguments verbatim.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "quorvel.h"
#include "support/testing.h"

namespace {

using namespace quorvel_test;  // the seed block as a value, bits, as_shown

class Uniform : public quorvel_test::KeepsSeedBlock {};

struct Step {
    Block after;
    float value;        // exact, from R
    const char* shown;  // documented digits, nullptr when none are given
};

struct StreamCase {
    const char* name;
    Block seeds;
    int nsteps;
    Step steps[3];
};

constexpr StreamCase kStreams[] = {
    {"seeds 1, 1, 1", {1, 1, 1}, 3,
     {{{171, 172, 170}, 0x1.15655ep-6f, "0.016930906"},
      {{29241, 29584, 28900}, 0x1.ca5eb8p-1f, "0.8952539"},
      {{5826, 27179, 674}, 0x1.c8aacp-4f, "0.11149096"}}},
    {"no seed set: zero is a fixed point", {0, 0, 0}, 3,
     {{{0, 0, 0}, 0.0f, nullptr}, {{0, 0, 0}, 0.0f, nullptr}, {{0, 0, 0}, 0.0f, nullptr}}},
    {"seeds equal to the moduli", {30269, 30307, 30323}, 3,
     {{{0, 0, 0}, 0.0f, nullptr}, {{0, 0, 0}, 0.0f, nullptr}, {{0, 0, 0}, 0.0f, nullptr}}},
    {"sum rounds to exactly 1.0f", {6443, 29299, 17181}, 1,
     {{{12069, 8466, 9762}, 0.0f, nullptr}}},
    {"negative seeds are brought into range", {-5, -6, -7}, 1,
     {{{29414, 29275, 29133}, 0x1.cc02ap-1f, "0.8984575"}}},
    {"a large seed gives a negative variate", {1000000000, 5, 7}, 1,
     {{{-11253604, 860, 1190}, -0x1.700cp-1f, "-0.7188416"}}},
};

TEST_F(Uniform, DocumentedStreamsFromFixedSeeds) {
    for (const auto& c : kStreams) {
        SCOPED_TRACE(c.name);
        set_block(c.seeds);
        EXPECT_EQ(block(), c.seeds);
        for (int k = 0; k < c.nsteps; ++k) {
            SCOPED_TRACE("step " + std::to_string(k + 1));
            const Step& s = c.steps[k];
            const float u = runif_();
            EXPECT_EQ(block(), s.after);
            EXPECT_EQ(bits(u), bits(s.value)) << std::hexfloat << u << " vs " << s.value;
            if (s.shown) EXPECT_EQ(as_shown(u, s.shown), s.shown);
        }
    }
}

TEST_F(Uniform, SetrandStoresTheSeedsVerbatimInOrder) {
    constexpr Block kSeeds[] = {{1, 2, 3},
                                {0, 0, 0},
                                {-5, -6, -7},
                                {INT_MAX, INT_MIN, -1},
                                {30269, 30307, 30323},
                                {1000000000, 5, 7}};
    for (const auto& s : kSeeds) {
        SCOPED_TRACE(::testing::PrintToString(s));
        set_block(s);
        int raw[3];
        static_assert(sizeof raw == sizeof rrunif_, "the block is three Integers");
        std::memcpy(raw, &rrunif_, sizeof raw);
        EXPECT_EQ(raw[0], s.ix);
        EXPECT_EQ(raw[1], s.iy);
        EXPECT_EQ(raw[2], s.iz);
    }
}

struct Member {
    const char* name;
    int Block::*field;
    std::int64_t modulus, multiplier;
};

constexpr Member kMembers[] = {{"ix", &Block::ix, 30269, 171},
                               {"iy", &Block::iy, 30307, 172},
                               {"iz", &Block::iz, 30323, 170}};

// For every member from -m to m, one step gives multiplier * member mod m
// (the non-negative residue), and leaves the zero members at zero.
TEST_F(Uniform, EachStepIsTheModularProductFromMinusToPlusTheModulus) {
    for (const auto& mem : kMembers) {
        SCOPED_TRACE(mem.name);
        int failures = 0;
        for (std::int64_t v = -mem.modulus; v <= mem.modulus && failures < 5; ++v) {
            Block b{0, 0, 0};
            b.*mem.field = static_cast<int>(v);
            set_block(b);
            static_cast<void>(runif_());
            Block want{0, 0, 0};
            want.*mem.field =
                static_cast<int>(((mem.multiplier * v) % mem.modulus + mem.modulus) % mem.modulus);
            if (!(block() == want)) {
                ++failures;
                ADD_FAILURE() << "member " << v << ": got " << ::testing::PrintToString(block())
                              << ", want " << ::testing::PrintToString(want);
            }
        }
    }
}

// Schrage's step written in 64-bit arithmetic, where no overflow can occur:
// the library's 32-bit step must agree for members of any magnitude.
std::int64_t schrage64(std::int64_t v, std::int64_t mult, std::int64_t q, std::int64_t r,
                       std::int64_t m) {
    const std::int64_t next = mult * (v % q) - r * (v / q);
    return next < 0 ? next + m : next;
}

TEST_F(Uniform, ExtremeMembersStayInThirtyTwoBits) {
    constexpr Block kSeeds[] = {{INT_MAX, INT_MAX, INT_MAX},
                                {INT_MIN, INT_MIN, INT_MIN},
                                {-INT_MAX, 2000000000, -2000000000}};
    for (const auto& s : kSeeds) {
        SCOPED_TRACE(::testing::PrintToString(s));
        set_block(s);
        Block cur = s;
        for (int k = 0; k < 40; ++k) {
            const float u = runif_();
            cur = {static_cast<int>(schrage64(cur.ix, 171, 177, 2, 30269)),
                   static_cast<int>(schrage64(cur.iy, 172, 176, 35, 30307)),
                   static_cast<int>(schrage64(cur.iz, 170, 178, 63, 30323))};
            ASSERT_EQ(block(), cur) << "step " << k + 1;
            EXPECT_GT(u, -1.0f);
            EXPECT_LT(u, 1.0f);
        }
        // Forty steps bring every member into its range.
        EXPECT_GE(cur.ix, 0);
        EXPECT_LT(cur.ix, 30269);
        EXPECT_GE(cur.iy, 0);
        EXPECT_LT(cur.iy, 30307);
        EXPECT_GE(cur.iz, 0);
        EXPECT_LT(cur.iz, 30323);
    }
}

TEST_F(Uniform, MultiplesOfTheModulusShrinkToZero) {
    set_block({30269 * 5000, -30307 * 7, 30323 * 1000});
    int steps = 0;
    while (!(block() == Block{0, 0, 0}) && steps < 100) {
        static_cast<void>(runif_());
        ++steps;
        const Block b = block();
        ASSERT_EQ(b.ix % 30269, 0);
        ASSERT_EQ(b.iy % 30307, 0);
        ASSERT_EQ(b.iz % 30323, 0);
    }
    EXPECT_LT(steps, 100);
    EXPECT_EQ(bits(runif_()), bits(0.0f));
    EXPECT_EQ(block(), (Block{0, 0, 0}));
}

TEST_F(Uniform, ValidSeedsGiveVariatesInTheUnitInterval) {
    constexpr Block kSeeds[] = {{1, 1, 1}, {30268, 30306, 30322}, {12345, 678, 9012}};
    for (const auto& s : kSeeds) {
        SCOPED_TRACE(::testing::PrintToString(s));
        set_block(s);
        float lo = 1.0f, hi = 0.0f;
        for (int k = 0; k < 200000; ++k) {
            const float u = runif_();
            lo = std::fmin(lo, u);
            hi = std::fmax(hi, u);
        }
        EXPECT_GE(lo, 0.0f);
        EXPECT_LT(hi, 1.0f);
        EXPECT_LT(lo, 1e-4f);  // the stream covers the interval
        EXPECT_GT(hi, 0.9999f);
        const Block b = block();
        EXPECT_TRUE(b.ix >= 1 && b.ix < 30269 && b.iy >= 1 && b.iy < 30307 && b.iz >= 1 &&
                    b.iz < 30323);
    }
}

}  // namespace
