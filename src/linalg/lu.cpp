// lu.cpp - LU decomposition and substitution (dludcmp_, dlubksb_).
//
// Crout's method with partial pivoting on implicitly scaled rows: each
// candidate pivot is weighed by |s| / max_k |a(i,k)| of its row in the input
// matrix, so the choice does not depend on how the rows happen to be scaled.
// L (unit diagonal implied) and U overwrite a; indx(j) is the row swapped
// with row j at column j.
//
// Numerical caveats, all part of the results:
//   - the row maximum starts at 0 and grows only by strictly larger values,
//     so NaN never counts; a row whose maximum stays 0 (all zeros or NaN)
//     prints "ERROR: inverting a zero matrix" / "in dludcmp subroutine" and
//     the decomposition stops with a and indx untouched;
//   - the pivot test is >=: among equal scaled sizes the last row wins, and
//     an all-zero column picks row n;
//   - an exactly zero pivot (+0 or -0) becomes 1e-22, so a singular matrix
//     still decomposes and its determinant is tiny instead of zero;
//   - when every candidate of a column is NaN no row qualifies and row j
//     stays the pivot row (no interchange), so indx(j) is always in j..n.
#include "host/host.h"
#include "linalg/linalg.h"
#include "quorvel.h"

#include <cmath>

namespace quorvel::linalg {

void report_zero_row() noexcept {
    host::print_line("ERROR: inverting a zero matrix");
    host::print_line("in dludcmp subroutine");
}

namespace {

constexpr double tiny_pivot = 1e-22;

bool zero_matrix() noexcept {
    report_zero_row();
    return false;
}

}  // namespace

bool lu_decompose(double* a, int n, int* indx, double* dsign, double* vv) noexcept {
    *dsign = 1.0;
    const index nn = n;
    if (nn < 1) return true;
    // a(i,j) with 0-based i, j
    auto at = [a, nn](index i, index j) noexcept -> double& { return a[j * nn + i]; };

    for (index i = 0; i < nn; ++i) {
        double big = 0.0;
        for (index j = 0; j < nn; ++j) {
            const double t = std::fabs(at(i, j));
            if (t > big) big = t;
        }
        if (big == 0.0) return zero_matrix();
        vv[i] = 1.0 / big;
    }

    for (index j = 0; j < nn; ++j) {
        for (index i = 1; i < j; ++i) {
            double s = at(i, j);
            for (index k = 0; k < i; ++k) s = s - at(i, k) * at(k, j);
            at(i, j) = s;
        }

        double best = 0.0;
        index imax = j;  // kept when no candidate qualifies (all NaN)
        for (index i = j; i < nn; ++i) {
            double s = at(i, j);
            for (index k = 0; k < j; ++k) s = s - at(i, k) * at(k, j);
            at(i, j) = s;
            const double t = vv[i] * std::fabs(s);
            if (t >= best) {
                best = t;
                imax = i;
            }
        }

        if (imax != j) {
            for (index k = 0; k < nn; ++k) {
                const double t = at(imax, k);
                at(imax, k) = at(j, k);
                at(j, k) = t;
            }
            *dsign = -*dsign;
            vv[imax] = vv[j];
        }
        indx[j] = static_cast<int>(imax + 1);

        if (at(j, j) == 0.0) at(j, j) = tiny_pivot;
        if (j < nn - 1) {
            const double r = 1.0 / at(j, j);
            for (index i = j + 1; i < nn; ++i) at(i, j) = at(i, j) * r;
        }
    }
    return true;
}

void lu_solve(const double* a, int n, const int* indx, double* b) noexcept {
    const index nn = n;
    if (nn < 1) return;
    auto at = [a, nn](index i, index j) noexcept { return a[j * nn + i]; };

    // Forward substitution with the interchanges applied on the fly; the
    // sums start at the first non-zero (or NaN) entry of the permuted b, so
    // a unit vector skips its leading zero rows.
    index first = -1;
    for (index i = 0; i < nn; ++i) {
        const index p = index{indx[i]} - 1;
        double s = b[p];
        b[p] = b[i];
        if (first >= 0) {
            for (index k = first; k < i; ++k) s = s - at(i, k) * b[k];
        } else if (s != 0.0) {
            first = i;
        }
        b[i] = s;
    }

    for (index i = nn - 1; i >= 0; --i) {
        double s = b[i];
        for (index k = i + 1; k < nn; ++k) s = s - at(i, k) * b[k];
        b[i] = s / at(i, i);
    }
}

}  // namespace quorvel::linalg

extern "C" {

void dludcmp_(double* a, const int* ndim, int* indx, double* dsign, double* vv) noexcept {
    static_cast<void>(quorvel::linalg::lu_decompose(a, *ndim, indx, dsign, vv));
}

void dlubksb_(const double* a, const int* ndim, const int* indx, double* b) noexcept {
    quorvel::linalg::lu_solve(a, *ndim, indx, b);
}

}  // extern "C"
