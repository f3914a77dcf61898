// The observed-data likelihood of partly observed outcomes (missing.h)
// against the library's own likelihood: a row's value is the log of the sum,
// over every completion of its missing outcomes, of the library's
// probability of the completed row (cloga_, clogb_, clogc_ on that row
// alone); the score against central differences of that sum; the block
// loop's results against thread counts (bit for bit) and block sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ext/engine/engine.h"
#include "ext/engine/missing.h"
#include "quorvel.h"
#include "support/forms.h"

namespace {

namespace eng = quorvel::engine;
using eng::Form;
using eng::index;

// The library's negative log-likelihood of the form.
quorvel_test::NegLL library_negll(Form f) {
    // The enumerator's integer value is the index into kForms, so that table must list the forms
    // in the order in which Form declares them.
    return quorvel_test::kForms[static_cast<int>(f)].negll;
}

// Both y and x are stored by column: outcome j of row i is y[j * n + i] and covariate k of row i
// is x[k * n + i].
struct Problem {
    eng::Shape shape;
    int n;
    std::vector<int> y;  // n x m, eng::kMissing for a missing outcome
    std::vector<double> x, w, beta;
};

// n rows drawn from `pool` distinct covariate rows (so groups repeat), each
// cell missing with probability `miss`, weights 0..3.
Problem random_problem(std::mt19937& gen, Form form, int m, int n, int p, int pool, double miss) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> pick(0, pool - 1), weight(0, 3);
    std::bernoulli_distribution coin(0.5), lost(miss);
    // Unlike x, the pool is stored by row, with covariate k of pool row r at r * p + k. Column 0
    // is the constant 1, so p = 1 leaves an intercept only and all pool rows are equal.
    std::vector<double> rows(static_cast<std::size_t>(pool * p));
    for (int r = 0; r < pool; ++r)
        for (int k = 0; k < p; ++k) rows[r * p + k] = k == 0 ? 1.0 : normal(gen);
    Problem pr{{form, m, p}, n, std::vector<int>(n * m), std::vector<double>(n * p),
               std::vector<double>(n), {}};
    for (int i = 0; i < n; ++i) {
        const int r = pick(gen);
        for (int k = 0; k < p; ++k) pr.x[k * n + i] = rows[r * p + k];
        // The value is drawn only for an observed cell, so changing miss shifts every later draw
        // of the generator as well. A row may lose all its outcomes, which library_row has to
        // handle.
        for (int j = 0; j < m; ++j) pr.y[j * n + i] = lost(gen) ? eng::kMissing : coin(gen);
        // About a quarter of the rows get weight 0; they must contribute nothing to any total.
        pr.w[i] = weight(gen);
    }
    pr.beta.resize(static_cast<std::size_t>(eng::param_count(pr.shape)));
    // Halving the draws keeps the coefficients moderate, so the outcome probabilities stay away
    // from 0 and 1.
    for (double& b : pr.beta) b = 0.5 * normal(gen);
    return pr;
}

