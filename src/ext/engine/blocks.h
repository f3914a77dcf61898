// blocks.h - the engine's deterministic parallel loop over rows: every sum
// over rows is the same sum, in the same order, for any number of threads.
//
// Rows 0 .. n-1 are cut into blocks of a fixed number of rows, chosen from
// the work of one row and never from the number of threads.  The blocks run
// in waves of a few blocks per thread: within a wave the threads take
// blocks as they come free (a dynamic schedule), each block writing its
// partial results (a vector of doubles) into its own slot with its
// thread's own workspace; then the slots are added into the totals in
// block order, element by element (the elements shared out among the
// threads, each element's sum in block order).  On the kept threads that
// fold runs during the next wave, whose blocks write the other half of the
// slots: the threads that finish their blocks first take it.  A total is thus
// ((b_0 + b_1) + b_2) + ..., the blocks' partial sums in block order,
// whatever thread computed which block and whatever the size of a wave.
//
// Two teams run a wave, with the same blocks, slots and fold, so the same
// bits.  The default: the engine's own kept threads (blocks.cpp), started
// on first use and waiting between waves (a short spin, then asleep); a
// block or a chunk of the fold is taken by whichever thread comes first,
// and a wave waits for the blocks begun, never for every thread to reach a
// barrier.  So when other processes keep some cores busy, a thread that
// the system pauses holds up a wave by the block it runs at most (with a
// barrier-based team, every waiting thread also spun on its core).  In a
// process forked after this code was loaded (whose kept threads exist in
// the parent only): std::thread's started for the wave and joined at its
// end (no thread outlives a wave).
//
// Interrupts: between waves, with no block or fold running, the calling
// thread reads the clock and calls the poll hook once 0.05 s have passed
// since the last call, so with waves shorter than 0.05 s the hook runs at
// least every 0.1 s.  The hook may leave by a long jump: for_each_block's
// frame holds no objects with destructors (the std::thread team's live in
// a frame that never polls).
//
// Without OpenMP (which gives the count of cores and its thread limit) the
// same waves run on the calling thread alone.
#ifndef QUORVEL_EXT_ENGINE_BLOCKS_H
#define QUORVEL_EXT_ENGINE_BLOCKS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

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

// The team that runs a wave of blocks (the results are the same bits with
// either): automatic is the kept threads, or std::thread's in a forked
// process; the other two choose one whatever the process (for tests and
// benchmarks; in a forked child the kept threads are those of the parent,
// which the child does not have).
enum class Team : int { automatic = 0, pool = 1, std_thread = 2 };

// How a loop over rows runs: on `count` threads (values below 1 mean 1),
// in blocks of block_rows rows (0: the loop's default, which depends on the
// work per row only), by `team`.  The results depend on block_rows, never
// on count or team.
struct Threads {
    int count = 1;
    index block_rows = 0;
    Team team = Team::automatic;
};

// Stops and joins the engine's kept threads (the next loop on them starts
// them again): for the host to call before it unloads this code.  The
// static destructor that otherwise joins them runs, on Windows, under the
// loader lock, which every exiting thread needs: a deadlock.
void stop_kept_threads() noexcept;

// The cores the platform offers, bounded by the OpenMP thread limit; 1
// without OpenMP.
int available_threads() noexcept;

// Whether this process was forked after this code was loaded (a
// pthread_atfork child handler records it; false where there is no fork).
bool forked_process() noexcept;

// The shape of one loop, fixed before it runs (the caller sizes its
// workspace from it): rows per block, threads, blocks per wave (each with a
// slot of partial results), the doubles of one slot, and the team (never
// automatic: plan_blocks resolves it).
struct BlockPlan {
    index rows_per_block;
    int nthreads;
    index nslots;
    index partial_size;
    Team team = Team::pool;
};

