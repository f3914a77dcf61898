// mvnormal.cpp - one multivariate normal variate N(mu, U'U)
// (mvnchol_, rmvnorm_).
//
// x = mu + U'z with z n standard normal variates, each drawn by inversion
// exactly as normalvec_ draws them (one step of the seed block each), and U
// upper triangular in the packed layout of cholesky_: row by row from the
// diagonal.  The transformation accumulates row i of U into x for
// i = 1 .. n, so ufac is read once in storage order and each x(j) adds its
// terms in increasing i.
//
// mvnchol_ uses the factor as given, with no test of its diagonal.
// rmvnorm_ first factorises sigma with cholesky_'s steps; when that fails
// (the two "chol" console lines) it still draws, from the partial factor.
#include <cstddef>

#include "linalg/linalg.h"
#include "random/random.h"

namespace quorvel::random {

void mvn_from_factor(int n, const double* ufac, const double* mu, double* zwork,
                     double* xvec) noexcept {
    if (n <= 0) return;
    normal_vector(n, zwork);  // all n variates first
    const std::ptrdiff_t nn = n;
    for (std::ptrdiff_t j = 0; j < nn; ++j) xvec[j] = mu[j];
    std::ptrdiff_t k = 0;  // offset of U(i, i), then along row i
    for (std::ptrdiff_t i = 0; i < nn; ++i) {
        const double zi = zwork[i];
        for (std::ptrdiff_t j = i; j < nn; ++j, ++k) xvec[j] = xvec[j] + zi * ufac[k];
    }
}

void mvn_from_cov(int n, const double* mu, const double* sigma, double* ufac, double* zwork,
                  double* xvec) noexcept {
    // Order below 1: nothing to factorise and nothing to draw.
    if (n <= 0) return;
    // A failed factorisation has printed its lines; the draw goes on with
    // what it left in ufac.
    static_cast<void>(linalg::cholesky(n, sigma, ufac));
    mvn_from_factor(n, ufac, mu, zwork, xvec);
}

}  // namespace quorvel::random

extern "C" {

void mvnchol_(const int* ndim, const double* ufac, const double* mu, double* zwork,
              double* xvec) noexcept {
    quorvel::random::mvn_from_factor(*ndim, ufac, mu, zwork, xvec);
}

void rmvnorm_(const int* ndim, const double* mu, const double* sigma, double* ufac,
              double* zwork, double* xvec) noexcept {
    quorvel::random::mvn_from_cov(*ndim, mu, sigma, ufac, zwork, xvec);
}

}  // extern "C"
