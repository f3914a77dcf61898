// A sampler left by a long jump from the host's interrupt check, as R
// leaves it on a user interrupt: the test host's rchkusr_ hook longjmps out
// at its k-th call, for every k of a run.  Wanted, under AddressSanitizer
// and LeakSanitizer: nothing leaks and nothing is written outside the
// arrays; the arrays hold exactly what k - 1 finished iterations leave (a
// run of k - 1 iterations gives the same state, rows and seed block); and a
// complete run started afterwards on the same scratch gives the result of a
// fresh run, bit for bit.
#include <gtest/gtest.h>

#include <climits>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gate/gate.h"
#include "host/test_host.h"
#include "quorvel.h"
#include "support/forms.h"
#include "support/sampler.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_GATE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_GATE_LSAN 1
#endif
#endif
#ifdef QUORVEL_GATE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace quorvel_gate;

using quorvel_test::Sampler;

std::jmp_buf g_jump;
long g_stop_at = 0;

void jump_at_kth_call(long call) {
    if (call == g_stop_at) std::longjmp(g_jump, 1);
}

// One problem of one model form with consistent counts (npar = k).
struct Problem {
    const char* form;
    Sampler run;
    int m, n, p, nint, npar;
    std::vector<int> y;
    std::vector<double> x, beta, propcov, pmean, pcov;
};

Problem make_problem(const quorvel_test::FormInfo& form, int m, int n, int p) {
    std::mt19937_64 gen(77);
    Problem pr{form.name, form.sampler, m, n, p, quorvel_test::pair_count(m), 0,
               {}, {}, {}, {}, {}, {}};
    pr.npar = form.npar(m, p);
    pr.y.resize(static_cast<std::size_t>(n * m));
    for (int& v : pr.y) v = static_cast<int>(gen() % 2);
    pr.x = random_values(gen, idx{n} * p);
    pr.beta = random_values(gen, pr.npar, 0.3);
    pr.propcov = spd_matrix(gen, pr.npar);
    for (double& v : pr.propcov) v *= 0.05;
    pr.pmean = random_values(gen, pr.npar, 0.3);
    pr.pcov = spd_matrix(gen, pr.npar);
    return pr;
}

// Every array of one run, allocated at its exact size.
struct Arrays {
    Exact<int> y, patterns, indx;
    Exact<double> x, propcov, beta, prop, pmean, pcov, samples, ufac, acopy, ainv, zwork, vv,
        diff;
    double accrate = -7.0;
    Arrays(const Problem& pr, int nsave)
        : y(pr.y),
          patterns((idx{1} << pr.m) * pr.m),
          indx(pr.npar),
          x(pr.x),
          propcov(pr.propcov),
          beta(pr.beta),
          prop(pr.npar),
          pmean(pr.pmean),
          pcov(pr.pcov),
          samples(idx{nsave} * pr.npar, Fill::garbage),
          ufac(idx{pr.npar} * (pr.npar + 1) / 2),
          acopy(idx{pr.npar} * pr.npar),
          ainv(idx{pr.npar} * pr.npar),
          zwork(pr.npar),
          vv(pr.npar),
          diff(pr.npar) {}
};

using RunLength = quorvel_test::RunLengths;

void call(const Problem& pr, const RunLength& len, const int (&seed)[3], Arrays& a) {
    quorvel_test::call_chain(pr.run, len, seed, pr, a, a, &a.accrate);
}

// Runs the sampler with the hook set to jump at the stop-th check; true if
// the run was left by the jump.  Nothing in this frame changes between
// setjmp and the jump.
bool run_until(long stop, const Problem& pr, const RunLength& len, const int (&seed)[3],
               Arrays& a) {
    quorvel_test::reset_interrupts();
    g_stop_at = stop;
    quorvel_test::set_interrupt_hook(jump_at_kth_call);
    if (setjmp(g_jump) != 0) {
        quorvel_test::reset_interrupts();
        return true;
    }
    call(pr, len, seed, a);
    quorvel_test::reset_interrupts();
    return false;
}

void expect_same_state(const Arrays& got, const Arrays& want, bool with_rate) {
    EXPECT_TRUE(got.beta.bytes() == want.beta.bytes()) << "beta";
    EXPECT_TRUE(got.samples.bytes() == want.samples.bytes()) << "samples";
    EXPECT_TRUE(got.patterns.bytes() == want.patterns.bytes()) << "patterns";
    if (with_rate) EXPECT_EQ(std::memcmp(&got.accrate, &want.accrate, sizeof(double)), 0);
}

void expect_inputs_kept(const Arrays& a, const Problem& pr) {
    EXPECT_EQ(a.y.values(), pr.y);
    EXPECT_TRUE(Exact<double>(pr.x).bytes() == a.x.bytes()) << "x written";
    EXPECT_TRUE(Exact<double>(pr.propcov).bytes() == a.propcov.bytes()) << "propcov written";
    EXPECT_TRUE(Exact<double>(pr.pmean).bytes() == a.pmean.bytes()) << "pmean written";
    EXPECT_TRUE(Exact<double>(pr.pcov).bytes() == a.pcov.bytes()) << "pcov written";
}

