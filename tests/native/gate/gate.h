// gate.h - the memory gate's tools.
//
// Exact<T>   an array of exactly the size a routine's contract states, on
//            the heap, so that under AddressSanitizer a one-element overrun
//            on either side lands in a red zone (size 0 included: any access
//            to a zero-size block is an overrun).
// Fill       what an array holds on entry: zeros, or garbage (NaN, huge,
//            subnormal, -0; for Integers INT_MIN, INT_MAX, 2^30, -1) that
//            must never change a result.
// Outcome    the bytes of everything a call returns, the seed block and the
//            console lines, compared bit for bit between two runs.
// Inputs     byte snapshots of the arrays a routine may only read.
// residual helpers for the LAPACK-style ratios.
#ifndef QUORVEL_TEST_GATE_H
#define QUORVEL_TEST_GATE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/test_host.h"
#include "quorvel.h"

namespace quorvel_gate {

using idx = std::ptrdiff_t;

enum class Fill { zero, garbage };

inline const char* name(Fill f) { return f == Fill::zero ? "zeroed" : "garbage-filled"; }

template <class T>
class Exact {
  public:
    explicit Exact(idx n, Fill f = Fill::zero)
        : n_(n > 0 ? n : 0), p_(new T[static_cast<std::size_t>(n_)]) {
        fill(f);
    }
    Exact(const std::vector<T>& v) : Exact(static_cast<idx>(v.size())) {
        if (n_ > 0) std::memcpy(p_.get(), v.data(), bytes_size());
    }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    idx size() const { return n_; }
    T& operator[](idx i) { return p_[i]; }
    const T& operator[](idx i) const { return p_[i]; }
    std::size_t bytes_size() const { return static_cast<std::size_t>(n_) * sizeof(T); }
    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> v(bytes_size());
        if (n_ > 0) std::memcpy(v.data(), p_.get(), v.size());
        return v;
    }
    std::vector<T> values() const { return std::vector<T>(p_.get(), p_.get() + n_); }
    void fill(Fill f);

  private:
    idx n_;
    std::unique_ptr<T[]> p_;
};

template <>
inline void Exact<double>::fill(Fill f) {
    static const double g[] = {std::numeric_limits<double>::quiet_NaN(), -1e308,
                               std::numeric_limits<double>::infinity(), 3.25, 1e-310, -0.0,
                               -std::numeric_limits<double>::infinity()};
    for (idx i = 0; i < n_; ++i) p_[i] = f == Fill::zero ? 0.0 : g[i % 7];
}

template <>
inline void Exact<int>::fill(Fill f) {
    static const int g[] = {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                            1 << 30, -1, 7, -123456789};
    for (idx i = 0; i < n_; ++i) p_[i] = f == Fill::zero ? 0 : g[i % 6];
}

template <>
inline void Exact<float>::fill(Fill f) {
    static const float g[] = {std::numeric_limits<float>::quiet_NaN(), -3e38f, 2.5f, -0.0f};
    for (idx i = 0; i < n_; ++i) p_[i] = f == Fill::zero ? 0.0f : g[i % 4];
}

// What a call hands back, as bytes, in a fixed order of named parts.
class Outcome {
  public:
    template <class T>
    void add(const char* what, const Exact<T>& a) {
        parts_.emplace_back(what, a.bytes());
    }
    template <class T>
    void add_value(const char* what, const T& v) {
        std::vector<unsigned char> b(sizeof(T));
        std::memcpy(b.data(), &v, sizeof(T));
        parts_.emplace_back(what, std::move(b));
    }
    void add_seed_block() { add_value("seed block", rrunif_); }
    void add_console() {
        std::vector<unsigned char> b;
        for (const auto& l : quorvel_test::console()) {
            b.insert(b.end(), l.text.begin(), l.text.end());
            b.push_back('\n');
        }
        parts_.emplace_back("console", std::move(b));
    }
    const std::vector<std::pair<std::string, std::vector<unsigned char>>>& parts() const {
        return parts_;
    }

  private:
    std::vector<std::pair<std::string, std::vector<unsigned char>>> parts_;
};

