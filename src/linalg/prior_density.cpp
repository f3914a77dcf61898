// prior_density.cpp - the multivariate normal log density in two steps, so
// that a covariance fixed over many points (the samplers' prior) is
// decomposed once.
//
//   log f(x) = ((C - log|det S|) - Q) / 2,  C = -n log(2 pi),
//   Q = (x - mu)' S^-1 (x - mu).
// decompose_prior copies sigma into acopy and inverts it into ainv with its
// log-determinant (invert); prior_log_density_at forms diff = x - mu and Q
// as one running sum over all n^2 elements of the inverse, rows outer, each
// term (ainv(i,j) diff(i)) diff(j): no triangle is doubled, so a slightly
// unsymmetric inverse is used as it is.  No test of symmetry or positive
// definiteness is made; |det S| enters.  Since a repeated decomposition
// would write the same values, acopy, ainv, vv and indx hold what repeated
// calls would leave.
//
// A sigma with a zero row: the decomposition prints "ERROR: inverting a
// zero matrix" / "in dludcmp subroutine" and leaves no inverse (ainv NaN,
// log|det| = -Inf, so the density is NaN); repeat_prior_report prints the
// two lines again where a repeated decomposition would.
#include "linalg/linalg.h"

namespace quorvel::linalg {
namespace {

constexpr double log_two_pi = 1.8378770664093453;  // the Double nearest log(2 pi)

}  // namespace

PriorFactor decompose_prior(int n, const double* sigma, double* vv, double* acopy,
                            double* ainv, int* indx) noexcept {
    const index nn = n;
    if (nn >= 1)
        for (index k = 0; k < nn * nn; ++k) acopy[k] = sigma[k];
    PriorFactor f{n, 0.0, true};
    f.decomposed = invert(acopy, n, ainv, &f.logdet, indx, vv);
    return f;
}

double prior_log_density_at(const PriorFactor& f, const double* x, const double* mu,
                            const double* ainv, double* diff) noexcept {
    const index nn = f.n;
    const double c = -(static_cast<double>(f.n) * log_two_pi);
    double q = 0.0;
    if (nn >= 1) {
        for (index i = 0; i < nn; ++i) diff[i] = x[i] - mu[i];
        for (index i = 0; i < nn; ++i)
            for (index j = 0; j < nn; ++j) q = q + (ainv[j * nn + i] * diff[i]) * diff[j];
    }
    return ((c - f.logdet) - q) * 0.5;
}

void repeat_prior_report(const PriorFactor& f) noexcept {
    if (!f.decomposed) report_zero_row();
}

}  // namespace quorvel::linalg
