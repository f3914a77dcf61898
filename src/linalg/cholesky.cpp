// cholesky.cpp - packed Cholesky factorisation A = U'U (cholesky_).
//
// The right-looking outer-product form of the Cholesky algorithm (Golub and
// Van Loan, Matrix Computations, the outer-product Cholesky), worked in
// place in the packed upper triangle: row i is finished by a square root and
// one reciprocal scaling, then subtracted as an outer product from every
// later row whose multiplier is not zero.
//
// Contract: only the upper triangle of a, diagonal included, is read.  A
// pivot p <= 0 (either zero) prints "matrix is not positive definite" and
// "in chol subroutine" and stops at once: rows before the failing one are
// final, the failing pivot keeps the value that failed and the rest of the
// triangle holds the partly reduced matrix.  A NaN pivot does not compare
// as <= 0; it goes on silently and poisons every later row.
#include "host/host.h"
#include "linalg/linalg.h"
#include "quorvel.h"

#include <cmath>

namespace quorvel::linalg {

void report_not_positive_definite() noexcept {
    host::print_line("matrix is not positive definite");
    host::print_line("in chol subroutine");
}

namespace {

bool not_positive_definite() noexcept {
    report_not_positive_definite();
    return false;
}

}  // namespace

bool cholesky(int n, const double* a, double* ufac) noexcept {
    const index nn = n;
    if (nn < 1) return true;  // outside the contract: nothing to read or write

    index k = 0;
    for (index i = 0; i < nn; ++i)
        for (index j = i; j < nn; ++j) ufac[k++] = a[j * nn + i];

    for (index i = 1; i < nn; ++i) {
        double* row_i = ufac + packed_offset(nn, i, i);  // U(i,i), U(i,i+1), ..., U(i,n)
        const double p = row_i[0];
        if (p <= 0.0) return not_positive_definite();
        const double s = std::sqrt(p);
        row_i[0] = s;
        const double r = 1.0 / s;  // one division, then multiplications
        for (index t = 1; t <= nn - i; ++t) row_i[t] = row_i[t] * r;

        for (index j = i + 1; j <= nn; ++j) {
            const double m = row_i[j - i];
            if (m == 0.0) continue;  // +0 and -0: keeps sparse factors cheap
            double* row_j = ufac + packed_offset(nn, j, j);
            for (index t = 0; t <= nn - j; ++t)
                row_j[t] = row_j[t] - m * row_i[j - i + t];
        }
    }

    double* last = ufac + packed_offset(nn, nn, nn);
    if (*last <= 0.0) return not_positive_definite();
    *last = std::sqrt(*last);
    return true;
}

}  // namespace quorvel::linalg

extern "C" void cholesky_(const int* ndim, const double* a, double* ufac) noexcept {
    static_cast<void>(quorvel::linalg::cholesky(*ndim, a, ufac));
}
