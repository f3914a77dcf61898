// The block loop (ext/engine/blocks.h) on both of its teams: every block
// run once, on a thread whose workspace no other block uses at the same
// time, and the totals the sums in block order, computed here by a plain
// loop; the engine's value, score, information and per-observation scores
// the same bits on one thread and on 2, 3 and 8 threads of either team;
// callers that share the kept threads or nest loops get the same totals;
// and a process forked after the kept threads started runs its waves on
// std::thread without hanging, with the parent's bits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ext/engine/engine.h"

#if defined(__unix__) || defined(__APPLE__)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#define QUORVEL_TEST_FORK 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUORVEL_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_TEST_TSAN 1
#endif
#endif

namespace {

namespace eng = quorvel::engine;
using eng::index;
using eng::Team;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

const char* name_of(Team t) {
    return t == Team::pool ? "pool" : t == Team::std_thread ? "std::thread" : "automatic";
}

// Block b's partial result e: magnitudes 2^-30 .. 2^29 apart, so that a sum
// in another order rounds differently.
double part(index b, index e) {
    return std::ldexp(1.0 + 0.1 * static_cast<double>((b * 7 + e) % 10),
                      static_cast<int>((b * 37 + e * 11) % 60) - 30);
}

struct LoopResult {
    std::vector<double> total;
    std::vector<int> runs;  // per block
    bool exclusive = true;  // no two blocks at once on one thread's workspace
    bool in_range = true;   // thread numbers below plan.nthreads
};

LoopResult run_loop(const eng::BlockPlan& plan, index nrows, index size) {
    const index nblocks = (nrows + plan.rows_per_block - 1) / plan.rows_per_block;
    LoopResult r{std::vector<double>(static_cast<std::size_t>(size), 0.5),
                 std::vector<int>(static_cast<std::size_t>(nblocks), 0)};
    std::vector<double> slots(static_cast<std::size_t>(plan.nslots * plan.partial_size));
    std::vector<std::atomic<int>> busy(static_cast<std::size_t>(plan.nthreads));
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(nblocks));
    std::atomic<bool> exclusive{true}, in_range{true};
    const eng::Status st = eng::for_each_block(
        plan, nrows, size, r.total.data(), slots.data(), {},
        [&](index begin, index end, double* partial, int thread) {
            if (thread < 0 || thread >= plan.nthreads) {
                in_range = false;
                return;
            }
            if (busy[thread].exchange(1) != 0) exclusive = false;
            const index b = begin / plan.rows_per_block;
            ++runs[b];
            if (end - begin != std::min(plan.rows_per_block, nrows - begin)) in_range = false;
            for (index e = 0; e < size; ++e) partial[e] += part(b, e);
            busy[thread].store(0);
        });
    EXPECT_EQ(st, eng::Status::ok);
    for (index b = 0; b < nblocks; ++b) r.runs[b] = runs[b].load();
    r.exclusive = exclusive;
    r.in_range = in_range;
    return r;
}

TEST(Blocks, EachTeamFoldsEveryBlockOnceInBlockOrder) {
    // Odd row counts leave a short last block; few slots give several
    // waves, the last one short; 1100 elements span three fold chunks.
    struct Case {
        index nrows, rows_per_block, slots_per_thread, size;
    };
    constexpr Case cases[] = {
        {1, 1, 1, 5},       {97, 3, 1, 1100}, {97, 3, 64, 1100}, {1000, 7, 5, 13},
        {64, 64, 2, 1},     {333, 11, 3, 0},  {50, 1, 4, 600},
    };
    for (const Case& c : cases) {
        const index nblocks = (c.nrows + c.rows_per_block - 1) / c.rows_per_block;
        std::vector<double> want(static_cast<std::size_t>(c.size), 0.5);
        for (index b = 0; b < nblocks; ++b)
            for (index e = 0; e < c.size; ++e) want[e] += part(b, e);
        for (Team team : {Team::pool, Team::std_thread}) {
            for (int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(std::string(name_of(team)) + " threads=" + std::to_string(threads) +
                             " nrows=" + std::to_string(c.nrows) +
                             " rows_per_block=" + std::to_string(c.rows_per_block));
                const eng::BlockPlan plan{c.rows_per_block, threads, c.slots_per_thread * threads,
                                          std::max<index>(c.size, 1), team};
                const LoopResult r = run_loop(plan, c.nrows, c.size);
                EXPECT_TRUE(same_bits(r.total, want));
                EXPECT_EQ(r.runs, std::vector<int>(static_cast<std::size_t>(nblocks), 1));
                EXPECT_TRUE(r.exclusive);
                EXPECT_TRUE(r.in_range);
            }
        }
    }
}