// The library's log P(z | x_i) summed over the completions z of row i.
double library_row(const Problem& pr, int i, const std::vector<double>& beta) {
    // The library function takes its sizes by pointer, hence the named constants: one is the row
    // count of the single-row call and nint is the number of outcome pairs, 6 for m = 4.
    const int m = pr.shape.nvar, p = pr.shape.ncov, one = 1, nint = m * (m - 1) / 2;
    std::vector<int> free;
    for (int j = 0; j < m; ++j)
        if (pr.y[j * pr.n + i] == eng::kMissing) free.push_back(j);
    // With nothing observed the completions are all 2^m outcome patterns, whose probabilities sum
    // to 1. The log is 0 for every beta, and returning it directly keeps it free of rounding.
    if (static_cast<int>(free.size()) == m) return 0.0;
    std::vector<double> xi(p);
    for (int k = 0; k < p; ++k) xi[k] = pr.x[k * pr.n + i];
    std::vector<int> yi(m), patterns((1 << m) * m);
    std::vector<double> logp;
    // Bit u of c is the value given to the missing outcome free[u]. With outcomes 1 and 3 missing,
    // c runs from 0 to 3, and c = 2 sets outcome 1 to 0 and outcome 3 to 1. A fully observed row
    // makes one pass, with c = 0, and yields its own log probability.
    for (int c = 0; c < (1 << free.size()); ++c) {
        // The copy brings the missing markers along; the next loop overwrites every one of them
        // before the library sees yi.
        for (int j = 0; j < m; ++j) yi[j] = pr.y[j * pr.n + i];
        for (std::size_t u = 0; u < free.size(); ++u) yi[free[u]] = (c >> u) & 1;
        double negll = 0.0;
        library_negll(pr.shape.form)(&m, &one, &p, &nint, yi.data(), xi.data(), beta.data(),
                                     patterns.data(), &negll);
        // The library returns the negative log-likelihood, so the sign is turned back here.
        logp.push_back(-negll);
    }
    // Taking out the largest term keeps the sum from underflowing: two completions at -1000 would
    // both have exp equal to 0, while here each adds exp(0) = 1 and the result is -1000 + log 2.
    // The sum is at least 1, so its log is finite.
    const double top = *std::max_element(logp.begin(), logp.end());
    double sum = 0.0;
    for (double v : logp) sum += std::exp(v - top);
    return top + std::log(sum);
}

double library_total(const Problem& pr, const std::vector<double>& beta) {
    double total = 0.0;
    // A row enters as its weight times its log probability, as if it occurred w times; rows of
    // weight 0 are skipped without calling the library.
    for (int i = 0; i < pr.n; ++i)
        if (pr.w[i] > 0.0) total += pr.w[i] * library_row(pr, i, beta);
    return total;
}

// For k parameters, gradient has k entries, and information and complete are k x k. The value and
// the derivatives come from one engine call.
struct Result {
    double value;
    std::vector<double> gradient, information, complete;
};

// Prepares the data afresh on each call, so two results share nothing but their inputs. The
// workspace must be sized with the same thread settings as the evaluation that uses it.
Result evaluate(const Problem& pr, const std::vector<double>& beta, const eng::Threads& t) {
    const eng::PreparedPartial prep =
        eng::prepare_partial(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data());
    const index k = eng::param_count(pr.shape);
    Result r{0.0, std::vector<double>(k), std::vector<double>(k * k), std::vector<double>(k * k)};
    std::vector<double> work(static_cast<std::size_t>(
        eng::partial_workspace_size(prep.view(), t)));
    // EXPECT is needed because ASSERT cannot be used in a function that returns a value. A failed
    // status marks the test as failed, but the caller still goes on to compare the result.
    EXPECT_EQ(eng::partial_log_likelihood(prep.view(), beta.data(), &r.value,
                                          {r.gradient.data(), r.information.data()},
                                          r.complete.data(), work.data(), {}, t),
              eng::Status::ok);
    return r;
}

const char* name_of(Form f) { return f == Form::A ? "A" : f == Form::B ? "B" : "C"; }

TEST(Missing, ValueAndScoreEqualTheLibraryLikelihoodSummedOverCompletions) {
    // Value: the library's sums, to rounding.  Score: central differences
    // of the library's sums (step 1e-5: truncation ~1e-10, rounding
    // ~1e-16 |l| / 1e-5).
    std::mt19937 gen(20261225);
    // m = 1 is the edge case without outcome pairs, and there a row is either fully observed or
    // fully missing.
    for (Form form : {Form::A, Form::B, Form::C})
        for (int m = 1; m <= 6; ++m) {
            SCOPED_TRACE(std::string("form ") + name_of(form) + ", m = " + std::to_string(m));
            const Problem pr = random_problem(gen, form, m, 30, 3, 5, 0.3);
            const Result r = evaluate(pr, pr.beta, {});
            const double ref = library_total(pr, pr.beta);
            // The tolerance is relative for large totals and absolute below 1, so a value near
            // zero does not demand impossible accuracy.
            const double scale = std::max(1.0, std::fabs(ref));
            EXPECT_NEAR(r.value, ref, 1e-12 * scale);
            for (std::size_t c = 0; c < pr.beta.size(); ++c) {
                std::vector<double> hi = pr.beta, lo = pr.beta;
                hi[c] += 1e-5;
                lo[c] -= 1e-5;
                // The divisor is the distance between hi and lo, twice the step. For a total near
                // 100 the rounding error is about 1e-14 / 1e-5 = 1e-9, far below the 1e-5 allowed
                // in the next line.
                const double fd = (library_total(pr, hi) - library_total(pr, lo)) / 2e-5;
                EXPECT_NEAR(r.gradient[c], fd, 1e-7 * scale) << "coefficient " << c;
            }
        }
}

