// The pseudo-likelihood against independent computations: the sum of the
// outcomes' logistic log-likelihoods written out here from the definition
// (each c_ij from the forms' coefficients and the interactions, one by one),
// its central differences for the gradient, the gradient's for the
// information; identities for the matrix-free products and the scores;
// bit-identical results on 1, 2 and 3 threads; Gibbs chains that repeat
// with their uniforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ext/engine/engine.h"
#include "ext/pseudo/pseudo.h"

namespace {

namespace pl = quorvel::pseudo;
using pl::Form;
using pl::index;

// A simulated data set with its parameters. x and y are stored by column, value i of column t at
// [t * n + i]. data() passes pointers into these vectors, so the Problem has to outlive what it
// returns.
struct Problem {
    pl::Shape shape;
    index n;
    std::vector<int> y;
    std::vector<double> x, w, beta;
    pl::Data data() const { return {shape, n, y.data(), x.data(), w.data()}; }
};

Problem make(Form form, int m, int p, index n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution coin(0.45);
    std::uniform_int_distribution<int> weight(0, 3);
    Problem pr{{form, m, p}, n, std::vector<int>(n * m), std::vector<double>(n * p),
               std::vector<double>(n), {}};
    for (index i = 0; i < n; ++i) {
        // Covariate 0 is the constant 1, which form C relies on: its intercepts are added without
        // a factor x.
        for (int t = 0; t < p; ++t) pr.x[t * n + i] = t == 0 ? 1.0 : normal(gen);
        for (int j = 0; j < m; ++j) pr.y[j * n + i] = coin(gen) ? 1 : 0;
        // Weights run from 0 to 3, so rows that must contribute nothing occur as well.
        pr.w[i] = weight(gen);
    }
    pr.beta.resize(static_cast<std::size_t>(quorvel::engine::param_count(pr.shape)));
    for (double& b : pr.beta) b = 0.4 * normal(gen);
    return pr;
}

// eta_ij of the form, written from the layouts of quorvel.h.
double eta(const Problem& pr, const std::vector<double>& b, index i, int j) {
    const int m = pr.shape.nvar, p = pr.shape.ncov;
    double s = 0.0;
    for (int t = 0; t < p; ++t) {
        const double xv = pr.x[t * pr.n + i];
        switch (pr.shape.form) {
            case Form::A: s += b[t] * xv; break;
            case Form::B: s += b[j * p + t] * xv; break;
            // Form C has one intercept per outcome, then slopes shared by all. With m = 5 and p =
            // 3, b[0] .. b[4] are intercepts, and t = 1 and 2 read b[5] and b[6].
            case Form::C: s += t == 0 ? b[j] : b[m - 1 + t] * xv; break;
        }
    }
    return s;
}

double pl_direct(const Problem& pr, const std::vector<double>& b) {
    const int m = pr.shape.nvar;
    // The interactions are the last m(m-1)/2 parameters. Nine parameters with m = 4 leave base =
    // 3.
    const index base = static_cast<index>(b.size()) - m * (m - 1) / 2;
    double total = 0.0;
    for (index i = 0; i < pr.n; ++i)
        for (int j = 0; j < m; ++j) {
            double c = eta(pr, b, i, j);
            index pair = 0;
            // pair runs through (0,1), (0,2), .. in storage order, and outcome j takes the pairs
            // it belongs to, each times the other outcome's value. For m = 4 and j = 1 these are
            // pairs 0, 3 and 4.
            for (int a = 0; a < m; ++a)
                for (int e = a + 1; e < m; ++e, ++pair) {
                    if (a == j) c += b[base + pair] * pr.y[e * pr.n + i];
                    if (e == j) c += b[base + pair] * pr.y[a * pr.n + i];
                }
            const double y = pr.y[j * pr.n + i];
            total += pr.w[i] * (y * c - std::log1p(std::exp(c)));
        }
    return total;
}

struct Eval {
    double value;
    std::vector<double> gradient, information;
};

// Runs the library once in a workspace sized for this info flag and thread setting. Without info
// the information pointer is null and the vector stays empty. A bad status is recorded as a
// failure, but the values are still returned.
Eval evaluate(const Problem& pr, const std::vector<double>& b, bool info,
              const pl::Threads& t = {}) {
    const index k = static_cast<index>(b.size());
    Eval e{0.0, std::vector<double>(k), std::vector<double>(info ? k * k : 0)};
    std::vector<double> work(static_cast<std::size_t>(pl::workspace_size(pr.shape, info, t)));
    const auto st = pl::log_pseudo_likelihood(
        pr.data(), b.data(), &e.value, {e.gradient.data(), info ? e.information.data() : nullptr},
        work.data(), {}, t);
    EXPECT_EQ(st, pl::Status::ok);
    return e;
}

// Relative away from zero, absolute near it.
void expect_near_scaled(double got, double want, double tol) {
    EXPECT_LE(std::fabs(got - want) / std::max(1.0, std::fabs(want)), tol) << got << " vs " << want;
}

struct Case {
    Form form;
    int m, p;
};
// The last case has a single outcome and therefore no interactions, the empty end of the pair
// loops.
constexpr Case kCases[] = {{Form::A, 4, 3}, {Form::B, 4, 2}, {Form::C, 5, 3}, {Form::C, 1, 2}};

TEST(PseudoLikelihood, ValueGradientAndInformationAgainstTheDefinition) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(c.form) << " m " << c.m);
        const Problem pr = make(c.form, c.m, c.p, 70, 7);
        const index k = static_cast<index>(pr.beta.size());
        const Eval e = evaluate(pr, pr.beta, true);
        expect_near_scaled(e.value, pl_direct(pr, pr.beta), 1e-12);
        const double h = 1e-5;  // truncation ~h^2, rounding ~1e-16/h
        for (index a = 0; a < k; ++a) {
            std::vector<double> up = pr.beta, down = pr.beta;
            up[a] += h;
            down[a] -= h;
            expect_near_scaled(e.gradient[a], (pl_direct(pr, up) - pl_direct(pr, down)) / (2 * h),
                               1e-7);
            // Differencing the gradient, already checked against the definition, avoids second
            // differences of the value, whose rounding error would grow like 1/h^2.
            const Eval eu = evaluate(pr, up, false), ed = evaluate(pr, down, false);
            // The information is minus the second derivative, hence the sign; column a holds the
            // change of the whole gradient with parameter a.
            for (index r = 0; r < k; ++r)
                expect_near_scaled(e.information[a * k + r],
                                   -(eu.gradient[r] - ed.gradient[r]) / (2 * h), 1e-7);
        }
    }
}

