// qmath.h - the natural logarithm and the exponential in pure IEEE
// arithmetic (+ - * / and exact bit manipulation of the exponent field), so
// that they give the same bits on every platform whatever its libm.
//
// Both follow Sun's freely distributable fdlibm (e_log.c, e_exp.c): argument
// reduction by a power of two (log) or a multiple of log 2 split into a
// head with trailing zeros and a tail (exp), then a minimax polynomial on
// the reduced argument.  Error below 1 ulp over the whole range (fdlibm's
// bound); the tests compare against long-double references and assert 1.
// Build with -ffp-contract=off: a fused multiply-add would change the bits.
#ifndef QUORVEL_EXT_NUTS_QMATH_H
#define QUORVEL_EXT_NUTS_QMATH_H

#include <cstdint>
#include <cstring>
#include <limits>

namespace quorvel::nuts {

namespace qmath_detail {

inline std::uint64_t to_bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// log 2 as a head whose low 32 bits are zero (so k * ln2_hi is exact for
// |k| < 2^11) and the rest.
constexpr double ln2_hi = 6.93147180369123816490e-01;  // 0x3FE62E42FEE00000
constexpr double ln2_lo = 1.90821492927058770002e-10;  // 0x3DEA39EF35793C76

}  // namespace qmath_detail

// Natural logarithm: log(+0) = -Inf, log(x < 0) = NaN, log(+Inf) = +Inf,
// NaN propagates.
inline double log_ieee(double x) {
    using namespace qmath_detail;
    constexpr double lg1 = 6.666666666666735130e-01;
    constexpr double lg2 = 3.999999999940941908e-01;
    constexpr double lg3 = 2.857142874366239149e-01;
    constexpr double lg4 = 2.222219843214978396e-01;
    constexpr double lg5 = 1.818357216161805012e-01;
    constexpr double lg6 = 1.531383769920937332e-01;
    constexpr double lg7 = 1.479819860511658591e-01;
    if (x != x) return x;
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == std::numeric_limits<double>::infinity()) return x;
    std::int64_t k = 0;
    if (x < std::numeric_limits<double>::min()) {  // subnormal: scale by 2^54 exactly
        x *= 18014398509481984.0;
        k = -54;
    }
    std::uint64_t b = to_bits(x);
    k += static_cast<std::int64_t>(b >> 52) - 1023;
    b = (b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;  // mantissa in [1, 2)
    double m = from_bits(b);
    if (m > 1.4142135623730951) {  // keep m in (sqrt(2)/2, sqrt(2)]
        m = from_bits(b - 0x0010000000000000ull);
        k += 1;
    }
    const double f = m - 1.0;  // exact (Sterbenz)
    const double hfsq = 0.5 * f * f;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    const double r = t2 + t1;
    const double dk = static_cast<double>(k);
    return dk * ln2_hi - ((hfsq - (s * (hfsq + r) + dk * ln2_lo)) - f);
}

// Exponential: exp(-Inf) = 0, exp(+Inf) = +Inf, NaN propagates; overflow
// above 709.78 gives +Inf, underflow below -745.13 gives +0.
inline double exp_ieee(double x) {
    using namespace qmath_detail;
    constexpr double p1 = 1.66666666666666019037e-01;
    constexpr double p2 = -2.77777777770155933842e-03;
    constexpr double p3 = 6.61375632143793436117e-05;
    constexpr double p4 = -1.65339022054652515390e-06;
    constexpr double p5 = 4.13813679705723846039e-08;
    constexpr double inv_ln2 = 1.44269504088896338700e+00;
    constexpr double o_threshold = 7.09782712893383973096e+02;
    constexpr double u_threshold = -7.45133219101941108420e+02;
    if (x != x) return x;
    if (x > o_threshold) return std::numeric_limits<double>::infinity();
    if (x < u_threshold) return 0.0;
    const double ax = x < 0.0 ? -x : x;
    double hi = x;
    double lo = 0.0;
    int k = 0;
    if (ax > 0.5 * ln2_hi) {
        // k = nearest integer to x / log 2 (ties away from zero, as fdlibm).
        k = static_cast<int>(inv_ln2 * x + (x < 0.0 ? -0.5 : 0.5));
        const double dk = static_cast<double>(k);
        hi = x - dk * ln2_hi;  // exact: dk * ln2_hi has at most 32 significant bits
        lo = dk * ln2_lo;
    } else if (ax < 3.725290298461914e-09) {  // 2^-28: exp(x) rounds to 1 + x
        return 1.0 + x;
    }
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))));
    if (k == 0) return 1.0 - ((r * c) / (c - 2.0) - r);
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    // y * 2^k, by the exponent field where the result is normal; y lies
    // in [0.5, 2), so the sum below cannot leave the field's range.
    if (k >= -1021) {
        if (k == 1024) return from_bits(to_bits(y) + (static_cast<std::uint64_t>(1023) << 52)) * 2.0;
        return from_bits(to_bits(y) + (static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) << 52));
    }
    // Subnormal result: scale to a normal number exactly, then round once.
    const double twom1000 = 9.33263618503218878990e-302;  // 2^-1000
    return from_bits(to_bits(y) + (static_cast<std::uint64_t>(static_cast<std::int64_t>(k + 1000)) << 52)) *
           twom1000;
}

// log(exp(a) + exp(b)) without overflow; -Inf when both are -Inf.
inline double log_sum_exp(double a, double b) {
    if (a == -std::numeric_limits<double>::infinity()) return b;
    if (b == -std::numeric_limits<double>::infinity()) return a;
    if (a > b) return a + log_ieee(1.0 + exp_ieee(b - a));
    return b + log_ieee(1.0 + exp_ieee(a - b));
}

}  // namespace quorvel::nuts

#endif