TEST(Missing, InformationIsMinusTheDerivativeOfTheScore) {
    // The observed (Louis) information against central differences of the
    // score, which the test above ties to the library's sums; step 1e-5:
    // truncation ~1e-10, rounding ~1e-16 |score| / 1e-5.  Covariate rows
    // from a pool of 4, so several partial groups share a covariate row;
    // p = 1 to 4 reaches the shared and per-outcome terms of every form.
    std::mt19937 gen(20261226);
    for (Form form : {Form::A, Form::B, Form::C})
        for (int m = 2; m <= 5; ++m)
            for (int p : {1, 2, 4}) {
                SCOPED_TRACE(std::string("form ") + name_of(form) + ", m = " +
                             std::to_string(m) + ", p = " + std::to_string(p));
                const Problem pr = random_problem(gen, form, m, 40, p, 4, 0.35);
                const Result r = evaluate(pr, pr.beta, {});
                const std::size_t k = pr.beta.size();
                // The error of a difference follows the size of the score, not of the single
                // entry, so all entries are judged against the largest one; small entries would
                // otherwise fail on rounding.
                double scale = 1.0;
                for (double v : r.information) scale = std::max(scale, std::fabs(v));
                for (std::size_t c = 0; c < k; ++c) {
                    std::vector<double> hi = pr.beta, lo = pr.beta;
                    hi[c] += 1e-5;
                    lo[c] -= 1e-5;
                    // One pair of evaluations at shifted coefficient c gives a whole column of k
                    // derivatives, so the matrix needs 2k evaluations.
                    const Result rh = evaluate(pr, hi, {}), rl = evaluate(pr, lo, {});
                    for (std::size_t e = 0; e < k; ++e) {
                        // The information is the negative second derivative of the log-likelihood,
                        // hence the minus sign on the difference of scores.
                        const double fd = -(rh.gradient[e] - rl.gradient[e]) / 2e-5;
                        EXPECT_NEAR(r.information[c * k + e], fd, 1e-7 * scale)
                            << "entry " << e << ", " << c;
                    }
                }
                // The symmetry is exact, not to a tolerance: both triangles must hold equal
                // values. The differences above could not show this, since they allow 1e-7 of
                // error.
                for (std::size_t c = 0; c < k; ++c)
                    for (std::size_t e = 0; e < k; ++e)
                        EXPECT_EQ(r.information[c * k + e], r.information[e * k + c]);
            }
}

TEST(Missing, EveryThreadCountGivesTheSameBitsAndBlockSizesAgree) {
    std::mt19937 gen(7);
    for (Form form : {Form::A, Form::B, Form::C}) {
        SCOPED_TRACE(name_of(form));
        const Problem pr = random_problem(gen, form, 5, 400, 3, 40, 0.3);
        // The second member of Threads sets the block rows, and 0 is the value the other tests
        // pass; 1 and 7 do not divide the work in the same way.
        for (index rows : {index{0}, index{1}, index{7}}) {
            const Result one = evaluate(pr, pr.beta, {1, rows});
            for (int threads : {2, 3, 8}) {
                const Result many = evaluate(pr, pr.beta, {threads, rows});
                // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
                EXPECT_EQ(std::memcmp(&one.value, &many.value, sizeof(double)), 0);
                EXPECT_EQ(one.gradient, many.gradient);
                EXPECT_EQ(one.information, many.information);
            }
            // Another block size may add the terms in another order, so results are compared with
            // those for block rows 0 only to rounding, whereas a change of thread count at a fixed
            // block size must not alter a bit.
            const Result base = evaluate(pr, pr.beta, {1, 0});
            const double scale = std::max(1.0, std::fabs(base.value));
            EXPECT_NEAR(one.value, base.value, 1e-12 * scale) << "block rows " << rows;
            for (std::size_t e = 0; e < base.information.size(); ++e)
                EXPECT_NEAR(one.information[e], base.information[e],
                            1e-10 * std::max(1.0, std::fabs(base.information[e])));
        }
    }
}

