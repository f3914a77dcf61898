// fuzz_hpd - the interval summary hpd_.
// n = 1 .. 300, alpha anywhere (the ranks it implies may fall outside
// 1..n; the routine must still read no element outside the sample), the
// sample drawn with the IEEE edge values.  Checked: the sample comes back a
// permutation of itself, ascending when it holds no NaN, and when the ranks
// are inside 1..n and every value is finite both intervals are pairs of
// sample values with the HPD interval no wider than the equal-tail one.
#include <algorithm>
#include <cmath>

#include "fuzz_common.h"
#include "quorvel.h"

using namespace quorvel_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int n = in.ConsumeIntegralInRange<int>(1, 300);
    double alpha;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: alpha = pick_double(in); break;
        case 1: alpha = in.ConsumeFloatingPointInRange<double>(-0.5, 1.5); break;
        default: alpha = in.ConsumeProbability<double>(); break;
    }
    const int ties = in.ConsumeIntegralInRange<int>(0, 8);  // few distinct values when small
    const bool edges = in.ConsumeBool();
    Heap<double> sample(n), lower(2), upper(2);
    for (idx i = 0; i < n; ++i)
        sample[i] = ties > 0 ? static_cast<double>(in.ConsumeIntegralInRange<int>(0, ties))
                             : (edges ? pick_double(in) : pick_moderate(in, 100.0));
    std::vector<std::uint64_t> before(static_cast<std::size_t>(n));
    std::memcpy(before.data(), sample.data(), sizeof(double) * static_cast<std::size_t>(n));

    hpd_(&n, &alpha, sample.data(), lower.data(), upper.data());

    std::vector<std::uint64_t> after(static_cast<std::size_t>(n));
    std::memcpy(after.data(), sample.data(), sizeof(double) * static_cast<std::size_t>(n));
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    FUZZ_CHECK(before == after);

    bool has_nan = false, all_finite = true;
    for (idx i = 0; i < n; ++i) {
        has_nan = has_nan || std::isnan(sample[i]);
        all_finite = all_finite && std::isfinite(sample[i]);
    }
    if (!has_nan)
        for (idx i = 1; i < n; ++i) FUZZ_CHECK(!(sample[i] < sample[i - 1]));

    const double h = alpha * 0.5;
    const double lo_d = std::round(h * n), hi_d = std::round((1.0 - h) * n);
    if (all_finite && lo_d >= 1 && lo_d <= hi_d && hi_d <= n) {
        const idx lo = static_cast<idx>(lo_d), hi = static_cast<idx>(hi_d);
        FUZZ_CHECK(same_bits(lower[1], sample[lo - 1]) && same_bits(upper[1], sample[hi - 1]));
        FUZZ_CHECK(upper[0] - lower[0] <= upper[1] - lower[1]);
        FUZZ_CHECK(lower[0] <= upper[0]);
        bool found = false;
        for (idx t = 0; t + (hi - lo) < n; ++t)
            found = found || (same_bits(sample[t], lower[0]) &&
                              same_bits(sample[t + hi - lo], upper[0]));
        FUZZ_CHECK(found);
    }
    FUZZ_CHECK(console_lines() == 0);
    return 0;
}
