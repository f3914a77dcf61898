// blocks.h - the engine's deterministic parallel loop over rows: every sum
// over rows is the same sum, in the same order, for any number of threads.
//
// Rows 0 .. n-1 are cut into blocks of a fixed number of rows, chosen from
// the work of one row and never from the number of threads.  The blocks run
// in waves of slot_count(threads) blocks: within a wave the threads take
// blocks as they come free (OpenMP's dynamic schedule), each block writing
// its partial results into its own slot with its thread's own workspace;
// then the calling thread folds the wave's slots into the totals in block
// order.  A total is thus ((b_0 + b_1) + b_2) + ..., the blocks' partial
// sums in block order, whatever thread computed which block.
//
// Interrupts: between waves, outside any parallel region, the calling
// thread reads the clock and calls the poll hook once 0.05 s have passed
// since the last call, so with waves shorter than 0.05 s the hook runs at
// least every 0.1 s.  No other thread is running then, so the hook may
// leave by a long jump; these frames hold no objects with destructors.
//
// Without OpenMP the same waves run on the calling thread alone.
#ifndef QUORVEL_EXT_ENGINE_BLOCKS_H
#define QUORVEL_EXT_ENGINE_BLOCKS_H

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quorvel::engine {

using index = std::int64_t;

// The poll hook: returns true to stop the evaluation (Status::interrupted),
// false to go on; it may also not return at all (a long jump).  A null fn
// never polls.
struct Poll {
    bool (*fn)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

enum class Status : int { ok = 0, interrupted = 1 };

// How a loop over rows runs: on `count` threads (values below 1 mean 1),
// in blocks of block_rows rows (0: the loop's default, which depends on the
// work per row only).  The results depend on block_rows, never on count.
struct Threads {
    int count = 1;
    index block_rows = 0;
};

// The threads a loop runs on: threads.count, at least 1, at most the
// OpenMP thread limit (OMP_THREAD_LIMIT); 1 in a build without OpenMP.
int thread_count(const Threads& t) noexcept;

// The cores the platform offers, bounded by the OpenMP thread limit; 1
// without OpenMP.
int available_threads() noexcept;

// Blocks of one wave, each with its own slot of partial results: two per
// thread, so that a thread that finishes early takes another.
index slot_count(const Threads& t) noexcept;

// The calling thread's number within the current parallel region (0
// outside one).
int current_thread() noexcept;

// Rows per block: t.block_rows when set; otherwise enough rows of
// row_work operations each for about 2^15 operations (so that a wave of
// blocks stays well below 0.05 s), rounded up to a multiple of `lanes`.
inline index block_rows(const Threads& t, double row_work, index lanes) noexcept {
    if (t.block_rows > 0) return t.block_rows;
    constexpr double kBlockWork = 32768.0;
    const double want = row_work > 0.0 ? kBlockWork / row_work : kBlockWork;
    index rows = want >= 1048576.0 ? 1048576 : static_cast<index>(want);
    rows = std::max(rows, lanes);
    return (rows + lanes - 1) / lanes * lanes;
}

// Runs run(begin, end, slot, thread) for the blocks [begin, end) of rows
// 0 .. nrows-1 (rows_per_block rows each, the last one shorter), on up to
// thread_count(t) threads; `thread` (0 .. thread_count(t)-1) selects the
// workspace and `slot` (0 .. slot_count(t)-1) the partial results of the
// block.  After each wave, fold(slot) on the calling thread for the wave's
// blocks in block order.  run and fold must not throw, and run must not
// call the host.  Status::interrupted when the poll hook asked to stop
// (the blocks folded so far are those of the completed waves).
template <class Run, class Fold>
Status for_each_block(index nrows, index rows_per_block, const Threads& t, Poll poll, Run&& run,
                      Fold&& fold) noexcept {
    if (nrows <= 0) return Status::ok;
    const index nblocks = (nrows + rows_per_block - 1) / rows_per_block;
    const int nthreads = thread_count(t);
    const index nslots = slot_count(t);
    auto last = std::chrono::steady_clock::now();
    for (index b0 = 0; b0 < nblocks; b0 += nslots) {
        const index b1 = std::min(nblocks, b0 + nslots);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads) if (nthreads > 1 && b1 - b0 > 1)
#endif
        for (index b = b0; b < b1; ++b) {
            const index begin = b * rows_per_block;
            run(begin, std::min(nrows, begin + rows_per_block), b - b0, current_thread());
        }
        for (index b = b0; b < b1; ++b) fold(b - b0);
        if (poll.fn != nullptr && b1 < nblocks) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= std::chrono::milliseconds(50)) {
                last = now;
                if (poll.fn(poll.ctx)) return Status::interrupted;
            }
        }
    }
    return Status::ok;
}

}  // namespace quorvel::engine

#endif
