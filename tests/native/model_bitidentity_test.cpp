// The optimised likelihood against the literal one: on thousands of seeded
// random problems, edge values included (+-0, NaN, +-Inf, overflowing
// scores, denormals in parameters and covariates, outcomes outside {0, 1},
// duplicated covariate rows, tables that are not the pattern table), the
// three totals and the entry points' results must be the same bits.
//
// The optimised totals are compiled into this test from their source, so
// that all three totals are compared and not only the one combination the
// entry points return; the entry points are compared through the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/likelihood.cpp"
#include "quorvel.h"
#include "support/testing.h"
#include "reference/literal_likelihood.h"
#include "support/forms.h"

namespace {

using quorvel::model::Data;
using quorvel::model::FormA;
using quorvel::model::FormB;
using quorvel::model::FormC;
using quorvel::model::Totals;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using quorvel_test::bits;

std::string hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a (0x%016llx)", v, static_cast<unsigned long long>(bits(v)));
    return buf;
}

// Bit equality, except that every NaN matches every NaN.  Which NaN a sum
// of two NaNs returns (sign, payload) is left open by IEEE 754 and follows
// the operand order the compiler happens to choose: the literal loop itself
// gives -NaN built by g++ and +NaN built by clang++ for the same data.
std::uint64_t canonical(double v) { return std::isnan(v) ? bits(kNaN) : bits(v); }

#define EXPECT_SAME_BITS(got, want) \
    EXPECT_EQ(canonical(got), canonical(want)) << "got " << hex(got) << ", want " << hex(want)

// The library's form types and the entry points of the same forms.
template <class Form>
struct Traits;
template <>
struct Traits<FormA> : quorvel_test::ModelA {};
template <>
struct Traits<FormB> : quorvel_test::ModelB {};
template <>
struct Traits<FormC> : quorvel_test::ModelC {};

struct Problem {
    int m = 0, n = 0, p = 0;
    std::vector<int> y, patterns;
    std::vector<double> x, beta;
    Data data() const { return Data{m, n, p, y.data(), x.data(), patterns.data()}; }
};

// Values that break every shortcut that is not exact.
constexpr double kEdges[] = {0.0,   -0.0,  kNaN,    kInf,   -kInf,  4.9e-324, -2.2e-308,
                             1e300, -1e300, 710.0, -745.2, 1.0,    -1.0,     0x1p-1074};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : gen_(seed) {}

    int uniform_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(gen_); }
    double value(double edge_rate, double sd) {
        if (edge_rate > 0.0 && chance(edge_rate))
            return kEdges[uniform_int(0, static_cast<int>(std::size(kEdges)) - 1)];
        return std::normal_distribution<double>(0.0, sd)(gen_);
    }

    // A random problem of the form with npar parameters.  Covariate rows are
    // drawn from at most dup distinct rows when dup > 0, so that eta vectors
    // repeat within and across batches (and, for many distinct rows, evict
    // one another from the memo).
    Problem problem(int m, int n, int p, int npar, double x_edges, double beta_edges, int dup,
                    double y_odd) {
        Problem pr;
        pr.m = m;
        pr.n = n;
        pr.p = p;
        pr.y.resize(static_cast<std::size_t>(n) * (m > 0 ? m : 0));
        for (int& v : pr.y) v = chance(y_odd) ? uniform_int(-3, 5) : (chance(0.45) ? 1 : 0);
        pr.x.resize(static_cast<std::size_t>(n) * p);
        const int distinct = dup > 0 ? uniform_int(1, dup) : n;
        std::vector<double> rows(static_cast<std::size_t>(distinct > 0 ? distinct : 1) * p);
        for (double& v : rows) v = value(x_edges, 1.0);
        for (int i = 0; i < n; ++i) {
            const int src = dup ? uniform_int(0, distinct - 1) : i;
            for (int k = 0; k < p; ++k)
                pr.x[static_cast<std::size_t>(k) * n + i] =
                    dup ? rows[static_cast<std::size_t>(src) * p + k] : value(x_edges, 1.0);
        }
        pr.beta.resize(npar > 0 ? npar : 1);
        for (double& v : pr.beta) v = value(beta_edges, 0.6);
        const std::ptrdiff_t rows_of_table = (m >= 0 && m <= 30) ? std::ptrdiff_t{1} << m : 0;
        pr.patterns.assign(rows_of_table * (m > 0 ? m : 0) + 1, -1);
        permuta_(&m, pr.patterns.data());
        return pr;
    }

private:
    std::mt19937 gen_;
};