TEST(Blocks, AnInterruptedLoopHoldsTheWavesItCompleted) {
    // The first wave's blocks outlast the poll's interval, so the poll runs
    // after it and stops the loop: the totals hold exactly the blocks that
    // ran, folded in block order, and those are the waves before the stop
    // (on the kept threads the last wave's fold is still due at the stop).
    constexpr index kRows = 40, kSize = 700;
    for (Team team : {Team::pool, Team::std_thread}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(name_of(team)) + " threads=" + std::to_string(threads));
            const eng::BlockPlan plan{1, threads, 2 * threads, kSize, team};
            std::vector<double> total(kSize, 0.5), slots(plan.nslots * kSize);
            std::vector<std::atomic<int>> runs(kRows);
            int polls = 0;
            auto stop = [](void* ctx) {
                ++*static_cast<int*>(ctx);
                return true;
            };
            const eng::Status st = eng::for_each_block(
                plan, kRows, kSize, total.data(), slots.data(), {stop, &polls},
                [&](index begin, index, double* partial, int) {
                    ++runs[begin];
                    if (begin == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
                    for (index e = 0; e < kSize; ++e) partial[e] += part(begin, e);
                });
            EXPECT_EQ(st, eng::Status::interrupted);
            EXPECT_EQ(polls, 1);
            index ran = 0;
            while (ran < kRows && runs[ran] == 1) ++ran;
            EXPECT_GT(ran, 0);
            EXPECT_LT(ran, kRows);
            std::vector<double> want(kSize, 0.5);
            for (index b = 0; b < kRows; ++b) {
                EXPECT_EQ(runs[b].load(), b < ran ? 1 : 0) << "block " << b;
                for (index e = 0; e < kSize && b < ran; ++e) want[e] += part(b, e);
            }
            EXPECT_TRUE(same_bits(total, want));
        }
    }
}