// The plan of a loop over rows of row_work operations each, partial results
// of partial_size doubles per block, on threads t.  Rows per block:
// t.block_rows when set, otherwise enough rows for about 2^20 operations
// (a fraction of a millisecond: few enough blocks that the slots and the
// fold stay small), at least `lanes` and a multiple of it.  Blocks per
// wave: one on one thread;
// otherwise enough for about 2^25 operations per thread (some 10 to 30 ms
// here: few enough barriers that a thread the system pauses holds up the
// others rarely, short enough that the poll hook runs at least every
// 0.1 s) but 1 to 64 per thread, and no more than 8 MiB of slots (at
// least one per thread); slots for two such waves.  The team: t.team,
// automatic resolved (the kept threads, std::thread's in a forked process).
// Only rows_per_block changes the results.
BlockPlan plan_blocks(double row_work, index lanes, index partial_size, const Threads& t) noexcept;

// The plan of a loop over nrows rows whose blocks write outputs of their
// own (partial results of size 0, no fold), where the size of a block
// changes no result: `plan` (from plan_blocks, with these lanes) but, on
// several threads with few rows for them, its blocks cut finer, into about
// four a thread (whole lanes), so that every thread has some.
BlockPlan disjoint_blocks(BlockPlan plan, index nrows, index lanes) noexcept;

namespace detail {

// Releases the threads of a wave once all of them have finished their
// blocks; the count to wait for is set after the threads have started,
// when it is known how many could be.
class Arrivals {
  public:
    void expect(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        expected_ = n;
        if (arrived_ >= expected_) all_.notify_all();
    }
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ >= expected_) {
            all_.notify_all();
        } else {
            all_.wait(lock, [this] { return arrived_ >= expected_; });
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_;
    int arrived_ = 0;
    int expected_ = std::numeric_limits<int>::max();
};

// The same wave on the calling thread (number 0) and team - 1 threads
// started here and joined before it returns.  A thread that cannot be
// started leaves its blocks to the others: the same blocks, the same bits.
template <class Block, class Fold>
void wave_on_std_threads(int team, index b0, index b1, index nchunks, Block& block,
                         Fold& fold) noexcept {
    std::atomic<index> next_block{b0}, next_chunk{0};
    Arrivals blocks_done;
    auto work = [&](int thread) {
        for (index b = next_block++; b < b1; b = next_block++) block(b, thread);
        blocks_done.arrive_and_wait();
        for (index c = next_chunk++; c < nchunks; c = next_chunk++) fold(c);
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<std::size_t>(team - 1));
        for (int t = 1; t < team; ++t) helpers.emplace_back(work, t);
    } catch (...) {
    }
    blocks_done.expect(static_cast<int>(helpers.size()) + 1);
    work(0);
    for (std::thread& h : helpers) h.join();
}

// A wave's share for the engine's own threads: tasks 0 .. ntasks-1, task i
// run as run(ctx, i, thread) by the calling thread (thread 0) or one of
// `helpers` kept threads (1 .. helpers), each task once, in any order.
struct Job {
    void (*run)(void* ctx, index task, int thread);
    void* ctx;
    index ntasks;
    int helpers;
};

// Runs job; returns once every task has finished.  The kept threads are
// started on first use and wait between jobs (a short spin, then asleep);
// a task is taken by whichever thread comes first, so a job waits for the
// tasks begun only, never for a thread to arrive.  A second caller while
// a job runs, a task that calls it, or a kept thread that cannot be
// started leaves the work to the threads there are (at worst the caller
// alone): the same tasks, so the same results.
void run_on_pool(const Job& job) noexcept;

template <class F>
void call_task(void* f, index task, int thread) {
    (*static_cast<F*>(f))(task, thread);
}

// One job on the kept threads: the blocks b0 .. b1-1, then the nchunks
// chunks of a fold (of an earlier wave, whose slots the blocks do not
// write), so that the threads that finish their blocks first take the
// fold.
template <class Block, class Fold>
void wave_on_pool(int team, index b0, index b1, index nchunks, Block& block,
                  Fold& fold) noexcept {
    const index nb = b1 - b0;
    auto tasks = [&](index i, int thread) {
        if (i < nb) block(b0 + i, thread);
        else fold(i - nb);
    };
    run_on_pool(Job{&call_task<decltype(tasks)>, &tasks, nb + nchunks, team - 1});
}

}  // namespace detail