// Every batch kernel of the library: the one this processor selects and
// each width it may select elsewhere.
struct Kernel {
    const char* name;
    quorvel::model::BatchLogSums run;
};
const Kernel kKernels[] = {
    {"selected", quorvel::model::batch_log_sums()},
    {"two lanes", quorvel::model::kBase},
#if QUORVEL_LIKELIHOOD_AVX
    {"four lanes", CPU_FEATURE_ACTIVE(AVX) ? quorvel::model::kAvx : quorvel::model::BatchLogSums{}},
#endif
};

template <class Form>
void expect_same_totals(const Problem& pr) {
    const Data d = pr.data();
    const Totals want = quorvel_reference::literal_totals<Form>(d, pr.beta.data());
    for (const Kernel& k : kKernels) {
        if (k.run.run == nullptr) continue;
        SCOPED_TRACE(k.name);
        const Totals got = quorvel::model::evaluate<Form>(d, pr.beta.data(), k.run);
        EXPECT_SAME_BITS(got.t_norm, want.t_norm);
        EXPECT_SAME_BITS(got.t_lin, want.t_lin);
        EXPECT_SAME_BITS(got.t_int, want.t_int);
    }
    const Totals got = quorvel::model::totals<Form>(d, pr.beta.data());
    EXPECT_SAME_BITS(got.t_norm, want.t_norm);
}

// The entry point of the form through the library: result, the table left
// in the scratch array, and inputs unchanged.
template <class Form>
void expect_same_entry(const Problem& pr) {
    const int nint = pr.m * (pr.m - 1) / 2;
    const Problem before = pr;
    std::vector<int> scratch(pr.patterns.size(), 0x5a5a5a5a);
    double got = -1.0;
    Traits<Form>::negll()(&pr.m, &pr.n, &pr.p, &nint, pr.y.data(), pr.x.data(), pr.beta.data(),
                        scratch.data(), &got);
    const double want =
        pr.n <= 0 ? 0.0
                  : quorvel_reference::literal_negative_log_likelihood<Form>(pr.data(),
                                                                             pr.beta.data());
    EXPECT_SAME_BITS(got, want);
    std::vector<int> table = pr.patterns;
    if (pr.m < 1 || pr.m > 30) table.assign(table.size(), 0x5a5a5a5a);  // nothing written
    table.back() = 0x5a5a5a5a;  // the element past the table is never written
    EXPECT_EQ(scratch, table);
    EXPECT_EQ(pr.x.size(), before.x.size());
    for (std::size_t k = 0; k < pr.x.size(); ++k) EXPECT_EQ(bits(pr.x[k]), bits(before.x[k]));
    EXPECT_EQ(pr.y, before.y);
}

template <class Form>
class BitIdentity : public ::testing::Test {};
using Forms = ::testing::Types<FormA, FormB, FormC>;
TYPED_TEST_SUITE(BitIdentity, Forms);

// Classes of random problems: sizes, how often an edge value replaces a
// normal draw in x and in beta, duplicated covariate rows, odd outcomes.
struct Mix {
    const char* what;
    int m_lo, m_hi, n_hi, p_hi;
    double x_edges, beta_edges;
    int dup;  // at most this many distinct covariate rows; 0: all distinct
    double y_odd;
    int count;
};

constexpr Mix kMixes[] = {
    {"finite, small", 0, 6, 40, 4, 0.0, 0.0, 0, 0.0, 600},
    {"finite, across batches", 1, 4, 700, 3, 0.0, 0.0, 0, 0.0, 60},
    {"duplicated rows", 1, 6, 600, 3, 0.0, 0.0, 6, 0.0, 200},
    {"many duplicated rows", 1, 4, 900, 3, 0.0, 0.0, 120, 0.0, 60},
    {"edge covariates", 1, 6, 60, 4, 0.08, 0.0, 0, 0.0, 400},
    {"edge covariates, duplicated rows", 1, 5, 300, 3, 0.1, 0.0, 6, 0.0, 150},
    {"edge covariates, past the memo trial", 1, 4, 400, 3, 0.01, 0.0, 0, 0.05, 60},
    {"edge parameters", 1, 6, 30, 3, 0.0, 0.1, 0, 0.0, 400},
    {"edges everywhere, odd outcomes", 1, 6, 40, 3, 0.05, 0.05, 0, 0.2, 400},
    {"larger m", 7, 10, 40, 3, 0.02, 0.0, 0, 0.05, 60},
};

