// mvn_density.cpp - multivariate normal log density (dmvn_).
//
//   log f(x) = ((C - log|det S|) - Q) / 2,  C = -n log(2 pi),
//   Q = (x - mu)' S^-1 (x - mu),
// with S^-1 and log|det S| from invert on a copy of sigma.  Q is one running
// sum over all n^2 elements of the inverse, rows outer, each term formed as
// (ainv(i,j) diff(i)) diff(j): no triangle is doubled, so a slightly
// unsymmetric inverse is used as it is.  No test of symmetry or positive
// definiteness is made; |det S| enters.  A sigma with a zero row gives NaN
// (see invert).
#include "linalg/linalg.h"
#include "quorvel.h"

namespace quorvel::linalg {
namespace {

constexpr double log_two_pi = 1.8378770664093453;  // the Double nearest log(2 pi)

}  // namespace

double mvn_log_density(int n, const double* x, const double* mu, const double* sigma,
                       double* vv, double* acopy, double* ainv, double* diff,
                       int* indx) noexcept {
    const index nn = n;
    const double c = -(static_cast<double>(n) * log_two_pi);
    if (nn >= 1)
        for (index k = 0; k < nn * nn; ++k) acopy[k] = sigma[k];
    double logdet;
    invert(acopy, n, ainv, &logdet, indx, vv);

    double q = 0.0;
    if (nn >= 1) {
        for (index i = 0; i < nn; ++i) diff[i] = x[i] - mu[i];
        for (index i = 0; i < nn; ++i)
            for (index j = 0; j < nn; ++j) q = q + (ainv[j * nn + i] * diff[i]) * diff[j];
    }
    return ((c - logdet) - q) * 0.5;
}

}  // namespace quorvel::linalg

extern "C" void dmvn_(const int* ndim, const double* xvec, const double* mu,
                      const double* sigma, double* logdens, double* vv, double* acopy,
                      double* ainv, double* diff, int* indx) noexcept {
    *logdens = quorvel::linalg::mvn_log_density(*ndim, xvec, mu, sigma, vv, acopy, ainv, diff,
                                                indx);
}