TEST(InterruptLongjmp, EveryIterationCanBeLeftAndTheNextRunIsFresh) {
    const Problem problems[] = {make_problem(quorvel_test::kForms[0], 3, 12, 2),
                                make_problem(quorvel_test::kForms[1], 2, 9, 2),
                                make_problem(quorvel_test::kForms[2], 3, 10, 2)};
    const RunLength len{9, 4, 2, 5};  // T = 13 iterations, rows after 6, 8, 10, 12
    const int seed[3] = {12345, 2345, 345};
    for (const Problem& pr : problems) {
        Arrays fresh(pr, len.nsave);
        ASSERT_FALSE(run_until(0, pr, len, seed, fresh));
        const quorvel_seed_block fresh_end = rrunif_;
        const int total = len.nburn + len.niter;
        for (long k = 1; k <= total; ++k) {
            SCOPED_TRACE(std::string("model ") + pr.form + ", jump at check " +
                         std::to_string(k));
            Arrays left(pr, len.nsave);
            ASSERT_TRUE(run_until(k, pr, len, seed, left));
            expect_inputs_kept(left, pr);
            EXPECT_EQ(left.accrate, -7.0) << "the rate is written only at the end";

            // What k - 1 finished iterations leave: a run of that length.
            const int done = static_cast<int>(k - 1);
            const RunLength shorter{done > len.nburn ? done - len.nburn : 0,
                                    done > len.nburn ? len.nburn : done, len.nthin, len.nsave};
            Arrays partial(pr, len.nsave);
            ASSERT_FALSE(run_until(0, pr, shorter, seed, partial));
            const quorvel_seed_block partial_end = rrunif_;
            expect_same_state(left, partial, false);
            if (done > 0) {
                EXPECT_TRUE(left.prop.bytes() == partial.prop.bytes()) << "prop";
                EXPECT_TRUE(left.zwork.bytes() == partial.zwork.bytes()) << "zwork";
            }

            // The interrupted run's seed block, then a complete run on the
            // scratch it left, from the original start.
            Arrays again(pr, len.nsave);
            ASSERT_TRUE(run_until(k, pr, len, seed, again));
            EXPECT_EQ(rrunif_.ix, partial_end.ix);
            EXPECT_EQ(rrunif_.iy, partial_end.iy);
            EXPECT_EQ(rrunif_.iz, partial_end.iz);
            std::memcpy(again.beta.data(), pr.beta.data(), pr.beta.size() * sizeof(double));
            again.samples.fill(Fill::garbage);
            ASSERT_FALSE(run_until(0, pr, len, seed, again));
            expect_same_state(again, fresh, true);
            EXPECT_EQ(rrunif_.ix, fresh_end.ix);
            EXPECT_EQ(rrunif_.iy, fresh_end.iy);
            EXPECT_EQ(rrunif_.iz, fresh_end.iz);
        }
    }
#ifdef QUORVEL_GATE_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked across the jumps";
#endif
}

TEST(InterruptLongjmp, RunsOfMoreThanIntMaxIterationsStartAndAreLeftAtTheCheck) {
    // T = nburn + niter is formed without overflow, so these runs start (a
    // 32-bit sum would wrap to a negative T and return at once); left at
    // check c, they hold what c - 1 iterations leave.
    struct Case {
        const char* what;
        RunLength len;
        long leave;
    };
    const Case cases[] = {
        {"nburn = INT_MAX, niter = 1", {1, INT_MAX, 1, 1}, 2},
        {"nburn = niter = INT_MAX", {INT_MAX, INT_MAX, 1, 0}, 4},
    };
    const int seed[3] = {424, 242, 4242};
    for (const quorvel_test::FormInfo& form : quorvel_test::kForms) {
        const Problem pr = make_problem(form, 2, 15, 2);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("model ") + pr.form + ", " + c.what);
            Arrays left(pr, c.len.nsave);
            ASSERT_TRUE(run_until(c.leave, pr, c.len, seed, left));
            EXPECT_EQ(left.accrate, -7.0) << "the rate is written only at the end";
            const quorvel_seed_block left_end = rrunif_;
            const int done = static_cast<int>(c.leave - 1);
            Arrays partial(pr, c.len.nsave);
            ASSERT_FALSE(run_until(0, pr, {0, done, c.len.nthin, c.len.nsave}, seed, partial));
            expect_same_state(left, partial, false);
            EXPECT_TRUE(left.prop.bytes() == partial.prop.bytes()) << "prop";
            EXPECT_EQ(left_end.ix, rrunif_.ix);
            EXPECT_EQ(left_end.iy, rrunif_.iy);
            EXPECT_EQ(left_end.iz, rrunif_.iz);
        }
    }
}

}  // namespace
