// Memory gate for the dense linear algebra: cholesky_, dludcmp_, dlubksb_,
// invdet_, dmvn_.  Every array is allocated at exactly its documented size
// (see gate.h); each case runs with zeroed and with garbage-filled scratch
// and must give bit-identical results; read-only arguments are compared
// byte for byte after the call.  The residual ratios are LAPACK's test
// ratios (xPOT01, xGET02, xGET03), which a backward-stable factorisation
// keeps below 30 on well-conditioned matrices: the one rule of the random
// linear-algebra identities (U'U = A, A x = b, A A^-1 = I; P A = L U in
// linalg_lu_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gate/gate.h"
#include "quorvel.h"

namespace {

using namespace quorvel_gate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Entry (i, j), counted from 0, sits at a[i + j * n], so a loop over j with i fixed walks along a
// row. The text in what serves only to label failures.
struct Matrix {
    std::string what;
    int n;
    std::vector<double> a;  // column-major, n x n
};

// The matrices of the gate: well-posed ones of many orders, and the edges:
// singular, not positive definite, a zero row, NaN and infinite entries,
// every IEEE edge value, and garbage in the strict lower triangle.
std::vector<Matrix> gate_matrices() {
    // The seed is fixed and the generator local, so each call returns the same matrices and a
    // failing case can be reproduced. The draws are sequential: a matrix inserted in the middle
    // changes the random ones after it.
    std::mt19937_64 gen(20240611);
    std::vector<Matrix> out;
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 10, 17, 50}) {
        out.push_back({"spd", n, spd_matrix(gen, n)});
        out.push_back({"general", n, general_matrix(gen, n)});
    }
    for (int n : {1, 2, 3, 5, 8}) {
        std::vector<double> a = spd_matrix(gen, n);
        // Only entries with i > j are overwritten, so the upper triangle still describes the
        // positive definite matrix. With n = 3 the entries (1,0), (2,0), (2,1) take edge values 1,
        // 2 and 3; with n = 1 nothing changes.
        for (int j = 0; j < n; ++j)
            for (int i = j + 1; i < n; ++i) a[i + j * n] = edge_values()[(i + j) % 10];
        out.push_back({"spd, edge values below the diagonal", n, a});

        std::vector<double> e = random_values(gen, n * n, 1.0, 2);
        out.push_back({"edge values", n, e});

        std::vector<double> z = general_matrix(gen, n);
        // The zeros alternate in sign along the row, +0.0 in even columns and -0.0 in odd ones, so
        // both encodings reach the pivot search.
        for (int j = 0; j < n; ++j) z[(n - 1) + j * n] = (j % 2) ? -0.0 : 0.0;
        out.push_back({"zero last row", n, z});

        std::vector<double> nanrow = general_matrix(gen, n);
        for (int j = 0; j < n; ++j) nanrow[0 + j * n] = kNaN;
        out.push_back({"NaN first row", n, nanrow});

        std::vector<double> neg = spd_matrix(gen, n);
        // The leading block of order n - 1 stays positive definite, so a Cholesky factorisation
        // breaks down only at its last step, after the other rows of the factor have been
        // computed.
        neg[(n - 1) + (n - 1) * n] = -1.0;
        out.push_back({"negative last pivot", n, neg});

        std::vector<double> nan_diag = spd_matrix(gen, n);
        nan_diag[0] = kNaN;
        out.push_back({"NaN first pivot", n, nan_diag});

        std::vector<double> inf = general_matrix(gen, n);
        // The flat index moves around with n: n = 2 gives index 2, entry (0,1); n = 3 gives index
        // 4, entry (1,1). With n = 1 it is index 0, which the next assignment replaces by -Inf.
        inf[n * n / 2] = kInf;
        inf[0] = -kInf;
        out.push_back({"infinite entries", n, inf});

        out.push_back({"all zeros", n, std::vector<double>(static_cast<std::size_t>(n * n), 0.0)});
        out.push_back({"all ones (singular, semidefinite)", n,
                       std::vector<double>(static_cast<std::size_t>(n * n), 1.0)});
    }
    // A repeated row: singular without a zero row, so the zero pivot is replaced.
    for (int n : {2, 3, 6}) {
        std::vector<double> a = general_matrix(gen, n);
        // Row 1 becomes a copy of row 0, which needs n >= 2; hence the orders start at 2.
        for (int j = 0; j < n; ++j) a[1 + j * n] = a[0 + j * n];
        out.push_back({"repeated row", n, a});
    }
    out.push_back({"rows (1,2),(2,4)", 2, {1.0, 2.0, 2.0, 4.0}});
    // The initialiser runs down the columns while the label names rows: column 0 is (0,0) and
    // column 1 is (1,1).
    out.push_back({"rows (0,1),(0,1)", 2, {0.0, 0.0, 1.0, 1.0}});
    // Nonsingular, but with a zero in the first pivot position, so elimination works only after a
    // row interchange.
    out.push_back({"rows (0,1),(1,0)", 2, {0.0, 1.0, 1.0, 0.0}});
    return out;
}