TEST(PseudoLikelihood, ProductsDiagonalAndScoresAreTheMatrixAndGradients) {
    for (const Case& c : kCases) {
        const Problem pr = make(c.form, c.m, c.p, 90, 11);
        const index k = static_cast<index>(pr.beta.size()), n = pr.n, m = c.m;
        const Eval e = evaluate(pr, pr.beta, true);
        std::vector<double> work(static_cast<std::size_t>(pl::workspace_size(pr.shape, false)));
        std::vector<double> u(n * m), v(k), hv(k), dg(k), scores(n * k);
        // A fixed vector with unequal entries, so a swapped or dropped parameter changes the
        // product.
        for (index a = 0; a < k; ++a) v[a] = std::sin(1.0 + a);
        // This call has to come first: it fills u, which the product and the diagonal read in
        // place of beta.
        pl::information_weights(pr.data(), pr.beta.data(), u.data(), work.data());
        pl::information_times(pr.data(), u.data(), v.data(), hv.data(), work.data());
        pl::information_diagonal(pr.data(), u.data(), dg.data(), work.data());
        pl::observation_scores(pr.data(), pr.beta.data(), scores.data(), work.data());
        for (index r = 0; r < k; ++r) {
            double iv = 0.0, sum = 0.0;
            for (index a = 0; a < k; ++a) iv += e.information[a * k + r] * v[a];
            // The scores add up to the gradient with no weight applied here, so each score already
            // carries its observation's weight.
            for (index i = 0; i < n; ++i) sum += scores[r * n + i];
            expect_near_scaled(hv[r], iv, 1e-12);
            expect_near_scaled(dg[r], e.information[r * k + r], 1e-12);
            expect_near_scaled(sum, e.gradient[r], 1e-12);
        }
    }
}

TEST(PseudoLikelihood, SameBitsOnAnyNumberOfThreads) {
    const Problem pr = make(Form::B, 6, 3, 1300, 5);  // six blocks
    const Eval one = evaluate(pr, pr.beta, true, {1, 0});
    for (int threads : {2, 3}) {
        const Eval e = evaluate(pr, pr.beta, true, {threads, 0});
        // Comparing with a tolerance would hide a sum whose order of additions depends on the
        // number of threads.
        EXPECT_EQ(std::memcmp(&e.value, &one.value, sizeof(double)), 0);
        EXPECT_EQ(e.gradient, one.gradient);
        EXPECT_EQ(e.information, one.information);
    }
}