// Runs run(begin, end, partial, thread) for the blocks [begin, end) of rows
// 0 .. nrows-1 (plan.rows_per_block rows each, the last one shorter), on
// plan.nthreads threads of plan.team; `thread` (0 .. nthreads-1) selects
// the workspace, and partial (size doubles, zeroed before the call)
// receives the block's partial results, which are then added into
// total[0 .. size-1] in block order.  slots: plan.nslots *
// plan.partial_size doubles, slot i at i * plan.partial_size; size <=
// plan.partial_size (0 for a loop whose blocks write disjoint outputs of
// their own).  run must not throw nor call the host.
// Status::interrupted when the poll hook asked to stop (total then holds
// the blocks of the completed waves).
template <class Run>
Status for_each_block(const BlockPlan& plan, index nrows, index size, double* total,
                      double* slots, Poll poll, Run&& run) noexcept {
    if (nrows <= 0) return Status::ok;
    const index rpb = plan.rows_per_block;
    const index nblocks = (nrows + rpb - 1) / rpb;
    constexpr index kChunk = 512;  // elements of the totals per task of the fold
    const index nchunks = (size + kChunk - 1) / kChunk;
    // On the kept threads, with more blocks than slots, a wave's fold runs
    // in the next wave's job, the two waves in the two halves of the slots.
    const bool overlap = plan.team != Team::std_thread && plan.nthreads > 1 && size > 0 &&
                         plan.nslots >= 2 && nblocks > plan.nslots;
    const index per_wave = overlap ? plan.nslots / 2 : plan.nslots;
    struct Wave {
        index b0 = 0, b1 = 0;  // its blocks
        double* slots = nullptr;
    };
    Wave now, done;  // the wave that runs, and the wave to fold (none: b0 == b1)
    auto block = [&](index b, int thread) {
        double* partial = now.slots + (b - now.b0) * plan.partial_size;
        std::fill(partial, partial + size, 0.0);
        const index begin = b * rpb;
        run(begin, std::min(nrows, begin + rpb), partial, thread);
    };
    auto fold = [&](index c) {
        const index e0 = c * kChunk, e1 = std::min(size, e0 + kChunk);
        for (index b = done.b0; b < done.b1; ++b) {
            const double* partial = done.slots + (b - done.b0) * plan.partial_size;
            for (index e = e0; e < e1; ++e) total[e] += partial[e];
        }
    };
    // the threads of a job of `tasks` on the kept threads: no more than it
    // has tasks (an idle thread would only wait, taking a core from the
    // others), and the caller alone for the std::thread team (whose process
    // may have no kept threads)
    auto team_for = [&](index tasks) {
        return plan.team == Team::std_thread ? 1
                                             : static_cast<int>(std::min<index>(plan.nthreads, tasks));
    };
    // the fold of `done` alone
    auto fold_done = [&] {
        if (done.b1 > done.b0) detail::wave_on_pool(team_for(nchunks), 0, 0, nchunks, block, fold);
        done = Wave{};
    };
    auto last = std::chrono::steady_clock::now();
    for (index b0 = 0, half = 0; b0 < nblocks; b0 = now.b1, half ^= 1) {
        now = Wave{b0, std::min(nblocks, b0 + per_wave),
                   slots + (overlap ? half * per_wave * plan.partial_size : 0)};
        const index nb = now.b1 - now.b0;
        if (plan.team == Team::std_thread && plan.nthreads > 1 && nb > 1) {
            done = now;
            detail::wave_on_std_threads(static_cast<int>(std::min<index>(plan.nthreads, nb)),
                                        now.b0, now.b1, nchunks, block, fold);
            done = Wave{};
        } else {
            const index tasks = nb + (done.b1 > done.b0 ? nchunks : 0);
            detail::wave_on_pool(team_for(tasks), now.b0, now.b1, tasks - nb, block, fold);
            done = now;
            if (!overlap) fold_done();
        }
        if (poll.fn != nullptr && now.b1 < nblocks) {
            const auto t = std::chrono::steady_clock::now();
            if (t - last >= std::chrono::milliseconds(50)) {
                last = t;
                if (poll.fn(poll.ctx)) {
                    fold_done();
                    return Status::interrupted;
                }
            }
        }
    }
    fold_done();
    return Status::ok;
}

}  // namespace quorvel::engine

#endif