std::string trace(const Matrix& m) { return m.what + ", n = " + std::to_string(m.n); }

TEST(MemGateLinalg, CholeskyStaysInsideItsArrays) {
    for (const Matrix& m : gate_matrices()) {
        SCOPED_TRACE(trace(m));
        const int n = m.n;
        // The lambda runs once per fill and builds its arrays anew each time, so nothing one run
        // overwrites can leak into the other.
        expect_scratch_blind([&](Fill f) {
            // The factor is packed, n(n+1)/2 elements, 15 for n = 5. It starts with the fill and
            // is compared for failing matrices too, so an element left unwritten shows up as a
            // difference.
            Exact<double> a(m.a), ufac(idx{n} * (n + 1) / 2, f);
            Inputs in;
            in.keep("a", a);
            cholesky_(&n, a.data(), ufac.data());
            in.expect_unchanged();
            Outcome o;
            o.add("ufac", ufac);
            o.add_console();
            return o;
        });
    }
}

TEST(MemGateLinalg, LuDecompositionAndSubstitutionStayInsideTheirArrays) {
    std::mt19937_64 gen(7);
    std::vector<Matrix> cases = gate_matrices();
    cases.push_back({"order 0", 0, {}});
    for (const Matrix& m : cases) {
        SCOPED_TRACE(trace(m));
        const int n = m.n;
        const std::vector<double> rhs = random_values(gen, n, 1.0, 3);
        expect_scratch_blind([&](Fill f) {
            Exact<double> a(m.a), vv(n, f);
            Exact<int> indx(n, f);
            // The scalar output also starts differently per fill, so a path that returns without
            // setting it is caught.
            double dsign = f == Fill::zero ? 0.0 : kNaN;
            dludcmp_(a.data(), &n, indx.data(), &dsign, vv.data());
            Outcome o;
            o.add("a", a);
            o.add_value("dsign", dsign);
            o.add_console();
            // Console output marks a failed factorisation. The substitution must then be skipped,
            // because indx still holds the fill and would be used as row numbers.
            if (!quorvel_test::console().empty()) return o;  // indx untouched: caller's content
            o.add("indx", indx);
            // Pivot rows are 1-based, and step i can only choose among rows not yet eliminated:
            // with n = 3 and i = 1 the entry must be 2 or 3.
            for (idx i = 0; i < n; ++i) {
                EXPECT_GE(indx[i], i + 1);
                EXPECT_LE(indx[i], n);
            }
            Exact<double> b(rhs);
            Inputs in;
            // The factors are registered only now, since dludcmp_ overwrites a; from here on a and
            // indx are inputs, and b alone may change, from right-hand side to solution.
            in.keep("a (factors)", a);
            in.keep("indx", indx);
            dlubksb_(a.data(), &n, indx.data(), b.data());
            in.expect_unchanged();
            o.add("b", b);
            return o;
        });
    }
}