TEST(Blocks, CallersThatShareTheKeptThreadsOrNestLoopsGetTheSameTotals) {
    // Two threads run loops on 4 threads at once (one of them has the kept
    // threads, the other runs alone), and a loop's blocks run loops of
    // their own on 3 threads: every total is the sum in block order.
    constexpr index kRows = 997, kRpb = 3, kSize = 600;
    const index nblocks = (kRows + kRpb - 1) / kRpb;
    std::vector<double> want(static_cast<std::size_t>(kSize), 0.5);
    for (index b = 0; b < nblocks; ++b)
        for (index e = 0; e < kSize; ++e) want[e] += part(b, e);
    const eng::BlockPlan plan{kRpb, 4, 8, kSize, Team::pool};
    std::atomic<int> wrong{0};
    auto caller = [&] {
        for (int i = 0; i < 20; ++i) {
            const LoopResult r = run_loop(plan, kRows, kSize);
            if (!same_bits(r.total, want) || !r.exclusive || !r.in_range ||
                r.runs != std::vector<int>(static_cast<std::size_t>(nblocks), 1))
                ++wrong;
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0);

    const eng::BlockPlan inner{1, 3, 3, 4, Team::pool};
    std::vector<double> inner_want(4, 0.5);
    for (index b = 0; b < 10; ++b)
        for (index e = 0; e < 4; ++e) inner_want[e] += part(b, e);
    std::vector<double> outer_total(1, 0.0), outer_slots(16);
    const eng::BlockPlan outer{1, 4, 4, 1, Team::pool};
    const eng::Status st = eng::for_each_block(
        outer, 16, 1, outer_total.data(), outer_slots.data(), {},
        [&](index, index, double* partial, int) {
            const LoopResult r = run_loop(inner, 10, 4);
            *partial = same_bits(r.total, inner_want) && r.exclusive && r.in_range ? 1.0 : 0.0;
        });
    EXPECT_EQ(st, eng::Status::ok);
    EXPECT_EQ(outer_total[0], 16.0);
}

TEST(Blocks, PlanResolvesTheTeam) {
    // In a process that has not forked, automatic is the kept threads; an
    // explicit team stays; only rows_per_block depends on the work, not the
    // team.
    const eng::BlockPlan a = eng::plan_blocks(5000.0, 2, 10, {3, 0, Team::automatic});
    const eng::BlockPlan s = eng::plan_blocks(5000.0, 2, 10, {3, 0, Team::std_thread});
    EXPECT_FALSE(eng::forked_process());
    EXPECT_EQ(a.team, Team::pool);
    EXPECT_EQ(s.team, Team::std_thread);
    EXPECT_EQ(a.rows_per_block, s.rows_per_block);
    EXPECT_EQ(a.nslots, s.nslots);
}

TEST(Blocks, DisjointLoopsCutFewRowsIntoWholeLanesForEveryThread) {
    // (threads, rows, lanes): blocks of whole lanes, never larger than the
    // plan's, and as many as there are threads whenever the rows allow it;
    // one thread keeps its plan.
    struct Case {
        int threads;
        index nrows, lanes;
    };
    for (const Case c : {Case{1, 100, 2}, Case{3, 7, 1}, Case{3, 7, 2}, Case{8, 5, 1},
                         Case{15, 537, 2}, Case{15, 1000000, 2}, Case{4, 31, 4}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.nrows) +
                     " rows, lanes " + std::to_string(c.lanes));
        const eng::BlockPlan plan = eng::plan_blocks(5000.0, c.lanes, 0, {c.threads, 0});
        const eng::BlockPlan cut = eng::disjoint_blocks(plan, c.nrows, c.lanes);
        EXPECT_EQ(cut.rows_per_block % c.lanes, 0);
        EXPECT_LE(cut.rows_per_block, plan.rows_per_block);
        EXPECT_EQ(cut.nthreads, plan.nthreads);
        EXPECT_EQ(cut.nslots, plan.nslots);
        if (plan.nthreads == 1) EXPECT_EQ(cut.rows_per_block, plan.rows_per_block);
        const index blocks = (c.nrows + cut.rows_per_block - 1) / cut.rows_per_block;
        EXPECT_GE(blocks, std::min<index>(plan.nthreads, (c.nrows + c.lanes - 1) / c.lanes));
    }
}

// A form B problem: n distinct rows of p covariates, m outcomes.
struct Problem {
    eng::Shape shape;
    index n;
    std::vector<int> y;
    std::vector<double> x, w, beta;
};

Problem problem(std::mt19937& gen, int m, index n, int p) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution coin(0.4);
    std::uniform_int_distribution<int> weight(1, 3);
    Problem pr{{eng::Form::B, m, p}, n, {}, {}, {}, {}};
    for (index i = 0; i < n * m; ++i) pr.y.push_back(coin(gen) ? 1 : 0);
    for (int k = 0; k < p; ++k)
        for (index i = 0; i < n; ++i) pr.x.push_back(k == 0 ? 1.0 : normal(gen));
    for (index i = 0; i < n; ++i) pr.w.push_back(weight(gen));
    for (index a = 0; a < eng::param_count(pr.shape); ++a) pr.beta.push_back(0.3 * normal(gen));
    return pr;
}

struct Evaluation {
    std::vector<double> value, gradient, information, scores;
};

