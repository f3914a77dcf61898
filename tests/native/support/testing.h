// testing.h - small helpers shared by the native tests: bit patterns, the
// one tolerance rule, the seed block as a value, and numbers printed to the
// digits a documented value shows.
#ifndef QUORVEL_TEST_SUPPORT_TESTING_H
#define QUORVEL_TEST_SUPPORT_TESTING_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "quorvel.h"
#include "support/forms.h"

namespace quorvel_test {

inline std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The tolerance rule of every inexact comparison: relative to |want| away
// from zero, absolute within 1 of it.  Each caller states why its tol fits.
inline void expect_close(double got, double want, double tol) {
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want)));
}

// The typed tests over the three model forms.
using AllModels = ::testing::Types<ModelA, ModelB, ModelC>;

// The seed block as a comparable value.
struct Block {
    int ix, iy, iz;
    bool operator==(const Block& o) const { return ix == o.ix && iy == o.iy && iz == o.iz; }
};

inline void PrintTo(const Block& b, std::ostream* os) {
    *os << "(" << b.ix << ", " << b.iy << ", " << b.iz << ")";
}

inline Block block() { return {rrunif_.ix, rrunif_.iy, rrunif_.iz}; }

inline void set_block(const Block& b) { setrand_(&b.ix, &b.iy, &b.iz); }

// A fixture that restores the seed block it found: the tests share one
// process.
class KeepsSeedBlock : public ::testing::Test {
protected:
    void SetUp() override { saved_ = block(); }
    void TearDown() override { set_block(saved_); }

private:
    Block saved_{};
};

// Where k calls of runif_ from the seeds leave the block.
inline Block after_uniforms(const Block& seeds, long k) {
    set_block(seeds);
    for (long i = 0; i < k; ++i) static_cast<void>(runif_());
    return block();
}

// v printed with as many significant digits as the documented text shows.
inline std::string as_shown(double v, std::string_view shown) {
    int digits = 0;
    bool leading = true;
    for (char c : shown) {
        if (c < '0' || c > '9') continue;
        if (leading && c == '0') continue;
        leading = false;
        ++digits;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

}  // namespace quorvel_test

#endif