// Two outcomes of the same call: bit-identical, part by part.
inline void expect_same(const Outcome& a, const Outcome& b) {
    ASSERT_EQ(a.parts().size(), b.parts().size());
    for (std::size_t i = 0; i < a.parts().size(); ++i) {
        EXPECT_EQ(a.parts()[i].first, b.parts()[i].first);
        EXPECT_TRUE(a.parts()[i].second == b.parts()[i].second)
            << a.parts()[i].first << " differs between zeroed and garbage-filled scratch";
    }
}

// Byte snapshots of read-only arguments, checked after the call.
class Inputs {
  public:
    template <class T>
    void keep(const char* what, const Exact<T>& a) {
        items_.push_back({what, a.data(), a.bytes()});
    }
    void expect_unchanged() const {
        for (const auto& it : items_) {
            const bool same =
                it.before.empty() || std::memcmp(it.where, it.before.data(), it.before.size()) == 0;
            EXPECT_TRUE(same) << "input " << it.what << " was written";
        }
    }

  private:
    struct Item {
        const char* what;
        const void* where;
        std::vector<unsigned char> before;
    };
    std::vector<Item> items_;
};

// Runs `call` with zeroed and with garbage-filled scratch; the outcomes must
// agree bit for bit.  `call(Fill)` returns the Outcome of one run.
template <class Call>
void expect_scratch_blind(Call&& call) {
    quorvel_test::clear_console();
    const Outcome zeroed = call(Fill::zero);
    quorvel_test::clear_console();
    const Outcome garbage = call(Fill::garbage);
    expect_same(zeroed, garbage);
    quorvel_test::clear_console();
}

// The IEEE edge values of the gate.
inline const std::vector<double>& edge_values() {
    static const std::vector<double> v = {0.0,
                                          -0.0,
                                          1.0,
                                          -1.0,
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          1e300,
                                          -1e300,
                                          std::numeric_limits<double>::denorm_min()};
    return v;
}

// n values, normal(0, sd), with every `edge_every`-th one (if > 0) an edge value.
inline std::vector<double> random_values(std::mt19937_64& gen, idx n, double sd = 1.0,
                                         int edge_every = 0) {
    std::normal_distribution<double> normal(0.0, sd);
    std::uniform_int_distribution<std::size_t> pick(0, edge_values().size() - 1);
    std::vector<double> v(static_cast<std::size_t>(n));
    for (idx i = 0; i < n; ++i)
        v[i] = (edge_every > 0 && i % edge_every == edge_every - 1) ? edge_values()[pick(gen)]
                                                                    : normal(gen);
    return v;
}

// A symmetric positive definite matrix of order n: B'B/n + I (column-major).
inline std::vector<double> spd_matrix(std::mt19937_64& gen, idx n) {
    const std::vector<double> b = random_values(gen, n * n);
    std::vector<double> a(static_cast<std::size_t>(n * n));
    for (idx i = 0; i < n; ++i)
        for (idx j = 0; j < n; ++j) {
            double s = 0.0;
            for (idx q = 0; q < n; ++q) s += b[q + i * n] * b[q + j * n];
            a[i + j * n] = s / static_cast<double>(n) + (i == j ? 1.0 : 0.0);
        }
    return a;
}

// A general matrix of order n, well conditioned: normal entries plus 2 sqrt(n) I.
inline std::vector<double> general_matrix(std::mt19937_64& gen, idx n) {
    std::vector<double> a = random_values(gen, n * n);
    for (idx i = 0; i < n; ++i) a[i + i * n] += 2.0 * std::sqrt(static_cast<double>(n));
    return a;
}

// The 1-norm (largest column sum) of an n x n column-major matrix.
inline double norm1(const std::vector<double>& a, idx n) {
    double best = 0.0;
    for (idx j = 0; j < n; ++j) {
        double s = 0.0;
        for (idx i = 0; i < n; ++i) s += std::fabs(a[i + j * n]);
        best = std::max(best, s);
    }
    return best;
}

inline double norm1_vec(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += std::fabs(x);
    return s;
}

// True when v is a Real widened to Double.  The round trip goes through a
// volatile Real so that no build (x87 excess precision included) can skip
// the rounding.
inline bool is_single(double v) {
    if (std::isnan(v)) return true;
    volatile float f = static_cast<float>(v);
    const float g = f;
    return static_cast<double>(g) == v;
}

constexpr double kEps = std::numeric_limits<double>::epsilon();

// The bound every residual ratio must stay below (as in LAPACK's tests).
constexpr double kResidualBound = 30.0;

}  // namespace quorvel_gate

#endif