// The per-row loops (observation terms, conditional means), whose blocks
// are cut finer on more threads: the same bits on 1, 2, 3 and 8 threads,
// with few rows for the threads and with many.
TEST(Missing, PerRowResultsAreTheSameBitsOnEveryThreadCount) {
    std::mt19937 gen(13);
    for (Form form : {Form::A, Form::B, Form::C}) {
        // With 5 rows there are fewer rows than the 8 threads of the largest run, and 301 is not a
        // multiple of 2, 3 or 8, so the rows cannot be shared out evenly.
        for (int n : {5, 37, 301}) {
            SCOPED_TRACE(std::string(name_of(form)) + ", " + std::to_string(n) + " rows");
            const Problem pr = random_problem(gen, form, 4, n, 2, n, 0.3);
            const index k = eng::param_count(pr.shape);
            struct Rows {
                std::vector<double> ll, scores, means;
            };
            // Each call allocates its own outputs and workspace, so nothing carries over from one
            // thread count to the next.
            const auto rows_on = [&](int threads) {
                const eng::Threads t{threads, 0};
                Rows r{std::vector<double>(n), std::vector<double>(n * k),
                       std::vector<double>(n * 4)};
                // The two engine calls run one after the other on the same buffer, so it needs the
                // larger of the two sizes, not their sum.
                std::vector<double> work(static_cast<std::size_t>(std::max(
                    eng::partial_observation_workspace_size(pr.shape, n, t),
                    eng::conditional_means_workspace_size(pr.shape, t))));
                EXPECT_EQ(eng::partial_observation_terms(pr.shape, n, pr.y.data(), pr.x.data(),
                                                         pr.w.data(), pr.beta.data(), r.ll.data(),
                                                         r.scores.data(), work.data(), {}, t),
                          eng::Status::ok);
                EXPECT_EQ(eng::conditional_outcome_means(pr.shape, n, pr.y.data(), pr.x.data(),
                                                         pr.beta.data(), r.means.data(),
                                                         work.data(), {}, t),
                          eng::Status::ok);
                return r;
            };
            const Rows one = rows_on(1);
            for (int threads : {2, 3, 8}) {
                const Rows many = rows_on(threads);
                EXPECT_EQ(std::memcmp(one.ll.data(), many.ll.data(), n * sizeof(double)), 0)
                    << threads << " threads";
                EXPECT_EQ(std::memcmp(one.scores.data(), many.scores.data(),
                                      n * k * sizeof(double)), 0)
                    << threads << " threads";
                EXPECT_EQ(std::memcmp(one.means.data(), many.means.data(),
                                      n * 4 * sizeof(double)), 0)
                    << threads << " threads";
            }
        }
    }
}

