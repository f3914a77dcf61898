// linalg.h - dense linear algebra inside the library: packed Cholesky,
// Crout LU with implicit row scaling, inverse with log-determinant, and the
// multivariate normal log density.  Every routine works on caller-owned
// column-major arrays and allocates nothing.
#ifndef QUORVEL_LINALG_LINALG_H
#define QUORVEL_LINALG_LINALG_H

#include <cstddef>

namespace quorvel::linalg {

using index = std::ptrdiff_t;

// 0-based offset of U(i, j), 1-based i <= j, in the packed upper triangle of
// order n (row by row from the diagonal).
constexpr index packed_offset(index n, index i, index j) noexcept {
    return (i - 1) * (2 * n - i) / 2 + j - 1;
}

// The two console lines of a factorisation that meets a pivot <= 0, and of
// a decomposition that meets a zero row.
void report_not_positive_definite() noexcept;
void report_zero_row() noexcept;

// ufac <- packed U with U'U = a (upper triangle of a read).  On a pivot <= 0
// prints the two "chol" lines and returns false with the partial state; a
// NaN pivot passes silently.  n < 1 touches nothing and returns true.
bool cholesky(int n, const double* a, double* ufac) noexcept;

// In-place LU of a (Crout, partial pivoting on implicitly scaled rows); dsign
// is set to 1 first, then negated at every interchange.  Returns false after
// printing the two "dludcmp" lines when a row of a is zero (or zero and NaN);
// a and indx are then unchanged and only vv of the earlier rows is written.
// A column whose candidates are all NaN keeps row j as its pivot row.
bool lu_decompose(double* a, int n, int* indx, double* dsign, double* vv) noexcept;

// Solves A x = b in place with the factors of lu_decompose; indx must hold
// rows in 1..n as lu_decompose writes them.
void lu_solve(const double* a, int n, const int* indx, double* b) noexcept;

// ainv <- inverse of a (a destroyed: its LU factors), logdet <- log|det a|
// (sign dropped).  Returns false after the decomposition's zero-row lines:
// the caller's indx is then never used, logdet = -Inf (the determinant is
// exactly 0) and ainv is all NaN (no inverse exists).  n < 1: logdet = 0,
// no element touched, true.
bool invert(double* a, int n, double* ainv, double* logdet, int* indx, double* vv) noexcept;

// log N(x; mu, sigma) of order n, with the scratch arrays of dmvn_: the
// decomposition of the prior below, then its density at x.  NaN for a
// sigma with a zero row; n = 0 gives -0 and touches no element.
double mvn_log_density(int n, const double* x, const double* mu, const double* sigma,
                       double* vv, double* acopy, double* ainv, double* diff,
                       int* indx) noexcept;

// The normal log density in two steps, so that a covariance fixed over many
// points (the samplers' prior) is decomposed once: decompose_prior copies
// sigma into acopy and inverts it into ainv with its log-determinant,
// prior_log_density_at forms diff and the quadratic form with that ainv.
struct PriorFactor {
    int n;            // order
    double logdet;    // log|det sigma| as invert leaves it
    bool decomposed;  // false after the zero-row failure (its lines printed)
};

PriorFactor decompose_prior(int n, const double* sigma, double* vv, double* acopy,
                            double* ainv, int* indx) noexcept;

// log N(x; mu, sigma) from the factor and the ainv that decompose_prior
// left; diff <- x - mu.  Prints nothing.
double prior_log_density_at(const PriorFactor& f, const double* x, const double* mu,
                            const double* ainv, double* diff) noexcept;

// The console lines that a repeated decompose_prior would print: the two
// "dludcmp" lines when the decomposition failed, nothing otherwise.
void repeat_prior_report(const PriorFactor& f) noexcept;

}  // namespace quorvel::linalg

#endif
