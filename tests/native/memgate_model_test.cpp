// Memory gate for the model routines: permuta_, cloga_/clogb_/clogc_ and
// logposta_/logpostb_/logpostc_.  Arrays at exactly their documented sizes
// (gate.h), counts m = 0 .. 8 (and the table-less m = -1 and 31 that
// permuta_ and the negative log-likelihood define), nobs = 0, 1 and more,
// ncov = 0, 1 and more (model C: ncov >= 1, its contract), parameters and
// covariates with the IEEE edge values, priors that are positive definite,
// singular, not positive definite or have a zero row.  Every case runs with
// zeroed and with garbage-filled scratch (bit-identical results wanted) and
// checks that the read-only arguments keep every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gate/gate.h"
#include "quorvel.h"
#include "support/forms.h"

namespace {

using namespace quorvel_gate;

using Form = quorvel_test::FormInfo;
using quorvel_test::kForms;

idx table_rows(int m) { return (m >= 0 && m <= 30) ? idx{1} << m : 0; }

struct Counts {
    int m, n, p;
};

// The count grid: every m of 0..8 with a few n and p, edge values in x and
// beta on every other case.
std::vector<Counts> count_grid(int max_m) {
    std::vector<Counts> out;
    for (int m = 0; m <= max_m; ++m)
        for (int n : {0, 1, 7})
            for (int p : {0, 1, 3}) out.push_back({m, n, p});
    out.push_back({2, 40, 2});
    return out;
}

TEST(MemGateModel, PatternTableStaysInsideItsArray) {
    for (int m : {-1, 0, 1, 2, 3, 5, 8, 12, 31}) {
        SCOPED_TRACE("m = " + std::to_string(m));
        expect_scratch_blind([&](Fill f) {
            Exact<int> patterns(table_rows(m) * std::max(m, 0), f);
            permuta_(&m, patterns.data());
            Outcome o;
            // No table (m <= 0 or m >= 31): nothing may be written.
            if (table_rows(m) * std::max(m, 0) > 0) o.add("patterns", patterns);
            return o;
        });
    }
}

TEST(MemGateModel, NegativeLogLikelihoodStaysInsideItsArrays) {
    std::mt19937_64 gen(42);
    std::vector<Counts> grid = count_grid(8);
    grid.push_back({-1, 3, 2});  // no table: T_norm = -Inf
    grid.push_back({31, 2, 1});
    int serial = 0;
    for (const Form& form : kForms)
        for (const Counts& c : grid) {
            if (c.p < form.min_ncov) continue;
            SCOPED_TRACE(std::string("model ") + form.name + ", m = " + std::to_string(c.m) +
                         ", nobs = " + std::to_string(c.n) + ", ncov = " + std::to_string(c.p));
            const int edge = (++serial % 2) ? 3 : 0;
            const int mm = std::max(c.m, 0);
            std::vector<int> y(static_cast<std::size_t>(c.n * mm));
            for (int& v : y) v = static_cast<int>(gen() % 2);
            const std::vector<double> x = random_values(gen, idx{c.n} * c.p, 1.0, edge);
            const std::vector<double> beta =
                random_values(gen, form.npar(c.m, c.p), 0.5, edge);
            const int nint = -7;  // never read
            double first = 0.0;
            expect_scratch_blind([&](Fill f) {
                Exact<int> yv(y), patterns(table_rows(c.m) * mm, f);
                Exact<double> xv(x), bv(beta);
                Inputs in;
                in.keep("y", yv);
                in.keep("x", xv);
                in.keep("beta", bv);
                double negll = f == Fill::zero ? 0.0 : -1.5;
                form.negll(&c.m, &c.n, &c.p, &nint, yv.data(), xv.data(), bv.data(),
                           patterns.data(), &negll);
                in.expect_unchanged();
                first = negll;
                Outcome o;
                o.add_value("negll", negll);
                if (table_rows(c.m) * mm > 0) o.add("patterns", patterns);
                o.add_console();
                return o;
            });
            if (c.n == 0 || c.m == 0) EXPECT_EQ(first, 0.0);
        }
}

TEST(MemGateModel, LogPosteriorStaysInsideItsArrays) {
    std::mt19937_64 gen(43);
    int serial = 0;
    for (const Form& form : kForms)
        for (const Counts& c : count_grid(6)) {
            if (c.p < form.min_ncov) continue;
            const int pairs = quorvel_test::pair_count(c.m);
            for (int nint : {pairs, 0, pairs + 1}) {
                for (int prior : {0, 1, 2, 3}) {  // spd, zero row, not p.d., edge values
                    SCOPED_TRACE(std::string("model ") + form.name + ", m = " +
                                 std::to_string(c.m) + ", nobs = " + std::to_string(c.n) +
                                 ", ncov = " + std::to_string(c.p) +
                                 ", nint = " + std::to_string(nint) +
                                 ", prior " + std::to_string(prior));
                    const int k = form.prior_dim(c.m, c.p, nint);
                    const int edge = (++serial % 3 == 0) ? 4 : 0;
                    std::vector<int> y(static_cast<std::size_t>(c.n * c.m));
                    for (int& v : y) v = static_cast<int>(gen() % 2);
                    const std::vector<double> x = random_values(gen, idx{c.n} * c.p, 1.0, edge);
                    const std::vector<double> beta = random_values(
                        gen, std::max(k, form.npar(c.m, c.p)), 0.5, edge);
                    const std::vector<double> pmean = random_values(gen, k, 0.5);
                    std::vector<double> pcov = spd_matrix(gen, k);
                    if (prior == 1 && k > 0)
                        for (int j = 0; j < k; ++j) pcov[(k - 1) + j * k] = 0.0;
                    if (prior == 2 && k > 0) pcov[0] = -2.0;
                    if (prior == 3) pcov = random_values(gen, idx{k} * k, 1.0, 2);
                    Exact<int> table(table_rows(c.m) * c.m);
                    permuta_(&c.m, table.data());
                    expect_scratch_blind([&](Fill f) {
                        Exact<int> yv(y), patterns(table.values());
                        Exact<double> xv(x), bv(beta), pm(pmean), pc(pcov);
                        Exact<double> vv(k, f), acopy(idx{k} * k, f), ainv(idx{k} * k, f),
                            diff(k, f);
                        Exact<int> indx(k, f);
                        Inputs in;
                        in.keep("y", yv);
                        in.keep("x", xv);
                        in.keep("beta", bv);
                        in.keep("pmean", pm);
                        in.keep("pcov", pc);
                        in.keep("patterns", patterns);
                        double logpost = f == Fill::zero ? 0.0 : -1.5;
                        form.logpost(&c.p, &nint, bv.data(), pm.data(), pc.data(), &c.n, &c.m,
                                     yv.data(), xv.data(), patterns.data(), &logpost, vv.data(),
                                     acopy.data(), ainv.data(), diff.data(), indx.data());
                        in.expect_unchanged();
                        Outcome o;
                        o.add_value("logpost", logpost);
                        o.add_console();
                        return o;
                    });
                }
            }
        }
}

}  // namespace