TEST(Missing, ObservationTermsAddUpToTheTotals) {
    std::mt19937 gen(11);
    for (Form form : {Form::A, Form::B, Form::C}) {
        SCOPED_TRACE(name_of(form));
        Problem pr = random_problem(gen, form, 4, 50, 2, 50, 0.35);
        // row 0 without an observed outcome, row 1 partly observed of weight 0
        for (int j = 0; j < 4; ++j) pr.y[j * pr.n] = eng::kMissing;
        // The positive weight makes sure that the zeros expected for row 0 come from its lack of
        // observed outcomes and not from its weight.
        pr.w[0] = 2.0;
        pr.y[pr.n + 1] = eng::kMissing;
        pr.w[1] = 0.0;
        const index k = eng::param_count(pr.shape);
        std::vector<double> ll(pr.n), scores(pr.n * k);
        std::vector<double> work(static_cast<std::size_t>(
            eng::partial_observation_workspace_size(pr.shape, pr.n, {3, 0})));
        ASSERT_EQ(eng::partial_observation_terms(pr.shape, pr.n, pr.y.data(), pr.x.data(),
                                                 pr.w.data(), pr.beta.data(), ll.data(),
                                                 scores.data(), work.data(), {}, {3, 0}),
                  eng::Status::ok);
        const Result r = evaluate(pr, pr.beta, {});
        for (index c = 0; c < k; ++c) {
            // Scores are stored by coefficient, so c * n is row 0 and c * n + 1 is row 1. Both
            // must be exactly zero: the first row's likelihood is 1 whatever beta is, and the
            // second has weight 0.
            EXPECT_EQ(scores[c * pr.n], 0.0);
            EXPECT_EQ(scores[c * pr.n + 1], 0.0);
        }
        double total = 0.0;
        for (int i = 0; i < pr.n; ++i) {
            // The terms already include the weight, so they can be summed as they stand to give
            // the total.
            EXPECT_NEAR(ll[i], pr.w[i] > 0.0 ? pr.w[i] * library_row(pr, i, pr.beta) : 0.0,
                        1e-12 * std::max(1.0, std::fabs(ll[i])));
            total += ll[i];
        }
        EXPECT_NEAR(total, r.value, 1e-12 * std::max(1.0, std::fabs(r.value)));
        // Each row's score: central differences of its own library sum.
        for (int i = 0; i < pr.n; ++i) {
            if (!(pr.w[i] > 0.0)) continue;
            for (index c = 0; c < k; ++c) {
                std::vector<double> hi = pr.beta, lo = pr.beta;
                hi[c] += 1e-5;
                lo[c] -= 1e-5;
                const double fd =
                    pr.w[i] * (library_row(pr, i, hi) - library_row(pr, i, lo)) / 2e-5;
                // The weight multiplies the error of the difference too, so the tolerance grows
                // with it.
                EXPECT_NEAR(scores[c * pr.n + i], fd, 1e-7 * std::max(1.0, pr.w[i]))
                    << "row " << i << ", coefficient " << c;
            }
        }
        for (index c = 0; c < k; ++c) {
            double sum = 0.0;
            for (int i = 0; i < pr.n; ++i) sum += scores[c * pr.n + i];
            // The rows' scores may largely cancel in the sum, so the tolerance follows the size of
            // the log-likelihood and not that of the gradient entry, which can be close to zero.
            EXPECT_NEAR(sum, r.gradient[c], 1e-11 * std::max(1.0, std::fabs(r.value)));
        }
    }
}

TEST(Missing, FullyObservedRowsGiveTheCompleteDataEngine) {
    // No cell missing: no partial group, and the engine's own results.
    std::mt19937 gen(3);
    for (Form form : {Form::A, Form::B, Form::C}) {
        SCOPED_TRACE(name_of(form));
        // A missing probability of 0 leaves every cell observed, while the pool of 10 for 60 rows
        // still makes rows share covariates.
        const Problem pr = random_problem(gen, form, 4, 60, 3, 10, 0.0);
        const eng::PreparedPartial pp =
            eng::prepare_partial(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data());
        EXPECT_EQ(pp.npart, 0);
        const eng::Prepared prep =
            eng::prepare(pr.shape, pr.n, pr.y.data(), pr.x.data(), pr.w.data());
        const index k = eng::param_count(pr.shape);
        std::vector<double> g(k), info(k * k), work(eng::workspace_size(pr.shape));
        double v = 0.0;
        eng::log_likelihood(prep.view(), pr.beta.data(), &v, {g.data(), info.data()},
                            work.data());
        const Result r = evaluate(pr, pr.beta, {});
        // Equality is exact here and below, so the partial path must do the same arithmetic in the
        // same order as the complete-data engine when no outcome is missing.
        EXPECT_EQ(r.value, v);
        EXPECT_EQ(r.gradient, g);
        EXPECT_EQ(r.information, info);
        // Without missing outcomes there is no information to lose, so the complete-data matrix
        // and the observed one coincide.
        EXPECT_EQ(r.complete, info);
    }
}

}  // namespace