TEST(MemGateLinalg, InverseStaysInsideItsArrays) {
    std::vector<Matrix> cases = gate_matrices();
    cases.push_back({"order 0", 0, {}});
    for (const Matrix& m : cases) {
        SCOPED_TRACE(trace(m));
        const int n = m.n;
        expect_scratch_blind([&](Fill f) {
            Exact<double> a(m.a), ainv(idx{n} * n, f), vv(n, f);
            Exact<int> indx(n, f);
            double logdet = f == Fill::zero ? 0.0 : kNaN;
            invdet_(a.data(), &n, ainv.data(), &logdet, indx.data(), vv.data());
            Outcome o;
            // invdet_ destroys a, so it is compared as an output instead of being kept as an
            // input. Together with ainv and logdet it must be independent of the fill even when
            // the matrix is rejected.
            o.add("a", a);
            o.add("ainv", ainv);
            o.add_value("logdet", logdet);
            o.add_console();
            if (quorvel_test::console().empty()) o.add("indx", indx);
            return o;
        });
    }
}

TEST(MemGateLinalg, NormalLogDensityStaysInsideItsArrays) {
    std::mt19937_64 gen(11);
    std::vector<Matrix> cases = gate_matrices();
    cases.push_back({"order 0", 0, {}});
    for (const Matrix& m : cases) {
        SCOPED_TRACE(trace(m));
        const int n = m.n;
        const std::vector<double> x = random_values(gen, n, 1.0, 4), mu = random_values(gen, n);
        expect_scratch_blind([&](Fill f) {
            Exact<double> xv(x), muv(mu), sigma(m.a);
            Exact<double> vv(n, f), acopy(idx{n} * n, f), ainv(idx{n} * n, f), diff(n, f);
            Exact<int> indx(n, f);
            Inputs in;
            in.keep("xvec", xv);
            in.keep("mu", muv);
            // Unlike invdet_, dmvn_ must preserve its matrix; the factorisation takes place in
            // acopy.
            in.keep("sigma", sigma);
            double logdens = f == Fill::zero ? 0.0 : kNaN;
            dmvn_(&n, xv.data(), muv.data(), sigma.data(), &logdens, vv.data(), acopy.data(),
                  ainv.data(), diff.data(), indx.data());
            in.expect_unchanged();
            Outcome o;
            o.add_value("logdens", logdens);
            o.add_console();
            // After a console message only logdens and the message itself are compared; the work
            // arrays count only for a run that went through.
            if (quorvel_test::console().empty()) {
                o.add("acopy", acopy);
                o.add("ainv", ainv);
                o.add("diff", diff);
            }
            return o;
        });
    }
}

// ---- residual ratios on well-posed matrices ---------------------------

const int kOrders[] = {1, 2, 3, 5, 10, 50};

TEST(MemGateLinalg, CholeskyResidualRatio) {
    // ||U'U - A||_1 / (n ||A||_1 eps), LAPACK's xPOT01.
    std::mt19937_64 gen(101);
    for (int n : kOrders) {
        for (int rep = 0; rep < 5; ++rep) {
            SCOPED_TRACE("n = " + std::to_string(n));
            const std::vector<double> a = spd_matrix(gen, n);
            Exact<double> av(a), ufac(idx{n} * (n + 1) / 2);
            cholesky_(&n, av.data(), ufac.data());
            // ASSERT ends the whole test here, as a residual computed from a failed factor would
            // mean nothing.
            ASSERT_TRUE(quorvel_test::console().empty());
            std::vector<double> r(static_cast<std::size_t>(n * n));
            // U is packed row by row. For n = 3 the order is 00, 01, 02, 11, 12, 22, and U(1,2)
            // gives 1 * 4 / 2 + 2 = 4. The product being halved is always even, because i and 2n -
            // i - 1 differ in parity.
            auto u = [&](idx i, idx j) {  // 0-based, U(i,j) for i <= j
                return i <= j ? ufac[(i * (2 * n - i - 1)) / 2 + j] : 0.0;
            };
            for (idx i = 0; i < n; ++i) {
                // Flipping the sign of a row of U leaves U'U unchanged, so the residual can't
                // detect a negative diagonal; this check does.
                EXPECT_GT(u(i, i), 0.0);
                for (idx j = 0; j < n; ++j) {
                    double s = 0.0;
                    // Terms with q above min(i, j) would involve entries below the diagonal of U,
                    // which are zero.
                    for (idx q = 0; q <= std::min(i, j); ++q) s += u(q, i) * u(q, j);
                    r[i + j * n] = s - a[i + j * n];
                }
            }
            // A NaN in the ratio fails as well, since a comparison with NaN is false.
            EXPECT_LT(norm1(r, n) / (n * norm1(a, n) * kEps), kResidualBound);
        }
    }
}