Evaluation evaluate_on(const Problem& pr, const eng::Threads& t) {
    const eng::Prepared prep = eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data());
    const index k = eng::param_count(pr.shape);
    Evaluation r{std::vector<double>(1), std::vector<double>(k), std::vector<double>(k * k),
                 std::vector<double>(pr.n * k)};
    std::vector<double> work(static_cast<std::size_t>(eng::workspace_size(pr.shape, t)));
    EXPECT_EQ(eng::log_likelihood(prep.view(), pr.beta.data(), r.value.data(),
                                  {r.gradient.data(), r.information.data()}, work.data(), {}, t),
              eng::Status::ok);
    EXPECT_EQ(eng::observation_scores(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data(),
                                      pr.beta.data(), r.scores.data(), work.data(), {}, t),
              eng::Status::ok);
    return r;
}

bool same_bits(const Evaluation& a, const Evaluation& b) {
    return same_bits(a.value, b.value) && same_bits(a.gradient, b.gradient) &&
           same_bits(a.information, b.information) && same_bits(a.scores, b.scores);
}

TEST(Blocks, EngineGivesTheSameBitsOnEitherTeam) {
    struct Case {
        int m;
        index n;
        int p;
        index block_rows;
    };
    constexpr Case cases[] = {{3, 101, 2, 1}, {6, 97, 3, 3}, {9, 53, 2, 7}, {5, 200, 3, 0}};
    std::mt19937 gen(20261226);
    for (const Case& c : cases) {
        const Problem pr = problem(gen, c.m, c.n, c.p);
        const Evaluation one = evaluate_on(pr, {1, c.block_rows});
        for (Team team : {Team::pool, Team::std_thread}) {
            for (int threads : {2, 3, 8}) {
                SCOPED_TRACE(std::string(name_of(team)) + " threads=" + std::to_string(threads) +
                             " m=" + std::to_string(c.m) +
                             " block_rows=" + std::to_string(c.block_rows));
                EXPECT_TRUE(same_bits(evaluate_on(pr, {threads, c.block_rows, team}), one));
            }
        }
    }
}

#ifdef QUORVEL_TEST_FORK
// The bytes of v through a pipe.
bool write_all(int fd, const std::vector<double>& v) {
    const char* at = reinterpret_cast<const char*>(v.data());
    std::size_t left = v.size() * sizeof(double);
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        if (n <= 0) return false;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to `bytes` from fd, waiting at most `seconds` for each piece.
std::vector<char> read_all(int fd, std::size_t bytes, int seconds) {
    std::vector<char> got;
    char buf[4096];
    while (got.size() < bytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, seconds * 1000) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST(Blocks, AForkedChildRunsOnStdThreadsWithTheParentsBits) {
#if defined(QUORVEL_TEST_TSAN)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#elif defined(QUORVEL_TEST_EMULATED)
    GTEST_SKIP() << "the emulator does not start threads after a multi-threaded fork";
#else
    // The parent runs on the kept threads first, so that they exist when
    // it forks; the child (killed by an alarm should it wait)
    // runs the same evaluation on 3 threads of the automatic team.
    std::mt19937 gen(5);
    const Problem pr = problem(gen, 7, 301, 3);
    const Evaluation parent = evaluate_on(pr, {3, 5, Team::pool});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        alarm(60);
        const bool resolved =
            eng::forked_process() &&
            eng::plan_blocks(1000.0, 2, 1, {3, 0, Team::automatic}).team == Team::std_thread;
        const Evaluation r = evaluate_on(pr, {3, 5, Team::automatic});
        std::vector<double> flag{resolved ? 1.0 : 0.0};
        const bool ok = write_all(fds[1], flag) && write_all(fds[1], r.value) &&
                        write_all(fds[1], r.gradient) && write_all(fds[1], r.information) &&
                        write_all(fds[1], r.scores);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::vector<double> want{1.0};
    for (const auto* v : {&parent.value, &parent.gradient, &parent.information, &parent.scores})
        want.insert(want.end(), v->begin(), v->end());
    const std::vector<char> got = read_all(fds[0], want.size() * sizeof(double), 90);
    close(fds[0]);
    int status = 0;
    if (got.size() < want.size() * sizeof(double)) kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not finish";
    ASSERT_EQ(got.size(), want.size() * sizeof(double));
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0);
#endif
}
#endif

}  // namespace
