// blocks.cpp - the thread counts and the team of the engine's block loop
// (blocks.h), compiled once, so that every caller sees the same OpenMP
// configuration and the same record of a fork.
#include "ext/engine/blocks.h"

#include <algorithm>
#include <atomic>

#ifdef _OPENMP
#include <omp.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define QUORVEL_HAVE_ATFORK 1
#endif

namespace quorvel::engine {

namespace {

std::atomic<bool> forked{false};

#ifdef QUORVEL_HAVE_ATFORK
// Runs in the child of every fork() after this object was loaded.  The C
// library drops the handler when the object is unloaded.
void note_fork() { forked.store(true, std::memory_order_relaxed); }
[[maybe_unused]] const bool fork_watched = pthread_atfork(nullptr, nullptr, note_fork) == 0;
#endif

}  // namespace

bool forked_process() noexcept { return forked.load(std::memory_order_relaxed); }

namespace {

// threads.count, at least 1, at most the OpenMP thread limit; 1 without
// OpenMP.
int team_size(const Threads& t) noexcept {
    const int c = t.count > 1 ? t.count : 1;
#ifdef _OPENMP
    const int limit = omp_get_thread_limit();
    return limit > 0 && c > limit ? limit : c;
#else
    (void)c;
    return 1;
#endif
}

}  // namespace

int available_threads() noexcept {
#ifdef _OPENMP
    const int procs = omp_get_num_procs(), limit = omp_get_thread_limit();
    const int c = procs > 1 ? procs : 1;
    return limit > 0 && c > limit ? limit : c;
#else
    return 1;
#endif
}

BlockPlan plan_blocks(double row_work, index lanes, index partial_size,
                      const Threads& t) noexcept {
    constexpr double kBlockWork = 1048576.0, kWaveWork = 33554432.0;
    constexpr index kSlotDoubles = index{1} << 20;
    BlockPlan plan{t.block_rows, team_size(t), 1, partial_size, t.team};
    if (plan.team == Team::automatic)
        plan.team = forked_process() ? Team::std_thread : Team::openmp;
    if (plan.rows_per_block <= 0) {
        const double want = row_work > 0.0 ? kBlockWork / row_work : kBlockWork;
        index rows = want >= 1048576.0 ? 1048576 : static_cast<index>(want);
        rows = std::max(rows, lanes);
        plan.rows_per_block = (rows + lanes - 1) / lanes * lanes;
    }
    if (plan.nthreads > 1) {
        const double block_work = row_work * static_cast<double>(plan.rows_per_block);
        const double per = block_work > 0.0 ? kWaveWork / block_work : 64.0;
        const index per_thread = per >= 64.0 ? 64 : per < 1.0 ? 1 : static_cast<index>(per);
        plan.nslots = per_thread * plan.nthreads;
        if (partial_size > 0)
            plan.nslots = std::min(plan.nslots,
                                   std::max<index>(plan.nthreads, kSlotDoubles / partial_size));
    }
    return plan;
}

int current_thread() noexcept {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

}  // namespace quorvel::engine