TEST(MemGateLinalg, SolveResidualRatio) {
    // ||b - A x||_1 / (||A||_1 ||x||_1 eps), LAPACK's xGET02.
    std::mt19937_64 gen(202);
    for (int n : kOrders) {
        for (int rep = 0; rep < 5; ++rep) {
            SCOPED_TRACE("n = " + std::to_string(n));
            const std::vector<double> a = general_matrix(gen, n), random_b = random_values(gen, n);
            Exact<double> lu(a), vv(n);
            Exact<int> indx(n);
            double dsign = 0.0;
            // One factorisation serves n + 1 solves, which relies on dlubksb_ leaving lu and indx
            // as they are. The original a stays separate for the residual.
            dludcmp_(lu.data(), &n, indx.data(), &dsign, vv.data());
            for (idx c = -1; c < n; ++c) {  // a random b, then every unit vector
                // The label e_0 stands for the random right-hand side at c = -1; c = 0 is the
                // first unit vector, e_1.
                SCOPED_TRACE("b = e_" + std::to_string(c + 1));
                std::vector<double> b = random_b;
                if (c >= 0) b.assign(static_cast<std::size_t>(n), 0.0), b[c] = 1.0;
                // x starts as a copy of b and is solved in place, so b remains available for the
                // residual.
                Exact<double> x(b);
                dlubksb_(lu.data(), &n, indx.data(), x.data());
                std::vector<double> r(b);
                for (idx i = 0; i < n; ++i)
                    for (idx j = 0; j < n; ++j) r[i] -= a[i + j * n] * x[j];
                EXPECT_LT(norm1_vec(r) / (norm1(a, n) * norm1_vec(x.values()) * kEps),
                          kResidualBound);
            }
        }
    }
}

TEST(MemGateLinalg, InverseResidualRatio) {
    // ||I - A A^-1||_1 / (n ||A||_1 ||A^-1||_1 eps), LAPACK's xGET03.
    std::mt19937_64 gen(303);
    for (int n : kOrders) {
        for (int rep = 0; rep < 5; ++rep) {
            SCOPED_TRACE("n = " + std::to_string(n));
            // Even repetitions use general matrices and odd ones positive definite matrices, three
            // and two per order.
            const std::vector<double> a = rep % 2 ? spd_matrix(gen, n) : general_matrix(gen, n);
            Exact<double> lu(a), ainv(idx{n} * n), vv(n);
            Exact<int> indx(n);
            double logdet = 0.0;
            invdet_(lu.data(), &n, ainv.data(), &logdet, indx.data(), vv.data());
            const std::vector<double> inv = ainv.values();
            std::vector<double> r(static_cast<std::size_t>(n * n));
            for (idx i = 0; i < n; ++i)
                for (idx j = 0; j < n; ++j) {
                    // Each entry starts from the identity and the products are subtracted, using
                    // the untouched a because lu has been overwritten.
                    double s = i == j ? 1.0 : 0.0;
                    for (idx q = 0; q < n; ++q) s -= a[i + q * n] * inv[q + j * n];
                    r[i + j * n] = s;
                }
            // Dividing by both norms makes the ratio independent of scale: multiplying A by 10
            // divides its inverse by 10 and leaves the product of the norms unchanged.
            EXPECT_LT(norm1(r, n) / (n * norm1(a, n) * norm1(inv, n) * kEps), kResidualBound);
        }
    }
}

}  // namespace