TEST(Sandwich, OuterSumAndProductAgainstPlainSumsOnAnyNumberOfThreads) {
    const index n = 57, k = 37;  // k not a multiple of the column blocks
    std::mt19937 gen(19);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> s(n * k), w(n), a(k * k), st(n * k + n), work(k * k);
    for (double& v : s) v = normal(gen);
    // Every fifth weight is 0 and the others run from 1 to 3, so the skipping of zero weights is
    // exercised.
    for (index i = 0; i < n; ++i) w[i] = i % 5 == 0 ? 0.0 : 1.0 + i % 3;
    // Filling both triangles from one draw makes a exactly symmetric.
    for (index c = 0; c < k; ++c)
        for (index r = 0; r <= c; ++r) a[c * k + r] = a[r * k + c] = normal(gen) / k;
    std::vector<double> meat(k * k), out(k * k);
    pl::score_outer_sum(n, k, s.data(), w.data(), st.data(), meat.data(), {}, {1, 0});
    pl::sandwich_product(k, a.data(), meat.data(), work.data(), out.data(), {}, {1, 0});
    std::vector<double> ref_meat(k * k, 0.0), ba(k * k, 0.0), ref(k * k, 0.0);
    for (index i = 0; i < n; ++i)
        if (w[i] > 0.0)
            for (index c = 0; c < k; ++c)
                for (index r = 0; r < k; ++r) ref_meat[c * k + r] += s[r * n + i] * s[c * n + i] / w[i];
    // First the meat times a, then below a times that, giving a * meat * a in plain loops.
    for (index c = 0; c < k; ++c)
        for (index l = 0; l < k; ++l)
            for (index r = 0; r < k; ++r) ba[c * k + r] += ref_meat[l * k + r] * a[c * k + l];
    for (index c = 0; c < k; ++c)
        for (index l = 0; l < k; ++l)
            for (index r = 0; r < k; ++r) ref[c * k + r] += a[l * k + r] * ba[c * k + l];
    for (index e = 0; e < k * k; ++e) {
        expect_near_scaled(meat[e], ref_meat[e], 1e-13);
        expect_near_scaled(out[e], ref[e], 1e-12);
    }
    for (int threads : {2, 3}) {
        std::vector<double> m2(k * k), o2(k * k);
        pl::score_outer_sum(n, k, s.data(), w.data(), st.data(), m2.data(), {}, {threads, 0});
        // The product takes this run's own m2, so o2 depends on both routines at the new thread
        // count.
        pl::sandwich_product(k, a.data(), m2.data(), work.data(), o2.data(), {}, {threads, 0});
        EXPECT_EQ(m2, meat);
        EXPECT_EQ(o2, out);
    }
}

// A fixed stream of uniforms: a linear congruential sequence.
double lcg(void* ctx) {
    // ctx is the caller's state, advanced by one step per call; the unsigned arithmetic wraps
    // modulo 2^64.
    auto* state = static_cast<std::uint64_t*>(ctx);
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits convert to double exactly, and the added half keeps the result above 0: if
    // those bits are all zero it is 2^-54.
    return (static_cast<double>(*state >> 11) + 0.5) * 0x1p-53;
}

TEST(Gibbs, ChainsRepeatWithTheirUniformsAndDrawZerosAndOnes) {
    const Problem pr = make(Form::C, 5, 2, 40, 3);
    std::vector<double> work(static_cast<std::size_t>(pl::gibbs_workspace_size(pr.shape)));
    // Room for 40 rows of 5 outcomes in each of 3 draws.
    std::vector<int> a(40 * 5 * 3), b(40 * 5 * 3);
    // Two states with the same start, so both chains see the same uniforms. They share work, so
    // the second run begins on what the first left there.
    std::uint64_t s1 = 42, s2 = 42;
    pl::gibbs(pr.shape, pr.n, pr.x.data(), pr.beta.data(), 3, 10, 2, {lcg, &s1}, a.data(),
              work.data());
    pl::gibbs(pr.shape, pr.n, pr.x.data(), pr.beta.data(), 3, 10, 2, {lcg, &s2}, b.data(),
              work.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(s1, s2);
    // one uniform per outcome per sweep: (10 + 3 * 2) sweeps of 5 for each row
    std::uint64_t s3 = 42;
    // Stepping a third state 3200 times and comparing it with s1 checks how many uniforms a chain
    // used, which equal draws alone would not show.
    for (int i = 0; i < 40 * 16 * 5; ++i) lcg(&s3);
    EXPECT_EQ(s1, s3);
    for (int z : a) EXPECT_TRUE(z == 0 || z == 1);
}

}  // namespace
