// sandwich.cpp - the dense products of the Godambe covariance H^-1 J H^-1
// (see pseudo.h): J from the per-observation pseudo-scores, then the
// product with the inverse information on both sides.
//
// Each entry of a result is one sum, in a fixed order (rows, or the inner
// index, ascending), computed by one thread: the threads share out blocks
// of result columns, so the results are the same bits on any number of
// threads.  The inner loops run over a column (contiguous), independent
// multiply-adds the compiler may vectorise without reordering any sum.
// The tasks run on the engine's block loop, one task a block and one
// block per thread a wave, which polls between its waves.
#include <algorithm>

#include "ext/pseudo/pseudo.h"

namespace quorvel::pseudo {

namespace {

// Result columns per task: each task streams the rows once.
constexpr index kColumns = 16;

// task(i) for i < ntasks on t's threads: each task a block of its own,
// writing outputs no other task writes.
template <class Task>
Status in_waves(index ntasks, const Threads& t, Poll poll, Task task) noexcept {
    Threads one_each = t;
    one_each.block_rows = 1;
    engine::BlockPlan plan = engine::plan_blocks(0.0, 1, 0, one_each);
    plan.nslots = plan.nthreads;
    return engine::for_each_block(plan, ntasks, 0, nullptr, nullptr, poll,
                                  [&](index begin, index end, double*, int) {
                                      for (index i = begin; i < end; ++i) task(i);
                                  });
}

}  // namespace

Status score_outer_sum(index n, index k, const double* scores, const double* w, double* st,
                       double* meat, Poll poll, const Threads& t) noexcept {
    index rows = 0;
    for (index i = 0; i < n; ++i) {
        if (!(w[i] > 0.0)) continue;
        for (index a = 0; a < k; ++a) st[rows * k + a] = scores[a * n + i];
        st[n * k + rows] = 1.0 / w[i];
        ++rows;
    }
    const double* inv = st + n * k;
    const index tasks = (k + kColumns - 1) / kColumns;
    return in_waves(tasks, t, poll, [&](index task) {
        const index b0 = task * kColumns, b1 = std::min(k, b0 + kColumns);
        for (index b = b0; b < b1; ++b) std::fill(meat + b * k, meat + (b + 1) * k, 0.0);
        for (index r = 0; r < rows; ++r) {
            const double* s = st + r * k;
            for (index b = b0; b < b1; ++b) {
                const double c = s[b] * inv[r];
                double* col = meat + b * k;
                for (index a = 0; a < k; ++a) col[a] += c * s[a];
            }
        }
    });
}

Status sandwich_product(index k, const double* a, const double* b, double* work, double* out,
                        Poll poll, const Threads& t) noexcept {
    const index tasks = (k + kColumns - 1) / kColumns;
    // work <- b a, then out <- a work: z(:, c) = sum over l ascending of
    // x(:, l) y(l, c).
    for (int pass = 0; pass < 2; ++pass) {
        const double* x = pass == 0 ? b : a;
        const double* y = pass == 0 ? a : work;
        double* z = pass == 0 ? work : out;
        const Status st = in_waves(tasks, t, poll, [&](index task) {
            const index c0 = task * kColumns, c1 = std::min(k, c0 + kColumns);
            for (index c = c0; c < c1; ++c) std::fill(z + c * k, z + (c + 1) * k, 0.0);
            for (index l = 0; l < k; ++l) {
                const double* xl = x + l * k;
                for (index c = c0; c < c1; ++c) {
                    const double f = y[c * k + l];
                    double* col = z + c * k;
                    for (index r = 0; r < k; ++r) col[r] += xl[r] * f;
                }
            }
        });
        if (st != Status::ok) return st;
    }
    return Status::ok;
}

}  // namespace quorvel::pseudo
