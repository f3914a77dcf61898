// blocks.cpp - the thread counts and the team of the engine's block loop
// (blocks.h), compiled once, so that every caller sees the same OpenMP
// configuration and the same record of a fork.
#include "ext/engine/blocks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
        plan.team = forked_process() ? Team::std_thread : Team::pool;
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
        plan.nslots *= 2;  // two waves: one runs while the other's fold does
    }
    return plan;
}

BlockPlan disjoint_blocks(BlockPlan plan, index nrows, index lanes) noexcept {
    if (plan.nthreads <= 1) return plan;
    lanes = std::max<index>(lanes, 1);
    const index cuts = 4 * index{plan.nthreads};
    const index want = (nrows + cuts - 1) / cuts;
    const index rows = std::max(lanes, (want + lanes - 1) / lanes * lanes);
    plan.rows_per_block = std::min(plan.rows_per_block, rows);
    return plan;
}

namespace detail {

namespace {

// How long a kept thread, or the caller, spins before it sleeps: the gap
// between the jobs of one evaluation is far shorter, that between
// evaluations far longer.
constexpr std::chrono::microseconds kSpin{100};

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until done() or kSpin has passed; returns done().
template <class Done>
bool spin_until(Done done) noexcept {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return done();
}

// The engine's kept threads.  A job is posted with a new generation; the
// next task to take is claim_'s low 32 bits, its high 32 bits the job's
// generation, so a thread still at an earlier job takes nothing of a
// later one.
class Pool {
  public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { stop(); }

    // Stops and joins the threads, once no job runs, but in a forked
    // child, where they do not exist (their objects are left as they
    // are); the next job starts them again.
    void stop() noexcept {
        std::lock_guard<std::mutex> caller(caller_);
        if (threads_ == nullptr || forked_process()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : *threads_) t.join();
        delete threads_;
        threads_ = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }

    // False when the pool is another caller's (or the caller one of its
    // threads): the caller then runs the job alone.
    bool run(const Job& job) noexcept {
        if (in_pool || !caller_.try_lock()) return false;
        std::lock_guard<std::mutex> caller(caller_, std::adopt_lock);
        grow(job.helpers);
        std::uint32_t gen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job;
            finished_.store(0, std::memory_order_relaxed);
            gen = generation_.load(std::memory_order_relaxed) + 1;
            claim_.store(std::uint64_t{gen} << 32, std::memory_order_relaxed);
            generation_.store(gen, std::memory_order_release);
        }
        wake_.notify_all();
        in_pool = true;
        work(job, gen, 0);
        in_pool = false;
        const auto all_done = [&] {
            return finished_.load(std::memory_order_acquire) >= job.ntasks;
        };
        if (!spin_until(all_done)) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, all_done);
        }
        return true;
    }

  private:
    static thread_local bool in_pool;

    // Threads up to `helpers`, as many as can be started.
    void grow(int helpers) noexcept {
        try {
            if (threads_ == nullptr) threads_ = new std::vector<std::thread>;
            const std::uint32_t gen = generation_.load(std::memory_order_relaxed);
            while (static_cast<int>(threads_->size()) < helpers) {
                const int number = static_cast<int>(threads_->size()) + 1;
                threads_->emplace_back([this, number, gen] { helper(number, gen); });
            }
        } catch (...) {
        }
    }

    void helper(int number, std::uint32_t seen) noexcept {
        in_pool = true;
        for (;;) {
            const auto posted = [&] {
                return generation_.load(std::memory_order_acquire) != seen;
            };
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!stop_ && !posted()) {
                    lock.unlock();
                    if (!spin_until([&] { return posted(); })) {
                        lock.lock();
                        wake_.wait(lock, [&] { return stop_ || posted(); });
                    } else {
                        lock.lock();
                    }
                }
                if (stop_) return;
                seen = generation_.load(std::memory_order_acquire);
                job = job_;
            }
            if (number <= job.helpers) work(job, seen, number);
        }
    }

    void work(const Job& job, std::uint32_t gen, int thread) noexcept {
        for (;;) {
            std::uint64_t v = claim_.load(std::memory_order_acquire);
            for (;;) {
                if ((v >> 32) != gen || static_cast<index>(v & 0xffffffffu) >= job.ntasks) return;
                if (claim_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
                    break;
            }
            job.run(job.ctx, static_cast<index>(v & 0xffffffffu), thread);
            if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == job.ntasks) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_all();
            }
        }
    }

    std::mutex caller_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread>* threads_ = nullptr;
    Job job_{};
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<index> finished_{0};
    bool stop_ = false;
};

thread_local bool Pool::in_pool = false;

Pool pool;

}  // namespace

void run_on_pool(const Job& job) noexcept {
    if (job.ntasks <= 0) return;
    if (job.helpers > 0 && pool.run(job)) return;
    for (index i = 0; i < job.ntasks; ++i) job.run(job.ctx, i, 0);
}

}  // namespace detail

void stop_kept_threads() noexcept { detail::pool.stop(); }


}  // namespace quorvel::engine
