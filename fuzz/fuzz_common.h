// fuzz_common.h - what every harness shares: arrays allocated on the heap at
// exactly the size a routine's contract states (so a one-element overrun
// lands in AddressSanitizer's red zone), values drawn from the fuzzer's
// bytes with the IEEE edge values over-represented, and a check that traps.
#ifndef QUORVEL_FUZZ_COMMON_H
#define QUORVEL_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host/test_host.h"
#include "support/forms.h"

#if __has_include(<fuzzer/FuzzedDataProvider.h>)
#include <fuzzer/FuzzedDataProvider.h>
#endif

// A broken invariant is a finding: report it and die like a crash.
#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, \
                         __LINE__);                                               \
            __builtin_trap();                                                     \
        }                                                                         \
    } while (0)

namespace quorvel_fuzz {

using idx = std::ptrdiff_t;

// Console lines printed through the test host since the last
// quorvel_test::clear_console().  Each must be a whole line of one of the
// library's two reports, passed as the host expects it (nchar -1, no data,
// the label's length); anything else is a finding.
inline long console_lines() {
    for (const quorvel_test::ConsoleLine& l : quorvel_test::console()) {
        FUZZ_CHECK(l.nchar == -1 && l.ndata == 0 && l.data == 0 && l.length == l.text.size());
        bool known = false;
        for (const auto& report : {quorvel_test::kNotPositiveDefinite, quorvel_test::kZeroRow})
            known = known || l.text == report[0] || l.text == report[1];
        FUZZ_CHECK(known);
    }
    return static_cast<long>(quorvel_test::console().size());
}

// Exactly n elements on the heap, n = 0 included (a zero-size block: any
// access to it is an overrun).
template <class T>
class Heap {
  public:
    explicit Heap(idx n) : n_(n > 0 ? n : 0), p_(new T[static_cast<std::size_t>(n_)]) {
        fill_bytes(0);
    }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    idx size() const { return n_; }
    T& operator[](idx i) { return p_[i]; }
    const T& operator[](idx i) const { return p_[i]; }
    void fill_bytes(unsigned char b) {
        if (n_ > 0) std::memset(p_.get(), b, static_cast<std::size_t>(n_) * sizeof(T));
    }
    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> v(static_cast<std::size_t>(n_) * sizeof(T));
        if (n_ > 0) std::memcpy(v.data(), p_.get(), v.size());
        return v;
    }
    void copy_from(const Heap& o) {
        if (n_ > 0) std::memcpy(p_.get(), o.p_.get(), static_cast<std::size_t>(n_) * sizeof(T));
    }

  private:
    idx n_;
    std::unique_ptr<T[]> p_;
};

template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

#ifdef LLVM_FUZZER_FUZZED_DATA_PROVIDER_H_
// A Double: the edge values 0, -0, +-1, NaN, +-Inf, +-huge, the smallest
// subnormal, or a moderate value.
inline double pick_double(FuzzedDataProvider& in, double range = 4.0) {
    switch (in.ConsumeIntegralInRange<int>(0, 19)) {
        case 1: return -0.0;
        case 2: return 1.0;
        case 3: return -1.0;
        case 4: return std::numeric_limits<double>::quiet_NaN();
        case 5: return std::numeric_limits<double>::infinity();
        case 6: return -std::numeric_limits<double>::infinity();
        case 7: return 1e300;
        case 8: return -1e300;
        case 9: return std::numeric_limits<double>::denorm_min();
        case 10: return 0.0;
        default: return in.ConsumeFloatingPointInRange<double>(-range, range);
    }
}

// A Double that is finite and moderate (for well-posed inputs).
inline double pick_moderate(FuzzedDataProvider& in, double range = 2.0) {
    return in.ConsumeFloatingPointInRange<double>(-range, range);
}

// The leading counts of every model input, read in this order: the form
// (A, B, C), m in min_m .. max_m, n in 0 .. max_n, p in the form's least
// ncov .. max_p.
struct Counts {
    const quorvel_test::FormInfo& form;
    int m, n, p;
};
inline Counts consume_counts(FuzzedDataProvider& in, int min_m, int max_m, int max_n, int max_p) {
    const quorvel_test::FormInfo& form = quorvel_test::kForms[in.ConsumeIntegralInRange<int>(0, 2)];
    const int m = in.ConsumeIntegralInRange<int>(min_m, max_m);
    const int n = in.ConsumeIntegralInRange<int>(0, max_n);
    const int p = in.ConsumeIntegralInRange<int>(form.min_ncov, max_p);
    return {form, m, n, p};
}

template <class T>
void fill_doubles(FuzzedDataProvider& in, Heap<T>& a, bool edges) {
    for (idx i = 0; i < a.size(); ++i) a[i] = edges ? pick_double(in) : pick_moderate(in);
}
// a[n x n] <- B'B + I, positive definite, with B drawn moderate.
inline void fill_positive_definite(FuzzedDataProvider& in, idx n, Heap<double>& a) {
    Heap<double> b(n * n);
    fill_doubles(in, b, false);
    for (idx i = 0; i < n; ++i)
        for (idx j = 0; j < n; ++j) {
            double s = i == j ? 1.0 : 0.0;
            for (idx q = 0; q < n; ++q) s += b[i * n + q] * b[j * n + q];
            a[j * n + i] = s;
        }
}

#endif

// Garbage for scratch arrays: the content on entry must never matter.
inline void fill_garbage(Heap<double>& a) {
    static const double g[] = {std::numeric_limits<double>::quiet_NaN(), -1e308, 3.5,
                               -std::numeric_limits<double>::infinity(), 1e-310, -0.0};
    for (idx i = 0; i < a.size(); ++i) a[i] = g[i % 6];
}
inline void fill_garbage(Heap<int>& a) {
    static const int g[] = {std::numeric_limits<int>::min(), -1, 1 << 30, 7,
                            std::numeric_limits<int>::max(), 0};
    for (idx i = 0; i < a.size(); ++i) a[i] = g[i % 6];
}

// The scratch arrays of pass 0 (zeros) and pass 1 (garbage) of a harness
// that runs a routine twice: a result that differs between the passes read
// its scratch.
template <class... Arrays>
void fill_scratch(int pass, Arrays&... a) {
    if (pass == 0) (a.fill_bytes(0), ...);
    else (fill_garbage(a), ...);
}

}  // namespace quorvel_fuzz

#endif