TYPED_TEST(BitIdentity, RandomProblems) {
    using Form = TypeParam;
    Generator g(20261222u);
    for (const Mix& mix : kMixes) {
        for (int c = 0; c < mix.count; ++c) {
            const int m = g.uniform_int(mix.m_lo, mix.m_hi);
            const int n = g.uniform_int(0, mix.n_hi);
            const int p = g.uniform_int(std::is_same_v<Form, FormC> ? 1 : 0, mix.p_hi);
            const Problem pr = g.problem(m, n, p, Traits<Form>::npar(m, p), mix.x_edges,
                                         mix.beta_edges, mix.dup, mix.y_odd);
            SCOPED_TRACE(::testing::Message() << mix.what << " #" << c << ": m = " << m
                                              << ", n = " << n << ", p = " << p);
            expect_same_totals<Form>(pr);
            expect_same_entry<Form>(pr);
            if (::testing::Test::HasFailure()) return;  // one report is enough
        }
    }
}

TYPED_TEST(BitIdentity, TablesThatAreNotThePatternTable) {
    // The log-posterior routines read the caller's table as it is; any other
    // content must still give the literal sums over that content.
    using Form = TypeParam;
    Generator g(77u);
    for (int c = 0; c < 200; ++c) {
        const int m = g.uniform_int(1, 5), n = g.uniform_int(1, 30), p = g.uniform_int(1, 3);
        Problem pr = g.problem(m, n, p, Traits<Form>::npar(m, p), 0.0, 0.0, c % 2 == 0 ? 6 : 0, 0.0);
        const std::size_t at = static_cast<std::size_t>(g.uniform_int(0, (1 << m) * m - 1));
        pr.patterns[at] = g.chance(0.5) ? 1 - pr.patterns[at] : g.uniform_int(-2, 3);
        SCOPED_TRACE(::testing::Message() << "#" << c << ": entry " << at << " = " << pr.patterns[at]);
        expect_same_totals<Form>(pr);
    }
}

TYPED_TEST(BitIdentity, SignedZerosAndNoTable) {
    using Form = TypeParam;
    struct Case {
        const char* what;
        int m, n, p;
        double x, beta;
    };
    const Case cases[] = {
        {"every value -0", 4, 9, 2, -0.0, -0.0},
        {"covariates -0, parameters +0", 3, 5, 2, -0.0, 0.0},
        {"covariates +0, parameters -0", 5, 5, 1, 0.0, -0.0},
        {"scores overflow exp", 3, 20, 2, 400.0, 1.0},
        {"no pattern table for m = 31", 31, 3, 1, 0.5, 0.25},
        {"no outcomes", 0, 4, 2, 1.5, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Problem pr;
        pr.m = c.m;
        pr.n = c.n;
        pr.p = c.p;
        pr.y.assign(static_cast<std::size_t>(c.n) * c.m, 1);
        pr.x.assign(static_cast<std::size_t>(c.n) * c.p, c.x);
        pr.beta.assign(Traits<Form>::npar(c.m, c.p) + 1, c.beta);
        const std::ptrdiff_t rows = (c.m >= 0 && c.m <= 30) ? std::ptrdiff_t{1} << c.m : 0;
        pr.patterns.assign(rows * c.m + 1, -1);
        permuta_(&pr.m, pr.patterns.data());
        expect_same_totals<Form>(pr);
        expect_same_entry<Form>(pr);
    }
}

TYPED_TEST(BitIdentity, AllZeroProblemsHaveTheirExactTotals) {
    // Every eta and theta a zero of either sign: each of the 2^m pattern
    // scores is +0 (a score starts at +0, and +0 + -0 is +0), so S_i = 2^m
    // exactly, T_norm is n copies of log(2^m) added in turn, and T_lin and
    // T_int are +0.  A sum started at -0, or a zero term that flips a sign,
    // shows in the bits.
    using Form = TypeParam;
    const double zeros[] = {0.0, -0.0};
    for (const double x : zeros)
        for (const double beta : zeros)
            for (int m = 1; m <= 6; ++m) {
                SCOPED_TRACE(::testing::Message() << "x " << x << ", beta " << beta << ", m " << m);
                Problem pr;
                pr.m = m;
                pr.n = 7;
                pr.p = 2;
                pr.y.assign(static_cast<std::size_t>(pr.n) * m, 1);
                pr.x.assign(static_cast<std::size_t>(pr.n) * pr.p, x);
                pr.beta.assign(Traits<Form>::npar(m, pr.p), beta);
                pr.patterns.assign(static_cast<std::size_t>(1) << m, 0);
                pr.patterns.resize((std::size_t{1} << m) * m);
                permuta_(&pr.m, pr.patterns.data());
                double t_norm = 0.0;
                for (int i = 0; i < pr.n; ++i) t_norm = t_norm + std::log(std::ldexp(1.0, m));
                const Totals got = quorvel::model::totals<Form>(pr.data(), pr.beta.data());
                EXPECT_SAME_BITS(got.t_norm, t_norm);
                EXPECT_SAME_BITS(got.t_lin, 0.0);
                EXPECT_SAME_BITS(got.t_int, 0.0);
            }
}

}  // namespace
